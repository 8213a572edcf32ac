#include "link/DigestPipe.h"

void DigestPipe::start(EVP_MD_CTX* md5) {
    finish();
    context = md5;
    closing = false;
    waiting = 0;
}

void DigestPipe::push(const char* data, size_t size) {
    if (context == nullptr) return;
    filling.append(data, size);
    if (filling.size() < kChunk) return;
    // Only a body of a chunk or more is worth a thread beside its transfer.
    if (!worker.joinable()) worker = std::thread(&DigestPipe::work, this);
    std::unique_lock<std::mutex> lock(mutex);
    flush(lock);
}

void DigestPipe::flush(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return waiting < kMaxWaiting; });
    waiting += filling.size();
    ready.push_back(std::move(filling));
    if (spare.empty()) {
        filling = std::string();
        filling.reserve(kChunk);
    } else {
        filling = std::move(spare.back());
        spare.pop_back();
    }
    changed.notify_all();
}

void DigestPipe::finish() {
    if (context == nullptr) return;
    if (!worker.joinable()) {
        if (!filling.empty()) EVP_DigestUpdate(context, filling.data(), filling.size());
        context = nullptr;
        filling = std::string();
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!filling.empty()) flush(lock);
        closing = true;
        changed.notify_all();
    }
    worker.join();
    context = nullptr;
    filling = std::string();
    spare.clear();
}

void DigestPipe::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return closing || !ready.empty(); });
        if (ready.empty()) return;
        std::string chunk = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        EVP_DigestUpdate(context, chunk.data(), chunk.size());
        lock.lock();
        waiting -= chunk.size();
        chunk.clear();
        spare.push_back(std::move(chunk));
        changed.notify_all();
    }
}
