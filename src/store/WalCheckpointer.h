#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Folds a database's write-ahead log into the file on a thread and a
// connection of its own, so that the flushes of the log and of the file a
// checkpoint makes hold up no writer: a transfer's record then never waits
// for the disk. request() asks for a pass and returns at once; a request
// while a pass is asked for, runs, or has ended without being taken is no
// new one. A pass is passive: it never waits for a reader or a writer, and
// finding another checkpoint under way it leaves the log to the next one.
// The destructor waits for the pass under way and closes the connection,
// so nothing of it keeps the file open after.
// The pages written while a pass runs are left in the log; the writer folds
// them in itself once it takes the pass as finished.
class WalCheckpointer {
public:
    explicit WalCheckpointer(std::string path);
    ~WalCheckpointer();

    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Asks for a pass unless one is asked for, running, or done and not yet
    // taken.
    void request();
    // Whether a pass ended since the last call.
    bool takeFinished();
    // Returns once no pass is asked for or running.
    void waitIdle();

private:
    void run();

    const std::string path;
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;    // guarded by mutex
    bool running = false;   // guarded by mutex
    bool finished = false;  // guarded by mutex
    bool stopping = false;  // guarded by mutex
    std::thread thread;
};
