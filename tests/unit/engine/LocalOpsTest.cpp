#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LocalEngineHarness.h"
#include "engine/FolderTransferOwner.h"
#include "link/TransferQueue.h"
#include "StorageHandlerTestAccess.h"

namespace {

TEST(LocalOpsTest, DatabasePathsAndAbsolutePaths) {
    LocalEngine h;
    StorageHandler& e = *h.engine;
    const std::string home = h.tmp.sub("home");
    EXPECT_EQ(StorageHandlerTestAccess::rootParentDir(e), home);

    struct Case {
        const char* what;
        std::string absolute;
        std::string db;  // empty: no result
    };
    const Case rel[] = {
        {"the sync folder", home + "/Project", "./Project"},
        {"an item below it", home + "/Project/a/b.txt", "./Project/a/b.txt"},
        {"a backslash is part of a name", home + "/Project/a\\b", "./Project/a\\b"},
        {"a sibling sharing the prefix", home + "/ProjectX/a", ""},
        {"the folder that holds it", home, ""},
        {"the holding folder with a slash", home + "/", ""},
        {"a trailing slash", home + "/Project/a/", ""},
        {"a parent step", home + "/Project/../x", ""},
        {"a current-folder step", home + "/Project/./x", ""},
        {"an empty component", home + "/Project//x", ""},
        {"a NUL byte", home + "/Project/a" + std::string(1, '\0') + "b", ""},
    };
    for (const Case& c : rel)
        EXPECT_EQ(StorageHandlerTestAccess::relPath(e, c.absolute), c.db) << c.what;

    const Case abs[] = {
        {"the sync folder", home + "/Project", "./Project"},
        {"an item below it", home + "/Project/a/b.txt", "./Project/a/b.txt"},
        {"another root name", "", "./Other/a"},
        {"the holding folder", "", "."},
        {"nothing", "", ""},
        {"a parent step", "", "./Project/../../etc/passwd"},
        {"a parent step as the last name", "", "./Project/a/.."},
        {"a current-folder step", "", "./Project/./a"},
        {"an empty component", "", "./Project//a"},
        {"a trailing slash", "", "./Project/"},
        {"no leading dot", "", "Project/a"},
        {"a NUL byte", "", "./Project/a" + std::string(1, '\0')},
        {"names that begin with dots", home + "/Project/..a/.../.b", "./Project/..a/.../.b"},
        {"a sibling sharing the prefix", "", "./ProjectX/a"},
        {"a shorter root name", "", "./Projec"},
        {"the root name alone", "", "Project"},
    };
    for (const Case& c : abs) EXPECT_EQ(e.absPath(c.db), c.absolute) << c.what;

    FileInfo row;
    row.path = "./Project/a/b.txt";
    row.currentVersion = 12;
    EXPECT_EQ(e.tempPath(row), home + "/Project/a/b.txt.v12.halvotemp");
    row.path = "./Project/../b.txt";
    EXPECT_EQ(e.tempPath(row), "");
}

TEST(LocalOpsTest, NothingIsReachedThroughALinkInsideTheFolder) {
    LocalEngine h;
    const std::string outside = h.tmp.sub("outside");
    mkdir(outside.c_str(), 0700);
    ASSERT_EQ(symlink(outside.c_str(), h.at("link").c_str()), 0);

    FileInfo row;
    row.path = "./Project/link/f.txt";
    row.fileId = 5;
    EXPECT_EQ(h.engine->tempPath(row), "");
    EXPECT_FALSE(StorageHandlerTestAccess::createFolderLocally(*h.engine, h.at("link/new"), row));
    EXPECT_FALSE(exists(outside + "/new"));

    // The link itself in a folder's place: no marker written through it.
    row.path = "./Project/link";
    EXPECT_TRUE(StorageHandlerTestAccess::createFolderLocally(*h.engine, h.at("link"), row));
    EXPECT_FALSE(exists(outside + "/.halvomark"));

    FileInfo to;
    to.path = "./Project/link/moved";
    h.write("f.txt");
    FileInfo from;
    from.path = "./Project/f.txt";
    EXPECT_FALSE(StorageHandlerTestAccess::renameLocal(*h.engine, from, to));
    EXPECT_TRUE(exists(h.at("f.txt")));
}

TEST(LocalOpsTest, CreateFolderLocally) {
    LocalEngine h;
    FileInfo existing;
    existing.path = "./Project/old";
    existing.fileId = 501;
    existing.type = TYPE_FOLDER;
    existing.l_status = NOT_DOWNLOADED;
    StorageHandlerTestAccess::taskDB(*h.engine)->insertFile(kSyncId, existing);
    existing = h.record("./Project/old");
    FileInfo fresh = existing;
    fresh.path = "./Project/new";
    fresh.fileId = 502;
    StorageHandlerTestAccess::taskDB(*h.engine)->insertFile(kSyncId, fresh);
    fresh = h.record("./Project/new");

    // An existing folder only gets its marker and is synced.
    h.folder("old");
    h.write("old/kept.txt", "kept");
    EXPECT_TRUE(StorageHandlerTestAccess::createFolderLocally(*h.engine, h.at("old"), existing));
    EXPECT_EQ(h.markerId(h.at("old")), existing.id);
    EXPECT_EQ(h.row("./Project/old").lStatus, SYNCED);
    EXPECT_EQ(readFile(h.at("old/kept.txt")), "kept");

    EXPECT_TRUE(StorageHandlerTestAccess::createFolderLocally(*h.engine, h.at("new"), fresh));
    EXPECT_EQ(h.markerId(h.at("new")), fresh.id);
    EXPECT_EQ(h.row("./Project/new").lStatus, SYNCED);

    // A missing parent: the "exit" alert, and the row keeps its state.
    FileInfo orphan = fresh;
    orphan.path = "./Project/missing/child";
    orphan.fileId = 503;
    StorageHandlerTestAccess::taskDB(*h.engine)->insertFile(kSyncId, orphan);
    orphan = h.record("./Project/missing/child");
    EXPECT_FALSE(
        StorageHandlerTestAccess::createFolderLocally(*h.engine, h.at("missing/child"), orphan));
    EXPECT_EQ(h.row("./Project/missing/child").lStatus, NOT_DOWNLOADED);
    auto alerts = h.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].param("action"), "exit");
    EXPECT_EQ(alerts[0].param("text"),
              h.at("missing/child") +
                  ":Failed to create this folder locally for unknown reason.Is the file system "
                  "is locked? Is the disk space not enough?Please check it.");
    EXPECT_EQ(alerts[0].param("taskId"), "7");
}

