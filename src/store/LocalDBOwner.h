#pragma once

#include <cstdint>
#include <string>

#include "platform/BeneathRoot.h"

class StatusPoster;

// What a folder database needs of the folder engine that owns it: the sync
// id that names its file, what goes into the folder's marker files and the
// door through which they are written, and the controller through which its
// writes post status counter changes.
class LocalDBOwner {
public:
    virtual ~LocalDBOwner() = default;

    virtual int32_t ownerSyncId() const = 0;
    // fileId of the sync folder's root record.
    virtual int64_t ownerRootFileId() const = 0;
    // The sync folder's unique id: userId, syncId and createTime joined by '_'.
    virtual std::string ownerUniqueId() const = 0;
    // The sync folder's local root: markers are written only beneath it.
    virtual BeneathRoot ownerLocalTree() const = 0;
    // May be null: nothing is posted then.
    virtual StatusPoster* ownerController() const = 0;
};
