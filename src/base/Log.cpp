#include "base/Log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// A flush per line costs a write call per line, dozens per synced file. Lines
// wait in the stream's buffer instead, at most this long after the first of
// them; an exit through exit() or fatalExit flushes what is left.
constexpr auto kFlushDelay = std::chrono::milliseconds(50);

// Sleeps while nothing waits, so a quiet engine pays nothing for it. Made once
// and never destroyed: the thread may still run while the process exits.
class Flusher {
public:
    Flusher() { std::thread([this] { run(); }).detach(); }

    void written() {
        if (pending.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.load()) return;
        pending.store(true);
        wake.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending.load(); });
            lock.unlock();
            std::this_thread::sleep_for(kFlushDelay);
            // Cleared before the flush: a line that finds it still set was
            // written before the flush and goes with it.
            pending.store(false);
            std::fflush(stdout);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> pending{false};
};

Flusher& flusher() {
    static Flusher* const instance = new Flusher;
    return *instance;
}

}  // namespace

void logOut(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    flusher().written();
}

void logErr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}
