/*
 * Runs one stored procedure on a thread of its own: SetCallBack stores it with its user value,
 * StartThread starts the thread, and run calls it once. The call mutex covers the stored pair, so
 * run never picks up a procedure with another one's user value.
 */
#include "common/my_thread.h"

#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"

CMyThread::CMyThread(QObject *parent) : QThread(parent) {}

CMyThread::~CMyThread() {
    {
        tavro::MutexLock lock(&m_callMutex);
        // A thread that has started but not yet copied the pair finds null and ends without a
        // call.
        m_proc = nullptr;
        m_user = nullptr;
    }
    if (isRunning()) {
        CWriteLogThread::Log(
            QStringLiteral("A worker thread is deleted while its procedure runs; waiting for it to return"));
        tavro::JoinThread(this, QStringLiteral("worker"));
    }
}

bool CMyThread::SetCallBack(ThreadProcedure proc, void *user) {
    tavro::MutexLock lock(&m_callMutex);
    if (isRunning()) return false;
    m_proc = proc;
    m_user = user;
    return true;
}

bool CMyThread::StartThread() {
    // Under the lock, so that a SetCallBack cannot slip in between the check and the start.
    tavro::MutexLock lock(&m_callMutex);
    if (isRunning()) return false;
    start(QThread::InheritPriority);
    return true;
}

void CMyThread::Msleep(int64_t ms) { tavro::Clock::SleepMs(ms); }

void CMyThread::run() {
    tavro::LibraryThreadScope scope(this);
    ThreadProcedure proc = nullptr;
    void *user = nullptr;
    {
        // Copied out so that the lock is free during the call, however long the procedure runs.
        tavro::MutexLock lock(&m_callMutex);
        proc = m_proc;
        user = m_user;
    }
    if (proc != nullptr) proc(user);
}
