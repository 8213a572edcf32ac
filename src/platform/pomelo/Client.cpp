// The client object behind pomelo.h. One libuv loop thread owns the socket,
// the TLS session, the timers and every request from the moment the loop has
// seen it; other threads only hand over commands and new requests under
// `mutex` and wake the loop. Whatever a user callback must see is posted, in
// order, to the dispatcher thread.

#include "platform/pomelo/pomelo.h"

#include <jansson.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/pomelo/Backoff.h"
#include "platform/pomelo/Codec.h"
#include "platform/pomelo/Dispatcher.h"
#include "platform/pomelo/TlsChannel.h"

using pomelo::Bytes;
using pomelo::Message;
using pomelo::MessageType;
using pomelo::Package;
using pomelo::PackageType;

namespace {

// Messages below this level are dropped. Atomic because the level can be changed while the loop
// thread is logging.
std::atomic<int> gLogLevel{PC_LOG_WARN};
void (*gLogFn)(int, const char*, ...) = nullptr;

void libLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void libLog(int level, const char* fmt, ...) {
    if (level < gLogLevel.load()) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Cuts a longer message to 1023 characters. The finished line is then passed on as an argument
    // to "%s", so percent signs in it are not read as formats.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (gLogFn) {
        gLogFn(level, "%s", line);
    } else {
        logErr("[pomelo] %s\n", line);
    }
}

// A monotonic clock, untouched by changes of the system time. Request deadlines are set on the
// caller's thread and compared on the loop thread, so both must use this one.
uint64_t nowMs() { return uv_hrtime() / 1000000; }

constexpr const char* kHandshakeSys = "{\"type\":\"c++\",\"version\":\"1.0.0\",\"rsa\":{}}";
// How often deadlines are checked; a request can therefore time out up to about a second late.
constexpr uint64_t kRequestSweepMs = 1000;
constexpr size_t kReadBufferSize = 65536;

// Where a connection attempt stands; the loop thread's own view.
enum class Phase { Idle, Resolving, TcpConnecting, Tls, Handshake, Connected, Backoff };

struct Conn;

}  // namespace

struct pc_request_s {
    pc_client_t* client = nullptr;
    uint64_t id = 0;
    std::string route;
    std::string msg;
    void* exData = nullptr;
    pc_request_cb_t cb = nullptr;
    uint64_t deadline = 0;  // 0: none
};

namespace {

// The destructor, if any, is run on exData by pc_client_cleanup.
struct Handler {
    int id;
    pc_event_cb_t cb;
    void* exData;
    pc_ex_data_destructor_t destructor;
};

// One TCP connection with its own TLS and decoder state, so nothing carries over to the next. It
// lives on the heap until onConnClosed, as libuv still uses the handle after uv_close. Callbacks
// compare it with the client's conn to tell whether they are stale.
struct Conn {
    uv_tcp_t tcp;
    uv_connect_t connectReq;
    pc_client_t* client = nullptr;
    pomelo::TlsChannel tls;
    pomelo::PackageDecoder decoder;
};

// Must keep req as its first member: onResolved casts the libuv request back to this type. The
// attempt number exposes an answer that arrives too late.
struct ResolveReq {
    uv_getaddrinfo_t req;
    pc_client_t* client;
    uint64_t attempt;
};

// Owns the bytes until the write callback, since libuv does not copy them. req must stay first for
// the cast back.
struct WriteReq {
    uv_write_t req;
    std::string data;
};

}  // namespace

struct pc_client_s {
    // Fixed at init.
    void* exData = nullptr;
    // A copy of the caller's settings; its ca_file is cleared, as the text is held in caFile.
    pc_client_config_t config{};
    std::string caFile;

    // Written by the API functions and by the loop thread, and read without the mutex by
    // pc_client_state.
    std::atomic<int> state{PC_ST_NOT_INITED};

    std::mutex mutex;  // guards the hand-over fields below; taken alone
    std::vector<Handler> handlers;
    int nextHandlerId = 0;
    std::deque<pc_request_s*> inbox;
    // Flags rather than counted commands, because libuv may merge several wakes into one callback.
    bool wantConnect = false;
    bool wantDisconnect = false;
    bool wantStop = false;
    // Written by pc_client_connect and copied to the loop* fields in onWake, so the loop thread
    // can use its copy without locking.
    std::string host;
    int port = 0;
    std::string handshakeUser;

