/*
 * Tries BeneathRoot and KeptFolders on a real temporary tree whose links lead both inside and
 * outside the root. Every test runs once for each way of resolving paths, and both must give the
 * same results and the same errno. Refusals are judged by their errno, and most tests also compare
 * a snapshot of the outside folder with the one taken in SetUp, to show that nothing there was
 * changed through a link.
 */
#include "platform/BeneathRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "TempDir.h"
#include "support/CapturedLog.h"

namespace {

using Resolution = BeneathRoot::Resolution;

// Names, modes and contents of everything below a folder, links as their
// target text.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& rel = "") {
    // Keys are paths relative to the first folder, such as "d/f". The recursion keeps dir fixed
    // and lets rel grow, so two snapshots of one folder can be compared directly.
    std::map<std::string, std::string> out;
    const std::string here = rel.empty() ? dir : dir + "/" + rel;
    DIR* d = opendir(here.c_str());
    // A folder that can't be opened gives an empty map, not an error.
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Following these two would make the recursion circle in place or climb out of the folder.
        if (name == "." || name == "..") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat describes the link itself. With stat, a link to a folder would count as a folder
        // and the walk would leave the tree.
        lstat((dir + "/" + r).c_str(), &st);
        // Only the permission bits are kept, printed in decimal: mode 0644 appears as "420".
        std::string what = std::to_string(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            out[r] = "folder " + what;
            // The nested result already has full relative paths as its keys, so they are taken
            // over unchanged.
            for (auto& [k, v] : snapshot(dir, r)) out[k] = v;
        } else if (S_ISLNK(st.st_mode)) {
            char target[512] = {};
            ssize_t n = readlink((dir + "/" + r).c_str(), target, sizeof target - 1);
            // readlink doesn't terminate the text, so its return value sets the length; a failed
            // call gives an empty target.
            out[r] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            out[r] = what + " " + readFile(dir + "/" + r);
        }
    }
    closedir(d);
    return out;
}

// root/ holds a folder d (with d/f), a file "file", a link "out" to a
// folder outside the root, a link "inlink" to d, and d/deep, a link to the
// outside folder again. The outside folder holds "victim" (mode 0644).
class BeneathRootTest : public ::testing::TestWithParam<Resolution> {
protected:
    void SetUp() override {
        root = tmp.sub("root");
        outside = tmp.sub("outside");
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
        tmp.write("root/d/f", "inside f");
        tmp.write("root/file", "inside file");
        tmp.write("outside/victim", "outside victim");
        // Set explicitly because the mode of a newly written file depends on the umask, and the
        // mode is part of the snapshot.
        ASSERT_EQ(chmod((outside + "/victim").c_str(), 0644), 0);
        ASSERT_EQ(symlink(outside.c_str(), (root + "/out").c_str()), 0);
        ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/inlink").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (root + "/d/deep").c_str()), 0);
        // Taken after the victim and its mode are in place; the tests compare against this state.
        outsideBefore = snapshot(outside);
    }

    // Makes a new object on each call, with the resolution the test runs under. It needs root, so
    // it can be used only after SetUp.
    BeneathRoot door() const { return BeneathRoot(root, GetParam()); }

    TempDir tmp;
    std::string root, outside;
    std::map<std::string, std::string> outsideBefore;
};

