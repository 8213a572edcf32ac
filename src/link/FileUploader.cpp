#include "link/FileUploader.h"

#include <jansson.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/NameRules.h"
#include "base/SecretMask.h"
#include "base/StatusPosting.h"
#include "link/TransferFiles.h"
#include "link/TransferOwner.h"
#include "link/TransferQueue.h"
#include "link/TransferRules.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "platform/FileSystem.h"
#include "platform/FileTests.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"
#include "store/ServerJson.h"

namespace {

void addField(curl_mime* form, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value.c_str(), value.size());
}

}  // namespace

FileUploader::FileUploader(TransferOwner* taskOwner, const FileInfo& fileRow, CURLM* multi)
    : Task(taskOwner, multi), row(fileRow) {
    isNewVersion = row.fileId != -1;
    if (owner != nullptr) localPath = owner->absPath(row.path);
}

FileUploader::~FileUploader() {
    {
        // The other thread may be hashing this task's file.
        std::unique_lock<std::mutex> lock(ahead.mutex);
        ahead.taken.wait(lock, [this] { return ahead.state != Ahead::Claimed; });
        ahead.state = Ahead::Done;
    }
    closeFile();
    releaseForm();
    logOut("_resultCode:%d\n", _resultCode);
    if (owner != nullptr) {
        record();
        correctSentBytes();
    }
    releaseHandle();
    uploadToken.clear();
}

void FileUploader::keepSecret(const std::string& secret) {
    if (secret.empty()) return;
    secrets.push_back(secret);
    std::string inQuery = urlEscaped(secret);
    if (inQuery != secret) secrets.push_back(inQuery);
}

bool FileUploader::prepare(TransferQueue* queue) {
    if (isRuledOut(row.fileName)) {
        _resultCode = -4;
        return false;
    }
    if (owner->quitting()) return false;
    wasPrepared = true;
    // A database path that leads outside the folder is never read.
    if (localPath.empty()) return false;
    // The look that tells whether the file is there also serves the
    // request: the pre-upload compares its stamp with the digest taken
    // ahead, the post reads the part from the descriptor. Only when it
    // fails is the file looked for on its own.
    FileStamp now;
    bool there;
    if (step == 1) {
        there = stampOfPath(localPath, now);
    } else {
        closeFile();
        releaseForm();
        file = owner->localTree().openFile(localPath, O_RDONLY);
        there = file >= 0;
    }
    if (!there && !pathExists(localPath)) {
        logOut("%s does not even exist, stop the uploading process now...", localPath.c_str());
        _resultCode = -2;
        return false;
    }
    bool ready = step == 1 ? preparePreUpload(queue, there ? &now : nullptr) : preparePost();
    if (!ready) return false;
    logOut("begin file-%lld==================step:%d, time:%lld, mcurl: %p, %p\n",
           static_cast<long long>(row.id), step, static_cast<long long>(std::time(nullptr)),
           static_cast<void*>(_mCurl), static_cast<void*>(_curl));
    attachRequest();
    return true;
}

bool FileUploader::claimDigestAhead(const BeneathRoot& tree) {
    std::lock_guard<std::mutex> lock(ahead.mutex);
    if (step != 1 || wasPrepared || ahead.state != Ahead::None || localPath.empty()) return false;
    ahead.tree = tree;
    ahead.state = Ahead::Claimed;
    return true;
}

bool FileUploader::digestClaimed() {
    std::lock_guard<std::mutex> lock(ahead.mutex);
    return ahead.state != Ahead::None;
}

void FileUploader::digestAhead() {
    std::unique_lock<std::mutex> lock(ahead.mutex);
    if (ahead.state != Ahead::Claimed) return;
    lock.unlock();
    HashedContent content;
    FileStamp stamp;
    // A large file is hashed by its own transfer, which can be stopped.
    bool ok = stampOfPath(localPath, stamp) && stamp.size >= 0 && stamp.size <= kDigestAheadLimit &&
              hashContent(*ahead.tree, localPath, content) && !content.changed;
    lock.lock();
    ahead.content = content;
    ahead.state = ok ? Ahead::Taken : Ahead::Done;
    ahead.taken.notify_all();
}

