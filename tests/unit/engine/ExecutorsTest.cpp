// Server operations against the simulated cloud: each reply is recorded in
// the real folder database before the task thread's completion runs.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "RemoteHarness.h"
#include "platform/ShellNotify.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// Prepares an item on the simulated server together with its row, optionally sets the server's
// reply, sends one operation and waits for its completion. The completion may come on another
// thread, which is why run hands the code over through a future.
class Executors : public CloudTest {
protected:
    // A file on the server and its synced row.
    FileInfo syncedFile(const std::string& name) {
        // The JSON is put together by hand, so the name must contain nothing that needs escaping.
        // The id the server assigns is used for the row, so later requests name an item that
        // exists there.
        const int64_t id = cloud->idOf(cloud->peers->control(
            "putFile", "{\"parentId\":\"" + std::to_string(cloud->rootId) + "\",\"name\":\"" + name +
                           "\",\"text\":\"synced\"}"));
        return h->addSynced(id, name, TYPE_FILE, cloud->rootId);
    }

    // A reply of that result code; -1: a reply without one.
    void script(const std::string& route, int code) {
        // A code of 12 becomes {"resultCode":12}, while -1 becomes an empty object.
        const std::string reply = code == -1 ? "{}" : "{\"resultCode\":" + std::to_string(code) + "}";
        json_decref(cloud->peers->control(
            "script", "{\"target\":\"pomelo:" + route + "\",\"reply\":" + reply + "}"));
    }

    // Counts over the whole table, which keeps its rows from case to case; callers compare the
    // count before and after.
    int failedRows() {
        int n = 0;
        DBConnection::execNoError(h->db()->handle(), "select count(*) from failed_files", readIntColumn, &n,
                                  "counting");
        return n;
    }
    // The highest id is the latest entry. With no matching row the result stays 0.
    int lastFailedCode() {
        int code = 0;
        DBConnection::execNoError(h->db()->handle(),
                                  "select l_status from failed_files where flag=1 order by id desc limit 1",
                                  readIntColumn, &code, "reading");
        return code;
    }

    // Sends the operation and waits for its completion; -100 when none came.
    int run(int32_t type, const FileInfo& record) {
        // Shared with the completion, because run may give up waiting and return first. A promise
        // on the stack would then be gone when a late reply sets it.
        auto done = std::make_shared<std::promise<int>>();
        StorageHandler::ResultFn fn = [done](int32_t code) { done->set_value(code); };
        if (type == OP_RENAME) StorageHandlerTestAccess::renameOnServer(*h->handler, record, fn);
        if (type == OP_MOVE) StorageHandlerTestAccess::moveOnServer(*h->handler, record, fn);
        if (type == OP_DELETE) StorageHandlerTestAccess::deleteOnServer(*h->handler, record, fn);
        auto f = done->get_future();
        // The limit turns a missing completion into a failed comparison instead of a test that
        // hangs.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -100;
        return f.get();
    }
};

}  // namespace

