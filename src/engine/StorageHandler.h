#pragma once

#include <jansson.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/NameRules.h"
#include "engine/SyncOperation.h"
#include "engine/TaskQueue.h"
#include "link/FileHandlerApi.h"
#include "platform/BeneathRoot.h"
#include "store/FileInfo.h"
#include "store/LocalDB.h"
#include "store/LocalDBOwner.h"

class DBConnection;
class FolderTransferOwner;
class SyncController;
class TransferQueue;

// What the task thread and the reply of one server operation share: the
// reply sets completionDone (only for result code 0) and the task thread
// waits for it a bounded time. Held by both through a shared pointer, so a
// reply that comes after the wait gave up still finds valid state.
struct CompletionWait {
    std::mutex mutex;  // guards completionDone; taken alone
    std::condition_variable cond;
    bool completionDone = false;
};

// Completion functions of the waited-for operations (delete, rename, move;
// folder create): a result code of 0 sets completionDone and wakes the
// waiter, any other code does nothing.
void notifyTaskDone(const std::shared_ptr<CompletionWait>& wait, int32_t resultCode);
void notifyFolderTaskDone(const std::shared_ptr<CompletionWait>& wait, int32_t resultCode,
                          int64_t newFolderId, const FileInfo& created);

// Commits the open transaction of a folder-database connection; a failure
// ends the process with 4.
void endT(DBConnection* connection);

// The engine of one sync folder: it pairs a local directory (the local
// root) with a folder of the cloud drive (the root record) and keeps the two
// in step. It owns two connections to the folder database (mainDB for the
// item notices on the script's thread, taskDB for the task thread and the
// server replies it waits for), the folder's transfer queue, the queue of
// pending server operations and the task thread that works it, and the
// parse threads of newly reported local folders.
//
// The class is split by phase over several files: lifecycle and task queue,
// task thread, local scan, pending-work pass, local change notices, server
// operations, remote change fetch, applying a server item, local file
// operations, rename and removal notices, local item rows.
//
// Its state is private: the controller, the notices and the folder's
// transfers (through FolderTransferOwner) reach it only through the public
// calls below; the tests get in through StorageHandlerTestAccess.
//
// Lifetime: the controller creates, starts and destroys an engine; the
// destructor stops and joins every thread of the engine and then waits
// until no server request that holds the engine is outstanding, so a late
// reply never runs on a destroyed engine. Replies that find `quitting` set
// write nothing.
class StorageHandler : public LocalDBOwner {
public:
    using ResultFn = FileHandlerApi::ResultFn;
    using CreateDirFn = FileHandlerApi::CreateDirFn;
    using DoneFn = std::function<void(bool)>;
    // Kept by every request in flight that will call back into the engine;
    // the destructor waits until all of them are released.
    using RequestHold = std::shared_ptr<void>;

    StorageHandler(int32_t syncId, const FileInfo& root, const std::string& localPath,
                   const std::vector<int64_t>& excludeIds, SyncController* controller,
                   int64_t firstSyncTime, bool initRoot, int64_t createTime, int32_t syncType);
    ~StorageHandler() override;
    // Sets quitting and ends the waits of the engine's threads at once; the
    // destructor, which may still wait for replies on their way, follows.
    void beginQuitting();
    StorageHandler(const StorageHandler&) = delete;
    StorageHandler& operator=(const StorageHandler&) = delete;

    // ---- what the controller calls ----
    // Makes the transfer queue and starts the task thread; flag: a folder
    // that has synced before is scanned first.
    void start(bool flag);
    // Wakes the task thread for an idle cycle: the change fetch, then the
    // local side.
    void pushWakeUp();
    // Asks the task thread to apply the reloaded rule-out extensions to the
    // folder database at its next idle cycle, outside any other transaction.
    void markRuledOutStale();
    // The local root, no trailing separator: the notices of paths below it
    // go to this engine.
    const std::string& localRoot() const { return localPath; }
    // The notices of the desktop application about local changes.
    void createAnItem(const std::string& path);
    void newVersion(const std::string& path);
    void renameAnItem(const std::string& oldPath, const std::string& newPath);
    void removeAnItem(const std::string& path);