    // Loop thread only.
    uv_loop_t loop;
    uv_async_t wake;
    uv_timer_t connTimer, backoffTimer, heartbeatTimer, heartbeatDeadline, sweepTimer;
    Phase phase = Phase::Idle;
    Conn* conn = nullptr;
    std::vector<sockaddr_storage> addrs;  // of the host, tried in order within one attempt
    // The next address to try, already past the one in use.
    size_t addrIndex = 0;
    // Goes up both when an attempt starts and when a connection is dropped. Code that calls a
    // handler compares it before and after to learn whether the session ended meanwhile.
    uint64_t attempt = 0;
    int failedAttempts = 0;
    int heartbeatSec = 0;
    // Not reset between sessions, so ids are not reused after a reconnect.
    uint64_t nextId = 1;
    std::deque<pc_request_s*> waiting;      // accepted before the session was up
    std::map<uint64_t, pc_request_s*> sent;  // by message id
    std::unique_ptr<char[]> readBuf;
    std::string loopHost;
    int loopPort = 0;
    std::string loopHandshakeUser;

    std::thread loopThread;
    std::unique_ptr<pomelo::Dispatcher> dispatcher;
};

namespace {

// ---- posting to the dispatcher --------------------------------------------

void postEvent(pc_client_t* c, int ev, std::string arg1 = {}, std::string arg2 = {},
               bool hasArg1 = false, bool hasArg2 = false) {
    // Handlers are looked up on delivery, not on posting, so one added in between still gets the
    // event. The hasArg flags let a callback tell an empty string from an absent argument, which
    // is null.
    c->dispatcher->post([c, ev, arg1 = std::move(arg1), arg2 = std::move(arg2), hasArg1, hasArg2] {
        std::vector<Handler> hs;
        {
            // Copies the list and lets go of the mutex before calling out; a callback that adds a
            // handler would otherwise deadlock.
            std::lock_guard<std::mutex> lock(c->mutex);
            hs = c->handlers;
        }
        for (const Handler& h : hs) {
            h.cb(c, ev, h.exData, hasArg1 ? arg1.c_str() : nullptr, hasArg2 ? arg2.c_str() : nullptr);
        }
    });
}

void postReason(pc_client_t* c, int ev, const std::string& reason) {
    postEvent(c, ev, reason, {}, true, false);
}

// Hands the request to its callback exactly once, then frees it.
void complete(pc_request_s* req, int rc, std::string resp = {}) {
    // From here the request belongs to the dispatcher and may be deleted at once, so callers must
    // not touch it again. Only a successful one gets a response text.
    req->client->dispatcher->post([req, rc, resp = std::move(resp)] {
        req->cb(req, rc, rc == PC_RC_OK ? resp.c_str() : nullptr);
        delete req;
    });
}

// Requests still in the inbox are not covered; onWake decides about those.
void resetAll(pc_client_t* c) {
    for (pc_request_s* r : c->waiting) complete(r, PC_RC_RESET);
    c->waiting.clear();
    for (auto& kv : c->sent) complete(kv.second, PC_RC_RESET);
    c->sent.clear();
}

void setState(pc_client_t* c, int st) { c->state.store(st); }

// ---- the connection ---------------------------------------------------------

void onConnClosed(uv_handle_t* h) { delete static_cast<Conn*>(h->data); }

// Leaves the backoff timer to endSession and lets the sweep timer run on, since it serves the
// client as a whole.
void stopSessionTimers(pc_client_t* c) {
    uv_timer_stop(&c->connTimer);
    uv_timer_stop(&c->heartbeatTimer);
    uv_timer_stop(&c->heartbeatDeadline);
}

void dropConn(pc_client_t* c) {
    stopSessionTimers(c);
    ++c->attempt;  // callbacks of the old attempt see they are stale
    if (c->conn) {
        Conn* conn = c->conn;
        // Cleared before the close, so callbacks still to come for this connection, such as
        // cancelled writes, find that it is no longer current. The memory goes in onConnClosed.
        c->conn = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), onConnClosed);
    }
}

void startAttempt(pc_client_t* c);

