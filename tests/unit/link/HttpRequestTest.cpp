/*
 * Drives the three query calls of HttpRequest against a local endpoint server and checks the query
 * received, the reply handed back, the lines logged and the code returned. Each call is wrapped as
 * a Send, so one table can mix different queries while the test supplies the request, base URL and
 * reply string. Two tests do without the server: one connects to a port that refuses, the other
 * runs in a child process with no curl handle to be had.
 */
#include "link/HttpRequest.h"
#include "link/Task.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "TempDir.h"
#include "base/Settings.h"
#include "support/EndpointServer.h"
#include "../support/CapturedLog.h"

namespace {

using Send = std::function<int32_t(HttpRequest&, const std::string& base, std::string& reply)>;

struct QueryCase {
    const char* description;
    Send send;
    const char* route;
    const char* rawQuery;
};

// A port that refuses connections for as long as the socket stays open:
// bound, but not listening.
class RefusingPort {
public:
    // The zeroed address leaves the port at 0, so bind lets the system choose a free one and
    // getsockname reads it back. There is deliberately no listen call, as connections would then
    // be accepted.
    RefusingPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port comes back in network byte order and must be converted before it goes into the
        // URL.
        _port = ntohs(addr.sin_port);
    }
    // Closing gives the port up, so the object has to outlive the requests sent to it.
    ~RefusingPort() { ::close(_fd); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    int _fd;
    int _port;
};

// The lambda copies its arguments because it runs long after this call has returned; a captured
// reference to text would dangle.
Send statusQuery(int32_t syncId, std::string text, bool syncing, int32_t failed) {
    return [=](HttpRequest& r, const std::string& base, std::string& reply) {
        return r.internalNotify(base, syncId, text, syncing, failed, reply);
    };
}

Send alertQuery(std::string text, std::string action, int32_t taskId) {
    return [=](HttpRequest& r, const std::string& base, std::string& reply) {
        return r.internalNotify1(base, text, action, taskId, reply);
    };
}

Send errorQuery(std::string name) {
    return [=](HttpRequest& r, const std::string& base, std::string& reply) {
        return r.throwError(base, name, reply);
    };
}

TEST(HttpRequestTest, QueriesCarryEveryTextEscapedOnItsUtf8Bytes) {
    // Escaping works byte by byte: 正 is E6 AD A3 in UTF-8 and becomes %E6%AD%A3. A blank becomes
    // %20, a literal plus %2B and a percent sign %25, so none of them can be misread when the
    // query is decoded.
    const QueryCase cases[] = {
        {"status text with blanks and Chinese", statusQuery(7, "a b 正在", true, 2),
         "setSyncStatus", "task=7&text=a%20b%20%E6%AD%A3%E5%9C%A8&syncing=true&failed=2"},
        {"idle status of a negative id", statusQuery(-3, "Synchronized", false, 0),
         "setSyncStatus", "task=-3&text=Synchronized&syncing=false&failed=0"},
        {"marks that would change the query", statusQuery(1, "&x=1?%/\\+#", true, 0),
         "setSyncStatus", "task=1&text=%26x%3D1%3F%25%2F%5C%2B%23&syncing=true&failed=0"},
        {"unreserved marks stay as they are", alertQuery("A-z.0_9~", "stop", 4), "alert",
         "text=A-z.0_9~&action=stop&taskId=4"},
        {"empty action word", alertQuery("too big", "", 5), "alert",
         "text=too%20big&action=&taskId=5"},
        {"a new cloud folder is ready", alertQuery("123--My files", "syncUpReady", -1), "alert",
         "text=123--My%20files&action=syncUpReady&taskId=-1"},
        {"error report", errorQuery("CANT_RENAME"), "handleError", "err=CANT_RENAME"},
    };
    EndpointServer server;
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.description);
        // Drops the previous case's query, so that the size check below counts this case alone.
        server.clear();
        HttpRequest request;
        std::string reply;
        ASSERT_EQ(c.send(request, server.baseUrl(), reply), 0);
        auto got = server.queries();
        // Has to stop the test on a mismatch, since got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].route, c.route);
        EXPECT_EQ(got[0].rawQuery, c.rawQuery);
    }
}

TEST(HttpRequestTest, DecodedStatusTextIsTheOriginal) {
    EndpointServer server;
    // The runs of blanks and the two at the end must survive the round trip.
    const std::string text = "正在同步...... 待上传文件:2个    0.5M / 1.5M  ";
    HttpRequest request;
    std::string reply;
    ASSERT_EQ(request.internalNotify(server.baseUrl(), 12, text, true, 0, reply), 0);
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_EQ(server.queries()[0].param("text"), text);
}

TEST(HttpRequestTest, LongTextIsSentWholeWithTheParametersAfterIt) {
    EndpointServer server;
    // An x needs no escaping, so the text takes 3000 bytes in the URL as well. A cut anywhere
    // would also lose syncing and failed, which follow it.
    const std::string text(3000, 'x');
    HttpRequest request;
    std::string reply;
    ASSERT_EQ(request.internalNotify(server.baseUrl(), 9, text, false, 6, reply), 0);
    auto got = server.queries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].param("text"), text);
    EXPECT_EQ(got[0].param("syncing"), "false");
    EXPECT_EQ(got[0].param("failed"), "6");
}

