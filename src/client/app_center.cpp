#include "client/app_center.h"

#include <QThread>

#include "client/app_thread.h"
#include "client/layer_links.h"
#include "client/logic_mdl.h"
#include "common/debug_check.h"
#include "common/debug_log.h"
#include "common/deferred_raises.h"
#include "common/host_call.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_util.h"
#include "common/window_ranges.h"

namespace {
tavro::LazySingleton<CAppCenter> g_appCenter;
}

// The hub is the first object a start makes, and the one that tests building parts of the host side
// make themselves: from here on the layers below reach the host side through their links.
CAppCenter::CAppCenter() { tavro::RegisterLayerLinks(); }

CAppCenter::~CAppCenter() { DeleteLogicMdl(); }

CAppCenter *CAppCenter::Instance() { return g_appCenter.Get(); }
CAppCenter *CAppCenter::Existing() { return g_appCenter.Existing(); }
void CAppCenter::UnInstance() { g_appCenter.Destroy(); }

int32_t CAppCenter::PostMsg(const LogicMessage &msg) {
    // The id is drawn before the lock, so two writers may insert out of id order; the dispatcher
    // always takes the lowest id present.
    int32_t id = m_appMessageCounter.fetch_add(1) + 1;
    {
        tavro::MutexLock lock(&m_appMessageMutex);
        m_appMessages[id] = msg;
    }
    m_appMessageWake.Signal();
    return id;
}

int32_t CAppCenter::TakeFirstMsg(LogicMessage *out) {
    tavro::MutexLock lock(&m_appMessageMutex);
    if (m_appMessages.empty()) return -1;
    auto it = m_appMessages.begin();
    *out = it->second;
    m_appMessages.erase(it);
    return 0;
}

void CAppCenter::WaitForMsg(const std::atomic<bool> &stop) {
    tavro::MutexLock lock(&m_appMessageMutex);
    while (m_appMessages.empty() && !stop.load(std::memory_order_acquire)) m_appMessageWake.Wait(&m_appMessageMutex);
}

void CAppCenter::WakeDispatcher() {
    {
        // Taken so that a dispatcher that has just found no message and no stop is already
        // waiting when woken.
        tavro::MutexLock lock(&m_appMessageMutex);
    }
    m_appMessageWake.SignalAll();
}

void CAppCenter::AddPendingRequest(LogicMessage &msg) {
    tavro::MutexLock lock(&m_pendingMutex);
    msg.seq = NextRequestSeq();
    m_pending[msg.seq] = msg;
}

bool CAppCenter::TakePendingRequest(int32_t seq, LogicMessage *out) {
    tavro::MutexLock lock(&m_pendingMutex);
    auto it = m_pending.find(seq);
    if (it == m_pending.end()) return false;
    if (out != nullptr) *out = it->second;
    m_pending.erase(it);
    return true;
}

bool CAppCenter::PeekPendingRequest(int32_t seq, LogicMessage *out) {
    tavro::MutexLock lock(&m_pendingMutex);
    auto it = m_pending.find(seq);
    if (it == m_pending.end()) return false;
    *out = it->second;
    return true;
}

int32_t CAppCenter::NextRequestSeq() {
    // The numbers also key download and by-time tasks in the playback store, beside the playback
    // tasks keyed by their window number: they never take a playback window's number (nor one
    // below 1 once the counter wraps).
    for (;;) {
        const uint32_t taken = static_cast<uint32_t>(m_requestSeqCounter.fetch_add(1));
        const int32_t seq = static_cast<int32_t>(taken + 1u);
        if (seq > 0 && !tavro::IsPlaybackWindow(seq)) return seq;
    }
}

size_t CAppCenter::PendingCount() {
    tavro::MutexLock lock(&m_pendingMutex);
    return m_pending.size();
}

int32_t CAppCenter::TakeLinkRecord(int32_t, void *) { return -1; }

CLogicMdl *CAppCenter::GetLogicMdl() {
    CLogicMdl *bus = m_logicMdl.load(std::memory_order_acquire);
    if (bus != nullptr) return bus;
    tavro::MutexLock lock(&m_logicMdlMutex);
    bus = m_logicMdl.load(std::memory_order_relaxed);
    if (bus == nullptr && !m_logicMdlDeleted && tavro::Lifecycle::CanCreate()) {
        bus = new CLogicMdl();
        m_logicMdl.store(bus, std::memory_order_release);
    }
    return bus;
}

bool CAppCenter::InstallLogicMdlForTests(CLogicMdl *bus) {
    tavro::MutexLock lock(&m_logicMdlMutex);
    if (m_logicMdl.load() != nullptr) return false;
    m_logicMdl.store(bus, std::memory_order_release);
    return true;
}

void CAppCenter::DeleteLogicMdl() {
    CLogicMdl *bus = nullptr;
    {
        tavro::MutexLock lock(&m_logicMdlMutex);
        m_logicMdlDeleted = true;
        bus = m_logicMdl.exchange(nullptr, std::memory_order_acq_rel);
    }
    // From here on the direct bus calls and host requests find no bus and do nothing; the modules
    // reach the bus through their owner pointer until it has stopped and deleted them.
    delete bus;
}

bool CAppCenter::OnDispatcherThread() const { return dynamic_cast<CAppThread *>(QThread::currentThread()) != nullptr; }

void CAppCenter::SetHostCallback(AppEventCallback callback, void *user) {
    tavro::MutexLock lock(&m_callbackMutex);
    m_hostCallback = callback;
    m_hostUser = user;
}

void CAppCenter::ClearHostCallback() { SetHostCallback(nullptr, nullptr); }

int32_t CAppCenter::NotifyHost(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4,
                               intptr_t v5, int32_t v6) {
    // Code under a library lock raises through tavro::RaiseAfterLocks; an event that comes here under one
    // is a fault in the library: the debug and sanitizer builds stop at it (with a host callback set
    // or not), a release build tells it in the debug output and raises the event.
    const bool underLock = tavro::DeferredRaises::IsOpen();
    TAVRO_DEBUG_CHECK(!underLock, "host event (%d, %d) raised under a library lock", static_cast<int>(category),
                      static_cast<int>(code));
    if (underLock) qCWarning(lcTavroClient) << "host event" << category << code << "raised under a library lock";
    AppEventCallback callback;
    void *user;
    {
        tavro::MutexLock lock(&m_callbackMutex);
        callback = m_hostCallback;
        user = m_hostUser;
    }
    if (callback == nullptr) return 0;
    static tavro::HostCallSite site("event callback");
    int32_t result = 0;
    tavro::CallHost(site, [&] { result = callback(category, code, v1, v2, v3, v4, v5, v6, user); });
    return result;
}