TEST_F(Executors, RepliesRecordedByCode) {
    struct Case {
        const char* what;
        int32_t type;
        int scripted;  // 0: the server's own answer
        // What the completion receives. It can differ from the scripted value: with 0 the server
        // answers by itself, and a move into the same folder yields 335.
        int code;
        int32_t status;  // -1: the row is gone; -4: a local removal (4/1)
        bool failedRow = false;  // one failed-files row records the refusal
    };
    const Case cases[] = {
        {"rename accepted", OP_RENAME, 0, 0, SYNCED},
        {"rename to the name it has ends like a success", OP_RENAME, 314, 314, SYNCED},
        {"rename refused", OP_RENAME, 12, 12, RENAME_REFUSED, true},
        {"rename of a locked item", OP_RENAME, 330, 330, RENAME_BLOCKED, true},
        {"rename of an item gone from the server becomes a local removal", OP_RENAME, 101, 101, -4},
        {"rename answered with 335 changes nothing", OP_RENAME, 335, 335, RENAMED_LOCALLY},
        {"rename refused with a code of the server's own", OP_RENAME, 311, 311, RENAME_REFUSED, true},
        {"rename answered without a result code is sent again", OP_RENAME, -1, -1, RENAMED_LOCALLY},
        {"move into the folder it is in ends like a success", OP_MOVE, 0, 335, SYNCED},
        {"move answered with 314 changes nothing", OP_MOVE, 314, 314, MOVED_LOCALLY},
        {"move refused", OP_MOVE, 12, 12, MOVE_REFUSED, true},
        {"move blocked", OP_MOVE, 330, 330, MOVE_BLOCKED, true},
        {"move refused with a code of the server's own", OP_MOVE, 313, 313, MOVE_REFUSED, true},
        {"move answered after a reset is sent again", OP_MOVE, -11, -11, MOVED_LOCALLY},
        {"delete accepted", OP_DELETE, 0, 0, -1},
        {"delete of an item already gone", OP_DELETE, 101, 101, -1},
        {"delete refused", OP_DELETE, 12, 12, DELETE_REFUSED, true},
        {"delete blocked", OP_DELETE, 330, 330, DELETE_BLOCKED, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh file for each case, so that the status left by one reply does not influence the
        // next.
        const std::string name = "f" + std::to_string(n++) + ".txt";
        FileInfo row = syncedFile(name);
        const int32_t pending = c.type == OP_RENAME ? RENAMED_LOCALLY : c.type == OP_MOVE ? MOVED_LOCALLY
                                                                                          : DELETED_LOCALLY;
        // The pending status is set in the row and in the record passed along, so both describe
        // the same waiting operation.
        h->db()->setStatusById(kSyncId, row.id, pending);
        row.l_status = pending;
        // The new name is put into the record alone, while the file on disk keeps the old one.
        if (c.type == OP_RENAME) row.fileName = "renamed-" + name;
        if (c.scripted != 0) {
            const char* route = c.type == OP_RENAME ? FileHandlerApi::kRenameRoute
                                : c.type == OP_MOVE ? FileHandlerApi::kMoveRoute
                                                    : FileHandlerApi::kDeleteByIdsRoute;
            script(route, c.scripted);
        }
        const int failedBefore = failedRows();
        // For 314 the record asks for the name the item already has.
        if (c.type == OP_RENAME && c.scripted == 314) row.fileName = name;
        clearShellNotices();
        EXPECT_EQ(c.code, run(c.type, row)) << c.what;
        // Looked up by server id, which a rename does not change. A deleted item shows as a row
        // with id -1.
        FileInfo after = h->rowById(row.fileId);
        if (c.status == -1) {
            EXPECT_EQ(-1, after.id) << c.what;
        } else if (c.status == -4) {
            EXPECT_EQ(DELETED_LOCALLY, after.l_status) << c.what;
            EXPECT_EQ(REMOTE_RECYCLED, after.r_status) << c.what;
        } else {
            EXPECT_EQ(c.status, after.l_status) << c.what;
        }
        // For example, a rename answered with 12 must raise the count by one, while 335 must leave
        // it as it was.
        EXPECT_EQ(failedBefore + (c.failedRow ? 1 : 0), failedRows()) << c.what;
        if (c.failedRow) {
            EXPECT_EQ(c.status, lastFailedCode()) << c.what;
        }
        if (c.type == OP_RENAME) {
            // Explorer hears of every rename reply, right after the completion.
            EXPECT_TRUE(waitUntil([&] {
                // The path is the one with the old name. The test thread may get here before the
                // notice is sent, hence the waiting.
                for (const ShellNotice& s : recentShellNotices())
                    if (s.path == h->local(name)) return true;
                return false;
            })) << c.what;
        }
    }
}

TEST_F(Executors, TwoDeletesAreTwoRequests) {
    FileInfo a = syncedFile("a.txt");
    FileInfo b = syncedFile("b.txt");
    EXPECT_EQ(0, run(OP_DELETE, a));
    EXPECT_EQ(0, run(OP_DELETE, b));
    const auto bodies = cloud->peers->requestBodies(FileHandlerApi::kDeleteByIdsRoute);
    // Stops the test here if the two deletes were merged or one is missing, as the lines below
    // index both bodies.
    ASSERT_EQ(2u, bodies.size());
    // One request per item, holding an array with a single id written as a string.
    EXPECT_EQ("{\"fidArr\":[\"" + std::to_string(a.fileId) + "\"]}", bodies[0]);
    EXPECT_EQ("{\"fidArr\":[\"" + std::to_string(b.fileId) + "\"]}", bodies[1]);
}

TEST_F(Executors, FolderCreate) {
    struct Case {
        const char* what;
        int scripted;
        bool created;
        int32_t status;
    };
    const Case cases[] = {
        {"created: the row takes the server id, its children their parent", 0, true, SYNCED},
        {"refused: the row is given up with a failed-files row", 12, false, UPLOAD_REJECTED},
        {"a reply without a result code: the row waits for the next pass", -1, false, NOT_UPLOADED},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "d" + std::to_string(n++);
        FileInfo folder = h->addLocalOnly(name, TYPE_FOLDER, NOT_UPLOADED, cloud->rootId);
        // The child has no parent id while its folder is unknown to the server; the accepted case
        // checks that it gets one.
        h->addLocalOnly(name + "/x.txt", TYPE_FILE, NOT_UPLOADED, -1);
        if (c.scripted) script(FileHandlerApi::kCreateDirRoute, c.scripted);
        const int failedBefore = failedRows();
        clearShellNotices();
        auto done = std::make_shared<std::promise<int>>();
        StorageHandlerTestAccess::createFolderOnServer(*h->handler, h->local(name), folder,
                                         [done](int32_t code, int64_t, const FileInfo&) { done->set_value(code); });
        auto f = done->get_future();
        // Must be a fatal check: calling get() without a completion would block for good.
        ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(60))) << c.what;
        EXPECT_EQ(c.scripted, f.get()) << c.what;
        // Expected for each outcome, a refusal included, so the marker does not depend on the
        // reply.
        EXPECT_TRUE(exists(h->local(name + "/.halvo_marker"))) << c.what << ": the marker goes first";
        FileInfo row = h->rowOf(name);
        if (c.created) {
            // The id comes from the server, so the test can ask no more than that it is positive
            // and that the child refers to it.
            EXPECT_GT(row.fileId, 0) << c.what;
            EXPECT_EQ(SYNCED, row.l_status) << c.what;
            EXPECT_EQ(row.fileId, h->rowOf(name + "/x.txt").parentId) << c.what;
        } else {
            EXPECT_EQ(-1, row.fileId) << c.what;
        }
        EXPECT_EQ(c.status, row.l_status) << c.what;
        const bool refused = c.status == UPLOAD_REJECTED;
        EXPECT_EQ(failedBefore + (refused ? 1 : 0), failedRows()) << c.what;
        if (refused) {
            EXPECT_EQ(UPLOAD_REJECTED, lastFailedCode()) << c.what;
        }
        // The notice is awaited whatever the reply was, and must name the folder and the directory
        // event.
        ASSERT_TRUE(waitUntil([&] {
            for (const ShellNotice& s : recentShellNotices())
                if (s.path == h->local(name) && s.eventId == kShellUpdateDir) return true;
            return false;
        })) << c.what;
    }
}

