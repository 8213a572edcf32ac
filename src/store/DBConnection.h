#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

class StatusPoster;

// One SQLite connection of the system: the account database and every
// folder database are reached through it. Connections are opened in
// serialized mode with a two-minute busy time-out, so one connection may be
// used from several threads and another connection's exclusive transaction
// is waited out rather than failed.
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

    using RowCallback = int (*)(void* target, int columns, char** values, char** names);
    // Runs an SQL text; on failure logs SQLite's message with what the
    // statement was for. Returns SQLite's result code.
    static int execNoError(sqlite3* db, const std::string& sql, RowCallback callback,
                           void* target, const char* purpose = "statement");

    sqlite3* handle() const { return connection; }
    const std::string& path() const { return dbPath; }

protected:
    std::string dbPath;
    sqlite3* connection = nullptr;
    StatusPoster* controller;  // may be null: nothing is posted then
};

constexpr int kBusyTimeoutMs = 120000;

// Row callbacks that read the first column of each row into the target (an
// int32_t, float, int64_t or std::string); null reads as 0 or empty text, and
// with several rows the last one wins.
int readIntColumn(void* target, int columns, char** values, char** names);
int readFloatColumn(void* target, int columns, char** values, char** names);
int readInt64Column(void* target, int columns, char** values, char** names);
int readTextColumn(void* target, int columns, char** values, char** names);

// Decimal text as C's atoi/atoll read it (leading blanks, a sign, digits up
// to the first other character; none give 0), independent of the locale.
int64_t decimalValue(const char* text);
