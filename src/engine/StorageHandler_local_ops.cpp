// Local file operations of a folder engine: the two path forms and their
// conversion, and the changes the server side makes to the local tree
// (folders created, items renamed, moved into the folder's trash and back).
//
// A database path is "." followed by the part of the absolute path after
// rootParentDir, so it always begins with "./" and the sync folder's own
// name, whatever the server calls the folder. Nothing that comes from a row
// may lead outside the sync folder: absPath refuses a path that does not
// begin with the sync folder's own name or that holds an empty, "." or ".."
// component, and every change to the tree goes through the door of
// BeneathRoot, which never follows a link on the way or at the item: a link
// is a local item that is not a folder, so a server item whose place lies
// through one is not applied there.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "engine/FolderTransferOwner.h"
#include "engine/StorageHandler.h"
#include "link/HTTPDownloader.h"
#include "link/TransferQueue.h"
#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"
#include "link/UiNotifier.h"

namespace {

// Every component of the text between separators is a name: not empty, not
// "." or "..", without a NUL byte.
bool componentsAreNames(const std::string& rest) {
    if (rest.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        if (!isPathComponent(rest.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool notAFolderOnTheWay(int error) { return error == ELOOP || error == ENOTDIR; }

// Moves an item to a place where nothing is, across file systems too; false
// with the item in place when it cannot be moved whole.
bool moveWhole(const BeneathRoot& fromTree, const std::string& from, const BeneathRoot& toTree,
               const std::string& to) {
    if (fromTree.renameInto(from, toTree, to) == 0) return true;
    const int error = errno;
    if (error == EEXIST || notAFolderOnTheWay(error)) return false;
    logOut("rename failed (%s), copying instead\n", std::strerror(error));
    return fromTree.moveByCopyInto(from, toTree, to);
}

}  // namespace

std::string StorageHandler::relPath(const std::string& absolutePath) const {
    std::string rest;
    if (absolutePath == localPath) {
        rest.clear();
    } else if (absolutePath.size() > localPath.size() + 1 &&
               absolutePath.compare(0, localPath.size(), localPath) == 0 &&
               absolutePath[localPath.size()] == '/') {
        rest = absolutePath.substr(localPath.size());
        if (!componentsAreNames(rest.substr(1))) return std::string();
    } else {
        return std::string();
    }
    return toDbSeparators("." + localPath.substr(rootParentDir.size()) + rest);
}

std::string StorageHandler::absPath(const std::string& dbPath) const {
    const std::string rootPath = "." + localPath.substr(rootParentDir.size());
    if (rootPath.size() < 3 || rootPath[1] != '/') return std::string();
    if (dbPath == rootPath) return localPath;
    if (dbPath.size() <= rootPath.size() + 1 || dbPath.compare(0, rootPath.size(), rootPath) != 0 ||
        dbPath[rootPath.size()] != '/')
        return std::string();
    std::string rest = dbPath.substr(rootPath.size() + 1);
    if (!componentsAreNames(rest)) return std::string();
    return toWinSeparators(rootParentDir + dbPath.substr(1));
}

BeneathRoot StorageHandler::localTree() const { return BeneathRoot(localPath); }

BeneathRoot StorageHandler::trashTree() const { return BeneathRoot(trashDir); }

void StorageHandler::logNotApplied(const std::string& path) {
    logOut("%s: the server item is not applied there: a link or a file stands in a folder's place\n",
           path.c_str());
}

bool StorageHandler::foldersOnTheWay(const std::string& path) const {
    const std::string folder = getParentDir(path);
    struct stat st;
    if (localTree().status(folder, &st) == 0) return S_ISDIR(st.st_mode);
    // Nothing below a missing folder exists either.
    return errno == ENOENT;
}

std::string StorageHandler::tempPath(const FileInfo& row) const {
    std::string target = absPath(row.path);
    if (target.empty() || !foldersOnTheWay(target)) return std::string();
    return target + ".v" + toDecimalString(row.currentVersion) + kPartialSuffix;
}

bool StorageHandler::createFolderLocally(const std::string& path, const FileInfo& row) {
    const BeneathRoot tree = localTree();
    if (relPath(path).empty() || !foldersOnTheWay(path)) {
        logOut("refusing to create a folder at %s\n", path.c_str());
        if (!relPath(path).empty()) logNotApplied(path);
        return false;
    }
    struct stat st;
    if (tree.status(path, &st) != 0) {
        if (tree.makeFolder(path) != 0) {
            if (notAFolderOnTheWay(errno)) {
                logNotApplied(path);
                return false;
            }
            std::string text =
                path + (languageType != 0
                            ? ":Failed to create this folder locally for unknown reason.Is the "
                              "file system is locked? Is the disk space not enough?Please check it."
                            : ":创建文件夹失败！这是一个未知错误，为了确保数据安全，同步程序将退出。"
                              "请检查一下文件系统是否被锁住？或者系统空间不足？这些因素都有可能造成这"
                              "个意外结果。");
            UiNotifier::postAlert(text, "exit", syncId);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        // A file or a link in the folder's place: no marker is written into
        // it or through it, and the row keeps its state.
        logOut("%s is not a folder, it is left as it is\n", path.c_str());
        logNotApplied(path);
        return true;
    }
    if (taskDB->resetHiddenFile(path, row)) taskDB->setStatusByFileId(syncId, row.fileId, SYNCED);
    return true;
}

bool StorageHandler::startDownload(const FileInfo& row) {
    if (!(row.actions & RIGHT_DOWNLOAD)) return false;
    logOut("begin downloading file:%s...\n", row.path.c_str());
    transferQueue->enqueueTask(new HTTPDownloader(transferOwner, row, transferQueue->multiHandle));
    return true;
}

bool StorageHandler::moveToTrash(const FileInfo& row) {
    const BeneathRoot tree = localTree();
    const BeneathRoot trash = trashTree();
    const std::string item = absPath(row.path);
    const std::string entry = joinPath(trashDir, toDecimalString(row.fileId));
    if (item.empty() || item == localPath) {
        logOut("refusing to move %s into the trash\n", row.path.c_str());
        return false;
    }
    struct stat st;
    if (tree.status(item, &st) != 0) {
        // Nothing of the item is there, or its place lies through a link.
        if (notAFolderOnTheWay(errno)) logNotApplied(item);
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link is never the local copy of a server item; it stays.
        logNotApplied(item);
        return true;
    }

    // A newer removal of the same server item replaces the older entry; the
    // older one is only dropped once the newer one is in place.
    const std::string older = entry + ".older";
    bool hadOlder = false;
    if (trash.exists(entry)) {
        if (trash.exists(older)) trash.removeAny(older);
        hadOlder = trash.rename(entry, older) == 0;
    }
    if (!trash.exists(entry) && moveWhole(tree, item, trash, entry)) {
        if (hadOlder) trash.removeAny(older);
        return true;
    }
    if (hadOlder && !trash.exists(entry)) trash.rename(older, entry);
    logOut("%s cannot be moved into the trash, it is kept in place\n", item.c_str());
    taskDB->setStatusByFileId(syncId, row.fileId, REMOVED_REMOTELY_KEPT);
    return false;
}

void StorageHandler::restoreFromTrash(const FileInfo& row) {
    const BeneathRoot tree = localTree();
    const BeneathRoot trash = trashTree();
    const std::string item = absPath(row.path);
    const std::string entry = joinPath(trashDir, toDecimalString(row.fileId));
    if (item.empty() || item == localPath) {
        logOut("refusing to restore %s from the trash\n", row.path.c_str());
        return;
    }
    if (trash.exists(entry)) {
        // Whatever now stands at the item's place is kept.
        struct stat st;
        if (tree.status(item, &st) == 0) return;
        if (notAFolderOnTheWay(errno))
            logNotApplied(item);
        else
            moveWhole(trash, entry, tree, item);
        return;
    }
    taskDB->setStatusUnder(syncId, row, NOT_DOWNLOADED);
}

bool StorageHandler::renameLocal(const FileInfo& from, const FileInfo& to) {
    const BeneathRoot tree = localTree();
    const std::string source = absPath(from.path);
    const std::string target = absPath(to.path);
    if (source.empty() || target.empty() || source == localPath || target == localPath) {
        logOut("refusing to rename %s to %s\n", from.path.c_str(), to.path.c_str());
        return false;
    }
    struct stat st;
    if (tree.status(source, &st) == 0 && S_ISLNK(st.st_mode)) {
        logNotApplied(source);
        return false;
    }
    if (tree.rename(source, target) == 0) return true;
    if (notAFolderOnTheWay(errno)) {
        logOut("refusing to rename %s to %s\n", from.path.c_str(), to.path.c_str());
        logNotApplied(foldersOnTheWay(source) ? target : source);
    }
    return false;
}
