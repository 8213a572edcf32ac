/*
 * Runs passive checkpoints on one worker thread, driven by flags under one mutex. request() sets
 * wanted, run() turns that into running and then finished, and takeFinished() clears finished,
 * which lets the next request through. The worker opens its connection at the first pass and keeps
 * it until it stops.
 */
#include "store/WalCheckpointer.h"

#include <sqlite3.h>

#include <utility>

#include "store/DBConnection.h"

WalCheckpointer::WalCheckpointer(std::string file) : path(std::move(file)) {
    thread = std::thread(&WalCheckpointer::run, this);
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void WalCheckpointer::request() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (wanted || running || finished) return;
        wanted = true;
    }
    wake.notify_all();
}

bool WalCheckpointer::takeFinished() {
    std::lock_guard<std::mutex> lock(mutex);
    const bool was = finished;
    finished = false;
    return was;
}

void WalCheckpointer::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [this] { return (!wanted && !running) || stopping; });
}

void WalCheckpointer::run() {
    sqlite3* db = nullptr;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return wanted || stopping; });
        // Stopping is tested first, so a pass asked for but not begun is dropped.
        if (stopping) break;
        // Both flags change under one lock, so waitIdle() cannot see neither set between the
        // request and its pass.
        wanted = false;
        running = true;
        lock.unlock();
        if (db == nullptr) {
            // The file exists: its writer opened it. Never made here.
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK) {
                DBConnection::logFailure(db, sqlite3_errcode(db), "opening the database to fold its log in");
                // SQLite may hand back a handle even when opening fails, so it is closed; the null
                // db makes the next pass try again.
                sqlite3_close(db);
                db = nullptr;
            } else {
                sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
            }
        }
        if (db != nullptr) {
            const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && !DBConnection::isBusy(rc)) {
                DBConnection::logFailure(db, rc, "folding the log into the database");
            }
        }
        lock.lock();
        running = false;
        // Set after a failed pass too, so finished means that the attempt ended, not that the log
        // was folded in.
        finished = true;
        wake.notify_all();
    }
    lock.unlock();
    if (db != nullptr) sqlite3_close(db);
}
