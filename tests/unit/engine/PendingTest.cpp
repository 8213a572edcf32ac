// The pending-work pass over a real folder database: what it queues, in
// which order, and the lock rule against the simulated cloud.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RemoteHarness.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// A queued task cut down to type and path, which is what the tests compare. The stream operator
// below lets a failed comparison print the entries readably.
struct Queued {
    int32_t type;
    std::string path;
    bool operator==(const Queued& o) const { return type == o.type && path == o.path; }
};

std::ostream& operator<<(std::ostream& os, const Queued& q) { return os << q.type << " " << q.path; }

// Copies the queue in its order while holding its mutex, so that the comparison works on a fixed
// list.
std::vector<Queued> queued(Harness& h) {
    std::vector<Queued> out;
    std::lock_guard<std::mutex> lock(StorageHandlerTestAccess::taskQueue(*h.handler).mutex);
    for (const SyncOperation& op : StorageHandlerTestAccess::taskQueue(*h.handler).list)
        out.push_back({op.type, op.record.path});
    return out;
}

// Publishes a copy of the current settings with one value changed, so the others survive. The
// settings are global to the process and are created here if no test has done so yet.
void publishReplaceStrategy(int32_t value) {
    if (!syncSettings) syncSettings = new SyncSettings();
    SyncSettings::Values v = *currentSyncSettings();
    v.replaceStrategy = value;
    syncSettings->publish(v);
}

}  // namespace

// The rows are added in a different order from the one expected, so that the order must come from
// the pass. Three rows must not be queued: the move without a parent id, the file in a folder
// without a server id, and the renamed row that is already removed.
TEST(PendingPass, QueuesDeletesThenChangesThenMovesThenCreatesInPathOrder) {
    Harness h;
    h.addSynced(1001, "renamed.txt", TYPE_FILE, kRootId, RENAMED_LOCALLY);
    h.addSynced(600, "a", TYPE_FOLDER);
    h.addSynced(601, "a/b", TYPE_FOLDER, 600);
    // In plain path order a/b/deep.txt comes before a/b2, since the slash sorts before 2. By depth
    // a/b2 goes first, with two levels against three.
    h.addSynced(1007, "a/b/deep.txt", TYPE_FILE, 601, MOVED_LOCALLY);
    h.addSynced(1008, "a/b2", TYPE_FOLDER, 600, MOVED_LOCALLY);
    h.addSynced(1002, "moved.txt", TYPE_FILE, kRootId, MOVED_LOCALLY);
    // The parent id -1 means the destination has no server id yet, so this move has to wait.
    h.addSynced(1003, "waiting-move.txt", TYPE_FILE, -1, MOVED_LOCALLY);
    h.addSynced(1004, "changed.txt", TYPE_FILE, kRootId, MODIFIED_LOCALLY);
    FileInfo removed = h.addSynced(1005, "removed.txt", TYPE_FILE);
    // Row and file are both taken away, as after a real deletion; the row remains to tell the
    // server.
    h.db()->removeItem(kSyncId, removed);
    unlink(h.local("removed.txt").c_str());
    h.addLocalOnly("e.txt", TYPE_FILE);
    h.addLocalOnly("d", TYPE_FOLDER);
    h.addLocalOnly("d/inside.txt", TYPE_FILE, NOT_UPLOADED, -1);
    // A row removed locally that still shows a pending rename is not sent.
    h.addSynced(1006, "stale.txt", TYPE_FILE, kRootId, RENAMED_LOCALLY);
    DBConnection::execNoError(h.db()->handle(), "UPDATE halvo_files SET r_status=1 where fileId=1006",
                              nullptr, nullptr);

    StorageHandlerTestAccess::checkLocal_DB(*h.handler);

    const std::vector<Queued> expected = {
        {OP_DELETE, "./Sync/removed.txt"},
        {OP_RENAME, "./Sync/renamed.txt"},
        {OP_NEW_VERSION, "./Sync/changed.txt"},
        // Moves shallowest destination first, ties in path order.
        {OP_MOVE, "./Sync/moved.txt"},
        {OP_MOVE, "./Sync/a/b2"},
        {OP_MOVE, "./Sync/a/b/deep.txt"},
        {OP_CREATE, "./Sync/d"},
        {OP_CREATE, "./Sync/e.txt"},
    };
    EXPECT_EQ(expected, queued(h)) << "d/inside.txt waits for its folder's server id";
}

