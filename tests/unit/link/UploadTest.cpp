/*
 * Runs FileUploader tasks against a test server and checks both ends: the requests the server
 * received, and the records, byte counter, failure counts and alerts left on the owner's side. A
 * typical test writes a local file, takes its row from localFile, queues an uploader for it and
 * calls runBatch, which must return before anything is checked. Requests and records pile up
 * within a test, so the loops look at the last entry, remember an earlier count or filter by row
 * id.
 */
#include "TransferFixture.h"
#include "link/FileUploader.h"
#include "link/TransferSettings.h"
#include "platform/ShellNotify.h"

namespace {

// The callers compare the result with an ordered list, so this relies on jansson walking an object
// in the order its keys were inserted.
std::vector<std::string> keysOf(json_t* object) {
    std::vector<std::string> keys;
    const char* key;
    json_t* value;
    json_object_foreach(object, key, value) keys.push_back(key);
    return keys;
}

// Deterministic bytes that are not all alike.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the bytes are the same on every
        // run. The top byte is used because the low bits of such a generator repeat after a few
        // steps.
        x = x * 1103515245 + 12345;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace

TEST_F(TransferTest, NewFileGoesUpWholeWithItsFieldsInOrder) {
    // HTTPS goes first because the switch to plain HTTP is made once and holds for the rest of the
    // test.
    for (bool https : {true, false}) {
        if (!https) usePlainHttp();
        // The space, "&" and "=" have a meaning in a query string, so this name only comes back
        // whole if it was escaped.
        std::string name = https ? "a b&c=d.txt" : "plain.txt";
        std::string content = pattern(1000);
        FileInfo row = localFile(name, content, https ? 1 : 2);
        queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        // The records are not cleared between the rounds: one upload after the first, two after
        // the second.
        ASSERT_EQ(owner->records.uploaded.size(), https ? 1u : 2u);
        const FileInfo& done = owner->records.uploaded.back();
        EXPECT_EQ(owner->records.calls.back(), "markUploaded");
        EXPECT_GT(done.fileId, 0);
        EXPECT_STREQ(done.digest, md5Hex(content).c_str());
        EXPECT_EQ(serverContent(done.fileId), content);

        auto pre = requests("/file/filePreUpload.do");
        ASSERT_FALSE(pre.empty());
        json_t* query = json_object_get(pre.back(), "query");
        EXPECT_EQ(keysOf(query), (std::vector<std::string>{"fileHash", "fileName", "fileSize", "folderId"}));
        EXPECT_EQ(Peers::text(query, "fileName"), name);
        EXPECT_EQ(Peers::text(query, "fileSize"), "1000");
        EXPECT_EQ(Peers::text(query, "folderId"), std::to_string(folderId));
        auto posts = requests("/file/upload.do");
        ASSERT_FALSE(posts.empty());
        json_t* form = json_object_get(posts.back(), "form");
        EXPECT_EQ(keysOf(form), (std::vector<std::string>{"file", "fileName", "fileHash", "folderId", "sid"}));
        EXPECT_EQ(json_integer_value(json_object_get(json_object_get(form, "file"), "size")), 1000);
        EXPECT_EQ(Peers::text(form, "sid"), "session");
        // libcurl can add "Expect: 100-continue" to a larger post by itself; the empty text shows
        // that the server saw no such header.
        EXPECT_EQ(Peers::text(posts.back(), "expect"), "");
    }
    // Two files of 1000 bytes each.
    EXPECT_EQ(owner->poster.counters.uploaded, 2000);
    int notices = 0;
    // rfind with position 0 tests for a prefix, and its result adds 0 or 1. Notices for paths
    // outside this test's root are left out, so one per uploaded file makes 2.
    for (const ShellNotice& n : recentShellNotices()) notices += n.path.rfind(root, 0) == 0;
    EXPECT_EQ(notices, 2);
}

TEST_F(TransferTest, FilesAboveThePartSizeGoUpInParts) {
    struct Case { int64_t size; int64_t partSize; const char* preUpload; std::vector<int64_t> parts; };
    // The limit itself still goes up whole: 16777216 bytes with that part size make one post. One
    // byte more takes the block route and makes two, of 16777216 and 1. With a part size of -1 the
    // same 16777217 bytes go up in a single post.
    const Case cases[] = {
        {16777216, 16777216, "/file/filePreUpload.do", {16777216}},
        {16777217, 16777216, "/file/preBlockUpload.do", {16777216, 1}},
        {16777217, -1, "/file/filePreUpload.do", {16777217}},
    };
    int64_t rowId = 1;
    size_t postsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        uploadPartSize = c.partSize;
        std::string content = pattern(static_cast<size_t>(c.size));
        // The last two cases have equal sizes and so equal patterns. Without this byte the third
        // would offer content the server already holds from the second, and its file would not be
        // sent.
        content[0] = static_cast<char>(rowId);  // a new digest for every case
        FileInfo row = localFile("big" + std::to_string(rowId) + ".bin", content, rowId);
        ++rowId;
        queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        ASSERT_FALSE(owner->records.uploaded.empty());
        EXPECT_EQ(owner->records.uploaded.back().id, row.id);
        EXPECT_EQ(serverContent(owner->records.uploaded.back().fileId), content);
        EXPECT_FALSE(requests(c.preUpload).empty());
        auto posts = requests("/file/upload.do");
        std::vector<int64_t> sizes;
        // requests() returns the posts of the earlier cases too, so only those past the remembered
        // count belong to this one.
        for (size_t i = postsBefore; i < posts.size(); ++i) {
            sizes.push_back(json_integer_value(json_object_get(json_object_get(json_object_get(posts[i], "form"), "file"), "size")));
        }
        postsBefore = posts.size();
        EXPECT_EQ(sizes, c.parts);
    }
}

