// The full local scan of a sync folder. The walk compares every item below
// the local root with its row and marks each row it meets; its writes are
// committed in bounded batches, and no transaction stays open while a file
// is read for its digest, so other connections are never kept waiting long.
// After the walk, the rows it did not meet and whose items are really gone
// become local removals, each as a change of its own.
//
// Folders are known by their marker file, so a folder found at a new place
// whose marker names a row of this sync folder is that row's folder renamed
// or moved, unless the row's old place still holds a folder with the same
// marker: then it is a copy and is recorded as a new tree.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/FileDigest.h"
#include "base/NameRules.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/Utf8Check.h"
#include "engine/ScanDecision.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/SafeFile.h"

namespace {

constexpr int64_t kCountsIntervalSeconds = 2;

void logStillThere(const std::string& path) {
    const std::string stars(77, '*');
    logOut("%s\n", stars.c_str());
    logOut("%s\n", stars.c_str());
    logOut("ATTENTION:%s still exists, ignore it now...\n", path.c_str());
    logOut("%s\n", stars.c_str());
    logOut("%s\n", stars.c_str());
}

// The synced entries of a folder; with withStatus, each with its status as
// statPath gives it (null when it could not be read). markerLeftoverSeen, when
// given, is set if the temporary of an interrupted marker write is there.
// False when the folder could not be listed to its end.
bool walkSyncedEntries(const std::string& folder,
                       const std::function<void(const std::string& path, const struct stat* st)>& visit,
                       bool withStatus, bool* markerLeftoverSeen = nullptr) {
    DirListing* listing = opendirUtf8(folder);
    if (!listing) return false;
    const std::string markerLeftover = temporaryNameFor(markerFileName);
    DirEntry entry;
    struct stat st;
    for (;;) {
        errno = 0;
        if (!readdirUtf8(listing, &entry)) break;
        if (markerLeftoverSeen && entry.name == markerLeftover) *markerLeftoverSeen = true;
        if (entry.name.empty() || entry.name[0] == '.') continue;
        if (!isValidUtf8(entry.name)) {
            logOut("a name in %s is not UTF-8, it is skipped\n", folder.c_str());
            continue;
        }
        const std::string path = joinPath(folder, entry.name);
        const bool read = withStatus && statEntryUtf8(listing, entry.name, path, &st) == 0;
        visit(path, read ? &st : nullptr);
    }
    const bool complete = errno == 0;
    closedirUtf8(listing);
    return complete;
}

}  // namespace

void StorageHandler::checkLocal_FS() {
    if (_syncType == 2 || _syncType == 4) {
        logOut("_syncType=1, do not checkLocal_FS\n");
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(noticeMutex);
        parsingLocal = true;
    }
    workDone.fetch_add(1);
    auto start = std::chrono::steady_clock::now();
    parseLocal(taskDB);
    double elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count() /
                     1000.0;
    logOut("parse Local finished, %f elapse\n", elapsed);
    endScanAndReplayNotices();
}

bool StorageHandler::deferredWhileScanning(NoticeKind kind, const std::string& path,
                                           const std::string& newPath) {
    if (!parsingLocal) return false;
    // The walk may have passed this place already: the notice is taken up
    // once the scan is through.
    logOut("a scan runs, the notice for %s waits for its end\n", path.c_str());
    deferredNotices.push_back({kind, path, newPath});
    return true;
}

void StorageHandler::endScanAndReplayNotices() {
    std::lock_guard<std::recursive_mutex> lock(noticeMutex);
    parsingLocal = false;
    std::vector<DeferredNotice> waiting;
    waiting.swap(deferredNotices);
    for (const DeferredNotice& n : waiting) {
        if (quitting) return;
        switch (n.kind) {
            case NoticeKind::Create: createAnItem(n.path); break;
            case NoticeKind::NewVersion: newVersion(n.path); break;
            case NoticeKind::Rename: renameAnItem(n.path, n.newPath); break;
            case NoticeKind::Remove: removeAnItem(n.path); break;
        }
    }
}

