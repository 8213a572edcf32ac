#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/NameRules.h"
#include "base/StatusPosting.h"
#include "link/HTTPDownloader.h"
#include "link/TransferOwner.h"
#include "link/TransferQueue.h"

// The counters a folder status would receive; only the byte counts matter here.
class ByteCounters : public StatusCounters {
public:
    void onDownloadQueued(int64_t) override {}
    void onUploadQueued(int64_t) override {}
    void onDownloadFinished(int64_t) override {}
    void onUploadFinished(int64_t) override {}
    void onFolderCreated() override {}
    void onRenamed() override {}
    void recompute() override {}
    void setAll(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, int32_t) override {}
    void addDownloadedBytes(int64_t n) override { downloaded += n; }
    void addUploadedBytes(int64_t n) override { uploaded += n; }
    // Takes back bytes counted earlier, so uploaded is a net sum: 300 added and 100 subtracted
    // leave 200.
    void subtractUploadedBytes(int64_t n) override { uploaded -= n; }
    void addLockedUpload() override {}
    void addToDelete() override {}
    void addToRename() override {}
    void addFolderToCreate() override {}
    void setParsing(bool) override {}
    void setParsingCounts(uint32_t, uint32_t) override {}
    void setSyncing(bool) override {}

    // Filled by two routes: through a StatusPoster, and directly by the owner's
    // postDownloadedBytes().
    int64_t downloaded = 0;
    int64_t uploaded = 0;
};

// Knows a single sync id. For any other id the function is not run at all, so a transfer that
// reports under the wrong id shows up as counters that do not move.
class OnePoster : public StatusPoster {
public:
    explicit OnePoster(int32_t id) : syncId(id) {}
    void withSyncStatus(int32_t id, const std::function<void(StatusCounters*)>& fn) override {
        if (id == syncId) fn(&counters);
    }
    int32_t syncId;
    ByteCounters counters;
};

// What the transfers wrote, in order, and the rows' resulting states.
class RecordingRecords : public TransferRecords {
public:
    // The arguments of one addFailedFile() call, with the row reduced to its id.
    struct Failed {
        int64_t rowId;
        std::string localPath;
        int32_t code;
        int32_t flag;
    };

    void markDownloaded(int32_t, int64_t fileId, const std::string&, int64_t, const std::string& digest,
                        bool success, int64_t mTime) override {
        mTimeByFileId[fileId] = mTime;
        calls.push_back(std::string("markDownloaded ") + (success ? "ok" : "retry"));
        // Success is kept as status 0 and a retry as 28, under the server's file id; statusById is
        // not touched.
        statusByFileId[fileId] = success ? 0 : 28;
        digestByFileId[fileId] = digest;
    }
    void setStatusById(int32_t, int64_t id, int32_t status) override {
        // The status is part of the text, for instance "setStatusById 19", so a test can compare
        // order and values in one go.
        calls.push_back("setStatusById " + std::to_string(status));
        statusById[id] = status;
    }
    void setStatusByFileId(int32_t, int64_t fileId, int32_t status) override {
        calls.push_back("setStatusByFileId " + std::to_string(status));
        statusByFileId[fileId] = status;
    }
    // Leaves no entry in calls: a test that expects no failure recorded has to look at failed as
    // well.
    void addFailedFile(int32_t, const FileInfo& row, const std::string& localPath, int32_t code,
                       int32_t flag) override {
        failed.push_back({row.id, localPath, code, flag});
    }
    void markUploaded(int32_t, const FileInfo& row, int32_t status) override {
        calls.push_back("markUploaded");
        statusById[row.id] = status;
        // Keeps a copy of the row as the task reported it, from which a test can take the file id
        // the server gave.
        uploaded.push_back(row);
    }
    void markNewVersionUploaded(int32_t, const FileInfo& row, int32_t status) override {
        calls.push_back("markNewVersionUploaded");
        statusById[row.id] = status;
        uploaded.push_back(row);
    }
    void setStatusAndDigest(int32_t, const FileInfo& row, int32_t status) override {
        calls.push_back("setStatusAndDigest " + std::to_string(status));
        statusById[row.id] = status;
    }
    void removeItem(int32_t, const FileInfo& row) override {
        calls.push_back("removeItem");
        // The row is not erased but marked 4, which tells a removed row from one that was never
        // touched.
        statusById[row.id] = 4;
    }
    int64_t sumBytesToUpload(int32_t) override { return bytesToUpload; }
    void selectFilesToDownload(int32_t, const std::function<void(const FileInfo&)>& fn) override {
        for (const FileInfo& row : toDownload) fn(row);
    }

