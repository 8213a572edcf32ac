#pragma once

// The one door through which the system changes a tree it keeps for someone
// else, such as a sync folder for the server: every path handed in must lie
// beneath the root, and none of its components is followed when it is a
// symbolic link. A path is first cut into the folder that holds the item and
// the item's name: that folder is opened from a descriptor of the root with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), or, where the kernel lacks
// the call, by a walk of one no-follow open per component; then the change is
// made by the *at call on that folder, which does not follow the item itself
// either. So a link (or a file) standing where a folder should be cannot take
// a change to somewhere else, even when it appears between a test and the
// change.
//
// Paths are absolute and are the root or begin with the root and '/',
// followed by components that are neither empty nor "." nor "..". Failures
// are reported by result and errno:
//   EXDEV    the path does not lie beneath the root (or is unclean)
//   ELOOP    a link stands on the way (or is the item where a file or folder
//            must be opened)
//   ENOTDIR  something that is not a folder stands on the way
//   EPERM    the root itself was to be created, renamed or removed
// and otherwise what the system call said. The root's own path is the caller's
// choice and is followed as given. A BeneathRoot keeps no state but the root's
// text, so every thread may call it; a Folder it opens keeps that folder's
// descriptor, for several looks into one folder without resolving it again.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class BeneathRoot {
public:
    // How the folders on the way are opened; Walk is what runs where the
    // kernel lacks openat2, and can be asked for to test it.
    enum class Resolution { Openat2, Walk };

    explicit BeneathRoot(std::string root, Resolution resolution = Resolution::Openat2);

    const std::string& root() const { return root_; }
    // Whether the path is the root or lies beneath it in clean components.
    bool holds(const std::string& path) const;

    // The item's own status (a link is reported as a link), as lstat gives it.
    int status(const std::string& path, struct stat* st) const;
    bool exists(const std::string& path) const;
    // A folder reached without a link, the root included.
    bool isFolder(const std::string& path) const;
    // A regular file reached without a link.
    bool isFile(const std::string& path) const;

    // A folder opened once, reached as any path handed in is; it stays the
    // folder that was opened while it lives, wherever it is moved meanwhile.
    class Folder {
    public:
        Folder() = default;
        ~Folder();
        Folder(Folder&& other) noexcept;
        Folder& operator=(Folder&& other) noexcept;
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;

        bool isOpen() const { return fd_ >= 0; }
        // The status of the item of that name in it, as status() gives it;
        // the name is one component (EXDEV otherwise).
        int status(const std::string& name, struct stat* st) const;
        bool isFile(const std::string& name) const;

    private:
        friend class BeneathRoot;
        explicit Folder(int fd) : fd_(fd) {}
        int fd_ = -1;
    };
    // The folder at the path (the root included) when a folder is reached
    // there without a link, else one that is not open, with errno set.
    Folder openFolder(const std::string& path) const;

    // One level.
    int makeFolder(const std::string& path, mode_t mode = 0777) const;
    // open(2) flags; the item is never followed (O_NOFOLLOW) and the result
    // is a descriptor of a regular file, else -1 (EISDIR for a folder). A
    // FIFO never blocks the open. The file's status, as the open found it,
    // goes to opened when one is given.
    int openFile(const std::string& path, int flags, mode_t createMode = 0666,
                 struct stat* opened = nullptr) const;
    // The modes of fopen ("r", "rb", "w", "a", "ab+", "wx", ...) on openFile.
    FILE* openStream(const std::string& path, const char* mode) const;

    // Logs "RENAME:old---->new" first. Never replaces an existing item.
    int rename(const std::string& from, const std::string& to) const;
    // rename() for a caller that expects the target to be free: logs nothing
    // unless the item was moved, and then what rename() logs, after
    // logFirst's own lines. -1 with errno (EEXIST when something stands at
    // the target) and nothing logged or changed otherwise.
    int renameIfFree(const std::string& from, const std::string& to,
                     const std::function<void()>& logFirst) const;
    // The same into another tree kept by this door (both on one file system).
    int renameInto(const std::string& from, const BeneathRoot& target, const std::string& to) const;
    // Where a rename cannot go (another file system): the item is copied
    // whole (links as links) into the other tree, then the original is
    // removed. False, with the original in place and nothing left at the
    // target, when the copy failed.
    bool moveByCopyInto(const std::string& from, const BeneathRoot& target,
                        const std::string& to) const;

    // Logs "REMOVE:path" first. Files (and links) only.
    int removeFile(const std::string& path) const;
    // A file, a link, or a folder with everything below it (depth first,
    // never through a link). 0 when nothing is left at the path.
    int removeAny(const std::string& path) const;

    // Read-only means no write permission: setting it clears every write bit
    // of the file's mode, clearing it gives the owner the write bit back. A
    // folder is left as it is (true); a link or anything else is refused.
    bool setReadOnly(const std::string& path, bool readOnly) const;

    // The content of a file replaced as a whole, as replaceFileContent does:
    // written to its temporary file beside it, flushed to disk, then renamed
    // over it. On any failure the old file stays as it was.
    bool replaceContent(const std::string& path, const std::string& content) const;
    // Several files (path, content) replaced so, their flushes to the disk
    // made together, each before its own rename; no two may be one file.
    // Whether each was put in place.
    std::vector<bool> replaceContents(
        const std::vector<std::pair<std::string, std::string>>& pathsAndContents) const;

private:
    struct Place;
    // The folder that holds the item, opened beneath the root, and the
    // item's name; false with errno set.
    bool place(const std::string& path, Place& out) const;
    // Whether the path names an item beneath the root (not the root itself);
    // false with errno set (EXDEV outside the root, EPERM for the root).
    bool placeable(const std::string& path) const;
    int openFolderBeneath(int rootFd, const std::string& relative) const;
    // The rename of renameInto, unlogged.
    int moveInto(const std::string& from, const BeneathRoot& target, const std::string& to) const;

    // openFile's open, with the flags as given: -1 with errno on failure.
    int openFileBeneath(const std::string& path, int flags, mode_t createMode) const;

    std::string root_;
    Resolution resolution_;
};

// Folders of one tree opened by path and kept open through a run of looks
// that moves nothing on disk, so that the items of one folder have it opened
// once. At most `limit` are kept: one more lets the others go first.
class KeptFolders {
public:
    KeptFolders(BeneathRoot tree, size_t limit) : tree_(std::move(tree)), limit_(limit) {}

    // The folder at the path, as openFolder opens it. One that does not open
    // is not kept: the next ask tries again.
    const BeneathRoot::Folder& open(const std::string& path);
    // The kept folder at the path, handed out of the kept ones (not open
    // when none is kept there).
    BeneathRoot::Folder take(const std::string& path);
    void clear() { folders_.clear(); }

private:
    BeneathRoot tree_;
    size_t limit_;
    std::unordered_map<std::string, BeneathRoot::Folder> folders_;
    BeneathRoot::Folder notOpen_;
};
