#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/BeneathRoot.h"
#include "store/FileInfo.h"

class StatusPoster;

// The folder-database writes and reads that the transfers make. The engine
// hands its folder database through this interface, so the transfers never
// see the rest of the database or the engine.
class TransferRecords {
public:
    virtual ~TransferRecords() = default;

    // mTime: the time of the content recorded, taken where it was written or hashed.
    virtual void markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath,
                                int64_t size, const std::string& digest, bool success,
                                int64_t mTime) = 0;
    virtual void setStatusById(int32_t syncId, int64_t id, int32_t status) = 0;
    virtual void setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status) = 0;
    // flag: 0 download, 1 upload.
    virtual void addFailedFile(int32_t syncId, const FileInfo& row, const std::string& localPath,
                               int32_t code, int32_t flag) = 0;
    // status: SYNCED, or MODIFIED_LOCALLY when the file changed while it went up.
    virtual void markUploaded(int32_t syncId, const FileInfo& row, int32_t status) = 0;
    virtual void markNewVersionUploaded(int32_t syncId, const FileInfo& row, int32_t status) = 0;
    virtual void setStatusAndDigest(int32_t syncId, const FileInfo& row, int32_t status) = 0;
    virtual void removeItem(int32_t syncId, const FileInfo& row) = 0;

    // The records written between beginRecords and endRecords, on the
    // calling thread, are committed together, by endRecords or, where they
    // are written apart from the calling thread, before waitForRecords
    // returns.
    virtual void beginRecords() {}
    virtual void endRecords() {}
    virtual void waitForRecords() {}
    // Where the records are written apart: a mark of what was handed over
    // so far, whether what was handed up to a mark is committed, and a call
    // the writing side makes after each commit (null: none). Records written
    // on the calling thread are committed when endRecords returns.
    virtual uint64_t recordsMark() { return 0; }
    virtual bool recordsCommitted(uint64_t mark) {
        (void)mark;
        return true;
    }
    virtual void onRecordsCommitted(std::function<void()> notice) { (void)notice; }

    virtual int64_t sumBytesToUpload(int32_t syncId) = 0;
    // Calls fn for every file row that waits for its download (l_status 1 or 28, r_status 0).
    virtual void selectFilesToDownload(int32_t syncId,
                                       const std::function<void(const FileInfo&)>& fn) = 0;
};

// The one server route the transfer queue sends after a batch.
class UploadsAnnouncer {
public:
    virtual ~UploadsAnnouncer() = default;
    virtual void sendUploadsCompletedMessage(const int64_t* ids, int count) = 0;
};

// What a transfer asks of the folder engine that owns it. Every call but
// quitting() happens on the folder's task thread, which drives the transfers.
class TransferOwner {
public:
    virtual ~TransferOwner() = default;

    virtual int32_t syncId() const = 0;
    // Set by another thread when the engine stops; transfers then end early.
    virtual bool quitting() const = 0;
    virtual StatusPoster* controller() = 0;
    virtual TransferRecords* taskDB() = 0;
    virtual UploadsAnnouncer* fileApi() = 0;

    // Absolute path of a database path; empty when the path would lead
    // outside the sync folder.
    virtual std::string absPath(const std::string& dbPath) = 0;
    // The partial file of a download beside its file (partialFileName).
    virtual std::string tempPath(const FileInfo& row) = 0;
    // The door through which a download changes the sync folder: beneath
    // its local root, never through a link.
    virtual BeneathRoot localTree() = 0;
    virtual void postDownloadedBytes(int64_t n) = 0;
    virtual void postUploadedBytes(int64_t n) = 0;
    // Queues a download of the row (the caller holds the queue mutex); false
    // when the row lacks the download right. parent is the folder that holds
    // the row's file, opened beneath the root; when it is not open, the
    // folder is looked up by the row's path.
    virtual bool startDownload(const FileInfo& row, const BeneathRoot::Folder& parent) = 0;
    // How long a row whose transfer failed waits before it is tried again,
    // in seconds: the folder's base interval.
    virtual int32_t retryWaitSeconds() = 0;
    // Called while a batch runs, whenever it could start another transfer:
    // the owner queues what became due since the batch began, so that one
    // slow transfer does not hold back the others.
    virtual void admitTransfers() = 0;
    // A local file that a download set aside under a conflict name, so that
    // it goes up as a new item of its own.
    virtual void recordConflictCopy(const std::string& path) { (void)path; }
};
