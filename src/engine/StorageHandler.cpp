/*
 * Builds, starts and takes down the engine of one sync folder, and holds the small calls by which
 * other threads reach its task thread. The constructor opens the database connections and sees to
 * the trash folder and the root row; start then makes the transfer queue and launches the thread.
 * After that, callers set flags or push empty operations to wake the thread, and replies report
 * through a CompletionWait or a request hold. The destructor runs in a fixed order: signal, join,
 * wait for requests, then free what those threads and replies used.
 */
#include "engine/StorageHandler.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "engine/FolderTransferOwner.h"
#include "engine/SyncController.h"
#include "engine/SyncStatus.h"
#include "link/TransferQueue.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/AccountDB.h"
#include "store/DBConnection.h"

namespace {

// Given to curl as the size of its cache of kept connections; it does not limit how many transfers
// run at once.
constexpr long kMaxConnections = 9;
// A day, in minutes: anything longer is taken for a broken setting.
constexpr float kLongestIntervalMinutes = 1440.0f;

}  // namespace

void endT(DBConnection* connection) { connection->endT(); }

int64_t StorageHandler::nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

void notifyTaskDone(const std::shared_ptr<CompletionWait>& wait, int32_t resultCode) {
    // A failure wakes nobody, so the waiter stays until its time runs out or the engine quits.
    if (resultCode != 0) {
        return;
    }
    // The flag changes under the mutex, so a waiter that tests it under the same mutex cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->completionDone = true;
    wait->cond.notify_all();
}

void notifyFolderTaskDone(const std::shared_ptr<CompletionWait>& wait, int32_t resultCode,
                          int64_t, const FileInfo&) {
    notifyTaskDone(wait, resultCode);
}

int32_t StorageHandler::syncIntervalFromMinutes(float minutes) {
    if (!std::isfinite(minutes) || minutes > kLongestIntervalMinutes) {
        minutes = -1.0f;
    }
    const float seconds = minutes * 60.0f;
    return static_cast<int32_t>(seconds);
}

StorageHandler::StorageHandler(int32_t syncId_, const FileInfo& root, const std::string& localPath_,
                               const std::vector<int64_t>& excludeIds_, SyncController* controller_,
                               int64_t firstSyncTime_, bool initRoot, int64_t createTime_,
                               int32_t syncType)
    : syncId(syncId_),
      _syncType(syncType),
      createTime(0),
      rootInfo(root),
      excludeIds(excludeIds_),
      localPath(localPath_),
      controller(nullptr),
      fileApi(nullptr) {
    rootParentDir = getParentDir(localPath);
    logOut("StorageHandler:%d\n%s\n%s\n", _syncType, localPath.c_str(), rootParentDir.c_str());
    createTime = createTime_;
    controller = controller_;

    // The tables are made through the first connection before the second one opens the database.
    mainDB = new LocalDB(this);
    mainDB->createTables(true);
    // Reads _syncType and localPath, which the initialiser list has already set.
    if (mainDB->rebuiltFromDamage()) onDatabaseRebuilt();
    taskDB = new LocalDB(this);
    taskDB->openDB();

    firstSyncTime = firstSyncTime_ == 0 ? -1 : firstSyncTime_;
    fileApi = controller->_fileHandlerApi;
    syncIntervalSec = syncIntervalFromMinutes(currentSyncSettings()->syncTimeInterval);

    trashDir = joinPath(joinPath(dataDir, "trash"), std::to_string(syncId));
    struct stat st;
    // Created only when missing; if that fails, the process ends with 43.
    if (statPath(trashDir, &st) != 0 && mkdirUtf8(trashDir, kPrivateDirMode) != 0) {
        fatalExit(43);
    }

    // Has to be complete before ensureRootRow, since the root's marker carries this id.
    uniqueId = std::to_string(userId) + "_" + std::to_string(syncId) + "_" +
               std::to_string(createTime);
    logOut("+++++++++++++++++++++++++++++StorageHandler Unique ID:%s+++++++++++++++++++++++++++++++++++\n",
           uniqueId.c_str());

    ensureRootRow(initRoot);
}

void StorageHandler::ensureRootRow(bool initRoot) {
    // Works on a copy, so the path, type and states set here do not reach rootInfo.
    FileInfo row = rootInfo;
    row.path = relPath(localPath);
    row.type = TYPE_FOLDER;
    row.l_status = SYNCED;
    row.r_status = REMOTE_PRESENT;
    if (initRoot) {
        mainDB->insertFile(syncId, row);
        mainDB->initializeLocalDB(row);
        rootInfo.id = 1;
        mainDB->resetHiddenFile(localPath, rootInfo);
        // The folder's content is not in the database yet: the first idle
        // cycle scans it instead of running the pending-work pass.
        needReparse = true;
        return;
    }
    // Without a row of its own, a scan would take the sync folder for a new
    // local folder and send the whole tree up again inside itself.
    FileInfo existing;
    // A root without a positive server id is left alone, as is one whose row exists; only a
    // missing row is added below.
    if (rootInfo.fileId <= 0 || mainDB->getFileByFileId(syncId, rootInfo.fileId, existing)) {
        return;
    }
    mainDB->insertFile(syncId, row);
    // The row is read back so that the marker is made from what the database holds, not from the
    // copy passed in.
    if (mainDB->findSameFile(row, existing)) {
        mainDB->resetHiddenFile(localPath, existing);
    }
}

// Runs in the constructor, before the task thread exists, so it posts the alert and leaves flags
// for that thread to act on.
void StorageHandler::onDatabaseRebuilt() {
    logOut("%s: the folder database was made anew, the folder is fetched whole and scanned\n",
           localPath.c_str());
    UiNotifier::postAlert(languageType != 0
                              ? localPath + ": the local sync database was damaged and has been rebuilt."
                              : localPath + "：本地同步数据库已损坏，已重新建立。",
                          "", syncId);
    // Types that never fetch changes have nothing to wait for.
    if (_syncType != 1 && _syncType != 3) fetchFromStart = true;
    markersPredateDatabase = true;
    needReparse = true;
}

