// The counts, sums and walks of pending work that every idle cycle runs read
// only the rows that wait, through an index, not the whole table: a folder of
// 100,000 synced files must cost next to nothing while nothing happens. The
// row lookups keep the index of their own key. A database made before the
// status indexes existed gets them when it is opened.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "store/LocalDB.h"
#include "store/StoreTestSupport.h"

namespace {

constexpr int32_t kSyncId = 7;

// The text as prepared, parameters unbound: the plan is made from it. The
// data version a count is stamped with reads no table.
int traceStatement(unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && std::string(sql) != "PRAGMA data_version")
        static_cast<std::vector<std::string>*>(context)->push_back(sql);
    return 0;
}

// The plan's lines, one text per step.
std::vector<std::string> planOf(sqlite3* db, const std::string& sql) {
    std::vector<std::string> steps;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return {"cannot prepare: " + sql};
    while (sqlite3_step(stmt) == SQLITE_ROW)
        steps.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    return steps;
}

class PendingIndexTest : public testing::Test {
protected:
    void SetUp() override {
        dataDir = dir.path();
        markerFileName = ".halvomark";
    }

    std::unique_ptr<LocalDB> open() {
        auto db = std::make_unique<LocalDB>(&owner);
        db->createTables(true);
        return db;
    }

    // Every statement the idle cycle's counts, sums and walks of pending rows run.
    std::vector<std::string> idleStatements(LocalDB& db) {
        std::vector<std::string> sql;
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, traceStatement, &sql);
        db.countFilesToDownload(kSyncId);
        db.sumBytesToDownload(kSyncId);
        db.countFilesToUpload(kSyncId);
        db.sumBytesToUpload(kSyncId);
        db.countFoldersToCreate(kSyncId);
        db.countItemsToRename(kSyncId);
        db.countItemsToDelete(kSyncId);
        auto ignore = [](const FileInfo&) {};
        db.selectPendingItems(kSyncId, ignore);
        db.selectPendingWork(kSyncId, ignore);
        db.selectGivenUpUploads(kSyncId, ignore);
        db.selectNewItems(kSyncId);
        db.selectUndownloadedFolders(kSyncId, ignore);
        db.selectFilesToDownload(kSyncId, ignore);
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        return sql;
    }

    void expectNoWholeTableRead(LocalDB& db) {
        const std::vector<std::string> statements = idleStatements(db);
        ASSERT_EQ(statements.size(), 13u);
        for (const std::string& sql : statements) {
            for (const std::string& step : planOf(db.handle(), sql)) {
                if (step.find("halvo_files") == std::string::npos) continue;
                // A read of the table, or of an index by the sync id alone, meets every row;
                // one keyed by the status, or an index of only the waiting rows, meets those.
                const bool keyed = step.find("SEARCH") == 0 && step.find("l_status=?") != std::string::npos;
                const bool waitingOnly = step.find("INDEX indexPending") != std::string::npos ||
                                         step.find("INDEX indexDeleting") != std::string::npos;
                EXPECT_TRUE(keyed || waitingOnly) << sql << "\n  " << step;
            }
        }
    }

    // Every statement of the lookups of one row by its path, server id, row id or parent.
    std::vector<std::string> lookupStatements(LocalDB& db) {
        FileInfo row;
        row.path = "./Sync/a.txt";
        row.fileId = 1001;
        std::vector<std::string> sql;
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, traceStatement, &sql);
        db.getFileByFileId(kSyncId, 1001, row);
        db.getFileById(5, row);
        db.getFileByPath("./Sync/a.txt", row);
        db.getFileByPath("./Sync/a.txt", row, 1000);
        db.findSameFile(row, row);
        db.getPresentFileByFileId(kSyncId, 1001, row);
        db.getFileByRelPath(kSyncId, "./Sync/a.txt", [](const FileInfo&) {});
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        return sql;
    }

    TempDir dir;
    RecordingPoster poster{kSyncId};
    TestOwner owner{kSyncId, 345, "42_7_900", &poster};
};

TEST_F(PendingIndexTest, TheIdleCyclesQueriesReadOnlyWaitingRows) {
    auto db = open();
    expectNoWholeTableRead(*db);
}

// The walks of some pending statuses meet the rows of those statuses that the
// walk of every pending row meets, in its order.
TEST_F(PendingIndexTest, WalksOfSomeStatusesKeepThePendingWalksRowsAndOrder) {
    auto db = open();
    const int32_t statuses[] = {MODIFIED_LOCALLY, SYNCED, UPLOAD_FAILED, PARENT_MISSING, NOT_UPLOADED,
                                DELETED_LOCALLY, RENAMED_LOCALLY, NOT_DOWNLOADED, MOVED_LOCALLY};
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (int32_t status : statuses) {
            FileInfo row;
            row.type = TYPE_FILE;
            row.fileId = 2000 + n;
            // Paths against the order of the ids, some rows gone on the server.
            row.path = "./Sync/" + std::to_string(900 - n) + ".txt";
            row.fileName = row.path.substr(7);
            row.l_status = status;
            row.r_status = n % 4 == 3 ? 1 : REMOTE_PRESENT;
            db->insertFile(kSyncId, row);
            ++n;
        }
    }
    FileInfo other;
    other.path = "./Other/x.txt";
    other.l_status = MODIFIED_LOCALLY;
    db->insertFile(kSyncId + 1, other);

    auto idsOf = [](const std::function<void(const LocalDB::RowFunction&)>& walk,
                    const std::function<bool(const FileInfo&)>& keep) {
        std::vector<int64_t> ids;
        walk([&](const FileInfo& row) {
            if (keep(row)) ids.push_back(row.id);
        });
        return ids;
    };
    auto all = [&](const LocalDB::RowFunction& fn) { db->selectPendingItems(kSyncId, fn); };
    auto any = [](const FileInfo&) { return true; };
    const std::vector<int64_t> work = idsOf(all, [](const FileInfo& row) {
        for (int32_t s : {DELETED_LOCALLY, RENAMED_LOCALLY, MOVED_LOCALLY, MODIFIED_LOCALLY, PARENT_MISSING})
            if (row.l_status == s) return true;
        return false;
    });
    const std::vector<int64_t> givenUp = idsOf(all, [](const FileInfo& row) { return row.l_status == UPLOAD_FAILED; });
    EXPECT_EQ(work.size(), 15u);
    EXPECT_EQ(givenUp.size(), 3u);
    EXPECT_EQ(idsOf([&](const LocalDB::RowFunction& fn) { db->selectPendingWork(kSyncId, fn); }, any), work);
    EXPECT_EQ(idsOf([&](const LocalDB::RowFunction& fn) { db->selectGivenUpUploads(kSyncId, fn); }, any), givenUp);
}

