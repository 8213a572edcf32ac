/*
 * Runs a scan with a callback at the end of its walk, in which the test changes files and reports
 * the changes through the engine's own notice methods. Nothing may reach the rows during the
 * callback. Once checkLocal_FS returns, the rows must show the outcome of the reported changes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"

namespace {

constexpr time_t kEarlier = 1600000000;
constexpr time_t kLater = 1700000000;

// Changes made, and reported, after the scan's walk has passed their place
// are taken up when the scan ends, in the order they were reported.
TEST(NoticesDuringScan, NoticesThatComeWhileAScanRunsAreTakenUpAfterIt) {
    LocalEngine h;
    h.folder("docs");
    for (const char* f : {"docs/edit.txt", "docs/old.txt"}) {
        h.write(f, std::string("content of ") + f);
        h.setMTime(f, kEarlier);
    }
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    h.markAllSynced();
    // Read before the rename, to show later that new.txt is the old row and not a new one.
    const int64_t movedId = h.row("./Project/docs/old.txt").fileId;

    // Set after the first scan, so that it runs in the second one only, when the files already
    // have synced rows.
    StorageHandlerTestAccess::afterScanWalk(*h.engine) = [&h] {
        h.write("docs/late.txt", "made during the scan");
        h.engine->createAnItem(h.at("docs/late.txt"));
        h.write("docs/edit.txt", "edited during the scan");
        // The explicit time makes the edit differ from the recorded kEarlier.
        h.setMTime("docs/edit.txt", kLater);
        h.engine->newVersion(h.at("docs/edit.txt"));
        ASSERT_EQ(std::rename(h.at("docs/old.txt").c_str(), h.at("docs/new.txt").c_str()), 0);
        h.engine->renameAnItem(h.at("docs/old.txt"), h.at("docs/new.txt"));
        // Made and reported, then gone again before the scan ends.
        h.write("docs/brief.txt", "brief");
        h.engine->createAnItem(h.at("docs/brief.txt"));
        std::remove(h.at("docs/brief.txt").c_str());
        h.engine->removeAnItem(h.at("docs/brief.txt"));
        EXPECT_EQ(h.row("./Project/docs/late.txt").id, -1) << "nothing is recorded while the scan runs";
    };
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    StorageHandlerTestAccess::afterScanWalk(*h.engine) = nullptr;

    EXPECT_EQ(h.row("./Project/docs/late.txt").lStatus, NOT_UPLOADED);
    EXPECT_EQ(h.row("./Project/docs/edit.txt").lStatus, MODIFIED_LOCALLY);
    const Row moved = h.row("./Project/docs/new.txt");
    EXPECT_EQ(moved.fileId, movedId);
    EXPECT_EQ(moved.lStatus, RENAMED_LOCALLY);
    // When the held-back creation is taken up the file is already gone, so creation and removal
    // together must leave no row.
    EXPECT_EQ(h.row("./Project/docs/brief.txt").id, -1);
    EXPECT_FALSE(StorageHandlerTestAccess::parsingLocal(*h.engine));
}

}  // namespace
