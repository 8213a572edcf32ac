#include <chrono>
#include <memory>
#include <thread>

#include "FolderDatabaseFixture.h"
#include "Gate.h"
#include "link/FileUploader.h"

TEST_F(FolderDatabaseTransfer, DownloadsAndUploadsEndInTheirRows) {
    FileInfo toFetch = stored(serverText("down.txt", "from the server"));
    ASSERT_NE(toFetch.id, -1);
    FileInfo toSend = stored(localFile("up.txt", "from here"));
    ASSERT_EQ(toSend.fileId, -1);

    // The pending pass finds the download in the database.
    owner->queue.resumePendingDownloads();
    queue(new FileUploader(owner.get(), toSend, owner->queue.multiHandle));
    runBatch();

    FileInfo fetched, sent;
    ASSERT_TRUE(db->getFileById(toFetch.id, fetched));
    EXPECT_EQ(fetched.l_status, 0);
    EXPECT_STREQ(fetched.digest, md5Hex("from the server").c_str());
    EXPECT_EQ(readFile(root + "/S/down.txt"), "from the server");
    ASSERT_TRUE(db->getFileById(toSend.id, sent));
    EXPECT_EQ(sent.l_status, 0);
    EXPECT_GT(sent.fileId, 0);
    EXPECT_STREQ(sent.digest, md5Hex("from here").c_str());
    EXPECT_EQ(serverContent(sent.fileId), "from here");
}

TEST_F(FolderDatabaseTransfer, RefusedUploadRecordsItsStateAndFailedFile) {
    FileInfo row = stored(localFile("big.txt", "too big"));
    script("{\"target\":\"http:/file/filePreUpload.do\",\"body\":{\"success\":false,\"code\":143}}");
    queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    FileInfo after;
    ASSERT_TRUE(db->getFileById(row.id, after));
    EXPECT_EQ(after.l_status, 33);
    EXPECT_STREQ(after.digest, md5Hex("too big").c_str());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/data" + std::to_string(owner->syncId()) + ".sqlite").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "select l_status, flag, path from failed_files", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 33);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), root + "/S/big.txt");
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
}

// The records of the transfers that end together are committed before the
// queue looks for more work: another connection then finds every file the
// queue's own connection holds as sent.
TEST_F(FolderDatabaseTransfer, RecordsAreCommittedBeforeTheQueueGoesOn) {
    constexpr int kFiles = 15;
    std::vector<FileInfo> rows;
    for (int i = 0; i < kFiles; ++i) {
        rows.push_back(stored(localFile("f" + std::to_string(i) + ".txt", "content " + std::to_string(i))));
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/data" + std::to_string(owner->syncId()) + ".sqlite").c_str(), &raw),
              SQLITE_OK);
    auto committedToSend = [raw]() {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, "select count(*) from halvo_files where l_status=3", -1, &stmt, nullptr);
        int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    };
    int checks = 0;
    int fewest = kFiles;
    owner->onAdmit = [&]() {
        const int toSend = db->countFilesToUpload(owner->syncId());
        EXPECT_EQ(committedToSend(), toSend);
        fewest = std::min(fewest, toSend);
        ++checks;
    };
    for (const FileInfo& row : rows) queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    runBatch();
    owner->onAdmit = nullptr;
    EXPECT_GT(checks, 0);
    EXPECT_LT(fewest, kFiles);
    EXPECT_EQ(committedToSend(), 0);
    sqlite3_close(raw);
    for (const FileInfo& row : rows) {
        FileInfo after;
        ASSERT_TRUE(db->getFileById(row.id, after));
        EXPECT_EQ(after.l_status, 0) << row.path;
        EXPECT_EQ(serverContent(after.fileId), readFile(root + "/S/" + row.fileName)) << row.path;
    }
}

namespace {

// The folder database's records, held in their begin while the gate is shut.
class GatedRecords : public LocalDBRecords {
public:
    using LocalDBRecords::LocalDBRecords;
    void beginRecords() override {
        gate.pass();
        LocalDBRecords::beginRecords();
    }
    Gate gate;
};

}  // namespace

// While the records of an ended transfer are being written, the transfers
// on their way send their next requests, but none starts in the ended
// one's place: the server then holds at most as many unrecorded transfers
// as are on their way at once.
TEST_F(FolderDatabaseTransfer, TransfersOnTheirWayGoOnWhileRecordsAreWrittenAndNoneStartsInTheirPlace) {
    constexpr int kFiles = 12;
    constexpr int kOnTheWay = TransferQueue::kMaxTransfers;
    std::vector<FileInfo> rows;
    for (int i = 0; i < kFiles; ++i) {
        rows.push_back(stored(localFile("g" + std::to_string(i) + ".txt", "gated " + std::to_string(i))));
    }
    GatedRecords gated(db.get());
    gated.gate.set(false);
    auto writer = std::make_unique<RecordWriter>(&gated);
    owner->database = writer.get();
    // All but one of the first pre-uploads are answered only at the release:
    // the one answered goes up, and its record holds the writer at the gate.
    script("{\"target\":\"http:/file/filePreUpload.do\",\"answerOnRelease\":true,\"times\":" +
           std::to_string(kOnTheWay - 1) + "}");
    for (const FileInfo& row : rows) queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
    std::thread batch([this] { runBatch(); });
    EXPECT_TRUE(gated.gate.waitForArrival()) << "no transfer ended";
    peers->callText("release");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t bodies = 0;
    while ((bodies = requests("/file/upload.do").size()) < kOnTheWay && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(bodies, static_cast<size_t>(kOnTheWay)) << "the transfers on their way waited for the records";
    EXPECT_EQ(requests("/file/filePreUpload.do").size(), static_cast<size_t>(kOnTheWay))
        << "a transfer started before the records of the one it followed were committed";
    gated.gate.set(true);
    batch.join();
    for (const FileInfo& row : rows) {
        FileInfo after;
        ASSERT_TRUE(db->getFileById(row.id, after));
        EXPECT_EQ(after.l_status, 0) << row.path;
        EXPECT_EQ(serverContent(after.fileId), readFile(root + "/S/" + row.fileName)) << row.path;
    }
    EXPECT_EQ(requests("/file/filePreUpload.do").size(), static_cast<size_t>(kFiles));
    owner->database = records.get();
}
