/*
 * Runs a tour on its own thread, which checks about every 100 ms whether the next step is due and,
 * if so, switches the windows. Start and Stop called from other threads take turns on the control
 * mutex and end a running thread the same way: flag cleared, poll woken, thread joined. Start
 * resets the position and the due time only after that join, so the tour thread can use both
 * without a lock.
 */
#include "media/monitor_process.h"

#include <QDebug>
#include <chrono>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "data/tour_info_manager.h"

CMonitorProcess::CMonitorProcess(ITourPreview *preview) : m_preview(preview) { tavro::NameThread(this, "tour"); }

CMonitorProcess::~CMonitorProcess() { Stop(); }

bool CMonitorProcess::OnTourThread() const { return QThread::currentThread() == this; }

int64_t CMonitorProcess::NowSeconds() { return tavro::Clock::NowLocal().toSecsSinceEpoch(); }

bool CMonitorProcess::Start() {
    if (OnTourThread()) {
        CWriteLogThread::Log(QStringLiteral("A tour cannot be started from inside the running tour"));
        return false;
    }
    tavro::MutexLock control(&m_controlMutex);
    // A running tour ends first; one stopped from inside its own event may still be finishing its
    // switch.
    EndThreadLocked();
    m_shown.reset();
    m_nextSwitch = NowSeconds();
    // Set before the thread starts; run() would otherwise find the flag false and end at once.
    m_running.store(true);
    start(QThread::InheritPriority);
    return true;
}

void CMonitorProcess::Stop() {
    if (OnTourThread()) {
        // The thread cannot wait for itself: it ends after the switch in progress.
        ClearRunFlag();
        return;
    }
    tavro::MutexLock control(&m_controlMutex);
    EndThreadLocked();
}

void CMonitorProcess::ClearRunFlag() {
    m_running.store(false);
    {
        // Taken so that a poll that has just checked the flag is already waiting when woken.
        tavro::MutexLock lock(&m_wakeMutex);
    }
    m_wake.SignalAll();
}

void CMonitorProcess::EndThreadLocked() {
    ClearRunFlag();
    tavro::JoinThread(this, QStringLiteral("tour"));
}

void CMonitorProcess::run() {
    tavro::LibraryThreadScope scope(this);
    while (m_running.load()) {
        SwitchTour();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
        tavro::MutexLock lock(&m_wakeMutex);
        // An early wake with the flag still set waits again for the same deadline, so it neither
        // shortens nor lengthens the poll.
        while (m_running.load() && m_wake.WaitUntil(&m_wakeMutex, deadline)) {
        }
    }
}

void CMonitorProcess::SwitchTour() {
    const int64_t now = NowSeconds();
    m_switchChecks.fetch_add(1);
    // Whole seconds, strictly before: a step stays between StayTime and StayTime + 1 s.
    if (!m_running.load() || !(m_nextSwitch < now)) return;
    CTourInfoManager *tours = CTourInfoManager::Instance();
    TourProjectInfo project;
    // With no project to show, the due time stays as it is and the next poll asks again.
    if (tours == nullptr || !tours->GetTourProjectAfter(m_shown, &project)) return;

    // Read once, so a base changed during the switch cannot split a step over two layouts.
    const int64_t base = m_windowBase.load();
    qCDebug(lcTavroMedia).noquote() << "tour step" << project.TourIndex << "at window" << base;
    for (int32_t i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) {
        if (!m_running.load()) return;
        if (project.windows[i].isValid == 0) m_preview->StopPreviewByWnd(static_cast<int32_t>(base + i));
    }
    if (!m_running.load()) return;
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT, 0, 0, project.WindowMode, 0, 0, 0);
    for (int32_t i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) {
        if (!m_running.load()) return;
        const ProjectVideoInfo &w = project.windows[i];
        if (w.isValid != 0) m_preview->StartPreview(w.DeviceID, w.Channel, static_cast<int32_t>(base + i), w.Stream);
    }
    // Counted from the start of the switch: one begun at second 100 with StayTime 10 gives 110,
    // and the next begins at second 111.
    m_nextSwitch = now + project.StayTime;
    m_shown = project.TourIndex;
}
