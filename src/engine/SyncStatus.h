#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/StatusPosting.h"

class SyncController;

// The progress counters of one running sync folder. Every operation changes
// the counters under `_mutex` and, still holding it, asks the owning
// controller for a new status text, which the controller rate-limits and
// sends on its status pool; the operation itself never waits for the
// network. The pending counters never go below zero: a finish reported at
// zero changes nothing and builds no text.
//
// A status object is never freed once made, so a pointer that a thread took
// earlier stays valid after the folder restarts with a new object.
class SyncStatus : public StatusCounters {
public:
    SyncStatus(SyncController* owner, int32_t syncId);
    SyncStatus(const SyncStatus&) = delete;
    SyncStatus& operator=(const SyncStatus&) = delete;

    void onDownloadQueued(int64_t bytes) override;
    void onUploadQueued(int64_t bytes) override;
    void onDownloadFinished(int64_t bytes) override;
    void onUploadFinished(int64_t bytes) override;
    void onFolderCreated() override;
    void onRenamed() override;
    void recompute() override;
    void setAll(uint32_t downloads, uint32_t uploads, uint32_t newFolders, uint32_t renames,
                uint32_t deletes, uint64_t downloadBytes, uint64_t uploadBytes,
                int32_t failed) override;
    void addDownloadedBytes(int64_t n) override;
    void addUploadedBytes(int64_t n) override;
    void subtractUploadedBytes(int64_t n) override;
    void addLockedUpload() override;
    void addToDelete() override;
    void addToRename() override;
    void addFolderToCreate() override;
    void setParsing(bool flag) override;
    void setParsingCounts(uint32_t files, uint32_t folders) override;
    void setSyncing(bool flag) override;

    int32_t syncId() const { return _syncId; }

private:
    friend class SyncController;
    friend std::string formatDownloadSizes(const SyncStatus& status);
    friend std::string formatUploadSizes(const SyncStatus& status);

    // Work is left when anything but uploads held back by a lock is pending.
    bool busy() const;

    // The text of the counters as they stand, in English or Chinese; the
    // caller holds `_mutex`. Without a logged-in session nothing is in step
    // for certain: the idle word becomes the waiting header.
    std::string composeText(bool english, bool sessionUp) const;

    SyncController* _owner;  // not owned
    int64_t _lastTextTime;   // seconds since 1970 when the last text was built

    // Guarded by _mutex, like everything down to it.
    uint32_t _foldersToCreate;
    uint32_t _toRename;
    uint32_t _toDelete;
    uint32_t _downloadsPending;
    int64_t _downloadBytes;
    uint32_t _uploadsPending;  // those held back by a lock included
    uint32_t _lockedUploads;
    int64_t _uploadBytes;
    int64_t _downloadedBytes;
    int64_t _uploadedBytes;
    uint32_t _scannedFiles;
    uint32_t _scannedFolders;
    int32_t _failedCount;
    bool _syncing;
    bool _scanning;
    // Taken after the controller's `_statusesMutex` has been released, and
    // before the status pool's queue lock.
    std::mutex _mutex;

    int32_t _syncId;
};

// "done / total" of a transfer group in MiB; a done count above its total
// shows as the total.
std::string formatDownloadSizes(const SyncStatus& status);
std::string formatUploadSizes(const SyncStatus& status);
