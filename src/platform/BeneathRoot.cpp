/*
 * Carries out file operations on paths below one root folder without following links beneath it. A
 * path is first checked as text, then place opens the root and the item's parent folder, and the
 * operation acts on the last name relative to that descriptor, so a folder renamed meanwhile does
 * not redirect it. Folders are resolved by a single openat2 call, or by a walk of one component at
 * a time where that call is missing or not chosen. The root itself is opened by its ordinary path,
 * so links within that path are followed. Failures are told through errno, which is why the
 * closing code preserves it.
 */
#include "platform/BeneathRoot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/AtCalls.h"
#include "platform/Log.h"

namespace {

// Set once the kernel has said that it has no openat2.
std::atomic<bool> openat2Missing{false};

// Owns one descriptor, with -1 for none, and closes it on destruction. Copying is barred, as two
// owners would close the same number twice.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then has nothing left
    // to close.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) {
            // Destructors run on the way out of failed calls, and close may overwrite the errno
            // that the caller is about to read.
            int err = errno;
            ::close(fd_);
            errno = err;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Accepts a path of plain names only. Empty components are refused, and with them leading,
// trailing and double slashes, as are "." and "..": "a/../b" fails, while ".git" and "..." pass.
bool cleanComponents(const std::string& relative) {
    // A NUL would end the name early in the system calls, so that another path than the one
    // checked would be opened.
    if (relative.empty() || relative.find('\0') != std::string::npos) return false;
    size_t start = 0;
    // The <= gives a trailing slash its turn: for "a/" the second round starts at 2, the size,
    // finds length 0 and refuses.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const size_t length = end - start;
        if (length == 0) return false;
        // Compares with as many dots as the component is long, so "." and ".." are both caught
        // here.
        if (length <= 2 && relative.compare(start, length, std::string(length, '.')) == 0) return false;
        start = end + 1;
    }
    return true;
}

// Built without the call number, this fails with ENOSYS just as an older kernel does, so callers
// need only one fallback.
long openat2Call(int dirFd, const char* path, struct open_how* how) {
#ifdef SYS_openat2
    return ::syscall(SYS_openat2, dirFd, path, how, sizeof *how);
#else
    (void)dirFd;
    (void)path;
    (void)how;
    errno = ENOSYS;
    return -1;
#endif
}

