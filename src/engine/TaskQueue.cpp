/*
 * Hands operations from any thread to the folder's task thread, which sleeps in pop until push
 * signals it or its time runs out.
 */
#include "engine/TaskQueue.h"

#include <chrono>

void TaskQueue::push(const SyncOperation& op) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(op);
    }
    cond.notify_all();
}

bool TaskQueue::pop(SyncOperation& op, uint32_t timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mutex);
    // The deadline is fixed once, so wake-ups that find the list empty don't prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (list.empty()) {
        if (cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    // An operation that arrived just as time ran out is still delivered.
    if (list.empty()) {
        return false;
    }
    op = std::move(list.front());
    list.pop_front();
    return true;
}

void TaskQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
}

size_t TaskQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
}
