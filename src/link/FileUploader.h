#pragma once

#include <cstdio>
#include <string>

#include "base/FileDigest.h"
#include "link/Task.h"
#include "store/FileInfo.h"

// Puts one local file on the server, a new file or a new version: a
// pre-upload request announces it by digest, name and size and returns the
// URL to post to (or accepts it without its content); then one multipart
// POST of the whole file, or one per part of at most the part size, while
// the server's "start" follows the bytes sent. The destructor records the
// outcome in the folder database and corrects the folder's sent bytes.
class FileUploader : public Task {
public:
    FileUploader(TransferOwner* owner, const FileInfo& row, CURLM* multi);
    ~FileUploader() override;

    int64_t getId() override { return row.id; }
    void run() override { runBlocking(); }
    bool getBatchKey(int64_t& key) override {
        key = row.batchId;
        return true;
    }
    int32_t type() override { return 3; }
    bool prepare(TransferQueue* queue) override;
    bool finish(TransferQueue* queue) override;

    FileInfo row;
    std::string localPath;
    FILE* file = nullptr;
    StallState stall;
    std::string fileHash;
    std::string uploadToken;
    bool isNewVersion = false;
    bool isBlockUpload = false;
    int64_t fileSize = -1;
    // The content the pre-upload announced: its digest, size and time.
    HashedContent hashed;
    int64_t offset = 0;
    int64_t bytesInPart = 0;
    int32_t preUploadCode = -1;
    curl_mime* form = nullptr;
    curl_slist* headers = nullptr;

private:
    static size_t readData(char* buffer, size_t size, size_t count, void* task);
    static int seekData(void* task, curl_off_t to, int origin);
    static int onProgress(void* task, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow);

    bool preparePreUpload(TransferQueue* queue);
    bool preparePost();
    bool finishPreUpload();
    bool finishPost();
    // A reply of 150: the server needs nothing more.
    void acceptWithoutContent();
    void releaseForm();
    void closeFile();
    void record();
    void correctSentBytes();
    void keepSecret(const std::string& secret);

    // Length and start in the file of the part being posted.
    int64_t partBytes = 0;
    int64_t partStart = 0;
};
