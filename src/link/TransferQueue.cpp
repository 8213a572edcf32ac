#include "link/TransferQueue.h"

#include <jansson.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/FatalExit.h"
#include "base/SecretMask.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
#include "link/TransferFiles.h"
#include "link/TransferOwner.h"
#include "link/TransferRules.h"
#include "link/TransferSettings.h"
#include "link/UiNotifier.h"
#include "platform/Log.h"
#include "store/ServerJson.h"

BatchTokenTask::BatchTokenTask(TransferOwner* taskOwner, CURLM* multi, int64_t batch, int64_t size)
    : Task(taskOwner, multi), batchId(batch), folderSize(size) {}

BatchTokenTask::~BatchTokenTask() {
    logOut("_resultCode:%d\n", _resultCode);
    if (_curl != nullptr) {
        if (_mCurl != nullptr) {
            curl_multi_remove_handle(_mCurl, _curl);
            logOut("=================\n");
        }
        curl_easy_cleanup(_curl);
        _curl = nullptr;
    }
}

bool BatchTokenTask::prepare(TransferQueue*) {
    char text[1024];
    std::snprintf(text, sizeof text, "%s://%s/file/batchUploadCheck.do?folderId=%lld&folderSize=%lld",
                  transferSettings().scheme(), transferSettings().hostname().c_str(),
                  static_cast<long long>(batchId), static_cast<long long>(folderSize));
    url = text;
    setUpRequest(url, 9);
    logOut("requestUrl:%s\n", masked(url).c_str());
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
    logOut("==================mcurl: %p\n", static_cast<void*>(_mCurl));
    attachRequest();
    return true;
}

bool BatchTokenTask::finish(TransferQueue* queue) {
    if (_curl != nullptr) curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &httpCode);
    if (curlCode != 0) {
        logOut("batchUploadCheck failed: curlCode=%d----------%lld\n", curlCode,
               static_cast<long long>(batchId));
        return true;
    }
    if (httpCode != 200) {
        logOut("batchUploadCheck failed: httpCode=%ld----------%lld\n", httpCode,
               static_cast<long long>(batchId));
        return true;
    }
    json_error_t error;
    json_t* reply = loadServerJson(response.data(), response.size(), error);
    const char* token = json_string_value(json_object_get(reply, "uploadToken"));
    keepReplySecrets(reply);
    logOut("strResp: %s\n", masked(response).c_str());
    if (response.empty()) {
        logOut("strResp is null\n");
        json_decref(reply);
        return true;
    }
    if (reply == nullptr) {
        logOut("batchUploadCheck json_loads failed: curlCode=%s\n", masked(response).c_str());
        return true;
    }
    if (!json_is_true(json_object_get(reply, "success"))) {
        const std::optional<int32_t> code = int32Member(reply, "code");
        if (code) _resultCode = *code;
        logOut("batchUploadCheck failed, error code:%d\n", _resultCode);
        if (code == 7 && claimSpaceAlert(owner->syncId())) {
            TransferAlert a = batchSpaceAlert(folderSize, transferSettings().languageType());
            UiNotifier::postAlert(a.text, a.action, owner->syncId());
        }
        json_decref(reply);
        return true;
    }
    if (token != nullptr) {
        _resultCode = 0;
        logOut("uploadToken:%lld--%s\n", static_cast<long long>(batchId), maskSecret(token).c_str());
        if (queue != nullptr) queue->setUploadToken(batchId, token);
        logOut("===================================\n");
    }
    json_decref(reply);
    return true;
}

TransferQueue::TransferQueue(TransferOwner* queueOwner) : owner(queueOwner) {}

TransferQueue::~TransferQueue() {
    {
        std::lock_guard<std::mutex> lock(digestMutex);
        digestStopping = true;
    }
    digestWake.notify_all();
    if (digestThread.joinable()) digestThread.join();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (Task* task : pending) delete task;
        pending.clear();
        pendingIds.clear();
    }
    if (multiHandle != nullptr) curl_multi_cleanup(multiHandle);
}

void TransferQueue::enqueueTask(Task* task) {
    logOut("set _bRuning true\n");
    int64_t id = task->getId();
    if (pendingIds.count(id) != 0) {
        delete task;
        return;
    }
    // Nor twice at once: a batch admits new work while it runs.
    for (Task* running : started) {
        if (running->type() == task->type() && running->getId() == id) {
            delete task;
            return;
        }
    }
    // A row whose last attempt failed waits out the base interval first.
    const TransferDirection direction =
        task->type() == TaskType::Download ? TransferDirection::Download : TransferDirection::Upload;
    if (attemptMustWait(direction, owner->syncId(), id, owner->retryWaitSeconds())) {
        logOut("the last transfer of row %lld failed a moment ago, it waits\n", static_cast<long long>(id));
        delete task;
        return;
    }
    pending.push_back(task);
    pendingIds.insert(id);
}

