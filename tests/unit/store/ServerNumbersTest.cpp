// Numbers of a server item that its members cannot hold: none may wrap into
// another value (2^32 + 1 read as the see right) or overflow on the way in
// (a creation time in seconds turned into milliseconds).

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "store/FileInfo.h"
#include "../support/CapturedLog.h"

namespace {


json_t* parse(const std::string& text) {
    json_error_t err;
    json_t* value = json_loads(text.c_str(), JSON_ALLOW_NUL, &err);
    EXPECT_NE(value, nullptr) << text << ": " << err.text;
    return value;
}

FileInfo construct(const std::string& text) {
    json_t* item = parse(text);
    captureStdout();
    FileInfo info(item);
    capturedStdout();
    json_decref(item);
    return info;
}

// Each item holds one member out of range, then the member read last: the
// member keeps its default and the reading goes on.
struct OutOfRange {
    const char* member;
    const char* json;
};

const OutOfRange kOutOfRange[] = {
    {"fileId", R"({"fileId":"18446744073709552116","lockedByUserName":"ann"})"},
    {"parentId", R"({"parentId":"-9300000000000000000","lockedByUserName":"ann"})"},
    {"lockedByUser", R"({"lockedByUser":"99999999999999999999","lockedByUserName":"ann"})"},
    {"type", R"({"type":4294967297,"lockedByUserName":"ann"})"},
    {"currentVersion", R"({"currentVersion":2147483648,"lockedByUserName":"ann"})"},
    {"latestVer", R"({"latestVer":-2147483649,"lockedByUserName":"ann"})"},
    {"status", R"({"status":4294967298,"lockedByUserName":"ann"})"},
    {"actions", R"({"actions":4294967297,"lockedByUserName":"ann"})"},
    {"ctime", R"({"ctime":9300000000000000,"lockedByUserName":"ann"})"},
    {"ctime", R"({"ctime":-9223372036854776,"lockedByUserName":"ann"})"},
    {"fileSize", R"({"fileSize":-1e300,"lockedByUserName":"ann"})"},
    {"currentVersionSize", R"({"currentVersionSize":1e300,"lockedByUserName":"ann"})"},
};

TEST(ServerNumbers, OutOfRangeMemberOfAReplyIsTakenAsAbsent) {
    for (const OutOfRange& c : kOutOfRange) {
        const FileInfo f = construct(c.json);
        const FileInfo defaults = construct("{}");
        EXPECT_EQ("ann", f.lockUserName) << c.json;
        EXPECT_EQ(defaults.fileId, f.fileId) << c.json;
        EXPECT_EQ(defaults.parentId, f.parentId) << c.json;
        EXPECT_EQ(defaults.lockUser, f.lockUser) << c.json;
        EXPECT_EQ(defaults.type, f.type) << c.json;
        EXPECT_EQ(defaults.currentVersion, f.currentVersion) << c.json;
        EXPECT_EQ(defaults.latestVersion, f.latestVersion) << c.json;
        EXPECT_EQ(defaults.r_status, f.r_status) << c.json;
        EXPECT_EQ(defaults.ctime, f.ctime) << c.json;
        EXPECT_EQ(defaults.fileSize, f.fileSize) << c.json;
        EXPECT_EQ(defaults.currentVersionSize, f.currentVersionSize) << c.json;
        EXPECT_EQ(NO_PERMISSION, f.l_status) << c.json << ": no right was read";
    }
}

TEST(ServerNumbers, EndsOfTheRangesAreRead) {
    const FileInfo f = construct(
        R"({"fileId":"9223372036854775807","parentId":"-9223372036854775808","type":2,)"
        R"("currentVersion":2147483647,"latestVer":-2147483648,"actions":1,"ctime":9223372036854775,)"
        R"("fileSize":9223372036854775807})");
    EXPECT_EQ(INT64_MAX, f.fileId);
    EXPECT_EQ(INT64_MIN, f.parentId);
    EXPECT_EQ(INT32_MAX, f.currentVersion);
    EXPECT_EQ(INT32_MIN, f.latestVersion);
    EXPECT_EQ(9223372036854775000LL, f.ctime);
    EXPECT_EQ(INT64_MAX, f.fileSize);
    EXPECT_EQ(NOT_DOWNLOADED, f.l_status);
    EXPECT_EQ(-9223372036854775000LL, construct(R"({"ctime":-9223372036854775})").ctime);
}

// A change page takes an item whole or not at all: the member that cannot be
// held is named, so the item can be left out with a line that says why.
TEST(ServerNumbers, PageItemWithAMemberItCannotHoldIsRefusedWhole) {
    std::vector<OutOfRange> cases(std::begin(kOutOfRange), std::end(kOutOfRange));
    cases.push_back({"fileName", R"({"fileName":"a\u0000b","lockedByUserName":"ann"})"});
    cases.push_back({"path", R"({"path":"/5/\u0000/","lockedByUserName":"ann"})"});
    cases.push_back({"lockedByUserName", R"({"lockedByUserName":"\u0000"})"});
    cases.push_back({"actions", R"({"fileId":"9","actions":-4294967295,"ctime":9300000000000000})"});
    for (const OutOfRange& c : cases) {
        json_t* item = parse(c.json);
        FileInfo f;
        std::string member = "stale";
        captureStdout();
        EXPECT_FALSE(FileInfo::readServerItem(item, f, member)) << c.json;
        capturedStdout();
        EXPECT_EQ(c.member, member) << c.json;
        json_decref(item);
    }
}

TEST(ServerNumbers, ReadablePageItemReadsAsTheReplyFormDoes) {
    const char* texts[] = {
        R"({"fileId":"1002","fileName":"x.txt","parentId":"1001","path":"/1002/1001/500/1/","type":1,)"
        R"("currentVersion":3,"latestVer":4,"status":0,"actions":3877,"fileSize":11,"ctime":1700000000,)"
        R"("lockedByUser":"77","lockedByUserName":"ann"})",
        // Another type stops the reading, as in the reply form; that is no refusal.
        R"({"fileId":"1003","fileName":5,"ctime":9300000000000000})",
        R"({"fileId":"1004","actions":1.5})",
        "{}",
    };
    for (const char* text : texts) {
        json_t* item = parse(text);
        FileInfo f;
        std::string member = "stale";
        captureStdout();
        EXPECT_TRUE(FileInfo::readServerItem(item, f, member)) << text;
        FileInfo expected(item);
        capturedStdout();
        EXPECT_EQ("", member) << text;
        EXPECT_EQ(expected.toJson(), f.toJson()) << text;
        EXPECT_EQ(expected.ctime, f.ctime) << text;
        EXPECT_EQ(expected.lockUser, f.lockUser) << text;
        EXPECT_EQ(expected.lockUserName, f.lockUserName) << text;
        json_decref(item);
    }
}

}  // namespace
