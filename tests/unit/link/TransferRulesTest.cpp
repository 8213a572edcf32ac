#include "link/TransferRules.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TransferRules, ServerCodesThatCollideWithLocalOutcomesAreMovedAway) {
    struct Case { TransferDirection direction; int32_t server; int32_t recorded; };
    const Case cases[] = {
        {TransferDirection::Download, 0, 100000},     // never taken for "file in place"
        {TransferDirection::Download, -1, 99999},     // never taken for "nothing to record"
        {TransferDirection::Download, 29, 100029},    // never a temp-file error
        {TransferDirection::Download, 1001, 101001},  // never a replacement retry
        {TransferDirection::Download, 4, 4},
        {TransferDirection::Download, 101, 101},
        {TransferDirection::Upload, 0, 100000},       // never taken for success
        {TransferDirection::Upload, -4, 99996},       // never a ruled-out name
        {TransferDirection::Upload, 29, 29},
        {TransferDirection::Upload, 143, 143},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalResult(c.direction, c.server), c.recorded) << c.server;
    }
}

TEST(TransferRules, DownloadAndUploadResultsMapToTheirRecords) {
    EXPECT_EQ(downloadRecordFor(-1), DownloadRecord::Nothing);
    EXPECT_EQ(downloadRecordFor(0), DownloadRecord::Downloaded);
    EXPECT_EQ(downloadRecordFor(29), DownloadRecord::TempFileError);
    EXPECT_EQ(downloadRecordFor(101), DownloadRecord::GoneOnServer);
    EXPECT_EQ(downloadRecordFor(1001), DownloadRecord::Retry);
    for (int32_t counted : {4, 141, 2404, 3028, 100000}) {
        EXPECT_EQ(downloadRecordFor(counted), DownloadRecord::Counted) << counted;
    }
    EXPECT_EQ(uploadRecordFor(-4), UploadRecord::RuledOut);
    EXPECT_EQ(uploadRecordFor(-1), UploadRecord::Nothing);
    EXPECT_EQ(uploadRecordFor(0), UploadRecord::Uploaded);
    EXPECT_EQ(uploadRecordFor(5), UploadRecord::NoRight);
    EXPECT_EQ(uploadRecordFor(21), UploadRecord::Rejected);
    EXPECT_EQ(uploadRecordFor(143), UploadRecord::TooBig);
    EXPECT_EQ(uploadRecordFor(7), UploadRecord::NoSpace);
    EXPECT_EQ(uploadRecordFor(328), UploadRecord::NoSpace);
    for (int32_t counted : {-3, -2, 117, 138, 207, 247, 100000}) {
        EXPECT_EQ(uploadRecordFor(counted), UploadRecord::Counted) << counted;
    }
}

TEST(TransferRules, PreUploadRefusalAlerts) {
    struct Case { int32_t code; bool newVersion; int32_t language; bool send; const char* text; const char* action; };
    const Case cases[] = {
        {138, false, 1, true, "'/s/a.txt'has been locked by someone else.Please unlock it if you want to go ahead.", ""},
        {138, false, 0, true, "文件'/s/a.txt'已经被锁定，如果想同步新版本，请先解锁。", ""},
        {7, false, 1, true, "You don't have enough space on cloud.", "stop"},
        {7, false, 0, true, "当前用户空间不足", "stop"},
        {328, false, 1, true, "The sharer don't have enough space for your files.Please contact him/her.", "stop"},
        {5, true, 1, true, "/s/a.txt: You don't have permission to upload a new version for it.", ""},
        {5, false, 1, true, "/s/a.txt: You don't have permission to upload files in this folder.", ""},
        {5, false, 0, true, "/s/a.txt: 您没有权限上传文件", ""},
        {117, false, 1, true, "/s/a.txt: Failed to upload this file, because the data is not complete.", ""},
        {143, false, 1, true, "/s/a.txt: This file is too big to upload.", ""},
        {143, false, 0, true, "/s/a.txt: 该文件超出规定的大小", ""},
        {150, false, 1, false, "", ""},
        {207, false, 1, false, "", ""},
        {247, false, 1, false, "", ""},
        {21, false, 1, false, "", ""},
    };
    for (const Case& c : cases) {
        TransferAlert a = preUploadRefusalAlert(c.code, c.newVersion, "/s/a.txt", c.language);
        EXPECT_EQ(a.send, c.send) << c.code;
        EXPECT_EQ(a.text, c.text) << c.code;
        EXPECT_EQ(a.action, c.action) << c.code;
    }
}

TEST(TransferRules, UploadRefusalAlertsCarryTheServersMessage) {
    struct Case { int32_t code; bool send; const char* text; const char* action; };
    const Case cases[] = {
        {5, true, "a.txtno right", ""},
        {7, true, "no right", "stop"},
        {328, true, "no right", "stop"},
        {138, true, "'/s/a.txt'has been locked by someone else.Please unlock it if you want to go ahead.", ""},
        {150, false, "", ""},
        {10004, false, "", ""},
        {99, false, "", ""},
    };
    for (const Case& c : cases) {
        TransferAlert a = uploadRefusalAlert(c.code, false, "/s/a.txt", "a.txt", "no right", 1);
        EXPECT_EQ(a.send, c.send) << c.code;
        EXPECT_EQ(a.text, c.text) << c.code;
        EXPECT_EQ(a.action, c.action) << c.code;
    }
}

