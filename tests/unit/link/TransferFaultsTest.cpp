// Servers that send the wrong body or hold a request open: a download is
// the server's content or nothing, and no body request waits for ever.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TransferFixture.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
#include "link/TransferFiles.h"
#include "link/TransferSettings.h"

namespace {

std::string partialOf(const std::string& root, const FileInfo& row) {
    return root + row.path.substr(1) + ".v" + std::to_string(row.currentVersion) + ".halvotemp";
}

std::string pattern(size_t size, uint32_t seed = 12345) {
    std::string out(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace

class TransferFaults : public TransferTest {
protected:
    // Runs the batch on a thread of its own; false when it has not ended
    // after a minute, in which case the held requests are cut so that it can.
    bool batchEnds() {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread batch([&] {
            runBatch();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_all();
        });
        bool inTime;
        {
            std::unique_lock<std::mutex> lock(mutex);
            inTime = ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
        }
        if (!inTime) peers->callText("release");
        batch.join();
        return inTime;
    }
};

// A 200 or 206 body that does not make up the version's size, or that comes
// in an encoding nobody asked for, is no download: the partial file goes
// and the attempt counts.
TEST_F(TransferFaults, ABodyThatIsNotTheFileIsACountedFailure) {
    struct Case {
        const char* name;
        const char* kept;    // what an earlier attempt left in the partial file
        const char* rule;    // the scripted download body
    };
    const Case cases[] = {
        {"short.txt", "", "\"body\":\"01234\""},
        {"long.txt", "", "\"body\":\"0123456789 and more\""},
        {"gzip.txt", "", "\"gzip\":true"},
        // The right length, but an encoding that was not asked for.
        {"brotli.txt", "", "\"body\":\"0123456789\",\"headers\":{\"Content-Encoding\":\"br\"}"},
        {"rest-long.txt", "01234", "\"status\":206,\"body\":\"56789 and more\",\"headers\":{\"Content-Range\":\"bytes 5-18/19\"}"},
        {"rest-short.txt", "01234", "\"status\":206,\"body\":\"567\",\"headers\":{\"Content-Range\":\"bytes 5-7/8\"}"},
    };
    int64_t rowId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo row = serverText(c.name, "0123456789", rowId++);
        if (*c.kept) tmp.write(partialOf(root, row).substr(tmp.path().size() + 1), c.kept);
        script(std::string("{\"target\":\"http:/download\",") + c.rule + "}");
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        EXPECT_FALSE(pathExists(root + "/S/" + c.name));
        EXPECT_FALSE(pathExists(partialOf(root, row)));
        EXPECT_EQ(owner->records.statusByFileId.count(row.fileId), 0u);
        EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 1);
        dropFailures(TransferDirection::Download, owner->syncId(), row.id);
    }
    EXPECT_TRUE(owner->records.calls.empty());
}

TEST_F(TransferFaults, SeventhWrongBodyGivesTheDownloadUp) {
    FileInfo row = serverText("w.txt", "0123456789");
    script("{\"target\":\"http:/download\",\"body\":\"012\",\"times\":7}");
    for (int attempt = 1; attempt <= 7; ++attempt) {
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
    }
    EXPECT_EQ(owner->records.statusById[row.id], 19);
    ASSERT_EQ(owner->records.failed.size(), 1u);
    EXPECT_EQ(owner->records.failed[0].flag, 0);
    EXPECT_FALSE(pathExists(root + "/S/w.txt"));
}

// Asked for, a compressed body is taken in as the file it stands for.
TEST_F(TransferFaults, ACompressedBodyThatWasAskedForIsTheFile) {
    altTransferMode = true;
    FileInfo row = serverText("z.txt", "zzzzzzzzzzzzzzzzzzzzzzzzzzzz");
    script("{\"target\":\"http:/download\",\"gzip\":true}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    altTransferMode = false;
    EXPECT_EQ(readFile(root + "/S/z.txt"), "zzzzzzzzzzzzzzzzzzzzzzzzzzzz");
    EXPECT_EQ(owner->records.statusByFileId[row.fileId], 0);
}

// The server takes the request and never sends a reply header: the stall
// check, which needs a known size, never fires; the silence limit does,
// with the stall's outcome (nothing recorded, the partial file kept).
TEST_F(TransferFaults, ADownloadWhoseReplyNeverComesEnds) {
    FileInfo row = serverText("silent.txt", "0123456789");
    tmp.write(partialOf(root, row).substr(tmp.path().size() + 1), "01234");
    script("{\"target\":\"http:/download\",\"noAnswer\":true}");
    auto* task = new HTTPDownloader(owner.get(), row, owner->queue.multiHandle);
    task->setStallPeriod(1.0);
    task->setSilenceLimit(2);
    queue(task);
    ASSERT_TRUE(batchEnds());
    EXPECT_EQ(readFile(partialOf(root, row)), "01234");
    EXPECT_FALSE(pathExists(root + "/S/silent.txt"));
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 0);
}

// The whole part went up and the reply never comes.
TEST_F(TransferFaults, AnUploadWhoseReplyNeverComesEnds) {
    FileInfo row = localFile("unanswered.bin", pattern(200000));
    script("{\"target\":\"http:/file/upload.do\",\"noAnswer\":true}");
    auto* task = new FileUploader(owner.get(), row, owner->queue.multiHandle);
    task->setStallPeriod(1.0);
    task->setSilenceLimit(2);
    queue(task);
    ASSERT_TRUE(batchEnds());
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_EQ(owner->poster.counters.uploaded, 0);
    EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), row.id), 0);
}

