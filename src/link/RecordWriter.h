#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/TransferOwner.h"

// The records of the transfers that end together, written by a thread of
// their own while the transfer thread goes on. The writes the collecting
// thread makes between beginRecords and endRecords are kept, in their
// order; endRecords hands them to the writer and returns. The writer runs
// what was handed, in order, on the target between its own beginRecords
// and endRecords, so the writes of a group always commit together (groups
// handed while it writes commit together in its next turn). The queue
// starts no transfer in the place of an ended one before the ended one's
// records are committed (recordsCommitted), so the server never holds more
// unrecorded transfers than are on their way at once. waitForRecords
// returns once everything handed over is written. Every other write, and
// every read, first waits for the writer and then goes to the target on
// the calling thread.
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
    uint64_t recordsMark() override;
    bool recordsCommitted(uint64_t mark) override;
    void onRecordsCommitted(std::function<void()> notice) override;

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
    std::vector<Write> handed;      // guarded by mutex
    uint64_t handedGroups = 0;      // guarded: groups handed over so far
    uint64_t committedGroups = 0;   // guarded: of those, the ones committed
    std::function<void()> notice;   // guarded: called after each commit
    bool stopping = false;          // guarded
    std::thread writer;             // started with the first hand-over
};
