// The pending-work pass: every idle cycle the task thread turns the folder
// database's pending rows into work. It reports the pending counts, queues
// the upload side's server operations (deletes, then renames, moves and new
// versions, then creates in path order, so that a folder goes before its
// content), creates missing local folders and resumes waiting downloads.
//
// A changed file that another program holds open is not uploaded while it
// is open: a non-Revit file is locked on the server meanwhile, and unlocked
// once it is closed, right before its new version is queued. Nothing is
// queued that the task thread would only drop again, so the thread never
// spins on a row that cannot go anywhere yet.

#include <jansson.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/NameRules.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/StatusPosting.h"
#include "base/SyncSettings.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/TransferQueue.h"
#include "link/TransferSettings.h"
#include "platform/FileSystem.h"
#include "platform/FileTests.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"
#include "store/SqlText.h"

namespace {

constexpr const char* kLockRoute = "kelDepot.fileHandler.lockFile";
constexpr const char* kUnlockRoute = "kelDepot.fileHandler.unLockFile";

// Whether the folder at a path has its server id, looked up once per path:
// the new items of a folder come one after the other, thousands of them
// under the same few folders, and queueing them changes no row.
class ParentIds {
public:
    explicit ParentIds(LocalDB& db) : db(db) {}

    bool hasServerId(const std::string& path) {
        auto it = known.find(path);
        if (it == known.end()) {
            FileInfo parent;
            it = known.emplace(path, db.getFileByPath(path, parent) && parent.fileId != -1).first;
        }
        return it->second;
    }

private:
    LocalDB& db;
    std::unordered_map<std::string, bool> known;
};

}  // namespace

void StorageHandler::checkLocal_DB() {
    int32_t downloads = 0, uploads = 0, newFolders = 0, renames = 0, deletes = 0;
    int64_t downloadBytes = 0, uploadBytes = 0;
    if (_syncType != 1) {
        downloads = taskDB->countFilesToDownload(syncId);
        downloadBytes = taskDB->sumBytesToDownload(syncId);
    }
    if (_syncType != 2) {
        uploads = taskDB->countFilesToUpload(syncId);
        newFolders = taskDB->countFoldersToCreate(syncId);
        renames = taskDB->countItemsToRename(syncId);
        deletes = taskDB->countItemsToDelete(syncId);
        uploadBytes = taskDB->sumBytesToUpload(syncId);
    }
    int32_t failed = 0;
    const bool failedCounted =
        DBConnection::execNoError(taskDB->handle(), "select count(*) from failed_files",
                                  readIntColumn, &failed, "counting the failed transfers") == SQLITE_OK;
    // What could not be counted is not posted as nothing to do.
    if (failedCounted && downloads >= 0 && uploads >= 0 && newFolders >= 0 && renames >= 0 &&
        deletes >= 0 && downloadBytes >= 0 && uploadBytes >= 0) {
        controller->setSyncInfo(syncId, static_cast<uint32_t>(downloads),
                                static_cast<uint32_t>(uploads), static_cast<uint32_t>(newFolders),
                                static_cast<uint32_t>(renames), static_cast<uint32_t>(deletes),
                                static_cast<uint64_t>(downloadBytes),
                                static_cast<uint64_t>(uploadBytes), failed);
    }

    // One walk of the pending rows serves the whole pass: nothing the pass
    // does before it looks at a kind of row changes rows of that kind (it
    // queues operations and sends lock requests, whose replies record locks
    // only). The rows each step acts on are kept, in the walk's order.
    std::vector<FileInfo> deletions, changes, waiting;
    taskDB->selectPendingWork(syncId, [&](const FileInfo& row) {
        if (_syncType != 2 && row.l_status == DELETED_LOCALLY) deletions.push_back(row);
        if (_syncType != 2 && row.r_status == REMOTE_PRESENT &&
            (row.l_status == RENAMED_LOCALLY || row.l_status == MOVED_LOCALLY ||
             row.l_status == MODIFIED_LOCALLY))
            changes.push_back(row);
        if (_syncType != 1 && row.l_status == PARENT_MISSING && row.r_status == REMOTE_PRESENT)
            waiting.push_back(row);
    });
    if (_syncType != 2) {
        for (const FileInfo& row : deletions) queueLocalDeletion(row);
        // Moves go out shallowest destination first, so that a folder that
        // has to leave another one before that one can come below it (an
        // inverted hierarchy) is moved in time.
        std::vector<FileInfo> moves;
        for (const FileInfo& row : changes) {
            if (row.l_status == MOVED_LOCALLY)
                moves.push_back(row);
            else
                queuePendingChange(row);
        }
        std::sort(moves.begin(), moves.end(), [](const FileInfo& a, const FileInfo& b) {
            const auto depthA = std::count(a.path.begin(), a.path.end(), '/');
            const auto depthB = std::count(b.path.begin(), b.path.end(), '/');
            return depthA != depthB ? depthA < depthB : a.path < b.path;
        });
        for (const FileInfo& row : moves) queuePendingChange(row);
        // Collected first: the parents are looked up outside the walk.
        const std::vector<FileInfo> newItems = taskDB->selectNewItems(syncId);
        const int64_t now = nowSeconds();
        ParentIds parents(*taskDB);
        for (const FileInfo& row : newItems) {
            // Refused for lack of space a short while ago: it waits.
            if (row.type == TYPE_FILE && spaceRefusalHolds(syncId, row.id, now)) continue;
            if (mustWaitAfterFailure(row)) continue;
            // The folder above must have its server id first; its own create,
            // queued earlier in this pass, gives it one.
            if (row.parentId == -1 && !parents.hasServerId(getParentPath(row.path))) continue;
            pushCreateTask(row);
        }
    }
    if (_syncType != 1) {
        // A folder that waited for its local parent is made once the parent
        // is back.
        for (const FileInfo& row : waiting) {
            const std::string path = absPath(row.path);
            if (!path.empty() && localTree().isFolder(getParentDir(path)))
                taskDB->setStatusById(syncId, row.id, NOT_DOWNLOADED);
        }
        taskDB->selectUndownloadedFolders(syncId,
                                          [this](const FileInfo& row) { getUndownloaedFolders(row); });
        if (transferQueue) transferQueue->resumePendingDownloads();
    }
}

