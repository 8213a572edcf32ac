#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace pomelo {

// One TLS client session over memory buffers: cipher text goes in and out as
// bytes, so the socket side (libuv) stays separate from OpenSSL. The peer's
// chain is verified against the system's roots plus an optional PEM file, and
// its certificate must name the host (an IP literal is matched as an address).
class TlsChannel {
public:
    enum class Status { Ok, WantMore, Closed, Failed };

    TlsChannel() = default;
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // caFile may be empty or name a missing file: only the system's roots then.
    bool start(const std::string& host, const std::string& caFile);

    // Drives the handshake with what has arrived; Ok once it is complete.
    Status handshake();
    void feedCipher(const char* data, size_t n);
    // Appends every plain byte available; Closed when the peer ended the session.
    Status readPlain(std::string& out);
    bool writePlain(const char* data, size_t n);
    // Cipher bytes waiting to be sent.
    std::string takeCipher();

    // Why the last step failed, for logs and events.
    const std::string& error() const { return _error; }

private:
    void setError(const char* what);

    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    BIO* _in = nullptr;   // owned by _ssl
    BIO* _out = nullptr;  // owned by _ssl
    std::string _error;
};

}  // namespace pomelo
