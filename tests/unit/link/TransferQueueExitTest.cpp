#include "TransferFixture.h"
#include "link/FileUploader.h"

#include <functional>

namespace {

// A transfer that breaks the queue's invariants on purpose: it may claim
// another kind, and may put extra requests on the multi handle behind the
// queue's back.
class RogueTask : public Task {
public:
    RogueTask(TransferOwner* taskOwner, CURLM* multi, std::string target, TaskType kind)
        : Task(taskOwner, multi), kind(kind) {
        url = std::move(target);
    }
    ~RogueTask() override { releaseHandle(); }

    int64_t getId() override { return reinterpret_cast<intptr_t>(this); }
    void run() override {}
    bool getBatchKey(int64_t& key) override {
        if (sneakIn) {
            // A request that is not the queue's, running in its token phase.
            sneakIn = false;
            prepare(nullptr);
        }
        key = 0;
        return false;
    }
    TaskType type() override { return kind; }
    bool prepare(TransferQueue*) override {
        setUpRequest(url, 9);
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &response);
        attachRequest();
        for (const std::string& extra : extraRequests) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, extra.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToString);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
            curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
            curl_multi_add_handle(_mCurl, easy);
        }
        extraRequests.clear();
        return true;
    }
    bool finish(TransferQueue*) override { return true; }

    TaskType kind;
    bool sneakIn = false;
    std::vector<std::string> extraRequests;
};

}  // namespace

class TransferQueueExit : public TransferTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TransferTest::SetUp();
        usePlainHttp();
        quick = "http://" + peers->httpHost + "/file/batchUploadCheck.do?folderId=1&folderSize=0";
        slow = "http://" + peers->httpHost + "/keldepot/getOriginFileUrl.do?fileId=1&version=1";
    }

    RogueTask* rogue(const std::string& target, TaskType kind) {
        return new RogueTask(owner.get(), owner->queue.multiHandle, target, kind);
    }

    std::string quick;
    std::string slow;
};

TEST_F(TransferQueueExit, MoreThanSixTransfersEndTheProcess) {
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"delay\":60000,\"times\":-1}");
    EXPECT_EXIT(
        {
            RogueTask* crowd = rogue(quick, TaskType::Download);
            for (int i = 0; i < 7; ++i) crowd->extraRequests.push_back(slow);
            queue(crowd);
            for (int i = 0; i < 7; ++i) queue(rogue(quick, TaskType::Download));
            runBatch();
        },
        testing::ExitedWithCode(101), "");
}

TEST_F(TransferQueueExit, ATransferEndingDuringTheTokenPhaseEndsTheProcess) {
    // The token's answer is held, so the token phase lasts until the sneaked
    // request has ended, whichever of the two the server would answer first.
    script("{\"target\":\"http:/file/batchUploadCheck.do\",\"match\":{\"folderId\":\"" +
           std::to_string(folderId) + "\"},\"answerOnRelease\":true}");
    EXPECT_EXIT(
        {
            RogueTask* sneaky = rogue(quick, TaskType::Download);
            sneaky->sneakIn = true;
            queue(sneaky);
            for (int64_t id = 1; id <= 3; ++id) {
                FileInfo row = localFile("t" + std::to_string(id) + ".txt", "t", id);
                row.batchId = folderId;
                queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
            }
            runBatch();
        },
        testing::ExitedWithCode(200), "");
}

TEST_F(TransferQueueExit, ATokenRequestEndingOutsideTheTokenPhaseEndsTheProcess) {
    EXPECT_EXIT(
        {
            queue(rogue(quick, TaskType::BatchToken));
            runBatch();
        },
        testing::ExitedWithCode(201), "");
}

namespace {

CURL* noHandle() { return nullptr; }

}  // namespace

using TaskExit = TransferQueueExit;

TEST_F(TaskExit, NoEasyHandleEndsTheProcessWithTheTasksCode) {
    FileInfo download;
    download.id = 1;
    download.syncId = owner->syncId();
    download.fileId = 7;
    download.path = "./S/down.txt";
    download.currentVersion = 1;
    const FileInfo upload = localFile("up.txt", "up");
    const struct {
        const char* description;
        std::function<Task*()> make;
        int code;
    } cases[] = {
        {"download", [&] { return new HTTPDownloader(owner.get(), download, owner->queue.multiHandle); }, 9},
        {"batch token", [&] { return new BatchTokenTask(owner.get(), owner->queue.multiHandle, folderId, 2); }, 9},
        {"upload", [&] { return new FileUploader(owner.get(), upload, owner->queue.multiHandle); }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EXIT(
            {
                setEasyHandleFactory(noHandle);
                c.make()->prepare(&owner->queue);
            },
            testing::ExitedWithCode(c.code & 0xFF), "");
    }
}
