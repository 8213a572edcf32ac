#pragma once

// The process's one Pomelo session with the server's front end. It sets up
// the Pomelo library client (TLS, reconnection without limit from 2 to 30 s
// apart), connects once, logs in again after every connection the library
// makes, keeps pomeloConnected up to date and carries the file-route requests
// with their time-out. Events, replies and therefore every completion run one
// after another on the library's dispatcher thread; a request the library
// refuses completes with null on the caller's thread before the call returns.

#include <jansson.h>

#include <cstdint>
#include <functional>

#include "platform/pomelo/pomelo.h"

class SyncController;

// One per request in flight, from the hand-over to the library until its reply.
struct RequestContext {
    std::function<void(json_t*)> completion;
    const char* route;  // the callers' fixed route names live as long as the process
};

class PomeloClient {
public:
    static constexpr int kPort = 3080;
    static constexpr int kRequestTimeout = 30;  // seconds, the login included

    PomeloClient(SyncController* owner, const char* host);
    virtual ~PomeloClient();
    PomeloClient(const PomeloClient&) = delete;
    PomeloClient& operator=(const PomeloClient&) = delete;

    // Set by the controller's initialisation before connect.
    void setUserId(int64_t id) { _userId = id; }

    void connect(std::function<void()> callback);

    // The message stays the caller's; the completion runs exactly once, and
    // the value it receives lives only during that call.
    void request_fileHandler(const char* route, json_t* msg, std::function<void(json_t*)> completion);

    static void onEvent(pc_client_t* client, int ev, void* exData, const char* arg1, const char* arg2);
    void onConnected();
    static void onAuthenticated(const pc_request_t* req, int rc, const char* resp);
    static void onFileHandlerReply(const pc_request_t* req, int rc, const char* resp);

    // Tests hand in a shorter request time-out, and end the library client's
    // session and threads when they are done with it; the engine does neither.
    void setRequestTimeout(int seconds) { _timeout = seconds; }
    void shutdown();

private:
    [[maybe_unused]] SyncController* _owner;  // the controller that made it; not owned, read by no call
    pc_client_t* _client = nullptr;
    int32_t _handlerId = -1;
    int32_t _timeout = kRequestTimeout;
    char _host[256] = {};
    int32_t _port = kPort;
    int64_t _userId = -1;
    std::function<void()> _onLogin;
};
