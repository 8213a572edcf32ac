// The remote change fetch: its reply handling on crafted replies, and whole
// fetches against the simulated cloud.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include "MarkerFlushCheck.h"
#include "RemoteHarness.h"
#include "base/ThreadPool.h"
#include "link/UiNotifier.h"
#include "support/EndpointServer.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

// Returns a new reference that the caller must release with json_decref, or null when the text is
// not valid JSON.
json_t* parse(const std::string& text) {
    json_error_t err;
    return json_loads(text.c_str(), 0, &err);
}

// The completion of one check: how often it ran and with what.
struct Done {
    // Shared with the callback from fn(), so a check that ends after this object is gone still has
    // a live promise to complete.
    std::shared_ptr<std::promise<bool>> promise = std::make_shared<std::promise<bool>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    StorageHandler::DoneFn fn() {
        auto p = promise;
        auto n = calls;
        return [p, n](bool ok) {
            // Only the first call sets the value, because a second set_value would throw. Later
            // calls are still counted, so a test can demand exactly one completion.
            if ((*n)++ == 0) p->set_value(ok);
        };
    }
    // -1 when the check has not ended.
    int result(int seconds = 60) {
        // A promise gives out its future once and throws after that, so result() may be called a
        // single time per Done. With 0 seconds it does not wait: the check must have ended before
        // the call, or the answer is -1.
        auto f = promise->get_future();
        if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return -1;
        return f.get() ? 1 : 0;
    }
};

// The column name is pasted into the SQL text, so pass plain column names only. The query reads
// the folder with id 7, and v starts at 0 for the case that nothing is read.
int64_t accountValue(Harness& h, const char* column) {
    int64_t v = 0;
    DBConnection::execNoError(h.controller->_accountDB->handle(),
                              std::string("select ") + column + " from syncFolders where id=7", readInt64Column,
                              &v);
    return v;
}

// Runs the handler directly on crafted text, without any request. The JSON is released as soon as
// the handler returns, so the tests built on this also cover a handler that finishes its work with
// the reply before returning.
void reply(Harness& h, const std::string& text, int64_t folderId, Done& done) {
    json_t* r = parse(text);
    StorageHandlerTestAccess::onGetAllTouchedItemsByFolderReply(*h.handler, r, folderId, done.fn());
    json_decref(r);
}

}  // namespace

TEST(FetchReply, LastPageMovesTheCursorOfTheWholeFolderOnly) {
    struct Case {
        const char* what;
        std::string reply;
        int64_t folderId;
        int result;
        int64_t cursor;  // serverSequence afterwards
    };
    // The cursor moves only when the code is 0, an item list is present, a sequence is given and
    // the folder id is -1. With folder id 600 the same reply ends the check with success, yet the
    // cursor stays at 77.
    const Case cases[] = {
        {"an empty last page still moves the cursor", R"({"resultCode":0,"sequence":"123000","fileArr":[]})", -1, 1,
         123000},
        {"a last page without a sequence leaves it", R"({"resultCode":0,"fileArr":[]})", -1, 1, 77},
        {"one folder's fetch never moves it", R"({"resultCode":0,"sequence":"123000","fileArr":[]})", 600, 1, 77},
        {"no item list", R"({"resultCode":0,"sequence":"123000"})", -1, 0, 77},
        {"a time-out", R"({"resultCode":-2})", -1, 0, 77},
        {"gone on the server", R"({"resultCode":404})", -1, 0, 77},
    };
    for (const Case& c : cases) {
        Harness h;
        // A start value that is neither 0 nor the replied 123000, so a cursor that was reset can
        // be told from one that was left alone.
        StorageHandlerTestAccess::serverSequence(*h.handler) = 77;
        Done done;
        reply(h, c.reply, c.folderId, done);
        EXPECT_EQ(c.result, done.result(0)) << c.what;
        EXPECT_EQ(1, *done.calls) << c.what;
        EXPECT_EQ(c.cursor, StorageHandlerTestAccess::serverSequence(*h.handler)) << c.what;
        // A moved cursor must show in three places: in memory, as lastSyncTime in the account
        // database, and as firstSyncTime. For 123000 all three read 123000. When it did not move,
        // the last two keep the values of a new harness, 0 and -1.
        const bool moved = c.cursor != 77;
        EXPECT_EQ(moved ? c.cursor : 0, accountValue(h, "lastSyncTime")) << c.what;
        EXPECT_EQ(moved ? c.cursor : -1, StorageHandlerTestAccess::firstSyncTime(*h.handler))
            << c.what;
        EXPECT_EQ(moved, accountValue(h, "lastParseTime") > 0) << c.what;
    }

    Harness h;
    Done done;
    // Called without the reply() helper, which always parses a text. A null reply must still
    // complete the check, with false, or whoever waits for it would hang.
    StorageHandlerTestAccess::onGetAllTouchedItemsByFolderReply(*h.handler, nullptr, -1, done.fn());
    EXPECT_EQ(0, done.result(0)) << "no reply";
}

