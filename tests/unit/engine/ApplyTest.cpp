// Applying server items to a real folder database and a real local tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "RemoteHarness.h"
#include "platform/ShellNotify.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// Looks at the mode bits, not at whether a write would succeed: 0444 & 0222 is 0 and counts as
// read-only, 0644 & 0222 is 0200 and does not. A file that cannot be stat'ed gives false too, so a
// check that expects false does not prove the file is there.
bool readOnly(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

}  // namespace

TEST(AcceptRemoteItem, NamesAndIdPaths) {
    Harness h;
    // The one folder known besides the root. It carries the item of the third row and is the
    // nearest known folder for the last check.
    h.addSynced(600, "dir", TYPE_FOLDER);
    struct Case {
        const char* what;
        FileInfo item;
        bool accepted;
        // What item.path must hold once the item is accepted: the call replaces the server's id
        // path there by the local path. Refused rows leave this empty and it is not compared.
        std::string path;
    };
    // 256 bytes, one more than the longest name the table expects to pass.
    const std::string longName(256, 'n');
    const Case cases[] = {
        {"a name of multi-byte characters", serverItem(1001, "数据 ü.txt", TYPE_FILE), true, "./Sync/数据 ü.txt"},
        {"a name of 255 bytes", serverItem(1002, std::string(255, 'n'), TYPE_FILE), true,
         "./Sync/" + std::string(255, 'n')},
        {"below a known folder", serverItem(1003, "x.txt", TYPE_FILE, {600}), true, "./Sync/dir/x.txt"},
        {"the root keeps the local folder's name", serverItem(kRootId, "Renamed", TYPE_FOLDER, {}), true,
         "./Sync"},
        {"colon", serverItem(1010, "a:b", TYPE_FILE), false, ""},
        {"question mark", serverItem(1011, "a?b", TYPE_FILE), false, ""},
        {"bar", serverItem(1012, "a|b", TYPE_FILE), false, ""},
        {"slash", serverItem(1013, "a/b", TYPE_FILE), false, ""},
        {"empty", serverItem(1014, "", TYPE_FILE), false, ""},
        {"dot", serverItem(1015, ".", TYPE_FOLDER), false, ""},
        {"dot dot", serverItem(1016, "..", TYPE_FOLDER), false, ""},
        {"longer than 255 bytes", serverItem(1017, longName, TYPE_FILE), false, ""},
        {"a control byte", serverItem(1018, "a\nb", TYPE_FILE), false, ""},
        {"an unknown folder on the way", serverItem(1019, "x", TYPE_FILE, {650, 600}), false, ""},
        {"the marker file's name", serverItem(1022, ".halvo_marker", TYPE_FILE), false, ""},
        {"the marker file's name for a folder", serverItem(1023, ".halvo_marker", TYPE_FOLDER), false, ""},
        {"a partial file's ending", serverItem(1024, "a.txt.v1.halvotemp", TYPE_FILE), false, ""},
        {"the ending alone", serverItem(1025, ".halvotemp", TYPE_FILE), false, ""},
        {"a folder with a partial file's ending", serverItem(1026, "d.halvotemp", TYPE_FOLDER), false, ""},
        {"the ending inside the name", serverItem(1027, "a.halvotemp.txt", TYPE_FILE), true,
         "./Sync/a.halvotemp.txt"},
        {"a name that only begins as the marker's", serverItem(1028, ".halvo_marker2", TYPE_FILE), true,
         "./Sync/.halvo_marker2"},
    };
    // A copy of each row, because acceptance rewrites item.path and the table is const.
    for (Case c : cases) {
        // An id path lists the item first and then its folders upwards, so the root's own path has
        // to begin with the root and cannot be one for an item below it.
        if (c.item.fileId == kRootId) c.item.path = "/500/1/";
        EXPECT_EQ(c.accepted, StorageHandlerTestAccess::acceptRemoteItem(*h.handler, c.item))
            << c.what;
        // For a refused item the test says nothing about what is left in its path.
        if (c.accepted) {
            EXPECT_EQ(c.path, c.item.path) << c.what;
        }
    }

    FileInfo outside = serverItem(1020, "x", TYPE_FILE);
    outside.path = "/1020/600/1/";  // the root is not on its way
    EXPECT_FALSE(StorageHandlerTestAccess::acceptRemoteItem(*h.handler, outside));

    // Folders are given nearest first: 651 and 650 have no row, 600 has one. The walk up from the
    // item therefore ends at 600.
    FileInfo unknown = serverItem(1021, "x", TYPE_FILE, {651, 650, 600});
    EXPECT_FALSE(StorageHandlerTestAccess::acceptRemoteItem(*h.handler, unknown));
    // The refused call leaves this value in the handler, so it has to be read before another item
    // is offered.
    EXPECT_EQ(600, StorageHandlerTestAccess::unknownBelowFolder(*h.handler))
        << "the nearest folder we know";
}