bool FileUploader::takeDigestAhead(HashedContent& out) {
    std::unique_lock<std::mutex> lock(ahead.mutex);
    ahead.taken.wait(lock, [this] { return ahead.state != Ahead::Claimed; });
    const bool have = ahead.state == Ahead::Taken;
    ahead.state = Ahead::Done;
    if (!have) return false;
    out = ahead.content;
    return true;
}

bool FileUploader::preparePreUpload(TransferQueue* queue, const FileStamp* now) {
    // A file that cannot be read whole, or that is written to while it is
    // read, is tried again later, never announced with the digest of a part
    // of it; what is announced is the content that was hashed. A digest
    // taken ahead stands for the file while its size and time are the ones
    // it was taken with.
    const bool takenAhead = takeDigestAhead(hashed) && now != nullptr && *now == hashed.stamp;
    if (!takenAhead && !hashContent(owner->localTree(), localPath, hashed)) {
        // A failed attempt like any other: counted, and given up after the
        // last one while the file is still there.
        logOut("can't digest %s, try again later\n", localPath.c_str());
        _resultCode = -2;
        return false;
    }
    if (hashed.changed) {
        logOut("%s changed while it was read, try again later\n", localPath.c_str());
        return false;
    }
    fileSize = hashed.stamp.size;
    const int64_t partSize = transferSettings().uploadPartSize();
    isBlockUpload = ::isBlockUpload(fileSize, partSize);
    if (!isBlockUpload && queue != nullptr) {
        std::string token;
        if (queue->getUploadToken(row.batchId, token)) {
            uploadToken = token;
            keepSecret(uploadToken);
        }
    }
    fileHash = hashed.digest;
    std::snprintf(row.digest, sizeof row.digest, "%s", fileHash.c_str());
    logOut("DIGEST:%s\n", fileHash.c_str());

    std::string query = "fileHash=" + fileHash + "&fileName=" + urlEscaped(row.fileName) +
                        "&fileSize=" + toUnsignedDecimalString(static_cast<uint64_t>(fileSize));
    const char* path;
    if (isBlockUpload) {
        path = "/file/preBlockUpload.do?";
        if (isNewVersion) query += "&fileId=" + toDecimalString(row.fileId);
        query += "&folderId=" + toDecimalString(row.parentId);
    } else if (!isNewVersion && !uploadToken.empty()) {
        path = "/file/isFileCanSecUpload.do?";
        query += "&uploadToken=" + urlEscaped(uploadToken);
    } else {
        path = "/file/filePreUpload.do?";
        if (isNewVersion) query += "&fileId=" + toDecimalString(row.fileId);
        query += "&folderId=" + toDecimalString(row.parentId);
    }
    url = std::string(transferSettings().scheme()) + "://" + transferSettings().hostname() + path + query;

    setUpRequest(url, -1);
    logOut("%s\n%s\n", cookieFile.c_str(), masked(url).c_str());
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT, preUploadTimeout(fileSize));
    return true;
}

bool FileUploader::preparePost() {
    if (file < 0) {
        logOut("cant open file:%s, exit now...\n", localPath.c_str());
        _resultCode = -2;
        return false;
    }
    partStart = offset;
    partBytes = partLength(fileSize, offset, transferSettings().uploadPartSize());
    bytesInPart = 0;
    if (offset != 0 && ::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
        closeFile();
        _resultCode = -2;
        return false;
    }
    setUpRequest(url, -1);
    logOut("%s\n%s\n", cookieFile.c_str(), masked(url).c_str());
    // A reply that never comes after the whole part went up is left after the
    // silence limit; the stall check only watches the part being sent.
    curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_TIME, silenceLimit);
    headers = curl_slist_append(nullptr, "Expect:");
    logOut("upload param: filePath:%s--fileId:%lld\n", localPath.c_str(),
           static_cast<long long>(row.fileId));
    logOut("fileHash:%s\n", fileHash.c_str());

    form = curl_mime_init(_curl);
    if (preUploadCode == 0) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, "file");
        curl_mime_filename(part, row.fileName.c_str());
        curl_mime_type(part, "application/octet-stream");
        curl_mime_data_cb(part, static_cast<curl_off_t>(partBytes), readData, seekData, nullptr, this);
        // Every part is a transfer of its own, with its own transfer time.
        watchForStalls(TransferDirection::Upload);
    } else {
        curl_easy_setopt(_curl, CURLOPT_TIMEOUT, 60L);
    }
    if (isNewVersion) addField(form, "fileId", toDecimalString(row.fileId));
    if (isBlockUpload || (!isNewVersion && !uploadToken.empty())) {
        addField(form, "uploadToken", uploadToken);
    }
    if (isBlockUpload) addField(form, "start", toUnsignedDecimalString(static_cast<uint64_t>(offset)));
    addField(form, "fileName", row.fileName);
    addField(form, "fileHash", fileHash);
    addField(form, "folderId", toDecimalString(row.parentId));
    addField(form, "sid", transferSettings().sessionId());

    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(_curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &response);
    return true;
}

