#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"

// MD5 of a file's whole content as 32 lowercase hexadecimal characters and a
// terminating zero. When the file cannot be opened or a read fails, the
// digest is empty and the result false: callers skip the item for this round
// rather than store or send the digest of part of a file.
bool md5File(const std::string& path, char digest[33]);

// A digest together with the size and modification time of the content it
// was taken of, read from the descriptor the content was read through
// before the reading.
struct HashedContent {
    char digest[33] = {};
    FileStamp stamp;
    // The file was written to while it was read (its stamp after the reading
    // differs): the digest belongs to no content the file ever held whole,
    // and nothing may be recorded of it.
    bool changed = false;
};

// md5File, and what the digest was taken of. False as md5File.
bool hashFile(const std::string& path, HashedContent& out);

// The same for a file of a tree kept for someone else (a sync folder): the
// file is opened beneath the tree's root, and a link in any component of its
// path, not only the last, fails the read with a log line, so that a folder
// replaced by a link to somewhere else is never read through.
bool md5File(const BeneathRoot& tree, const std::string& path, char digest[33]);
bool hashFile(const BeneathRoot& tree, const std::string& path, HashedContent& out);

// Whether the file's size or time now differ from those of the content
// hashed (a missing file counts as unchanged: its removal is seen elsewhere).
bool changedSince(const std::string& path, const HashedContent& hashed);

// A test may run its own code after every block a digest reads (and so
// write to the file while it is hashed); null removes it.
using DigestBlockHook = void (*)(const std::string& path);
void setDigestBlockHook(DigestBlockHook hook);

// The digests taken on the calling thread end, false, at the first block
// after the flag is set (a thread that is to end stops hashing a large file
// at once); null, the default, lets them run to the end.
void setDigestStopFlag(const std::atomic<bool>* flag);
