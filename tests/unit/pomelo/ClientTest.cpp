#include "platform/pomelo/pomelo.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "pomelo/TestServer.h"
#include "support/CapturedLog.h"

namespace {

// What one client saw, in the order the dispatcher delivered it.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> log;  // "ev:<n>" or "reply:<tag>:<rc>:<body>" or "push:<route>:<body>"
    std::thread::id dispatcher;

    void add(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(line);
        }
        cv.notify_all();
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& l : log) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    bool waitCount(const std::string& prefix, int n, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
            int k = 0;
            for (const auto& l : log) k += l.compare(0, prefix.size(), prefix) == 0;
            return k >= n;
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
};

struct Tag {
    Seen* seen;
    std::string name;
};

void onEvent(pc_client_t*, int ev, void* ex, const char* a1, const char* a2) {
    auto* seen = static_cast<Seen*>(ex);
    seen->dispatcher = std::this_thread::get_id();
    if (ev == PC_EV_USER_DEFINED_PUSH) {
        seen->add(std::string("push:") + (a1 ? a1 : "") + ":" + (a2 ? a2 : ""));
    } else {
        seen->add("ev:" + std::to_string(ev));
    }
}

void onReply(const pc_request_t* req, int rc, const char* resp) {
    auto* tag = static_cast<Tag*>(pc_request_ex_data(req));
    tag->seen->add("reply:" + tag->name + ":" + std::to_string(rc) + ":" + (resp ? resp : ""));
    delete tag;
}

pc_client_config_t config(bool reconnect = true) {
    pc_client_config_t c{};
    c.conn_timeout = 10;
    c.enable_reconn = reconnect ? 1 : 0;
    c.reconn_max_retry = -1;
    c.reconn_delay = 1;
    c.reconn_delay_max = 2;
    c.reconn_exp_backoff = 1;
    c.transport_name = PC_TR_NAME_UV_TLS;
    c.ca_file = TestCerts::get().caFile.c_str();
    return c;
}

// A library client with its handler, stopped at the end of the test.
struct Client {
    Seen seen;
    pc_client_t* c = static_cast<pc_client_t*>(std::malloc(pc_client_size()));

    explicit Client(const pc_client_config_t& cfg) {
        pc_lib_init(nullptr, nullptr, nullptr, nullptr);
        pc_lib_set_default_log_level(PC_LOG_DISABLE);
        EXPECT_EQ(PC_RC_OK, pc_client_init(c, nullptr, &cfg));
        EXPECT_GE(pc_client_add_ev_handler(c, onEvent, &seen, nullptr), 0);
    }
    ~Client() {
        pc_client_cleanup(c);
        std::free(c);
    }
    int request(const std::string& name, const char* route, const char* msg, int timeout = 30) {
        auto* tag = new Tag{&seen, name};
        const int rc = pc_request_with_timeout(c, route, msg, tag, timeout, onReply);
        if (rc != PC_RC_OK) delete tag;
        return rc;
    }
    void connect(int port, const char* host = "127.0.0.1") {
        ASSERT_EQ(PC_RC_OK, pc_client_connect(c, host, port, nullptr));
    }
};

}  // namespace

class PomeloClientLib : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TestCerts::get().ok) << "the openssl command must be available"; }
};