// The relative path opened beneath rootFd in one resolution: no link is
// followed on the way or at its end, and nothing above rootFd is reached.
long openBeneathOnce(int rootFd, const char* relative, int flags, mode_t mode) {
    struct open_how how;
    // Zeroes any field a newer header may add, since the kernel refuses non-zero values it does
    // not know.
    std::memset(&how, 0, sizeof how);
    // Widening through unsigned prevents a sign extension into the upper 32 bits, which openat2
    // would refuse as unknown flags.
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    // openat2 rejects a non-zero mode when nothing can be created. O_TMPFILE contains the
    // O_DIRECTORY bit, so folder opens take this branch too; openFolderBeneath passes mode 0 for
    // them.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: the kernel saw a rename elsewhere while it resolved.
    int tries = 0;
    // At most 16 calls are made; after that the last EINTR or EAGAIN is returned as the failure.
    do {
        fd = openat2Call(rootFd, relative, &how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 16);
    return fd;
}

// One folder below dirFd by one no-follow open, checked to be a folder.
int openFolderComponent(int dirFd, const std::string& name) {
    int fd;
    do {
        // Together with O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the type
        // must be read from the descriptor before it is used as a folder.
        fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        const int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

// An item resolved to an open parent folder and a single name in it. The descriptor from fd() is
// borrowed: it is valid only as long as the Place lives.
struct BeneathRoot::Place {
    Descriptor root;
    Descriptor folder;  // unset when the item lies in the root itself
    std::string name;

    int fd() const { return folder.get() >= 0 ? folder.get() : root.get(); }
};

// Trailing slashes are removed, as holds counts on a root without one: "/r//" becomes "/r". The
// root "/" keeps its slash.
BeneathRoot::BeneathRoot(std::string root, Resolution resolution)
    : root_(std::move(root)), resolution_(resolution) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// Judges the text alone and touches no file. With root "/home/x", "/home/x/a" is held;
// "/home/xy/a" begins with the same letters but has 'y' where the slash must be, so it is not.
bool BeneathRoot::holds(const std::string& path) const {
    if (root_.empty()) return false;
    if (path == root_) return true;
    // The position where the relative part begins. "/" already ends in its slash and gives 1;
    // "/home/x" gives 8.
    const size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
    if (path.size() <= prefix || path.compare(0, root_.size(), root_) != 0 || path[prefix - 1] != '/')
        return false;
    return cleanComponents(path.substr(prefix));
}

// relative must not be empty, or the walk would return -1 without opening anything; both callers
// see to that. The descriptor returned belongs to the caller.
int BeneathRoot::openFolderBeneath(int rootFd, const std::string& relative) const {
    if (resolution_ == Resolution::Openat2 && !openat2Missing.load(std::memory_order_relaxed)) {
        const long fd = openBeneathOnce(rootFd, relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0) return static_cast<int>(fd);
        // Only a missing call leads to the walk. Other errors, such as ELOOP for a link on the
        // way, are final answers.
        if (errno != ENOSYS) return -1;
        // Relaxed order is enough, because the flag guards no other data: a thread that misses it
        // just makes one more failing call.
        openat2Missing.store(true, std::memory_order_relaxed);
    }
    Descriptor current;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        // Each step starts from the folder opened last, and that one is closed only after the next
        // is open.
        int next = openFolderComponent(current.get() >= 0 ? current.get() : rootFd,
                                       relative.substr(start, end - start));
        if (next < 0) return -1;
        current.reset(next);
        start = end + 1;
    }
    return current.release();
}

// Tells the two refusals apart: EPERM for the root itself, which has no name within the tree, and
// EXDEV for a path outside it.
bool BeneathRoot::placeable(const std::string& path) const {
    if (holds(path) && path != root_) return true;
    errno = path == root_ && !root_.empty() ? EPERM : EXDEV;
    return false;
}

// With root "/r", "/r/a/b" gives folder "a" and name "b", while "/r/b" leaves folder unset and
// fd() falls back to the root. The parent folder must exist; the item need not, so that new names
// can be placed too.
bool BeneathRoot::place(const std::string& path, Place& out) const {
    if (!placeable(path)) return false;
    const size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
    const std::string relative = path.substr(prefix);
    out.root.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out.root.get() < 0) return false;
    const size_t cut = relative.rfind('/');
    if (cut == std::string::npos) {
        out.name = relative;
        return true;
    }
    out.name = relative.substr(cut + 1);
    out.folder.reset(openFolderBeneath(out.root.get(), relative.substr(0, cut)));
    return out.folder.get() >= 0;
}

// The root is handled by itself, since place refuses it. For other paths a link is described as a
// link, not as what it points to.
int BeneathRoot::status(const std::string& path, struct stat* st) const {
    if (path == root_ && !root_.empty()) {
        Descriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return -1;
        return ::fstat(root.get(), st) == 0 ? 0 : -1;
    }
    Place p;
    if (!place(path, p)) return -1;
    return ::fstatat(p.fd(), p.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

// A dangling link counts as existing. False also covers look-ups that failed for another reason,
// which errno tells.
bool BeneathRoot::exists(const std::string& path) const {
    struct stat st;
    return status(path, &st) == 0;
}

BeneathRoot::Folder::~Folder() {
    if (fd_ >= 0) {
        const int err = errno;
        ::close(fd_);
        errno = err;
    }
}

// The source is set to -1 so that only the new object closes the descriptor.
BeneathRoot::Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

BeneathRoot::Folder& BeneathRoot::Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Takes one name directly in this folder. The slash is tested separately because cleanComponents
// accepts "a/b".
int BeneathRoot::Folder::status(const std::string& name, struct stat* st) const {
    if (name.find('/') != std::string::npos || !cleanComponents(name)) {
        errno = EXDEV;
        return -1;
    }
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fstatat(fd_, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

bool BeneathRoot::Folder::isFile(const std::string& name) const {
    struct stat st;
    return status(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Unlike place, this accepts the root itself. On failure the Folder returned is not open and errno
// holds the reason.
BeneathRoot::Folder BeneathRoot::openFolder(const std::string& path) const {
    if (!holds(path)) {
        errno = EXDEV;
        return Folder();
    }
    Descriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Serves two cases: a failed open releases -1 and gives a folder that is not open, and for the
    // root its own descriptor is handed over.
    if (root.get() < 0 || path == root_) return Folder(root.release());
    const size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
    return Folder(openFolderBeneath(root.get(), path.substr(prefix)));
}

// Keeps opened folders by path. The reference belongs to this object and should be used before the
// next call to open or take, which may drop or replace what it refers to. A failed open is not
// remembered, so asking again tries again.
const BeneathRoot::Folder& KeptFolders::open(const std::string& path) {
    auto found = folders_.find(path);
    if (found != folders_.end()) return found->second;
    BeneathRoot::Folder opened = tree_.openFolder(path);
    if (!opened.isOpen()) {
        notOpen_ = std::move(opened);
        return notOpen_;
    }
    // At the limit all kept folders are closed at once, not just the oldest, which bounds the
    // descriptors in use.
    if (folders_.size() >= limit_) folders_.clear();
    return folders_.emplace(path, std::move(opened)).first->second;
}

// Moves a kept folder out to the caller, who then closes it. A path that is not kept gives a
// folder that is not open; nothing is opened here.
BeneathRoot::Folder KeptFolders::take(const std::string& path) {
    auto found = folders_.find(path);
    if (found == folders_.end()) return BeneathRoot::Folder();
    BeneathRoot::Folder taken = std::move(found->second);
    folders_.erase(found);
    return taken;
}

bool BeneathRoot::isFolder(const std::string& path) const {
    struct stat st;
    return status(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool BeneathRoot::isFile(const std::string& path) const {
    struct stat st;
    return status(path, &st) == 0 && S_ISREG(st.st_mode);
}

int BeneathRoot::makeFolder(const std::string& path, mode_t mode) const {
    Place p;
    if (!place(path, p)) return -1;
    return ::mkdirat(p.fd(), p.name.c_str(), mode) == 0 ? 0 : -1;
}

// Both ways must refuse links alike. The second has no resolve rules for the last name, so flags
// must contain O_NOFOLLOW, which openFile adds.
int BeneathRoot::openFileBeneath(const std::string& path, int flags, mode_t createMode) const {
    if (!placeable(path)) return -1;
    if (resolution_ == Resolution::Openat2 && !openat2Missing.load(std::memory_order_relaxed)) {
        // The whole path in one resolution, no link followed on the way or
        // at its end, rather than a walk to the folder and an open in it.
        Descriptor root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return -1;
        const size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
        const long fd = openBeneathOnce(root.get(), path.c_str() + prefix, flags, createMode);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        openat2Missing.store(true, std::memory_order_relaxed);
    }
    Place p;
    if (!place(path, p)) return -1;
    int fd;
    do {
        fd = ::openat(p.fd(), p.name.c_str(), flags, createMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens regular files only. O_NONBLOCK keeps the open from waiting on a FIFO without a partner,
// and O_NOCTTY keeps a terminal from becoming the controlling one, as the type is known only after
// the open.
int BeneathRoot::openFile(const std::string& path, int flags, mode_t createMode, struct stat* opened) const {
    const int fd = openFileBeneath(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, createMode);
    if (fd < 0) return -1;
    struct stat own;
    // When the caller passes opened, it receives the status of the very file that was opened.
    struct stat& st = opened != nullptr ? *opened : own;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    // Only the status flags count here, and of those the open set O_NONBLOCK
    // alone beyond what the caller asked for.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Maps an fopen mode to open flags: "r+" gives O_RDWR, "wx" gives O_CREAT, O_TRUNC, O_WRONLY and
// O_EXCL. An empty mode or another first letter fails with EINVAL.
FILE* BeneathRoot::openStream(const std::string& path, const char* mode) const {
    int flags;
    switch (mode[0]) {
        case 'r': flags = 0; break;
        case 'w': flags = O_CREAT | O_TRUNC; break;
        case 'a': flags = O_CREAT | O_APPEND; break;
        default: errno = EINVAL; return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    flags |= update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    const int fd = openFile(path, flags);
    if (fd < 0) return nullptr;
    // Only the first letter and '+' are passed on, because 'x' has done its work at the open and
    // fdopen does not truncate for 'w'.
    std::string streamMode(1, mode[0]);
    if (update) streamMode += '+';
    FILE* f = ::fdopen(fd, streamMode.c_str());
    // fdopen takes the descriptor over only when it succeeds.
    if (!f) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

int BeneathRoot::rename(const std::string& from, const std::string& to) const {
    return renameInto(from, *this, to);
}

// Logs before trying, so the line appears for failed moves too; renameIfFree logs only those that
// succeeded.
int BeneathRoot::renameInto(const std::string& from, const BeneathRoot& target,
                            const std::string& to) const {
    logOut("RENAME:%s---->%s\n", from.c_str(), to.c_str());
    return moveInto(from, target, to);
}

// logFirst runs after the move and before the log line, and not at all when the move failed.
int BeneathRoot::renameIfFree(const std::string& from, const std::string& to,
                              const std::function<void()>& logFirst) const {
    if (moveInto(from, *this, to) != 0) return -1;
    if (logFirst) logFirst();
    logOut("RENAME:%s---->%s\n", from.c_str(), to.c_str());
    return 0;
}

// Moves without replacing: an existing target gives -1 with EEXIST.
int BeneathRoot::moveInto(const std::string& from, const BeneathRoot& target, const std::string& to) const {
    Place source, destination;
    if (!place(from, source)) return -1;
    // Within one folder of one tree, the folder is resolved once for both names.
    const size_t fromCut = from.rfind('/'), toCut = to.rfind('/');
    // For "/r/a/x" to "/r/a/y" the last slashes are at the same position with equal text before
    // them, so the folder "a" is opened once and used for both names.
    const bool oneFolder = target.root_ == root_ && target.resolution_ == resolution_ &&
                           fromCut == toCut && fromCut != std::string::npos &&
                           from.compare(0, fromCut, to, 0, toCut) == 0;
    if (oneFolder) {
        // place is not called for the target here, so its text needs this check; its name could
        // otherwise be empty or "..".
        if (!placeable(to)) return -1;
        destination.name = to.substr(toCut + 1);
    } else if (!target.place(to, destination)) {
        return -1;
    }
    const int fromFd = source.fd();
    const int toFd = oneFolder ? source.fd() : destination.fd();
    if (::renameat2(fromFd, source.name.c_str(), toFd, destination.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean the flag may be unsupported. Where EINVAL has another cause, such as
    // moving a folder into itself, the plain rename below reports it again.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the flag: refuse an existing target ourselves.
    struct stat st;
    if (::fstatat(toFd, destination.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(fromFd, source.name.c_str(), toFd, destination.name.c_str()) == 0 ? 0 : -1;
}

// The source is removed only after the whole copy succeeded, so a failed copy leaves it untouched.
// True says that the copy is complete, not that the source is gone.
bool BeneathRoot::moveByCopyInto(const std::string& from, const BeneathRoot& target,
                                 const std::string& to) const {
    Place source, destination;
    if (!place(from, source) || !target.place(to, destination)) return false;
    if (!copyItemAt(source.fd(), source.name.c_str(), destination.fd(), destination.name.c_str())) {
        logOut("copying %s to %s failed: %s\n", from.c_str(), to.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstatat(source.fd(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            removeTreeAt(source.fd(), source.name.c_str());
        else
            ::unlinkat(source.fd(), source.name.c_str(), 0);
    }
    return true;
}

int BeneathRoot::removeFile(const std::string& path) const {
    logOut("REMOVE:%s\n", path.c_str());
    Place p;
    if (!place(path, p)) return -1;
    return ::unlinkat(p.fd(), p.name.c_str(), 0) == 0 ? 0 : -1;
}

// A name that is already absent counts as success, but a missing parent folder fails in place.
int BeneathRoot::removeAny(const std::string& path) const {
    Place p;
    if (!place(path, p)) return -1;
    struct stat st;
    if (::fstatat(p.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISDIR(st.st_mode)) {
        removeTreeAt(p.fd(), p.name.c_str());
    } else {
        logOut("REMOVE:%s\n", path.c_str());
        ::unlinkat(p.fd(), p.name.c_str(), 0);
    }
    // The removals above report nothing here, so a second look decides. Whatever kept the item in
    // place, errno becomes ENOTEMPTY.
    if (::fstatat(p.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = ENOTEMPTY;
        return -1;
    }
    return 0;
}

bool BeneathRoot::setReadOnly(const std::string& path, bool readOnly) const {
    Place p;
    struct stat st;
    int err = 0;
    if (!place(path, p) || ::fstatat(p.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        logOut("%s is a folder, its read-only attribute is left as it is\n", path.c_str());
        // A folder counts as success although nothing was changed.
        return true;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    } else {
        // Keeps the permission, set-id and sticky bits and drops the file type.
        mode_t mode = st.st_mode & 07777;
        // Read-only takes the write bit from everyone, but undoing it returns it to the owner
        // alone: 0664 becomes 0444 and then 0644.
        mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
        // Refused for a link that took the file's place since the test: the
        // mode of what a link points to never changes.
        if (::fchmodat(p.fd(), p.name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
    }
    if (err != 0) {
        logOut("setFileAttrReadOnly of %s failed, error %d\n", path.c_str(), err);
        // Set after the log call, which may itself change errno.
        errno = err;
        return false;
    }
    logOut("文件%s的只读属性设置成功\n", path.c_str());
    return true;
}

bool BeneathRoot::replaceContent(const std::string& path, const std::string& content) const {
    Place p;
    if (!place(path, p)) {
        logOut("can not create a file beside %s, error %d\n", path.c_str(), errno);
        return false;
    }
    return replaceFileContentAt(p.fd(), p.name, content);
}

// The result has one entry per input path, in the same order; a path that cannot be placed stays
// false and does not stop the others.
std::vector<bool> BeneathRoot::replaceContents(
    const std::vector<std::pair<std::string, std::string>>& pathsAndContents) const {
    std::vector<bool> placed(pathsAndContents.size(), false);
    // Must outlive the replacement below, since the items only borrow these descriptors. Up to two
    // stay open per path until the return, so 100 paths may hold 200.
    std::vector<Place> places(pathsAndContents.size());
    std::vector<ContentReplacement> items;
    // Maps an item back to its input: if the second of three paths fails, items 0 and 1 belong to
    // inputs 0 and 2.
    std::vector<size_t> itemOf;
    for (size_t i = 0; i < pathsAndContents.size(); ++i) {
        const std::string& path = pathsAndContents[i].first;
        if (!place(path, places[i])) {
            logOut("can not create a file beside %s, error %d\n", path.c_str(), errno);
            continue;
        }
        items.push_back({places[i].fd(), places[i].name, pathsAndContents[i].second});
        itemOf.push_back(i);
    }
    const std::vector<bool> done = replaceFileContentsAt(items);
    for (size_t k = 0; k < done.size(); ++k) placed[itemOf[k]] = done[k];
    return placed;
}