Task* TransferQueue::popNext() {
    if (owner->quitting()) return nullptr;
    std::lock_guard<std::mutex> lock(queueMutex);
    if (pending.empty()) return nullptr;
    Task* task = pending.front();
    pending.pop_front();
    pendingIds.erase(task->getId());
    return task;
}

size_t TransferQueue::pendingCount() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return pending.size();
}

bool TransferQueue::start(Task* task, bool holdBack, uint64_t mark) {
    if (holdBack) task->hold();
    if (task->prepare(this)) {
        if (holdBack) {
            held.push_back({task, mark});
        } else {
            ++running;
        }
        started.insert(task);
        return true;
    }
    logOut("PREPARE FAILED:%p\n", static_cast<void*>(task));
    started.erase(task);
    delete task;
    return false;
}

void TransferQueue::releaseCommitted() {
    TransferRecords* records = owner->taskDB();
    while (!held.empty() && records->recordsCommitted(held.front().mark)) {
        held.front().task->release();
        held.pop_front();
        ++running;
    }
}

void TransferQueue::claimDigests() {
    if (owner->quitting()) return;
    std::vector<FileUploader*> claimed;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Waking the digest thread costs more than the digest of a small
        // file, so it is woken for a run of them: while every upload among
        // the next kMaxTransfers waiting tasks has its digest claimed,
        // nothing is handed over; then every unclaimed one of the look
        // ahead is.
        std::vector<FileUploader*> unclaimed;
        int looked = 0;
        bool nextClaimed = true;
        for (Task* task : pending) {
            if (looked++ == kDigestLookAhead) break;
            if (task->type() != TaskType::Upload) continue;
            auto* upload = static_cast<FileUploader*>(task);
            if (upload->digestClaimed()) continue;
            unclaimed.push_back(upload);
            if (looked <= kMaxTransfers) nextClaimed = false;
        }
        if (nextClaimed) return;
        const BeneathRoot tree = owner->localTree();
        for (FileUploader* upload : unclaimed) {
            if (upload->claimDigestAhead(tree)) claimed.push_back(upload);
        }
    }
    if (claimed.empty()) return;
    {
        std::lock_guard<std::mutex> lock(digestMutex);
        toDigest.insert(toDigest.end(), claimed.begin(), claimed.end());
        if (!digestThread.joinable()) digestThread = std::thread(&TransferQueue::digestMain, this);
    }
    digestWake.notify_all();
}

void TransferQueue::digestMain() {
    std::unique_lock<std::mutex> lock(digestMutex);
    for (;;) {
        digestWake.wait(lock, [this] { return !toDigest.empty() || digestStopping; });
        if (toDigest.empty()) return;
        FileUploader* upload = toDigest.front();
        toDigest.pop_front();
        lock.unlock();
        // Claimed, so not deleted before its digest is taken.
        upload->digestAhead();
        lock.lock();
    }
}

void TransferQueue::fill() {
    while (running < kMaxTransfers) {
        Task* task = popNext();
        if (task == nullptr) break;
        start(task);
    }
}

int TransferQueue::startTransfers() {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (pending.empty()) return 0;
    if (pending.size() >= 3) {
        std::set<int64_t> keys;
        for (Task* task : pending) {
            int64_t key = 0;
            if (task->getBatchKey(key) && key != 0 && key != -1) keys.insert(key);
        }
        if (!keys.empty()) {
            int tokens = 0;
            int64_t folderSize = owner->taskDB()->sumBytesToUpload(owner->syncId());
            for (int64_t key : keys) {
                if (tokens >= kMaxTokenRequests) break;
                ++tokens;
                start(new BatchTokenTask(owner, multiHandle, key, folderSize));
            }
            logOut("now we need to get a batch token\n");
            // Only the requests that really went out are waited for.
            return running;
        }
    }
    size_t waiting = pending.size();
    lock.unlock();
    logOut("QueueSize:%zd\n", waiting);
    fill();
    return 0;
}

void TransferQueue::abandonStarted() {
    for (Task* task : started) delete task;
    started.clear();
    held.clear();
    running = 0;
}

