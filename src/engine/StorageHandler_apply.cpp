// Applying one server item of a change page to the folder: its id path
// becomes a database path, its row (found by server id) is compared with it
// field by field, and each difference is carried into the row and the local
// tree: removal and restoration, rename or move, new version, lock, rights.
// An item without a row is new: a file to download or a folder to create.
//
// What the server sends never reaches outside the sync folder: names are
// checked before they become path components, every id on the way down
// must name a folder we know, and the sync root is always the local folder
// the user chose, whatever the server calls it; no server item renames,
// trashes or deletes the root itself.
//
// Local work is never lost to the server side: a file or folder that waits
// for its upload keeps its place (with the folders that hold it) when the
// server removes it or hides it, and becomes a new local item; what else
// leaves the local tree goes into the folder's trash.
//
// Runs on the thread that delivers a change page, inside the page's
// transaction, while the task thread waits for the fetch.

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/NameRules.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/StatusPosting.h"
#include "base/SyncSettings.h"
#include "engine/RemoteDecision.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/TransferRules.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/FileTests.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"
#include "store/SqlText.h"

namespace {

constexpr size_t kMaxNameBytes = 255;

bool inSubtree(const std::string& path, const std::string& top) {
    return path == top || isBelowPath(path, top);
}

bool isLocalWork(const FileInfo& row) {
    return row.l_status == NOT_UPLOADED || row.l_status == MODIFIED_LOCALLY;
}

void runNumbersOnly(LocalDB* db, const std::string& sql, const char* purpose) {
    DBConnection::execNoError(db->handle(), sql, nullptr, nullptr, purpose);
}

}  // namespace

StorageHandler::KeptWork StorageHandler::findLocalWork(const FileInfo& top) {
    KeptWork kept;
    taskDB->selectPendingItems(syncId, [&](const FileInfo& row) {
        if (isLocalWork(row) && inSubtree(row.path, top.path)) {
            kept.work.push_back(row);
            kept.workIds.insert(row.id);
        }
    });
    for (const FileInfo& row : kept.work) {
        std::string path = row.path;
        while (true) {
            kept.keptPaths.insert(path);
            if (path == top.path) break;
            path = getParentPath(path);
        }
    }
    return kept;
}

// Moves into the trash what lies below a kept folder and is neither kept
// nor local-only; items the folder database does not know by a server id
// (markers, files no scan has seen yet) stay.
void StorageHandler::trashAllBut(const std::string& folderDBPath, const KeptWork& kept) {
    const std::string folder = absPath(folderDBPath);
    if (folder.empty() || !localTree().isFolder(folder)) return;
    DirListing* dir = opendirUtf8(folder);
    if (!dir) return;
    std::vector<DirEntry> entries;
    DirEntry entry;
    while (readdirUtf8(dir, &entry)) {
        if (entry.name != "." && entry.name != "..") entries.push_back(entry);
    }
    closedirUtf8(dir);
    for (const DirEntry& e : entries) {
        const std::string childDB = folderDBPath + "/" + e.name;
        if (kept.keptPaths.count(childDB) != 0) {
            if (e.kind == EntryKind::Folder) trashAllBut(childDB, kept);
            continue;
        }
        FileInfo row;
        if (taskDB->getFileByPath(childDB, row) && row.fileId != -1) moveToTrash(row);
    }
}

