#pragma once

#include <string>

// Whether another program keeps the file from being used: true when it cannot
// be opened for reading and writing (missing, no permission, a folder), when
// another process has it open for writing, or when someone holds a whole-file
// or record lock on it.
bool fileIsLocked(const std::string& path);

// Whether some open file description anywhere on the machine (this process
// included) has the file open for writing, found by walking /proc/*/fd. The
// slow path of fileIsLocked where a read lease cannot be asked for; public
// so that its cost can be measured and its answer checked.
bool fileOpenForWritingAnywhere(const std::string& path);

// Read-only means no write permission: setting it clears every write bit of
// the mode, clearing it gives the owner the write bit back. A symbolic link
// is refused rather than followed; a folder keeps its mode (logged, true).
bool setFileAttrReadOnly(const std::string& path, bool readOnly);
