/*
 * Checks the file system wrappers against a real temporary directory, looking at the errno values,
 * console lines and file contents they leave as well as at their results. The fixture supplies
 * dir/f.txt holding "hello", and the tests add the links, FIFOs and modes they need. Plain calls
 * such as mkdir, chmod, stat and lstat set up and verify the state independently, because the
 * wrappers report links, modes and some errors differently from the system. The marker file name
 * is a global outside the fixture, so the test that sets it also empties it.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "TempDir.h"
#include "base/Settings.h"
#include "../support/CapturedLog.h"

namespace {


// The test framework builds a new fixture for each test, so a test may rename or delete anything
// below tmp without disturbing the next one.
class FileSystemTest : public testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so no test works on a half-built
    // tree.
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        ASSERT_EQ(mkdir(tmp.sub("dir").c_str(), 0755), 0);
        tmp.write("dir/f.txt", "hello");
    }
    TempDir tmp;
};

TEST_F(FileSystemTest, StatPathRetriesOnlyATrailingSlashOfAPathNotFound) {
    struct Case {
        const char* what;
        std::string path;
        int result;
        int err;
    };
    // The path must pass 260 bytes while each name stays below the usual limit of 255, hence
    // several folders of 100 letters. From a 20-byte start the length goes 121, 222, 323, and the
    // loop ends after three rounds.
    std::string longDir = tmp.path();
    while (longDir.size() < 300) {
        longDir += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
    }
    // write() takes a path relative to the temporary directory, so its prefix and the slash after
    // it are cut off.
    tmp.write(longDir.substr(tmp.path().size() + 1) + "/f", "x");
    // A slash after a regular file makes the system's own lookup fail, so the "f.txt//" case
    // succeeds only through a second try without the slashes. The two long cases name the same
    // file: it is found directly, but with a slash the length rules out that second try. A file
    // below a file gives ENOENT here, where the system says ENOTDIR.
    const Case cases[] = {
        {"folder", tmp.sub("dir"), 0, 0},
        {"folder with trailing slash", tmp.sub("dir/"), 0, 0},
        {"file with trailing slashes, found by the retry", tmp.sub("dir/f.txt//"), 0, 0},
        {"missing file", tmp.sub("dir/none"), -1, ENOENT},
        {"missing file with trailing slash", tmp.sub("dir/none/"), -1, ENOENT},
        {"only slashes name the root here", "///", 0, 0},
        {"empty path", "", -1, ENOENT},
        {"file below a file", tmp.sub("dir/f.txt/x"), -1, ENOENT},
        {"file of 260 or more bytes with slash is not retried", longDir + "/f/", -1, ENOENT},
        {"file of 260 or more bytes found directly", longDir + "/f", 0, 0},
    };
    for (const Case& c : cases) {
        struct stat st;
        // An impossible starting value proves that the call sets errno itself: to 0 on success,
        // which most library calls do not do, and to ENOENT on failure.
        errno = 1234;
        EXPECT_EQ(statPath(c.path, &st), c.result) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

TEST_F(FileSystemTest, StatusRecordCarriesHiddenFlagModesSizeAndTimes) {
    markerFileName = ".halvo.marker";
    tmp.write("dir/.dotfile", "");
    tmp.write("dir/readonly.txt", "abc");
    chmod(tmp.sub("dir/readonly.txt").c_str(), 0444);
    ASSERT_EQ(mkdir(tmp.sub("dir/ro").c_str(), 0555), 0);
    tmp.write("dir/.halvo.marker", "");
    tmp.write("dir/halvo.marker", "");
    ASSERT_EQ(symlink(tmp.sub("dir").c_str(), tmp.sub("dir/link").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.sub("dir/fifo").c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::string path;
        // The inode field is reused as a flag: 1 for hidden, 0 for visible.
        ino_t hidden;
        // Type and owner bits only. 0x8180 is a regular file (0x8000) with owner read and write
        // (0600, or 0x180); 0x8100 lacks the write bit, and 0x4000 in place of 0x8000 means a
        // folder. Links and FIFOs appear as hidden, writable regular files.
        mode_t mode;
    };
    const Case cases[] = {
        {"writable file", tmp.sub("dir/f.txt"), 0, 0x8180},
        {"read-only file", tmp.sub("dir/readonly.txt"), 0, 0x8100},
        {"writable folder", tmp.sub("dir"), 0, 0x4180},
        {"read-only folder", tmp.sub("dir/ro"), 0, 0x4100},
        {"dot name", tmp.sub("dir/.dotfile"), 1, 0x8180},
        {"marker file name", tmp.sub("dir/.halvo.marker"), 1, 0x8180},
        {"symbolic link to a folder, not followed", tmp.sub("dir/link"), 1, 0x8180},
        {"symbolic link with trailing slash, not followed", tmp.sub("dir/link/"), 1, 0x8180},
        {"FIFO", tmp.sub("dir/fifo"), 1, 0x8180},
    };
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(statPath(c.path, &st), 0) << c.what;
        EXPECT_EQ(st.st_ino, c.hidden) << c.what;
        EXPECT_EQ(st.st_mode, c.mode) << c.what;
    }
    // The earlier marker began with a dot and would be hidden for that alone. A name without one
    // shows that the comparison with the marker hides the file too.
    markerFileName = "halvo.marker";
    struct stat st;
    ASSERT_EQ(statPath(tmp.sub("dir/halvo.marker"), &st), 0);
    EXPECT_EQ(st.st_ino, 1u) << "marker file name without a dot";
    markerFileName.clear();

    // The first entry is the access time, the second the modification time; different values
    // expose a swap. The change time cannot be set by a caller, so it is only checked to be above
    // zero.
    struct timespec times[2] = {{1000000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.sub("dir/f.txt").c_str(), times, 0), 0);
    ASSERT_EQ(statPath(tmp.sub("dir/f.txt"), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_GT(st.st_ctime, 0);
}

TEST_F(FileSystemTest, SizesAreSixtyFourBitWide) {
    std::string big = tmp.sub("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 5 GiB lies beyond 32 bits: cut to that width, the size would come out as 1073741824.
    ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);  // sparse: no disk space used
    close(fd);
    struct stat st;
    ASSERT_EQ(statPath(big, &st), 0);
    EXPECT_EQ(st.st_size, 5368709120LL);
    int64_t size = 0;
    EXPECT_TRUE(queryFileSize(big, size));
    EXPECT_EQ(size, 5368709120LL);
    EXPECT_EQ(getFileSize(big), 5368709120LL);

    EXPECT_FALSE(queryFileSize(tmp.sub("dir"), size)) << "a folder has no file size";
    EXPECT_FALSE(queryFileSize(tmp.sub("none"), size));
    // A missing file yields 0 here, just as an empty one would; only the boolean result of
    // queryFileSize tells the two apart.
    EXPECT_EQ(getFileSize(tmp.sub("none")), 0);
}

TEST_F(FileSystemTest, FopenCreatesWithTheGivenModeAndAppends) {
    // With the mask at zero, the missing group and other bits can only come from the mode
    // argument. Under a mask of 077 even a file created with 0666 would end up as 0600 and pass.
    mode_t old = umask(0);
    FILE* f = fopenUtf8(tmp.sub("private"), "a", kPrivateFileMode);
    umask(old);
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(tmp.sub("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    f = fopenUtf8(tmp.sub("private"), "ab");
    ASSERT_NE(f, nullptr);
    fputs("two", f);
    fclose(f);
    EXPECT_EQ(readFile(tmp.sub("private")), "onetwo");

    f = fopenUtf8(tmp.sub("dir/f.txt"), "rb");
    ASSERT_NE(f, nullptr);
    // Only five of the eight zeroed bytes are filled, so the rest terminate the string for the
    // comparison below.
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 5u);
    fclose(f);
    EXPECT_STREQ(buf, "hello");

    // The C library's fopen on Linux opens a folder for reading and fails only at the first read,
    // so the refusal has to come from the wrapper.
    EXPECT_EQ(fopenUtf8(tmp.sub("dir"), "r"), nullptr) << "a folder is not a file";
    EXPECT_EQ(fopenUtf8(tmp.sub("none/x"), "w"), nullptr);
    EXPECT_EQ(fopenUtf8(tmp.sub("none"), "r"), nullptr);
}

TEST_F(FileSystemTest, RenameLogsFirstAndNeverReplaces) {
    tmp.write("dir/other.txt", "other");
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        int result;
    };
    // The order matters: the refused renames need f.txt still in place, the fourth case turns it
    // into g.txt, and the last moves the whole folder, which is why the contents are read below
    // "moved". The system's rename would have replaced other.txt in the first case.
    const Case cases[] = {
        {"onto an existing file", tmp.sub("dir/f.txt"), tmp.sub("dir/other.txt"), -1},
        {"onto an existing folder", tmp.sub("dir/f.txt"), tmp.sub("dir"), -1},
        {"missing source", tmp.sub("dir/none"), tmp.sub("dir/new"), -1},
        {"to a free name", tmp.sub("dir/f.txt"), tmp.sub("dir/g.txt"), 0},
        {"a folder", tmp.sub("dir"), tmp.sub("moved"), 0},
    };
    for (const Case& c : cases) {
        captureStdout();
        int r = renameUtf8(c.from, c.to);
        EXPECT_EQ(capturedStdout(), "RENAME:" + c.from + "---->" + c.to + "\n") << c.what;
        EXPECT_EQ(r, c.result) << c.what;
    }
    EXPECT_EQ(readFile(tmp.sub("moved/other.txt")), "other");
    EXPECT_EQ(readFile(tmp.sub("moved/g.txt")), "hello");
}

TEST_F(FileSystemTest, RemoveLogsFirstAndRemovesFilesOnly) {
    // One capture spans the three calls, so the expected text also fixes their order and shows
    // that refused removals are logged too.
    captureStdout();
    EXPECT_EQ(removeUtf8(tmp.sub("dir")), -1);
    EXPECT_EQ(removeUtf8(tmp.sub("dir/none")), -1);
    EXPECT_EQ(removeUtf8(tmp.sub("dir/f.txt")), 0);
    EXPECT_EQ(capturedStdout(), "REMOVE:" + tmp.sub("dir") + "\nREMOVE:" + tmp.sub("dir/none") +
                                       "\nREMOVE:" + tmp.sub("dir/f.txt") + "\n");
    struct stat st;
    EXPECT_NE(lstat(tmp.sub("dir/f.txt").c_str(), &st), 0);
}

TEST_F(FileSystemTest, MkdirMakesOneLevel) {
    mode_t old = umask(0);
    EXPECT_EQ(mkdirUtf8(tmp.sub("private"), kPrivateDirMode), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(tmp.sub("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The parent "a" does not exist and is not created on the way; a folder that already exists is
    // a failure as well.
    EXPECT_EQ(mkdirUtf8(tmp.sub("a/b")), -1);
    EXPECT_EQ(mkdirUtf8(tmp.sub("private")), -1);
}

TEST_F(FileSystemTest, ListingGivesEveryEntryWithItsKind) {
    ASSERT_EQ(mkdir(tmp.sub("dir/sub").c_str(), 0755), 0);
    // The target is relative to the link's own folder, so it does lead to a real folder. The entry
    // is still listed as Device, because the kind describes the link and not its target.
    ASSERT_EQ(symlink("sub", tmp.sub("dir/link").c_str()), 0);
    ASSERT_EQ(mkfifo(tmp.sub("dir/fifo").c_str(), 0644), 0);
    tmp.write("dir/名前.txt", "");
    DirListing* dir = opendirUtf8(tmp.sub("dir"));
    ASSERT_NE(dir, nullptr);
    // Directory order is unspecified, so the entries are compared as a sorted map.
    std::map<std::string, EntryKind> seen;
    DirEntry e;
    while (readdirUtf8(dir, &e)) seen[e.name] = e.kind;
    EXPECT_EQ(closedirUtf8(dir), 0);
    std::map<std::string, EntryKind> expected = {
        {".", EntryKind::Folder},     {"..", EntryKind::Folder},        {"sub", EntryKind::Folder},
        {"f.txt", EntryKind::File},   {"名前.txt", EntryKind::File},    {"link", EntryKind::Device},
        {"fifo", EntryKind::Device},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(FileSystemTest, ListingFailures) {
    ASSERT_EQ(symlink("dir", tmp.sub("link").c_str()), 0);
    // With a trailing slash the system would follow the link into the folder, yet the listing must
    // still refuse it. A regular file also gives ENOENT rather than ENOTDIR.
    for (const std::string& path : {tmp.sub("none"), tmp.sub("dir/f.txt"), tmp.sub("link"), tmp.sub("link/")}) {
        errno = 0;
        EXPECT_EQ(opendirUtf8(path), nullptr) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
    errno = 0;
    EXPECT_EQ(closedirUtf8(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSystemTest, DeleteTreeRemovesEverythingBelowWithoutFollowingLinks) {
    TempDir outside;
    outside.write("keep.txt", "keep");
    ASSERT_EQ(mkdir(tmp.sub("dir/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.sub("dir/a/b").c_str(), 0755), 0);
    tmp.write("dir/a/b/deep.txt", "x");
    tmp.write("dir/a/.hidden", "x");
    chmod(tmp.sub("dir/a/b/deep.txt").c_str(), 0444);
    ASSERT_EQ(symlink(outside.path().c_str(), tmp.sub("dir/a/out").c_str()), 0);
    // Unlinking needs write permission on the containing folder, so for an ordinary user this mode
    // blocks the removal of deep.txt until it is changed. The file's own 0444 would not.
    chmod(tmp.sub("dir/a/b").c_str(), 0555);
    captureStdout();
    winDeleteF(tmp.sub("dir"));
    // One message without a newline covers the whole tree; there is no REMOVE line for the entries
    // below.
    EXPECT_EQ(capturedStdout(), "----winDeleteF----");
    struct stat st;
    EXPECT_NE(lstat(tmp.sub("dir").c_str(), &st), 0);
    // The link in dir/a led here, so the surviving file shows that the link was removed without
    // being entered.
    EXPECT_EQ(readFile(outside.sub("keep.txt")), "keep");
}

TEST_F(FileSystemTest, DeleteTreeLeavesWhatIsNotAFolder) {
    ASSERT_EQ(symlink(tmp.sub("dir").c_str(), tmp.sub("link").c_str()), 0);
    winDeleteF(tmp.sub("dir/f.txt"));
    winDeleteF(tmp.sub("link"));
    winDeleteF(tmp.sub("link/"));
    winDeleteF(tmp.sub("none"));
    // The file outlives both being named directly and being reachable through the link, with and
    // without a slash.
    EXPECT_EQ(readFile(tmp.sub("dir/f.txt")), "hello");
    struct stat st;
    EXPECT_EQ(lstat(tmp.sub("link").c_str(), &st), 0);
}

}  // namespace