LocalDB::HeldMarkers* StorageHandler::heldMarkers(LocalDB* connection) {
    const std::thread::id self = std::this_thread::get_id();
    if (scanMarkersThread.load() == self && connection == scanMarkersConnection) return scanMarkers;
    if (pageMarkersThread.load() == self && connection == taskDB) return pageMarkers;
    return nullptr;
}

void StorageHandler::writeMarkersAside(LocalDB* connection, LocalDB::HeldMarkers& held) {
    waitForMarkers();
    const std::function<void()> write = connection->heldMarkersWrite(held);
    try {
        markerWriter = std::thread(write);
    } catch (const std::system_error&) {
        write();  // no thread to be had: written here
    }
}

void StorageHandler::waitForMarkers() {
    if (markerWriter.joinable()) markerWriter.join();
}

void StorageHandler::markSeen(int64_t rowId) {
    std::lock_guard<std::mutex> lock(markedMutex);
    markedIds.insert(rowId);
}

void StorageHandler::clearSeen() {
    std::lock_guard<std::mutex> lock(markedMutex);
    markedIds.clear();
}

std::set<int64_t> StorageHandler::takeSeen() {
    std::set<int64_t> seen;
    std::lock_guard<std::mutex> lock(markedMutex);
    seen.swap(markedIds);
    return seen;
}

void StorageHandler::parseLocal(LocalDB* connection) {
    if (!rootUsable(connection)) {
        logOut("%s: sync root or marker missing, no scan\n", localPath.c_str());
        return;
    }
    if (connection == taskDB) settleInterruptedRenames();
    clearSeen();
    unlistedFolders.clear();
    parsedFiles = 0;
    parsedFolders = 0;
    controller->setScanning(syncId, true);

    // Whichever way the scan ends, its markers are on the disk by then.
    struct MarkersWritten {
        StorageHandler* engine;
        ~MarkersWritten() { engine->waitForMarkers(); }
    } markersWritten{this};
    LocalDB::HeldMarkers held;
    scanMarkers = &held;
    scanMarkersConnection = connection;
    scanMarkersThread = std::this_thread::get_id();
    connection->beginBatch();
    logOut("1:begin parsing the folder: %s\n", localPath.c_str());
    parseItem(connection, rootInfo, localPath);
    logOut("end parsing.\n");
    connection->endBatch();
    scanMarkersThread = std::thread::id();
    scanMarkers = nullptr;
    scanMarkersConnection = nullptr;
    // After the last commit, as those written during the walk: each marker
    // names a row that is in the database. A stop in between leaves the
    // folders without one, which the next scan writes as it finds their
    // rows by their paths.
    writeMarkersAside(connection, held);
    if (afterScanWalk) afterScanWalk();
    parsedFiles = 0;
    parsedFolders = 0;
    if (quitting) return;
    if (!rootIntact(connection)) {
        // Unmounted or replaced while the scan ran: what it missed is not gone.
        logOut("%s: the sync root went away during the scan, nothing is removed\n", localPath.c_str());
        controller->setScanning(syncId, false);
        return;
    }
    markersPredateDatabase = false;

    updateLastParseTime();

    // Rows arrive in path order, so the rows below an unmet item follow it
    // and go with its removal.
    std::vector<FileInfo> item2Delete;
    std::string remembered = "////////////";
    auto collectItem2Delete = [&](const FileInfo& row) {
        logOut("getUnmarkedFiles: %lld------%s\n", static_cast<long long>(row.fileId),
               row.path.c_str());
        if (isBelowPath(row.path, remembered)) return;
        if (row.r_status == REMOTE_PRESENT) {
            logOut("a file/folder need to be removed, add it into delete array: %s\n",
                   row.path.c_str());
            item2Delete.push_back(row);
        }
        remembered = row.path;
    };
    // Taken over rather than copied: nothing reads the marks after this, and
    // the next scan starts from none.
    const std::set<int64_t> marked = takeSeen();
    connection->getUnmarkedFiles(syncId, marked, collectItem2Delete);
    logOut("item2Delete size:%zd\n", static_cast<ssize_t>(item2Delete.size()));

    for (const FileInfo& row : item2Delete) {
        if (quitting) return;
        logOut("filePath to delete:%s\n", row.path.c_str());
        if (notExpectedOnDisk(row.l_status)) continue;
        const std::string path = absPath(row.path);
        if (path.empty()) {
            logOut("%s has no place in the sync folder, its row is kept\n", row.path.c_str());
            continue;
        }
        struct stat st;
        if (statPath(path, &st) == 0) {
            logStillThere(path);
            continue;
        }
        if (errno != ENOENT) {
            logOut("%s cannot be examined (error %d), its row is kept\n", path.c_str(), errno);
            continue;
        }
        if (belowUnlistedFolder(row.path)) {
            logOut("%s lies in a folder that could not be listed, its row is kept\n", path.c_str());
            continue;
        }
        if (path == localPath) continue;
        if (row.actions & RIGHT_REMOVE) {
            logOut("item2Remove.l_status:%d\n", row.l_status);
            connection->removeItem(syncId, row);
        } else {
            logOut("you are not allowed to remove this item:%s\n", path.c_str());
        }
    }
    controller->setScanning(syncId, false);
}

