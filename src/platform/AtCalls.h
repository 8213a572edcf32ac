#pragma once

// Calls on an open folder descriptor that the path-based calls of the layer
// and the door of BeneathRoot share. Names are single components (or, with
// AT_FDCWD, whole paths); nothing here follows a link.

#include <string>
#include <vector>

// Deletes the folder name inside parentFd with everything below it, depth
// first; a name that is not a folder is left alone. What cannot be removed
// stays; nothing is reported.
void removeTreeAt(int parentFd, const char* name);

// Copies a file, a folder with everything below it, or a link from
// (srcDir, srcName) to (dstDir, dstName), which must not exist. False when
// any part could not be copied; what was copied is removed again.
bool copyItemAt(int srcDir, const char* srcName, int dstDir, const char* dstName);

// The content of the file name inside dirFd replaced as a whole, through a
// temporary file beside it; see replaceFileContent.
bool replaceFileContentAt(int dirFd, const std::string& name, const std::string& content);

// Several files replaced as replaceFileContentAt replaces one: every
// temporary is written first, then all are flushed to the disk together,
// and each is renamed over its file once its own flush succeeded, so that a
// crash still leaves each file with its old content or its new one. No two
// entries may name the same file. Whether each one was put in place.
struct ContentReplacement {
    int dirFd;
    std::string name;
    std::string content;
};
std::vector<bool> replaceFileContentsAt(const std::vector<ContentReplacement>& items);