// The item left the server (or our sight) while local work lies below it.
// serverGone: the server item no longer exists, so the kept folders become
// new local folders too; otherwise they keep their server identity.
void StorageHandler::keepWorkAndTrashRest(const FileInfo& top, const KeptWork& kept,
                                          bool serverGone) {
    if (top.type == TYPE_FOLDER) trashAllBut(top.path, kept);
    std::vector<FileInfo> rows;
    taskDB->getUnmarkedFiles(syncId, {}, [&](const FileInfo& row) {
        if (inSubtree(row.path, top.path)) rows.push_back(row);
    });
    for (const FileInfo& row : rows) {
        const bool keep = kept.keptPaths.count(row.path) != 0;
        const bool asNew = keep && (serverGone || kept.workIds.count(row.id) != 0);
        if (asNew || (serverGone && !keep && row.fileId != -1)) dropPartial(row);
        if (asNew) {
            noteKeptAsWork(row.id);
            // The top's parent is still on the server; anything below it
            // hangs on a folder that is new itself now.
            int64_t parentId = row.parentId;
            if (serverGone && row.path != top.path) parentId = -1;
            runNumbersOnly(taskDB,
                           sqlFormat("UPDATE halvo_files SET fileId=-1, l_status=%d, r_status=%d, "
                                     "parentId=%lld, batchId=0, lockUser=0 where syncId=%d and id=%lld",
                                     NOT_UPLOADED, REMOTE_PRESENT, static_cast<long long>(parentId),
                                     syncId, static_cast<long long>(row.id)),
                           "keeping local work as a new item");
        } else if (serverGone && !keep && row.fileId != -1) {
            runNumbersOnly(taskDB,
                           sqlFormat("delete from halvo_files where syncId=%d and id=%lld", syncId,
                                     static_cast<long long>(row.id)),
                           "removing a row of a removed item");
        }
    }
}

// Step a of a known row whose server item is gone: it leaves the local
// tree, but for the local work below it.
void StorageHandler::removeRemotely(const FileInfo& row) {
    logOut("a file/folder has been removed...\n");
    releaseOwnLocksUnder(row);
    const KeptWork kept = findLocalWork(row);
    if (!kept.work.empty()) {
        keepWorkAndTrashRest(row, kept, true);
        return;
    }
    dropPartial(row);
    // An item that could not leave its place keeps its row (the trash
    // records why); otherwise its rows go.
    if (!moveToTrash(row)) return;
    FileInfo gone = row;
    gone.fileId = -1;
    taskDB->removeItem(syncId, gone);
}

void StorageHandler::postRootRemovedAlert() {
    const std::string text =
        languageType > 0 ? "Your sync-folder '" + rootInfo.fileName + "' has been deleted on the cloud."
                         : "您的同步文件夹 '" + rootInfo.fileName + "' 已经在远程被删除。";
    UiNotifier::postAlert(text, "delete", syncId);
}