TEST(TransferRules, DownloadAndBatchAlerts) {
    TransferAlert denied = downloadRefusalAlert(4, "/s/a.txt", 1);
    EXPECT_EQ(denied.text, "/s/a.txt: You don't have permission to download this file.");
    EXPECT_EQ(denied.action, "");
    EXPECT_EQ(downloadRefusalAlert(4, "/s/a.txt", 0).text, "/s/a.txt: 对不起，您没有下载该文件的权限。");
    EXPECT_EQ(downloadRefusalAlert(141, "/s/a.txt", 1).action, "stop");
    EXPECT_FALSE(downloadRefusalAlert(101, "/s/a.txt", 1).send);

    TransferAlert space = batchSpaceAlert(10485760, 1);
    EXPECT_EQ(space.action, "stop");
    EXPECT_EQ(space.text.rfind("You have approximately 10.00M size files need to upload,", 0), 0u) << space.text;
    EXPECT_NE(batchSpaceAlert(10485760, 0).text.find("10.00M"), std::string::npos);
}

TEST(TransferRules, ConflictCopyKeepsTheExtensionAfterTheStamp) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t when = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
    struct Case { const char* path; const char* copy; };
    const Case cases[] = {
        {"/s/report.txt", "/s/report (conflict 2026-01-01 010203).txt"},
        {"/s/archive.tar.gz", "/s/archive.tar (conflict 2026-01-01 010203).gz"},
        {"/s/Makefile", "/s/Makefile (conflict 2026-01-01 010203)"},
        {"/s/.profile", "/s/.profile (conflict 2026-01-01 010203)"},
        {"/s/v1.d/notes", "/s/v1.d/notes (conflict 2026-01-01 010203)"},
    };
    for (const Case& c : cases) EXPECT_EQ(conflictPath(c.path, when), c.copy);
}

TEST(TransferRules, SizesAgainstThePartSize) {
    const int64_t part = 16777216;
    EXPECT_FALSE(isBlockUpload(16777216, part));
    EXPECT_TRUE(isBlockUpload(16777217, part));
    EXPECT_FALSE(isBlockUpload(int64_t(5) << 30, -1));  // whole files only
    EXPECT_EQ(partLength(16777217, 0, part), 16777216);
    EXPECT_EQ(partLength(16777217, 16777216, part), 1);
    EXPECT_EQ(partLength(40000000, 0, -1), 40000000);

    EXPECT_EQ(preUploadTimeout(1000), 60);
    EXPECT_EQ(preUploadTimeout(int64_t(1) << 30), 60);
    EXPECT_EQ(preUploadTimeout(int64_t(3) << 29), 60);   // 1.5 GiB
    EXPECT_EQ(preUploadTimeout(int64_t(3) << 30), 180);  // 3 GiB
}

TEST(TransferRules, TheSeventhFailureInARowGivesUpAndEachFolderCountsItsOwn) {
    for (TransferDirection d : {TransferDirection::Download, TransferDirection::Upload}) {
        for (int i = 1; i <= 6; ++i) {
            EXPECT_FALSE(countFailure(d, 901, 5)) << i;
            EXPECT_EQ(failureCount(d, 901, 5), i);
        }
        EXPECT_EQ(failureCount(d, 902, 5), 0);  // the same row id in another folder
        EXPECT_TRUE(countFailure(d, 901, 5));
        EXPECT_EQ(failureCount(d, 901, 5), 0);
        EXPECT_FALSE(countFailure(d, 901, 5));
        EXPECT_EQ(failureCount(d, 901, 5), 1);
        dropFailures(d, 901, 5);
        EXPECT_EQ(failureCount(d, 901, 5), 0);
    }
}

TEST(TransferRules, ASpaceRefusalHoldsTheRowBackForAMinute) {
    const int64_t t = 1700000000;
    noteSpaceRefusal(903, 5, t);
    EXPECT_TRUE(spaceRefusalHolds(903, 5, t));
    EXPECT_TRUE(spaceRefusalHolds(903, 5, t + kSpaceRetrySeconds - 1));
    EXPECT_FALSE(spaceRefusalHolds(903, 6, t)) << "another row";
    EXPECT_FALSE(spaceRefusalHolds(904, 5, t)) << "the same row id in another folder";
    EXPECT_FALSE(spaceRefusalHolds(903, 5, t + kSpaceRetrySeconds));
    EXPECT_FALSE(spaceRefusalHolds(903, 5, t)) << "the wait is over once it has run out";
    // A clock set back does not make the wait longer.
    noteSpaceRefusal(903, 5, t);
    EXPECT_FALSE(spaceRefusalHolds(903, 5, t - 1));
    // A successful upload of the row, or a start of the folder, ends the wait.
    noteSpaceRefusal(903, 5, t);
    spaceFreedFor(903, 5);
    EXPECT_FALSE(spaceRefusalHolds(903, 5, t));
    noteSpaceRefusal(903, 5, t);
    noteSpaceRefusal(904, 5, t);
    forgetSpaceRefusals(903);
    EXPECT_FALSE(spaceRefusalHolds(903, 5, t));
    EXPECT_TRUE(spaceRefusalHolds(904, 5, t));
    forgetSpaceRefusals(904);
}

TEST(TransferRules, TheSpaceAlertIsToldOnceUntilAnUploadGoesThrough) {
    forgetSpaceRefusals(905);
    EXPECT_TRUE(claimSpaceAlert(905));
    EXPECT_FALSE(claimSpaceAlert(905));
    EXPECT_TRUE(claimSpaceAlert(906)) << "each folder is told for itself";
    spaceFreedFor(905, 1);
    EXPECT_TRUE(claimSpaceAlert(905));
    EXPECT_FALSE(claimSpaceAlert(905));
    forgetSpaceRefusals(905);
    EXPECT_TRUE(claimSpaceAlert(905));
    forgetSpaceRefusals(905);
    forgetSpaceRefusals(906);
}