TEST(PendingPass, FolderOfTheParentThatHasItsIdLetsTheCreateGo) {
    Harness h;
    h.addSynced(600, "d", TYPE_FOLDER);
    // The row itself still says parent -1, but the folder d is recorded with id 600. The pass must
    // look the folder up by path instead of relying on the stored parent id.
    h.addLocalOnly("d/inside.txt", TYPE_FILE, NOT_UPLOADED, -1);
    StorageHandlerTestAccess::checkLocal_DB(*h.handler);
    EXPECT_EQ((std::vector<Queued>{{OP_CREATE, "./Sync/d/inside.txt"}}), queued(h));
}

// Each new item whose parent id is not known yet waits for its own folder's
// server id alone, as that folder stands at the start of the pass.
TEST(PendingPass, NewItemsWaitForTheirOwnFolderOnly) {
    Harness h;
    h.addSynced(600, "a", TYPE_FOLDER);
    h.addLocalOnly("b", TYPE_FOLDER);
    h.addSynced(601, "c", TYPE_FOLDER);
    // Folders and names are mixed on purpose, so that neither the grouping by folder nor the path
    // order can come from the order of insertion. For nowhere/w.txt there is no folder row at all,
    // so it waits in both passes.
    for (const char* rel : {"c/z.txt", "b/y.txt", "a/y.txt", "b/x.txt", "a/x.txt", "nowhere/w.txt"})
        h.addLocalOnly(rel, TYPE_FILE, NOT_UPLOADED, -1);
    auto pass = [&h] {
        {
            // The inner block releases the mutex before the pass and before queued(), which locks
            // it again; holding it that long would deadlock.
            std::lock_guard<std::mutex> lock(StorageHandlerTestAccess::taskQueue(*h.handler).mutex);
            StorageHandlerTestAccess::taskQueue(*h.handler).list.clear();
        }
        StorageHandlerTestAccess::checkLocal_DB(*h.handler);
        return queued(h);
    };
    // The folder b is queued itself, but its two files are not, because b had no server id when
    // the pass began.
    EXPECT_EQ((std::vector<Queued>{{OP_CREATE, "./Sync/a/x.txt"},
                                   {OP_CREATE, "./Sync/a/y.txt"},
                                   {OP_CREATE, "./Sync/b"},
                                   {OP_CREATE, "./Sync/c/z.txt"}}),
              pass());
    // The folder has its id now, its children do not point at it yet.
    DBConnection::execNoError(h.db()->handle(),
                              "UPDATE halvo_files SET fileId=602, l_status=0 where path='./Sync/b'",
                              nullptr, nullptr);
    // With id 602 b counts as uploaded and drops out, and its files are let through although their
    // rows still hold -1. The others come again because nothing has uploaded them in between.
    EXPECT_EQ((std::vector<Queued>{{OP_CREATE, "./Sync/a/x.txt"},
                                   {OP_CREATE, "./Sync/a/y.txt"},
                                   {OP_CREATE, "./Sync/b/x.txt"},
                                   {OP_CREATE, "./Sync/b/y.txt"},
                                   {OP_CREATE, "./Sync/c/z.txt"}}),
              pass());
}

