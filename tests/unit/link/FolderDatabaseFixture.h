/*
 * Puts the transfer tests on a real folder database: records pass from the writer through the
 * direct records into LocalDB, each layer built on a raw pointer to the one below.
 */
#pragma once

#include <memory>

#include "FolderDatabaseOwner.h"
#include "TransferFixture.h"
#include "link/LocalDBRecords.h"
#include "link/RecordWriter.h"

// The transfers writing into a real folder database, through a record
// writer as in the engine.
class FolderDatabaseTransfer : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        folderOwner = std::make_unique<FolderDatabaseOwner>(owner->syncId(), &owner->poster);
        db = std::make_unique<LocalDB>(folderOwner.get());
        db->createTables(true);
        direct = std::make_unique<LocalDBRecords>(db.get());
        records = std::make_unique<RecordWriter>(direct.get());
        owner->database = records.get();
    }
    // The base goes first, while the records behind owner->database still exist; then the layers
    // go from the top down.
    void TearDown() override {
        TransferTest::TearDown();
        records.reset();
        direct.reset();
        db.reset();
    }

    // Reads the row back by path to obtain its database id.
    FileInfo stored(FileInfo row) {
        db->insertFile(owner->syncId(), row);
        FileInfo out;
        EXPECT_TRUE(db->getFileByPath(row.path, out));
        return out;
    }

    std::unique_ptr<FolderDatabaseOwner> folderOwner;
    std::unique_ptr<LocalDB> db;
    std::unique_ptr<LocalDBRecords> direct;
    std::unique_ptr<RecordWriter> records;
};
