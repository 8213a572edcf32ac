// What a transfer records of a local file is what it hashed or wrote: an
// edit made while a file is read, or after it is in place, is never taken
// for synced content.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FolderDatabaseFixture.h"
#include "base/FileDigest.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"

namespace {

// The edit a test makes: new bytes written over the file and a time well
// after anything the test itself wrote.
const time_t kEditTime = std::time(nullptr) + 1000;
std::string editTarget;  // the file the next digest block edits, once

void writeEdit(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs(text, f);
    std::fclose(f);
    struct timespec times[2] = {{kEditTime, 0}, {kEditTime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void editWhileHashed(const std::string& path) {
    if (path != editTarget) return;
    editTarget.clear();
    writeEdit(path, "an edit of the same size");
}

// The files digests were taken of, and on which thread.
std::mutex hashedMutex;
std::vector<std::pair<std::string, std::thread::id>> hashedFiles;

void noteHashed(const std::string& path) {
    std::lock_guard<std::mutex> lock(hashedMutex);
    hashedFiles.emplace_back(path, std::this_thread::get_id());
}

bool hashedApart(const std::string& path, std::thread::id batchThread) {
    std::lock_guard<std::mutex> lock(hashedMutex);
    for (const auto& [file, thread] : hashedFiles) {
        if (file == path && thread != batchThread) return true;
    }
    return false;
}

// The folder database, with an edit made to the file just before the
// download's success is written.
class EditBeforeRecord : public LocalDBRecords {
public:
    using LocalDBRecords::LocalDBRecords;
    void markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath, int64_t size,
                        const std::string& digest, bool success, int64_t mTime) override {
        writeEdit(localPath, "edited right after the download");
        LocalDBRecords::markDownloaded(syncId, fileId, localPath, size, digest, success, mTime);
    }
};

}  // namespace

class HashedRecords : public FolderDatabaseTransfer {
protected:
    void TearDown() override {
        setDigestBlockHook(nullptr);
        editTarget.clear();
        FolderDatabaseTransfer::TearDown();
    }
    FileInfo rowOf(const FileInfo& row) {
        FileInfo out;
        EXPECT_TRUE(db->getFileById(row.id, out));
        return out;
    }
};

// The local file already holds the server's content, but is edited while
// the download compares it: nothing is recorded, and the edit stays.
TEST_F(HashedRecords, AnEditWhileTheLocalFileIsComparedIsNotTakenForTheServersContent) {
    FileInfo row = stored(serverText("same.txt", "the content on the server"));
    const std::string target = tmp.write("root/S/same.txt", "the content on the server");
    editTarget = target;
    setDigestBlockHook(editWhileHashed);
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    const FileInfo after = rowOf(row);
    EXPECT_NE(after.mTime, kEditTime);
    EXPECT_EQ(after.l_status, 1);
    EXPECT_EQ(readFile(target), "an edit of the same size");
}

// The file is edited the moment it is in place: the row keeps the time of
// the content the download wrote, so the next look sees the edit.
TEST_F(HashedRecords, AnEditRightAfterADownloadKeepsItsOwnTime) {
    EditBeforeRecord editing(db.get());
    owner->database = &editing;
    FileInfo row = stored(serverText("fresh.txt", "downloaded content"));
    queue(new HTTPDownloader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    owner->database = records.get();
    const FileInfo after = rowOf(row);
    EXPECT_EQ(after.l_status, 0);
    EXPECT_STREQ(after.digest, md5Hex("downloaded content").c_str());
    EXPECT_NE(after.mTime, kEditTime);
}

// An upload's digest is taken of a file that changes while it is read: no
// pre-upload goes out with it, nothing is recorded, and the next attempt
// sends the file as it is then.
TEST_F(HashedRecords, AFileThatChangesWhileItIsHashedIsNotAnnounced) {
    FileInfo row = stored(localFile("changing.txt", "written before any edit."));
    const std::string path = root + "/S/changing.txt";
    editTarget = path;
    setDigestBlockHook(editWhileHashed);
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    EXPECT_TRUE(requests("/file/").empty());
    EXPECT_EQ(rowOf(row).l_status, 3);

    queue(new FileUploader(owner.get(), rowOf(row), owner->queue.multiHandle));
    runBatch();
    const FileInfo sent = rowOf(row);
    EXPECT_EQ(sent.l_status, 0);
    EXPECT_EQ(serverContent(sent.fileId), "an edit of the same size");
    EXPECT_STREQ(sent.digest, md5Hex("an edit of the same size").c_str());
}

// A waiting upload's digest is taken ahead, while the uploads before it
// run; the file is then edited before its turn comes. Its pre-upload
// announces the content it sends, hashed again, never the digest taken
// ahead.
TEST_F(HashedRecords, AFileEditedAfterItsDigestWasTakenAheadIsHashedAgain) {
    std::vector<FileInfo> rows;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        rows.push_back(stored(localFile(name, "content of " + name)));
    }
    const std::string last = root + "/S/f7.txt";
    {
        std::lock_guard<std::mutex> lock(hashedMutex);
        hashedFiles.clear();
    }
    setDigestBlockHook(noteHashed);
    // The first six pre-uploads hang, so the last two wait their turn.
    script("{\"target\":\"http:/file/filePreUpload.do\",\"noAnswer\":true,\"times\":6}");
    for (const FileInfo& row : rows) queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    std::promise<std::thread::id> batchStarted;
    std::thread batch([&] {
        batchStarted.set_value(std::this_thread::get_id());
        runBatch();
    });
    const std::thread::id batchThread = batchStarted.get_future().get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((requests("/file/filePreUpload.do").size() < 6 || !hashedApart(last, batchThread)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(hashedApart(last, batchThread));
    writeEdit(last, "edited while it waited for its turn");
    peers->callText("release");
    batch.join();

    const FileInfo sent = rowOf(rows[7]);
    const std::string edited = md5Hex("edited while it waited for its turn");
    EXPECT_EQ(sent.l_status, 0);
    EXPECT_STREQ(sent.digest, edited.c_str());
    EXPECT_EQ(serverContent(sent.fileId), "edited while it waited for its turn");
    int announced = 0;
    for (json_t* r : requests("/file/filePreUpload.do")) {
        if (Peers::text(json_object_get(r, "query"), "fileName") != "f7.txt") continue;
        EXPECT_EQ(Peers::text(json_object_get(r, "query"), "fileHash"), edited);
        ++announced;
    }
    EXPECT_EQ(announced, 1);
}