// Handshake as the protocol says, then replies in order, after the connected event.
TEST_F(PomeloClientLib, HandshakeAckAndReplies) {
    TestServer server;
    Client client(config());
    client.connect(server.port());
    ASSERT_EQ(PC_RC_OK, client.request("a", "h.r.a", "{\"n\":1}"));  // taken while connecting
    ASSERT_TRUE(client.seen.waitCount("reply:", 1));
    ASSERT_EQ(PC_RC_OK, client.request("b", "h.r.b", "{\"n\":2}"));
    ASSERT_EQ(PC_RC_OK, client.request("c", "h.r.c", "{\"n\":3}"));
    ASSERT_TRUE(client.seen.waitCount("reply:", 3));

    const auto log = client.seen.snapshot();
    ASSERT_EQ(4u, log.size());
    EXPECT_EQ("ev:1", log[0]);
    EXPECT_EQ("reply:a:0:{\"n\":1}", log[1]);
    EXPECT_EQ("reply:b:0:{\"n\":2}", log[2]);
    EXPECT_EQ("reply:c:0:{\"n\":3}", log[3]);
    EXPECT_EQ(PC_ST_CONNECTED, pc_client_state(client.c));
    EXPECT_EQ(1, server.acks.load());

    json_error_t err;
    json_t* hs = json_loads(server.lastHandshake().c_str(), 0, &err);
    ASSERT_TRUE(json_is_object(hs));
    EXPECT_STREQ("c++", json_string_value(json_object_get(json_object_get(hs, "sys"), "type")));
    EXPECT_TRUE(json_is_object(json_object_get(hs, "user")));
    json_decref(hs);

    const auto reqs = server.requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("h.r.a", reqs[0].route);
    EXPECT_NE(reqs[0].id, reqs[1].id);
}

// A certificate the client cannot trust, or one for another name, never
// leads to a session; nor does a server whose handshake is refused.
TEST_F(PomeloClientLib, UntrustedOrMisnamedServerNeverConnects) {
    struct Case {
        const char* what;
        const char* cert;
        bool trustTestCa;
        const char* handshake;
    };
    const Case cases[] = {
        {"authority not trusted", "good", false, nullptr},
        {"certificate for another name", "misnamed", true, nullptr},
        {"self-signed", "selfsigned", true, nullptr},
        {"handshake refused", "good", true, "{\"code\":500}"},
    };
    for (const Case& c : cases) {
        TestServer server(c.cert);
        if (c.handshake) server.handshakeReply = c.handshake;
        pc_client_config_t cfg = config(false);
        if (!c.trustTestCa) cfg.ca_file = nullptr;
        Client client(cfg);
        client.connect(server.port());
        ASSERT_TRUE(client.seen.waitCount("ev:3", 1)) << c.what;
        const auto log = client.seen.snapshot();
        EXPECT_EQ((std::vector<std::string>{"ev:2", "ev:3"}), log) << c.what;
        EXPECT_EQ(PC_ST_INITED, pc_client_state(client.c)) << c.what;
        EXPECT_EQ(0, server.acks.load()) << c.what;
    }
}

// A host name is resolved (each of its addresses tried in turn) and matched
// against the certificate's names.
TEST_F(PomeloClientLib, HostNameIsResolvedAndVerified) {
    TestServer server;
    Client client(config(false));
    client.connect(server.port(), "localhost");
    ASSERT_TRUE(client.seen.waitCount("ev:", 1));
    EXPECT_EQ((std::vector<std::string>{"ev:1"}), client.seen.snapshot());
}

// A server asking for a route dictionary is a protocol error, not a session.
TEST_F(PomeloClientLib, RouteDictionaryIsProtocolError) {
    TestServer server;
    server.handshakeReply = "{\"code\":200,\"sys\":{\"heartbeat\":1,\"dict\":{\"a.b.c\":1}}}";
    Client client(config(false));
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:3", 1));
    EXPECT_EQ((std::vector<std::string>{"ev:7", "ev:2", "ev:3"}), client.seen.snapshot());
}

