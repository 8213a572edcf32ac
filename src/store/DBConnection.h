#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class StatusPoster;

// One SQLite connection of the system: the account database and every
// folder database are reached through it. Connections are opened in
// serialized mode and wait up to two minutes for a lock another connection
// holds, so one connection may be used from several threads and another
// connection's transaction is waited out rather than failed. A failure
// because the database stayed locked is logged as busy.
class DBConnection {
public:
    DBConnection(std::string path, StatusPoster* owner);
    virtual ~DBConnection() = default;

    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    // Creates the folder of the file when it is missing; ends the process
    // with 5 when SQLite cannot open it.
    virtual void openDB();
    // Ends the process with 101 when SQLite refuses to close.
    void closeDB();
    // "begin exclusive transaction"; ends the process with 3 on failure.
    void beginT();
    // "commit transaction"; ends the process with 4 on failure.
    void endT();

    // A long run of writes made in transactions of at most kBatchRows
    // writes each, so that another connection's writer never waits long.
    // Between beginBatch and endBatch, the first write of this thread opens
    // a transaction (beginT); batchItem, called between two items of the
    // run, commits it once it holds kBatchRows writes or has been open for
    // a second, and then lets a writer of another connection that is
    // waiting for the lock have its turn. pauseBatch commits at once: before
    // a step that may take long without writing, such as reading a whole
    // file. Writes of other threads on this connection run inside whatever
    // transaction is open.
    static constexpr int kBatchRows = 500;
    void beginBatch();
    void batchItem();
    void pauseBatch();
    void endBatch();

    // The records of transfers that end together: the writes this thread
    // makes between beginGroup and endGroup share one transaction, opened by
    // the first of them and committed by endGroup, where each would
    // otherwise write the same pages of the table and its indexes in a
    // commit of its own. Writes of other threads on this connection run
    // inside it while it is open. A group logs nothing unless it fails; one
    // whose transaction cannot be opened leaves each write to commit on its
    // own, and one whose commit fails is rolled back. Inside a batch of any
    // thread, a group is no transaction of its own.
    void beginGroup();
    void endGroup();

    using RowCallback = int (*)(void* target, int columns, char** values, char** names);
    // Runs an SQL text; on failure logs SQLite's message with what the
    // statement was for. Returns SQLite's result code.
    static int execNoError(sqlite3* db, const std::string& sql, RowCallback callback,
                           void* target, const char* purpose = "statement");
    // Whether a result code says the database stayed locked by another
    // connection (SQLITE_BUSY or SQLITE_LOCKED, with any extension).
    static bool isBusy(int rc);
    // "<purpose> failed, <code>: <message>", or for a busy database
    // "<purpose> failed, the database is busy, <code>: <message>".
    static void logFailure(sqlite3* db, int rc, const char* purpose);

    sqlite3* handle() const { return connection; }
    const std::string& path() const { return dbPath; }

protected:
    // Before each write statement this connection makes: inside a batch of
    // this thread it opens the batch's transaction and counts the write.
    void beforeWrite();
    // Before a lookup that a batch makes many of in a row: inside a batch of
    // this thread it runs in the batch's transaction, counted as a write, so
    // that a run of lookups does not open and close a read of the log each.
    void beforeBatchedRead() { beforeWrite(); }

    // Finalizes the kept statements of groups: before the connection closes.
    void finalizeGroupStatements();

    std::string dbPath;
    sqlite3* connection = nullptr;
    StatusPoster* controller;  // may be null: nothing is posted then
    // The mode a missing database file is created with and an existing one
    // is kept to, with the two files SQLite keeps beside it; 0: SQLite's.
    mode_t fileMode = 0;

private:
    // The busy handler: waits in short steps, up to kBusyTimeoutMs in all,
    // and lets the connections that batch their writes know that a writer
    // is waiting for this file.
    static int waitWhileBusy(void* self, int attempt);
    void yieldToWaitingWriters();

    // The thread of the batch (none outside one); the rest of the batch's
    // state is touched only by that thread.
    std::atomic<std::thread::id> batchThread{};
    bool batchOpen = false;
    // The batch is a group (beginGroup) of the batch thread.
    bool inGroup = false;
    // A group's begin and commit, prepared once: one of each runs for
    // nearly every file that goes up or down.
    sqlite3_stmt* groupBegin = nullptr;
    sqlite3_stmt* groupCommit = nullptr;
    // Steps the kept statement of the slot, preparing it first when needed.
    int runGroupStatement(sqlite3_stmt*& slot, const char* sql);
    int batchWrites = 0;
    std::chrono::steady_clock::time_point batchOpenedAt;
};

constexpr int kBusyTimeoutMs = 120000;

// Row callbacks that read the first column of each row into the target (an
// int32_t, float, int64_t or std::string); null reads as 0 or empty text, and
// with several rows the last one wins.
int readIntColumn(void* target, int columns, char** values, char** names);
int readFloatColumn(void* target, int columns, char** values, char** names);
int readInt64Column(void* target, int columns, char** values, char** names);
int readTextColumn(void* target, int columns, char** values, char** names);

// Decimal text as C's strtoll reads it (leading blanks, a sign, digits up
// to the first other character; none give 0), independent of the locale.
// Digits beyond the 64-bit range saturate to its nearer end, as strtoll's do.
int64_t decimalValue(const char* text);
// The same reading; false when it saturated, for numbers from the server,
// whose members must not take a value the server never sent.
bool decimalInRange(const char* text, int64_t& value);
