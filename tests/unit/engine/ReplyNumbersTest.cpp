// Numbers of the change routes' replies that their members cannot hold are
// taken as absent: a cursor beyond 64 bits never moves the folder's cursor,
// a modification time is never multiplied past the 64-bit range, and 2^32
// plus a right is no right.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RemoteHarness.h"
#include "engine/RemoteReplies.h"
#include "StorageHandlerTestAccess.h"

using namespace remote_test;

namespace {

json_t* parse(const std::string& text) {
    json_error_t err;
    json_t* value = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(value, nullptr) << text;
    return value;
}

TEST(ReplyNumbers, ModificationTime) {
    struct Case {
        const char* reply;
        int32_t resultCode;
        std::optional<int64_t> newestMs;
    };
    const Case cases[] = {
        {R"({"resultCode":0,"mtimes":["5"]})", 0, 5000},
        {R"({"resultCode":0,"mtimes":["9223372036854775"]})", 0, 9223372036854775000LL},
        {R"({"resultCode":0,"mtimes":["-9223372036854775"]})", 0, -9223372036854775000LL},
        {R"({"resultCode":0,"mtimes":["9223372036854776"]})", 0, std::nullopt},
        {R"({"resultCode":0,"mtimes":["9300000000000000"]})", 0, std::nullopt},
        {R"({"resultCode":0,"mtimes":["-9223372036854776"]})", 0, std::nullopt},
        {R"({"resultCode":0,"mtimes":["18446744073709552116"]})", 0, std::nullopt},
        {R"({"resultCode":4294967296,"mtimes":["1"]})", -1, 1000},
    };
    for (const Case& c : cases) {
        json_t* reply = parse(c.reply);
        const ModifyTimeReply r = decodeModifyTimeReply(reply);
        EXPECT_EQ(c.resultCode, r.resultCode) << c.reply;
        EXPECT_EQ(c.newestMs, r.newestMs) << c.reply;
        EXPECT_TRUE(r.firstText) << c.reply;
        json_decref(reply);
    }
}

TEST(ReplyNumbers, ChangePageMembers) {
    struct Case {
        const char* reply;
        int32_t resultCode;
        std::optional<int32_t> rootActions;
        std::optional<int32_t> interval;
        std::optional<int64_t> sequence;
    };
    const Case cases[] = {
        {R"({"resultCode":0,"rootActions":3877,"interval":45,"sequence":"9223372036854775807"})", 0, 3877, 45,
         INT64_MAX},
        {R"({"resultCode":0,"rootActions":4294967297,"interval":45,"sequence":"18446744073709552116"})", 0,
         std::nullopt, std::nullopt, std::nullopt},
        {R"({"resultCode":0,"rootActions":1,"interval":4294967341,"sequence":"-9300000000000000000"})", 0, 1,
         std::nullopt, std::nullopt},
        {R"({"resultCode":-4294967284})", -1, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        json_t* reply = parse(c.reply);
        const ChangePageReply r = decodeChangePage(reply);
        EXPECT_EQ(c.resultCode, r.resultCode) << c.reply;
        EXPECT_EQ(c.rootActions, r.rootActions) << c.reply;
        EXPECT_EQ(c.interval, r.interval) << c.reply;
        EXPECT_EQ(c.sequence, r.sequence) << c.reply;
        json_decref(reply);
    }
}

// The last page of a whole-folder fetch whose cursor cannot be held leaves
// the folder's cursor where it was (it once read 2^64 + 500 as 500, a cursor
// far back).
TEST(ReplyNumbers, CursorBeyond64BitsLeavesTheFolderCursor) {
    Harness h;
    StorageHandlerTestAccess::serverSequence(*h.handler) = 77;
    StorageHandlerTestAccess::interval(*h.handler) = 20;
    bool result = false;
    json_t* reply = parse(
        R"({"resultCode":0,"sequence":"18446744073709552116","rootActions":3877,"interval":4294967341,"fileArr":[]})");
    StorageHandlerTestAccess::onGetAllTouchedItemsByFolderReply(*h.handler, reply, -1,
                                                                [&](bool ok) { result = ok; });
    json_decref(reply);
    EXPECT_TRUE(result);
    EXPECT_EQ(77, StorageHandlerTestAccess::serverSequence(*h.handler));
    EXPECT_EQ(20, StorageHandlerTestAccess::interval(*h.handler));
}

// An id path token beyond 64 bits names no folder: the item it is in is
// left out rather than hung below whatever id the token wraps or saturates to.
TEST(ReplyNumbers, IdPathTokenBeyond64BitsLeavesTheItemOut) {
    Harness h;
    for (const char* above : {"18446744073709552116", "9223372036854775808"}) {
        FileInfo item = serverItem(1002, "x.txt", TYPE_FILE);
        item.path = std::string("/1002/") + above + "/" + std::to_string(kRootId) + "/1/";
        EXPECT_FALSE(StorageHandlerTestAccess::acceptRemoteItem(*h.handler, item)) << above;
        EXPECT_EQ(-1, StorageHandlerTestAccess::unknownBelowFolder(*h.handler)) << above;
    }
    FileInfo edge = serverItem(INT64_MAX, "edge", TYPE_FOLDER);
    edge.path = "./Sync/edge";
    edge.l_status = SYNCED;
    h.db()->insertFile(kSyncId, edge);
    FileInfo below = serverItem(1003, "y.txt", TYPE_FILE, {INT64_MAX});
    EXPECT_TRUE(StorageHandlerTestAccess::acceptRemoteItem(*h.handler, below))
        << "the largest id itself is one";
    EXPECT_EQ("./Sync/edge/y.txt", below.path);
}

}  // namespace
