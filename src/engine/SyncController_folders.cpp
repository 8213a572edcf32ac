// The controller's start, its folder engines and the script's commands on
// them. The map of engines is guarded by _handlersMutex everywhere but in
// initialize, which fills it before any other thread can see it. An engine
// is always destroyed outside that mutex: its threads may be waiting for a
// Pomelo reply, and the Pomelo library's thread may be waiting for the mutex.

#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "base/ThreadPool.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "engine/SyncStatus.h"
#include "link/FileHandlerApi.h"
#include "link/PomeloClient.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/AccountDB.h"
#include "store/FolderDatabaseFiles.h"
#include "store/LocalDB.h"

namespace {

// English for a languageType of 1, Chinese for every other value.
const char* noPermissionText() {
    return languageType == 1
               ? "You don't have permission to create a new folder in the desinated cloud folder. "
                 "Please choose another one."
               : "您没有权限在指定云端目录下新建目录。请另外指定一个目录。";
}

// A folder added anew starts from an empty database: rows left by an
// earlier folder of this sync id would take its files for synced.
void setOldDatabaseAside(int32_t syncId) {
    const std::string file = folderDatabasePath(syncId);
    // Without a file there is nothing to move. Both callers come here through whenClosed, so the
    // earlier engine of this id has been deleted by the time its database is moved.
    if (!pathExists(file)) return;
    logOut("sync folder %d is added again, its old database is set aside\n", syncId);
    if (!moveFolderDatabaseAside(file, "old"))
        logOut("the old database %s stays in use\n", file.c_str());
}

}  // namespace

// The order of the steps matters: the account database is opened before settings, user id and
// folder rows are read from it, the pools exist before the first engine starts, and the connection
// comes after the engines, because onReconnected walks the map from another thread.
void SyncController::initialize() {
    // libcurl's global set-up should run before other threads use the library, so it comes ahead
    // of the pools, the engines and the watchdog.
    curl_global_init(CURL_GLOBAL_ALL);
    logOut("SIZE-OF CURL_OFF_T:%d\n", static_cast<int>(sizeof(curl_off_t)));
    syncSettings = new SyncSettings();
    uiNotifier = new UiNotifier(uiPort);

    _trashPath = joinPath(dataDir, "trash");
    struct stat st;
    // A trash folder that is already there is kept as it is. The process ends with code 7 only
    // when the path can't be found and can't be made either.
    if (statPath(_trashPath, &st) != 0 && mkdirUtf8(_trashPath, kPrivateDirMode) != 0) {
        fatalExit(7);
    }
    logOut("bThreadSafe:%d\n", sqlite3_threadsafe());

    _accountDB->openDB();
    _accountDB->loadSettings();
    // A user id of -1 and an empty session id count as not set, and only then is the stored value
    // read. Whatever was set before this call wins over the database.
    if (userId == -1) {
        userId = _accountDB->getUserId();
    }
    if (sessionId.empty()) {
        _accountDB->getSessionId(sessionId);
    }
    // The client gets the user id here, after the fallback to the database and before connect() is
    // called further down.
    if (_fileHandlerApi != nullptr) {
        _fileHandlerApi->client()->setUserId(userId);
    }

    _taskPool = new ThreadPool(10);
    _statusPool = new ThreadPool(1);

    logOut("begin getSyncFolders:%lld...\n", static_cast<long long>(userId));
    _accountDB->getSyncFolders([this](int32_t syncId, const FileInfo& root,
                                      const std::string& localPath,
                                      const std::vector<int64_t>& excludeIds,
                                      int64_t firstSyncTime, int64_t createTime, int32_t syncType) {
        createFolderEngine(syncId, root, localPath, excludeIds, firstSyncTime, createTime,
                           syncType);
    });

    if (_fileHandlerApi != nullptr) {
        _fileHandlerApi->client()->connect([this] { onReconnected(); });
    }
    _ptrWatchdog = new std::thread([this] { watchdogLoop(); });
}

