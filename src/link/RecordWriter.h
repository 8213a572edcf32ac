#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/TransferOwner.h"

// The records of the transfers that end together, written by a thread of
// their own while the transfer thread prepares the requests that follow.
// The writes the collecting thread makes between beginRecords and
// endRecords are kept, in their order; endRecords hands them to the writer,
// which runs them on the target between its own beginRecords and
// endRecords, so they commit together as before. waitForRecords returns
// once what was handed over is written: the queue waits for it before it
// sends another request or looks for more work, so the server never holds
// more unrecorded transfers than are on their way at once. Every other
// write, and every read, first waits for the writer and then goes to the
// target on the calling thread.
class RecordWriter : public TransferRecords {
public:
    explicit RecordWriter(TransferRecords* target);
    ~RecordWriter() override;

    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    void markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath, int64_t size,
                        const std::string& digest, bool success, int64_t mTime) override;
    void setStatusById(int32_t syncId, int64_t id, int32_t status) override;
    void setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status) override;
    void addFailedFile(int32_t syncId, const FileInfo& row, const std::string& localPath, int32_t code,
                       int32_t flag) override;
    void markUploaded(int32_t syncId, const FileInfo& row, int32_t status) override;
    void markNewVersionUploaded(int32_t syncId, const FileInfo& row, int32_t status) override;
    void setStatusAndDigest(int32_t syncId, const FileInfo& row, int32_t status) override;
    void removeItem(int32_t syncId, const FileInfo& row) override;

    void beginRecords() override;
    void endRecords() override;
    void waitForRecords() override;

    int64_t sumBytesToUpload(int32_t syncId) override;
    void selectFilesToDownload(int32_t syncId, const std::function<void(const FileInfo&)>& fn) override;

private:
    using Write = std::function<void(TransferRecords&)>;
    // Kept when the calling thread collects, else written at once.
    void add(Write write);
    void writerMain();

    TransferRecords* target;  // not owned
    // The thread between beginRecords and endRecords; none outside.
    std::atomic<std::thread::id> collector{};
    std::vector<Write> collected;  // the collecting thread's

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Write> handed;  // guarded by mutex
    bool writing = false;       // guarded: handed over and not yet written
    bool stopping = false;      // guarded
    std::thread writer;         // started with the first hand-over
};