TEST(PendingPass, SyncTypeDecidesTheSides) {
    struct Case {
        const char* what;
        int32_t syncType;
        bool uploads;
        bool folders;
    };
    const Case cases[] = {
        {"both ways", 0, true, true},
        {"upload only", 1, true, false},
        {"download only", 2, false, true},
    };
    for (const Case& c : cases) {
        Harness h(c.syncType);
        h.addLocalOnly("new.txt", TYPE_FILE);
        h.addSynced(600, "todo", TYPE_FOLDER, kRootId, NOT_DOWNLOADED);
        // Removes the local folder, so that a marker found afterwards must come from the pass.
        rmdir(h.local("todo").c_str());
        StorageHandlerTestAccess::checkLocal_DB(*h.handler);
        EXPECT_EQ(c.uploads, !queued(h).empty()) << c.what;
        EXPECT_EQ(c.folders, exists(h.local("todo/.halvo_marker"))) << c.what;
        // The row becomes SYNCED only when the folder was really made; in an upload-only setup it
        // keeps waiting.
        EXPECT_EQ(c.folders ? SYNCED : NOT_DOWNLOADED, h.rowById(600).l_status) << c.what;
    }
}

// Covers a parent made in the same pass, a parent missing on disk, and a row without a server id.
// The second is set to PARENT_MISSING, the third stays as it was.
TEST(PendingPass, FoldersToCreateLocally) {
    Harness h;
    h.addSynced(600, "a", TYPE_FOLDER, kRootId, NOT_DOWNLOADED);
    h.addSynced(601, "a/b", TYPE_FOLDER, 600, NOT_DOWNLOADED);
    h.addSynced(602, "gone/c", TYPE_FOLDER, 603, NOT_DOWNLOADED);
    h.addSynced(-1, "gone/d", TYPE_FOLDER, 603, NOT_DOWNLOADED);
    // Children come before their parents, because rmdir removes empty directories only.
    for (const char* rel : {"a/b", "a", "gone/c", "gone/d", "gone"}) rmdir(h.local(rel).c_str());
    StorageHandlerTestAccess::checkLocal_DB(*h.handler);
    EXPECT_TRUE(exists(h.local("a/b/.halvo_marker"))) << "a parent made earlier in the walk is there";
    EXPECT_EQ(SYNCED, h.rowById(601).l_status);
    EXPECT_EQ(PARENT_MISSING, h.rowById(602).l_status);
    EXPECT_EQ(NOT_DOWNLOADED, h.rowOf("gone/d").l_status);
    // Once the parent is back, the folder that waited for it is made.
    h.mkdirLocal("gone");
    StorageHandlerTestAccess::checkLocal_DB(*h.handler);
    // PARENT_MISSING is not final: the next pass tries the folder again.
    EXPECT_EQ(SYNCED, h.rowById(602).l_status);
    EXPECT_TRUE(exists(h.local("gone/c/.halvo_marker")));
}

TEST(PendingPass, NoNewVersionWhileReplacingIsOff) {
    Harness h;
    h.addSynced(1004, "changed.txt", TYPE_FILE, kRootId, MODIFIED_LOCALLY);
    publishReplaceStrategy(1);
    StorageHandlerTestAccess::checkLocal_DB(*h.handler);
    // Set back before the check, since the settings outlive this test and would stop new versions
    // in later ones.
    publishReplaceStrategy(-1);
    EXPECT_TRUE(queued(h).empty());
}

// The lock rule with files held open in this process.
class LockRule : public CloudTest {
protected:
    // Creates the file on the simulated server first, so that the row carries an id the server
    // knows, then records it as modified locally. A lockUser other than 0 is entered on both
    // sides, in the row and on the server, so that they agree about who holds the lock.
    FileInfo changedFile(const std::string& name, int64_t lockUser) {
        const int64_t id = cloud->idOf(cloud->peers->control(
            "putFile", "{\"parentId\":\"" + std::to_string(cloud->rootId) + "\",\"name\":\"" + name +
                           "\",\"text\":\"v1\"}"));
        FileInfo row = h->addSynced(id, name, TYPE_FILE, cloud->rootId, MODIFIED_LOCALLY);
        if (lockUser != 0) {
            row.lockUser = lockUser;
            h->db()->updateLock(kSyncId, row);
            json_decref(cloud->peers->control(
                "lock", "{\"id\":\"" + std::to_string(id) + "\",\"userId\":\"" + std::to_string(lockUser) + "\"}"));
        }
        return row;
    }
    // Counts the requests the server has received on one route since the test began.
    size_t requests(const char* route) { return cloud->peers->requestBodies(route).size(); }
};

