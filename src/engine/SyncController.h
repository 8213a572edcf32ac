#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/StatusPosting.h"
#include "store/FileInfo.h"

class AccountDB;
class FileHandlerApi;
class StorageHandler;
class SyncStatus;
class ThreadPool;

// Whether the last text the status pool sent said the folder was idle. It
// is shared by every folder and touched only by the status pool's worker.
extern std::atomic<bool>& lastTextIdle;

// The centre of the engine, one per process and never destroyed. It owns
// the account database object, the running folder engines by sync id, their
// status objects, two thread pools and the heartbeat watchdog; the script's
// folder commands and item notices work on its map of engines.
//
// It keeps every running folder's SyncStatus by sync id: the layers below
// post counter changes to it by id and never hold a status themselves. A
// change runs at once on the posting thread; only the sending of the
// resulting text is deferred to the one-worker status pool, so texts of all
// folders reach the desktop application in the order they were built.
class SyncController : public StatusPoster {
public:
    using EngineAction = std::function<void(StorageHandler*)>;

    static constexpr int64_t kWatchdogPeriodMs = 1200000;

    // Creates the account database object and, the first time in the
    // process, the process-wide Pomelo session.
    SyncController();
    // For tests: the file routes go through api (may be null: none at all).
    explicit SyncController(FileHandlerApi* api);
    SyncController(const SyncController&) = delete;
    SyncController& operator=(const SyncController&) = delete;

    // ---- start ----
    void initialize();
    void createFolderEngine(int32_t syncId, const FileInfo& root, const std::string& localPath,
                            const std::vector<int64_t>& excludeIds, int64_t firstSyncTime,
                            int64_t createTime, int32_t syncType);
    void onReconnected();
    void watchdogLoop();
    // The watchdog's period, shorter in tests; set before initialize.
    void setWatchdogPeriod(int64_t milliseconds) { _watchdogPeriodMs = milliseconds; }

    // ---- folder commands ----
    void addASync(int32_t syncId, int32_t syncType, bool localToRemote, const FileInfo& destination,
                  const std::string& localPath, const std::vector<int64_t>& excludeIds,
                  int64_t createTime);
    // The reply of addASync's create-folder request, with what addASync kept.
    void onCreateDirReply(int32_t resultCode, int64_t newFolderId, const FileInfo& created,
                          const FileInfo& newFolder, int64_t destinationSize, int32_t syncId,
                          const std::string& localPath, const std::vector<int64_t>& excludeIds,
                          int64_t createTime, int32_t syncType, const std::string& noPermission);
    void saveCreatedSyncFolder(const FileInfo& created, int64_t destinationSize, int32_t syncId,
                               int64_t newFolderId);
    void removeASync(int32_t syncId);
    void stopASync(int32_t syncId);
    void startASync(int32_t syncId);
    void resumeASync(int32_t syncId);
    void startSync();
    void stopSync();
    void settingChanged();
    // Runs action on the first engine (in sync-id order) whose local root
    // followed by a separator begins the path; drops the notice otherwise.
    void dispatchToFolder(const std::string& path, const EngineAction& action);
    void createAnItem(const std::string& path);
    void removeAnItem(const std::string& path);
    void newVersion(const std::string& path);
    void renameAnItem(const std::string& oldPath, const std::string& newPath);
    // The heartbeat of the script; false when refused (network up outside,
    // session down inside).
    bool touch(int32_t networkState);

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

    AccountDB* _accountDB;            // owned, never released
    FileHandlerApi* _fileHandlerApi;  // the process-wide one; not owned
    // Guards _storageHandlers (also taken on the Pomelo library's thread);
    // taken before an engine's task-queue mutex, and never held while an
    // engine is destroyed.
    std::mutex _handlersMutex;
    std::map<int32_t, StorageHandler*> _storageHandlers;
    std::string _trashPath;
    std::thread* _ptrWatchdog;        // never joined
    std::atomic<int32_t> _internalBEAT;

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
    // The first engine (in sync-id order) whose local root followed by a
    // separator begins the path, or null. The caller holds _handlersMutex.
    StorageHandler* engineForPath(const std::string& path);
    // Takes the engine of syncId out of the map and destroys it outside the lock.
    void destroyEngine(int32_t syncId);
    // Sync ids whose create-folder request of addASync is still unanswered;
    // guarded by _handlersMutex, so a second addASync cannot start a second
    // engine for the same folder.
    std::set<int32_t> _creatingFolders;
    // Engines being closed off the script's thread, by sync id, each with
    // the starts of that sync id that wait until it has closed its folder
    // databases. Guarded by _handlersMutex.
    std::map<int32_t, std::vector<std::function<void()>>> _closingEngines;
    // Runs start now, or once the closing engine of the sync id is gone
    // (then under _handlersMutex too). The caller holds _handlersMutex.
    void whenClosed(int32_t syncId, std::function<void()> start);
    int64_t _watchdogPeriodMs = kWatchdogPeriodMs;
    std::function<int64_t()> _clock;
    std::function<void(int64_t)> _sleeper;
};
