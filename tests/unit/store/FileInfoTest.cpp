/*
 * Checks the record of one file or folder: its defaults, how it is read from a server item in
 * JSON, how it is written back as text, and how it copies. Reading applies a rights check at the
 * end that sets the local status, so most read cases look at type, actions and status together.
 * The read and write forms carry different fields, and the round trip test pins down which ones
 * are lost. Tests that need the log read it through captured standard output.
 */
#include "store/FileInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/Settings.h"
#include "../support/CapturedLog.h"

namespace {


// Reads one server item given as JSON text, with its log lines.
FileInfo readItem(const std::string& text, std::string* log = nullptr) {
    json_error_t err;
    json_t* item = json_loads(text.c_str(), 0, &err);
    EXPECT_NE(item, nullptr) << text;
    // The capture has to start before the constructor runs, because the constructor itself prints
    // the log lines.
    captureStdout();
    FileInfo info(item);
    std::string out = capturedStdout();
    if (log) *log = out;
    // The item is released before the caller looks at the record, so the record must hold its own
    // copies of the texts.
    json_decref(item);
    return info;
}

// An id of -1 means not known yet, while lockUser uses 0 for no holder. A new record starts as
// NOT_DOWNLOADED, and readers of partial items rely on these values for the keys they did not get.
TEST(FileInfo, DefaultsOfEveryField) {
    FileInfo f;
    EXPECT_EQ(f.syncId, -1);
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.fileId, -1);
    EXPECT_EQ(f.ownerId, -1);
    EXPECT_EQ(f.creatorId, -1);
    EXPECT_EQ(f.l_status, NOT_DOWNLOADED);
    EXPECT_EQ(f.r_status, 0);
    EXPECT_EQ(f.parentId, -1);
    EXPECT_EQ(f.mark, 1);
    EXPECT_EQ(f.batchId, 0);
    EXPECT_EQ(f.lockUser, 0);
    EXPECT_STREQ(f.digest, "");
}

// The right that counts depends on the type: a folder needs 1 to be seen, a file needs 32 to be
// downloaded. A file with actions 1 is therefore refused although a folder with the same value
// passes. The log shows ctime after its conversion, so 1 appears as 1000.
TEST(FileInfo, ReadFormRightsCheckAndLogLine) {
    struct Case {
        const char* what;
        const char* json;
        int32_t l_status;
        const char* log;
    };
    const Case cases[] = {
        {"empty object counts as a folder without the see right", "{}", NO_PERMISSION,
         "fileSize:0, actions:0, cTime:0\nnot allowed to see this folder\n"},
        {"folder with the see right", R"({"type":2,"actions":1})", NOT_DOWNLOADED,
         "fileSize:0, actions:1, cTime:0\n"},
        {"file without the download right", R"({"type":1,"actions":1})", NO_PERMISSION,
         "fileSize:0, actions:1, cTime:0\nnot allowed to download this file\n"},
        {"file with the download right", R"({"type":1,"actions":32,"fileSize":5368709120,"ctime":1})",
         NOT_DOWNLOADED, "fileSize:5368709120, actions:32, cTime:1000\n"},
    };
    for (const Case& c : cases) {
        std::string log;
        FileInfo f = readItem(c.json, &log);
        EXPECT_EQ(f.l_status, c.l_status) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
    }
}

TEST(FileInfo, ReadFormTakesEveryKeyItKnows) {
    FileInfo f = readItem(R"({"fileId":"9007199254740993","ownerId":"-5","creatorId":"6",
        "fileName":"报告 1.txt","parentId":"8","path":"/9007199254740993/8/","type":1,
        "currentVersion":3,"latestVer":4,"status":2,"actions":2085,"fileSize":11,
        "currentVersionSize":12,"ctime":1700000000,"lockedByUser":"77","lockedByUserName":"ann",
        "fileType":9,"mTime":5,"digest":"00","batchId":"3","mark":0,"id":"4","syncId":2})");
    // This id is 2^53 + 1, which a double cannot hold, so it survives only if the text is read as
    // an integer all the way.
    EXPECT_EQ(f.fileId, 9007199254740993LL);
    EXPECT_EQ(f.ownerId, -5);
    EXPECT_EQ(f.creatorId, 6);
    EXPECT_EQ(f.fileName, "报告 1.txt");
    EXPECT_EQ(f.parentId, 8);
    EXPECT_EQ(f.path, "/9007199254740993/8/");
    EXPECT_EQ(f.type, TYPE_FILE);
    EXPECT_EQ(f.currentVersion, 3);
    EXPECT_EQ(f.latestVersion, 4);
    EXPECT_EQ(f.r_status, REMOTE_DELETED);
    EXPECT_EQ(f.actions, 2085);
    EXPECT_EQ(f.fileSize, 11);
    EXPECT_EQ(f.currentVersionSize, 12);
    // The server's ctime is in seconds and the record keeps milliseconds, hence the factor of
    // 1000.
    EXPECT_EQ(f.ctime, 1700000000000LL);
    EXPECT_EQ(f.lockUser, 77);
    EXPECT_EQ(f.lockUserName, "ann");
    EXPECT_EQ(f.l_status, NOT_DOWNLOADED);
    // Keys the read form does not take.
    EXPECT_EQ(f.fileType, 0);
    EXPECT_EQ(f.mTime, 0);
    EXPECT_STREQ(f.digest, "");
    EXPECT_EQ(f.batchId, 0);
    EXPECT_EQ(f.mark, 1);
    EXPECT_EQ(f.id, -1);
    EXPECT_EQ(f.syncId, -1);
}

