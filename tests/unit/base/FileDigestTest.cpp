#include "base/FileDigest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TempDir.h"
#include "platform/FileSystem.h"

namespace {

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
    EXPECT_FALSE(md5File(dir + "/missing", digest));
    EXPECT_STREQ(digest, "");
    std::strcpy(digest, "stale");
    EXPECT_FALSE(md5File(dir, digest)) << "a folder cannot be read";
    EXPECT_STREQ(digest, "");
}

}  // namespace