TEST_F(TransferTest, NewVersionNamesItsFileAndCarriesNoBatchToken) {
    FileInfo server = serverText("v.txt", "version one");
    FileInfo row = localFile("v.txt", "version two");
    // The server's id ties the row to the existing file; the same id is expected in both the
    // pre-upload query and the form.
    row.fileId = server.fileId;
    row.l_status = 8;
    row.batchId = folderId;
    // The batch does have a token, so its absence from the form below shows that it was left out
    // for a new version, not that there was none to send.
    owner->queue.setUploadToken(folderId, "bt-not-for-versions");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(owner->records.calls.back(), "markNewVersionUploaded");
    EXPECT_EQ(owner->records.uploaded.back().currentVersion, 2);
    EXPECT_EQ(owner->records.uploaded.back().latestVersion, 2);
    auto pre = requests("/file/filePreUpload.do");
    ASSERT_EQ(pre.size(), 1u);
    json_t* query = json_object_get(pre[0], "query");
    // The same fields as for a new file, with fileId between fileSize and folderId.
    EXPECT_EQ(keysOf(query), (std::vector<std::string>{"fileHash", "fileName", "fileSize", "fileId", "folderId"}));
    EXPECT_EQ(Peers::text(query, "fileId"), std::to_string(server.fileId));
    json_t* form = json_object_get(requests("/file/upload.do").back(), "form");
    EXPECT_EQ(Peers::text(form, "fileId"), std::to_string(server.fileId));
    // jansson returns null for a key the object does not have.
    EXPECT_EQ(json_object_get(form, "uploadToken"), nullptr);
    EXPECT_EQ(serverContent(server.fileId), "version two");
}