bool StorageHandler::serverNameAcceptable(const std::string& name) {
    if (!isPathComponent(name) || name.size() > kMaxNameBytes) return false;
    // The engine's own files: a server item of such a name would replace a
    // folder's marker or be taken for another item's partial download.
    if (name == markerFileName || endsWith(name, kPartialSuffix)) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?':
            case '"': case '<': case '>': case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

void StorageHandler::splitIdPath(const std::string& idPath, std::vector<std::string>& tokens,
                                 const std::string& delimiters) {
    size_t pos = 0;
    while (pos < idPath.size()) {
        const size_t start = idPath.find_first_not_of(delimiters, pos);
        if (start == std::string::npos) break;
        size_t end = idPath.find_first_of(delimiters, start);
        if (end == std::string::npos) end = idPath.size();
        tokens.push_back(idPath.substr(start, end - start));
        pos = end;
    }
}

bool StorageHandler::acceptRemoteItem(FileInfo& item) {
    unknownBelowFolder = -1;
    outsideTheFolder = false;
    // Every row that never went up shares the id -1: an item without an id
    // of its own would take one of them over.
    if (item.fileId <= 0 || item.parentId <= 0) {
        logOut("%lld %s: the server item is left alone: its id or its parent's is not a server id\n",
               static_cast<long long>(item.fileId), printableName(item.fileName).c_str());
        return false;
    }
    if (!serverNameAcceptable(item.fileName)) {
        logOut("%lld %s: the server item is left alone: its name is not usable here\n",
               static_cast<long long>(item.fileId), printableName(item.fileName).c_str());
        return false;
    }
    logOut("BEFORE TOKENIZE:%s\n", item.path.c_str());
    std::vector<std::string> tokens;
    splitIdPath(item.path, tokens, "/");
    // Only the ids up to the sync root matter; an item whose path does not
    // pass through the root lies outside the sync folder.
    bool throughRoot = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        int64_t id;
        if (!decimalInRange(tokens[i].c_str(), id)) {
            // It would read as the largest id, which may well be another item's.
            logOut("id path %s: the id %s is out of range, the item is left out\n", item.path.c_str(),
                   tokens[i].c_str());
            return false;
        }
        if (id == rootInfo.fileId) {
            tokens.resize(i + 1);
            throughRoot = true;
            break;
        }
    }
    idNameCache[item.fileId] = item.fileName;
    if (!throughRoot) {
        outsideTheFolder = true;
        return false;
    }

    const std::string rootName = lastName(localPath, kPathSeparator);
    std::string path = "./";
    // The ids as they are looked at, root first, written as one piece.
    std::string walked;
    int64_t lastKnown = -1;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        walked += ' ';
        walked += *it;
        const int64_t id = decimalValue(it->c_str());
        std::string name;
        if (id == rootInfo.fileId) {
            name = rootName;
        } else if (auto cached = idNameCache.find(id); cached != idNameCache.end()) {
            name = cached->second;
        } else {
            // Written before the lookup, which may log a failure itself.
            logOut("%s", walked.c_str());
            walked.clear();
            FileInfo row;
            if (!taskDB->getPresentFileByFileId(syncId, id, row)) {
                unknownBelowFolder = lastKnown;
                return false;
            }
            name = row.fileName;
            idNameCache[id] = name;
        }
        lastKnown = id;
        path += name;
        path += "/";
    }
    path.pop_back();
    logOut("%s\nparsePath:%s\n", walked.c_str(), path.c_str());
    item.path = path;
    return true;
}

void StorageHandler::applyRemoteItem(FileInfo& item, bool inMiddle) {
    const std::string idPath = item.path;
    if (!acceptRemoteItem(item)) {
        if (outsideTheFolder) applyMovedOut(item, inMiddle);
        return;
    }
    // Every database path this item may lead to must map inside the folder.
    if (absPath(item.path).empty()) return;

    if (item.fileId == rootInfo.fileId) {
        if (item.r_status != REMOTE_PRESENT) postRootRemovedAlert();
        return;
    }

    FileInfo row;
    if (taskDB->getFileByFileId(syncId, item.fileId, row)) {
        // It may move, trash or restore what the kept folders hold.
        forgetPageFolders();
        applyToKnownRow(row, item, inMiddle);
        return;
    }
    applyNewItem(item, idPath);
}

void StorageHandler::forgetPageFolders() {
    if (pageFolders) pageFolders->clear();
}

void StorageHandler::applyMovedOut(const FileInfo& item, bool inMiddle) {
    FileInfo row;
    if (!taskDB->getFileByFileId(syncId, item.fileId, row) || row.fileId == rootInfo.fileId) return;
    forgetPageFolders();
    // For this sync folder the item is gone from the server: what goes up
    // from here goes into the sync folder's tree, never into its new place.
    logOut("%s: the server moved the item out of the sync folder, it is removed here\n",
           row.path.c_str());
    FileInfo gone = row;
    gone.r_status = REMOTE_DELETED;
    applyToKnownRow(row, gone, inMiddle);
}

