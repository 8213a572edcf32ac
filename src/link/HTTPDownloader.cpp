#include "link/HTTPDownloader.h"

#include <jansson.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/NameRules.h"
#include "link/TransferFiles.h"
#include "link/TransferOwner.h"
#include "link/TransferRules.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "platform/FileTests.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"
#include "store/ServerJson.h"

namespace {

// A body that does not make up the version's size is no download: the
// code libcurl gives a body shorter than it was announced.
constexpr int32_t kWrongLengthResult = 3000 + CURLE_PARTIAL_FILE;
// A body in an encoding nobody asked for (libcurl would hand it on as it came).
constexpr int32_t kWrongEncodingResult = 3000 + CURLE_BAD_CONTENT_ENCODING;

std::string lowerTrimmed(const char* data, size_t size) {
    size_t from = 0, to = size;
    while (from < to && (data[from] == ' ' || data[from] == '\t')) ++from;
    while (to > from && (data[to - 1] == '\r' || data[to - 1] == '\n' || data[to - 1] == ' ')) --to;
    std::string out(data + from, to - from);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string hexDigest(const unsigned char* digest) {
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 32);
}

}  // namespace

HTTPDownloader::HTTPDownloader(TransferOwner* taskOwner, const FileInfo& fileRow, CURLM* multi)
    : Task(taskOwner, multi), row(fileRow), syncedDigest(fileRow.digest) {
    if (owner != nullptr) localPath = owner->absPath(row.path);
    char first[2048];
    std::snprintf(first, sizeof first, "%s://%s/keldepot/getOriginFileUrl.do?fileId=%lld&version=%d",
                  transferSettings().scheme(), transferSettings().hostname().c_str(),
                  static_cast<long long>(row.fileId), row.currentVersion);
    url = first;
}

HTTPDownloader::~HTTPDownloader() {
    logOut("deconstruct HTTPDownloader::~HTTPDownloader:%p, %p\n", static_cast<void*>(_curl),
           static_cast<void*>(_mCurl));
    if (tempFile >= 0) {
        endDigest();
        closeTempFile();
    }
    digestPipe.finish();
    if (md5Context != nullptr) EVP_MD_CTX_free(md5Context);
    releaseHandle();
    logOut("before finalize %s-------%d\n", localPath.c_str(), _resultCode);
    if (owner != nullptr) record();
    logOut("end finalize...\n");
}

bool HTTPDownloader::prepare(TransferQueue*) {
    if (owner->quitting()) return false;
    wasPrepared = true;
    // A database path that leads outside the folder is never fetched.
    if (localPath.empty()) return false;
    if (!isHttpUrl(url)) return false;
    logOut("%s\n%s\n", cookieFile.c_str(), masked(url).c_str());
    setUpRequest(url, 9);
    if (step == 1) {
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(_curl, CURLOPT_TIMEOUT, 60L);
    } else {
        closeTempFile();
        // The partial file lies beside the target. Its folder is looked at
        // only when the open fails: the open, which follows no link, finds
        // any folder that is not one on the way itself.
        const std::string partial = partialFilePath(localPath, row.currentVersion);
        struct stat opened;
        tempFile = owner->localTree().openFile(partial, O_RDWR | O_CREAT | O_APPEND, 0666, &opened);
        tempFilePath = tempFile >= 0 ? partial : owner->tempPath(row);
        logOut("begin downloading a remote file:%s\n", tempFilePath.c_str());
        if (tempFile < 0) {
            _resultCode = 29;
            return false;
        }
        // What an earlier attempt left, as the file opened holds it.
        const int64_t resumeBytes = static_cast<int64_t>(opened.st_size);
        if (md5Context == nullptr) md5Context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md5Context, EVP_md5(), nullptr);
        if (resumeBytes > 0 && !digestKeptBytes(resumeBytes)) {
            closeTempFile();
            _resultCode = 29;
            return false;
        }
        digestPipe.start(md5Context, tempFile, resumeBytes);
        owner->postDownloadedBytes(resumeBytes);
        bodyChecked = false;
        bodyWanted = false;
        rangeIgnored = false;
        bodyBytes = 0;
        encoding.clear();
        wrongBody = 0;
        curl_easy_setopt(_curl, CURLOPT_FOLLOWLOCATION, 1L);
        if (transferSettings().altTransferMode()) {
            curl_easy_setopt(_curl, CURLOPT_ACCEPT_ENCODING, "gzip,deflate");
        }
        curl_easy_setopt(_curl, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(_curl, CURLOPT_HEADERDATA, this);
        // A server that holds the request without a reply header is left
        // after the silence limit; the stall check needs a known size.
        curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(_curl, CURLOPT_LOW_SPEED_TIME, silenceLimit);
        logOut("resumeBytes:%lld, %lld", static_cast<long long>(resumeBytes),
               static_cast<long long>(resumeBytes));
        // The range is asked for by hand, so that the reply's status alone
        // decides what becomes of the partial file.
        rangeFrom = resumeBytes;
        if (resumeBytes > 0) {
            std::string range = std::to_string(static_cast<long long>(resumeBytes)) + "-";
            curl_easy_setopt(_curl, CURLOPT_RANGE, range.c_str());
        }
        watchForStalls(TransferDirection::Download);
    }
    logOut("==================mcurl: %p\n", static_cast<void*>(_mCurl));
    attachRequest();
    return true;
}