// The new items come in the order of their paths' bytes, as "order by path"
// gives them, rows of one path in the order of their ids.
TEST_F(PendingIndexTest, NewItemsComeInTheOrderOfTheirPaths) {
    auto db = open();
    // Inserted against that order; '-' sorts before '/', capitals before
    // small letters, UTF-8 after all of them; some paths twice.
    const std::vector<std::string> paths = {
        "./Sync/\xC3\xA9t\xC3\xA9", "./Sync/b", "./Sync/a/z", "./Sync/a-b", "./Sync/B", "./Sync/a",
        "./Sync/a/b", "./Sync/b", "./Sync/a b", "./Sync/a", "./Sync/\xC3\xA9", "./Sync/a/b/c"};
    int n = 0;
    for (const std::string& path : paths) {
        FileInfo row;
        row.type = n % 3 == 0 ? TYPE_FOLDER : TYPE_FILE;
        row.fileId = n % 2 == 0 ? -1 : 3000 + n;  // a path held twice differs in its server id
        row.path = path;
        row.fileName = path.substr(path.rfind('/') + 1);
        row.l_status = NOT_UPLOADED;
        row.r_status = REMOTE_PRESENT;
        db->insertFile(kSyncId, row);
        ++n;
    }
    // Not new, or not this folder's, or gone on the server: not met.
    for (const auto& [status, remote, sync] : std::vector<std::tuple<int32_t, int32_t, int32_t>>{
             {SYNCED, REMOTE_PRESENT, kSyncId}, {NOT_UPLOADED, 1, kSyncId}, {NOT_UPLOADED, REMOTE_PRESENT, kSyncId + 1}}) {
        FileInfo row;
        row.path = "./Sync/a/c" + std::to_string(status) + std::to_string(remote) + std::to_string(sync);
        row.l_status = status;
        row.r_status = remote;
        db->insertFile(sync, row);
    }

    std::vector<int64_t> expected;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db->handle(),
                                 "select id from halvo_files where syncId=? and r_status=0 and l_status=? "
                                 "order by path",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int(stmt, 1, kSyncId);
    sqlite3_bind_int(stmt, 2, NOT_UPLOADED);
    while (sqlite3_step(stmt) == SQLITE_ROW) expected.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);

    std::vector<int64_t> ids;
    std::vector<std::string> met;
    for (const FileInfo& row : db->selectNewItems(kSyncId)) {
        ids.push_back(row.id);
        met.push_back(row.path);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(met, (std::vector<std::string>{"./Sync/B", "./Sync/a", "./Sync/a", "./Sync/a b", "./Sync/a-b",
                                             "./Sync/a/b", "./Sync/a/b/c", "./Sync/a/z", "./Sync/b", "./Sync/b",
                                             "./Sync/\xC3\xA9", "./Sync/\xC3\xA9t\xC3\xA9"}));
    // Rows of one path by id.
    for (size_t i = 1; i < ids.size(); ++i) {
        if (met[i] == met[i - 1]) {
            EXPECT_LT(ids[i - 1], ids[i]) << met[i];
        }
    }
}

TEST_F(PendingIndexTest, RowLookupsKeepTheIndexOfTheirKey) {
    auto db = open();
    const std::vector<std::string> statements = lookupStatements(*db);
    ASSERT_EQ(statements.size(), 7u);
    for (const std::string& sql : statements) {
        for (const std::string& step : planOf(db->handle(), sql)) {
            bool keyed = false;
            for (const char* key : {"indexFilePath (path=?)", "indexFileId (fileId=?)", "indexParentId (parentId=?)",
                                    "INTEGER PRIMARY KEY (rowid=?)", "(syncId=? AND fileId=?)"})
                keyed = keyed || step.find(key) != std::string::npos;
            EXPECT_TRUE(keyed) << sql << "\n  " << step;
        }
    }
}

TEST_F(PendingIndexTest, ADatabaseFromBeforeTheIndexGetsItAtOpen) {
    {
        auto db = open();
        // As an older engine left it.
        for (const char* name : {"indexWaiting", "indexPending", "indexDeleting"})
            sqlite3_exec(db->handle(), (std::string("drop index if exists ") + name).c_str(), nullptr, nullptr, nullptr);
    }
    auto db = open();
    expectNoWholeTableRead(*db);
    // Opened again: nothing more to add, nothing fails.
    db.reset();
    db = open();
    expectNoWholeTableRead(*db);
}

}  // namespace