// The end of an attempt or a session that neither side asked for.
void lost(pc_client_t* c, int ev, const std::string& reason) {
    // Read before the phase changes: it decides between a lost session and a failed attempt. The
    // ev argument matters only for PC_EV_PROTO_ERROR, which is posted as an extra event first.
    const bool wasConnected = c->phase == Phase::Connected;
    dropConn(c);
    libLog(PC_LOG_WARN, "%s: %s", wasConnected ? "connection lost" : "connect error", reason.c_str());
    if (ev == PC_EV_PROTO_ERROR) postReason(c, PC_EV_PROTO_ERROR, reason);
    postReason(c, wasConnected ? PC_EV_UNEXPECTED_DISCONNECT : PC_EV_CONNECT_ERROR, reason);
    resetAll(c);
    if (wasConnected) c->failedAttempts = 0;
    const pc_client_config_t& cfg = c->config;
    // A negative limit means no limit. With a limit of 3, the counter is 0, 1 and 2 at the first
    // three failures, which each schedule a retry; at the fourth it is 3 and the client gives up.
    const bool retry = cfg.enable_reconn &&
                       (cfg.reconn_max_retry < 0 || c->failedAttempts < cfg.reconn_max_retry);
    if (!retry) {
        c->phase = Phase::Idle;
        setState(c, PC_ST_INITED);
        if (!wasConnected) postReason(c, PC_EV_CONNECT_FAILED, reason);
        return;
    }
    // Uses the count before this failure is added. With base 2, cap 30 and doubling, the waits are
    // 2, 4, 8, 16 and then 30 seconds.
    const int64_t delay = pomelo::reconnectDelay(cfg.reconn_delay, cfg.reconn_delay_max,
                                                 cfg.reconn_exp_backoff != 0, c->failedAttempts);
    ++c->failedAttempts;
    c->phase = Phase::Backoff;
    // Still CONNECTING during the wait, so new requests are accepted and queued for the next
    // attempt.
    setState(c, PC_ST_CONNECTING);
    uv_timer_start(&c->backoffTimer, [](uv_timer_t* t) { startAttempt(static_cast<pc_client_t*>(t->data)); },
                   static_cast<uint64_t>(delay) * 1000, 0);
}

// Queues the bytes on the current connection. Empty input counts as success, as TLS often has
// nothing to send.
bool writeRaw(pc_client_t* c, std::string data) {
    if (data.empty()) return true;
    auto* w = new WriteReq;
    w->data = std::move(data);
    uv_buf_t buf = uv_buf_init(&w->data[0], static_cast<unsigned>(w->data.size()));
    const int rc = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&c->conn->tcp), &buf, 1,
                            [](uv_write_t* req, int status) {
                                auto* wr = reinterpret_cast<WriteReq*>(req);
                                auto* client = static_cast<pc_client_t*>(req->data);
                                // Worked out before wr is deleted, because req lies inside it. A
                                // write cancelled by closing, or one of an older connection, must
                                // not bring down the present session.
                                const bool current = status < 0 && status != UV_ECANCELED &&
                                                     client->conn &&
                                                     req->handle == reinterpret_cast<uv_stream_t*>(&client->conn->tcp);
                                delete wr;
                                if (current) lost(client, PC_EV_UNEXPECTED_DISCONNECT, uv_strerror(status));
                            });
    // In time even after uv_write, since libuv runs the callback later from the loop and not
    // within that call.
    w->req.data = c;
    if (rc < 0) {
        delete w;
        return false;
    }
    return true;
}

// False when the session had to be dropped.
bool sendPackage(pc_client_t* c, PackageType type, const Bytes& body) {
    Bytes pkg;
    if (!pomelo::encodePackage(type, body, pkg)) return true;  // sizes are checked on acceptance
    // writePlain encrypts into the channel's output and takeCipher fetches it for the socket, so
    // both steps must follow each other.
    if (!c->conn->tls.writePlain(pkg.data(), pkg.size()) || !writeRaw(c, c->conn->tls.takeCipher())) {
        lost(c, PC_EV_UNEXPECTED_DISCONNECT, "write failed");
        return false;
    }
    return true;
}

bool sendRequest(pc_client_t* c, pc_request_s* req) {
    req->id = c->nextId++;
    Message m;
    m.type = MessageType::Request;
    m.id = req->id;
    m.route = req->route;
    m.body = req->msg;
    Bytes body;
    pomelo::encodeMessage(m, body);
    // Recorded before sending: if the write fails, lost() completes this request with the others
    // as reset. The caller must therefore not use req after a false result.
    c->sent[req->id] = req;
    return sendPackage(c, PackageType::Data, body);
}

void onHeartbeatMissed(uv_timer_t* t) {
    lost(static_cast<pc_client_t*>(t->data), PC_EV_UNEXPECTED_DISCONNECT, "heartbeat timeout");
}

