#pragma once

#include <cstdint>
#include <string>

#include "platform/BeneathRoot.h"
#include "store/LocalDBOwner.h"

// The owner of a folder database that transfers record into, with no local
// tree of its own: what the transfer tests and benchmarks give a LocalDB.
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
