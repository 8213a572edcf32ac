#pragma once

#include <cstdint>
#include <functional>

// The counters of one folder's status, as the lower layers see them. The
// folder database writes and the transfers post changes through a
// StatusPoster by sync id and never hold a status of their own; the engine's
// SyncStatus implements the operations and turns them into status texts.
class StatusCounters {
public:
    virtual ~StatusCounters() = default;

    virtual void onDownloadQueued(int64_t bytes) = 0;
    virtual void onUploadQueued(int64_t bytes) = 0;
    virtual void onDownloadFinished(int64_t bytes) = 0;
    virtual void onUploadFinished(int64_t bytes) = 0;
    virtual void onFolderCreated() = 0;
    virtual void onRenamed() = 0;
    virtual void recompute() = 0;
    virtual void setAll(uint32_t downloads, uint32_t uploads, uint32_t newFolders,
                        uint32_t renames, uint32_t deletes, uint64_t downloadBytes,
                        uint64_t uploadBytes, int32_t failed) = 0;
    virtual void addDownloadedBytes(int64_t n) = 0;
    virtual void addUploadedBytes(int64_t n) = 0;
    virtual void subtractUploadedBytes(int64_t n) = 0;
    virtual void addLockedUpload() = 0;
    virtual void addToDelete() = 0;
    virtual void addToRename() = 0;
    virtual void addFolderToCreate() = 0;
    virtual void setParsing(bool flag) = 0;
    virtual void setParsingCounts(uint32_t files, uint32_t folders) = 0;
    virtual void setSyncing(bool flag) = 0;
};

// What the controller offers the layers below it for status changes: the
// function runs at once on the calling thread with the folder's status, and
// not at all for an unknown sync id.
class StatusPoster {
public:
    virtual ~StatusPoster() = default;

    virtual void withSyncStatus(int32_t syncId,
                                const std::function<void(StatusCounters*)>& fn) = 0;

    // Posts onUploadQueued for the folder.
    void uploadQueued(int32_t syncId, int64_t bytes) {
        withSyncStatus(syncId, [bytes](StatusCounters* s) { s->onUploadQueued(bytes); });
    }
};
