#include "platform/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/AtCalls.h"
#include "platform/Log.h"

bool readFileHead(const std::string& path, size_t maxBytes, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const bool read = readHeadOf(fd, maxBytes, out);
    ::close(fd);
    return read;
}

bool readHeadOf(int fd, size_t maxBytes, std::string& out) {
    out.assign(maxBytes, '\0');
    size_t got = 0;
    while (got < maxBytes) {
        ssize_t n = ::read(fd, &out[got], maxBytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

namespace {

bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool replaceFileContentAt(int dirFd, const std::string& name, const std::string& content) {
    // One temporary name per file: two writers in this process must not
    // share it.
    static std::mutex replacing;
    std::lock_guard<std::mutex> lock(replacing);
    const std::string temp = temporaryNameFor(name);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, temp.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write that was interrupted.
        logOut("removing %s, left by an interrupted write\n", temp.c_str());
        ::unlinkat(dirFd, temp.c_str(), 0);
        fd = ::openat(dirFd, temp.c_str(), flags, 0666);
    }
    if (fd < 0) {
        logOut("can not create %s, error %d\n", temp.c_str(), errno);
        return false;
    }
    bool written = writeAll(fd, content);
    int writeErr = errno;
    // On disk before the rename: after a crash the name holds the old
    // content or the new one, never an empty file.
    if (written && ::fsync(fd) != 0) {
        written = false;
        writeErr = errno;
    }
    if (::close(fd) != 0 && written) {
        written = false;
        writeErr = errno;
    }
    if (!written) {
        logOut("can not write %s, error %d\n", temp.c_str(), writeErr);
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        logOut("can not put %s in place, error %d\n", name.c_str(), errno);
        ::unlinkat(dirFd, temp.c_str(), 0);
        return false;
    }
    return true;
}

std::string temporaryNameFor(const std::string& name) { return name + ".halvotemp"; }

bool replaceFileContent(const std::string& path, const std::string& content) {
    return replaceFileContentAt(AT_FDCWD, path, content);
}

void createOwnerOnlyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void restrictToOwner(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
        logOut("can not restrict %s to its owner, error %d\n", path.c_str(), errno);
}

bool appendDurably(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logOut("can not open %s, error %d\n", path.c_str(), errno);
        return false;
    }
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0) written = false;
    if (!written) logOut("can not write %s, error %d\n", path.c_str(), err);
    return written;
}
