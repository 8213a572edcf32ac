/*
 * Checks the database of one synced folder: its tables and their upgrade, lookups, walks, counts,
 * and the writes that record transfers, removals and renames. The fixture opens a real SQLite file
 * in a temporary directory, and its owner hands the database a recording poster, so tests see both
 * the rows a write leaves and the counter calls it makes. Results are mostly read back through a
 * second connection, which sees committed data alone. Misuse that ends the process is checked in a
 * child process by exit code, and the cost of writes by counting SQLite's virtual machine steps.
 */
#include "store/LocalDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "store/StoreTestSupport.h"
#include "store/SyncFolderMarker.h"
#include "../support/CapturedLog.h"

namespace {

// The id is part of the file name as well: sync id 7 lives in data7.sqlite.
constexpr int32_t kSyncId = 7;

FileInfo item(const std::string& path, int64_t fileId, int32_t type, int32_t lStatus,
              int64_t size = 0) {
    FileInfo f;
    f.path = path;
    // For a path without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path
    // becomes the name.
    f.fileName = path.substr(path.rfind('/') + 1);
    f.fileId = fileId;
    f.type = type;
    f.l_status = lStatus;
    f.currentVersionSize = size;
    return f;
}

class LocalDBTest : public testing::Test {
protected:
    void SetUp() override {
        // The database derives its path from this global, so it must be set before the LocalDB is
        // made.
        dataDir = dir.path();
        markerFileName = ".halvomark";
        db = std::make_unique<LocalDB>(&owner);
        // This call also opens the connection; the tests do not call openDB on the fixture's
        // database.
        db->createTables(true);
    }
    // Closes the connection while the directory still exists, since the TempDir member goes later.
    void TearDown() override { db.reset(); }

    std::string dbFile() const { return dir.sub("data7.sqlite"); }

    // Rows of 3,000 synced files elsewhere in the folder.
    void insertOtherFiles() {
        for (int i = 0; i < 3000; ++i) {
            db->insertFile(kSyncId, item("./other/f" + std::to_string(i), 1000 + i, TYPE_FILE, SYNCED));
        }
    }

    // Returns the row as the table holds it, with the row id that later writes need. The recorded
    // calls are dropped, so a test sees just the posts of what it does next; tests about the posts
    // of an insert call insertFile directly.
    FileInfo insert(const FileInfo& f) {
        db->insertFile(kSyncId, f);
        FileInfo row;
        db->findSameFile(f, row);
        poster.counters.calls.clear();
        return row;
    }

    // path -> one column of its row, read through the test's own connection.
    std::map<std::string, std::string> column(const std::string& name) {
        // The path is the key, so where several rows share a path the one read last remains.
        std::map<std::string, std::string> out;
        sqlite3* raw = nullptr;
        // Being a separate connection, it does not see what the fixture's connection has written
        // but not committed, which the group tests depend on.
        sqlite3_open(dbFile().c_str(), &raw);
        sqlite3_stmt* stmt = nullptr;
        std::string sql = "select path, " + name + " from halvo_files";
        sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(stmt, 1);
            out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
                v ? reinterpret_cast<const char*>(v) : "NULL";
        }
        // SQLite refuses to close a connection that still has an open statement, so the order of
        // these two calls matters.
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        return out;
    }

