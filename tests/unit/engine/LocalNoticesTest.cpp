#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LocalEngineHarness.h"
#include "support/WaitUntil.h"
#include "StorageHandlerTestAccess.h"

namespace {

constexpr time_t kEarlier = 1600000000;
constexpr time_t kLater = 1700000000;

class LocalNoticesTest : public testing::Test {
protected:
    // A synced file and folder to report changes against.
    void SetUp() override {
        h.folder("docs");
        h.write("docs/f.txt", "old");
        h.setMTime("docs/f.txt", kEarlier);
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        h.markAllSynced();
    }
    LocalEngine h;
};

TEST_F(LocalNoticesTest, ANewFileGetsOneRowAndNoParseThread) {
    h.write("docs/new.txt", "n");
    h.engine->createAnItem(h.at("docs/new.txt"));
    Row r = h.row("./Project/docs/new.txt");
    EXPECT_EQ(r.lStatus, NOT_UPLOADED);
    EXPECT_EQ(r.parentId, h.row("./Project/docs").fileId);
    EXPECT_TRUE(StorageHandlerTestAccess::parseThreads(*h.engine).empty());
    EXPECT_GT(h.controller->_accountDB->getLastParseTime(kSyncId), 0);
}

TEST_F(LocalNoticesTest, ANewFolderIsRecordedAndItsParseThreadAddsWhatArrivesLater) {
    // Rounds are timed in whole seconds, so a round of 1 s may come at once;
    // 3 s keeps the first one well after the late file below is written,
    // even on a loaded machine.
    StorageHandlerTestAccess::setParseRoundSeconds(*h.engine, 3);
    h.folder("docs/tree");
    for (const char* f : {"docs/tree/1.txt", "docs/tree/2.txt", "docs/tree/3.txt"}) h.write(f);
    h.engine->createAnItem(h.at("docs/tree"));
    EXPECT_EQ(h.rows().size(), 3u + 4u);
    ASSERT_EQ(StorageHandlerTestAccess::parseThreads(*h.engine).count(h.at("docs/tree")), 1u);

    // A notice below the folder is left to its thread.
    h.write("docs/tree/late.txt");
    h.engine->createAnItem(h.at("docs/tree/late.txt"));
    EXPECT_TRUE(waitUntil([&] { return h.row("./Project/docs/tree/late.txt").id != -1; }));
    EXPECT_EQ(h.row("./Project/docs/tree/late.txt").lStatus, NOT_UPLOADED);

    // After a round that finds nothing the thread ends, and the next notice
    // joins it.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(StorageHandlerTestAccess::finishedMutex(*h.engine));
        return StorageHandlerTestAccess::finishedPath(*h.engine).count(h.at("docs/tree")) == 1;
    }));
    h.write("docs/other.txt");
    h.engine->createAnItem(h.at("docs/other.txt"));
    EXPECT_TRUE(StorageHandlerTestAccess::parseThreads(*h.engine).empty());
    EXPECT_EQ(h.row("./Project/docs/other.txt").lStatus, NOT_UPLOADED);
}

TEST_F(LocalNoticesTest, ChangedFiles) {
    // A known file with new content, reported as created or as changed.
    h.write("docs/f.txt", "new");
    h.setMTime("docs/f.txt", kLater);
    h.engine->createAnItem(h.at("docs/f.txt"));
    EXPECT_EQ(h.row("./Project/docs/f.txt").lStatus, MODIFIED_LOCALLY);

    h.sql("update halvo_files set l_status=0, mTime=1, digest='stale' where path='./Project/docs/f.txt'");
    StorageHandlerTestAccess::syncIntervalSec(*h.engine) = 0;
    h.engine->newVersion(h.at("docs/f.txt"));
    EXPECT_EQ(h.row("./Project/docs/f.txt").lStatus, MODIFIED_LOCALLY);
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h.engine).size(), 1u);

    // A row waiting for its upload stays as it is.
    h.sql("update halvo_files set l_status=3, mTime=1 where path='./Project/docs/f.txt'");
    h.engine->newVersion(h.at("docs/f.txt"));
    EXPECT_EQ(h.row("./Project/docs/f.txt").lStatus, NOT_UPLOADED);

    // Without the new-version right: reported, nothing written.
    h.sql("update halvo_files set l_status=0, mTime=1, digest='stale', actions=" +
          std::to_string(kAllRights & ~0x800) + " where path='./Project/docs/f.txt'");
    h.engine->newVersion(h.at("docs/f.txt"));
    EXPECT_EQ(h.row("./Project/docs/f.txt").lStatus, SYNCED);

    // Unknown to the database: taken as new.
    h.write("docs/g.txt");
    h.engine->newVersion(h.at("docs/g.txt"));
    EXPECT_EQ(h.row("./Project/docs/g.txt").lStatus, NOT_UPLOADED);
    EXPECT_EQ(h.reportedErrors(), std::vector<std::string>{"CANT_NEWVERSION"});
}