bool StorageHandler::belowUnlistedFolder(const std::string& dbPath) const {
    for (const std::string& folder : unlistedFolders)
        if (isBelowPath(dbPath, folder)) return true;
    return false;
}

void StorageHandler::forEachSyncedEntry(const std::string& folder,
                                        const std::function<void(const std::string& path)>& visit) {
    walkSyncedEntries(folder, [&](const std::string& path, const struct stat*) { visit(path); }, false);
}

void StorageHandler::forEachSyncedEntryWithStatus(
    const std::string& folder,
    const std::function<void(const std::string& path, const struct stat* st)>& visit) {
    walkSyncedEntries(folder, visit, true);
}

void StorageHandler::parseDirectory(LocalDB* connection, const FileInfo& parent,
                                    const std::string& folder) {
    // What a marker write that was interrupted left behind is seen in the
    // listing and removed.
    bool leftover = false;
    // The rows of the folder's unchanged files are read in one go rather
    // than looked up one by one: the lookups cost more than the listing.
    LocalDB::FolderStamps stamps;
    const bool stamped = parent.fileId != -1 && connection->getStampsUnder(parent.fileId, stamps);
    // Each entry's status read through the listing, not by its whole path again.
    const bool listed = walkSyncedEntries(folder, [&](const std::string& path, const struct stat* st) {
        parseItem(connection, parent, path, st, stamped ? &stamps : nullptr);
    }, true, &leftover);
    if (!listed) {
        // What it holds was not seen, so none of it counts as gone.
        logOut("%s cannot be listed (error %d), the rows below it are kept\n", folder.c_str(), errno);
        unlistedFolders.insert(relPath(folder));
    }
    if (leftover) {
        const std::string path = joinPath(folder, temporaryNameFor(markerFileName));
        logOut("removing %s, left by an interrupted write\n", path.c_str());
        localTree().removeFile(path);
    }
}

