#include "base/ThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

TEST(ThreadPool, OneWorkerRunsItemsInSubmissionOrderWithoutTheSubmitterWaiting) {
    ThreadPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::mutex m;
    std::vector<int> order;
    auto item = [&](int n) {
        return [&, n] {
            if (n == 1) opened.wait();
            std::lock_guard<std::mutex> lock(m);
            order.push_back(n);
        };
    };
    // The first item cannot finish before the gate opens, which happens only
    // after all three enqueue calls have returned.
    pool.enqueue(item(1));
    pool.enqueue(item(2));
    std::future<void> last = pool.enqueue(item(3));
    gate.set_value();
    ASSERT_EQ(last.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(pool.enqueue([] { return 42; }).get(), 42);
}

TEST(ThreadPool, DroppedFutureNeitherWaitsForNorCancelsTheWork) {
    ThreadPool pool(2);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> ran;
    pool.enqueue([&] {
        opened.wait();
        ran.set_value();
    });  // future discarded here while the work is held at the gate
    gate.set_value();
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(ThreadPool, StoppedPoolRefusesNewWorkButDrainsWhatWasQueued) {
    auto* pool = new ThreadPool(1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::string refusedInside;
    bool drained = false;
    pool->enqueue([&] { opened.wait(); });
    pool->enqueue([&] {
        drained = true;
        try {
            pool->enqueue([] {});
        } catch (const std::runtime_error& e) {
            refusedInside = e.what();
        }
    });
    // The destructor stops the pool, then waits for the worker, which is held
    // at the gate until the refusal has been seen from outside.
    std::thread stopper([pool] { delete pool; });
    std::string refusedOutside;
    while (refusedOutside.empty()) {
        try {
            pool->enqueue([] {});
        } catch (const std::runtime_error& e) {
            refusedOutside = e.what();
        }
        std::this_thread::yield();
    }
    gate.set_value();
    stopper.join();
    EXPECT_EQ(refusedOutside, "enqueue on stopped ThreadPool");
    EXPECT_TRUE(drained);
    EXPECT_EQ(refusedInside, "enqueue on stopped ThreadPool");
}

}  // namespace
