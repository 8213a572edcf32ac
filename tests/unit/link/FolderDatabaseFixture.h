#pragma once

#include <memory>

#include "FolderDatabaseOwner.h"
#include "TransferFixture.h"
#include "link/LocalDBRecords.h"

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
