#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "engine/SyncOperation.h"

// The pending server operations of one folder, first in first out. Any
// thread may push; the folder's task thread is the only one that pops or
// clears. The mutex is held only while the list is read or changed, never
// across a call out, so it may be taken under the controller's handlers mutex.
class TaskQueue {
public:
    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Appends a copy and wakes every waiter.
    void push(const SyncOperation& op);
    // Waits until an operation is queued or timeoutSeconds have passed; true
    // with the front operation moved into op. A time-out of 0 does not wait.
    bool pop(SyncOperation& op, uint32_t timeoutSeconds);
    void clear();
    size_t size();

    // Guards list; the pushers of the executors append under it in place.
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<SyncOperation> list;
};
