#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "TempDir.h"

namespace {

// Names the folder that a test process made for itself, to the processes it
// starts: a death test's child works in its parent's folder.
const char* const kOwnTmp = "HALVO_TEST_TMPDIR";

// The process's temporary folder: a fresh one below $TMPDIR, which it becomes
// for the tests and every process they start. A death test's child leaves
// through exit(), past the destructors that would remove its fixture's
// folders; its parent removes them with the rest when its tests are done.
class OwnTmp {
public:
    OwnTmp() {
        if (getenv(kOwnTmp)) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "halvo-unit-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("no temporary folder for the tests");
            return;
        }
        _path = pattern;
        setenv("TMPDIR", _path.c_str(), 1);
        setenv(kOwnTmp, _path.c_str(), 1);
    }
    ~OwnTmp() {
        if (!_path.empty()) removeTestTree(_path);
    }
    OwnTmp(const OwnTmp&) = delete;
    OwnTmp& operator=(const OwnTmp&) = delete;

private:
    std::string _path;
};

}  // namespace

// The start of every unit test binary.
int main(int argc, char** argv) {
    // As in Node.js, the add-on's host: a write to a connection the peer has
    // closed fails with EPIPE, and the process lives on.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleMock(&argc, argv);
    int rc;
    {
        OwnTmp tmp;
        rc = RUN_ALL_TESTS();
    }
    return rc;
}
