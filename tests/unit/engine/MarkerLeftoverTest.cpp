// A scan removes what an interrupted marker write left in a folder, and
// nothing else that merely looks like it.

#include <gtest/gtest.h>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"

namespace {

TEST(MarkerLeftover, AScanRemovesTheTemporaryOfAnInterruptedMarkerWrite) {
    LocalEngine h;
    h.folder("sub");
    h.write("a.txt");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    const std::string leftover = markerFileName + ".halvotemp";
    for (const char* folder : {"", "sub/"}) h.write(std::string(folder) + leftover, "{\"id\":\"cut");
    // A download's partial file and another hidden file stay.
    h.write("b.txt.v2.halvotemp", "partial");
    h.write(".other.halvotemp", "not ours");

    StorageHandlerTestAccess::checkLocal_FS(*h.engine);

    EXPECT_FALSE(exists(h.at(leftover)));
    EXPECT_FALSE(exists(h.at("sub/" + leftover)));
    EXPECT_TRUE(exists(h.at("b.txt.v2.halvotemp")));
    EXPECT_TRUE(exists(h.at(".other.halvotemp")));
    EXPECT_GT(h.markerId(h.at("sub")), 0);
}

}  // namespace
