#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The file operations of the transfers, each one call of the platform layer.
bool pathExists(const std::string& path);
bool fileSizeOf(const std::string& path, int64_t& size);
// Modification time in seconds since 1970.
bool fileMTime(const std::string& path, int64_t& mtime);
FILE* openFile(const std::string& path, const char* mode);
// 0 on success, -1 on failure; a rename never replaces an existing item.
int removeFile(const std::string& path);
int renameFile(const std::string& from, const std::string& to);
