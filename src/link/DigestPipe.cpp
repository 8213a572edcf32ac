#include "link/DigestPipe.h"

void DigestPipe::start(EVP_MD_CTX* md5) {
    finish();
    context = md5;
    closing = false;
    waiting = 0;
    filling.reserve(kChunk);
    worker = std::thread(&DigestPipe::work, this);
}

void DigestPipe::push(const char* data, size_t size) {
    if (context == nullptr) return;
    filling.append(data, size);
    if (filling.size() < kChunk) return;
    std::unique_lock<std::mutex> lock(mutex);
    flush(lock);
}

void DigestPipe::flush(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [this] { return waiting < kMaxWaiting; });
    waiting += filling.size();
    ready.push_back(std::move(filling));
    filling = std::string();
    filling.reserve(kChunk);
    changed.notify_all();
}

void DigestPipe::finish() {
    if (!worker.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!filling.empty()) flush(lock);
        closing = true;
        changed.notify_all();
    }
    worker.join();
    context = nullptr;
    filling = std::string();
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
        changed.notify_all();
    }
}