// An error reply leaves nothing behind where nothing was: an empty partial
// file would only stand for a download that never began.
TEST_F(TransferFaults, AnErrorReplyLeavesNoEmptyPartialFile) {
    FileInfo row = serverText("refused.txt", "0123456789");
    script("{\"target\":\"http:/download\",\"status\":503,\"body\":\"server trouble page\"}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_FALSE(pathExists(partialOf(root, row)));
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 1);
    dropFailures(TransferDirection::Download, owner->syncId(), row.id);
}

namespace {

std::vector<int64_t> partSizes(const std::vector<json_t*>& posts) {
    std::vector<int64_t> sizes;
    for (json_t* p : posts) {
        sizes.push_back(json_integer_value(json_object_get(json_object_get(json_object_get(p, "form"), "file"), "size")));
    }
    return sizes;
}

}  // namespace

// The server refuses the third block: nothing goes again before the wait
// after a failed attempt is over, and then only from where the server says.
TEST_F(TransferFaults, ARefusedBlockWaitsAndResumesWhereTheServerSays) {
    const int64_t block = int64_t(1) << 20;
    uploadPartSize = block;
    std::string content = pattern(static_cast<size_t>(3 * block + 1000));
    FileInfo row = localFile("blocks.bin", content);
    clearFailedAttempt(TransferDirection::Upload, owner->syncId(), row.id);
    script("{\"target\":\"http:/file/upload.do\",\"after\":2,\"status\":500,\"body\":\"trouble\"}");
    owner->retryWait = 3600;
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(partSizes(requests("/file/upload.do")), (std::vector<int64_t>{block, block, block}));

    // Tried again at once: not sent.
    const size_t before = requests("/file/").size();
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(requests("/file/").size(), before);

    // Once the wait is over, the server's "start" leads on.
    owner->retryWait = 0;
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(partSizes(requests("/file/upload.do")), (std::vector<int64_t>{block, block, block, block, 1000}));
    ASSERT_EQ(owner->records.uploaded.size(), 1u);
    EXPECT_EQ(serverContent(owner->records.uploaded[0].fileId), content);
}

// A download that failed waits as well; one that never ran (the engine
// stopping) has not failed.
TEST_F(TransferFaults, AFailedDownloadWaitsBeforeItIsTriedAgain) {
    owner->retryWait = 3600;
    FileInfo row = serverText("later.txt", "0123456789");
    FileInfo other = serverText("stopped.txt", "0123456789", 2);
    for (int64_t id : {row.id, other.id}) clearFailedAttempt(TransferDirection::Download, owner->syncId(), id);
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"status\":500,\"body\":\"trouble\"}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    ASSERT_EQ(requests("/keldepot/").size(), 1u);
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(requests("/keldepot/").size(), 1u);
    EXPECT_FALSE(pathExists(root + "/S/later.txt"));

    owner->isQuitting = true;
    queue(new HTTPDownloader(owner.get(), other, owner->queue.multiHandle));
    runBatch();
    owner->isQuitting = false;
    queue(new HTTPDownloader(owner.get(), other, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(readFile(root + "/S/stopped.txt"), "0123456789");
}

// What the owner queues while a batch runs starts in it, beside a stalled
// transfer; a row already on its way is not started a second time.
TEST_F(TransferFaults, TransfersQueuedWhileABatchRunsStartInIt) {
    FileInfo slow = serverFile("slow.bin", "\"size\":100000,\"seed\":5", 1);
    FileInfo up = localFile("up.txt", "queued while a download stalls", 2);
    script("{\"target\":\"http:/download\",\"stallAfter\":1000}");
    auto* stalled = new HTTPDownloader(owner.get(), slow, owner->queue.multiHandle);
    stalled->setStallPeriod(2.0);
    queue(stalled);
    bool admitted = false;
    owner->onAdmit = [&] {
        if (admitted || requests("/download/").empty()) return;
        admitted = true;
        std::lock_guard<std::mutex> lock(owner->queue.queueMutex);
        owner->queue.enqueueTask(new FileUploader(owner.get(), up, owner->queue.multiHandle));
        owner->queue.enqueueTask(new HTTPDownloader(owner.get(), slow, owner->queue.multiHandle));
    };
    runBatch();
    owner->onAdmit = nullptr;
    peers->callText("release");
    ASSERT_EQ(owner->records.uploaded.size(), 1u);
    EXPECT_EQ(serverContent(owner->records.uploaded[0].fileId), "queued while a download stalls");
    auto bodies = requests("/download/");
    ASSERT_EQ(bodies.size(), 1u) << "the running download is not started twice";
    auto posts = requests("/file/upload.do");
    ASSERT_EQ(posts.size(), 1u);
    // Sent while the download stalled: before its connection was cut, if it is yet.
    json_t* closed = json_object_get(bodies[0], "closed");
    if (json_is_integer(closed)) {
        EXPECT_LT(json_integer_value(json_object_get(posts[0], "time")), json_integer_value(closed));
    }
}
