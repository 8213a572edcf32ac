// The task thread of a folder engine: it pops one server operation at a
// time and executes it, waiting for the server's answer where the operation
// needs one; it drives the folder's transfers once a run of operations has
// drained; and when the queue is idle it asks the server for changes and
// runs the pending-work pass or a full local scan, then sleeps on the queue.

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <cstring>
#include <vector>

#include "base/FileDigest.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "engine/SyncStatus.h"
#include "link/FileUploader.h"
#include "link/TransferQueue.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Memory.h"
#include "store/AccountDB.h"
#include "store/DBConnection.h"

void StorageHandler::postSyncInfoFromDB() {
    const int32_t downloads = taskDB->countFilesToDownload(syncId);
    const int32_t uploads = taskDB->countFilesToUpload(syncId);
    const int32_t folders = taskDB->countFoldersToCreate(syncId);
    const int32_t renames = taskDB->countItemsToRename(syncId);
    const int32_t deletes = taskDB->countItemsToDelete(syncId);
    const int64_t downloadBytes = taskDB->sumBytesToDownload(syncId);
    const int64_t uploadBytes = taskDB->sumBytesToUpload(syncId);
    // What could not be counted is not posted as nothing to do.
    if (downloads < 0 || uploads < 0 || folders < 0 || renames < 0 || deletes < 0 ||
        downloadBytes < 0 || uploadBytes < 0) {
        return;
    }
    controller->setSyncInfo(syncId, static_cast<uint32_t>(downloads), static_cast<uint32_t>(uploads),
                            static_cast<uint32_t>(folders), static_cast<uint32_t>(renames),
                            static_cast<uint32_t>(deletes), static_cast<uint64_t>(downloadBytes),
                            static_cast<uint64_t>(uploadBytes), 0);
}

int32_t StorageHandler::queueWaitSeconds(int32_t serverInterval, int32_t syncIntervalSeconds,
                                         const std::function<bool()>& transfersWaiting) {
    const int32_t base = serverInterval > 0 ? serverInterval : kBaseWaitSeconds;
    if (syncIntervalSeconds < base || transfersWaiting()) {
        return base;
    }
    return syncIntervalSeconds;
}

void StorageHandler::taskThreadMain(bool flag) {
    // A large file being hashed does not hold a stop.
    setDigestStopFlag(&quitting);
    const bool held = syncRootHeld();
    // Before anything looks at the tree: a crash may have left rows behind.
    if (!held) settleInterruptedRenames();
    if (flag && controller->_accountDB->getLastSyncTime(syncId) > 0) {
        if (held)
            needReparse = true;  // run once the root is back
        else if (!fetchFromStart)
            checkLocal_FS();
    }
    // Uploads given up by an earlier run are tried once more.
    std::vector<FileInfo> givenUp;
    taskDB->selectGivenUpUploads(syncId, [&givenUp](const FileInfo& row) {
        if (row.l_status == UPLOAD_FAILED) givenUp.push_back(row);
    });
    for (const FileInfo& row : givenUp) retryGivenUpUpload(taskDB, row);
    postSyncInfoFromDB();
    taskQueue.push(SyncOperation{});

    size_t previousSize = 0;
    while (!quitting) {
        bool bJustReady = false;
        if (previousSize == 1 && taskQueue.size() == 0) {
            logOut("bJustReady...\n");
            bJustReady = true;
            runTransfers();
        }
        const size_t snapshot = taskQueue.size();
        SyncOperation op;
        const int32_t intervalSec = syncIntervalFromMinutes(currentSyncSettings()->syncTimeInterval);
        syncIntervalSec = intervalSec;

        bool popped = false;
        if (!bJustReady) {
            uint32_t wait = 0;
            if (snapshot == 0) {
                wait = static_cast<uint32_t>(queueWaitSeconds(interval, intervalSec, [this] {
                    return taskDB->countFilesToDownload(syncId) != 0 ||
                           taskDB->countFilesToUpload(syncId) != 0;
                }));
                // A scan still due may find what is left to upload.
                if (_syncType == 3 && !needReparse && uploadOnlyFinished()) {
                    finishUploadOnly();
                    return;
                }
            }
            popped = taskQueue.pop(op, wait);
        }
        if (quitting) {
            return;
        }
        if (!pomeloConnected) {
            controller->withSyncStatus(syncId, [](StatusCounters* s) { s->setSyncing(false); });
            // Taken over here as well: a cycle that ran a batch without
            // popping must not find the same previous size again, or the
            // offline thread would run empty batches without ever waiting.
            previousSize = snapshot;
            continue;
        }
        if (popped && op.type != OP_WAKE_UP) {
            executeOperation(op);
        } else if (!idleCycle()) {
            return;
        }
        if (quitting) {
            return;
        }
        previousSize = snapshot;
    }
}