// Starts the engine of a folder that has a row in the account database. Outside initialize the
// caller must hold _handlersMutex. The folder's own database is kept and start gets true, whereas
// a folder added anew has its old database set aside first and starts with false.
void SyncController::createFolderEngine(int32_t syncId, const FileInfo& root,
                                        const std::string& rowPath,
                                        const std::vector<int64_t>& excludeIds,
                                        int64_t firstSyncTime, int64_t createTime,
                                        int32_t syncType) {
    // The row keeps what the desktop application wrote; only the engine
    // goes without the trailing separators.
    const std::string localPath = withoutTrailingSeparators(rowPath);
    auto* handler = new StorageHandler(syncId, root, localPath, excludeIds, this, firstSyncTime,
                                       false, createTime, syncType);
    StorageHandler*& slot = _storageHandlers[syncId];
    // Never reached while the slot is taken: both callers test for a
    // registered engine first.
    slot = handler;
    handler->start(true);
}

// Wakes the task thread of each engine after the connection is back. Holding the mutex keeps the
// engines alive during the loop, since destroyEngine must take an engine out of the map under it
// before deleting it.
void SyncController::onReconnected() {
    logOut("reconnected....\n");
    std::lock_guard<std::mutex> lock(_handlersMutex);
    for (auto& entry : _storageHandlers) {
        entry.second->pushWakeUp();
    }
}

// Adds a sync folder in one of two ways. With localToRemote false the cloud folder exists already
// and its engine starts here, or as soon as an earlier one has closed. With true a new folder is
// first requested below destination, and the engine starts in onCreateDirReply. A call for an id
// that is running or being created does nothing.
void SyncController::addASync(int32_t syncId, int32_t syncType, bool localToRemote,
                              const FileInfo& destination, const std::string& givenPath,
                              const std::vector<int64_t>& excludeIds, int64_t createTime) {
    const std::string localPath = withoutTrailingSeparators(givenPath);
    std::lock_guard<std::mutex> lock(_handlersMutex);
    // Between the create request and its reply the id has no engine yet, so _creatingFolders is
    // checked too. Otherwise a second call in that gap would ask the server for a second folder.
    if (_storageHandlers.count(syncId) != 0 || _creatingFolders.count(syncId) != 0) {
        return;
    }
    if (!localToRemote) {
        // Everything is captured by value, because the start may run later, on the thread that
        // deletes the earlier engine.
        whenClosed(syncId, [this, syncId, destination, localPath, excludeIds, createTime] {
            // Several starts can wait for the same closing engine. If addASync is called twice for
            // id 7 meanwhile, the first start registers its engine and the second finds it here
            // and leaves.
            if (_storageHandlers.count(syncId) != 0) return;
            setOldDatabaseAside(syncId);
            auto* handler = new StorageHandler(syncId, destination, localPath, excludeIds, this, -1,
                                               false, createTime, 0);
            handler->start(false);
            handler->pushWakeUp();
            _storageHandlers[syncId] = handler;
        });
        return;
    }

    logOut("actions:%d\n", destination.actions);
    // Copied into the reply's callback too, so a refusal by the server is reported in the language
    // that was set when the folder was added.
    const std::string noPermission = noPermissionText();
    // A missing right is caught before anything is sent. The server can still refuse with code 12,
    // which onCreateDirReply answers with the same alert.
    if ((destination.actions & RIGHT_CREATE_FOLDER) == 0) {
        UiNotifier::postAlert(noPermission, "delete", syncId);
        return;
    }
    const bool isFolder = isFolderPath(localPath);
    const std::string name = lastName(localPath, kPathSeparator);
    // The sync root may be a single file as well as a folder. A localPath ending in Docs gives the
    // name "Docs" and the path "./Docs", with the destination's id as parent.
    FileInfo newFolder(isFolder ? TYPE_FOLDER : TYPE_FILE, destination.ownerId, name,
                       NOT_UPLOADED, destination.fileId, "./" + name, 0);
    newFolder.syncId = syncId;
    newFolder.actions = destination.actions;

    // Tested before the id goes into _creatingFolders: only a reply takes it out again, so without
    // a request the id would stay blocked for addASync and startASync.
    if (_fileHandlerApi == nullptr) {
        return;
    }
    _creatingFolders.insert(syncId);
    const int64_t destinationSize = destination.fileSize;
    _fileHandlerApi->createDir(
        newFolder, [this, newFolder, destinationSize, syncId, localPath, excludeIds, createTime,
                    syncType, noPermission](int32_t code, int64_t newId, const FileInfo& created) {
            onCreateDirReply(code, newId, created, newFolder, destinationSize, syncId, localPath,
                             excludeIds, createTime, syncType, noPermission);
        });
}

