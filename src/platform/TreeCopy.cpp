/*
 * Copies a file, folder tree, link or FIFO relative to open directory descriptors, and builds a
 * move on top of that. copyAt looks at the item's type without following links and picks the way
 * to copy it; copyFolderAt calls back into copyAt for its entries. copyItemAt refuses an existing
 * target and clears away a partial copy on failure. Callers read the reason from errno, so it is
 * kept across that cleanup.
 */
#include "platform/TreeCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/AtCalls.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace {

// Loops because write() may take fewer bytes than asked; a call interrupted by a signal is simply
// repeated.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool copyFileAt(int srcDir, const char* srcName, int dstDir, const char* dstName, mode_t mode,
                const struct timespec times[2]) {
    int in = openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes the open fail if the name exists, so nothing is overwritten and the unlink
    // below can only hit a file created here.
    int out = openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(out, buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // Times are set after the last write, since writing would move the modification time again.
    if (ok) futimens(out, times);
    close(in);
    // close() can be the first to report a failed write, so its result counts before the copy is
    // called complete.
    if (close(out) != 0) ok = false;
    if (!ok) unlinkat(dstDir, dstName, 0);
    return ok;
}

bool copyAt(int srcDir, const char* srcName, int dstDir, const char* dstName);

bool copyFolderAt(int srcDir, const char* srcName, int dstDir, const char* dstName,
                  mode_t mode) {
    int fd = openat(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // On success the DIR owns fd and closedir() closes it; only when this fails must fd be closed
    // by hand.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    // Writable for the copy of its entries; the mode is put back afterwards.
    if (mkdirat(dstDir, dstName, 0700) != 0) {
        closedir(dir);
        return false;
    }
    int out = openat(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = out >= 0;
    while (ok) {
        // readdir() returns null both at the end and on an error. Only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno != 0) ok = false;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ok = copyAt(dirfd(dir), e->d_name, out, e->d_name);
    }
    if (out >= 0) {
        // Waits until the entries exist, because a mode such as 0555 would refuse them. Unlike the
        // mode given to mkdirat, fchmod is not narrowed by the umask.
        if (ok) fchmod(out, mode & 07777);
        close(out);
    }
    closedir(dir);
    return ok;
}

bool copyAt(int srcDir, const char* srcName, int dstDir, const char* dstName) {
    struct stat st;
    if (fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        return copyFileAt(srcDir, srcName, dstDir, dstName, st.st_mode, times);
    }
    if (S_ISDIR(st.st_mode)) return copyFolderAt(srcDir, srcName, dstDir, dstName, st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // One byte more than the reported length: a 10-byte link gets 11 bytes, so reading 11
        // means the link has grown and the copy fails instead of being cut short. A reported size
        // of 0 gets 256 bytes.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlinkat(srcDir, srcName, target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        target[static_cast<size_t>(n)] = '\0';
        return symlinkat(target.data(), dstDir, dstName) == 0;
    }
    if (S_ISFIFO(st.st_mode)) return mkfifoat(dstDir, dstName, st.st_mode & 07777) == 0;
    // Sockets and devices cannot be copied; the original stays.
    return false;
}

void removeAnyAt(int dirFd, const char* name) {
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode))
        removeTreeAt(dirFd, name);
    else
        unlinkat(dirFd, name, 0);
}

}  // namespace

bool copyItemAt(int srcDir, const char* srcName, int dstDir, const char* dstName) {
    struct stat st;
    // Looks at the name itself, so a dangling link also counts as existing. The cleanup below
    // depends on this check.
    if (fstatat(dstDir, dstName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (copyAt(srcDir, srcName, dstDir, dstName)) return true;
    // The cleanup makes system calls that may overwrite errno, which moveItemByCopy prints.
    int err = errno;
    // Only what this call made goes: the target did not exist before.
    removeAnyAt(dstDir, dstName);
    errno = err;
    return false;
}

bool copyItem(const std::string& source, const std::string& target) {
    return copyItemAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str());
}

bool moveItemByCopy(const std::string& source, const std::string& target) {
    if (!copyItem(source, target)) {
        logOut("copying %s to %s failed: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
        return false;
    }
    removeAnyAt(AT_FDCWD, source.c_str());
    return true;
}