class TrashTest : public testing::Test {
protected:
    FileInfo item(const std::string& path, int64_t fileId, int32_t type) {
        FileInfo f;
        f.path = path;
        f.fileId = fileId;
        f.type = type;
        f.l_status = SYNCED;
        f.actions = kAllRights;
        StorageHandlerTestAccess::taskDB(*h.engine)->insertFile(kSyncId, f);
        return h.record(path);
    }
    LocalEngine h;
};

TEST_F(TrashTest, RemovedItemsGoIntoTheTrashAndANewerRemovalReplacesTheOlder) {
    h.write("f.txt", "first");
    FileInfo file = item("./Project/f.txt", 300, TYPE_FILE);
    StorageHandlerTestAccess::moveToTrash(*h.engine, file);
    EXPECT_FALSE(exists(h.at("f.txt")));
    EXPECT_EQ(readFile(h.trash(300)), "first");

    // The same server item removed again: the newer content is kept.
    h.write("f.txt", "second");
    StorageHandlerTestAccess::moveToTrash(*h.engine, file);
    EXPECT_FALSE(exists(h.at("f.txt")));
    EXPECT_EQ(readFile(h.trash(300)), "second");
    EXPECT_FALSE(exists(h.trash(300) + ".older"));

    h.folder("d");
    h.write("d/inner.txt", "inner");
    FileInfo folder = item("./Project/d", 301, TYPE_FOLDER);
    StorageHandlerTestAccess::moveToTrash(*h.engine, folder);
    EXPECT_FALSE(exists(h.at("d")));
    EXPECT_EQ(readFile(h.trash(301) + "/inner.txt"), "inner");

    // The sync folder itself never goes.
    FileInfo rootRow = h.record("./Project");
    StorageHandlerTestAccess::moveToTrash(*h.engine, rootRow);
    EXPECT_TRUE(exists(h.root));
}

