#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// The add-on runs inside Node.js, which ignores SIGPIPE: a write to a
// connection the peer has closed fails with EPIPE and the code under test
// handles it. A test binary that died of the signal instead would test
// another program.
TEST(HostSignals, WriteToAPeerThatHasGoneFailsInsteadOfEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ::close(fds[1]);
    errno = 0;
    EXPECT_EQ(-1, ::write(fds[0], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    ::close(fds[0]);
}