// Checks the reply, acknowledges it, and only then opens the session and sends what was waiting.
// Each refusal frees the JSON tree before calling lost().
void onHandshakeReply(pc_client_t* c, const Bytes& body) {
    json_error_t err;
    json_t* root = json_loadb(body.data(), body.size(), 0, &err);
    // Also catches text that does not parse: root is then null, which is no object, and
    // json_decref accepts null.
    if (!json_is_object(root)) {
        json_decref(root);
        lost(c, PC_EV_PROTO_ERROR, "handshake reply is not a JSON object");
        return;
    }
    // A missing or non-integer code reads as 0 and is refused like any other value but 200.
    const json_int_t code = json_integer_value(json_object_get(root, "code"));
    // A borrowed reference into root, as are the values taken from it below; they are gone after
    // json_decref(root).
    json_t* sys = json_object_get(root, "sys");
    if (code != 200) {
        json_decref(root);
        lost(c, PC_EV_CONNECT_ERROR, "handshake refused with code " + std::to_string(code));
        return;
    }
    // Route dictionaries and schema-encoded bodies are never used here; a
    // server that relies on them would be misread, so say so plainly.
    json_t* dict = json_object_get(sys, "dict");
    json_t* protos = json_object_get(sys, "protos");
    if ((json_is_object(dict) && json_object_size(dict) > 0) ||
        (json_is_object(protos) && json_object_size(protos) > 0)) {
        json_decref(root);
        lost(c, PC_EV_PROTO_ERROR, "server asks for route dictionary or protobuf encoding");
        return;
    }
    json_t* hb = json_object_get(sys, "heartbeat");
    // Missing, zero or negative turns heartbeats off. The cap of one day keeps the value within
    // int. With 30, a heartbeat goes out every 30 seconds and 60 seconds of silence end the
    // session.
    c->heartbeatSec = json_is_integer(hb) && json_integer_value(hb) > 0
                          ? static_cast<int>(std::min<json_int_t>(json_integer_value(hb), 86400))
                          : 0;
    json_decref(root);

    // The phase is still Handshake here, so a failed write is reported as a connect error and not
    // as a lost session.
    if (!sendPackage(c, PackageType::HandshakeAck, {})) return;
    uv_timer_stop(&c->connTimer);
    c->phase = Phase::Connected;
    c->failedAttempts = 0;
    setState(c, PC_ST_CONNECTED);
    if (c->heartbeatSec > 0) {
        const uint64_t ms = uint64_t(c->heartbeatSec) * 1000;
        uv_timer_start(&c->heartbeatTimer, [](uv_timer_t* t) {
            auto* cl = static_cast<pc_client_t*>(t->data);
            if (cl->conn) sendPackage(cl, PackageType::Heartbeat, {});
        }, ms, ms);
        uv_timer_start(&c->heartbeatDeadline, onHeartbeatMissed, 2 * ms, 0);
    }
    postEvent(c, PC_EV_CONNECTED);
    // A failing send ends the session and empties the waiting queue through resetAll, so the loop
    // must stop once the attempt number has moved.
    const uint64_t at = c->attempt;
    while (!c->waiting.empty()) {
        pc_request_s* r = c->waiting.front();
        c->waiting.pop_front();
        if (!sendRequest(c, r) || c->attempt != at) return;
    }
}

void onData(pc_client_t* c, const Bytes& body) {
    Message m;
    if (pomelo::decodeMessage(body, m) != pomelo::DecodeError::None) {
        lost(c, PC_EV_PROTO_ERROR, "malformed message");
        return;
    }
    switch (m.type) {
        case MessageType::Response: {
            auto it = c->sent.find(m.id);
            if (it == c->sent.end()) return;  // timed out before the reply came
            pc_request_s* r = it->second;
            // Taken out of the map before completion, so neither the sweep nor a reset can
            // complete it a second time.
            c->sent.erase(it);
            complete(r, PC_RC_OK, std::move(m.body));
            return;
        }
        case MessageType::Push:
            if (m.routeCompressed) {
                lost(c, PC_EV_PROTO_ERROR, "compressed route without a dictionary");
                return;
            }
            postEvent(c, PC_EV_USER_DEFINED_PUSH, std::move(m.route), std::move(m.body), true, true);
            return;
        default:
            return;  // a client has no use for requests or notifies
    }
}

// Unlike lost(), this goes straight to Idle whatever the reconnect settings say: after a kick the
// client stays down until it is told to connect again.
void onKick(pc_client_t* c) {
    dropConn(c);
    c->phase = Phase::Idle;
    setState(c, PC_ST_INITED);
    libLog(PC_LOG_WARN, "kicked by the server");
    postEvent(c, PC_EV_KICKED_BY_SERVER);
    resetAll(c);
}

void onPlain(pc_client_t* c, const std::string& plain) {
    Conn* conn = c->conn;
    // Decrypted chunks need not match package borders. The decoder keeps an incomplete package
    // until more arrives, and one chunk may yield several.
    conn->decoder.feed(plain.data(), plain.size());
    const uint64_t at = c->attempt;
    Package pkg;
    for (;;) {
        const auto res = conn->decoder.next(pkg);
        if (res == pomelo::PackageDecoder::Result::NeedMore) return;
        if (res == pomelo::PackageDecoder::Result::BadType) {
            lost(c, PC_EV_PROTO_ERROR, "unknown package type");
            return;
        }
        // Any package counts as a sign of life, not just heartbeats, and moves the deadline two
        // intervals ahead.
        if (c->phase == Phase::Connected && c->heartbeatSec > 0) {
            uv_timer_start(&c->heartbeatDeadline, onHeartbeatMissed, uint64_t(c->heartbeatSec) * 2000, 0);
        }
        switch (pkg.type) {
            case PackageType::Handshake:
                // A handshake reply in any other phase is ignored, so a repeated one cannot
                // restart the session.
                if (c->phase == Phase::Handshake) onHandshakeReply(c, pkg.body);
                break;
            case PackageType::Heartbeat:
                break;
            case PackageType::Data:
                if (c->phase == Phase::Connected) {
                    onData(c, pkg.body);
                } else {
                    lost(c, PC_EV_PROTO_ERROR, "data before the handshake");
                }
                break;
            case PackageType::Kick:
                onKick(c);
                return;
            case PackageType::HandshakeAck:
                break;
        }
        if (c->attempt != at) return;  // the session ended inside the handler
    }
}

