/*
 * Opens an SQLite file, waits for its locks and lets many writes share a transaction. A thread
 * claims the connection with beginBatch or beginGroup; beforeWrite then opens the transaction at
 * the first write, and batchItem, pauseBatch, endBatch or endGroup commits it. While a connection
 * waits for a lock, its busy handler notes the time in a table shared by the whole process, and a
 * batch on the same file reads that table after a commit to decide whether to give way. openDB
 * must come first and closeDB last. The functions at the end turn column text into numbers without
 * using the locale.
 */
#include "store/DBConnection.h"

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/SafeFile.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLongestBusyStepMs = 10;
// A writer that waits polls at least this often; one that polled more
// recently than this is still waiting.
constexpr auto kWaiterFreshness = std::chrono::milliseconds(50);
// The longest a batch gives way at one commit.
constexpr auto kLongestYield = std::chrono::milliseconds(500);
// Checked only between items, so one long item can hold the transaction for longer.
constexpr auto kLongestBatch = std::chrono::seconds(1);

// The last poll of a waiting connection, by database file. Taken alone; the
// busy handler takes it while SQLite holds the connection's mutex.
struct Poll {
    // Compared with this and never dereferenced, so it may outlive its connection.
    const void* by;
    Clock::time_point at;
};
std::mutex pollMutex;
// Entries are not removed; they simply grow too old to count. Connections notice each other only
// when their path texts are equal.
std::map<std::string, Poll> lastPolls;

}  // namespace

DBConnection::DBConnection(std::string path, StatusPoster* owner)
    : dbPath(std::move(path)), controller(owner) {}