void StorageHandler::parseItem(LocalDB* connection, const FileInfo& parent,
                               const std::string& path, const struct stat* listed,
                               const LocalDB::FolderStamps* stamps) {
    if (quitting) return;
    connection->batchItem();
    if (endsWith(path, kPartialSuffix)) {
        logOut("there is a halvotemp file, we ignore it here...\n");
        return;
    }
    struct stat st;
    if (listed != nullptr) {
        st = *listed;
    } else if (statPath(path, &st) != 0) {
        logOut("%s does not even exist...\n", path.c_str());
        return;
    }
    if (isHidden(st)) {
        logOut("this is a hidden file/folder, ignore it...\n");
        return;
    }
    const std::string rel = relPath(path);
    if (rel.empty()) {
        logOut("%s lies outside the sync folder, ignore it...\n", path.c_str());
        return;
    }
    const int64_t now = nowSeconds();
    if (now - lastCountsTime >= kCountsIntervalSeconds) {
        lastCountsTime = now;
        controller->setScanCounts(syncId, parsedFiles, parsedFolders);
    }

    if (!(st.st_mode & kFolderModeBit)) {
        parsedFiles += 1;
        parseScannedFile(connection, parent, path, rel, static_cast<int64_t>(st.st_mtime), stamps);
    } else {
        parsedFolders += 1;
        parseScannedFolder(connection, parent, path, rel);
    }
}

void StorageHandler::parseScannedFile(LocalDB* connection, const FileInfo& parent,
                                      const std::string& path, const std::string& rel,
                                      int64_t mTime, const LocalDB::FolderStamps* stamps) {
    using namespace scan_decision;
    // A local file named after a server file that we may not download
    // stands for that file's row.
    std::string lookup = rel;
    std::string target = path;
    size_t cut = rel.find(noDownloadSuffix);
    if (cut != std::string::npos) {
        lookup = rel.substr(0, cut);
        target = path.substr(0, path.find(noDownloadSuffix));
    }

    // Most files of a scan are unchanged: their row's id, parent and time
    // settle it, and the whole row is read only when there is more to do.
    LocalDB::RowStamp stamp;
    // A path no row under the parent holds has no such row; one that
    // several hold is looked up by its path.
    bool stamped = false;
    if (stamps != nullptr) {
        auto it = stamps->find(lookup);
        if (it != stamps->end()) {
            stamp = it->second;
            stamped = stamp.id != -1 || connection->getStampByPath(lookup, stamp);
        }
    } else {
        stamped = connection->getStampByPath(lookup, stamp);
    }
    if (stamped &&
        stampSettlesFile(stamp.mTime, stamp.parentId, parent.fileId, mTime)) {
        markSeen(stamp.id);
        return;
    }

    // By its path first: the lookup under a parent runs on the parent-id
    // index and costs as much as the folder has items, so an unchanged
    // large folder would cost the square of its size.
    FileInfo row;
    bool found = connection->getFileByPath(lookup, row, -1);
    if (found && typeChanged(row, TYPE_FILE)) {
        if (!recordTypeChange(connection, row, path)) {
            markSeen(row.id);
            return;
        }
        found = connection->getFileByPath(lookup, row, -1);
    }
    // The row at this path under whatever parent, for when it is not under this one.
    const int64_t rowAtPath = found ? row.id : -1;
    if (found && parent.fileId != -1 && row.parentId != parent.fileId)
        found = connection->getFileByPath(lookup, row, parent.fileId);

    switch (decideFile(found ? &row : nullptr, rowAtPath != -1, parent, mTime)) {
        case FileStep::TakeTime:
            connection->setMTime(syncId, row.id, mTime);
            break;
        case FileStep::Keep:
            break;
        case FileStep::CompareContent: {
            char digest[33];
            connection->pauseBatch();
            const bool read = md5File(localTree(), path, digest);
            const bool same = read && std::strncmp(digest, row.digest, std::strlen(digest)) == 0;
            switch (decideContent(row, read, same)) {
                case ContentStep::LookAgainLater:
                    // Its stored time stays, so that a later scan looks again.
                    logOut("%s cannot be read now, it is looked at again later\n", path.c_str());
                    break;
                case ContentStep::TakeTime:
                    connection->setMTime(syncId, row.id, mTime);
                    break;
                case ContentStep::RecordNewVersion:
                    recordNewVersion(connection, row, mTime, getFileSize(path), digest);
                    break;
                case ContentStep::SendAgain:
                    retryRefused(connection, row);
                    break;
                case ContentStep::Wait:
                    break;
            }
            break;
        }
        case FileStep::NotAllowed:
            logOut("0:11111111\n");
            logOut("you are not allowed to upload new files in this folder:%s\n", path.c_str());
            return;
        case FileStep::AdoptRowAtPath:
            logOut("0:11111111\n");
            logOut("Actually, it can't be here if everything goes right, but we have to handle "
                   "this situation...\n");
            connection->adjustParent(syncId, parent.fileId, lookup);
            markSeen(rowAtPath);
            return;
        case FileStep::RecordNew:
            logOut("0:11111111\n");
            insertNewLocalItem(connection, target, mTime, false, parent, parent.fileId,
                               getFileSize(path));
            return;
    }
    markSeen(row.id);
}