TEST(FetchReply, PageItemsAreAppliedInOneTransaction) {
    Harness h;
    Done done;
    // The file's parent 1001 is the folder listed just before it, so the second item can only be
    // placed if the first one has already been applied within the same page.
    reply(h,
          R"({"resultCode":0,"sequence":"9000","rootActions":3877,"interval":45,"fileArr":[
              {"fileId":"1001","fileName":"d","parentId":"500","path":"/1001/500/1/","type":2,"actions":3877,"status":0},
              {"fileId":"1002","fileName":"x.txt","parentId":"1001","path":"/1002/1001/500/1/","type":1,"actions":3877,
               "status":0,"currentVersion":1}]})",
          -1, done);
    EXPECT_EQ(1, done.result(0));
    // The folder is made on the disk at once, while the file only gets a row that marks its
    // content as still to be fetched.
    EXPECT_TRUE(exists(h.local("d/.halvo_marker")));
    EXPECT_EQ(NOT_DOWNLOADED, h.rowOf("d/x.txt").l_status);
    EXPECT_EQ(45, StorageHandlerTestAccess::interval(*h.handler));
}

// The folders a page brings are made with their markers, but no marker
// goes to the disk before the page is committed: a crash in between would
// leave a marker naming a row the database took back, whose id a later
// row would get, and the next scan would take that folder for the other
// row's.
TEST(FetchReply, MarkersOfAPagesFoldersNameCommittedRows) {
    Harness h;
    std::string items;
    const int folders = 5;
    for (int i = 0; i < folders; ++i) {
        const std::string id = std::to_string(1001 + i);
        // The items are joined by a comma before each one but the first. For i = 0 this gives
        // fileId 1001, name d0 and path /1001/500/1/.
        items += std::string(i ? "," : "") + R"({"fileId":")" + id + R"(","fileName":"d)" + std::to_string(i) +
                 R"(","parentId":"500","path":"/)" + id + R"(/500/1/","type":2,"actions":3877,"status":0})";
    }
    // This one lies inside d0, whose id is 1001, so the page also holds a folder whose parent was
    // made by the same page.
    items += R"(,{"fileId":"1100","fileName":"inner","parentId":"1001","path":"/1100/1001/500/1/","type":2,)"
             R"("actions":3877,"status":0})";
    Done done;
    {
        // Must exist before the reply is handled, as it watches the sync database while the page
        // is applied. The block ends its watch before the rows and marker files are read below.
        MarkerFlushCheck check(dataDir + "/data" + std::to_string(kSyncId) + ".sqlite");
        reply(h, R"({"resultCode":0,"sequence":"9000","rootActions":3877,"interval":45,"fileArr":[)" + items + "]}",
              -1, done);
        // Six flushes for this page: d0 to d4 and d0/inner. Without this count the loop below
        // would also pass if no marker had been seen at all.
        EXPECT_EQ(check.flushes(), folders + 1);
        for (const auto& [folder, named] : check.uncommitted())
            ADD_FAILURE() << folder << ": its marker went to the disk naming " << named
                          << " before that row was committed";
    }
    EXPECT_EQ(1, done.result(0));
    for (int i = 0; i < folders; ++i) {
        const std::string rel = "d" + std::to_string(i);
        const FileInfo row = h.rowOf(rel);
        EXPECT_EQ(SYNCED, row.l_status) << rel;
        std::ifstream in(h.local(rel + "/.halvo_marker"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The id is searched with its quotes, so a row id of 1 is not found by accident inside a
        // marker that names 12.
        EXPECT_NE(text.find("\"" + std::to_string(row.id) + "\""), std::string::npos) << rel << ": " << text;
    }
    EXPECT_TRUE(exists(h.local("d0/inner/.halvo_marker")));
}

TEST(FetchReply, RootRights) {
    struct Case {
        const char* what;
        int64_t cursor;
        int32_t oldRights;
        int32_t newRights;
        bool refetch;
        bool rescan;
    };
    // With a cursor above 0 any of these changes puts the root among the items to fetch again, but
    // only the gain of rights also asks for a new local scan. With cursor 0 nothing was fetched
    // under the old rights, so the new ones are just stored.
    const Case cases[] = {
        {"new writing rights after a first fetch", 100, RIGHT_SEE, kAllRights, true, true},
        {"fewer rights: fetched again, no scan", 100, kAllRights, RIGHT_SEE, true, false},
        {"before the first fetch only the rights are kept", 0, RIGHT_SEE, kAllRights, false, false},
    };
    for (const Case& c : cases) {
        Harness h;
        // Both the cursor and the old rights must be set before the reply, since the handler
        // decides by comparing them with what the reply brings.
        StorageHandlerTestAccess::serverSequence(*h.handler) = c.cursor;
        StorageHandlerTestAccess::rootInfo(*h.handler).actions = c.oldRights;
        Done done;
        reply(h, R"({"resultCode":0,"sequence":"200","rootActions":)" + std::to_string(c.newRights) +
                     R"(,"fileArr":[]})",
              -1, done);
        EXPECT_EQ(c.newRights, StorageHandlerTestAccess::rootInfo(*h.handler).actions) << c.what;
        // The root stands in the set under kRootId, not under the server id of the folder.
        EXPECT_EQ(c.refetch, StorageHandlerTestAccess::itemsInNeed(*h.handler).count(kRootId) == 1)
            << c.what;
        EXPECT_EQ(c.rescan, StorageHandlerTestAccess::needReparse(*h.handler).load()) << c.what;
    }
}

TEST(FetchReply, AlertsOnlyForTheWholeFolder) {
    // The notifier is process-wide and lives as long as the process.
    static EndpointServer* endpoint = new EndpointServer;
    // Made once and kept, because the notifier is bound to the port of the endpoint. An endpoint
    // local to one run of the loop would leave it sending to a closed port.
    if (!uiNotifier) uiNotifier = new UiNotifier(endpoint->port());
    struct Case {
        int code;
        int64_t folderId;
        const char* text;  // nullptr: no alert
    };
    const Case cases[] = {
        {12, -1,
         "Your sync-folder 'On the server' has been recalled by the owner,and you are not allowed to synchronize "
         "this folder any more.Please contact the owner."},
        {404, -1, "Your sync-folder 'On the server' has been deleted on the cloud."},
        {12, 600, nullptr},
        {404, 600, nullptr},
    };
    for (const Case& c : cases) {
        Harness h;
        // The endpoint is shared by all cases and its list keeps growing, so each case compares
        // with the count it started from. The first two cases add one query each, the two for
        // folder 600 add none.
        const size_t before = endpoint->queries().size();
        Done done;
        reply(h, R"({"resultCode":)" + std::to_string(c.code) + "}", c.folderId, done);
        EXPECT_EQ(0, done.result(0));
        // The alert goes out through the notifier's pool and not within reply(). Waiting for an
        // empty task queued behind it gives the alert time to arrive before the list is read.
        uiNotifier->pool->enqueue([] {}).wait();
        const auto q = endpoint->queries();
        if (!c.text) {
            EXPECT_EQ(before, q.size()) << c.code;
            continue;
        }
        ASSERT_EQ(before + 1, q.size()) << c.code;
        EXPECT_EQ("alert", q.back().route);
        EXPECT_EQ(c.text, q.back().param("text"));
        EXPECT_EQ("delete", q.back().param("action"));
        EXPECT_EQ("7", q.back().param("taskId"));
    }
}

TEST(FetchReply, RefusedForGoodEndsTheProcess) {
    // This style runs the test binary anew for each death test instead of only forking, which
    // matters because a forked child keeps just one of the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Harness h;
    StorageHandlerTestAccess::serverSequence(*h.handler) = 5;
    json_t* refused = parse(R"({"resultCode":1})");
    // The statement runs in a child process, so the handler and the JSON in this process stay
    // usable for the second check. The differing exit codes, 98 here and 99 below, tell which of
    // the two handlers ended the process.
    EXPECT_EXIT(StorageHandlerTestAccess::onGetAllTouchedItemsByFolderReply(*h.handler, refused, -1,
                                                                            [](bool) {}),
                ::testing::ExitedWithCode(98), "");
    EXPECT_EXIT(StorageHandlerTestAccess::onGetRedisFileModifyTimeReply(*h.handler, refused, -1,
                                                                        [](bool) {}),
                ::testing::ExitedWithCode(99), "");
    json_decref(refused);
}

TEST(FetchReply, ModificationTimeNotNewerEndsTheCheck) {
    Harness h;
    // The cursor counts a thousand to each unit of mtimes, so 5000 is exactly level with it and
    // 4000 lies behind. Both end the check with success and without a change query; the level case
    // guards against a comparison that counts equal as newer.
    StorageHandlerTestAccess::serverSequence(*h.handler) = 5000 * 1000;
    for (const char* text : {R"({"resultCode":0,"mtimes":["5000"]})", R"({"resultCode":0,"mtimes":["4000"]})"}) {
        Done done;
        json_t* r = parse(text);
        StorageHandlerTestAccess::onGetRedisFileModifyTimeReply(*h.handler, r, -1, done.fn());
        json_decref(r);
        EXPECT_EQ(1, done.result(0)) << text;
    }
    Done broken;
    // A success code without the mtimes list cannot be compared with anything, so the check ends
    // as failed and not as "nothing new".
    json_t* r = parse(R"({"resultCode":0})");
    StorageHandlerTestAccess::onGetRedisFileModifyTimeReply(*h.handler, r, -1, broken.fn());
    json_decref(r);
    EXPECT_EQ(0, broken.result(0));
}

TEST(CheckRemote, UploadOnlyFoldersAskNothing) {
    for (int32_t type : {1, 3}) {
        Harness h(type);
        Done done;
        StorageHandlerTestAccess::checkRemote(*h.handler, -1, done.fn());
        // A wait of 0 seconds demands that the refusal comes before checkRemote returns.
        EXPECT_EQ(0, done.result(0)) << type;
    }
}

class Fetch : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A fatal failure in the base set-up only returns from that function, so without this test
        // the next line could use a harness that was never made.
        if (HasFatalFailure()) return;
        if (!h->controller->_taskPool) h->controller->_taskPool = new ThreadPool(10);
    }
    // Runs one whole check of the sync folder and blocks until it ends: 1 for success, 0 for
    // failure, -1 when it has not ended after 60 seconds.
    int check() {
        Done done;
        StorageHandlerTestAccess::checkRemote(*h->handler, -1, done.fn());
        return done.result();
    }
    // Counts every such request since the cloud was started, so the numbers in a test add up over
    // its checks.
    size_t changeQueries() { return cloud->peers->requestBodies("kelDepot.fileHandler.getAllTouchedItemsByFolder").size(); }
};

