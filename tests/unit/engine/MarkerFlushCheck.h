#pragma once

#include <jansson.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "platform/SafeFile.h"

// While it lives, each file a replacement flushes to the disk is read as a
// marker and checked: another connection must find the row its "id" names
// committed, at the marker's folder. One at a time in the process.
class MarkerFlushCheck {
public:
    explicit MarkerFlushCheck(std::string databaseFile) : dbFile(std::move(databaseFile)) {
        current = this;
        setReplaceFlushHook(&MarkerFlushCheck::flush);
    }
    ~MarkerFlushCheck() {
        setReplaceFlushHook(nullptr);
        current = nullptr;
    }
    MarkerFlushCheck(const MarkerFlushCheck&) = delete;
    MarkerFlushCheck& operator=(const MarkerFlushCheck&) = delete;

    int flushes() {
        std::lock_guard<std::mutex> lock(mutex);
        return flushCount;
    }
    // Folder -> the row its marker named, and that row's committed path
    // (empty when none), for each marker flushed before its row was committed.
    std::map<std::string, std::string> uncommitted() {
        std::lock_guard<std::mutex> lock(mutex);
        return early;
    }

private:
    static int flush(int fd) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
        std::string folder = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        folder = folder.substr(0, folder.rfind('/'));
        std::ifstream in(self);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json_error_t error;
        json_t* value = json_loads(text.c_str(), 0, &error);
        const char* id = value ? json_string_value(json_object_get(value, "id")) : nullptr;
        const std::string rowId = id ? id : "?";
        json_decref(value);
        const std::string path = current->committedPath(rowId);
        std::lock_guard<std::mutex> lock(current->mutex);
        ++current->flushCount;
        const std::string tail = path.substr(path.find('/') + 1);  // below the sync folder's name
        if (path.empty() || folder.size() < tail.size() ||
            folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0)
            current->early[folder] = rowId + " (" + path + ")";
        return ::fsync(fd);
    }

    // The path of the committed folder row with that id, as another connection reads it.
    std::string committedPath(const std::string& id) const {
        sqlite3* db = nullptr;
        std::string path;
        sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "select path from halvo_files where id=? and type=2", -1, &stmt, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return path;
    }

    static inline MarkerFlushCheck* current = nullptr;
    const std::string dbFile;
    std::mutex mutex;
    int flushCount = 0;
    std::map<std::string, std::string> early;
};
