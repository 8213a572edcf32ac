#include "engine/StorageHandler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "StatusHarness.h"
#include "TempDir.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "engine/SyncController.h"
#include "store/AccountDB.h"
#include "store/LocalDB.h"
#include "support/SqlFile.h"
#include "StorageHandlerTestAccess.h"

namespace {

// A data directory with its account database and trash, a local root, and
// a controller whose status texts go to a recording endpoint. The engine is
// offline: its task thread only posts its status.
class LifecycleTest : public AccountDataTest {
protected:
    void SetUp() override {
        localRoot = dir.path() + "/local/Root";
        mkdir((dir.path() + "/local").c_str(), 0700);
        mkdir(localRoot.c_str(), 0700);
        userId = 42;
        openAccount("INSERT INTO syncFolders(id, lastParseTime, lastSyncTime) VALUES(7, 0, 0);");
        root.fileId = 5000;
        root.fileName = "Root";
        root.type = TYPE_FOLDER;
        root.actions = 3877;
    }

    StorageHandler* make(int64_t firstSyncTime = 0, bool initRoot = false, int32_t syncType = 0) {
        return new StorageHandler(7, root, localRoot, {11, 12}, harness.controller, firstSyncTime,
                                  initRoot, 900, syncType);
    }

    std::string localRoot;
    FileInfo root;
};

TEST(SyncIntervalTest, MinutesBecomeWholeSeconds) {
    struct Case {
        float minutes;
        int32_t seconds;
    };
    const Case cases[] = {
        {0.5f, 30},  {0.0f, 0},     {-1.0f, -60},  {5.0f, 300},    {1440.0f, 86400},
        {1441.0f, -60},  // longer than a day: a broken setting, taken as unset
        {std::numeric_limits<float>::quiet_NaN(), -60},
        {std::numeric_limits<float>::infinity(), -60},
        {0.0166f, 0},  // truncated toward zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StorageHandlerTestAccess::syncIntervalFromMinutes(c.minutes), c.seconds)
            << c.minutes;
    }
}

TEST_F(LifecycleTest, ConstructionDerivesItsMembers) {
    StorageHandler* h = make(0);
    EXPECT_EQ(StorageHandlerTestAccess::uniqueId(*h), "42_7_900");
    EXPECT_EQ(h->ownerUniqueId(), "42_7_900");
    EXPECT_EQ(StorageHandlerTestAccess::rootParentDir(*h), dir.path() + "/local");
    EXPECT_EQ(StorageHandlerTestAccess::firstSyncTime(*h), -1);
    EXPECT_EQ(StorageHandlerTestAccess::trashDir(*h), dataDir + "/trash/7");
    struct stat st;
    EXPECT_EQ(stat(StorageHandlerTestAccess::trashDir(*h).c_str(), &st), 0);
    EXPECT_EQ(StorageHandlerTestAccess::excludeIds(*h), (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(h->ownerRootFileId(), 5000);
    EXPECT_FALSE(StorageHandlerTestAccess::needReparse(*h));
    EXPECT_EQ(StorageHandlerTestAccess::interval(*h), -1);
    EXPECT_EQ(StorageHandlerTestAccess::serverSequence(*h), -1);
    // The sync folder has a row of its own, which its marker names.
    FileInfo row;
    EXPECT_TRUE(StorageHandlerTestAccess::mainDB(*h)->getFileByFileId(7, 5000, row));
    EXPECT_EQ(row.path, "./Root");
    EXPECT_EQ(row.l_status, SYNCED);
    EXPECT_EQ(stat((localRoot + "/.marker").c_str(), &st), 0);
    delete h;

    // An existing trash folder is used as it is; another first sync time is kept.
    std::ofstream(dataDir + "/trash/7/kept") << "x";
    h = make(123);
    EXPECT_EQ(StorageHandlerTestAccess::firstSyncTime(*h), 123);
    EXPECT_EQ(stat((dataDir + "/trash/7/kept").c_str(), &st), 0);
    delete h;
}

TEST_F(LifecycleTest, RootInitialisationWritesTheRootRowAndItsMarkerAndAsksForAScan) {
    StorageHandler* h = make(0, true);
    EXPECT_EQ(StorageHandlerTestAccess::rootInfo(*h).id, 1);
    EXPECT_TRUE(StorageHandlerTestAccess::needReparse(*h));
    FileInfo row;
    EXPECT_TRUE(StorageHandlerTestAccess::mainDB(*h)->getFileById(1, row));
    EXPECT_EQ(row.fileId, 5000);
    struct stat st;
    EXPECT_EQ(stat((localRoot + "/.marker").c_str(), &st), 0);
    delete h;
}

TEST_F(LifecycleTest, MissingTrashDirectoryEndsTheProcess) {
    // The engine starts threads before it dies: the child runs the test
    // afresh instead of going on from a fork of a threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rmdir((dataDir + "/trash").c_str());
    EXPECT_EXIT(make(), testing::ExitedWithCode(43), "");
}

TEST_F(LifecycleTest, WakeUpsAreQueuedOnlyWhenAsked) {
    StorageHandler* h = make();
    h->pushWakeUp();
    h->pushWakeUp();
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h).size(), 2u);
    StorageHandlerTestAccess::syncIntervalSec(*h) = 300;
    StorageHandlerTestAccess::wakeUpIfImmediate(*h);
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h).size(), 2u);
    StorageHandlerTestAccess::syncIntervalSec(*h) = 0;
    StorageHandlerTestAccess::wakeUpIfImmediate(*h);
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h).size(), 3u);
    for (const SyncOperation& op : StorageHandlerTestAccess::taskQueue(*h).list) {
        EXPECT_EQ(op.type, OP_WAKE_UP);
    }
    delete h;
}

TEST_F(LifecycleTest, StartedEngineRegistersItsStatusAndStopsAtOnceWhenDestroyed) {
    StorageHandler* h = make();
    h->start(false);
    bool found = false;
    harness.controller->withSyncStatus(7, [&](StatusCounters*) { found = true; });
    EXPECT_TRUE(found);
    // Offline, the task thread waits on the queue for the base time (20 s);
    // the destructor's wake-up ends that wait.
    delete h;
    // The status stays, with syncing cleared.
    found = false;
    harness.controller->withSyncStatus(7, [&](StatusCounters*) { found = true; });
    EXPECT_TRUE(found);
}

TEST_F(LifecycleTest, DestructorWaitsForRequestsThatHoldTheEngine) {
    StorageHandler* h = make();
    StorageHandler::RequestHold hold = StorageHandlerTestAccess::holdForRequest(*h);
    std::atomic<bool> released{false};
    std::thread reply([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
        hold.reset();
    });
    delete h;
    EXPECT_TRUE(released);
    reply.join();
}

}  // namespace
