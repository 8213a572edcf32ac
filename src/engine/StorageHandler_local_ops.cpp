// Local file operations of a folder engine: the two path forms and their
// conversion, and the changes the server side makes to the local tree
// (folders created, items renamed, moved into the folder's trash and back).
//
// A database path is "." followed by the part of the absolute path after
// rootParentDir, so it always begins with "./" and the sync folder's own
// name, whatever the server calls the folder. Nothing that comes from a row
// may lead outside the sync folder: absPath refuses a path that does not
// begin with the sync folder's own name or that holds an empty, "." or ".."
// component, and the operations that change the tree refuse a path whose
// folders on the way down are not plain folders (a link would take the
// change elsewhere).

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
#include "platform/FileSystem.h"
#include "platform/TreeCopy.h"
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

// Whether the folders between the local root and the item are plain folders
// where they exist (a link or a file in their place would take a change to
// somewhere else). The item itself is not tested.
bool plainFoldersOnTheWay(const std::string& localPath, const std::string& absolute) {
    if (absolute.size() <= localPath.size()) return true;
    size_t pos = localPath.size();
    for (;;) {
        size_t next = absolute.find('/', pos + 1);
        if (next == std::string::npos) return true;
        std::string folder = absolute.substr(0, next);
        struct stat st;
        if (statPath(folder, &st) != 0) return true;  // nothing below it exists either
        if (!(st.st_mode & kFolderModeBit)) return false;
        pos = next;
    }
}

// Removes a file, or a folder with everything below it.
void removeAny(const std::string& path) {
    if (isFolderPath(path))
        winDeleteF(path);
    else
        removeUtf8(path);
}

// Moves an item to a place where nothing is, across file systems too; false
// with the item in place when it cannot be moved whole.
bool moveWhole(const std::string& from, const std::string& to) {
    if (renameUtf8(from, to) == 0) return true;
    logOut("rename failed (%s), copying instead\n", std::strerror(errno));
    if (pathExists(to)) return false;
    return moveItemByCopy(from, to);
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

std::string StorageHandler::tempPath(const FileInfo& row) const {
    std::string target = absPath(row.path);
    if (target.empty() || !plainFoldersOnTheWay(localPath, target)) return std::string();
    return target + ".v" + toDecimalString(row.currentVersion) + kPartialSuffix;
}

bool StorageHandler::createFolderLocally(const std::string& path, const FileInfo& row) {
    if (relPath(path).empty() || !plainFoldersOnTheWay(localPath, path)) {
        logOut("refusing to create a folder at %s\n", path.c_str());
        return false;
    }
    struct stat st;
    if (statPath(path, &st) != 0) {
        if (mkdirUtf8(path) != 0) {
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
    } else if (!(st.st_mode & kFolderModeBit)) {
        // A file or a link in the folder's place: no marker is written into
        // it or through it, and the row keeps its state.
        logOut("%s is not a folder, it is left as it is\n", path.c_str());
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

void StorageHandler::moveToTrash(const FileInfo& row) {
    const std::string item = absPath(row.path);
    const std::string entry = joinPath(trashDir, toDecimalString(row.fileId));
    if (item.empty() || item == localPath || !plainFoldersOnTheWay(localPath, item)) {
        logOut("refusing to move %s into the trash\n", row.path.c_str());
        return;
    }
    if (!pathExists(item)) return;

    // A newer removal of the same server item replaces the older entry; the
    // older one is only dropped once the newer one is in place.
    const std::string older = entry + ".older";
    bool hadOlder = false;
    if (pathExists(entry)) {
        if (pathExists(older)) removeAny(older);
        hadOlder = renameUtf8(entry, older) == 0;
    }
    if (!pathExists(entry) && moveWhole(item, entry)) {
        if (hadOlder) removeAny(older);
        return;
    }
    if (hadOlder && !pathExists(entry)) renameUtf8(older, entry);
    logOut("%s cannot be moved into the trash, it is kept in place\n", item.c_str());
    taskDB->setStatusByFileId(syncId, row.fileId, REMOVED_REMOTELY_KEPT);
}

void StorageHandler::restoreFromTrash(const FileInfo& row) {
    const std::string item = absPath(row.path);
    const std::string entry = joinPath(trashDir, toDecimalString(row.fileId));
    if (item.empty() || !plainFoldersOnTheWay(localPath, item)) {
        logOut("refusing to restore %s from the trash\n", row.path.c_str());
        return;
    }
    if (pathExists(entry)) {
        // Whatever now stands at the item's place is kept.
        if (!pathExists(item)) moveWhole(entry, item);
        return;
    }
    taskDB->setStatusUnder(syncId, row, NOT_DOWNLOADED);
}

bool StorageHandler::renameLocal(const FileInfo& from, const FileInfo& to) {
    const std::string source = absPath(from.path);
    const std::string target = absPath(to.path);
    if (source.empty() || target.empty() || source == localPath || target == localPath ||
        !plainFoldersOnTheWay(localPath, source) || !plainFoldersOnTheWay(localPath, target)) {
        logOut("refusing to rename %s to %s\n", from.path.c_str(), to.path.c_str());
        return false;
    }
    return renameUtf8(source, target) == 0;
}
