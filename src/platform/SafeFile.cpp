#include "platform/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// One temporary name per file: two writers in this process must not share it.
std::mutex replacing;

std::atomic<ReplaceFlushHook> flushHook{nullptr};

int flushToDisk(int fd) {
    const ReplaceFlushHook hook = flushHook.load();
    return hook ? hook(fd) : ::fsync(fd);
}

// Flushes that wait for the disk at the same time, so that the disk's
// flushes and the file system's commits are shared among them.
constexpr size_t kFlushersAtOnce = 8;

struct Replacing {
    int dirFd;
    const std::string* name;
    const std::string* content;
    std::string temp;
    int fd = -1;
    bool written = false;
    int writeErr = 0;
};

// The temporary created and written; what failed is in the entry.
void writeTemporary(Replacing& r) {
    r.temp = temporaryNameFor(*r.name);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    r.fd = ::openat(r.dirFd, r.temp.c_str(), flags, 0666);
    if (r.fd < 0 && errno == EEXIST) {
        // Left by a write that was interrupted.
        logOut("removing %s, left by an interrupted write\n", r.temp.c_str());
        ::unlinkat(r.dirFd, r.temp.c_str(), 0);
        r.fd = ::openat(r.dirFd, r.temp.c_str(), flags, 0666);
    }
    if (r.fd < 0) {
        logOut("can not create %s, error %d\n", r.temp.c_str(), errno);
        return;
    }
    r.written = writeAll(r.fd, *r.content);
    r.writeErr = errno;
}

void flushTemporary(Replacing& r) {
    if (r.fd < 0 || !r.written) return;
    if (flushToDisk(r.fd) != 0) {
        r.written = false;
        r.writeErr = errno;
    }
}

// Closed, and renamed over the file only when written and flushed whole.
bool putInPlace(Replacing& r) {
    if (r.fd < 0) return false;
    if (::close(r.fd) != 0 && r.written) {
        r.written = false;
        r.writeErr = errno;
    }
    r.fd = -1;
    if (!r.written) {
        logOut("can not write %s, error %d\n", r.temp.c_str(), r.writeErr);
        ::unlinkat(r.dirFd, r.temp.c_str(), 0);
        return false;
    }
    if (::renameat(r.dirFd, r.temp.c_str(), r.dirFd, r.name->c_str()) != 0) {
        logOut("can not put %s in place, error %d\n", r.name->c_str(), errno);
        ::unlinkat(r.dirFd, r.temp.c_str(), 0);
        return false;
    }
    return true;
}

void flushAll(std::vector<Replacing>& entries) {
    if (entries.empty()) return;
    std::atomic<size_t> next{0};
    auto flushSome = [&entries, &next] {
        for (size_t i = next++; i < entries.size(); i = next++) flushTemporary(entries[i]);
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(entries.size(), kFlushersAtOnce) - 1;
    for (size_t i = 0; i < wanted; ++i) {
        try {
            helpers.emplace_back(flushSome);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the others share the work
        }
    }
    flushSome();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

void setReplaceFlushHook(ReplaceFlushHook hook) { flushHook.store(hook); }

bool replaceFileContentAt(int dirFd, const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(replacing);
    Replacing r{dirFd, &name, &content, {}};
    writeTemporary(r);
    // On disk before the rename: after a crash the name holds the old
    // content or the new one, never an empty file.
    flushTemporary(r);
    return putInPlace(r);
}

std::vector<bool> replaceFileContentsAt(const std::vector<ContentReplacement>& items) {
    std::lock_guard<std::mutex> lock(replacing);
    std::vector<Replacing> entries;
    entries.reserve(items.size());
    for (const ContentReplacement& item : items) entries.push_back({item.dirFd, &item.name, &item.content, {}});
    for (Replacing& r : entries) writeTemporary(r);
    // Each one's flush still comes before its own rename; the waits for the
    // disk overlap instead of following one another.
    flushAll(entries);
    std::vector<bool> placed;
    placed.reserve(entries.size());
    for (Replacing& r : entries) placed.push_back(putInPlace(r));
    return placed;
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
