#include "link/TransferFiles.h"

#include "base/FileDigest.h"
#include "platform/FileSystem.h"

bool fileSizeOf(const std::string& path, int64_t& size) { return queryFileSize(path, size); }

bool fileMTime(const std::string& path, int64_t& mtime) {
    struct stat st;
    if (statPath(path, &st) != 0) return false;
    mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool hashContent(const std::string& path, HashedContent& hashed) { return hashFile(path, hashed); }

FILE* openFile(const std::string& path, const char* mode) { return fopenUtf8(path, mode); }

bool hashContent(const BeneathRoot& tree, const std::string& path, HashedContent& hashed) {
    return hashFile(tree, path, hashed);
}

FILE* openFile(const BeneathRoot& tree, const std::string& path, const char* mode) {
    return tree.openStream(path, mode);
}
int removeFile(const BeneathRoot& tree, const std::string& path) { return tree.removeFile(path); }
int renameFile(const BeneathRoot& tree, const std::string& from, const std::string& to) {
    return tree.rename(from, to);
}
