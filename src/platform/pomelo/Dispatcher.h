#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pomelo {

// The one thread on which a client's events and replies run, in the order
// they were posted. The loop thread only posts, so a slow callback delays the
// callbacks behind it but never the connection.
class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void post(std::function<void()> fn);
    // Runs what is queued, then ends the thread. Never called from it.
    void stop();
    bool onThread() const { return std::this_thread::get_id() == _thread.get_id(); }

private:
    void run();

    std::mutex _mutex;  // guards _queue and _stopping; taken alone
    std::condition_variable _cv;
    std::deque<std::function<void()>> _queue;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace pomelo