// Ends a create request in one of three ways: code 0 with a positive id starts the engine, code 12
// raises the permission alert, and any other code ends the process. A code 0 with id 0 is turned
// into -1 and so takes the last way.
void SyncController::onCreateDirReply(int32_t resultCode, int64_t newFolderId,
                                      const FileInfo& created, const FileInfo& newFolder,
                                      int64_t destinationSize, int32_t syncId,
                                      const std::string& localPath,
                                      const std::vector<int64_t>& excludeIds, int64_t createTime,
                                      int32_t syncType, const std::string& noPermission) {
    logOut("resCode:%d\nactions:%d\n", resultCode, created.actions);
    if (resultCode == 0 && newFolderId <= 0) {
        // A success that names no folder leaves nothing to sync with: it
        // ends as a create that failed.
        logOut("the new sync folder's create reply names no folder id (%lld)...\n",
               static_cast<long long>(newFolderId));
        resultCode = -1;
    }
    if (resultCode == 0) {
        // The root is put together from three sources: name, path and parent from the request, id,
        // type and rights from the reply, and the size from the destination folder.
        FileInfo root = newFolder;
        root.fileId = newFolderId;
        root.fileType = created.fileType;
        root.actions = created.actions;
        root.fileSize = destinationSize;
        root.l_status = SYNCED;
        {
            std::lock_guard<std::mutex> lock(_handlersMutex);
            // Leaving _creatingFolders and registering the engine happen under one lock. When no
            // earlier engine is closing, no other call can therefore find the id in neither place
            // and start a second engine.
            _creatingFolders.erase(syncId);
            whenClosed(syncId, [this, syncId, root, localPath, excludeIds, createTime, syncType] {
                if (_storageHandlers.count(syncId) != 0) return;
                setOldDatabaseAside(syncId);
                auto* handler = new StorageHandler(syncId, root, localPath, excludeIds, this, -1,
                                                   true, createTime, syncType);
                handler->start(false);
                _storageHandlers[syncId] = handler;
            });
        }
        // The account row is written on the task pool, after the mutex has been released, so
        // neither the reply's thread nor the other commands wait for the database.
        _taskPool->enqueue([this, created, destinationSize, syncId, newFolderId] {
            saveCreatedSyncFolder(created, destinationSize, syncId, newFolderId);
        });
        // For id 42 and the name Docs the text is "42--Docs".
        UiNotifier::postAlert(std::to_string(newFolderId) + "--" + root.fileName, "syncUpReady", -1);
        return;
    }
    if (resultCode == 12) {
        {
            std::lock_guard<std::mutex> lock(_handlersMutex);
            _creatingFolders.erase(syncId);
        }
        UiNotifier::postAlert(noPermission, "delete", syncId);
        return;
    }
    // A request the library refused completes here on addASync's own
    // thread, with the mutex held: nothing may be locked on this path.
    fatalExit(8);
}

