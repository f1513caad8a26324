// The requested logins of the login module (request 202): the workers that run them one after the
// other, and the stop of every login under way. The module's thread only queues a request: it goes
// on with the logouts and removals, which end a login under way of their device.
#include <QString>
#include <list>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/bus_msg_device.h"
#include "common/heap_trim.h"
#include "common/lifecycle.h"
#include "common/my_thread.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "device/login_device_mdl.h"

void CLoginDeviceMdl::StartRequestWorkerLocked() {
    // Workers whose loop has ended take no lock any more: they end soon.
    for (auto it = m_requestWorkers.begin(); it != m_requestWorkers.end();) {
        if (!(*it)->done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        it = m_requestWorkers.erase(it);
    }
    m_requestWorkers.push_back(std::make_unique<RequestWorker>());
    RequestWorker *worker = m_requestWorkers.back().get();
    m_servingWorker = worker;
    worker->thread = std::thread([this, worker] {
        tavro::NameThisThread("loginreq");
        tavro::MarkLibraryThread();
        RequestWorkerLoop(worker);
    });
}

void CLoginDeviceMdl::RequestWorkerLoop(RequestWorker *self) {
    for (;;) {
        uint64_t attempt = 0;
        ModuleMsg request;
        {
            tavro::MutexLock lock(&m_queueMutex);
            self->attempt = 0;
            // A worker left to finish an ended login ends after it; the serving one when the queue
            // is empty, and the next request starts another.
            if (m_servingWorker != self || m_loginsStopped || m_requested.empty()) {
                if (m_servingWorker == self) m_servingWorker = nullptr;
                self->done = true;
                tavro::NoteThreadsEnded();
                return;
            }
            request = m_requested.front();
            m_requested.pop_front();
            // Begun under the lock that the request was queued under: a logout or removal that
            // comes now finds it either queued or under way.
            attempt = BeginAttempt(bus::DeviceRequest::From(request.msg).deviceId, &request);
            self->attempt = attempt;
        }
        RunRequestedLogin(attempt, request);
    }
}

void CLoginDeviceMdl::RunRequestedLogin(uint64_t attempt, const ModuleMsg &request) {
    const int32_t deviceId = bus::DeviceRequest::From(request.msg).deviceId;
    bool changed = false;
    const int32_t r = RunAttempt(attempt, deviceId, &changed);
    if (changed) PostToApp(LOT_Notify_DeviceInfoChanged, deviceId, 0);
    // An ended login was answered when it ended.
    if (!FinishAttempt(attempt)) return;
    Reply(request, r);
    if (r == kNoSession || r == kAlreadyOnline) PostToApp(LOT_Notify_DeviceStatus, deviceId, 0);
}

void CLoginDeviceMdl::Reply(const ModuleMsg &request, int32_t result) {
    ModuleMsg reply;
    MakeReply(request, &reply, result);
    Send(reply);
}

void CLoginDeviceMdl::StopLogins() {
    {
        tavro::MutexLock lock(&m_reloginWakeMutex);
        m_reloginStop.store(true);
    }
    m_reloginWake.SignalAll();
    // Every login under way ends, answered or not: the host side no longer hears answers. One that
    // sits in its SDK's login to a silent device waits out the whole connect time-out (or in
    // another call to it, which a turn of the relogin worker may make for the maker's devices): the
    // SDK's clean-up, which comes at the end of the shutdown otherwise, comes now and ends it.
    // Without a login under way nothing is cleaned up early.
    std::set<int32_t> vendors;
    // Kept until joined: a worker still reads its own record when its loop ends.
    std::list<std::unique_ptr<RequestWorker>> workers;
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_loginsStopped = true;
        m_requested.clear();
        for (auto &[id, a] : m_attempts) {
            a.ended = true;
            a.answered = true;
            if (a.running && !a.settled) vendors.insert(a.vendor);
        }
        if (m_reloginInTurn) vendors.insert(VendorType_Maker);
        m_servingWorker = nullptr;
        workers.swap(m_requestWorkers);
    }
    m_loginEnded.SignalAll();
    for (int32_t vendor : vendors) EndSdkCalls(vendor);
    tavro::JoinThread(m_reloginThread.get(), QStringLiteral("relogin"));
    for (const std::unique_ptr<RequestWorker> &worker : workers) worker->thread.join();
}