    // ---- LocalDBOwner ----
    int32_t ownerSyncId() const override { return syncId; }
    int64_t ownerRootFileId() const override { return rootInfo.fileId; }
    std::string ownerUniqueId() const override { return uniqueId; }
    BeneathRoot ownerLocalTree() const override { return localTree(); }
    StatusPoster* ownerController() const override;

    // ---- what the folder's transfers call (through FolderTransferOwner) ----
    // Set once the destructor began.
    bool isQuitting() const { return quitting; }
    // The task thread's connection; the transfers run on that thread.
    LocalDB* taskConnection() const { return taskDB; }
    std::string absPath(const std::string& dbPath) const;
    // The partial file of the row's current version beside its file
    // (partialFileName).
    std::string tempPath(const FileInfo& row) const;
    // The doors through which every change to the sync folder and to its
    // trash is made: beneath their roots, never through a link.
    BeneathRoot localTree() const;
    // The caller holds the transfer queue's mutex. parent: the folder that
    // holds the row's file, opened; when it is not open, the place of the
    // file is looked up by its path.
    bool startDownload(const FileInfo& row, const BeneathRoot::Folder& parent);
    // While a transfer batch runs: the uploads of files that notices recorded
    // since it began (new files in known folders, changed files nobody holds
    // open) start in it, instead of waiting for its slowest transfer.
    void admitTransfers();
    // The local file a download set aside under a conflict name becomes a
    // new local item at once.
    void recordConflictCopy(const std::string& path);
    // The base interval: the server's polling interval, else 20 s. Also how
    // long a failed transfer waits before it is tried again.
    int32_t baseWaitSeconds() const;
    // Tells the server which uploads of ours completed.
    void announceUploadsCompleted(const int64_t* ids, int count);

    // ---- a rule the scan's decisions (ScanDecision) share ----
    // States in which a local edit of the file goes up as its new version:
    // a synced row, and one whose download was given up (the local file is
    // still the user's, and the edit is newer than the version not fetched).
    static bool takesLocalEdit(int32_t status);

private:
    friend struct StorageHandlerTestAccess;

    // ---- the folder ----
    int32_t syncId;
    int32_t _syncType;
    std::string uniqueId;  // userId_syncId_createTime: the marker files' uSyncId
    int64_t createTime;
    FileInfo rootInfo;     // the cloud folder: root id, rights, name shown in alerts
    std::vector<int64_t> excludeIds;
    std::string localPath;      // the local root, no trailing separator
    std::string rootParentDir;  // localPath up to its last separator
    std::string trashDir;

    SyncController* controller;  // the owner
    FileHandlerApi* fileApi;     // not owned
    LocalDB* mainDB = nullptr;   // owned; the script's thread
    LocalDB* taskDB = nullptr;   // owned; the task thread and the replies it waits for
    TransferQueue* transferQueue = nullptr;         // owned; made by start
    FolderTransferOwner* transferOwner = nullptr;   // owned; what the transfers see of us

    // Set by the destructor; every loop and reply of the engine stops on it.
    std::atomic<bool> quitting{false};

    // ---- lifecycle, task queue and task thread ----
    static constexpr int32_t kBaseWaitSeconds = 20;
    static constexpr int32_t kCompletionWaitSeconds = 10;
    // Bound of the destructor's wait for outstanding requests: the request
    // time-out and a margin for the reply to run.
    static constexpr int32_t kRequestDrainSeconds = 35;
    void wakeUpIfImmediate();
    void updateLastParseTime();
    // The sync interval in seconds of a setting in minutes; a value that is
    // not finite or above a day counts as unset (-1 minutes).
    static int32_t syncIntervalFromMinutes(float minutes);
    // Wall-clock seconds since 1970: the times of scans, fetches and notices.
    static int64_t nowSeconds();
    // How long an idle task thread waits on its queue: the larger of the
    // base (the server's polling interval, else 20 s) and the sync
    // interval, but only the base while files wait for a transfer (asked
    // only when it matters).
    static int32_t queueWaitSeconds(int32_t serverInterval, int32_t syncIntervalSeconds,
                                    const std::function<bool()>& transfersWaiting);
    void taskThreadMain(bool flag);
    void onRemoteCheckDone(bool result);
    // The sync folder's own row and marker, made when the database lacks them.
    void ensureRootRow(bool initRoot);
    // The start found the folder database damaged and made it anew: the
    // alert goes out, and the folder is fetched whole and then scanned.
    void onDatabaseRebuilt();
    // Task thread steps.
    void executeOperation(SyncOperation& op);
    // False when the thread is to end.
    bool idleCycle();
    bool remoteCheckAndWait(int64_t folderId);
    // True when the operation's answer was a success within the wait.
    bool waitForCompletion(const std::shared_ptr<CompletionWait>& wait);
    bool uploadOnlyFinished();
    void finishUploadOnly();
    void applyStaleRuledOut();
    // After a run of work, once a cycle finds nothing more to transfer and
    // no new work: the memory the run freed goes back to the system instead
    // of staying with the allocator.
    void giveBackMemoryAfterWork();

