// Server ids that are not positive, or that name another item, never take
// over local work: a page item without a positive fileId or parent id is
// left alone, and a folder create that the server answers with such an id is
// a refused create, never a synced row.

#include <gtest/gtest.h>
#include <jansson.h>

#include <map>
#include <string>
#include <tuple>

#include "RemoteHarness.h"
#include "platform/FileSystem.h"
#include "store/DBConnection.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// The rows by path with the fields a server item could change.
std::map<std::string, std::tuple<int64_t, int64_t, int32_t, int32_t, std::string>> rows(Harness& h) {
    std::map<std::string, std::tuple<int64_t, int64_t, int32_t, int32_t, std::string>> out;
    // Keyed by path, so a renamed or moved row shows up as one key gone and another one new, even
    // if its other fields are equal.
    h.db()->getUnmarkedFiles(kSyncId, {}, [&](const FileInfo& r) {
        out[r.path] = std::make_tuple(r.fileId, r.parentId, r.l_status, r.r_status, r.fileName);
    });
    return out;
}

// Maps each path below dir to the file's content, or to "folder". The keys stay relative to dir at
// every depth, so comparing two maps finds items that were added, removed, renamed or rewritten. A
// folder that cannot be opened gives an empty map.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    DirListing* d = opendirUtf8(rel.empty() ? dir : dir + "/" + rel);
    DirEntry e;
    while (d && readdirUtf8(d, &e)) {
        // Without this the walk would enter the same folder again and its parent, and never end.
        if (e.name == "." || e.name == "..") continue;
        const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        if (e.kind == EntryKind::Folder) {
            out[r] = "folder";
            for (auto& [k, v] : tree(dir, r)) out[k] = v;
        } else {
            out[r] = readFile(dir + "/" + r);
        }
    }
    if (d) closedirUtf8(d);
    return out;
}

// Builds the item through the same FileInfo constructor that takes a JSON object, so a missing or
// unreadable id gets whatever value that constructor gives it. The check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value.
FileInfo pageItem(const std::string& json) {
    json_error_t error;
    json_t* value = json_loads(json.c_str(), 0, &error);
    EXPECT_NE(value, nullptr) << json;
    FileInfo item(value);
    json_decref(value);
    return item;
}

