/*
 * Runs the login and the file requests over the Pomelo library. connect stores the login callback
 * and opens the connection; the connected event makes onConnected send the login, and
 * onAuthenticated raises pomeloConnected and runs the callback once the server accepts it. File
 * requests go a separate way: each hands the library a heap RequestContext, which
 * onFileHandlerReply uses to deliver the answer and then frees. Requests do not look at
 * pomeloConnected, so their callers decide when the session is usable.
 */
#include "link/PomeloClient.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/Log.h"
#include "store/FileInfo.h"
#include "store/ServerJson.h"

namespace {

constexpr const char* kLoginRoute = "sconnector.entryHandler.connect";
constexpr int kLoginVersion = 14;

// Clears the error text first, because a null text returns before the loader could fill it and the
// caller may still log it.
json_t* parseAny(const char* text, json_error_t& err) {
    err.text[0] = '\0';
    if (!text) return nullptr;
    return loadServerJson(text, std::strlen(text), err);
}

json_t* parseAny(const char* text) {
    json_error_t err;
    return parseAny(text, err);
}

}  // namespace

PomeloClient::PomeloClient(SyncController* owner, const char* host) : _owner(owner) {
    pc_lib_init(nullptr, nullptr, nullptr, nullptr);
    pc_lib_set_default_log_level(PC_LOG_DISABLE);

    // The system's roots, plus the deployment's own authority when the data
    // directory holds one.
    const std::string caFile = dataDir.empty() ? std::string() : joinPath(dataDir, "cacert.pem");

    pc_client_config_t config{};
    config.conn_timeout = 30;
    config.enable_reconn = 1;
    config.reconn_max_retry = -1;
    config.reconn_delay = 2;
    config.reconn_delay_max = 30;
    config.reconn_exp_backoff = 1;
    // With polling off the library delivers events and replies on its own thread; with it on,
    // nothing would arrive until someone called pc_client_poll.
    config.enable_polling = 0;
    config.local_storage_cb = nullptr;
    config.ls_ex_data = nullptr;
    config.transport_name = PC_TR_NAME_UV_TLS;
    config.ca_file = caFile.c_str();

    // The client type is opaque, so its size comes from the library. If allocation or
    // initialisation fails, _client stays null and later calls fail at once instead of crashing:
    // connect logs an invalid state and requests complete with null.
    _client = static_cast<pc_client_t*>(std::malloc(pc_client_size()));
    if (_client && pc_client_init(_client, nullptr, &config) != PC_RC_OK) {
        std::free(_client);
        _client = nullptr;
    }
    if (_client) _handlerId = pc_client_add_ev_handler(_client, &PomeloClient::onEvent, this, nullptr);
    _timeout = kRequestTimeout;
    // The array starts zeroed and its last byte is never written, so the name stays terminated; a
    // host longer than 255 characters is cut.
    std::strncpy(_host, host ? host : "", sizeof _host - 1);
    _port = kPort;
}

// Does not end the library's session. The library holds this pointer as event data, so the object
// must live until shutdown has run or the process ends.
PomeloClient::~PomeloClient() = default;

// Cleans up before freeing, since the library's threads use this memory. A second call finds null
// and does nothing.
void PomeloClient::shutdown() {
    if (!_client) return;
    pc_client_cleanup(_client);
    std::free(_client);
    _client = nullptr;
}

void PomeloClient::connect(std::function<void()> callback) {
    // Stored before connecting, because the login may finish on the library's thread before this
    // function returns. It is kept afterwards and runs again after each later successful login.
    _onLogin = std::move(callback);
    logOut("begin connecting %s:%d...\n", _host, _port);
    const int rc = _client ? pc_client_connect(_client, _host, _port, nullptr) : PC_RC_INVALID_STATE;
    if (rc != PC_RC_OK) logOut("pc_client_connect error CODE:%d...\n", rc);
}