    std::thread* _ptrTaskThread = nullptr;
    TaskQueue taskQueue;
    int32_t interval = -1;      // the server's polling interval in seconds
    std::atomic<int32_t> syncIntervalSec{0};  // 0: real-time mode; read by the notices
    std::atomic<bool> ruledOutStale{false};
    // Until a change fetch from cursor 0 has run to its last page, no scan
    // or pending-work pass runs: local files must meet their server items
    // first, or they would go up as new.
    std::atomic<bool> fetchFromStart{false};
    // Until a full scan has ended, a folder's marker that names a row of
    // another path is left over from the lost database, not a local move.
    std::atomic<bool> markersPredateDatabase{false};
    // Counts operations, applied server items and scans, from any thread.
    std::atomic<uint64_t> workDone{0};
    uint64_t workSeen = 0;  // task thread only, as the next one
    bool memoryToGiveBack = false;
    // Shorter waits for tests; the engine itself never changes them.
    int32_t completionWaitSeconds = kCompletionWaitSeconds;

    // The reply the task thread waits for, so that a stop ends the wait.
    std::mutex currentWaitMutex;  // taken before a wait's own mutex
    std::shared_ptr<CompletionWait> currentWait;
    // The task thread's wait for the end of a remote check.
    std::mutex remoteMutex;  // guards waitingRemote; taken alone
    std::condition_variable remoteCond;
    bool waitingRemote = false;

    // ---- requests in flight that hold the engine ----
    RequestHold holdForRequest();
    void releaseRequest();
    int32_t requestDrainSeconds = kRequestDrainSeconds;  // shorter in tests
    std::mutex requestsMutex;  // guards requestsInFlight; taken alone
    std::condition_variable requestsCond;
    int32_t requestsInFlight = 0;

    // ---- the sync root ----
    // The root is a folder whose marker names the root's row.
    bool rootIntact(LocalDB* connection);
    // Whether rows of items on the server would be taken for deleted by a
    // scan of an empty root.
    bool holdsItemsOnServer(LocalDB* connection);
    // rootIntact, or a root folder that gets its marker now because nothing
    // of it is on the server yet.
    bool rootUsable(LocalDB* connection);
    // Task thread: true while the folder is held because its root or the
    // root's marker is missing (logged and alerted once per hold).
    bool syncRootHeld();
    // Read by the notices, which are dropped while the folder is held.
    std::atomic<bool> rootHeld{false};

    // ---- the journal of a change page's local renames ----
    std::string renameJournalPath() const;
    // Written and flushed before the rename of a row's item on disk; false
    // when it could not be.
    bool journalServerRename(const FileInfo& row, const FileInfo& item);
    // Once the page that made the renames is committed.
    void clearRenameJournal();
    // A journal left by a crash: rows still at the old path of a rename
    // their item made on disk follow it; then the journal goes. Task thread.
    void settleInterruptedRenames();
    std::atomic<bool> journalInUse{false};

