#include "link/PomeloClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "base/Settings.h"
#include "link/FileHandlerApi.h"
#include "link/SimulatedPeers.h"
#include "support/WaitUntil.h"
#include "../support/CapturedLog.h"

namespace {

std::string dumpCompact(json_t* v) {
    char* text = v ? json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    std::string out = text ? text : "null";
    std::free(text);
    return out;
}

// One completion's outcome, waited for from the test thread.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::string reply;  // compact JSON, "null" for none

    std::function<void(json_t*)> fn() {
        return [this](json_t* v) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            reply = dumpCompact(v);
            cv.notify_all();
        };
    }
    bool wait(int seconds = 30) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return calls > 0; });
    }
};

}  // namespace

// A session against the simulated front: the settings as initialize would
// leave them, and a client whose logins are counted.
class PomeloSession : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& peerArgs = {"--heartbeat", "2"}, bool trust = true) {
        peers.reset(new SimulatedPeers(dir.sub("peers"), peerArgs));
        ASSERT_TRUE(peers->ok()) << "the simulated peers must start (npm ci, node)";
        dataDir = trust ? dir.sub("peers") : dir.path();
        sessionId = peers->info("sessionId");
        hostname = peers->info("https", "host");
        pomeloConnected = false;
        client.reset(new PomeloClient(nullptr, peers->info("pomelo", "host").c_str()));
        client->setUserId(std::stoll(peers->info("userId")));
    }
    void connect() {
        client->connect([this] {
            // The flag is up by the time the engines are woken.
            flagAtLogin = pomeloConnected.load();
            ++logins;
        });
    }
    void TearDown() override {
        if (client) client->shutdown();
        pomeloConnected = false;
    }

    TempDir dir;
    std::unique_ptr<SimulatedPeers> peers;
    std::unique_ptr<PomeloClient> client;
    std::atomic<int> logins{0};
    std::atomic<bool> flagAtLogin{false};
};

TEST_F(PomeloSession, LoginBodyAndFlagBeforeCallback) {
    start();
    const int64_t before = std::time(nullptr);
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    EXPECT_TRUE(flagAtLogin.load());
    EXPECT_TRUE(pomeloConnected.load());

    const auto bodies = peers->requestBodies("sconnector.entryHandler.connect");
    ASSERT_EQ(1u, bodies.size());
    json_error_t err;
    json_t* body = json_loads(bodies[0].c_str(), 0, &err);
    ASSERT_TRUE(json_is_object(body));
    // Members in order, with their JSON types.
    std::vector<std::string> keys;
    const char* key;
    json_t* value;
    json_object_foreach(body, key, value) keys.push_back(key);
    EXPECT_EQ((std::vector<std::string>{"sid", "userId", "version", "hostname"}), keys);
    const std::string sid = json_string_value(json_object_get(body, "sid"));
    const std::string prefix = sessionId + "-";
    ASSERT_EQ(prefix, sid.substr(0, prefix.size()));
    const int64_t at = std::stoll(sid.substr(prefix.size()));
    EXPECT_GE(at, before);
    EXPECT_LE(at, int64_t(std::time(nullptr)));
    EXPECT_EQ(peers->info("userId"), json_string_value(json_object_get(body, "userId")));
    EXPECT_TRUE(json_is_integer(json_object_get(body, "version")));
    EXPECT_EQ(14, json_integer_value(json_object_get(body, "version")));
    EXPECT_EQ(hostname, json_string_value(json_object_get(body, "hostname")));
    json_decref(body);
}

// After a dropped connection the library reconnects by itself and the client
// logs in again, with the time of the new login.
TEST_F(PomeloSession, ReconnectsAndLogsInAgain) {
    start();
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    json_decref(peers->control("drop", "{\"peer\":\"pomelo\"}"));
    ASSERT_TRUE(waitUntil([&] { return !pomeloConnected.load() || logins.load() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 2; }));
    EXPECT_TRUE(pomeloConnected.load());
    const auto bodies = peers->requestBodies("sconnector.entryHandler.connect");
    ASSERT_EQ(2u, bodies.size());
    EXPECT_NE(bodies[0], bodies[1]);  // the reconnection delay is longer than a second
}

