/*
 * Points the process-wide uiNotifier at a local test server and checks which requests arrive
 * there, in what order, and what is logged on the way. The tests share one server and one
 * notifier, so those that count requests clear the server first. Posts are carried out by the
 * notifier's pool, so a test either waits for a number of requests or drains the pool before it
 * looks.
 */
#include "link/UiNotifier.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "support/EndpointServer.h"
#include "../support/CapturedLog.h"

namespace {

// One notifier per process, as in the engine; it and its server are never
// released, like the notifier they stand beside.
EndpointServer& notifierServer() {
    // Runs once, at the first call, and also sets uiNotifier. A test must therefore call
    // notifierServer() before it posts or touches uiNotifier.
    static EndpointServer* server = [] {
        auto* s = new EndpointServer;
        uiNotifier = new UiNotifier(s->port());
        return s;
    }();
    return *server;
}

// The empty job queues behind those already posted, so waiting for it waits for them too. This
// relies on the pool running its jobs one after another.
void drainNotifier() { uiNotifier->pool->enqueue([] {}).wait(); }

TEST(UiNotifierTest, BaseUrlNamesTheLoopbackPort) {
    EndpointServer& server = notifierServer();
    EXPECT_EQ(std::string(uiNotifier->baseUrl),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

TEST(UiNotifierTest, AlertsAndErrorsArriveInPostingOrder) {
    EndpointServer& server = notifierServer();
    server.clear();
    UiNotifier::postAlert("first", "stop", 3);
    UiNotifier::postError("CANT_UPLOAD");
    UiNotifier::postAlert("第三", "", 4);
    ASSERT_TRUE(server.waitFor(3));
    auto got = server.queries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].route, "alert");
    EXPECT_EQ(got[0].param("text"), "first");
    EXPECT_EQ(got[0].param("action"), "stop");
    EXPECT_EQ(got[0].param("taskId"), "3");
    EXPECT_EQ(got[1].route, "handleError");
    EXPECT_EQ(got[1].param("err"), "CANT_UPLOAD");
    EXPECT_EQ(got[2].param("text"), "第三");
    EXPECT_EQ(got[2].param("action"), "");
}

TEST(UiNotifierTest, AFailedAlertIsDroppedAndTheNextOnesStillGo) {
    EndpointServer& server = notifierServer();
    server.clear();
    // Hits the first of the three posts only: "lost" never shows in queries(), which leaves two
    // entries.
    server.dropNext(1);
    captureStderr();
    UiNotifier::postAlert("lost", "", 1);
    UiNotifier::postAlert("second", "", 1);
    UiNotifier::postAlert("third", "", 1);
    drainNotifier();
    std::string err = capturedStderr();
    auto got = server.queries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].param("text"), "second");
    EXPECT_EQ(got[1].param("text"), "third");
    EXPECT_NE(err.find("HttpRequest::internalNotify1:curl_easy_perform() failed: "),
              std::string::npos);
}

TEST(UiNotifierTest, ReportErrorLogsTheNumberThenSendsTheName) {
    EndpointServer& server = notifierServer();
    server.clear();
    server.setReply(200, "ok");
    captureStdout();
    reportError(3);
    drainNotifier();
    std::string out = capturedStdout();
    // The server is shared, so the reply is set back for the tests that follow.
    server.setReply(200, "");

    size_t number = out.find("errNo:3\n");
    size_t url = out.find("THROW-ERROR: http://127.0.0.1:" + std::to_string(server.port()) +
                          "/handleError?err=CANT_RENAME\n");
    size_t reply = out.find("strResp:ok\n");
    // The searches must have succeeded before the offsets are compared: npos is the largest
    // size_t, so a missing later line would still pass as "after".
    ASSERT_NE(number, std::string::npos) << out;
    ASSERT_NE(url, std::string::npos) << out;
    ASSERT_NE(reply, std::string::npos) << out;
    EXPECT_LT(number, url);
    EXPECT_LT(url, reply);
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_EQ(server.queries()[0].param("err"), "CANT_RENAME");
}

TEST(UiNotifierTest, EveryErrorNumberSendsItsName) {
    EndpointServer& server = notifierServer();
    server.clear();
    // The index is the error number: 3 gives CANT_RENAME, as in the test above.
    const char* names[] = {"CANT_CREATE_FOLDER", "CANT_UPLOAD", "CANT_DELETE", "CANT_RENAME",
                           "CANT_NEWVERSION"};
    for (int i = 0; i < 5; ++i) reportError(i);
    drainNotifier();
    auto got = server.queries();
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].param("err"), names[i]);
}

}  // namespace