TEST(HostileIds, APageItemWithoutAPositiveIdChangesNothing) {
    struct Case {
        const char* what;
        std::string json;
    };
    // "work" and "work/w.txt" never went up (fileId -1); "dir" is synced.
    const std::string rest =
        R"("currentVersion":2,"latestVer":2,"actions":3877,"fileSize":5,"currentVersionSize":5,)"
        R"("ctime":1,"lockedByUser":"777","lockedByUserName":"x")";
    // The id -1 is the dangerous one: rows that never went up carry it too, so a lookup by fileId
    // -1 would find "work" or "work/w.txt" and rename, lock or delete local work. The later cases
    // have a good fileId but a parent that is missing, 0 or -1, including one for the known folder
    // 600.
    const Case cases[] = {
        {"fileId -1, a folder renamed",
         R"({"fileId":"-1","fileName":"stolen","parentId":"500","path":"/-1/500/1/","type":2,"status":0,)" + rest + "}"},
        {"fileId -1, a file with a new version and a lock",
         R"({"fileId":"-1","fileName":"w.txt","parentId":"-1","path":"/-1/-1/500/1/","type":1,"status":0,)" + rest + "}"},
        {"fileId -1, in the recycle bin",
         R"({"fileId":"-1","fileName":"work","parentId":"500","path":"/-1/500/1/","type":2,"status":1,)" + rest + "}"},
        {"fileId -1, without the see right",
         R"({"fileId":"-1","fileName":"work","parentId":"500","path":"/-1/500/1/","type":2,"status":0,)"
         R"("actions":0})"},
        {"no fileId at all",
         R"({"fileName":"stolen","parentId":"500","path":"/500/1/","type":2,"status":0,)" + rest + "}"},
        {"fileId 0",
         R"({"fileId":"0","fileName":"stolen","parentId":"500","path":"/0/500/1/","type":2,"status":0,)" + rest + "}"},
        {"a fileId that is no number",
         R"({"fileId":"x","fileName":"stolen","parentId":"500","path":"/x/500/1/","type":2,"status":0,)" + rest + "}"},
        {"a new file whose parent id is -1",
         R"({"fileId":"1001","fileName":"n.txt","parentId":"-1","path":"/1001/500/1/","type":1,"status":0,)" + rest + "}"},
        {"a new folder whose parent id is 0",
         R"({"fileId":"1002","fileName":"n","parentId":"0","path":"/1002/500/1/","type":2,"status":0,)" + rest + "}"},
        {"a known folder moved to no parent",
         R"({"fileId":"600","fileName":"dir","parentId":"-1","path":"/600/500/1/","type":2,"status":0,)" + rest + "}"},
        {"a new file without a parent id",
         R"({"fileId":"1003","fileName":"n.txt","path":"/1003/500/1/","type":1,"status":0,)" + rest + "}"},
    };
    for (const Case& c : cases) {
        Harness h;
        h.addLocalOnly("work", TYPE_FOLDER);
        h.addLocalOnly("work/w.txt", TYPE_FILE, NOT_UPLOADED, -1);
        h.addSynced(600, "dir", TYPE_FOLDER);
        h.addSynced(601, "dir/s.txt", TYPE_FILE, 600);
        // Taken after the set-up, so any difference found later comes from the page alone.
        const auto rowsBefore = rows(h);
        const auto treeBefore = tree(h.local());

        std::vector<FileInfo> page{pageItem(c.json)};
        // The page is applied inside a transaction that is closed before the rows are read back,
        // so the comparison sees the final state.
        h.db()->beginT();
        StorageHandlerTestAccess::applyRemotePage(*h.handler, page, false);
        endT(h.db());

        // Rows and disk are both compared, since an item could change one without the other: a
        // rename that reached only the disk would leave the rows equal.
        EXPECT_EQ(rows(h), rowsBefore) << c.what;
        EXPECT_EQ(tree(h.local()), treeBefore) << c.what;
        // Covers the recycle bin and missing right cases: nothing may have been put into the trash
        // under the id -1.
        EXPECT_FALSE(exists(h.trash(-1))) << c.what;
    }
}

}  // namespace

namespace {

// Returns how many failed files are recorded. The rows are read in id order, so lastCode gets the
// status of the newest one; it is left untouched when there are none.
int failedRows(Harness& h, int32_t* lastCode = nullptr) {
    std::vector<int32_t> codes;
    DBConnection::execNoError(h.db()->handle(), "select l_status from failed_files order by id",
                              [](void* out, int, char** values, char**) {
                                  // The lambda captures nothing, so that it can serve as a plain C
                                  // callback, and the list comes in through the void pointer. A
                                  // NULL status is stored as -1, and returning 0 lets SQLite go on
                                  // to the next row.
                                  static_cast<std::vector<int32_t>*>(out)->push_back(
                                      values[0] ? std::atoi(values[0]) : -1);
                                  return 0;
                              },
                              &codes, "reading the failed files");
    if (lastCode && !codes.empty()) *lastCode = codes.back();
    return static_cast<int>(codes.size());
}

}  // namespace

