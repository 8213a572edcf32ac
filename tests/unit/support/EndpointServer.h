/*
 * One background thread accepts connections one after another, reads each request up to the end of
 * its headers, and turns it into a RecordedQuery before answering. The test's thread sets the
 * status, body and number of drops, and reads the recorded list; _mutex guards all of these, and
 * _cv wakes waitFor after each new record. The port is known and listening as soon as the
 * constructor returns, and the destructor ends the thread.
 */
#pragma once

// A small HTTP server on 127.0.0.1 (port 0) standing in for the desktop
// application's endpoint: it records each GET's route and decoded query and
// answers with a settable status and body, or drops connections unanswered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RecordedQuery {
    std::string route;
    std::string rawQuery;
    std::string headers;  // as received, lines ending in CRLF
    std::vector<std::pair<std::string, std::string>> params;

    // The first match wins when a name is repeated. The marker text keeps an absent parameter
    // apart from one that was sent empty.
    std::string param(const std::string& name) const {
        for (const auto& p : params) {
            if (p.first == name) return p.second;
        }
        return "<missing>";
    }
};

class EndpointServer {
public:
    EndpointServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so servers can run side by side; getsockname
        // below reads back which one it was.
        addr.sin_port = 0;
        int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(_fd, 64) != 0) {
            throw std::runtime_error("endpoint server cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        // Started last, since the thread needs the socket to be listening already.
        _thread = std::thread([this] { serve(); });
    }

    // The shutdown wakes the thread out of a blocked accept, which then fails and ends serve().
    // The join waits for a connection that is still being handled.
    ~EndpointServer() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }

    int port() const { return _port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

    // Status and body change together under the lock, so no answer mixes an old status with a new
    // body.
    void setReply(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(_mutex);
        _status = status;
        _body = body;
    }

    // The next n connections are closed without an answer (and not recorded).
    void dropNext(int n) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Replaces what is left of an earlier count and does not add to it; 0 turns dropping off.
        _drops = n;
    }

    // Waits until at least n queries have been recorded (generous time-out).
    bool waitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(_mutex);
        // The count runs since the last clear(), so queries recorded before this call count too
        // and may end the wait at once. False means that the time ran out.
        return _cv.wait_for(lock, timeout, [&] { return _queries.size() >= n; });
    }

    std::vector<RecordedQuery> queries() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queries;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _queries.clear();
    }

    // Turns %41 into A. A percent sign with fewer than two characters after it is copied as it
    // stands, and a plus sign stays a plus.
    static std::string decode(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

private:
    void serve() {
        for (;;) {
            int client = ::accept(_fd, nullptr, nullptr);
            if (client < 0) {
                // A signal is no reason to stop. Any other failure ends the thread, and the
                // destructor relies on that.
                if (errno == EINTR) continue;
                return;
            }
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string request;
        char buffer[4096];
        // The headers may arrive in several pieces, so reading goes on until the blank line. A
        // client that closes earlier is neither recorded nor counted as a drop.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
        int status;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_drops > 0) {
                --_drops;
                return;
            }
            // Copied under the lock, so that the answer is built and sent without holding it.
            status = _status;
            body = _body;
        }
        size_t lineEnd = request.find("\r\n");
        RecordedQuery query = parse(request.substr(0, lineEnd));
        // Starts after the request line's CRLF and runs through the CRLF of the last header. With
        // the line ending at 14 and the blank line found at 40, it takes 26 characters from 16 on.
        query.headers = request.substr(lineEnd + 2, request.find("\r\n\r\n") - lineEnd);
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        {
            // Recorded before the answer goes out, so a sender that has its
            // reply finds its query here.
            std::lock_guard<std::mutex> lock(_mutex);
            _queries.push_back(std::move(query));
        }
        _cv.notify_all();
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    // The target lies between the first and the last blank. "GET /a?x=1 HTTP/1.1" gives the route
    // "a", without its slash, and the parameter x with value 1.
    static RecordedQuery parse(const std::string& requestLine) {
        RecordedQuery q;
        size_t start = requestLine.find(' ') + 1;
        std::string target = requestLine.substr(start, requestLine.rfind(' ') - start);
        size_t mark = target.find('?');
        q.route = target.substr(1, mark == std::string::npos ? std::string::npos : mark - 1);
        if (mark == std::string::npos) return q;
        q.rawQuery = target.substr(mark + 1);
        size_t pos = 0;
        // The comparison includes the end, so "a=1&" yields a second, empty pair, and a bare "?"
        // yields one empty pair.
        while (pos <= q.rawQuery.size()) {
            size_t amp = q.rawQuery.find('&', pos);
            std::string pair = q.rawQuery.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            size_t eq = pair.find('=');
            // Split first and decoded afterwards, so an encoded & or = inside a value does not cut
            // it apart.
            q.params.emplace_back(decode(pair.substr(0, eq)),
                                  eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
        return q;
    }

    int _fd;
    int _port;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<RecordedQuery> _queries;
    int _status = 200;
    std::string _body;
    int _drops = 0;
};
