#include "platform/FileTests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Log.h"

namespace {

// A file by its device and inode, whatever name it is opened by.
using InodeKey = std::pair<dev_t, ino_t>;
struct InodeKeyHash {
    size_t operator()(const InodeKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.first) * 0x9e3779b97f4a7c15ull ^
                                     static_cast<uint64_t>(k.second));
    }
};

// One descriptor of some process, as /proc shows it, or (fd kMapping) the
// shared writable mappings of the file in that process: such a mapping
// keeps the file open for writing after its descriptor was closed.
constexpr int kMapping = -1;
struct OpenRef {
    long pid;
    int fd;
};
using OpenFiles = std::unordered_map<InodeKey, std::vector<OpenRef>, InodeKeyHash>;

bool isPidName(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The whole of a small /proc file, read at the descriptor given.
bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Calls found(key) for every file the process maps shared and writable,
// from the text of its /proc/<pid>/maps.
template <typename Found>
void forEachWritableMapping(const std::string& maps, Found found) {
    // "start-end perms offset major:minor inode path", numbers in hex but
    // the inode; the text ends with a newline, so no number runs off it.
    const char* at = maps.c_str();
    const char* const stop = at + maps.size();
    while (at < stop) {
        const char* end = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(stop - at)));
        if (!end) break;
        const char* line = at;
        at = end + 1;
        const char* perms = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(end - line)));
        if (!perms || end - perms < 6) continue;
        ++perms;
        if (perms[1] != 'w' || perms[3] != 's' || perms[4] != ' ') continue;
        char* next = nullptr;
        std::strtoull(perms + 5, &next, 16);  // offset
        const unsigned long devMajor = std::strtoul(next, &next, 16);
        if (*next != ':') continue;
        const unsigned long devMinor = std::strtoul(next + 1, &next, 16);
        const unsigned long long ino = std::strtoull(next, &next, 10);
        if (ino == 0 || next > end) continue;
        found(InodeKey(makedev(devMajor, devMinor), static_cast<ino_t>(ino)));
    }
}

