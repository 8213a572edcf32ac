/*
 * Runs a TLS pomelo server on its own thread and makes the certificates it presents. run accepts
 * one client at a time and serve handles that session until the client leaves, a test drops it or
 * the server stops. Test threads send through the same SSL object as serve, so _mutex covers its
 * publication, its reads and writes, and its release. Sending works only while _ssl is set, which
 * is from the end of the TLS handshake to the end of serve.
 */
#include "pomelo/TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "platform/pomelo/Codec.h"
#include "support/WaitUntil.h"

using namespace pomelo;

namespace {

// Discards the command's output; true only for exit status 0.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A socket BIO that sends with MSG_NOSIGNAL: a client that has already gone
// makes a write fail, it never raises SIGPIPE in the test binary. OpenSSL's own
// socket BIO writes with write().
int socketFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Retry flags are cleared first so that an earlier call's state cannot linger. Only EAGAIN and
// EINTR are marked as worth retrying; another error, such as a closed peer, reaches OpenSSL as a
// failed write.
int noSignalWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(socketFd(b), data, size_t(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
    return int(n);
}

int noSignalRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(socketFd(b), data, size_t(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
    // recv returns 0 when the peer has closed its side. The flag keeps that fact for noSignalCtrl,
    // which OpenSSL can ask through BIO_CTRL_EOF.
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return int(n);
}

// Flush has to report success although nothing is buffered here, because OpenSSL flushes during
// the handshake and takes a result of 0 as failure. Other commands are answered with 0, meaning
// unsupported.
long noSignalCtrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    return 0;
}

// The method table is built once and kept for the life of the process, since BIOs go on pointing
// to it. It has no destroy callback, so freeing the BIO leaves the descriptor open and run closes
// it.
BIO* noSignalSocket(int fd) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        BIO_meth_set_write(m, noSignalWrite);
        BIO_meth_set_read(m, noSignalRead);
        BIO_meth_set_ctrl(m, noSignalCtrl);
        return m;
    }();
    BIO* b = BIO_new(method);
    BIO_set_data(b, reinterpret_cast<void*>(intptr_t(fd)));
    BIO_set_init(b, 1);
    return b;
}

}  // namespace

const TestCerts& TestCerts::get() {
    static TestCerts* certs = [] {
        auto* c = new TestCerts;
        std::string tmpl = (std::filesystem::temp_directory_path() / "halvo-certs-XXXXXX").string();
        // Without a directory the result keeps ok false, and the clean-up below is not registered,
        // so remove_all is never given an empty dir.
        if (!mkdtemp(&tmpl[0])) return c;
        c->dir = tmpl;
        // The TestCerts object is never deleted, so this handler can still read dir from it at
        // exit.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TestCerts::get().dir, ec);
        });
        c->caFile = c->dir + "/ca.crt";
        const std::string d = c->dir;
        // Makes a key and request, then an extension file, then the signed certificate, stopping
        // at the first failure. The name goes through -extfile because x509 -req does not by
        // default copy extensions from the request. The printf runs in its own sh -c because run
        // appends a redirection of its own, which would otherwise win over the one into the .ext
        // file.
        auto issue = [&](const char* name, const char* san) {
            return run("openssl req -new -newkey rsa:2048 -nodes -subj /CN=" + std::string(name) + " -keyout " + d + "/" +
                       name + ".key -out " + d + "/" + name + ".csr") &&
                   run("sh -c \"printf 'subjectAltName=" + std::string(san) + "' > " + d + "/" + name + ".ext\"") &&
                   run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.crt -CAkey " + d +
                       "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".crt -extfile " + d + "/" + name +
                       ".ext");
        };
        // The authority comes first, as issue signs with its key. "misnamed" has a valid chain but
        // names other hosts, and "selfsigned" names the right host but has no chain to the
        // authority, so each fails a client's check for one reason. ok is true only if all
        // commands succeeded.
        c->ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=halvo-test-ca -keyout " + d +
                    "/ca.key -out " + d + "/ca.crt") &&
                issue("good", "IP:127.0.0.1,DNS:localhost") && issue("misnamed", "DNS:elsewhere.invalid,IP:127.0.0.9") &&
                run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + d + "/selfsigned.key -out " + d + "/selfsigned.crt");
        return c;
    }();
    return *certs;
}

