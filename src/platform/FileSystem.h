#pragma once

// The file-system door of the system: file status with the hidden flag, sizes,
// opening, renaming, removing, creating folders, listing folders and deleting
// trees, all on UTF-8 paths handed to POSIX unchanged. Symbolic links are
// never followed. Failures are reported by result and errno only; nothing
// here ends the process or keeps state, so every thread may call it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

// What the system creates in the data directory holds the session id and the
// user's file names, so it is kept from other local users.
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// The bit of st_mode in statUtf8's record that marks a folder.
constexpr mode_t kFolderModeBit = 0x4000;

// The name of the marker file each synced folder holds, which statUtf8 counts
// as hidden; empty, the default, hides nothing by name beyond the leading '.'.
// The process's settings set it before any folder is looked at (it is their
// markerFileName) and nothing changes it afterwards.
std::string& hiddenMarkerName();

// The record describes the item itself, never a link's target:
//   st_ino   1 when the item is hidden (its name begins with '.', is
//            hiddenMarkerName(), or it is neither a regular file nor a folder)
//   st_mode  0x4100 for a folder, 0x8100 otherwise, plus 0x80 when the owner
//            may write
//   st_size  the true 64-bit size
//   st_mtime modification, st_atime access, st_ctime creation (birth time
//            where the file system keeps one, else modification)
// errno is 0 on success. On failure ENOENT means the item is not there (also
// when a folder on the way is not a folder); any other value (EACCES, EIO,
// ENAMETOOLONG, ...) means it could not be examined.
int statUtf8(const std::string& path, struct stat* st);

// statUtf8, retried once without the trailing '/'s of a path that could not
// be found. What the rest of the system calls.
int statPath(const std::string& path, struct stat* st);

// Whether the record marks the item hidden (st_ino 1, above). Hidden items
// are left out of syncing wherever they are met; this is the one test of it.
inline bool isHidden(const struct stat& st) { return st.st_ino == 1; }

// Whether anything is at the path, by statPath (a link counts as itself).
bool pathExists(const std::string& path);

// Whether statPath finds a folder there (a link to one is no folder).
bool isFolderPath(const std::string& path);

// True with the size of a regular file; false for anything else.
bool queryFileSize(const std::string& path, int64_t& size);
// The size from queryFileSize, 0 when that fails.
int64_t getFileSize(const std::string& path);

// What a file's content is known by between two looks at it: its size and
// its modification time to the nanosecond.
struct FileStamp {
    int64_t size = -1;
    int64_t mTime = 0;    // seconds since 1970
    int64_t mTimeNs = 0;  // the nanoseconds of mTime
    bool operator==(const FileStamp& o) const {
        return size == o.size && mTime == o.mTime && mTimeNs == o.mTimeNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
// Of the open file, or of the item at the path itself (never a link's target).
bool stampOfOpenFile(FILE* file, FileStamp& stamp);
bool stampOfOpenFile(int fd, FileStamp& stamp);
bool stampOfPath(const std::string& path, FileStamp& stamp);

// fopen's modes ("r", "rb", "w", "a", "r+", ...); a file it creates gets
// createMode under the umask. The stream is not inherited by child processes.
// Only a regular file is opened: a symbolic link is not followed, and a
// FIFO, device or socket is neither waited for nor read; each of these is
// logged and gives null (errno ELOOP, ENXIO or EINVAL; EISDIR for a folder).
FILE* fopenUtf8(const std::string& path, const char* mode, mode_t createMode = 0666);

// Logs "RENAME:old---->new" first. Never replaces an existing item.
int renameUtf8(const std::string& oldPath, const std::string& newPath);
// Logs "REMOVE:path" first. Files only.
int removeUtf8(const std::string& path);
// One level.
int mkdirUtf8(const std::string& path, mode_t mode = 0777);

// A directory listing: opened on a folder, read entry by entry ("." and ".."
// included) until readdirUtf8 reports the end, then closed.
enum class EntryKind { Folder, Device, File };  // Device: also links, FIFOs, sockets
struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
};
struct DirListing;
// Null with errno ENOENT when the folder cannot be listed.
DirListing* opendirUtf8(const std::string& path);
// False at the end of the listing.
bool readdirUtf8(DirListing* dir, DirEntry* entry);
// -1 with errno EBADF for a null listing.
int closedirUtf8(DirListing* dir);
// statUtf8 of an entry of the listing, by its name inside the listed folder:
// a walk does not resolve the folder's whole path again for every entry.
// path is the entry's full path (for the hidden test, and where the name
// cannot be looked up in the listing, statUtf8 of it).
int statEntryUtf8(DirListing* dir, const std::string& name, const std::string& path, struct stat* st);

// Deletes a folder and everything below it, depth first, without following
// links; a path that is not a folder is left alone. What cannot be removed
// stays; nothing is reported.
void winDeleteF(const std::string& path);