// Ids arrive as text and are read like decimalValue does: blanks and a sign are accepted, reading
// stops at the first other character, and text without digits gives 0. An absent key differs from
// an empty one: fileId stays -1 in the first case and becomes 0 in the second.
TEST(FileInfo, DecimalTextOfIds) {
    struct Case {
        const char* what;
        const char* json;
        int64_t fileId;
        int64_t lockUser;
    };
    const Case cases[] = {
        {"absent keys keep the defaults", "{}", -1, 0},
        {"digits then letters", R"({"fileId":"123abc"})", 123, 0},
        {"empty text", R"({"fileId":""})", 0, 0},
        {"leading blanks and a sign", R"({"fileId":"  -42"})", -42, 0},
        {"no digits", R"({"fileId":"x1"})", 0, 0},
        {"lock holder 0", R"({"lockedByUser":"0"})", -1, 0},
        {"lock holder", R"({"lockedByUser":"12"})", -1, 12},
    };
    for (const Case& c : cases) {
        FileInfo f = readItem(c.json);
        EXPECT_EQ(f.fileId, c.fileId) << c.what;
        EXPECT_EQ(f.lockUser, c.lockUser) << c.what;
    }
}

// A key of another JSON type ends the reading there: the keys before it in
// the read order are taken, those after it keep their defaults.
TEST(FileInfo, PartialReadStopsAtAKeyOfAnotherType) {
    // The keys are read in a fixed order here: fileId, fileName, type, actions, ctime. The rights
    // check runs even after a broken read, on whatever was taken. With a numeric fileId, type and
    // actions both stay 0, which the check treats as a folder that may not be seen, so the status
    // is NO_PERMISSION; with a null ctime the rights are already in place and the status is
    // NOT_DOWNLOADED.
    struct Case {
        const char* what;
        const char* json;
        int64_t fileId;
        std::string fileName;
        int32_t type;
        int32_t actions;
        int64_t ctime;
        int32_t l_status;
    };
    const Case cases[] = {
        {"well-typed", R"({"fileId":"1","fileName":"a","type":1,"actions":32,"ctime":2})", 1, "a", 1, 32, 2000,
         NOT_DOWNLOADED},
        {"numeric fileId stops at once", R"({"fileId":1,"fileName":"a","type":1,"actions":32,"ctime":2})", -1, "", 0, 0,
         0, NO_PERMISSION},
        {"text type stops after the name", R"({"fileId":"1","fileName":"a","type":"1","actions":32,"ctime":2})", 1, "a",
         0, 0, 0, NO_PERMISSION},
        {"real number for actions", R"({"fileId":"1","fileName":"a","type":1,"actions":32.0,"ctime":2})", 1, "a", 1, 0,
         0, NO_PERMISSION},
        {"null ctime", R"({"fileId":"1","fileName":"a","type":2,"actions":1,"ctime":null})", 1, "a", 2, 1, 0,
         NOT_DOWNLOADED},
    };
    for (const Case& c : cases) {
        FileInfo f = readItem(c.json);
        EXPECT_EQ(f.fileId, c.fileId) << c.what;
        EXPECT_EQ(f.fileName, c.fileName) << c.what;
        EXPECT_EQ(f.type, c.type) << c.what;
        EXPECT_EQ(f.actions, c.actions) << c.what;
        EXPECT_EQ(f.ctime, c.ctime) << c.what;
        EXPECT_EQ(f.l_status, c.l_status) << c.what;
    }
}

TEST(FileInfo, NullItemGivesTheDefaultsAfterTheRightsCheck) {
    captureStdout();
    FileInfo f(static_cast<const json_t*>(nullptr));
    // Reading the capture ends it; the log text itself is of no interest here.
    capturedStdout();
    EXPECT_EQ(f.fileId, -1);
    // Type and actions are both 0 without an item, so the check for the see right fails just as it
    // does for an empty object.
    EXPECT_EQ(f.l_status, NO_PERMISSION);
}

