// Reply members of the file routes that hold a number their member cannot
// hold are taken as absent: a result code of 2^32 is no success.

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "link/FileHandlerApi.h"
#include "../support/CapturedLog.h"

namespace {


// Hands the caller a new reference to release with json_decref. A parse failure is only recorded,
// so the test goes on with null.
json_t* parse(const std::string& text) {
    json_error_t err;
    json_t* value = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(value, nullptr) << text;
    return value;
}

TEST(ReplyNumbers, ResultCodeBeyond32BitsIsNone) {
    struct Case {
        const char* reply;
        int32_t code;
    };
    // Cut to 32 bits, the first and third codes would become 0, a success, and the second 12; -1
    // stands for no usable code. The last two rows are the int32_t limits, which must pass
    // unchanged.
    const Case cases[] = {
        {R"({"resultCode":4294967296})", -1},
        {R"({"resultCode":4294967308})", -1},
        {R"({"resultCode":-4294967296})", -1},
        {R"({"resultCode":2147483647})", 2147483647},
        {R"({"resultCode":-2147483648})", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        json_t* reply = parse(c.reply);
        EXPECT_EQ(c.code, FileHandlerApi::resultCodeOf(reply)) << c.reply;
        // No row expects 12345, so a callback that never runs fails the comparison below.
        int32_t seen = 12345;
        captureStdout();
        FileHandlerApi::mapResultReply(FileHandlerApi::kRenameRoute, reply, [&](int32_t code) { seen = code; });
        capturedStdout();
        EXPECT_EQ(c.code, seen) << c.reply;
        json_decref(reply);
    }
}

TEST(ReplyNumbers, CreatedFolderIdBeyond64BitsIsNone) {
    struct Case {
        const char* reply;
        int32_t code;
        int64_t newId;
    };
    // The first two ids are 2^64 + 500, written as strings because jansson rejects integers that
    // large. With such a did, fileInfo's fileId is used if present, otherwise -1. A result code
    // out of range leaves the id at -1, even though "5" would fit.
    const Case cases[] = {
        {R"({"resultCode":0,"did":"18446744073709552116","fileInfo":{"fileId":"77"}})", 0, 77},
        {R"({"resultCode":0,"did":"18446744073709552116"})", 0, -1},
        {R"({"resultCode":4294967296,"did":"5"})", -1, -1},
        {R"({"resultCode":0,"did":"9223372036854775807"})", 0, INT64_MAX},
    };
    for (const Case& c : cases) {
        json_t* reply = parse(c.reply);
        int32_t code = 12345;
        int64_t newId = 12345;
        captureStdout();
        FileHandlerApi::mapCreateDirReply(reply, [&](int32_t rc, int64_t id, const FileInfo&) {
            code = rc;
            newId = id;
        });
        capturedStdout();
        EXPECT_EQ(c.code, code) << c.reply;
        EXPECT_EQ(c.newId, newId) << c.reply;
        json_decref(reply);
    }
}

}  // namespace
