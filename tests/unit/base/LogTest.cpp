#include "platform/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <sstream>
#include <thread>

#include "../TempDir.h"
#include "../support/WaitUntil.h"
#include "base/FatalExit.h"

namespace {

std::string contentOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output goes to the file from here on.
void stdoutTo(const std::string& file) {
    std::fflush(stdout);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
}

}  // namespace

// Lines wait in the buffer, but not for long: a reader sees them while the
// process goes on, with nobody flushing by hand.
TEST(Log, LinesReachTheOutputWhileTheProcessRuns) {
    TempDir dir;
    const std::string file = dir.sub("out.txt");
    std::fflush(stdout);
    const int saved = dup(1);
    stdoutTo(file);
    logOut("first %d\n", 1);
    const bool first = waitUntil([&] { return contentOf(file) == "first 1\n"; });
    logOut("second %s\n", "line");
    const bool second = waitUntil([&] { return contentOf(file) == "first 1\nsecond line\n"; });
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(first) << contentOf(file);
    EXPECT_TRUE(second) << contentOf(file);
}

// Whatever is still buffered comes out when the process ends, by exit() or by
// fatalExit, in the order it was written.
TEST(Log, BufferedLinesComeOutAtEveryExit) {
    TempDir dir;
    const std::string byExit = dir.sub("exit.txt"), byFatal = dir.sub("fatal.txt");
    EXPECT_EXIT(
        {
            stdoutTo(byExit);
            for (int i = 0; i < 3; ++i) logOut("line %d\n", i);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(contentOf(byExit), "line 0\nline 1\nline 2\n");
    EXPECT_EXIT(
        {
            stdoutTo(byFatal);
            logOut("before the end\n");
            fatalExit(7);
        },
        testing::ExitedWithCode(7), "");
    EXPECT_EQ(contentOf(byFatal), "before the end\nFATAL EXIT 7\n");
}

// A process forked while another thread writes or flushes its lines can still
// write its own, and the fork waits for that thread rather than getting stuck:
// the other thread holds the stream as a write or a flush holds it, for a
// while, when the fork comes.
TEST(Log, AForkedChildCanWriteWhileAnotherThreadHoldsTheStream) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a child forked from a process with threads, so
    // the fork this test is about cannot be watched under it.
    GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
    TempDir dir;
    std::fflush(stdout);
    const int saved = dup(1);
    stdoutTo(dir.sub("out.txt"));
    std::atomic<bool> holding{false};
    std::thread writer([&] {
        flockfile(stdout);
        holding.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        funlockfile(stdout);
    });
    while (!holding.load()) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        logOut("the child's line\n");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    writer.join();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(ended);
    EXPECT_EQ(contentOf(dir.sub("out.txt")), "the child's line\n");
}
