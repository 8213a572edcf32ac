// Whether the sync folder's local root is really the folder the database
// describes. A disk that is not mounted, or a folder replaced by another,
// looks like a folder whose every item was deleted: a scan would send all of
// those deletions to the server. So the folder is synchronised only while
// its root is a folder that carries the marker naming the root's row; while
// it does not, the engine holds: no scan, pending-work pass or change page.
// A root without a marker is only marked anew when the database holds
// nothing on the server that a scan could take for deleted.

#include <string>

#include "base/Settings.h"
#include "engine/StorageHandler.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/DBConnection.h"
#include "store/SqlText.h"

namespace {

std::string heldText(const std::string& localPath) {
    return languageType == 1
               ? localPath + ": the sync folder or its marker file is missing; synchronization is "
                             "paused until it is back."
               : localPath + "：同步文件夹或其标记文件不存在，同步已暂停，恢复后继续。";
}

}  // namespace

bool StorageHandler::rootIntact(LocalDB* connection) {
    if (!isFolderPath(localPath)) return false;
    FileInfo marked;
    FileInfo rootRow;
    return connection->getFileByAbsPath(localPath, marked) &&
           connection->getFileByFileId(syncId, rootInfo.fileId, rootRow) && marked.id == rootRow.id;
}

bool StorageHandler::holdsItemsOnServer(LocalDB* connection) {
    // The rows whose items a scan of an empty folder would remove on the
    // server; those not expected on disk (to download, no right, ...) do not
    // count.
    int64_t count = 0;
    const std::string sql = sqlFormat(
        "select count(*) from halvo_files where syncId=%d and fileId>0 and fileId!=%lld and "
        "r_status=0 and l_status not in (%d,%d,%d,%d,%d,%d,%d,%d)",
        syncId, static_cast<long long>(rootInfo.fileId), NOT_DOWNLOADED, NO_PERMISSION,
        PARENT_MISSING, GONE_ON_SERVER, DOWNLOAD_FAILED, DOWNLOAD_RETRY, TEMP_FILE_ERROR,
        RULED_OUT_REMOTE);
    if (DBConnection::execNoError(connection->handle(), sql, readInt64Column, &count,
                                  "counting the rows on the server") != 0)
        return true;
    return count > 0;
}

bool StorageHandler::rootUsable(LocalDB* connection) {
    if (rootIntact(connection)) return true;
    if (!isFolderPath(localPath) || holdsItemsOnServer(connection)) return false;
    // A new folder, or one whose items are all still to come: nothing can be
    // lost, so it gets its marker now.
    FileInfo rootRow;
    return connection->getFileByFileId(syncId, rootInfo.fileId, rootRow) &&
           connection->resetHiddenFile(localPath, rootRow) && rootIntact(connection);
}

bool StorageHandler::syncRootHeld() {
    if (!rootUsable(taskDB)) {
        if (!rootHeld.exchange(true)) {
            logOut("%s: sync root or marker missing, sync held\n", localPath.c_str());
            UiNotifier::postAlert(heldText(localPath), "", syncId);
        }
        return true;
    }
    if (rootHeld.exchange(false)) {
        logOut("%s: sync root and marker are back, sync goes on\n", localPath.c_str());
        // Notices were dropped meanwhile and the start's scan did not run.
        needReparse = true;
        settleInterruptedRenames();
    }
    return false;
}