TEST_P(BeneathRootTest, NoOperationReachesThroughALinkOrOutOfTheRoot) {
    const BeneathRoot d = door();
    // Its root is the folder d, so the targets "/d/v" below lie inside this second tree and only
    // the source path can be refused.
    const BeneathRoot other(tmp.sub("root/d"), GetParam());
    struct Case {
        const char* what;
        std::function<int()> op;  // -1 with errno on failure
        int error;
    };
    // These helpers bring bools, descriptors, streams and folders down to one form, 0 or -1. They
    // close only what was opened, so after a failure no further call disturbs errno before it is
    // checked.
    auto fails = [](bool ok) { return ok ? 0 : -1; };
    auto withFd = [](int fd) {
        if (fd >= 0) close(fd);
        return fd < 0 ? -1 : 0;
    };
    auto withStream = [](FILE* f) {
        if (f) fclose(f);
        return f ? 0 : -1;
    };
    auto opened = [](const BeneathRoot::Folder& f) { return f.isOpen() ? 0 : -1; };
    struct stat st;
    const std::string r = root;
    // The errno tells the kinds of refusal apart. ELOOP: a link on the way or as the item itself.
    // EXDEV: a path that is not made of plain names below the root. EPERM: the root itself as the
    // item. ENOTDIR and ENOENT: a file or nothing where a folder is needed. The root's path
    // followed by "x/made" begins with the root's text but names a sibling, hence EXDEV. Creating
    // with O_EXCL on a link gives EEXIST, where O_TRUNC gives ELOOP.
    const Case cases[] = {
        {"status through a link", [&] { return d.status(r + "/out/victim", &st); }, ELOOP},
        {"status through a link that points inside", [&] { return d.status(r + "/inlink/f", &st); }, ELOOP},
        {"a folder made through a link", [&] { return d.makeFolder(r + "/out/made"); }, ELOOP},
        {"a folder made through a deeper link", [&] { return d.makeFolder(r + "/d/deep/made"); }, ELOOP},
        {"a file opened through a link", [&] { return withFd(d.openFile(r + "/out/victim", O_RDWR)); }, ELOOP},
        {"a file created through a link",
         [&] { return withFd(d.openFile(r + "/out/new", O_WRONLY | O_CREAT | O_EXCL)); }, ELOOP},
        {"a partial file appended through a link",
         [&] { return withStream(d.openStream(r + "/d/deep/victim", "ab+")); }, ELOOP},
        {"the link itself opened as a file", [&] { return withFd(d.openFile(r + "/out", O_RDONLY)); }, ELOOP},
        {"a file written where a link stands",
         [&] { return withFd(d.openFile(r + "/d/deep", O_WRONLY | O_CREAT | O_TRUNC)); }, ELOOP},
        {"a new file made where a link stands",
         [&] { return withFd(d.openFile(r + "/d/deep", O_WRONLY | O_CREAT | O_EXCL)); }, EEXIST},
        {"a file opened below a file", [&] { return withFd(d.openFile(r + "/file/x", O_RDONLY)); }, ENOTDIR},
        {"a file opened in a missing folder",
         [&] { return withFd(d.openFile(r + "/none/x", O_WRONLY | O_CREAT)); }, ENOENT},
        {"a file opened outside the root",
         [&] { return withFd(d.openFile(outside + "/victim", O_RDONLY)); }, EXDEV},
        {"a file opened with a \"..\" component",
         [&] { return withFd(d.openFile(r + "/d/../file", O_RDONLY)); }, EXDEV},
        {"the root itself opened as a file", [&] { return withFd(d.openFile(r, O_RDONLY)); }, EPERM},
        {"a rename out of a linked folder", [&] { return d.rename(r + "/out/victim", r + "/v"); }, ELOOP},
        {"a rename into a linked folder", [&] { return d.rename(r + "/file", r + "/out/file"); }, ELOOP},
        {"a rename within a linked folder", [&] { return d.rename(r + "/out/victim", r + "/out/v"); }, ELOOP},
        {"a rename within a folder to \"..\"", [&] { return d.rename(r + "/file", r + "/.."); }, EXDEV},
        {"a rename into another tree through a link",
         [&] { return d.renameInto(r + "/out/victim", other, r + "/d/v"); }, ELOOP},
        {"a copy out of a linked folder",
         [&] { return fails(d.moveByCopyInto(r + "/out/victim", other, r + "/d/v")); }, ELOOP},
        {"a removal through a link", [&] { return d.removeFile(r + "/out/victim"); }, ELOOP},
        {"a tree removal through a link", [&] { return d.removeAny(r + "/inlink/f"); }, ELOOP},
        {"read-only set through a link", [&] { return fails(d.setReadOnly(r + "/out/victim", true)); }, ELOOP},
        {"read-only set on the link itself", [&] { return fails(d.setReadOnly(r + "/d/deep", true)); }, ELOOP},
        {"a marker written through a link",
         [&] { return fails(d.replaceContent(r + "/out/.marker", "x")); }, ELOOP},
        {"a folder opened that is a link", [&] { return opened(d.openFolder(r + "/out")); }, ELOOP},
        {"a folder opened through a link", [&] { return opened(d.openFolder(r + "/inlink/x")); }, ELOOP},
        {"a folder opened that is a file", [&] { return opened(d.openFolder(r + "/file")); }, ENOTDIR},
        {"a folder opened outside the root", [&] { return opened(d.openFolder(outside)); }, EXDEV},
        {"a look out of an opened folder",
         [&] { return d.openFolder(r + "/d").status("../file", &st); }, EXDEV},
        {"a look below an opened folder", [&] { return d.openFolder(r).status("d/f", &st); }, EXDEV},
        {"a file stands on the way", [&] { return d.makeFolder(r + "/file/made"); }, ENOTDIR},
        {"a missing folder on the way", [&] { return d.makeFolder(r + "/none/made"); }, ENOENT},
        {"a path outside the root", [&] { return d.makeFolder(outside + "/made"); }, EXDEV},
        {"a sibling whose name begins with the root's", [&] { return d.makeFolder(r + "x/made"); }, EXDEV},
        {"a \"..\" component", [&] { return d.makeFolder(r + "/d/../../made"); }, EXDEV},
        {"a \".\" component", [&] { return d.makeFolder(r + "/./made"); }, EXDEV},
        {"an empty component", [&] { return d.makeFolder(r + "/d//made"); }, EXDEV},
        {"a trailing separator", [&] { return d.makeFolder(r + "/made/"); }, EXDEV},
        {"the root itself created", [&] { return d.makeFolder(r); }, EPERM},
        {"the root itself renamed", [&] { return d.rename(r, r + "/x"); }, EPERM},
        {"the root itself removed", [&] { return d.removeAny(r); }, EPERM},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a value left by the previous one can't pass for this one's.
        errno = 0;
        EXPECT_EQ(c.op(), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
    }
    EXPECT_EQ(snapshot(outside), outsideBefore);
    // These are the names the cases tried to create, so a refused call must not have left a
    // partial result inside the root either.
    EXPECT_FALSE(exists(r + "/made")) << "nothing was made inside either";
    EXPECT_FALSE(exists(r + "/v"));
    EXPECT_FALSE(exists(r + "/d/v"));
}

TEST_P(BeneathRootTest, ALinkIsAnItemOfItsOwn) {
    const BeneathRoot d = door();
    struct stat st;
    ASSERT_EQ(d.status(root + "/out", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(d.exists(root + "/out"));
    EXPECT_FALSE(d.isFolder(root + "/out"));
    EXPECT_FALSE(d.isFile(root + "/out"));
    // This link leads to a folder inside the root, and it still doesn't count as one: what a link
    // points to makes no difference.
    EXPECT_FALSE(d.isFolder(root + "/inlink"));
    // Renamed and removed as itself: what it points to stays.
    ASSERT_EQ(d.rename(root + "/out", root + "/d/out2"), 0);
    // Removing the link must not go down into the folder it points to; the snapshot below would
    // show the victim missing.
    ASSERT_EQ(d.removeAny(root + "/d/out2"), 0);
    EXPECT_FALSE(exists(root + "/d/out2"));
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

TEST_P(BeneathRootTest, AnOpenedFolderShowsItsItemsAsTheyAre) {
    const BeneathRoot d = door();
    const BeneathRoot::Folder top = d.openFolder(root);
    ASSERT_TRUE(top.isOpen());
    struct stat st;
    ASSERT_EQ(top.status("out", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link is shown as a link";
    EXPECT_TRUE(top.isFile("file"));
    EXPECT_FALSE(top.isFile("d"));
    EXPECT_FALSE(top.isFile("missing"));
    // A false answer for a missing item leaves the reason in errno, so a caller can tell it from
    // an item of another kind.
    EXPECT_EQ(errno, ENOENT);
    // It stays the folder it was when it is moved: a look never lands in
    // what took its name.
    BeneathRoot::Folder inner = d.openFolder(root + "/d");
    ASSERT_TRUE(inner.isOpen());
    // Plain system calls move the folder without the object knowing, and a new empty folder takes
    // its name.
    ASSERT_EQ(rename((root + "/d").c_str(), (root + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
    // The opened folder still means the moved one, which holds f; the new folder at the old path
    // is empty.
    EXPECT_TRUE(inner.isFile("f"));
    BeneathRoot::Folder taken = std::move(inner);
    // Moving hands the open folder over and leaves the source closed, a state this class promises
    // and the test relies on.
    EXPECT_FALSE(inner.isOpen());
    EXPECT_TRUE(taken.isFile("f"));
    // Opening by path again reaches the new, empty folder.
    EXPECT_FALSE(d.openFolder(root + "/d").isFile("f"));
}

// A kept folder is the one first opened at its path, until it is taken
// out, the kept ones are let go, or more than the limit are asked for; a
// path that does not open as a folder (a link, nothing) is asked anew.
TEST_P(BeneathRootTest, KeptFoldersAreTheOnesFirstOpened) {
    // The limit of 2 is what the third part of this test runs into.
    KeptFolders kept(door(), 2);
    const std::string d = root + "/d";
    // The folder at d is swapped for a new empty one: a kept d still holds f.
    auto swapD = [&, n = 0]() mutable {
        ASSERT_EQ(rename(d.c_str(), (root + "/old" + std::to_string(++n)).c_str()), 0);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    };
    ASSERT_TRUE(kept.open(d).isFile("f"));
    // The folder with f is now old1, and the one at d is empty. Seeing f through the path d
    // therefore means that the kept folder was used.
    swapD();
    EXPECT_TRUE(kept.open(d).isFile("f")) << "kept";
    const BeneathRoot::Folder taken = kept.take(d);
    EXPECT_TRUE(taken.isFile("f")) << "taken out whole";
    // Taking removes the entry: a second take finds nothing and gives a closed folder.
    EXPECT_FALSE(kept.take(d).isOpen());
    EXPECT_FALSE(kept.open(d).isFile("f")) << "opened again once taken";

    tmp.write("root/d/g", "g");
    // g was written into the folder kept by the last open, which now becomes old2. Without the
    // clear below, the open would still find g there.
    swapD();
    kept.clear();
    EXPECT_FALSE(kept.open(d).isFile("g")) << "opened again once let go";

    tmp.write("root/d/h", "h");
    swapD();
    // The folder at d is kept from the check above. The root is the second and old1 the third, one
    // more than the limit, so d is let go and its next open finds the new folder without h.
    ASSERT_TRUE(kept.open(root).isOpen());
    ASSERT_TRUE(kept.open(root + "/old1").isOpen());
    EXPECT_FALSE(kept.open(d).isFile("h")) << "let go past the limit";

    EXPECT_FALSE(kept.open(root + "/inlink").isOpen());
    EXPECT_FALSE(kept.open(root + "/missing").isOpen());
    // The failed open above must not be remembered, or the folder made here would stay out of
    // reach.
    ASSERT_EQ(mkdir((root + "/missing").c_str(), 0755), 0);
    EXPECT_TRUE(kept.open(root + "/missing").isOpen()) << "a failed open is not kept";
}

TEST_P(BeneathRootTest, ChangesBeneathTheRoot) {
    const BeneathRoot d = door();
    EXPECT_TRUE(d.isFolder(root));
    EXPECT_TRUE(d.isFolder(root + "/d"));
    EXPECT_TRUE(d.isFile(root + "/d/f"));
    EXPECT_TRUE(d.holds(root + "/d/f"));
    // A path with ".." is not held, even though its text begins with the root.
    EXPECT_FALSE(d.holds(root + "/d/../f"));

    ASSERT_EQ(d.makeFolder(root + "/d/n"), 0);
    EXPECT_TRUE(d.isFolder(root + "/d/n"));
    // An existing folder is reported as a failure with EEXIST, so the caller learns whether it was
    // this call that made it.
    EXPECT_EQ(d.makeFolder(root + "/d/n"), -1);
    EXPECT_EQ(errno, EEXIST);

    FILE* f = d.openStream(root + "/d/n/p.halvotemp", "ab+");
    ASSERT_NE(f, nullptr);
    fputs("partial", f);
    fclose(f);
    EXPECT_EQ(readFile(root + "/d/n/p.halvotemp"), "partial");
    EXPECT_EQ(d.openStream(root + "/d/n", "r"), nullptr) << "a folder is no file";
    EXPECT_EQ(errno, EISDIR);
    const int fd = d.openFile(root + "/d/n/p.halvotemp", O_WRONLY | O_CREAT | O_EXCL);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EEXIST);

    // Never replaces.
    EXPECT_EQ(d.rename(root + "/d/n/p.halvotemp", root + "/d/f"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(root + "/d/f"), "inside f");
    ASSERT_EQ(d.rename(root + "/d/n/p.halvotemp", root + "/d/n/p"), 0);

    ASSERT_TRUE(d.setReadOnly(root + "/d/n/p", true));
    struct stat st;
    ASSERT_EQ(lstat((root + "/d/n/p").c_str(), &st), 0);
    // 0222 covers the write bits of owner, group and others: read-only means that none of them is
    // left.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(d.setReadOnly(root + "/d/n/p", false));
    ASSERT_EQ(lstat((root + "/d/n/p").c_str(), &st), 0);
    // Only the owner's write bit must come back; what happens to those of group and others is left
    // open.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    ASSERT_EQ(lstat((root + "/d").c_str(), &st), 0);
    // The call reports success for a folder but changes nothing, which the equal modes before and
    // after show.
    EXPECT_TRUE(d.setReadOnly(root + "/d", true)) << "a folder is left as it is";
    struct stat after;
    ASSERT_EQ(lstat((root + "/d").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, st.st_mode);

    // The longer text comes first, so anything left of it behind "two" would show in the
    // comparison.
    ASSERT_TRUE(d.replaceContent(root + "/d/.marker", "one, longer"));
    ASSERT_TRUE(d.replaceContent(root + "/d/.marker", "two"));
    EXPECT_EQ(readFile(root + "/d/.marker"), "two");

    ASSERT_EQ(d.removeFile(root + "/d/n/p"), 0);
    EXPECT_EQ(d.removeFile(root + "/d/n"), -1) << "files only";
    // Takes the folder with all it still holds: f, n, the marker and the link deep. That link goes
    // as a link, which the outside snapshot confirms.
    ASSERT_EQ(d.removeAny(root + "/d"), 0);
    EXPECT_FALSE(exists(root + "/d"));
    EXPECT_EQ(d.removeAny(root + "/d"), 0) << "nothing left is no failure";
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

// The rename that expects a free target says nothing unless it moved the
// item, and then what rename says, after the caller's own line.
TEST_P(BeneathRootTest, RenameIfFreeLogsOnlyAMove) {
    const BeneathRoot d = door();
    tmp.write("root/d/p.halvotemp", "partial");
    ASSERT_EQ(mkdir((root + "/d/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/d/dangling").c_str()), 0);
    const std::string from = root + "/d/p.halvotemp";
    struct Case {
        const char* what;
        std::string from, to;
        int error;  // 0: moved
    };
    // The row that succeeds must stay last: it moves the partial file that most of the earlier
    // rows use as their source. The four EEXIST rows show that any item at the target blocks the
    // move, even a link that leads nowhere.
    const Case cases[] = {
        {"onto a file", from, root + "/d/f", EEXIST},
        {"onto a folder", from, root + "/d/sub", EEXIST},
        {"onto a link to the outside", from, root + "/d/deep", EEXIST},
        {"onto a dangling link", from, root + "/d/dangling", EEXIST},
        {"out of a linked folder", root + "/out/victim", root + "/d/v", ELOOP},
        {"into a linked folder", from, root + "/inlink/p", ELOOP},
        {"a missing item", root + "/d/none", root + "/d/n", ENOENT},
        {"outside the root", outside + "/victim", root + "/d/v", EXDEV},
        {"to a free name", from, root + "/d/p", 0},
    };
    for (const Case& c : cases) {
        const auto before = snapshot(root);
        captureStdout();
        errno = 0;
        // The callback is the caller's own line. It must run only when the item has moved, and
        // before the RENAME line is written.
        const int result = d.renameIfFree(c.from, c.to, [] { logOut("first\n"); });
        // Saved at once, because reading back the captured output may change errno.
        const int error = errno;
        const std::string logged = capturedStdout();
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_EQ(logged, "first\nRENAME:" + c.from + "---->" + c.to + "\n") << c.what;
            continue;
        }
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
        EXPECT_EQ(logged, "") << c.what;
        // A refused rename leaves the whole tree as it was: names, modes, contents and link
        // targets.
        EXPECT_EQ(snapshot(root), before) << c.what;
    }
    EXPECT_EQ(readFile(root + "/d/p"), "partial");
    EXPECT_EQ(readFile(root + "/d/f"), "inside f");
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

TEST_P(BeneathRootTest, MovesIntoAnotherTreeWholeOrNotAtAll) {
    const BeneathRoot d = door();
    ASSERT_EQ(mkdir(tmp.sub("trash").c_str(), 0700), 0);
    // A second root beside the first. Each path is checked against its own tree, the source
    // against the calling object and the target against the one passed in.
    const BeneathRoot trash(tmp.sub("trash"), GetParam());
    // The item gets a new name in the other tree: "file" becomes "7".
    ASSERT_EQ(d.renameInto(root + "/file", trash, tmp.sub("trash/7")), 0);
    EXPECT_EQ(readFile(tmp.sub("trash/7")), "inside file");
    EXPECT_EQ(trash.renameInto(tmp.sub("trash/7"), d, root + "/d/f"), -1) << "never replaces";
    EXPECT_EQ(errno, EEXIST);

    // Copied whole, links as links, then the original goes.
    ASSERT_TRUE(d.moveByCopyInto(root + "/d", trash, tmp.sub("trash/8")));
    EXPECT_FALSE(exists(root + "/d"));
    EXPECT_EQ(readFile(tmp.sub("trash/8/f")), "inside f");
    struct stat st;
    ASSERT_EQ(lstat(tmp.sub("trash/8/deep").c_str(), &st), 0);
    // The link deep arrives as a link. Had the copy followed it, the outside folder's content
    // would now be in the trash.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // 7 is the file moved there earlier, so the copy is refused, and the source must still be
    // complete afterwards because it may go only after a full copy.
    EXPECT_FALSE(trash.moveByCopyInto(tmp.sub("trash/8"), trash, tmp.sub("trash/7")))
        << "the target exists";
    EXPECT_TRUE(exists(tmp.sub("trash/8/f")));
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

// Runs each TEST_P above once per resolution. The function at the end supplies the last part of
// the test's name, such as ChangesBeneathTheRoot/Walk, in place of a bare index; googletest needs
// these names to be unique.
INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathRootTest,
                         ::testing::Values(Resolution::Openat2, Resolution::Walk),
                         [](const ::testing::TestParamInfo<Resolution>& info) {
                             return info.param == Resolution::Openat2 ? std::string("Openat2")
                                                                      : std::string("Walk");
                         });

}  // namespace
