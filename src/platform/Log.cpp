#include "platform/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A write call per line costs dozens of them per synced file, and the host
// process may well leave its standard streams unbuffered (Node.js does), so
// the lines are kept here rather than in stdio. They wait at most this long
// after the first of them; an exit through exit() or fatalExit writes what
// is left.
constexpr auto kFlushDelay = std::chrono::milliseconds(50);
// More than this is written at once, without waiting for the flusher.
constexpr size_t kWriteAtOnce = 64 * 1024;

enum Stream { kOut = 0, kErr = 1 };

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write to: the lines are dropped
        done += static_cast<size_t>(n);
    }
}

// Sleeps while nothing waits, so a quiet engine pays nothing for it. Made once
// and never destroyed: the thread may still run while the process exits.
class LogBuffer {
public:
    LogBuffer() {
        instance = this;
        // A fork waits until no line is being added or written; the child
        // starts with nothing buffered (the parent writes its own lines) and
        // without a flusher thread: its lines go out when it ends or flushes.
        pthread_atfork([] { instance->forking(); }, [] { instance->forkedParent(); },
                       [] { instance->forkedChild(); });
        std::atexit([] { instance->flush(); });
        std::thread([this] { run(); }).detach();
    }

    static LogBuffer* instance;

    void append(Stream stream, const char* data, size_t size) {
        bool wake = false;
        bool large = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            text[stream].append(data, size);
            large = text[kOut].size() + text[kErr].size() >= kWriteAtOnce;
            wake = !pending;
            pending = true;
        }
        if (large) {
            flush();
        } else if (wake) {
            woken.notify_one();
        }
    }

    void flush() {
        std::lock_guard<std::mutex> order(writeMutex);
        std::string out, err;
        {
            std::lock_guard<std::mutex> lock(mutex);
            out.swap(text[kOut]);
            err.swap(text[kErr]);
            pending = false;
        }
        writeAll(1, out);
        writeAll(2, err);
    }

private:
    void forking() {
        writeMutex.lock();
        mutex.lock();
    }

    void forkedParent() {
        mutex.unlock();
        writeMutex.unlock();
    }

    void forkedChild() {
        text[kOut].clear();
        text[kErr].clear();
        pending = false;
        mutex.unlock();
        writeMutex.unlock();
    }

    void run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                woken.wait(lock, [this] { return pending; });
            }
            std::this_thread::sleep_for(kFlushDelay);
            flush();
        }
    }

    std::mutex mutex;       // guards text and pending
    std::mutex writeMutex;  // one flush at a time, so lines keep their order
    std::condition_variable woken;
    std::string text[2];
    bool pending = false;
};

LogBuffer* LogBuffer::instance = nullptr;

LogBuffer& logBuffer() {
    static LogBuffer* const made = new LogBuffer;
    return *made;
}

void logTo(Stream stream, const char* fmt, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        logBuffer().append(stream, small, static_cast<size_t>(n));
    } else {
        std::string large(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&large[0], large.size(), fmt, again);
        logBuffer().append(stream, large.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

}  // namespace

void logOut(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logTo(kOut, fmt, ap);
    va_end(ap);
}

void logErr(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logTo(kErr, fmt, ap);
    va_end(ap);
}

void logErrText(const char* text, size_t size) { logBuffer().append(kErr, text, size); }

void flushLogs() { logBuffer().flush(); }
