/*
 * Runs a TLS client session through two memory BIOs instead of a socket. start must succeed first,
 * as it creates the session and BIOs that the other calls use. Received bytes enter through
 * feedCipher and are processed by handshake, then by readPlain. Whatever OpenSSL wants to send,
 * handshake records included, collects in _out until takeCipher removes it. Failing steps leave
 * their reason in _error.
 */
#include "platform/pomelo/TlsChannel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace pomelo {

namespace {

bool isIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsChannel::~TlsChannel() {
    // Also frees both BIOs once SSL_set_bio has handed them over, so they are not freed here
    // separately.
    if (_ssl) SSL_free(_ssl);
    if (_ctx) SSL_CTX_free(_ctx);
}

void TlsChannel::setError(const char* what) {
    _error = what;
    unsigned long e;
    // Empties OpenSSL's per-thread error queue, joining each entry to the text, so no old entry is
    // left for a later call.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        _error += ": ";
        _error += buf;
    }
}

bool TlsChannel::start(const std::string& host, const std::string& caFile) {
    ERR_clear_error();
    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx) {
        setError("SSL_CTX_new");
        return false;
    }
    SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
    // Failure here is not fatal: caFile may still supply roots, and without any, verification
    // rejects the peer.
    if (SSL_CTX_set_default_verify_paths(_ctx) != 1) ERR_clear_error();
    struct stat st;
    if (!caFile.empty() && stat(caFile.c_str(), &st) == 0) {
        if (SSL_CTX_load_verify_locations(_ctx, caFile.c_str(), nullptr) != 1) {
            // Only the system's roots remain; a server signed by this file
            // then fails verification, which names the cause.
            ERR_clear_error();
        }
    }
    _ssl = SSL_new(_ctx);
    if (!_ssl) {
        setError("SSL_new");
        return false;
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(_ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries only DNS names. A name needs both the host check and SNI.
    if (isIpLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            setError("bad address");
            return false;
        }
    } else {
        if (SSL_set1_host(_ssl, host.c_str()) != 1 ||
            SSL_set_tlsext_host_name(_ssl, host.c_str()) != 1) {
            setError("bad host name");
            return false;
        }
    }
    _in = BIO_new(BIO_s_mem());
    _out = BIO_new(BIO_s_mem());
    if (!_in || !_out) {
        // The session does not own the BIOs yet, so whichever one was created must be freed here.
        if (_in) BIO_free(_in);
        if (_out) BIO_free(_out);
        _in = _out = nullptr;
        setError("BIO_new");
        return false;
    }
    SSL_set_bio(_ssl, _in, _out);
    SSL_set_connect_state(_ssl);
    return true;
}

TlsChannel::Status TlsChannel::handshake() {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make a plain
    // wait look like a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(_ssl);
    if (rc == 1) return Status::Ok;
    const int err = SSL_get_error(_ssl, rc);
    // An empty _in reads as retry, not end of stream, so this is the normal result between
    // flights. takeCipher may now hold bytes the peer is waiting for.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Status::WantMore;
    // A rejected certificate gets its own text, which says more than the generic handshake error.
    const long verify = SSL_get_verify_result(_ssl);
    if (verify != X509_V_OK) {
        _error = std::string("certificate verification failed: ") +
                 X509_verify_cert_error_string(verify);
        ERR_clear_error();
    } else {
        setError("TLS handshake failed");
    }
    return Status::Failed;
}

void TlsChannel::feedCipher(const char* data, size_t n) {
    BIO_write(_in, data, static_cast<int>(n));
}

TlsChannel::Status TlsChannel::readPlain(std::string& out) {
    char buf[16384];
    // One feed can hold several records, so reading goes on until OpenSSL asks for more input.
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(_ssl, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        const int err = SSL_get_error(_ssl, n);
        // Ok also covers the case where no full record has arrived and nothing was appended.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Status::Ok;
        // Bytes read before the peer's close notice are already in out.
        if (err == SSL_ERROR_ZERO_RETURN) return Status::Closed;
        setError("TLS read failed");
        return Status::Failed;
    }
}

bool TlsChannel::writePlain(const char* data, size_t n) {
    ERR_clear_error();
    // Memory BIOs grow as needed, so a write is taken whole or fails.
    const int rc = SSL_write(_ssl, data, static_cast<int>(n));
    if (rc == static_cast<int>(n)) return true;
    setError("TLS write failed");
    return false;
}

std::string TlsChannel::takeCipher() {
    std::string out;
    const size_t pending = BIO_ctrl_pending(_out);
    if (pending == 0) return out;
    out.resize(pending);
    const int n = BIO_read(_out, &out[0], static_cast<int>(pending));
    // Trims to what was really read, and to empty if the read fails.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace pomelo
