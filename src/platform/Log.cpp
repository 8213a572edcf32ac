#include "platform/Log.h"

#include <pthread.h>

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
    Flusher() {
        instance = this;
        // A child forked while this thread flushes would find the stream
        // locked for good: a fork waits until no flush is under way. The
        // child has no flusher thread; its lines go out when it ends.
        pthread_atfork([] { instance->forking(); }, [] { instance->forked(); },
                       [] { instance->forked(); });
        std::thread([this] { run(); }).detach();
    }

    static Flusher* instance;

    void written() {
        if (pending.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.load()) return;
        pending.store(true);
        wake.notify_one();
    }

private:
    void forking() {
        mutex.lock();
        flockfile(stdout);
    }

    void forked() {
        funlockfile(stdout);
        mutex.unlock();
    }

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

Flusher* Flusher::instance = nullptr;

Flusher& flusher() {
    static Flusher* const made = new Flusher;
    return *made;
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
