#include "store/DBConnection.h"

#include <charconv>
#include <cstring>

#include "base/FatalExit.h"
#include "base/Log.h"
#include "base/PathText.h"
#include "platform/FileSystem.h"

DBConnection::DBConnection(std::string path, StatusPoster* owner)
    : dbPath(std::move(path)), controller(owner) {}

void DBConnection::openDB() {
    std::string folder;
    size_t cut = dbPath.rfind(kPathSeparator);
    if (cut != std::string::npos) folder = dbPath.substr(0, cut);
    struct stat st;
    if (!folder.empty() && statPath(folder, &st) != 0) mkdirUtf8(folder, kPrivateDirMode);

    int rc = sqlite3_open_v2(dbPath.c_str(), &connection,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        logOut("can not open the database %s: %s\n", dbPath.c_str(),
               connection ? sqlite3_errmsg(connection) : sqlite3_errstr(rc));
        fatalExit(5);
    }
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
}

void DBConnection::closeDB() {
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
    int rc = sqlite3_exec(connection, "begin exclusive transaction", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        sqlite3_free(err);
        logOut("beginT failed----%d\n", rc);
        fatalExit(3);
    }
    logOut("beginT succeed...\n");
}

void DBConnection::endT() {
    char* err = nullptr;
    int rc = sqlite3_exec(connection, "commit transaction", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        logOut("endT failed----%d: %s\n", rc, err ? err : "");
        sqlite3_free(err);
        fatalExit(4);
    }
    logOut("endT succeed...\n");
}

int DBConnection::execNoError(sqlite3* db, const std::string& sql, RowCallback callback,
                              void* target, const char* purpose) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), callback, target, &err);
    if (rc != SQLITE_OK) {
        logOut("%s failed, %d: %s\n", purpose, rc, err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
    }
    return rc;
}

int64_t decimalValue(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint64_t value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<uint64_t>(*text++ - '0');
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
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

int readTextColumn(void* target, int columns, char** values, char**) {
    *static_cast<std::string*>(target) = (columns > 0 && values[0]) ? values[0] : "";
    return 0;
}