void StorageHandler::parseScannedFolder(LocalDB* connection, const FileInfo& parent,
                                        const std::string& path, const std::string& rel) {
    using namespace scan_decision;
    FileInfo known;
    const bool byMarker = connection->getFileByAbsPath(path, known);
    const MarkerStep marker =
        decideMarker(byMarker ? &known : nullptr, rel, path == localPath, markersPredateDatabase);
    if (marker != MarkerStep::NotKnown) {
        markSeen(known.id);
        if (marker == MarkerStep::RootRowsFollow) {
            // The sync folder is the local folder the user chose, whatever
            // its rows called it: its rows follow without a server rename.
            logOut("the sync folder's rows move from %s to %s\n", known.path.c_str(), rel.c_str());
            connection->renamePath(syncId, known.path, rel);
            known.path = rel;
        } else if (marker == MarkerStep::MovedOrCopied) {
            const std::string oldPlace = absPath(known.path);
            FileInfo atOldPlace;
            struct stat old;
            const bool stillAtOldPlace = !oldPlace.empty() && statPath(oldPlace, &old) == 0 &&
                                         connection->getFileByAbsPath(oldPlace, atOldPlace) &&
                                         atOldPlace.id == known.id;
            const MoveStep move = decideMovedFolder(known, parent, stillAtOldPlace);
            if (stillAtOldPlace) logOut("0:+++++++++++++==============");
            switch (move) {
                case MoveStep::RecordNewTree: {
                    int32_t count = 0;
                    parseFolder(connection, 0, path, parent, parent.fileId, count);
                    return;
                }
                case MoveStep::NotAllowed:
                    logOut("you are not allowed to create folders in this folder.Stop here...\n");
                    return;
                case MoveStep::RecordMove:
                    detectLocalMove(connection, known, rel);
                    break;
                case MoveStep::MoveNotAllowed:
                    logOut("you are not allowed to rename this folder...\n");
                    break;
            }
        }
        if (needsReattach(known, parent)) {
            logOut("SOMETHING IS NOT RIGHT...\n");
            connection->adjustFileInfo(syncId, parent.fileId, known.id);
        }
        parseDirectory(connection, known, path);
        return;
    }

    FileInfo row;
    bool atPath = connection->getFileByPath(rel, row, -1);
    if (atPath && typeChanged(row, TYPE_FOLDER)) {
        if (!recordTypeChange(connection, row, path)) {
            markSeen(row.id);
            return;
        }
        atPath = connection->getFileByPath(rel, row, -1);
    }
    switch (decideFolderAtPath(atPath ? &row : nullptr, parent)) {
        case PathStep::Descend:
            logOut("1:+++++++++++++==============:%lld\n", static_cast<long long>(row.id));
            // A folder made again where the server refused one is sent again.
            if (row.l_status == UPLOAD_REJECTED) retryRefused(connection, row);
            markSeen(row.id);
            connection->resetHiddenFile(path, row);
            parseDirectory(connection, row, path);
            return;
        case PathStep::RecordNewTree: {
            int32_t count = 0;
            parseFolder(connection, 0, path, parent, parent.fileId, count);
            return;
        }
        case PathStep::NotAllowed:
            logOut("you are not allowed to create folders in this folder.Stop here...\n");
            return;
    }
}
