#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "link/DigestPipe.h"
#include "platform/FileSystem.h"
#include "link/Task.h"
#include "store/FileInfo.h"

// Fetches the current version of one file row: first the download URL from
// the server, then the body into the row's partial file (resumed by Range
// from what an earlier attempt left), digesting the whole file on the way,
// and finally puts it in place of the target. A local file that is neither
// the last synced content nor the new one is kept aside as a conflict copy.
// The destructor records the outcome and counts the row's failures.
class HTTPDownloader : public Task {
public:
    HTTPDownloader(TransferOwner* owner, const FileInfo& row, CURLM* multi);
    ~HTTPDownloader() override;

    int64_t getId() override { return row.id; }
    void run() override { runBlocking(); }
    bool getBatchKey(int64_t&) override { return false; }
    TaskType type() override { return TaskType::Download; }
    bool prepare(TransferQueue* queue) override;

protected:
    bool finish(TransferQueue* queue) override;

private:
    static size_t onData(char* data, size_t size, size_t count, void* task);
    static size_t onHeader(char* data, size_t size, size_t count, void* task);

    bool finishUrlRequest();
    // Feeds the digest with the first bytes of the partial file, kept from
    // an earlier attempt; false when they cannot all be read.
    bool digestKeptBytes(int64_t kept);
    bool finishBody();
    // Puts the complete partial file in place of the target.
    void placeFile();
    // False when the body could not be read back from its file.
    bool endDigest();
    void closeTempFile();
    void record();

    FileInfo row;
    std::string localPath;
    // The partial file, open for reading and appending; -1 when closed.
    int tempFile = -1;
    unsigned char md5Digest[16] = {};
    EVP_MD_CTX* md5Context = nullptr;
    std::string tempFilePath;
    DigestPipe digestPipe;

    // The digest of the content last synced, from the row as it was queued.
    std::string syncedDigest;
    // Set once the body's status is known to belong to the file.
    bool bodyChecked = false;
    bool bodyWanted = false;
    // A resumed request answered with the whole file: the partial file is dropped.
    bool rangeIgnored = false;
    int64_t rangeFrom = 0;
    // Bytes of the body written to the partial file.
    int64_t bodyBytes = 0;
    // The Content-Encoding of the reply being read, lower case.
    std::string encoding;
    // Set when the body is found not to be the file (its result code).
    int32_t wrongBody = 0;
    // What the row's time is recorded from: the content put in place, or the
    // local file found to hold the new content or the content last synced.
    FileStamp recordedStamp;
    // The partial file's, when the body was complete.
    FileStamp partialStamp;
};

// Finishes a row whose new content lies complete in its partial file but
// could not yet replace the target. False when the row is to be downloaded
// again (its partial file is gone).
bool completeRetriedDownload(TransferOwner* owner, const FileInfo& row);