bool HTTPDownloader::digestKeptBytes(int64_t kept) {
    // The bytes kept from an earlier attempt belong to the digest.
    char buffer[65536];
    int64_t digested = 0;
    for (;;) {
        const ssize_t got = ::pread(tempFile, buffer, sizeof buffer, static_cast<off_t>(digested));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        EVP_DigestUpdate(md5Context, buffer, static_cast<size_t>(got));
        digested += got;
    }
    // Appended to after what was read, whatever the file's offset.
    return digested == kept;
}

size_t HTTPDownloader::onData(char* data, size_t size, size_t count, void* task) {
    auto* self = static_cast<HTTPDownloader*>(task);
    size_t n = size * count;
    if (!self->bodyChecked) {
        long status = 0;
        curl_easy_getinfo(self->_curl, CURLINFO_RESPONSE_CODE, &status);
        self->bodyWanted = bodyBelongsToFile(status);
        self->bodyChecked = true;
        if (status == 200 && self->rangeFrom > 0) {
            // The whole file again, where only its rest was asked for.
            self->rangeIgnored = true;
            return 0;
        }
    }
    // An error page is no part of the file.
    if (!self->bodyWanted) return n;
    if (self->bodyBytes == 0 && !self->encoding.empty() && self->encoding != "identity" &&
        !transferSettings().altTransferMode()) {
        logOut("the body of %s comes in the encoding '%s', which was not asked for\n",
               self->localPath.c_str(), self->encoding.c_str());
        self->wrongBody = kWrongEncodingResult;
        return 0;
    }
    // Never more than the version holds.
    if (self->rangeFrom + self->bodyBytes + static_cast<int64_t>(n) > self->row.currentVersionSize) {
        logOut("the body of %s is longer than its %lld bytes\n", self->localPath.c_str(),
               static_cast<long long>(self->row.currentVersionSize));
        self->wrongBody = kWrongLengthResult;
        return 0;
    }
    // Unbuffered, so that the digest can read back all that was taken.
    size_t written = 0;
    while (written < n) {
        const ssize_t wrote = ::write(self->tempFile, data + written, n - written);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        written += static_cast<size_t>(wrote);
    }
    self->bodyBytes += static_cast<int64_t>(written);
    self->digestPipe.push(data, written);
    self->owner->postDownloadedBytes(static_cast<int64_t>(written));
    return written;
}

size_t HTTPDownloader::onHeader(char* data, size_t size, size_t count, void* task) {
    auto* self = static_cast<HTTPDownloader*>(task);
    size_t n = size * count;
    // Every reply (a redirect, an interim answer) begins with its status line.
    if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
        self->encoding.clear();
    } else if (n > 17 && strncasecmp(data, "Content-Encoding:", 17) == 0) {
        self->encoding = lowerTrimmed(data + 17, n - 17);
    }
    return n;
}

bool HTTPDownloader::finish(TransferQueue*) {
    if (_curl != nullptr) curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &httpCode);
    return step == 1 ? finishUrlRequest() : finishBody();
}