TEST_F(Fetch, FirstFetchThenOnlyTheCheapTestUntilSomethingChanges) {
    const std::string root = std::to_string(cloud->rootId);
    const int64_t d = cloud->idOf(cloud->peers->control("mkdir", "{\"parentId\":\"" + root + "\",\"name\":\"d\"}"));
    json_decref(cloud->peers->control("putFile", "{\"parentId\":\"" + std::to_string(d) +
                                                     "\",\"name\":\"b.txt\",\"text\":\"bee\"}"));

    ASSERT_EQ(1, check());
    const auto first = cloud->peers->requestBodies("kelDepot.fileHandler.getAllTouchedItemsByFolder");
    ASSERT_EQ(1u, first.size());
    // The first request starts at sequence 0 and lastPath /0/. The whole body is compared as text,
    // so the order of its keys counts too.
    EXPECT_EQ("{\"sequence\":\"0\",\"folderId\":\"" + root + "\",\"exIds\":[],\"lastPath\":\"/0/\"}", first[0]);
    EXPECT_TRUE(exists(h->local("d/.halvo_marker")));
    EXPECT_EQ(NOT_DOWNLOADED, h->rowOf("d/b.txt").l_status);
    EXPECT_GT(StorageHandlerTestAccess::serverSequence(*h->handler), 0);
    // The cursor in memory and the stored one must agree, or a restart would go on from another
    // point than the running engine.
    EXPECT_EQ(StorageHandlerTestAccess::serverSequence(*h->handler),
              accountValue(*h, "lastSyncTime"));

    ASSERT_EQ(1, check());
    EXPECT_EQ(1u, changeQueries()) << "nothing changed: the modification-time test is enough";
    // One request after two checks means that the first check, with its cursor at 0, skipped the
    // modification-time test and went straight to the change query.
    EXPECT_EQ(1u, cloud->peers->requestBodies("kelDepot.fileExHandler.getRedisFileModifyTime").size());

    json_decref(cloud->peers->control("putFile", "{\"parentId\":\"" + root + "\",\"name\":\"c.txt\",\"text\":\"c\"}"));
    ASSERT_EQ(1, check());
    EXPECT_EQ(2u, changeQueries());
    EXPECT_EQ(NOT_DOWNLOADED, h->rowOf("c.txt").l_status);
}