void DBConnection::openDB() {
    std::string folder;
    size_t cut = dbPath.rfind(kPathSeparator);
    if (cut != std::string::npos) folder = dbPath.substr(0, cut);
    struct stat st;
    // The result is not checked here: if the folder is still missing, opening the file fails below
    // and ends the process.
    if (!folder.empty() && statPath(folder, &st) != 0) mkdirUtf8(folder, kPrivateDirMode);
    if (fileMode != 0) {
        // SQLite gives the two files it makes beside the database the
        // database's own mode.
        createOwnerOnlyFile(dbPath);
        // Side files left by an earlier run already have modes of their own, so they are
        // restricted before SQLite opens them.
        for (const char* suffix : {"", "-wal", "-shm"}) restrictToOwner(dbPath + suffix);
    }

    int rc = sqlite3_open_v2(dbPath.c_str(), &connection,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite normally returns a handle even when opening fails, and the handle has the fuller
        // message. It is null only when there was no memory for it.
        logOut("can not open the database %s: %s\n", dbPath.c_str(),
               connection ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
        fatalExit(5);
    }
    // Without a handler, a lock held elsewhere would fail a statement at once. SQLite keeps the
    // pointer to this object, so the object must stay at its address while the connection is open.
    sqlite3_busy_handler(connection, waitWhileBusy, this);
}

int DBConnection::waitWhileBusy(void* self, int attempt) {
    static const int steps[] = {1, 2, 5};
    const int first = static_cast<int>(sizeof steps / sizeof steps[0]);
    // The time waited is derived from the attempt number, not from a clock. Attempt 3 has waited
    // 1+2+5 = 8 ms and attempt 5 has waited 8+20 = 28 ms; attempt 12003 is the first to reach
    // 120000 and gives up. Sleeps that overrun make the real wait longer.
    long long waited = 0;
    for (int i = 0; i < attempt && i < first; ++i) waited += steps[i];
    if (attempt > first) waited += static_cast<long long>(attempt - first) * kLongestBusyStepMs;
    // Zero tells SQLite to stop trying, and the statement then fails as busy.
    if (waited >= kBusyTimeoutMs) return 0;
    auto* waiting = static_cast<DBConnection*>(self);
    {
        // Released before the sleep, so that waiting connections do not hold each other up.
        std::lock_guard<std::mutex> lock(pollMutex);
        lastPolls[waiting->dbPath] = Poll{waiting, Clock::now()};
    }
    sqlite3_sleep(attempt < first ? steps[attempt] : kLongestBusyStepMs);
    return 1;
}

// Call it with no transaction open, or the waiter could not get the lock. A waiter polls about
// every 10 ms and stops once it has the lock, so this returns when its last poll is 50 ms old, or
// after half a second if the polls go on.
void DBConnection::yieldToWaitingWriters() {
    const Clock::time_point end = Clock::now() + kLongestYield;
    for (;;) {
        bool someoneWaits = false;
        {
            std::lock_guard<std::mutex> lock(pollMutex);
            auto it = lastPolls.find(dbPath);
            someoneWaits = it != lastPolls.end() && it->second.by != this &&
                           Clock::now() - it->second.at < kWaiterFreshness;
        }
        if (!someoneWaits || Clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Only claims the connection; no lock is taken until the first write. An earlier batch must have
// ended, because resetting batchOpen would lose track of its open transaction and the next beginT
// would fail.
void DBConnection::beginBatch() {
    batchOpen = false;
    batchWrites = 0;
    batchThread = std::this_thread::get_id();
}

void DBConnection::beforeWrite() {
    // Comes first because the other batch fields are not atomic and belong to the batch thread.
    if (batchThread.load() != std::this_thread::get_id()) return;
    if (!batchOpen && inGroup) {
        // Unlike beginT, a group that cannot begin is no reason to stop:
        // the write runs on its own, as it would outside the group.
        if (runGroupStatement(groupBegin, "begin exclusive transaction") != SQLITE_OK) return;
        batchOpen = true;
        return;
    }
    if (!batchOpen) {
        beginT();
        batchOpen = true;
        batchWrites = 0;
        // Taken after beginT, so the time spent waiting for the lock does not count against the
        // batch.
        batchOpenedAt = Clock::now();
    }
    ++batchWrites;
}

void DBConnection::batchItem() {
    if (batchThread.load() != std::this_thread::get_id() || !batchOpen || inGroup) return;
    // An item is never split: with 499 writes made, an item of three more brings the transaction
    // to 502 before it commits here.
    if (batchWrites < kBatchRows && Clock::now() - batchOpenedAt < kLongestBatch) return;
    pauseBatch();
    yieldToWaitingWriters();
}

// Does nothing when no transaction is open. The batch itself goes on, and its next write opens a
// new transaction.
void DBConnection::pauseBatch() {
    if (batchThread.load() != std::this_thread::get_id() || !batchOpen || inGroup) return;
    endT();
    batchOpen = false;
}

// Must run on the batch's own thread, since pauseBatch commits nothing for another one. The claim
// is dropped after the commit because pauseBatch checks it.
void DBConnection::endBatch() {
    pauseBatch();
    batchThread = std::thread::id();
}

void DBConnection::beginGroup() {
    std::thread::id none;
    // Claims the connection only if no thread has it. Otherwise inGroup is left alone, and the
    // matching endGroup does nothing when a batch holds the claim. Groups must not be nested: the
    // inner endGroup would commit and end the outer group.
    if (!batchThread.compare_exchange_strong(none, std::this_thread::get_id())) return;
    inGroup = true;
    batchOpen = false;
}

void DBConnection::endGroup() {
    if (batchThread.load() != std::this_thread::get_id() || !inGroup) return;
    if (batchOpen) {
        int rc = runGroupStatement(groupCommit, "commit transaction");
        if (rc != SQLITE_OK) {
            // Logged before the rollback, which would replace SQLite's message.
            logFailure(connection, rc, "committing the records of finished transfers");
            // Some failures make SQLite roll back by itself, while a busy commit leaves the
            // transaction open. An open one must be ended here, or the next begin on this
            // connection would fail.
            if (!sqlite3_get_autocommit(connection))
                sqlite3_exec(connection, "rollback transaction", nullptr, nullptr, nullptr);
        }
        batchOpen = false;
    }
    // Cleared before the claim is released, since another thread may start its own group right
    // after that.
    inGroup = false;
    batchThread = std::thread::id();
}

int DBConnection::runGroupStatement(sqlite3_stmt*& slot, const char* sql) {
    int rc = SQLITE_OK;
    // A failed prepare leaves the slot null, so the next call tries again.
    if (slot == nullptr) rc = sqlite3_prepare_v2(connection, sql, -1, &slot, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(slot);
    // Makes the kept statement ready for its next run, also after a failed step. The result
    // returned is the one from the step.
    sqlite3_reset(slot);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void DBConnection::finalizeGroupStatements() {
    for (sqlite3_stmt** slot : {&groupBegin, &groupCommit}) {
        if (*slot) sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

void DBConnection::closeDB() {
    // sqlite3_close refuses while a prepared statement exists, and that would end the process.
    finalizeGroupStatements();
    if (connection) {
        if (sqlite3_close(connection) != SQLITE_OK) {
            logOut("can not close the database %s: %s\n", dbPath.c_str(),
                   sqlite3_errmsg(connection));
            fatalExit(101);
        }
        logOut("DB-connection %p is closed successfully\n", static_cast<void*>(connection));
        connection = nullptr;
    }
    dbPath.clear();
}

void DBConnection::beginT() {
    char* err = nullptr;
    // Asking for the lock at the start puts the whole wait here, before any write has been made.
    int rc = sqlite3_exec(connection, "begin exclusive transaction", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        sqlite3_free(err);
        logOut("beginT failed----%d%s\n", rc, isBusy(rc) ? ", the database is busy" : "");
        fatalExit(3);
    }
    logOut("beginT succeed...\n");
}

void DBConnection::endT() {
    char* err = nullptr;
    int rc = sqlite3_exec(connection, "commit transaction", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        logOut("endT failed----%d%s: %s\n", rc, isBusy(rc) ? ", the database is busy" : "",
               err ? err : "");
        sqlite3_free(err);
        fatalExit(4);
    }
    logOut("endT succeed...\n");
}

int DBConnection::execNoError(sqlite3* db, const std::string& sql, RowCallback callback,
                              void* target, const char* purpose) {
    char* err = nullptr;
    // The message is allocated by SQLite and must be released with sqlite3_free. It can be null,
    // hence the fallback to sqlite3_errmsg.
    int rc = sqlite3_exec(db, sql.c_str(), callback, target, &err);
    if (rc != SQLITE_OK) {
        if (isBusy(rc))
            logOut("%s failed, the database is busy, %d: %s\n", purpose, rc, err ? err : sqlite3_errmsg(db));
        else
            logOut("%s failed, %d: %s\n", purpose, rc, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
    }
    return rc;
}

bool DBConnection::isBusy(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, SQLITE_BUSY.
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

void DBConnection::logFailure(sqlite3* db, int rc, const char* purpose) {
    if (isBusy(rc))
        logOut("%s failed, the database is busy, %d: %s\n", purpose, rc, sqlite3_errmsg(db));
    else
        logOut("%s failed, %d: %s\n", purpose, rc, sqlite3_errmsg(db));
}

bool decimalInRange(const char* text, int64_t& value) {
    value = 0;
    if (!text) return true;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // The negative range reaches one further than the positive one.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    bool inRange = true;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Tests before multiplying, so the magnitude cannot overflow. With the positive limit
        // 9223372036854775807 and magnitude 922337203685477580, a digit 7 still fits, but for 8
        // the right side is 922337203685477579 and the number is out of range.
        if (magnitude > (limit - digit) / 10) inRange = false;
        if (inRange) magnitude = magnitude * 10 + digit;
    }
    if (!inRange) magnitude = limit;
    // The magnitude of INT64_MIN does not fit in int64_t, so one is taken off before the cast and
    // again after negating.
    value = negative && magnitude != 0 ? -static_cast<int64_t>(magnitude - 1) - 1 : static_cast<int64_t>(magnitude);
    return inRange;
}

// Drops the range result, so a number that is too large silently becomes the nearest limit.
int64_t decimalValue(const char* text) {
    int64_t value;
    decimalInRange(text, value);
    return value;
}

int readIntColumn(void* target, int columns, char** values, char**) {
    *static_cast<int32_t*>(target) =
        columns > 0 ? static_cast<int32_t>(decimalValue(values[0])) : 0;
    return 0;
}

int readInt64Column(void* target, int columns, char** values, char**) {
    *static_cast<int64_t*>(target) = columns > 0 ? decimalValue(values[0]) : 0;
    return 0;
}

// from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand. It stops
// at the first character that does not fit: 2.5s gives 2.5 and 2,5 gives 2.
int readFloatColumn(void* target, int columns, char** values, char**) {
    float value = 0;
    if (columns > 0 && values[0]) {
        const char* p = values[0];
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (*p == '+') ++p;
        // from_chars ignores the locale that the add-on's host may have set.
        if (std::from_chars(p, p + std::strlen(p), value).ec != std::errc()) value = 0;
    }
    *static_cast<float*>(target) = value;
    return 0;
}

// Copies the text, because SQLite's row values are valid only during the callback.
int readTextColumn(void* target, int columns, char** values, char**) {
    *static_cast<std::string*>(target) = (columns > 0 && values[0]) ? values[0] : "";
    return 0;
}
