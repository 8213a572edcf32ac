#include "store/LocalDB.h"

#include <strings.h>

#include <cstring>

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/StatusPosting.h"
#include "base/SyncSettings.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/FolderDatabaseFiles.h"
#include "store/LocalDBOwner.h"
#include "store/SqlText.h"

namespace {

// Columns that later versions added to halvo_files, in the order they were
// added, so that a migrated table has the column order of a new one.
struct AddedColumn {
    const char* name;
    const char* addition;
};
const AddedColumn kAddedColumns[] = {
    {"digest", "ALTER TABLE halvo_files ADD COLUMN digest char(33);"},
    {"batchId", "ALTER TABLE halvo_files ADD COLUMN batchId integer default 0;"},
    {"lockUser", "ALTER TABLE halvo_files ADD COLUMN lockUser integer default 0;"},
    {"lockUserName", "ALTER TABLE halvo_files ADD COLUMN lockUserName varchar(80);"},
};

int collectColumnName(void* target, int columns, char** values, char** names) {
    for (int i = 0; i < columns; ++i) {
        if (names[i] && std::strcmp(names[i], "name") == 0 && values[i])
            static_cast<std::vector<std::string>*>(target)->push_back(values[i]);
    }
    return 0;
}

void execOrExit(sqlite3* db, const char* sql, int exitCode, const char* purpose) {
    if (DBConnection::execNoError(db, sql, nullptr, nullptr, purpose) != SQLITE_OK)
        fatalExit(exitCode);
}

}  // namespace

LocalDB::LocalDB(LocalDBOwner* folderOwner)
    : DBConnection(folderDatabasePath(folderOwner->ownerSyncId()), folderOwner->ownerController()),
      owner(folderOwner) {
    fileMode = kPrivateFileMode;
}

void LocalDB::finalizeStatements() {
    finalizeGroupStatements();
    for (sqlite3_stmt** slot : {&pathStmt, &sameFileStmt, &relPathStmt, &parentPathStmt, &idStmt,
                                &fileIdStmt, &insertStmt, &stampStmt, &childStampsStmt, &folderIdsStmt, &anyRowStmt,
                                &dataVersionStmt}) {
        if (*slot) sqlite3_finalize(*slot);
        *slot = nullptr;
    }
    for (sqlite3_stmt*& slot : kept) {
        if (slot) sqlite3_finalize(slot);
        slot = nullptr;
    }
}

LocalDB::~LocalDB() {
    checkpointer.reset();
    finalizeStatements();
    if (connection) {
        // The log goes into the database file now, so that a stopped engine
        // leaves one whole file even where another program keeps the
        // database open. Never waited for: the last connection to close
        // folds the log in as well.
        sqlite3_busy_handler(connection, nullptr, nullptr);
        execNoError(connection, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                    "folding the log into the database");
    }
    closeDB();
}

void LocalDB::openDB() {
    DBConnection::openDB();
    // Readers never wait for the writer, and a commit needs no flush of its
    // own; the log is flushed when it is folded into the database.
    std::string mode;
    execNoError(connection, "PRAGMA journal_mode=WAL", readTextColumn, &mode,
                "switching to write-ahead logging");
    if (mode != "wal") logOut("the database %s keeps journal mode %s\n", dbPath.c_str(), mode.c_str());
    execNoError(connection, "PRAGMA synchronous=NORMAL", nullptr, nullptr, "setting the flush level");
    // Every file that goes up or down commits on its own: a checkpoint every
    // 1,000 pages (SQLite's default) copied the same few hundred pages back
    // into the file, and flushed both files, every hundred or so of them.
    // The log is folded in every 4,000 pages (about 16 MB at 4 KB pages), on
    // a connection of its own, and a clean close still folds it in and
    // empties it.
    sqlite3_wal_hook(connection, &LocalDB::afterCommit, this);
    execNoError(connection, "PRAGMA case_sensitive_like=ON", nullptr, nullptr,
                "case-sensitive LIKE");
}

