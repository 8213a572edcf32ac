/*
 * Computes a digest of a body while it is still being transferred. Short bodies are collected in
 * memory and digested in finish; longer ones get a worker thread that reads the bytes back from
 * the file. The caller must therefore have written the bytes to the file before it pushes them,
 * and must keep the file open until finish returns.
 */
#include "link/DigestPipe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

void DigestPipe::start(EVP_MD_CTX* md5, int fd, int64_t offset) {
    // Joins a worker left from an earlier body before its fields are reset.
    finish();
    context = md5;
    file = fd;
    headFrom = offset;
    head.clear();
    written = offset;
    digested = offset;
    closing = false;
    idle = false;
    held = false;
    failed = false;
}

void DigestPipe::push(const char* data, size_t size) {
    if (context == nullptr) return;
    if (!worker.joinable()) {
        head.append(data, size);
        if (static_cast<int64_t>(head.size()) < kChunk) return;
        // Only a body of a chunk or more is worth a thread beside its transfer.
        written = headFrom + static_cast<int64_t>(head.size());
        worker = std::thread(&DigestPipe::work, this);
        return;
    }
    // written is raised before idle is read, while the worker sets idle before it tests written,
    // so one of them notices the other.
    const int64_t end = written.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    if (idle && end - digested >= kChunk) {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    // A transfer that runs too far ahead of the digest waits until the gap is down to resumeAt. A
    // failed worker ends the wait too.
    if (end - digested > holdAt) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.wait(lock, [this, end] { return end - digested <= resumeAt || failed; });
        held = false;
    }
}

bool DigestPipe::finish() {
    if (context == nullptr) return true;
    bool ok = true;
    if (!worker.joinable()) {
        if (!head.empty()) EVP_DigestUpdate(context, head.data(), head.size());
    } else {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            changed.notify_all();
        }
        worker.join();
        ok = !failed;
    }
    context = nullptr;
    file = -1;
    head = std::string();
    return ok;
}

void DigestPipe::work() {
    EVP_DigestUpdate(context, head.data(), head.size());
    std::vector<char> buffer(kRead);
    int64_t at = headFrom + static_cast<int64_t>(head.size());
    digested = at;
    for (;;) {
        // Once closing is set, a rest shorter than a chunk is digested as well.
        if (!closing && written - at < kChunk) {
            std::unique_lock<std::mutex> lock(mutex);
            idle = true;
            changed.wait(lock, [this, at] { return closing || written - at >= kChunk; });
            idle = false;
        }
        const int64_t end = written;
        if (end == at) return;
        while (at < end) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(kRead)));
            ssize_t got;
            do {
                got = pread(file, buffer.data(), want, at);
            } while (got < 0 && errno == EINTR);
            // Reaching the end of the file before written is a failure too.
            if (got <= 0) {
                std::lock_guard<std::mutex> lock(mutex);
                failed = true;
                changed.notify_all();
                return;
            }
            EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got));
            at += got;
            digested = at;
            if (held) {
                std::lock_guard<std::mutex> lock(mutex);
                changed.notify_all();
            }
        }
    }
}
