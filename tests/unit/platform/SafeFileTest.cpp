/*
 * Checks that replacing a file leaves only the new content under its name with no temporary beside
 * it, and that reading a head stops at the given length.
 */
#include "platform/SafeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>

#include "TempDir.h"
#include "platform/FileSystem.h"

namespace {

TEST(SafeFile, ReplacesContentWholeAndReadsHeads) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    std::string f = dir + "/m";

    ASSERT_TRUE(replaceFileContent(f, "first, longer text"));
    // The second text is shorter on purpose: a write over the old bytes without truncation would
    // leave the tail of the first.
    ASSERT_TRUE(replaceFileContent(f, "second"));
    std::string out;
    ASSERT_TRUE(readFileHead(f, 100, out));
    EXPECT_EQ(out, "second");
    ASSERT_TRUE(readFileHead(f, 3, out));
    EXPECT_EQ(out, "sec");

    EXPECT_FALSE(replaceFileContent(dir + "/missing/m", "x"));
    EXPECT_FALSE(readFileHead(dir + "/missing", 10, out));
    EXPECT_FALSE(readFileHead(dir, 10, out)) << "a folder";

    DirListing* d = opendirUtf8(dir);
    DirEntry e;
    int entries = 0;
    while (readdirUtf8(d, &e)) entries += (e.name != "." && e.name != "..");
    closedirUtf8(d);
    EXPECT_EQ(entries, 1) << "no temporary file is left";
}

}  // namespace
