#pragma once

// Pomelo client library: one client object per server session, speaking the
// Pomelo wire protocol over TLS. Each client runs its socket I/O, heartbeats
// and time-outs on a libuv loop thread of its own, and delivers events and
// request replies in order on a second thread of its own (the dispatcher), so
// a callback that takes long never stalls the connection. Every function here
// may be called from any thread, callbacks included, and none blocks on the
// network.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
#define PC_RC_OK 0
#define PC_RC_ERROR (-1)
#define PC_RC_TIMEOUT (-2)
#define PC_RC_INVALID_JSON (-3)
#define PC_RC_INVALID_ARG (-4)
#define PC_RC_INVALID_THREAD (-6)
#define PC_RC_INVALID_STATE (-9)
#define PC_RC_RESET (-11)

// Client states.
#define PC_ST_NOT_INITED 0
#define PC_ST_INITED 1
#define PC_ST_CONNECTING 2
#define PC_ST_CONNECTED 3
#define PC_ST_DISCONNECTING 4

// Events handed to the event handlers, with their two texts.
#define PC_EV_USER_DEFINED_PUSH 0      // arg1 route, arg2 message body
#define PC_EV_CONNECTED 1
#define PC_EV_CONNECT_ERROR 2          // arg1 reason; a reconnection follows when enabled
#define PC_EV_CONNECT_FAILED 3         // arg1 reason; no further attempt
#define PC_EV_DISCONNECT 4             // after pc_client_disconnect
#define PC_EV_KICKED_BY_SERVER 5       // never followed by a reconnection
#define PC_EV_UNEXPECTED_DISCONNECT 6  // arg1 reason; a reconnection follows when enabled
#define PC_EV_PROTO_ERROR 7            // arg1 reason; handled as an unexpected disconnection
#define PC_EV_COUNT 8

// Log levels of pc_lib_set_default_log_level.
#define PC_LOG_DEBUG 0
#define PC_LOG_INFO 1
#define PC_LOG_WARN 2
#define PC_LOG_ERROR 3
#define PC_LOG_DISABLE 4

#define PC_TR_NAME_UV_TLS 1

#define PC_EV_INVALID_HANDLER_ID (-1)

typedef struct pc_client_s pc_client_t;
typedef struct pc_request_s pc_request_t;

typedef void (*pc_event_cb_t)(pc_client_t* client, int ev_type, void* ex_data,
                              const char* arg1, const char* arg2);
typedef void (*pc_request_cb_t)(const pc_request_t* req, int rc, const char* resp);
typedef void (*pc_ex_data_destructor_t)(void* ex_data);
typedef int (*pc_local_storage_cb_t)(int op, char* data, size_t* len, void* ex_data);

typedef struct {
    int conn_timeout;        // seconds for TCP connect, TLS and handshake together
    int enable_reconn;
    int reconn_max_retry;    // -1: without limit
    int reconn_delay;        // seconds before the first retry
    int reconn_delay_max;    // seconds, the cap of the back-off
    int reconn_exp_backoff;  // the delay doubles after each failed attempt
    int enable_polling;      // must be 0: callbacks run on the client's own thread
    pc_local_storage_cb_t local_storage_cb;  // unused: no route dictionary or schema is kept
    void* ls_ex_data;
    int transport_name;      // PC_TR_NAME_UV_TLS
    // PEM file of extra trusted roots, read at every connection attempt when
    // it exists; the system's roots are always trusted. NULL: none.
    const char* ca_file;
} pc_client_config_t;

// Ready for clients. The four arguments may be NULL: the library then logs to
// standard error, allocates with malloc and names no platform.
void pc_lib_init(void (*pc_log)(int level, const char* fmt, ...),
                 void* (*pc_alloc)(size_t), void (*pc_free)(void*), const char* platform);
void pc_lib_set_default_log_level(int level);

// The caller allocates a client object of this many bytes.
size_t pc_client_size(void);
int pc_client_init(pc_client_t* client, void* ex_data, const pc_client_config_t* config);

// Returns a handler id, or PC_EV_INVALID_HANDLER_ID.
int pc_client_add_ev_handler(pc_client_t* client, pc_event_cb_t cb, void* ex_data,
                             pc_ex_data_destructor_t destructor);

// Starts connecting; the outcome arrives as events. handshake_opts is a JSON
// object text for the "user" member of the handshake, or NULL.
int pc_client_connect(pc_client_t* client, const char* host, int port, const char* handshake_opts);
int pc_client_disconnect(pc_client_t* client);
int pc_client_state(const pc_client_t* client);

// Takes the request while the client is connecting or connected (and while
// it waits to reconnect) and then calls cb exactly once on the dispatcher
// thread: the reply text with PC_RC_OK, PC_RC_TIMEOUT after timeout seconds,
// or PC_RC_RESET when the connection is lost first. Any other state, or a
// route longer than 255 bytes, is refused with a non-zero result and cb is
// never called.
int pc_request_with_timeout(pc_client_t* client, const char* route, const char* msg,
                            void* ex_data, int timeout, pc_request_cb_t cb);
void* pc_request_ex_data(const pc_request_t* req);

// Stops the client's threads after completing every outstanding request with
// PC_RC_RESET. Not callable from the client's own callbacks.
int pc_client_cleanup(pc_client_t* client);

#ifdef __cplusplus
}
#endif