void startTls(pc_client_t* c);

void onRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
    auto* conn = static_cast<Conn*>(s->data);
    pc_client_t* c = conn->client;
    // The connection was dropped or replaced; its late data must not reach the new one.
    if (c->conn != conn) return;
    if (n < 0) {
        lost(c, PC_EV_UNEXPECTED_DISCONNECT, n == UV_EOF ? "closed by the server" : uv_strerror(static_cast<int>(n)));
        return;
    }
    if (n == 0) return;
    conn->tls.feedCipher(buf->base, static_cast<size_t>(n));
    if (c->phase == Phase::Tls) {
        const auto st = conn->tls.handshake();
        // Sent before the result is judged, so output produced by a failing handshake is queued
        // too.
        if (!writeRaw(c, conn->tls.takeCipher())) {
            lost(c, PC_EV_CONNECT_ERROR, "write failed");
            return;
        }
        if (st == pomelo::TlsChannel::Status::WantMore) return;
        if (st != pomelo::TlsChannel::Status::Ok) {
            lost(c, PC_EV_CONNECT_ERROR, conn->tls.error());
            return;
        }
        c->phase = Phase::Handshake;
        // The user part is pasted in as raw JSON, which works because pc_client_connect has
        // accepted it only as a valid object. Without one an empty object is sent.
        std::string hs = std::string("{\"sys\":") + kHandshakeSys + ",\"user\":" +
                         (c->loopHandshakeUser.empty() ? "{}" : c->loopHandshakeUser) + "}";
        if (!sendPackage(c, PackageType::Handshake, hs)) return;
    }
    std::string plain;
    // No return after a finished TLS handshake: the same read may already hold application data.
    // The status is acted on last, so packages that came just before a close are still handled.
    const auto st = conn->tls.readPlain(plain);
    const uint64_t at = c->attempt;
    if (!plain.empty()) onPlain(c, plain);
    if (c->attempt != at) return;
    // Reading can itself make TLS produce output, which has to be sent even when there was no
    // plain text.
    if (!writeRaw(c, conn->tls.takeCipher())) {
        lost(c, PC_EV_UNEXPECTED_DISCONNECT, "write failed");
        return;
    }
    if (st == pomelo::TlsChannel::Status::Closed) {
        lost(c, PC_EV_UNEXPECTED_DISCONNECT, "closed by the server");
    } else if (st == pomelo::TlsChannel::Status::Failed) {
        lost(c, PC_EV_UNEXPECTED_DISCONNECT, conn->tls.error());
    }
}

void startTls(pc_client_t* c) {
    Conn* conn = c->conn;
    if (!conn->tls.start(c->loopHost, c->caFile)) {
        lost(c, PC_EV_CONNECT_ERROR, conn->tls.error());
        return;
    }
    c->phase = Phase::Tls;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&conn->tcp),
                  [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                      auto* cl = static_cast<Conn*>(h->data)->client;
                      *buf = uv_buf_init(cl->readBuf.get(), kReadBufferSize);
                  },
                  onRead);
    // Nothing has come from the server yet, so this call just produces the opening bytes; onRead
    // carries the handshake on and judges its result.
    conn->tls.handshake();
    if (!writeRaw(c, conn->tls.takeCipher())) lost(c, PC_EV_CONNECT_ERROR, "write failed");
}

