#pragma once

// A controller whose status texts go to a recording endpoint, with a clock
// the test moves by hand and a sleep that only records that it was asked.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "engine/SyncController.h"
#include "engine/SyncStatus.h"
#include "TempDir.h"
#include "store/AccountDB.h"
#include "support/EndpointServer.h"
#include "support/Kept.h"
#include "support/SqlFile.h"

struct SleepRecord {
    int64_t milliseconds;
    size_t textsSentBefore;  // queries the endpoint had when the sleep began
};

class StatusHarness {
public:
    explicit StatusHarness(int32_t language = 1)
        : server(new EndpointServer), now(std::make_shared<std::atomic<int64_t>>(1000000)),
          sleeps(std::make_shared<Sleeps>()) {
        languageType = language;
        // A logged-in session, unless a test takes it down.
        pomeloConnected = true;
        uiPort = server->port();
        lastTextIdle = false;
        controller = keptForProcess(new SyncController(nullptr));
        controller->_statusPool = new ThreadPool(1);
        auto clock = now;
        controller->setClock([clock] { return clock->load(); });
        auto record = sleeps;
        EndpointServer* endpoint = server;
        controller->setSleeper([record, endpoint](int64_t ms) {
            SleepRecord r{ms, endpoint->queries().size()};
            std::function<void()> hold;
            {
                std::lock_guard<std::mutex> lock(record->mutex);
                record->list.push_back(r);
                hold = record->hold;
            }
            if (hold) hold();
        });
    }

    ~StatusHarness() {
        drain();
        // The endpoint stays up for the kept controller's idle pool.
        keptForProcess(server);
    }

    // Waits until every text queued so far has been sent.
    void drain() { controller->_statusPool->enqueue([] {}).wait(); }

    void advance(int64_t seconds) { *now += seconds; }

    std::vector<RecordedQuery> textsOf(int32_t syncId) {
        drain();
        std::vector<RecordedQuery> out;
        for (const RecordedQuery& q : server->queries()) {
            if (q.route == "setSyncStatus" && q.param("task") == std::to_string(syncId)) {
                out.push_back(q);
            }
        }
        return out;
    }

    std::string lastTextOf(int32_t syncId) {
        auto texts = textsOf(syncId);
        return texts.empty() ? "<no text>" : texts.back().param("text");
    }

    std::vector<SleepRecord> sleepsSoFar() {
        std::lock_guard<std::mutex> lock(sleeps->mutex);
        return sleeps->list;
    }

    void holdSleeps(std::function<void()> hold) {
        std::lock_guard<std::mutex> lock(sleeps->mutex);
        sleeps->hold = std::move(hold);
    }

    EndpointServer* server;
    SyncController* controller;

private:
    struct Sleeps {
        std::mutex mutex;
        std::vector<SleepRecord> list;
        std::function<void()> hold;
    };

    std::shared_ptr<std::atomic<int64_t>> now;
    std::shared_ptr<Sleeps> sleeps;
};

// A data directory with its trash and the desktop application's db.sqlite,
// and a status harness whose controller reads that database. The account
// database object takes its path from dataDir when the controller is made,
// so dataDir is set before the harness.
class AccountDataTest : public testing::Test {
protected:
    static std::string useDataDir(const std::string& path) {
        mkdir(path.c_str(), 0700);
        mkdir((path + "/trash").c_str(), 0700);
        dataDir = path;
        return path;
    }

    // Writes db.sqlite with the rows given and opens it, the engine offline.
    void openAccount(const std::string& rows = "") {
        rawExec(dataDir + "/db.sqlite", kAccountDBSchema + rows);
        markerFileName = ".marker";
        pomeloConnected = false;
        harness.controller->_accountDB->openDB();
    }

    TempDir dir;
    std::string dataPath = useDataDir(dir.path() + "/data");
    StatusHarness harness;
};
