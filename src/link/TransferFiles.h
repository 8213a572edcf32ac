#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/FileDigest.h"
#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"

// The file operations of the transfers, each one call of the platform layer
// (pathExists is the platform's own).
bool fileSizeOf(const std::string& path, int64_t& size);
// Modification time in seconds since 1970.
bool fileMTime(const std::string& path, int64_t& mtime);
// hashFile: the digest with the size and time of the content hashed; false
// when the file cannot be read whole.
bool hashContent(const std::string& path, HashedContent& hashed);
FILE* openFile(const std::string& path, const char* mode);
// The same for a file of the sync folder, read beneath its root and never
// through a link in any component of its path.
bool hashContent(const BeneathRoot& tree, const std::string& path, HashedContent& hashed);

// The changes a download makes to its sync folder, through the folder's door
// (never through a link). 0 on success, -1 on failure; a rename never
// replaces an existing item.
FILE* openFile(const BeneathRoot& tree, const std::string& path, const char* mode);
int removeFile(const BeneathRoot& tree, const std::string& path);
int renameFile(const BeneathRoot& tree, const std::string& from, const std::string& to);
