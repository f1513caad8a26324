// CAlarmHandle: the alarm queue. The dispatcher appends device alarms here; this thread turns each
// into an alarm-event notification for the dispatcher, so that alarm bursts do not hold up the
// dispatcher's other work.
#pragma once

#include <QThread>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/logic_message.h"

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
    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<LogicMessage> m_queue;
};