// Leading, doubled and trailing separators yield no empty tokens, and the order of the ids is
// kept, since the place in the list tells which folder is nearer.
TEST(SplitIdPath, TokensWithoutEmptyOnes) {
    std::vector<std::string> tokens;
    StorageHandlerTestAccess::splitIdPath("//12/34//500/1/", tokens, "/");
    EXPECT_EQ((std::vector<std::string>{"12", "34", "500", "1"}), tokens);
}

// One fixture per case: what lies locally and in the folder database, the
// server item, and what the folder must look like afterwards.
struct ApplyCase {
    // Names the case when it fails; PrintTo hands it to gtest.
    const char* what;
    // Prepares disk and database before the transaction starts. May be null where an empty sync
    // folder is enough.
    std::function<void(Harness&)> setup;
    // Built after setup has run, so it could depend on what setup made. Must not be null.
    std::function<FileInfo(Harness&)> item;
    // Runs after the transaction has ended, so it sees the stored rows. Must not be null.
    std::function<void(Harness&)> check;
    // Handed on to applyRemoteItem: true while the item is part of the fetch of one folder. The
    // last two rights cases differ in this flag alone and show its effect: when true, no further
    // fetch or rescan is asked for.
    bool inMiddle = false;
};

// gtest finds this overload by the argument's type and uses it to show the parameter. Without it a
// failing case would be printed as raw bytes of the struct.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.what; }

// Adds nothing to the gtest base; it ties the single test body to the tables, each of which is
// instantiated under its own prefix.
class Apply : public ::testing::TestWithParam<ApplyCase> {};

// Each parameter gets a harness of its own, so no row, file or handler flag passes from one case
// to the next. The steps are setup, build the item, apply it, then check.
TEST_P(Apply, Case) {
    const ApplyCase& c = GetParam();
    Harness h;
    // Calling an empty std::function would throw std::bad_function_call, and several rows pass
    // nullptr here.
    if (c.setup) c.setup(h);
    FileInfo item = c.item(h);
    // The transaction encloses the apply alone. The rows from setup are written before it, and the
    // check must come after endT.
    h.db()->beginT();
    StorageHandlerTestAccess::applyRemoteItem(*h.handler, item, c.inMiddle);
    endT(h.db());
    c.check(h);
}