void SyncController::saveCreatedSyncFolder(const FileInfo& created, int64_t destinationSize,
                                           int32_t syncId, int64_t newFolderId) {
    // The reply is const and its size is not the one to be stored, so a copy takes the
    // destination's size before the row is updated.
    FileInfo record = created;
    record.fileSize = destinationSize;
    _accountDB->updateSyncFolder(syncId, newFolderId, record, true);
}

// Runs start now, or keeps it until the engine being deleted under this id is gone. The caller
// must hold _handlersMutex. As start runs with that mutex held in both cases, it must not lock it
// again.
void SyncController::whenClosed(int32_t syncId, std::function<void()> start) {
    auto closing = _closingEngines.find(syncId);
    if (closing == _closingEngines.end()) {
        start();
        return;
    }
    logOut("sync folder %d starts once its earlier engine has closed\n", syncId);
    closing->second.push_back(std::move(start));
}

// Takes the engine out of the map and deletes it on a separate thread, so the caller returns
// before the engine is gone. From then until the deletion is done the id has an entry in
// _closingEngines, and new starts queue up there.
void SyncController::destroyEngine(int32_t syncId) {
    StorageHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(_handlersMutex);
        // A start still waiting for an earlier engine to close is called off.
        auto closing = _closingEngines.find(syncId);
        // Only the waiting starts are dropped. The entry itself must stay, or a later start would
        // open a new engine beside the one still being deleted.
        if (closing != _closingEngines.end()) closing->second.clear();
        auto it = _storageHandlers.find(syncId);
        if (it == _storageHandlers.end()) return;
        handler = it->second;
        _storageHandlers.erase(it);
        // operator[] adds an empty list, and its mere presence marks the id as closing. No start
        // can register an engine while it exists, so an id never has two engines closing at once.
        _closingEngines[syncId];
    }
    // The engine's own waits end now; what must still wait for replies on
    // their way waits on a thread of its own, not on the script's.
    handler->beginQuitting();
    // The thread is detached and uses this after the deletion, so the controller has to outlive
    // it.
    std::thread([this, syncId, handler] {
        delete handler;
        std::lock_guard<std::mutex> relock(_handlersMutex);
        auto done = _closingEngines.find(syncId);
        if (done == _closingEngines.end()) return;
        std::vector<std::function<void()>> starts;
        // The list is taken out and the entry erased before the starts run, so the id no longer
        // counts as closing. The mutex stays held throughout, which keeps other commands from
        // slipping in between.
        starts.swap(done->second);
        _closingEngines.erase(done);
        for (auto& start : starts) start();
    }).detach();
}

// Only the engine goes: the account row and the folder's database are not touched here. The end
// line is logged when the deletion has been handed over, not when it is finished.
void SyncController::removeASync(int32_t syncId) {
    logOut("------------removeASync----------------begin\n");
    destroyEngine(syncId);
    logOut("------------removeASync----------------end\n");
}

void SyncController::stopASync(int32_t syncId) {
    logOut("---------stopASync------------------\n");
    destroyEngine(syncId);
    logOut("------------stopASync----------------end\n");
}

// Restarts a stopped folder from its account row, with its database kept. The row's callback has
// to run inside getSyncFolderById, because whenClosed relies on the mutex held here.
void SyncController::startASync(int32_t syncId) {
    logOut("---------startASync--------------begin\n");
    std::lock_guard<std::mutex> lock(_handlersMutex);
    if (_storageHandlers.count(syncId) != 0 || _creatingFolders.count(syncId) != 0) {
        return;
    }
    _accountDB->getSyncFolderById(
        syncId, [this](int32_t id, const FileInfo& root, const std::string& localPath,
                       const std::vector<int64_t>& excludeIds, int64_t firstSyncTime,
                       int64_t createTime, int32_t syncType) {
            whenClosed(id, [this, id, root, localPath, excludeIds, firstSyncTime, createTime,
                            syncType] {
                // Tested again because the start may have waited for a closing engine, and another
                // start may have registered one first.
                if (_storageHandlers.count(id) == 0)
                    createFolderEngine(id, root, localPath, excludeIds, firstSyncTime, createTime,
                                       syncType);
            });
        });
    logOut("---------startASync--------------end\n");
}

