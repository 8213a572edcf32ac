// How a folder database lives on disk: its journal mode, what a clean close
// leaves, who may read it, and how it is moved aside as a whole.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "store/AccountDB.h"
#include "store/FolderDatabaseFiles.h"
#include "store/LocalDB.h"
#include "store/StoreTestSupport.h"
#include "../support/CapturedLog.h"

namespace {

constexpr int32_t kSyncId = 7;

std::string pragmaText(sqlite3* db, const char* pragma) {
    std::string value;
    DBConnection::execNoError(db, pragma, readTextColumn, &value);
    return value;
}

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class FolderDatabaseTest : public testing::Test {
protected:
    void SetUp() override {
        dataDir = dir.path();
        markerFileName = ".halvomark";
    }
    std::string dbFile() const { return dir.sub("data7.sqlite"); }
    std::unique_ptr<LocalDB> open() {
        auto db = std::make_unique<LocalDB>(&owner);
        db->createTables(true);
        return db;
    }
    void insertRows(LocalDB& db, int n) {
        for (int i = 0; i < n; ++i) {
            FileInfo f;
            f.path = "./S/f" + std::to_string(i);
            f.fileName = "f" + std::to_string(i);
            f.fileId = 100 + i;
            f.type = TYPE_FILE;
            f.l_status = SYNCED;
            db.insertFile(kSyncId, f);
        }
    }

    TempDir dir;
    ScopedSyncSettings settings{SyncSettings::Values()};
    TestOwner owner{kSyncId, 345, "42_7_900", nullptr};
};

// Readers of a folder database never wait for its writer, and a commit costs
// no flush of its own; the desktop application's database keeps its mode.
TEST_F(FolderDatabaseTest, FolderDatabasesUseWriteAheadLoggingAndTheAccountDatabaseDoesNot) {
    auto db = open();
    EXPECT_EQ(pragmaText(db->handle(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragmaText(db->handle(), "PRAGMA synchronous"), "1");
    LocalDB second(&owner);
    second.openDB();
    EXPECT_EQ(pragmaText(second.handle(), "PRAGMA synchronous"), "1");

    rawExec(dir.sub("db.sqlite"), kAccountDBSchema);
    AccountDB account(nullptr);
    account.openDB();
    EXPECT_EQ(pragmaText(account.handle(), "PRAGMA journal_mode"), "delete");
    account.closeDB();
}

// Each transfer commits on its own; the log is folded into the file beside
// the writes and starts again, and however fast the writes come it stays
// within the limit while another connection reads.
TEST_F(FolderDatabaseTest, TheLogStaysBoundedWhileEveryWriteCommitsOnItsOwn) {
    auto db = open();
    LocalDB second(&owner);
    second.openDB();
    const long long page = std::stoll(pragmaText(db->handle(), "PRAGMA page_size"));
    db->beginT();
    insertRows(*db, 2000);
    db->endT();
    off_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        // Another connection reads meanwhile.
        if (i % 1000 == 0) {
            EXPECT_EQ(pragmaText(second.handle(), "select count(*) from halvo_files"), "2000");
        }
        db->setStatusById(kSyncId, 1 + i % 2000, i % 2 == 0 ? MODIFIED_LOCALLY : SYNCED);
        struct stat st;
        if (::stat((dbFile() + "-wal").c_str(), &st) == 0) largest = std::max(largest, st.st_size);
    }
    // 24 bytes of frame header beside each page, and a few frames of the
    // commit that crosses the limit. The writes made more pages than that.
    EXPECT_GT(largest, 1000 * page);
    EXPECT_LE(largest, (16000 + 50) * (page + 24) + 32);
    EXPECT_EQ(pragmaText(db->handle(), "select count(*) from halvo_files where l_status=0"), "1000");
}

// While the connection stays open, what it committed reaches the database
// file itself once the log has grown past the pages that start a pass, far
// below the limit where the writer would fold it in. Only a pass writes
// pages into the file, so the file grows to hold the rows. The file alone is
// not looked into: a pass that could fold in only part of the log leaves a
// file that is whole only with its log, as SQLite keeps it.
TEST_F(FolderDatabaseTest, TheLogIsFoldedIntoTheFileWhileTheConnectionStaysOpen) {
    auto db = open();
    db->beginT();
    insertRows(*db, 2000);
    db->endT();
    const long long page = std::stoll(pragmaText(db->handle(), "PRAGMA page_size"));
    const long long rowPages = std::stoll(pragmaText(db->handle(), "PRAGMA page_count"));
    // The rows are still in the log alone: far fewer pages than start a pass.
    const long long before = static_cast<long long>(std::filesystem::file_size(dbFile()));
    ASSERT_LT(before, rowPages * page / 2);
    // Each commit on its own: well past the pages that start a pass, well
    // short of the limit.
    for (int i = 0; i < 3000; ++i) db->setStatusById(kSyncId, 1 + i % 2000, i < 2000 ? MODIFIED_LOCALLY : 3);
    long long now = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        now = static_cast<long long>(std::filesystem::file_size(dbFile()));
        if (now >= before + rowPages * page / 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(now, before + rowPages * page / 2) << "the file has " << now / page << " of " << rowPages << " pages";
}

// A stopped engine leaves one whole file, even while another program still
// has the database open and SQLite would keep the log for it.
TEST_F(FolderDatabaseTest, ACleanCloseLeavesEverythingInTheMainFile) {
    sqlite3* other = nullptr;
    {
        auto db = open();
        ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
        EXPECT_EQ(pragmaText(other, "select count(*) from halvo_files"), "0");
        insertRows(*db, 20);
    }
    const std::string copy = dir.sub("copy.sqlite");
    std::filesystem::copy_file(dbFile(), copy);
    sqlite3* alone = nullptr;
    ASSERT_EQ(sqlite3_open(copy.c_str(), &alone), SQLITE_OK);
    EXPECT_EQ(pragmaText(alone, "select count(*) from halvo_files"), "20");
    sqlite3_close(alone);
    struct stat st;
    if (::stat((dbFile() + "-wal").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_size, 0);
    }
    sqlite3_close(other);
    std::filesystem::remove(copy);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"data7.sqlite"});
}

// The folder database holds every synchronised name and digest: only its
// owner may read it, whatever the umask, and so may its log and index files.
TEST_F(FolderDatabaseTest, FolderDatabasesAndTheirLogsAreTheOwnersOnly) {
    const mode_t saved = ::umask(022);
    {
        auto db = open();
        insertRows(*db, 3);
        EXPECT_EQ(modeOf(dbFile()), 0600u);
        EXPECT_EQ(modeOf(dbFile() + "-wal"), 0600u);
        EXPECT_EQ(modeOf(dbFile() + "-shm"), 0600u);
    }
    // One an earlier version left readable by everyone is closed up too.
    ::chmod(dbFile().c_str(), 0644);
    {
        auto db = open();
        EXPECT_EQ(modeOf(dbFile()), 0600u);
        EXPECT_EQ(modeOf(dbFile() + "-wal"), 0600u);
    }
    ::umask(saved);
}

TEST_F(FolderDatabaseTest, TheFolderDatabaseOfASyncIdLiesInTheDataDirectory) {
    EXPECT_EQ(folderDatabasePath(kSyncId), dbFile());
    EXPECT_EQ(LocalDB(&owner).path(), dbFile());
}

// The file goes aside with its log and index files under one new name, so
// that SQLite would open them together again, and nothing is replaced.
TEST_F(FolderDatabaseTest, MovingAsideTakesTheLogAndIndexFilesAlong) {
    struct Case {
        const char* what;
        std::vector<std::string> companions;
    };
    const Case cases[] = {
        {"alone", {}},
        {"with its log", {"-wal"}},
        {"with its log and index", {"-wal", "-shm"}},
    };
    const std::regex aside(R"(data7\.sqlite\.corrupt-\d{8}-\d{6}(-\d+)?)");
    for (const Case& c : cases) {
        TempDir d;
        const std::string db = d.sub("data7.sqlite");
        writeFile(db, "main");
        for (const std::string& s : c.companions) writeFile(db + s, "companion" + s);
        std::string movedTo;
        ASSERT_TRUE(moveFolderDatabaseAside(db, "corrupt", &movedTo)) << c.what;
        const std::string name = std::filesystem::path(movedTo).filename();
        EXPECT_TRUE(std::regex_match(name, aside)) << c.what << ": " << name;
        std::vector<std::string> expected = {name};
        for (const std::string& s : c.companions) expected.push_back(name + s);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names(d.path()), expected) << c.what;
        EXPECT_EQ(readFile(movedTo), "main");
        for (const std::string& s : c.companions) EXPECT_EQ(readFile(movedTo + s), "companion" + s);
    }

