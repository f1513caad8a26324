/*
 * A worker thread sleeps until PushAlarm queues a message, copies it out under the lock and, with
 * the lock released, posts its fields to the hub as a new message. The dispatcher then takes that
 * second message and raises the host event from it, so an alarm passes through the dispatcher
 * twice.
 */
#include "client/alarm_handle.h"

#include "client/app_center.h"
#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "common/thread_util.h"

namespace {
tavro::LazySingleton<CAlarmHandle> g_instance;
}  // namespace

CAlarmHandle::CAlarmHandle() {
    tavro::NameThread(this, "alarm");
    start(QThread::InheritPriority);
}

// Joins before the members go: run() still uses the queue, its mutex and the condition variable.
CAlarmHandle::~CAlarmHandle() { Stop(-1); }

CAlarmHandle *CAlarmHandle::Instance() { return g_instance.Get(); }
void CAlarmHandle::UnInstance() { g_instance.Destroy(); }

void CAlarmHandle::PushAlarm(const LogicMessage &msg) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_queue.push_back(msg);
    }
    m_wake.Signal();
}

void CAlarmHandle::Stop(int ms) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_queue.clear();
        // Set under the queue lock, or the worker could see it unset, miss the wake-up and then
        // sleep for good.
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.SignalAll();
    if (ms < 0) {
        tavro::JoinThread(this, QStringLiteral("alarm queue"));
    } else {
        tavro::WaitThread(this, ms);
    }
}

void CAlarmHandle::run() {
    tavro::LibraryThreadScope scope(this);
    while (!m_stop.load(std::memory_order_acquire)) {
        LogicMessage alarm;
        {
            tavro::MutexLock lock(&m_queueMutex);
            while (m_queue.empty() && !m_stop.load(std::memory_order_acquire)) m_wake.Wait(&m_queueMutex);
            // Empty here means the stop ended the wait; the outer loop test then leaves.
            if (m_queue.empty()) continue;
            alarm = m_queue.front();
            m_queue.pop_front();
        }
        if (alarm.code != LOT_Notify_DeviceAlarm) continue;
        const bus::DeviceAlarmNotice queued = bus::DeviceAlarmNotice::From(alarm);
        bus::AlarmEventNotice raised;
        raised.deviceId = queued.deviceId;
        raised.channel = queued.channel;
        raised.kind = queued.kind;
        raised.time = queued.time;
        raised.value = queued.value;
        LogicMessage event = raised.Make();
        // With no hub left the event is dropped.
        if (CAppCenter *hub = CAppCenter::Existing()) hub->PostMsg(event);
    }
}
