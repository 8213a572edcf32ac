// What the local side finds, written into the folder database: new items
// and new trees, changed files, and local renames and moves of known items.
// Each operation runs inside its caller's open transaction or batch on its
// caller's connection (the scan's, a notice's or a parse thread's); the
// pending-work pass turns the rows into server operations later.

#include <sys/stat.h>

#include "base/NameRules.h"
#include "base/PathText.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace {

constexpr int32_t kNewItemRights = RIGHT_REMOVE | RIGHT_RENAME | RIGHT_UPLOAD_VERSION;

}  // namespace

FileInfo StorageHandler::insertNewLocalItem(LocalDB* connection, const std::string& path,
                                            int64_t mTime, bool isFolder, const FileInfo& parent,
                                            int64_t batchId, int64_t size) {
    const std::string name = lastName(path, kPathSeparator);
    FileInfo record(isFolder ? TYPE_FOLDER : TYPE_FILE, parent.ownerId, name,
                    isRuledOut(name) ? RULED_OUT_LOCAL : NOT_UPLOADED, parent.fileId,
                    relPath(path), size);
    if (record.path.empty()) {
        logOut("%s lies outside the sync folder, no row for it\n", path.c_str());
        return record;
    }
    record.r_status = REMOTE_PRESENT;
    record.mTime = mTime;
    record.actions = parent.actions | kNewItemRights;
    record.batchId = batchId;
    record.mark = 0;
    // The insert names the row it made (a failed one ends the process); a
    // lookup by the row's fields would run on the server-id index, which
    // every new row shares (-1), and make recording a large new tree
    // quadratic.
    record.id = connection->insertFile(syncId, record);
    if (isFolder) {
        LocalDB::HeldMarkers* later = heldMarkers(connection);
        connection->resetHiddenFile(path, record, later);
        if (later && later->size() >= kHeldMarkersAtMost) {
            // Their rows first: a marker must never name a row that a crash
            // could still take back, and whose id a later row could get.
            connection->pauseBatch();
            writeMarkersAside(connection, *later);
        }
    }
    markSeen(record.id);
    return record;
}

void StorageHandler::parseFolder(LocalDB* connection, int32_t purpose, const std::string& path,
                                 const FileInfo& parent, int64_t batchId, int32_t& count,
                                 const struct stat* listed) {
    if (quitting) return;
    connection->batchItem();
    if (endsWith(path, kPartialSuffix)) {
        logOut("there is a halvotemp file, we ignore it here...\n");
        return;
    }
    struct stat st;
    if (listed != nullptr) {
        st = *listed;
    } else if (statPath(path, &st) != 0) {
        logOut("parsing a folder which does not exist...\n");
        return;
    }
    if (isHidden(st)) {
        logOut("this is a hidden file/folder, ignore it...\n");
        return;
    }
    const bool isFolder = (st.st_mode & kFolderModeBit) != 0;
    const int64_t mTime = isFolder ? 0 : static_cast<int64_t>(st.st_mtime);
    // From the same look as the kind and the time: an entry that is not
    // hidden and no folder is a plain file.
    const int64_t size = isFolder ? 0 : static_cast<int64_t>(st.st_size);

    FileInfo record;
    if (purpose == 1 && connection->getFileByPath(relPath(path), record, -1)) {
        logOut("******************PARSE FOLDER PURPOSE 1************************\n");
    } else {
        record = insertNewLocalItem(connection, path, mTime, isFolder, parent, batchId, size);
        count += 1;
    }
    if (!isFolder) return;

    // Each entry's status read through the listing, not by its whole path again.
    forEachSyncedEntryWithStatus(path, [&](const std::string& child, const struct stat* childSt) {
        parseFolder(connection, purpose, child, record, batchId, count, childSt);
    });
}

bool StorageHandler::notExpectedOnDisk(int32_t status) {
    switch (status) {
        case NOT_DOWNLOADED:
        case NO_PERMISSION:
        case PARENT_MISSING:
        case GONE_ON_SERVER:
        case DOWNLOAD_FAILED:
        case DOWNLOAD_RETRY:
        case TEMP_FILE_ERROR:
        case RULED_OUT_REMOTE:
            return true;
        default:
            return false;
    }
}