int LocalDB::afterCommit(void* self, sqlite3* db, const char*, int pages) {
    auto* me = static_cast<LocalDB*>(self);
    if (pages < kCheckpointPages) return SQLITE_OK;
    if (!me->checkpointer) me->checkpointer = std::make_unique<WalCheckpointer>(me->dbPath);
    if (pages >= kCheckpointLimit) {
        me->checkpointer->waitIdle();
        me->checkpointer->takeFinished();
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (me->checkpointer->takeFinished()) {
        // What came after the checkpointer's pass: a few pages.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else {
        me->checkpointer->request();
    }
    return SQLITE_OK;
}

namespace {

bool reportsDamage(int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

int collectFirstText(void* target, int columns, char** values, char**) {
    auto* text = static_cast<std::string*>(target);
    if (text->empty() && columns > 0 && values[0]) *text = values[0];
    return 0;
}

}  // namespace

std::string LocalDB::damage() {
    // Reads every page once: a cut file, a garbled header or page shows here
    // rather than as an error in the middle of a scan.
    std::string firstProblem;
    char* err = nullptr;
    int rc = sqlite3_exec(connection, "PRAGMA quick_check(1)", collectFirstText, &firstProblem, &err);
    std::string message = err ? err : sqlite3_errmsg(connection);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return reportsDamage(rc) ? message : std::string();
    return firstProblem == "ok" ? std::string() : firstProblem;
}

void LocalDB::replaceDamagedFile(const std::string& damage) {
    logOut("the local sync database %s is damaged (%s); it is moved aside and made anew\n",
           dbPath.c_str(), damage.c_str());
    // Nothing of this connection may keep the file open while it moves.
    checkpointer.reset();
    finalizeStatements();
    if (sqlite3_close(connection) != SQLITE_OK) {
        logOut("can not close the database %s: %s\n", dbPath.c_str(), sqlite3_errmsg(connection));
        fatalExit(101);
    }
    connection = nullptr;
    if (!moveFolderDatabaseAside(dbPath, "corrupt")) {
        logOut("the damaged database %s stays where it is\n", dbPath.c_str());
        openDB();
        return;
    }
    openDB();
    rebuilt = true;
}

void LocalDB::createTables(bool create) {
    openDB();
    if (!create) return;
    const std::string found = damage();
    if (!found.empty()) replaceDamagedFile(found);

    int32_t count = 0;
    execNoError(connection,
                "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='halvo_files'",
                readIntColumn, &count, "looking for halvo_files");
    if (count == 0) {
        execOrExit(connection,
                   "CREATE table halvo_files(id integer PRIMARY KEY AUTOINCREMENT, syncId integer, "
                   "fileId integer, type integer, fileType integer, currentVersion integer, "
                   "currentVersionSize integer default 0,latestVersion integer, ownerId integer, "
                   "creatorId integer, fileName varchar(200),l_status integer, r_status integer, "
                   "parentId integer, path varchar(300),actions integer, fileSize integer, mTime "
                   "integer, mark integer,digest char(33),batchId integer default 0,lockUser "
                   "integer default 0,lockUserName varchar(80),CONSTRAINT unique_path UNIQUE "
                   "(syncId,fileId,path,l_status,r_status))",
                   21, "creating halvo_files");
        execOrExit(connection, "create index indexFilePath on halvo_files(path);", 22,
                   "creating the path index");
        execOrExit(connection, "create index indexFileId on halvo_files(fileId);", 23,
                   "creating the server id index");
        execOrExit(connection, "create index indexParentId on halvo_files(parentId);", 24,
                   "creating the parent id index");
    } else {
        // Each column is looked up by its name among the table's columns, not
        // in the CREATE text, where lockUser would also be found inside
        // lockUserName.
        std::vector<std::string> present;
        execNoError(connection, "PRAGMA table_info(halvo_files)", collectColumnName, &present,
                    "reading the columns of halvo_files");
        std::vector<const char*> missing;
        for (const AddedColumn& column : kAddedColumns) {
            bool found = false;
            for (const std::string& name : present)
                if (strcasecmp(name.c_str(), column.name) == 0) found = true;
            logOut("count:%d\n", found ? 1 : 0);
            if (!found) missing.push_back(column.addition);
        }
        if (!missing.empty()) {
            beginT();
            for (const char* addition : missing) execOrExit(connection, addition, 27, "adding a column");
            execOrExit(connection, "commit transaction", 27, "committing the new columns");
        }
    }

    // The counts and walks of waiting work run on every idle cycle. Each index
    // holds only rows that the statements it serves name by a term of their
    // own (the server status 0, a local status that is not 0, the local
    // removal), so that no lookup of one row by its path or id is ever planned
    // on them; keyed by the local status, a count reads only the rows of the
    // status it asks for. Added here too for databases made before them.
    const std::string statusIndexes = sqlFormat(
        "CREATE INDEX IF NOT EXISTS indexWaiting ON halvo_files(syncId, l_status, r_status) "
        "WHERE r_status=0;"
        "CREATE INDEX IF NOT EXISTS indexPending ON halvo_files(syncId) WHERE l_status!=0;"
        "CREATE INDEX IF NOT EXISTS indexDeleting ON halvo_files(syncId, l_status) WHERE l_status=%d;",
        DELETED_LOCALLY);
    execNoError(connection, statusIndexes, nullptr, nullptr, "creating the status indexes");

    count = 0;
    execNoError(connection,
                "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='failed_files'",
                readIntColumn, &count, "looking for failed_files");
    if (count == 0) {
        execNoError(connection,
                    "CREATE table failed_files(id integer PRIMARY KEY AUTOINCREMENT, type integer, "
                    "fileName varchar(200),l_status integer,  parentId integer, path varchar(300), "
                    "parentPath varchar(300), fileSize integer, mTime integer, flag integer)",
                    nullptr, nullptr, "creating failed_files");
    }

    char resets[256];
    std::snprintf(resets, sizeof resets,
                  "UPDATE halvo_files SET l_status=%d where l_status=%d and type=2 and fileId!=-1;"
                  "UPDATE halvo_files SET l_status=%d where l_status=%d",
                  SYNCED, NOT_UPLOADED, NOT_DOWNLOADED, TEMP_FILE_ERROR);
    execOrExit(connection, resets, 28, "the start-up status resets");

    resetRuledoutFiles(currentSyncSettings()->extRuledOut);
}

void LocalDB::resetRuledoutFiles(const std::vector<std::string>& extensions) {
    // An extension is compared as written: a '%' or '_' in it is no wildcard,
    // just as isRuledOut compares names.
    std::vector<std::string> patterns;
    std::string conditions;
    for (const std::string& ext : extensions) {
        patterns.push_back("%." + escapeLike(ext));
        conditions += " and fileName NOT LIKE ? escape '|'";
    }
    const int32_t resets[2][2] = {{RULED_OUT_REMOTE, NOT_DOWNLOADED}, {RULED_OUT_LOCAL, NOT_UPLOADED}};
    for (const auto& reset : resets) {
        std::string sql = "UPDATE halvo_files SET l_status=" + std::to_string(reset[1]) +
                          " where l_status=" + std::to_string(reset[0]) + conditions;
        logOut("resetRuledoutFiles:%s\n", sql.c_str());
        if (runBound(sql, patterns, "resetting ruled-out rows") != SQLITE_OK) fatalExit(28);
    }
}

void LocalDB::readFileInfoRow(sqlite3_stmt* stmt, FileInfo& info) {
    auto i64 = [stmt](int c) { return static_cast<int64_t>(sqlite3_column_int64(stmt, c)); };
    auto i32 = [stmt](int c) { return static_cast<int32_t>(sqlite3_column_int64(stmt, c)); };
    auto text = [stmt](int c) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, c)))
                 : std::string();
    };
    info.id = i64(0);
    info.syncId = i32(1);
    info.fileId = i64(2);
    info.type = i32(3);
    info.fileType = i32(4);
    info.currentVersion = i32(5);
    info.currentVersionSize = i64(6);
    info.latestVersion = i32(7);
    info.ownerId = i64(8);
    info.creatorId = i64(9);
    info.fileName = text(10);
    info.l_status = i32(11);
    info.r_status = i32(12);
    info.parentId = i64(13);
    info.path = text(14);
    info.actions = i32(15);
    info.fileSize = i64(16);
    info.mTime = i64(17);
    info.mark = i32(18);
    if (const unsigned char* d = sqlite3_column_text(stmt, 19)) {
        std::memset(info.digest, 0, sizeof info.digest);
        std::strncpy(info.digest, reinterpret_cast<const char*>(d), sizeof info.digest - 1);
    }
    info.batchId = i64(20);
    info.lockUser = i64(21);
    if (sqlite3_column_type(stmt, 22) != SQLITE_NULL) info.lockUserName = text(22);
}

