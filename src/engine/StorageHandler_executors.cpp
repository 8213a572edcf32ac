// Server operations of a folder engine: the pushers that fill the task
// queue, the executors that send one file route each, and their reply
// handlers, which record the outcome in the folder database before they
// release the task thread's wait.
//
// A refusal the reply tables do not name (a name the server takes or
// forbids, a folder into itself, ...) is the server's last word on that
// operation: the row is recorded as refused, with a failed-files row, and is
// not sent again until the item changes locally. Without an answer (no
// reply, a time-out, a reset: codes below 0) the operation is tried again at
// the next pass.

#include <mutex>

#include "base/StatusPosting.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/FileUploader.h"
#include "link/TransferQueue.h"
#include "link/UiNotifier.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"

namespace {

// The error numbers of the desktop application's report.
constexpr int32_t kCantDelete = 2;
constexpr int32_t kCantRename = 3;

void pushOperation(TaskQueue& queue, const FileInfo& row, int32_t type) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        SyncOperation op;
        op.record = row;
        op.type = type;
        queue.list.push_back(std::move(op));
    }
    queue.cond.notify_all();
}

}  // namespace

void StorageHandler::pushCreateTask(const FileInfo& row) { pushOperation(taskQueue, row, OP_CREATE); }
void StorageHandler::pushDeleteTask(const FileInfo& row) { pushOperation(taskQueue, row, OP_DELETE); }
void StorageHandler::pushRenameTask(const FileInfo& row) { pushOperation(taskQueue, row, OP_RENAME); }
void StorageHandler::pushMoveTask(const FileInfo& row) { pushOperation(taskQueue, row, OP_MOVE); }
void StorageHandler::pushNewVersionTask(const FileInfo& row) {
    pushOperation(taskQueue, row, OP_NEW_VERSION);
}

void StorageHandler::queueLocalDeletion(const FileInfo& row) {
    if (row.l_status == DELETED_LOCALLY && !mustWaitAfterFailure(row)) pushDeleteTask(row);
}

void StorageHandler::recordRefusal(const FileInfo& record, int32_t state) {
    logOut("%s was refused for good, l_status %d\n", record.path.c_str(), state);
    if (record.fileId > 0)
        taskDB->setStatusByFileId(syncId, record.fileId, state);
    else
        taskDB->setStatusById(syncId, record.id, state);
    taskDB->addFailedFile(syncId, record, absPath(record.path), state, 1);
    // The desktop application hears of a refused delete, rename or move at
    // once: the two sides stay apart until the user acts.
    switch (state) {
        case DELETE_REFUSED:
        case DELETE_BLOCKED:
            reportError(kCantDelete);
            break;
        case RENAME_REFUSED:
        case MOVE_REFUSED:
        case RENAME_BLOCKED:
        case MOVE_BLOCKED:
            reportError(kCantRename);
            break;
        default:
            break;
    }
}

void StorageHandler::createFolderOnServer(const std::string& path, const FileInfo& record,
                                          CreateDirFn done) {
    // The marker goes in first, so that a scan running into the folder
    // before the reply still knows it as this row.
    taskDB->resetHiddenFile(path, record);
    RequestHold hold = holdForRequest();
    fileApi->createDir(record, [this, hold, record, path, done](int32_t code, int64_t newId,
                                                                const FileInfo& created) {
        onCreateFolderReply(code, newId, created, record, path, done);
    });
}

void StorageHandler::onCreateFolderReply(int32_t resultCode, int64_t newFolderId,
                                         const FileInfo& created, const FileInfo& record,
                                         const std::string& path, const CreateDirFn& done) {
    if (!quitting) {
        FileInfo other;
        if (resultCode == 0 &&
            (newFolderId <= 0 || newFolderId == rootInfo.fileId ||
             (taskDB->getFileByFileId(syncId, newFolderId, other) && other.id != record.id))) {
            // A success without an id of its own would make the folder (and
            // what goes up into it) some other item, or no item at all.
            logOut("%s: the server answered the folder create with the id %lld, which is not a new "
                   "folder's\n",
                   record.path.c_str(), static_cast<long long>(newFolderId));
            recordRefusal(record, UPLOAD_REJECTED);
        } else if (resultCode == 0) {
            FileInfo row = record;
            row.fileId = newFolderId;
            row.fileType = created.fileType;
            taskDB->markUploaded(syncId, row);
        } else if (resultCode > 0) {
            recordRefusal(record, UPLOAD_REJECTED);
        } else {
            taskDB->setStatusById(syncId, record.id, NOT_UPLOADED);
        }
    }
    if (done) done(resultCode, newFolderId, created);
    if (!quitting) shellNotify(kShellUpdateDir, kShellPathFlag, path);
}