TEST_F(TrashTest, AnItemThatCannotReachTheTrashStaysAndIsKept) {
    h.write("f.txt", "work");
    FileInfo file = item("./Project/f.txt", 302, TYPE_FILE);
    // The trash's folder is not a folder: neither a rename nor a copy gets in.
    const std::string trashDir = h.tmp.sub("data/trash/7");
    ASSERT_EQ(rmdir(trashDir.c_str()), 0);
    h.tmp.write("data/trash/7", "");
    StorageHandlerTestAccess::moveToTrash(*h.engine, file);
    EXPECT_EQ(readFile(h.at("f.txt")), "work");
    EXPECT_EQ(h.row("./Project/f.txt").lStatus, REMOVED_REMOTELY_KEPT);
}

TEST_F(TrashTest, AnotherFileSystemIsReachedByACompleteCopy) {
    // Shared memory is a file system of its own on most machines.
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(h.tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    char pattern[] = "/dev/shm/halvo-trash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string otherTrash = pattern;
    StorageHandlerTestAccess::trashDir(*h.engine) = otherTrash;

    h.folder("d");
    h.write("d/a.txt", "alpha");
    FileInfo folder = item("./Project/d", 303, TYPE_FOLDER);
    StorageHandlerTestAccess::moveToTrash(*h.engine, folder);
    EXPECT_FALSE(exists(h.at("d")));
    EXPECT_EQ(readFile(otherTrash + "/303/a.txt"), "alpha");
    EXPECT_EQ(h.row("./Project/d").lStatus, SYNCED);

    // And back again the same way.
    StorageHandlerTestAccess::restoreFromTrash(*h.engine, folder);
    EXPECT_EQ(readFile(h.at("d/a.txt")), "alpha");
    winDeleteF(otherTrash);
}

TEST_F(TrashTest, RestoreFromTrash) {
    h.write("f.txt", "kept");
    FileInfo file = item("./Project/f.txt", 304, TYPE_FILE);
    StorageHandlerTestAccess::moveToTrash(*h.engine, file);
    StorageHandlerTestAccess::restoreFromTrash(*h.engine, file);
    EXPECT_EQ(readFile(h.at("f.txt")), "kept");
    EXPECT_FALSE(exists(h.trash(304)));

    // Without a trash entry the folder and everything below it is fetched again.
    FileInfo folder = item("./Project/gone", 305, TYPE_FOLDER);
    item("./Project/gone/x.txt", 306, TYPE_FILE);
    item("./Project/gone2", 307, TYPE_FOLDER);
    StorageHandlerTestAccess::restoreFromTrash(*h.engine, folder);
    EXPECT_EQ(h.row("./Project/gone").lStatus, NOT_DOWNLOADED);
    EXPECT_EQ(h.row("./Project/gone/x.txt").lStatus, NOT_DOWNLOADED);
    EXPECT_EQ(h.row("./Project/gone2").lStatus, SYNCED);
}

// The engine's transfer queue, made as a folder's start makes it.
TransferQueue& withTransferQueue(StorageHandler& e) {
    StorageHandlerTestAccess::transferOwner(e) = new FolderTransferOwner(&e);
    StorageHandlerTestAccess::transferQueue(e) = new TransferQueue(StorageHandlerTestAccess::transferOwner(e));
    return *StorageHandlerTestAccess::transferQueue(e);
}

TEST(LocalOpsTest, StartDownloadNeedsTheDownloadRight) {
    LocalEngine h;
    StorageHandler& e = *h.engine;
    TransferQueue& queue = withTransferQueue(e);
    FileInfo row;
    row.id = 9;
    row.fileId = 900;
    row.path = "./Project/f.txt";
    row.actions = kAllRights & ~0x20;
    {
        std::lock_guard<std::mutex> lock(queue.queueMutex);
        EXPECT_FALSE(e.startDownload(row, BeneathRoot::Folder()));
        EXPECT_EQ(queue.pendingIds.size(), 0u);
        row.actions = kAllRights;
        EXPECT_TRUE(e.startDownload(row, BeneathRoot::Folder()));
        EXPECT_TRUE(e.startDownload(row, BeneathRoot::Folder()));
        EXPECT_EQ(queue.pendingIds.size(), 1u);
    }
    while (Task* task = queue.popNext()) delete task;
}

TEST(LocalOpsTest, RenameLocalNeverReplaces) {
    LocalEngine h;
    h.write("a.txt", "a");
    h.write("b.txt", "b");
    FileInfo a, b, c;
    a.path = "./Project/a.txt";
    b.path = "./Project/b.txt";
    c.path = "./Project/c.txt";
    EXPECT_FALSE(StorageHandlerTestAccess::renameLocal(*h.engine, a, b));
    EXPECT_EQ(readFile(h.at("b.txt")), "b");
    EXPECT_TRUE(StorageHandlerTestAccess::renameLocal(*h.engine, a, c));
    EXPECT_EQ(readFile(h.at("c.txt")), "a");

    FileInfo rootRow;
    rootRow.path = "./Project";
    FileInfo elsewhere;
    elsewhere.path = "./Project/moved";
    EXPECT_FALSE(StorageHandlerTestAccess::renameLocal(*h.engine, rootRow, elsewhere));
    EXPECT_TRUE(exists(h.root));
}

}  // namespace

