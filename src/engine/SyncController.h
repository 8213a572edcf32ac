#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/StatusPosting.h"

class SyncStatus;
class ThreadPool;

// Whether the last text the status pool sent said the folder was idle. It
// is shared by every folder and touched only by the status pool's worker.
extern std::atomic<bool>& lastTextIdle;

// The centre of the engine. It keeps every running folder's SyncStatus by
// sync id: the layers below post counter changes to it by id and never hold
// a status themselves. A change runs at once on the posting thread; only
// the sending of the resulting text is deferred to the one-worker status
// pool, so texts of all folders reach the desktop application in the order
// they were built.
class SyncController : public StatusPoster {
public:
    SyncController();
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // Runs fn with the folder's status on the calling thread; nothing at all
    // for a sync id without a status.
    void withSyncStatus(int32_t syncId,
                        const std::function<void(StatusCounters*)>& fn) override;

    // Makes the status of a folder that starts, in place of an earlier one.
    SyncStatus* newSyncStatus(int32_t syncId);

    void setScanning(int32_t syncId, bool flag);
    void setScanCounts(int32_t syncId, uint32_t files, uint32_t folders);
    void setSyncInfo(int32_t syncId, uint32_t downloads, uint32_t uploads, uint32_t newFolders,
                     uint32_t renames, uint32_t deletes, uint64_t downloadBytes,
                     uint64_t uploadBytes, int32_t failed);

    // Builds the status's text and queues it for sending, at most one every
    // 3 seconds unless forced. The caller holds the status's mutex.
    void refreshStatus(SyncStatus* status, bool force);
    void sendStatusTask(int32_t syncId, const std::string& text, bool syncing, bool force,
                        int32_t failed);

    // Sends a text at once on the calling thread, outside the status pool.
    void showSyncText(int32_t syncId, const std::string& text);

    // Time sources, for tests: the clock in whole seconds that the throttle
    // reads, and the sleep before an idle text. Set them before the
    // controller is used from other threads.
    void setClock(std::function<int64_t()> clock);
    void setSleeper(std::function<void(int64_t milliseconds)> sleeper);

    static constexpr int64_t kTextIntervalSeconds = 3;
    static constexpr int64_t kIdleTextWaitMs = 1000;

    // Guards _syncStatuses (and _retiredStatuses); held only while an entry
    // is inserted or looked up, never while a status changes.
    std::mutex _statusesMutex;
    std::map<int32_t, SyncStatus*> _syncStatuses;
    char _uiBaseUrl[80];
    ThreadPool* _taskPool;    // never stopped or released
    ThreadPool* _statusPool;  // one worker: the status texts, in order

private:
    // Statuses replaced by a restart stay alive for the threads that still
    // hold them.
    std::vector<SyncStatus*> _retiredStatuses;
    std::function<int64_t()> _clock;
    std::function<void(int64_t)> _sleeper;
};
