#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "link/Task.h"
#include "platform/BeneathRoot.h"
#include "store/FileInfo.h"

class FileUploader;
class TransferOwner;

// Asks the server for the upload token of one upload batch.
class BatchTokenTask : public Task {
public:
    BatchTokenTask(TransferOwner* owner, CURLM* multi, int64_t batchId, int64_t folderSize);
    ~BatchTokenTask() override;

    int64_t getId() override { return 0; }
    void run() override {}
    bool getBatchKey(int64_t&) override { return false; }
    TaskType type() override { return TaskType::BatchToken; }
    bool prepare(TransferQueue* queue) override;

protected:
    bool finish(TransferQueue* queue) override;

private:
    int64_t batchId;
    int64_t folderSize;
};

// The transfers of one sync folder. Downloads and uploads collect here
// while the task thread works through its operations; runBatch then drives
// them over the folder's multi handle, at most kMaxTransfers at a time,
// until none is left, taking in what the owner queues meanwhile. When
// several transfers wait and uploads among them
// belong to upload batches, the batch first asks for one token per batch,
// alone; the uploads that follow find their tokens. The uploads completed
// in a batch are announced to the server at its end.
class TransferQueue {
public:
    static constexpr int kMaxTransfers = 6;
    static constexpr int kMaxTokenRequests = 6;

    explicit TransferQueue(TransferOwner* owner);
    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;
    ~TransferQueue();

    // The caller holds queueMutex.
    void enqueueTask(Task* task);
    Task* popNext();
    int startTransfers();
    void runBatch();
    void resumePendingDownloads();
    // folders: those opened during this listing, each once, for the look at
    // their files' places.
    void resumeDownloadRow(const FileInfo& row, KeptFolders& folders);
    void setUploadToken(int64_t batchId, const std::string& token);
    bool getUploadToken(int64_t batchId, std::string& token);

    // Number of tasks waiting, taken under queueMutex.
    size_t pendingCount();

    TransferOwner* owner;
    // Owned; the engine creates it with at most 9 kept connections.
    CURLM* multiHandle = nullptr;

    // Guards pending and pendingIds; taken before the share object's creation mutex.
    std::mutex queueMutex;
    std::list<Task*> pending;
    std::set<int64_t> pendingIds;

    // Guards uploadTokens; taken alone.
    std::mutex tokenMutex;
    std::map<int64_t, std::string> uploadTokens;

    int32_t running = 0;

private:
    // Prepares and starts one task; false (task deleted) when it cannot run.
    // A task held back is prepared but sends nothing before the records
    // handed up to the mark are committed.
    bool start(Task* task, bool holdBack = false, uint64_t mark = 0);
    // Puts the held tasks whose records are committed on the multi handle.
    void releaseCommitted();
    // The places taken: transfers on the multi handle and those held.
    int32_t occupied() const { return running + static_cast<int32_t>(held.size()); }
    void fill();
    // Removes and finalises every started transfer after the multi handle failed.
    void abandonStarted();

    // The tasks on the multi handle during runBatch, and those prepared to
    // follow them (task thread only).
    std::set<Task*> started;
    // Prepared in the places of ended transfers, waiting for the ended
    // ones' records to be committed (task thread only).
    struct Held {
        Task* task;
        uint64_t mark;
    };
    std::deque<Held> held;

    // The digests of the next uploads to start are taken on a thread of
    // their own while the transfers before them run: claimDigests (task
    // thread) hands over the first waiting uploads, up to kDigestLookAhead
    // tasks ahead, digestMain hashes them in turn. The thread starts with
    // the first hand-over and ends, having hashed every upload handed to
    // it, with the queue.
    static constexpr int kDigestLookAhead = 2 * kMaxTransfers;
    void claimDigests();
    void digestMain();
    std::mutex digestMutex;
    std::condition_variable digestWake;
    std::deque<FileUploader*> toDigest;  // guarded by digestMutex
    bool digestStopping = false;         // guarded by digestMutex
    std::thread digestThread;
};
