// Many files replaced at once (the markers of the new folders a scan finds):
// their flushes to the disk are made together, yet each file still gets its
// name only after its own flush succeeded, so a crash leaves every one with
// its old content or its new one, and a flush that fails leaves that file as
// it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "platform/BeneathRoot.h"
#include "platform/SafeFile.h"
#include "support/CapturedLog.h"

namespace {

const std::string kMarker = ".halvomark";

// What the flushes saw, from whichever thread made them.
struct Flushes {
    std::mutex mutex;
    std::string root;
    std::set<ino_t> flushed;          // files whose flush succeeded
    std::vector<std::string> early;   // files that had their name before their flush
    std::string failFor;              // a file with this content fails its flush
};
Flushes* flushes = nullptr;

// The temporary is open for writing only: it is read through another open.
std::string contentOf(int fd) {
    return readFile("/proc/self/fd/" + std::to_string(fd));
}

int recordingFlush(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    const std::string text = contentOf(fd);
    std::lock_guard<std::mutex> lock(flushes->mutex);
    // Each test's text names its folder: "<folder>:<what>".
    const std::string folder = text.substr(0, text.find(':'));
    struct stat named;
    if (::lstat((flushes->root + "/" + folder + "/" + kMarker).c_str(), &named) == 0 &&
        named.st_ino == st.st_ino)
        flushes->early.push_back(folder);
    if (!flushes->failFor.empty() && text == flushes->failFor) {
        errno = EIO;
        return -1;
    }
    if (::fsync(fd) != 0) return -1;
    flushes->flushed.insert(st.st_ino);
    return 0;
}

class ReplaceMany : public testing::Test {
protected:
    void SetUp() override {
        record.root = dir.path();
        flushes = &record;
        setReplaceFlushHook(recordingFlush);
    }
    void TearDown() override {
        setReplaceFlushHook(nullptr);
        flushes = nullptr;
    }

    std::string folder(const std::string& name) {
        std::filesystem::create_directories(dir.sub(name));
        return dir.sub(name);
    }
    std::string markerOf(const std::string& name) { return dir.sub(name + "/" + kMarker); }

    static ino_t inodeOf(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static nlink_t linksOf(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
    }

    TempDir dir;
    Flushes record;
};

TEST_F(ReplaceMany, EachFileIsOnTheDiskBeforeItTakesItsName) {
    // More files than flushes are made at once, a few with a marker of
    // their own already, one beside the leftover of a write that was cut.
    const BeneathRoot tree(dir.path());
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<ino_t> before;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "f" + std::to_string(i);
        folder(name);
        if (i % 7 == 0) dir.write(name + "/" + kMarker, name + ":old");
        before.push_back(inodeOf(markerOf(name)));
        writes.emplace_back(markerOf(name), name + ":new text " + std::to_string(i));
    }
    dir.write("f3/" + kMarker + ".halvotemp", "f3:cut sh");

    const std::vector<bool> placed = tree.replaceContents(writes);

    ASSERT_EQ(placed.size(), writes.size());
    EXPECT_TRUE(record.early.empty()) << record.early.front() << " had its name before its flush";
    for (size_t i = 0; i < writes.size(); ++i) {
        const std::string& path = writes[i].first;
        EXPECT_TRUE(placed[i]) << path;
        EXPECT_EQ(readFile(path), writes[i].second) << path;
        EXPECT_EQ(record.flushed.count(inodeOf(path)), 1u) << path << " was not flushed";
        EXPECT_NE(inodeOf(path), before[i]) << path << " was written in place";
        EXPECT_EQ(linksOf(path), 1u) << path;
        EXPECT_FALSE(exists(path + ".halvotemp")) << path;
    }
}

TEST_F(ReplaceMany, AFailedFlushOrPlaceLeavesThatFileAsItWasAndTheOthersGoIn) {
    const BeneathRoot tree(dir.path());
    for (const char* name : {"a", "b", "c", "d"}) folder(name);
    dir.write("b/" + kMarker, "b:old");
    const ino_t oldB = inodeOf(markerOf("b"));
    // A link where a folder should be: nothing is written through it.
    const std::string outside = folder("outside");
    ASSERT_EQ(::symlink(outside.c_str(), dir.sub("link").c_str()), 0);
    record.failFor = "b:new";

    captureStdout();
    const std::vector<bool> placed =
        tree.replaceContents({{markerOf("a"), "a:new"}, {markerOf("b"), "b:new"},
                              {dir.sub("link/" + kMarker), "link:new"}, {markerOf("c"), "c:new"},
                              {markerOf("d"), "d:new"}});
    const std::string log = capturedStdout();

    EXPECT_EQ(placed, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_EQ(readFile(markerOf("b")), "b:old");
    EXPECT_EQ(inodeOf(markerOf("b")), oldB);
    EXPECT_FALSE(exists(markerOf("b") + ".halvotemp"));
    EXPECT_NE(log.find("can not write " + std::string(kMarker) + ".halvotemp, error " +
                       std::to_string(EIO) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("can not create a file beside " + dir.sub("link/" + kMarker)),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    for (const char* name : {"a", "c", "d"}) EXPECT_EQ(readFile(markerOf(name)), std::string(name) + ":new");
}

TEST_F(ReplaceMany, OneFileReplacedAloneIsFlushedBeforeItsRenameToo) {
    folder("one");
    dir.write("one/" + kMarker, "one:old");
    record.failFor = "one:bad";
    EXPECT_FALSE(replaceFileContent(markerOf("one"), "one:bad"));
    EXPECT_EQ(readFile(markerOf("one")), "one:old");
    EXPECT_FALSE(exists(markerOf("one") + ".halvotemp"));

    ASSERT_TRUE(replaceFileContent(markerOf("one"), "one:good"));
    EXPECT_EQ(readFile(markerOf("one")), "one:good");
    EXPECT_EQ(record.flushed.count(inodeOf(markerOf("one"))), 1u);
    EXPECT_TRUE(record.early.empty());
}

}  // namespace
