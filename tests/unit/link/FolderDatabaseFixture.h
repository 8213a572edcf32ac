#pragma once

#include <memory>

#include "TransferFixture.h"
#include "link/LocalDBRecords.h"
#include "store/LocalDBOwner.h"

class FolderDatabaseOwner : public LocalDBOwner {
public:
    FolderDatabaseOwner(int32_t id, StatusPoster* poster) : syncId(id), controller(poster) {}
    int32_t ownerSyncId() const override { return syncId; }
    int64_t ownerRootFileId() const override { return 1; }
    std::string ownerUniqueId() const override { return "20001_7_0"; }
    BeneathRoot ownerLocalTree() const override { return BeneathRoot(std::string()); }
    StatusPoster* ownerController() const override { return controller; }
    int32_t syncId;
    StatusPoster* controller;
};

// The transfers writing into a real folder database.
class FolderDatabaseTransfer : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        folderOwner = std::make_unique<FolderDatabaseOwner>(owner->syncId(), &owner->poster);
        db = std::make_unique<LocalDB>(folderOwner.get());
        db->createTables(true);
        records = std::make_unique<LocalDBRecords>(db.get());
        owner->database = records.get();
    }
    void TearDown() override {
        TransferTest::TearDown();
        records.reset();
        db.reset();
    }

    FileInfo stored(FileInfo row) {
        db->insertFile(owner->syncId(), row);
        FileInfo out;
        EXPECT_TRUE(db->getFileByPath(row.path, out));
        return out;
    }

    std::unique_ptr<FolderDatabaseOwner> folderOwner;
    std::unique_ptr<LocalDB> db;
    std::unique_ptr<LocalDBRecords> records;
};