    std::vector<std::string> calls;
    // Rows are named by local id in some calls and by file id in others, hence two maps. Reading a
    // missing key with [] yields 0, the same as success; count() tells them apart.
    std::map<int64_t, int32_t> statusById;
    std::map<int64_t, int32_t> statusByFileId;
    std::map<int64_t, std::string> digestByFileId;
    std::map<int64_t, int64_t> mTimeByFileId;
    std::vector<Failed> failed;
    std::vector<FileInfo> uploaded;
    std::vector<FileInfo> toDownload;
    int64_t bytesToUpload = 0;
};

class RecordingAnnouncer : public UploadsAnnouncer {
public:
    void sendUploadsCompletedMessage(const int64_t* ids, int count) override {
        // Copies the ids, so the entry does not depend on the caller's array afterwards. One call
        // makes one entry, which shows how the ids were grouped.
        messages.emplace_back(ids, ids + count);
    }
    std::vector<std::vector<int64_t>> messages;
};

inline std::string md5Hex(const std::string& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    char text[33];
    // Each round writes two digits and a NUL that the next round overwrites; the last, at i = 15,
    // fills 30 and 31 and puts the NUL at 32, the end of the buffer.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

// A folder engine reduced to what the transfers ask of it: the sync folder
// lies below root, database paths map to root + the path without its ".".
class TestOwner : public TransferOwner {
public:
    explicit TestOwner(const std::string& rootDir, int32_t id = 7)
        : root(rootDir), poster(id), queue(this) {
        queue.multiHandle = curl_multi_init();
        // The option is read as a long from a variadic call, so the L suffix is needed.
        curl_multi_setopt(queue.multiHandle, CURLMOPT_MAXCONNECTS, 9L);
    }

    int32_t syncId() const override { return poster.syncId; }
    bool quitting() const override { return isQuitting.load(); }
    StatusPoster* controller() override { return &poster; }
    // With a database set, the calls go there and records stays empty.
    TransferRecords* taskDB() override { return database != nullptr ? database : &records; }
    UploadsAnnouncer* fileApi() override { return &announcer; }

    std::string absPath(const std::string& dbPath) override {
        // Accepts only paths that start with "./" and have no ".." component: "./S/a.txt" gives
        // root + "/S/a.txt", while "./../x" and "./S/.." give the empty string. A name such as
        // "a..b" passes.
        if (dbPath.rfind("./", 0) != 0 || dbPath.find("/../") != std::string::npos ||
            (dbPath.size() >= 3 && dbPath.compare(dbPath.size() - 3, 3, "/..") == 0))
            return "";
        return root + dbPath.substr(1);
    }
    std::string tempPath(const FileInfo& row) override {
        // The version takes part in the name, so a partial file of one version is not continued as
        // another.
        return partialFilePath(absPath(row.path), row.currentVersion);
    }
    BeneathRoot localTree() override { return BeneathRoot(root); }
    void postDownloadedBytes(int64_t n) override { poster.counters.downloaded += n; }
    void postUploadedBytes(int64_t n) override { poster.counters.uploaded += n; }
    int32_t retryWaitSeconds() override { return retryWait; }
    void admitTransfers() override {
        // Calling an empty std::function would throw, and most tests set none.
        if (onAdmit) onAdmit();
    }
    bool startDownload(const FileInfo& row, const BeneathRoot::Folder&) override {
        // Without bit 0x20 in the row's actions nothing is queued and the caller is told so. The
        // folder argument is not used.
        if ((row.actions & 0x20) == 0) return false;
        queue.enqueueTask(new HTTPDownloader(this, row, queue.multiHandle));
        return true;
    }
    // Has no slash at its end, because absPath() appends a part that begins with one.
    std::string root;
    // Atomic, so it can be changed from another thread while a batch runs.
    std::atomic<bool> isQuitting{false};
    // No wait after a failed attempt unless a test asks for one.
    int32_t retryWait = 0;
    // What the owner queues while a batch runs (the caller holds nothing).
    std::function<void()> onAdmit;
    OnePoster poster;
    RecordingRecords records;
    // A real folder database instead of the recording, when a test sets one.
    TransferRecords* database = nullptr;
    RecordingAnnouncer announcer;
    // Last: its destructor finalises what is still queued, using the rest.
    TransferQueue queue;
};
