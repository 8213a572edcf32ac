#include "base/FileDigest.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace {

// Large reads keep the digest near the speed of the hash itself.
constexpr size_t kReadBlock = 256 * 1024;

std::atomic<DigestBlockHook> blockHook{nullptr};
thread_local const std::atomic<bool>* stopFlag = nullptr;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads the open file whole; path names it for the test hook.
bool hashOpenFile(std::unique_ptr<FILE, FileCloser> file, const std::string& path,
                  HashedContent& out) {
    if (!file) return false;
    FileStamp before, after;
    if (!stampOfOpenFile(file.get(), before)) return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    // One block per thread, made once: a fresh zeroed 256 KiB for every
    // small file cost more than reading and hashing the file.
    thread_local std::vector<unsigned char> block(kReadBlock);
    for (;;) {
        size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return false;
        if (DigestBlockHook hook = blockHook.load()) hook(path);
        if (n < block.size()) break;
        if (stopFlag != nullptr && stopFlag->load()) return false;
    }
    if (std::ferror(file.get())) return false;
    if (!stampOfOpenFile(file.get(), after)) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1 || mdLen != 16) return false;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 16; ++i) {
        out.digest[2 * i] = hex[md[i] >> 4];
        out.digest[2 * i + 1] = hex[md[i] & 0xF];
    }
    out.digest[32] = '\0';
    out.stamp = before;
    out.changed = after != before;
    return true;
}

bool copyDigest(bool hashed, const HashedContent& content, char digest[33]) {
    if (!hashed) {
        std::memset(digest, 0, 33);
        return false;
    }
    std::memcpy(digest, content.digest, 33);
    return true;
}

}  // namespace

void setDigestBlockHook(DigestBlockHook hook) { blockHook = hook; }

void setDigestStopFlag(const std::atomic<bool>* flag) { stopFlag = flag; }

bool hashFile(const std::string& path, HashedContent& out) {
    out = HashedContent();
    return hashOpenFile(std::unique_ptr<FILE, FileCloser>(fopenUtf8(path, "rb")), path, out);
}

bool hashFile(const BeneathRoot& tree, const std::string& path, HashedContent& out) {
    out = HashedContent();
    std::unique_ptr<FILE, FileCloser> file(tree.openStream(path, "rb"));
    if (!file) {
        const int err = errno;
        // ELOOP: a link is the file or stands on its way; EINVAL: a FIFO,
        // device or socket; EXDEV: not beneath the root at all.
        if (err == ELOOP || err == EXDEV)
            logOut("%s is a link or lies behind one, it is passed over\n", path.c_str());
        else if (err == EINVAL || err == ENXIO)
            logOut("%s is not a regular file, it is passed over\n", path.c_str());
        errno = err;
        return false;
    }
    return hashOpenFile(std::move(file), path, out);
}

bool md5File(const std::string& path, char digest[33]) {
    HashedContent hashed;
    return copyDigest(hashFile(path, hashed), hashed, digest);
}

bool md5File(const BeneathRoot& tree, const std::string& path, char digest[33]) {
    HashedContent hashed;
    return copyDigest(hashFile(tree, path, hashed), hashed, digest);
}

bool changedSince(const std::string& path, const HashedContent& hashed) {
    FileStamp now;
    return stampOfPath(path, now) && now != hashed.stamp;
}