// A refused login wakes nobody and is not retried until the next connection.
TEST_F(PomeloSession, RefusedLoginLeavesSessionDown) {
    start();
    json_decref(peers->control("refuseLogins", "{\"count\":1,\"resultCode\":3}"));
    connect();
    ASSERT_TRUE(waitUntil([&] { return peers->requestBodies("sconnector.entryHandler.connect").size() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(0, logins.load());
    EXPECT_FALSE(pomeloConnected.load());
    EXPECT_EQ(1u, peers->requestBodies("sconnector.entryHandler.connect").size());

    json_decref(peers->control("drop", "{\"peer\":\"pomelo\"}"));
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    EXPECT_TRUE(pomeloConnected.load());
}

// A kick takes the session down for good: no reconnection follows.
TEST_F(PomeloSession, KickWithoutReconnection) {
    start();
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    captureStdout();
    json_decref(peers->control("kick"));
    const bool down = waitUntil([&] { return !pomeloConnected.load(); });
    std::this_thread::sleep_for(std::chrono::seconds(4));  // beyond the first reconnection delay
    const std::string out = capturedStdout();
    ASSERT_TRUE(down);
    EXPECT_NE(std::string::npos, out.find("CLIENT IS KICKED: 1.\ndisconnected...\n")) << out;
    EXPECT_EQ(0, peers->sessionCount());
    EXPECT_EQ(1, logins.load());
}

// The request time-out reaches the completion once, as an object with only
// the library's code.
TEST_F(PomeloSession, RequestTimeoutCompletesOnceWithCode) {
    start();
    client->setRequestTimeout(2);
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    json_decref(peers->control("script", "{\"target\":\"pomelo:kelDepot.fileHandler.lockFile\",\"noAnswer\":true}"));
    Outcome outcome;
    json_t* msg = json_pack("{s:s}", "fileId", "1");
    client->request_fileHandler("kelDepot.fileHandler.lockFile", msg, outcome.fn());
    json_decref(msg);
    ASSERT_TRUE(outcome.wait());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::lock_guard<std::mutex> lock(outcome.mutex);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ("{\"resultCode\":-2}", outcome.reply);
}

// A request the library cannot take completes with null before the call returns.
TEST_F(PomeloSession, RefusedRequestCompletesWithNullAtOnce) {
    start();
    Outcome outcome;
    json_t* msg = json_pack("{s:[s]}", "fidArr", "5");
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    client->request_fileHandler("kelDepot.fileHandler.deleteByIds", msg, [&](json_t* v) {
        ranOn = std::this_thread::get_id();
        outcome.fn()(v);
    });
    json_decref(msg);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ("null", outcome.reply);
    EXPECT_EQ(caller, ranOn);
}

// Without the deployment's authority the front's certificate is not trusted:
// the client never gets as far as a handshake.
TEST_F(PomeloSession, UntrustedCertificateNeverConnects) {
    start({"--heartbeat", "2"}, false);
    connect();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(0, logins.load());
    EXPECT_FALSE(pomeloConnected.load());
    json_t* reqs = peers->control("requests");
    EXPECT_EQ(0u, json_array_size(json_object_get(reqs, "requests")));
    json_decref(reqs);
}

// A front that stops answering heartbeats is taken as lost; the session comes
// back with a new login once it answers again.
TEST_F(PomeloSession, MissedHeartbeatsDisconnectAndReconnect) {
    start({"--heartbeat", "1"});
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    json_decref(peers->control("stopHeartbeats"));
    ASSERT_TRUE(waitUntil([&] { return !pomeloConnected.load(); }));
    json_decref(peers->control("resumeHeartbeats"));
    ASSERT_TRUE(waitUntil([&] { return logins.load() >= 2 && pomeloConnected.load(); }));
}

// A completion that blocks for several heartbeat intervals does not stop the
// heartbeats: the session stays up throughout.
TEST_F(PomeloSession, BlockingCompletionKeepsSessionAlive) {
    start();
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    Outcome outcome;
    json_t* msg = json_pack("{s:[s]}", "fileIds", "1");
    client->request_fileHandler("kelDepot.fileExHandler.getRedisFileModifyTime", msg, [&](json_t* v) {
        // Longer than two silent periods of two intervals each.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        outcome.fn()(v);
    });
    json_decref(msg);
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(pomeloConnected.load());
    EXPECT_EQ(1, logins.load());
    EXPECT_EQ(1, peers->sessionCount());
    EXPECT_NE(std::string::npos, outcome.reply.find("\"resultCode\":0"));
}

// A push on "onMessage" logs its line; a push on another route logs nothing.
TEST_F(PomeloSession, PushesAreReadAndDropped) {
    start();
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    captureStdout();
    json_decref(peers->control("push", "{\"route\":\"other\",\"body\":{\"a\":1}}"));
    json_decref(peers->control("push", "{\"route\":\"onMessage\",\"body\":{\"a\":2}}"));
    // A request after the pushes: its reply comes after them on the one thread.
    Outcome outcome;
    json_t* msg = json_pack("{s:[s]}", "fileIds", "1");
    client->request_fileHandler("kelDepot.fileExHandler.getRedisFileModifyTime", msg, outcome.fn());
    json_decref(msg);
    const bool replied = outcome.wait();
    const std::string out = capturedStdout();
    ASSERT_TRUE(replied);
    size_t n = 0;
    for (size_t at = out.find("PUSH MESSAGE"); at != std::string::npos; at = out.find("PUSH MESSAGE", at + 1)) ++n;
    EXPECT_EQ(1u, n) << out;
    EXPECT_TRUE(pomeloConnected.load());
}

// The typed routes against the front: what it records and what comes back.
TEST_F(PomeloSession, FileRoutesRoundTrip) {
    start();
    connect();
    ASSERT_TRUE(waitUntil([&] { return logins.load() == 1; }));
    FileHandlerApi api(client.get());

    FileInfo dirItem;
    dirItem.fileName = "Docs";
    dirItem.parentId = std::stoll(peers->info("topFolderId"));
    std::mutex m;
    std::condition_variable cv;
    int32_t createCode = 99;
    int64_t newId = 0;
    bool created = false;
    api.createDir(dirItem, [&](int32_t code, int64_t id, const FileInfo& item) {
        std::lock_guard<std::mutex> lock(m);
        createCode = code;
        newId = id;
        created = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return created; }));
    }
    EXPECT_EQ(0, createCode);
    ASSERT_GT(newId, 0);

    auto resultOf = [&](const std::function<void(FileHandlerApi::ResultFn)>& send) {
        std::mutex rm;
        std::condition_variable rcv;
        int32_t code = 99;
        bool done = false;
        send([&](int32_t c) {
            std::lock_guard<std::mutex> lock(rm);
            code = c;
            done = true;
            rcv.notify_all();
        });
        std::unique_lock<std::mutex> lock(rm);
        rcv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        return done ? code : 1000;
    };
    FileInfo renamed = dirItem;
    renamed.fileId = newId;
    renamed.fileName = "Docs 2";
    EXPECT_EQ(0, resultOf([&](FileHandlerApi::ResultFn fn) { api.rename(renamed, fn); }));
    EXPECT_EQ(314, resultOf([&](FileHandlerApi::ResultFn fn) { api.rename(renamed, fn); }));
    FileInfo moved = renamed;
    EXPECT_EQ(335, resultOf([&](FileHandlerApi::ResultFn fn) { api.move(moved, fn); }));
    EXPECT_EQ(0, resultOf([&](FileHandlerApi::ResultFn fn) { api.deleteByIds(newId, fn); }));
    EXPECT_EQ(101, resultOf([&](FileHandlerApi::ResultFn fn) { api.deleteByIds(newId, fn); }));

    const int64_t ids[] = {0, newId, 0};
    api.sendUploadsCompletedMessage(ids, 3);
    ASSERT_TRUE(waitUntil([&] {
        return peers->requestBodies("kelDepot.fileHandler.sendUploadsCompletedMessage").size() == 1;
    }));
    EXPECT_EQ("{\"fileIds\":[\"" + std::to_string(newId) + "\"]}",
              peers->requestBodies("kelDepot.fileHandler.sendUploadsCompletedMessage")[0]);
}

TEST(PomeloClientHost, LongHostIsCutTo255) {
    const std::string host(300, 'h');
    PomeloClient client(nullptr, host.c_str());
    captureStdout();
    client.connect([] {});
    const std::string out = capturedStdout();
    client.shutdown();
    EXPECT_NE(std::string::npos, out.find("begin connecting " + host.substr(0, 255) + ":3080...\n")) << out;
}
