#include <cstdio>
#include <ctime>

#include "base/FatalExit.h"
#include "platform/Log.h"
#include "store/LocalDB.h"

#include <algorithm>
#include "store/LocalDBOwner.h"
#include "store/SqlText.h"
#include "store/SyncFolderMarker.h"

namespace {

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

}  // namespace

bool LocalDB::lookupOne(sqlite3_stmt* stmt, FileInfo& out) {
    out = FileInfo();
    stepOne(stmt, out);
    // Reset at once: a statement left on a row keeps its read lock.
    sqlite3_reset(stmt);
    return out.id != -1;
}

bool LocalDB::getFileByFileId(int32_t syncId, int64_t fileId, FileInfo& out) {
    CacheLock lock(*this);
    sqlite3_stmt* stmt =
        cached(fileIdStmt, "select * from halvo_files where syncId=? and fileId=?", 29);
    sqlite3_bind_int64(stmt, 1, syncId);
    sqlite3_bind_int64(stmt, 2, fileId);
    logOut("0:--------------\n");
    bool found = lookupOne(stmt, out);
    logOut("1:--------------\n");
    return found;
}

bool LocalDB::getFileById(int64_t id, FileInfo& out) {
    CacheLock lock(*this);
    sqlite3_stmt* stmt =
        cached(idStmt, "select * from halvo_files where id=? and r_status=0", 31, true);
    sqlite3_bind_int64(stmt, 1, id);
    return lookupOne(stmt, out);
}

bool LocalDB::getFileByPath(const std::string& path, FileInfo& out, int64_t parentId) {
    CacheLock lock(*this);
    sqlite3_stmt* stmt;
    if (parentId == -1) {
        stmt = cached(pathStmt, "select * from halvo_files where path=? and r_status=0", 32);
        bindText(stmt, 1, path);
    } else {
        stmt = cached(parentPathStmt,
                      "select * from halvo_files where parentId=? and path=? and r_status=0", 33);
        sqlite3_bind_int64(stmt, 1, parentId);
        bindText(stmt, 2, path);
    }
    return lookupOne(stmt, out);
}

bool LocalDB::getStampByPath(const std::string& path, RowStamp& out) {
    beforeBatchedRead();
    CacheLock lock(*this);
    // The same condition as getFileByPath's, so the same row comes first.
    sqlite3_stmt* stmt =
        cached(stampStmt, "select id, parentId, mTime from halvo_files where path=? and r_status=0", 32);
    bindText(stmt, 1, path);
    out = RowStamp();
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        out.id = sqlite3_column_int64(stmt, 0);
        out.parentId = sqlite3_column_int64(stmt, 1);
        out.mTime = sqlite3_column_int64(stmt, 2);
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE) logOut("0: two many result:%d\n", rc);
    } else if (rc != SQLITE_DONE) {
        logOut("1: can't get Data:%d%s\n", rc, isBusy(rc) ? ", the database is busy" : "");
        fatalExit(20);
    }
    sqlite3_reset(stmt);
    return out.id != -1;
}

bool LocalDB::getStampsUnder(int64_t parentId, FolderStamps& out) {
    beforeBatchedRead();
    CacheLock lock(*this);
    out.clear();
    sqlite3_stmt* stmt = cached(
        childStampsStmt, "select id, parentId, mTime, path from halvo_files where parentId=? and r_status=0", 32);
    sqlite3_bind_int64(stmt, 1, parentId);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        if (text == nullptr) continue;
        RowStamp stamp;
        stamp.id = sqlite3_column_int64(stmt, 0);
        stamp.parentId = sqlite3_column_int64(stmt, 1);
        stamp.mTime = sqlite3_column_int64(stmt, 2);
        auto placed = out.emplace(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 3))), stamp);
        if (!placed.second) placed.first->second = RowStamp();
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        logOut("reading the stamps under %lld failed: %d%s\n", static_cast<long long>(parentId), rc,
               isBusy(rc) ? ", the database is busy" : "");
        out.clear();
        return false;
    }
    return true;
}

bool LocalDB::findSameFile(const FileInfo& info, FileInfo& out) {
    CacheLock lock(*this);
    sqlite3_stmt* stmt = cached(
        sameFileStmt,
        "select * from halvo_files where path=? and r_status=? and l_status=? and fileId=?", 32);
    // The record may be the caller's out record too: bind copies first.
    std::string path = info.path;
    bindText(stmt, 1, path);
    sqlite3_bind_int64(stmt, 2, info.r_status);
    sqlite3_bind_int64(stmt, 3, info.l_status);
    sqlite3_bind_int64(stmt, 4, info.fileId);
    return lookupOne(stmt, out);
}