// Every refusal of the pre-upload and of the post, with its alert and what the row becomes.
TEST_F(TransferTest, RefusedUploadsRecordTheirRowsAndAlert) {
    struct Case {
        const char* target;      // the scripted route
        const char* reply;       // its JSON answer
        bool newVersion;
        int32_t status;          // the row's l_status afterwards, -1 for none
        int32_t failedCode;      // the failed_files row's code, -1 for none
        int32_t counted;         // the row's failure count afterwards
        const char* alertEnd;    // how the alert text ends, null for no alert
        const char* action;
    };
    // The order of the rows matters, since alerts are compared in sequence and the cases share one
    // owner. Both code 7 rows expect an alert although the folder is told only once: the
    // new-version row with code 150 between them ends with status 0, as an upload that went
    // through. The same code can end differently by kind of row: 5 gives status 11 for a new file
    // and 12 for a new version.
    const Case cases[] = {
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":138}", false, -1, -1, 1,
         "'has been locked by someone else.Please unlock it if you want to go ahead.", ""},
        // No space: the row waits, uncounted; the folder is told once until
        // an upload goes through.
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":7}", false, -1, -1, 0,
         "You don't have enough space on cloud.", "stop"},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":328}", false, -1, -1, 0, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":5}", false, 11, -1, 0,
         ": You don't have permission to upload files in this folder.", ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":5}", true, 12, -1, 0,
         ": You don't have permission to upload a new version for it.", ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":117}", false, -1, -1, 1,
         ": Failed to upload this file, because the data is not complete.", ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":143}", false, 33, 33, 0,
         ": This file is too big to upload.", ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":21}", false, 30, 30, 0, nullptr, ""},
        // 150: the server needs nothing more; for a file without a server id that is no success.
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":150}", false, -1, -1, 1, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":150}", true, 0, -1, 0, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":207}", false, -1, -1, 1, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":false,\"code\":0}", false, -1, -1, 1, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":false}", false, -1, -1, 0, nullptr, ""},
        {"/file/filePreUpload.do", "{\"success\":true,\"url\":\"file:///nowhere/secret.txt\",\"code\":0}", false, -1, -1, 0,
         nullptr, ""},
        {"/file/upload.do", "{\"success\":false,\"code\":5,\"msg\":\" refused\"}", false, 11, -1, 0,
         "r.txt refused", ""},
        {"/file/upload.do", "{\"success\":false,\"code\":7,\"msg\":\"quota reached\"}", false, -1, -1, 0,
         "quota reached", "stop"},
        {"/file/upload.do", "{\"success\":false,\"code\":328,\"msg\":\"the sharer's quota\"}", false, -1, -1, 0,
         nullptr, ""},
        {"/file/upload.do", "{\"success\":false,\"code\":150}", false, -1, -1, 1, nullptr, ""},
        {"/file/upload.do", "{\"success\":false,\"code\":10004,\"fileInfo\":{\"fileId\":\"4242\",\"currentVersion\":3}}",
         false, 0, -1, 0, nullptr, ""},
    };
    std::vector<std::pair<const Case*, std::string>> expectedAlerts;
    int64_t rowId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.reply);
        FileInfo row = localFile("r.txt", "refused content", rowId);
        if (c.newVersion) {
            FileInfo server = serverText("r.txt", "first");
            row.fileId = server.fileId;
        }
        std::string target = c.newVersion ? "/file/filePreUpload.do" : c.target;
        // The reply is pasted in as raw JSON, not as a quoted string, so each reply in the table
        // must be valid JSON by itself. For example:
        // {"target":"http:/file/upload.do","body":{"success":false,"code":150}}.
        script(std::string("{\"target\":\"http:") + target + "\",\"body\":" + c.reply + "}");
        queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        if (c.status >= 0) {
            EXPECT_EQ(owner->records.statusById[row.id], c.status);
        } else {
            // Asks with count because operator[] would insert a status of 0 for a row that has
            // none.
            EXPECT_EQ(owner->records.statusById.count(row.id), 0u);
        }
        // The failed list gathers rows from all cases, so only those with this row's id are
        // counted: one if the case names a code, none otherwise.
        size_t failedRows = 0;
        for (const auto& f : owner->records.failed) {
            if (f.rowId != row.id) continue;
            ++failedRows;
            EXPECT_EQ(f.code, c.failedCode);
            EXPECT_EQ(f.flag, 1);
        }
        EXPECT_EQ(failedRows, c.failedCode >= 0 ? 1u : 0u);
        EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), row.id), c.counted);
        if (c.alertEnd != nullptr) expectedAlerts.emplace_back(&c, root + "/S/r.txt");
        // True for the last case only, where the server's answer itself describes the file: the id
        // arrives as the text "4242" and is recorded as a number, and currentVersion 3 also
        // becomes the latest version.
        if (std::string(c.reply).find("10004") != std::string::npos) {
            EXPECT_EQ(owner->records.uploaded.back().fileId, 4242);
            EXPECT_EQ(owner->records.uploaded.back().latestVersion, 3);
        }
        // Clears the row's count once it has been checked, so nothing stays behind under this
        // direction, sync id and row id.
        dropFailures(TransferDirection::Upload, owner->syncId(), row.id);
        ++rowId;
    }
    auto sent = alerts(expectedAlerts.size());
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(sent.size(), expectedAlerts.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string end = expectedAlerts[i].first->alertEnd;
        EXPECT_GE(sent[i].first.size(), end.size());
        // Compares the end of the text. The min keeps the start from wrapping below zero when the
        // alert is shorter than the expected end: 10 characters against 37 start at 0 and fail as
        // a plain mismatch, where substr would otherwise throw.
        EXPECT_EQ(sent[i].first.substr(sent[i].first.size() - std::min(end.size(), sent[i].first.size())), end)
            << sent[i].first;
        EXPECT_EQ(sent[i].second, expectedAlerts[i].first->action);
    }
}