void TransferQueue::runBatch() {
    running = 0;
    started.clear();
    held.clear();
    std::vector<int64_t> ids;
    TransferRecords* records = owner->taskDB();
    // A commit ends the wait on the sockets, so that the transfers held for
    // it start at once.
    records->onRecordsCommitted([this] { curl_multi_wakeup(multiHandle); });
    int tokens = startTransfers();
    claimDigests();
    logOut("ALL BEGIN:%d\n", running);
    while (running != 0 || !held.empty()) {
        int stillRunning = 0;
        CURLMcode mc = curl_multi_perform(multiHandle, &stillRunning);
        if (mc != CURLM_OK) {
            logErr("curl_multi failed, code %d.n", static_cast<int>(mc));
            abandonStarted();
            break;
        }
        running = stillRunning;
        // Completions are taken before the wait, so the next request goes
        // out without waiting for other sockets. The records of the
        // transfers that ended are committed together on the writer's
        // side while the queue goes on: a transfer on its way sends its
        // next request at once, but one that takes the place of an ended
        // transfer is prepared and held until the ended one's records are
        // committed, and no more work is looked for before everything
        // handed over is. So the server never holds more unrecorded
        // transfers than are on their way at once, as when each record
        // committed alone.
        std::vector<Task*> successors;
        CURLMsg* msg;
        int left = 0;
        records->beginRecords();
        while ((msg = curl_multi_info_read(multiHandle, &left)) != nullptr) {
            if (msg->msg != CURLMSG_DONE) {
                logErr("E: CURLMsg (%d)\n", static_cast<int>(msg->msg));
                continue;
            }
            CURLcode result = msg->data.result;
            logErr("R: %d - %s\n", static_cast<int>(result), curl_easy_strerror(result));
            Task* task = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&task));
            logOut("IN MIDDLE:%d, %p\n", running, static_cast<void*>(task));
            bool done = task->complete(this, static_cast<int32_t>(result));
            if (task->type() == TaskType::BatchToken) {
                logOut("before finalize token task...\n");
                if (tokens == 0) fatalExit(201);
                logOut("==========================\n");
                started.erase(task);
                delete task;
                --tokens;
            } else {
                if (tokens != 0) fatalExit(200);
                if (!done) {
                    successors.push_back(task);
                } else {
                    if (ids.size() < 3 && task->type() == TaskType::Upload && task->resultCode() == 0) {
                        ids.push_back(static_cast<FileUploader*>(task)->serverFileId());
                    }
                    started.erase(task);
                    delete task;
                    // Its place goes to the next waiting task, in turn.
                    successors.push_back(nullptr);
                }
            }
        }
        records->endRecords();
        const uint64_t mark = records->recordsMark();
        for (Task* next : successors) {
            const bool inPlaceOfEnded = next == nullptr;
            if (inPlaceOfEnded) next = popNext();
            if (next == nullptr) continue;
            if (occupied() > kMaxTransfers) {
                logOut("EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE:%d\n", running);
                fatalExit(101);
            }
            start(next, inPlaceOfEnded && !records->recordsCommitted(mark), mark);
        }
        claimDigests();
        releaseCommitted();
        if (tokens == 0 && occupied() < kMaxTransfers) {
            // With nothing on its way, there is nothing to do but wait.
            if (running == 0 && held.empty()) records->waitForRecords();
            if (records->recordsCommitted(records->recordsMark())) {
                owner->admitTransfers();
                fill();
            }
        }
        if (running != 0 || !held.empty()) curl_multi_poll(multiHandle, nullptr, 0, 1000, nullptr);
    }
    records->waitForRecords();
    records->onRecordsCommitted(nullptr);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        for (Task* task : pending) delete task;
        pending.clear();
        pendingIds.clear();
    }
    if (!ids.empty()) owner->fileApi()->sendUploadsCompletedMessage(ids.data(), static_cast<int>(ids.size()));
}

void TransferQueue::resumePendingDownloads() {
    std::lock_guard<std::mutex> lock(queueMutex);
    // Nothing here moves a folder, and the files of one folder mostly come
    // together.
    KeptFolders folders(owner->localTree(), 256);
    owner->taskDB()->selectFilesToDownload(
        owner->syncId(), [this, &folders](const FileInfo& row) { resumeDownloadRow(row, folders); });
}

void TransferQueue::resumeDownloadRow(const FileInfo& row, KeptFolders& folders) {
    if (row.l_status == 28 && completeRetriedDownload(owner, row)) return;
    const std::string parent = owner->absPath(row.path.substr(0, row.path.rfind('/')));
    if (!parent.empty()) {
        const BeneathRoot::Folder& folder = folders.open(parent);
        if (folder.isOpen()) {
            if (!owner->startDownload(row, folder)) {
                owner->taskDB()->setStatusByFileId(owner->syncId(), row.fileId, 10);
            }
            return;
        }
    }
    logOut("the parentPath does not exist, ignore it...\n");
    if (row.fileId != -1) owner->taskDB()->setStatusByFileId(owner->syncId(), row.fileId, 15);
}

void TransferQueue::setUploadToken(int64_t batchId, const std::string& token) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    uploadTokens[batchId] = token;
}

bool TransferQueue::getUploadToken(int64_t batchId, std::string& token) {
    std::lock_guard<std::mutex> lock(tokenMutex);
    auto it = uploadTokens.find(batchId);
    if (it == uploadTokens.end()) return false;
    token = it->second;
    return true;
}
