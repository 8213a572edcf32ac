/*
 * Tests the helpers that transfers share and the way a task prepares and completes its requests.
 * The free functions are called directly with chosen values; the fixture tests work with real
 * downloaders and uploaders against the peers' server. Where a test needs the request between
 * prepare() and complete(), it takes the easy handle through TaskTestAccess and performs it
 * itself, so no queue or multi handle is involved. The cookie file test goes through the owner's
 * queue instead and judges by what the server received.
 */
#include "link/Task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "TaskTestAccess.h"
#include "support/CapturedLog.h"
#include "TransferFixture.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"

namespace {

// Passes the two byte counts twice, so both size pairs given to stallCheck agree and a test varies
// one transfer only. As with a libcurl progress callback, 0 lets the transfer go on and any other
// result ends it.
int check(StallState& s, double t, int64_t expected, int64_t done, bool quitting = false) {
    return stallCheck(s, quitting, t, expected, done, kStallCheckPeriod, expected, done, 0, 0);
}

}  // namespace

// The count noted at 45 is 100. At 89 only 44 seconds have passed, so nothing is decided; at 90
// the count is 101, which is progress and is noted anew; at 135 it is still 101 after a further 45
// seconds, and that aborts.
TEST(StallCheck, AbortsOnlyAfterAWholePeriodWithoutData) {
    StallState s;
    EXPECT_EQ(check(s, 10.0, 1000, 0), 0);
    EXPECT_EQ(check(s, 45.0, 1000, 100), 0);  // the first check only records
    EXPECT_EQ(s.lastCheckBytes, 100);
    EXPECT_EQ(check(s, 89.0, 1000, 100), 0);  // not a period yet
    EXPECT_EQ(check(s, 90.0, 1000, 101), 0);  // one byte moved
    EXPECT_EQ(check(s, 135.0, 1000, 101), 1);
}

TEST(StallCheck, NeverAbortsAnUnknownOrReachedSize) {
    StallState unknown;
    // No byte moves across these times, which would abort an ordinary transfer by 90. An expected
    // size of 0 stands for an unknown one, and 100 of 100 has nothing left to wait for.
    for (double t : {0.0, 45.0, 90.0, 500.0}) EXPECT_EQ(check(unknown, t, 0, 0), 0);
    StallState complete;
    for (double t : {0.0, 45.0, 90.0, 500.0}) EXPECT_EQ(check(complete, t, 100, 100), 0);
}

TEST(StallCheck, AQuittingOwnerAbortsAtOnce) {
    StallState s;
    // At time 0 no period can have passed, so the quitting flag alone decides.
    EXPECT_EQ(check(s, 0.0, 1000, 0, true), 1);
}

TEST(WriteToString, AppendsEveryBody) {
    std::string text;
    char a[] = "abc";
    char b[] = "defg";
    EXPECT_EQ(writeToString(a, 1, 3, &text), 3u);
    // Two items of two bytes: the result has to be the product 4, not the item count 2, because
    // libcurl takes any other number than the bytes it offered as a write error.
    EXPECT_EQ(writeToString(b, 2, 2, &text), 4u);
    EXPECT_EQ(text, "abcdefg");
}

TEST(CurlShare, OneShareObjectForTheProcess) {
    CURLSH* first = curlShareHandle();
    ASSERT_NE(first, nullptr);
    CURL* a = curl_easy_init();
    CURL* b = curl_easy_init();
    configureCurlShare(a);
    configureCurlShare(b);
    EXPECT_EQ(curlShareHandle(), first);
    curl_easy_cleanup(a);
    curl_easy_cleanup(b);
}

// A cookie put into the process-wide store shows up in the cookie list of
// every handle attached to the share object, before that handle sends anything.
bool seesSharedCookie(CURL* easy) {
    struct curl_slist* cookies = nullptr;
    // The list belongs to the caller and has to be freed. It stays null when the handle knows no
    // cookies, and then the loop does not run.
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies);
    bool seen = false;
    for (struct curl_slist* c = cookies; c != nullptr; c = c->next) {
        // Each entry is a line in the Netscape cookie format, whose last two tab-separated fields
        // are the name and the value.
        if (std::string(c->data).find("\tprobe\tshared") != std::string::npos) seen = true;
    }
    curl_slist_free_all(cookies);
    return seen;
}