void StorageHandler::applyToKnownRow(FileInfo row, FileInfo& item, bool inMiddle) {
    using namespace remote_decision;
    item.id = row.id;
    KnownRowFacts facts;
    facts.inMiddle = inMiddle;
    facts.keepRemovedItems = currentSyncSettings()->remoteDeleteStrategy == 1;
    facts.userId = userId;
    const KnownRowPlan plan = decideKnownRow(row, item, facts);

    if (plan.localRemovalGivesWay) {
        logOut("%s was changed on the server, the local removal gives way\n", row.path.c_str());
        row.r_status = REMOTE_PRESENT;
        row.currentVersion = item.currentVersion;
        row.latestVersion = item.latestVersion;
        row.fileSize = item.fileSize;
        taskDB->updateFromRemote(syncId, row);
        FileInfo version = item;
        version.l_status = NOT_DOWNLOADED;
        taskDB->updateVersion(syncId, version);
        row.l_status = NOT_DOWNLOADED;
        row.currentVersionSize = item.currentVersionSize;
    }

    // a. Server state.
    switch (plan.state) {
        case StateStep::Unchanged:
            break;
        case StateStep::KeepRemovedCopy:
            taskDB->setStatusByFileId(syncId, item.fileId, REMOVED_REMOTELY_KEPT);
            break;
        case StateStep::RemoveHere:
            removeRemotely(row);
            return;
        case StateStep::Restore:
            onRemoteItemRestored(row, item);
            break;
        case StateStep::ForgetRow: {
            dropPartial(row);
            releaseOwnLocksUnder(row);
            FileInfo gone = row;
            gone.fileId = -1;
            taskDB->removeItem(syncId, gone);
            return;
        }
    }

    // b. Path.
    std::string localDBPath = row.path;
    if (plan.path == PathStep::FollowServer) {
        logOut("the file path has been changed, %s--->%s\n", row.path.c_str(), item.path.c_str());
        const BeneathRoot tree = localTree();
        const std::string from = absPath(row.path);
        const std::string to = absPath(item.path);
        // Only the row's own item moves: a folder where a file row's
        // download waits (or the reverse) stays where the user has it.
        struct stat st;
        MoveFacts onDisk;
        onDisk.oldPlaceInside = !from.empty();
        onDisk.ownItemThere = tree.status(from, &st) == 0 && !S_ISLNK(st.st_mode) &&
                              S_ISDIR(st.st_mode) == (row.type == TYPE_FOLDER);
        onDisk.newPlaceTaken = tree.exists(to);
        const MovePlan move = decideServerMove(row, onDisk);
        bool moved = move.move == Move::MoveRowOnly;
        if (move.move == Move::MoveItem) {
            // A crash before the page's commit must not leave the row
            // behind its item.
            if (!journalServerRename(row, item))
                logOut("the rename of %s is not in the journal\n", row.path.c_str());
            moved = renameLocal(row, item);
        }
        if (moved) {
            // Neither the partial file left at the old path nor one lying
            // at the new path belongs to this row there.
            dropPartial(row);
            FileInfo arrived = row;
            arrived.path = item.path;
            dropPartial(arrived);
            taskDB->renamePath(syncId, row.path, item.path);
            taskDB->updateFromRemote(syncId, item);
            localDBPath = item.path;
            if (move.fetchAgain) taskDB->setStatusById(syncId, row.id, NOT_DOWNLOADED);
        }
    }

    // c. Version.
    if (plan.version != VersionStep::Unchanged) {
        const std::string partial = tempPath(row);
        const BeneathRoot tree = localTree();
        if (!partial.empty() && tree.exists(partial)) {
            logOut("there are undeleted temp file:%s, now we need to delete it...\n", partial.c_str());
            if (tree.removeFile(partial) != 0)
                logOut("FAILED AGAIN to delete the temp file, and the error code is:%d\n", errno);
        }
        if (plan.version == VersionStep::TakeVersion) {
            logOut("the currentVersion has been changed...\n");
            taskDB->updateVersion(syncId, item);
        }
    }

    // d. Lock.
    if (plan.recordLock) {
        logOut("the file has been locked by %lld--%s\n", static_cast<long long>(item.lockUser),
               item.lockUserName.c_str());
        logOut("===================================FILE LOCKED BY %lld "
               "%s================================================",
               static_cast<long long>(item.lockUser), item.lockUserName.c_str());
        taskDB->updateLock(syncId, item);
        const std::string path = absPath(localDBPath);
        if (!path.empty()) {
            shellNotify(kShellUpdateItem, kShellPathFlag, path);
            if (!isRevitFile(path) && !localTree().setReadOnly(path, plan.readOnly) &&
                (errno == ELOOP || errno == ENOTDIR))
                logNotApplied(path);
        }
    }

    // e. Rights.
    if (plan.rights == RightsStep::Unchanged) return;
    logOut("%s----------------actionLocal:%d, actionRemote:%d, inMiddle:%d, mark:%d\n",
           row.path.c_str(), row.actions, item.actions, inMiddle ? 1 : 0, row.mark);
    if (plan.fetchWhole) {
        itemsInNeed.insert(item.fileId);
        if (plan.scanAgain) {
            logOut("WE NEED TO re-PARSE THE SYNC-FOLDER");
            needReparse = true;
        }
    }
    taskDB->markActions(syncId, item);
    FileInfo local = row;
    local.path = localDBPath;
    switch (plan.rights) {
        case RightsStep::Unchanged:
        case RightsStep::RecordRights:
            break;
        case RightsStep::KeepChangedFile:
            // A changed copy still goes up; only a synced one is taken away.
            logOut("1:---------------------------------------------------------------------\n");
            break;
        case RightsStep::TakeFileAway:
            logOut("1:---------------------------------------------------------------------\n");
            releaseOwnLock(row);
            taskDB->setStatusById(syncId, row.id, NO_PERMISSION);
            moveToTrash(local);
            break;
        case RightsStep::FetchFile:
            taskDB->setStatusById(syncId, row.id, NOT_DOWNLOADED);
            break;
        case RightsStep::HideFolder: {
            itemsInNeed.clear();
            releaseOwnLocksUnder(local);
            const KeptWork kept = findLocalWork(local);
            taskDB->setStatusUnder(syncId, local, NO_PERMISSION);
            taskDB->clearActionsUnder(syncId, local);
            if (!kept.work.empty())
                keepWorkAndTrashRest(local, kept, false);
            else
                moveToTrash(local);
            break;
        }
        case RightsStep::ShowFolder: {
            // Made where its parent folder is; otherwise it comes down later.
            const std::string path = absPath(local.path);
            if (!path.empty() && localTree().isFolder(getParentDir(path)))
                createFolderLocally(path, local);
            else
                taskDB->setStatusById(syncId, row.id, NOT_DOWNLOADED);
            break;
        }
    }
}

