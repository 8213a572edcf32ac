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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/FileDigest.h"
#include "base/NameRules.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "engine/FolderTransferOwner.h"
#include "engine/StorageHandler.h"
#include "link/HTTPDownloader.h"
#include "link/TransferQueue.h"
#include "link/UiNotifier.h"
#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace {

// Every component of the text from `from` on, between separators, is a
// name: not empty, not "." or "..", without a NUL byte.
bool componentsAreNames(const std::string& text, size_t from = 0) {
    if (text.find('\0', from) != std::string::npos) return false;
    size_t start = from;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const size_t length = end - start;
        if (length == 0 || (text[start] == '.' && (length == 1 || (length == 2 && text[start + 1] == '.'))))
            return false;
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
    return toDBSeparators("." + localPath.substr(rootParentDir.size()) + rest);
}

// Runs for every upload queued, so the root's database form ("." and the
// part of localPath after rootParentDir) is compared in place rather than
// made.
std::string StorageHandler::absPath(const std::string& dbPath) const {
    // rootParentDir is localPath's parent: never longer than localPath.
    const size_t skip = rootParentDir.size();
    const size_t rootSize = 1 + localPath.size() - skip;
    if (rootSize < 3 || localPath[skip] != '/') return std::string();
    const bool rootBegins = !dbPath.empty() && dbPath[0] == '.' && dbPath.size() >= rootSize &&
                            dbPath.compare(1, rootSize - 1, localPath, skip, std::string::npos) == 0;
    if (rootBegins && dbPath.size() == rootSize) return localPath;
    if (!rootBegins || dbPath.size() <= rootSize + 1 || dbPath[rootSize] != '/') return std::string();
    if (!componentsAreNames(dbPath, rootSize + 1)) return std::string();
    std::string path;
    path.reserve(skip + dbPath.size() - 1);
    path.append(rootParentDir).append(dbPath, 1, std::string::npos);
    std::replace(path.begin(), path.end(), '/', kPathSeparator);
    return path;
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
    return partialFilePath(target, row.currentVersion);
}

void StorageHandler::dropPartial(const FileInfo& row) {
    if (row.type != TYPE_FILE) return;
    const std::string target = absPath(row.path);
    if (target.empty()) return;
    // A folder that is missing or not a folder holds no partial file.
    dropPartialIn(localTree().openFolder(getParentDir(target)), row, target);
}