TestServer::TestServer(const char* certName) {
    const TestCerts& certs = TestCerts::get();
    _ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(_ctx, certs.cert(certName).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(_ctx, certs.key(certName).c_str(), SSL_FILETYPE_PEM);

    _listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname reads back below.
    addr.sin_port = 0;
    bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(_listenFd, 8);
    socklen_t len = sizeof addr;
    getsockname(_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    // Started last, when the context, socket and port are set. Since listen has already been
    // called, a client may connect as soon as the constructor returns, even before the thread
    // reaches accept.
    _thread = std::thread([this] { run(); });
}

// The thread uses _listenFd and _ctx, so it must be joined before either is released.
TestServer::~TestServer() {
    _stop = true;
    _thread.join();
    close(_listenFd);
    SSL_CTX_free(_ctx);
}

void TestServer::run() {
    while (!_stop) {
        pollfd p{_listenFd, POLLIN, 0};
        // The 50 ms timeout lets the loop look at _stop again while no client comes.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(_listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        // Counted before the TLS handshake, so a client that refuses the certificate counts as a
        // connection too.
        ++connections;
        serve(fd);
        close(fd);
    }
}

void TestServer::serve(int fd) {
    SSL* ssl = SSL_new(_ctx);
    BIO* bio = noSignalSocket(fd);
    // The SSL takes over the BIO, given once for both directions, and SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    // A client that turns down the certificate ends here. _ssl was never set, and the error queue
    // is emptied so that old entries do not colour later calls on this thread.
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _ssl = ssl;
        // A drop asked for before this session began does not carry over to it.
        _dropNow = false;
    }
    PackageDecoder decoder;
    bool ready = false;
    auto lastBeat = std::chrono::steady_clock::now();
    int beatSeconds = 0;
    while (!_stop) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_dropNow || !_ssl) break;
        }
        // Beats start only after the client's ack, and only if the handshake reply named an
        // interval.
        if (ready && beatSeconds > 0 && sendHeartbeats &&
            std::chrono::steady_clock::now() - lastBeat >= std::chrono::seconds(beatSeconds)) {
            std::lock_guard<std::mutex> lock(_mutex);
            sendPackageLocked(int(PackageType::Heartbeat), "");
            lastBeat = std::chrono::steady_clock::now();
        }
        pollfd p{fd, POLLIN, 0};
        // poll sees only the socket, so bytes already decrypted inside the SSL are checked first;
        // otherwise they would wait for new traffic. The 20 ms limit keeps drops, stops and
        // heartbeats from waiting on the client.
        if (SSL_pending(ssl) == 0 && poll(&p, 1, 20) <= 0) continue;
        char buf[16384];
        int n;
        {
            // An SSL object must not be used by two threads at once, and a test may be writing
            // through it.
            std::lock_guard<std::mutex> lock(_mutex);
            n = SSL_read(ssl, buf, sizeof buf);
        }
        if (n <= 0) break;
        decoder.feed(buf, size_t(n));
        Package pkg;
        while (decoder.next(pkg) == PackageDecoder::Result::Package) {
            switch (pkg.type) {
                case PackageType::Handshake: {
                    ++handshakes;
                    {
                        std::lock_guard<std::mutex> lock(_mutex);
                        _lastHandshake = pkg.body;
                        sendPackageLocked(int(PackageType::Handshake), handshakeReply);
                    }
                    const auto at = handshakeReply.find("\"heartbeat\":");
                    // The searched text is 12 characters long, so atoi starts right after the
                    // colon: for the default reply it reads "5}}" and yields 5. Without the key
                    // the interval is 0 and no beats are sent.
                    beatSeconds = at == std::string::npos ? 0 : std::atoi(handshakeReply.c_str() + at + 12);
                    break;
                }
                case PackageType::HandshakeAck:
                    ++acks;
                    ready = true;
                    // The first beat is due a full interval after the ack, not after the
                    // connection.
                    lastBeat = std::chrono::steady_clock::now();
                    break;
                case PackageType::Heartbeat:
                    ++heartbeatsReceived;
                    break;
                case PackageType::Data: {
                    Message m;
                    // This break leaves the switch, not the loop: an undecodable message is
                    // ignored and the session goes on.
                    if (decodeMessage(pkg.body, m) != DecodeError::None) break;
                    Request r{m.id, m.route, m.body};
                    {
                        std::lock_guard<std::mutex> lock(_mutex);
                        _requests.push_back(r);
                    }
                    std::string out;
                    // Called without _mutex, since reply locks it and std::mutex is not recursive;
                    // a handler may therefore call push or requests itself. Its request is already
                    // recorded by then. Returning false withholds the answer, and a test can still
                    // send one later with reply and the id.
                    if (onRequest(r, out)) reply(r.id, out);
                    break;
                }
                default:
                    break;
            }
        }
    }
    // Clearing _ssl and freeing it under one lock means a sender on another thread either finishes
    // first or finds null.
    std::lock_guard<std::mutex> lock(_mutex);
    _ssl = nullptr;
    SSL_free(ssl);
    ERR_clear_error();
}

// The caller must hold _mutex. False means no session or a failed write, and the senders below
// ignore it, so a message sent without a client is lost silently.
bool TestServer::sendPackageLocked(int type, const std::string& body) {
    if (!_ssl) return false;
    Bytes pkg;
    encodePackage(PackageType(type), body, pkg);
    return SSL_write(_ssl, pkg.data(), int(pkg.size())) == int(pkg.size());
}

void TestServer::sendMessage(int type, uint64_t id, const std::string& route, const std::string& body) {
    Message m;
    m.type = MessageType(type);
    m.id = id;
    m.route = route;
    m.body = body;
    Bytes enc;
    encodeMessage(m, enc);
    // Encoding needs no shared state, so only the write is done under the lock.
    std::lock_guard<std::mutex> lock(_mutex);
    sendPackageLocked(int(PackageType::Data), enc);
}

void TestServer::reply(uint64_t id, const std::string& body) { sendMessage(int(MessageType::Response), id, "", body); }

void TestServer::push(const std::string& route, const std::string& body) {
    sendMessage(int(MessageType::Push), 0, route, body);
}

// Sending and setting _dropNow under one lock means serve cannot leave its loop between them, so
// the kick goes out before the connection closes.
void TestServer::kick() {
    std::lock_guard<std::mutex> lock(_mutex);
    sendPackageLocked(int(PackageType::Kick), "{\"reason\":\"test\"}");
    _dropNow = true;
}

void TestServer::drop() {
    std::lock_guard<std::mutex> lock(_mutex);
    _dropNow = true;
}

bool TestServer::waitFor(const std::function<bool()>& pred, int seconds) { return waitUntil(pred, seconds); }

std::string TestServer::lastHandshake() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastHandshake;
}

// Returns a copy made under the lock, as the server thread may append at any moment.
std::vector<TestServer::Request> TestServer::requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
}
