#include "link/DigestPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string hex(EVP_MD_CTX* ctx) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

}  // namespace

// More than the pipe lets wait, in uneven pieces: the digest equals the
// digest of the whole in one go.
TEST(DigestPipe, DigestsEveryByteInOrder) {
    std::string data(size_t(40) << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_md5(), nullptr);
    EVP_DigestUpdate(whole, data.data(), data.size());

    EVP_MD_CTX* piped = EVP_MD_CTX_new();
    EVP_DigestInit_ex(piped, EVP_md5(), nullptr);
    DigestPipe pipe;
    pipe.start(piped);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 200003 + 1) {
        pipe.push(data.data() + at, std::min(step, data.size() - at));
    }
    pipe.finish();
    EXPECT_EQ(hex(piped), hex(whole));
    EVP_MD_CTX_free(piped);
    EVP_MD_CTX_free(whole);
}