    // ---- local scan ----
    void checkLocal_FS();
    bool belowUnlistedFolder(const std::string& dbPath) const;
    void parseLocal(LocalDB* connection);
    // listed: the item's status as its folder's listing read it, or null.
    // stamps: the stamps of the parent's rows (LocalDB::getStampsUnder), or
    // null when each file is looked up by its path.
    void parseItem(LocalDB* connection, const FileInfo& parent, const std::string& path,
                   const struct stat* listed = nullptr, const LocalDB::FolderStamps* stamps = nullptr);
    // The two kinds of item parseItem meets; rel is the item's database path.
    void parseScannedFile(LocalDB* connection, const FileInfo& parent, const std::string& path,
                          const std::string& rel, int64_t mTime, const LocalDB::FolderStamps* stamps);
    void parseScannedFolder(LocalDB* connection, const FileInfo& parent, const std::string& path,
                            const std::string& rel);
    void parseDirectory(LocalDB* connection, const FileInfo& parent, const std::string& folder);
    // The full path of every item of the folder that is synchronised by
    // name: hidden names are passed over, names that are not UTF-8 are
    // logged and passed over.
    static void forEachSyncedEntry(const std::string& folder,
                                   const std::function<void(const std::string& path)>& visit);
    // The same with each entry's status as the listing read it (null when it
    // could not be read).
    static void forEachSyncedEntryWithStatus(
        const std::string& folder,
        const std::function<void(const std::string& path, const struct stat* st)>& visit);
    // The rows a scan met (seen ids): what it did not meet is collected
    // at its end as removed.
    void markSeen(int64_t rowId);
    void clearSeen();
    std::set<int64_t> takeSeen();

    std::atomic<bool> parsingLocal{false};
    uint32_t parsedFiles = 0;
    uint32_t parsedFolders = 0;
    int64_t lastCountsTime = 0;
    std::atomic<int64_t> lastParseTime{0};  // seconds; mirrored in syncFolders
    // Guards markedIds: insertions from the task thread, the parse threads and
    // the script's thread, and the scan's read; taken alone.
    std::mutex markedMutex;
    std::set<int64_t> markedIds;
    // Folders (database paths) whose listing failed in the running scan.
    std::set<std::string> unlistedFolders;
    // The markers of the new folders a scan's walk records go to the disk
    // together, some dozens at a time and the rest after the walk, each
    // time once their rows are committed, on a thread of their own while
    // the scan goes on: the walk itself reads none of them, and the scan
    // waits for the last of them before it ends. Those of the folders a
    // change page makes go to the disk together once the page is
    // committed. Only for the walk's or the page's own thread and
    // connection; every other write of a marker is made at once.
    static constexpr size_t kHeldMarkersAtMost = 64;
    // Where the calling thread's marker writes on that connection are held;
    // null when they are made at once.
    LocalDB::HeldMarkers* heldMarkers(LocalDB* connection);
    // One write of held markers at a time; the scan's thread only.
    void writeMarkersAside(LocalDB* connection, LocalDB::HeldMarkers& held);
    void waitForMarkers();
    std::thread markerWriter;
    std::atomic<std::thread::id> scanMarkersThread{};
    LocalDB* scanMarkersConnection = nullptr;
    LocalDB::HeldMarkers* scanMarkers = nullptr;
    // The page's, on the task connection.
    LocalDB::HeldMarkers* pageMarkers = nullptr;
    std::atomic<std::thread::id> pageMarkersThread{};
    // Runs after a scan's walk, before what it did not meet is collected
    // (a test seam).
    std::function<void()> afterScanWalk;

    // ---- local change notices ----
    static constexpr int32_t kParseRoundSeconds = 10;
    int32_t outgoing_createAnItem(const std::string& path, FileInfo& parent);
    // The rules of a changed-file notice for a file row whose file is at
    // path with status st: a new time and content becomes a new version.
    // True when one was recorded: the caller wakes the task thread once it
    // has committed.
    bool recordChangedFile(LocalDB* connection, const FileInfo& row, const std::string& path,
                           const struct stat& st);
    void parseThreadMain(std::string path, FileInfo parent, int64_t referenceTime);
    // False, with a log line, for a path that is not a clean path inside the
    // sync folder or that lies inside a hidden folder or below a link.
    bool noticePathAccepted(const std::string& path) const;
    // The end of a removal notice: the row follows a sibling folder that
    // carries its marker (renamed on disk), or it is removed.
    void removeOrFollowRename(FileInfo& row, const std::string& path);
    // Shorter rounds of the parse threads for tests.
    void setParseRoundSeconds(int32_t seconds) { parseRoundSeconds = seconds; }
    int32_t parseRoundSeconds = kParseRoundSeconds;

