// fileIsLocked beside another program that opens and closes the same file
// for writing all the time: the checking process lives, its answers are
// right, and the other program's opens are never refused.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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

}  // namespace