bool StorageHandler::uploadOnlyFinished() {
    return taskDB->countFilesToDownload(syncId) == 0 && taskDB->countFilesToUpload(syncId) == 0 &&
           taskDB->countFoldersToCreate(syncId) == 0 && taskDB->countItemsToRename(syncId) == 0 &&
           taskDB->countItemsToDelete(syncId) == 0;
}

void StorageHandler::finishUploadOnly() {
    logOut("everything is OK..., quit this thread now\n");
    UiNotifier::postAlert(languageType == 1 ? "Upload completed!" : "上传任务已经完成！", "delete",
                          syncId);
}

void StorageHandler::executeOperation(SyncOperation& op) {
    workDone.fetch_add(1);
    FileInfo row;
    if (taskDB->getFileById(op.record.id, row)) {
        if (op.record.parentId != row.parentId) {
            logOut("parentId has been changed, fix it\n");
        }
        if (row.l_status == SYNCED) {
            return;
        }
        // A removal that gave way to a newer server version is not sent.
        if (op.type == OP_DELETE && row.l_status != DELETED_LOCALLY) {
            return;
        }
        // The row as it stands now: a rename made after queueing goes out
        // with the newest name.
        op.record = std::move(row);
    }
    FileInfo& record = op.record;
    // Made for the operations that wait for the server's answer only: an
    // upload is queued, and thousands of them are queued in a row.
    std::shared_ptr<CompletionWait> wait;
    auto completion = [&wait] {
        wait = std::make_shared<CompletionWait>();
        return ResultFn([wait](int32_t code) { notifyTaskDone(wait, code); });
    };

    switch (op.type) {
        case OP_CREATE: {
            if (record.parentId == -1) {
                FileInfo parent;
                if (taskDB->getFileByPath(getParentPath(record.path), parent)) {
                    record.parentId = parent.fileId;
                }
                if (record.parentId == -1) {
                    return;
                }
            }
            const std::string path = absPath(record.path);
            if (path.empty()) {
                return;
            }
            struct stat st;
            if (statPath(path, &st) != 0 || isHidden(st)) {
                taskDB->removeItem(syncId, record);
                return;
            }
            if (record.type == TYPE_FILE) {
                logOut("enqueue an upload task...\n");
                Task* upload = new FileUploader(transferQueue->owner, record, transferQueue->multiHandle);
                std::lock_guard<std::mutex> lock(transferQueue->queueMutex);
                transferQueue->enqueueTask(upload);
                return;
            }
            wait = std::make_shared<CompletionWait>();
            createFolderOnServer(path, record,
                                 [wait](int32_t code, int64_t newId, const FileInfo& created) {
                                     notifyFolderTaskDone(wait, code, newId, created);
                                 });
            noteOperationOutcome(record.id, waitForCompletion(wait));
            return;
        }
        case OP_RENAME:
            renameOnServer(record, completion());
            noteOperationOutcome(record.id, waitForCompletion(wait));
            return;
        case OP_MOVE:
            moveOnServer(record, completion());
            noteOperationOutcome(record.id, waitForCompletion(wait));
            return;
        case OP_DELETE:
            deleteOnServer(record, completion());
            noteOperationOutcome(record.id, waitForCompletion(wait));
            return;
        case OP_NEW_VERSION: {
            const int32_t strategy = currentSyncSettings()->replaceStrategy;
            if (strategy == 0 || strategy == 1 || record.parentId == -1) {
                return;
            }
            uploadNewVersion(record);
            return;
        }
        default:
            return;
    }
}