    // Used by the notices only (under noticeMutex) and by the destructor.
    std::map<std::string, std::thread*> parseThreads;
    std::mutex finishedMutex;  // guards finishedPath; taken alone
    std::set<std::string> finishedPath;
    // The parse threads' timed waits; notified by the destructor.
    std::mutex parseMutex;
    std::condition_variable parseCond;

    // ---- notices that arrive while a full scan runs ----
    enum class NoticeKind { Create, NewVersion, Rename, Remove };
    // Held by every notice and by the scan while it starts and ends, so a
    // notice either runs before the scan, waits in deferredNotices, or runs
    // after the ones that waited. Recursive: notices call each other.
    std::recursive_mutex noticeMutex;
    // True, with the notice kept for the end of the scan, while one runs.
    // The caller holds noticeMutex.
    bool deferredWhileScanning(NoticeKind kind, const std::string& path,
                               const std::string& newPath = std::string());
    // Ends a scan's hold on the notices and runs those that waited, in order.
    void endScanAndReplayNotices();
    // Notices held back by a running scan; guarded by noticeMutex.
    struct DeferredNotice {
        NoticeKind kind;
        std::string path;
        std::string newPath;
    };
    std::vector<DeferredNotice> deferredNotices;

    // ---- local item rows ----
    FileInfo insertNewLocalItem(LocalDB* connection, const std::string& path, int64_t mTime,
                                bool isFolder, const FileInfo& parent, int64_t batchId,
                                int64_t size);
    // purpose 0: the whole tree is new; 1: only items without a present row.
    // listed: the item's status as its folder's listing read it, or null.
    void parseFolder(LocalDB* connection, int32_t purpose, const std::string& path,
                     const FileInfo& parent, int64_t batchId, int32_t& count,
                     const struct stat* listed = nullptr);
    // States whose item is not expected on disk: a missing item is no removal.
    static bool notExpectedOnDisk(int32_t status);
    // A file where the row's folder was, or a folder where its file was: the
    // row becomes a local removal, so that the item can be recorded as new.
    // False (the row kept, the item not to be recorded) when the row is not
    // a local item that may be removed.
    bool recordTypeChange(LocalDB* connection, const FileInfo& row, const std::string& path);
    void recordNewVersion(LocalDB* connection, const FileInfo& row, int64_t mTime, int64_t size,
                          const std::string& digest);
    void detectLocalMove(LocalDB* connection, FileInfo& row, const std::string& newPath);
    // After a move the server carried out: a row whose path ends in another
    // name than it has on the server takes that name and waits for its
    // rename (true); false when the names agree.
    bool renameAfterMove(const FileInfo& record);
    // A row the server refused for good (a create, rename or move) is sent
    // again once the item is created, renamed, moved or changed again
    // locally; false when the row is not such a row.
    bool retryRefused(LocalDB* connection, const FileInfo& row);
    // An upload given up after its failures (UPLOAD_FAILED) whose file is
    // still there goes up again: as new (3) or as a new version (8).
    bool retryGivenUpUpload(LocalDB* connection, const FileInfo& row);

    // ---- pending-work pass ----
    void checkLocal_DB();
    // Whether the row's last operation, or its file's last upload, failed
    // less than the base interval ago: it is not queued again before.
    bool mustWaitAfterFailure(const FileInfo& row);
    void noteOperationOutcome(int64_t rowId, bool succeeded);
    void queuePendingChange(const FileInfo& row);
    // row: the copy whose lock fields already say what the server's success means.
    void onLockFileReply(json_t* reply, const FileInfo& row, const std::string& path);
    void onUnLockFileReply(json_t* reply, const FileInfo& row, const std::string& path);
    // Both replies: a lock change the server made is recorded on the row.
    void onLockChangeReply(const char* route, json_t* reply, const FileInfo& row,
                           const std::string& path);
    void getUndownloaedFolders(const FileInfo& row);
    // Sends unLockFile for the row; the reply records the lock as gone.
    void sendUnlock(const FileInfo& row, const std::string& path);
    // Before the folder stops following an item (or the items below a
    // folder), the server locks we hold on them are released.
    void releaseOwnLock(const FileInfo& row);
    void releaseOwnLocksUnder(const FileInfo& top);
    // When each row's last server operation failed; task thread only.
    std::map<int64_t, int64_t> operationFailedAt;