// A row at the path of a new server item: a local item that never went up
// merges with it; an older item of that path that waits in the recycle bin
// makes room. True when the item was merged.
bool StorageHandler::reconcileSamePathRow(const FileInfo& row, const FileInfo& item) {
    if (row.fileId == -1) {
        if (row.r_status != REMOTE_PRESENT) return false;
        logOut("==============%s\n", item.path.c_str());
        FileInfo merged = row;
        merged.fileId = item.fileId;
        merged.fileType = item.fileType;
        merged.parentId = item.parentId;
        if (row.type != TYPE_FILE) {
            taskDB->markUploaded(syncId, merged);
            return true;
        }
        // Two files that share a name are not the same file: the server's
        // comes down, and the download compares contents before it touches
        // the local one. Without a synced digest a differing local file is
        // set aside rather than replaced.
        merged.digest[0] = '\0';
        taskDB->markUploaded(syncId, merged);
        FileInfo server = item;
        server.id = row.id;
        dropPartial(server);
        taskDB->updateFromRemote(syncId, server);
        taskDB->updateVersion(syncId, server);
        return true;
    }
    if (row.r_status == REMOTE_RECYCLED) {
        logOut("SITUATION 1===================================================\n");
        dropPartial(row);
        FileInfo gone = row;
        gone.fileId = -1;
        taskDB->removeItem(syncId, gone);
    } else {
        logOut("SITUATION 2===================================================\n");
    }
    return false;
}

