#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/AtCalls.h"
#include "platform/Log.h"

namespace {

std::string withoutTrailingSlashes(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

std::string lastComponent(const std::string& path) {
    std::string trimmed = withoutTrailingSlashes(path);
    size_t pos = trimmed.rfind('/');
    return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

bool hiddenByNameOrKind(const std::string& path, mode_t rawMode) {
    if (!S_ISREG(rawMode) && !S_ISDIR(rawMode)) return true;
    std::string name = lastComponent(path);
    if (name.empty()) return false;
    const std::string& marker = hiddenMarkerName();
    return name[0] == '.' || (!marker.empty() && name == marker);
}

int statxNoFollow(const std::string& path, struct statx* sx) {
    return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, sx);
}

}  // namespace

std::string& hiddenMarkerName() {
    // Made once and never destroyed, as the settings' values are.
    static std::string* const name = new std::string();
    return *name;
}

namespace {

// The record statUtf8 gives, from what statx read of the item at path.
int recordOf(const std::string& path, const struct statx& sx, struct stat* st) {
    std::memset(st, 0, sizeof(*st));
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_rdev = st->st_dev;
    st->st_ino = hiddenByNameOrKind(path, sx.stx_mode) ? 1 : 0;
    st->st_mode =
        (S_ISDIR(sx.stx_mode) ? kFolderModeBit : 0x8000) | 0x100 | ((sx.stx_mode & S_IWUSR) ? 0x80 : 0);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_atim.tv_sec = sx.stx_atime.tv_sec;
    st->st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st->st_ctim.tv_sec = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    errno = 0;
    return 0;
}

}  // namespace

int statUtf8(const std::string& path, struct stat* st) {
    struct statx sx;
    if (statxNoFollow(path, &sx) != 0) {
        // Only ENOENT says the item is not there: a folder on the way that
        // is a file now means the same; anything else (no permission, an
        // I/O error, ...) says nothing about whether it is there.
        int err = errno;
        errno = err == ENOTDIR ? ENOENT : err;
        return -1;
    }
    // A trailing '/' makes the kernel resolve a link to a folder; report the
    // link itself instead.
    if (!path.empty() && path.back() == '/' && S_ISDIR(sx.stx_mode)) {
        struct statx own;
        std::string trimmed = withoutTrailingSlashes(path);
        if (!trimmed.empty() && statxNoFollow(trimmed, &own) == 0 && S_ISLNK(own.stx_mode)) sx = own;
    }
    return recordOf(path, sx, st);
}


int statPath(const std::string& path, struct stat* st) {
    if (statUtf8(path, st) == 0) return 0;
    if (errno != ENOENT) return -1;
    if (path.empty() || path.back() != '/') return -1;
    std::string shortened = withoutTrailingSlashes(path);
    if (shortened.empty()) return -1;
    if (shortened.size() >= 260) return -1;
    return statUtf8(shortened, st);
}

bool pathExists(const std::string& path) {
    struct stat st;
    return statPath(path, &st) == 0;
}

bool isFolderPath(const std::string& path) {
    struct stat st;
    return statPath(path, &st) == 0 && (st.st_mode & kFolderModeBit) != 0;
}

bool queryFileSize(const std::string& path, int64_t& size) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
}

namespace {

void fillStamp(const struct stat& st, FileStamp& stamp) {
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mTime = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.mTimeNs = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

bool stampOfOpenFile(FILE* file, FileStamp& stamp) { return file != nullptr && stampOfOpenFile(fileno(file), stamp); }

bool stampOfOpenFile(int fd, FileStamp& stamp) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    fillStamp(st, stamp);
    return true;
}

bool stampOfPath(const std::string& path, FileStamp& stamp) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    fillStamp(st, stamp);
    return true;
}

int64_t getFileSize(const std::string& path) {
    int64_t size = 0;
    return queryFileSize(path, size) ? size : 0;
}