void StorageHandler::admitTransfers() {
    if (quitting || _syncType == 2) return;
    // A notice wakes the task thread: nothing new was recorded without one.
    if (taskQueue.size() == batchQueueMark) return;
    const size_t mark = taskQueue.size();
    const auto settings = currentSyncSettings();
    const bool versionsAllowed = settings->replaceStrategy != 0 && settings->replaceStrategy != 1;
    const int64_t now = nowSeconds();
    std::vector<FileInfo> changed;
    taskDB->selectPendingItems(syncId, [&](const FileInfo& row) {
        if (row.type == TYPE_FILE && row.l_status == MODIFIED_LOCALLY && row.r_status == REMOTE_PRESENT &&
            row.parentId != -1 && row.lockUser <= 0 && !spaceRefusalHolds(syncId, row.id, now))
            changed.push_back(row);
    });
    for (const FileInfo& row : changed) {
        // A file held open, or one whose lock is to change, waits for the pass.
        const std::string path = absPath(row.path);
        if (versionsAllowed && !path.empty() && pathExists(path) && !fileIsLocked(path)) pushNewVersionTask(row);
    }
    const std::vector<FileInfo> newItems = taskDB->selectNewItems(syncId);
    ParentIds parents(*taskDB);
    for (const FileInfo& row : newItems) {
        if (row.type != TYPE_FILE || spaceRefusalHolds(syncId, row.id, now)) continue;
        if (row.parentId == -1 && !parents.hasServerId(getParentPath(row.path))) continue;
        pushCreateTask(row);
    }
    // What was just queued runs now; whatever else is queued keeps its turn.
    std::vector<SyncOperation> admitted;
    {
        std::lock_guard<std::mutex> lock(taskQueue.mutex);
        auto& list = taskQueue.list;
        for (size_t i = mark; i < list.size();) {
            if (list[i].type == OP_CREATE || list[i].type == OP_NEW_VERSION) {
                admitted.push_back(std::move(list[i]));
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (SyncOperation& op : admitted) executeOperation(op);
    // A notice that came in meanwhile makes the next call look again.
    batchQueueMark = mark;
}

void StorageHandler::queuePendingChange(const FileInfo& row) {
    if (row.r_status != REMOTE_PRESENT || mustWaitAfterFailure(row)) return;
    if (row.l_status == RENAMED_LOCALLY) {
        pushRenameTask(row);
        return;
    }
    if (row.l_status == MOVED_LOCALLY) {
        if (row.parentId != -1) pushMoveTask(row);
        return;
    }
    if (row.l_status != MODIFIED_LOCALLY) return;

    const std::string path = absPath(row.path);
    if (path.empty()) return;
    // A vanished file is the scan's or a notice's to record as a removal; a
    // lock for it would never be released.
    if (!pathExists(path)) return;

    const auto settings = currentSyncSettings();
    const bool versionAllowed = settings->replaceStrategy != 0 && settings->replaceStrategy != 1 &&
                                row.parentId != -1 && !spaceRefusalHolds(syncId, row.id, nowSeconds());
    const bool lockedByOther = row.lockUser > 0 && row.lockUser != userId;
    auto countLocked = [this]() {
        controller->withSyncStatus(syncId, [](StatusCounters* s) { s->addLockedUpload(); });
    };

    if (fileIsLocked(path)) {
        logOut("FILE %s is LOCKED\n", path.c_str());
        if (!isRevitFile(path)) {
            if (row.lockUser <= 0) {
                FileInfo locked = row;
                locked.lockUser = userId;
                locked.lockUserName = userName;
                json_t* message = json_pack("{s:s}", "fileId", toDecimalString(row.fileId).c_str());
                RequestHold hold = holdForRequest();
                fileApi->request(kLockRoute, message, [this, hold, locked, path](json_t* reply) {
                    onLockFileReply(reply, locked, path);
                });
                json_decref(message);
            }
            countLocked();
            return;
        }
        // A Revit file is read while its program keeps it open.
        if (lockedByOther) {
            countLocked();
            return;
        }
        if (versionAllowed) pushNewVersionTask(row);
        return;
    }

    logOut("FILE %s is not LOCKED-----------%lld\n", path.c_str(),
           static_cast<long long>(row.lockUser));
    // Another user's lock is theirs to release; until then the server
    // refuses our version anyway.
    if (lockedByOther) {
        countLocked();
        return;
    }
    if (row.lockUser > 0) sendUnlock(row, path);
    if (versionAllowed) pushNewVersionTask(row);
}

void StorageHandler::sendUnlock(const FileInfo& row, const std::string& path) {
    FileInfo unlocked = row;
    unlocked.lockUser = 0;
    unlocked.lockUserName.clear();
    json_t* message = json_pack("{s:s}", "fileId", toDecimalString(row.fileId).c_str());
    RequestHold hold = holdForRequest();
    fileApi->request(kUnlockRoute, message, [this, hold, unlocked, path](json_t* reply) {
        onUnLockFileReply(reply, unlocked, path);
    });
    json_decref(message);
}

void StorageHandler::releaseOwnLock(const FileInfo& row) {
    if (row.fileId <= 0 || row.lockUser != userId) return;
    logOut("%s leaves the folder's sight, our lock on it is released\n", row.path.c_str());
    sendUnlock(row, absPath(row.path));
}

void StorageHandler::releaseOwnLocksUnder(const FileInfo& top) {
    if (top.type == TYPE_FILE) {
        releaseOwnLock(top);
        return;
    }
    std::vector<FileInfo> locked;
    LocalDB::RowFunction below = [&](const FileInfo& row) {
        if (row.path == top.path || isBelowPath(row.path, top.path)) locked.push_back(row);
    };
    DBConnection::execNoError(taskDB->handle(),
                              sqlFormat("select * from halvo_files where syncId=%d and lockUser=%lld",
                                        syncId, static_cast<long long>(userId)),
                              LocalDB::forEachRowCallback, &below, "listing our own locks");
    for (const FileInfo& row : locked) releaseOwnLock(row);
}

void StorageHandler::onLockChangeReply(const char* route, json_t* reply, const FileInfo& row,
                                       const std::string& path) {
    if (!reply) {
        logOut("%s---NOTHING RETURNED\n", route);
        return;
    }
    const int32_t code = FileHandlerApi::resultCodeOf(reply);
    logOut("resultCode:%d...\n", code);
    if (code != 0 || quitting) return;
    taskDB->updateLock(syncId, row);
    shellNotify(kShellUpdateItem, kShellPathFlag, path);
    // A lock that comes after the file was closed guards nothing: the
    // version may have gone up already, and no later pass would release it.
    if (row.lockUser > 0 && !fileIsLocked(path)) {
        logOut("%s was closed before its lock came, it is released again\n", path.c_str());
        sendUnlock(row, path);
    }
}

void StorageHandler::onLockFileReply(json_t* reply, const FileInfo& row, const std::string& path) {
    onLockChangeReply(kLockRoute, reply, row, path);
}

void StorageHandler::onUnLockFileReply(json_t* reply, const FileInfo& row,
                                       const std::string& path) {
    onLockChangeReply(kUnlockRoute, reply, row, path);
}

void StorageHandler::getUndownloaedFolders(const FileInfo& row) {
    logOut("getUndownloaedFolders:%s\n", row.path.c_str());
    const std::string path = absPath(row.path);
    if (path.empty()) return;
    logOut("aPath:%s\n", path.c_str());
    const std::string parent = getParentDir(path);
    logOut("parentPath:%s\n", parent.c_str());
    if (localTree().isFolder(parent)) {
        createFolderLocally(path, row);
        return;
    }
    if (!foldersOnTheWay(path)) logNotApplied(path);
    logOut("the parentPath %s does not exist, ignore it...\n", parent.c_str());
    if (row.fileId != -1) taskDB->setStatusByFileId(syncId, row.fileId, PARENT_MISSING);
}