bool HTTPDownloader::finishUrlRequest() {
    if (curlCode != 0) {
        logOut("getOriginFileUrl failed: curlCode=%d----------%s\n", curlCode, localPath.c_str());
        return true;
    }
    json_error_t error;
    json_t* reply = response.empty() ? nullptr : loadServerJson(response.data(), response.size(), error);
    keepReplySecrets(reply);
    logOut("strResp: %s\n", masked(response).c_str());
    if (httpCode != 200) {
        logOut("getOriginFileUrl failed: httpCode=%ld----------%s\n", httpCode, localPath.c_str());
        json_decref(reply);
        return true;
    }
    if (response.empty()) {
        logOut("strResp is null\n");
        return true;
    }
    if (reply == nullptr) {
        logOut("json_loads failed: curlCode=%s\n", masked(response).c_str());
        return true;
    }
    json_t* success = json_object_get(reply, "success");
    if (!json_is_true(success)) {
        const std::optional<int32_t> code = int32Member(reply, "code");
        if (code) _resultCode = refusalResult(TransferDirection::Download, *code);
        logOut("download failed, error code:%d\n", _resultCode);
        if (code) {
            TransferAlert a = downloadRefusalAlert(*code, localPath, transferSettings().languageType());
            if (a.send) UiNotifier::postAlert(a.text, a.action, owner->syncId());
        }
        json_decref(reply);
        return true;
    }
    const char* bodyUrl = json_string_value(json_object_get(reply, "url"));
    // Only an http or https URL is followed; anything else is a malformed reply.
    if (bodyUrl == nullptr || !isHttpUrl(bodyUrl)) {
        logOut("getOriginFileUrl: no usable url----------%s\n", localPath.c_str());
        json_decref(reply);
        return true;
    }
    url = bodyUrl;
    json_decref(reply);
    step = 2;
    response.clear();
    return false;
}

bool HTTPDownloader::finishBody() {
    if (wrongBody != 0) {
        closeTempFile();
        removeFile(owner->localTree(), tempFilePath);
        _resultCode = wrongBody;
        return true;
    }
    if (curlCode == CURLE_ABORTED_BY_CALLBACK) return true;
    // The silence limit, once the request was on its way, ends the body as a stall does.
    curl_off_t pretransfer = 0;
    if (curlCode == CURLE_OPERATION_TIMEDOUT &&
        curl_easy_getinfo(_curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
        logOut("no data for %ld seconds, quit this task now...\n", silenceLimit);
        return true;
    }
    if (rangeIgnored) curlCode = CURLE_RANGE_ERROR;
    if (curlCode != 0) {
        logOut("download failed, curlCode:%d", curlCode);
        if (curlCode == CURLE_PARTIAL_FILE || curlCode == CURLE_RANGE_ERROR) {
            closeTempFile();
            removeFile(owner->localTree(), tempFilePath);
        } else {
            _resultCode = 3000 + curlCode;
        }
        return true;
    }
    if (httpCode != 200 && httpCode != 206 && httpCode != 416) {
        logOut("the second request failed: httpCode=%ld----------%s\n", httpCode, localPath.c_str());
        _resultCode = 2000 + static_cast<int32_t>(httpCode);
        // Kept only when it holds what an earlier attempt fetched.
        closeTempFile();
        int64_t kept = 0;
        if (fileSizeOf(tempFilePath, kept) && kept == 0) removeFile(owner->localTree(), tempFilePath);
        return true;
    }
    if (!endDigest()) {
        closeTempFile();
        _resultCode = 29;
        return true;
    }
    // The time of the content written, before anything else can touch it,
    // and its size: only a partial file of the version's full size is the file.
    if (!stampOfOpenFile(tempFile, partialStamp)) partialStamp = FileStamp();
    closeTempFile();
    const int64_t size = partialStamp.size;
    if (size != row.currentVersionSize) {
        if (httpCode == 416) {
            logOut("range refused for an incomplete file:%s\n", tempFilePath.c_str());
        } else {
            logOut("the body of %s makes %lld bytes, not %lld\n", localPath.c_str(),
                   static_cast<long long>(size), static_cast<long long>(row.currentVersionSize));
            _resultCode = kWrongLengthResult;
        }
        removeFile(owner->localTree(), tempFilePath);
        return true;
    }
    std::snprintf(row.digest, sizeof row.digest, "%s", hexDigest(md5Digest).c_str());
    placeFile();
    return true;
}

void HTTPDownloader::placeFile() {
    const BeneathRoot tree = owner->localTree();
    // Most targets are new: the rename, which never replaces anything, comes
    // first, and only when it did not happen is the target looked at.
    const auto logRename = [this] { logOut("rename:%s,%s\n", tempFilePath.c_str(), localPath.c_str()); };
    if (tree.renameIfFree(tempFilePath, localPath, logRename) == 0) {
        recordedStamp = partialStamp;
        _resultCode = 0;
        return;
    }
    if (tree.exists(localPath)) {
        HashedContent local;
        if (!hashContent(tree, localPath, local)) {
            logOut("can't read the local file %s, try again later\n", localPath.c_str());
            return;
        }
        // Written to while it was compared: what it holds is known next time.
        if (local.changed) {
            logOut("%s changed while it was read, try again later\n", localPath.c_str());
            return;
        }
        if (local.digest == std::string(row.digest)) {
            // The local file already holds the new content.
            removeFile(tree, tempFilePath);
            recordedStamp = local.stamp;
            _resultCode = 0;
            return;
        }
        if (!syncedDigest.empty() && local.digest == syncedDigest) {
            // Only the content that was compared is replaced.
            if (changedSince(localPath, local)) {
                logOut("%s changed since it was read, try again later\n", localPath.c_str());
                return;
            }
            // A target that cannot go keeps this time in the row (28).
            recordedStamp = local.stamp;
            tree.setReadOnly(localPath, false);
            if (fileIsLocked(localPath) || removeFile(tree, localPath) != 0) {
                _resultCode = 1001;
                return;
            }
        } else {
            std::string aside = conflictPath(localPath, std::time(nullptr));
            if (renameFile(tree, localPath, aside) != 0) {
                logOut("can't keep the local change of %s aside, try again later\n", localPath.c_str());
                return;
            }
            owner->recordConflictCopy(aside);
        }
    }
    logRename();
    if (renameFile(tree, tempFilePath, localPath) != 0) {
        TransferAlert a = renameFailedAlert(localPath);
        UiNotifier::postAlert(a.text, a.action, owner->syncId());
        return;
    }
    recordedStamp = partialStamp;
    _resultCode = 0;
}

bool HTTPDownloader::endDigest() {
    if (md5Context == nullptr) return true;
    const bool readBack = digestPipe.finish();
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5Context, md5Digest, &length);
    return readBack;
}

