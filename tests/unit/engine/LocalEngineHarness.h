#pragma once

// A folder engine over a real sync folder and a real folder database, built
// but not started: no task thread, no transfers, no server. The test calls
// the engine's local-side operations directly and looks at the disk and at
// the rows through a connection of its own.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "base/FileDigest.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "base/ThreadPool.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "store/AccountDB.h"
#include "store/SyncFolderMarker.h"
#include "support/Kept.h"
#include "support/SqlFile.h"
#include "support/EndpointServer.h"
#include "StorageHandlerTestAccess.h"

constexpr int32_t kSyncId = 7;
constexpr int64_t kRootFileId = 100;
constexpr int32_t kAllRights = 0x1 | 0x4 | 0x20 | 0x100 | 0x200 | 0x400 | 0x800;

// The desktop application's endpoint; one per process like the notifier
// that reports to it, and never released.
inline EndpointServer& notifierEndpoint() {
    static EndpointServer* server = [] {
        auto* s = new EndpointServer;
        uiNotifier = new UiNotifier(s->port());
        return s;
    }();
    return *server;
}

// One row as the test reads it.
struct Row {
    int64_t id = -1;
    int64_t fileId = -1;
    int64_t parentId = -1;
    int32_t type = 0;
    int32_t lStatus = -1;
    int32_t rStatus = -1;
    int32_t actions = 0;
    int64_t batchId = 0;
    int64_t mTime = 0;
    int64_t ownerId = 0;
    int64_t creatorId = 0;
    int32_t mark = 0;
    std::string fileName;
    std::string digest;
};

class LocalEngine {
public:
    explicit LocalEngine(int32_t syncType = 0, int32_t rootRights = kAllRights) {
        notifierEndpoint();
        dataDir = tmp.sub("data");
        markerFileName = ".halvomark";
        userId = 42;
        languageType = 1;
        if (!syncSettings) syncSettings = new SyncSettings;
        SyncSettings::Values values;
        values.syncTimeInterval = 5;
        values.extRuledOut = SyncSettings::parseExtRuledOut("");
        syncSettings->publish(values);

        mkdir(tmp.sub("data").c_str(), 0700);
        mkdir(tmp.sub("data/trash").c_str(), 0700);
        mkdir(tmp.sub("home").c_str(), 0700);
        mkdir(tmp.sub("home/Project").c_str(), 0700);
        root = tmp.sub("home/Project");
        rawExec(tmp.sub("data/db.sqlite"),
                kSyncFoldersTable + "insert into syncFolders(id, lastParseTime) values (7, 0);");

        controller = keptForProcess(new SyncController(nullptr));
        controller->_accountDB->openDB();
        rootInfo.fileId = kRootFileId;
        rootInfo.fileName = "Cloud name";
        rootInfo.actions = rootRights;
        rootInfo.ownerId = 5;
        engine = new StorageHandler(kSyncId, rootInfo, root, {}, controller, 0, false, 900,
                                    syncType);
        StorageHandlerTestAccess::syncIntervalSec(*engine) = 300;

        notifierEndpoint().clear();
    }

    ~LocalEngine() {
        delete engine;
        controller->_accountDB->closeDB();
    }

    LocalEngine(const LocalEngine&) = delete;
    LocalEngine& operator=(const LocalEngine&) = delete;

    std::string dbFile() const { return tmp.sub("data/data7.sqlite"); }
    std::string trash(int64_t fileId) const {
        return tmp.sub("data/trash/7/" + std::to_string(fileId));
    }
    // Absolute path of a path below the sync folder.
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    std::string write(const std::string& rel, const std::string& content = "x") const {
        return tmp.write("home/Project/" + rel, content);
    }
    void folder(const std::string& rel) const { mkdir(at(rel).c_str(), 0700); }

