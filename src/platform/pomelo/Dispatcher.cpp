/*
 * Runs posted functions one at a time on a thread that sleeps until there is work or a stop
 * request, and exits only once the queue is empty.
 */
#include "platform/pomelo/Dispatcher.h"

namespace pomelo {

// _thread is declared last, so the mutex, condition variable and queue exist before run uses them.
Dispatcher::Dispatcher() : _thread([this] { run(); }) {}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(fn));
    }
    _cv.notify_one();
}

void Dispatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _cv.notify_one();
    if (_thread.joinable()) _thread.join();
}

void Dispatcher::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _cv.wait(lock, [this] { return _stopping || !_queue.empty(); });
        if (_queue.empty()) return;  // stopping and drained
        auto fn = std::move(_queue.front());
        _queue.pop_front();
        // Released during the call, so fn can itself post without deadlocking.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace pomelo
