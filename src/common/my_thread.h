// CMyThread: the library's general worker thread. Its body calls one stored procedure once with
// one user value and ends when the procedure returns; the owner's procedure holds the loop, the
// stop flag and the sleeps, and the owner waits for the end.
#pragma once

#include <QThread>
#include <cstdint>

#include "TavroClient.h"
#include "common/mutex.h"

typedef void(TAVRO_CALL *ThreadProcedure)(void *user);

class CMyThread : public QThread {
    Q_OBJECT

public:
    using ThreadProcedure = ::ThreadProcedure;

    explicit CMyThread(QObject *parent = nullptr);
    // Waits for a procedure that still runs (it cannot be stopped from here), since the framework
    // does not allow destroying a running thread.
    ~CMyThread() override;

    // Stores the procedure and its user value for the next start. Refused (false, nothing changed)
    // while the thread runs.
    bool SetCallBack(ThreadProcedure proc, void *user);
    // Starts the thread at the creator's priority; false when it already runs.
    bool StartThread();

    // Sleeps the calling thread; owners' procedures call it between turns.
    static void Msleep(int64_t ms);

protected:
    void run() override;

private:
    // Guards the procedure and user value against a start or set from another thread.
    tavro::Mutex m_callMutex;
    ThreadProcedure m_proc GUARDED_BY(m_callMutex) = nullptr;
    void *m_user GUARDED_BY(m_callMutex) = nullptr;
};
