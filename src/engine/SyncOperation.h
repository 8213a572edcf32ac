#pragma once

#include <cstdint>

#include "store/FileInfo.h"

// Kinds of queued server operation. No operation of kind 4 is ever queued.
enum SyncOperationType : int32_t {
    OP_CREATE = 0,
    OP_DELETE = 1,
    OP_RENAME = 2,
    OP_MOVE = 3,
    OP_NEW_VERSION = 5,
    OP_WAKE_UP = 6,
};

// One entry of a folder engine's TaskQueue: a copy of the row the operation
// is about, taken when it was queued (a default record for a wake-up).
struct SyncOperation {
    FileInfo record;
    int32_t type = OP_WAKE_UP;
};
