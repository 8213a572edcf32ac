// The notices of a renamed and of a removed item. From the folder database
// and the disk they decide whether the notice is a rename or move of a known
// item, a new item, or a removal, and record it on mainDB; the pending-work
// pass sends what they record. A folder renamed on disk without a rename
// notice is recognised by its marker file when its old path is reported as
// removed.

#include <sys/stat.h>

#include <cerrno>

#include "base/PathText.h"
#include "base/Utf8Check.h"
#include "engine/StorageHandler.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/SyncFolderMarker.h"

void StorageHandler::renameAnItem(const std::string& oldPath, const std::string& newPath) {
    std::lock_guard<std::recursive_mutex> lock(noticeMutex);
    if (quitting || deferredWhileScanning(NoticeKind::Rename, oldPath, newPath)) return;
    if (rootHeld) {
        logOut("the sync folder is held, the notice for %s is dropped\n", oldPath.c_str());
        return;
    }
    // The old path may lie in a hidden folder: the item then comes into view
    // and is taken as new, since nothing there has a row.
    if (relPath(oldPath).empty()) {
        logOut("the notice's path %s is refused\n", oldPath.c_str());
        return;
    }
    // Moved out of the sync folder: for this folder the item is gone.
    if (!isBelowPath(newPath, localPath)) {
        logOut("%s was moved out of the sync folder\n", oldPath.c_str());
        removeAnItem(oldPath);
        return;
    }
    if (!noticePathAccepted(newPath)) return;
    const std::string oldRel = relPath(oldPath);
    const std::string newRel = relPath(newPath);
    struct stat st;
    if (statPath(newPath, &st) != 0) {
        logOut("the target file does not even exist.");
        return;
    }

    mainDB->beginT();
    FileInfo row;
    bool changed = false;
    const bool isFolder = (st.st_mode & kFolderModeBit) != 0;
    bool atNewPath = mainDB->getFileByPath(newRel, row, -1) && row.l_status != DELETED_LOCALLY;
    if (atNewPath && (row.type == TYPE_FILE) == isFolder && recordTypeChange(mainDB, row, newPath))
        atNewPath = false;
    if (atNewPath && row.type == TYPE_FILE && !isFolder) {
        // A file renamed over a file we know (an editor's safe save): the
        // known file has new content and keeps its server item.
        logOut("%s was replaced by %s\n", newPath.c_str(), oldPath.c_str());
        changed = recordChangedFile(mainDB, row, newPath, st);
        FileInfo old;
        struct stat oldSt;
        if (statPath(oldPath, &oldSt) != 0 && errno == ENOENT &&
            mainDB->getFileByPath(oldRel, old, -1) && old.id != row.id) {
            if (old.actions & RIGHT_REMOVE)
                mainDB->removeItem(syncId, old);
            else
                reportError(2);
        }
    } else if (atNewPath) {
        logOut("this is NOT rename, ignor it...\n");
    } else if (mainDB->getFileByPath(oldRel, row, -1)) {
        if (row.actions & RIGHT_RENAME)
            detectLocalMove(mainDB, row, newRel);
        else
            reportError(3);
    } else {
        logOut("ATTENTION:rename********************************************\n");
        FileInfo parent;
        outgoing_createAnItem(newPath, parent);
    }
    endT(mainDB);
    if (changed) wakeUpIfImmediate();
}

void StorageHandler::removeAnItem(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(noticeMutex);
    if (quitting || deferredWhileScanning(NoticeKind::Remove, path)) return;
    if (!noticePathAccepted(path)) return;
    if (!rootIntact(mainDB)) {
        // Everything vanishes with an unmounted root; none of it is a removal.
        logOut("%s: the sync root or its marker is missing, the removal is not recorded\n",
               path.c_str());
        return;
    }
    mainDB->beginT();
    struct stat st;
    FileInfo row;
    if (statPath(path, &st) == 0) {
        // The item is still there: the notice came late.
    } else if (errno != ENOENT) {
        logOut("%s cannot be examined (error %d), it is not taken for removed\n", path.c_str(), errno);
    } else if (!mainDB->getFileByPath(relPath(path), row, -1)) {
        logOut("this is NOT remove, ignor it...\n");
    } else if (row.l_status == NOT_DOWNLOADED) {
        logOut("The file info is in NOT_DOWNLOADED status, ignore it...\n");
    } else if (!(row.actions & (row.type == TYPE_FILE ? RIGHT_DOWNLOAD : RIGHT_SEE))) {
        logOut("THIS FILE IS neither VISIBLE nor DOWNLOADABLE...\n ");
    } else {
        FileInfo parentRow;
        if (row.fileId != -1 && !mainDB->getPresentFileByFileId(syncId, row.parentId, parentRow)) {
            logOut("the parent folder does not even EXIST, ignor it...\n");
        } else {
            removeOrFollowRename(row, path);
        }
    }
    endT(mainDB);
}

void StorageHandler::removeOrFollowRename(FileInfo& row, const std::string& path) {
    const std::string folder = getParentDir(path);
    DirListing* listing = opendirUtf8(folder);
    if (!listing) return;
    DirEntry entry;
    while (readdirUtf8(listing, &entry)) {
        // Only real folders carry markers; a link is never followed.
        if (entry.name.empty() || entry.name[0] == '.' || entry.kind != EntryKind::Folder) continue;
        if (!isValidUtf8(entry.name)) continue;
        const std::string sibling = joinPath(folder, entry.name);
        SyncFolderMarker marker;
        if (readHiddenFile(sibling, marker) && marker.id == row.id &&
            marker.matches(rootInfo.fileId, uniqueId)) {
            if (row.actions & RIGHT_REMOVE)
                detectLocalMove(mainDB, row, relPath(sibling));
            else
                reportError(2);
            closedirUtf8(listing);
            return;
        }
    }
    closedirUtf8(listing);
    if (row.actions & RIGHT_REMOVE)
        mainDB->removeItem(syncId, row);
    else
        reportError(2);
}
