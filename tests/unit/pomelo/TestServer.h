#pragma once

// A small Pomelo server over TLS for the client library's own tests: it
// listens on 127.0.0.1 at a port of the system's choosing, answers the
// handshake, echoes or withholds replies, and lets a test drop, kick, push
// and stop heartbeats. Its certificates are made at run time with the openssl
// command: a test authority, a server certificate for 127.0.0.1 signed by it,
// one for another name, and a self-signed one.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct TestCerts {
    std::string dir;
    std::string caFile;        // the authority that signed "good" and "misnamed"
    bool ok = false;

    static const TestCerts& get();  // made once per test binary
    std::string cert(const char* name) const { return dir + "/" + name + ".crt"; }
    std::string key(const char* name) const { return dir + "/" + name + ".key"; }
};

class TestServer {
public:
    struct Request {
        uint64_t id;
        std::string route;
        std::string body;
    };

    // certName: "good", "misnamed" or "selfsigned".
    explicit TestServer(const char* certName = "good");
    ~TestServer();

    int port() const { return _port; }

    // What the handshake reply says; set before the client connects.
    // Heartbeats far apart by default, so a loaded machine never loses a
    // session that a test does not mean to lose.
    std::string handshakeReply = "{\"code\":200,\"sys\":{\"heartbeat\":5}}";
    // When false the server sends no heartbeats of its own.
    std::atomic<bool> sendHeartbeats{true};
    // Decides the reply body of each request; false: no reply.
    std::function<bool(const Request&, std::string&)> onRequest = [](const Request& r, std::string& out) {
        out = r.body;
        return true;
    };

    void reply(uint64_t id, const std::string& body);
    void push(const std::string& route, const std::string& body);
    void kick();
    void drop();

    // Waits (generously) until pred holds over the server's counters.
    bool waitFor(const std::function<bool()>& pred, int seconds = 20);

    std::atomic<int> connections{0};
    std::atomic<int> handshakes{0};
    std::atomic<int> acks{0};
    std::atomic<int> heartbeatsReceived{0};
    std::string lastHandshake();
    std::vector<Request> requests();

private:
    void run();
    void serve(int fd);
    bool sendPackageLocked(int type, const std::string& body);
    void sendMessage(int type, uint64_t id, const std::string& route, const std::string& body);

    SSL_CTX* _ctx = nullptr;
    int _listenFd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::thread _thread;

    std::mutex _mutex;  // guards _ssl, _dropNow and the records below; taken alone
    SSL* _ssl = nullptr;
    bool _dropNow = false;
    std::string _lastHandshake;
    std::vector<Request> _requests;
};
