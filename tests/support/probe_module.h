// A bus module for tests: it records every message it handles and answers requests with a
// scripted result; a handler can be held busy to test stopping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/process_base.h"

namespace tavro_test {

class ProbeModule : public CProcessBase {
public:
    explicit ProbeModule(CProcessBase *owner = nullptr) : CProcessBase(owner, false) {}
    ~ProbeModule() override;

    struct Handled {
        char what;  // 'q' request, 'n' notification, 'r' reply
        ModuleMsg msg;
        ModuleMsg request;  // for replies: the pending request it was matched with
    };

    // Result returned by HandleRequest (0: no automatic reply).
    void SetRequestResult(int32_t result);
    // Runs inside every handler before it records (on the module thread).
    void SetHandlerHook(std::function<void(ModuleMsg *)> hook);

    std::vector<Handled> Seen();
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    int32_t HandleRequest(ModuleMsg *msg) override;
    int32_t HandleNotify(ModuleMsg *msg) override;
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

private:
    void Record(char what, ModuleMsg *msg, ModuleMsg *request);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Handled> m_seen;
    int32_t m_requestResult = 0;
    std::function<void(ModuleMsg *)> m_hook;
};

}  // namespace tavro_test
