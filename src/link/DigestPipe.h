#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Feeds an MD5 context with a body as it is written to its file, on a thread
// of its own, so that digesting the body overlaps its transfer instead of
// adding to it. The thread reads the bytes back from the file (from the page
// cache, where they were just written), so the transfer copies nothing for
// it and never waits for it unless it runs far ahead; and the thread, the
// slower of the two, always has bytes to digest instead of waiting for the
// next piece. A body shorter than one chunk is kept in memory and digested
// by finish() on the caller's thread, where a thread would cost more than
// the digest. Bytes are taken in order; finish() returns once all of them
// are in the context.
class DigestPipe {
public:
    // The transfer waits once it is maxWaiting bytes ahead of the digest.
    explicit DigestPipe(int64_t maxWaiting = kMaxWaiting) : holdAt(maxWaiting), resumeAt(maxWaiting / 8 * 7) {}
    DigestPipe(const DigestPipe&) = delete;
    DigestPipe& operator=(const DigestPipe&) = delete;
    ~DigestPipe() { finish(); }

    // The body goes to the file open as fd (readable), from offset on; fd
    // stays open until finish() returns.
    void start(EVP_MD_CTX* context, int fd, int64_t offset);
    // The next bytes of the body, already written to the file.
    void push(const char* data, size_t size);
    // False when the file could not be read back as far as it was written.
    bool finish();

private:
    void work();

    static constexpr int64_t kChunk = int64_t(1) << 20;
    // Beyond this much written and not yet digested, the transfer waits
    // until the digest is an eighth of it nearer. Nothing is held in memory
    // for it: the bytes lie in the page cache.
    static constexpr int64_t kMaxWaiting = int64_t(256) << 20;
    // What the thread reads back at a time.
    static constexpr size_t kRead = size_t(256) << 10;

    const int64_t holdAt;
    const int64_t resumeAt;
    EVP_MD_CTX* context = nullptr;
    int file = -1;
    std::thread worker;
    // The start of the body, until it makes a chunk; then the thread's.
    std::string head;
    int64_t headFrom = 0;

    // Shared with the thread: the end of the body in the file, the end of
    // what the context holds. Each side sleeps only on the mutex, and only
    // when the other must wake it.
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> digested{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> idle{false};  // the thread waits for bytes
    std::atomic<bool> held{false};  // the transfer waits for the thread
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable changed;
};
