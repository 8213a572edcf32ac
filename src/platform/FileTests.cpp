#include "platform/FileTests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Log.h"

namespace {

// Opens without blocking: a lease held by someone else would otherwise make
// open wait for the lease-break time.
int openNonBlocking(const std::string& path, int access) {
    int fd;
    do {
        fd = ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool heldByLock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    // Open-file-description locks see record locks of this process too,
    // which F_GETLK would not.
    struct flock query;
    std::memset(&query, 0, sizeof query);
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &query) != 0) return false;
    return query.l_type != F_UNLCK;
}

// A read lease is refused with EAGAIN exactly when the file is open for
// writing somewhere. 1 = open for writing, 0 = not, -1 = cannot tell.
int leaseSaysWriting(int readOnlyFd) {
    if (::fcntl(readOnlyFd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(readOnlyFd, F_SETLEASE, F_UNLCK);
        return 0;
    }
    return errno == EAGAIN ? 1 : -1;
}

bool fdInfoWritable(const std::string& fdinfoPath) {
    FILE* f = std::fopen(fdinfoPath.c_str(), "re");
    if (!f) return false;
    char line[256];
    bool writable = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned int flags = 0;
        if (std::sscanf(line, "flags: %o", &flags) == 1) {
            int acc = static_cast<int>(flags) & O_ACCMODE;
            writable = (acc == O_WRONLY || acc == O_RDWR);
            break;
        }
    }
    std::fclose(f);
    return writable;
}

bool isPidName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace

bool fileOpenForWritingAnywhere(const std::string& path) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        struct dirent* p = ::readdir(proc);
        if (!p) break;
        if (!isPidName(p->d_name)) continue;
        std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;  // gone, or not ours to look at
        while (struct dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            std::string link = fdDir + "/" + e->d_name;
            if (::stat(link.c_str(), &st) != 0) continue;
            if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
            if (fdInfoWritable(std::string("/proc/") + p->d_name + "/fdinfo/" + e->d_name)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

bool fileIsLocked(const std::string& path) {
    // Every test runs on one read-only descriptor: opening for writing would
    // itself refuse the lease, and closing it would tell file watchers that
    // the file was written.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return true;
    int fd = openNonBlocking(path, O_RDONLY);
    if (fd < 0) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || heldByLock(fd)) {
        ::close(fd);
        return true;
    }
    int lease = leaseSaysWriting(fd);
    ::close(fd);
    if (lease >= 0) return lease == 1;
    return fileOpenForWritingAnywhere(path);
}

bool setFileAttrReadOnly(const std::string& path, bool readOnly) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        logOut("setFileAttrReadOnly of %s failed, error %d\n", path.c_str(), errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        logOut("setFileAttrReadOnly of %s failed, error %d\n", path.c_str(), ELOOP);
        return false;
    }
    // The attribute of a folder never kept anything inside it from being
    // written; taking its write bits would.
    if (S_ISDIR(st.st_mode)) {
        logOut("%s is a folder, its read-only attribute is left as it is\n", path.c_str());
        return true;
    }
    mode_t mode = st.st_mode & 07777;
    mode = readOnly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) {
        logOut("setFileAttrReadOnly of %s failed, error %d\n", path.c_str(), errno);
        return false;
    }
    logOut("文件%s的只读属性设置成功\n", path.c_str());
    return true;
}
