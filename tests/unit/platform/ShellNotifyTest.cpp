/*
 * Checks what each kind of notification leaves in the list of recent notices, and that this list
 * stays bounded.
 */
#include "platform/ShellNotify.h"

#include <gtest/gtest.h>

namespace {

TEST(ShellNotify, NoticesAreRecordedWithTheirEventAndDecodedPath) {
    clearShellNotices();
    notifyPath("/home/u/S/a", true);
    notifyPath("/home/u/S/a/b.txt", false);
    // This path comes percent-encoded: %2F turns into a slash, %E4%B8%AD into the three UTF-8
    // bytes of one character and %20 into a space.
    notifyExplorer_1("%2Fhome%2Fu%2F%E4%B8%AD%20x.txt", 0x8000000, 17);
    notifyExplorer_1("", 4, 0);

    auto got = recentShellNotices();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].eventId, kShellUpdateDir);
    EXPECT_EQ(got[0].flags, kShellPathFlag);
    EXPECT_EQ(got[0].path, "/home/u/S/a");
    EXPECT_EQ(got[1].eventId, kShellUpdateItem);
    EXPECT_EQ(got[2].eventId, 0x8000000);
    EXPECT_EQ(got[2].flags, kShellIdListFlag);
    EXPECT_EQ(got[2].path, "/home/u/\xE4\xB8\xAD x.txt");
    EXPECT_FALSE(got[2].refreshAll);
    EXPECT_TRUE(got[3].refreshAll);
    EXPECT_EQ(got[3].path, "");
}

TEST(ShellNotify, OnlyTheLatestNoticesAreKept) {
    clearShellNotices();
    for (int i = 0; i < 1000; ++i) notifyPath("/p/" + std::to_string(i), false);
    auto got = recentShellNotices();
    ASSERT_FALSE(got.empty());
    // The exact limit is left open; the list runs from oldest to newest, so the last notice made
    // is at the back.
    EXPECT_LT(got.size(), 1000u);
    EXPECT_EQ(got.back().path, "/p/999");
}

}  // namespace