    // Whether another connection can take an exclusive lock at once.
    bool otherConnectionCanLockAtOnce() {
        sqlite3* raw = nullptr;
        sqlite3_open(dbFile().c_str(), &raw);
        // Without a wait, a lock held by the fixture's connection shows as a failure right away
        // instead of stalling the test.
        sqlite3_busy_timeout(raw, 0);
        int rc = sqlite3_exec(raw, "begin exclusive transaction", nullptr, nullptr, nullptr);
        // The probe must give the lock back, or it would block the writes that follow in the test.
        if (rc == SQLITE_OK) sqlite3_exec(raw, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        return rc == SQLITE_OK;
    }

    // The order of these members matters. The owner takes the poster's address and the directory's
    // path, so both come first, and destruction runs backwards, which keeps them alive until the
    // database is gone.
    TempDir dir;
    RecordingPoster poster{kSyncId};
    TestOwner owner{kSyncId, 345, "42_7_900", &poster, dir.path()};
    std::unique_ptr<LocalDB> db;
};

TEST_F(LocalDBTest, NewFileGetsBothTablesConstraintAndIndexes) {
    EXPECT_EQ(db->path(), dir.sub("data7.sqlite"));
    sqlite3* raw = db->handle();
    int32_t n = 0;
    // Two tables and three indexes are looked up by name, so the count is 5 when all of them
    // exist.
    DBConnection::execNoError(raw,
                              "select count(*) from sqlite_master where name in ('halvo_files', "
                              "'failed_files', 'indexFilePath', 'indexFileId', 'indexParentId')",
                              readIntColumn, &n);
    EXPECT_EQ(n, 5);
    std::string sql;
    DBConnection::execNoError(raw, "select sql from sqlite_master where name='halvo_files'",
                              readTextColumn, &sql);
    EXPECT_NE(sql.find("CONSTRAINT unique_path UNIQUE (syncId,fileId,path,l_status,r_status)"),
              std::string::npos);

    // A second connection runs the same set-up on the finished file. Its log must report what it
    // looked for as present, four times "count:1" and no "count:0".
    captureStdout();
    LocalDB again(&owner);
    again.createTables(true);
    std::string out = capturedStdout();
    size_t lines = 0;
    // The line end belongs to the searched text, so that a line such as "count:10" is not counted.
    for (size_t at = out.find("count:1\n"); at != std::string::npos; at = out.find("count:1\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << out;
    EXPECT_EQ(out.find("count:0"), std::string::npos);
}

// Each schema an older version left behind gains what it lacks, in the order
// of a new table, and its rows read the defaults.
TEST(LocalDBMigration, OlderSchemasGainTheMissingColumns) {
    // The statement is left open at the end on purpose: each case appends its extra columns and
    // the closing bracket follows after them.
    const std::string base =
        "CREATE table halvo_files(id integer PRIMARY KEY AUTOINCREMENT, syncId integer, fileId "
        "integer, type integer, fileType integer, currentVersion integer, currentVersionSize "
        "integer default 0,latestVersion integer, ownerId integer, creatorId integer, fileName "
        "varchar(200),l_status integer, r_status integer, parentId integer, path "
        "varchar(300),actions integer, fileSize integer, mTime integer, mark integer";
    struct Case {
        const char* what;
        std::string extra;
    };
    const Case cases[] = {
        {"first schema", ""},
        {"with digest", ",digest char(33)"},
        {"with digest and batchId", ",digest char(33),batchId integer default 0"},
        {"lockUser without lockUserName",
         ",digest char(33),batchId integer default 0,lockUser integer default 0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Each case has a directory of its own, so the global is moved along before its LocalDB is
        // made.
        dataDir = dir.path();
        // The old table and its row must exist before the LocalDB opens the file, otherwise the
        // set-up would make a new table instead of extending this one.
        rawExec(dir.sub("data7.sqlite"),
                base + c.extra + ");INSERT INTO halvo_files(syncId, fileId, type, path, l_status, "
                                 "r_status) VALUES(7, 5, 1, './S/a', 0, 0);");
        TestOwner owner{kSyncId, 1, "u", nullptr};
        LocalDB db(&owner);
        db.createTables(true);

        std::vector<std::string> names;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db.handle(), "PRAGMA table_info(halvo_files)", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        sqlite3_finalize(stmt);
        std::vector<std::string> tail(names.end() - 4, names.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"digest", "batchId", "lockUser", "lockUserName"}))
            << c.what;

        FileInfo row;
        // The lookup has to replace this text with an empty one, although the old row never had a
        // value for the column.
        row.lockUserName = "unchanged";
        ASSERT_TRUE(db.getFileByPath("./S/a", row)) << c.what;
        EXPECT_EQ(row.batchId, 0) << c.what;
        EXPECT_EQ(row.lockUser, 0) << c.what;
        EXPECT_STREQ(row.digest, "") << c.what;
        EXPECT_EQ(row.lockUserName, "") << c.what;
    }
}

TEST_F(LocalDBTest, StartUpResetsTransientStates) {
    // The server id decides about folders waiting for upload. This one already has id 55, so the
    // upload did succeed and the start sets 3 to 0; the folder with -1 stays at 3. A file stays at
    // 3 even with an id, because its content may still have to go up. A temporary file error
    // becomes 1, so the download is tried again.
    FileInfo uploadedFolder = item("./S/f55", 55, TYPE_FOLDER, NOT_UPLOADED);
    FileInfo newFolder = item("./S/fnew", -1, TYPE_FOLDER, NOT_UPLOADED);
    FileInfo newFile = item("./S/x.txt", 56, TYPE_FILE, NOT_UPLOADED);
    FileInfo tempError = item("./S/t.txt", 57, TYPE_FILE, TEMP_FILE_ERROR);
    for (const FileInfo& f : {uploadedFolder, newFolder, newFile, tempError}) insert(f);
    // The first connection is closed before the second one opens, as in a real restart.
    db.reset();
    db = std::make_unique<LocalDB>(&owner);
    db->createTables(true);
    auto status = column("l_status");
    EXPECT_EQ(status["./S/f55"], "0");
    EXPECT_EQ(status["./S/fnew"], "3");
    EXPECT_EQ(status["./S/x.txt"], "3");
    EXPECT_EQ(status["./S/t.txt"], "1");
}

// Extensions compare as written: case counts, and '_' or '%' in one is no
// wildcard, just as isRuledOut sees names.
TEST_F(LocalDBTest, RuledOutRowsComeBackWhenNoExtensionMatches) {
    struct Case {
        const char* path;
        int32_t before;
        const char* after;
    };
    // A row whose extension is still listed keeps 31 or 32. The others return to the work they
    // were kept from: 31 becomes 1, to be downloaded, and 32 becomes 3, to be uploaded. The pair
    // x_z and xyz would both match if the underscore acted as a wildcard.
    const Case cases[] = {
        {"./S/a.doc", RULED_OUT_REMOTE, "31"}, {"./S/a.DOC", RULED_OUT_REMOTE, "1"},
        {"./S/a.txt", RULED_OUT_REMOTE, "1"},  {"./S/b.pdf", RULED_OUT_LOCAL, "3"},
        {"./S/c.tmp", RULED_OUT_LOCAL, "32"},  {"./S/d.x_z", RULED_OUT_REMOTE, "31"},
        {"./S/d.xyz", RULED_OUT_REMOTE, "1"},
    };
    int64_t id = 100;
    for (const Case& c : cases) insert(item(c.path, id++, TYPE_FILE, c.before));
    db->resetRuledoutFiles({"tmp", "swp", "lock", "doc", "x_z"});
    auto status = column("l_status");
    for (const Case& c : cases) EXPECT_EQ(status[c.path], c.after) << c.path;

    // An empty list rules out nothing, so the two rows that had stayed behind are released as
    // well.
    db->resetRuledoutFiles({});
    status = column("l_status");
    EXPECT_EQ(status["./S/a.doc"], "1");
    EXPECT_EQ(status["./S/c.tmp"], "3");
}

// The subtree of P is P and what lies below P/, compared exactly.
TEST_F(LocalDBTest, SubtreeConditionsAreExact) {
    // The paths are near misses of one another. "./S/a_bc/x" begins with the text "./S/a_b" but
    // lies in another folder, "./S/axb/x" would match if the underscore were a wildcard, and
    // "./S/docs/x" if case were ignored. Paths with one and two bars guard against a mix-up in
    // escaping.
    const char* paths[] = {"./S/a_b",    "./S/a_b/x",  "./S/axb/x",   "./S/Docs",  "./S/Docs/x",
                           "./S/docs/x", "./S/a%b/x",  "./S/aZZb/x",  "./S/a|b/x", "./S/a||b/x",
                           "./S/ab",     "./S/a_bc/x", "./S/a_b/y/z"};
    int64_t id = 1000;
    for (const char* p : paths) insert(item(p, id++, TYPE_FILE, SYNCED));
    struct Case {
        const char* folder;
        std::vector<std::string> inside;
    };
    const Case cases[] = {
        {"./S/a_b", {"./S/a_b", "./S/a_b/x", "./S/a_b/y/z"}},
        {"./S/Docs", {"./S/Docs", "./S/Docs/x"}},
        {"./S/a%b", {"./S/a%b/x"}},
        {"./S/a|b", {"./S/a|b/x"}},
        {"./S/a||b", {"./S/a||b/x"}},
    };
    for (const Case& c : cases) {
        // Some of these folders have no row of their own, such as "./S/a%b"; the rows below them
        // must change all the same.
        db->setStatusUnder(kSyncId, item(c.folder, 1, TYPE_FOLDER, 0), MODIFIED_LOCALLY);
        auto status = column("l_status");
        for (const char* p : paths) {
            bool expected = std::find(c.inside.begin(), c.inside.end(), p) != c.inside.end();
            EXPECT_EQ(status[p], expected ? "8" : "0") << c.folder << " " << p;
        }
        // The statuses go back to 0, so that changes made by one case cannot pass for the result
        // of the next.
        rawExec(dbFile(), "UPDATE halvo_files SET l_status=0");
    }
}

TEST_F(LocalDBTest, RenamePathMovesOnlyTheLeadingPathOfTheSubtree) {
    // The last path contains "./S/a" twice. Renaming must give "./S/b/b./S/a/c"; replacing each
    // occurrence would give "./S/b/b./S/b/c" and lose the file.
    for (const char* p : {"./S/a", "./S/a/x", "./S/ab/x", "./S/A/x", "./S/a/b./S/a/c"}) {
        FileInfo f = item(p, -1, TYPE_FILE, NOT_UPLOADED);
        // The rename clears the batch id of the rows it moves, so the 9 left on "./S/ab/x" and
        // "./S/A/x" shows that they were not touched.
        f.batchId = 9;
        insert(f);
    }
    db->renamePath(kSyncId, "./S/a", "./S/b");
    auto batch = column("batchId");
    std::map<std::string, std::string> expected = {
        {"./S/b", "0"}, {"./S/b/x", "0"}, {"./S/ab/x", "9"}, {"./S/A/x", "9"}, {"./S/b/b./S/a/c", "0"}};
    EXPECT_EQ(batch, expected);
}

// A lookup that found two rows, or one, leaves no read lock behind.
TEST_F(LocalDBTest, LookupsReleaseTheirStatementForOtherConnections) {
    // The path may repeat because the unique constraint also covers the server id, and here the
    // ids differ.
    insert(item("./S/twice", 1, TYPE_FILE, SYNCED));
    insert(item("./S/twice", 2, TYPE_FILE, SYNCED));
    insert(item("./S/child", 3, TYPE_FILE, SYNCED));
    // The parent is set through another connection, since the rows inserted above carry the
    // default parent of -1.
    rawExec(dbFile(), "UPDATE halvo_files SET parentId=50 where path='./S/child'");

    captureStdout();
    FileInfo row;
    ASSERT_TRUE(db->getFileByPath("./S/twice", row));
    std::string out = capturedStdout();
    // With two rows for the path the lookup still succeeds: it takes the first and logs that there
    // were more.
    EXPECT_EQ(row.fileId, 1);
    EXPECT_NE(out.find("0: two many result:100\n"), std::string::npos);
    EXPECT_TRUE(otherConnectionCanLockAtOnce());

    struct Case {
        const char* what;
        std::function<void()> lookup;
    };
    // The cases share one record and depend on their order. The lookup by parent leaves the child
    // in it, the next one uses that child's row id, and the "same file" lookup passes the record
    // both as the key and as the place for the result.
    const Case cases[] = {
        {"by parent", [&] { EXPECT_TRUE(db->getFileByPath("./S/child", row, 50)); }},
        {"by id", [&] { EXPECT_TRUE(db->getFileById(row.id, row)); }},
        {"by server id", [&] { EXPECT_TRUE(db->getFileByFileId(kSyncId, 2, row)); }},
        {"same file", [&] { EXPECT_TRUE(db->findSameFile(row, row)); }},
        {"by relative path", [&] {
             int n = 0;
             db->getFileByRelPath(kSyncId, "./S/twice", [&](const FileInfo&) { ++n; });
             EXPECT_EQ(n, 2);
         }},
    };
    for (const Case& c : cases) {
        c.lookup();
        EXPECT_TRUE(otherConnectionCanLockAtOnce()) << c.what;
    }
}

// One connection shared by threads (the task thread and the replies it waits
// for) never mixes up the bindings of its cached statements.
TEST_F(LocalDBTest, CachedLookupsFromSeveralThreadsKeepTheirOwnRows) {
    for (int i = 0; i < 50; ++i) insert(item("./S/f" + std::to_string(i), 100 + i, TYPE_FILE, SYNCED));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            FileInfo row;
            for (int n = 0; n < 500; ++n) {
                // The factor 7 shares no divisor with 50, so each thread passes through all 50
                // rows in 50 steps and does so ten times. The threads start at 0, 13, 26 and 39
                // and stay apart, so at equal steps they ask for different rows and a swapped
                // binding gives a wrong path.
                int i = (n * 7 + t * 13) % 50;
                std::string path = "./S/f" + std::to_string(i);
                // Comparing the path is what reveals a mix-up: a lookup that ran with another
                // thread's binding would still return true, but with the wrong row.
                if (!db->getFileByPath(path, row) || row.path != path) ++wrong;
                if (!db->getFileByFileId(kSyncId, 100 + i, row) || row.path != path) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LocalDBTest, LookupsOverwriteTheRecordAndSeePresentRowsOnly) {
    FileInfo a = insert(item("./S/a", 10, TYPE_FILE, SYNCED));
    FileInfo b = item("./S/b", 11, TYPE_FILE, SYNCED);
    // Any lookup limited to present rows must pass over this one, while its server id can still be
    // found by the lookup that takes removed rows too.
    b.r_status = REMOTE_RECYCLED;
    b = insert(b);
    insert(item("./S/c", 12, TYPE_FILE, SYNCED));
    insert(item("./S/c2", 12, TYPE_FILE, SYNCED));

    // Starting from a filled record shows that a failed lookup resets it to the defaults instead
    // of leaving the old row for the caller to mistake for a result.
    FileInfo row = a;
    EXPECT_FALSE(db->getFileByPath("./S/b", row));
    EXPECT_EQ(row.id, -1);
    EXPECT_EQ(row.path, "");
    // The row's parent is the default -1, so asking with 99 misses it and asking with -1 finds it.
    EXPECT_FALSE(db->getFileByPath("./S/a", row, 99));
    EXPECT_TRUE(db->getFileByPath("./S/a", row, -1));
    EXPECT_EQ(row.id, a.id);
    EXPECT_FALSE(db->getFileById(b.id, row));
    EXPECT_TRUE(db->getFileByFileId(kSyncId, 11, row));
    EXPECT_FALSE(db->getPresentFileByFileId(kSyncId, 11, row));
    // Two present rows share server id 12, and this lookup returns the one inserted later.
    EXPECT_TRUE(db->getPresentFileByFileId(kSyncId, 12, row));
    EXPECT_EQ(row.path, "./S/c2");
}

// A folder's stamps: its present rows alone, by path; a path two of its rows
// hold stands for neither.
TEST_F(LocalDBTest, StampsUnderAParentAreItsPresentRowsByPath) {
    auto under = [](FileInfo f, int64_t parentId, int64_t mTime) {
        f.parentId = parentId;
        f.mTime = mTime;
        return f;
    };
    FileInfo a = insert(under(item("./S/a", 10, TYPE_FILE, SYNCED), 3, 100));
    FileInfo gone = under(item("./S/b", 11, TYPE_FILE, SYNCED), 3, 100);
    gone.r_status = REMOTE_RECYCLED;
    insert(gone);
    insert(under(item("./S/c", 12, TYPE_FILE, SYNCED), 3, 100));
    insert(under(item("./S/c", 13, TYPE_FILE, SYNCED), 3, 200));
    insert(under(item("./T/d", 14, TYPE_FILE, SYNCED), 4, 100));

    LocalDB::FolderStamps stamps;
    // The call must empty the map first; a leftover entry would look like a row of this folder.
    stamps["stale"] = LocalDB::RowStamp();
    ASSERT_TRUE(db->getStampsUnder(3, stamps));
    // Four rows have parent 3, but the recycled one is left out and the two for "./S/c" share an
    // entry, which leaves 2.
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps["./S/a"].id, a.id);
    EXPECT_EQ(stamps["./S/a"].parentId, 3);
    EXPECT_EQ(stamps["./S/a"].mTime, 100);
    // The shared path keeps its entry with the row id -1, so a caller can tell that the path is
    // known but that no single row stands for it.
    EXPECT_EQ(stamps["./S/c"].id, -1);
    // A folder without rows is a success with an empty map, not a failure.
    ASSERT_TRUE(db->getStampsUnder(99, stamps));
    EXPECT_TRUE(stamps.empty());
}

// A move waits for the server as a rename does; a removed row's pending
// state does not count.
TEST_F(LocalDBTest, RenamesCountTheMovesToo) {
    insert(item("./S/ren", 7, TYPE_FILE, RENAMED_LOCALLY));
    insert(item("./S/mov", 9, TYPE_FOLDER, MOVED_LOCALLY));
    FileInfo gone = insert(item("./S/gone", 8, TYPE_FILE, MOVED_LOCALLY));
    // The item has a server id, so its row stays in the table marked as removed, and the count has
    // to leave it out by that mark.
    db->removeItem(kSyncId, gone);
    EXPECT_EQ(db->countItemsToRename(kSyncId), 2);
}

TEST_F(LocalDBTest, WalksCountsAndSums) {
    // SQL's sum over no rows is NULL, which has to come back as 0; the counts return -1 for a
    // failure.
    EXPECT_EQ(db->countFilesToDownload(kSyncId), 0);
    EXPECT_EQ(db->sumBytesToDownload(kSyncId), 0);
    EXPECT_EQ(db->sumBytesToUpload(kSyncId), 0);

    insert(item("./S/d1", 1, TYPE_FILE, NOT_DOWNLOADED, 100));
    insert(item("./S/d2", 2, TYPE_FILE, DOWNLOAD_RETRY, 50));
    insert(item("./S/up", -1, TYPE_FILE, NOT_UPLOADED, 7));
    insert(item("./S/mod", 4, TYPE_FILE, MODIFIED_LOCALLY, 8));
    insert(item("./S/newdir", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/fetchdir", 6, TYPE_FOLDER, NOT_DOWNLOADED));
    insert(item("./S/ren", 7, TYPE_FILE, RENAMED_LOCALLY));
    FileInfo gone = insert(item("./S/gone", 8, TYPE_FILE, SYNCED));
    db->removeItem(kSyncId, gone);

    // The file waiting for a retry is left out of both the count and the sum, so they give 1 and
    // 100, yet the download walk below hands it over together with the other one.
    EXPECT_EQ(db->countFilesToDownload(kSyncId), 1);
    EXPECT_EQ(db->sumBytesToDownload(kSyncId), 100);
    EXPECT_EQ(db->countFilesToUpload(kSyncId), 2);
    // New and changed files both count as uploads: 7 + 8 bytes. The new folder is counted
    // separately.
    EXPECT_EQ(db->sumBytesToUpload(kSyncId), 15);
    EXPECT_EQ(db->countFoldersToCreate(kSyncId), 1);
    EXPECT_EQ(db->countItemsToDelete(kSyncId), 1);  // its row has r_status 1
    EXPECT_EQ(db->countItemsToRename(kSyncId), 1);

    // Runs a walk and returns the paths sorted, so that the comparisons do not depend on the order
    // in which the walk delivers its rows.
    auto paths = [&](auto walkFn) {
        std::vector<std::string> out;
        walkFn([&](const FileInfo& f) { out.push_back(f.path); });
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(paths([&](auto fn) { db->selectFilesToDownload(kSyncId, fn); }), (V{"./S/d1", "./S/d2"}));
    EXPECT_EQ(paths([&](auto fn) { db->selectUndownloadedFolders(kSyncId, fn); }), (V{"./S/fetchdir"}));
    EXPECT_EQ(paths([&](auto fn) {
                  for (const FileInfo& row : db->selectNewItems(kSyncId)) fn(row);
              }),
              (V{"./S/newdir", "./S/up"}));
    // The walk delivers all eight rows, including the removed one, whose deletion the server has
    // yet to hear of.
    EXPECT_EQ(paths([&](auto fn) { db->selectPendingItems(kSyncId, fn); }).size(), 8u);

    std::vector<std::string> all;
    db->getUnmarkedFiles(kSyncId, {}, [&](const FileInfo& f) { all.push_back(f.path); });
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all.size(), 8u);
    FileInfo d1;
    db->getFileByPath("./S/d1", d1);
    std::vector<std::string> rest;
    // The given row ids are left out, and an id that no row has does no harm: 8 rows less "./S/d1"
    // makes 7.
    db->getUnmarkedFiles(kSyncId, {d1.id, 99999}, [&](const FileInfo& f) { rest.push_back(f.path); });
    EXPECT_EQ(rest.size(), 7u);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "./S/d1"), 0);
}

// A count or sum asked again gives what the rows hold now, whichever
// connection changed them in between, and whether a change of this one's
// was committed or rolled back.
TEST_F(LocalDBTest, CountsAskedAgainFollowEveryChange) {
    FileInfo up = insert(item("./S/up", -1, TYPE_FILE, NOT_UPLOADED, 7));
    auto uploads = [&] {
        return std::make_pair(db->countFilesToUpload(kSyncId), db->sumBytesToUpload(kSyncId));
    };
    using P = std::pair<int32_t, int64_t>;
    // Asking twice without a change in between checks that a repeated question gives the same
    // answer as the first.
    EXPECT_EQ(uploads(), (P{1, 7}));
    EXPECT_EQ(uploads(), (P{1, 7}));
    EXPECT_EQ(db->countFoldersToCreate(kSyncId), 0);

    // The expected sums follow the sizes: 7 and 5 make 12, then 7 and 6 make 13, and once the
    // first file is synced 6 remains.
    rawExec(dbFile(), "insert into halvo_files(syncId, fileId, type, l_status, r_status, path, "
                      "currentVersionSize) values(7, -1, 1, 3, 0, './S/other', 5)");
    EXPECT_EQ(uploads(), (P{2, 12})) << "a row another connection added";
    rawExec(dbFile(), "UPDATE halvo_files SET currentVersionSize=6 where path='./S/other'");
    EXPECT_EQ(uploads(), (P{2, 13})) << "a size another connection changed";
    rawExec(dbFile(), "insert into halvo_files(syncId, fileId, type, l_status, r_status, path) "
                      "values(7, -1, 2, 3, 0, './S/dir')");
    EXPECT_EQ(db->countFoldersToCreate(kSyncId), 1);

    db->setStatusById(kSyncId, up.id, SYNCED);
    EXPECT_EQ(uploads(), (P{1, 6})) << "a row this connection changed";

    // The transaction is driven by plain SQL so that it can be rolled back. The figures asked for
    // inside it, 2 and 13, must not outlive the rollback, after which 1 and 6 hold again.
    ASSERT_EQ(sqlite3_exec(db->handle(), "begin", nullptr, nullptr, nullptr), SQLITE_OK);
    db->setStatusById(kSyncId, up.id, NOT_UPLOADED);
    EXPECT_EQ(uploads(), (P{2, 13})) << "inside the transaction";
    ASSERT_EQ(sqlite3_exec(db->handle(), "rollback", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(uploads(), (P{1, 6})) << "after its rollback";
    EXPECT_EQ(uploads(), (P{1, 6}));
}

TEST_F(LocalDBTest, InsertPostsByStatusAndType) {
    struct Case {
        FileInfo record;
        std::vector<std::string> posted;
    };
    // Files waiting for a transfer post their size and new folders post without one. A folder that
    // comes from the server and a ruled out file post nothing, as neither is a transfer to wait
    // for.
    const Case cases[] = {
        {item("./S/new.txt", -1, TYPE_FILE, NOT_UPLOADED, 10), {"onUploadQueued 10"}},
        {item("./S/newdir", -1, TYPE_FOLDER, NOT_UPLOADED), {"addFolderToCreate"}},
        {item("./S/server.txt", 5, TYPE_FILE, NOT_DOWNLOADED, 33), {"onDownloadQueued 33"}},
        {item("./S/serverdir", 6, TYPE_FOLDER, NOT_DOWNLOADED), {}},
        {item("./S/x.tmp", 7, TYPE_FILE, RULED_OUT_REMOTE, 4), {}},
    };
    for (const Case& c : cases) {
        poster.counters.calls.clear();
        // The insert helper of the fixture would clear the recorded calls, so the database is
        // called directly.
        db->insertFile(kSyncId, c.record);
        EXPECT_EQ(poster.counters.calls, c.posted) << c.record.path;
    }
    FileInfo row;
    ASSERT_TRUE(db->getFileByPath("./S/server.txt", row));
    EXPECT_STREQ(row.digest, "");
}

TEST_F(LocalDBTest, TextsAreBoundNotSpliced) {
    // Spliced into SQL, the single quote would end the text and the rest would run as a statement
    // of its own; bound as a value it is plain data.
    const std::string name = "it's \"q\" ; drop table halvo_files; --";
    FileInfo f = insert(item("./S/" + name, 3, TYPE_FILE, SYNCED));
    f.lockUser = 5;
    f.lockUserName = "O'Brien";
    db->updateLock(kSyncId, f);
    FileInfo row;
    ASSERT_TRUE(db->getFileByPath("./S/" + name, row));
    EXPECT_EQ(row.fileName, name);
    EXPECT_EQ(row.lockUserName, "O'Brien");
}

TEST_F(LocalDBTest, DuplicateInsertEndsTheProcess) {
    FileInfo f = item("./S/a", 5, TYPE_FILE, SYNCED);
    db->insertFile(kSyncId, f);
    // The second insert agrees with the first in all five columns of the unique constraint. A
    // duplicate row ends the process with 41 instead of being ignored.
    EXPECT_EXIT(db->insertFile(kSyncId, f), testing::ExitedWithCode(41),
                "");
}

TEST_F(LocalDBTest, WritesWithoutARowIdEndTheProcess) {
    // A record built by hand has the row id -1. These writes address a row by its id, so they stop
    // before touching the table.
    FileInfo none = item("./S/a", 5, TYPE_FILE, SYNCED);
    EXPECT_EXIT(db->updateVersion(kSyncId, none), testing::ExitedWithCode(36), "");
    EXPECT_EXIT(db->markActions(kSyncId, none), testing::ExitedWithCode(37), "");
    EXPECT_EXIT(db->clearActionsUnder(kSyncId, none), testing::ExitedWithCode(37), "");
    EXPECT_EXIT(db->updateFromRemote(kSyncId, none), testing::ExitedWithCode(38), "");
}

// Without the tables nothing can be prepared.
TEST(LocalDBExits, StatementsThatCannotBePreparedEndTheProcess) {
    TempDir dir;
    dataDir = dir.path();
    TestOwner owner{kSyncId, 1, "u", nullptr};
    LocalDB db(&owner);
    // The file is opened but no tables are made, so SQLite rejects statements on them when they
    // are prepared.
    db.openDB();
    FileInfo row;
    struct Case {
        int code;
        std::function<void()> call;
    };
    // The codes tell which lookup failed, though not always uniquely: a path lookup with a parent
    // gives 33, while the one without, the "same file" lookup and the one by relative path share
    // 32.
    const Case cases[] = {
        {29, [&] { db.getFileByFileId(kSyncId, 1, row); }},
        {31, [&] { db.getFileById(1, row); }},
        {32, [&] { db.getFileByPath("./S", row); }},
        {33, [&] { db.getFileByPath("./S", row, 4); }},
        {32, [&] { db.findSameFile(row, row); }},
        {32, [&] { db.getFileByRelPath(kSyncId, "./S", [](const FileInfo&) {}); }},
        {34, [&] { db.selectNewItems(kSyncId); }},
        {35, [&] { db.selectPendingItems(kSyncId, [](const FileInfo&) {}); }},
        {39, [&] { db.insertFile(kSyncId, row); }},
        {28, [&] { db.resetRuledoutFiles({"tmp"}); }},
    };
    for (const Case& c : cases) EXPECT_EXIT(c.call(), testing::ExitedWithCode(c.code), "") << c.code;
    // The counts only say that they could not count.
    EXPECT_EQ(db.countFilesToUpload(kSyncId), -1);
}

TEST_F(LocalDBTest, UpdateVersionChoosesTheStatusAndPostsTheDownload) {
    SyncSettings::Values v;
    v.extRuledOut = SyncSettings::parseExtRuledOut("");
    ScopedSyncSettings settings(v);
    struct Case {
        const char* path;
        int32_t before;
        const char* after;
    };
    // The new status depends on the old one and on the name: a synced file becomes 1, one without
    // permission gives 10, and a ruled out extension wins over the missing permission and gives
    // 31. The download is posted with its size in all three cases.
    const Case cases[] = {{"./S/a.txt", SYNCED, "1"}, {"./S/b.txt", NO_PERMISSION, "10"},
                          {"./S/a.tmp", NO_PERMISSION, "31"}};
    int64_t id = 1;
    for (const Case& c : cases) {
        FileInfo row = insert(item(c.path, id++, TYPE_FILE, c.before));
        row.currentVersion = 3;
        row.latestVersion = 3;
        row.currentVersionSize = 12;
        db->updateVersion(kSyncId, row);
        EXPECT_EQ(column("l_status")[c.path], c.after) << c.path;
        EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onDownloadQueued 12"});
    }
    EXPECT_EQ(column("currentVersion")["./S/a.txt"], "3");
}

TEST_F(LocalDBTest, RemovingAnItemThatNeverReachedTheServer) {
    FileInfo folder = insert(item("./S/a", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/a/x", -1, TYPE_FILE, NOT_UPLOADED, 3));
    insert(item("./S/ab", -1, TYPE_FILE, NOT_UPLOADED, 4));
    FileInfo file = insert(item("./S/f", -1, TYPE_FILE, NOT_UPLOADED, 5));
    // The server never knew this folder, so the rows of the folder and of the file below it are
    // deleted outright. One call takes the folder off the waiting list, and the file below it
    // posts nothing of its own.
    db->removeItem(kSyncId, folder);
    EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onFolderCreated"});
    poster.counters.calls.clear();
    db->removeItem(kSyncId, file);
    EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onUploadFinished 5"});
    auto status = column("l_status");
    // What remains is "./S/ab", which shares the beginning of the name but does not lie in the
    // removed folder.
    EXPECT_EQ(status.size(), 1u);
    EXPECT_EQ(status.count("./S/ab"), 1u);
}

TEST_F(LocalDBTest, RemovingAnUploadedItemFollowsTheLocalDeleteStrategy) {
    struct Case {
        int32_t strategy;
        const char* status;
        std::vector<std::string> posted;
    };
    // With strategy 0 the row gets status 4 and the deletion is posted for the server. With
    // strategy 1 it gets 13 and nothing is posted.
    const Case cases[] = {{0, "4", {"addToDelete"}}, {1, "13", {}}};
    for (const Case& c : cases) {
        SyncSettings::Values v;
        v.localDeleteStrategy = c.strategy;
        ScopedSyncSettings settings(v);
        rawExec(dbFile(), "delete from halvo_files");
        FileInfo folder = insert(item("./S/d", 40, TYPE_FOLDER, SYNCED));
        insert(item("./S/d/x", 41, TYPE_FILE, SYNCED));
        insert(item("./S/dx", 42, TYPE_FILE, SYNCED));
        db->removeItem(kSyncId, folder);
        EXPECT_EQ(poster.counters.calls, c.posted) << c.strategy;
        // The folder's own row is kept as a record of the removal, the row below it is deleted,
        // and "./S/dx" is untouched because it lies beside the folder.
        EXPECT_EQ(column("l_status"), (std::map<std::string, std::string>{{"./S/d", c.status}, {"./S/dx", "0"}}))
            << c.strategy;
        EXPECT_EQ(column("r_status")["./S/d"], "1");
    }
}

// The records of transfers that end together share one commit: this
// connection reads them at once, another only after the group ends, and the
// group writes no log line of its own.
TEST_F(LocalDBTest, WritesOfAGroupCommitTogether) {
    FileInfo a = insert(item("./S/a", 1, TYPE_FILE, NOT_DOWNLOADED));
    FileInfo b = insert(item("./S/b", 2, TYPE_FILE, NOT_DOWNLOADED));
    captureStdout();
    db->beginGroup();
    db->setStatusById(kSyncId, a.id, SYNCED);
    db->setStatusById(kSyncId, b.id, SYNCED);
    FileInfo row;
    // This lookup runs on the writing connection, which sees its own changes before the commit.
    ASSERT_TRUE(db->getFileById(b.id, row));
    EXPECT_EQ(row.l_status, SYNCED);
    // The second connection still reads the old status, which proves that nothing has been
    // committed yet.
    EXPECT_EQ(column("l_status")["./S/a"], std::to_string(NOT_DOWNLOADED));
    EXPECT_FALSE(otherConnectionCanLockAtOnce());
    db->endGroup();
    EXPECT_EQ(capturedStdout(), "");
    EXPECT_EQ(column("l_status")["./S/a"], std::to_string(SYNCED));
    EXPECT_EQ(column("l_status")["./S/b"], std::to_string(SYNCED));
    EXPECT_TRUE(otherConnectionCanLockAtOnce());

    // A group without a write opens nothing; one inside a batch is part of
    // the batch, which it neither commits nor ends.
    db->beginGroup();
    db->endGroup();
    EXPECT_TRUE(otherConnectionCanLockAtOnce());
    // Inside a batch the group must leave the transaction alone. If endGroup committed, the other
    // connection would see the new status of "./S/a" before endBatch, and the write to "./S/b"
    // would no longer belong to the same commit.
    db->beginBatch();
    db->beginGroup();
    db->setStatusById(kSyncId, a.id, NOT_DOWNLOADED);
    db->endGroup();
    EXPECT_EQ(column("l_status")["./S/a"], std::to_string(SYNCED));
    db->setStatusById(kSyncId, b.id, NOT_DOWNLOADED);
    db->endBatch();
    EXPECT_EQ(column("l_status")["./S/a"], std::to_string(NOT_DOWNLOADED));
    EXPECT_EQ(column("l_status")["./S/b"], std::to_string(NOT_DOWNLOADED));
}

// Another connection holding the lock past the wait is no reason to stop:
// each write of the group then runs (and fails) on its own, and the group
// leaves no transaction open behind it.
TEST_F(LocalDBTest, AGroupThatCannotBeginLeavesEachWriteToItself) {
    FileInfo a = insert(item("./S/a", 1, TYPE_FILE, NOT_DOWNLOADED));
    sqlite3* raw = nullptr;
    sqlite3_open(dbFile().c_str(), &raw);
    ASSERT_EQ(sqlite3_exec(raw, "begin exclusive transaction", nullptr, nullptr, nullptr), SQLITE_OK);
    // Removes the handler that waits for locks, so the blocked write fails at once instead of
    // holding up the test.
    sqlite3_busy_handler(db->handle(), nullptr, nullptr);
    captureStdout();
    db->beginGroup();
    // The failure is logged and the call returns normally, so the process goes on although the
    // status was not stored.
    db->setStatusById(kSyncId, a.id, SYNCED);
    db->endGroup();
    const std::string out = capturedStdout();
    EXPECT_NE(out.find("setting the status of a row failed, the database is busy"), std::string::npos) << out;
    sqlite3_exec(raw, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    // SQLite reports a non-zero value while no transaction is open. A transaction left behind here
    // would keep the next write from being committed on its own.
    EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0);
    db->setStatusById(kSyncId, a.id, SYNCED);
    EXPECT_EQ(column("l_status")["./S/a"], std::to_string(SYNCED));
}

// An uploaded file's row names the folder it went up into, whether its
// parent was known when it was queued or was set meanwhile.
TEST_F(LocalDBTest, AnUploadedFileTakesTheParentItWentUpInto) {
    struct Case {
        const char* path;
        int64_t parentBefore;
        int64_t parentSent;
    };
    // The three cases cover a parent that was right from the start, one that was unknown and one
    // that changed in between. In each the parent sent with the upload wins, so 5 becomes 6 in the
    // last.
    const Case cases[] = {{"./S/same", 5, 5}, {"./S/unknown", -1, 5}, {"./S/moved", 5, 6}};
    int64_t fileId = 100;
    for (const Case& c : cases) {
        FileInfo f = item(c.path, -1, TYPE_FILE, NOT_UPLOADED, 3);
        f.parentId = c.parentBefore;
        FileInfo row = insert(f);
        row.fileId = ++fileId;
        row.parentId = c.parentSent;
        row.currentVersion = row.latestVersion = 1;
        // The digest array takes these 32 characters and the terminator, and strcpy does not check
        // that; a longer text would write past its end.
        std::strcpy(row.digest, "0123456789abcdef0123456789abcdef");
        db->markUploaded(kSyncId, row);
        FileInfo after;
        ASSERT_TRUE(db->getFileById(row.id, after)) << c.path;
        EXPECT_EQ(after.parentId, c.parentSent) << c.path;
        EXPECT_EQ(after.fileId, fileId) << c.path;
        EXPECT_EQ(after.l_status, SYNCED) << c.path;
        EXPECT_STREQ(after.digest, row.digest) << c.path;
    }
}

TEST_F(LocalDBTest, UploadResults) {
    FileInfo folder = insert(item("./S/f", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/f/x", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/f/x/y", -1, TYPE_FILE, NOT_UPLOADED));
    insert(item("./S/F/x", -1, TYPE_FILE, NOT_UPLOADED));
    folder.fileId = 77;
    folder.parentId = 1;
    // The folder's new server id 77 goes to the rows directly below it. The file one level deeper
    // waits until "./S/f/x" has an id of its own, and "./S/F/x" differs in case and so has another
    // parent.
    db->markUploaded(kSyncId, folder);
    EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onFolderCreated"});
    auto parent = column("parentId");
    EXPECT_EQ(parent["./S/f"], "1");
    EXPECT_EQ(parent["./S/f/x"], "77");
    EXPECT_EQ(parent["./S/f/x/y"], "-1");
    EXPECT_EQ(parent["./S/F/x"], "-1");

    FileInfo file = insert(item("./S/u.txt", -1, TYPE_FILE, NOT_UPLOADED, 9));
    file.fileId = 88;
    std::strcpy(file.digest, "0123456789abcdef0123456789abcdef");
    // What went up: the server's version, the size and time of the content sent.
    file.currentVersion = file.latestVersion = 1;
    file.mTime = 1700000000;
    db->markUploaded(kSyncId, file);
    // The size posted is that of the row, 9 bytes, so the upload counter loses what the insert had
    // added.
    EXPECT_EQ(poster.counters.calls.back(), "onUploadFinished 9");
    FileInfo row;
    ASSERT_TRUE(db->getFileByFileId(kSyncId, 88, row));
    EXPECT_EQ(row.l_status, SYNCED);
    EXPECT_STREQ(row.digest, file.digest);
    EXPECT_EQ(row.currentVersion, 1);
    EXPECT_EQ(row.latestVersion, 1);
    EXPECT_EQ(row.currentVersionSize, 9);
    EXPECT_EQ(row.mTime, 1700000000);

    // A later version replaces version, digest and size, while the caller chooses the status.
    // Passing MODIFIED_LOCALLY keeps the file in line for another upload.
    row.currentVersion = 2;
    row.latestVersion = 2;
    std::strcpy(row.digest, "ffffffffffffffffffffffffffffffff");
    row.currentVersionSize = 12;
    // Changed again while it went up: the next version is still to send.
    db->markNewVersionUploaded(kSyncId, row, MODIFIED_LOCALLY);
    EXPECT_EQ(column("digest")["./S/u.txt"], "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(column("latestVersion")["./S/u.txt"], "2");
    EXPECT_EQ(column("currentVersionSize")["./S/u.txt"], "12");
    EXPECT_EQ(column("l_status")["./S/u.txt"], "8");

    // The column accepts more text than the record can hold. Both lookups must cut the 40
    // characters to 32 and end them properly instead of writing past the array.
    rawExec(dbFile(), "UPDATE halvo_files SET digest='" + std::string(40, 'e') + "'");
    ASSERT_TRUE(db->getFileByFileId(kSyncId, 88, row));
    EXPECT_EQ(std::string(row.digest), std::string(32, 'e'));
    ASSERT_TRUE(db->getPresentFileByFileId(kSyncId, 88, row));
    EXPECT_EQ(std::string(row.digest), std::string(32, 'e'));
}

// A created folder's children, and they alone, take its server id: the
// rows right below its path, byte for byte, whatever LIKE's own characters,
// case or bytes that are not UTF-8 the names hold. Two folders are created
// one after the other, so the second runs the same statement again.
TEST_F(LocalDBTest, ACreatedFolderGivesItsIdToItsOwnChildrenOnly) {
    struct Case {
        const char* path;
        const char* parentAfter;  // -1 for a row the creates leave alone
    };
    const std::string f = "./S/f";
    const std::string odd = "./S/a_%|\xc3";  // LIKE's characters and a cut UTF-8 sequence
    // Several rows sit right at the edge of a comparison by bytes: the characters '-' and '.' come
    // just before '/', and '0' comes just after it, so a range that is off by one would take in
    // "./S/f./x" or "./S/f0/x". The row with the replacement character would match the cut
    // sequence if the texts were decoded before being compared.
    const Case cases[] = {
        {"./S/f/x", "77"},
        {"./S/f/y.txt", "77"},
        {"./S/f/%", "77"},
        {"./S/f/_", "77"},
        {"./S/f/|", "77"},
        {"./S/f/\xc3\xa9", "77"},
        {"./S/f/\xff", "77"},
        {"./S/f/x/y", "-1"},
        {"./S/f//", "-1"},
        {"./S/F/x", "-1"},
        {"./S/f0/x", "-1"},
        {"./S/f./x", "-1"},
        {"./S/f-/x", "-1"},
        {"./S/fa/x", "-1"},
        {"./S/f0", "-1"},
        {"./S/g/x", "-1"},
        {"./f/x", "-1"},
        {"./S/a_%|\xc3/c", "78"},
        {"./S/a_%|\xc3/c/d", "-1"},
        {"./S/aX%|\xc3/c", "-1"},
        {"./S/a_%|\xc3\xa9/c", "-1"},
        {"./S/a_%|\xef\xbf\xbd/c", "-1"},
        {"./S/a_%||\xc3/c", "-1"},
    };
    FileInfo folder = insert(item(f, -1, TYPE_FOLDER, NOT_UPLOADED));
    FileInfo second = insert(item(odd, -1, TYPE_FOLDER, NOT_UPLOADED));
    for (const Case& c : cases) insert(item(c.path, -1, TYPE_FILE, NOT_UPLOADED));
    // Another folder's row at the same path is not this one's child.
    FileInfo elsewhere = item("./S/f/z", -1, TYPE_FILE, NOT_UPLOADED);
    // Sync id 8 in the same table: the path alone would make this row a child of the folder, so
    // the sync id has to be part of the condition.
    db->insertFile(kSyncId + 1, elsewhere);
    folder.fileId = 77;
    folder.parentId = 1;
    // Both folders are created through the same path in the code. If bindings of the first run
    // survived, rows of the second folder would get 77 or none at all.
    db->markUploaded(kSyncId, folder);
    second.fileId = 78;
    second.parentId = 1;
    db->markUploaded(kSyncId, second);
    auto parent = column("parentId");
    EXPECT_EQ(parent[f], "1");
    EXPECT_EQ(parent[odd], "1");
    for (const Case& c : cases) EXPECT_EQ(parent[c.path], c.parentAfter) << c.path;
    EXPECT_EQ(parent["./S/f/z"], "-1");
    EXPECT_EQ(poster.counters.calls, (std::vector<std::string>{"onFolderCreated", "onFolderCreated"}));
}

TEST_F(LocalDBTest, DownloadResults) {
    insert(item("./S/d.txt", 60, TYPE_FILE, NOT_DOWNLOADED, 6));
    // The local file does not exist, so the download does not count as finished: nothing is posted
    // and the status stays 1.
    db->markDownloaded(kSyncId, 60, dir.sub("missing"), 6, "abc", true, 1234);
    EXPECT_TRUE(poster.counters.calls.empty());
    EXPECT_EQ(column("l_status")["./S/d.txt"], "1");

    writeFile(dir.sub("d.txt"), "content");
    // The same call with the file in place stores digest and time and posts the end of the
    // download. The false given here leaves the row at 28, to be tried again, although the counter
    // has been told that the transfer ended.
    db->markDownloaded(kSyncId, 60, dir.sub("d.txt"), 6, "abc", false, 1234);
    EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onDownloadFinished 6"});
    EXPECT_EQ(column("l_status")["./S/d.txt"], "28");
    EXPECT_EQ(column("digest")["./S/d.txt"], "abc");
    EXPECT_EQ(column("mTime")["./S/d.txt"], "1234");
}

TEST_F(LocalDBTest, NewLocalFolderSetUp) {
    FileInfo root = insert(item("./S", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/a", -1, TYPE_FOLDER, NOT_UPLOADED));
    insert(item("./S/a/b", -1, TYPE_FILE, NOT_UPLOADED));
    // The set-up starts from the first row of the table, so the root has to be the first one
    // inserted.
    ASSERT_EQ(root.id, 1);
    root.fileId = 500;
    root.parentId = 499;
    root.actions = RIGHT_SEE;
    // The root keeps the rights and parent it was given and becomes synced. The rows below it get
    // the rights 0xB01, which is 2817, and the root's server id 500 as their batch id.
    db->initializeLocalDB(root);
    auto actions = column("actions");
    EXPECT_EQ(actions["./S"], "1");
    EXPECT_EQ(actions["./S/a/b"], std::to_string(0xB01));
    EXPECT_EQ(column("batchId")["./S/a/b"], "500");
    auto parent = column("parentId");
    EXPECT_EQ(parent["./S"], "499");
    // The parent id goes one level down, as after the creation of any folder; "./S/a/b" has to
    // wait until "./S/a" has an id.
    EXPECT_EQ(parent["./S/a"], "500");
    EXPECT_EQ(parent["./S/a/b"], "-1");
    EXPECT_EQ(column("l_status")["./S"], "0");
    EXPECT_TRUE(poster.counters.calls.empty());
}

TEST_F(LocalDBTest, StatusByServerIdOrRowIdAndLocalChanges) {
    FileInfo a = insert(item("./S/a", 70, TYPE_FILE, SYNCED));
    insert(item("./S/a2", 70, TYPE_FILE, SYNCED));
    // The row id picks one of the two rows that share server id 70, whereas the server id in the
    // next write changes both.
    db->setStatusById(kSyncId, a.id, PARENT_MISSING);
    EXPECT_EQ(column("l_status"), (std::map<std::string, std::string>{{"./S/a", "15"}, {"./S/a2", "0"}}));
    db->setStatusByFileId(kSyncId, 70, GONE_ON_SERVER);
    EXPECT_EQ(column("l_status"), (std::map<std::string, std::string>{{"./S/a", "16"}, {"./S/a2", "16"}}));

    // The values are row id, time, size and digest. The size is also what gets posted for the
    // upload, and the status becomes 8.
    db->markModified(kSyncId, a.id, 1234, 99, "d1g");
    EXPECT_EQ(poster.counters.calls, std::vector<std::string>{"onUploadQueued 99"});
    EXPECT_EQ(column("l_status")["./S/a"], "8");
    EXPECT_EQ(column("digest")["./S/a"], "d1g");
    db->adjustParent(kSyncId, 71, "./S/a2");
    EXPECT_EQ(column("parentId")["./S/a2"], "71");
    // Both rows carry server id 70, so the table is empty afterwards.
    db->deleteByFileId(kSyncId, 70);
    EXPECT_TRUE(column("path").empty());

    db->addFailedFile(kSyncId, a, "/x/it's", 19, 0);
    std::string path;
    DBConnection::execNoError(db->handle(), "select path from failed_files", readTextColumn, &path);
    EXPECT_EQ(path, "/x/it's");
}

namespace {

// The most virtual machine steps any statement that `picks` took, while it
// watches the connection.
class StatementSteps {
public:
    StatementSteps(sqlite3* db, std::function<bool(const char* sql)> picks)
        : connection(db), chosen(std::move(picks)) {
        // SQLite keeps the pointer to this object and calls back with it, which is why the object
        // cannot be copied and why its destructor removes the callback. The connection has to
        // outlive it.
        sqlite3_trace_v2(connection, SQLITE_TRACE_PROFILE, record, this);
    }
    ~StatementSteps() { sqlite3_trace_v2(connection, 0, nullptr, nullptr); }
    StatementSteps(const StatementSteps&) = delete;
    StatementSteps& operator=(const StatementSteps&) = delete;

    int most = 0;

private:
    static int record(unsigned, void* self, void* statement, void*) {
        auto* steps = static_cast<StatementSteps*>(self);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        const char* sql = sqlite3_sql(stmt);
        if (sql != nullptr && steps->chosen(sql)) {
            // The final 0 leaves SQLite's counter as it is, so a statement that is kept and run
            // again reports the steps of all its runs together. The figure can be too high for one
            // run but never too low.
            steps->most = std::max(steps->most, sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0));
        }
        return 0;
    }

    sqlite3* connection;
    std::function<bool(const char*)> chosen;
};

struct NamedWrite {
    const char* what;
    std::function<void()> write;
};

// Each write runs a statement that `steps` watches, and none of those reads
// anything like the 3,000 rows of the other files.
void expectFewRowsRead(StatementSteps& steps, const std::vector<NamedWrite>& writes, const char* none,
                       const char* outside) {
    for (const NamedWrite& w : writes) {
        // Each write is judged by itself; the highest figure of an earlier write must not carry
        // over.
        steps.most = 0;
        w.write();
        // A write that ran no matching statement would pass the upper limit without having been
        // measured, so 0 is a failure.
        EXPECT_GT(steps.most, 0) << w.what << none;
        // A scan of the 3,000 other rows needs at least one step for each, so it cannot stay below
        // 1000.
        EXPECT_LT(steps.most, 1000) << w.what << outside;
    }
}

}  // namespace

// A write to a folder and what lies below it reads that subtree, not every row
// of the table: the folder's other rows would make each such write cost as
// much as the whole tree.
TEST_F(LocalDBTest, SubtreeWritesReadOnlyTheirSubtree) {
    insertOtherFiles();
    FileInfo folder = item("./S", -1, TYPE_FOLDER, NOT_UPLOADED);
    db->insertFile(kSyncId, folder);
    for (int i = 0; i < 3; ++i) {
        FileInfo child = item("./S/c" + std::to_string(i), -1, TYPE_FILE, NOT_UPLOADED);
        db->insertFile(kSyncId, child);
    }
    FileInfo row;
    ASSERT_TRUE(db->getFileByPath("./S", row));
    // Picks the statements on a subtree by the LIKE in their text.
    StatementSteps subtree(db->handle(), [](const char* sql) { return std::strstr(sql, " like ") != nullptr; });
    // The order of the writes matters: the rename moves the folder to "./T", so the removal after
    // it has to look the folder up there.
    expectFewRowsRead(subtree,
                      {
                          {"setStatusUnder", [&] { db->setStatusUnder(kSyncId, row, NOT_UPLOADED); }},
                          {"clearActionsUnder", [&] { db->clearActionsUnder(kSyncId, row); }},
                          {"markUploaded of a folder", [&] {
                               FileInfo created = row;
                               created.fileId = 77;
                               db->markUploaded(kSyncId, created);
                           }},
                          {"renamePath", [&] { db->renamePath(kSyncId, "./S", "./T"); }},
                          {"removeItem", [&] {
                               FileInfo moved;
                               ASSERT_TRUE(db->getFileByPath("./T", moved));
                               db->removeItem(kSyncId, moved);
                           }},
                      },
                      ": no statement on its subtree", " read rows outside its subtree");
}

// A write to the rows of one path reads those rows alone, through the path
// index, not every row of the table.
TEST_F(LocalDBTest, WritesToOnePathReadOnlyItsRows) {
    insertOtherFiles();
    for (int i = 0; i < 3; ++i) db->insertFile(kSyncId, item("./S/c" + std::to_string(i), -1, TYPE_FILE, NOT_UPLOADED));
    {
        // The LIKE is excluded because statements on a subtree may test the path as well, and
        // those are measured elsewhere. The block ends the watch before the results are read.
        StatementSteps onePath(db->handle(), [](const char* sql) {
            return std::strstr(sql, "path=?") != nullptr && std::strstr(sql, " like ") == nullptr;
        });
        // Each write has one of the three files to itself, so none of them depends on the row
        // another has changed or removed.
        expectFewRowsRead(onePath,
                          {
                              {"adjustParent", [&] { db->adjustParent(kSyncId, 5, "./S/c0"); }},
                              {"renamePath", [&] { db->renamePath(kSyncId, "./S/c1", "./S/d1"); }},
                              {"removeItem of a new file", [&] {
                                   FileInfo gone;
                                   ASSERT_TRUE(db->getFileByPath("./S/c2", gone));
                                   db->removeItem(kSyncId, gone);
                               }},
                          },
                          ": no statement on its path", " read rows of other paths");
    }
    // Few steps would also result from a write that did nothing, so the effect of each one is
    // checked too.
    auto parent = column("parentId");
    EXPECT_EQ(parent["./S/c0"], "5");
    EXPECT_EQ(parent.count("./S/d1"), 1u);
    EXPECT_EQ(parent.count("./S/c2"), 0u);
}

// The record takes the id of the row made for it, whatever rows came before.
TEST_F(LocalDBTest, AFileInsertedAndReloadedTakesTheIdOfItsRow) {
    // The rows inserted first make sure that the new row's id is not simply the first of the
    // table.
    for (int i = 0; i < 3; ++i) {
        FileInfo before = item("./a" + std::to_string(i), 60 + i, TYPE_FILE, NOT_DOWNLOADED);
        db->insertFile(kSyncId, before);
    }
    FileInfo f = item("./b", 70, TYPE_FILE, NOT_DOWNLOADED);
    db->insertAndReload(kSyncId, dir.sub("b"), f);
    FileInfo row;
    // The row is looked up separately by the record's identity, which confirms the id that the
    // insert stored in it.
    ASSERT_TRUE(db->findSameFile(f, row));
    EXPECT_EQ(f.id, row.id);
    EXPECT_EQ(row.path, "./b");
}

// The writes and lookups made for each file keep their statements prepared:
// one that failed, or that another connection's change of the rows or the
// table's columns has outdated, still serves the next call.
TEST_F(LocalDBTest, KeptStatementsServeAgainAfterAFailureAndOtherConnectionsChanges) {
    // The two rows agree in path and server id; the different status is what lets the unique
    // constraint accept both.
    FileInfo a = insert(item("./S/k", 80, TYPE_FILE, SYNCED));
    FileInfo b = insert(item("./S/k", 80, TYPE_FILE, MODIFIED_LOCALLY));
    captureStdout();
    // b's row would then equal a's in every column of the unique constraint.
    db->setStatusById(kSyncId, b.id, SYNCED);
    std::string out = capturedStdout();
    EXPECT_NE(out.find("setting the status of a row failed, 19: UNIQUE constraint failed"),
              std::string::npos)
        << out;
    // The same kept statement has to run again after its failure, which requires that it was reset
    // and took the new values.
    db->setStatusById(kSyncId, b.id, PARENT_MISSING);
    db->setStatusById(kSyncId, a.id, GONE_ON_SERVER);
    EXPECT_EQ(column("l_status")["./S/k"], "16");  // the last row of the path in the map
    FileInfo row;
    ASSERT_TRUE(db->getFileById(b.id, row));
    EXPECT_EQ(row.l_status, PARENT_MISSING);

    FileInfo c = insert(item("./S/c", 81, TYPE_FILE, NOT_DOWNLOADED, 3));
    writeFile(dir.sub("c"), "abc");
    db->markDownloaded(kSyncId, 81, dir.sub("c"), 3, "d1", false, 10);
    ASSERT_TRUE(db->getPresentFileByFileId(kSyncId, 81, row));
    EXPECT_EQ(row.l_status, DOWNLOAD_RETRY);
    int pending = 0;
    db->selectPendingItems(kSyncId, [&](const FileInfo&) { ++pending; });
    // Both rows of "./S/k" and the download to be retried are still waiting, which makes 3.
    EXPECT_EQ(pending, 3);

    // A changed row and a changed table: the added column makes SQLite prepare the kept statements
    // again, and the values read afterwards must still come from the right columns.
    rawExec(dbFile(),
            "UPDATE halvo_files SET mTime=77 where fileId=81;"
            "ALTER TABLE halvo_files ADD COLUMN later integer");
    ASSERT_TRUE(db->getPresentFileByFileId(kSyncId, 81, row));
    EXPECT_EQ(row.id, c.id);
    EXPECT_EQ(row.mTime, 77);
    EXPECT_STREQ(row.digest, "d1");
    db->markDownloaded(kSyncId, 81, dir.sub("c"), 3, "d2", true, 20);
    EXPECT_EQ(column("digest")["./S/c"], "d2");
    EXPECT_EQ(column("mTime")["./S/c"], "20");
    std::vector<std::string> walked;
    db->selectPendingItems(kSyncId, [&](const FileInfo& r) { walked.push_back(r.path); });
    // The download that was marked with true is finished, so "./S/c" drops out and the two rows of
    // "./S/k" remain.
    EXPECT_EQ(walked, (std::vector<std::string>{"./S/k", "./S/k"}));
}

// A walk whose function starts the same walk again sees all its rows in both.
TEST_F(LocalDBTest, AWalkInsideTheSameWalk) {
    insert(item("./S/p1", -1, TYPE_FILE, NOT_UPLOADED));
    insert(item("./S/p2", -1, TYPE_FILE, NOT_UPLOADED));
    std::vector<std::string> outer, inner;
    // The inner walk starts while the outer one stands on a row. If both stepped through one
    // shared statement, the inner walk would reset it and the outer one would lose its place.
    db->selectPendingItems(kSyncId, [&](const FileInfo& r) {
        outer.push_back(r.path);
        db->selectPendingItems(kSyncId, [&](const FileInfo& i) { inner.push_back(i.path); });
    });
    std::sort(outer.begin(), outer.end());
    std::sort(inner.begin(), inner.end());
    EXPECT_EQ(outer, (std::vector<std::string>{"./S/p1", "./S/p2"}));
    // The inner walk runs once for each of the two outer rows, so each path appears twice.
    EXPECT_EQ(inner, (std::vector<std::string>{"./S/p1", "./S/p1", "./S/p2", "./S/p2"}));
    EXPECT_TRUE(otherConnectionCanLockAtOnce());
}

TEST_F(LocalDBTest, FolderRowsFoundThroughTheirMarker) {
    std::string folder = dir.sub("S");
    // The folder has to exist first, since its marker is kept inside it.
    mkdirUtf8(folder);
    FileInfo f = item("./S", 90, TYPE_FOLDER, NOT_DOWNLOADED);
    db->insertAndReload(kSyncId, folder, f);
    ASSERT_NE(f.id, -1);
    FileInfo row;
    ASSERT_TRUE(db->getFileByAbsPath(folder, row));
    EXPECT_EQ(row.id, f.id);

    // This owner has the same sync id and so opens the same database file, in which the row does
    // exist. It differs in the third value alone, so the failed lookup comes from the marker not
    // being its own.
    TestOwner other{kSyncId, 345, "42_7_901", &poster};
    LocalDB otherDB(&other);
    otherDB.openDB();
    captureStdout();
    EXPECT_FALSE(otherDB.getFileByAbsPath(folder, row));
    EXPECT_NE(capturedStdout().find("getFileByAbsPath return false\n"),
              std::string::npos);
}

}  // namespace
