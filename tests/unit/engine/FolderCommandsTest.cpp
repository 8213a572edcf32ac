/*
 * Checks how the controller passes commands and path notices on to the engines in its map. Each
 * test registers engines that never run, gives the controller a command, and then looks at the map
 * or at the engines' task queues. As nothing takes tasks out, the queue lengths add up from one
 * command to the next. The controller owns the engines by raw pointer, so whatever a test leaves
 * in the map is deleted at the end.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "StatusHarness.h"
#include "TempDir.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "store/AccountDB.h"
#include "support/SqlFile.h"
#include "StorageHandlerTestAccess.h"

namespace {

// A controller with engines registered under their sync ids (not started:
// the commands only walk the map).
class FolderCommandsTest : public AccountDataTest {
protected:
    void SetUp() override { openAccount(); }

    void TearDown() override {
        // Engines that a test had removed or stopped are no longer in the map, so none is deleted
        // twice. Clearing it afterwards keeps the controller from meeting dangling pointers.
        for (auto& entry : harness.controller->_storageHandlers) delete entry.second;
        harness.controller->_storageHandlers.clear();
    }

    void add(int32_t syncId, const std::string& relRoot) {
        const std::string root = dir.path() + "/" + relRoot;
        // Makes one level only, so an outer root has to be added before a nested one: "A" before
        // "A/B".
        mkdir(root.c_str(), 0700);
        FileInfo info;
        info.fileId = 100 + syncId;
        info.actions = 3877;
        harness.controller->_storageHandlers[syncId] =
            new StorageHandler(syncId, info, root, {}, harness.controller, 0, false, 1, 0);
    }

    // The sync id of the engine a notice for path reaches; -1 for none.
    int32_t target(const std::string& path) {
        // Stays -1 when the callback is not run. The callback writes to a local by reference, so
        // the dispatch has to call it before returning.
        int32_t got = -1;
        harness.controller->dispatchToFolder(dir.path() + "/" + path, [&](StorageHandler* h) {
            got = StorageHandlerTestAccess::syncId(*h);
        });
        return got;
    }
};

TEST_F(FolderCommandsTest, ANoticeGoesToTheFirstEngineWhoseRootHoldsThePath) {
    // Added out of id order on purpose: A/B/y.txt lies in the roots of both 4 and 9 and must go to
    // 4.
    add(4, "A");
    add(2, "AB");
    add(9, "A/B");
    struct Case {
        const char* path;
        int32_t syncId;
    };
    const Case cases[] = {
        {"AB/x.txt", 2},   // not the engine of A: AB only shares its first letter
        {"A/x.txt", 4},
        {"A/B/y.txt", 4},  // nested roots: the smaller sync id first
        {"A", -1},         // the root itself lies in no root
        {"AC/x.txt", -1},
        {"a/x.txt", -1},   // byte-wise, case-sensitive
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target(c.path), c.syncId) << c.path;
    }
}

TEST_F(FolderCommandsTest, WakeUpCommandsReachTheirEngines) {
    add(1, "One");
    add(2, "Two");
    auto queued = [&](int32_t id) {
        StorageHandler& engine = *harness.controller->_storageHandlers[id];
        return StorageHandlerTestAccess::taskQueue(engine).size();
    };
    // Expected queue lengths for engines 1 and 2: 0 and 1 after this call, 1 and 2 after
    // startSync, 2 and 3 after onReconnected.
    harness.controller->resumeASync(2);
    EXPECT_EQ(queued(1), 0u);
    EXPECT_EQ(queued(2), 1u);
    harness.controller->resumeASync(3);  // no engine: nothing
    harness.controller->startSync();
    EXPECT_EQ(queued(1), 1u);
    EXPECT_EQ(queued(2), 2u);
    harness.controller->onReconnected();
    EXPECT_EQ(queued(1), 2u);
    EXPECT_EQ(queued(2), 3u);
}

TEST_F(FolderCommandsTest, RemoveAndStopDestroyOnlyTheirEngine) {
    add(1, "One");
    add(2, "Two");
    harness.controller->removeASync(1);
    harness.controller->stopASync(5);  // no engine: nothing
    EXPECT_EQ(harness.controller->_storageHandlers.count(1), 0u);
    EXPECT_EQ(harness.controller->_storageHandlers.count(2), 1u);
    harness.controller->stopASync(2);
    EXPECT_TRUE(harness.controller->_storageHandlers.empty());
}

TEST_F(FolderCommandsTest, SettingChangedReloadsAndWakesEveryEngine) {
    add(1, "One");
    // Written straight into the database, so the new interval can only become current if
    // settingChanged reads the settings again.
    rawExec(dataDir + "/db.sqlite", "INSERT INTO settings VALUES('syncTimeInterval', '0.5');");
    harness.controller->settingChanged();
    StorageHandler* h = harness.controller->_storageHandlers[1];
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h).size(), 1u);
    EXPECT_TRUE(StorageHandlerTestAccess::ruledOutStale(*h));
    EXPECT_FLOAT_EQ(currentSyncSettings()->syncTimeInterval, 0.5f);
}

}  // namespace
