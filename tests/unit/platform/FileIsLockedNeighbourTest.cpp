// fileIsLocked beside another program that opens and closes the same file
// for writing all the time: the checking process lives, its answers are
// right, and the other program's opens are never refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/FileTests.h"

namespace {

using Clock = std::chrono::steady_clock;

// Another process opening and closing the file for writing, without
// blocking, as fast as it can; it reports how many opens were refused.
class BusyWriter {
public:
    BusyWriter(const std::string& path, std::chrono::milliseconds duration) {
        if (pipe(result_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(result_[0]);
            long refused = 0;
            const auto end = Clock::now() + duration;
            while (Clock::now() < end) {
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0)
                    ++refused;
                else
                    ::close(fd);
            }
            if (::write(result_[1], &refused, sizeof refused) != sizeof refused) _exit(1);
            _exit(0);
        }
        ::close(result_[1]);
    }
    // Waits for the end of its loop.
    long refused() {
        long n = -1;
        if (::read(result_[0], &n, sizeof n) != sizeof n) n = -1;
        ::close(result_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
        return n;
    }

private:
    pid_t pid_ = -1;
    int result_[2] = {-1, -1};
};

// Another process holding the file open for writing until it is destroyed.
class SteadyWriter {
public:
    explicit SteadyWriter(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            char c = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(1);
            if (::read(release_[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char c = 'n';
        if (::read(ready[0], &c, 1) != 1) c = 'n';
        ::close(ready[0]);
        holding_ = c == 'y';
    }
    ~SteadyWriter() {
        ::close(release_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

// Checks in a loop for the duration and leaves with 0, or with 2 when an
// answer was wrong. A signal the checks drew on the process ends it first.
void checkFor(const std::string& path, std::chrono::milliseconds duration, bool always) {
    signal(SIGIO, SIG_DFL);
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        if (always && !fileIsLocked(path)) _exit(2);
        if (!always) fileIsLocked(path);
    }
    _exit(0);
}

TEST(FileIsLockedBesideAWriter, TheCheckerLivesAndTheWriterIsNeverRefused) {
    TempDir dir;
    const std::string f = dir.write("doc.txt", "x");
    const auto duration = std::chrono::milliseconds(3000);

    // The writer's opens come and go: whatever the answers, nobody is hurt.
    BusyWriter writer(f, duration);
    EXPECT_EXIT(checkFor(f, duration, false), testing::ExitedWithCode(0), "");
    EXPECT_EQ(writer.refused(), 0);

    // With a writer that keeps the file open besides, every answer is yes.
    {
        SteadyWriter steady(f);
        ASSERT_TRUE(steady.holding());
        BusyWriter busy(f, duration);
        EXPECT_EXIT(checkFor(f, duration, true), testing::ExitedWithCode(0), "");
        EXPECT_EQ(busy.refused(), 0);
    }
    // And once everyone has gone, no.
    EXPECT_FALSE(fileIsLocked(f));
}

// Another process that holds the file's inode lock, shared, without having
// the file open for writing: a direct read whose buffer is a page nobody
// has filled yet, so the read waits inside the file system until released.
// The process keeps the file open (for reading) until it is destroyed.
class InodeLockHolder {
public:
    explicit InodeLockHolder(const std::string& path) {
        if (pipe(said_) != 0 || pipe(told_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(said_[0]);
            ::close(told_[1]);
            hold(path, said_[1], told_[0]);
        }
        ::close(said_[1]);
        ::close(told_[0]);
        holding_ = hear() == 'y';
    }
    ~InodeLockHolder() {
        release();
        tell('q');
        int status = 0;
        waitpid(pid_, &status, 0);
        ::close(said_[0]);
        ::close(told_[1]);
    }
    // Lets the read finish; returns once it has.
    void release() {
        if (!holding_) return;
        holding_ = false;
        tell('r');
        hear();
    }
    bool holding() const { return holding_; }

private:
    // Bytes, not ends of pipes: processes forked meanwhile hold those too.
    void tell(char c) {
        if (::write(told_[1], &c, 1) != 1) std::abort();
    }
    char hear() {
        char c = 'n';
        if (::read(said_[0], &c, 1) != 1) c = 'n';
        return c;
    }

    [[noreturn]] static void hold(const std::string& path, int say, int hear) {
        auto tell = [say](char c) {
            if (::write(say, &c, 1) != 1) _exit(1);
        };
        auto wait = [hear]() {
            char c;
            if (::read(hear, &c, 1) != 1) _exit(1);
        };
        const long page = sysconf(_SC_PAGESIZE);
        const int uffd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
        struct uffdio_api api = {};
        api.api = UFFD_API;
        void* buf = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct uffdio_register reg = {};
        reg.range.start = reinterpret_cast<uintptr_t>(buf);
        reg.range.len = page;
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        if (uffd < 0 || ::ioctl(uffd, UFFDIO_API, &api) != 0 || buf == MAP_FAILED ||
            ::ioctl(uffd, UFFDIO_REGISTER, &reg) != 0 || fd < 0) {
            tell('n');
            wait();
            _exit(0);
        }
        std::thread reader([&] {
            if (::pread(fd, buf, page, 0) < 0) _exit(1);
        });
        // The reader is inside the read once its buffer faults.
        struct pollfd p = {uffd, POLLIN, 0};
        struct uffd_msg msg;
        const bool faulted = ::poll(&p, 1, 10000) == 1 && ::read(uffd, &msg, sizeof msg) == sizeof msg;
        tell(faulted ? 'y' : 'n');
        wait();
        struct uffdio_zeropage zero = {};
        zero.range = reg.range;
        ::ioctl(uffd, UFFDIO_ZEROPAGE, &zero);
        reader.join();
        tell('d');
        wait();
        _exit(0);
    }

    pid_t pid_ = -1;
    int said_[2] = {-1, -1};
    int told_[2] = {-1, -1};
    bool holding_ = false;
};

// Another process opening the file for writing with truncation: with the
// inode lock held elsewhere its open waits after it was announced to file
// watchers and before it has its descriptor.
class TruncatingOpener {
public:
    explicit TruncatingOpener(const std::string& path) {
        if (pipe(opened_) != 0 || pipe(release_) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(opened_[0]);
            ::close(release_[1]);
            int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            char c = fd >= 0 ? 'y' : 'n';
            if (::write(opened_[1], &c, 1) != 1) _exit(1);
            if (::read(release_[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        ::close(opened_[1]);
        ::close(release_[0]);
    }
    ~TruncatingOpener() {
        ::close(release_[1]);
        ::close(opened_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Whether it waits, asleep, inside its open call.
    bool waitsInOpen() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'D') return false;
        std::ifstream call("/proc/" + std::to_string(pid_) + "/syscall");
        long number = -1;
        call >> number;
#ifdef SYS_open
        if (number == SYS_open) return true;
#endif
        return number == SYS_openat;
    }
    // Waits for its open to return; true when it holds the file.
    bool opened() {
        char c = 'n';
        if (::read(opened_[0], &c, 1) != 1) c = 'n';
        return c == 'y';
    }

private:
    pid_t pid_ = -1;
    int opened_[2] = {-1, -1};
    int release_[2] = {-1, -1};
};

// An open can be announced to watchers well before the opener has its
// descriptor. A check made in between may call the file free (the open has
// not returned), but once it has, the writer is seen, though nothing about
// the file's name happens any more.
TEST(FileIsLockedBesideAWriter, AnOpenHeldUpAfterItsNoticeIsSeenOnceItReturns) {
    TempDir dir;
    const std::string f = dir.write("doc.txt", std::string(static_cast<size_t>(sysconf(_SC_PAGESIZE)), 'x'));
    {
        int fd = ::open(f.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
    }
    EXPECT_FALSE(fileIsLocked(f));

    InodeLockHolder holder(f);
    if (!holder.holding()) GTEST_SKIP() << "no user fault handling or direct reads here";
    TruncatingOpener writer(f);
    // Whatever fails, the writer's open returns before the writer is waited for.
    struct ReleaseFirst {
        InodeLockHolder& holder;
        ~ReleaseFirst() { holder.release(); }
    } releaseFirst{holder};
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!writer.waitsInOpen()) {
        ASSERT_LT(Clock::now(), end) << "the open never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fileIsLocked(f);  // either answer: the open has not returned
    holder.release();
    ASSERT_TRUE(writer.opened());
    EXPECT_TRUE(fileIsLocked(f));
    EXPECT_TRUE(fileIsLocked(f));
}

}  // namespace