TEST(HostileIds, AFolderCreateAnsweredWithoutAUsableIdIsRefused) {
    struct Case {
        const char* what;
        std::string reply;
        int64_t createdId;  // -1: refused
    };
    // An id counts as usable only if it is positive and belongs to no other item here. 500 is the
    // sync folder itself, 600 the folder "dir" and 601 a file, so taking one of them would give
    // two items the same id.
    const Case cases[] = {
        {"a success with a new id", R"({"resultCode":0,"did":"1050"})", 1050},
        {"the name exists, its id in the folder's record", R"({"resultCode":10004,"fileInfo":{"fileId":"1051"}})",
         1051},
        {"a success without any id", R"({"resultCode":0})", -1},
        {"did -1", R"({"resultCode":0,"did":"-1"})", -1},
        {"did 0", R"({"resultCode":0,"did":"0"})", -1},
        {"did no number", R"({"resultCode":0,"did":"abc"})", -1},
        {"the name exists, the record's id -1", R"({"resultCode":10004,"fileInfo":{"fileId":"-1"}})", -1},
        {"the sync folder's own id", R"({"resultCode":0,"did":"500"})", -1},
        {"the id of another folder", R"({"resultCode":10004,"did":"600"})", -1},
        {"the id of a file", R"({"resultCode":0,"did":"601"})", -1},
    };
    for (const Case& c : cases) {
        Harness h;
        h.addSynced(600, "dir", TYPE_FOLDER);
        h.addSynced(601, "dir/s.txt", TYPE_FILE, 600);
        FileInfo folder = h.addLocalOnly("new", TYPE_FOLDER);
        h.addLocalOnly("new/x.txt", TYPE_FILE, NOT_UPLOADED, -1);
        // The refusal is measured as a difference, so rows already recorded by the set-up do not
        // matter.
        const int failedBefore = failedRows(h);

        json_error_t error;
        json_t* reply = json_loads(c.reply.c_str(), 0, &error);
        ASSERT_NE(reply, nullptr) << c.what;
        // A value the success cases do not expect, so a callback that never ran cannot pass as
        // code 0.
        int32_t code = -2;
        // The reply goes through the real mapping and its result straight into the engine's
        // handler, so either of the two may be the one that refuses. Code 10004 with the record's
        // id 1051 has to come out as code 0 and id 1051: an existing folder is adopted like a new
        // one.
        FileHandlerApi::mapCreateDirReply(reply, [&](int32_t rc, int64_t newId, const FileInfo& created) {
            code = rc;
            StorageHandlerTestAccess::onCreateFolderReply(*h.handler, rc, newId, created, folder,
                                                          h.local("new"), nullptr);
        });
        json_decref(reply);

        const FileInfo row = h.rowOf("new");
        int32_t lastCode = 0;
        if (c.createdId > 0) {
            EXPECT_EQ(0, code) << c.what;
            EXPECT_EQ(c.createdId, row.fileId) << c.what;
            EXPECT_EQ(SYNCED, row.l_status) << c.what;
            // The file inside was recorded with parent -1, as its folder had no id yet. Once the
            // folder gets 1050, the child's row must name 1050 too, or its upload would have no
            // target.
            EXPECT_EQ(c.createdId, h.rowOf("new/x.txt").parentId) << c.what;
            EXPECT_EQ(failedBefore, failedRows(h)) << c.what;
        } else {
            // A refused create leaves the folder without a server id, marks it as rejected and
            // adds exactly one failed entry with the same status.
            EXPECT_EQ(-1, row.fileId) << c.what;
            EXPECT_EQ(UPLOAD_REJECTED, row.l_status) << c.what;
            EXPECT_EQ(-1, h.rowOf("new/x.txt").parentId) << c.what << ": nothing goes up into another folder";
            EXPECT_EQ(failedBefore + 1, failedRows(h, &lastCode)) << c.what;
            EXPECT_EQ(UPLOAD_REJECTED, lastCode) << c.what;
        }
        // Checked for every case, because an answer such as did 600 names this very row: it must
        // keep its id and its synced state.
        EXPECT_EQ(600, h.rowOf("dir").fileId) << c.what;
        EXPECT_EQ(SYNCED, h.rowOf("dir").l_status) << c.what;
        EXPECT_EQ(601, h.rowOf("dir/s.txt").fileId) << c.what;
    }
}
