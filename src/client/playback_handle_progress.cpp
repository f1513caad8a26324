// The playback front's progress: the entries of the windows whose progress is reported, and the
// thread that reports each window's position to its task's progress procedure.
#include <algorithm>
#include <chrono>
#include <vector>

#include "TavroClient.h"
#include "client/playback_handle.h"
#include "client/playback_handle_shared.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/play_window.h"
#include "media/decode_channel.h"

namespace {

// How often the progress thread looks at a tick that a test has pinned.
constexpr int64_t kPollMs = 20;

int32_t ClampPerMille(double value) {
    if (!(value > 0.0)) return 0;
    return value >= 1000.0 ? 1000 : static_cast<int32_t>(value);
}

// The per mille of a device playback: where the picture's time lies in the span of the file that
// plays. 0 for a player that gives no time and for an empty span.
int32_t DevicePerMille(uint32_t played, uint32_t spanStart, uint32_t spanEnd) {
    if (played == 0 || spanEnd <= spanStart) return 0;
    const double span = static_cast<double>(spanEnd) - static_cast<double>(spanStart);
    return ClampPerMille((static_cast<double>(played) - static_cast<double>(spanStart)) / span * 1000.0);
}

}  // namespace

using namespace tavro_playback;

// ---- Progress entries and the window list ---------------------------------------------------------------

void CPlaybackHandle::AddProgress(int32_t window, uint32_t serial) {
    tavro::MutexLock lock(&m_progressMutex);
    ProgressEntry &entry = m_progress[window];
    entry.window = window;
    entry.serial = serial;
    entry.ended = false;
}

bool CPlaybackHandle::TakeProgress(int32_t window, uint32_t serial) {
    tavro::MutexLock lock(&m_progressMutex);
    auto it = m_progress.find(window);
    if (it == m_progress.end() || (serial != 0 && it->second.serial != serial)) return false;
    m_progress.erase(it);
    return true;
}

void CPlaybackHandle::EndProgress(int32_t window, const PlaybackFileTask *task, uint32_t serial) {
    if (TakeProgress(window, serial) && task != nullptr) EmitProgress(window, *task, -1, 0);
}

void CPlaybackHandle::MarkProgressEnded(int32_t window, uint32_t serial) {
    tavro::MutexLock lock(&m_progressMutex);
    auto it = m_progress.find(window);
    if (it != m_progress.end() && it->second.serial == serial) it->second.ended = true;
}

bool CPlaybackHandle::HasProgressEntry(int32_t window) {
    tavro::MutexLock lock(&m_progressMutex);
    return m_progress.count(window) != 0;
}

void CPlaybackHandle::AddToWindowList(int32_t window) {
    tavro::MutexLock lock(&m_listMutex);
    m_windowList.insert(window);
}

void CPlaybackHandle::RemoveFromWindowList(int32_t window) {
    tavro::MutexLock lock(&m_listMutex);
    m_windowList.erase(window);
}

bool CPlaybackHandle::InWindowList(int32_t window) {
    tavro::MutexLock lock(&m_listMutex);
    return m_windowList.count(window) != 0;
}

// ---- Progress thread ------------------------------------------------------------------------------------------

void CPlaybackHandle::ProgressThreadProc(void *user) { static_cast<CPlaybackHandle *>(user)->ProgressThreadRun(); }

void CPlaybackHandle::ProgressThreadRun() {
    while (!m_progressStop.load()) {
        ProgressPass();
        m_passes.fetch_add(1, std::memory_order_acq_rel);
        // The next pass comes when the tick has moved on by the pass interval: in real time, or
        // when a test steps the tick.
        const int64_t from = LastPassTickMs();
        tavro::MutexLock lock(&m_progressWakeMutex);
        while (!m_progressStop.load() && tavro::Clock::TickMs() - from < kProgressPassMs) {
            int64_t left = kProgressPassMs - (tavro::Clock::TickMs() - from);
            if (tavro::Clock::TickPinned()) left = std::min<int64_t>(left, kPollMs);
            m_progressWake.WaitFor(&m_progressWakeMutex, std::chrono::milliseconds(std::max<int64_t>(left, 1)));
        }
    }
}

void CPlaybackHandle::ProgressPass() {
    m_lastPassTick.store(tavro::Clock::TickMs(), std::memory_order_release);
    std::vector<std::pair<int32_t, ProgressEntry>> entries;
    {
        tavro::MutexLock lock(&m_progressMutex);
        entries.assign(m_progress.begin(), m_progress.end());
    }
    // Each value is taken and queued under its window's lock: a file end or a stop on another
    // thread queues its end and removes the entry under the same lock, so no progress value of a
    // playback follows its end. The procedures are called once the lock is let go.
    for (const auto &item : entries) {
        const int32_t port = item.first;
        WindowLock guard(WindowMutex(item.second.window));
        ProgressEntry entry;
        {
            tavro::MutexLock lock(&m_progressMutex);
            auto it = m_progress.find(port);
            if (it == m_progress.end() || it->second.serial != item.second.serial) continue;
            entry = it->second;
        }
        // Another thread is in a host call of the window: this pass leaves the window alone, so that
        // its procedure is called on this thread only, and never before the calls ahead of it.
        if (InHostCall(entry.window)) continue;
        CPlayWindow *wnd = Window(entry.window);
        const std::shared_ptr<const PlaybackFileTask> task = Store()->GetFileTask(entry.window);
        CDecodeChannel *channel = Channel(port);
        if (wnd == nullptr || task == nullptr || channel == nullptr) continue;
        if (entry.ended || wnd->GetPlayState() == PlayWndState_Stopped) {
            // The end, once: the entry goes.
            EndProgress(entry.window, task.get(), entry.serial);
            continue;
        }
        if (task->progress == nullptr) continue;
        const uint32_t played = channel->GetPlayedTime();
        if (wnd->GetWndType() == PlayWndType_FilePlayback) {
            const float position = channel->GetPlayPos();
            // A single motion recording ends at its last picture, as a file's end does: its index
            // row's end, in whole seconds, can come before that picture's time.
            if (task->files.size() == 1 && task->files[0].Type == kMotionRecording && position >= 1.0f) {
                EndLocalFile(entry.window, *task);
                continue;
            }
            EmitProgress(entry.window, *task, ClampPerMille(static_cast<double>(position) * 1000.0), played);
        } else {
            const int32_t value = DevicePerMille(played, wnd->GetSpanStart(), wnd->GetSpanEnd());
            EmitProgress(entry.window, *task, value, played);
        }
    }
}