// Server items whose id has no row at the start. What differs is what already occupies the name,
// locally or in the database, and which rights the item brings.
const ApplyCase kNewItems[] = {
    {"a new file waits for its download; nothing is written locally", nullptr,
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         FileInfo row = h.rowOf("a.txt");
         EXPECT_EQ(1001, row.fileId);
         EXPECT_EQ(NOT_DOWNLOADED, row.l_status);
         EXPECT_FALSE(exists(h.local("a.txt")));
     }},
    {"a new file over an unknown local file of that name is fetched and compared, not taken as synced",
     [](Harness& h) { h.writeLocal("a.txt", "mine"); },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         // The unknown local file may or may not equal the server's, so the row must not claim
         // SYNCED. The rescan flag has to be raised as well, and the local text must be untouched.
         EXPECT_EQ(NOT_DOWNLOADED, h.rowOf("a.txt").l_status);
         EXPECT_TRUE(StorageHandlerTestAccess::needReparse(*h.handler).load());
         EXPECT_EQ("mine", readFile(h.local("a.txt")));
     }},
    {"a ruled-out name is recorded as ruled out", nullptr,
     [](Harness&) { return serverItem(1001, "a.tmp", TYPE_FILE); },
     [](Harness& h) { EXPECT_EQ(RULED_OUT_REMOTE, h.rowOf("a.tmp").l_status); }},
    {"a file without the download right is recorded, never fetched", nullptr,
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 1, kAllRights & ~RIGHT_DOWNLOAD); },
     [](Harness& h) { EXPECT_EQ(NO_PERMISSION, h.rowOf("a.txt").l_status); }},
    {"an item whose local folder is missing is recorded as still to fetch",
     [](Harness& h) {
         // addSynced also creates the directory. Removing it again leaves a folder row whose
         // directory is missing, as for a folder still waiting to be fetched.
         h.addSynced(600, "dir", TYPE_FOLDER, kRootId, NOT_DOWNLOADED);
         rmdir(h.local("dir").c_str());
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {600}); },
     [](Harness& h) {
         EXPECT_EQ(NOT_DOWNLOADED, h.rowOf("dir/a.txt").l_status);
         // The file's row is stored, but its arrival must not create the missing folder as a side
         // effect.
         EXPECT_FALSE(exists(h.local("dir")));
     }},
    {"a folder in the recycle bin is ignored", nullptr,
     [](Harness&) {
         // The server already reports this folder as recycled and there is no local copy to
         // remove, so no row may appear: the lookup yields id -1.
         FileInfo f = serverItem(1001, "gone", TYPE_FOLDER);
         f.r_status = REMOTE_RECYCLED;
         return f;
     },
     [](Harness& h) { EXPECT_EQ(-1, h.rowOf("gone").id); }},
    {"a new folder is created with its marker", nullptr,
     [](Harness&) { return serverItem(1001, "d", TYPE_FOLDER); },
     [](Harness& h) {
         // Unlike a file, a folder has no content to wait for: it is SYNCED as soon as the
         // directory and its marker exist.
         EXPECT_EQ(SYNCED, h.rowOf("d").l_status);
         EXPECT_TRUE(exists(h.local("d/.halvo_marker")));
     }},
    {"a folder without the see right is recorded but not created", nullptr,
     [](Harness&) { return serverItem(1001, "d", TYPE_FOLDER, {}, 1, kAllRights & ~RIGHT_SEE); },
     [](Harness& h) {
         // The row is kept without a directory, so that a later grant of the right finds a row to
         // change.
         EXPECT_EQ(NO_PERMISSION, h.rowOf("d").l_status);
         EXPECT_FALSE(exists(h.local("d")));
     }},
    {"a folder older than the cursor is fetched whole later",
     [](Harness& h) { StorageHandlerTestAccess::serverSequence(*h.handler) = 5000; },
     [](Harness&) {
         FileInfo f = serverItem(1001, "d", TYPE_FOLDER);
         // Created at 4000, while the cursor stands at 5000: the folder lies before the cursor, so
         // its id must enter itemsInNeed.
         f.ctime = 4000;
         return f;
     },
     [](Harness& h) {
         EXPECT_EQ(1u, StorageHandlerTestAccess::itemsInNeed(*h.handler).count(1001));
     }},
    {"unless a folder above it is fetched whole already",
     [](Harness& h) {
         h.addSynced(600, "dir", TYPE_FOLDER);
         StorageHandlerTestAccess::serverSequence(*h.handler) = 5000;
         // Folder 600 is queued before the item arrives. Since 1001 lies below it, that fetch will
         // cover 1001 too.
         StorageHandlerTestAccess::itemsInNeed(*h.handler).insert(600);
     },
     [](Harness&) {
         FileInfo f = serverItem(1001, "d", TYPE_FOLDER, {600});
         f.ctime = 4000;
         return f;
     },
     [](Harness& h) {
         // Comparing the whole set shows two things at once: 1001 was not added, and 600 was not
         // dropped.
         EXPECT_EQ(std::set<int64_t>{600}, StorageHandlerTestAccess::itemsInNeed(*h.handler));
     }},
    {"a local file that never went up merges with the server's file and is compared by the download",
     [](Harness& h) { h.addLocalOnly("a.txt", TYPE_FILE); },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 3); },
     [](Harness& h) {
         // The local row itself takes over the server's id and version 3, and waits for the
         // download that will compare the contents.
         FileInfo row = h.rowOf("a.txt");
         EXPECT_EQ(1001, row.fileId);
         EXPECT_EQ(NOT_DOWNLOADED, row.l_status);
         EXPECT_EQ(3, row.currentVersion);
         EXPECT_STREQ("", row.digest) << "no synced content: a differing local file is set aside";
         // The root and the merged file. A third row would mean the server's item had been stored
         // beside the local one.
         EXPECT_EQ(2, h.rowCount());
         EXPECT_EQ("local work", readFile(h.local("a.txt")));
     }},
    {"a local folder that never went up merges with the server's folder",
     [](Harness& h) {
         h.addLocalOnly("d", TYPE_FOLDER);
         // The child's parent id is -1 because its folder has no server id yet.
         h.addLocalOnly("d/x.txt", TYPE_FILE, NOT_UPLOADED, -1);
     },
     [](Harness&) { return serverItem(1001, "d", TYPE_FOLDER); },
     [](Harness& h) {
         EXPECT_EQ(1001, h.rowOf("d").fileId);
         EXPECT_EQ(SYNCED, h.rowOf("d").l_status);
         // Once the folder has its id, the children must be pointed at it; with -1 left in place
         // they would have no folder on the server to go to.
         EXPECT_EQ(1001, h.rowOf("d/x.txt").parentId);
         // The root, the folder and its file: the merge adds no row.
         EXPECT_EQ(3, h.rowCount());
     }},
    {"a new server folder over a local file that never went up: the file is kept aside and goes up itself",
     [](Harness& h) { h.addLocalOnly("t.txt", TYPE_FILE); },
     [](Harness&) { return serverItem(1001, "t.txt", TYPE_FOLDER); },
     [](Harness& h) {
         // Looked up by id, so that the row found is the server's folder, whatever has become of
         // the local file's row.
         EXPECT_EQ(SYNCED, h.rowById(1001).l_status);
         EXPECT_TRUE(exists(h.local("t.txt/.halvo_marker")));
         FileInfo aside;
         // The new name has a part the test cannot predict, so the row is found by its traits: a
         // file without a server id. If there is none, aside stays default and the checks below
         // fail.
         h.db()->getUnmarkedFiles(kSyncId, {}, [&](const FileInfo& r) {
             if (r.fileId == -1 && r.type == TYPE_FILE) aside = r;
         });
         // rfind with position 0 tests whether the name begins with the prefix. The mark goes
         // after the stem: t.txt becomes "t (conflict ...".
         EXPECT_EQ(0u, aside.fileName.rfind("t (conflict ", 0)) << aside.fileName;
         EXPECT_EQ(NOT_UPLOADED, aside.l_status);
         // Name and path are separate columns and must be changed together, or the upload would
         // look for the file at its former place.
         EXPECT_EQ("./Sync/" + aside.fileName, aside.path);
         EXPECT_EQ("local work", readFile(h.local(aside.fileName)));
     }},
    {"an older item of that path in the recycle bin makes room",
     [](Harness& h) {
         h.addSynced(900, "a.txt", TYPE_FILE);
         // removeItem keeps the row as a removal still to be reported, so the path a.txt remains
         // taken in the database.
         h.db()->removeItem(kSyncId, h.rowOf("a.txt"));
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         // The row of 900 has to go, as otherwise two rows would claim the same path.
         EXPECT_EQ(-1, h.rowById(900).id);
         EXPECT_EQ(1001, h.rowOf("a.txt").fileId);
     }},
};
// gtest numbers the cases by their place in the table, for example NewItems/Apply.Case/0, so a row
// put in the middle shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(NewItems, Apply, ::testing::ValuesIn(kNewItems));

