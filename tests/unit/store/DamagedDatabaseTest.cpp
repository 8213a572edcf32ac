// A folder database that SQLite finds damaged when it is opened is moved
// aside whole and made again, so that the folder starts from nothing rather
// than stopping the process at every start.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "store/LocalDB.h"
#include "store/StoreTestSupport.h"
#include "../support/CapturedLog.h"

namespace {

constexpr int32_t kSyncId = 7;

void overwrite(const std::string& path, size_t offset, size_t length, char with) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    const std::string bytes(length, with);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

class DamagedDatabaseTest : public testing::Test {
protected:
    void SetUp() override {
        dataDir = dir.path();
        markerFileName = ".halvomark";
    }
    std::string dbFile() const { return dir.sub("data7.sqlite"); }

    // A folder database as a synced folder leaves it, closed.
    void syncedDatabase() {
        LocalDB db(&owner);
        db.createTables(true);
        for (int i = 0; i < 40; ++i) {
            FileInfo f;
            f.path = "./S/file-with-a-long-name-" + std::to_string(i);
            f.fileName = f.path.substr(4);
            f.fileId = 100 + i;
            f.type = TYPE_FILE;
            f.l_status = SYNCED;
            db.insertFile(kSyncId, f);
        }
    }

    std::vector<std::string> asideFiles() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename();
            if (name.rfind("data7.sqlite.corrupt-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    TempDir dir;
    ScopedSyncSettings settings{SyncSettings::Values()};
    TestOwner owner{kSyncId, 345, "42_7_900", nullptr};
};

TEST_F(DamagedDatabaseTest, ADamagedDatabaseIsMovedAsideAndMadeAgain) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& f) {
             std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2 + 100);
         }},
        {"garbage in the header", [](const std::string& f) { overwrite(f, 0, 100, 'x'); }},
        // The second page holds the rows of the folder's items.
        {"a garbled page", [](const std::string& f) { overwrite(f, 4096, 4096, '\x5a'); }},
        {"no database at all", [](const std::string& f) {
             writeFile(f, std::string(4096, 'x'));
         }},
    };
    for (const Case& c : cases) {
        syncedDatabase();
        c.damage(dbFile());
        const std::string damaged = readFile(dbFile());

        captureStdout();
        LocalDB db(&owner);
        db.createTables(true);
        const std::string out = capturedStdout();

        EXPECT_TRUE(db.rebuiltFromDamage()) << c.what;
        EXPECT_NE(out.find("the local sync database " + dbFile() + " is damaged"), std::string::npos)
            << c.what << "\n" << out;
        const auto aside = asideFiles();
        ASSERT_EQ(aside.size(), 1u) << c.what;
        EXPECT_EQ(readFile(dir.sub(aside[0])), damaged) << c.what;
        // A new, empty, working database in its place.
        EXPECT_EQ(db.countFilesToUpload(kSyncId), 0) << c.what;
        FileInfo f;
        f.path = "./S/new";
        f.fileName = "new";
        f.type = TYPE_FILE;
        f.l_status = NOT_UPLOADED;
        db.insertFile(kSyncId, f);
        EXPECT_EQ(db.countFilesToUpload(kSyncId), 1) << c.what;
        struct stat st;
        ASSERT_EQ(::stat(dbFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        std::filesystem::remove(dir.sub(aside[0]));
    }
}

TEST_F(DamagedDatabaseTest, AWholeDatabaseIsKeptAsItIs) {
    syncedDatabase();
    LocalDB db(&owner);
    db.createTables(true);
    EXPECT_FALSE(db.rebuiltFromDamage());
    EXPECT_TRUE(asideFiles().empty());
    FileInfo row;
    EXPECT_TRUE(db.getFileByFileId(kSyncId, 100, row));
}

// Only what SQLite calls damaged is moved aside: a database that cannot be
// opened at all still ends the process as before.
TEST_F(DamagedDatabaseTest, OtherOpenFailuresKeepTheirExits) {
    ASSERT_EQ(::mkdir(dbFile().c_str(), 0700), 0);
    LocalDB db(&owner);
    EXPECT_EXIT(db.createTables(true), testing::ExitedWithCode(5), "");
    EXPECT_TRUE(asideFiles().empty());
}

}  // namespace