void StorageHandler::dropPartialIn(const BeneathRoot::Folder& folder, const FileInfo& row,
                                   const std::string& target) {
    if (row.type != TYPE_FILE || !folder.isOpen() || target.empty()) return;
    const size_t slash = target.rfind('/');
    const std::string name = partialFileName(target.substr(slash + 1), row.currentVersion);
    if (!folder.isFile(name)) return;
    const std::string partial = target.substr(0, slash + 1) + name;
    logOut("%s belongs to no download of %s any more, removing it\n", partial.c_str(), row.path.c_str());
    if (localTree().removeFile(partial) != 0) logOut("can't remove %s: %d\n", partial.c_str(), errno);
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
            if (errno == ENAMETOOLONG) {
                // Deeper than this system's paths go: the folder stays on the
                // server, its row waits as it is, and it is said once.
                if (tooLongPaths.insert(row.path).second)
                    logOut("%s is too long a path here, the folder is left on the server\n",
                           path.c_str());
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
    if (taskDB->resetHiddenFile(path, row, heldMarkers(taskDB)))
        taskDB->setStatusByFileId(syncId, row.fileId, SYNCED);
    return true;
}

bool StorageHandler::startDownload(const FileInfo& row, const BeneathRoot::Folder& parent) {
    if (!(row.actions & RIGHT_DOWNLOAD)) return false;
    const std::string target = absPath(row.path);
    struct stat st;
    const bool folderThere =
        !target.empty() && (parent.isOpen() ? parent.status(target.substr(target.rfind('/') + 1), &st) == 0 &&
                                                  S_ISDIR(st.st_mode)
                                            : localTree().isFolder(target));
    if (folderThere) {
        // The file could never be put in place: it is not fetched again
        // until the server sends another version or place for it, or the
        // folder is gone.
        const std::pair<int32_t, std::string> key(row.currentVersion, row.path);
        auto known = blockedDownloads.find(row.id);
        if (known == blockedDownloads.end() || known->second != key) {
            logOut("%s: a folder holds the place of the server file, it waits until either side "
                   "changes\n",
                   target.c_str());
            taskDB->addFailedFile(syncId, row, target, DOWNLOAD_FAILED, 0);
            blockedDownloads[row.id] = key;
        }
        return true;
    }
    blockedDownloads.erase(row.id);
    logOut("begin downloading file:%s...\n", row.path.c_str());
    transferQueue->enqueueTask(new HTTPDownloader(transferOwner, row, transferQueue->multiHandle));
    return true;
}

namespace {

// The trash entry of a server item is named by its fileId; an entry that
// holds local work is kept, and later removals of the same item go beside
// it, named by the fileId and the time.
bool isStampedEntry(const std::string& name, const std::string& entryName) {
    if (name.size() < entryName.size() + 1 + 15 || name.compare(0, entryName.size(), entryName) != 0 ||
        name[entryName.size()] != '.')
        return false;
    const std::string stamp = name.substr(entryName.size() + 1);
    auto digits = [&stamp](size_t from, size_t to) {
        if (from >= to) return false;
        for (size_t i = from; i < to; ++i)
            if (!std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
        return true;
    };
    // "YYYYMMDD-HHMMSS", and "-<n>" after it for a second removal within
    // the same second.
    if (!digits(0, 8) || stamp[8] != '-' || !digits(9, 15)) return false;
    return stamp.size() == 15 || (stamp[15] == '-' && digits(16, stamp.size()));
}

}  // namespace

std::string StorageHandler::trashEntry(int64_t fileId) const {
    return joinPath(trashDir, toDecimalString(fileId));
}

std::string StorageHandler::localWorkMark(int64_t fileId) const {
    return joinPath(trashDir, "." + toDecimalString(fileId) + ".work");
}

bool StorageHandler::holdsLocalWork(const FileInfo& row, const std::string& path) const {
    const BeneathRoot tree = localTree();
    struct stat st;
    if (tree.status(path, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        // Without a synced digest nothing tells an edit from the content
        // the server has.
        if (row.digest[0] == '\0') return false;
        // Hashed only when its time or size changed, as a scan would.
        if (static_cast<int64_t>(st.st_mtime) == row.mTime &&
            static_cast<int64_t>(st.st_size) == row.currentVersionSize)
            return false;
        char digest[33];
        // A file that cannot be read is kept as if it were work.
        if (!md5File(localTree(), path, digest)) return true;
        return std::strcmp(digest, row.digest) != 0;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    bool work = false;
    DirListing* listing = opendirUtf8(path);
    if (!listing) return false;
    DirEntry entry;
    while (!work && readdirUtf8(listing, &entry)) {
        if (entry.name == "." || entry.name == ".." || entry.kind == EntryKind::Device) continue;
        if (entry.name == markerFileName || endsWith(entry.name, kPartialSuffix)) continue;
        const std::string child = joinPath(path, entry.name);
        FileInfo childRow;
        // A file no scan has recorded yet is local work as well.
        if (!taskDB->getFileByPath(row.path + "/" + entry.name, childRow)) {
            work = entry.kind == EntryKind::File || holdsLocalWork(FileInfo(), child);
            continue;
        }
        work = holdsLocalWork(childRow, child);
    }
    closedirUtf8(listing);
    return work;
}

bool StorageHandler::moveToTrash(const FileInfo& row) {
    const BeneathRoot tree = localTree();
    const BeneathRoot trash = trashTree();
    const std::string item = absPath(row.path);
    const std::string entry = trashEntry(row.fileId);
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
    const bool work = holdsLocalWork(row, item);
    const std::string mark = localWorkMark(row.fileId);

    if (trash.exists(entry) && trash.exists(mark)) {
        // The older entry holds local work: it stays, the newer item goes
        // beside it.
        char stamp[32];
        const time_t now = std::time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        std::string beside = entry + "." + stamp;
        for (int n = 2; trash.exists(beside); ++n) beside = entry + "." + stamp + "-" + std::to_string(n);
        logOut("%s holds local work, the newer item goes to %s\n", entry.c_str(), beside.c_str());
        if (moveWhole(tree, item, trash, beside)) return true;
    } else {
        // A newer removal of the same server item replaces the older entry;
        // the older one is only dropped once the newer one is in place.
        const std::string older = entry + ".older";
        bool hadOlder = false;
        if (trash.exists(entry)) {
            if (trash.exists(older)) trash.removeAny(older);
            hadOlder = trash.rename(entry, older) == 0;
        }
        if (!trash.exists(entry) && moveWhole(tree, item, trash, entry)) {
            if (hadOlder) trash.removeAny(older);
            if (work) {
                const int fd = trash.openFile(mark, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0)
                    logOut("%s holds local work, but that cannot be recorded: %s\n", entry.c_str(),
                           std::strerror(errno));
                else
                    ::close(fd);
            }
            return true;
        }
        if (hadOlder && !trash.exists(entry)) trash.rename(older, entry);
    }
    logOut("%s cannot be moved into the trash, it is kept in place\n", item.c_str());
    taskDB->setStatusByFileId(syncId, row.fileId, REMOVED_REMOTELY_KEPT);
    return false;
}

std::string StorageHandler::newestTrashEntry(int64_t fileId) const {
    const std::string entry = trashEntry(fileId);
    const std::string entryName = toDecimalString(fileId);
    std::string newest;
    DirListing* listing = opendirUtf8(trashDir);
    DirEntry e;
    while (listing && readdirUtf8(listing, &e)) {
        // Stamps sort as text in the order of time.
        if (isStampedEntry(e.name, entryName) && e.name > newest) newest = e.name;
    }
    if (listing) closedirUtf8(listing);
    return newest.empty() ? entry : joinPath(trashDir, newest);
}

void StorageHandler::restoreFromTrash(const FileInfo& row) {
    const BeneathRoot tree = localTree();
    const BeneathRoot trash = trashTree();
    const std::string item = absPath(row.path);
    const std::string entry = newestTrashEntry(row.fileId);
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
        else if (moveWhole(trash, entry, tree, item) && entry == trashEntry(row.fileId))
            trash.removeFile(localWorkMark(row.fileId));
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