void LocalDB::fileInfoFromColumns(int columns, char** values, char** names, FileInfo& info) {
    for (int i = 0; i < columns; ++i) {
        const char* n = names[i];
        const char* v = values[i];
        auto i64 = [v]() { return decimalValue(v); };
        auto i32 = [v]() { return static_cast<int32_t>(decimalValue(v)); };
        auto text = [v]() { return v ? std::string(v) : std::string(); };
        if (!std::strcmp(n, "id")) info.id = i64();
        else if (!std::strcmp(n, "syncId")) info.syncId = i32();
        else if (!std::strcmp(n, "fileId")) info.fileId = i64();
        else if (!std::strcmp(n, "ownerId")) info.ownerId = i64();
        else if (!std::strcmp(n, "creatorId")) info.creatorId = i64();
        else if (!std::strcmp(n, "fileName")) info.fileName = text();
        else if (!std::strcmp(n, "parentId")) info.parentId = i64();
        else if (!std::strcmp(n, "path")) info.path = text();
        else if (!std::strcmp(n, "currentVersion")) info.currentVersion = i32();
        else if (!std::strcmp(n, "currentVersionSize")) info.currentVersionSize = i64();
        else if (!std::strcmp(n, "latestVersion")) info.latestVersion = i32();
        else if (!std::strcmp(n, "r_status")) info.r_status = i32();
        else if (!std::strcmp(n, "l_status")) info.l_status = i32();
        else if (!std::strcmp(n, "type")) info.type = i32();
        else if (!std::strcmp(n, "fileType")) info.fileType = i32();
        else if (!std::strcmp(n, "actions")) info.actions = i32();
        else if (!std::strcmp(n, "fileSize")) info.fileSize = i64();
        else if (!std::strcmp(n, "mTime")) info.mTime = i64();
        else if (!std::strcmp(n, "batchId")) info.batchId = i64();
        else if (!std::strcmp(n, "mark")) info.mark = i32();
        else if (!std::strcmp(n, "digest")) {
            if (v) {
                std::memset(info.digest, 0, sizeof info.digest);
                std::strncpy(info.digest, v, sizeof info.digest - 1);
            }
        } else if (!std::strcmp(n, "lockUser")) {
            if (v) info.lockUser = i64();
        } else if (!std::strcmp(n, "lockUserName")) {
            if (v) info.lockUserName = v;
        }
    }
}

