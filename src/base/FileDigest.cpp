#include "base/FileDigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/FileSystem.h"

namespace {

// Large reads keep the digest near the speed of the hash itself.
constexpr size_t kReadBlock = 256 * 1024;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool md5File(const std::string& path, char digest[33]) {
    std::memset(digest, 0, 33);
    std::unique_ptr<FILE, FileCloser> file(fopenUtf8(path, "rb"));
    if (!file) return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    std::vector<unsigned char> block(kReadBlock);
    for (;;) {
        size_t n = std::fread(block.data(), 1, block.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return false;
        if (n < block.size()) break;
    }
    if (std::ferror(file.get())) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1 || mdLen != 16) return false;
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 16; ++i) {
        digest[2 * i] = hex[md[i] >> 4];
        digest[2 * i + 1] = hex[md[i] & 0xF];
    }
    digest[32] = '\0';
    return true;
}
