#pragma once

#include <cstddef>
#include <string>

// Reads at most maxBytes from the start of a regular file. A symbolic link
// is not followed and a FIFO never blocks the read: both give false.
bool readFileHead(const std::string& path, size_t maxBytes, std::string& out);

// Replaces the file's content as a whole: the text goes into a new hidden
// file beside it (created exclusively, never through a link), every write
// and the close are checked, and only then is it renamed over the file. On
// any failure the old file stays as it was and the temporary one is removed.
bool replaceFileContent(const std::string& path, const std::string& content);
