/*
 * Creates Logger objects over a temporary data folder and checks the log folder and debug.log that
 * result: their modes, their content, and what happens when either cannot be had.
 */
#include "base/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "base/Settings.h"

namespace {

// Gives 0 when stat fails, so a missing path never equals an expected mode; the mask drops the
// file type bits.
mode_t permissions(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Points the global dataDir at a fresh folder for each test. It has to be set before a Logger is
// constructed, and is emptied again so that no later test sees a removed folder.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override { dataDir = tmp.path(); }
    void TearDown() override { dataDir.clear(); }
    TempDir tmp;
};

TEST_F(LoggerTest, CreatesPrivateLogFolderAndEmptyDebugLog) {
    mode_t old = umask(0);  // the modes must not depend on the caller's umask being strict
    Logger log;
    umask(old);
    EXPECT_NE(log.debugLog, nullptr);
    EXPECT_EQ(permissions(tmp.sub("log")), 0700u);
    EXPECT_EQ(permissions(tmp.sub("log/debug.log")), 0600u);
    EXPECT_EQ(readFile(tmp.sub("log/debug.log")), "");
}

TEST_F(LoggerTest, ExistingDebugLogIsOpenedForAppendingAndLeftAsItWas) {
    ASSERT_EQ(mkdir(tmp.sub("log").c_str(), 0755), 0);
    tmp.write("log/debug.log", "earlier\n");
    chmod(tmp.sub("log/debug.log").c_str(), 0644);
    {
        Logger log;
        ASSERT_NE(log.debugLog, nullptr);
    }
    EXPECT_EQ(readFile(tmp.sub("log/debug.log")), "earlier\n");
    EXPECT_EQ(permissions(tmp.sub("log")), 0755u);
    EXPECT_EQ(permissions(tmp.sub("log/debug.log")), 0644u);
}

TEST_F(LoggerTest, UnopenableDebugLogStillGivesALogger) {
    ASSERT_EQ(mkdir(tmp.sub("log").c_str(), 0700), 0);
    // A folder standing at the file's place cannot be opened for appending, even by root.
    ASSERT_EQ(mkdir(tmp.sub("log/debug.log").c_str(), 0700), 0);
    Logger log;
    EXPECT_EQ(log.debugLog, nullptr);
}

TEST_F(LoggerTest, LogFolderThatCannotBeCreatedEndsTheProcessWith50) {
    // The parent folder "missing" does not exist, so the log folder below it cannot be made.
    dataDir = tmp.sub("missing/data");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the line goes to stdout; the matcher reads stderr
            Logger log;
        },
        testing::ExitedWithCode(50), "can not create the log path\\.\\.\\.\nFATAL EXIT 50");
}

}  // namespace
