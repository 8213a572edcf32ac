#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Feeds an MD5 context on a thread of its own, so that digesting a body
// overlaps its transfer instead of adding to it; a body shorter than one chunk
// is digested by finish() on the caller's thread, where a thread would cost
// more than the digest. Bytes are taken in order; finish() returns once all of
// them are in the context.
class DigestPipe {
public:
    DigestPipe() = default;
    DigestPipe(const DigestPipe&) = delete;
    DigestPipe& operator=(const DigestPipe&) = delete;
    ~DigestPipe() { finish(); }

    void start(EVP_MD_CTX* context);
    void push(const char* data, size_t size);
    void finish();

private:
    void work();
    void flush(std::unique_lock<std::mutex>& lock);

    static constexpr size_t kChunk = size_t(1) << 20;
    // Beyond this much waiting, the transfer waits for the digest.
    static constexpr size_t kMaxWaiting = size_t(32) << 20;

    EVP_MD_CTX* context = nullptr;
    std::thread worker;
    std::string filling;  // producer side, not yet handed over

    // Guards ready, waiting and closing.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> ready;
    // Chunks the digest is done with, kept for the producer to fill again:
    // a fresh megabyte per chunk costs its page faults every time.
    std::vector<std::string> spare;
    size_t waiting = 0;
    bool closing = false;
};
