#pragma once

// Writing a database file through a connection of the test's own, the way
// another program (the desktop application) would.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

// db.sqlite as the desktop application lays it out.
inline const std::string kSyncFoldersTable =
    "CREATE TABLE syncFolders(id INTEGER PRIMARY KEY, account TEXT, enterpriseId INTEGER, "
    "fileId INTEGER, name TEXT, localPath TEXT, fileInfo TEXT, exludeIds TEXT, status INTEGER, "
    "firstSyncTime INTEGER, createTime INTEGER, syncType INTEGER, lastSyncTime INTEGER, "
    "lastParseTime INTEGER);";
inline const std::string kAccountDBSchema = "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);" +
                                            kSyncFoldersTable + "CREATE TABLE user(id INTEGER, name TEXT);";

// SQL that fails here is a broken fixture, so it fails the test.
inline void rawExec(const std::string& dbFile, const std::string& sql) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open(dbFile.c_str(), &db);
    char* err = nullptr;
    const int rc = opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) : opened;
    if (rc != SQLITE_OK) ADD_FAILURE() << "test SQL failed: " << (err ? err : sqlite3_errstr(rc)) << "\n" << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}