TEST_F(LocalNoticesTest, RealTimeModeWakesTheTaskThreadEvenWhenNothingIsWritten) {
    StorageHandlerTestAccess::syncIntervalSec(*h.engine) = 0;
    h.engine->createAnItem(h.at("docs/f.txt"));
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h.engine).size(), 1u);
    StorageHandlerTestAccess::syncIntervalSec(*h.engine) = 300;
    h.engine->createAnItem(h.at("docs/f.txt"));
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h.engine).size(), 1u);
}

TEST_F(LocalNoticesTest, MissingRightsAreReported) {
    h.sql("update halvo_files set actions=" + std::to_string(kAllRights & ~(0x4 | 0x400)) +
          " where path='./Project/docs'");
    h.write("docs/new.txt");
    h.folder("docs/sub");
    h.engine->createAnItem(h.at("docs/new.txt"));
    h.engine->createAnItem(h.at("docs/sub"));
    EXPECT_EQ(h.row("./Project/docs/new.txt").id, -1);
    EXPECT_EQ(h.row("./Project/docs/sub").id, -1);
    EXPECT_EQ(h.reportedErrors(), (std::vector<std::string>{"CANT_UPLOAD", "CANT_CREATE_FOLDER"}));
}

TEST_F(LocalNoticesTest, ARemovedItemDoesNotBlockANewOneAtItsPath) {
    h.sql("update halvo_files set l_status=4, r_status=1 where path='./Project/docs/f.txt'");
    h.write("docs/f.txt", "again");
    h.engine->createAnItem(h.at("docs/f.txt"));
    EXPECT_EQ(h.count("path='./Project/docs/f.txt'"), 2);
    EXPECT_EQ(h.count("path='./Project/docs/f.txt' and l_status=3 and fileId=-1"), 1);
}

TEST_F(LocalNoticesTest, NoticesThatChangeNothing) {
    h.folder("plain");                // no marker: unknown to the database
    h.write("plain/a.txt");
    h.folder("docs/.hidden");
    h.write("docs/.hidden/h.txt");
    h.write("docs/n.txt");
    // A link to a known folder: nothing behind it is taken in.
    ASSERT_EQ(symlink(h.at("docs").c_str(), h.at("docs-link").c_str()), 0);

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a parent step", h.at("docs/../docs/n.txt")},
        {"a current-folder step", h.at("docs/./n.txt")},
        {"an empty component", h.at("docs//n.txt")},
        {"a NUL byte", h.at("docs/n.txt") + std::string(1, '\0') + "x"},
        {"inside a hidden folder", h.at("docs/.hidden/h.txt")},
        {"a hidden item", h.at("docs/.hidden")},
        {"behind a link", h.at("docs-link/n.txt")},
        {"the link itself", h.at("docs-link")},
        {"a missing item", h.at("docs/missing.txt")},
    };
    const size_t before = h.rows().size();
    for (const Case& c : cases) {
        h.engine->createAnItem(c.path);
        h.engine->newVersion(c.path);
        EXPECT_EQ(h.rows().size(), before) << c.what;
    }
    EXPECT_FALSE(StorageHandlerTestAccess::needReparse(*h.engine));

    // A folder the database does not know: left to a full scan.
    h.engine->createAnItem(h.at("plain/a.txt"));
    EXPECT_EQ(h.rows().size(), before);
    EXPECT_TRUE(StorageHandlerTestAccess::needReparse(*h.engine));

    // While a scan runs a notice waits for its end; while the engine goes,
    // notices are dropped.
    StorageHandlerTestAccess::parsingLocal(*h.engine) = true;
    h.engine->createAnItem(h.at("docs/n.txt"));
    StorageHandlerTestAccess::parsingLocal(*h.engine) = false;
    StorageHandlerTestAccess::quitting(*h.engine) = true;
    h.engine->createAnItem(h.at("docs/n.txt"));
    StorageHandlerTestAccess::quitting(*h.engine) = false;
    EXPECT_EQ(h.rows().size(), before);
    EXPECT_TRUE(h.reportedErrors().empty());
}

}  // namespace
