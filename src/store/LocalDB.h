#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/DBConnection.h"
#include "store/FileInfo.h"
#include "store/WalCheckpointer.h"

class LocalDBOwner;
class StatusCounters;

// The database of one sync folder, data<syncId>.sqlite in the data directory:
// one row per file or folder (halvo_files) and one per transfer that failed
// for good (failed_files). A folder engine holds two connections, each parse
// thread one of its own. The file is its owner's only and is kept in
// write-ahead-logging mode; closing a connection folds the log into it.
//
// The per-item lookups, the insert and the writes made for each file go
// through statements prepared once per connection; each use resets its
// statement when it ends, so no
// statement keeps a read lock that would make another connection's exclusive
// transaction wait. Statements that carry text (names, paths, digests,
// patterns) bind it; those built as text carry only numbers. LIKE is
// case-sensitive on these connections (Linux names differ by case), and a
// subtree condition matches a path P and what lies strictly below P/, never a
// sibling that merely shares P as a prefix.
class LocalDB : public DBConnection {
public:
    using RowFunction = std::function<void(const FileInfo&)>;

    explicit LocalDB(LocalDBOwner* owner);
    ~LocalDB() override;

    void openDB() override;
    // Opens the connection; with create, makes the tables the file lacks,
    // and first moves a file SQLite reports as corrupt or as no database
    // aside ("<file>.corrupt-<time>", with its -wal and -shm) and starts a
    // new empty one in its place.
    void createTables(bool create);
    // Whether createTables replaced a damaged file: the folder's state is
    // gone and must be fetched and scanned anew.
    bool rebuiltFromDamage() const { return rebuilt; }
    void resetRuledoutFiles(const std::vector<std::string>& extensions);

    // Rows into records.
    static void readFileInfoRow(sqlite3_stmt* stmt, FileInfo& info);
    static void fileInfoFromColumns(int columns, char** values, char** names, FileInfo& info);
    static int stepOne(sqlite3_stmt* stmt, FileInfo& info);
    static int stepEach(sqlite3_stmt* stmt, const RowFunction& fn);
    static int copyRowCallback(void* target, int columns, char** values, char** names);
    static int forEachRowCallback(void* target, int columns, char** values, char** names);

    // Single-row lookups: the record is overwritten (with the default record
    // when nothing is found); found = its id is not -1.
    bool getFileByFileId(int32_t syncId, int64_t fileId, FileInfo& out);
    bool getFileById(int64_t id, FileInfo& out);
    bool getFileByPath(const std::string& path, FileInfo& out, int64_t parentId = -1);
    bool findSameFile(const FileInfo& info, FileInfo& out);
    bool getPresentFileByFileId(int32_t syncId, int64_t fileId, FileInfo& out);
    bool getFileByAbsPath(const std::string& absFolderPath, FileInfo& out);
    // What a scan compares of an unchanged file: the row getFileByPath (no
    // parent) finds, read for its id, parent and time alone.
    struct RowStamp {
        int64_t id = -1;
        int64_t parentId = -1;
        int64_t mTime = 0;
    };
    bool getStampByPath(const std::string& path, RowStamp& out);
    // The stamps of the present rows under one parent, by path, read at once
    // for a folder's listing; a path that more than one of them holds maps to
    // a stamp of id -1. False when they could not be read (out is empty then).
    using FolderStamps = std::unordered_map<std::string, RowStamp>;
    bool getStampsUnder(int64_t parentId, FolderStamps& out);

    // Row walks; the function runs inside the query on the caller's thread.
    void getFileByRelPath(int32_t syncId, const std::string& path, const RowFunction& fn);
    void selectUndownloadedFolders(int32_t syncId, const RowFunction& fn);
    void selectFilesToDownload(int32_t syncId, const RowFunction& fn);
    // In path order (rows of one path by id).
    std::vector<FileInfo> selectNewItems(int32_t syncId);
    void selectPendingItems(int32_t syncId, const RowFunction& fn);
    // The pending rows that the pending-work pass acts on (removed, renamed,
    // moved or changed locally, folders waiting for their local parent), and
    // the uploads given up: the rows of selectPendingItems of those statuses,
    // in its order.
    void selectPendingWork(int32_t syncId, const RowFunction& fn);
    void selectGivenUpUploads(int32_t syncId, const RowFunction& fn);
    void getUnmarkedFiles(int32_t syncId, const std::set<int64_t>& marked, const RowFunction& fn);

