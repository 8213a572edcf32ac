// A folder engine that finds its database damaged at its start: it says so
// once, starts from an empty database, and its first scan does not take the
// markers left by the lost database for the rows of the new one.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LocalEngineHarness.h"
#include "store/StoreTestSupport.h"
#include "StorageHandlerTestAccess.h"

namespace {

void garbleHeader(const std::string& dbFile) {
    FILE* f = std::fopen(dbFile.c_str(), "r+b");
    const std::string garbage(100, 'x');
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
}

TEST(RebuiltDatabase, TheFirstScanTrustsNoMarkerOfTheLostDatabase) {
    LocalEngine h;
    h.folder("docs");
    h.write("docs/a.txt", "a");
    h.folder("mine");
    h.write("mine/m.txt", "m");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    h.markAllSynced();
    const int64_t oldMineId = h.markerId(h.at("mine"));
    ASSERT_GT(oldMineId, 1);

    delete h.engine;
    h.engine = nullptr;
    garbleHeader(h.dbFile());
    h.engine = new StorageHandler(kSyncId, h.rootInfo, h.root, {}, h.controller, 0, false, 900, 0);
    StorageHandlerTestAccess::syncIntervalSec(*h.engine) = 300;

    const auto alerts = h.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].param("text"),
              h.root + ": the local sync database was damaged and has been rebuilt.");
    EXPECT_EQ(alerts[0].param("action"), "");
    EXPECT_EQ(alerts[0].param("taskId"), "7");
    EXPECT_EQ(h.rows().size(), 1u);  // the root's row alone

    // What the full fetch leaves: the server's items, whose new row ids
    // need not be their old ones; "mine" never reached the server, so its
    // marker still names its old id, now a file's row.
    h.sql("insert into halvo_files(id, syncId, fileId, type, l_status, r_status, parentId, path, "
          "actions, fileName) values (" + std::to_string(oldMineId) +
          ", 7, 3001, 1, 1, 0, 3000, './Project/docs/a.txt', 3877, 'a.txt'), (" +
          std::to_string(oldMineId + 100) +
          ", 7, 3000, 2, 0, 0, 100, './Project/docs', 3877, 'docs')");
    StorageHandlerTestAccess::taskDB(*h.engine)->resetHiddenFile(h.at("docs"),
                                                                 h.record("./Project/docs"));

    StorageHandlerTestAccess::checkLocal_FS(*h.engine);

    const Row a = h.row("./Project/docs/a.txt");
    EXPECT_EQ(a.id, oldMineId);
    EXPECT_EQ(a.lStatus, NOT_DOWNLOADED);
    EXPECT_EQ(h.row("./Project/mine").lStatus, NOT_UPLOADED);
    EXPECT_EQ(h.row("./Project/mine/m.txt").lStatus, NOT_UPLOADED);
    EXPECT_NE(h.markerId(h.at("mine")), oldMineId);
    EXPECT_EQ(h.markerId(h.at("mine")), h.row("./Project/mine").id);
}

}  // namespace
