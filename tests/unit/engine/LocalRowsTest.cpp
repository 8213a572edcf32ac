/*
 * Drives the engine's recording of local changes directly through StorageHandlerTestAccess and
 * reads back the rows it writes. Files are laid out on disk through the LocalEngine harness,
 * parseFolder turns them into rows, and detectLocalMove or recordNewVersion then changes those
 * rows. The move tests share a fixture that records two folders and marks them synced first, so
 * that a later status comes from the move alone. The moves themselves are only reported to the
 * engine, not carried out on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"

namespace {

// Of the items laid out here five get rows: new, a.txt, b.tmp, sub and c.txt. The partial
// download, the two dot names, the symbolic link and the name that is not UTF-8 get none, while
// b.tmp does get a row, but as ruled out.
TEST(LocalRowsTest, ANewTreeIsRecordedWholeUnderOneBatch) {
    LocalEngine h;
    h.folder("new");
    h.write("new/a.txt", "aaa");
    h.write("new/b.tmp", "ruled out");
    h.folder("new/sub");
    h.write("new/sub/c.txt", "c");
    h.write("new/sub/c.txt.v3.halvotemp", "partial");
    h.write("new/.hidden", "h");
    h.folder("new/.dot");
    h.write("new/.dot/inside.txt", "i");
    // A link to a directory outside the tree: following it would add the contents of /etc to the
    // rows and break the counts below.
    ASSERT_EQ(symlink("/etc", h.at("new/etc").c_str()), 0);
    // In Latin-1 the byte E9 is a whole letter, but in UTF-8 it opens a longer sequence, so
    // followed by a dot it makes the name invalid.
    h.write(std::string("new/caf\xE9.txt"), "latin-1 name");

    FileInfo parent = h.record("./Project");
    // Starts at 2 rather than 0 to show that parseFolder adds to the caller's counter: 2 + 5 new
    // rows gives 7.
    int32_t count = 2;
    StorageHandlerTestAccess::parseFolder(*h.engine, StorageHandlerTestAccess::taskDB(*h.engine), 0,
                                          h.at("new"), parent, parent.fileId, count);
    EXPECT_EQ(count, 2 + 5);

    auto rows = h.rows();
    // The extra row is that of ./Project itself, which is there before anything is parsed.
    EXPECT_EQ(rows.size(), 1u + 5u);
    for (const char* path : {"./Project/new", "./Project/new/a.txt", "./Project/new/b.tmp",
                             "./Project/new/sub", "./Project/new/sub/c.txt"}) {
        ASSERT_TRUE(rows.count(path)) << path;
        const Row& r = rows[path];
        EXPECT_EQ(r.lStatus, std::string(path) == "./Project/new/b.tmp" ? RULED_OUT_LOCAL
                                                                       : NOT_UPLOADED)
            << path;
        EXPECT_EQ(r.fileId, -1) << path;
        // The whole tree shares one batch id, that of the folder it was put into, however deep the
        // item lies.
        EXPECT_EQ(r.batchId, kRootFileId) << path;
        EXPECT_EQ(r.actions, kAllRights | 0xB00) << path;
        EXPECT_EQ(r.mark, 0) << path;
        EXPECT_EQ(r.ownerId, 5) << path;
        EXPECT_EQ(r.creatorId, 42) << path;
    }
    EXPECT_EQ(rows["./Project/new"].parentId, kRootFileId);
    EXPECT_EQ(rows["./Project/new/a.txt"].parentId, -1);
    EXPECT_EQ(rows["./Project/new/sub"].type, TYPE_FOLDER);
    EXPECT_EQ(rows["./Project/new/a.txt"].fileName, "a.txt");
    EXPECT_NE(rows["./Project/new/a.txt"].mTime, 0);
    // Files carry their modification time, while a folder's is left at 0.
    EXPECT_EQ(rows["./Project/new"].mTime, 0);
    // The marker in a folder holds the row's local id, not the server id, which is still -1 here.
    EXPECT_EQ(h.markerId(h.at("new")), rows["./Project/new"].id);
    EXPECT_EQ(h.markerId(h.at("new/sub")), rows["./Project/new/sub"].id);
    EXPECT_EQ(StorageHandlerTestAccess::seenCount(*h.engine), 5u);
    // Sizes are the byte lengths written above, for instance 9 for "ruled out"; folders count as
    // 0.
    for (const auto& [path, size] : std::map<std::string, int64_t>{
             {"./Project/new", 0}, {"./Project/new/a.txt", 3}, {"./Project/new/b.tmp", 9},
             {"./Project/new/sub", 0}, {"./Project/new/sub/c.txt", 1}})
        EXPECT_EQ(h.record(path).currentVersionSize, size) << path;

    // Purpose 1 over the same tree finds everything recorded already.
    count = 0;
    StorageHandlerTestAccess::parseFolder(*h.engine, StorageHandlerTestAccess::taskDB(*h.engine), 1,
                                          h.at("new"), parent, parent.fileId, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(h.rows().size(), rows.size());
    // Only what is new since is added.
    h.write("new/sub/late.txt", "late");
    StorageHandlerTestAccess::parseFolder(*h.engine, StorageHandlerTestAccess::taskDB(*h.engine), 1,
                                          h.at("new"), parent, parent.fileId, count);
    // The counter was set to 0 before the previous pass and added nothing there, so the 1 is
    // late.txt alone.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(h.row("./Project/new/sub/late.txt").parentId, rows["./Project/new/sub"].fileId);
}

class DetectLocalMoveTest : public testing::Test {
protected:
    // Both folders are parsed before markAllSynced, because parsing leaves rows as NOT_UPLOADED,
    // and a row never uploaded is treated differently by a move.
    void SetUp() override {
        for (const char* d : {"a", "c"}) h.folder(d);
        h.write("a/f.txt", "f");
        h.write("a/x.txt", "x");
        FileInfo parent = h.record("./Project");
        int32_t count = 0;
        StorageHandlerTestAccess::parseFolder(*h.engine,
                                              StorageHandlerTestAccess::taskDB(*h.engine), 0,
                                              h.at("a"), parent, parent.fileId, count);
        StorageHandlerTestAccess::parseFolder(*h.engine,
                                              StorageHandlerTestAccess::taskDB(*h.engine), 0,
                                              h.at("c"), parent, parent.fileId, count);
        h.markAllSynced();
    }
    // Reports a move of the row at one path to another, without touching the disk. The engine
    // changes the row object passed in, so its path is compared afterwards even where the stored
    // row keeps the old one. A failed ASSERT leaves this helper only, not the calling test.
    void move(const std::string& from, const std::string& to) {
        FileInfo row = h.record(from);
        ASSERT_NE(row.id, -1) << from;
        StorageHandlerTestAccess::detectLocalMove(
            *h.engine, StorageHandlerTestAccess::taskDB(*h.engine), row, to);
        EXPECT_EQ(row.path, to);
    }
    LocalEngine h;
};

TEST_F(DetectLocalMoveTest, RenamesAndMoves) {
    // Both moves into c must end with this server id as their parent.
    const int64_t cFileId = h.row("./Project/c").fileId;

    move("./Project/a/f.txt", "./Project/c/f.txt");
    Row moved = h.row("./Project/c/f.txt");
    EXPECT_EQ(moved.lStatus, MOVED_LOCALLY);
    EXPECT_EQ(moved.parentId, cFileId);

    // Moved and renamed at once: a move under the old name first; the new
    // name follows once the item is in its new folder.
    move("./Project/a/x.txt", "./Project/c/y.txt");
    Row renamed = h.row("./Project/c/y.txt");
    EXPECT_EQ(renamed.lStatus, MOVED_LOCALLY);
    EXPECT_EQ(renamed.fileName, "x.txt");
    EXPECT_EQ(renamed.parentId, cFileId);

    // A folder renamed takes the rows below it along.
    h.write("a/z.txt");
    int32_t count = 0;
    // z.txt is recorded after the fixture marked everything synced, so it is still NOT_UPLOADED
    // when its folder is renamed. The rename has to change its path and leave that status alone.
    StorageHandlerTestAccess::parseFolder(*h.engine, StorageHandlerTestAccess::taskDB(*h.engine), 1,
                                          h.at("a"), h.record("./Project"), kRootFileId, count);
    move("./Project/a", "./Project/b");
    auto rows = h.rows();
    EXPECT_EQ(rows["./Project/b"].lStatus, RENAMED_LOCALLY);
    EXPECT_EQ(rows["./Project/b"].fileName, "b");
    EXPECT_EQ(rows.count("./Project/a/z.txt"), 0u);
    EXPECT_EQ(rows["./Project/b/z.txt"].lStatus, NOT_UPLOADED);
}

// With no row for the destination folder there is no parent id to store. The row is still marked
// as moved but stays under its old path in the database, although the row object in memory already
// has the new one.
TEST_F(DetectLocalMoveTest, AMoveToAFolderWithoutARowKeepsThePath) {
    move("./Project/a/f.txt", "./Project/unknown/f.txt");
    Row r = h.row("./Project/a/f.txt");
    EXPECT_EQ(r.lStatus, MOVED_LOCALLY);
    EXPECT_EQ(h.rows().count("./Project/unknown/f.txt"), 0u);
}

TEST_F(DetectLocalMoveTest, ARowNeverUploadedOnlyTakesTheNewPath) {
    // Puts the row back to the state of an item the server does not know: no server id, and the
    // status of a pending upload.
    h.sql("update halvo_files set fileId=-1, l_status=3 where path='./Project/a/f.txt'");
    move("./Project/a/f.txt", "./Project/a/g.txt");
    Row r = h.row("./Project/a/g.txt");
    // No rename is left pending, since the server has no old name to change; the upload still to
    // come can use the new name.
    EXPECT_EQ(r.lStatus, NOT_UPLOADED);
    EXPECT_EQ(r.fileName, "g.txt");
}

// The same kind of call is made twice, first with the interval as the harness leaves it, which
// queues nothing, then with an interval of 0, which puts one entry in the task queue.
TEST_F(DetectLocalMoveTest, RealTimeModeWakesTheTaskThread) {
    move("./Project/a/f.txt", "./Project/a/g.txt");
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h.engine).size(), 0u);
    StorageHandlerTestAccess::syncIntervalSec(*h.engine) = 0;
    move("./Project/a/g.txt", "./Project/c/g.txt");
    EXPECT_EQ(StorageHandlerTestAccess::taskQueue(*h.engine).size(), 1u);
}

TEST(LocalRowsTest, RecordNewVersion) {
    LocalEngine h;
    h.write("f.txt", "old");
    FileInfo parent = h.record("./Project");
    int32_t count = 0;
    // parseFolder is given a file instead of a folder here and records just that one.
    StorageHandlerTestAccess::parseFolder(*h.engine, StorageHandlerTestAccess::taskDB(*h.engine), 0,
                                          h.at("f.txt"), parent, parent.fileId, count);
    h.markAllSynced();
    FileInfo row = h.record("./Project/f.txt");
    // Time and digest are stored as handed over, not read again from the disk: the file still
    // holds "old", while the row ends up with time 1234 and this digest.
    StorageHandlerTestAccess::recordNewVersion(*h.engine,
                                               StorageHandlerTestAccess::taskDB(*h.engine), row,
                                               1234, 77, "0123456789abcdef0123456789abcdef");
    Row r = h.row("./Project/f.txt");
    EXPECT_EQ(r.lStatus, MODIFIED_LOCALLY);
    EXPECT_EQ(r.mTime, 1234);
    EXPECT_EQ(r.digest, "0123456789abcdef0123456789abcdef");
}

}  // namespace