int LocalDB::stepOne(sqlite3_stmt* stmt, FileInfo& info) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        readFileInfoRow(stmt, info);
        rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE) logOut("0: two many result:%d\n", rc);
        return rc;
    }
    if (rc == SQLITE_DONE) return rc;
    logOut("1: can't get Data:%d%s\n", rc, isBusy(rc) ? ", the database is busy" : "");
    fatalExit(20);
}

int LocalDB::stepEach(sqlite3_stmt* stmt, const RowFunction& fn) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        FileInfo info;
        readFileInfoRow(stmt, info);
        fn(info);
    }
    if (rc != SQLITE_DONE) {
        logOut("2: can't get Data:%d%s\n", rc, isBusy(rc) ? ", the database is busy" : "");
        fatalExit(20);
    }
    return SQLITE_DONE;
}

int LocalDB::copyRowCallback(void* target, int columns, char** values, char** names) {
    FileInfo info;
    fileInfoFromColumns(columns, values, names, info);
    *static_cast<FileInfo*>(target) = info;
    return 0;
}

int LocalDB::forEachRowCallback(void* target, int columns, char** values, char** names) {
    FileInfo info;
    fileInfoFromColumns(columns, values, names, info);
    (*static_cast<const RowFunction*>(target))(info);
    return 0;
}