size_t FileUploader::readData(char* buffer, size_t size, size_t count, void* task) {
    auto* self = static_cast<FileUploader*>(task);
    size_t n = size * count;
    // Never more than the part's declared length, even when the file grew.
    int64_t left = self->partBytes - self->bytesInPart;
    if (left <= 0) return 0;
    if (static_cast<int64_t>(n) > left) n = static_cast<size_t>(left);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(self->file, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    logErr("*** We read %lld bytes from file--%zu--%zu--%zu\n", static_cast<long long>(got), size,
           count, n);
    // A file cut shorter than the part it announced cannot make it up.
    if (got == 0) return CURL_READFUNC_ABORT;
    self->owner->postUploadedBytes(static_cast<int64_t>(got));
    self->offset += static_cast<int64_t>(got);
    self->bytesInPart += static_cast<int64_t>(got);
    return got;
}

// libcurl rewinds the part when it sends the request again on a new connection.
int FileUploader::seekData(void* task, curl_off_t to, int origin) {
    auto* self = static_cast<FileUploader*>(task);
    if (origin != SEEK_SET || to < 0 || to > self->partBytes) return CURL_SEEKFUNC_FAIL;
    if (::lseek(self->file, static_cast<off_t>(self->partStart + to), SEEK_SET) < 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    int64_t takenBack = self->bytesInPart - static_cast<int64_t>(to);
    if (takenBack != 0) {
        self->owner->controller()->withSyncStatus(
            self->owner->syncId(), [takenBack](StatusCounters* s) { s->subtractUploadedBytes(takenBack); });
    }
    self->offset = self->partStart + static_cast<int64_t>(to);
    self->bytesInPart = static_cast<int64_t>(to);
    return CURL_SEEKFUNC_OK;
}

bool FileUploader::finish(TransferQueue*) {
    logOut("end file-%lld==================step:%d, time:%lld, mcurl: %p, %p\n",
           static_cast<long long>(row.id), step, static_cast<long long>(std::time(nullptr)),
           static_cast<void*>(_mCurl), static_cast<void*>(_curl));
    if (_curl != nullptr) curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &httpCode);
    return step == 1 ? finishPreUpload() : finishPost();
}

json_t* FileUploader::checkedReply(const ReplyCheckTexts& texts) {
    if (curlCode != 0) {
        // A text without the path leaves the last argument unused.
        logOut(texts.curlFailed, curlCode, localPath.c_str());
        return nullptr;
    }
    if (httpCode != 200) {
        logOut(texts.httpFailed, httpCode, localPath.c_str());
        return nullptr;
    }
    json_error_t error;
    json_t* reply = response.empty() ? nullptr : loadServerJson(response.data(), response.size(), error);
    keepReplySecrets(reply);
    logOut("strResp: %s\n", masked(response).c_str());
    if (response.empty()) {
        logOut("strResp is null\n");
        return nullptr;
    }
    if (reply == nullptr) logOut(texts.notJson, masked(response).c_str());
    return reply;
}

bool FileUploader::finishPreUpload() {
    json_t* reply = checkedReply({"filePreUpload failed: curlCode=%d----------%s\n",
                                  "filePreUpload failed: httpCode=%ld----------%s\n",
                                  "json_loads failed: %s\n"});
    if (reply == nullptr) return true;
    if (!json_is_true(json_object_get(reply, "success"))) {
        if (const std::optional<int32_t> code = int32Member(reply, "code")) {
            int32_t serverCode = *code;
            _resultCode = refusalResult(TransferDirection::Upload, serverCode);
            logOut("filePreUpload response failed:%d\n", _resultCode);
            TransferAlert a = preUploadRefusalAlert(serverCode, isNewVersion, localPath,
                                                    transferSettings().languageType());
            if (a.send && (!isSpaceRefusal(serverCode) || claimSpaceAlert(owner->syncId())))
                UiNotifier::postAlert(a.text, a.action, owner->syncId());
            if (serverCode == 150) acceptWithoutContent();
        } else {
            logOut("filePreUpload response failed:%d\n", _resultCode);
        }
        json_decref(reply);
        return true;
    }
    const char* postUrl = json_string_value(json_object_get(reply, "url"));
    const std::optional<int32_t> code = int32Member(reply, "code");
    // An accepted reply without a usable URL or code is malformed: nothing is recorded.
    if (postUrl == nullptr || !isHttpUrl(postUrl) || !code) {
        logOut("filePreUpload: malformed reply----------%s\n", localPath.c_str());
        json_decref(reply);
        return true;
    }
    int32_t accepted = *code;
    if (isBlockUpload && accepted == 0) {
        json_t* start = json_object_get(reply, "start");
        const char* token = json_string_value(json_object_get(reply, "uploadToken"));
        if (!json_is_integer(start) || token == nullptr || json_integer_value(start) < 0 ||
            json_integer_value(start) > fileSize) {
            logOut("filePreUpload: malformed block reply----------%s\n", localPath.c_str());
            json_decref(reply);
            return true;
        }
        offset = json_integer_value(start);
        uploadToken = token;
        keepSecret(uploadToken);
        logOut("This is a Block-Upload: %lld, %s\n", static_cast<long long>(offset),
               maskSecret(uploadToken).c_str());
        owner->postUploadedBytes(offset);
    }
    url = postUrl;
    preUploadCode = accepted;
    json_decref(reply);
    step = 2;
    response.clear();
    return false;
}

bool FileUploader::finishPost() {
    releaseForm();
    closeFile();
    json_t* reply = checkedReply({"upload failed, the result code is:%d\n",
                                  "upload failed: httpCode=%ld----------%s\n",
                                  "json_loads failed: strR:%s\n"});
    if (reply == nullptr) return true;
    bool done = true;
    if (!json_is_true(json_object_get(reply, "success"))) {
        const std::optional<int32_t> code = int32Member(reply, "code");
        const char* msgText = json_string_value(json_object_get(reply, "msg"));
        std::string msg = msgText != nullptr ? msgText : "";
        int32_t serverCode = code.value_or(-1);
        if (code) _resultCode = refusalResult(TransferDirection::Upload, serverCode);
        logOut("upload failed:%s --- %d -----%s\n", localPath.c_str(), serverCode, msg.c_str());
        if (code) {
            TransferAlert a = uploadRefusalAlert(serverCode, isNewVersion, localPath, row.fileName, msg,
                                                 transferSettings().languageType());
            if (a.send && (!isSpaceRefusal(serverCode) || claimSpaceAlert(owner->syncId())))
                UiNotifier::postAlert(a.text, a.action, owner->syncId());
            if (serverCode == 150) acceptWithoutContent();
            if (serverCode == 10004) {
                FileInfo item(json_object_get(reply, "fileInfo"));
                row.fileId = item.fileId;
                // The server's copy is ours: its version is the one we hold.
                row.currentVersion = item.currentVersion;
                row.latestVersion = item.currentVersion;
                notifyPath(localPath, false);
                _resultCode = 0;
            }
        }
    } else if (const char* id = json_string_value(json_object_get(reply, "fileId"))) {
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(id, &end, 10);
        if (end != id && *end == '\0' && errno == 0) {
            row.fileId = value;
            int32_t v = int32Member(reply, "version").value_or(0);
            row.currentVersion = v;
            row.latestVersion = v;
            notifyPath(localPath, false);
            _resultCode = 0;
        }
    } else if (preUploadCode == 0 && isBlockUpload && offset < fileSize) {
        json_t* start = json_object_get(reply, "start");
        if (json_is_integer(start) && json_integer_value(start) == offset) {
            response.clear();
            done = false;
        } else {
            _resultCode = -3;
        }
    }
    json_decref(reply);
    return done;
}

void FileUploader::acceptWithoutContent() {
    // The server needs nothing more: for a known file, the version is there;
    // a file without a server id would be recorded as synced without one.
    if (isNewVersion) {
        _resultCode = 0;
        return;
    }
    logOut("%s: the server needs nothing more, but the file has no server id yet\n", localPath.c_str());
}

void FileUploader::releaseForm() {
    if (form != nullptr) {
        curl_mime_free(form);
        form = nullptr;
    }
    if (headers != nullptr) {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
}

void FileUploader::closeFile() {
    if (file >= 0) {
        ::close(file);
        file = -1;
    }
}

void FileUploader::record() {
    TransferRecords* db = owner->taskDB();
    int32_t syncId = owner->syncId();
    if (wasPrepared && !owner->quitting()) {
        if (_resultCode == 0) {
            clearFailedAttempt(TransferDirection::Upload, syncId, row.id);
        } else {
            noteFailedAttempt(TransferDirection::Upload, syncId, row.id);
        }
    }
    switch (uploadRecordFor(_resultCode)) {
    case UploadRecord::RuledOut: db->setStatusAndDigest(syncId, row, 32); return;
    case UploadRecord::Nothing: return;
    case UploadRecord::Uploaded: {
        // The row describes the content that went up, so that the next
        // change page does not fetch it back; a file changed since it was
        // hashed keeps its server id and goes up again as a new version.
        row.currentVersionSize = fileSize;
        row.mTime = hashed.stamp.mTime;
        int32_t status = SYNCED;
        if (changedSince(localPath, hashed)) {
            logOut("%s changed while it went up, its new content follows as a new version\n",
                   localPath.c_str());
            status = MODIFIED_LOCALLY;
        }
        if (isNewVersion) {
            db->markNewVersionUploaded(syncId, row, status);
        } else {
            db->markUploaded(syncId, row, status);
        }
        dropFailures(TransferDirection::Upload, syncId, row.id);
        spaceFreedFor(syncId, row.id);
        return;
    }
    case UploadRecord::NoRight:
        db->setStatusAndDigest(syncId, row, isNewVersion ? 12 : 11);
        dropFailures(TransferDirection::Upload, syncId, row.id);
        return;
    case UploadRecord::Rejected:
        db->setStatusAndDigest(syncId, row, 30);
        db->addFailedFile(syncId, row, localPath, 30, 1);
        dropFailures(TransferDirection::Upload, syncId, row.id);
        return;
    case UploadRecord::TooBig:
        db->setStatusAndDigest(syncId, row, 33);
        db->addFailedFile(syncId, row, localPath, 33, 1);
        dropFailures(TransferDirection::Upload, syncId, row.id);
        return;
    case UploadRecord::NoSpace:
        // Not the file's failure: the row keeps its state and waits.
        logOut("%s waits for space on the cloud\n", localPath.c_str());
        noteSpaceRefusal(syncId, row.id, static_cast<int64_t>(std::time(nullptr)));
        return;
    case UploadRecord::Counted:
        if (countFailure(TransferDirection::Upload, syncId, row.id)) {
            // A file that is still there is given up, never taken for removed.
            if (_resultCode == -2 && !pathExists(localPath)) {
                db->removeItem(syncId, row);
            } else {
                db->setStatusAndDigest(syncId, row, 18);
                db->addFailedFile(syncId, row, localPath, _resultCode, 1);
            }
        }
        return;
    }
}

void FileUploader::correctSentBytes() {
    if (_resultCode != 0) {
        int64_t n = isBlockUpload ? bytesInPart : offset;
        if (n != 0) {
            owner->controller()->withSyncStatus(owner->syncId(),
                                                [n](StatusCounters* s) { s->subtractUploadedBytes(n); });
        }
    } else if (preUploadCode == 19) {
        owner->postUploadedBytes(fileSize);
    }
}
