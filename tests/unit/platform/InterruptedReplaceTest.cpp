// A file replaced as a whole (the folders' marker files) goes through one
// temporary of a known name beside it, "<name>.halvotemp": what a killed
// write leaves there is found and removed by the next write, instead of one
// more temporary file every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/SafeFile.h"

namespace {

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InterruptedReplace, TheLeftoverOfAKilledWriteIsRemovedByTheNextOne) {
    TempDir dir;
    EXPECT_EQ(temporaryNameFor(".halvomark"), ".halvomark.halvotemp");
    const std::string marker = dir.sub(".halvomark");
    ASSERT_TRUE(replaceFileContent(marker, "first"));
    // A write killed between the temporary's creation and its rename.
    dir.write(".halvomark.halvotemp", "{\"id\":\"cut sh");
    dir.write("other.halvotemp", "a download's partial file");
    ASSERT_TRUE(replaceFileContent(marker, "second"));
    EXPECT_EQ(readFile(marker), "second");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".halvomark", "other.halvotemp"}));
}

}  // namespace
