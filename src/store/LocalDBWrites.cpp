#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FatalExit.h"
#include "base/NameRules.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/StatusPosting.h"
#include "base/SyncSettings.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/SafeFile.h"
#include "store/LocalDB.h"
#include "store/LocalDBOwner.h"
#include "store/SqlText.h"
#include "store/SyncFolderMarker.h"

namespace {

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

long long ll(int64_t v) { return static_cast<long long>(v); }

// The marker file is a plain file of its own (no link, no second name) that
// holds exactly the text, and no write of it was cut short beside it.
bool markerHolds(const BeneathRoot& tree, const std::string& markerPath, const std::string& text) {
    if (tree.exists(temporaryNameFor(markerPath))) return false;
    const int fd = tree.openFile(markerPath, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && st.st_nlink == 1 &&
                st.st_size == static_cast<off_t>(text.size());
    if (same) {
        // One byte more than the text: a file that grew meanwhile differs.
        std::string held;
        same = readHeadOf(fd, text.size() + 1, held) && held == text;
    }
    ::close(fd);
    return same;
}

}  // namespace

// ---- Inserting rows ----

int64_t LocalDB::insertRow(int32_t syncId, const FileInfo& info) {
    beforeWrite();
    int64_t id = -1;
    {
        CacheLock lock(*this);
        sqlite3_stmt* stmt = cached(
            insertStmt,
            "INSERT into halvo_files(syncId, fileId, type, fileType, currentVersion, "
            "currentVersionSize, latestVersion, ownerId, creatorId, fileName, l_status, r_status, "
            "parentId,path, actions, fileSize, mTime, mark, batchId, lockUser, lockUserName) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            39);
        const int64_t numbers[] = {syncId, info.fileId, info.type, info.fileType,
                                   info.currentVersion, info.currentVersionSize,
                                   info.latestVersion, info.ownerId, info.creatorId};
        for (int i = 0; i < 9; ++i) sqlite3_bind_int64(stmt, i + 1, numbers[i]);
        bindText(stmt, 10, info.fileName);
        sqlite3_bind_int64(stmt, 11, info.l_status);
        sqlite3_bind_int64(stmt, 12, info.r_status);
        sqlite3_bind_int64(stmt, 13, info.parentId);
        bindText(stmt, 14, info.path);
        sqlite3_bind_int64(stmt, 15, info.actions);
        sqlite3_bind_int64(stmt, 16, info.fileSize);
        sqlite3_bind_int64(stmt, 17, info.mTime);
        sqlite3_bind_int64(stmt, 18, info.mark);
        sqlite3_bind_int64(stmt, 19, info.batchId);
        sqlite3_bind_int64(stmt, 20, info.lockUser);
        bindText(stmt, 21, info.lockUserName);
        logOut("**********************fileId:%lld -- fileSize:%lld*****************\n",
               ll(info.fileId), ll(info.fileSize));
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            logOut("insertFile failed:%d-----%s%s\n", rc, info.path.c_str(),
                   isBusy(rc) ? ", the database is busy" : "");
            fatalExit(41);
        }
        // Read under the lock: the connection is shared by several threads.
        id = sqlite3_last_insert_rowid(connection);
    }
    const int64_t size = info.currentVersionSize;
    if (info.l_status == NOT_DOWNLOADED && info.type == TYPE_FILE) {
        post(syncId, [size](StatusCounters* s) { s->onDownloadQueued(size); });
    } else if (info.l_status == NOT_UPLOADED && info.type == TYPE_FILE) {
        if (controller) controller->uploadQueued(syncId, size);
    } else if (info.l_status == NOT_UPLOADED) {
        post(syncId, [](StatusCounters* s) { s->addFolderToCreate(); });
    }
    return id;
}

void LocalDB::insertAndReload(int32_t syncId, const std::string& absPath, FileInfo& info) {
    const int64_t id = insertRow(syncId, info);
    // A file's row is the one just made: a folder database holds one sync id,
    // and no two of its rows share path, statuses and server id. Looking it up
    // again would cost a new plan each time, the statuses being parameters.
    if (info.type != TYPE_FOLDER) {
        info.id = id;
        return;
    }
    FileInfo row;
    if (findSameFile(info, row)) {
        if (row.type == TYPE_FOLDER) resetHiddenFile(absPath, row);
        info.id = row.id;
    }
}

void LocalDB::addFailedFile(int32_t syncId, const FileInfo& info, const std::string& absPath,
                            int32_t code, int32_t flag) {
    std::string sql = sqlFormat(
        "INSERT into failed_files(type, fileName, l_status, parentId, path, fileSize, mTime, "
        "flag) VALUES(1, ?, %d, %lld, ?, %lld, %lld, %d)",
        code, ll(info.parentId), ll(info.currentVersionSize), ll(info.mTime), flag);
    runBound(sql, {info.fileName, absPath}, "recording a failed transfer");
}

// ---- The marker file ----

void LocalDB::HeldMarkers::add(const std::string& markerPath, std::string content,
                               const struct stat& folder) {
    auto found = byPath.find(markerPath);
    if (found != byPath.end()) {
        writes[found->second] = {markerPath, std::move(content), folder.st_dev, folder.st_ino};
        return;
    }
    byPath.emplace(markerPath, writes.size());
    writes.push_back({markerPath, std::move(content), folder.st_dev, folder.st_ino});
}

std::vector<LocalDB::HeldMarkers::Write> LocalDB::HeldMarkers::take() {
    byPath.clear();
    std::vector<Write> out;
    out.swap(writes);
    return out;
}

std::function<void()> LocalDB::heldMarkersWrite(HeldMarkers& held) {
    if (held.size() == 0) return [] {};
    return [tree = owner->ownerLocalTree(), writes = held.take()] {
        std::vector<std::pair<std::string, std::string>> still;
        for (const HeldMarkers::Write& w : writes) {
            const std::string folder = w.markerPath.substr(0, w.markerPath.rfind('/'));
            struct stat st;
            if (tree.status(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != w.device ||
                st.st_ino != w.inode) {
                logOut("%s is no longer at its place, its marker waits for the next scan\n", folder.c_str());
                continue;
            }
            still.emplace_back(w.markerPath, w.content);
        }
        tree.replaceContents(still);
    };
}

bool LocalDB::resetHiddenFile(const std::string& absFolderPath, const FileInfo& row,
                              HeldMarkers* later) {
    logOut("resetHiddenFile aPath:%s\n", absFolderPath.c_str());
    // Only into a folder of the sync folder reached without a link.
    const BeneathRoot tree = owner->ownerLocalTree();
    struct stat st;
    if (tree.status(absFolderPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        logOut("%s does not exist\n", absFolderPath.c_str());
        return false;
    }
    std::string markerPath = joinPath(absFolderPath, markerFileName);
    std::string content = markerText(row.id, owner->ownerRootFileId(), owner->ownerUniqueId());
    if (tree.exists(markerPath)) {
        logOut("hiddenFile exists already...\n");
        // Each write goes to the disk before its rename; the folder's create
        // finds the very marker its scan has just written.
        if (markerHolds(tree, markerPath, content)) return true;
    }
    // Written beside the marker and renamed over it, so that a failed write
    // never leaves a folder with a cut or missing marker. The name makes it
    // hidden; there is no attribute to set.
    if (later) {
        later->add(markerPath, std::move(content), st);
        return true;
    }
    return tree.replaceContent(markerPath, content);
}

// ---- The server's state of an item ----

void LocalDB::updateVersion(int32_t syncId, const FileInfo& info) {
    if (info.id == -1) fatalExit(36);
    int32_t status = info.l_status == NO_PERMISSION ? NO_PERMISSION : NOT_DOWNLOADED;
    if (isRuledOut(info.fileName)) status = RULED_OUT_REMOTE;
    std::string sql = sqlFormat(
        "UPDATE halvo_files SET currentVersion=%d,currentVersionSize=%lld,latestVersion=%d, "
        "l_status=%d where syncId=%d and id=%lld",
        info.currentVersion, ll(info.currentVersionSize), info.latestVersion, status, syncId,
        ll(info.id));
    logOut("SQL: %s\n", sql.c_str());
    if (runKept(kKeptVersion,
                "UPDATE halvo_files SET currentVersion=?,currentVersionSize=?,latestVersion=?, "
                "l_status=? where syncId=? and id=?",
                {info.currentVersion, info.currentVersionSize, info.latestVersion, status, syncId,
                 info.id},
                "recording a new server version") != SQLITE_OK)
        return;
    const int64_t size = info.currentVersionSize;
    post(syncId, [size](StatusCounters* s) { s->onDownloadQueued(size); });
}

void LocalDB::updateFromRemote(int32_t syncId, const FileInfo& info) {
    if (info.id == -1) fatalExit(38);
    std::string sql = sqlFormat(
        "UPDATE halvo_files SET currentVersion=%d, latestVersion=%d, fileName=?, parentId=%lld, "
        "r_status=%d, path=?, actions=%d, fileSize=%lld where syncId=%d and id=%lld",
        info.currentVersion, info.latestVersion, ll(info.parentId), info.r_status, info.actions,
        ll(info.fileSize), syncId, ll(info.id));
    logOut("SQL: %s\n", sql.c_str());
    runKept(kKeptFromRemote,
            "UPDATE halvo_files SET currentVersion=?, latestVersion=?, fileName=?, parentId=?, "
            "r_status=?, path=?, actions=?, fileSize=? where syncId=? and id=?",
            {info.currentVersion, info.latestVersion, info.fileName, info.parentId, info.r_status,
             info.path, info.actions, info.fileSize, syncId, info.id},
            "recording the server's state of an item");
}

void LocalDB::updateLock(int32_t syncId, const FileInfo& info) {
    std::string sql = sqlFormat(
        "UPDATE halvo_files SET lockUser=%lld, lockUserName=? where syncId=%d and id=%lld",
        ll(info.lockUser), syncId, ll(info.id));
    logOut("SQL: %s\n", sql.c_str());
    runKept(kKeptLock, "UPDATE halvo_files SET lockUser=?, lockUserName=? where syncId=? and id=?",
            {info.lockUser, info.lockUserName, syncId, info.id}, "recording a lock");
}

void LocalDB::markActions(int32_t syncId, const FileInfo& info) {
    if (info.id == -1) fatalExit(37);
    std::string sql =
        sqlFormat("UPDATE halvo_files SET actions=%d, mark=1 where syncId=%d and id=%lld",
                  info.actions, syncId, ll(info.id));
    logOut("SQL: %s\n", sql.c_str());
    runKept(kKeptActions, "UPDATE halvo_files SET actions=?, mark=1 where syncId=? and id=?",
            {info.actions, syncId, info.id}, "recording the rights of an item");
}

void LocalDB::clearActionsUnder(int32_t syncId, const FileInfo& folder) {
    if (folder.id == -1) fatalExit(37);
    std::string sql = sqlFormat("UPDATE halvo_files SET actions=0 where +syncId=%d and ", syncId) +
                      subtreeCondition();
    logOut("SQL: %s\n", sql.c_str());
    runBound(sql, {folder.path, subtreePattern(folder.path)}, "clearing the rights of a subtree");
}

void LocalDB::initializeLocalDB(const FileInfo& root) {
    const int32_t ownRights = RIGHT_REMOVE | RIGHT_RENAME | RIGHT_UPLOAD_VERSION;
    std::string all = sqlFormat("UPDATE halvo_files SET actions=%d, batchId=%lld",
                                root.actions | ownRights, ll(root.fileId));
    logOut("initializeLocalDB:%s\n", all.c_str());
    if (runText(all, "giving the new folder's rows their rights") != SQLITE_OK) return;
    std::string rootRow = sqlFormat(
        "UPDATE halvo_files SET fileId=%lld, actions=%d, parentId=%lld, l_status=%d where id=1",
        ll(root.fileId), root.actions, ll(root.parentId), SYNCED);
    logOut("initializeLocalDB:%s\n", rootRow.c_str());
    if (runText(rootRow, "recording the new folder's root") != SQLITE_OK) return;
    std::string children = sqlFormat(
        "UPDATE halvo_files SET parentId=%lld where path like ? escape '|' and path not like ? "
        "escape '|'",
        ll(root.fileId));
    logOut("initializeLocalDB:%s\n", children.c_str());
    runBound(children, {childrenPattern(root.path), grandchildrenPattern(root.path)},
             "pointing the root's children at it");
}

// ---- Local changes ----

void LocalDB::setMTime(int32_t syncId, int64_t id, int64_t mTime) {
    runKept(kKeptMTime, "UPDATE halvo_files SET mTime=? where syncId=? and id=?", {mTime, syncId, id},
            "recording a modification time");
}

void LocalDB::markModified(int32_t syncId, int64_t id, int64_t mTime, int64_t size,
                           const std::string& digest) {
    if (runKept(kKeptModified,
                "UPDATE halvo_files SET mTime=?, l_status=?, currentVersionSize=?, digest=? where "
                "syncId=? and id=?",
                {mTime, MODIFIED_LOCALLY, size, digest, syncId, id},
                "recording a local change") != SQLITE_OK)
        return;
    post(syncId, [size](StatusCounters* s) { s->onUploadQueued(size); });
}

void LocalDB::adjustParent(int32_t syncId, int64_t parentId, const std::string& path) {
    int rc = runKept(kKeptParentOfPath, "UPDATE halvo_files SET parentId=? where +syncId=? and path=?",
                     {parentId, syncId, path}, "adjusting a parent id");
    if (rc != SQLITE_OK) logOut("Failed to adjustParent, code=%d\n", rc);
}

void LocalDB::adjustFileInfo(int32_t syncId, int64_t parentId, int64_t id) {
    std::string sql = sqlFormat("UPDATE halvo_files SET type=%d, parentId=%lld where id=%lld;",
                                TYPE_FOLDER, ll(parentId), ll(id));
    logOut("ADJUST-FILEINFO:%s\n", sql.c_str());
    int rc = runText(sql, "adjusting a row");
    if (rc != SQLITE_OK) logOut("Failed to adjustFileInfo, code=%d\n", rc);
}

void LocalDB::renamePath(int32_t syncId, const std::string& oldPath, const std::string& newPath) {
    if (runKept(kKeptRenameRow, "UPDATE halvo_files SET path=?, batchId=0 where +syncId=? and path=?",
                {newPath, syncId, oldPath}, "renaming a row") != SQLITE_OK)
        return;
    // Only the leading old path is replaced, and only below old/: a sibling
    // whose name merely begins with the old name keeps its path.
    if (runBound(sqlFormat("UPDATE halvo_files SET path=?1 || substr(path, length(?2) + 1) where "
                           "+syncId=%d and path like ?3 escape '|'",
                           syncId),
                 {newPath, oldPath, subtreePattern(oldPath)},
                 "moving the rows below a renamed folder") != SQLITE_OK)
        return;
    runBound(sqlFormat("UPDATE halvo_files SET batchId=0 where +syncId=%d and ", syncId) +
                 subtreeCondition(),
             {newPath, subtreePattern(newPath)}, "clearing the batches of a renamed subtree");
}

void LocalDB::removeItem(int32_t syncId, const FileInfo& info) {
    if (info.fileId == -1) {
        const int64_t size = info.currentVersionSize;
        if (info.type == TYPE_FILE)
            post(syncId, [size](StatusCounters* s) { s->onUploadFinished(size); });
        else
            post(syncId, [](StatusCounters* s) { s->onFolderCreated(); });
        if (runKept(kKeptDeletePath, "delete from halvo_files where +syncId=? and path=?",
                    {syncId, info.path}, "removing a local item") != SQLITE_OK)
            return;
        runBound(sqlFormat("delete from halvo_files where +syncId=%d and path like ? escape '|'",
                           syncId),
                 {subtreePattern(info.path)}, "removing the rows below a local item");
        return;
    }
    std::string mark;
    if (currentSyncSettings()->localDeleteStrategy == 1) {
        mark = sqlFormat("UPDATE halvo_files SET l_status=%d where syncId=%d and fileId=%lld",
                         DELETED_LOCALLY_KEPT, syncId, ll(info.fileId));
        if (runText(mark, "keeping a removed item on the server") != SQLITE_OK) return;
    } else {
        mark = sqlFormat("UPDATE halvo_files SET l_status=%d where syncId=%d and fileId=%lld",
                         DELETED_LOCALLY, syncId, ll(info.fileId));
        if (runText(mark, "recording a local removal") != SQLITE_OK) return;
        post(syncId, [](StatusCounters* s) { s->addToDelete(); });
    }
    if (runBound(sqlFormat("delete from halvo_files where +syncId=%d and path like ? escape '|'",
                           syncId),
                 {subtreePattern(info.path)}, "removing the rows below a removed item") != SQLITE_OK)
        return;
    runText(sqlFormat("UPDATE halvo_files SET r_status=%d where syncId=%d and fileId=%lld",
                      REMOTE_RECYCLED, syncId, ll(info.fileId)),
            "marking a removed item");
}

// ---- Results of transfers and server operations ----

void LocalDB::markUploaded(int32_t syncId, const FileInfo& info, int32_t status) {
    if (info.type == TYPE_FILE) {
        // The text is formatted straight into the log line.
        logOut("File Uploaded SQL:UPDATE halvo_files SET fileId=%lld, parentId=%lld, fileType=%d, "
               "currentVersion=%d, latestVersion=%d, currentVersionSize=%lld, mTime=%lld, l_status=%d, "
               "digest=? where id=%lld\n",
               ll(info.fileId), ll(info.parentId), info.fileType, info.currentVersion, info.latestVersion,
               ll(info.currentVersionSize), ll(info.mTime), status, ll(info.id));
        // The same change as the text logged above, kept prepared: one runs
        // for every file that goes up. The parent is set only on a row whose
        // parent changed meanwhile (the first statement, which finds no row
        // otherwise), so that a row's entry in the parent index is not
        // written again when its parent stays.
        int rc = runKept(kKeptUploadedParent, "UPDATE halvo_files SET parentId=? where id=? and parentId IS NOT ?",
                         {info.parentId, info.id, info.parentId}, "recording an uploaded file");
        if (rc == SQLITE_OK)
            rc = runKept(kKeptFileUploaded,
                         "UPDATE halvo_files SET fileId=?, fileType=?, currentVersion=?, latestVersion=?, "
                         "currentVersionSize=?, mTime=?, l_status=?, digest=? where id=?",
                         {info.fileId, info.fileType, info.currentVersion, info.latestVersion,
                          info.currentVersionSize, info.mTime, status, info.digest, info.id},
                         "recording an uploaded file");
        if (rc != SQLITE_OK) return;
        const int64_t size = info.currentVersionSize;
        post(syncId, [size](StatusCounters* s) { s->onUploadFinished(size); });
        return;
    }
    std::string row = sqlFormat(
        "UPDATE halvo_files SET fileId=%lld, parentId=%lld, fileType=%d, l_status=%d where "
        "id=%lld;",
        ll(info.fileId), ll(info.parentId), info.fileType, SYNCED, ll(info.id));
    std::string children = sqlFormat(
        "UPDATE halvo_files SET parentId=%lld where +syncId=%d and path like ? escape '|' and "
        "path not like ? escape '|'",
        ll(info.fileId), syncId);
    logOut("Folder Uploaded SQL:%s%s\n", row.c_str(), children.c_str());
    if (runKept(kKeptFolderUploaded,
                "UPDATE halvo_files SET fileId=?, parentId=?, fileType=?, l_status=? where id=?",
                {info.fileId, info.parentId, info.fileType, SYNCED, info.id},
                "recording a created folder") != SQLITE_OK)
        return;
    // The statement logged above, kept prepared: it runs for every folder
    // created. Its LIKE is planned as the range of paths that begin with the
    // folder's path and '/', and every path of that range matches it; a bound
    // LIKE pattern would have SQLite prepare the statement again at each
    // binding, so the range is bound itself.
    const std::string first = info.path + "/";
    const std::string past = info.path + "0";  // '0' follows '/'
    const std::string grandchildren = grandchildrenPattern(info.path);
    if (runKept(kKeptFolderChildren,
                "UPDATE halvo_files SET parentId=? where +syncId=? and path>=? and path<? and "
                "path not like ? escape '|'",
                {info.fileId, syncId, first, past, grandchildren},
                "pointing a created folder's children at it") != SQLITE_OK)
        return;
    post(syncId, [](StatusCounters* s) { s->onFolderCreated(); });
}

void LocalDB::markNewVersionUploaded(int32_t syncId, const FileInfo& info, int32_t status) {
    logOut("tmpSQL:UPDATE halvo_files SET l_status=%d, currentVersion=%d, latestVersion=%d, "
           "currentVersionSize=%lld, mTime=%lld, digest=? where syncId=%d and id=%lld\n",
           status, info.currentVersion, info.latestVersion, ll(info.currentVersionSize), ll(info.mTime),
           syncId, ll(info.id));
    if (runKept(kKeptNewVersionUploaded,
                "UPDATE halvo_files SET l_status=?, currentVersion=?, latestVersion=?, "
                "currentVersionSize=?, mTime=?, digest=? where syncId=? and id=?",
                {status, info.currentVersion, info.latestVersion, info.currentVersionSize,
                 info.mTime, info.digest, syncId, info.id},
                "recording an uploaded version") != SQLITE_OK)
        return;
    const int64_t size = info.currentVersionSize;
    post(syncId, [size](StatusCounters* s) { s->onUploadFinished(size); });
}

void LocalDB::setStatusAndDigest(int32_t syncId, const FileInfo& info, int32_t status) {
    runKept(kKeptStatusAndDigest, "UPDATE halvo_files SET l_status=?, digest=? where syncId=? and id=?",
            {status, info.digest, syncId, info.id}, "recording a status and digest");
}

void LocalDB::markDownloaded(int32_t syncId, int64_t fileId, const std::string& absPath,
                             int64_t size, const std::string& digest, bool success,
                             int64_t mTime) {
    if (!pathExists(absPath)) return;
    logOut("UPDATE halvo_files SET mTime=%lld, l_status=%d, digest=? where syncId=%d and fileId=%lld\n",
           ll(mTime), success ? SYNCED : DOWNLOAD_RETRY, syncId, ll(fileId));
    logOut("before SQLITE3_EXEC...\n");
    int rc = runKept(kKeptDownloaded,
                     "UPDATE halvo_files SET mTime=?, l_status=?, digest=? where syncId=? and "
                     "fileId=?",
                     {mTime, success ? SYNCED : DOWNLOAD_RETRY, digest, syncId, fileId},
                     "recording a download");
    logOut("after SQLITE3_EXEC...\n");
    if (rc != SQLITE_OK) return;
    post(syncId, [size](StatusCounters* s) { s->onDownloadFinished(size); });
}

void LocalDB::deleteByFileId(int32_t syncId, int64_t fileId) {
    runKept(kKeptDeleteByFileId, "delete from halvo_files where syncId=? and fileId=?",
            {syncId, fileId}, "deleting the rows of a server id");
}

void LocalDB::setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status) {
    runKept(kKeptStatusByFileId, "UPDATE halvo_files SET l_status=? where syncId=? and fileId=?",
            {status, syncId, fileId}, "setting the status of a server id");
}

void LocalDB::setStatusById(int32_t syncId, int64_t id, int32_t status) {
    runKept(kKeptStatusById, "UPDATE halvo_files SET l_status=? where syncId=? and id=?",
            {status, syncId, id}, "setting the status of a row");
}

void LocalDB::setStatusUnder(int32_t syncId, const FileInfo& folder, int32_t status) {
    std::string sql =
        sqlFormat("UPDATE halvo_files SET l_status=%d where +syncId=%d and ", status, syncId) +
        subtreeCondition();
    logOut("tmpSQL:%s\n", sql.c_str());
    runBound(sql, {folder.path, subtreePattern(folder.path)}, "setting the status of a subtree");
}