void StorageHandler::runTransfers() {
    batchQueueMark = taskQueue.size();
    transferQueue->runBatch();
}

bool StorageHandler::waitForCompletion(const std::shared_ptr<CompletionWait>& wait) {
    logOut("wait for the end of the task:%p,%p\n", static_cast<void*>(&wait->mutex),
           static_cast<void*>(&wait->cond));
    {
        // Registered before its condition is first tested: beginQuitting
        // then finds it and ends the wait.
        std::lock_guard<std::mutex> current(currentWaitMutex);
        currentWait = wait;
    }
    std::unique_lock<std::mutex> lock(wait->mutex);
    const bool done = wait->cond.wait_for(lock, std::chrono::seconds(completionWaitSeconds), [this, &wait] {
        return wait->completionDone || quitting;
    }) && wait->completionDone;
    // The pending-work pass queues whatever is still to do again.
    if (!done) taskQueue.clear();
    lock.unlock();
    {
        std::lock_guard<std::mutex> current(currentWaitMutex);
        currentWait.reset();
    }
    logOut("OK...\n");
    return done;
}

int32_t StorageHandler::baseWaitSeconds() const {
    return interval > 0 ? interval : kBaseWaitSeconds;
}

void StorageHandler::noteOperationOutcome(int64_t rowId, bool succeeded) {
    if (succeeded)
        operationFailedAt.erase(rowId);
    else
        operationFailedAt[rowId] = nowSeconds();
}

bool StorageHandler::mustWaitAfterFailure(const FileInfo& row) {
    auto it = operationFailedAt.find(row.id);
    if (it != operationFailedAt.end()) {
        if (nowSeconds() - it->second < baseWaitSeconds()) return true;
        operationFailedAt.erase(it);
    }
    const bool transfer = row.type == TYPE_FILE &&
                          (row.l_status == NOT_UPLOADED || row.l_status == MODIFIED_LOCALLY);
    return transfer &&
           attemptMustWait(TransferDirection::Upload, syncId, row.id, baseWaitSeconds());
}

void StorageHandler::onRemoteCheckDone(bool) {
    // Notified under the mutex: the task thread may end, and the engine go,
    // as soon as it sees the flag.
    std::lock_guard<std::mutex> lock(remoteMutex);
    waitingRemote = false;
    remoteCond.notify_all();
}

bool StorageHandler::remoteCheckAndWait(int64_t folderId) {
    {
        std::lock_guard<std::mutex> lock(remoteMutex);
        waitingRemote = true;
    }
    checkRemote(folderId, [this](bool result) { onRemoteCheckDone(result); });
    {
        std::unique_lock<std::mutex> lock(remoteMutex);
        remoteCond.wait(lock, [this] { return !waitingRemote || quitting; });
    }
    return !quitting;
}

void StorageHandler::applyStaleRuledOut() {
    if (!ruledOutStale.exchange(false)) {
        return;
    }
    taskDB->resetRuledoutFiles(currentSyncSettings()->extRuledOut);
}

