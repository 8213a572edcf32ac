#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "TransferFixture.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
#include "link/TransferFiles.h"
#include "platform/Log.h"

namespace {

std::string query(json_t* request, const char* key) {
    return Peers::text(json_object_get(request, "query"), key);
}

// Everything the process writes to its standard streams while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(const std::string& file) : path(file) {
        flushLogs();
        savedOut = dup(1);
        savedErr = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedOutput() { restore(); }
    void restore() {
        if (savedOut < 0) return;
        flushLogs();
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        savedOut = savedErr = -1;
    }

private:
    std::string path;
    int savedOut = -1;
    int savedErr = -1;
};

}  // namespace

TEST_F(TransferTest, BatchTokensComeFirstAndAloneWhenThreeOrMoreWait) {
    owner->records.bytesToUpload = 4096;
    FileInfo a = localFile("a.txt", "aaa", 1), b = localFile("b.txt", "bbb", 2), c = localFile("c.txt", "ccc", 3);
    a.batchId = b.batchId = folderId;
    c.batchId = 0;
    for (FileInfo* r : {&a, &b, &c}) queue(new FileUploader(owner.get(), *r, owner->queue.multiHandle));
    runBatch();
    auto all = requests("/file/");
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(Peers::text(all[0], "path"), "/file/batchUploadCheck.do");
    EXPECT_EQ(query(all[0], "folderId"), std::to_string(folderId));
    EXPECT_EQ(query(all[0], "folderSize"), "4096");
    std::string token;
    ASSERT_TRUE(owner->queue.getUploadToken(folderId, token));
    int instant = 0, ordinary = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        std::string path = Peers::text(all[i], "path");
        if (path == "/file/isFileCanSecUpload.do") {
            ++instant;
            EXPECT_EQ(query(all[i], "uploadToken"), token);
            EXPECT_EQ(json_object_get(json_object_get(all[i], "query"), "folderId"), nullptr);
        }
        if (path == "/file/filePreUpload.do") ++ordinary;
        if (path == "/file/upload.do") {
            json_t* form = json_object_get(all[i], "form");
            bool batched = Peers::text(form, "fileName") != "c.txt";
            EXPECT_EQ(Peers::text(form, "uploadToken"), batched ? token : "");
        }
    }
    EXPECT_EQ(instant, 2);
    EXPECT_EQ(ordinary, 1);
    ASSERT_EQ(owner->records.uploaded.size(), 3u);
    // The completed uploads, in completion order, announced once.
    ASSERT_EQ(owner->announcer.messages.size(), 1u);
    std::vector<int64_t> ids;
    for (const FileInfo& r : owner->records.uploaded) ids.push_back(r.fileId);
    EXPECT_EQ(owner->announcer.messages[0], ids);
}

TEST_F(TransferTest, TwoWaitingUploadsNeedNoToken) {
    FileInfo a = localFile("a.txt", "aaa", 1), b = localFile("b.txt", "bbb", 2);
    a.batchId = b.batchId = folderId;
    for (FileInfo* r : {&a, &b}) queue(new FileUploader(owner.get(), *r, owner->queue.multiHandle));
    runBatch();
    EXPECT_TRUE(requests("/file/batchUploadCheck.do").empty());
    EXPECT_EQ(requests("/file/filePreUpload.do").size(), 2u);
}

TEST_F(TransferTest, BatchCheckRefusedForSpaceAlertsWithThePendingSize) {
    owner->records.bytesToUpload = 10485760;
    script("{\"target\":\"http:/file/batchUploadCheck.do\",\"body\":{\"success\":false,\"code\":7}}");
    for (int64_t id = 1; id <= 3; ++id) {
        FileInfo r = localFile("f" + std::to_string(id) + ".txt", "x", id);
        r.batchId = folderId;
        queue(new FileUploader(owner.get(), r, owner->queue.multiHandle));
    }
    runBatch();
    auto sent = alerts(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].first.find("approximately 10.00M size"), std::string::npos);
    EXPECT_EQ(sent[0].second, "stop");
    // Without a token the uploads take the ordinary way.
    EXPECT_EQ(requests("/file/filePreUpload.do").size(), 3u);
    EXPECT_EQ(owner->records.uploaded.size(), 3u);
}

TEST_F(TransferTest, AtMostSixTransfersRunAtOnce) {
    std::vector<FileInfo> rows;
    for (int64_t id = 1; id <= 10; ++id) rows.push_back(serverText("d" + std::to_string(id) + ".txt", "content", id));
    script("{\"target\":\"http:/download\",\"noAnswer\":true,\"times\":6}");
    for (const FileInfo& r : rows) queue(new HTTPDownloader(owner.get(), r, owner->queue.multiHandle));
    std::thread batch([this] { runBatch(); });
    // Six bodies hang; none of them can end, so no seventh may start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requests("/download/").size() < 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(requests("/download/").size(), 6u);
    EXPECT_EQ(requests("/keldepot/getOriginFileUrl.do").size(), 6u);
    peers->callText("release");
    batch.join();
    // The four that waited ran after the cut ones (which libcurl may retry).
    int placed = 0;
    for (const FileInfo& r : rows) placed += pathExists(root + r.path.substr(1));
    EXPECT_GE(placed, 4);
    EXPECT_EQ(owner->queue.pendingCount(), 0u);
}