// The return value is the transfer's result, not the HTTP status: a 500 still gives 0 and its
// body, so a caller cannot tell it from a 200 by the code.
TEST(HttpRequestTest, AnyStatusIsDeliveredAndOnly400IsLogged) {
    EndpointServer server;
    for (int status : {200, 400, 404, 500}) {
        SCOPED_TRACE(status);
        server.setReply(status, "body of " + std::to_string(status));
        HttpRequest request;
        std::string reply;
        captureStdout();
        int32_t rc = request.internalNotify1(server.baseUrl(), "t", "", 1, reply);
        std::string out = capturedStdout();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reply, "body of " + std::to_string(status));
        // Comparing two booleans demands the line for 400 and forbids it for the other statuses.
        EXPECT_EQ(out.find("Response <400> thrown.\n") != std::string::npos, status == 400);
    }
}

TEST(HttpRequestTest, ErrorQueryLogsItsWholeUrlFirst) {
    EndpointServer server;
    HttpRequest request;
    std::string reply;
    captureStdout();
    request.throwError(server.baseUrl(), "CANT_UPLOAD", reply);
    std::string out = capturedStdout();
    // The newline in the expected text shows that the logged URL ends right after the error name.
    EXPECT_NE(out.find("THROW-ERROR: " + server.baseUrl() + "handleError?err=CANT_UPLOAD\n"),
              std::string::npos);
}

TEST(HttpRequestTest, EndpointDownGivesLibcurlsCodeAndOneFailureLine) {
    struct DownCase {
        const char* description;
        Send send;
        // The stream that carries the failure line: stdout for the status query, stderr for the
        // other two.
        bool onStderr;
        const char* line;
    };
    const DownCase cases[] = {
        {"status", statusQuery(1, "t", true, 0), false,
         "HttpRequest::internalNotify:curl_easy_perform() failed: "},
        {"alert", alertQuery("t", "exit", 1), true,
         "HttpRequest::internalNotify1:curl_easy_perform() failed: "},
        {"error", errorQuery("CANT_DELETE"), true,
         "HttpRequest::throwError:curl_easy_perform() failed: "},
    };
    RefusingPort down;
    for (const DownCase& c : cases) {
        SCOPED_TRACE(c.description);
        HttpRequest request;
        std::string reply;
        captureStdout();
        captureStderr();
        int32_t rc = c.send(request, down.baseUrl(), reply);
        std::string err = capturedStderr();
        std::string out = capturedStdout();
        EXPECT_EQ(rc, CURLE_COULDNT_CONNECT);
        // Both streams are captured, so the line must be in the expected one and absent from the
        // other. The second search uses only the part common to the three lines, and so catches a
        // message under any of their prefixes.
        const std::string& where = c.onStderr ? err : out;
        const std::string& other = c.onStderr ? out : err;
        EXPECT_NE(where.find(c.line), std::string::npos) << where;
        EXPECT_EQ(other.find("curl_easy_perform() failed"), std::string::npos) << other;
    }
}

TEST(HttpRequestTest, CookiesOfTheDataDirectoryAreSent) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    // A line in the Netscape cookie format: domain, subdomain flag, path, secure flag, expiry,
    // name and value, parted by tabs. Expiry 0 marks a session cookie. The temporary stream closes
    // at the end of the statement, so the file is complete before the request reads it.
    std::ofstream(dir + "/cookies.txt") << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc123\n";
    dataDir = dir;

    EndpointServer server;
    {
        HttpRequest request;
        std::string reply;
        ASSERT_EQ(request.internalNotify(server.baseUrl(), 1, "t", true, 0, reply), 0);
    }
    // dataDir is global; it is cleared before the next assertion, which could leave the test early
    // and pass the directory on to later tests.
    dataDir.clear();
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_NE(server.queries()[0].headers.find("Cookie: session=abc123\r\n"), std::string::npos)
        << server.queries()[0].headers;
}

// Imitates curl_easy_init failing, which is reported as a null handle.
CURL* noHandle() { return nullptr; }

TEST(HttpRequestDeathTest, NoHandleEndsTheProcessWithTheQuerysCode) {
    // This style runs the test binary anew for each death check instead of continuing in a bare
    // fork, which is unreliable once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* description;
        Send send;
        int code;
    } cases[] = {
        {"status", statusQuery(1, "t", true, 0), 13},
        {"alert", alertQuery("t", "", 1), 14},
        {"error", errorQuery("CANT_UPLOAD"), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // The block runs in the child process, so the factory set there needs no reset here. The
        // mask matches what an exit status keeps, its low eight bits; 13, 14 and 16 pass through
        // it unchanged.
        EXPECT_EXIT(
            {
                setEasyHandleFactory(noHandle);
                HttpRequest request;
                std::string reply;
                c.send(request, "http://127.0.0.1:1/", reply);
            },
            testing::ExitedWithCode(c.code & 0xFF), "");
    }
}

}  // namespace
