#pragma once

#include <string>

// Whether another program keeps the file from being used: true when it cannot
// be opened for reading and writing (missing, no permission, a folder), when
// a process (this one included) has it open for writing (a shared writable
// mapping whose descriptor was closed counts), or when someone
// holds a whole-file, record or open-file-description lock, or a write
// lease, on it. Never takes a lock or lease and never opens the file, so no
// other program's open or lock waits or fails for it and no lease-break
// signal can reach the process. Any thread may call it.
bool fileIsLocked(const std::string& path);

// Whether some open file description anywhere on the machine (this process
// included) has the file open for writing, found by walking /proc/*/fd and
// /proc/*/maps: what
// fileIsLocked does when it cannot know from its last walk. Public so that
// its cost can be measured and its answer checked.
bool fileOpenForWritingAnywhere(const std::string& path);

// Read-only means no write permission: setting it clears every write bit of
// the mode, clearing it gives the owner the write bit back. A symbolic link
// is refused rather than followed; a folder keeps its mode (logged, true).
bool setFileAttrReadOnly(const std::string& path, bool readOnly);
