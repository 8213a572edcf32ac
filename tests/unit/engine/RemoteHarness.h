#pragma once

// A folder engine of its own for each test of the server side: a data
// directory with the account database and the trash, a local sync folder
// "Sync" below a home directory, and a StorageHandler over both that is
// never started, so the test drives its phases itself. A test that talks to
// the server starts the simulated peers and a Pomelo session first.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "base/ThreadPool.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/FileHandlerApi.h"
#include "link/PomeloClient.h"
#include "link/SimulatedPeers.h"
#include "link/UiNotifier.h"
#include "store/AccountDB.h"
#include "support/Kept.h"
#include "support/SqlFile.h"
#include "support/WaitUntil.h"
#include "StorageHandlerTestAccess.h"

namespace remote_test {

constexpr int32_t kSyncId = 7;
constexpr int64_t kRootId = 500;
constexpr int32_t kAllRights = 3877;

// A server item as a change page carries it; the id path is built from the
// ids above it, nearest first (the root and the top of the server tree are
// added).
inline FileInfo serverItem(int64_t fileId, const std::string& name, int32_t type,
                           const std::vector<int64_t>& above = {}, int32_t version = 1,
                           int32_t actions = kAllRights) {
    FileInfo item;
    item.fileId = fileId;
    item.fileName = name;
    item.type = type;
    item.parentId = above.empty() ? kRootId : above.front();
    item.path = "/" + std::to_string(fileId) + "/";
    for (int64_t id : above) item.path += std::to_string(id) + "/";
    item.path += std::to_string(kRootId) + "/1/";
    item.currentVersion = version;
    item.latestVersion = version;
    item.currentVersionSize = 10;
    item.actions = actions;
    item.l_status = NOT_DOWNLOADED;
    if (type == TYPE_FILE && !(actions & RIGHT_DOWNLOAD)) item.l_status = NO_PERMISSION;
    if (type == TYPE_FOLDER && !(actions & RIGHT_SEE)) item.l_status = NO_PERMISSION;
    return item;
}

class Harness {
public:
    explicit Harness(int32_t syncType = 0, FileHandlerApi* api = nullptr, int64_t rootId = kRootId) {
        dataDir = dir.sub("data");
        markerFileName = ".halvo_marker";
        userId = 20001;
        languageType = 1;
        if (!syncSettings) syncSettings = new SyncSettings();
        SyncSettings::Values values = *currentSyncSettings();
        values.extRuledOut = SyncSettings::parseExtRuledOut("");
        syncSettings->publish(values);
        mkdir(dataDir.c_str(), 0700);
        mkdir((dataDir + "/trash").c_str(), 0700);
        mkdir(dir.sub("home").c_str(), 0700);
        mkdir(dir.sub("home/Sync").c_str(), 0700);
        rawExec(dataDir + "/db.sqlite",
                kAccountDBSchema + "INSERT INTO syncFolders(id, fileId, name, localPath, firstSyncTime, createTime, "
                                   "syncType, lastSyncTime, lastParseTime) VALUES(7, 500, 'Sync', '', 0, 1, 0, 0, 0);");
        controller = keptForProcess(new SyncController(api));
        controller->_accountDB->openDB();
        controller->_trashPath = dataDir + "/trash";
        root.fileId = rootId;
        root.fileName = "On the server";
        root.type = TYPE_FOLDER;
        root.actions = kAllRights;
        root.l_status = SYNCED;
        handler.reset(new StorageHandler(kSyncId, root, local(), excludeIds, controller, 0, false, 1,
                                         syncType));
        // The root's own row, unless the engine made it already.
        FileInfo row;
        if (!db()->getFileByFileId(kSyncId, rootId, row)) {
            row = root;
            row.path = "./Sync";
            row.parentId = 1;
            db()->insertFile(kSyncId, row);
        }
    }

    ~Harness() {
        handler.reset();
        // Alerts still on their way read the settings the next test sets.
        if (uiNotifier) uiNotifier->pool->enqueue([] {}).wait();
    }

    LocalDB* db() { return StorageHandlerTestAccess::taskDB(*handler); }
    std::string local(const std::string& rel = "") const {
        return rel.empty() ? dir.sub("home/Sync") : dir.sub("home/Sync/" + rel);
    }
    std::string trash(int64_t fileId) const {
        return dataDir + "/trash/" + std::to_string(kSyncId) + "/" + std::to_string(fileId);
    }
    void mkdirLocal(const std::string& rel) { mkdir(local(rel).c_str(), 0700); }
    void writeLocal(const std::string& rel, const std::string& content) { dir.write("home/Sync/" + rel, content); }

