// The playback front's local-file playback: a window plays the files of a task one after the
// other, and the file-end thread moves it on when the player reports the end of a file.
#include <QDateTime>
#include <algorithm>

#include "TavroClient.h"
#include "client/playback_handle.h"
#include "client/playback_handle_shared.h"
#include "common/mutex.h"
#include "common/play_window.h"
#include "data/storage_manager.h"
#include "media/decode_channel.h"

namespace {

// A local motion recording's name starts with its start time.
constexpr int kNameStampLength = 14;

// The start time in a local recording's file name ("yyyyMMddhhmmss..." after the last "/" or "\"),
// seconds since 1970; 0 when the name does not start with one.
int64_t NameStartTime(const QByteArray &path) {
    const int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString stamp = QString::fromLocal8Bit(path.mid(cut + 1, kNameStampLength));
    const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("yyyyMMddhhmmss"));
    return when.isValid() ? when.toSecsSinceEpoch() : 0;
}

}  // namespace

using namespace tavro_playback;

// ---- Local files ---------------------------------------------------------------------------------------------

bool CPlaybackHandle::PlayLocalFile(const PlaybackFileTask &task, bool wait) {
    const int32_t window = task.windowNo;
    LocalRecordInfo entry{};
    if (Window(window) == nullptr || !task.CurrentFile(&entry)) return false;
    WindowSlot &slot = Slot(window);
    if (wait) {
        int32_t seq = 0;
        {
            WindowLock guard(WindowMutex(window));
            seq = StopWindow(window);
            // A device playback that ended by itself may still be closing the window's channel.
            if (seq == 0) seq = slot.pendingStop.load();
        }
        // Awaited without the window's lock: the reply comes through the dispatcher.
        if (seq != 0) WaitForStopReply(seq);
        WindowLock guard(WindowMutex(window));
        StopWindow(window);
        Store()->AddFileTask(task.taskId, task);
        return StartLocalFile(task, true);
    }
    WindowLock guard(WindowMutex(window));
    StopWindow(window);
    return StartLocalFile(task, false);
}

bool CPlaybackHandle::StartLocalFile(const PlaybackFileTask &task, bool first) {
    const int32_t window = task.windowNo;
    CPlayWindow *wnd = Window(window);
    LocalRecordInfo entry{};
    CDecodeChannel *channel = Channel(window);
    if (wnd == nullptr || channel == nullptr || !task.CurrentFile(&entry)) return false;
    if (!channel->OpenFile(task.provider, entry.FilePath)) return false;

    if (first) {
        if (task.CurrentIndex() == 0 && task.seekTime > entry.StartTime && task.seekTime < entry.EndTime) {
            const double span = static_cast<double>(entry.EndTime - entry.StartTime);
            channel->SetPlayPos(static_cast<float>(static_cast<double>(task.seekTime - entry.StartTime) / span));
        } else if (entry.Type == kMotionRecording) {
            // A motion recording starts where the seek time lies in the span the index keeps for it.
            const int64_t fileStart = NameStartTime(EntryPath(entry));
            int64_t spanStart = 0;
            int64_t spanEnd = 0;
            CStorageManager *storage = CStorageManager::Existing();
            if (fileStart != 0 && storage != nullptr &&
                storage->GetRecordTimeSpan(static_cast<int32_t>(entry.DevID), entry.Channel, fileStart, &spanStart,
                                           &spanEnd) &&
                spanEnd > spanStart && task.seekTime > spanStart) {
                const double at = static_cast<double>(task.seekTime - spanStart) / (spanEnd - spanStart);
                channel->SetPlayPos(static_cast<float>(std::clamp(at, 0.0, 1.0)));
            }
        }
    }

    channel->SetHwnd(task.windowHandle);
    if (!channel->StartPreview()) {
        channel->CloseFile();
        return false;
    }
    WindowSlot &slot = Slot(window);
    const uint32_t serial = ++slot.serial;
    slot.localSerial.store(serial);
    channel->SetFileEndCallBack(&CPlaybackHandle::FileEndCallBack, this);
    wnd->SetSoundOn(false);
    wnd->SetDeviceId(task.deviceId);
    wnd->SetChannel(task.channel);
    ShowEntry(wnd, entry);
    wnd->SetByTime(false);
    wnd->SetWndType(PlayWndType_FilePlayback);
    wnd->SetPlaybackId(task.taskId);
    wnd->SetPlayState(PlayWndState_Playing);
    AddToWindowList(window);
    AddProgress(window, serial);
    Emit(window, EVT_WND_PLAYBACK_STATE, task.deviceId, task.channel, kStarted, window, kLocalPlayback);
    return true;
}

void CPlaybackHandle::FileEndCallBack(int32_t port, void *user) {
    auto *front = static_cast<CPlaybackHandle *>(user);
    if (front == nullptr || !IsPlaybackWindow(port)) return;
    const uint32_t serial = front->Slot(port).localSerial.load();
    if (serial == 0) return;
    {
        tavro::MutexLock lock(&front->m_fileEndMutex);
        front->m_fileEnds.emplace_back(port, serial);
    }
    front->m_fileEndWake.Signal();
}

void CPlaybackHandle::FileEndThreadProc(void *user) { static_cast<CPlaybackHandle *>(user)->FileEndThreadRun(); }

void CPlaybackHandle::FileEndThreadRun() {
    tavro::MutexLock lock(&m_fileEndMutex);
    for (;;) {
        while (!m_fileEndStop && m_fileEnds.empty()) m_fileEndWake.Wait(&m_fileEndMutex);
        if (m_fileEndStop) return;
        const std::pair<int32_t, uint32_t> end = m_fileEnds.front();
        m_fileEnds.pop_front();
        lock.Unlock();
        OnFileEnd(end.first, end.second);
        lock.Lock();
    }
}

void CPlaybackHandle::OnFileEnd(int32_t port, uint32_t serial) {
    const int32_t window = port;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    CPlayWindow *wnd = Window(window);
    // The file that ended is still the window's.
    if (wnd == nullptr || slot.localSerial.load() != serial || wnd->GetWndType() == PlayWndType_Free) return;
    const std::shared_ptr<const PlaybackFileTask> task = Store()->GetFileTask(wnd->GetPlaybackId());
    if (task == nullptr) return;
    EndLocalFile(window, *task);
}

void CPlaybackHandle::EndLocalFile(int32_t window, const PlaybackFileTask &task) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return;
    // A file that played to its end says so before its end: its last position and the time of its
    // last picture, which a pass once a second would mostly miss.
    CDecodeChannel *channel = Channel(window);
    if (channel != nullptr && channel->GetPlayPos() >= 1.0f) EmitProgress(window, task, 1000, channel->GetPlayedTime());
    EndProgress(window, &task);
    const int32_t next = task.CurrentIndex() + 1;
    task.currentIndex.store(next, std::memory_order_release);
    if (static_cast<size_t>(next) >= task.files.size()) {
        StopWindow(window);
        return;
    }
    const int32_t speed = wnd->GetSpeed();
    StopWindow(window);
    const PlaybackFileTask copy(task);
    if (StartLocalFile(copy, false)) RestoreSpeed(window, speed);
}

void CPlaybackHandle::RestoreSpeed(int32_t window, int32_t speed) {
    CPlayWindow *wnd = Window(window);
    // Each step doubles or halves: at most six between the slowest and the fastest speed.
    for (int step = 0; wnd != nullptr && step < 6 && wnd->GetSpeed() != speed; ++step) {
        if (!ChangeSpeed(window, wnd->GetSpeed() < speed)) return;
    }
}
