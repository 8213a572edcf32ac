/*
 * Checks md5File against known digests and against OpenSSL's one-shot digest, then checks how it
 * fails and how it is stopped early. The first test writes each content to a temporary file and
 * compares the hexadecimal text. The second installs a stop flag and a block hook that work
 * together: the hook raises the flag during the first block, and the digest has to end there.
 */
#include "base/FileDigest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/FileSystem.h"

namespace {

// Each snprintf writes two digits and a terminating zero that the next round overwrites, so 16
// bytes fill 32 characters and the last zero lands in hex[32].
std::string oneShotMd5(const std::string& data) {
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

TEST(Md5File, DigestsEqualTheReferenceAtBlockEdges) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    struct Case {
        std::string content;
        const char* known;
    };
    // 600000 bytes span two blocks of 262144 and a rest of 75712. The product wraps around in
    // unsigned arithmetic, which is well defined, so the bytes are the same on every run.
    std::string pseudo;
    for (unsigned i = 0; i < 600000; ++i) pseudo.push_back(static_cast<char>((i * 7919u) >> 3));
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(1024, 'a'), nullptr},
        {std::string(1025, 'a'), nullptr},
        {pseudo.substr(0, 262144), nullptr},
        {pseudo.substr(0, 262145), nullptr},
        {pseudo, nullptr},
    };
    for (const Case& c : cases) {
        std::string f = dir + "/f";
        FILE* out = std::fopen(f.c_str(), "wb");
        std::fwrite(c.content.data(), 1, c.content.size(), out);
        std::fclose(out);
        char digest[33];
        ASSERT_TRUE(md5File(f, digest)) << c.content.size();
        EXPECT_EQ(std::string(digest), c.known ? c.known : oneShotMd5(c.content)) << c.content.size();
    }

    // No digest of part of a file, or of no file.
    char digest[33] = "stale";
    // The buffer starts as "stale", so an empty string afterwards shows that the failed call
    // cleared it.
    EXPECT_FALSE(md5File(dir + "/missing", digest));
    EXPECT_STREQ(digest, "");
    std::strcpy(digest, "stale");
    EXPECT_FALSE(md5File(dir, digest)) << "a folder cannot be read";
    EXPECT_STREQ(digest, "");
}

// The flag the engine's threads name: set while a large file is hashed, the
// digest ends at the next block instead of reading the file to its end.
std::atomic<bool> stopNow{false};
int blocksRead = 0;
void setStopAfterFirstBlock(const std::string&) {
    if (++blocksRead == 1) stopNow = true;
}

TEST(Md5File, EndsBetweenBlocksOnceTheThreadsStopFlagIsSet) {
    TempDir tmp;
    const std::string f = tmp.path() + "/large";
    FILE* out = std::fopen(f.c_str(), "wb");
    const std::string block(256 * 1024, 'x');
    for (int i = 0; i < 16; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);

    setDigestStopFlag(&stopNow);
    setDigestBlockHook(setStopAfterFirstBlock);
    char digest[33];
    EXPECT_FALSE(md5File(f, digest));
    EXPECT_EQ(blocksRead, 1);
    EXPECT_STREQ(digest, "");

    // Another thread's digests do not see this thread's flag.
    bool other = false;
    // stopNow is still true here, so success shows that the flag was set for the calling thread
    // alone. The join comes before other is read.
    std::thread([&] { other = md5File(f, digest); }).join();
    EXPECT_TRUE(other);
    setDigestBlockHook(nullptr);
    // The flag and the hook outlive this test, so both are taken back before the last digest,
    // which must read the whole file.
    setDigestStopFlag(nullptr);
    stopNow = false;
    EXPECT_TRUE(md5File(f, digest));
}

}  // namespace
