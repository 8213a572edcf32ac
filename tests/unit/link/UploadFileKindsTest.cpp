// A file queued for upload whose place is taken by something else before
// the upload reads it: a link (to a key file outside the folder), a FIFO, a
// link to an endless device, a socket. Nothing of it goes to the server and
// nothing waits for it.

#include <cstdio>
#include <string>

#include "OddFileKinds.h"
#include "TransferFixture.h"
#include "link/FileUploader.h"

TEST_F(TransferTest, AnUploadReadsNothingButAFile) {
    const std::string secret = tmp.write("outside-key", "the key outside the folder");
    int64_t rowId = 1;
    for (const OddFileKind& k : kOddFileKinds) {
        SCOPED_TRACE(k.what);
        const std::string name = "doc" + std::to_string(rowId) + ".txt";
        FileInfo row = localFile(name, "the file that was scanned", rowId++);
        const std::string at = root + "/S/" + name;
        ASSERT_EQ(std::remove(at.c_str()), 0);
        k.make(secret, at);
        queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        EXPECT_TRUE(owner->records.uploaded.empty());
    }
    EXPECT_TRUE(requests("/file/").empty());
}
