#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/LocalDBRecords.h"
#include "link/RecordWriter.h"
#include "link/TransferOwner.h"

class StorageHandler;

// What the transfers of one folder see of its engine: the engine's paths,
// its task connection to the folder database, its quitting flag and the
// status postings. The engine's own members carry the names the transfers'
// interface uses for its calls, so the engine is reached through this
// forwarding object rather than implementing the interface itself.
class FolderTransferOwner : public TransferOwner, public UploadsAnnouncer {
public:
    // The engine's task connection must exist already.
    explicit FolderTransferOwner(StorageHandler* handler);

    // TransferOwner
    int32_t syncId() const override;
    bool quitting() const override;
    StatusPoster* controller() override;
    TransferRecords* taskDB() override { return &records; }
    UploadsAnnouncer* fileApi() override { return this; }
    std::string absPath(const std::string& dbPath) override;
    std::string tempPath(const FileInfo& row) override;
    BeneathRoot localTree() override;
    void postDownloadedBytes(int64_t n) override;
    void postUploadedBytes(int64_t n) override;
    bool startDownload(const FileInfo& row, const BeneathRoot::Folder& parent) override;
    int32_t retryWaitSeconds() override;
    void admitTransfers() override;
    void recordConflictCopy(const std::string& path) override;

    // UploadsAnnouncer
    void sendUploadsCompletedMessage(const int64_t* ids, int count) override;

private:
    StorageHandler* handler;  // the owner
    LocalDBRecords database;  // the engine's task connection
    RecordWriter records;     // writes into database
};
