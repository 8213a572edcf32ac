// Transfer replies whose "code" or "version" lies beyond 32 bits: the member
// is taken as absent, never as the code or version it wraps to.

#include "TransferFixture.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
#include "link/TransferRules.h"

TEST_F(TransferTest, UploadVersionBeyond32BitsIsNoVersion) {
    FileInfo row = localFile("v.txt", "content");
    script("{\"target\":\"http:/file/upload.do\",\"body\":{\"success\":true,\"fileId\":\"4242\",\"version\":4294967297}}");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    ASSERT_EQ(owner->records.uploaded.size(), 1u);
    EXPECT_EQ(owner->records.uploaded[0].fileId, 4242);
    EXPECT_EQ(owner->records.uploaded[0].currentVersion, 0) << "2^32 + 1 once read as version 1";
    EXPECT_EQ(owner->records.uploaded[0].latestVersion, 0);
}

// A number no parser's integer holds makes only that member absent, not the
// whole reply unreadable: the upload went up and is recorded.
TEST_F(TransferTest, UploadVersionBeyond64BitsIsNoVersion) {
    FileInfo row = localFile("w.txt", "content");
    script("{\"target\":\"http:/file/upload.do\",\"body\":"
           "\"{\\\"success\\\":true,\\\"fileId\\\":\\\"4243\\\",\\\"version\\\":99999999999999999999}\"}");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    ASSERT_EQ(owner->records.uploaded.size(), 1u);
    EXPECT_EQ(owner->records.uploaded[0].fileId, 4243);
    EXPECT_EQ(owner->records.uploaded[0].currentVersion, 0);
}

// 2^32 + 7 once read as 7 (no space: a counted failure and an alert); as a
// refusal without a code it is neither.
TEST_F(TransferTest, PreUploadRefusalCodeBeyond32BitsIsNoCode) {
    FileInfo row = localFile("p.txt", "content");
    script("{\"target\":\"http:/file/filePreUpload.do\",\"body\":{\"success\":false,\"code\":4294967303}}");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), row.id), 0);
    EXPECT_EQ(owner->records.statusById.count(row.id), 0u);
}

// 2^32 + 101 once read as 101: the file recorded as gone on the server.
TEST_F(TransferTest, DownloadRefusalCodeBeyond32BitsIsNoCode) {
    FileInfo row = serverText("d.txt", "x");
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"body\":{\"success\":false,\"code\":4294967397}}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(owner->records.statusById.count(row.id), 0u);
    EXPECT_EQ(owner->records.statusByFileId.count(row.fileId), 0u);
}