// Refused requests never reach a callback; a route too long for the frame is refused.
TEST_F(PomeloClientLib, RefusedRequestsGetNoCallback) {
    TestServer server;
    Client client(config());
    EXPECT_NE(PC_RC_OK, client.request("early", "h.r", "{}"));
    client.connect(server.port());
    EXPECT_NE(PC_RC_OK, client.request("long", std::string(256, 'r').c_str(), "{}"));
    EXPECT_EQ(PC_RC_OK, client.request("ok", std::string(255, 'r').c_str(), "{}"));
    ASSERT_TRUE(client.seen.waitCount("reply:", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, client.seen.count("reply:"));
    EXPECT_EQ(1, client.seen.count("reply:ok:0:"));
}

// An unanswered request completes once with the time-out code; its late
// reply is dropped.
TEST_F(PomeloClientLib, TimeoutCompletesExactlyOnce) {
    TestServer server;
    std::vector<TestServer::Request> held;
    std::mutex heldMutex;
    server.onRequest = [&](const TestServer::Request& r, std::string& out) {
        if (r.route == "slow") {
            std::lock_guard<std::mutex> lock(heldMutex);
            held.push_back(r);
            return false;
        }
        out = r.body;
        return true;
    };
    Client client(config());
    client.connect(server.port());
    // The second's time-out starts with the request: sent before the session
    // is up, it could end before the request ever left.
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    ASSERT_EQ(PC_RC_OK, client.request("slow", "slow", "{}", 1));
    ASSERT_TRUE(client.seen.waitCount("reply:slow:", 1));
    EXPECT_EQ(1, client.seen.count("reply:slow:-2:"));
    // The time-out may come before the server has read the request.
    ASSERT_TRUE(server.waitFor([&] {
        std::lock_guard<std::mutex> lock(heldMutex);
        return !held.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        ASSERT_EQ(1u, held.size());
        server.reply(held[0].id, "{\"late\":true}");
    }
    ASSERT_EQ(PC_RC_OK, client.request("after", "fast", "{}"));
    ASSERT_TRUE(client.seen.waitCount("reply:after:", 1));
    EXPECT_EQ(1, client.seen.count("reply:slow:"));
}

// A lost connection completes what is in flight with the reset code at
// once, and the client reconnects by itself.
TEST_F(PomeloClientLib, DropResetsPendingAndReconnects) {
    TestServer server;
    server.onRequest = [](const TestServer::Request&, std::string&) { return false; };
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    ASSERT_EQ(PC_RC_OK, client.request("p1", "never", "{}"));
    ASSERT_EQ(PC_RC_OK, client.request("p2", "never", "{}"));
    ASSERT_TRUE(server.waitFor([&] { return server.requests().size() == 2; }));
    server.drop();
    ASSERT_TRUE(client.seen.waitCount("reply:", 2));
    ASSERT_TRUE(client.seen.waitCount("ev:1", 2));
    const auto log = client.seen.snapshot();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ("ev:6", log[1]);
    EXPECT_EQ("reply:p1:-11:", log[2]);
    EXPECT_EQ("reply:p2:-11:", log[3]);
    EXPECT_EQ("ev:1", log[4]);
    EXPECT_EQ(2, server.handshakes.load());
}

// A kick ends the session for good: pending requests reset, no reconnection,
// new requests refused.
TEST_F(PomeloClientLib, KickIsNotFollowedByReconnection) {
    TestServer server;
    server.onRequest = [](const TestServer::Request&, std::string&) { return false; };
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    ASSERT_EQ(PC_RC_OK, client.request("p", "never", "{}"));
    ASSERT_TRUE(server.waitFor([&] { return server.requests().size() == 1; }));
    server.kick();
    ASSERT_TRUE(client.seen.waitCount("reply:p:", 1));
    EXPECT_EQ((std::vector<std::string>{"ev:1", "ev:5", "reply:p:-11:"}), client.seen.snapshot());
    EXPECT_EQ(PC_ST_INITED, pc_client_state(client.c));
    EXPECT_NE(PC_RC_OK, client.request("after", "x", "{}"));
    // Longer than the reconnection delay: still one connection.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(1, server.connections.load());
}

// The library's own warnings go out among the process's other log lines, in
// the order they were logged, not ahead of the lines still waiting.
TEST_F(PomeloClientLib, LibraryWarningsKeepTheirPlaceAmongTheLogLines) {
    TestServer server;
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    pc_lib_set_default_log_level(PC_LOG_WARN);
    captureStderr();
    logErr("before the kick\n");
    server.kick();
    const bool kicked = client.seen.waitCount("ev:5", 1);
    const std::string err = capturedStderr();
    pc_lib_set_default_log_level(PC_LOG_DISABLE);
    ASSERT_TRUE(kicked);
    const size_t before = err.find("before the kick\n");
    const size_t warning = err.find("[pomelo] kicked by the server\n");
    ASSERT_NE(before, std::string::npos) << err;
    ASSERT_NE(warning, std::string::npos) << err;
    EXPECT_LT(before, warning) << err;
}

// A disconnection asked for by the client is announced, resets what is in
// flight and is not followed by a reconnection.
TEST_F(PomeloClientLib, DisconnectOnRequest) {
    TestServer server;
    server.onRequest = [](const TestServer::Request&, std::string&) { return false; };
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    ASSERT_EQ(PC_RC_OK, client.request("p", "never", "{}"));
    ASSERT_TRUE(server.waitFor([&] { return server.requests().size() == 1; }));
    ASSERT_EQ(PC_RC_OK, pc_client_disconnect(client.c));
    ASSERT_TRUE(client.seen.waitCount("reply:p:", 1));
    EXPECT_EQ((std::vector<std::string>{"ev:1", "ev:4", "reply:p:-11:"}), client.seen.snapshot());
    EXPECT_EQ(PC_ST_INITED, pc_client_state(client.c));
    EXPECT_NE(PC_RC_OK, client.request("after", "x", "{}"));
    // And it may connect again.
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 2));
    EXPECT_EQ(2, server.connections.load());
}

// Heartbeats go both ways; a server that falls silent for two intervals
// counts as lost, and the client reconnects.
TEST_F(PomeloClientLib, MissedHeartbeatsDisconnect) {
    TestServer server;
    server.handshakeReply = "{\"code\":200,\"sys\":{\"heartbeat\":1}}";
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    ASSERT_TRUE(server.waitFor([&] { return server.heartbeatsReceived.load() >= 2; }));
    EXPECT_EQ(0, client.seen.count("ev:6"));
    server.sendHeartbeats = false;
    ASSERT_TRUE(client.seen.waitCount("ev:6", 1));
    server.sendHeartbeats = true;
    ASSERT_TRUE(client.seen.waitCount("ev:1", 2));
}

// A callback that blocks for seconds stalls only the callbacks behind it:
// heartbeats keep the session alive, and requests made from a callback
// return at once.
TEST_F(PomeloClientLib, BlockingCallbackDoesNotStopHeartbeats) {
    TestServer server;
    server.handshakeReply = "{\"code\":200,\"sys\":{\"heartbeat\":2}}";
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    struct Ctx {
        Client* client;
        int innerRc = 1;
        std::thread::id thread;
    } ctx{&client, 1, {}};
    ASSERT_EQ(PC_RC_OK, pc_request_with_timeout(client.c, "block", "{}", &ctx, 30,
                                                [](const pc_request_t* req, int, const char*) {
                                                    auto* x = static_cast<Ctx*>(pc_request_ex_data(req));
                                                    x->thread = std::this_thread::get_id();
                                                    x->innerRc = x->client->request("inner", "inner", "{}");
                                                    // Three silent periods of two intervals each.
                                                    std::this_thread::sleep_for(std::chrono::seconds(12));
                                                    x->client->seen.add("blocked-done");
                                                }));
    ASSERT_TRUE(client.seen.waitCount("blocked-done", 1));
    ASSERT_TRUE(client.seen.waitCount("reply:inner:0:", 1));
    EXPECT_EQ(PC_RC_OK, ctx.innerRc);
    EXPECT_EQ(client.seen.dispatcher, ctx.thread);
    EXPECT_EQ(0, client.seen.count("ev:6"));
    EXPECT_GE(server.heartbeatsReceived.load(), 3);
    EXPECT_EQ(1, server.connections.load());
}

TEST_F(PomeloClientLib, PushesReachTheHandler) {
    TestServer server;
    Client client(config());
    client.connect(server.port());
    ASSERT_TRUE(client.seen.waitCount("ev:1", 1));
    server.push("onMessage", "{\"text\":\"hi\"}");
    server.push("other.route", "[1,2]");
    ASSERT_TRUE(client.seen.waitCount("push:", 2));
    EXPECT_EQ(1, client.seen.count("push:onMessage:{\"text\":\"hi\"}"));
    EXPECT_EQ(1, client.seen.count("push:other.route:[1,2]"));
}
