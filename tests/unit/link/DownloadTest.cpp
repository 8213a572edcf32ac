/*
 * Runs downloads from end to end against the simulated server. A test puts a file there, may
 * script an odd reply, queues a downloader and lets runBatch() carry it through: ask for the
 * file's URL, fetch the body into a partial file, then rename that to the target. The outcome is
 * read from the disk, the owner's records, the failure counts and the requests the server saw.
 * Failure counts outlast a single downloader, so tests that leave one drop it at the end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "TransferFixture.h"
#include "support/CapturedLog.h"
#include "link/HTTPDownloader.h"
#include "link/TransferFiles.h"
#include "link/TransferSettings.h"

namespace {

// The partial file lies beside the target and carries the version: ./S/a.txt at version 3 gives
// root/S/a.txt.v3.halvotemp. substr(1) takes off the leading dot, so the row's path must begin
// with one.
std::string partialOf(const std::string& root, const FileInfo& row) {
    return root + row.path.substr(1) + ".v" + std::to_string(row.currentVersion) + ".halvotemp";
}

}  // namespace

TEST_F(TransferTest, DownloadAsksForTheVersionAndPlacesTheFileOverHttpsAndHttp) {
    for (bool https : {true, false}) {
        if (!https) usePlainHttp();
        std::string name = https ? "a.txt" : "b.txt";
        FileInfo row = serverText(name, "hello world", https ? 1 : 2);
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        EXPECT_EQ(readFile(root + "/S/" + name), "hello world");
        EXPECT_EQ(owner->records.statusByFileId[row.fileId], 0);
        EXPECT_EQ(owner->records.digestByFileId[row.fileId], md5Hex("hello world"));
        auto asked = requests("/keldepot/getOriginFileUrl.do");
        ASSERT_FALSE(asked.empty());
        // The list may hold the requests of both rounds; the last one belongs to this round.
        json_t* last = asked.back();
        EXPECT_EQ(Peers::text(last, "scheme"), https ? "https" : "http");
        EXPECT_EQ(Peers::text(json_object_get(last, "query"), "fileId"), std::to_string(row.fileId));
        EXPECT_EQ(Peers::text(json_object_get(last, "query"), "version"), std::to_string(row.currentVersion));
        EXPECT_EQ(Peers::text(last, "cookie"), "session");
    }
    // The counter adds up bytes, not files: two bodies of 11 bytes each.
    EXPECT_EQ(owner->poster.counters.downloaded, 22);
}

TEST_F(TransferTest, DownloadResumesFromThePartialFileAndDigestsTheWholeFile) {
    // A few MiB, so that the digest takes in the body in several pieces.
    FileInfo row = serverFile("big.bin", "\"size\":3145733,\"seed\":3");
    std::string content = serverContent(row.fileId);
    ASSERT_EQ(content.size(), 3145733u);
    // The first 1000 bytes of the true content, as an earlier attempt would leave them. The name
    // must carry the row's version, or the download would not find the file and would start at
    // byte 0.
    tmp.write("root/S/big.bin.v" + std::to_string(row.currentVersion) + ".halvotemp", content.substr(0, 1000));
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(readFile(root + "/S/big.bin"), content);
    EXPECT_EQ(owner->records.digestByFileId[row.fileId], md5Hex(content));
    auto bodies = requests("/download/");
    ASSERT_EQ(bodies.size(), 1u);
    // Byte 1000 is the first one missing. With only one body request, the rest came in a single
    // piece and nothing was fetched anew.
    EXPECT_EQ(Peers::text(bodies[0], "range"), "bytes=1000-");
    // Counts the size of the whole file, including the 1000 bytes that were already there.
    EXPECT_EQ(owner->poster.counters.downloaded, 3145733);
}

// A Range at the end of the file gets 416: complete only when the partial
// file has the version's size.
TEST_F(TransferTest, DownloadAnsweredWith416) {
    struct Case { const char* name; bool complete; };
    for (Case c : {Case{"done.txt", true}, Case{"longer.txt", false}}) {
        FileInfo row = serverText(c.name, "0123456789", c.complete ? 1 : 2);
        std::string partial = partialOf(root, row);
        // The server's file has 10 bytes. One partial file has 10 as well and the other 19, so
        // both requests ask for a range that starts at or beyond the end.
        tmp.write(partial.substr(tmp.path().size() + 1), c.complete ? "0123456789" : "0123456789-and-more");
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        if (c.complete) {
            EXPECT_EQ(readFile(root + "/S/" + c.name), "0123456789");
            EXPECT_EQ(owner->records.statusByFileId[row.fileId], 0);
            EXPECT_EQ(owner->records.digestByFileId[row.fileId], md5Hex("0123456789"));
        } else {
            EXPECT_FALSE(pathExists(partial)) << "an oversized partial file is dropped";
            EXPECT_FALSE(pathExists(root + "/S/" + c.name));
            // Uses count() because operator[] would insert a 0, which is also the status of a
            // finished download.
            EXPECT_EQ(owner->records.statusByFileId.count(row.fileId), 0u);
        }
    }
}

// A server that ignores the range sends the file from byte 0. Appended to the five bytes already
// there, that would give 012340123456789, so the attempt is given up, the partial file goes and
// nothing is recorded.
TEST_F(TransferTest, DownloadFromAServerIgnoringRangeDropsThePartialFile) {
    FileInfo row = serverText("r.txt", "0123456789");
    std::string partial = partialOf(root, row);
    tmp.write(partial.substr(tmp.path().size() + 1), "01234");
    script("{\"target\":\"http:/download\",\"ignoreRange\":true}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_FALSE(pathExists(partial));
    EXPECT_FALSE(pathExists(root + "/S/r.txt"));
    EXPECT_TRUE(owner->records.calls.empty());
    // The next attempt starts from the beginning.
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(readFile(root + "/S/r.txt"), "0123456789");
}

// An error page appended to the partial file would spoil it, as the next attempt would resume
// behind the page. The five good bytes therefore stay as they are, while the failure is counted
// against the row.
TEST_F(TransferTest, DownloadErrorBodyNeverReachesThePartialFile) {
    FileInfo row = serverText("e.txt", "0123456789");
    std::string partial = partialOf(root, row);
    tmp.write(partial.substr(tmp.path().size() + 1), "01234");
    script("{\"target\":\"http:/download\",\"status\":503,\"body\":\"server trouble page\"}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(readFile(partial), "01234");
    EXPECT_FALSE(pathExists(root + "/S/e.txt"));
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 1);
    // The count is kept by direction, sync id and row id, so one left behind could add to that of
    // a later test with the same ids.
    dropFailures(TransferDirection::Download, owner->syncId(), row.id);
}

// The connection ends after 1000 of 100000 bytes. Unlike after a 503, the partial file is dropped
// and the row is not charged with a failure, so the next attempt starts at byte 0.
TEST_F(TransferTest, DownloadCutShortDropsThePartialFileAndIsNotCounted) {
    FileInfo row = serverFile("cut.bin", "\"size\":100000,\"seed\":1");
    script("{\"target\":\"http:/download\",\"cutAfter\":1000}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_FALSE(pathExists(partialOf(root, row)));
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 0);
}

TEST_F(TransferTest, DownloadRefusalsOfTheServer) {
    // Seven refusals in a row for one row: six are only counted, the seventh gives the row up.
    FileInfo denied = serverText("denied.txt", "x", 1);
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"body\":{\"success\":false,\"code\":4},\"times\":7}");
    for (int attempt = 1; attempt <= 7; ++attempt) {
        // A new downloader for each attempt: the limit can be reached only because the count lives
        // outside of it.
        queue(new HTTPDownloader(owner.get(), denied, owner->queue.multiHandle));
        runBatch();
        if (attempt < 7) {
            EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), denied.id), attempt);
            EXPECT_EQ(owner->records.statusById.count(denied.id), 0u);
        }
    }
    EXPECT_EQ(owner->records.statusById[denied.id], 19);
    // One entry after seven attempts: the six refusals that were merely counted add nothing to
    // this list.
    ASSERT_EQ(owner->records.failed.size(), 1u);
    EXPECT_EQ(owner->records.failed[0].code, 4);
    EXPECT_EQ(owner->records.failed[0].flag, 0);
    // Giving the row up also clears its count, so a later attempt would begin a new series.
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), denied.id), 0);

    // Gone on the server: recorded at once, the count dropped.
    FileInfo gone = serverText("gone.txt", "x", 2);
    // Counts a failure beforehand, as a final count of 0 would otherwise not show that anything
    // was dropped.
    countFailure(TransferDirection::Download, owner->syncId(), gone.id);
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"body\":{\"success\":false,\"code\":101}}");
    queue(new HTTPDownloader(owner.get(), gone, owner->queue.multiHandle));
    runBatch();
    EXPECT_EQ(owner->records.statusById[gone.id], 16);
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), gone.id), 0);

    // A refusal with a code the download uses for success is no success.
    FileInfo zero = serverText("zero.txt", "x", 3);
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"body\":{\"success\":false,\"code\":0}}");
    queue(new HTTPDownloader(owner.get(), zero, owner->queue.multiHandle));
    runBatch();
    // Taken over as a status, the code 0 would mark the row as downloaded although no body was
    // fetched. Instead the refusal is counted like any other.
    EXPECT_EQ(owner->records.statusByFileId.count(zero.fileId), 0u);
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), zero.id), 1);
    dropFailures(TransferDirection::Download, owner->syncId(), zero.id);

    auto sent = alerts(7);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0].first, root + "/S/denied.txt: You don't have permission to download this file.");
    EXPECT_EQ(sent[0].second, "");
}

// The reply is well-formed and reports success, so the scheme of its URL is the only thing that
// can stop the download. A file URL names something on this machine, not on the server. The
// refusal leaves no partial file, no record and no counted failure.
TEST_F(TransferTest, DownloadRefusesAReplyUrlThatIsNotHttp) {
    FileInfo row = serverText("f.txt", "x");
    script("{\"target\":\"http:/keldepot/getOriginFileUrl.do\",\"body\":{\"success\":true,\"url\":\"file:///nowhere/secret.txt\"}}");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_FALSE(pathExists(root + "/S/f.txt"));
    EXPECT_FALSE(pathExists(partialOf(root, row)));
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 0);
}

// What becomes of a file already at the target.
TEST_F(TransferTest, DownloadNeverLosesALocalChange) {
    struct Case {
        const char* name;
        const char* local;
        const char* synced;  // the content the row last synced
        bool readOnly;
        bool locked;
        int32_t status;       // recorded for the row's server id
        bool conflictCopy;
    };
    // A local file is replaced when its digest is the one last synced, or when it already equals
    // the new content. Another content, or a row without a synced digest, sends the local file to
    // a conflict copy first. Write protection does not prevent the replacement, but a file open
    // for writing is left in place with status 28, although its content is the old one.
    const Case cases[] = {
        {"old.txt", "old content", "old content", false, false, 0, false},
        {"ro.txt", "old content", "old content", true, false, 0, false},
        {"same.txt", "new content", "old content", false, false, 0, false},
        {"edited.txt", "my edit", "old content", false, false, 0, true},
        {"unknown.txt", "other file", "", false, false, 0, true},
        {"open.txt", "old content", "old content", false, true, 28, false},
    };
    int64_t rowId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo row = serverText(c.name, "new content", rowId++);
        if (*c.synced) std::snprintf(row.digest, sizeof row.digest, "%s", md5Hex(c.synced).c_str());
        std::string target = tmp.write(std::string("root/S/") + c.name, c.local);
        if (c.readOnly) chmod(target.c_str(), 0444);
        // Another program writing to it.
        int writer = c.locked ? open(target.c_str(), O_WRONLY) : -1;
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        if (writer >= 0) close(writer);
        EXPECT_EQ(owner->records.statusByFileId[row.fileId], c.status);
        EXPECT_EQ(readFile(target), c.status == 28 ? c.local : "new content");
        int copies = 0;
        // Takes off the four characters of ".txt", so for edited.txt the copies are the names that
        // begin with "edited (conflict ".
        std::string stem = std::string(c.name).substr(0, std::string(c.name).size() - 4);
        for (auto& e : std::filesystem::directory_iterator(root + "/S")) {
            std::string n = e.path().filename().string();
            if (n.rfind(stem + " (conflict ", 0) == 0) {
                ++copies;
                // The copy must hold the local content, not the downloaded one.
                EXPECT_EQ(readFile(e.path().string()), c.local);
            }
        }
        EXPECT_EQ(copies, c.conflictCopy ? 1 : 0);
        // Only the file in use leaves a partial file behind: the new content has arrived but could
        // not take the target's place.
        EXPECT_EQ(pathExists(partialOf(root, row)), c.status == 28);
    }
}

// A stall keeps what has arrived, unlike a connection cut short: the 1000 bytes stay, so a later
// attempt can resume behind them. Neither of the two counts as a failure of the row.
TEST_F(TransferTest, StalledDownloadIsAbortedAndKeepsItsPartialFile) {
    FileInfo row = serverFile("slow.bin", "\"size\":100000,\"seed\":2");
    script("{\"target\":\"http:/download\",\"stallAfter\":1000}");
    auto* task = new HTTPDownloader(owner.get(), row, owner->queue.multiHandle);
    // Set before the task is queued, and short, so that the batch ends about a second after the
    // data stops.
    task->setStallPeriod(1.0);
    queue(task);
    runBatch();
    peers->callText("release");
    EXPECT_EQ(readFile(partialOf(root, row)).size(), 1000u);
    EXPECT_FALSE(pathExists(root + "/S/slow.bin"));
    EXPECT_TRUE(owner->records.calls.empty());
    EXPECT_EQ(failureCount(TransferDirection::Download, owner->syncId(), row.id), 0);
}

TEST_F(TransferTest, QuittingOwnerStartsNoDownload) {
    FileInfo row = serverText("q.txt", "x");
    owner->isQuitting = true;
    // prepare() is called directly and with null handles: the quitting flag has to stop it before
    // it needs them or sends a request.
    HTTPDownloader task(owner.get(), row, nullptr);
    EXPECT_FALSE(task.prepare(nullptr));
    owner->isQuitting = false;
    EXPECT_TRUE(requests("/keldepot").empty());
}

TEST_F(TransferTest, AlternativeTransferModeAsksForCompressedBodies) {
    altTransferMode = true;
    FileInfo row = serverText("z.txt", "zzzz");
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    // Reset before the checks, because a failed ASSERT leaves the test at once and would otherwise
    // keep the mode on for later tests.
    altTransferMode = false;
    EXPECT_EQ(readFile(root + "/S/z.txt"), "zzzz");
    auto bodies = requests("/download/");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Peers::text(bodies[0], "acceptEncoding"), "gzip,deflate");
}

// What a download logs of its partial file, in order: where it begins, and
// the rename that puts it in place, after any local change was kept aside;
// and where the partial file cannot be made, the path it was to have.
TEST_F(TransferTest, DownloadLogsItsPartialFileAndItsPlacement) {
    tmp.write("root/S/edited.txt", "my edit");
    tmp.write("root/S/plain", "a file where a folder should be");
    struct Case {
        const char* path;
        bool aside;   // a local change is kept aside first
        bool placed;
    };
    const Case cases[] = {
        {"new.txt", false, true},
        {"edited.txt", true, true},
        {"plain/x.txt", false, false},
    };
    int64_t rowId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string name = std::filesystem::path(c.path).filename().string();
        FileInfo row = serverText(name, "new content", rowId++);
        // The path is set by hand because serverText() gets the bare name; the last case needs a
        // target below "plain", which is a file.
        row.path = std::string("./S/") + c.path;
        const std::string target = root + row.path.substr(1);
        const std::string partial = partialOf(root, row);
        captureStdout();
        queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        const std::string logged = capturedStdout();
        const size_t begun = logged.find("begin downloading a remote file:" + partial + "\n");
        ASSERT_NE(begun, std::string::npos) << logged;
        // Both lines are searched as one text, so nothing may be logged between them.
        const std::string placing = "rename:" + partial + "," + target + "\nRENAME:" + partial + "---->" + target + "\n";
        const size_t placed = logged.find(placing);
        if (!c.placed) {
            EXPECT_EQ(placed, std::string::npos) << logged;
            // A partial file that cannot be made is recorded under the row's id with status 29,
            // after the line that names its path.
            EXPECT_EQ(owner->records.statusById[row.id], 29);
            continue;
        }
        ASSERT_NE(placed, std::string::npos) << logged;
        EXPECT_LT(begun, placed);
        // The search starts behind the placement just found, so a second one would be noticed.
        EXPECT_EQ(logged.find("rename:", placed + placing.size()), std::string::npos) << "placed once";
        // Here the target is the source of the move. The placement has it behind the arrow, so
        // this finds only the local file being moved out of the way.
        const size_t aside = logged.find("RENAME:" + target + "---->");
        EXPECT_EQ(aside != std::string::npos, c.aside) << logged;
        if (c.aside) {
            // The local file must be moved away before the rename, which would otherwise replace
            // it and lose the edit.
            EXPECT_LT(aside, placed);
        }
        EXPECT_EQ(readFile(target), "new content");
    }
}
