#pragma once

#include <cstddef>
#include <string>

// Reads at most maxBytes from the start of a regular file. A symbolic link
// is not followed and a FIFO never blocks the read: both give false.
bool readFileHead(const std::string& path, size_t maxBytes, std::string& out);
// The same from a descriptor open for reading, from where it stands; false
// (and nothing in out) on a read error.
bool readHeadOf(int fd, size_t maxBytes, std::string& out);

// Replaces the file's content as a whole: the text goes into the temporary
// file temporaryNameFor(name) beside it (created exclusively, never through
// a link; one left there by an interrupted write is removed first), every
// write, the flush to disk and the close are checked, and only then is it
// renamed over the file. On any failure the old file stays as it was and the
// temporary one is removed. One replacement at a time in the process.
bool replaceFileContent(const std::string& path, const std::string& content);

// Tests only: what flushes a written temporary file to the disk instead of
// fsync (null: fsync again). The call is made before the file's rename.
using ReplaceFlushHook = int (*)(int fd);
void setReplaceFlushHook(ReplaceFlushHook hook);

// "<name>.halvotemp": the temporary file of replaceFileContent for a file
// of that name.
std::string temporaryNameFor(const std::string& name);

// Makes an empty file that only its owner may read and write, unless
// something already stands at the path (which is then left as it is).
// Never through a link.
void createOwnerOnlyFile(const std::string& path);

// Takes the group's and others' permissions off a regular file that has
// any; a link, a missing file or anything else is left alone. Changes the
// mode by path only: opening and closing a file another connection of this
// process has open would drop that connection's record locks on it.
void restrictToOwner(const std::string& path);

// Appends the text to a file that only its owner may read and write (made
// when missing, never through a link) and flushes it to the disk before it
// returns true: what it wrote survives a crash right after.
bool appendDurably(const std::string& path, const std::string& text);
