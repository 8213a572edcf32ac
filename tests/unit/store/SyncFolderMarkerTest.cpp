/*
 * Checks the marker file that ties a local folder to its sync: LocalDB::resetHiddenFile writes it
 * and readHiddenFile reads it back. The id in the text comes from the FileInfo row, while root and
 * uSyncId come from the fixture's owner, which is why 345 and 42_7_900 recur in the expected
 * texts. Each test starts with an empty folder S in its own temporary directory. Writes go either
 * straight to disk or into a HeldMarkers list that is written later by heldMarkersWrite.
 */
#include "store/SyncFolderMarker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "base/Settings.h"
#include "store/LocalDB.h"
#include "store/StoreTestSupport.h"
#include "../support/CapturedLog.h"

namespace {

class SyncFolderMarkerTest : public testing::Test {
protected:
    void SetUp() override {
        // dataDir and markerFileName are globals, so they are set again for each test, before the
        // database is made.
        dataDir = dir.path();
        markerFileName = ".halvomark";
        folder = dir.sub("S");
        mkdirUtf8(folder);
        db = std::make_unique<LocalDB>(&owner);
        db->createTables(true);
    }

    // Has to name the same file as markerFileName in SetUp.
    std::string markerPath() const { return folder + "/.halvomark"; }

    // Hidden names count as well, so a temporary file left beside the marker would raise the
    // number.
    size_t entriesIn(const std::string& path) {
        size_t n = 0;
        DirListing* d = opendirUtf8(path);
        DirEntry e;
        while (readdirUtf8(d, &e))
            if (e.name != "." && e.name != "..") ++n;
        closedirUtf8(d);
        return n;
    }

