#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "LocalEngineHarness.h"
#include "store/SyncFolderMarker.h"
#include "StorageHandlerTestAccess.h"

namespace {

class RenameNoticesTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"a", "c", "d"}) h.folder(d);
        h.write("a/f.txt", "f");
        h.write("a/g.txt", "g");
        h.write("d/inner.txt", "i");
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        h.markAllSynced();
    }
    void move(const std::string& from, const std::string& to) {
        ASSERT_EQ(std::rename(h.at(from).c_str(), h.at(to).c_str()), 0) << from;
    }
    LocalEngine h;
};

TEST_F(RenameNoticesTest, RenamesAndMovesOfKnownItems) {
    const int64_t fileId = h.row("./Project/a/f.txt").fileId;
    move("a/f.txt", "a/h.txt");
    h.engine->renameAnItem(h.at("a/f.txt"), h.at("a/h.txt"));
    Row renamed = h.row("./Project/a/h.txt");
    EXPECT_EQ(renamed.lStatus, RENAMED_LOCALLY);
    EXPECT_EQ(renamed.fileId, fileId);

    move("a/g.txt", "c/g.txt");
    h.engine->renameAnItem(h.at("a/g.txt"), h.at("c/g.txt"));
    Row moved = h.row("./Project/c/g.txt");
    EXPECT_EQ(moved.lStatus, MOVED_LOCALLY);
    EXPECT_EQ(moved.parentId, h.row("./Project/c").fileId);
}

TEST_F(RenameNoticesTest, RenameNoticesThatAreNoRenames) {
    const auto before = h.rows();
    // The new path is gone again.
    h.engine->renameAnItem(h.at("a/f.txt"), h.at("a/nowhere.txt"));
    // The new path is a known item already.
    h.engine->renameAnItem(h.at("a/f.txt"), h.at("a/g.txt"));
    auto rows = h.rows();
    EXPECT_EQ(rows.size(), before.size());
    EXPECT_EQ(rows["./Project/a/f.txt"].lStatus, SYNCED);
    EXPECT_EQ(rows["./Project/a/g.txt"].lStatus, SYNCED);

    // The old path was never synchronised: the new one is a new item.
    h.write("a/fresh.txt");
    h.engine->renameAnItem(h.at("a/unknown.txt"), h.at("a/fresh.txt"));
    EXPECT_EQ(h.row("./Project/a/fresh.txt").lStatus, NOT_UPLOADED);

    // Out of a hidden folder into view: new as well.
    h.folder(".stash");
    h.write(".stash/s.txt");
    move(".stash/s.txt", "a/s.txt");
    h.engine->renameAnItem(h.at(".stash/s.txt"), h.at("a/s.txt"));
    EXPECT_EQ(h.row("./Project/a/s.txt").lStatus, NOT_UPLOADED);
}

TEST_F(RenameNoticesTest, ANameOfARemovedItemCanBeTakenByARename) {
    h.sql("update halvo_files set l_status=4, r_status=1 where path='./Project/a/g.txt'");
    std::remove(h.at("a/g.txt").c_str());
    move("a/f.txt", "a/g.txt");
    h.engine->renameAnItem(h.at("a/f.txt"), h.at("a/g.txt"));
    EXPECT_EQ(h.count("path='./Project/a/g.txt' and l_status=5"), 1);
}

TEST_F(RenameNoticesTest, MissingRightsAreReportedAndChangeNothing) {
    h.sql("update halvo_files set actions=" + std::to_string(kAllRights & ~(0x100 | 0x200)) +
          " where path like './Project/a/%'");
    move("a/f.txt", "a/h.txt");
    h.engine->renameAnItem(h.at("a/f.txt"), h.at("a/h.txt"));
    std::remove(h.at("a/g.txt").c_str());
    h.engine->removeAnItem(h.at("a/g.txt"));
    EXPECT_EQ(h.row("./Project/a/f.txt").lStatus, SYNCED);
    EXPECT_EQ(h.row("./Project/a/g.txt").lStatus, SYNCED);
    EXPECT_EQ(h.reportedErrors(), (std::vector<std::string>{"CANT_RENAME", "CANT_DELETE"}));
}

TEST_F(RenameNoticesTest, MovedOutOfTheSyncFolderIsARemoval) {
    const std::string outside = h.tmp.sub("elsewhere.txt");
    ASSERT_EQ(std::rename(h.at("a/f.txt").c_str(), outside.c_str()), 0);
    h.engine->renameAnItem(h.at("a/f.txt"), outside);
    Row r = h.row("./Project/a/f.txt");
    EXPECT_EQ(r.lStatus, DELETED_LOCALLY);
    EXPECT_EQ(r.rStatus, 1);
}

TEST_F(RenameNoticesTest, Removals) {
    // Still there: nothing.
    h.engine->removeAnItem(h.at("a/f.txt"));
    EXPECT_EQ(h.row("./Project/a/f.txt").lStatus, SYNCED);

    std::remove(h.at("a/f.txt").c_str());
    h.engine->removeAnItem(h.at("a/f.txt"));
    EXPECT_EQ(h.row("./Project/a/f.txt").lStatus, DELETED_LOCALLY);

    // Never on disk: nothing.
    h.sql("update halvo_files set l_status=1 where path='./Project/a/g.txt'");
    std::remove(h.at("a/g.txt").c_str());
    h.engine->removeAnItem(h.at("a/g.txt"));
    EXPECT_EQ(h.row("./Project/a/g.txt").lStatus, NOT_DOWNLOADED);

    // Never uploaded: its rows go.
    h.write("c/new.txt");
    h.engine->createAnItem(h.at("c/new.txt"));
    std::remove(h.at("c/new.txt").c_str());
    h.engine->removeAnItem(h.at("c/new.txt"));
    EXPECT_EQ(h.count("path='./Project/c/new.txt'"), 0);
}

TEST_F(RenameNoticesTest, AFolderRenamedOnDiskIsFoundByItsMarker) {
    const Row before = h.row("./Project/d");
    // A dot-named sibling with the same marker is not looked at.
    h.folder(".d-copy");
    h.tmp.write("home/Project/.d-copy/.halvomark", readFile(h.at("d/.halvomark")));
    move("d", "renamed");
    h.engine->removeAnItem(h.at("d"));
    auto rows = h.rows();
    EXPECT_EQ(rows["./Project/renamed"].lStatus, RENAMED_LOCALLY);
    EXPECT_EQ(rows["./Project/renamed"].fileId, before.fileId);
    EXPECT_EQ(rows["./Project/renamed/inner.txt"].lStatus, SYNCED);
    EXPECT_EQ(rows.count("./Project/d"), 0u);
}

TEST_F(RenameNoticesTest, AMarkerOfAnotherSyncFolderIsNoRename) {
    move("d", "other");
    // The same row id, written by another sync folder.
    SyncFolderMarker mine;
    ASSERT_TRUE(readHiddenFile(h.at("other"), mine));
    h.tmp.write("home/Project/other/.halvomark", markerText(mine.id, kRootFileId, "42_8_900"));
    h.engine->removeAnItem(h.at("d"));
    EXPECT_EQ(h.row("./Project/d").lStatus, DELETED_LOCALLY);
}

}  // namespace
