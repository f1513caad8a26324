// The host side of the module bus in tests: keeps every message the bus hands to the
// application callback, with look-ups and waits by kind and code.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/logic_message.h"

namespace tavro_test {

class AppSink {
public:
    // For CLogicMdl::SetAppCallback, with the sink as user pointer.
    static int32_t Callback(ModuleMsg *msg, void *user) {
        auto *self = static_cast<AppSink *>(user);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_msgs.push_back(*msg);
        }
        self->m_cv.notify_all();
        return 0;
    }
    std::vector<ModuleMsg> Of(int32_t kind, int32_t code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return MatchesLocked(kind, code);
    }
    // Waits for the n-th message (1-based) of that kind and code; copies it to `out` if given.
    bool Wait(int32_t kind, int32_t code, size_t n = 1, ModuleMsg *out = nullptr,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [&] { return MatchesLocked(kind, code).size() >= n; })) return false;
        if (out != nullptr && n > 0) *out = MatchesLocked(kind, code)[n - 1];
        return true;
    }
    // Waits for the reply to the request of that code and sequence number; its result, or INT32_MIN
    // when none came within the time-out.
    int32_t ReplyResult(int32_t code, int32_t seq,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        int32_t result = INT32_MIN;
        m_cv.wait_for(lock, timeout, [&] {
            for (const ModuleMsg &m : MatchesLocked(LOT_Kind_Reply, code)) {
                if (m.msg.seq != seq) continue;
                result = m.msg.result;
                return true;
            }
            return false;
        });
        return result;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_msgs.clear();
    }

private:
    std::vector<ModuleMsg> MatchesLocked(int32_t kind, int32_t code) const {
        std::vector<ModuleMsg> found;
        for (const ModuleMsg &m : m_msgs)
            if (m.msg.kind == kind && m.msg.code == code) found.push_back(m);
        return found;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ModuleMsg> m_msgs;
};

}  // namespace tavro_test