    // A row as a synced item leaves it; the local item is made too.
    FileInfo addSynced(int64_t fileId, const std::string& rel, int32_t type, int64_t parentId = kRootId,
                       int32_t status = SYNCED, const std::string& content = "synced") {
        FileInfo row;
        row.fileId = fileId;
        row.fileName = rel.substr(rel.rfind('/') + 1);
        row.path = "./Sync/" + rel;
        row.type = type;
        row.parentId = parentId;
        row.l_status = status;
        row.currentVersion = 1;
        row.latestVersion = 1;
        row.currentVersionSize = static_cast<int64_t>(content.size());
        row.actions = kAllRights;
        row.mark = 1;
        if (type == TYPE_FOLDER)
            mkdirLocal(rel);
        else
            writeLocal(rel, content);
        db()->insertFile(kSyncId, row);
        FileInfo out;
        db()->getFileByPath(row.path, out);
        return out;
    }

    // A local item that was never uploaded (fileId -1).
    FileInfo addLocalOnly(const std::string& rel, int32_t type, int32_t status = NOT_UPLOADED,
                          int64_t parentId = kRootId) {
        return addSynced(-1, rel, type, parentId, status, "local work");
    }

    FileInfo rowOf(const std::string& rel) {
        FileInfo out;
        std::vector<FileInfo> all;
        db()->getFileByRelPath(kSyncId, "./Sync/" + rel, [&](const FileInfo& r) { all.push_back(r); });
        return all.empty() ? FileInfo() : all.front();
    }
    FileInfo rowById(int64_t fileId) {
        FileInfo out;
        db()->getFileByFileId(kSyncId, fileId, out);
        return out;
    }
    int rowCount() {
        int n = 0;
        db()->getUnmarkedFiles(kSyncId, {}, [&](const FileInfo&) { ++n; });
        return n;
    }

    TempDir dir;
    SyncController* controller;
    FileInfo root;
    std::vector<int64_t> excludeIds;
    std::unique_ptr<StorageHandler> handler;
};

// The simulated cloud with a logged-in Pomelo session and a sync folder
// "Sync" below the top folder.
class Cloud {
public:
    explicit Cloud(const std::string& peersDir) {
        peers.reset(new SimulatedPeers(peersDir, {"--heartbeat", "5"}));
        if (!peers->ok()) return;
        dataDir = peersDir;
        sessionId = peers->info("sessionId");
        hostname = peers->info("http", "host");
        useHttps = false;
        pomeloConnected = false;
        client = new PomeloClient(nullptr, peers->info("pomelo", "host").c_str());
        client->setUserId(std::stoll(peers->info("userId")));
        api.reset(new FileHandlerApi(client));
        std::atomic<bool>* up = &loggedIn;
        client->connect([up] { *up = true; });
        waitUntil([this] { return loggedIn.load(); });
        json_t* made = peers->control("mkdir", "{\"parentId\":\"1\",\"name\":\"Sync\"}");
        rootId = std::stoll(json_string_value(json_object_get(json_object_get(made, "item"), "fileId")));
        json_decref(made);
    }
    ~Cloud() {
        if (client) client->shutdown();
        pomeloConnected = false;
        // Replies already in the client's hands may still refer to it.
        delete client;
    }

    bool ok() const { return peers && peers->ok() && loggedIn.load(); }

    // The id of a new item, from a control call's answer.
    int64_t idOf(json_t* answer) {
        json_t* item = json_object_get(answer, "item");
        const int64_t id = std::stoll(json_string_value(json_object_get(item, "fileId")));
        json_decref(answer);
        return id;
    }

    std::unique_ptr<SimulatedPeers> peers;
    PomeloClient* client = nullptr;
    std::unique_ptr<FileHandlerApi> api;
    std::atomic<bool> loggedIn{false};
    int64_t rootId = -1;
};

// The simulated cloud with a logged-in client, and a folder engine on it.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud.reset(new Cloud(peersDir.path()));
        ASSERT_TRUE(cloud->ok()) << "the simulated peers must start (npm ci, node)";
        h.reset(new Harness(0, cloud->api.get(), cloud->rootId));
    }
    void TearDown() override {
        h.reset();
        cloud.reset();
    }

    TempDir peersDir;
    std::unique_ptr<Cloud> cloud;
    std::unique_ptr<Harness> h;
};

}  // namespace remote_test