// Items whose id already has a row. The outcome hangs on the state of that row: pending local work
// keeps its state, while a synced item follows the server.
const ApplyCase kChanges[] = {
    {"a new version waits for its download; the partial file of the old one goes",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         // A partial file carries the version it belongs to: name, then .v1, then the ending. The
         // row made by addSynced is at version 1 as well.
         h.writeLocal("a.txt.v1.halvotemp", "part");
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 2); },
     [](Harness& h) {
         EXPECT_EQ(NOT_DOWNLOADED, h.rowOf("a.txt").l_status);
         EXPECT_EQ(2, h.rowOf("a.txt").currentVersion);
         // The part belongs to version 1 and is of no use for version 2.
         EXPECT_FALSE(exists(h.local("a.txt.v1.halvotemp")));
         // The old content stays readable until the new version has actually arrived.
         EXPECT_EQ("synced", readFile(h.local("a.txt")));
     }},
    {"a locally changed file keeps its change for upload",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, MODIFIED_LOCALLY);
         // The partial file is present here too, to show that it is removed even when the new
         // version is not taken over.
         h.writeLocal("a.txt.v1.halvotemp", "part");
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 2); },
     [](Harness& h) {
         EXPECT_EQ(MODIFIED_LOCALLY, h.rowOf("a.txt").l_status);
         // The row still names version 1, the one the local change was made on, although the
         // server is at 2.
         EXPECT_EQ(1, h.rowOf("a.txt").currentVersion);
         EXPECT_FALSE(exists(h.local("a.txt.v1.halvotemp")));
     }},
    {"a pending local rename goes first; the version waits",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, RENAMED_LOCALLY); },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 2); },
     [](Harness& h) { EXPECT_EQ(RENAMED_LOCALLY, h.rowOf("a.txt").l_status); }},
    {"renamed on the server: renamed locally with the rows below",
     [](Harness& h) {
         h.addSynced(600, "old", TYPE_FOLDER);
         // The file's parent is 600. The server reports the folder alone, so the file's new path
         // has to be derived from it.
         h.addSynced(1001, "old/a.txt", TYPE_FILE, 600);
     },
     [](Harness&) { return serverItem(600, "new", TYPE_FOLDER); },
     [](Harness& h) {
         EXPECT_TRUE(exists(h.local("new/a.txt")));
         EXPECT_FALSE(exists(h.local("old")));
         // Rewritten from ./Sync/old/a.txt although no item for 1001 came in.
         EXPECT_EQ("./Sync/new/a.txt", h.rowById(1001).path);
         EXPECT_EQ("new", h.rowById(600).fileName);
     }},
    {"moved on the server into another folder",
     [](Harness& h) {
         h.addSynced(600, "d", TYPE_FOLDER);
         h.addSynced(1001, "a.txt", TYPE_FILE);
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {600}); },
     [](Harness& h) {
         // Same name but another parent: the disk, the stored path and the parent id must all
         // follow.
         EXPECT_TRUE(exists(h.local("d/a.txt")));
         EXPECT_EQ("./Sync/d/a.txt", h.rowById(1001).path);
         EXPECT_EQ(600, h.rowById(1001).parentId);
     }},
    {"a server rename while a local rename waits leaves the local name",
     [](Harness& h) { h.addSynced(1001, "mine.txt", TYPE_FILE, kRootId, RENAMED_LOCALLY); },
     [](Harness&) { return serverItem(1001, "theirs.txt", TYPE_FILE); },
     [](Harness& h) {
         // Neither the disk nor the row may take the server's name, because the waiting local
         // rename has yet to be sent.
         EXPECT_TRUE(exists(h.local("mine.txt")));
         EXPECT_EQ("./Sync/mine.txt", h.rowById(1001).path);
     }},
    {"a server rename never replaces a local item of the new name",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         // This file has no row, so looking for the name in the database alone would miss it.
         h.writeLocal("b.txt", "other");
     },
     [](Harness&) { return serverItem(1001, "b.txt", TYPE_FILE); },
     [](Harness& h) {
         EXPECT_EQ("synced", readFile(h.local("a.txt")));
         EXPECT_EQ("other", readFile(h.local("b.txt")));
         // As the file was not moved, its row must keep the old path too; otherwise the row of
         // 1001 would point at the foreign b.txt.
         EXPECT_EQ("./Sync/a.txt", h.rowById(1001).path);
     }},
    {"a rename of a file not yet downloaded moves its row",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, NOT_DOWNLOADED);
         // addSynced has written the file as well; it is taken away to match NOT_DOWNLOADED. With
         // nothing on disk to rename, the row alone has to move.
         unlink(h.local("a.txt").c_str());
     },
     [](Harness&) { return serverItem(1001, "b.txt", TYPE_FILE); },
     [](Harness& h) { EXPECT_EQ("./Sync/b.txt", h.rowById(1001).path); }},
    {"locked by another user: recorded, read-only, Explorer told",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         // Setup may cause notices too. Clearing them last makes sure that those found afterwards
         // come from the apply.
         clearShellNotices();
     },
     [](Harness&) {
         FileInfo f = serverItem(1001, "a.txt", TYPE_FILE);
         // Any id other than the harness's own user, which is 20001 in the next case.
         f.lockUser = 777;
         f.lockUserName = "someone";
         return f;
     },
     [](Harness& h) {
         EXPECT_EQ(777, h.rowById(1001).lockUser);
         EXPECT_TRUE(readOnly(h.local("a.txt")));
         bool told = false;
         // Other paths may be reported as well, so the list is searched for this one instead of
         // comparing it as a whole.
         for (const ShellNotice& n : recentShellNotices()) told |= n.path == h.local("a.txt");
         EXPECT_TRUE(told);
     }},
    {"our own lock leaves our copy writable",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE); },
     [](Harness&) {
         FileInfo f = serverItem(1001, "a.txt", TYPE_FILE);
         f.lockUser = 20001;
         return f;
     },
     [](Harness& h) {
         // The lock is recorded whoever holds it; the holder decides about the file mode alone.
         EXPECT_EQ(20001, h.rowById(1001).lockUser);
         EXPECT_FALSE(readOnly(h.local("a.txt")));
     }},
    {"a Revit file's attribute is left alone",
     [](Harness& h) { h.addSynced(1001, "m.rvt", TYPE_FILE); },
     [](Harness&) {
         FileInfo f = serverItem(1001, "m.rvt", TYPE_FILE);
         f.lockUser = 777;
         return f;
     },
     [](Harness& h) {
         // The lock still reaches the row; the extension merely exempts the file from being made
         // read-only.
         EXPECT_EQ(777, h.rowById(1001).lockUser);
         EXPECT_FALSE(readOnly(h.local("m.rvt")));
     }},
    {"unlocked on the server: writable again",
     [](Harness& h) {
         FileInfo row = h.addSynced(1001, "a.txt", TYPE_FILE);
         // The state an earlier foreign lock leaves behind is made by hand: the owner in the row
         // and mode 0444 on the file. The server's item then comes without a lock, and both have
         // to be undone.
         row.lockUser = 777;
         h.db()->updateLock(kSyncId, row);
         chmod(h.local("a.txt").c_str(), 0444);
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         EXPECT_EQ(0, h.rowById(1001).lockUser);
         EXPECT_FALSE(readOnly(h.local("a.txt")));
     }},
};
INSTANTIATE_TEST_SUITE_P(Changes, Apply, ::testing::ValuesIn(kChanges));

