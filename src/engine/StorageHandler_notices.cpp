// The notices of a created item and of a changed file, as the desktop
// application reports them on the script's thread. Each is taken into the
// folder database at once, in one transaction on mainDB. A new folder is
// recorded with everything already in it; a parse thread then adds what is
// still being copied into it, in rounds at least parseRoundSeconds apart,
// until a round finds nothing new.
//
// A notice that comes while a full scan runs waits for the scan's end (the
// walk may have passed its place already); notices are dropped while the
// engine is being destroyed.

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "base/FileDigest.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

namespace {

void logRule(const char* prefix) {
    logOut("%s%s\n", prefix, std::string(105, '=').c_str());
}

}  // namespace

bool StorageHandler::noticePathAccepted(const std::string& path) const {
    if (rootHeld) {
        logOut("the sync folder is held, the notice for %s is dropped\n", path.c_str());
        return false;
    }
    // relPath refuses what lies outside the folder and any empty, "." or ".."
    // component or NUL byte.
    if (relPath(path).empty()) {
        logOut("the notice's path %s is refused\n", path.c_str());
        return false;
    }
    // The folders on the way down: none hidden, none a link.
    size_t pos = localPath.size();
    for (;;) {
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) return true;
        std::string name = path.substr(pos + 1, next - pos - 1);
        std::string folder = path.substr(0, next);
        struct stat st;
        bool hidden = name[0] == '.' || name == markerFileName ||
                      (statPath(folder, &st) == 0 && (isHidden(st) || !(st.st_mode & kFolderModeBit)));
        if (hidden) {
            logOut("the notice's path %s lies inside a hidden folder, ignore it...\n", path.c_str());
            return false;
        }
        pos = next;
    }
}

void StorageHandler::createAnItem(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(noticeMutex);
    if (quitting || deferredWhileScanning(NoticeKind::Create, path)) return;
    if (!noticePathAccepted(path)) return;
    logRule("0:");
    std::set<std::string> finished;
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        finished.swap(finishedPath);
    }
    logRule("1:");
    for (const std::string& done : finished) {
        logOut("finishedPath:%s\n", done.c_str());
        auto it = parseThreads.find(done);
        if (it != parseThreads.end()) {
            it->second->join();
            delete it->second;
            parseThreads.erase(it);
        }
    }
    logRule("2:");
    for (const auto& entry : parseThreads) {
        if (isBelowPath(path, entry.first)) {
            logOut("This path is in PARSING, ignore it...\n");
            return;
        }
    }
    logRule("3:");

    const int64_t referenceTime = nowSeconds();
    FileInfo parent;
    mainDB->beginT();
    int32_t c1 = outgoing_createAnItem(path, parent);
    endT(mainDB);
    // Once it is committed: a transfer batch that runs takes it in at once.
    wakeUpIfImmediate();
    logOut("the first parse round is over, c1=%ld\n", static_cast<long>(c1));
    if (c1 == 0) return;
    if (parseThreads.count(path)) {
        // The folder was removed and made again while its first thread still
        // runs; that thread's rounds cover the new content.
        logOut("a parse thread for %s is still running\n", path.c_str());
        return;
    }
    parseThreads[path] =
        new std::thread(&StorageHandler::parseThreadMain, this, path, parent, referenceTime);
}

int32_t StorageHandler::outgoing_createAnItem(const std::string& path, FileInfo& parent) {
    struct stat st;
    if (quitting || statPath(path, &st) != 0 || isHidden(st)) return 0;
    const bool isFolder = (st.st_mode & kFolderModeBit) != 0;

    // A folder the database does not know at this place (no marker of this
    // sync folder, or one naming a row recorded elsewhere) is left to a full
    // scan, which sorts out where the folder came from.
    if (!mainDB->getFileByAbsPath(getParentDir(path), parent)) {
        logOut("parentInfo does not exist, ignore it...\n");
        needReparse = true;
        return 0;
    }
    logOut("parentInfo: %lld\n", static_cast<long long>(parent.fileId));
    const std::string rel = relPath(path);
    if (parent.path != getParentPath(rel)) {
        logOut("parentPath1:%s, parentPath2:%s\n", parent.path.c_str(),
               getParentPath(rel).c_str());
        logOut("parentPath is not right...");
        needReparse = true;
        return 0;
    }

    logOut("outgoing_createAnItem----before getFileByRelPath\n");
    FileInfo existing;
    bool found = false;
    auto checkExistingRow = [&](const FileInfo& row) {
        logOut("%s exists, with r_status:%d\n", rel.c_str(), row.r_status);
        // A removed item does not block a new one at the same path.
        if (row.r_status == REMOTE_RECYCLED || row.l_status == DELETED_LOCALLY) return;
        found = true;
        existing = row;
    };
    mainDB->getFileByRelPath(syncId, rel, checkExistingRow);
    if (found && (existing.type == TYPE_FILE) == isFolder) {
        if (!recordTypeChange(mainDB, existing, path)) return 0;
        found = false;
    }

    if (!found) {
        logOut("begin creating an item:%s\n", path.c_str());
        if (isFolder && !(parent.actions & RIGHT_CREATE_FOLDER)) {
            reportError(0);
            return 0;
        }
        if (!isFolder && !(parent.actions & RIGHT_UPLOAD_FILE)) {
            reportError(1);
            return 0;
        }
        controller->setScanning(syncId, true);
        int32_t count = 0;
        parseFolder(mainDB, 0, path, parent, parent.fileId, count);
        controller->setScanning(syncId, false);
        updateLastParseTime();
        return isFolder ? count : 0;
    }

    // Made again where the server refused it: it is sent again.
    if (existing.l_status == UPLOAD_REJECTED && retryRefused(mainDB, existing)) return 0;
    if (retryGivenUpUpload(mainDB, existing)) return 0;
    if (isFolder) {
        logOut("this is NOT create, ignor it...\n");
        return 0;
    }
    const int64_t mTime = static_cast<int64_t>(st.st_mtime);
    if (mTime == existing.mTime) {
        logOut("%s: modify time is the same as in the DB, ignore it...\n", path.c_str());
        return 0;
    }
    char digest[33];
    if (!md5File(localTree(), path, digest)) {
        logOut("%s cannot be read now, ignore it...\n", path.c_str());
        return 0;
    }
    if (std::strncmp(digest, existing.digest, std::strlen(digest)) == 0) {
        logOut("%s: MD5 code is the same as in the DB, ignore it...\n", path.c_str());
        return 0;
    }
    if (!(existing.actions & RIGHT_UPLOAD_VERSION)) {
        logOut("new version not permitted...:%d\n", existing.actions);
        reportError(4);
        return 0;
    }
    if (takesLocalEdit(existing.l_status))
        recordNewVersion(mainDB, existing, mTime, getFileSize(path), digest);
    else
        retryRefused(mainDB, existing);
    return 0;
}