bool StorageHandler::idleCycle() {
    logOut("got an empty task...\n");
    if (quitting) {
        return false;
    }
    const size_t queued = taskQueue.size();
    if (queued != 0) {
        logOut("TaskQueue Size:%zu\n", queued);
        return true;
    }
    applyStaleRuledOut();
    if (syncRootHeld()) return true;

    AfterReplies after = takeAfterReplies();
    for (const auto& named : after.names) idNameCache[named.first] = named.second;
    if (!remoteCheckAndWait(-1)) {
        return false;
    }
    for (int64_t folder : after.folders) itemsInNeed.insert(folder);
    logOut("1:%zu||||||||||=================================================================================\n",
           itemsInNeed.size());
    // A fetched page may add or remove entries: the next one is looked up
    // afresh after every wait.
    bool first = true;
    int64_t current = 0;
    for (;;) {
        auto it = first ? itemsInNeed.begin() : itemsInNeed.upper_bound(current);
        if (it == itemsInNeed.end()) {
            break;
        }
        first = false;
        current = *it;
        if (!remoteCheckAndWait(current)) {
            return false;
        }
    }
    itemsInNeed.clear();
    for (int64_t rowId : after.rows) compareAfterOperation(rowId);
    if (fetchFromStart) {
        logOut("the folder is not fetched whole yet, the local side waits\n");
        return true;
    }

    logOut("2:%d||||||||||=================================================================================\n",
           needReparse ? 1 : 0);
    if (needReparse) {
        checkLocal_FS();
        needReparse = false;
        return true;
    }
    logOut("begin checkLocal_DB...\n");
    checkLocal_DB();
    controller->withSyncStatus(syncId, [](StatusCounters* s) { s->recompute(); });
    runTransfers();
    giveBackMemoryAfterWork();
    return true;
}

void StorageHandler::giveBackMemoryAfterWork() {
    const uint64_t work = workDone.load();
    const bool transfersWait =
        taskDB->countFilesToDownload(syncId) > 0 || taskDB->countFilesToUpload(syncId) > 0;
    if (transfersWait || work != workSeen) {
        workSeen = work;
        memoryToGiveBack = true;
        return;
    }
    if (!memoryToGiveBack) return;
    memoryToGiveBack = false;
    giveFreedMemoryBack();
}

void StorageHandler::noteAfterReply(const FileInfo& record, int32_t resultCode, bool wentThrough) {
    // No answer at all (below 0): nothing is known of the server's side.
    if (resultCode < 0) return;
    std::lock_guard<std::mutex> lock(afterRepliesMutex);
    // Server changes made meanwhile to the item, or below it, may have been
    // passed over while the operation waited: its folder is fetched again.
    const int64_t folder = record.type == TYPE_FILE ? record.parentId : record.fileId;
    if (folder > 0) afterReplies.folders.insert(folder);
    if (!wentThrough) return;
    afterReplies.rows.insert(record.id);
    if (record.fileId > 0) afterReplies.names[record.fileId] = record.fileName;
}

StorageHandler::AfterReplies StorageHandler::takeAfterReplies() {
    std::lock_guard<std::mutex> lock(afterRepliesMutex);
    AfterReplies taken;
    std::swap(taken, afterReplies);
    return taken;
}

void StorageHandler::compareAfterOperation(int64_t rowId) {
    FileInfo row;
    if (!taskDB->getFileById(rowId, row) || row.l_status != SYNCED || row.type != TYPE_FILE) return;
    const std::string path = absPath(row.path);
    FileStamp stamp;
    if (path.empty() || !stampOfPath(path, stamp)) return;
    if (stamp.size == row.currentVersionSize && stamp.mTime == row.mTime) return;
    char digest[33];
    // Unreadable now: a later scan or notice looks again.
    if (!md5File(localTree(), path, digest)) return;
    if (std::strncmp(digest, row.digest, sizeof digest - 1) == 0) return;
    if (!(row.actions & RIGHT_UPLOAD_VERSION)) return;
    logOut("%s changed while its rename or move went up, the change follows\n", row.path.c_str());
    recordNewVersion(taskDB, row, stamp.mTime, stamp.size, digest);
}