void SyncController::resumeASync(int32_t syncId) {
    logOut("---------resumeASync--------------begin\n");
    std::lock_guard<std::mutex> lock(_handlersMutex);
    for (auto& entry : _storageHandlers) {
        if (entry.first == syncId) {
            entry.second->pushWakeUp();
            return;
        }
    }
    logOut("---------resumeASync--------------end\n");
}

void SyncController::startSync() {
    logOut("---------startSync--------------begin\n");
    {
        std::lock_guard<std::mutex> lock(_handlersMutex);
        for (auto& entry : _storageHandlers) {
            entry.second->pushWakeUp();
        }
    }
    logOut("---------startSync--------------end\n");
}

void SyncController::stopSync() {
    logOut("---------stopSync------------------\n");
    std::lock_guard<std::mutex> lock(_handlersMutex);
    for (auto& entry : _storageHandlers) {
        // setSyncing takes the status object's own mutex while _handlersMutex is held. Code that
        // holds a status mutex must therefore not go on to lock _handlersMutex.
        withSyncStatus(entry.first, [](StatusCounters* s) { s->setSyncing(false); });
    }
}

void SyncController::settingChanged() {
    // The new settings are loaded before any engine is marked or woken, so none of them wakes up
    // to the old values.
    _accountDB->loadSettings();
    std::lock_guard<std::mutex> lock(_handlersMutex);
    for (auto& entry : _storageHandlers) {
        // Applied by the task thread outside any transaction of its own, so
        // a scan that holds its transaction is never in the way.
        entry.second->markRuledOutStale();
        entry.second->pushWakeUp();
    }
}

// The action runs under the mutex and before this returns. That keeps the engine from being
// deleted meanwhile and lets the callers' lambdas hold path by reference, but an action must not
// call back into a method that locks _handlersMutex. A path outside every running folder is
// dropped.
void SyncController::dispatchToFolder(const std::string& path, const EngineAction& action) {
    std::lock_guard<std::mutex> lock(_handlersMutex);
    StorageHandler* engine = engineForPath(path);
    if (engine != nullptr) action(engine);
}

void SyncController::createAnItem(const std::string& path) {
    dispatchToFolder(path, [&path](StorageHandler* h) { h->createAnItem(path); });
}

void SyncController::removeAnItem(const std::string& path) {
    dispatchToFolder(path, [&path](StorageHandler* h) { h->removeAnItem(path); });
}

void SyncController::newVersion(const std::string& path) {
    dispatchToFolder(path, [&path](StorageHandler* h) { h->newVersion(path); });
}

// The caller holds _handlersMutex for as long as it uses the result. If sync folders are nested,
// the first match in the map's order wins, not the deepest one.
StorageHandler* SyncController::engineForPath(const std::string& path) {
    for (auto& entry : _storageHandlers) {
        if (isBelowPath(path, entry.second->localRoot())) return entry.second;
    }
    return nullptr;
}

// Both lookups and both calls happen under one lock, so neither engine can go away in between. A
// rename inside one folder finds the same engine twice and reports no new item.
void SyncController::renameAnItem(const std::string& oldPath, const std::string& newPath) {
    std::lock_guard<std::mutex> lock(_handlersMutex);
    StorageHandler* from = engineForPath(oldPath);
    if (from == nullptr) return;
    from->renameAnItem(oldPath, newPath);
    // Moved into another sync folder: that folder has a new item, told at
    // once, so that no device removes its copy before it is up again.
    StorageHandler* to = engineForPath(newPath);
    if (to != nullptr && to != from) to->createAnItem(newPath);
}