TEST_F(Fetch, FullPageAsksForExactlyOneMore) {
    const std::string root = std::to_string(cloud->rootId);
    std::string calls;
    // One file more than fits the first page, so the fetch has to go on to a second page and stop
    // there.
    for (int i = 0; i < 1001; ++i) {
        if (!calls.empty()) calls += ",";
        calls += "{\"name\":\"putFile\",\"body\":{\"parentId\":\"" + root + "\",\"name\":\"f" + std::to_string(i) +
                 ".txt\",\"text\":\"x\"}}";
    }
    // All files are made by a single control call, as 1001 separate ones would be slow.
    json_decref(cloud->peers->control("batch", "{\"calls\":[" + calls + "]}"));

    ASSERT_EQ(1, check());
    const auto bodies = cloud->peers->requestBodies("kelDepot.fileHandler.getAllTouchedItemsByFolder");
    ASSERT_EQ(2u, bodies.size());
    json_t* second = parse(bodies[1]);
    const std::string lastPath = json_string_value(json_object_get(second, "lastPath"));
    json_decref(second);
    // The second request must carry on from a path of the first page. The start value /0/ would
    // ask for the same page again.
    EXPECT_NE("/0/", lastPath);
    EXPECT_EQ('/', lastPath.back());
    // The 1001 files and one further row: no file was lost or entered twice where the pages meet.
    EXPECT_EQ(1001 + 1, h->rowCount());
}
