#include "client/alarm_handle.h"

#include "client/app_center.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/thread_name.h"
#include "common/thread_util.h"

namespace {
tavro::LazySingleton<CAlarmHandle> g_instance;
}  // namespace

CAlarmHandle::CAlarmHandle() {
    tavro::NameThread(this, "alarm");
    start(QThread::InheritPriority);
}

CAlarmHandle::~CAlarmHandle() { Stop(-1); }

CAlarmHandle *CAlarmHandle::Instance() { return g_instance.Get(); }
void CAlarmHandle::UnInstance() { g_instance.Destroy(); }

void CAlarmHandle::PushAlarm(const LogicMessage &msg) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(msg);
    }
    m_wake.notify_one();
}

void CAlarmHandle::Stop(int ms) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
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
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_stop.load(std::memory_order_acquire); });
            if (m_queue.empty()) continue;
            alarm = m_queue.front();
            m_queue.pop_front();
        }
        if (alarm.code != LOT_Notify_DeviceAlarm) continue;
        LogicMessage event = MakeLogicMessage(LOT_Notify_AlarmEvent, LOT_Kind_Notify);
        event.param[6] = alarm.param[6];
        event.param[0] = alarm.param[0];
        event.param[1] = alarm.param[1];
        event.param[7] = alarm.param[7];
        event.param[8] = alarm.param[2];
        if (CAppCenter *hub = CAppCenter::Existing()) hub->PostMsg(event);
    }
}