// A reply that comes while the engine is being destroyed is waited for,
// and finds nothing to write to.
TEST_F(Executors, ReplyDuringDestructionWritesNothing) {
    FileInfo row = syncedFile("late.txt");
    h->db()->setStatusById(kSyncId, row.id, RENAMED_LOCALLY);
    row.fileName = "later.txt";
    // Holds the rename reply back, so that it is still outstanding when the handler is destroyed.
    json_decref(cloud->peers->control(
        "script", "{\"target\":\"pomelo:kelDepot.fileHandler.rename\",\"delay\":1500}"));
    // Starts at a value no reply gives, so a completion that did not run cannot be taken for
    // success.
    auto code = std::make_shared<std::atomic<int>>(-100);
    StorageHandlerTestAccess::renameOnServer(*h->handler, row, [code](int32_t c) { *code = c; });
    const std::string dbFile = dataDir + "/data" + std::to_string(kSyncId) + ".sqlite";
    // Runs the destructor while the request is under way. From here on the database is read
    // through a connection of the test's own.
    h->handler.reset();
    EXPECT_EQ(0, code->load()) << "the destructor waited for the reply";

    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dbFile.c_str(), &db));
    // Stays -1 if the row is missing, which the last check would report.
    int status = -1;
    sqlite3_exec(db, ("select l_status from halvo_files where fileId=" + std::to_string(row.fileId)).c_str(),
                 readIntColumn, &status, nullptr);
    sqlite3_close(db);
    // The server accepted the rename, yet the row still says it is pending: the late reply was not
    // recorded.
    EXPECT_EQ(RENAMED_LOCALLY, status);
}
