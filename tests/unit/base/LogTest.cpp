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
    flushLogs();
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
    flushLogs();
    const int saved = dup(1);
    stdoutTo(file);
    logOut("first %d\n", 1);
    const bool first = waitUntil([&] { return contentOf(file) == "first 1\n"; });
    logOut("second %s\n", "line");
    const bool second = waitUntil([&] { return contentOf(file) == "first 1\nsecond line\n"; });
    flushLogs();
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

// A process forked while another thread writes its lines can still write
// its own, and the fork waits for that thread rather than getting stuck; the
// child starts with none of the parent's buffered lines.
TEST(Log, AForkedChildCanWriteWhileAnotherThreadWrites) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a child forked from a process with threads, so
    // the fork this test is about cannot be watched under it.
    GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
    TempDir dir;
    flushLogs();
    const int saved = dup(1);
    stdoutTo(dir.sub("parent.txt"));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop.load()) {
            logOut("the parent's line %d\n", written.fetch_add(1));
        }
    });
    while (written.load() < 1000) std::this_thread::yield();
    const std::string childFile = dir.sub("child.txt");
    const pid_t child = fork();
    if (child == 0) {
        stdoutTo(childFile);
        logOut("the child's line\n");
        flushLogs();
        _exit(0);
    }
    int status = 0;
    const bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    stop.store(true);
    writer.join();
    flushLogs();
    dup2(saved, 1);
    close(saved);
    EXPECT_TRUE(ended);
    EXPECT_EQ(contentOf(childFile), "the child's line\n");
}

namespace {

// Write calls this process has made so far.
long writeCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return -1;
}

}  // namespace

// The host may leave its standard streams unbuffered, as Node.js does: lines
// still go out many at a time, not in a write call each, on both streams.
TEST(Log, LinesAreWrittenManyAtATimeWhenTheStreamsAreUnbuffered) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a fork of a threaded process";
#endif
    TempDir dir;
    const std::string out = dir.sub("out.txt"), err = dir.sub("err.txt");
    flushLogs();
    const pid_t child = fork();
    if (child == 0) {
        // The child has no flusher thread: nothing but its own calls write.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        stdoutTo(out);
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        const long before = writeCalls();
        for (int i = 0; i < 200; ++i) {
            logOut("out %d\n", i);
            logErr("err %d\n", i);
        }
        flushLogs();
        // A few writes of a sanitizer's own may be counted too; a write per
        // line would be 400.
        const long calls = writeCalls() - before;
        _exit(before >= 0 && calls < 40 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the 400 lines took 40 writes or more";
    std::string expectedOut, expectedErr;
    for (int i = 0; i < 200; ++i) {
        expectedOut += "out " + std::to_string(i) + "\n";
        expectedErr += "err " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(contentOf(out), expectedOut);
    EXPECT_EQ(contentOf(err), expectedErr);
}
