#pragma once

#include <jansson.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/FileDigest.h"
#include "link/Task.h"
#include "platform/BeneathRoot.h"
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
    TaskType type() override { return TaskType::Upload; }
    bool prepare(TransferQueue* queue) override;
    // The file's id on the server: the one it went up under, once it did.
    int64_t serverFileId() const { return row.fileId; }

    // The digest of a waiting upload may be taken ahead, on another thread,
    // while the transfers before it run. claimDigestAhead (the queue's
    // thread, the task waiting) marks a task that has not been prepared yet
    // and keeps the tree it is read through; digestAhead then hashes it on
    // the other thread, small files only. The pre-upload takes that digest
    // while the file still has the size and time it was hashed with, and
    // hashes the file itself otherwise. A task is never deleted while its
    // digest is being taken.
    static constexpr int64_t kDigestAheadLimit = 1024 * 1024;
    bool claimDigestAhead(const BeneathRoot& tree);
    // Whether a digest was claimed for it, whatever became of it since.
    bool digestClaimed();
    void digestAhead();

protected:
    bool finish(TransferQueue* queue) override;

private:
    // The log lines of a reply check, in the words of its request: the
    // first takes curlCode (and localPath when it names it), the second
    // httpCode and localPath, the third the reply.
    struct ReplyCheckTexts {
        const char* curlFailed;
        const char* httpFailed;
        const char* notJson;
    };

    static size_t readData(char* buffer, size_t size, size_t count, void* task);
    static int seekData(void* task, curl_off_t to, int origin);

    // now: the file's stamp, taken as it was found there; null when none
    // could be taken.
    bool preparePreUpload(TransferQueue* queue, const FileStamp* now);
    // The part is read from file, opened as it was found there (-1 when
    // it could not be).
    bool preparePost();
    bool finishPreUpload();
    bool finishPost();
    // The JSON reply of the request just done, or null, with the reason
    // logged, when it failed, was answered with another status than 200, or
    // came empty or not as JSON. The caller releases the reply.
    json_t* checkedReply(const ReplyCheckTexts& texts);
    // A reply of 150: the server needs nothing more.
    void acceptWithoutContent();
    void releaseForm();
    void closeFile();
    void record();
    void correctSentBytes();
    void keepSecret(const std::string& secret);

    FileInfo row;
    std::string localPath;
    // The part's file, read straight from its descriptor: libcurl asks for
    // its own buffer's worth at a time, so a stream would only add calls.
    int file = -1;
    std::string fileHash;
    std::string uploadToken;
    bool isNewVersion = false;
    bool isBlockUpload = false;
    int64_t fileSize = -1;
    // The content the pre-upload announced: its digest, size and time.
    HashedContent hashed;
    // Takes the digest taken ahead, waiting while it is being taken; false
    // when there is none to take. Either way none is taken ahead after it.
    bool takeDigestAhead(HashedContent& out);
    // The digest taken ahead, guarded by its mutex: Taken only when the
    // file was hashed whole, unchanged; Done once nothing more may come.
    enum class Ahead { None, Claimed, Taken, Done };
    struct AheadDigest {
        std::mutex mutex;
        std::condition_variable taken;
        Ahead state = Ahead::None;
        std::optional<BeneathRoot> tree;
        HashedContent content;
    };
    AheadDigest ahead;
    // Where in the file the next byte sent comes from.
    int64_t offset = 0;
    int64_t bytesInPart = 0;
    int32_t preUploadCode = -1;
    curl_mime* form = nullptr;
    curl_slist* headers = nullptr;
    // Length and start in the file of the part being posted.
    int64_t partBytes = 0;
    int64_t partStart = 0;
};
