/*
 * Tests AccountDB against a real SQLite file in a temporary directory. The fixture creates the
 * schema, a test seeds rows with rawExec, opens the database and compares what AccountDB returns
 * or writes. Settings are not returned but published for the whole process and read through
 * currentSyncSettings, so tests isolate them with ScopedSyncSettings.
 */
#include "store/AccountDB.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "store/StoreTestSupport.h"
#include "../support/CapturedLog.h"

namespace {

// Holds one callback's arguments so they can be checked after the query; of the root FileInfo only
// the id is kept.
struct Folder {
    int32_t syncId;
    int64_t rootFileId;
    std::string localPath;
    std::vector<int64_t> excluded;
    int64_t firstSyncTime, createTime;
    int32_t syncType;
};

class AccountDBTest : public testing::Test {
protected:
    // The account 42 and enterprise 3 set here are what the seeded folder rows must match to be
    // listed. The schema has to exist before open.
    void SetUp() override {
        dataDir = dir.path();
        userId = 42;
        enterpriseId = 3;
        rawExec(dbFile(), kAccountDBSchema);
    }
    void TearDown() override {
        // db stays null in a test that never called open.
        if (db) db->closeDB();
    }
    std::string dbFile() const { return dir.sub("db.sqlite"); }
    AccountDB& open() {
        db = std::make_unique<AccountDB>(nullptr);
        db->openDB();
        return *db;
    }
    std::vector<Folder> folders(bool byId = false, int32_t id = 0) {
        std::vector<Folder> out;
        auto fn = [&](int32_t syncId, const FileInfo& root, const std::string& localPath,
                      const std::vector<int64_t>& excluded, int64_t first, int64_t created,
                      int32_t type) {
            out.push_back({syncId, root.fileId, localPath, excluded, first, created, type});
        };
        if (byId)
            db->getSyncFolderById(id, fn);
        else
            db->getSyncFolders(fn);
        return out;
    }

    // Members are destroyed in reverse order, so db goes first and the directory holding its file
    // last.
    TempDir dir;
    ScopedSyncSettings settings{SyncSettings::Values()};
    std::unique_ptr<AccountDB> db;
};

TEST_F(AccountDBTest, LoadSettingsReadsEachKey) {
    struct Case {
        const char* rows;
        float interval;
        int32_t replace;
        std::vector<std::string> ext;
    };
    // Missing keys leave -1 and the three built-in extensions, to which the stored ones are added.
    // The list is split at semicolons, empty pieces are dropped and surrounding blanks or newlines
    // trimmed: 'doc;;xls\n' gives doc and xls, while ' .xls ' keeps its dot. The two delete
    // strategies are expected as 0 even where the table says 1.
    const Case cases[] = {
        {"", -1, -1, {"tmp", "swp", "lock"}},
        {"('syncTimeInterval', '0.5'), ('replaceStrategy', '2'), ('localDeleteStrategy', '1'), "
         "('remoteDeleteStrategy', '1'), ('extRuledOut', 'doc;;xls\n')",
         0.5f, 2, {"tmp", "swp", "lock", "doc", "xls"}},
        {"('extRuledOut', 'doc; .xls ;;pdf')", -1, -1, {"tmp", "swp", "lock", "doc", ".xls", "pdf"}},
        {"('extRuledOut', '')", -1, -1, {"tmp", "swp", "lock"}},
    };
    for (const Case& c : cases) {
        // A key that is absent keeps its previous value, so without fresh settings each row would
        // see those of the row before.
        ScopedSyncSettings fresh{SyncSettings::Values()};
        rawExec(dbFile(), "delete from settings;");
        // The first case has no rows, and an insert without any would be invalid SQL.
        if (*c.rows) rawExec(dbFile(), std::string("insert into settings values ") + c.rows);
        open().loadSettings();
        auto s = currentSyncSettings();
        EXPECT_FLOAT_EQ(s->syncTimeInterval, c.interval) << c.rows;
        EXPECT_EQ(s->replaceStrategy, c.replace) << c.rows;
        EXPECT_EQ(s->localDeleteStrategy, 0) << c.rows;
        EXPECT_EQ(s->remoteDeleteStrategy, 0) << c.rows;
        EXPECT_EQ(s->extRuledOut, c.ext) << c.rows;
        db->closeDB();
    }
}

// A reader keeps the values it took while a reload publishes new ones; a
// key that disappeared keeps its previous value.
TEST_F(AccountDBTest, ReloadPublishesWholeNewSettings) {
    rawExec(dbFile(),
            "insert into settings values ('syncTimeInterval', '5'), ('extRuledOut', 'doc')");
    open().loadSettings();
    auto before = currentSyncSettings();
    // Removes syncTimeInterval and changes extRuledOut, so one reload shows both a kept and a
    // replaced value. back() is the stored extension because the built-in ones come first.
    rawExec(dbFile(), "delete from settings; insert into settings values ('extRuledOut', 'pdf')");
    db->loadSettings();
    auto after = currentSyncSettings();
    EXPECT_EQ(before->extRuledOut.back(), "doc");
    EXPECT_EQ(after->extRuledOut.back(), "pdf");
    EXPECT_FLOAT_EQ(after->syncTimeInterval, 5);
}

TEST_F(AccountDBTest, MissingSettingsTableEndsTheProcess) {
    rawExec(dbFile(), "drop table settings");
    open();
    // EXPECT_EXIT runs the statement in a child process, so the test survives the exit and can go
    // on to the second call. The differing codes show which read ended the process.
    EXPECT_EXIT(db->loadSettings(), testing::ExitedWithCode(45), "");
    std::string sid;
    EXPECT_EXIT(db->getSessionId(sid), testing::ExitedWithCode(49), "");
}

TEST_F(AccountDBTest, SyncFoldersOfThisAccountAndEnterprise) {
    // Rows 1 to 3 are listed: a status of 0, NULL or '' counts as active. Row 4 has status 2, row
    // 5 has file id 0, row 6 belongs to another account and row 7 to another enterprise.
    rawExec(dbFile(),
            "insert into syncFolders(id, account, enterpriseId, fileId, localPath, fileInfo, "
            "exludeIds, status, firstSyncTime, createTime, syncType) values "
            "(1, '42', 3, 100, '/home/u/A', '{\"fileId\": \"100\"}', '12,34', 0, 5, 6, 1),"
            "(2, '42', 3, 200, '/home/u/B', 'not json', '', NULL, 0, 0, 0),"
            "(3, '42', 3, 300, '/home/u/C', NULL, NULL, '', 0, 0, 2),"
            "(4, '42', 3, 400, '/home/u/D', NULL, NULL, 2, 0, 0, 0),"
            "(5, '42', 3, 0, '/home/u/E', NULL, NULL, 0, 0, 0, 0),"
            "(6, '43', 3, 600, '/home/u/F', NULL, NULL, 0, 0, 0, 0),"
            "(7, '42', 4, 700, '/home/u/G', NULL, NULL, 0, 0, 0, 0)");
    open();
    // Starts after open so that only the output of the folder query is searched.
    captureStdout();
    auto got = folders();
    std::string out = capturedStdout();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].syncId, 1);
    EXPECT_EQ(got[0].rootFileId, 100);
    EXPECT_EQ(got[0].localPath, "/home/u/A");
    EXPECT_EQ(got[0].excluded, (std::vector<int64_t>{12, 34}));
    EXPECT_EQ(got[0].firstSyncTime, 5);
    EXPECT_EQ(got[0].createTime, 6);
    EXPECT_EQ(got[0].syncType, 1);
    // The root id comes from the fileInfo JSON and not from the fileId column: row 2 has file id
    // 200 but unreadable JSON, hence -1.
    EXPECT_EQ(got[1].rootFileId, -1);
    EXPECT_TRUE(got[1].excluded.empty());
    EXPECT_EQ(got[2].syncId, 3);
    EXPECT_EQ(got[2].syncType, 2);
    // The inactive folder 4 is logged but not handed on.
    size_t lines = 0;
    for (size_t at = out.find("firstSeq:"); at != std::string::npos; at = out.find("firstSeq:", at + 1))
        ++lines;
    // Rows 1 to 4 are logged, while 5 to 7 are left out before logging.
    EXPECT_EQ(lines, 4u);

    // Lookup by id still refuses the inactive folder 4 but does not filter by account: folder 6
    // belongs to 43 and is found.
    EXPECT_EQ(folders(true, 4).size(), 0u);
    EXPECT_EQ(folders(true, 6).size(), 1u);
}

