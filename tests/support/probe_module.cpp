/*
 * Acts as a bus module that records what its handlers are given. All three handlers go through
 * Record, which runs the hook, stores a copy and wakes WaitForCount; one mutex guards the hook,
 * the request result and the list.
 */
#include "support/probe_module.h"

#include "common/thread_util.h"

namespace tavro_test {

ProbeModule::~ProbeModule() {
    // The thread has to end while the mutex and the list still exist, since a handler uses both.
    if (isRunning()) {
        StopThread(-1);
        tavro::JoinThread(this, QStringLiteral("probe"));
    }
}

void ProbeModule::SetRequestResult(int32_t result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestResult = result;
}

void ProbeModule::SetHandlerHook(std::function<void(ModuleMsg *)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<ProbeModule::Handled> ProbeModule::Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

bool ProbeModule::WaitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_seen.size() >= count; });
}

void ProbeModule::Record(char what, ModuleMsg *msg, ModuleMsg *request) {
    std::function<void(ModuleMsg *)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The hook is copied and called without the lock, so it can call Seen or the setters
        // without a deadlock. The message is copied after it, so the record shows any change the
        // hook made.
        hook = m_hook;
    }
    if (hook) hook(msg);
    Handled h;
    std::memset(&h, 0, sizeof h);
    h.what = what;
    h.msg = *msg;
    if (request != nullptr) h.request = *request;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(h);
    }
    m_cv.notify_all();
}

int32_t ProbeModule::HandleRequest(ModuleMsg *msg) {
    Record('q', msg, nullptr);
    // The result is read after the hook ran, so a hook can still set the answer to this very
    // request.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestResult;
}

int32_t ProbeModule::HandleNotify(ModuleMsg *msg) {
    Record('n', msg, nullptr);
    return 0;
}

int32_t ProbeModule::HandleResponse(ModuleMsg *reply, ModuleMsg *request) {
    Record('r', reply, request);
    return 0;
}

}  // namespace tavro_test