void StorageHandler::renameOnServer(const FileInfo& record, ResultFn done) {
    RequestHold hold = holdForRequest();
    fileApi->rename(record, [this, hold, record, done](int32_t code) {
        onRenameReply(code, record, done);
    });
}

void StorageHandler::moveOnServer(const FileInfo& record, ResultFn done) {
    RequestHold hold = holdForRequest();
    fileApi->move(record, [this, hold, record, done](int32_t code) {
        onMoveReply(code, record, done);
    });
}

void StorageHandler::deleteOnServer(const FileInfo& record, ResultFn done) {
    RequestHold hold = holdForRequest();
    fileApi->deleteByIds(record.fileId, [this, hold, record, done](int32_t code) {
        onDeleteReply(code, record, done);
    });
}

void StorageHandler::onRenameReply(int32_t resultCode, const FileInfo& record,
                                   const ResultFn& done) {
    if (!quitting) {
        switch (resultCode) {
            case 0:
            case 314:  // the server already has that name
                taskDB->setStatusByFileId(syncId, record.fileId, SYNCED);
                controller->withSyncStatus(syncId, [](StatusCounters* s) { s->onRenamed(); });
                break;
            case 12:
                recordRefusal(record, RENAME_REFUSED);
                break;
            case 101:  // gone on the server: what is left is a local removal
                releaseOwnLock(record);
                taskDB->removeItem(syncId, record);
                break;
            case 330:
                recordRefusal(record, RENAME_BLOCKED);
                break;
            case 335:  // not a rename's answer: the rename is sent again
                break;
            default:
                if (resultCode > 0) recordRefusal(record, RENAME_REFUSED);
                break;
        }
    }
    if (!quitting) noteAfterReply(record, resultCode, resultCode == 0 || resultCode == 314);
    if (done) done(resultCode);
    if (quitting) return;
    const std::string path = absPath(record.path);
    if (!path.empty()) notifyPath(path, record.type != TYPE_FILE);
}

void StorageHandler::onMoveReply(int32_t resultCode, const FileInfo& record, const ResultFn& done) {
    if (!quitting) {
        switch (resultCode) {
            case 0:
            case 335:  // already in that folder
                // A move that also renamed: the rename is still to come.
                if (renameAfterMove(record)) break;
                taskDB->setStatusByFileId(syncId, record.fileId, SYNCED);
                controller->withSyncStatus(syncId, [](StatusCounters* s) { s->onRenamed(); });
                break;
            case 12:
                recordRefusal(record, MOVE_REFUSED);
                break;
            case 101:
                releaseOwnLock(record);
                taskDB->removeItem(syncId, record);
                break;
            case 330:
                recordRefusal(record, MOVE_BLOCKED);
                break;
            case 314:  // not a move's answer: the move is sent again
                break;
            default:
                if (resultCode > 0) recordRefusal(record, MOVE_REFUSED);
                break;
        }
    }
    if (!quitting) noteAfterReply(record, resultCode, resultCode == 0 || resultCode == 335);
    if (done) done(resultCode);
}

void StorageHandler::onDeleteReply(int32_t resultCode, const FileInfo& record,
                                   const ResultFn& done) {
    if (!quitting) {
        switch (resultCode) {
            case 0:
            case 101:  // already gone on the server
                dropPartial(record);
                taskDB->deleteByFileId(syncId, record.fileId);
                break;
            case 12:
                recordRefusal(record, DELETE_REFUSED);
                break;
            case 330:
                recordRefusal(record, DELETE_BLOCKED);
                break;
            default:
                break;
        }
    }
    if (!quitting) noteAfterReply(record, resultCode, false);
    if (done) done(resultCode);
}

void StorageHandler::uploadNewVersion(const FileInfo& record) {
    logOut("enqueue an upload task...\n");
    Task* upload = new FileUploader(transferQueue->owner, record, transferQueue->multiHandle);
    std::lock_guard<std::mutex> lock(transferQueue->queueMutex);
    transferQueue->enqueueTask(upload);
}
