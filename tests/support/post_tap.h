// Records every message the fronts hand to the bus (CAppThread::PostRequest) while it lives.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "client/app_thread.h"
#include "common/logic_message.h"

namespace tavro_test {

class PostTap {
public:
    PostTap() {
        CAppThread::SetPostObserverForTests([this](const LogicMessage &m) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted.push_back(m);
        });
    }
    ~PostTap() { CAppThread::SetPostObserverForTests(nullptr); }
    PostTap(const PostTap &) = delete;
    PostTap &operator=(const PostTap &) = delete;

    // What was posted since the last Take, in order; the record is emptied.
    std::vector<LogicMessage> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogicMessage> out;
        out.swap(m_posted);
        return out;
    }
    // What was posted with that code, in order.
    std::vector<LogicMessage> Of(int32_t code) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogicMessage> out;
        for (const LogicMessage &m : m_posted)
            if (m.code == code) out.push_back(m);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<LogicMessage> m_posted;
};

}  // namespace tavro_test
