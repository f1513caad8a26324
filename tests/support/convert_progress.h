// What a file conversion reported to its progress procedure: each (done, total) and the thread it
// came on.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavro_test {

struct ConvertProgress {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> calls;
    std::vector<std::thread::id> threads;

    static void On(int32_t done, int32_t total, void *user) {
        auto *p = static_cast<ConvertProgress *>(user);
        std::lock_guard<std::mutex> lock(p->mutex);
        p->calls.emplace_back(done, total);
        p->threads.push_back(std::this_thread::get_id());
    }
};

}  // namespace tavro_test
