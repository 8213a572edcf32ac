#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Holds the threads that come to it while it is shut, until the test opens
// it; the test can wait until one came.
class Gate {
public:
    void set(bool isOpen) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = isOpen;
        }
        changed.notify_all();
    }
    // Returns once the gate is open (at once when it is).
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    // Whether a thread came to the gate within the time.
    bool waitForArrival(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return arrived > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int arrived = 0;
};