// A folder in the place of a server file keeps the download from being
// queued, whether the file's folder comes opened or is looked up by path;
// a link there is no folder.
TEST(LocalOpsTest, StartDownloadLeavesAFolderInTheFilesPlace) {
    LocalEngine h;
    StorageHandler& e = *h.engine;
    TransferQueue& queue = withTransferQueue(e);
    h.folder("sub");
    h.folder("sub/taken");
    h.folder("sub/elsewhere");
    ASSERT_EQ(symlink(h.at("sub/elsewhere").c_str(), h.at("sub/linked").c_str()), 0);
    struct Case {
        const char* name;
        bool opened;  // the file's folder handed in opened
        bool queued;
    };
    const Case cases[] = {
        {"taken", true, false}, {"taken", false, false}, {"linked", true, true},
        {"linked", false, true}, {"free.txt", true, true}, {"free.txt", false, true},
    };
    int64_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.opened ? " opened" : " by path"));
        FileInfo row;
        row.id = ++id;
        row.fileId = 900 + id;
        row.path = std::string("./Project/sub/") + c.name;
        row.actions = kAllRights;
        const BeneathRoot::Folder parent =
            c.opened ? e.localTree().openFolder(h.at("sub")) : BeneathRoot::Folder();
        ASSERT_EQ(parent.isOpen(), c.opened);
        std::lock_guard<std::mutex> lock(queue.queueMutex);
        const size_t before = queue.pendingIds.size();
        EXPECT_TRUE(e.startDownload(row, parent));
        EXPECT_EQ(queue.pendingIds.size(), before + (c.queued ? 1 : 0));
    }
    while (Task* task = queue.popNext()) delete task;
}