    // Counts and byte sums; -1 when the query fails (a count nobody could
    // take is no count of nothing).
    int32_t countFilesToDownload(int32_t syncId);
    int64_t sumBytesToDownload(int32_t syncId);
    int32_t countFilesToUpload(int32_t syncId);
    int64_t sumBytesToUpload(int32_t syncId);
    int32_t countFoldersToCreate(int32_t syncId);
    int32_t countItemsToDelete(int32_t syncId);
    // Renames and moves.
    int32_t countItemsToRename(int32_t syncId);

    // Writes. The sync id argument is the folder's; the record's own syncId
    // is never used. A failing statement ends the write there, unposted.
    // The new row's id.
    int64_t insertFile(int32_t syncId, const FileInfo& info) { return insertRow(syncId, info); }
    void insertAndReload(int32_t syncId, const std::string& absPath, FileInfo& info);
    // Marker writes held back to go to the disk together (heldMarkersWrite):
    // one flush of many files costs about what one file's flush costs. A
    // folder held twice keeps the later text. Each write remembers the
    // folder it was held for: one that is no longer at its path by then
    // gets none (the next scan finds it by its path and writes its marker).
    class HeldMarkers {
    public:
        struct Write {
            std::string markerPath;
            std::string content;
            dev_t device;
            ino_t inode;
        };
        void add(const std::string& markerPath, std::string content, const struct stat& folder);
        size_t size() const { return writes.size(); }
        std::vector<Write> take();

    private:
        std::vector<Write> writes;
        std::unordered_map<std::string, size_t> byPath;
    };
    // The folder's marker made to name the row. With `later`, a marker that
    // must be written is held there instead (true), with the same checks and
    // log lines as a write made at once.
    bool resetHiddenFile(const std::string& absFolderPath, const FileInfo& row,
                         HeldMarkers* later = nullptr);
    // What is held, taken now, as one write that may run on any thread:
    // each marker is written as a write made at once would be.
    std::function<void()> heldMarkersWrite(HeldMarkers& held);
    void updateVersion(int32_t syncId, const FileInfo& info);
    void updateFromRemote(int32_t syncId, const FileInfo& info);
    void updateLock(int32_t syncId, const FileInfo& info);
    void markActions(int32_t syncId, const FileInfo& info);
    void clearActionsUnder(int32_t syncId, const FileInfo& folder);
    void initializeLocalDB(const FileInfo& root);
    void setMTime(int32_t syncId, int64_t id, int64_t mTime);
    void markModified(int32_t syncId, int64_t id, int64_t mTime, int64_t size,
                      const std::string& digest);
    void adjustParent(int32_t syncId, int64_t parentId, const std::string& path);
    void adjustFileInfo(int32_t syncId, int64_t parentId, int64_t id);
    void renamePath(int32_t syncId, const std::string& oldPath, const std::string& newPath);
    void removeItem(int32_t syncId, const FileInfo& info);
    // A file's record carries what went up: the server's id and version, the
    // size and time of the content sent; status is SYNCED, or
    // MODIFIED_LOCALLY when the file changed while it went up.
    void markUploaded(int32_t syncId, const FileInfo& info, int32_t status = SYNCED);
    void markNewVersionUploaded(int32_t syncId, const FileInfo& info, int32_t status = SYNCED);
    void setStatusAndDigest(int32_t syncId, const FileInfo& info, int32_t status);
    // mTime: the time of the content recorded (the file placed, or the local
    // file that was hashed), never a time read later.
    void markDownloaded(int32_t syncId, int64_t fileId, const std::string& absPath, int64_t size,
                        const std::string& digest, bool success, int64_t mTime);
    void addFailedFile(int32_t syncId, const FileInfo& info, const std::string& absPath,
                       int32_t code, int32_t flag);
    void deleteByFileId(int32_t syncId, int64_t fileId);
    void setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status);
    void setStatusById(int32_t syncId, int64_t id, int32_t status);
    void setStatusUnder(int32_t syncId, const FileInfo& folder, int32_t status);

    // The SQL condition for P and everything below it, with two parameters
    // to bind: P, then subtreePattern(P).
    static const char* subtreeCondition();
    static std::string subtreePattern(const std::string& path);
    static std::string childrenPattern(const std::string& path);
    static std::string grandchildrenPattern(const std::string& path);