    // ---- server operations and their replies ----
    void pushCreateTask(const FileInfo& row);
    void pushDeleteTask(const FileInfo& row);
    void pushRenameTask(const FileInfo& row);
    void pushMoveTask(const FileInfo& row);
    void pushNewVersionTask(const FileInfo& row);
    void queueLocalDeletion(const FileInfo& row);
    void createFolderOnServer(const std::string& path, const FileInfo& record, CreateDirFn done);
    void renameOnServer(const FileInfo& record, ResultFn done);
    void moveOnServer(const FileInfo& record, ResultFn done);
    void deleteOnServer(const FileInfo& record, ResultFn done);
    void uploadNewVersion(const FileInfo& record);
    // The reply handlers; after the route's arguments come what the reply
    // function owns: the operation's record, the task thread's completion
    // and, for the folder create, the folder's absolute path.
    void onCreateFolderReply(int32_t resultCode, int64_t newFolderId, const FileInfo& created,
                             const FileInfo& record, const std::string& path,
                             const CreateDirFn& done);
    void onRenameReply(int32_t resultCode, const FileInfo& record, const ResultFn& done);
    void onMoveReply(int32_t resultCode, const FileInfo& record, const ResultFn& done);
    void onDeleteReply(int32_t resultCode, const FileInfo& record, const ResultFn& done);
    // The server's last word on a local create, rename or move: the row takes
    // the refused state and one failed-files row records it.
    void recordRefusal(const FileInfo& record, int32_t state);

    // What the replies of renames, moves and deletes leave for the task
    // thread's next idle cycle (they run on the library's thread).
    struct AfterReplies {
        std::set<int64_t> folders;             // fetched again whole
        std::set<int64_t> rows;                // compared with their files again
        std::map<int64_t, std::string> names;  // the server names our renames gave
    };
    void noteAfterReply(const FileInfo& record, int32_t resultCode, bool wentThrough);
    AfterReplies takeAfterReplies();
    // A file whose rename or move went through is compared with its row:
    // an edit noticed meanwhile goes up as a new version.
    void compareAfterOperation(int64_t rowId);
    std::mutex afterRepliesMutex;  // guards afterReplies; taken alone
    AfterReplies afterReplies;

    // ---- server changes: the remote change fetch ----
    // folderId -1 is the whole sync folder.
    void checkRemote(int64_t folderId, DoneFn done);
    void getAllTouchedItemsByFolder(int64_t folderId, const std::string& lastPath, DoneFn done);
    void onGetRedisFileModifyTimeReply(json_t* reply, int64_t folderId, const DoneFn& done);
    // sentLastPath: the "lastPath" the page was asked for with.
    void onGetAllTouchedItemsByFolderReply(json_t* reply, int64_t folderId, const DoneFn& done,
                                           const std::string& sentLastPath = "/0/");

    // Used while the task thread waits for a fetch.
    std::unordered_map<int64_t, std::string> idNameCache;
    std::set<int64_t> itemsInNeed;
    std::atomic<bool> needReparse{false};
    int64_t lastFullFetchTime = -1;
    int64_t firstSyncTime = -1;
    int64_t serverSequence = -1;

    // ---- server changes: applying a server item ----
    // Applies one page of server items in order; false when the engine
    // began to quit before the page was through.
    bool applyRemotePage(std::vector<FileInfo>& items, bool inMiddle);
    void applyRemoteItem(FileInfo& item, bool inMiddle);
    bool acceptRemoteItem(FileInfo& item);
    static void splitIdPath(const std::string& idPath, std::vector<std::string>& tokens,
                            const std::string& delimiters);
    // Whether a name the server sends may become a component of a local path.
    static bool serverNameAcceptable(const std::string& name);
    void onRemoteFolderCreated(FileInfo& item);
    void onRemoteItemRestored(const FileInfo& row, FileInfo& item);
    // A known item whose new place lies outside the sync folder.
    void applyMovedOut(const FileInfo& item, bool inMiddle);
    void applyToKnownRow(FileInfo row, FileInfo& item, bool inMiddle);
    void applyNewItem(FileInfo& item, const std::string& idPath);
    // What stays in place below a top item that leaves the local tree: the
    // rows that wait for their upload and every folder on the way down to them.
    struct KeptWork {
        std::vector<FileInfo> work;
        std::set<int64_t> workIds;
        std::set<std::string> keptPaths;  // work and the folders holding it
    };
    KeptWork findLocalWork(const FileInfo& top);
    void trashAllBut(const std::string& folderDBPath, const KeptWork& kept);
    void keepWorkAndTrashRest(const FileInfo& top, const KeptWork& kept, bool serverGone);
    void removeRemotely(const FileInfo& row);
    void postRootRemovedAlert();
    bool reconcileSamePathRow(const FileInfo& row, const FileInfo& item);
    // Rows a page turned from synced items into local work: the page's item
    // of the same path does not take them over.
    void noteKeptAsWork(int64_t rowId);
    bool keptAsWorkInThisPage(int64_t rowId) const;
    // A known local item in the way of a server item (another type, or
    // local work the same page set free) moves aside under its conflict
    // name with its rows and goes up as its own item; false when it could
    // not be moved.
    bool setAsideLocal(const std::string& dbPath);

