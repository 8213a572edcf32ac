/*
 * Lets the transfer code record its results in a folder database through the TransferRecords
 * interface. Every override here goes straight to the LocalDB on the calling thread with its
 * arguments unchanged, so nothing is queued and the order of the writes is the caller's. A
 * RecordWriter can take such an object as its target and add the queueing in front of it.
 */
#pragma once

#include "link/TransferOwner.h"
#include "store/LocalDB.h"

// A folder database as the transfers see it.
class LocalDBRecords : public TransferRecords {
public:
    // The database must not be null and must outlive this object, which keeps the bare pointer and
    // does not free it.
    explicit LocalDBRecords(LocalDB* database) : db(database) {}

    void markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath, int64_t size,
                        const std::string& digest, bool success, int64_t mTime) override {
        db->markDownloaded(syncId, fileId, localPath, size, digest, success, mTime);
    }
    void setStatusById(int32_t syncId, int64_t id, int32_t status) override {
        db->setStatusById(syncId, id, status);
    }
    void setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status) override {
        db->setStatusByFileId(syncId, fileId, status);
    }
    void addFailedFile(int32_t syncId, const FileInfo& row, const std::string& localPath, int32_t code,
                       int32_t flag) override {
        db->addFailedFile(syncId, row, localPath, code, flag);
    }
    void markUploaded(int32_t syncId, const FileInfo& row, int32_t status) override {
        db->markUploaded(syncId, row, status);
    }
    void markNewVersionUploaded(int32_t syncId, const FileInfo& row, int32_t status) override {
        db->markNewVersionUploaded(syncId, row, status);
    }
    void setStatusAndDigest(int32_t syncId, const FileInfo& row, int32_t status) override {
        db->setStatusAndDigest(syncId, row, status);
    }
    void removeItem(int32_t syncId, const FileInfo& row) override { db->removeItem(syncId, row); }
    // Becomes a group of the database; RecordWriter makes this call, the writes and endRecords on
    // one thread, its writer's.
    void beginRecords() override { db->beginGroup(); }
    void endRecords() override { db->endGroup(); }
    int64_t sumBytesToUpload(int32_t syncId) override { return db->sumBytesToUpload(syncId); }
    void selectFilesToDownload(int32_t syncId,
                               const std::function<void(const FileInfo&)>& fn) override {
        db->selectFilesToDownload(syncId, fn);
    }

private:
    LocalDB* db;  // not owned
};