void StorageHandler::applyNewItem(FileInfo& item, const std::string& idPath) {
    if (item.r_status == REMOTE_RECYCLED || item.r_status == REMOTE_DELETED) return;

    const std::string parent = absPath(getParentPath(item.path));
    if (parent.empty()) return;
    const BeneathRoot tree = localTree();
    // Opened once for the looks at the path and at its partial file (and
    // kept for the page's next items there).
    BeneathRoot::Folder own;
    const BeneathRoot::Folder* above = &own;
    if (pageFolders)
        above = &pageFolders->open(parent);
    else
        own = tree.openFolder(parent);
    if (!above->isOpen()) {
        if (tree.exists(parent) || !foldersOnTheWay(parent)) logNotApplied(parent);
        // Recorded for later; nothing on disk, so never as synced, or a
        // scan would take it for a local removal.
        FileInfo copy = item;
        const bool fetchable = item.type == TYPE_FILE ? (item.actions & RIGHT_DOWNLOAD) != 0
                                                      : (item.actions & RIGHT_SEE) != 0;
        copy.l_status = fetchable ? NOT_DOWNLOADED : NO_PERMISSION;
        if (fetchable && item.type == TYPE_FILE && isRuledOut(item.fileName))
            copy.l_status = RULED_OUT_REMOTE;
        taskDB->insertFile(syncId, copy);
        return;
    }

    const std::string path = absPath(item.path);
    std::vector<FileInfo> samePath;
    auto collect = [&] {
        samePath.clear();
        taskDB->getFileByRelPath(syncId, item.path, [&](const FileInfo& row) { samePath.push_back(row); });
    };
    collect();
    // A known local item at the path that is not the server item's: one of
    // the other type, or local work this page set free from the item it
    // was. It keeps its content under its conflict name, and the server
    // item takes the path. (A local item no row knows is left as it is.)
    bool inTheWay = false;
    struct stat st;
    // Whether anything stands at the path; only setting local work aside
    // below changes that.
    bool present = above->status(path.substr(path.rfind('/') + 1), &st) == 0;
    if (present && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        const int32_t onDisk = S_ISDIR(st.st_mode) ? TYPE_FOLDER : TYPE_FILE;
        for (const FileInfo& row : samePath) {
            if (row.r_status != REMOTE_PRESENT || row.type != onDisk) continue;
            if (row.type != item.type || keptAsWorkInThisPage(row.id)) inTheWay = true;
        }
    }
    if (inTheWay) {
        // Moving local work aside ends the page's kept folders; this item
        // keeps the one it looked in.
        if (above != &own) {
            own = pageFolders->take(parent);
            above = &own;
        }
        forgetPageFolders();
    }
    if (inTheWay && setAsideLocal(item.path)) {
        collect();
        present = tree.exists(path);
    }

    bool handled = false;
    for (const FileInfo& row : samePath) {
        if (keptAsWorkInThisPage(row.id)) continue;
        if (reconcileSamePathRow(row, item)) handled = true;
    }
    if (handled) return;

    logOut("insertFile: %s, %lld----%lld\n", item.path.c_str(), static_cast<long long>(item.ctime),
           static_cast<long long>(serverSequence));
    if (item.type == TYPE_FOLDER) {
        if (present) needReparse = true;
        onRemoteFolderCreated(item);
        if (item.ctime < serverSequence) {
            // A folder older than the cursor brings content this change
            // list does not hold, unless it or a folder above it is to be
            // fetched whole already.
            for (int64_t id : itemsInNeed) {
                if (idPath.find("/" + toDecimalString(id) + "/") != std::string::npos) {
                    logOut("%lld is in %s\n", static_cast<long long>(id), idPath.c_str());
                    return;
                }
            }
            logOut("itemsInNeed---%lld\n", static_cast<long long>(item.fileId));
            itemsInNeed.insert(item.fileId);
        }
        return;
    }

    if (present) {
        // A local file of that name: the download decides by content.
        if (item.l_status != NO_PERMISSION) item.l_status = NOT_DOWNLOADED;
        needReparse = true;
    }
    if (isRuledOut(item.fileName)) item.l_status = RULED_OUT_REMOTE;
    logOut("a file has been created...\n");
    // A new row has downloaded nothing yet.
    dropPartialIn(*above, item, path);
    if (item.r_status == REMOTE_PRESENT) taskDB->insertAndReload(syncId, path, item);
}