TEST(FileInfo, WriteFormText) {
    FileInfo f;
    f.fileId = 42;
    f.ownerId = 7;
    f.creatorId = 8;
    f.fileName = "文档";
    f.path = "./Docs";
    f.type = TYPE_FOLDER;
    f.fileType = 3;
    f.currentVersion = 1;
    f.latestVersion = 2;
    f.actions = 0x7ff;
    f.fileSize = 5368709120LL;
    f.currentVersionSize = 9;
    f.ctime = 5000;
    f.lockUser = 4;
    f.l_status = SYNCED;
    // The text is compared whole, so key order and spacing count as well. Ids are written as
    // quoted decimals and sizes as plain numbers, 0x7ff comes out as 2047, and the parent nobody
    // set as "-1". The ctime, lock holder and local status set above do not appear.
    EXPECT_EQ(f.toJson(),
              R"({"fileId": "42", "ownerId": "7", "creatorId": "8", "fileName": "文档", "parentId": "-1", )"
              R"("path": "./Docs", "type": 2, "fileType": 3, "currentVersion": 1, "latestVer": 2, "status": 0, )"
              R"("actions": 2047, "fileSize": 5368709120, "currentVersionSize": 9})");
}

TEST(FileInfo, WriteFormReadsBackWithoutTheFieldsItDoesNotCarry) {
    // The arguments are type, owner, name, local status, parent, path and size; the 99 ends up in
    // currentVersionSize.
    FileInfo f(TYPE_FILE, 5, "a \"quoted\" name\\.txt", NOT_UPLOADED, 11, "./Docs/a.txt", 99);
    f.fileId = 1234567890123LL;
    f.latestVersion = 3;
    // The download right matters for the last expectation: without it the read form would set
    // NO_PERMISSION.
    f.actions = RIGHT_DOWNLOAD | RIGHT_RENAME;
    f.ctime = 7000;
    f.lockUser = 2;
    f.lockUserName = "bob";
    FileInfo back = readItem(f.toJson());
    EXPECT_EQ(back.fileId, f.fileId);
    EXPECT_EQ(back.ownerId, 5);
    EXPECT_EQ(back.creatorId, userId);
    EXPECT_EQ(back.fileName, f.fileName);
    EXPECT_EQ(back.parentId, 11);
    EXPECT_EQ(back.path, f.path);
    EXPECT_EQ(back.type, TYPE_FILE);
    EXPECT_EQ(back.latestVersion, 3);
    EXPECT_EQ(back.actions, f.actions);
    EXPECT_EQ(back.currentVersionSize, 99);
    EXPECT_EQ(back.ctime, 0);
    EXPECT_EQ(back.lockUser, 0);
    EXPECT_EQ(back.lockUserName, "");
    EXPECT_EQ(back.l_status, NOT_DOWNLOADED) << "the read form's rights check, not NOT_UPLOADED";
}

TEST(FileInfo, NewLocalItemTakesTheCreatorFromTheSettings) {
    int64_t saved = userId;
    userId = 31;
    FileInfo f(TYPE_FOLDER, 5, "new", NOT_UPLOADED, 11, "./Docs/new", 0);
    // The global is put back before the checks, so a failing one cannot leak 31 into other tests,
    // and the record must have copied the value when it was built.
    userId = saved;
    EXPECT_EQ(f.creatorId, 31);
    EXPECT_EQ(f.fileId, -1);
    EXPECT_EQ(f.type, TYPE_FOLDER);
    EXPECT_EQ(f.l_status, NOT_UPLOADED);
    EXPECT_EQ(f.parentId, 11);
    EXPECT_EQ(f.path, "./Docs/new");
    EXPECT_EQ(f.currentVersion, 0);
    EXPECT_EQ(f.latestVersion, 0);
    EXPECT_EQ(f.mark, 1);
}

TEST(FileInfo, CopyKeepsTheWholeDigest) {
    FileInfo f;
    // The digest is a fixed array inside the record. It needs room for 32 digits and the
    // terminator, since snprintf would cut a longer text and the comparison below would fail.
    std::snprintf(f.digest, sizeof f.digest, "%s", "0123456789abcdef0123456789abcdef");
    FileInfo g = f;
    FileInfo h;
    h = g;
    EXPECT_STREQ(h.digest, "0123456789abcdef0123456789abcdef");
}

TEST(FileInfo, NameThatIsNotUtf8EndsTheProcessWith6) {
    FileInfo f;
    // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot be written as JSON.
    f.fileName = "bad\xff";
    EXPECT_EXIT(f.toJson(), testing::ExitedWithCode(6), "");
}

TEST(FileInfo, DecimalStrings) {
    EXPECT_EQ(toDecimalString(-1), "-1");
    EXPECT_EQ(toDecimalString(0), "0");
    // The smallest value has no positive counterpart in 64 bits, so a conversion that negates
    // first would overflow.
    EXPECT_EQ(toDecimalString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    // This value is above the signed maximum, which is why the unsigned form has a function of its
    // own.
    EXPECT_EQ(toUnsignedDecimalString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

}  // namespace