StatusPoster* StorageHandler::ownerController() const { return controller; }

void StorageHandler::announceUploadsCompleted(const int64_t* ids, int count) {
    if (fileApi != nullptr) fileApi->sendUploadsCompletedMessage(ids, count);
}

// Call it once per engine: it allocates the queue, its owner and the thread without looking for
// earlier ones.
void StorageHandler::start(bool flag) {
    transferOwner = new FolderTransferOwner(this);
    transferQueue = new TransferQueue(transferOwner);
    transferQueue->multiHandle = curl_multi_init();
    if (transferQueue->multiHandle != nullptr) {
        curl_multi_setopt(transferQueue->multiHandle, CURLMOPT_MAXCONNECTS, kMaxConnections);
    }

    controller->newSyncStatus(syncId);
    // Uploads held back for space are tried again by a new start.
    forgetSpaceRefusals(syncId);

    int64_t last = controller->_accountDB->getLastParseTime(syncId);
    // 0 means no scan time is stored, and the present stands in for it.
    lastParseTime = last == 0 ? nowSeconds() : last;

    // Launched last, so the thread finds the transfer queue and lastParseTime already set.
    _ptrTaskThread = new std::thread([this, flag] { taskThreadMain(flag); });
}

void StorageHandler::pushWakeUp() { taskQueue.push(SyncOperation{}); }

void StorageHandler::wakeUpIfImmediate() {
    if (syncIntervalSec == 0) {
        taskQueue.push(SyncOperation{});
    }
}

// Sets the value in memory and in the account database, from which start reads it back in a later
// run.
void StorageHandler::updateLastParseTime() {
    lastParseTime = nowSeconds();
    controller->_accountDB->setLastParseTime(syncId, lastParseTime);
}

void StorageHandler::markRuledOutStale() { ruledOutStale = true; }

// The count goes up before the hold exists. The lock is released first because a failed allocation
// of the shared pointer runs the deleter, which takes the same mutex.
StorageHandler::RequestHold StorageHandler::holdForRequest() {
    {
        std::lock_guard<std::mutex> lock(requestsMutex);
        ++requestsInFlight;
    }
    // The pointer only has to be non-null; the deleter lowers the count and never frees the
    // engine. It runs once, when the last copy of the hold goes.
    return RequestHold(static_cast<void*>(this), [this](void*) { releaseRequest(); });
}

void StorageHandler::releaseRequest() {
    // Notified under the mutex: once the count is 0 the destructor may free
    // the condition variable.
    std::lock_guard<std::mutex> lock(requestsMutex);
    --requestsInFlight;
    requestsCond.notify_all();
}

// May run twice, as the destructor calls it again after an earlier call by the controller; the
// second call only repeats the flag and the wake-ups.
void StorageHandler::beginQuitting() {
    quitting = true;
    // Each wait tests quitting under its mutex: notified under it, none
    // misses the flag.
    {
        std::lock_guard<std::mutex> lock(remoteMutex);
        remoteCond.notify_all();
    }
    {
        // Lock order: currentWaitMutex first, then the wait's own mutex.
        std::lock_guard<std::mutex> current(currentWaitMutex);
        if (currentWait) {
            std::lock_guard<std::mutex> lock(currentWait->mutex);
            currentWait->cond.notify_all();
        }
    }
    // Wakes a task thread that is blocked on its empty queue rather than in one of the waits
    // above.
    taskQueue.push(SyncOperation{});
}

StorageHandler::~StorageHandler() {
    controller->withSyncStatus(syncId, [](StatusCounters* s) { s->setSyncing(false); });
    logOut("------begin to delete StorageHandler:%p\n", static_cast<void*>(this));
    beginQuitting();

    // Null when start was never called.
    if (_ptrTaskThread != nullptr) {
        _ptrTaskThread->join();
        logOut("_ptrTaskThread ended:%p\n", static_cast<void*>(this));
    }
    {
        // quitting is set by now, so a parse thread woken here can end instead of sitting out its
        // round.
        std::lock_guard<std::mutex> lock(parseMutex);
        parseCond.notify_all();
    }
    for (auto& entry : parseThreads) {
        entry.second->join();
        logOut("parsing Path:%s is terminated...\n", entry.first.c_str());
        delete entry.second;
    }
    parseThreads.clear();

    // Replies still on their way hold the engine; they see quitting and
    // write nothing, but they must not find it freed.
    {
        std::unique_lock<std::mutex> lock(requestsMutex);
        // The count is tested before any waiting, so with nothing outstanding this returns at
        // once.
        if (!requestsCond.wait_for(lock, std::chrono::seconds(requestDrainSeconds),
                                   [this] { return requestsInFlight == 0; })) {
            logOut("%d requests still outstanding...\n", requestsInFlight);
        }
    }
    logOut("everything finalized...:%p\n", static_cast<void*>(this));

    // The transfers go first: a task deleted with its queue may still record
    // its result through the task connection.
    delete transferQueue;
    transferQueue = nullptr;
    // Goes after the queue, which was built on this owner and may still call it while its tasks
    // are deleted.
    delete transferOwner;
    transferOwner = nullptr;
    delete taskDB;
    taskDB = nullptr;
    delete mainDB;
    mainDB = nullptr;
    logOut("============the storage has been stoped=================%p\n", static_cast<void*>(this));
    // The thread was joined above; deleting a std::thread that is still joinable would end the
    // process.
    delete _ptrTaskThread;
    _ptrTaskThread = nullptr;
}
