// The markers of the new folders a scan records are written together, some
// dozens at a time: each still names its own folder's row, and none is put
// on the disk before that row is committed, so that a crash can never leave
// a marker naming a row it took back (whose id a later row would get).

#include <gtest/gtest.h>

#include <string>

#include "LocalEngineHarness.h"
#include "MarkerFlushCheck.h"
#include "StorageHandlerTestAccess.h"

namespace {

TEST(ScanMarkers, EachNewFolderGetsAMarkerNamingItsCommittedRow) {
    LocalEngine h;
    // More new folders than are held at once, one of them nested.
    const int folders = 150;
    for (int i = 0; i < folders; ++i) {
        h.folder("n" + std::to_string(i));
        h.write("n" + std::to_string(i) + "/a.txt", "a");
    }
    h.folder("n7/inner");
    {
        MarkerFlushCheck check(h.dbFile());
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        EXPECT_EQ(check.flushes(), folders + 1);
        for (const auto& [folder, named] : check.uncommitted())
            ADD_FAILURE() << folder << ": its marker went to the disk naming " << named
                          << " before that row was committed";
    }
    auto rows = h.rows();
    int checked = 0;
    for (const auto& [path, row] : rows) {
        if (row.type != TYPE_FOLDER || path == "./Project") continue;
        const std::string rel = path.substr(std::string("./Project/").size());
        EXPECT_EQ(h.markerId(h.at(rel)), row.id) << rel;
        EXPECT_FALSE(exists(h.at(rel + "/" + markerFileName + ".halvotemp"))) << rel;
        ++checked;
    }
    EXPECT_EQ(checked, folders + 1);
}

}  // namespace
