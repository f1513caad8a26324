// CAlarmHandle: the alarm queue. The dispatcher appends device alarms here; this thread turns each
// into an alarm-event notification for the dispatcher, so that alarm bursts do not hold up the
// dispatcher's other work.
#pragma once

#include <QThread>
#include <atomic>
#include <deque>

#include "common/logic_message.h"
#include "common/mutex.h"

class CAlarmHandle : public QThread {
public:
    CAlarmHandle();  // starts the thread at once
    ~CAlarmHandle() override;

    static CAlarmHandle *Instance();
    static void UnInstance();

    void PushAlarm(const LogicMessage &msg);
    // Empties the queue, sets the stop flag and waits `ms` for the thread (-1: without limit).
    void Stop(int ms);

protected:
    void run() override;

private:
    std::atomic<bool> m_stop{false};
    tavro::Mutex m_queueMutex;
    tavro::CondVar m_wake;
    std::deque<LogicMessage> m_queue GUARDED_BY(m_queueMutex);
};
