/*
 * Tests when a file counts as locked, how writers are found among open files, and how the
 * read-only attribute is switched. The other party is a forked child that takes hold of the file
 * in one chosen way, reports over a pipe whether it succeeded, and keeps its hold until a second
 * pipe is closed. The tests ask about the file while the child lives and again after it has been
 * waited for, when its descriptors, locks and mappings are gone.
 */
#include "platform/FileTests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <string>

#include "TempDir.h"
#include "platform/FileSystem.h"

namespace {

// The mode given to open is reduced by the umask and ignored for an existing file, so chmod sets
// it exactly: 0666 under a mask of 022 would otherwise become 0644.
void touch(const std::string& path, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Another process that holds the file in some way until it is released.
class Holder {
public:
    enum Kind { OpenForWriting, OpenForReading, WholeFileLock, RecordLock, MappedForWriting };

    // Returns only after the child has reported, so a check made afterwards cannot run ahead of
    // the hold.
    Holder(const std::string& path, Kind kind) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The lock kinds open the file read-only, so that the lock alone, and not a writable
            // descriptor, makes it count as locked. A shared writable mapping needs a descriptor
            // with both read and write access.
            const int access = kind == OpenForWriting ? O_WRONLY : kind == MappedForWriting ? O_RDWR : O_RDONLY;
            int fd = ::open(path.c_str(), access);
            bool ok = fd >= 0;
            // A shared writable mapping keeps the file open for writing
            // after its descriptor is closed.
            if (ok && kind == MappedForWriting)
                ok = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED &&
                     ::close(fd) == 0;
            if (ok && kind == WholeFileLock) ok = ::flock(fd, LOCK_SH) == 0;
            // A shared lock on the first byte only. It belongs to the process and goes away when
            // the child exits.
            if (ok && kind == RecordLock) {
                struct flock l = {};
                l.l_type = F_RDLCK;
                l.l_whence = SEEK_SET;
                l.l_len = 1;
                ok = ::fcntl(fd, F_SETLK, &l) == 0;
            }
            char c = ok ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(1);
            // Blocks until the parent closes its end, which shows up as a read of 0 bytes. This
            // works because the child closed its own copy of the writing end. Leaving through
            // _exit skips the test program's exit handlers.
            if (::read(release[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 'n';
        // A child that died without reporting gives end of file, which counts as not holding.
        if (::read(ready[0], &c, 1) != 1) c = 'n';
        ::close(ready[0]);
        holding_ = c == 'y';
    }
    // The pipe must be closed before the wait, or parent and child would wait for each other
    // forever.
    ~Holder() {
        ::close(release_);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_;
    int release_;
    bool holding_ = false;
};

TEST(FileIsLocked, WhatCountsAsLocked) {
    TempDir dir;
    std::string f = dir.sub("a.txt");
    touch(f);
    EXPECT_FALSE(fileIsLocked(f)) << "closed writable file";
    EXPECT_TRUE(fileIsLocked(dir.sub("missing"))) << "missing file";
    ::mkdir(dir.sub("folder").c_str(), 0755);
    EXPECT_TRUE(fileIsLocked(dir.sub("folder"))) << "folder";
    // Root may write regardless of the mode bits, so this case only means something for other
    // users.
    if (geteuid() != 0) {
        touch(dir.sub("ro"), 0444);
        EXPECT_TRUE(fileIsLocked(dir.sub("ro"))) << "no write permission";
    }

    struct Case {
        const char* what;
        Holder::Kind kind;
        bool locked;
    };
    const Case cases[] = {
        {"open for writing elsewhere", Holder::OpenForWriting, true},
        {"open for reading elsewhere", Holder::OpenForReading, false},
        {"whole-file lock elsewhere", Holder::WholeFileLock, true},
        {"record lock elsewhere", Holder::RecordLock, true},
        {"mapped for writing elsewhere, its descriptor closed", Holder::MappedForWriting, true},
    };
    for (const Case& c : cases) {
        {
            // The inner braces end the child before the check that follows them, which shows that
            // the file becomes free again after each kind of hold.
            Holder h(f, c.kind);
            ASSERT_TRUE(h.holding()) << c.what;
            EXPECT_EQ(fileIsLocked(f), c.locked) << c.what;
        }
        EXPECT_FALSE(fileIsLocked(f)) << "after " << c.what;
    }

    // A writer in this very process counts too.
    int fd = ::open(f.c_str(), O_WRONLY);
    EXPECT_TRUE(fileIsLocked(f));
    ::close(fd);
    EXPECT_FALSE(fileIsLocked(f));
}

TEST(FileIsLocked, ScanOfOpenFilesFindsWriters) {
    TempDir dir;
    std::string f = dir.sub("a.txt");
    touch(f);
    EXPECT_FALSE(fileOpenForWritingAnywhere(f));
    {
        Holder reader(f, Holder::OpenForReading);
        EXPECT_FALSE(fileOpenForWritingAnywhere(f));
    }
    // The reader's scope has ended by now, so the answer below rests on the writer alone.
    Holder writer(f, Holder::OpenForWriting);
    ASSERT_TRUE(writer.holding());
    EXPECT_TRUE(fileOpenForWritingAnywhere(f));
}

TEST(SetFileAttrReadOnly, ClearsEveryWriteBitAndGivesBackTheOwners) {
    TempDir dir;
    std::string f = dir.sub("a.txt");
    touch(f, 0666);
    struct Case {
        bool readOnly;
        mode_t after;
    };
    // Starting from 0666, setting gives 0444 and clearing gives 0644: only the owner's write bit
    // returns, not the group's or others'. Each step runs twice to show that repeating it succeeds
    // and changes nothing.
    for (Case c : {Case{true, 0444}, Case{true, 0444}, Case{false, 0644}, Case{false, 0644}}) {
        EXPECT_TRUE(setFileAttrReadOnly(f, c.readOnly));
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after) << c.readOnly;
        ASSERT_EQ(statUtf8(f, &st), 0);
        // 0x80 is the owner's write bit (0200), so the wrapper's status record must agree with the
        // attribute just set.
        EXPECT_EQ((st.st_mode & 0x80) != 0, !c.readOnly);
    }
    EXPECT_FALSE(setFileAttrReadOnly(dir.sub("missing"), true));

    std::string target = dir.sub("target");
    touch(target, 0666);
    ASSERT_EQ(::symlink(target.c_str(), dir.sub("link").c_str()), 0);
    // A plain chmod would follow the link, so the target's mode is checked to be still 0666 after
    // the refusal.
    EXPECT_FALSE(setFileAttrReadOnly(dir.sub("link"), true));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