void connectNext(pc_client_t* c, const std::string& lastError) {
    // Each call uses up one address, so the chain of retries ends here with the last error. With
    // addresses A and B, a refusal by A leads to B, and only B's failure ends the attempt.
    if (c->addrIndex >= c->addrs.size()) {
        lost(c, PC_EV_CONNECT_ERROR, "cannot connect: " + lastError);
        return;
    }
    const sockaddr_storage& addr = c->addrs[c->addrIndex++];
    auto* conn = new Conn;
    conn->client = c;
    uv_tcp_init(&c->loop, &conn->tcp);
    conn->tcp.data = conn;
    uv_tcp_nodelay(&conn->tcp, 1);
    c->conn = conn;
    c->phase = Phase::TcpConnecting;
    conn->connectReq.data = conn;
    const int rc = uv_tcp_connect(&conn->connectReq, &conn->tcp, reinterpret_cast<const sockaddr*>(&addr),
                                  [](uv_connect_t* r, int st) {
        auto* cn = static_cast<Conn*>(r->data);
        pc_client_t* cl = cn->client;
        // Closing the handle also triggers this callback, with a cancelled status. cn is still
        // valid, as libuv runs the close callback later.
        if (cl->conn != cn) return;
        if (st < 0) {
            // The next address of the host, if any, within the same attempt.
            cl->conn = nullptr;
            uv_close(reinterpret_cast<uv_handle_t*>(&cn->tcp), onConnClosed);
            connectNext(cl, uv_strerror(st));
            return;
        }
        startTls(cl);
    });
    // The connect callback does not run after an immediate error, so the same step to the next
    // address is made here.
    if (rc < 0) {
        c->conn = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(&conn->tcp), onConnClosed);
        connectNext(c, uv_strerror(rc));
    }
}

void onResolved(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
    auto* rr = reinterpret_cast<ResolveReq*>(req);
    pc_client_t* c = rr->client;
    // Both checks are needed before touching the client's address list: the attempt may have timed
    // out or been ended while the lookup ran.
    const bool current = rr->attempt == c->attempt && c->phase == Phase::Resolving;
    delete rr;
    if (!current) {
        uv_freeaddrinfo(res);
        return;
    }
    if (status < 0 || !res) {
        uv_freeaddrinfo(res);
        lost(c, PC_EV_CONNECT_ERROR, std::string("cannot resolve host: ") + uv_strerror(status));
        return;
    }
    c->addrs.clear();
    c->addrIndex = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        // Copied out because the list is freed below, while the addresses are needed across later
        // callbacks.
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        c->addrs.push_back(ss);
    }
    uv_freeaddrinfo(res);
    connectNext(c, "no address");
}

void startAttempt(pc_client_t* c) {
    ++c->attempt;
    c->phase = Phase::Resolving;
    setState(c, PC_ST_CONNECTING);
    // One limit for the whole attempt: lookup, TCP over however many addresses, TLS and handshake.
    // It is stopped on success or by dropConn; 0 or less sets no limit.
    if (c->config.conn_timeout > 0) {
        uv_timer_start(&c->connTimer, [](uv_timer_t* t) {
            lost(static_cast<pc_client_t*>(t->data), PC_EV_CONNECT_ERROR, "connection timed out");
        }, uint64_t(c->config.conn_timeout) * 1000, 0);
    }
    auto* rr = new ResolveReq;
    rr->client = c;
    rr->attempt = c->attempt;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Passed to the lookup as the service, so the resulting addresses already carry the port.
    const std::string port = std::to_string(c->loopPort);
    const int rc = uv_getaddrinfo(&c->loop, &rr->req, onResolved, c->loopHost.c_str(), port.c_str(), &hints);
    if (rc < 0) {
        // No callback follows an immediate error, so the request is freed here. On success
        // onResolved does it.
        delete rr;
        lost(c, PC_EV_CONNECT_ERROR, std::string("cannot resolve host: ") + uv_strerror(rc));
    }
}

// The session ends because this side asked for it.
void endSession(pc_client_t* c, bool announce) {
    // Taken before the phase is overwritten: a client that was already idle gets no disconnect
    // event.
    const bool active = c->phase != Phase::Idle;
    dropConn(c);
    // dropConn leaves this timer running; it would start a new attempt after the disconnect.
    uv_timer_stop(&c->backoffTimer);
    c->phase = Phase::Idle;
    setState(c, PC_ST_INITED);
    if (active && announce) postEvent(c, PC_EV_DISCONNECT);
    resetAll(c);
}