TEST_F(LockRule, OpenFileIsLockedInsteadOfUploadedThenUnlockedWhenClosed) {
    FileInfo row = changedFile("open.txt", 0);
    const int fd = ::open(h->local("open.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);

    StorageHandlerTestAccess::checkLocal_DB(*h->handler);
    EXPECT_TRUE(queued(*h).empty());
    // The pass returns before the lock is in the row, so the test has to wait for it. The id 20001
    // is the user our own lock is recorded under.
    ASSERT_TRUE(waitUntil([&] { return h->rowById(row.fileId).lockUser == 20001; }))
        << "our lock is recorded once the server granted it";
    EXPECT_EQ(1u, requests("kelDepot.fileHandler.lockFile"));

    // still open, lock recorded: no second request
    StorageHandlerTestAccess::checkLocal_DB(*h->handler);
    EXPECT_TRUE(queued(*h).empty());
    ::close(fd);

    StorageHandlerTestAccess::checkLocal_DB(*h->handler);
    // With the file closed the held-back change is queued, and the lock we took is given back in
    // the same pass.
    EXPECT_EQ((std::vector<Queued>{{OP_NEW_VERSION, "./Sync/open.txt"}}), queued(*h));
    ASSERT_TRUE(waitUntil([&] { return h->rowById(row.fileId).lockUser == 0; }));
    EXPECT_EQ(1u, requests("kelDepot.fileHandler.lockFile"));
    const auto unlocks = cloud->peers->requestBodies("kelDepot.fileHandler.unLockFile");
    ASSERT_EQ(1u, unlocks.size());
    // Exactly one unlock, for this file and with its id as a string.
    EXPECT_EQ("{\"fileId\":\"" + std::to_string(row.fileId) + "\"}", unlocks[0]);
}

TEST_F(LockRule, Cases) {
    struct Case {
        const char* what;
        const char* name;
        bool open;
        int64_t lockUser;
        bool missing;
        bool versionQueued;
    };
    const Case cases[] = {
        {"an open Revit file goes up at once", "model.rvt", true, 0, false, true},
        {"another user's lock is theirs: the change waits", "theirs.txt", false, 777, false, false},
        {"the same for an open Revit file", "theirs.rfa", true, 777, false, false},
        {"a vanished file takes no lock", "gone.txt", false, 0, true, false},
    };
    for (const Case& c : cases) {
        FileInfo row = changedFile(c.name, c.lockUser);
        // The file is opened before it may be unlinked and closed only after the pass, so the pass
        // sees it in the state the case asks for.
        int fd = c.open ? ::open(h->local(c.name).c_str(), O_WRONLY) : -1;
        if (c.missing) unlink(h->local(c.name).c_str());
        {
            std::lock_guard<std::mutex> lock(
                StorageHandlerTestAccess::taskQueue(*h->handler).mutex);
            // The cases share one engine, so an entry left by the previous one would count as
            // queued here.
            StorageHandlerTestAccess::taskQueue(*h->handler).list.clear();
        }
        StorageHandlerTestAccess::checkLocal_DB(*h->handler);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(c.versionQueued, !queued(*h).empty()) << c.what;
        // Takes the row out of the pending work, otherwise the next case's pass would pick it up
        // again.
        h->db()->setStatusById(kSyncId, row.id, SYNCED);
    }
    // None of the cases may ask for a lock or give one back; in particular the locks of user 777
    // are left alone.
    EXPECT_EQ(0u, requests("kelDepot.fileHandler.lockFile"));
    EXPECT_EQ(0u, requests("kelDepot.fileHandler.unLockFile"));
}
