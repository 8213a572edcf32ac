#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "engine/StorageHandler.h"

// The tests' one way into a folder engine's state and its inner steps. The
// data members come back as references, so a test may set them as well;
// the steps are forwarded with their arguments as the engine declares them.
struct StorageHandlerTestAccess {
    // ---- the folder ----
    static int32_t& syncId(StorageHandler& h) { return h.syncId; }
    static std::string& uniqueId(StorageHandler& h) { return h.uniqueId; }
    static FileInfo& rootInfo(StorageHandler& h) { return h.rootInfo; }
    static std::vector<int64_t>& excludeIds(StorageHandler& h) { return h.excludeIds; }
    static std::string& rootParentDir(StorageHandler& h) { return h.rootParentDir; }
    static std::string& trashDir(StorageHandler& h) { return h.trashDir; }
    static LocalDB*& mainDB(StorageHandler& h) { return h.mainDB; }
    static LocalDB*& taskDB(StorageHandler& h) { return h.taskDB; }
    static TransferQueue*& transferQueue(StorageHandler& h) { return h.transferQueue; }
    static FolderTransferOwner*& transferOwner(StorageHandler& h) { return h.transferOwner; }
    static std::atomic<bool>& quitting(StorageHandler& h) { return h.quitting; }

    // ---- lifecycle and task thread ----
    static int32_t syncIntervalFromMinutes(float minutes) {
        return StorageHandler::syncIntervalFromMinutes(minutes);
    }
    static int32_t queueWaitSeconds(int32_t serverInterval, int32_t syncIntervalSeconds,
                                    const std::function<bool()>& transfersWaiting) {
        return StorageHandler::queueWaitSeconds(serverInterval, syncIntervalSeconds,
                                                transfersWaiting);
    }
    static void wakeUpIfImmediate(StorageHandler& h) { h.wakeUpIfImmediate(); }
    static StorageHandler::RequestHold holdForRequest(StorageHandler& h) {
        return h.holdForRequest();
    }
    // Shorter waits for tests.
    static int32_t& completionWaitSeconds(StorageHandler& h) { return h.completionWaitSeconds; }
    static int32_t& requestDrainSeconds(StorageHandler& h) { return h.requestDrainSeconds; }
    static TaskQueue& taskQueue(StorageHandler& h) { return h.taskQueue; }
    static int32_t& interval(StorageHandler& h) { return h.interval; }
    static std::atomic<int32_t>& syncIntervalSec(StorageHandler& h) { return h.syncIntervalSec; }
    static std::atomic<bool>& ruledOutStale(StorageHandler& h) { return h.ruledOutStale; }

    // ---- the journal of a change page's local renames ----
    static std::string renameJournalPath(StorageHandler& h) { return h.renameJournalPath(); }
    static bool journalServerRename(StorageHandler& h, const FileInfo& row, const FileInfo& item) {
        return h.journalServerRename(row, item);
    }

    // ---- local scan ----
    static void checkLocal_FS(StorageHandler& h) { h.checkLocal_FS(); }
    // The number of rows the running or last scan met.
    static size_t seenCount(StorageHandler& h) {
        std::lock_guard<std::mutex> lock(h.markedMutex);
        return h.markedIds.size();
    }
    static std::atomic<bool>& parsingLocal(StorageHandler& h) { return h.parsingLocal; }
    static std::atomic<int64_t>& lastParseTime(StorageHandler& h) { return h.lastParseTime; }
    static std::function<void()>& afterScanWalk(StorageHandler& h) { return h.afterScanWalk; }

    // ---- local change notices ----
    static void setParseRoundSeconds(StorageHandler& h, int32_t seconds) {
        h.setParseRoundSeconds(seconds);
    }
    // Notices and the destructor only: a test reads them once the notices
    // are through.
    static std::map<std::string, std::thread*>& parseThreads(StorageHandler& h) {
        return h.parseThreads;
    }
    static std::mutex& finishedMutex(StorageHandler& h) { return h.finishedMutex; }
    static std::set<std::string>& finishedPath(StorageHandler& h) { return h.finishedPath; }