FILE* fopenUtf8(const std::string& path, const char* mode, mode_t createMode) {
    int flags;
    switch (mode[0]) {
        case 'r': flags = 0; break;
        case 'w': flags = O_CREAT | O_TRUNC; break;
        case 'a': flags = O_CREAT | O_APPEND; break;
        default: errno = EINVAL; return nullptr;
    }
    bool update = std::strchr(mode, '+') != nullptr;
    flags |= update ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (std::strchr(mode, 'x')) flags |= O_EXCL;
    // Whatever stands at the path is looked at before it is used: a link is
    // not followed (it may lead out of the sync folder), and a FIFO or
    // device neither keeps the open waiting nor is read as a file.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, createMode);
    if (fd < 0) {
        // ELOOP: a link; ENXIO: a socket, or a FIFO nobody reads.
        if (errno == ELOOP || errno == ENXIO) {
            int err = errno;
            logOut("%s is not a regular file, it is passed over\n", path.c_str());
            errno = err;
        }
        return nullptr;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        const bool folder = known && S_ISDIR(st.st_mode);
        close(fd);
        if (!folder) logOut("%s is not a regular file, it is passed over\n", path.c_str());
        errno = folder ? EISDIR : EINVAL;
        return nullptr;
    }
    // A regular file never blocks; reads need no other mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string streamMode(1, mode[0]);
    if (update) streamMode += '+';
    FILE* f = fdopen(fd, streamMode.c_str());
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

int renameUtf8(const std::string& oldPath, const std::string& newPath) {
    logOut("RENAME:%s---->%s\n", oldPath.c_str(), newPath.c_str());
    if (renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // File systems without the flag: refuse an existing target ourselves.
    struct stat st;
    if (lstat(newPath.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(oldPath.c_str(), newPath.c_str()) == 0 ? 0 : -1;
}

int removeUtf8(const std::string& path) {
    logOut("REMOVE:%s\n", path.c_str());
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

int mkdirUtf8(const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 ? 0 : -1;
}

struct DirListing {
    DIR* dir;
};

DirListing* opendirUtf8(const std::string& path) {
    // A trailing '/' would make the kernel follow a link to a folder.
    std::string own = withoutTrailingSlashes(path);
    if (own.empty() && !path.empty()) own = "/";
    int fd = own.empty() ? -1 : open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        errno = ENOENT;
        return nullptr;
    }
    return new DirListing{dir};
}

bool readdirUtf8(DirListing* dir, DirEntry* entry) {
    if (!dir) {
        errno = EBADF;
        return false;
    }
    struct dirent* e = readdir(dir->dir);
    if (!e) return false;
    entry->name = e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
    }
    entry->kind = type == DT_DIR ? EntryKind::Folder
                  : (type == DT_REG || type == DT_UNKNOWN) ? EntryKind::File
                                                           : EntryKind::Device;
    return true;
}

int closedirUtf8(DirListing* dir) {
    if (!dir) {
        errno = EBADF;
        return -1;
    }
    int r = closedir(dir->dir);
    delete dir;
    return r == 0 ? 0 : -1;
}

int statEntryUtf8(DirListing* dir, const std::string& name, const std::string& path, struct stat* st) {
    struct statx sx;
    if (dir == nullptr || name.empty() || name.find('/') != std::string::npos ||
        statx(dirfd(dir->dir), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return statUtf8(path, st);
    }
    return recordOf(path, sx, st);
}

namespace {

bool isFolderAt(int dirFd, const struct dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st;
    return fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void removeTreeAt(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // A read-only folder keeps its entries; the tree is going anyway.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
        fchmod(fd, st.st_mode | S_IWUSR | S_IXUSR);
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (isFolderAt(dirfd(dir), e)) {
            removeTreeAt(dirfd(dir), e->d_name);
        } else {
            unlinkat(dirfd(dir), e->d_name, 0);
        }
    }
    closedir(dir);
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

void winDeleteF(const std::string& path) {
    logOut("----winDeleteF----");
    // Without its trailing '/'s, so that a link to a folder is not followed.
    std::string own = withoutTrailingSlashes(path);
    struct stat st;
    if (own.empty() || lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    removeTreeAt(AT_FDCWD, own.c_str());
}