bool StorageHandler::recordTypeChange(LocalDB* connection, const FileInfo& row,
                                      const std::string& path) {
    logOut("%s is no longer a %s\n", path.c_str(), row.type == TYPE_FILE ? "file" : "folder");
    // A server item that is not on disk yet is no local removal: the new
    // item waits until that is sorted out.
    if (notExpectedOnDisk(row.l_status) || row.r_status != REMOTE_PRESENT) {
        logOut("%s waits: its row is in state %d\n", path.c_str(), row.l_status);
        return false;
    }
    if (!(row.actions & RIGHT_REMOVE)) {
        logOut("you are not allowed to remove this item:%s\n", path.c_str());
        return false;
    }
    connection->removeItem(syncId, row);
    return true;
}

bool StorageHandler::renameAfterMove(const FileInfo& record) {
    FileInfo row;
    if (!taskDB->getFileById(record.id, row)) return false;
    const std::string name = lastName(row.path, '/');
    if (name.empty() || name == row.fileName) return false;
    logOut("%s is in its new folder, its new name %s goes next\n", row.fileName.c_str(), name.c_str());
    row.fileName = name;
    taskDB->updateFromRemote(syncId, row);
    taskDB->setStatusById(syncId, row.id, RENAMED_LOCALLY);
    return true;
}

void StorageHandler::recordNewVersion(LocalDB* connection, const FileInfo& row, int64_t mTime,
                                      int64_t size, const std::string& digest) {
    connection->markModified(syncId, row.id, mTime, size, digest);
}

bool StorageHandler::takesLocalEdit(int32_t status) {
    return status == SYNCED || status == DOWNLOAD_FAILED;
}

bool StorageHandler::retryRefused(LocalDB* connection, const FileInfo& row) {
    int32_t state;
    switch (row.l_status) {
        case UPLOAD_REJECTED:
            if (row.fileId > 0) return false;
            state = NOT_UPLOADED;
            break;
        case RENAME_REFUSED:
            state = RENAMED_LOCALLY;
            break;
        case MOVE_REFUSED:
            state = MOVED_LOCALLY;
            break;
        default:
            return false;
    }
    logOut("%s changed since the server refused it, it is sent again\n", row.path.c_str());
    connection->setStatusById(syncId, row.id, state);
    if (state != NOT_UPLOADED)
        controller->withSyncStatus(syncId, [](StatusCounters* s) { s->addToRename(); });
    wakeUpIfImmediate();
    return true;
}

bool StorageHandler::retryGivenUpUpload(LocalDB* connection, const FileInfo& row) {
    if (row.l_status != UPLOAD_FAILED) return false;
    const std::string path = absPath(row.path);
    if (path.empty() || !pathExists(path)) return false;
    logOut("%s: its upload was given up, it is tried again\n", row.path.c_str());
    connection->setStatusById(syncId, row.id, row.fileId > 0 ? MODIFIED_LOCALLY : NOT_UPLOADED);
    wakeUpIfImmediate();
    return true;
}

void StorageHandler::detectLocalMove(LocalDB* connection, FileInfo& row,
                                     const std::string& newPath) {
    const std::string oldPath = row.path;
    // A create the server refused may pass under the new name.
    if (row.fileId <= 0 && retryRefused(connection, row)) row.l_status = NOT_UPLOADED;
    row.path = newPath;
    const std::string oldName = lastName(oldPath, '/');
    const std::string newName = lastName(newPath, '/');

    if (getParentPath(oldPath) != getParentPath(newPath)) {
        // A move, with a new name or not. The server item moves under the
        // name it has; a new name is sent as a rename once it is in its new
        // folder (a rename in the old folder could meet a name taken there).
        if (row.fileId > 0) {
            connection->setStatusByFileId(syncId, row.fileId, MOVED_LOCALLY);
            controller->withSyncStatus(syncId, [](StatusCounters* s) { s->addToRename(); });
        } else {
            row.fileName = newName;
        }
        FileInfo newParent;
        if (connection->getFileByPath(getParentPath(newPath), newParent, -1)) {
            row.parentId = newParent.fileId;
            connection->updateFromRemote(syncId, row);
            connection->renamePath(syncId, oldPath, newPath);
        }
    } else if (oldName != newName) {
        if (row.fileId > 0) {
            connection->setStatusByFileId(syncId, row.fileId, RENAMED_LOCALLY);
            controller->withSyncStatus(syncId, [](StatusCounters* s) { s->addToRename(); });
        }
        row.fileName = newName;
        connection->updateFromRemote(syncId, row);
        connection->renamePath(syncId, oldPath, newPath);
    }
    wakeUpIfImmediate();
}