TEST_F(TransferTest, ARowQueuedTwiceIsDownloadedOnce) {
    FileInfo row = serverText("twice.txt", "x");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    EXPECT_EQ(owner->queue.pendingCount(), 1u);
    runBatch();
    EXPECT_EQ(requests("/keldepot/getOriginFileUrl.do").size(), 1u);
}

TEST_F(TransferTest, QuittingEngineLeavesQueuedTransfersUnrecorded) {
    FileInfo row = serverText("q.txt", "x");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    queue(new FileUploader(owner.get(), localFile("u.txt", "u", 2), owner->queue.multiHandle));
    owner->isQuitting = true;
    runBatch();
    owner->isQuitting = false;
    EXPECT_EQ(owner->queue.pendingCount(), 0u);
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_TRUE(requests("/").empty());
}

TEST_F(TransferTest, PendingDownloadsAreResumed) {
    mkdir((root + "/S/sub").c_str(), 0700);
    // 28 with its partial file: the replacement is finished without any transfer.
    FileInfo retried = serverText("retried.txt", "new", 1);
    retried.l_status = 28;
    std::snprintf(retried.digest, sizeof retried.digest, "%s", md5Hex("new").c_str());
    std::string target = tmp.write("root/S/retried.txt", "old");
    int64_t mtime = 0;
    ASSERT_TRUE(fileMTime(target, mtime));
    retried.mTime = mtime;
    tmp.write("root/S/retried.txt.v" + std::to_string(retried.currentVersion) + ".halvotemp", "new");
    // 28 whose target changed after its replacement failed: kept aside.
    FileInfo edited = serverText("edited.txt", "new", 2);
    edited.l_status = 28;
    std::snprintf(edited.digest, sizeof edited.digest, "%s", md5Hex("new").c_str());
    tmp.write("root/S/edited.txt", "my edit");
    edited.mTime = mtime - 100;
    tmp.write("root/S/edited.txt.v" + std::to_string(edited.currentVersion) + ".halvotemp", "new");
    // 28 without the partial file, an ordinary download, one without the
    // download right and one whose folder is missing.
    FileInfo lost = serverText("lost.txt", "lost content", 3);
    lost.l_status = 28;
    FileInfo plain = serverText("plain.txt", "plain", 4);
    plain.path = "./S/sub/plain.txt";
    FileInfo forbidden = serverText("forbidden.txt", "f", 5);
    forbidden.actions = 0x1;
    FileInfo orphan = serverText("orphan.txt", "o", 6);
    orphan.path = "./S/nowhere/orphan.txt";
    owner->records.toDownload = {retried, edited, lost, plain, forbidden, orphan};

    owner->queue.resumePendingDownloads();
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(owner->records.statusByFileId[retried.fileId], 0);
    EXPECT_EQ(readFile(root + "/S/edited.txt"), "new");
    EXPECT_EQ(owner->records.statusByFileId[edited.fileId], 0);
    EXPECT_EQ(owner->records.statusByFileId[forbidden.fileId], 10);
    EXPECT_EQ(owner->records.statusByFileId[orphan.fileId], 15);
    EXPECT_EQ(owner->queue.pendingCount(), 2u);
    EXPECT_TRUE(requests("/").empty());

    runBatch();
    EXPECT_EQ(readFile(root + "/S/lost.txt"), "lost content");
    EXPECT_EQ(readFile(root + "/S/sub/plain.txt"), "plain");
    int copies = 0;
    for (auto& e : std::filesystem::directory_iterator(root + "/S")) {
        if (e.path().filename().string().rfind("edited (conflict ", 0) == 0) {
            ++copies;
            EXPECT_EQ(readFile(e.path().string()), "my edit");
        }
    }
    EXPECT_EQ(copies, 1);
}

