#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds or a generous time has passed; the last
// look decides.
inline bool waitUntil(const std::function<bool()>& pred, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}