// Every row of a folder database has the same sync id: statements that pick
// a subtree, or the rows of one path, write it as +syncId, so that they find
// their rows through the path index rather than by reading the whole table
// through the sync id.
const char* LocalDB::subtreeCondition() { return "(path=? or path like ? escape '|')"; }

std::string LocalDB::subtreePattern(const std::string& path) { return escapeLike(path) + "/%"; }

std::string LocalDB::childrenPattern(const std::string& path) { return escapeLike(path) + "/%"; }

std::string LocalDB::grandchildrenPattern(const std::string& path) {
    return escapeLike(path) + "/%/%";
}

LocalDB::CacheLock::CacheLock(LocalDB& owner) : db(owner) {
    sqlite3_mutex_enter(sqlite3_db_mutex(db.connection));
    db.cacheMutex.mutex.lock();
}

LocalDB::CacheLock::~CacheLock() {
    db.cacheMutex.mutex.unlock();
    sqlite3_mutex_leave(sqlite3_db_mutex(db.connection));
}

sqlite3_stmt* LocalDB::cached(sqlite3_stmt*& slot, const char* sql, int exitCode, bool logFailure) {
    if (!slot) {
        int rc = sqlite3_prepare_v2(connection, sql, static_cast<int>(std::strlen(sql)), &slot,
                                    nullptr);
        if (rc != SQLITE_OK) {
            if (logFailure) logOut("2:prepare statement NOT OK, %d\n", rc);
            if (isBusy(rc))
                logOut("preparing \"%s\" failed, the database is busy: %s\n", sql, sqlite3_errmsg(connection));
            else
                logOut("preparing \"%s\" failed: %s\n", sql, sqlite3_errmsg(connection));
            fatalExit(exitCode);
        }
    }
    sqlite3_reset(slot);
    return slot;
}

int LocalDB::runBound(const std::string& sql, const std::vector<std::string>& texts,
                      const char* purpose) {
    beforeWrite();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(connection, sql.c_str(), static_cast<int>(sql.size()), &stmt,
                                nullptr);
    if (rc == SQLITE_OK) {
        for (size_t i = 0; i < texts.size(); ++i)
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                              static_cast<int>(texts[i].size()), SQLITE_STATIC);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) logFailure(connection, rc, purpose);
    sqlite3_finalize(stmt);
    return rc;
}

sqlite3_stmt* LocalDB::boundKept(Kept slot, const char* sql, std::initializer_list<Bound> values,
                                 int& rc) {
    sqlite3_stmt*& stmt = kept[slot];
    rc = SQLITE_OK;
    if (!stmt) {
        rc = sqlite3_prepare_v2(connection, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return nullptr;
        }
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    int index = 1;
    for (const Bound& value : values) {
        if (value.text)
            sqlite3_bind_text(stmt, index, value.text, value.length, SQLITE_STATIC);
        else
            sqlite3_bind_int64(stmt, index, value.number);
        ++index;
    }
    return stmt;
}

int LocalDB::runKept(Kept slot, const char* sql, std::initializer_list<Bound> values,
                     const char* purpose) {
    beforeWrite();
    int rc;
    {
        CacheLock lock(*this);
        sqlite3_stmt* stmt = boundKept(slot, sql, values, rc);
        if (stmt) {
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            // Logged before the reset, which would clear SQLite's message.
            if (rc != SQLITE_OK) logFailure(connection, rc, purpose);
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            return rc;
        }
        logFailure(connection, rc, purpose);
    }
    return rc;
}

int LocalDB::runText(const std::string& sql, const char* purpose) {
    beforeWrite();
    return execNoError(connection, sql, nullptr, nullptr, purpose);
}

void LocalDB::post(int32_t syncId, const std::function<void(StatusCounters*)>& fn) {
    if (controller) controller->withSyncStatus(syncId, fn);
}