bool LocalDB::getPresentFileByFileId(int32_t syncId, int64_t fileId, FileInfo& out) {
    int rc;
    {
        CacheLock lock(*this);
        sqlite3_stmt* stmt =
            boundKept(kKeptPresentByFileId,
                      "select * from halvo_files where syncId=? and fileId=? and r_status=0",
                      {syncId, fileId}, rc);
        out = FileInfo();
        if (stmt) {
            // With several rows the last one wins.
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                FileInfo row;
                readFileInfoRow(stmt, row);
                out = std::move(row);
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            if (rc != SQLITE_OK) logFailure(connection, rc, "looking up a present server id");
            sqlite3_reset(stmt);
        } else {
            logFailure(connection, rc, "looking up a present server id");
        }
    }
    if (rc == SQLITE_BUSY) fatalExit(30);
    if (rc != SQLITE_OK) out = FileInfo();
    return out.id != -1;
}

bool LocalDB::getFileByAbsPath(const std::string& absFolderPath, FileInfo& out) {
    SyncFolderMarker marker;
    if (readHiddenFile(absFolderPath, marker) &&
        marker.matches(owner->ownerRootFileId(), owner->ownerUniqueId()) &&
        getFileById(marker.id, out))
        return true;
    logOut("getFileByAbsPath return false\n");
    return false;
}

void LocalDB::getFileByRelPath(int32_t syncId, const std::string& path, const RowFunction& fn) {
    CacheLock lock(*this);
    sqlite3_stmt* stmt =
        cached(relPathStmt, "select * from halvo_files where syncId=?  and path=?", 32);
    sqlite3_bind_int64(stmt, 1, syncId);
    bindText(stmt, 2, path);
    stepEach(stmt, fn);
    sqlite3_reset(stmt);
}

void LocalDB::walk(Kept slot, const std::string& sql, int32_t syncId,
                   const std::function<void(FileInfo&)>& fn, const char* purpose, int exitCode) {
    int rc;
    {
        CacheLock lock(*this);
        // A walk that a row function of the same walk starts steps a
        // statement of its own: the kept one is still on its row.
        sqlite3_stmt* own = nullptr;
        sqlite3_stmt* stmt = nullptr;
        if (kept[slot] && sqlite3_stmt_busy(kept[slot])) {
            rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &own,
                                    nullptr);
            if (rc == SQLITE_OK) {
                stmt = own;
                sqlite3_bind_int64(stmt, 1, syncId);
            }
        } else {
            stmt = boundKept(slot, sql.c_str(), {syncId}, rc);
        }
        if (stmt) {
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                FileInfo info;
                readFileInfoRow(stmt, info);
                fn(info);
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        if (rc != SQLITE_OK) logFailure(connection, rc, purpose);
        if (own)
            sqlite3_finalize(own);
        else if (stmt)
            sqlite3_reset(stmt);
    }
    if (rc != SQLITE_OK && exitCode != 0) fatalExit(exitCode);
}

// The statuses stay written into the walks' texts, so that their conditions
// still name the terms of the status indexes the planner may choose.
void LocalDB::selectUndownloadedFolders(int32_t syncId, const RowFunction& fn) {
    walk(kKeptUndownloadedFolders,
         sqlFormat("select * from halvo_files where syncId=? and l_status=%d and type=2 and "
                   "r_status=0 order by path",
                   NOT_DOWNLOADED),
         syncId, fn, "listing folders to create locally");
}

void LocalDB::selectFilesToDownload(int32_t syncId, const RowFunction& fn) {
    walk(kKeptFilesToDownload,
         sqlFormat("select * from halvo_files where syncId=? and (l_status=%d or l_status=%d) and "
                   "type=1 and r_status=0",
                   NOT_DOWNLOADED, DOWNLOAD_RETRY),
         syncId, fn, "listing files to download");
}

