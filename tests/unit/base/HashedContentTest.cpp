#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "TempDir.h"
#include "base/FileDigest.h"

namespace {

std::string edited;  // the file the hook writes to, once

void appendOnce(const std::string& path) {
    if (path != edited) return;
    edited.clear();
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fputs(" and an edit", f);
    std::fclose(f);
}

}  // namespace

// The size and time that come with a digest are those of the content read:
// taken before the reading, and the file known to have changed when they
// no longer hold after it.
TEST(HashFile, TellsTheSizeAndTimeOfTheContentHashed) {
    TempDir tmp;
    const std::string path = tmp.write("f.txt", "content");
    struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    HashedContent hashed;
    ASSERT_TRUE(hashFile(path, hashed));
    EXPECT_STREQ(hashed.digest, "9a0364b9e99bb480dd25e1f0284c8555");
    EXPECT_EQ(hashed.stamp.size, 7);
    EXPECT_EQ(hashed.stamp.mTime, 1600000000);
    EXPECT_EQ(hashed.stamp.mTimeNs, 123456789);
    EXPECT_FALSE(hashed.changed);
    EXPECT_FALSE(changedSince(path, hashed));

    edited = path;
    setDigestBlockHook(appendOnce);
    HashedContent during;
    ASSERT_TRUE(hashFile(path, during));
    setDigestBlockHook(nullptr);
    EXPECT_TRUE(during.changed) << "written to while it was read";
    EXPECT_EQ(during.stamp.size, 7);
    EXPECT_TRUE(changedSince(path, hashed));

    EXPECT_FALSE(changedSince(tmp.sub("gone.txt"), hashed)) << "a removal is not a change of content";
    EXPECT_FALSE(hashFile(tmp.sub("gone.txt"), during));
}
