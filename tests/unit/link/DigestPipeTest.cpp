#include "link/DigestPipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

std::string md5Of(const std::string& data) {
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_md5(), nullptr);
    EVP_DigestUpdate(whole, data.data(), data.size());
    std::string out = hex(whole);
    EVP_MD_CTX_free(whole);
    return out;
}

// A body's file as a download writes it: appended to, readable.
class BodyFile {
public:
    BodyFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "digest-pipe-XXXXXX").string();
        fd = mkstemp(pattern.data());
        path = pattern;
    }
    ~BodyFile() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    void write(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            ASSERT_GT(n, 0);
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    int fd = -1;
    std::string path;
};

std::string pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return data;
}

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

// Far more than a chunk, and than the pipe lets wait, in uneven pieces, after
// bytes an earlier attempt left in the file (digested by the caller before
// the pipe starts): the digest equals the digest of the whole in one go.
TEST(DigestPipe, DigestsEveryByteInOrder) {
    for (size_t kept : {size_t(0), size_t(12345)}) {
        const std::string data = pattern(size_t(40) << 20, static_cast<unsigned>(kept));
        BodyFile file;
        file.write(data.data(), kept);
        EVP_MD_CTX* piped = EVP_MD_CTX_new();
        EVP_DigestInit_ex(piped, EVP_md5(), nullptr);
        EVP_DigestUpdate(piped, data.data(), kept);
        DigestPipe pipe(int64_t(3) << 20);
        pipe.start(piped, file.fd, static_cast<int64_t>(kept));
        for (size_t at = kept, step = 1; at < data.size(); at += step, step = step * 3 % 200003 + 1) {
            const size_t n = std::min(step, data.size() - at);
            file.write(data.data() + at, n);
            pipe.push(data.data() + at, n);
        }
        EXPECT_TRUE(pipe.finish());
        EXPECT_EQ(hex(piped), md5Of(data)) << kept;
        EVP_MD_CTX_free(piped);
    }
}

// A body shorter than one chunk costs no thread: it is digested at its end,
// on the caller's thread. Sizes around the chunk and a pipe used again.
TEST(DigestPipe, SmallBodiesAreDigestedWithoutAThread) {
    DigestPipe pipe;
    for (size_t size : {size_t(0), size_t(1), size_t(4096), (size_t(1) << 20) - 1, size_t(1) << 20,
                        (size_t(3) << 20) + 17, size_t(100)}) {
        const std::string data = pattern(size, static_cast<unsigned>(size));
        BodyFile file;
        EVP_MD_CTX* piped = EVP_MD_CTX_new();
        EVP_DigestInit_ex(piped, EVP_md5(), nullptr);

        const size_t before = threadCount();
        pipe.start(piped, file.fd, 0);
        size_t most = before;
        for (size_t at = 0; at < size; at += 16384) {
            const size_t n = std::min<size_t>(16384, size - at);
            file.write(data.data() + at, n);
            pipe.push(data.data() + at, n);
            most = std::max(most, threadCount());
        }
        if (size < (size_t(1) << 20)) {
            EXPECT_EQ(most, before) << size;
        }
        EXPECT_TRUE(pipe.finish());
        EXPECT_EQ(hex(piped), md5Of(data)) << size;
        EVP_MD_CTX_free(piped);
    }
}

// Bytes the file does not give back fail the digest instead of leaving it
// short: here the file is open for writing only.
TEST(DigestPipe, ABodyThatCannotBeReadBackFails) {
    BodyFile file;
    const int writeOnly = open(file.path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writeOnly, 0);
    const std::string data = pattern(size_t(3) << 20, 7);
    EVP_MD_CTX* piped = EVP_MD_CTX_new();
    EVP_DigestInit_ex(piped, EVP_md5(), nullptr);
    DigestPipe pipe;
    pipe.start(piped, writeOnly, 0);
    for (size_t at = 0; at < data.size(); at += 65536) {
        file.write(data.data() + at, 65536);
        pipe.push(data.data() + at, 65536);
    }
    EXPECT_FALSE(pipe.finish());
    EVP_MD_CTX_free(piped);
    close(writeOnly);
}