void sweepTimeouts(uv_timer_t* t) {
    auto* c = static_cast<pc_client_t*>(t->data);
    const uint64_t now = nowMs();
    for (auto it = c->waiting.begin(); it != c->waiting.end();) {
        if ((*it)->deadline && (*it)->deadline <= now) {
            // The dispatcher may delete the request right after this, yet erasing is fine because
            // the queue holds just the pointer. The same goes for the map below.
            complete(*it, PC_RC_TIMEOUT);
            it = c->waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = c->sent.begin(); it != c->sent.end();) {
        if (it->second->deadline && it->second->deadline <= now) {
            complete(it->second, PC_RC_TIMEOUT);
            it = c->sent.erase(it);
        } else {
            ++it;
        }
    }
}

// Carries out what the API functions left under the mutex: first ending, then connecting, then the
// new requests. That order lets requests made right after a connect find the attempt under way.
void onWake(uv_async_t* a) {
    auto* c = static_cast<pc_client_t*>(a->data);
    std::deque<pc_request_s*> fresh;
    bool connect, disconnect, stop;
    {
        // Takes the whole hand-over in one hold and then releases the mutex, so the work below
        // does not block API callers.
        std::lock_guard<std::mutex> lock(c->mutex);
        fresh.swap(c->inbox);
        connect = c->wantConnect;
        disconnect = c->wantDisconnect;
        stop = c->wantStop;
        c->wantConnect = c->wantDisconnect = false;
        if (connect) {
            c->loopHost = c->host;
            c->loopPort = c->port;
            c->loopHandshakeUser = c->handshakeUser;
        }
    }
    if (disconnect || stop) endSession(c, !stop);
    // A disconnect taken in the same wake wins, so no attempt starts for a connect that was
    // already called off.
    if (connect && !disconnect && !stop && c->phase == Phase::Idle) {
        c->failedAttempts = 0;
        startAttempt(c);
    }
    for (pc_request_s* r : fresh) {
        // Idle means no attempt is under way, for instance because it failed between acceptance
        // and this wake; waiting would then have no end.
        if (stop || c->phase == Phase::Idle) {
            complete(r, PC_RC_RESET);
        } else {
            c->waiting.push_back(r);
        }
    }
    if (c->phase == Phase::Connected) {
        const uint64_t at = c->attempt;
        // New requests go through the queue as well, so they leave in the order they were
        // accepted. A failed send moves the attempt number and stops the loop.
        while (!c->waiting.empty() && c->attempt == at) {
            pc_request_s* r = c->waiting.front();
            c->waiting.pop_front();
            sendRequest(c, r);
        }
    }
    if (stop) {
        uv_walk(&c->loop, [](uv_handle_t* h, void*) {
            // With its handles closed, uv_run can return and cleanup's join ends. Closing a handle
            // twice is an error in libuv, hence the check.
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        }, nullptr);
    }
}

void loopMain(pc_client_t* c) {
    // Returns once no handle or request is active; a host lookup still running delays that until
    // it has finished.
    uv_run(&c->loop, UV_RUN_DEFAULT);
    uv_loop_close(&c->loop);
}

}  // namespace

extern "C" {

void pc_lib_init(void (*pc_log)(int level, const char* fmt, ...), void* (*)(size_t), void (*)(void*),
                 const char*) {
    // Must be set before a client starts, since libLog reads the pointer from the loop thread
    // without a lock. The other arguments are ignored.
    gLogFn = pc_log;
}

void pc_lib_set_default_log_level(int level) { gLogLevel.store(level); }

// The caller provides the memory, so it needs the size of a type it cannot see.
size_t pc_client_size(void) { return sizeof(pc_client_t); }

int pc_client_init(pc_client_t* client, void* ex_data, const pc_client_config_t* config) {
    if (!client || !config) return PC_RC_INVALID_ARG;
    if (config->enable_polling || config->transport_name != PC_TR_NAME_UV_TLS) return PC_RC_INVALID_ARG;
    // Built in the caller's memory; pc_client_cleanup runs the destructor but leaves freeing that
    // memory to the caller.
    auto* c = new (client) pc_client_t;
    c->exData = ex_data;
    c->config = *config;
    // An own copy, so the caller's string need not outlive this call.
    c->caFile = config->ca_file ? config->ca_file : "";
    c->config.ca_file = nullptr;
    c->readBuf.reset(new char[kReadBufferSize]);
    uv_loop_init(&c->loop);
    uv_async_init(&c->loop, &c->wake, onWake);
    c->wake.data = c;
    for (uv_timer_t* t : {&c->connTimer, &c->backoffTimer, &c->heartbeatTimer, &c->heartbeatDeadline,
                          &c->sweepTimer}) {
        uv_timer_init(&c->loop, t);
        t->data = c;
    }
    uv_timer_start(&c->sweepTimer, sweepTimeouts, kRequestSweepMs, kRequestSweepMs);
    c->dispatcher.reset(new pomelo::Dispatcher);
    c->state.store(PC_ST_INITED);
    // Started last: until then this thread alone touches the loop, timers and dispatcher, so no
    // locking is needed above.
    c->loopThread = std::thread(loopMain, c);
    return PC_RC_OK;
}

int pc_client_add_ev_handler(pc_client_t* client, pc_event_cb_t cb, void* ex_data,
                             pc_ex_data_destructor_t destructor) {
    if (!client || !cb || client->state.load() == PC_ST_NOT_INITED) return PC_EV_INVALID_HANDLER_ID;
    std::lock_guard<std::mutex> lock(client->mutex);
    const int id = client->nextHandlerId++;
    client->handlers.push_back(Handler{id, cb, ex_data, destructor});
    return id;
}

int pc_client_connect(pc_client_t* client, const char* host, int port, const char* handshake_opts) {
    if (!client || !host || !*host || port <= 0 || port > 65535) return PC_RC_INVALID_ARG;
    // Checked on the caller's thread so that bad text is refused at once; it is later placed
    // unparsed into the handshake.
    if (handshake_opts) {
        json_error_t err;
        json_t* opts = json_loads(handshake_opts, 0, &err);
        const bool ok = json_is_object(opts);
        json_decref(opts);
        if (!ok) return PC_RC_INVALID_JSON;
    }
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        const int st = client->state.load();
        // wantConnect covers a connect the loop has not yet picked up, so a second one cannot
        // replace its host and port.
        if (st != PC_ST_INITED || client->wantConnect || client->wantStop) return PC_RC_INVALID_STATE;
        client->host = host;
        client->port = port;
        client->handshakeUser = handshake_opts ? handshake_opts : "";
        client->wantConnect = true;
        // Requests are taken from this moment on.
        client->state.store(PC_ST_CONNECTING);
        uv_async_send(&client->wake);
    }
    return PC_RC_OK;
}