void HTTPDownloader::closeTempFile() {
    // The digest reads the file until it is finished.
    digestPipe.finish();
    if (tempFile >= 0) {
        ::close(tempFile);
        tempFile = -1;
    }
}

void HTTPDownloader::record() {
    TransferRecords* db = owner->taskDB();
    int32_t syncId = owner->syncId();
    if (wasPrepared && !owner->quitting()) {
        if (_resultCode == 0) {
            clearFailedAttempt(TransferDirection::Download, syncId, row.id);
        } else {
            noteFailedAttempt(TransferDirection::Download, syncId, row.id);
        }
    }
    switch (downloadRecordFor(_resultCode)) {
    case DownloadRecord::Nothing: return;
    case DownloadRecord::Downloaded:
        db->markDownloaded(syncId, row.fileId, localPath, row.currentVersionSize, row.digest, true,
                           recordedStamp.mTime);
        dropFailures(TransferDirection::Download, syncId, row.id);
        return;
    case DownloadRecord::TempFileError: db->setStatusById(syncId, row.id, 29); return;
    case DownloadRecord::GoneOnServer:
        db->setStatusById(syncId, row.id, 16);
        dropFailures(TransferDirection::Download, syncId, row.id);
        return;
    case DownloadRecord::Retry:
        db->markDownloaded(syncId, row.fileId, localPath, row.currentVersionSize, row.digest, false,
                           recordedStamp.mTime);
        dropFailures(TransferDirection::Download, syncId, row.id);
        return;
    case DownloadRecord::Counted:
        if (countFailure(TransferDirection::Download, syncId, row.id)) {
            db->setStatusById(syncId, row.id, 19);
            db->addFailedFile(syncId, row, localPath, _resultCode, 0);
        }
        return;
    }
}

bool completeRetriedDownload(TransferOwner* owner, const FileInfo& row) {
    std::string target = owner->absPath(row.path);
    if (target.empty()) return true;
    std::string partial = owner->tempPath(row);
    const BeneathRoot tree = owner->localTree();
    bool partialThere = !partial.empty() && tree.exists(partial);
    if (tree.exists(target)) {
        HashedContent local;
        if (!hashContent(tree, target, local) || local.changed) return true;
        if (local.digest == std::string(row.digest)) {
            if (partialThere) removeFile(tree, partial);
            owner->taskDB()->setStatusByFileId(owner->syncId(), row.fileId, 0);
            return true;
        }
        // Without the partial file the download runs again and keeps a
        // changed target aside itself.
        if (!partialThere) return false;
        // The row holds the target's time from when its replacement failed,
        // after the target was found to be the content last synced. A target
        // changed since then is a local edit and is kept aside.
        int64_t mtime = 0;
        if (fileMTime(target, mtime) && mtime == row.mTime) {
            tree.setReadOnly(target, false);
            if (fileIsLocked(target) || removeFile(tree, target) != 0) return true;
        } else {
            const std::string aside = conflictPath(target, std::time(nullptr));
            if (renameFile(tree, target, aside) != 0) return true;
            owner->recordConflictCopy(aside);
        }
    } else if (!partialThere) {
        return false;
    }
    logOut("rename:%s,%s\n", partial.c_str(), target.c_str());
    if (renameFile(tree, partial, target) == 0) {
        owner->taskDB()->setStatusByFileId(owner->syncId(), row.fileId, 0);
    }
    return true;
}
