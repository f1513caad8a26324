/*
 * Traces long steps and orders the end of library threads against the code that waits for them.
 * LibraryThreadScope wraps a run body, and its destructor's release on the QThread pairs with the
 * acquire in WaitThread and JoinThread. Both acquire only after the wait has succeeded.
 */
#include "common/thread_util.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/heap_trim.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/race_check.h"
#include "common/write_log_thread.h"

namespace tavro {

namespace {
tavro::Mutex g_traceObserverMutex;
TraceObserver g_traceObserver GUARDED_BY(g_traceObserverMutex);
}  // namespace

void ThreadRunEnds(QThread *thread) { ReleaseTo(thread); }

LibraryThreadScope::LibraryThreadScope(QThread *thread) : m_thread(thread) { MarkLibraryThread(); }
LibraryThreadScope::~LibraryThreadScope() {
    // Comes before ThreadRunEnds, so that this call too is covered by the release.
    NoteThreadsEnded();
    ThreadRunEnds(m_thread);
}

void TraceStep(const char *text) {
    qCDebug(lcTavroCommon).noquote() << text
                                     << QDateTime::currentDateTime().toString(
                                            QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "));
    TraceObserver observer;
    {
        // Copied under the lock but called after it is released, so an observer may itself trace
        // or replace the observer without deadlock.
        tavro::MutexLock lock(&g_traceObserverMutex);
        observer = g_traceObserver;
    }
    if (observer) observer(text);
}

void SetTraceObserverForTests(TraceObserver observer) {
    tavro::MutexLock lock(&g_traceObserverMutex);
    g_traceObserver = std::move(observer);
}

bool WaitThread(QThread *thread, int64_t ms) {
    if (thread == nullptr) return true;
    // A thread cannot wait for its own end, so it counts as still running.
    if (thread == QThread::currentThread()) return false;
    if (!thread->wait(QDeadlineTimer(Clock::ScaledMs(ms)))) return false;
    AcquireFrom(thread);
    return true;
}

void JoinThread(QThread *thread, const QString &name) {
    // Called on the thread itself, this returns at once without joining.
    if (thread == nullptr || thread == QThread::currentThread()) return;
    while (!thread->wait(QDeadlineTimer(Clock::ScaledMs(5000)))) {
        QString line = QStringLiteral("Thread %1 has not ended; still waiting before it is deleted").arg(name);
        qCWarning(lcTavroCommon).noquote() << line;
        CWriteLogThread::Log(line);
    }
    AcquireFrom(thread);
}

}  // namespace tavro