void PomeloClient::onEvent(pc_client_t* client, int ev, void* exData, const char* arg1, const char* arg2) {
    auto* self = static_cast<PomeloClient*>(exData);
    switch (ev) {
        case PC_EV_USER_DEFINED_PUSH: {
            json_t* msg = parseAny(arg2);
            if (arg1 && std::strcmp(arg1, "onMessage") == 0) logOut("PUSH MESSAGE FROM THE SERVER SIDE...\n");
            // json_decref accepts null, so a push without a readable body needs no check.
            json_decref(msg);
            break;
        }
        case PC_EV_CONNECTED:
            // A connection alone does not raise pomeloConnected; that waits for the login reply.
            self->onConnected();
            break;
        case PC_EV_DISCONNECT:
        case PC_EV_UNEXPECTED_DISCONNECT:
            logOut("disconnected...\n");
            pomeloConnected = false;
            break;
        case PC_EV_KICKED_BY_SERVER:
            logOut("CLIENT IS KICKED: %d.\n", pc_client_state(client));
            logOut("disconnected...\n");
            pomeloConnected = false;
            break;
        default:
            break;
    }
}

void PomeloClient::onConnected() {
    logOut("tcp connection is established...\n");
    // The session id sent is the stored one plus the time in seconds, such as "abc-1700000000" for
    // "abc".
    const std::string sid = sessionId + "-" + toDecimalString(static_cast<int64_t>(std::time(nullptr)));
    json_t* msg = json_object();
    json_object_set_new(msg, "sid", json_string(sid.c_str()));
    json_object_set_new(msg, "userId", json_string(toDecimalString(_userId).c_str()));
    json_object_set_new(msg, "version", json_integer(kLoginVersion));
    json_object_set_new(msg, "hostname", json_string(hostname.c_str()));
    char* text = json_dumps(msg, JSON_COMPACT);
    logOut("connectRoute:%s\n", kLoginRoute);
    // The login needs no context of its own, so the object itself travels as the request's data.
    if (text) pc_request_with_timeout(_client, kLoginRoute, text, this, _timeout, &PomeloClient::onAuthenticated);
    json_decref(msg);
    std::free(text);
}

void PomeloClient::onAuthenticated(const pc_request_t* req, int rc, const char* resp) {
    logOut("onAuthenticated...\n");
    auto* self = static_cast<PomeloClient*>(pc_request_ex_data(req));
    logOut("status: %d\n", rc);
    if (rc == PC_RC_ERROR) {
        logOut("Fail to send request to server.\n");
        return;
    }
    if (rc != PC_RC_OK) return;
    json_t* reply = parseAny(resp);
    if (!reply) return;
    json_t* code = json_object_get(reply, "resultCode");
    // A missing or non-integer code counts as -1, so only the integer 0 logs in; a reply with "0"
    // as a string does not.
    const json_int_t resultCode = json_is_integer(code) ? json_integer_value(code) : -1;
    if (resultCode == 0) {
        // The flag goes up before the engines are woken, so a task thread
        // that wakes finds the session usable instead of sleeping on.
        pomeloConnected = true;
        if (self->_onLogin) self->_onLogin();
    }
    json_decref(reply);
}

void PomeloClient::request_fileHandler(const char* route, json_t* msg, std::function<void(json_t*)> completion) {
    if (!_client) {
        completion(nullptr);
        return;
    }
    // The completion is copied, not moved, because the failure path below still has to call it.
    auto* ctx = new RequestContext{completion, route};
    char* text = json_dumps(msg, JSON_COMPACT | JSON_ENCODE_ANY);
    logOut("request_fileHandler %s with %s\n", route, text ? text : "");
    // A message that cannot be serialised takes the same path as a request the library refuses.
    const int rc = text ? pc_request_with_timeout(_client, route, text, ctx, _timeout, &PomeloClient::onFileHandlerReply)
                        : PC_RC_INVALID_JSON;
    std::free(text);
    if (rc != PC_RC_OK) {
        // A refused request gets no reply callback, so the context is freed here; an accepted one
        // is freed by onFileHandlerReply.
        delete ctx;
        completion(nullptr);
    }
}

void PomeloClient::onFileHandlerReply(const pc_request_t* req, int rc, const char* resp) {
    json_error_t err;
    json_t* reply = parseAny(resp, err);
    auto* ctx = static_cast<RequestContext*>(pc_request_ex_data(req));
    if (rc == PC_RC_OK && resp && !reply) logOut("%s cannot be read: %s\n", ctx->route, err.text);
    if (rc == PC_RC_OK) {
        ctx->completion(reply);
    } else {
        // A failed request, a time-out included, looks to the completion like a server reply whose
        // resultCode is the library's code. Null therefore means that the request was never sent
        // or that a successful reply could not be read.
        json_t* failure = json_pack("{s:i}", "resultCode", rc);
        ctx->completion(failure);
        json_decref(failure);
    }
    json_decref(reply);
    delete ctx;
}