    // Every row by path.
    std::map<std::string, Row> rows() const {
        std::map<std::string, Row> out;
        sqlite3* db = nullptr;
        sqlite3_open(dbFile().c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "select path, id, fileId, parentId, type, l_status, r_status, actions, "
                           "batchId, mTime, ownerId, creatorId, mark, fileName, digest from "
                           "halvo_files",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Row r;
            r.id = sqlite3_column_int64(stmt, 1);
            r.fileId = sqlite3_column_int64(stmt, 2);
            r.parentId = sqlite3_column_int64(stmt, 3);
            r.type = sqlite3_column_int(stmt, 4);
            r.lStatus = sqlite3_column_int(stmt, 5);
            r.rStatus = sqlite3_column_int(stmt, 6);
            r.actions = sqlite3_column_int(stmt, 7);
            r.batchId = sqlite3_column_int64(stmt, 8);
            r.mTime = sqlite3_column_int64(stmt, 9);
            r.ownerId = sqlite3_column_int64(stmt, 10);
            r.creatorId = sqlite3_column_int64(stmt, 11);
            r.mark = sqlite3_column_int(stmt, 12);
            r.fileName = text(stmt, 13);
            r.digest = text(stmt, 14);
            out[text(stmt, 0)] = r;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    Row row(const std::string& path) const {
        auto all = rows();
        auto it = all.find(path);
        return it == all.end() ? Row() : it->second;
    }

    FileInfo record(const std::string& path) const {
        FileInfo f;
        StorageHandlerTestAccess::taskDB(*engine)->getFileByPath(path, f, -1);
        return f;
    }

    // What the uploads would leave: every row in 3 gets a server id (1000 +
    // its row id) and its parent's, is synced, and a file gets its digest.
    void markAllSynced() const {
        auto all = rows();
        sqlite3* db = nullptr;
        sqlite3_open(dbFile().c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "update halvo_files set fileId=?, parentId=?, l_status=0, digest=?, "
                           "mark=1 where path=?",
                           -1, &stmt, nullptr);
        for (const auto& entry : all) {
            const std::string& path = entry.first;
            const Row& r = entry.second;
            if (r.lStatus != NOT_UPLOADED) continue;
            std::string parentPath = path.substr(0, path.rfind('/'));
            int64_t parentFileId = parentPath == "./Project" ? kRootFileId
                                                             : 1000 + all[parentPath].id;
            std::string digest;
            if (r.type == TYPE_FILE) {
                char d[33];
                if (md5File(root + path.substr(std::string("./Project").size()), d)) digest = d;
            }
            sqlite3_bind_int64(stmt, 1, 1000 + r.id);
            sqlite3_bind_int64(stmt, 2, parentFileId);
            sqlite3_bind_text(stmt, 3, digest.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 4, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    void sql(const std::string& text) const { rawExec(dbFile(), text); }

    // The number of rows that meet an SQL condition.
    int64_t count(const std::string& condition) const {
        sqlite3* db = nullptr;
        sqlite3_open(dbFile().c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        int64_t n = -1;
        std::string text = "select count(*) from halvo_files where " + condition;
        if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return n;
    }

    // Sets a file's modification time, so that a change is seen within the
    // same second.
    void setMTime(const std::string& rel, time_t when) const {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // The marker's row id in a folder, -1 when it has none of this folder.
    int64_t markerId(const std::string& absFolder) const {
        SyncFolderMarker m;
        if (!readHiddenFile(absFolder, m) || !m.matches(kRootFileId, "42_7_900")) return -1;
        return m.id;
    }

    // Error names reported to the desktop application so far.
    std::vector<std::string> reportedErrors() const {
        drainNotifier();
        std::vector<std::string> out;
        for (const RecordedQuery& q : notifierEndpoint().queries())
            if (q.route == "handleError") out.push_back(q.param("err"));
        return out;
    }
    std::vector<RecordedQuery> alerts() const {
        drainNotifier();
        std::vector<RecordedQuery> out;
        for (const RecordedQuery& q : notifierEndpoint().queries())
            if (q.route == "alert") out.push_back(q);
        return out;
    }

    TempDir tmp;
    std::string root;
    FileInfo rootInfo;
    SyncController* controller = nullptr;
    StorageHandler* engine = nullptr;

private:
    static void drainNotifier() { uiNotifier->pool->enqueue([] {}).wait(); }

    static std::string text(sqlite3_stmt* stmt, int column) {
        const unsigned char* v = sqlite3_column_text(stmt, column);
        return v ? reinterpret_cast<const char*>(v) : "";
    }
};
