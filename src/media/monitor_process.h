// CMonitorProcess: the tour thread. While a tour runs it cycles the tour projects (Tour store,
// ascending TourIndex) through the live windows: at each switch it closes the windows whose entry
// is empty, tells the host the step's window mode (event (3, 17)), opens every valid entry i in
// window base + i and stays for the step's StayTime seconds before it moves on. After the last
// project it starts again with the first.
//
// The thread keeps its own position (the TourIndex it showed last) and copies the next project
// under the store's lock at each switch, so the host's own listing and any change of the projects
// meanwhile never move the tour. The windows are reached through ITourPreview: the live-video
// front, CMonitorHandle, which owns the thread.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <optional>

#include "TavroClient.h"
#include "common/mutex.h"

// The live-video operations a tour needs.
class ITourPreview {
public:
    virtual ~ITourPreview() = default;
    // Opens the device channel in the window, closing what it showed first.
    virtual void StartPreview(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t stream) = 0;
    virtual void StopPreviewByWnd(int32_t wndNo) = 0;
};

class CMonitorProcess : public QThread {
public:
    // Polls between switch checks.
    static constexpr int64_t kPollMs = 100;

    // `preview` is the window operations (the live-video front's, which owns the tour thread). Not
    // owned; it must outlive the thread.
    explicit CMonitorProcess(ITourPreview *preview);
    // Stops a running tour and waits for the thread.
    ~CMonitorProcess() override;
    CMonitorProcess(const CMonitorProcess &) = delete;
    CMonitorProcess &operator=(const CMonitorProcess &) = delete;

    // The first window of the tour layout: entry i of a project is shown in window base + i.
    void set(int32_t windowBase) { m_windowBase.store(windowBase); }
    int32_t WindowBase() const { return m_windowBase.load(); }

    // Starts a tour at its first project, shown at the first switch check after the current
    // second (clock seam). A tour that is still ending is waited for first. Refused (false, with
    // an error-log line) on the tour thread itself, from inside the tour's own event.
    bool Start();
    // Ends the tour: no window is closed or opened any more once it returns, and the thread has
    // ended, within about one poll. On the tour thread (from inside the tour's own event) it only
    // clears the run flag: the switch in progress stops before its next close or open, and the
    // thread ends after it.
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    // Test seam: the switch checks made so far (one per poll of a running tour).
    uint64_t SwitchChecksForTests() const { return m_switchChecks.load(); }

protected:
    void run() override;

private:
    void SwitchTour();
    void ClearRunFlag() EXCLUDES(m_wakeMutex);
    // Clears the flag and waits for the thread; with the control mutex held.
    void EndThreadLocked() REQUIRES(m_controlMutex);
    bool OnTourThread() const;
    static int64_t NowSeconds();

    ITourPreview *m_preview;
    std::atomic<int32_t> m_windowBase{0};
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_switchChecks{0};
    // Seconds since 1970 of the next switch; set by Start before the thread starts, then the
    // thread's own.
    int64_t m_nextSwitch OWNED_BY_THREAD("tavro-tour") = 0;
    // TourIndex of the step shown last; empty until the first switch. The thread's own.
    std::optional<int32_t> m_shown OWNED_BY_THREAD("tavro-tour");

    // Serialises Start and Stop of host threads.
    tavro::Mutex m_controlMutex;
    // Wakes the poll when the tour stops.
    tavro::Mutex m_wakeMutex ACQUIRED_AFTER(m_controlMutex);
    tavro::CondVar m_wake;
};