std::vector<FileInfo> LocalDB::selectNewItems(int32_t syncId) {
    // Put in path order here: SQLite's sort of whole rows cost several times
    // what reading them did. The walk meets them in the order of the status
    // index (by id among equal statuses), so rows of one path keep the order
    // an "order by path" gives them. The rows are read once and moved, never
    // copied: a pass after a scan of a new tree lists every row of it.
    std::vector<FileInfo> rows;
    // Room for as many as the last list held: after a scan of a new tree the
    // pass lists it whole, and the next pass nearly all of it again.
    rows.reserve(newItemsListed.load(std::memory_order_relaxed));
    walk(kKeptNewItems,
         sqlFormat("select * from halvo_files where syncId=? and r_status=0 and l_status=%d",
                   NOT_UPLOADED),
         syncId, [&rows](FileInfo& row) { rows.push_back(std::move(row)); }, "listing new local items", 34);
    newItemsListed.store(rows.size(), std::memory_order_relaxed);
    // A scan records a new tree in path order, so the rows mostly come in
    // order already; a stable sort would leave them as they are.
    const auto byPath = [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; };
    if (std::is_sorted(rows.begin(), rows.end(), byPath)) return rows;
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&rows](size_t a, size_t b) { return rows[a].path < rows[b].path; });
    std::vector<FileInfo> sorted;
    sorted.reserve(rows.size());
    for (size_t i : order) sorted.push_back(std::move(rows[i]));
    return sorted;
}

void LocalDB::selectPendingItems(int32_t syncId, const RowFunction& fn) {
    walk(kKeptPendingItems, "select * from halvo_files where syncId=? and l_status!=0", syncId, fn,
         "listing pending items", 35);
}

// The unary plus keeps the status list out of the plan: the walk stays the one
// of selectPendingItems, in its order, and reads whole rows only of these.
void LocalDB::selectPendingWork(int32_t syncId, const RowFunction& fn) {
    walk(kKeptPendingWork,
         sqlFormat("select * from halvo_files where syncId=? and l_status!=0 and +l_status in "
                   "(%d,%d,%d,%d,%d)",
                   DELETED_LOCALLY, RENAMED_LOCALLY, MOVED_LOCALLY, MODIFIED_LOCALLY, PARENT_MISSING),
         syncId, fn, "listing pending items", 35);
}

void LocalDB::selectGivenUpUploads(int32_t syncId, const RowFunction& fn) {
    walk(kKeptGivenUpUploads,
         sqlFormat("select * from halvo_files where syncId=? and l_status!=0 and +l_status=%d",
                   UPLOAD_FAILED),
         syncId, fn, "listing pending items", 35);
}

