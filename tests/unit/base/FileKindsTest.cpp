// What stands at a file's place when it is read for a digest or an upload
// may be no file: a link (to a key file outside the folder, say), a FIFO
// that never sends, a device that never ends, a socket. None is followed or
// read; each is passed over with a log line, and nothing waits for it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "OddFileKinds.h"
#include "TempDir.h"
#include "base/FileDigest.h"
#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"
#include "../support/CapturedLog.h"

namespace {

// In a child with an alarm: a read that never returns ends it, not the test.
void readsOf(const std::string& root, const std::string& at) {
    ::alarm(20);
    char digest[33];
    HashedContent hashed;
    FILE* f = fopenUtf8(at, "rb");
    const BeneathRoot tree(root);
    const bool anyRead = md5File(at, digest) || hashFile(at, hashed) || f != nullptr ||
                         md5File(tree, at, digest) || hashFile(tree, at, hashed);
    _exit(anyRead ? 1 : 0);
}

TEST(FileKinds, NothingButAFileIsReadForADigestOrAnUpload) {
    for (const OddFileKind& k : kOddFileKinds) {
        TempDir dir;
        ::mkdir(dir.sub("folder").c_str(), 0700);
        const std::string at = dir.sub("folder/doc.txt");
        k.make(dir.write("outside-key", "secret"), at);
        EXPECT_EXIT(readsOf(dir.path(), at), testing::ExitedWithCode(0), "") << k.what;

        captureStdout();
        char digest[33];
        EXPECT_FALSE(md5File(at, digest)) << k.what;
        const std::string out = capturedStdout();
        EXPECT_NE(out.find(at + " is not a regular file, it is passed over"), std::string::npos)
            << k.what << "\n" << out;
    }
}

// A file itself still reads as before, and writing through a link is
// refused as well.
TEST(FileKinds, RegularFilesOpenAndLinksAreNotWrittenThrough) {
    TempDir dir;
    const std::string file = dir.write("doc.txt", "abc");
    char digest[33];
    ASSERT_TRUE(md5File(file, digest));
    EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
    FILE* f = fopenUtf8(file, "rb");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
    EXPECT_STREQ(buf, "abc");
    std::fclose(f);

    const std::string target = dir.write("target", "kept");
    ASSERT_EQ(::symlink(target.c_str(), dir.sub("link").c_str()), 0);
    EXPECT_EQ(fopenUtf8(dir.sub("link"), "w"), nullptr);
    EXPECT_EQ(fopenUtf8(dir.sub("link"), "a"), nullptr);
    EXPECT_EQ(readFile(target), "kept");
}

// A folder of the tree replaced by a link to a folder outside that holds a
// file of the same name: a read beneath the root follows no link on the way,
// whichever way the kernel resolves the path, and reads nothing outside.
TEST(FileKinds, ReadsBeneathTheRootFollowNoLinkOnTheWay) {
    TempDir dir;
    const std::string root = dir.sub("root");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.sub("root/sub").c_str(), 0700), 0);
    const std::string at = dir.write("root/sub/doc.txt", "abc");
    ASSERT_EQ(::mkdir(dir.sub("outside").c_str(), 0700), 0);
    dir.write("outside/doc.txt", "secret");

    for (BeneathRoot::Resolution resolution :
         {BeneathRoot::Resolution::Openat2, BeneathRoot::Resolution::Walk}) {
        const BeneathRoot tree(root, resolution);
        char digest[33];
        ASSERT_TRUE(md5File(tree, at, digest));
        EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
        HashedContent hashed;
        ASSERT_TRUE(hashFile(tree, at, hashed));
        EXPECT_EQ(hashed.stamp.size, 3);
    }

    ASSERT_EQ(::rename(dir.sub("root/sub").c_str(), dir.sub("root/old").c_str()), 0);
    ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("root/sub").c_str()), 0);
    for (BeneathRoot::Resolution resolution :
         {BeneathRoot::Resolution::Openat2, BeneathRoot::Resolution::Walk}) {
        const BeneathRoot tree(root, resolution);
        captureStdout();
        char digest[33];
        EXPECT_FALSE(md5File(tree, at, digest));
        EXPECT_STREQ(digest, "");
        HashedContent hashed;
        EXPECT_FALSE(hashFile(tree, at, hashed));
        // Nor a path that does not lie beneath the root.
        EXPECT_FALSE(md5File(tree, dir.sub("outside/doc.txt"), digest));
        const std::string out = capturedStdout();
        EXPECT_NE(out.find(at + " is a link or lies behind one, it is passed over"), std::string::npos)
            << out;
    }
}

}  // namespace
