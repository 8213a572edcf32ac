// A trash entry that holds local work is never replaced by a later removal
// of the same server item, and a restore takes the newest entry.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"

namespace {

// Fixture that writes local items, records them as synced rows and lists what the trash holds for
// a server item. The tests go from synced() through an optional local change to moveToTrash(),
// then compare the entries with the content put in.
class TrashWork : public testing::Test {
public:
    // A synced row whose digest and time are those of the content written.
    FileInfo synced(const std::string& rel, int64_t fileId, int32_t type,
                    const std::string& content = "") {
        FileInfo f;
        f.path = "./Project/" + rel;
        f.fileId = fileId;
        f.type = type;
        f.l_status = SYNCED;
        f.actions = kAllRights;
        if (type == TYPE_FILE) {
            // Written before the digest and time are taken, so that the row matches the disk and
            // only a later change can count as local work.
            h.write(rel, content);
            char digest[33];
            md5File(h.at(rel), digest);
            std::snprintf(f.digest, sizeof f.digest, "%s", digest);
            struct stat st;
            stat(h.at(rel).c_str(), &st);
            f.mTime = st.st_mtime;
            f.currentVersionSize = static_cast<int64_t>(st.st_size);
        } else {
            h.folder(rel);
        }
        StorageHandlerTestAccess::taskDB(*h.engine)->insertFile(kSyncId, f);
        h.sql("update halvo_files set digest='" + std::string(f.digest) + "' where fileId=" +
              std::to_string(fileId));
        // Gives back the row as the database now holds it, not the struct filled in above.
        return h.record(f.path);
    }

    // The trash entries of a server item: "<id>" first, then the newer ones.
    std::vector<std::string> entries(int64_t fileId) const {
        std::vector<std::string> out;
        const std::string id = std::to_string(fileId);
        DIR* d = opendir(h.tmp.sub("data/trash/7").c_str());
        // A trash folder that cannot be opened gives an empty list, as readdir() is not called on
        // a null handle.
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            // The dot keeps apart ids that share their first digits: for 404 a name such as 404.x
            // matches, 4041 does not.
            if (name == id || name.rfind(id + ".", 0) == 0) out.push_back(name);
        }
        if (d) closedir(d);
        // The plain id sorts first because it is a prefix of the other names; the test below
        // relies on that for names[0] and names[1].
        std::sort(out.begin(), out.end());
        return out;
    }

    void edit(const std::string& rel, const std::string& content) const {
        h.write(rel, content);
        // Ten seconds ahead, because a file rewritten within the second of the synced version
        // would otherwise keep the same time and look unchanged by it.
        h.setMTime(rel, time(nullptr) + 10);
    }

    LocalEngine h;
};

// Removes the same server item twice with different content. Without local work in the first entry
// one entry remains, holding the second content; with local work there are two.
TEST_F(TrashWork, ASecondRemovalGoesBesideAnEntryThatHoldsLocalWork) {
    struct Case {
        const char* what;
        int64_t fileId;
        int32_t type;
        // Makes the local item before the first removal; true when it
        // then holds local work.
        std::function<bool(TrashWork&, const std::string&)> before;
    };
    // Time alone does not make work: the touched file differs from its row in time but not in
    // digest. A folder takes its answer from what lies below it, so an edited file two levels
    // down, or a file without a row, makes the whole folder count.
    const Case cases[] = {
        {"a file as synced", 401, TYPE_FILE,
         [](TrashWork&, const std::string&) { return false; }},
        {"an edited file", 402, TYPE_FILE,
         [](TrashWork& t, const std::string& rel) {
             t.edit(rel, "edited");
             return true;
         }},
        {"a file touched but not changed", 403, TYPE_FILE,
         [](TrashWork& t, const std::string& rel) {
             t.h.setMTime(rel, time(nullptr) + 10);
             return false;
         }},
        {"a folder of synced files", 404, TYPE_FOLDER,
         [](TrashWork& t, const std::string& rel) {
             t.synced(rel + "/in.txt", 4041, TYPE_FILE, "in");
             return false;
         }},
        {"a folder holding an edited file", 405, TYPE_FOLDER,
         [](TrashWork& t, const std::string& rel) {
             t.synced(rel + "/sub", 4051, TYPE_FOLDER);
             t.synced(rel + "/sub/in.txt", 4052, TYPE_FILE, "in");
             t.edit(rel + "/sub/in.txt", "edited in");
             return true;
         }},
        {"a folder holding a file no scan has seen", 406, TYPE_FOLDER,
         [](TrashWork& t, const std::string& rel) {
             t.h.write(rel + "/new.txt", "new");
             return true;
         }},
    };
    for (const Case& c : cases) {
        const std::string rel = "item" + std::to_string(c.fileId);
        FileInfo row = synced(rel, c.fileId, c.type, "first");
        const bool work = c.before(*this, rel);
        EXPECT_TRUE(StorageHandlerTestAccess::moveToTrash(*h.engine, row)) << c.what;
        EXPECT_FALSE(exists(h.at(rel))) << c.what;

        // The same server item comes back and is removed again.
        FileInfo again = row;
        if (c.type == TYPE_FILE) {
            h.write(rel, "second");
        } else {
            h.folder(rel);
            h.write(rel + "/second.txt", "second");
        }
        EXPECT_TRUE(StorageHandlerTestAccess::moveToTrash(*h.engine, again)) << c.what;
        const std::vector<std::string> names = entries(c.fileId);
        ASSERT_EQ(names.size(), work ? 2u : 1u) << c.what;
        // What names[1] has beyond the plain id is the suffix of the newer entry. So newer is the
        // plain entry when nothing had to be kept, and the suffixed one otherwise.
        const std::string newer = h.trash(c.fileId) + (work ? names[1].substr(names[0].size()) : "");
        EXPECT_EQ(readFile(c.type == TYPE_FILE ? newer : newer + "/second.txt"), "second") << c.what;
        if (work) {
            // The suffix has 16 characters, its dot included: for 402 the newer name is 19
            // characters long.
            EXPECT_EQ(names[1].size(), names[0].size() + 16) << c.what << ": " << names[1];
            // Matters for folders: the second one must not have been merged into the first.
            EXPECT_FALSE(exists(h.trash(c.fileId) + "/second.txt")) << c.what;
        }
    }
}

TEST_F(TrashWork, ARestoreTakesTheNewestEntryAndLeavesTheWorkInTheTrash) {
    FileInfo row = synced("f.txt", 410, TYPE_FILE, "synced");
    edit("f.txt", "edited");
    StorageHandlerTestAccess::moveToTrash(*h.engine, row);
    for (const char* content : {"second", "third"}) {
        h.write("f.txt", content);
        StorageHandlerTestAccess::moveToTrash(*h.engine, row);
    }
    ASSERT_EQ(entries(410).size(), 3u) << "two newer entries within one second get their own names";

    // "edited" lies under the plain id and "third" was removed last. The restore takes out the
    // latter, so the count falls from 3 to 2.
    StorageHandlerTestAccess::restoreFromTrash(*h.engine, row);
    EXPECT_EQ(readFile(h.at("f.txt")), "third");
    EXPECT_EQ(entries(410).size(), 2u);
    EXPECT_EQ(readFile(h.trash(410)), "edited");
}

}  // namespace