void LocalDB::getUnmarkedFiles(int32_t syncId, const std::set<int64_t>& marked,
                               const RowFunction& fn) {
    // Filtered here rather than with one "not in" list of every marked id,
    // which grows with the folder. After a scan nearly every row is marked:
    // the walk reads ids alone, in no order (no sort of every row), and whole
    // rows only for those left over, which it puts in path order itself.
    std::clock_t start = std::clock();
    // A failure ends the walk, as a failed statement would, and ends nothing else.
    auto prepared = [this](sqlite3_stmt*& slot, const char* sql) -> sqlite3_stmt* {
        if (slot == nullptr && sqlite3_prepare_v2(connection, sql, -1, &slot, nullptr) != SQLITE_OK) {
            logOut("listing unmarked rows: %s\n", sqlite3_errmsg(connection));
            slot = nullptr;
        }
        return slot;
    };
    std::vector<int64_t> unmarked;
    {
        CacheLock lock(*this);
        sqlite3_stmt* ids = prepared(folderIdsStmt, "select id from halvo_files where syncId=?");
        if (ids != nullptr) {
            sqlite3_bind_int64(ids, 1, syncId);
            int rc;
            while ((rc = sqlite3_step(ids)) == SQLITE_ROW) {
                const int64_t id = sqlite3_column_int64(ids, 0);
                if (marked.count(id) == 0) unmarked.push_back(id);
            }
            if (rc != SQLITE_DONE)
                logOut("listing unmarked rows failed: %d%s\n", rc, isBusy(rc) ? ", the database is busy" : "");
            sqlite3_reset(ids);
        }
    }
    std::sort(unmarked.begin(), unmarked.end());
    std::vector<FileInfo> rows;
    {
        CacheLock lock(*this);
        sqlite3_stmt* one = prepared(anyRowStmt, "select * from halvo_files where id=?");
        for (size_t i = 0; one != nullptr && i < unmarked.size(); ++i) {
            sqlite3_bind_int64(one, 1, unmarked[i]);
            FileInfo row;
            const int rc = sqlite3_step(one);
            if (rc == SQLITE_ROW) readFileInfoRow(one, row);
            sqlite3_reset(one);
            if (rc == SQLITE_ROW) rows.push_back(std::move(row));  // else gone since the ids were read
        }
    }
    // Byte order, as SQLite's own ordering of the text; rows of one path by id.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
    for (const FileInfo& row : rows) fn(row);
    logOut("getUnmarkedFiles finished, %f elapse\n",
           static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
}

namespace {

}  // namespace

bool LocalDB::stampNow(Stamp& out) {
    CacheLock lock(*this);
    // Rows a transaction holds may still be rolled back.
    if (!sqlite3_get_autocommit(connection)) return false;
    if (!dataVersionStmt &&
        sqlite3_prepare_v2(connection, "PRAGMA data_version", -1, &dataVersionStmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(dataVersionStmt);
        dataVersionStmt = nullptr;
        return false;
    }
    const bool read = sqlite3_step(dataVersionStmt) == SQLITE_ROW;
    if (read) out.version = sqlite3_column_int64(dataVersionStmt, 0);
    sqlite3_reset(dataVersionStmt);
    out.changes = sqlite3_total_changes64(connection);
    return read;
}

int32_t LocalDB::countOf(const std::string& sql) { return static_cast<int32_t>(countOrSum(sql, false)); }

int64_t LocalDB::sumOf(const std::string& sql) { return countOrSum(sql, true); }

int64_t LocalDB::countOrSum(const std::string& sql, bool sum) {
    if (sum) logOut("selectSQL:%s\n", sql.c_str());
    // Taken before the count: a change made meanwhile moves the stamp, and
    // the next ask counts again.
    Stamp stamp;
    const bool stamped = stampNow(stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(countsMutex);
        auto it = counts.find(sql);
        if (it != counts.end() && it->second.stamp == stamp) return it->second.value;
    }
    int64_t value = 0;
    int rc;
    if (sum) {
        rc = DBConnection::execNoError(connection, sql, readInt64Column, &value, "summing bytes");
    } else {
        int32_t count = 0;
        rc = DBConnection::execNoError(connection, sql, readIntColumn, &count, "counting rows");
        value = count;
    }
    if (rc != SQLITE_OK) return -1;
    if (stamped) {
        std::lock_guard<std::mutex> lock(countsMutex);
        counts[sql] = Counted{stamp, value};
    }
    return value;
}

int32_t LocalDB::countFilesToDownload(int32_t syncId) {
    return countOf(sqlFormat("select count(*) from halvo_files where syncId=%d and "
                             "l_status=%d and type=1 and r_status=0",
                             syncId, NOT_DOWNLOADED));
}

int64_t LocalDB::sumBytesToDownload(int32_t syncId) {
    return sumOf(sqlFormat("select COALESCE(sum(currentVersionSize),0) from halvo_files "
                           "where syncId=%d and l_status=%d and type=1 and r_status=0",
                           syncId, NOT_DOWNLOADED));
}

int32_t LocalDB::countFilesToUpload(int32_t syncId) {
    return countOf(sqlFormat("select count(*) from halvo_files where syncId=%d and "
                             "l_status in (%d,%d) and type=1 and r_status=0",
                             syncId, NOT_UPLOADED, MODIFIED_LOCALLY));
}

int64_t LocalDB::sumBytesToUpload(int32_t syncId) {
    return sumOf(sqlFormat("select COALESCE(sum(currentVersionSize),0) from halvo_files where "
                           "syncId=%d and l_status in (%d,%d) and type=1 and r_status=0",
                           syncId, NOT_UPLOADED, MODIFIED_LOCALLY));
}

int32_t LocalDB::countFoldersToCreate(int32_t syncId) {
    return countOf(sqlFormat("select count(*) from halvo_files where syncId=%d and "
                             "l_status in (%d) and type=2 and r_status=0",
                             syncId, NOT_UPLOADED));
}

int32_t LocalDB::countItemsToDelete(int32_t syncId) {
    // A local removal leaves its row with r_status 1 while the delete waits,
    // so the server status takes no part here.
    return countOf(sqlFormat("select count(*) from halvo_files where syncId=%d and l_status=%d",
                             syncId, DELETED_LOCALLY));
}

int32_t LocalDB::countItemsToRename(int32_t syncId) {
    // A move waits for the server as a rename does.
    return countOf(sqlFormat("select count(*) from halvo_files where syncId=%d and "
                             "l_status in (%d,%d) and r_status=0",
                             syncId, RENAMED_LOCALLY, MOVED_LOCALLY));
}
