/*
 * Keeps the counts of pending work and moved bytes of one sync folder and turns them into the line
 * of text the user sees. The engine's threads report each change through the small update methods,
 * which lock the object, adjust a counter and call the controller's refreshStatus with the lock
 * still held. Since std::mutex is not recursive, refreshStatus must not call any of the locking
 * methods on the same object. setAll replaces the pending counts as a whole, while finishes and
 * recompute derive the syncing flag from them through busy().
 */
#include "engine/SyncStatus.h"

#include <cstdio>

#include "engine/SyncController.h"
#include "platform/Log.h"

namespace {

// The two tables below are filled by position, so they must keep the order of these fields.
struct StatusWords {
    const char* scanningHeader;
    const char* foldersWord;
    const char* filesWord;
    const char* busyHeader;
    const char* waitingHeader;
    const char* newFoldersLabel;
    const char* downloadsLabel;
    const char* uploadsLabel;
    const char* countSeparator;
    const char* renamesLabel;
    const char* deletesLabel;
    const char* groupEnd;
    const char* idleWord;
};

const StatusWords englishWords = {
    "Scanning the local folder.....",
    " folders",
    " files",
    "Synchronizing.....",
    "Waiting for sync.....",
    "New folders:",
    "Files to download:",
    "Files to upload:",
    "  ",
    "To rename:",
    "To delete:",
    "  ",
    "Synchronized",
};

const StatusWords chineseWords = {
    "正在扫描本地目录...... ",
    "个文件夹 ",
    "个文件",
    "正在同步...... ",
    "等待同步...... ",
    "待新建目录:",
    "待下载文件:",
    "待上传文件:",
    "个    ",
    "待重命名:",
    "待删除:",
    "  ",
    "已同步",
};

std::string formatSizes(int64_t doneBytes, int64_t totalBytes) {
    // Bytes sent again can carry the done count past the total, so it is capped: 3 MiB done of 2
    // MiB shows as "2.0M / 2.0M".
    int64_t done = doneBytes > totalBytes ? totalBytes : doneBytes;
    const float mebi = 1.0f / 1048576.0f;
    float doneMiB = static_cast<float>(done) * mebi;
    float totalMiB = static_cast<float>(totalBytes) * mebi;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%.1fM / %.1fM", doneMiB, totalMiB);
    return buffer;
}

}  // namespace

std::string formatDownloadSizes(const SyncStatus& status) {
    return formatSizes(status._downloadedBytes, status._downloadBytes);
}

std::string formatUploadSizes(const SyncStatus& status) {
    return formatSizes(status._uploadedBytes, status._uploadBytes);
}

SyncStatus::SyncStatus(SyncController* owner, int32_t syncId)
    : _owner(owner),
      _lastTextTime(0),
      _foldersToCreate(0),
      _toRename(0),
      _toDelete(0),
      _downloadsPending(0),
      _downloadBytes(0),
      _uploadsPending(0),
      _lockedUploads(0),
      _uploadBytes(0),
      _downloadedBytes(0),
      _uploadedBytes(0),
      _scannedFiles(0),
      _scannedFolders(0),
      _failedCount(0),
      _syncing(false),
      _scanning(false),
      _syncId(syncId) {}

bool SyncStatus::busy() const {
    // With three uploads pending and all three locked this is false. The uploads still appear in
    // the text, then under the waiting header.
    return _downloadsPending != 0 || _uploadsPending != _lockedUploads || _foldersToCreate != 0 ||
           _toRename != 0 || _toDelete != 0;
}

std::string SyncStatus::composeText(bool english, bool sessionUp) const {
    const StatusWords& w = english ? englishWords : chineseWords;
    std::string text;
    // While a scan runs its counts are the whole text, and the pending work is left out. A count
    // of zero is not shown.
    if (_scanning) {
        text = w.scanningHeader;
        if (_scannedFolders != 0) {
            text += std::to_string(_scannedFolders) + w.foldersWord;
        }
        if (_scannedFiles != 0) {
            text += std::to_string(_scannedFiles) + w.filesWord;
        }
        return text;
    }
    text = _syncing ? w.busyHeader : w.waitingHeader;
    bool anyGroup = false;
    // Adds a label and its count, or nothing for zero, and tells the caller whether a size or an
    // ending has to follow. Two downloads of 3 MiB in all, none of it fetched yet, give
    // "Synchronizing.....Files to download:2  0.0M / 3.0M  ".
    auto group = [&](const char* label, uint32_t count) {
        if (count == 0) {
            return false;
        }
        text += label + std::to_string(count);
        anyGroup = true;
        return true;
    };
    if (group(w.newFoldersLabel, _foldersToCreate)) {
        text += w.groupEnd;
    }
    if (group(w.downloadsLabel, _downloadsPending)) {
        text += w.countSeparator + formatDownloadSizes(*this) + w.groupEnd;
    }
    if (group(w.uploadsLabel, _uploadsPending)) {
        text += w.countSeparator + formatUploadSizes(*this) + w.groupEnd;
    }
    if (group(w.renamesLabel, _toRename)) {
        text += w.groupEnd;
    }
    if (group(w.deletesLabel, _toDelete)) {
        text += w.groupEnd;
    }
    // The idle word replaces the header only if no group was added. Locked uploads alone therefore
    // keep the waiting header, although busy() is false for them.
    if (!_syncing && !anyGroup && sessionUp) {
        text = w.idleWord;
    }
    return text;
}