// Works on a copy and returns it, so it can wrap serverItem directly. The default stands for the
// recycle bin; REMOTE_DELETED is passed for an item deleted for good.
FileInfo removed(FileInfo item, int32_t status = REMOTE_RECYCLED) {
    item.r_status = status;
    return item;
}

// Removals reported by the server, and items it still has whose local copy was removed or trashed.
// Synced content goes to the trash, whereas local work must survive as something new to upload.
const ApplyCase kRemovals[] = {
    {"a file removed on the server goes into the trash with its row",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE); },
     [](Harness&) { return removed(serverItem(1001, "a.txt", TYPE_FILE)); },
     [](Harness& h) {
         EXPECT_FALSE(exists(h.local("a.txt")));
         // An item in the trash is found by its server id, not by its name, and its content must
         // be intact.
         EXPECT_EQ("synced", readFile(h.trash(1001)));
         EXPECT_EQ(-1, h.rowById(1001).id);
     }},
    {"a folder removed on the server goes whole into the trash",
     [](Harness& h) {
         h.addSynced(600, "d", TYPE_FOLDER);
         h.addSynced(1001, "d/a.txt", TYPE_FILE, 600);
     },
     [](Harness&) { return removed(serverItem(600, "d", TYPE_FOLDER), REMOTE_DELETED); },
     [](Harness& h) {
         EXPECT_FALSE(exists(h.local("d")));
         // The folder moves in one piece: its file lies inside trash(600), not under a trash entry
         // of its own.
         EXPECT_EQ("synced", readFile(h.trash(600) + "/a.txt"));
         // Just the root's row is left, so the rows below the folder went with it.
         EXPECT_EQ(1, h.rowCount());
     }},
    {"local work below a removed folder stays in place as new items; the rest goes to the trash",
     [](Harness& h) {
         h.addSynced(600, "d", TYPE_FOLDER);
         h.addSynced(601, "d/sub", TYPE_FOLDER, 600);
         h.addSynced(1001, "d/synced.txt", TYPE_FILE, 600);
         // This edited file and the new one beside it are the local work. They lie two levels
         // down, so both d and d/sub must stay to hold them.
         h.addSynced(1002, "d/sub/changed.txt", TYPE_FILE, 601, MODIFIED_LOCALLY, "edited");
         h.addLocalOnly("d/sub/new.txt", TYPE_FILE, NOT_UPLOADED, 601);
         h.addSynced(602, "d/other", TYPE_FOLDER, 600);
     },
     [](Harness&) { return removed(serverItem(600, "d", TYPE_FOLDER)); },
     [](Harness& h) {
         EXPECT_EQ("edited", readFile(h.local("d/sub/changed.txt")));
         EXPECT_EQ("local work", readFile(h.local("d/sub/new.txt")));
         EXPECT_FALSE(exists(h.local("d/synced.txt")));
         // With its folder staying, the synced file is moved on its own, under its own id.
         EXPECT_EQ("synced", readFile(h.trash(1001)));
         // d/other holds no local work and goes whole as entry 602.
         EXPECT_TRUE(exists(h.trash(602)));
         // The survivors are detached from the removed server items: no server id, waiting for
         // upload, and present as far as the server is concerned. This holds for the folders too,
         // as they have to be created again before their files.
         for (const char* rel : {"d", "d/sub", "d/sub/changed.txt", "d/sub/new.txt"}) {
             FileInfo row = h.rowOf(rel);
             EXPECT_EQ(-1, row.fileId) << rel;
             EXPECT_EQ(NOT_UPLOADED, row.l_status) << rel;
             EXPECT_EQ(REMOTE_PRESENT, row.r_status) << rel;
         }
         // d hangs below the root, which still has an id. d/sub hangs below d, which has just lost
         // its own, so its parent is -1 until d is created anew.
         EXPECT_EQ(kRootId, h.rowOf("d").parentId);
         EXPECT_EQ(-1, h.rowOf("d/sub").parentId);
         EXPECT_EQ(-1, h.rowOf("d/synced.txt").id);
         EXPECT_EQ(-1, h.rowOf("d/other").id);
     }},
    {"a changed file removed on the server is kept and goes up as a new file",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, MODIFIED_LOCALLY, "edited"); },
     [](Harness&) { return removed(serverItem(1001, "a.txt", TYPE_FILE, {}, 2)); },
     [](Harness& h) {
         EXPECT_EQ("edited", readFile(h.local("a.txt")));
         FileInfo row = h.rowOf("a.txt");
         // Id 1001 is gone from the server, so the edit cannot go up as a new version of it.
         // Dropping the id turns it into an upload of a new file under the root.
         EXPECT_EQ(-1, row.fileId);
         EXPECT_EQ(NOT_UPLOADED, row.l_status);
         EXPECT_EQ(kRootId, row.parentId);
     }},
    {"deleted for good after a local removal: the rows go",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         // Leaves a row that waits to report the local removal. The server deleting the item for
         // good settles it, and the root's row remains alone.
         h.db()->removeItem(kSyncId, h.rowById(1001));
         unlink(h.local("a.txt").c_str());
     },
     [](Harness&) { return removed(serverItem(1001, "a.txt", TYPE_FILE), REMOTE_DELETED); },
     [](Harness& h) { EXPECT_EQ(1, h.rowCount()); }},
    {"restored on the server: back from the trash",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         StorageHandlerTestAccess::moveToTrash(*h.handler, h.rowById(1001));
         // The row's state is written directly into the table on the handler's own connection, so
         // that the apply finds an item whose file lies in the trash.
         DBConnection::execNoError(h.db()->handle(),
                                   "UPDATE halvo_files SET r_status=1, l_status=14 where fileId=1001",
                                   nullptr, nullptr);
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         // Nothing is downloaded in this test, so the old text can have come from the trash alone.
         EXPECT_EQ("synced", readFile(h.local("a.txt")));
         EXPECT_EQ(REMOTE_PRESENT, h.rowById(1001).r_status);
     }},
    {"a local removal waiting for the server is not undone by the server's copy",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         h.db()->removeItem(kSyncId, h.rowById(1001));
         unlink(h.local("a.txt").c_str());
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) {
         // The server's copy has the version the row already knows, so it is no news against the
         // removal. The next case sends version 2 and ends the other way.
         EXPECT_EQ(DELETED_LOCALLY, h.rowById(1001).l_status);
         EXPECT_FALSE(exists(h.local("a.txt")));
     }},
    {"a newer server version wins over a local removal waiting for the server",
     [](Harness& h) {
         h.addSynced(1001, "a.txt", TYPE_FILE);
         h.db()->removeItem(kSyncId, h.rowById(1001));
         unlink(h.local("a.txt").c_str());
     },
     [](Harness&) {
         FileInfo f = serverItem(1001, "a.txt", TYPE_FILE, {}, 2);
         // A size unlike that of the local file, so it can be seen that the row takes it from the
         // server.
         f.currentVersionSize = 42;
         return f;
     },
     [](Harness& h) {
         FileInfo row = h.rowById(1001);
         EXPECT_EQ(NOT_DOWNLOADED, row.l_status);
         EXPECT_EQ(REMOTE_PRESENT, row.r_status);
         EXPECT_EQ(2, row.currentVersion);
         EXPECT_EQ(2, row.latestVersion);
         EXPECT_EQ(42, row.currentVersionSize);
         // The waiting removal must be withdrawn as well. If it were still counted, the next pass
         // would delete the newer version on the server.
         EXPECT_EQ(0, h.db()->countItemsToDelete(kSyncId));
     }},
    {"the sync root removed on the server stays", nullptr,
     [](Harness&) {
         FileInfo f = removed(serverItem(kRootId, "Sync", TYPE_FOLDER));
         // As in the name test, the root needs an id path that begins with itself.
         f.path = "/500/1/";
         return f;
     },
     [](Harness& h) {
         // Called without a name, local gives the sync folder itself.
         EXPECT_TRUE(exists(h.local()));
         EXPECT_EQ(1, h.rowCount());
     }},
};
INSTANTIATE_TEST_SUITE_P(Removals, Apply, ::testing::ValuesIn(kRemovals));