    // The order of these members matters: owner's initialiser uses dir, and db keeps a pointer to
    // owner, so db is declared last and destroyed first.
    TempDir dir;
    std::string folder;
    TestOwner owner{7, 345, "42_7_900", nullptr, dir.path()};
    std::unique_ptr<LocalDB> db;
};

TEST_F(SyncFolderMarkerTest, WrittenMarkerReadsBackAndMatchesItsFolderOnly) {
    FileInfo row;
    row.id = 12;
    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    // Both numbers are written as JSON strings. The reader depends on that: an unquoted number
    // counts as missing.
    EXPECT_EQ(readFile(markerPath()), R"({"id": "12", "root": "345", "uSyncId": "42_7_900"})");

    SyncFolderMarker m;
    ASSERT_TRUE(readHiddenFile(folder, m));
    EXPECT_EQ(m.id, 12);
    EXPECT_EQ(m.root, 345);
    struct Case {
        int64_t root;
        const char* unique;
        bool matches;
    };
    // Each mismatch changes one thing. The last case adds a trailing blank, which shows that the
    // whole id is compared and not just its beginning.
    for (Case c : {Case{345, "42_7_900", true}, Case{345, "42_8_900", false},
                   Case{345, "42_7_901", false}, Case{345, "43_7_900", false},
                   Case{346, "42_7_900", false}, Case{345, "42_7_900 ", false}})
        EXPECT_EQ(m.matches(c.root, c.unique), c.matches) << c.root << " " << c.unique;
}

// Members are read in the order id, root, uSyncId, and the first one that is absent or not a
// string ends the reading. The later ones keep their defaults: in the second case uSyncId is in
// the text, yet it stays unset because root is missing. The result is still true for any of these
// texts that parses as JSON, even an array, so callers need matches() to decide whether a marker
// fits.
TEST_F(SyncFolderMarkerTest, ReadingStopsAtTheFirstMissingMember) {
    struct Case {
        const char* text;
        int64_t id, root;
        bool hasUnique;
        bool found;
    };
    // Numbers are taken leniently from their strings: "  -4x" skips the blanks and stops at the x,
    // giving -4, and an empty string gives 0. A member that was not reached stays at -1.
    const Case cases[] = {
        {R"({"id": "12", "root": "345"})", 12, 345, false, true},
        {R"({"id": "12", "uSyncId": "42_7_900"})", 12, -1, false, true},
        {R"({"id": 12, "root": "345", "uSyncId": "u"})", -1, -1, false, true},
        {R"({"id": "  -4x", "root": "", "uSyncId": "u"})", -4, 0, true, true},
        {R"(["id"])", -1, -1, false, true},
        {"not json", -1, -1, false, false},
    };
    for (const Case& c : cases) {
        writeFile(markerPath(), c.text);
        SyncFolderMarker m;
        EXPECT_EQ(readHiddenFile(folder, m), c.found) << c.text;
        EXPECT_EQ(m.id, c.id) << c.text;
        EXPECT_EQ(m.root, c.root) << c.text;
        EXPECT_EQ(m.uSyncId.has_value(), c.hasUnique) << c.text;
        EXPECT_FALSE(m.matches(345, "42_7_900")) << c.text;
    }
}

TEST_F(SyncFolderMarkerTest, OnlyTheFirst1024BytesAreRead) {
    std::string valid = R"({"id": "1", "root": "345", "uSyncId": "42_7_900"})";
    // Exactly 1024 bytes: the JSON followed by blanks up to the limit.
    writeFile(markerPath(), valid + std::string(1024 - valid.size(), ' '));
    SyncFolderMarker m;
    EXPECT_TRUE(readHiddenFile(folder, m));
    // The stray brace comes after 1025 bytes and would make the text invalid JSON if it were read.
    // Success shows that the reader stopped before it.
    writeFile(markerPath(), valid + std::string(1025 - valid.size(), ' ') + "}");
    EXPECT_TRUE(readHiddenFile(folder, m));
    // Just four bytes of the JSON, the part {"id, fall within the limit, so what is read does not
    // parse.
    writeFile(markerPath(), std::string(1020, ' ') + valid);
    EXPECT_FALSE(readHiddenFile(folder, m));
}

TEST_F(SyncFolderMarkerTest, MarkersThroughLinksOrFifosAreNotRead) {
    std::string elsewhere = dir.sub("elsewhere");
    // The target holds a well-formed marker, so the refusal below can come only from the link
    // itself.
    writeFile(elsewhere, R"({"id": "1", "root": "345", "uSyncId": "42_7_900"})");
    ASSERT_EQ(symlink(elsewhere.c_str(), markerPath().c_str()), 0);
    SyncFolderMarker m;
    EXPECT_FALSE(readHiddenFile(folder, m));
    unlink(markerPath().c_str());
    // Nothing writes to this FIFO, so a reader that opened it in blocking mode would hang here
    // instead of returning false.
    ASSERT_EQ(mkfifo(markerPath().c_str(), 0600), 0);
    EXPECT_FALSE(readHiddenFile(folder, m));
}

TEST_F(SyncFolderMarkerTest, RewritingReplacesTheMarkerWholeAndLeavesNothingElse) {
    FileInfo row;
    row.id = 1;
    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    row.id = 2;
    captureStdout();
    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    EXPECT_NE(capturedStdout().find("hiddenFile exists already...\n"),
              std::string::npos);
    SyncFolderMarker m;
    ASSERT_TRUE(readHiddenFile(folder, m));
    EXPECT_EQ(m.id, 2);
    // The marker alone: no temporary file stays behind after a rewrite.
    EXPECT_EQ(entriesIn(folder), 1u);

    // A marker that was a link is replaced by a file; the link's target stays.
    std::string elsewhere = dir.sub("elsewhere");
    writeFile(elsewhere, "keep");
    unlink(markerPath().c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), markerPath().c_str()), 0);
    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    EXPECT_EQ(readFile(elsewhere), "keep");
    struct stat st;
    // lstat looks at the name itself. With stat, a link that was still there would pass as the
    // regular file it points to.
    ASSERT_EQ(lstat(markerPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A held marker is written only into the very folder it was held for: one
// moved away meanwhile, or another made in its place, gets none.
TEST_F(SyncFolderMarkerTest, AHeldMarkerGoesOnlyIntoTheFolderItWasHeldFor) {
    struct Case {
        const char* what;
        // Runs between holding the marker and writing it, with the folder's path and a free path
        // to move it to.
        std::function<void(const std::string& from, const std::string& to)> meanwhile;
        bool atPlace;
    };
    const std::vector<Case> cases = {
        {"left where it was", [](const std::string&, const std::string&) {}, true},
        {"moved away", [](const std::string& from, const std::string& to) { rename(from.c_str(), to.c_str()); },
         false},
        {"another made in its place",
         [](const std::string& from, const std::string& to) {
             // The path exists again afterwards but names a different directory, so checking the
             // path alone would not notice the exchange.
             rename(from.c_str(), to.c_str());
             mkdirUtf8(from);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string held = dir.sub("held" + std::to_string(n));
        // n is raised here and not in the line above, so both names of a case carry the same
        // number, as in held0 and moved0.
        const std::string moved = dir.sub("moved" + std::to_string(n++));
        mkdirUtf8(held);
        FileInfo row;
        row.id = 5;
        LocalDB::HeldMarkers later;
        // With a HeldMarkers argument the call succeeds without touching the folder; the entry
        // count below confirms that.
        ASSERT_TRUE(db->resetHiddenFile(held, row, &later));
        EXPECT_EQ(entriesIn(held), 0u) << "written before the held write";
        c.meanwhile(held, moved);
        captureStdout();
        // heldMarkersWrite returns a callable, and the second pair of parentheses runs it. The
        // capture has to surround that run, because a refused marker shows up in the log.
        db->heldMarkersWrite(later)();
        const std::string out = capturedStdout();
        SyncFolderMarker m;
        EXPECT_EQ(readHiddenFile(held, m), c.atPlace);
        if (c.atPlace) {
            EXPECT_EQ(m.id, 5);
        } else {
            EXPECT_EQ(entriesIn(held), 0u);
            EXPECT_EQ(entriesIn(moved), 0u);
            EXPECT_NE(out.find(held + " is no longer at its place, its marker waits for the next scan\n"),
                      std::string::npos)
                << out;
        }
    }
}

// The scan writes a new folder's marker, and the folder's create writes the
// same text again: a marker that holds exactly that text already is kept as
// it is, and anything else is written whole.
TEST_F(SyncFolderMarkerTest, AMarkerHoldingItsTextAlreadyIsKeptAndAnyOtherIsWritten) {
    const std::string text = R"({"id": "5", "root": "345", "uSyncId": "42_7_900"})";
    // The name of the temporary file beside the marker, used below to imitate a write that was
    // interrupted.
    const std::string temp = markerPath() + ".halvotemp";
    // Tells a kept file from a replaced one even when the text is equal: an unchanged inode means
    // that the file was left alone. A missing path gives 0, and a link gives its own inode, not
    // its target's.
    auto inodeOf = [](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    FileInfo row;
    row.id = 5;

    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    const ino_t first = inodeOf(markerPath());
    captureStdout();
    ASSERT_TRUE(db->resetHiddenFile(folder, row));
    const std::string said = capturedStdout();
    EXPECT_EQ(inodeOf(markerPath()), first);
    EXPECT_EQ(readFile(markerPath()), text);
    EXPECT_NE(said.find("resetHiddenFile aPath:" + folder + "\n"), std::string::npos);
    EXPECT_NE(said.find("hiddenFile exists already...\n"), std::string::npos);
    EXPECT_EQ(entriesIn(folder), 1u);

    std::string elsewhere = dir.sub("elsewhere");
    writeFile(elsewhere, text);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case spoils one condition for keeping the marker. In the last three the text read
    // through the marker's name is already right, and it must be written anew all the same:
    // because the name is a link, because the file has a second name, or because a temporary file
    // lies beside it.
    const Case cases[] = {
        {"another row's text", [&] { writeFile(markerPath(), R"({"id": "6", "root": "345", "uSyncId": "42_7_900"})"); }},
        {"the text cut", [&] { writeFile(markerPath(), text.substr(0, text.size() - 1)); }},
        {"the text and more", [&] { writeFile(markerPath(), text + "\n"); }},
        {"an empty file", [&] { writeFile(markerPath(), ""); }},
        {"no marker", [&] { unlink(markerPath().c_str()); }},
        {"a link to the text", [&] {
             unlink(markerPath().c_str());
             ASSERT_EQ(symlink(elsewhere.c_str(), markerPath().c_str()), 0);
         }},
        {"a second name of a file with the text", [&] {
             // A hard link shares its inode with elsewhere, so writing in place would change that
             // file too. A replacement gets an inode of its own, which the link count of 1 checks
             // below.
             unlink(markerPath().c_str());
             ASSERT_EQ(link(elsewhere.c_str(), markerPath().c_str()), 0);
         }},
        {"the text beside a write cut short", [&] { writeFile(temp, "{\"id"); }},
    };
    for (const Case& c : cases) {
        // Puts a good marker back first, so that each case differs from it just by what make()
        // does.
        ASSERT_TRUE(db->resetHiddenFile(folder, row));
        c.make();
        // Taken after make(), so the comparison is with the spoiled marker. For the case without a
        // marker it is 0, which any new file differs from.
        const ino_t before = inodeOf(markerPath());
        ASSERT_TRUE(db->resetHiddenFile(folder, row)) << c.what;
        EXPECT_EQ(readFile(markerPath()), text) << c.what;
        EXPECT_NE(inodeOf(markerPath()), before) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(markerPath().c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        // This also covers the leftover temporary file, which has to be gone once the marker is
        // written.
        EXPECT_EQ(entriesIn(folder), 1u) << c.what;
        EXPECT_EQ(readFile(elsewhere), text) << c.what;
    }
}

TEST_F(SyncFolderMarkerTest, FailuresReportFalseAndChangeNothing) {
    FileInfo row;
    row.id = 3;
    // dir.sub() gives a path without creating it, so this folder does not exist.
    EXPECT_FALSE(db->resetHiddenFile(dir.sub("missing"), row));
    // The marker name is taken by a folder: it cannot be replaced.
    mkdirUtf8(markerPath());
    EXPECT_FALSE(db->resetHiddenFile(folder, row));
    // The one entry is the directory that takes the marker's name. The failed write leaves no
    // temporary file beside it, and the next check shows that nothing was put inside it.
    EXPECT_EQ(entriesIn(folder), 1u);
    EXPECT_EQ(entriesIn(markerPath()), 0u);
}

}  // namespace