void StorageHandler::parseThreadMain(std::string path, FileInfo parent, int64_t referenceTime) {
    setDigestStopFlag(&quitting);
    int32_t count = 0;
    int64_t previous = referenceTime;
    LocalDB* connection = new LocalDB(this);
    connection->openDB();
    for (;;) {
        if (quitting) {
            delete connection;
            return;
        }
        int64_t now = nowSeconds();
        logOut("tt2:%lld, tt1:%lld, time-interval:%lld, cc:%ld\n", static_cast<long long>(now),
               static_cast<long long>(previous), static_cast<long long>(now - previous),
               static_cast<long>(count));
        if (now - previous < parseRoundSeconds) {
            const auto deadline =
                std::chrono::system_clock::from_time_t(static_cast<time_t>(previous + parseRoundSeconds));
            std::unique_lock<std::mutex> lock(parseMutex);
            while (std::chrono::system_clock::now() < deadline) {
                if (!quitting) parseCond.wait_until(lock, deadline);
                if (std::chrono::system_clock::now() >= deadline) break;
                logOut("NOT TIME-OUT\n");
                if (quitting) {
                    logOut("SPURIOUS-WAKEUP is ruled out, SEEMS LIKE IT IS QUITTING...\n");
                    lock.unlock();
                    delete connection;
                    return;
                }
            }
        }
        previous = now;

        connection->beginBatch();
        logOut("ANOTHER ROUND BEGINS HERE...\n");
        controller->setScanning(syncId, true);
        count = 0;
        parseFolder(connection, 1, path, parent, parent.fileId, count);
        controller->setScanning(syncId, false);
        updateLastParseTime();
        connection->endBatch();
        logOut("%s, CC:%ld\n", std::string(54, '=').c_str(), static_cast<long>(count));
        if (count == 0) break;
    }
    delete connection;
    if (quitting) return;
    std::lock_guard<std::mutex> lock(finishedMutex);
    finishedPath.insert(path);
}

void StorageHandler::newVersion(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(noticeMutex);
    if (quitting || deferredWhileScanning(NoticeKind::NewVersion, path)) return;
    if (!noticePathAccepted(path)) return;
    struct stat st;
    if (statPath(path, &st) != 0) {
        logOut("not exist...\n");
        return;
    }
    if (isHidden(st)) {
        logOut("this is a hidden file...\n");
        return;
    }
    mainDB->beginT();
    const std::string rel = relPath(path);
    FileInfo row;
    const bool isFolder = (st.st_mode & kFolderModeBit) != 0;
    if (!mainDB->getFileByPath(rel, row, -1) || (row.type == TYPE_FILE) == isFolder) {
        // Unknown here, or a file where a folder was (or the reverse): what
        // is there now is new.
        logOut("ATTENTION:new version%s\n", std::string(44, '*').c_str());
        FileInfo parent;
        outgoing_createAnItem(path, parent);
        endT(mainDB);
        return;
    }
    const bool recorded = recordChangedFile(mainDB, row, path, st);
    endT(mainDB);
    if (recorded) wakeUpIfImmediate();
}

bool StorageHandler::recordChangedFile(LocalDB* connection, const FileInfo& row,
                                       const std::string& path, const struct stat& st) {
    const int64_t mTime = static_cast<int64_t>(st.st_mtime);
    char digest[33];
    bool recorded = false;
    if (retryGivenUpUpload(mainDB, row)) {
        // Its content is read again when it goes up.
    } else if (row.mTime == mTime) {
        logOut("%s: modify time is the same as in the DB, ignore it...\n", path.c_str());
    } else if (!md5File(localTree(), path, digest)) {
        logOut("%s cannot be read now, ignore it...\n", path.c_str());
    } else if (std::strncmp(digest, row.digest, std::strlen(digest)) == 0) {
        logOut("%s: MD5 code is the same as in the DB, ignore it...\n", path.c_str());
    } else if (!(row.actions & RIGHT_UPLOAD_VERSION)) {
        logOut("new version not permitted...:%d\n", row.actions);
        reportError(4);
    } else if (takesLocalEdit(row.l_status)) {
        recordNewVersion(connection, row, mTime, getFileSize(path), digest);
        recorded = true;
    } else {
        retryRefused(connection, row);
    }
    return recorded;
}
