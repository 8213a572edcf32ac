/*
 * Gives each test a temporary folder, running peers and a TestOwner, together with the steps of a
 * typical transfer test. A test makes a row with serverText() or localFile(), passes a task to
 * queue(), calls runBatch(), and then checks the folder, owner->records and the requests the
 * server saw. A rule for script() has to be in place before the batch it should affect. The
 * transfer settings are process-wide variables, which is why SetUp() assigns them anew for every
 * test.
 */
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "TestOwner.h"
#include "base/Settings.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "Peers.h"

// One sync folder "S" below a temporary root, its server twin below the
// peers' top folder, and the peers on loopback, over HTTPS unless a test
// switches to plain HTTP.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        data = tmp.sub("data");
        root = tmp.sub("root");
        // The directories have to exist before the peers start, as these put the cookie file into
        // data.
        mkdir(data.c_str(), 0700);
        mkdir(root.c_str(), 0700);
        mkdir((root + "/S").c_str(), 0700);
        peers = std::make_unique<Peers>(data);
        // A failure here leaves SetUp() early and the test body is skipped. TearDown() still runs,
        // and resetting the null owner does nothing.
        ASSERT_TRUE(peers->ok());
        dataDir = data;
        useHttps = true;
        hostname = peers->httpsHost;
        sessionId = peers->sessionId;
        languageType = 1;
        // 16 MiB. A test may choose a smaller part size without restoring it, since the next
        // SetUp() does; settings not assigned here, such as altTransferMode, a test has to put
        // back itself.
        uploadPartSize = 16777216;
        // One notifier for the process, as in the engine; each test points it at its own peers.
        if (uiNotifier == nullptr) uiNotifier = new UiNotifier(peers->endpointPort);
        std::snprintf(uiNotifier->baseUrl, sizeof uiNotifier->baseUrl, "http://127.0.0.1:%d/", peers->endpointPort);
        owner = std::make_unique<TestOwner>(root);
        // Each test's folder starts without space refusals of earlier ones.
        forgetSpaceRefusals(owner->syncId());
        json_t* folder = peers->call("mkdir", "{\"parentId\":\"1\",\"name\":\"S\"}");
        ASSERT_NE(folder, nullptr);
        // The item is borrowed from the reply, so its id is read before the reply is released.
        folderId = idOf(json_object_get(folder, "item"));
        json_decref(folder);
    }

    // Ends the owner, and with it whatever is still queued, while the peers still run and the
    // temporary folder still exists.
    void TearDown() override { owner.reset(); }

    void usePlainHttp() {
        useHttps = false;
        hostname = peers->httpHost;
    }

    static int64_t idOf(json_t* item) {
        // The id arrives as text. std::stoll throws when it is not a number, which fails the test.
        return std::stoll(Peers::text(item, "fileId"));
    }

    // A server file and the row that waits for its download.
    FileInfo serverFile(const std::string& name, const std::string& contentJson, int64_t rowId = 1) {
        // contentJson is pasted in as further members without braces, for instance
        // "size":100000,"seed":5. Neither it nor the name is escaped, so the caller must pass
        // valid JSON text.
        json_t* reply = peers->call("putFile", "{\"parentId\":\"" + std::to_string(folderId) +
                                                   "\",\"name\":\"" + name + "\"," + contentJson + "}");
        FileInfo row;
        json_t* item = json_object_get(reply, "item");
        // Failure counts are kept by sync id and row id, so two rows in one test need different
        // ids.
        row.id = rowId;
        row.syncId = owner->syncId();
        row.fileId = idOf(item);
        row.fileName = name;
        row.parentId = folderId;
        row.path = "./S/" + name;
        row.type = 1;
        row.l_status = 1;
        // Version and size come from the server's reply, so the row describes exactly what a
        // download will deliver.
        row.currentVersion = static_cast<int32_t>(json_integer_value(json_object_get(item, "currentVersion")));
        row.currentVersionSize = json_integer_value(json_object_get(item, "currentVersionSize"));
        // 3877 is 0xF25 and so contains bit 0x20, without which TestOwner::startDownload() refuses
        // the row.
        row.actions = 3877;
        json_decref(reply);
        return row;
    }

    FileInfo serverText(const std::string& name, const std::string& text, int64_t rowId = 1) {
        return serverFile(name, "\"text\":\"" + text + "\"", rowId);
    }

    // The content of a server file, as the control interface holds it.
    std::string serverContent(int64_t fileId) {
        json_t* reply = peers->call("content", "{\"id\":\"" + std::to_string(fileId) + "\"}");
        std::string b64 = Peers::text(reply, "base64");
        json_decref(reply);
        // Base64 lets content with NULs or other binary bytes pass through JSON unchanged.
        return fromBase64(b64);
    }

    // A new local file and its row, waiting for its upload.
    FileInfo localFile(const std::string& name, const std::string& content, int64_t rowId = 1) {
        // The path is relative to the temporary folder; this is the same file as root + "/S/" +
        // name.
        tmp.write("root/S/" + name, content);
        FileInfo row;
        row.id = rowId;
        row.syncId = owner->syncId();
        row.fileName = name;
        row.parentId = folderId;
        row.path = "./S/" + name;
        row.type = 1;
        row.l_status = 3;
        row.currentVersionSize = static_cast<int64_t>(content.size());
        return row;
    }

    void queue(Task* task) {
        // Held only while the task is added, and released before runBatch() is called. Periods and
        // limits of a task are best set before it is queued.
        std::lock_guard<std::mutex> lock(owner->queue.queueMutex);
        owner->queue.enqueueTask(task);
    }

    void runBatch() { owner->queue.runBatch(); }

    // The assertion leaves only this helper: a refused rule marks the test as failed, but its body
    // goes on.
    void script(const std::string& rule) { ASSERT_NE(peers->callText("script", rule), ""); }

    // The HTTP requests the server saw whose path begins with the prefix.
    std::vector<json_t*> requests(const std::string& prefix) {
        json_t* reply = peers->call("requests", "{\"kind\":\"http\"}");
        std::vector<json_t*> out;
        size_t i;
        json_t* r;
        json_array_foreach(json_object_get(reply, "requests"), i, r) {
            // rfind() from position 0 can match only at the start, which makes it a prefix test.
            // The extra reference keeps the entry alive once the reply is released.
            if (Peers::text(r, "path").rfind(prefix, 0) == 0) out.push_back(json_incref(r));
        }
        json_decref(reply);
        // The fixture owns these references until its destructor, so a caller must not release
        // them.
        held.insert(held.end(), out.begin(), out.end());
        return out;
    }

    // The alerts the desktop endpoint received, once at least n arrived.
    std::vector<std::pair<std::string, std::string>> alerts(size_t n) {
        std::vector<std::pair<std::string, std::string>> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            // Every reply lists all alerts so far, so the previous round's copy is dropped first.
            out.clear();
            json_t* reply = peers->call("endpointQueries", "{\"kind\":\"alert\"}");
            size_t i;
            json_t* q;
            json_array_foreach(json_object_get(reply, "queries"), i, q) {
                json_t* d = json_object_get(q, "decoded");
                out.emplace_back(Peers::text(d, "text"), Peers::text(d, "action"));
            }
            json_decref(reply);
            if (out.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        // After the deadline this may hold fewer than n alerts; the caller has to check the size.
        return out;
    }

    ~TransferTest() override {
        for (json_t* j : held) json_decref(j);
    }

    static std::string fromBase64(const std::string& in) {
        static const std::string chars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        uint32_t val = 0;
        // The number of bits not yet written, less 8: a byte is ready once it reaches 0. For
        // "QQ==" the first Q (16) brings it to -2, the second to 4 with val 1040, and 1040 >> 4 is
        // 65, "A".
        int bits = -8;
        for (char c : in) {
            size_t p = chars.find(c);
            // Skips padding and line breaks.
            if (p == std::string::npos) continue;
            // At most 12 bits are pending here, so the mask drops only bits already written.
            val = ((val << 6) + static_cast<uint32_t>(p)) & 0xFFFFFF;
            bits += 6;
            if (bits >= 0) {
                out.push_back(static_cast<char>((val >> bits) & 0xFF));
                bits -= 8;
            }
        }
        return out;
    }

    // Declared first and so destroyed last, after the peers that work inside it.
    TempDir tmp;
    std::string data;
    std::string root;
    std::unique_ptr<Peers> peers;
    std::unique_ptr<TestOwner> owner;
    int64_t folderId = 0;
    std::vector<json_t*> held;
};