    // ---- local item rows ----
    static void parseFolder(StorageHandler& h, LocalDB* connection, int32_t purpose,
                            const std::string& path, const FileInfo& parent, int64_t batchId,
                            int32_t& count) {
        h.parseFolder(connection, purpose, path, parent, batchId, count);
    }
    static void recordNewVersion(StorageHandler& h, LocalDB* connection, const FileInfo& row,
                                 int64_t mTime, int64_t size, const std::string& digest) {
        h.recordNewVersion(connection, row, mTime, size, digest);
    }
    static void detectLocalMove(StorageHandler& h, LocalDB* connection, FileInfo& row,
                                const std::string& newPath) {
        h.detectLocalMove(connection, row, newPath);
    }

    // ---- pending-work pass ----
    static void checkLocal_DB(StorageHandler& h) { h.checkLocal_DB(); }

    // ---- server operations and their replies ----
    static void createFolderOnServer(StorageHandler& h, const std::string& path,
                                     const FileInfo& record, StorageHandler::CreateDirFn done) {
        h.createFolderOnServer(path, record, std::move(done));
    }
    static void renameOnServer(StorageHandler& h, const FileInfo& record,
                               StorageHandler::ResultFn done) {
        h.renameOnServer(record, std::move(done));
    }
    static void moveOnServer(StorageHandler& h, const FileInfo& record,
                             StorageHandler::ResultFn done) {
        h.moveOnServer(record, std::move(done));
    }
    static void deleteOnServer(StorageHandler& h, const FileInfo& record,
                               StorageHandler::ResultFn done) {
        h.deleteOnServer(record, std::move(done));
    }
    static void onCreateFolderReply(StorageHandler& h, int32_t resultCode, int64_t newFolderId,
                                    const FileInfo& created, const FileInfo& record,
                                    const std::string& path,
                                    const StorageHandler::CreateDirFn& done) {
        h.onCreateFolderReply(resultCode, newFolderId, created, record, path, done);
    }

    // ---- server changes: the remote change fetch ----
    static void checkRemote(StorageHandler& h, int64_t folderId, StorageHandler::DoneFn done) {
        h.checkRemote(folderId, std::move(done));
    }
    static void onGetRedisFileModifyTimeReply(StorageHandler& h, json_t* reply, int64_t folderId,
                                              const StorageHandler::DoneFn& done) {
        h.onGetRedisFileModifyTimeReply(reply, folderId, done);
    }
    static void onGetAllTouchedItemsByFolderReply(StorageHandler& h, json_t* reply,
                                                  int64_t folderId,
                                                  const StorageHandler::DoneFn& done,
                                                  const std::string& sentLastPath = "/0/") {
        h.onGetAllTouchedItemsByFolderReply(reply, folderId, done, sentLastPath);
    }
    static std::set<int64_t>& itemsInNeed(StorageHandler& h) { return h.itemsInNeed; }
    static std::atomic<bool>& needReparse(StorageHandler& h) { return h.needReparse; }
    static int64_t& firstSyncTime(StorageHandler& h) { return h.firstSyncTime; }
    static int64_t& serverSequence(StorageHandler& h) { return h.serverSequence; }

    // ---- server changes: applying a server item ----
    static bool applyRemotePage(StorageHandler& h, std::vector<FileInfo>& items, bool inMiddle) {
        return h.applyRemotePage(items, inMiddle);
    }
    static void applyRemoteItem(StorageHandler& h, FileInfo& item, bool inMiddle) {
        h.applyRemoteItem(item, inMiddle);
    }
    static bool acceptRemoteItem(StorageHandler& h, FileInfo& item) {
        return h.acceptRemoteItem(item);
    }
    static void splitIdPath(const std::string& idPath, std::vector<std::string>& tokens,
                            const std::string& delimiters) {
        StorageHandler::splitIdPath(idPath, tokens, delimiters);
    }
    static int64_t& unknownBelowFolder(StorageHandler& h) { return h.unknownBelowFolder; }

    // ---- local file operations and paths ----
    static std::string relPath(StorageHandler& h, const std::string& absolutePath) {
        return h.relPath(absolutePath);
    }
    static bool createFolderLocally(StorageHandler& h, const std::string& path,
                                    const FileInfo& row) {
        return h.createFolderLocally(path, row);
    }
    static bool moveToTrash(StorageHandler& h, const FileInfo& row) { return h.moveToTrash(row); }
    static void restoreFromTrash(StorageHandler& h, const FileInfo& row) {
        h.restoreFromTrash(row);
    }
    static bool renameLocal(StorageHandler& h, const FileInfo& from, const FileInfo& to) {
        return h.renameLocal(from, to);
    }
};
