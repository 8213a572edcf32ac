/*
 * Runs copies and moves on a small real tree holding a file, a subfolder and a symbolic link. A
 * move must carry all of it over and remove the source, while one that fails or meets an existing
 * target must leave what was there untouched.
 */
#include "platform/TreeCopy.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "TempDir.h"

namespace {

class TreeCopyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        ASSERT_EQ(mkdir(tmp.sub("src").c_str(), 0755), 0);
        // The mode differs from the 0755 of the parent, so a copy that gave every folder the same
        // mode would be noticed.
        ASSERT_EQ(mkdir(tmp.sub("src/sub").c_str(), 0750), 0);
        tmp.write("src/a.txt", "alpha");
        tmp.write("src/sub/b.bin", std::string(200000, 'b'));
        ASSERT_EQ(symlink("/etc/passwd", tmp.sub("src/link").c_str()), 0);
    }
    TempDir tmp;
};

TEST_F(TreeCopyTest, MovesATreeWithLinksKeptAsLinks) {
    ASSERT_TRUE(moveItemByCopy(tmp.sub("src"), tmp.sub("dst")));
    struct stat st;
    EXPECT_NE(lstat(tmp.sub("src").c_str(), &st), 0);
    EXPECT_EQ(readFile(tmp.sub("dst/a.txt")), "alpha");
    EXPECT_EQ(readFile(tmp.sub("dst/sub/b.bin")), std::string(200000, 'b'));
    ASSERT_EQ(lstat(tmp.sub("dst/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // lstat looks at the link itself; stat would follow it and report the type of its target.
    ASSERT_EQ(lstat(tmp.sub("dst/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TreeCopyTest, AFailedCopyLeavesTheOriginalAndNoPartialTarget) {
    // A socket part-way through the tree cannot be copied.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string where = tmp.sub("src/sub/sock");
    // The strict comparison leaves room for the terminating null copied below.
    ASSERT_LT(where.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing the descriptor does not remove the name that bind created, so the socket is still in
    // the tree during the move.
    close(fd);
    EXPECT_FALSE(moveItemByCopy(tmp.sub("src"), tmp.sub("dst")));
    struct stat st;
    EXPECT_NE(lstat(tmp.sub("dst").c_str(), &st), 0);
    EXPECT_EQ(readFile(tmp.sub("src/a.txt")), "alpha");
    EXPECT_EQ(readFile(tmp.sub("src/sub/b.bin")), std::string(200000, 'b'));
}

TEST_F(TreeCopyTest, NeverReplacesAnExistingTarget) {
    tmp.write("dst", "older");
    EXPECT_FALSE(copyItem(tmp.sub("src/a.txt"), tmp.sub("dst")));
    EXPECT_EQ(readFile(tmp.sub("dst")), "older");
    EXPECT_EQ(readFile(tmp.sub("src/a.txt")), "alpha");
}

}  // namespace
