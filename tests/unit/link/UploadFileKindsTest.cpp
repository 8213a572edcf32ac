// A file queued for upload whose place is taken by something else before
// the upload reads it: a link (to a key file outside the folder), a FIFO, a
// link to an endless device, a socket. Nothing of it goes to the server and
// nothing waits for it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "TransferFixture.h"
#include "link/FileUploader.h"

TEST_F(TransferTest, AnUploadReadsNothingButAFile) {
    const std::string secret = tmp.write("outside-key", "the key outside the folder");
    struct Kind {
        const char* what;
        std::function<void(const std::string& at)> make;
    };
    const Kind kinds[] = {
        {"a link to a file outside", [&](const std::string& at) {
             ASSERT_EQ(::symlink(secret.c_str(), at.c_str()), 0);
         }},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to an endless device", [](const std::string& at) {
             ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0);
         }},
        {"a socket", [](const std::string& at) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(at.size(), sizeof addr.sun_path);
             std::strcpy(addr.sun_path, at.c_str());
             ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
         }},
    };
    int64_t rowId = 1;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const std::string name = "doc" + std::to_string(rowId) + ".txt";
        FileInfo row = localFile(name, "the file that was scanned", rowId++);
        const std::string at = root + "/S/" + name;
        ASSERT_EQ(std::remove(at.c_str()), 0);
        k.make(at);
        queue(new FileUploader(owner.get(), row, owner->queue.multiHandle));
        runBatch();
        EXPECT_TRUE(owner->records.uploaded.empty());
    }
    EXPECT_TRUE(requests("/file/").empty());
}
