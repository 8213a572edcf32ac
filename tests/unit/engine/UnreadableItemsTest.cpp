// A change page with one item that cannot be read, served by the simulated
// cloud byte for byte: that item is left out with a log line, the rest of the
// page is applied and the cursor moves on. A reply that is no JSON at all
// says why in the log.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "RemoteHarness.h"
#include "base/ThreadPool.h"
#include "StorageHandlerTestAccess.h"
#include "../support/CapturedLog.h"

using namespace remote_test;

namespace {

constexpr const char* kChangesRoute = "kelDepot.fileHandler.getAllTouchedItemsByFolder";

// Turns text into a JSON string literal, with its quotes and escapes. JSON_ENCODE_ANY is needed
// because jansson otherwise dumps only arrays and objects at the top level. The text must be valid
// UTF-8, since json_stringn() returns null for anything else; raw bytes therefore go through
// base64() first.
std::string quoted(const std::string& text) {
    json_t* s = json_stringn(text.data(), text.size());
    char* dumped = json_dumps(s, JSON_ENCODE_ANY);
    std::string out = dumped;
    free(dumped);
    json_decref(s);
    return out;
}

// Base64 with padding: three bytes become four digits of six bits each. One byte left over gives
// two digits and "==", two give three digits and "=". A single 0xff makes n 0xff0000 and the text
// "/w==".
std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        // The cast through uint8_t matters where char is signed: 0xff would otherwise widen to
        // 0xffffffff and overwrite the bits of the first byte.
        if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= uint8_t(bytes[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Fixture that runs the engine's check of the server against the simulated cloud. A test scripts
// the next change page, calls check() and then compares the rows, the cursor and the log.
class UnreadableItems : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so this one has to
        // stop by itself before it uses h.
        if (HasFatalFailure()) return;
        if (!h->controller->_taskPool) h->controller->_taskPool = new ThreadPool(10);
    }

    // One check of the server, with what it logged.
    int check(std::string& log) {
        // The result is 1 when the check reports success, 0 when it reports failure and -1 when
        // nothing came within 60 seconds. The promise carries it over should the callback run on
        // another thread.
        std::promise<bool> ended;
        auto result = ended.get_future();
        // A second set_value() would throw, so only the first report gets through. The callback
        // shares ownership of the flag, so a repeat that comes after this function has returned
        // still finds it.
        auto once = std::make_shared<std::once_flag>();
        captureStdout();
        StorageHandlerTestAccess::checkRemote(*h->handler, -1, [&ended, once](bool ok) {
            std::call_once(*once, [&] { ended.set_value(ok); });
        });
        const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Taken after a time-out as well, so that the failing assertion can print the log.
        log = capturedStdout();
        return finished ? (result.get() ? 1 : 0) : -1;
    }

    void script(const std::string& rule) { json_decref(cloud->peers->control("script", rule)); }

    int64_t putFile(const std::string& name) {
        return cloud->idOf(cloud->peers->control(
            "putFile", "{\"parentId\":\"" + std::to_string(cloud->rootId) + "\",\"name\":\"" + name +
                           "\",\"text\":\"content\"}"));
    }

    // A file item below the sync root as the cloud sends it, one member's
    // value (JSON text) replaced.
    std::string item(int64_t id, const std::string& member, const std::string& value) {
        const std::string root = std::to_string(cloud->rootId);
        const std::string ids = std::to_string(id);
        const std::pair<const char*, std::string> members[] = {
            {"fileId", quoted(ids)},
            {"ownerId", "\"20001\""},
            {"creatorId", "\"20001\""},
            {"fileName", quoted("bad" + ids + ".txt")},
            {"parentId", quoted(root)},
            {"path", quoted("/" + ids + "/" + root + "/1/")},
            {"type", "1"},
            {"fileType", "0"},
            {"currentVersion", "1"},
            {"latestVer", "1"},
            {"status", "0"},
            {"actions", "3877"},
            {"fileSize", "7"},
            {"currentVersionSize", "7"},
            {"ctime", "1700000000"},
            {"lockedByUser", "\"0\""},
            {"lockedByUserName", "\"\""},
        };
        std::string text = "{";
        for (const auto& m : members) {
            if (text.size() > 1) text += ",";
            // The value goes in unquoted, so it can be a broken escape, a number out of range or
            // raw bytes. The other members stay well-formed, which ties a failure to the one
            // replaced.
            text += quoted(m.first) + ":" + (member == m.first ? value : m.second);
        }
        return text + "}";
    }
};

// Each case brings one good file and one unreadable item, and expects the first to be recorded and
// the second to be skipped. The cases share one cloud and one database, so names and ids must be
// new in each round.
TEST_F(UnreadableItems, TheItemIsLeftOutAndTheRestOfThePageApplied) {
    struct Case {
        const char* what;
        const char* member;
        std::string value;  // JSON text, or raw bytes when `bytes`
        bool bytes;
        bool last;          // at the end of the page, else first
    };
    // Some of these would turn into plausible values if they were cut to size: 4294967297 in 32
    // bits is 1, and 18446744073709552116 in 64 bits is 500. The creation time 9300000000000000
    // fits 64 bits, but times 1000 it passes 2^63. 2147483648 is one more than the largest signed
    // 32-bit number.
    const Case cases[] = {
        {"a name holding NUL", "fileName", R"("bad\u0000.txt")", false, false},
        {"a name with a lone high surrogate escape", "fileName", R"("bad\ud800.txt")", false, true},
        {"a name with a lone low surrogate escape", "fileName", R"("\udc00")", false, false},
        {"a name that is not UTF-8", "fileName", "\"bad\xff\xfe.txt\"", true, true},
        {"an id path with a surrogate escape cut short", "path", R"("/1/\ud83d/")", false, false},
        {"an integer above 2^63", "fileSize", "9300000000000000000", false, false},
        {"an integer below -2^63", "currentVersionSize", "-9300000000000000000", false, true},
        {"a number beyond any double", "fileSize", "1e400", false, false},
        {"a creation time that overflows in milliseconds", "ctime", "9300000000000000", false, false},
        {"rights of 2^32 + 1", "actions", "4294967297", false, true},
        {"a version beyond 32 bits", "currentVersion", "2147483648", false, false},
        {"an id beyond 64 bits", "fileId", R"("18446744073709552116")", false, false},
    };
    int64_t badId = 9000;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string good = "good" + std::to_string(round++) + ".txt";
        const int64_t goodId = putFile(good);
        const std::string bad = item(++badId, c.member, c.value);
        // Bytes that are not UTF-8 cannot stand in the script's own JSON, so that item travels as
        // Base64 and the others as text.
        const std::string raw = c.bytes ? "{\"base64\":" + quoted(base64(bad)) + "}" : "{\"text\":" + quoted(bad) + "}";
        // For an item at the front, the closing brace of raw is cut off and a position of 0 is
        // added to the same object. Without a position the item goes to the end of the page.
        script("{\"target\":\"pomelo:" + std::string(kChangesRoute) + "\",\"rawItems\":[" +
               (c.last ? raw : raw.substr(0, raw.size() - 1) + ",\"at\":0}") + "]}");
        const int64_t cursorBefore = StorageHandlerTestAccess::serverSequence(*h->handler);
        std::string log;
        ASSERT_EQ(1, check(log)) << log;
        // The log must name the member, as in "cannot be read (fileSize)", so that a case cannot
        // pass because something else was refused.
        EXPECT_NE(log.find(std::string("cannot be read (") + c.member + ")"), std::string::npos) << log;
        EXPECT_EQ(NOT_DOWNLOADED, h->rowOf(good).l_status) << "the rest of the page is applied";
        EXPECT_EQ(goodId, h->rowOf(good).fileId);
        // In the last case the item was not sent under badId, as its fileId is the member
        // replaced. There the row count after the loop shows that nothing was recorded.
        EXPECT_EQ(-1, h->rowById(badId).id) << "nothing recorded for the item left out";
        EXPECT_GT(StorageHandlerTestAccess::serverSequence(*h->handler), cursorBefore)
            << "the cursor moves on";
    }
    // Twelve cases leave twelve good files and the root, 13 rows.
    EXPECT_EQ(static_cast<int>(std::size(cases)) + 1, h->rowCount()) << "the root and the good files only";
}