TEST_F(TransferTest, EveryRequestOfEveryTransferIsAttachedToTheShareObject) {
    CURL* probe = curl_easy_init();
    configureCurlShare(probe);
    // The fields are domain, subdomain flag, path, secure flag, expiry, name and value; expiry 0
    // makes it a session cookie. The reserved domain .invalid keeps it out of the requests to the
    // peers. It outlives this handle because the share object holds it.
    curl_easy_setopt(probe, CURLOPT_COOKIELIST, "probe.invalid\tFALSE\t/\tFALSE\t0\tprobe\tshared");
    curl_easy_cleanup(probe);

    const FileInfo download = serverText("down.txt", "down");
    const FileInfo upload = localFile("up.txt", "up", 2);
    const struct {
        const char* description;
        std::function<Task*()> make;
        // How many rounds of prepare() and complete() the task takes. A different number fails the
        // comparison below, as the vectors then differ in length.
        size_t requests;
    } cases[] = {
        {"download", [&] { return new HTTPDownloader(owner.get(), download, nullptr); }, 2},
        {"upload", [&] { return new FileUploader(owner.get(), upload, nullptr); }, 2},
        {"batch token", [&] { return new BatchTokenTask(owner.get(), nullptr, folderId, 2); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Task* task = c.make();
        std::vector<bool> attached;
        // Ends when prepare() has no request to offer or complete() reports the task done. The
        // null multi handle leaves the request free for curl_easy_perform.
        for (bool done = false; !done && task->prepare(nullptr);) {
            CURL* request = TaskTestAccess::handle(*task);
            // Looked at before the request is performed, so the cookie can only have come from the
            // share object.
            attached.push_back(seesSharedCookie(request));
            done = task->complete(nullptr, curl_easy_perform(request));
        }
        delete task;
        EXPECT_EQ(attached, std::vector<bool>(c.requests, true));
    }
    EXPECT_EQ(readFile(root + "/S/down.txt"), "down");
}

TEST(MaskSecrets, SecretsAndCookieValuesBecomeStars) {
    struct Case { const char* text; const char* masked; };
    // A secret becomes one star per character, in its plain form tok+1 (5) and its percent-encoded
    // form tok%2B1 (7). A cookie header, whatever the case of its name, loses its whole value up
    // to the line end: "session=abc; other=1" gives 20 stars.
    const Case cases[] = {
        {"GET /file/isFileCanSecUpload.do?fileSize=3&uploadToken=tok%2B1 HTTP/1.1\r\n",
         "GET /file/isFileCanSecUpload.do?fileSize=3&uploadToken=******* HTTP/1.1\r\n"},
        {"{\"uploadToken\":\"tok+1\"}", "{\"uploadToken\":\"*****\"}"},
        {"Host: h\r\nCookie: session=abc; other=1\r\nAccept: */*\r\n",
         "Host: h\r\nCookie: ********************\r\nAccept: */*\r\n"},
        {"set-cookie: session=abc; Path=/\n", "set-cookie: *******************\n"},
        {"Content-Length: 3\r\nServer: c\r\nCOOKIE: a=b\r\nSet-Cookie:x=1\r\n",
         "Content-Length: 3\r\nServer: c\r\nCOOKIE: ***\r\nSet-Cookie:***\r\n"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskSecrets(c.text, {"tok+1", "tok%2B1", ""}), c.masked);
}

// Each piece of libcurl's verbose output is one log line with the mark of
// its kind, the task's secrets and cookie values masked, cut at a NUL, and
// ended by a newline when it came without one; bodies are never shown.
TEST_F(TransferTest, VerboseOutputIsLoggedMaskedWithItsMark) {
    const std::string sid = peers->sessionId;
    struct Case {
        curl_infotype kind;
        std::string text;
        std::string logged;
    };
    const std::string stars(sid.size(), '*');
    // The two NUL cases carry explicit lengths, since a plain literal would end at the NUL.
    // Whether a newline is added depends on the last byte of the whole piece, not of the cut text:
    // "ab\0cd\n" logs "* ab" without one, "ab\0cd" logs "* ab" with one.
    const Case cases[] = {
        {CURLINFO_TEXT, "Connected to h\n", "* Connected to h\n"},
        {CURLINFO_TEXT, "no newline", "* no newline\n"},
        {CURLINFO_TEXT, "", "* "},
        {CURLINFO_TEXT, std::string("ab\0cd\n", 6), "* ab"},
        {CURLINFO_TEXT, std::string("ab\0cd", 5), "* ab\n"},
        {CURLINFO_HEADER_OUT, "GET /x?sid=" + sid + " HTTP/1.1\r\nCookie: a=" + sid + "\r\n\r\n",
         "> GET /x?sid=" + stars + " HTTP/1.1\r\nCookie: " + std::string(2 + sid.size(), '*') + "\r\n\r\n"},
        {CURLINFO_HEADER_IN, "Set-Cookie: s=1; Path=/\r\n", "< Set-Cookie: ***********\r\n"},
        {CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", "< HTTP/1.1 200 OK\r\n"},
        {CURLINFO_DATA_OUT, "sid=" + sid, ""},
        {CURLINFO_DATA_IN, "{}", ""},
    };
    FileInfo row = serverText("v.txt", "v");
    HTTPDownloader task(owner.get(), row, nullptr);
    for (const Case& c : cases) {
        captureStderr();
        // libcurl requires its debug callback to return 0.
        EXPECT_EQ(TaskTestAccess::verbose(task, c.kind, c.text), 0);
        EXPECT_EQ(capturedStderr(), c.logged) << c.text;
    }
}

TEST(HttpUrls, OnlyHttpAndHttpsAreFollowed) {
    EXPECT_TRUE(isHttpUrl("http://127.0.0.1:80/a"));
    // URL schemes are compared without regard to case.
    EXPECT_TRUE(isHttpUrl("HTTPS://h/a"));
    EXPECT_FALSE(isHttpUrl("file:///etc/passwd"));
    EXPECT_FALSE(isHttpUrl("ftp://h/a"));
    EXPECT_FALSE(isHttpUrl(""));
}

// The cookie file is read again once it changed, rewritten in place with the
// same length or replaced by another file: after a new sign-in the next
// request carries the new session, not the one the shared jar held.
TEST_F(TransferTest, TheNextRequestSendsTheCookieFileAsItIsNow) {
    const std::string cookies = data + "/cookies.txt";
    const std::string signedIn = readFile(cookies);
    std::string stale = signedIn;
    const size_t at = stale.rfind(peers->sessionId);
    ASSERT_NE(at, std::string::npos);
    stale.replace(at, peers->sessionId.size(), std::string(peers->sessionId.size(), '0'));
    enum class Write { None, InPlace, Replace };
    const struct {
        const char* description;
        Write write;
        const std::string& content;
        const char* sent;
    } steps[] = {
        {"as the peers wrote it", Write::None, signedIn, "session"},
        {"a stale session written in place", Write::InPlace, stale, "other"},
        {"the new session written in place", Write::InPlace, signedIn, "session"},
        {"a stale session put in its place", Write::Replace, stale, "other"},
        {"the new session put in its place", Write::Replace, signedIn, "session"},
    };
    int64_t rowId = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.description);
        if (s.write == Write::InPlace) {
            // The temporary stream is flushed and closed at the end of this statement, before the
            // download starts.
            std::ofstream(cookies, std::ios::binary | std::ios::trunc) << s.content;
        } else if (s.write == Write::Replace) {
            std::ofstream(cookies + ".new", std::ios::binary | std::ios::trunc) << s.content;
            ASSERT_EQ(std::rename((cookies + ".new").c_str(), cookies.c_str()), 0);
        }
        // A fresh row and file name for each step, so that every step really downloads and asks
        // for a URL.
        const FileInfo row = serverText("c" + std::to_string(rowId) + ".txt", "c", rowId);
        ++rowId;
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        auto asked = requests("/keldepot/getOriginFileUrl.do");
        ASSERT_FALSE(asked.empty());
        // The list also holds the requests of earlier steps; the last one belongs to this step.
        EXPECT_EQ(Peers::text(asked.back(), "cookie"), s.sent);
    }
}