void StorageHandler::onRemoteFolderCreated(FileInfo& item) {
    logOut("a folder has been created...\n");
    if (item.r_status != REMOTE_PRESENT) return;
    const bool visible = (item.actions & RIGHT_SEE) != 0;
    if (!visible) item.l_status = NO_PERMISSION;
    const std::string path = absPath(item.path);
    if (path.empty()) return;
    taskDB->insertAndReload(syncId, path, item);
    if (visible) createFolderLocally(path, item);
}

void StorageHandler::onRemoteItemRestored(const FileInfo& row, FileInfo& item) {
    logOut("a file/folder has been restored...\n");
    if (row.path != item.path) taskDB->renamePath(syncId, row.path, item.path);
    taskDB->updateFromRemote(syncId, item);
    restoreFromTrash(item);
}

void StorageHandler::noteKeptAsWork(int64_t rowId) { keptAsWork.insert(rowId); }

bool StorageHandler::keptAsWorkInThisPage(int64_t rowId) const { return keptAsWork.count(rowId) != 0; }

bool StorageHandler::setAsideLocal(const std::string& dbPath) {
    const std::string from = absPath(dbPath);
    if (from.empty()) return false;
    const std::string to = conflictPath(from, std::time(nullptr));
    const std::string toDB = relPath(to);
    if (toDB.empty()) return false;
    FileInfo source;
    source.path = dbPath;
    FileInfo target;
    target.path = toDB;
    if (!renameLocal(source, target)) {
        logOut("%s is in a server item's way and cannot be moved aside\n", from.c_str());
        return false;
    }
    logOut("%s is in a server item's way, it is kept as %s\n", from.c_str(), to.c_str());
    std::vector<FileInfo> rows;
    taskDB->getFileByRelPath(syncId, dbPath, [&](const FileInfo& row) {
        if (row.r_status == REMOTE_PRESENT) rows.push_back(row);
    });
    taskDB->renamePath(syncId, dbPath, toDB);
    const std::string name = lastName(toDB, '/');
    for (FileInfo row : rows) {
        row.path = toDB;
        row.fileName = name;
        taskDB->updateFromRemote(syncId, row);
        // An item the server still knows under the old name follows.
        if (row.fileId > 0) {
            taskDB->setStatusById(syncId, row.id, RENAMED_LOCALLY);
            controller->withSyncStatus(syncId, [](StatusCounters* s) { s->addToRename(); });
        }
    }
    wakeUpIfImmediate();
    return true;
}

void StorageHandler::recordConflictCopy(const std::string& path) {
    const std::string rel = relPath(path);
    FileInfo parent;
    if (rel.empty() || !taskDB->getFileByPath(getParentPath(rel), parent)) {
        // A scan finds it where the rows do not tell.
        needReparse = true;
        return;
    }
    if (!(parent.actions & RIGHT_UPLOAD_FILE)) {
        logOut("%s is kept here: its folder takes no new files\n", path.c_str());
        return;
    }
    FileStamp stamp;
    if (!stampOfPath(path, stamp)) return;
    logOut("%s keeps a local change, it goes up as a file of its own\n", path.c_str());
    insertNewLocalItem(taskDB, path, stamp.mTime, false, parent, parent.fileId, stamp.size);
    wakeUpIfImmediate();
}
