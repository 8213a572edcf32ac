#pragma once

#include <string>

// MD5 of a file's whole content as 32 lowercase hexadecimal characters and a
// terminating zero. When the file cannot be opened or a read fails, the
// digest is empty and the result false: callers skip the item for this round
// rather than store or send the digest of part of a file.
bool md5File(const std::string& path, char digest[33]);