TEST_F(TransferTest, NoSecretReachesTheLog) {
    owner->records.bytesToUpload = 3;
    FileInfo a = localFile("a.txt", "aaa", 1), b = localFile("b.txt", "bbb", 2), c = localFile("c.txt", "ccc", 3);
    a.batchId = b.batchId = c.batchId = folderId;
    FileInfo down = serverText("down.txt", "secret download", 4);
    std::string big(size_t(16777217), 'b');
    FileInfo block = localFile("block.bin", big, 5);
    std::string logFile = tmp.sub("captured.log");
    {
        CapturedOutput capture(logFile);
        for (FileInfo* r : {&a, &b, &c, &block}) queue(new FileUploader(owner.get(), *r, owner->queue.multiHandle));
        queue(new HTTPDownloader(owner.get(), down, owner->queue.multiHandle));
        runBatch();
    }
    std::string log = readFile(logFile);
    ASSERT_EQ(owner->records.uploaded.size(), 4u);
    ASSERT_EQ(readFile(root + "/S/down.txt"), "secret download");
    std::string token;
    ASSERT_TRUE(owner->queue.getUploadToken(folderId, token));
    auto bodies = requests("/download/");
    ASSERT_EQ(bodies.size(), 1u);
    std::string signature = query(bodies[0], "sign");
    ASSERT_FALSE(signature.empty());
    auto blocks = requests("/file/upload.do");
    std::string blockToken;
    for (json_t* p : blocks) {
        std::string t = Peers::text(json_object_get(p, "form"), "uploadToken");
        if (t.rfind("bk", 0) == 0) blockToken = t;
    }
    ASSERT_FALSE(blockToken.empty());
    for (const std::string& secret : {peers->sessionId, token, signature, blockToken}) {
        size_t at = log.find(secret);
        EXPECT_EQ(at, std::string::npos) << log.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 400);
    }
    EXPECT_NE(log.find("uploadToken"), std::string::npos);  // the lines are there, masked
}

TEST_F(TransferTest, TokenRequestsGoToTheSixSmallestBatches) {
    // Over plain HTTP: six TLS handshakes at once, served one after another on
    // both sides, outlast the ten seconds a connection may take on a loaded
    // machine, and which batches are asked does not depend on TLS.
    usePlainHttp();
    for (int64_t id = 1; id <= 10; ++id) {
        FileInfo r = localFile("k" + std::to_string(id) + ".txt", "k", id);
        r.batchId = 900 + (id % 8);  // eight distinct batches
        queue(new FileUploader(owner.get(), r, owner->queue.multiHandle));
    }
    runBatch();
    std::vector<std::string> asked;
    for (json_t* r : requests("/file/batchUploadCheck.do")) asked.push_back(query(r, "folderId"));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"900", "901", "902", "903", "904", "905"}));
}

TEST_F(TransferTest, CompletionMessageCarriesTheFirstThreeUploads) {
    for (int64_t id = 1; id <= 4; ++id) {
        queue(new FileUploader(owner.get(), localFile("m" + std::to_string(id) + ".txt", "m", id),
                               owner->queue.multiHandle));
    }
    runBatch();
    ASSERT_EQ(owner->records.uploaded.size(), 4u);
    ASSERT_EQ(owner->announcer.messages.size(), 1u);
    std::vector<int64_t> firstThree;
    for (size_t i = 0; i < 3; ++i) firstThree.push_back(owner->records.uploaded[i].fileId);
    EXPECT_EQ(owner->announcer.messages[0], firstThree);
    // A batch without a successful upload announces nothing.
    queue(new HTTPDownloader(owner.get(), serverText("only.txt", "d", 9), owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(owner->announcer.messages.size(), 1u);
}

// A file that is gone once its pre-upload is answered ends the upload as one
// that is not there; one that is there but cannot be opened (a link now) as
// one that cannot be read. Either way no body goes out.
TEST_F(TransferTest, AFileGoneOrUnreadableAfterItsPreUploadSendsNoBody) {
    const struct {
        const char* description;
        bool link;  // replaced by a link to another file, else removed
        const char* logged;
        const char* notLogged;
    } cases[] = {
        {"removed", false, " does not even exist, stop the uploading process now...", "cant open file:"},
        {"a link now", true, "cant open file:", " does not even exist"},
    };
    int64_t rowId = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string name = "gone" + std::to_string(rowId) + ".txt";
        const FileInfo row = localFile(name, "content", rowId);
        const std::string path = root + "/S/" + name;
        const std::string logFile = tmp.sub(name + ".log");
        int32_t result = 0;
        {
            CapturedOutput capture(logFile);
            FileUploader task(owner.get(), row, nullptr);
            task.run();  // the pre-upload
            ASSERT_EQ(std::remove(path.c_str()), 0);
            if (c.link) {
                tmp.write("root/S/other.txt", "other");
                ASSERT_EQ(symlink("other.txt", path.c_str()), 0);
            }
            task.run();  // the post
            result = task.resultCode();
        }
        const std::string log = readFile(logFile);
        EXPECT_EQ(result, -2);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.notLogged), std::string::npos) << log;
        EXPECT_EQ(requests("/file/filePreUpload.do").size(), static_cast<size_t>(rowId));
        EXPECT_TRUE(requests("/file/upload.do").empty());
        // The failure is counted like any other; the next tests start without it.
        EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), row.id), 1);
        dropFailures(TransferDirection::Upload, owner->syncId(), row.id);
        clearFailedAttempt(TransferDirection::Upload, owner->syncId(), row.id);
        ++rowId;
    }
}
