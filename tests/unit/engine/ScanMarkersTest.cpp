// The markers of the new folders a scan records are written together, some
// dozens at a time: each still names its own folder's row, and none is put
// on the disk before that row is committed, so that a crash can never leave
// a marker naming a row it took back (whose id a later row would get).

#include <gtest/gtest.h>
#include <jansson.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <string>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"
#include "platform/SafeFile.h"

namespace {

struct Seen {
    std::mutex mutex;
    std::string dbFile;
    int flushes = 0;
    std::map<std::string, std::string> uncommitted;  // folder -> what its marker named
};
Seen* seen = nullptr;

std::string folderOfTemporary(int fd) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string path(target, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The path of the committed row with that id, as another connection reads it.
std::string committedPath(const std::string& dbFile, const std::string& id) {
    sqlite3* db = nullptr;
    std::string path;
    sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select path from halvo_files where id=? and type=2", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return path;
}

int checkingFlush(int fd) {
    const std::string folder = folderOfTemporary(fd);
    const std::string text = readFile("/proc/self/fd/" + std::to_string(fd));
    json_error_t error;
    json_t* value = json_loads(text.c_str(), 0, &error);
    const char* id = value ? json_string_value(json_object_get(value, "id")) : nullptr;
    const std::string rowId = id ? id : "?";
    json_decref(value);
    const std::string path = committedPath(seen->dbFile, rowId);
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        ++seen->flushes;
        const std::string tail = path.substr(path.find('/') + 1);  // below the sync folder's name
        if (path.empty() || folder.size() < tail.size() ||
            folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0)
            seen->uncommitted[folder] = rowId + " (" + path + ")";
    }
    return ::fsync(fd);
}

TEST(ScanMarkers, EachNewFolderGetsAMarkerNamingItsCommittedRow) {
    LocalEngine h;
    // More new folders than are held at once, one of them nested.
    const int folders = 150;
    for (int i = 0; i < folders; ++i) {
        h.folder("n" + std::to_string(i));
        h.write("n" + std::to_string(i) + "/a.txt", "a");
    }
    h.folder("n7/inner");
    Seen record;
    record.dbFile = h.dbFile();
    seen = &record;
    setReplaceFlushHook(checkingFlush);

    StorageHandlerTestAccess::checkLocal_FS(*h.engine);

    setReplaceFlushHook(nullptr);
    seen = nullptr;
    EXPECT_EQ(record.flushes, folders + 1);
    for (const auto& [folder, named] : record.uncommitted)
        ADD_FAILURE() << folder << ": its marker went to the disk naming " << named
                      << " before that row was committed";
    auto rows = h.rows();
    int checked = 0;
    for (const auto& [path, row] : rows) {
        if (row.type != TYPE_FOLDER || path == "./Project") continue;
        const std::string rel = path.substr(std::string("./Project/").size());
        EXPECT_EQ(h.markerId(h.at(rel)), row.id) << rel;
        EXPECT_FALSE(exists(h.at(rel + "/" + markerFileName + ".halvotemp"))) << rel;
        ++checked;
    }
    EXPECT_EQ(checked, folders + 1);
}

}  // namespace
