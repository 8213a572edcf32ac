#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

// The start of every unit test binary.
int main(int argc, char** argv) {
    // As in Node.js, the add-on's host: a write to a connection the peer has
    // closed fails with EPIPE, and the process lives on.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
