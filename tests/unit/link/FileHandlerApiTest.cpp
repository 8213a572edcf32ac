/*
 * Checks the JSON bodies built for the file routes and how replies become callback arguments, with
 * no network involved. Messages are compared as compact text; replies are parsed from literals and
 * handed to the mapping functions, whose callbacks hold the expectations. The JSON values are
 * reference counted: dump releases the message it prints, and the reply loops release what parse
 * returned.
 */
#include "link/FileHandlerApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Takes over the caller's reference, so v must not be used afterwards. A null message makes
// json_dumps return null, and the comparison then shows "(null)" instead of building a string from
// a null pointer.
std::string dump(json_t* v) {
    char* text = json_dumps(v, JSON_COMPACT);
    std::string out = text ? text : "(null)";
    std::free(text);
    json_decref(v);
    return out;
}

// Returns a new reference the caller must release, or null for malformed text. A typing error in a
// case's reply would therefore run as if the request had not been sent.
json_t* parse(const char* text) {
    json_error_t err;
    return json_loads(text, JSON_DECODE_ANY, &err);
}

FileInfo record(int64_t fileId, int64_t parentId, const std::string& name) {
    FileInfo f;
    f.fileId = fileId;
    f.parentId = parentId;
    f.fileName = name;
    return f;
}

}  // namespace

// Members in the routes' order, ids as decimal strings.
TEST(FileHandlerApi, RequestMessages) {
    const int64_t mixed[] = {0, 5, 0};
    const int64_t zeros[] = {0, 0};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: an id that passed through one
    // would come out ending in 992.
    const int64_t three[] = {9007199254740993LL, -1, 42};
    struct Case {
        const char* what;
        json_t* message;
        const char* expected;
    };
    const Case cases[] = {
        {"upload ids without the zeros", FileHandlerApi::uploadsCompletedMessage(mixed, 3), "{\"fileIds\":[\"5\"]}"},
        {"every id zero still sends an empty array", FileHandlerApi::uploadsCompletedMessage(zeros, 2),
         "{\"fileIds\":[]}"},
        {"large and negative ids in order", FileHandlerApi::uploadsCompletedMessage(three, 3),
         "{\"fileIds\":[\"9007199254740993\",\"-1\",\"42\"]}"},
        {"createDir", FileHandlerApi::createDirMessage(record(-1, 77, "新建 folder")),
         "{\"dirName\":\"新建 folder\",\"destDir\":\"77\",\"dontNotify\":true}"},
        {"deleteByIds", FileHandlerApi::deleteByIdsMessage(123456789012LL), "{\"fidArr\":[\"123456789012\"]}"},
        {"rename", FileHandlerApi::renameMessage(record(12, 3, "b \"q\".txt")),
         "{\"fid\":\"12\",\"newName\":\"b \\\"q\\\".txt\"}"},
        {"move", FileHandlerApi::moveMessage(record(12, 30, "x")), "{\"fid\":\"12\",\"destDirId\":\"30\"}"},
    };
    // The messages were built with the table, and dump frees them, so each can be printed just
    // once.
    for (const Case& c : cases) EXPECT_EQ(c.expected, dump(c.message)) << c.what;
}

TEST(FileHandlerApi, CreateDirReplies) {
    struct Case {
        const char* what;
        const char* reply;  // nullptr: the request could not be sent
        int32_t code;
        int64_t id;
        int64_t itemFileId;
    };
    // An id is reported only with code 0: resultCode 12 with did "7" gives 12 and -1, while 10004
    // with did "88" becomes 0 and 88.
    const Case cases[] = {
        {"10004 with did counts as success with did", "{\"resultCode\":10004,\"did\":\"88\"}", 0, 88, -1},
        {"0 without did takes the item's id", "{\"resultCode\":0,\"fileInfo\":{\"fileId\":\"91\",\"type\":2,\"actions\":1}}",
         0, 91, 91},
        {"did wins over the item", "{\"resultCode\":0,\"did\":\"7\",\"fileInfo\":{\"fileId\":\"91\"}}", 0, 7, 91},
        {"refusal keeps its code", "{\"resultCode\":12,\"did\":\"7\"}", 12, -1, -1},
        {"time-out", "{\"resultCode\":-2}", -2, -1, -1},
        {"missing code", "{}", -1, -1, -1},
        {"not sent", nullptr, -1, -1, -1},
    };
    for (const Case& c : cases) {
        json_t* reply = c.reply ? parse(c.reply) : nullptr;
        // The expectations sit inside the callback and would pass unnoticed if it never ran; the
        // count rules that out.
        int calls = 0;
        FileHandlerApi::mapCreateDirReply(reply, [&](int32_t code, int64_t id, const FileInfo& item) {
            ++calls;
            EXPECT_EQ(c.code, code) << c.what;
            EXPECT_EQ(c.id, id) << c.what;
            EXPECT_EQ(c.itemFileId, item.fileId) << c.what;
        });
        EXPECT_EQ(1, calls) << c.what;
        json_decref(reply);
    }
}

TEST(FileHandlerApi, ResultCodeReplies) {
    struct Case {
        const char* what;
        const char* route;
        const char* reply;
        // A null reply gives no callback here, unlike createDir, which then reports -1. The code
        // of such a row is not compared.
        int calls;
        int32_t code;
    };
    const Case cases[] = {
        {"delete success", FileHandlerApi::kDeleteByIdsRoute, "{\"resultCode\":0}", 1, 0},
        {"delete refused", FileHandlerApi::kDeleteByIdsRoute, "{\"resultCode\":330}", 1, 330},
        {"rename without code", FileHandlerApi::kRenameRoute, "{\"ok\":true}", 1, -1},
        {"rename code of the wrong type", FileHandlerApi::kRenameRoute, "{\"resultCode\":\"0\"}", 1, -1},
        {"move time-out", FileHandlerApi::kMoveRoute, "{\"resultCode\":-2}", 1, -2},
        {"move not sent", FileHandlerApi::kMoveRoute, nullptr, 0, 0},
        {"rename not sent", FileHandlerApi::kRenameRoute, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        json_t* reply = c.reply ? parse(c.reply) : nullptr;
        int calls = 0;
        FileHandlerApi::mapResultReply(c.route, reply, [&](int32_t code) {
            ++calls;
            EXPECT_EQ(c.code, code) << c.what;
        });
        EXPECT_EQ(c.calls, calls) << c.what;
        json_decref(reply);
    }
}
