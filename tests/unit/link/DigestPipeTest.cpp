#include "link/DigestPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

namespace {

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

// A body shorter than one chunk costs no thread: it is digested at its end,
// on the caller's thread. Sizes around the chunk and a pipe used again.
TEST(DigestPipe, SmallBodiesAreDigestedWithoutAThread) {
    DigestPipe pipe;
    for (size_t size : {size_t(0), size_t(1), size_t(4096), (size_t(1) << 20) - 1, size_t(1) << 20,
                        (size_t(3) << 20) + 17, size_t(100)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + size);
        EVP_MD_CTX* whole = EVP_MD_CTX_new();
        EVP_DigestInit_ex(whole, EVP_md5(), nullptr);
        EVP_DigestUpdate(whole, data.data(), data.size());
        EVP_MD_CTX* piped = EVP_MD_CTX_new();
        EVP_DigestInit_ex(piped, EVP_md5(), nullptr);

        const size_t before = threadCount();
        pipe.start(piped);
        size_t most = before;
        for (size_t at = 0; at < size; at += 16384) {
            pipe.push(data.data() + at, std::min<size_t>(16384, size - at));
            most = std::max(most, threadCount());
        }
        if (size < (size_t(1) << 20)) {
            EXPECT_EQ(most, before) << size;
        }
        pipe.finish();
        EXPECT_EQ(hex(piped), hex(whole)) << size;
        EVP_MD_CTX_free(piped);
        EVP_MD_CTX_free(whole);
    }
}