TEST_F(AccountDBTest, FolderWritesAndTimes) {
    rawExec(dbFile(), "insert into syncFolders(id, account, enterpriseId, fileId) values (9, '42', 3, 0);"
                      "insert into settings values ('sessionId', 'sid-1');"
                      "insert into user values (5, 'a'), (8, 'b')");
    open();
    FileInfo root;
    root.fileId = 901;
    // Both kinds of quote, since this name has to survive storage in a text column and inside
    // JSON.
    root.fileName = "it's \"mine\"";
    root.ctime = 123000;
    db->updateSyncFolder(9, 901, root, true);
    std::string name, json;
    // Reads the columns directly, so the check does not rest on AccountDB's own reading.
    DBConnection::execNoError(db->handle(), "select name from syncFolders where id=9", readTextColumn, &name);
    DBConnection::execNoError(db->handle(), "select fileInfo from syncFolders where id=9", readTextColumn, &json);
    EXPECT_EQ(name, root.fileName);
    EXPECT_EQ(json, root.toJson());
    // After the update the last sync time equals root.ctime.
    EXPECT_EQ(db->getLastSyncTime(9), 123000);

    // Two different values, so a write to the wrong column would show. Folder 10 does not exist
    // and reads as 0.
    db->setLastParseTime(9, 77);
    db->setFirstSyncTime(9, 66);
    EXPECT_EQ(db->getLastParseTime(9), 77);
    EXPECT_EQ(db->getLastParseTime(10), 0);
    db->setLastSyncTime(9, 55);
    EXPECT_EQ(db->getLastSyncTime(9), 55);

    // Starts with another value to prove that the stored id replaces it.
    std::string sid = "old";
    db->getSessionId(sid);
    EXPECT_EQ(sid, "sid-1");
    // Of the two users 5 and 8 the second is returned; an empty table gives 0.
    EXPECT_EQ(db->getUserId(), 8);
    rawExec(dbFile(), "delete from user");
    EXPECT_EQ(db->getUserId(), 0);
}

}  // namespace