// Changes of the rights mask. An expression such as kAllRights & ~RIGHT_DOWNLOAD clears one bit
// and leaves the others, so a case differs from full rights in that right alone.
const ApplyCase kRights[] = {
    {"a file that loses the download right leaves the folder for the trash",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE); },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 1, kAllRights & ~RIGHT_DOWNLOAD); },
     [](Harness& h) {
         // A lost right keeps the row, where a removal on the server drops it. Regaining the right
         // needs the row.
         EXPECT_EQ(NO_PERMISSION, h.rowById(1001).l_status);
         EXPECT_FALSE(exists(h.local("a.txt")));
         EXPECT_TRUE(exists(h.trash(1001)));
     }},
    {"regaining it fetches the file again",
     [](Harness& h) {
         FileInfo row = h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, NO_PERMISSION);
         // Status and mask are set together, as an earlier loss of the right would have left them.
         // The server's full mask then differs from the stored one by the download bit.
         row.actions = kAllRights & ~RIGHT_DOWNLOAD;
         h.db()->markActions(kSyncId, row);
     },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE); },
     [](Harness& h) { EXPECT_EQ(NOT_DOWNLOADED, h.rowById(1001).l_status); }},
    {"a changed file that loses the download right keeps its change",
     [](Harness& h) { h.addSynced(1001, "a.txt", TYPE_FILE, kRootId, MODIFIED_LOCALLY, "edited"); },
     [](Harness&) { return serverItem(1001, "a.txt", TYPE_FILE, {}, 1, kAllRights & ~RIGHT_DOWNLOAD); },
     [](Harness& h) {
         EXPECT_EQ("edited", readFile(h.local("a.txt")));
         // Pending local work outranks the lost right: the status is not replaced by
         // NO_PERMISSION, which would hide the change from the upload.
         EXPECT_EQ(MODIFIED_LOCALLY, h.rowById(1001).l_status);
     }},
    {"a folder that loses the see right goes to the trash; its rows wait without rights",
     [](Harness& h) {
         h.addSynced(600, "d", TYPE_FOLDER);
         h.addSynced(1001, "d/a.txt", TYPE_FILE, 600);
         // An unrelated id, neither the folder nor a row below it. The set holds 42 before the
         // apply and must be empty afterwards.
         StorageHandlerTestAccess::itemsInNeed(*h.handler).insert(42);
     },
     [](Harness&) { return serverItem(600, "d", TYPE_FOLDER, {}, 1, kAllRights & ~RIGHT_SEE); },
     [](Harness& h) {
         EXPECT_FALSE(exists(h.local("d")));
         EXPECT_TRUE(exists(h.trash(600) + "/a.txt"));
         EXPECT_EQ(NO_PERMISSION, h.rowById(1001).l_status);
         // The item cleared one bit of the folder's mask, yet the file below ends with no rights
         // at all.
         EXPECT_EQ(0, h.rowById(1001).actions);
         EXPECT_EQ(NO_PERMISSION, h.rowById(600).l_status);
         EXPECT_TRUE(StorageHandlerTestAccess::itemsInNeed(*h.handler).empty());
     },
     true},
    {"local work in a folder that loses the see right stays",
     [](Harness& h) {
         h.addSynced(600, "d", TYPE_FOLDER);
         h.addSynced(1001, "d/a.txt", TYPE_FILE, 600);
         // Without this file the folder would leave for the trash as a whole, as in the case
         // before.
         h.addLocalOnly("d/new.txt", TYPE_FILE, NOT_UPLOADED, 600);
     },
     [](Harness&) { return serverItem(600, "d", TYPE_FOLDER, {}, 1, kAllRights & ~RIGHT_SEE); },
     [](Harness& h) {
         EXPECT_EQ("local work", readFile(h.local("d/new.txt")));
         EXPECT_FALSE(exists(h.local("d/a.txt")));
         EXPECT_EQ(NOT_UPLOADED, h.rowOf("d/new.txt").l_status);
         // The synced sibling leaves the disk but keeps its id and row, unlike a file below a
         // folder removed on the server.
         EXPECT_EQ(NO_PERMISSION, h.rowById(1001).l_status);
     },
     true},
    {"a folder that regains the see right is created again",
     [](Harness& h) {
         FileInfo row = h.addSynced(600, "d", TYPE_FOLDER, kRootId, NO_PERMISSION);
         rmdir(h.local("d").c_str());
         // No rights in the row and no directory on disk: what the loss of the see right leaves
         // behind.
         row.actions = 0;
         h.db()->markActions(kSyncId, row);
     },
     [](Harness&) { return serverItem(600, "d", TYPE_FOLDER); },
     [](Harness& h) {
         EXPECT_TRUE(exists(h.local("d/.halvo_marker")));
         EXPECT_EQ(SYNCED, h.rowById(600).l_status);
     },
     true},
    {"new rights to write in a folder: fetched whole and rescanned",
     [](Harness& h) {
         FileInfo row = h.addSynced(600, "d", TYPE_FOLDER);
         // The stored mask allows seeing alone while the server now grants everything, so the
         // right to write is among the new ones.
         row.actions = RIGHT_SEE;
         h.db()->markActions(kSyncId, row);
     },
     [](Harness&) { return serverItem(600, "d", TYPE_FOLDER); },
     [](Harness& h) {
         // Both directions need a fresh look: the server's content through the fetch of 600, the
         // local content through the rescan flag.
         EXPECT_EQ(1u, StorageHandlerTestAccess::itemsInNeed(*h.handler).count(600));
         EXPECT_TRUE(StorageHandlerTestAccess::needReparse(*h.handler).load());
         EXPECT_EQ(kAllRights, h.rowById(600).actions);
     }},
    {"the same inside the fetch of one folder changes only the rights",
     [](Harness& h) {
         FileInfo row = h.addSynced(600, "d", TYPE_FOLDER);
         row.actions = RIGHT_SEE;
         h.db()->markActions(kSyncId, row);
     },
     [](Harness&) { return serverItem(600, "d", TYPE_FOLDER); },
     [](Harness& h) {
         // A fetch of one folder is already running, so queuing 600 again would repeat it. The
         // mask still has to be stored.
         EXPECT_TRUE(StorageHandlerTestAccess::itemsInNeed(*h.handler).empty());
         EXPECT_FALSE(StorageHandlerTestAccess::needReparse(*h.handler).load());
         EXPECT_EQ(kAllRights, h.rowById(600).actions);
     },
     true},
};
INSTANTIATE_TEST_SUITE_P(Rights, Apply, ::testing::ValuesIn(kRights));

