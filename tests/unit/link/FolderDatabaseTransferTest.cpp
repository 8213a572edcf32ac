#include "FolderDatabaseFixture.h"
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