// Unlike a single unreadable item, a reply that does not parse fails the whole check and leaves
// the cursor in place, so that no change is passed over.
TEST_F(UnreadableItems, AReplyThatIsNoJsonLogsTheParsersError) {
    std::string log;
    ASSERT_EQ(1, check(log));
    putFile("waiting.txt");
    // Ends after the value of fileId, with both objects and the array still open.
    const std::string text = R"({"resultCode":0,"fileArr":[{"fileId":"5")";
    script("{\"target\":\"pomelo:" + std::string(kChangesRoute) + "\",\"rawReply\":{\"text\":" + quoted(text) + "}}");
    json_error_t error;
    // Parsing the same text here yields jansson's own message, so the expected log line does not
    // depend on the wording of one version.
    ASSERT_EQ(nullptr, json_loads(text.c_str(), 0, &error));
    const int64_t cursorBefore = StorageHandlerTestAccess::serverSequence(*h->handler);
    EXPECT_EQ(0, check(log));
    EXPECT_NE(log.find(std::string(kChangesRoute) + " cannot be read: " + error.text), std::string::npos) << log;
    EXPECT_EQ(cursorBefore, StorageHandlerTestAccess::serverSequence(*h->handler));

    // The next check asks again and takes the page.
    EXPECT_EQ(1, check(log));
    EXPECT_EQ(NOT_DOWNLOADED, h->rowOf("waiting.txt").l_status);
}

}  // namespace