    std::set<int64_t> keptAsWork;  // the page's thread only
    // While a page is applied: the folders its new items went into, kept
    // open from one item to the next while the page moves nothing on disk
    // (new folders and removed partial files leave them as they are); the
    // page's thread only.
    std::optional<KeptFolders> pageFolders;
    void forgetPageFolders();
    // Set by acceptRemoteItem when it rejected an item only because a folder
    // below this known folder is not known yet; -1 otherwise.
    int64_t unknownBelowFolder = -1;
    // Set by acceptRemoteItem when it rejected an item only because its id
    // path does not pass through the sync root.
    bool outsideTheFolder = false;

    // ---- local file operations and paths ----
    // Empty when the path does not lie below the directory that holds the
    // sync folder, or would lead outside it.
    std::string relPath(const std::string& absolutePath) const;
    // The ending of a download's partial file, which no scan records.
    static constexpr const char* kPartialSuffix = kPartialFileSuffix;
    // Removes the partial download a file row's current version would resume
    // from: one is resumed only for the server item and version it was begun
    // for, so it goes when a row leaves, changes its server id or its path,
    // and when a row arrives where one lies.
    void dropPartial(const FileInfo& row);
    // The same with the row's folder open already; target is the row's own
    // absolute path.
    void dropPartialIn(const BeneathRoot::Folder& folder, const FileInfo& row, const std::string& target);
    bool createFolderLocally(const std::string& path, const FileInfo& row);
    // Database paths of folders too deep to be made here, each logged once.
    std::set<std::string> tooLongPaths;
    // True when nothing of the row is left at its place (moved into the
    // trash, never there, or only a link the user put there); false when
    // the item could not leave its place and is kept.
    bool moveToTrash(const FileInfo& row);
    // From the newest trash entry of the row's server item.
    void restoreFromTrash(const FileInfo& row);
    bool renameLocal(const FileInfo& from, const FileInfo& to);
    BeneathRoot trashTree() const;
    // Whether the folders that hold the item are plain folders where they
    // exist; false when a link or a file stands on the way.
    bool foldersOnTheWay(const std::string& path) const;
    // The log line of a server item whose place lies through a link or a file.
    static void logNotApplied(const std::string& path);

    // The trash: "<fileId>" is the entry of a removed server item; the mark
    // beside it says that it holds local work, which a later removal of the
    // same item never replaces ("<fileId>.<YYYYMMDD-HHMMSS>" then).
    std::string trashEntry(int64_t fileId) const;
    std::string localWorkMark(int64_t fileId) const;
    std::string newestTrashEntry(int64_t fileId) const;
    // Whether the item at path holds a file whose content differs from the
    // content last synced for its row, or a file no row knows yet.
    bool holdsLocalWork(const FileInfo& row, const std::string& path) const;

    // ---- transfers ----
    // A transfer batch, which admits new uploads while it runs.
    void runTransfers();
    // The task queue's length when the running batch began, or when it last
    // admitted new work (task thread only).
    size_t batchQueueMark = 0;
    // Downloads whose place a folder holds, by row id: the version and path
    // they waited at. Task thread only.
    std::map<int64_t, std::pair<int32_t, std::string>> blockedDownloads;

    // ---- status ----
    void postSyncInfoFromDB();
};
