/*
 * Lets store tests build a LocalDB without a real controller and see afterwards what was reported.
 * A TestOwner answers the owner's questions with fixed values and hands out the poster it was
 * given. A RecordingPoster passes its counters to a callback when the sync id matches, and those
 * counters append one string per operation, so a test can compare both content and order.
 * ScopedSyncSettings swaps the global settings pointer for as long as it lives.
 */
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "TempDir.h"
#include "base/Settings.h"
#include "base/StatusPosting.h"
#include "base/SyncSettings.h"
#include "platform/FileSystem.h"
#include "store/LocalDBOwner.h"
#include "support/SqlFile.h"

// Mode "wb" drops what the file held before, and the length comes from content.size(), so embedded
// zero bytes are written too. The parent directory must exist already.
inline void writeFile(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// Status counters that write down every operation posted to them.
class RecordingCounters : public StatusCounters {
public:
    // In call order. Operations with a byte count are stored as name, blank, number:
    // onDownloadQueued(5) gives "onDownloadQueued 5".
    std::vector<std::string> calls;

    void onDownloadQueued(int64_t b) override { add("onDownloadQueued", b); }
    void onUploadQueued(int64_t b) override { add("onUploadQueued", b); }
    void onDownloadFinished(int64_t b) override { add("onDownloadFinished", b); }
    void onUploadFinished(int64_t b) override { add("onUploadFinished", b); }
    void onFolderCreated() override { calls.push_back("onFolderCreated"); }
    void onRenamed() override { calls.push_back("onRenamed"); }
    void recompute() override { calls.push_back("recompute"); }
    // The values are dropped here, so a test can check that and when this was called, but not with
    // what.
    void setAll(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint64_t,
                int32_t) override {
        calls.push_back("setAll");
    }
    void addDownloadedBytes(int64_t n) override { add("addDownloadedBytes", n); }
    void addUploadedBytes(int64_t n) override { add("addUploadedBytes", n); }
    void subtractUploadedBytes(int64_t n) override { add("subtractUploadedBytes", n); }
    void addLockedUpload() override { calls.push_back("addLockedUpload"); }
    void addToDelete() override { calls.push_back("addToDelete"); }
    void addToRename() override { calls.push_back("addToRename"); }
    void addFolderToCreate() override { calls.push_back("addFolderToCreate"); }
    void setParsing(bool) override { calls.push_back("setParsing"); }
    void setParsingCounts(uint32_t, uint32_t) override { calls.push_back("setParsingCounts"); }
    void setSyncing(bool) override { calls.push_back("setSyncing"); }

private:
    void add(const char* name, int64_t n) {
        calls.push_back(std::string(name) + " " + std::to_string(n));
    }
};

// A controller with one folder's status.
class RecordingPoster : public StatusPoster {
public:
    explicit RecordingPoster(int32_t syncId) : syncId_(syncId) {}
    RecordingCounters counters;
    // fn runs before this returns. For another sync id it does not run at all, and nothing is
    // recorded.
    void withSyncStatus(int32_t syncId, const std::function<void(StatusCounters*)>& fn) override {
        if (syncId == syncId_) fn(&counters);
    }

private:
    int32_t syncId_;
};

// localRoot: where markers may be written (nowhere when empty).
class TestOwner : public LocalDBOwner {
public:
    // The poster is borrowed: it may be null, and otherwise has to outlive this owner.
    TestOwner(int32_t syncId, int64_t rootFileId, std::string uniqueId, StatusPoster* poster,
              std::string localRoot = std::string())
        : syncId_(syncId),
          root_(rootFileId),
          unique_(std::move(uniqueId)),
          poster_(poster),
          localRoot_(std::move(localRoot)) {}
    int32_t ownerSyncId() const override { return syncId_; }
    int64_t ownerRootFileId() const override { return root_; }
    std::string ownerUniqueId() const override { return unique_; }
    BeneathRoot ownerLocalTree() const override { return BeneathRoot(localRoot_); }
    StatusPoster* ownerController() const override { return poster_; }

private:
    int32_t syncId_;
    int64_t root_;
    std::string unique_;
    StatusPoster* poster_;
    std::string localRoot_;
};

// Publishes settings for the length of a test and puts back what was there.
class ScopedSyncSettings {
public:
    // saved_ is set in the initialiser list, before the body overwrites the global pointer. Nested
    // scopes therefore have to end in the reverse order of their start.
    explicit ScopedSyncSettings(SyncSettings::Values values) : saved_(syncSettings) {
        syncSettings = new SyncSettings;
        syncSettings->publish(std::move(values));
    }
    ~ScopedSyncSettings() {
        delete syncSettings;
        syncSettings = saved_;
    }

private:
    SyncSettings* saved_;
};