TEST_F(TransferTest, SeventhFailedUploadGivesTheRowUp) {
    // A missing file is given up as a local removal.
    FileInfo missing = localFile("missing.txt", "x", 1);
    // Removed after its row was made, so the uploader gets a row whose file is gone.
    std::remove((root + "/S/missing.txt").c_str());
    // A refused one with a failed_files row.
    FileInfo refused = localFile("refused.txt", "y", 2);
    // One scripted refusal for each of the seven attempts with the refused row.
    script("{\"target\":\"http:/file/filePreUpload.do\",\"body\":{\"success\":false,\"code\":207},\"times\":7}");
    for (int attempt = 1; attempt <= 7; ++attempt) {
        queue(new FileUploader(owner.get(), missing, owner->queue.multiHandle));
        queue(new FileUploader(owner.get(), refused, owner->queue.multiHandle));
        runBatch();
        // The seventh failure is left out because giving a row up also drops its count, as the
        // check after the loop shows for the refused row.
        if (attempt < 7) {
            EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), missing.id), attempt);
            EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), refused.id), attempt);
        }
    }
    EXPECT_EQ(owner->records.statusById[missing.id], 4);  // removeItem
    EXPECT_EQ(owner->records.statusById[refused.id], 18);
    // Only the refused row leaves an entry, with the server's code 207; the missing file is given
    // up without one.
    ASSERT_EQ(owner->records.failed.size(), 1u);
    EXPECT_EQ(owner->records.failed[0].code, 207);
    EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), refused.id), 0);
    // A success after failures drops the count.
    FileInfo later = localFile("later.txt", "z", 3);
    // Sets the count to 1 by hand, so the 0 expected below can only come from the successful
    // upload.
    countFailure(TransferDirection::Upload, owner->syncId(), later.id);
    queue(new FileUploader(owner.get(), later, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(owner->records.statusById[later.id], 0);
    EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), later.id), 0);
}

TEST_F(TransferTest, RuledOutNameIsRecordedWithoutAnyRequest) {
    FileInfo row = localFile("~$skip.docx", "x");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    // The name alone, beginning with "~$", decides this: the row gets status 32 and neither a
    // pre-upload nor a post is made.
    EXPECT_EQ(owner->records.statusById[row.id], 32);
    EXPECT_TRUE(requests("/file").empty());
}

TEST_F(TransferTest, StalledUploadIsAbortedAndItsBytesTakenBack) {
    // Larger than what the sockets' buffers take in, so the stop shows in the counts.
    uploadPartSize = -1;
    // 32 shifted by 20 is 33554432 bytes, sent as one post because splitting is off. The server
    // stops reading after 1000.
    FileInfo row = localFile("slow.bin", pattern(size_t(32) << 20));
    script("{\"target\":\"http:/file/upload.do\",\"stallUploadAfter\":1000}");
    auto* task = new FileUploader(owner.get(), row, owner->queue.multiHandle);
    // Set before the task is queued, so that it already holds when the transfer starts.
    task->setStallPeriod(1.0);
    queue(task);
    runBatch();
    // Sent only after the batch has ended, so the upload was stopped from this side and not by the
    // server letting go.
    peers->callText("release");
    EXPECT_TRUE(owner->records.calls.empty());
    // Bytes counted while they were being sent are subtracted again. A stall is not counted as a
    // failure of the row either, and nothing is recorded, so the row is left as it was.
    EXPECT_EQ(owner->poster.counters.uploaded, 0);
    EXPECT_EQ(failureCount(TransferDirection::Upload, owner->syncId(), row.id), 0);
}

TEST_F(TransferTest, ContentTheServerHasIsNotSentAgain) {
    std::string content = "already on the server";
    serverText("first.txt", "already on the server");
    // Three waiting uploads of one batch: the batch's token comes first, then
    // the instant pre-upload finds the known content.
    FileInfo a = localFile("a.txt", content, 1), b = localFile("b.txt", "b", 2), c = localFile("c.txt", "c", 3);
    a.batchId = b.batchId = c.batchId = folderId;
    owner->records.bytesToUpload = 100;
    // All three are queued before the batch runs, so they wait together when the token for their
    // batch is asked for.
    for (FileInfo* r : {&a, &b, &c}) queue(new FileUploader(owner.get(), *r, owner->queue.multiHandle));
    runBatch();
    auto posts = requests("/file/upload.do");
    ASSERT_EQ(posts.size(), 3u);
    int withoutContent = 0;
    // Adds 1 for a form without a "file" part. Only a.txt has content the server knows, so one of
    // the three posts lacks it.
    for (json_t* p : posts) withoutContent += json_object_get(json_object_get(p, "form"), "file") == nullptr;
    EXPECT_EQ(withoutContent, 1);
    // The known content counts in full although it was not sent: 21 bytes for a.txt and one each
    // for b.txt and c.txt make 23.
    EXPECT_EQ(owner->poster.counters.uploaded, static_cast<int64_t>(content.size()) + 2);
}