int pc_client_disconnect(pc_client_t* client) {
    if (!client) return PC_RC_INVALID_ARG;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        const int st = client->state.load();
        // CONNECTING includes the wait between attempts, so this also stops the reconnecting. The
        // loop thread sets the state back to INITED when it has ended the session.
        if (st != PC_ST_CONNECTING && st != PC_ST_CONNECTED) return PC_RC_INVALID_STATE;
        client->wantDisconnect = true;
        client->state.store(PC_ST_DISCONNECTING);
        uv_async_send(&client->wake);
    }
    return PC_RC_OK;
}

int pc_client_state(const pc_client_t* client) {
    return client ? client->state.load() : PC_ST_NOT_INITED;
}

int pc_request_with_timeout(pc_client_t* client, const char* route, const char* msg, void* ex_data,
                            int timeout, pc_request_cb_t cb) {
    if (!client || !route || !*route || !msg || !cb) return PC_RC_INVALID_ARG;
    const size_t routeLen = std::strlen(route);
    const size_t msgLen = std::strlen(msg);
    // flag, the longest id, route length byte and route, body
    if (routeLen > pomelo::kMaxRouteLength || 1 + 10 + 1 + routeLen + msgLen > pomelo::kMaxPackageBody) {
        return PC_RC_INVALID_ARG;
    }
    auto* req = new pc_request_s;
    req->client = client;
    req->route.assign(route, routeLen);
    req->msg.assign(msg, msgLen);
    req->exData = ex_data;
    req->cb = cb;
    // Counted from acceptance, so time spent waiting for a connection uses it up too. A timeout of
    // 5 accepted at 10000 ms gives 15000; 0 or less gives no deadline.
    req->deadline = timeout > 0 ? nowMs() + uint64_t(timeout) * 1000 : 0;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        const int st = client->state.load();
        // Checked and queued under one lock, so nothing enters the inbox after a stop was asked
        // for. When refused, the callback is not called.
        if ((st != PC_ST_CONNECTING && st != PC_ST_CONNECTED) || client->wantStop) {
            delete req;
            return PC_RC_INVALID_STATE;
        }
        client->inbox.push_back(req);
        uv_async_send(&client->wake);
    }
    return PC_RC_OK;
}

// The request is deleted as soon as its callback returns, so the pointer must not be kept beyond
// that.
void* pc_request_ex_data(const pc_request_t* req) { return req ? req->exData : nullptr; }

int pc_client_cleanup(pc_client_t* client) {
    if (!client) return PC_RC_INVALID_ARG;
    // A callback cannot clean up its own client: the dispatcher thread would have to wait for
    // itself.
    if (client->dispatcher && client->dispatcher->onThread()) return PC_RC_INVALID_THREAD;
    if (client->state.load() == PC_ST_NOT_INITED) return PC_RC_INVALID_STATE;
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        // Wakes are sent under the mutex, so none can reach the loop's wake
        // handle after the loop has seen the stop and closed it.
        client->wantStop = true;
        uv_async_send(&client->wake);
    }
    // The loop thread ends first because it still posts resets while stopping; the dispatcher must
    // be there to take them.
    client->loopThread.join();
    client->dispatcher->stop();
    // Comes after both stops, since queued callbacks may still use exData until then.
    for (const Handler& h : client->handlers) {
        if (h.destructor) h.destructor(h.exData);
    }
    client->state.store(PC_ST_NOT_INITED);
    client->~pc_client_t();
    return PC_RC_OK;
}

}  // extern "C"
