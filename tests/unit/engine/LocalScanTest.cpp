/*
 * Checks checkLocal_FS, the scan that compares the disk with the recorded rows and writes down
 * what differs. Most tests call synced() first, which builds a tree, scans it once and marks the
 * rows synced. They then change files or rows, scan again and compare statuses. What is changed
 * before synced() would simply become part of the starting state, so changes have to follow it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "LocalEngineHarness.h"
#include "platform/TreeCopy.h"
#include "StorageHandlerTestAccess.h"
#include "../support/CapturedLog.h"

namespace {

// Fixed times well apart, so that a file counts as changed or unchanged regardless of how fast the
// test runs.
constexpr time_t kEarlier = 1600000000;
constexpr time_t kLater = 1700000000;

class LocalScanTest : public testing::Test {
protected:
    // A synchronised tree, as a first scan and the uploads leave it.
    void synced() {
        for (const char* d : {"ren", "mov", "dest", "src", "gonedir", "noright"}) h.folder(d);
        for (const char* f : {"keep.txt", "touched.txt", "changed.txt", "gone.txt",
                              "pending.txt", "ren/r.txt", "mov/m.txt", "src/s.txt",
                              "gonedir/g.txt", "noright/n.txt", "locked.doc"}) {
            h.write(f, std::string("content of ") + f);
            h.setMTime(f, kEarlier);
        }
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        h.markAllSynced();
        // Clears the single bit 0x100 from the rights of n.txt, which makes it the file that may
        // not be removed.
        h.sql("update halvo_files set actions=" + std::to_string(kAllRights & ~0x100) +
              " where path='./Project/noright/n.txt'");
        // Has to follow markAllSynced, which would otherwise cover up the pending state. This
        // leaves one row that the server does not know.
        h.sql("update halvo_files set l_status=3, fileId=-1 where path='./Project/pending.txt'");
    }
    LocalEngine h;
};

TEST_F(LocalScanTest, EveryKindOfLocalChangeIsRecorded) {
    synced();
    // Keeps the server ids from before the changes, to tell a row that was carried over from one
    // that was created anew.
    const auto before = h.rows();
    // What the server recorded without anything on disk yet.
    h.sql("insert into halvo_files(syncId, fileId, type, l_status, r_status, parentId, path, "
          "actions, fileName) values (7, 900, 1, 1, 0, 100, './Project/remote.txt', 3877, "
          "'remote.txt')");

    // Only the time changes. The scan must compare the content before it calls the file modified,
    // and then store the new time.
    h.setMTime("touched.txt", kLater);
    h.write("changed.txt", "new content");
    h.setMTime("changed.txt", kLater);
    h.write("pending.txt", "edited before its upload");
    h.setMTime("pending.txt", kLater);
    std::remove(h.at("gone.txt").c_str());
    std::remove(h.at("noright/n.txt").c_str());
    // A rename takes the folder's marker file along, so the folder still names its old row under
    // the new path. The result must be a rename of that row, not a deletion and a new folder.
    ASSERT_EQ(rename(h.at("ren").c_str(), h.at("ren2").c_str()), 0);
    ASSERT_EQ(rename(h.at("mov").c_str(), h.at("dest/mov").c_str()), 0);
    // The source stays in place, so two folders now hold the same content and the scan has to tell
    // the copy from a move.
    ASSERT_TRUE(copyItem(h.at("src"), h.at("copy")));
    winDeleteF(h.at("gonedir"));
    h.write("new.txt", "new");
    h.write("new.txt.v2.halvotemp", "partial");
    h.folder(".private");
    h.write(".private/p.txt", "p");
    // On disk the file now carries the suffix, while its row keeps the server's name. The scan
    // must match the two, or it would report a deletion and a new file.
    ASSERT_EQ(std::rename(h.at("locked.doc").c_str(),
                          h.at("locked.doc" + noDownloadSuffix).c_str()),
              0);

    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    auto rows = h.rows();
    // Looks a path up with count first, because indexing the map with a missing path would insert
    // an empty row and spoil the later checks.
    auto status = [&](const std::string& path) {
        return rows.count(path) ? rows[path].lStatus : -1;
    };

    struct Case {
        const char* what;
        const char* path;
        int32_t lStatus;  // -1: no row
    };
    const Case cases[] = {
        {"unchanged", "./Project/keep.txt", SYNCED},
        {"new time, same content", "./Project/touched.txt", SYNCED},
        {"new content", "./Project/changed.txt", MODIFIED_LOCALLY},
        {"changed before its upload", "./Project/pending.txt", NOT_UPLOADED},
        {"vanished", "./Project/gone.txt", DELETED_LOCALLY},
        {"vanished without the remove right", "./Project/noright/n.txt", SYNCED},
        {"expected from the server", "./Project/remote.txt", NOT_DOWNLOADED},
        {"renamed folder", "./Project/ren2", RENAMED_LOCALLY},
        {"its file follows", "./Project/ren2/r.txt", SYNCED},
        {"old name of the renamed folder", "./Project/ren", -1},
        {"moved folder", "./Project/dest/mov", MOVED_LOCALLY},
        {"its file follows", "./Project/dest/mov/m.txt", SYNCED},
        {"copied folder", "./Project/copy", NOT_UPLOADED},
        {"file in the copy", "./Project/copy/s.txt", NOT_UPLOADED},
        {"copy's source", "./Project/src", SYNCED},
        {"vanished folder", "./Project/gonedir", DELETED_LOCALLY},
        {"row below the vanished folder", "./Project/gonedir/g.txt", -1},
        {"new file", "./Project/new.txt", NOT_UPLOADED},
        {"partial download", "./Project/new.txt.v2.halvotemp", -1},
        {"dot folder", "./Project/.private", -1},
        {"file without download right, by its server name", "./Project/locked.doc", SYNCED},
    };
    // The path is printed as well because some descriptions occur twice.
    for (const Case& c : cases) EXPECT_EQ(status(c.path), c.lStatus) << c.what << ": " << c.path;
    EXPECT_EQ(rows.count("./Project/locked.doc" + noDownloadSuffix), 0u);

    EXPECT_EQ(rows["./Project/touched.txt"].mTime, kLater);
    EXPECT_EQ(rows["./Project/pending.txt"].mTime, kLater);
    // The same server id as before shows that the row itself was renamed.
    EXPECT_EQ(rows["./Project/ren2"].fileId, before.at("./Project/ren").fileId);
    EXPECT_EQ(rows["./Project/dest/mov"].parentId, before.at("./Project/dest").fileId);
    // The row of a deleted file is kept, with r_status 1 beside its local status, so that the
    // deletion can still be sent.
    EXPECT_EQ(rows["./Project/gone.txt"].rStatus, 1);
    EXPECT_EQ(rows["./Project/copy"].batchId, kRootFileId);
    // The copy's marker must name the copy's own row and the source's marker its old one; with one
    // id in both, two folders would claim the same row.
    EXPECT_EQ(h.markerId(h.at("copy")), rows["./Project/copy"].id);
    EXPECT_EQ(h.markerId(h.at("src")), rows["./Project/src"].id);

    // Nothing more to find in a second pass.
    const auto settled = h.rows();
    // A scan that did not store what it found would report it again here, or undo it; both the
    // number of rows and their statuses must hold still.
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    auto again = h.rows();
    ASSERT_EQ(again.size(), settled.size());
    for (const auto& entry : settled)
        EXPECT_EQ(again[entry.first].lStatus, entry.second.lStatus) << entry.first;
}

TEST_F(LocalScanTest, MissingRightsLeaveNewItemsUnrecorded) {
    synced();
    // Takes two bits, 0x4 and 0x400, out of the folder's rights; without them neither a new file
    // nor a new folder in it is recorded.
    const int32_t readOnly = kAllRights & ~(0x4 | 0x400);
    h.sql("update halvo_files set actions=" + std::to_string(readOnly) +
          " where path='./Project/dest'");
    h.write("dest/f.txt");
    h.folder("dest/sub");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    auto rows = h.rows();
    EXPECT_EQ(rows.count("./Project/dest/f.txt"), 0u);
    EXPECT_EQ(rows.count("./Project/dest/sub"), 0u);
    // No row means no id to write, so the subfolder must not get a marker either.
    EXPECT_EQ(h.markerId(h.at("dest/sub")), -1);
}

TEST_F(LocalScanTest, ScanTimeIsRecordedAndNotificationsPauseDuringTheScan) {
    h.write("a.txt");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    EXPECT_FALSE(StorageHandlerTestAccess::parsingLocal(*h.engine));
    EXPECT_GT(StorageHandlerTestAccess::lastParseTime(*h.engine).load(), 0);
    // The time is kept in memory and in the account database, and the two must agree.
    int64_t written = h.controller->_accountDB->getLastParseTime(kSyncId);
    EXPECT_EQ(written, StorageHandlerTestAccess::lastParseTime(*h.engine).load());
}

TEST_F(LocalScanTest, TheSyncFolderKeepsItsLocalNameWithoutAServerRename) {
    synced();
    // Rows written while the folder had another local name.
    h.sql("update halvo_files set path='./Old' || substr(path, 10)");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    auto rows = h.rows();
    // The rows return to the local folder name with their statuses unchanged, so nothing is sent
    // to the server because of the differing name.
    EXPECT_EQ(rows["./Project"].lStatus, SYNCED);
    EXPECT_EQ(rows["./Project/keep.txt"].lStatus, SYNCED);
    EXPECT_EQ(rows["./Project/ren/r.txt"].lStatus, SYNCED);
    EXPECT_EQ(h.count("path like './Old%'"), 0);
    EXPECT_EQ(h.count("l_status=3"), 1);  // pending.txt, as synced() left it
}

TEST_F(LocalScanTest, ARowUnderTheWrongParentIsPutUnderItsFolder) {
    synced();
    // Path and file are right and only the parent id is wrong. The scan corrects it from the
    // folder the file lies in and does not take it for a move.
    h.sql("update halvo_files set parentId=999 where path='./Project/ren/r.txt'");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    Row r = h.row("./Project/ren/r.txt");
    EXPECT_EQ(r.lStatus, SYNCED);
    EXPECT_EQ(r.parentId, h.row("./Project/ren").fileId);
}

TEST(LocalScanTypes, DownloadOnlyFoldersAreNotScanned) {
    for (int32_t syncType : {2, 4}) {
        LocalEngine h(syncType);
        h.write("a.txt");
        captureStdout();
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        std::string out = capturedStdout();
        EXPECT_NE(out.find("_syncType=1, do not checkLocal_FS\n"), std::string::npos);
        // The one row is that of the sync folder; a.txt was not recorded.
        EXPECT_EQ(h.rows().size(), 1u) << syncType;
    }
}

// A scan cut short has not looked at everything, so a file it did not see is no proof of a
// deletion. With the flag set, the missing file keeps its status and the new one gets no row.
TEST_F(LocalScanTest, AnEngineBeingDestroyedRemovesNothing) {
    synced();
    std::remove(h.at("keep.txt").c_str());
    h.write("late.txt");
    StorageHandlerTestAccess::quitting(*h.engine) = true;
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    StorageHandlerTestAccess::quitting(*h.engine) = false;
    auto rows = h.rows();
    EXPECT_EQ(rows["./Project/keep.txt"].lStatus, SYNCED);
    EXPECT_EQ(rows.count("./Project/late.txt"), 0u);
}

TEST_F(LocalScanTest, AFileThatCannotBeReadIsLookedAtAgainLater) {
    // Root can read a file whatever its mode, so the failure this test needs would not occur.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    synced();
    h.write("changed.txt", "new content");
    h.setMTime("changed.txt", kLater);
    chmod(h.at("changed.txt").c_str(), 0);
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    // The old time must stay in the row. Were kLater stored although the content could not be
    // read, the next scan would find the times equal and miss the new content.
    EXPECT_EQ(h.row("./Project/changed.txt").mTime, kEarlier);
    EXPECT_EQ(h.row("./Project/changed.txt").lStatus, SYNCED);
    chmod(h.at("changed.txt").c_str(), 0600);
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    EXPECT_EQ(h.row("./Project/changed.txt").lStatus, MODIFIED_LOCALLY);
}

}  // namespace
