// Polls a condition until it holds or the time-out passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavro_test {

// True as soon as `done` returns true; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tavro_test
