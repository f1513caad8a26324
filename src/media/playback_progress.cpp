/*
 * Runs the progress passes of a set of sessions on one thread. Add and Remove change the session
 * list under m_mutex, and Add wakes the thread. Run sleeps on m_wake until a session is due, runs
 * its pass without the mutex and writes back the tick of that pass. While a pass runs, m_passing
 * names its session; Remove waits on that, so a session can be deleted once Remove has returned on
 * another thread.
 */
#include "media/playback_progress.h"

#include <QThread>
#include <algorithm>
#include <chrono>

#include "common/clock.h"
#include "common/my_thread.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "media/playback_session.h"

namespace {

// How often the loop looks at a tick that a test has pinned (a test's step wakes nobody).
constexpr int64_t kPinnedPollMs = 20;
constexpr int64_t kPassMs = CPlaybackSession::kProgressPassMs;

}  // namespace

CPlaybackProgressThread::CPlaybackProgressThread() : m_thread(new CMyThread) {
    tavro::NameThread(m_thread.get(), "pbsession");
    m_thread->SetCallBack(&CPlaybackProgressThread::Proc, this);
}

CPlaybackProgressThread::~CPlaybackProgressThread() {
    {
        tavro::MutexLock lock(&m_mutex);
        m_stop = true;
        m_sessions.clear();
    }
    m_wake.SignalAll();
    tavro::JoinThread(m_thread.get(), QStringLiteral("playback progress"));
}

void CPlaybackProgressThread::Add(CPlaybackSession *session) {
    {
        tavro::MutexLock lock(&m_mutex);
        if (m_stop) return;
        const bool serves =
            std::any_of(m_sessions.begin(), m_sessions.end(), [&](const Entry &e) { return e.session == session; });
        if (serves) return;
        m_sessions.push_back(Entry{session, 0, true});
        // Started with the first session; it then runs until its owner ends.
        m_thread->StartThread();
    }
    m_wake.SignalAll();
}

void CPlaybackProgressThread::Remove(CPlaybackSession *session) {
    tavro::MutexLock lock(&m_mutex);
    m_sessions.erase(
        std::remove_if(m_sessions.begin(), m_sessions.end(), [&](const Entry &e) { return e.session == session; }),
        m_sessions.end());
    // From a pass itself the pass is the caller: nothing to wait for.
    if (QThread::currentThread() == m_thread.get()) return;
    while (m_passing == session) m_wake.Wait(&m_mutex);
}

bool CPlaybackProgressThread::Serves(const CPlaybackSession *session) {
    tavro::MutexLock lock(&m_mutex);
    return std::any_of(m_sessions.begin(), m_sessions.end(), [&](const Entry &e) { return e.session == session; });
}

void TAVRO_CALL CPlaybackProgressThread::Proc(void *user) { static_cast<CPlaybackProgressThread *>(user)->Run(); }

void CPlaybackProgressThread::Run() {
    tavro::MutexLock lock(&m_mutex);
    while (!m_stop) {
        // The first session whose pass is due runs it; the others wait for the nearest due tick.
        const int64_t now = tavro::Clock::TickMs();
        CPlaybackSession *due = nullptr;
        int64_t left = -1;  // -1: no session
        for (const Entry &e : m_sessions) {
            // A session last served at tick 5000 and looked at at 5030 has kPassMs - 30 left; zero
            // or less makes it due, also when the thread gets here late.
            const int64_t wait = e.fresh ? 0 : kPassMs - (now - e.from);
            if (wait <= 0) {
                due = e.session;
                break;
            }
            left = left < 0 ? wait : std::min(left, wait);
        }
        if (due != nullptr) {
            m_passing = due;
            // The pass runs without the mutex, so that Add and Serves are not held up by it and
            // can be called from within it.
            lock.Unlock();
            due->ProgressTurn();
            const int64_t ranAt = due->LastPassTickMs();
            lock.Lock();
            m_passing = nullptr;
            // The list may have changed while the mutex was free, so the session is looked up
            // again; one removed meanwhile is not found and nothing is written.
            for (Entry &e : m_sessions) {
                if (e.session != due) continue;
                e.from = ranAt;
                e.fresh = false;
            }
            m_wake.SignalAll();
            continue;
        }
        if (left < 0) {
            m_wake.Wait(&m_mutex);
            continue;
        }
        if (tavro::Clock::TickPinned()) left = std::min(left, kPinnedPollMs);
        m_wake.WaitFor(&m_mutex, std::chrono::milliseconds(std::max<int64_t>(left, 1)));
    }
}
