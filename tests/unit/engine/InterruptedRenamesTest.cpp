// A change page of server renames and moves that a crash interrupts: its
// transaction never commits, while the renames it made on disk stay. The
// test makes exactly that state with the real apply step (the transaction
// is rolled back where the crash would have lost it), then starts the folder
// again and scans it, as a restart does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteHarness.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// The page: a file renamed, a folder renamed, and a file moved into that
// folder under its new name.
std::vector<FileInfo> renamesPage() {
    return {serverItem(602, "a2.txt", TYPE_FILE), serverItem(600, "dir2", TYPE_FOLDER),
            serverItem(603, "b.txt", TYPE_FILE, {600})};
}

void syncedTree(Harness& h) {
    h.addSynced(600, "dir", TYPE_FOLDER);
    h.addSynced(601, "dir/f.txt", TYPE_FILE, 600);
    h.addSynced(602, "a.txt", TYPE_FILE);
    h.addSynced(603, "b.txt", TYPE_FILE);
    // The markers a first scan writes.
    StorageHandlerTestAccess::checkLocal_FS(*h.handler);
}

void restart(Harness& h) {
    h.handler.reset(new StorageHandler(kSyncId, h.root, h.local(), h.excludeIds, h.controller, 0,
                                       false, 1, 0));
}

TEST(InterruptedRenames, ACrashBeforeThePageCommitsTurnsNoRenameIntoARemoval) {
    Harness h;
    syncedTree(h);
    const int rows = h.rowCount();

    std::vector<FileInfo> page = renamesPage();
    h.db()->beginT();
    ASSERT_TRUE(StorageHandlerTestAccess::applyRemotePage(*h.handler, page, false));
    // The crash: the page's transaction is lost, the disk keeps the renames.
    DBConnection::execNoError(h.db()->handle(), "rollback", nullptr, nullptr, "losing the page");
    ASSERT_TRUE(exists(h.local("a2.txt")));
    ASSERT_TRUE(exists(h.local("dir2/b.txt")));
    ASSERT_EQ(h.rowById(602).path, "./Sync/a.txt");

    restart(h);
    StorageHandlerTestAccess::checkLocal_FS(*h.handler);

    struct Expect {
        int64_t fileId;
        const char* path;
    };
    for (const Expect& e : {Expect{600, "./Sync/dir2"}, Expect{601, "./Sync/dir2/f.txt"},
                            Expect{602, "./Sync/a2.txt"}, Expect{603, "./Sync/dir2/b.txt"}}) {
        const FileInfo row = h.rowById(e.fileId);
        EXPECT_EQ(row.path, e.path) << e.fileId;
        EXPECT_EQ(row.l_status, SYNCED) << e.fileId;
        EXPECT_EQ(row.r_status, REMOTE_PRESENT) << e.fileId;
    }
    EXPECT_EQ(h.rowById(602).fileName, "a2.txt");
    EXPECT_EQ(h.rowById(603).parentId, 600);
    EXPECT_EQ(h.rowCount(), rows) << "no item is new";
    EXPECT_FALSE(exists(StorageHandlerTestAccess::renameJournalPath(*h.handler)));

    // The page comes again from the unchanged cursor and finds nothing to do.
    page = renamesPage();
    h.db()->beginT();
    StorageHandlerTestAccess::applyRemotePage(*h.handler, page, false);
    endT(h.db());
    EXPECT_EQ(h.rowById(603).path, "./Sync/dir2/b.txt");
    EXPECT_TRUE(exists(h.local("dir2/b.txt")));
}

TEST(InterruptedRenames, AJournalOfRenamesThatNeverHappenedChangesNothing) {
    Harness h;
    syncedTree(h);
    // A crash right after the journal was written, before the disk rename.
    FileInfo row = h.rowById(602);
    FileInfo item = serverItem(602, "a2.txt", TYPE_FILE);
    item.path = "./Sync/a2.txt";
    ASSERT_TRUE(StorageHandlerTestAccess::journalServerRename(*h.handler, row, item));
    restart(h);
    StorageHandlerTestAccess::checkLocal_FS(*h.handler);
    EXPECT_EQ(h.rowById(602).path, "./Sync/a.txt");
    EXPECT_EQ(h.rowById(602).l_status, SYNCED);
    EXPECT_FALSE(exists(StorageHandlerTestAccess::renameJournalPath(*h.handler)));
}

}  // namespace