// Every regular file some process (this one included) holds a descriptor
// of or maps shared and writable, found by walking /proc/*/fd and
// /proc/*/maps. Processes that are not ours to look at are passed over.
OpenFiles openFilesNow() {
    OpenFiles out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    std::string maps;
    while (struct dirent* p = ::readdir(proc)) {
        if (!isPidName(p->d_name)) continue;
        const std::string fdDir = std::string(p->d_name) + "/fd";
        int dirFd = ::openat(dirfd(proc), fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) continue;  // gone, or not ours to look at
        DIR* fds = ::fdopendir(dirFd);
        if (!fds) {
            ::close(dirFd);
            continue;
        }
        const long pid = std::strtol(p->d_name, nullptr, 10);
        while (struct dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            if (::fstatat(dirfd(fds), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            out[InodeKey(st.st_dev, st.st_ino)].push_back(
                OpenRef{pid, static_cast<int>(std::strtol(e->d_name, nullptr, 10))});
        }
        ::closedir(fds);
        const std::string mapsName = std::string(p->d_name) + "/maps";
        const int mapsFd = ::openat(dirfd(proc), mapsName.c_str(), O_RDONLY | O_CLOEXEC);
        if (mapsFd < 0) continue;
        if (readAll(mapsFd, maps)) {
            forEachWritableMapping(maps, [&](const InodeKey& key) {
                std::vector<OpenRef>& refs = out[key];
                if (refs.empty() || refs.back().pid != pid || refs.back().fd != kMapping)
                    refs.push_back(OpenRef{pid, kMapping});
            });
        }
        ::close(mapsFd);
    }
    ::closedir(proc);
    return out;
}

bool fdInfoWritable(const char* fdinfoPath) {
    int fd = ::open(fdinfoPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (!flags) return false;
    const int acc = static_cast<int>(std::strtoul(flags + 6, nullptr, 8)) & O_ACCMODE;
    return acc == O_WRONLY || acc == O_RDWR;
}

enum class Use { Gone, Reading, Writing };

// What a descriptor recorded earlier does with the file now.
Use useOf(const OpenRef& ref, const InodeKey& key) {
    char path[64];
    if (ref.fd == kMapping) {
        std::snprintf(path, sizeof path, "/proc/%ld/maps", ref.pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Use::Gone;
        std::string maps;
        const bool read = readAll(fd, maps);
        ::close(fd);
        bool mapped = false;
        if (read) forEachWritableMapping(maps, [&](const InodeKey& k) { mapped = mapped || k == key; });
        return mapped ? Use::Writing : Use::Gone;
    }
    std::snprintf(path, sizeof path, "/proc/%ld/fd/%d", ref.pid, ref.fd);
    struct stat st;
    if (::stat(path, &st) != 0 || st.st_dev != key.first || st.st_ino != key.second) return Use::Gone;
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%d", ref.pid, ref.fd);
    return fdInfoWritable(path) ? Use::Writing : Use::Reading;
}

// Whether the kernel's table of locks holds a whole-file, record or
// open-file-description lock on the file, or a write lease (which would
// refuse our own opens). Read, never taken: taking a lock even for an
// instant can refuse another program's attempt to lock.
bool lockedInTable(const InodeKey& key) {
    int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string table;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        table.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const unsigned wantMajor = major(key.first);
    const unsigned wantMinor = minor(key.first);
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(at, end - at);
        at = end + 1;
        if (line.find("->") != std::string::npos) continue;  // a waiter holds nothing
        char kind[16], mode[16], access[16];
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %*d %x:%x:%llu", kind, mode, access, &devMajor,
                        &devMinor, &ino) != 6)
            continue;
        if (devMajor != wantMajor || devMinor != wantMinor || ino != key.second) continue;
        const bool lease = std::strcmp(kind, "LEASE") == 0 || std::strcmp(kind, "DELEG") == 0;
        if (!lease || std::strcmp(access, "WRITE") == 0) return true;
    }
    return false;
}

// Which files are open anywhere, kept without asking for a lease: a read
// lease is refused exactly when someone writes, but while one is held, even
// for an instant, another program's open for writing waits or is refused,
// and the lease-break signal ends a process that does not handle it.
//
// A walk of /proc gives every open file; the folders of the files asked
// about are watched with inotify, so that an open, close, creation or move
// of a name there since the last walk is known. A file whose name saw none
// of these since the last walk is open exactly as that walk found it, and
// only the descriptors the walk recorded need a look; anything else walks
// again. A file with other names (hard links) or reached through a link may
// be opened unseen, so it always walks.
//
// An open is told to watchers before the opener has its descriptor: in
// between it may truncate the file, wait for the file's lock or simply not
// be scheduled, and a walk then finds nothing, while nothing more happens
// to the name once the descriptor is there. So a walk is trusted for a name
// only when it began a settling time after the name's last open was read,
// after its folder was first watched, and after events were last lost; a
// descriptor that vanished with no close of the file (sent to another
// process, which has not taken it yet) counts as such an open too.
class OpenFileTracker {
public:
    static OpenFileTracker& instance() {
        // Never destroyed: a thread may still ask while the process ends.
        static OpenFileTracker* tracker = new OpenFileTracker;
        return *tracker;
    }

    // Whether the file (st: its status, links followed) is open for
    // writing anywhere or locked.
    bool writtenOrLocked(const std::string& path, const struct stat& st) {
        std::lock_guard<std::mutex> lock(mutex);
        struct stat own;
        const bool viaLink = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
        size_t cut = path.rfind('/');
        const std::string folder =
            cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
        const Name name(viaLink ? -1 : watchFolder(folder), cut == std::string::npos ? path : path.substr(cut + 1));
        readEvents();
        if (!known(name, st)) walk();
        const InodeKey key(st.st_dev, st.st_ino);
        for (int round = 0;; ++round) {
            auto it = openers.find(key);
            if (it == openers.end()) {
                if (round == 1 && name.first >= 0) openedAt[name] = Clock::now();
                return false;  // open nowhere: neither written nor locked
            }
            bool gone = false;
            for (const OpenRef& ref : it->second) {
                const Use use = useOf(ref, key);
                if (use == Use::Writing) return true;
                gone = gone || use == Use::Gone;
            }
            // A descriptor closed without a close of the file: another
            // descriptor (a child's, a copy) still holds it.
            if (!gone || round == 1) return lockedInTable(key);
            walk();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    using Name = std::pair<int, std::string>;  // watch descriptor, name in that folder

    static constexpr uint32_t kEvents =
        IN_OPEN | IN_CLOSE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
    static constexpr size_t kMostWatches = 1024;
    static constexpr size_t kMostChangedNames = 16384;
    // Far longer than an open takes from its notice to its descriptor.
    static constexpr std::chrono::seconds kSettle{1};

    struct Watch {
        Clock::time_point since;
        uint64_t lastUse;
    };

    OpenFileTracker() : notifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Whether the last walk tells how the file is open now.
    bool known(const Name& name, const struct stat& st) const {
        const auto watch = watches.find(name.first);
        if (watch == watches.end() || everythingChanged || st.st_nlink != 1 || changedNames.count(name)) return false;
        if (lastWalk < watch->second.since + kSettle || lastWalk < lostAt + kSettle) return false;
        const auto opened = openedAt.find(name);
        return opened == openedAt.end() || lastWalk >= opened->second + kSettle;
    }

    int watchFolder(const std::string& folder) {
        if (notifyFd < 0) return -1;
        int wd = ::inotify_add_watch(notifyFd, folder.c_str(), kEvents);
        if (wd < 0 && errno == ENOSPC && dropLeastUsedWatch())
            wd = ::inotify_add_watch(notifyFd, folder.c_str(), kEvents);
        if (wd < 0) return -1;
        auto it = watches.find(wd);
        if (it == watches.end()) {
            watches.emplace(wd, Watch{Clock::now(), ++uses});
            if (watches.size() > kMostWatches) dropLeastUsedWatch();
        } else {
            it->second.lastUse = ++uses;
        }
        return wd;
    }

    bool dropLeastUsedWatch() {
        if (watches.empty()) return false;
        auto least = watches.begin();
        for (auto it = watches.begin(); it != watches.end(); ++it)
            if (it->second.lastUse < least->second.lastUse) least = it;
        ::inotify_rm_watch(notifyFd, least->first);
        watches.erase(least);
        return true;
    }

    void loseEvents() {
        changedNames.clear();
        openedAt.clear();
        everythingChanged = true;
        lostAt = Clock::now();
    }

    void readEvents() {
        if (notifyFd < 0) return;
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = ::read(notifyFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const auto now = Clock::now();
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
                if (event->mask & IN_Q_OVERFLOW) loseEvents();
                if (event->mask & IN_IGNORED) {
                    watches.erase(event->wd);
                } else if (event->len > 0) {
                    Name name(event->wd, std::string(event->name));
                    if (event->mask & IN_OPEN) openedAt[name] = now;
                    changedNames.emplace(std::move(name));
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
            if (changedNames.size() > kMostChangedNames || openedAt.size() > kMostChangedNames) loseEvents();
        }
    }

    // What happened before the walk is in it; what happens during it is
    // read as a change afterwards.
    void walk() {
        readEvents();
        changedNames.clear();
        everythingChanged = false;
        lastWalk = Clock::now();
        for (auto it = openedAt.begin(); it != openedAt.end();)
            it = lastWalk >= it->second + kSettle ? openedAt.erase(it) : std::next(it);
        openers = openFilesNow();
    }

    std::mutex mutex;  // guards everything below; taken alone
    const int notifyFd;
    std::unordered_map<int, Watch> watches;
    std::set<Name> changedNames;  // since the last walk
    std::map<Name, Clock::time_point> openedAt;  // last open read, while not yet settled
    bool everythingChanged = true;
    Clock::time_point lostAt;  // when events were last lost
    Clock::time_point lastWalk;  // when the last walk began
    uint64_t uses = 0;
    OpenFiles openers;  // as the last walk found them
};

}  // namespace

bool fileOpenForWritingAnywhere(const std::string& path) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) return false;
    const InodeKey key(target.st_dev, target.st_ino);
    const OpenFiles open = openFilesNow();
    auto it = open.find(key);
    if (it == open.end()) return false;
    for (const OpenRef& ref : it->second)
        if (useOf(ref, key) == Use::Writing) return true;
    return false;
}

bool fileIsLocked(const std::string& path) {
    // Nothing here opens the file: an open would be an event of its own
    // folder, and no lock or lease is ever taken on it.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) return true;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
    return OpenFileTracker::instance().writtenOrLocked(path, st);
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
