// A partial download belongs to one server item and version: applying the
// server's changes never leaves one where another row would resume it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RemoteHarness.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// A file row still to download, and what an earlier attempt left of it.
FileInfo waitingWithPartial(Harness& h, int64_t fileId, const std::string& rel) {
    FileInfo row = h.addSynced(fileId, rel, TYPE_FILE, kRootId, NOT_DOWNLOADED);
    std::remove(h.local(rel).c_str());
    h.writeLocal(rel + ".v1.halvotemp", "bytes of item " + std::to_string(fileId));
    return row;
}

void apply(Harness& h, std::vector<FileInfo> page) {
    h.db()->beginT();
    EXPECT_TRUE(StorageHandlerTestAccess::applyRemotePage(*h.handler, page, false));
    endT(h.db());
}

}  // namespace

TEST(PartialFiles, NoPartialFileIsLeftForAnotherItem) {
    struct Case {
        const char* what;
        int32_t remoteDeleteStrategy;
        std::function<std::vector<FileInfo>()> page;
        std::vector<std::string> gone;  // partial files that must be gone
    };
    auto removed = [](int32_t status) {
        FileInfo old = serverItem(1001, "x.bin", TYPE_FILE);
        old.r_status = status;
        return old;
    };
    const Case cases[] = {
        {"the item goes to the recycle bin, another of its name comes", 0,
         [&] { return std::vector<FileInfo>{removed(REMOTE_RECYCLED), serverItem(1002, "x.bin", TYPE_FILE)}; },
         {"x.bin.v1.halvotemp"}},
        {"the item is deleted for good", 0, [&] { return std::vector<FileInfo>{removed(REMOTE_DELETED)}; },
         {"x.bin.v1.halvotemp"}},
        {"another item of the name comes first", 0,
         [&] { return std::vector<FileInfo>{serverItem(1000, "x.bin", TYPE_FILE), removed(REMOTE_RECYCLED)}; },
         {"x.bin.v1.halvotemp"}},
        {"the removed item's row is kept, another of its name comes", 1,
         [&] { return std::vector<FileInfo>{removed(REMOTE_RECYCLED), serverItem(1002, "x.bin", TYPE_FILE)}; },
         {"x.bin.v1.halvotemp"}},
        {"the item is renamed, another takes its old name", 0,
         [&] { return std::vector<FileInfo>{serverItem(1001, "y.bin", TYPE_FILE), serverItem(1002, "x.bin", TYPE_FILE)}; },
         {"x.bin.v1.halvotemp", "y.bin.v1.halvotemp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        SyncSettings::Values values = *currentSyncSettings();
        values.remoteDeleteStrategy = c.remoteDeleteStrategy;
        syncSettings->publish(values);
        waitingWithPartial(h, 1001, "x.bin");
        apply(h, c.page());
        for (const std::string& rel : c.gone) EXPECT_FALSE(exists(h.local(rel))) << rel;
        values.remoteDeleteStrategy = 0;
        syncSettings->publish(values);
    }
}

// Nothing else happens to a partial file: the same item and version resume it.
TEST(PartialFiles, TheSameItemKeepsItsPartialFile) {
    Harness h;
    waitingWithPartial(h, 1001, "x.bin");
    FileInfo same = serverItem(1001, "x.bin", TYPE_FILE);
    same.actions = kAllRights & ~RIGHT_RENAME;  // a change that is not the content's
    apply(h, {same});
    EXPECT_EQ("bytes of item 1001", readFile(h.local("x.bin.v1.halvotemp")));
}