// Items whose folder comes later in the page wait for it; what stays
// unknown is fetched from the nearest folder we know.
TEST(ApplyRemotePage, ChildrenBeforeTheirFolder) {
    Harness h;
    h.addSynced(600, "d", TYPE_FOLDER);
    // x.txt stands before its folder 1001, which the next entry brings. The folder 1003 of y.txt
    // is not in the page at all.
    std::vector<FileInfo> page = {
        serverItem(1002, "x.txt", TYPE_FILE, {1001, 600}),
        serverItem(1001, "sub", TYPE_FOLDER, {600}),
        serverItem(1004, "y.txt", TYPE_FILE, {1003, 600}),
    };
    h.db()->beginT();
    // True although 1004 could not be placed: an item left over is not a failure of the page.
    EXPECT_TRUE(StorageHandlerTestAccess::applyRemotePage(*h.handler, page, false));
    endT(h.db());
    EXPECT_EQ(1002, h.rowOf("d/sub/x.txt").fileId);
    EXPECT_TRUE(exists(h.local("d/sub")));
    // 1003 stays unknown, and the nearest known folder above it is 600, so that one is queued.
    // 1001 is not, since its folder did arrive within the page.
    EXPECT_EQ(std::set<int64_t>{600}, StorageHandlerTestAccess::itemsInNeed(*h.handler));
}
