/*
 * Checks the queue from one thread and, in one test, across two: operations leave in the order
 * they were pushed, equal ones stay separate, and a pop that finds nothing returns false and
 * leaves its output alone. No queue is shared between tests, so their order does not matter.
 */
#include "engine/TaskQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

SyncOperation op(int64_t id, int32_t type) {
    SyncOperation o;
    o.record.id = id;
    o.type = type;
    return o;
}

TEST(TaskQueueTest, OperationsComeOutInOrderWithoutMerging) {
    TaskQueue q;
    q.push(op(7, OP_RENAME));
    q.push(op(7, OP_RENAME));
    q.push(op(8, OP_DELETE));
    EXPECT_EQ(q.size(), 3u);
    const std::pair<int64_t, int32_t> expected[] = {{7, OP_RENAME}, {7, OP_RENAME}, {8, OP_DELETE}};
    for (const auto& e : expected) {
        SyncOperation out;
        // A long time-out: a queued operation must come out at once.
        ASSERT_TRUE(q.pop(out, 3600));
        EXPECT_EQ(out.record.id, e.first);
        EXPECT_EQ(out.type, e.second);
    }
    EXPECT_EQ(q.size(), 0u);
}

TEST(TaskQueueTest, EmptyQueueWithoutTimeOutReturnsAtOnce) {
    TaskQueue q;
    // Filled with a recognisable id, so that a pop that wrote to its output despite returning
    // false would show.
    SyncOperation out = op(3, OP_CREATE);
    EXPECT_FALSE(q.pop(out, 0));
    EXPECT_EQ(out.record.id, 3);  // untouched
}

TEST(TaskQueueTest, PushWakesAWaitingPop) {
    TaskQueue q;
    SyncOperation out;
    bool got = false;
    // got and out are written on the waiter thread and read here after join(), which orders the
    // accesses without a lock.
    std::thread waiter([&] { got = q.pop(out, 3600); });
    // Whether the push comes before or during the wait, the pop must see it.
    q.push(op(5, OP_MOVE));
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(out.record.id, 5);
}

TEST(TaskQueueTest, ClearDropsEverything) {
    TaskQueue q;
    q.push(op(1, OP_CREATE));
    q.push(SyncOperation{});
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    SyncOperation out;
    EXPECT_FALSE(q.pop(out, 0));
}

TEST(TaskQueueTest, DefaultOperationIsAWakeUpWithoutRow) {
    SyncOperation o;
    EXPECT_EQ(o.type, OP_WAKE_UP);
    EXPECT_EQ(o.record.id, -1);
}

}  // namespace