    // Twice within one second: the second gets a name of its own.
    TempDir d;
    const std::string db = d.sub("data7.sqlite");
    std::vector<std::string> moved;
    for (const char* content : {"first", "second", "third"}) {
        writeFile(db, content);
        std::string movedTo;
        ASSERT_TRUE(moveFolderDatabaseAside(db, "corrupt", &movedTo));
        moved.push_back(movedTo);
    }
    EXPECT_EQ(readFile(moved[0]), "first");
    EXPECT_EQ(readFile(moved[1]), "second");
    EXPECT_EQ(readFile(moved[2]), "third");
    EXPECT_EQ(names(d.path()).size(), 3u);

    // Nothing there: nothing to do, and nothing reported as moved.
    std::string movedTo = "unchanged";
    EXPECT_FALSE(moveFolderDatabaseAside(d.sub("data9.sqlite"), "corrupt", &movedTo));
    EXPECT_EQ(movedTo, "unchanged");
}

// The log never stays behind for a new database of the old name to replay:
// when it cannot go, the file stays too. Here the log's new name would be
// longer than a name may be, while the file's still fits.
TEST_F(FolderDatabaseTest, WhenTheLogCannotGoTheFileStays) {
    const std::string db = dir.sub(std::string(230, 'd'));
    writeFile(db, "main");
    writeFile(db + "-wal", "log");
    std::string movedTo = "unchanged";
    EXPECT_FALSE(moveFolderDatabaseAside(db, "corrupt", &movedTo));
    EXPECT_EQ(movedTo, "unchanged");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{std::string(230, 'd'), std::string(230, 'd') + "-wal"}));
}

// A write that found the database locked by another writer for too long is
// reported as busy; reads go on from the last commit meanwhile.
TEST_F(FolderDatabaseTest, AWriteThatFindsTheDatabaseLockedIsReportedBusy) {
    auto db = open();
    FileInfo f;
    f.path = "./S/new.txt";
    f.fileName = "new.txt";
    f.type = TYPE_FILE;
    f.l_status = NOT_UPLOADED;
    f.currentVersionSize = 5;
    db->insertFile(kSyncId, f);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin immediate; update halvo_files set mark=1;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // The test does not wait the two minutes out.
    sqlite3_busy_timeout(db->handle(), 50);
    captureStdout();
    db->setStatusById(kSyncId, 1, SYNCED);
    const std::string out = capturedStdout();
    EXPECT_NE(out.find("setting the status of a row failed, the database is busy, 5: database is locked"),
              std::string::npos)
        << out;
    EXPECT_EQ(db->countFilesToUpload(kSyncId), 1);
    EXPECT_EQ(db->sumBytesToUpload(kSyncId), 5);
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

}  // namespace