private:
    // After each commit of this connection, with the pages the log holds:
    // from kCheckpointPages on, the log is folded into the file on the
    // checkpointer's thread, while the writers go on. Only a log folded in
    // whole starts again from its beginning, and commits keep coming while
    // the checkpointer flushes, so once its pass is over this connection
    // folds in the little that came meanwhile itself, without waiting, and
    // the next commit starts the log again. From kCheckpointLimit on, when
    // that could not be done, it waits for the checkpointer and folds in the
    // rest, as SQLite's own checkpoint would: the log stays bounded.
    static constexpr int kCheckpointPages = 4000;
    static constexpr int kCheckpointLimit = 16000;
    static int afterCommit(void* self, sqlite3* db, const char* name, int pages);
    // Started with the first log that needs folding in; stopped before the
    // connection closes.
    std::unique_ptr<WalCheckpointer> checkpointer;

    // insertFile, giving the new row's id.
    int64_t insertRow(int32_t syncId, const FileInfo& info);
    // What SQLite's quick check says is wrong with the open file; empty when
    // nothing is, or when the check itself failed for another reason.
    std::string damage();
    void replaceDamagedFile(const std::string& damage);

    // Finalizes every cached and kept statement: before the connection
    // closes, which SQLite refuses while one is left.
    void finalizeStatements();
    sqlite3_stmt* cached(sqlite3_stmt*& slot, const char* sql, int exitCode, bool logFailure = false);
    bool lookupOne(sqlite3_stmt* stmt, FileInfo& out);
    // Prepares, binds the texts in order, steps to the end and finalizes.
    int runBound(const std::string& sql, const std::vector<std::string>& texts,
                 const char* purpose);
    int runText(const std::string& sql, const char* purpose);

    // The writes and lookups made for every file that goes up or down or
    // comes in a page, each kept prepared for the connection's life and bound
    // anew for every use: parsing their text anew each time cost more than
    // running them. Where a write logs its statement, the log keeps the text
    // with the values in it, formatted as before, and the kept statement with
    // the same condition and values runs.
    enum Kept {
        kKeptDownloaded,
        kKeptStatusById,
        kKeptStatusByFileId,
        kKeptStatusAndDigest,
        kKeptNewVersionUploaded,
        kKeptFolderUploaded,
        kKeptFolderChildren,
        kKeptUploadedParent,
        kKeptFileUploaded,
        kKeptVersion,
        kKeptFromRemote,
        kKeptLock,
        kKeptActions,
        kKeptMTime,
        kKeptModified,
        kKeptDeleteByFileId,
        kKeptPresentByFileId,
        kKeptUndownloadedFolders,
        kKeptFilesToDownload,
        kKeptNewItems,
        kKeptPendingItems,
        kKeptPendingWork,
        kKeptGivenUpUploads,
        kKeptParentOfPath,
        kKeptRenameRow,
        kKeptDeletePath,
        kKeptCount
    };
    // One value to bind: a number, or a text bound as it is (not copied).
    struct Bound {
        template <typename T, typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value,
                                                      int>::type = 0>
        Bound(T n) : number(static_cast<int64_t>(n)) {}
        Bound(const std::string& t) : text(t.data()), length(static_cast<int>(t.size())) {}
        Bound(const char* t) : text(t), length(-1) {}
        int64_t number = 0;
        const char* text = nullptr;
        int length = 0;
    };
    // Prepares the kept statement of the slot when it has none (a failure is
    // logged with the purpose, as a statement run from its text is, and
    // returned), binds the values in order and steps it to its end; a write
    // of a batch of this thread runs inside the batch's transaction. Returns
    // SQLITE_OK or SQLite's failure, which is logged with the purpose.
    int runKept(Kept slot, const char* sql, std::initializer_list<Bound> values,
                const char* purpose);
    // Under CacheLock: the kept statement of the slot, prepared when it has
    // none, reset and bound; null (and rc set) when it cannot be prepared.
    sqlite3_stmt* boundKept(Kept slot, const char* sql, std::initializer_list<Bound> values,
                            int& rc);
    // Runs the walk of the slot for the sync id, its one parameter; the
    // function runs inside the query on the caller's thread, with the cache
    // held, and may take the row it is given. A failure is logged with the
    // purpose and, with an exit code, ends the process.
    void walk(Kept slot, const std::string& sql, int32_t syncId,
              const std::function<void(FileInfo&)>& fn, const char* purpose, int exitCode = 0);
    void post(int32_t syncId, const std::function<void(StatusCounters*)>& fn);

    LocalDBOwner* owner;  // not owned
    bool rebuilt = false;

    // The cached statements; each use holds cacheMutex from reset to reset.
    // Recursive, because a walk's function may look up other rows. Always
    // taken after SQLite's own mutex of the connection, which a walk holds
    // while its function runs: only CacheLock takes it, both in that order.
    class CacheLock;
    class CacheMutex {
        std::recursive_mutex mutex;
        friend class LocalDB::CacheLock;
    };
    CacheMutex cacheMutex;
    class CacheLock {
    public:
        explicit CacheLock(LocalDB& db);
        ~CacheLock();
        CacheLock(const CacheLock&) = delete;
        CacheLock& operator=(const CacheLock&) = delete;

    private:
        LocalDB& db;
    };
    sqlite3_stmt* pathStmt = nullptr;
    sqlite3_stmt* sameFileStmt = nullptr;
    sqlite3_stmt* relPathStmt = nullptr;
    sqlite3_stmt* parentPathStmt = nullptr;
    sqlite3_stmt* idStmt = nullptr;
    sqlite3_stmt* fileIdStmt = nullptr;
    sqlite3_stmt* insertStmt = nullptr;
    sqlite3_stmt* stampStmt = nullptr;
    sqlite3_stmt* childStampsStmt = nullptr;
    sqlite3_stmt* folderIdsStmt = nullptr;
    sqlite3_stmt* anyRowStmt = nullptr;
    sqlite3_stmt* kept[kKeptCount] = {};
    // How many rows the last selectNewItems listed.
    std::atomic<size_t> newItemsListed{0};
    // The counts and sums of the pending work, each with the stamp of the
    // database it was read from: asked again while the database stays as it
    // was, a count gives what it gave. The pass after a scan and the status
    // posted before it, and the memory check after each pass, ask the same
    // counts of the whole folder. The stamp is this connection's change
    // count and the data version that other connections' commits move, taken
    // outside any transaction only (rows a transaction holds may still be
    // rolled back).
    struct Stamp {
        int64_t changes = -1;
        int64_t version = -1;
        bool operator==(const Stamp& o) const { return changes == o.changes && version == o.version; }
    };
    struct Counted {
        Stamp stamp;
        int64_t value = 0;
    };
    bool stampNow(Stamp& out);
    int32_t countOf(const std::string& sql);
    int64_t sumOf(const std::string& sql);
    int64_t countOrSum(const std::string& sql, bool sum);
    std::mutex countsMutex;
    std::unordered_map<std::string, Counted> counts;
    sqlite3_stmt* dataVersionStmt = nullptr;
};