void SyncStatus::onDownloadQueued(int64_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_downloadsPending;
    _downloadBytes += bytes;
    _owner->refreshStatus(this, false);
}

void SyncStatus::onUploadQueued(int64_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_uploadsPending;
    _uploadBytes += bytes;
    _owner->refreshStatus(this, false);
}

void SyncStatus::onDownloadFinished(int64_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_downloadsPending == 0) {
        return;
    }
    // The byte totals cover the whole batch and are cleared only with its last file. After one of
    // two 10 MiB downloads the text still counts towards 20 MiB, and the next batch starts from
    // zero.
    if (--_downloadsPending == 0) {
        _downloadBytes = 0;
        _downloadedBytes = 0;
    }
    _syncing = busy();
    _owner->refreshStatus(this, !_syncing);
}

void SyncStatus::onUploadFinished(int64_t bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_uploadsPending == 0) {
        return;
    }
    if (--_uploadsPending == 0) {
        _uploadBytes = 0;
        _uploadedBytes = 0;
    }
    // Derived after the decrement: with three uploads pending and two of them locked, finishing
    // the third leaves 2 and 2, and the folder stops counting as busy.
    _syncing = busy();
    _owner->refreshStatus(this, !_syncing);
}

void SyncStatus::onFolderCreated() {
    std::lock_guard<std::mutex> lock(_mutex);
    // The counter is unsigned, so a decrement at zero would wrap round to a huge number.
    if (_foldersToCreate == 0) {
        return;
    }
    --_foldersToCreate;
    _syncing = busy();
    _owner->refreshStatus(this, false);
}

void SyncStatus::onRenamed() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_toRename == 0) {
        return;
    }
    --_toRename;
    _syncing = busy();
    _owner->refreshStatus(this, false);
}

void SyncStatus::recompute() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Needed after setAll and addLockedUpload, which change what busy() depends on but leave the
    // syncing flag as it was.
    _syncing = busy();
    _owner->refreshStatus(this, true);
}

void SyncStatus::setAll(uint32_t downloads, uint32_t uploads, uint32_t newFolders,
                        uint32_t renames, uint32_t deletes, uint64_t downloadBytes,
                        uint64_t uploadBytes, int32_t failed) {
    std::lock_guard<std::mutex> lock(_mutex);
    _downloadsPending = downloads;
    _uploadsPending = uploads;
    _foldersToCreate = newFolders;
    _toRename = renames;
    _toDelete = deletes;
    _downloadBytes = static_cast<int64_t>(downloadBytes);
    _uploadBytes = static_cast<int64_t>(uploadBytes);
    _failedCount = failed;
    _downloadedBytes = 0;
    _uploadedBytes = 0;
    // Locked uploads are counted anew after each setAll, so addLockedUpload has to be called after
    // it, not before.
    _lockedUploads = 0;
    _owner->refreshStatus(this, true);
}

void SyncStatus::addDownloadedBytes(int64_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    _downloadedBytes += n;
    // Moving bytes are taken as proof of a running transfer, so the flag is set without asking
    // busy().
    _syncing = true;
    _owner->refreshStatus(this, false);
}

void SyncStatus::addUploadedBytes(int64_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    _uploadedBytes += n;
    _syncing = true;
    _owner->refreshStatus(this, false);
}

void SyncStatus::subtractUploadedBytes(int64_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Takes back bytes counted earlier. The syncing flag stays, since this says nothing about
    // whether work is left.
    _uploadedBytes -= n;
    _owner->refreshStatus(this, false);
}

void SyncStatus::addLockedUpload() {
    std::lock_guard<std::mutex> lock(_mutex);
    // No new text is asked for, because the upload is already counted as pending and the shown
    // number does not change.
    ++_lockedUploads;
}

void SyncStatus::addToDelete() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_toDelete;
    _owner->refreshStatus(this, false);
}

void SyncStatus::addToRename() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_toRename;
    _owner->refreshStatus(this, false);
}

void SyncStatus::addFolderToCreate() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_foldersToCreate;
    _owner->refreshStatus(this, false);
}

void SyncStatus::setParsing(bool flag) {
    std::lock_guard<std::mutex> lock(_mutex);
    logOut("set Parsing...\n");
    _scanning = flag;
    _owner->refreshStatus(this, true);
}

void SyncStatus::setParsingCounts(uint32_t files, uint32_t folders) {
    std::lock_guard<std::mutex> lock(_mutex);
    logOut("set Parsing...\n");
    _scannedFiles = files;
    _scannedFolders = folders;
    _owner->refreshStatus(this, true);
}

void SyncStatus::setSyncing(bool flag) {
    logOut("setSyncing(bool syncing)...\n");
    std::lock_guard<std::mutex> lock(_mutex);
    _syncing = flag;
    _owner->refreshStatus(this, true);
}
