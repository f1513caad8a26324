/*
 * Plays or downloads one device recording at a time through the vendor's socket interface. A start
 * copies the task into atomic fields, opens a decode channel for a playback, asks the vendor for a
 * handle and joins the progress thread; Stop undoes this and Reset makes the session idle again.
 * Vendor threads bring data, which goes to the window's channel, and positions, which go to the
 * listener. The progress thread works out the position of playbacks by time and notices silent
 * downloads. Both threads report through Report, which lets the end of a start through once.
 */
#include "media/playback_session.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/lifecycle.h"
#include "common/text_utils.h"
#include "data/data_center.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel_manager.h"
#include "media/playback_progress.h"

namespace {

// Stands for "no data heard yet" in m_lastDataMs. It has to be tested before a difference is
// taken, since subtracting INT64_MIN from a tick would overflow.
constexpr int64_t kNoTime = INT64_MIN;
constexpr int32_t kQueryFrameTime = 1;
constexpr uint32_t kPositionDone = 0xFFFFFFFFu;  // the vendor's position at the end: -1

int32_t ClampPerMille(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 1000)); }

int32_t Clamp32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// position x 1000 / total in 64 bits, within 0..1000.
int32_t PerMille(uint32_t position, uint32_t total) {
    if (total == 0) return 0;
    // 5,000,000 of 8,000,000 gives 625; the product 5,000,000,000 would not fit 32 bits.
    return ClampPerMille(static_cast<int64_t>(static_cast<uint64_t>(position) * 1000u / total));
}

bool CopyDevice(int32_t id, DeviceInfo *out) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->CopyDevice(id, out);
}

QString DeviceName(const DeviceInfo &device) {
    // The length is bounded by the field, so a name that fills it without a terminating zero is
    // not read past its end.
    return QString::fromLocal8Bit(device.Name, static_cast<int>(strnlen(device.Name, sizeof device.Name)));
}

QString TextOf(const char *text) { return text != nullptr ? QString::fromLocal8Bit(text) : QString(); }

int64_t NowMs() { return tavro::Clock::TickMs(); }

}  // namespace

// With a null progress thread the session makes one of its own at its first start (see Progress).
// Reset gives the fields their idle values, among them window -1.
CPlaybackSession::CPlaybackSession(IPlaybackListener *listener, CPlaybackProgressThread *progress)
    : m_listener(listener), m_lastDataMs(kNoTime), m_progress(progress) {
    Reset();
}

CPlaybackSession::~CPlaybackSession() {
    // Leaves the progress thread first: Remove waits for a running pass, so none can touch the
    // session while it is taken down.
    StopProgressThread();
    if (HasHandle()) Stop();
    // A progress thread of the session's own ends with it.
}

bool CPlaybackSession::HasHandle() const { return IsValidHandle(m_handle.load()); }

// Reset leaves m_vendor as it was, so an interface returned here does not mean that something is
// open; the callers that need an open handle test HasHandle as well.
ISocketInterFace *CPlaybackSession::Socket() const {
    const int32_t vendor = m_vendor.load();
    return vendor < 0 ? nullptr : GetSocketInterFace(0, vendor);
}

// The channel is looked up by window number at each use instead of being kept as a pointer.
// Downloads and idle sessions have window -1 and get null, which callers must expect.
CDecodeChannel *CPlaybackSession::WindowChannel() const {
    const int32_t window = m_window.load();
    if (window < 0) return nullptr;
    return CDecodeChannelManager::Instance()->GetChannel(window);
}

// The event carries the session's current device, channel and window, so it has to be raised after
// a start has stored them and before Reset clears them.
void CPlaybackSession::Raise(int32_t code) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub != nullptr) hub->NotifyHost(EVENT_WINDOW, code, DeviceId(), Channel(), Window());
}

void CPlaybackSession::Report(int32_t event, int32_t value) {
    const bool end = (event == PlaybackEvent_Position || event == PlaybackEvent_Download) && value >= 1000;
    // The vendor's callback and the progress thread can both reach 1000 for the same recording;
    // the atomic exchange lets one of them through. Values below 1000 and other events are not
    // held back. Reset arms the flag for the next start.
    if (end && m_endReported.exchange(true)) return;
    if (m_listener != nullptr) m_listener->OnPlaybackEvent(event, this, value);
    // Set after the listener has returned, whereas m_endReported is set before the call; between
    // the two the end is claimed but not yet delivered.
    if (end) m_endHandedOn.store(true);
}

void CPlaybackSession::SetSource(const QString &text) {
    tavro::MutexLock lock(&m_textMutex);
    m_sourceName = text;
}

void CPlaybackSession::SetTarget(const QString &text) {
    tavro::MutexLock lock(&m_textMutex);
    m_targetPath = text;
}

QString CPlaybackSession::SourceName() const {
    tavro::MutexLock lock(&m_textMutex);
    return m_sourceName;
}

QString CPlaybackSession::TargetPath() const {
    tavro::MutexLock lock(&m_textMutex);
    return m_targetPath;
}

QString CPlaybackSession::DownloadFile() const {
    tavro::MutexLock lock(&m_textMutex);
    return m_downloadFile;
}

// ---- Download names ---------------------------------------------------------------------------------

QString CPlaybackSession::DownloadStamp(const QDateTime &local) {
    const QDate date = local.date();
    const QTime time = local.time();
    // The parts are not padded with zeros: 5 March 2024, 07:08:09 gives "202435789". Different
    // times can therefore share a text, and UniqueTarget keeps their files apart.
    return QStringLiteral("%1%2%3%4%5%6")
        .arg(date.year())
        .arg(date.month())
        .arg(date.day())
        .arg(time.hour())
        .arg(time.minute())
        .arg(time.second());
}

QString CPlaybackSession::UniqueTarget(const QString &path) {
    if (!QFileInfo::exists(path)) return path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // The dot must lie in the last path part and not be its first character. "/rec/a.h264" is
    // tried as "/rec/a_1.h264", then "/rec/a_2.h264"; "/rec/.a" has no extension and becomes
    // "/rec/.a_1"; a dot in a folder name is ignored.
    const bool hasExtension = dot > slash + 1;
    const QString stem = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot) : QString();
    for (int n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1_%2%3").arg(stem).arg(n).arg(extension);
        if (!QFileInfo::exists(candidate)) return candidate;
    }
}

// Builds the full path of a download by file. An empty result means that there is no usable
// target, and the caller then gives up the start. The name counts channels from 1, so channel 0
// appears as 1.
QString CPlaybackSession::DownloadTarget(const QString &directory, const QString &deviceName, int32_t channel,
                                         const QDateTime &local) {
    if (directory.isEmpty()) return QString();
    const QString name =
        QStringLiteral("%1_%2_%3.h264").arg(SafeNamePart(deviceName)).arg(channel + 1).arg(DownloadStamp(local));
    const QString folder = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    const QString target = UniqueTarget(folder + name);
    // A path the target field cannot hold whole is refused rather than cut into another file's.
    if (static_cast<size_t>(target.toLocal8Bit().size()) > kMaxPathBytes) return QString();
    return target;
}

// ---- Starts ---------------------------------------------------------------------------------------------

CDecodeChannel *CPlaybackSession::OpenWindowChannel(int32_t window, HWND_T hwnd, int32_t vendor) {
    // Null means that nothing was left open: a channel whose preview does not start is closed
    // again here. On success the caller owns the opened state and must hand the channel to
    // ShutChannel on its own failure paths.
    CDecodeChannel *channel = window >= 0 ? CDecodeChannelManager::Instance()->GetChannel(window) : nullptr;
    if (channel == nullptr) return nullptr;
    channel->SetHwnd(hwnd);
    if (!channel->open(vendor, false)) return nullptr;
    if (!channel->StartPreview()) {
        channel->close();
        return nullptr;
    }
    return channel;
}

void CPlaybackSession::ShutChannel(CDecodeChannel *channel) {
    if (channel == nullptr) return;
    channel->StopPreview();
    channel->close();
}

// Returns the vendor's handle, -1 when the device cannot be copied, and 0 when the start fails or
// a download already runs. The checks that need no vendor call come first, then the work splits
// into playback and download.
int32_t CPlaybackSession::StartByFile(bool download, const PlaybackFileTask &task, bool byTime, int32_t position,
                                      const char *directory) {
    // A second download while the first runs changes nothing.
    if (download && HasHandle()) return 0;
    m_download.store(download);
    m_mode.store(PlaybackMode_PlayByFile);
    DeviceInfo device{};
    if (!CopyDevice(task.deviceId, &device)) return -1;
    m_byTime.store(byTime);
    m_deviceId.store(task.deviceId);
    m_channel.store(task.channel);
    m_taskId.store(task.taskId);
    LocalRecordInfo entry{};
    const bool hasEntry = task.CurrentFile(&entry);
    SetSource(hasEntry ? QString::fromLocal8Bit(entry.FilePath) : QString());
    // For a download this is the bare directory until StartDownloadByFile replaces it with the
    // file's path; a null directory gives an empty text.
    SetTarget(TextOf(directory));
    ISocketInterFace *socket = GetSocketInterFace(device.DeviceType, device.Vendor);
    // Checked before anything is opened: a start without a file or a session opens nothing.
    if (socket == nullptr || !hasEntry) {
        Reset();
        return 0;
    }
    m_vendor.store(device.Vendor);
    // Keeps the login that this start runs on, since the device's record may hold another one
    // later.
    m_login.store(device.LoginHandle);
    if (!download) return StartPlayByFile(task, entry, device, socket, byTime, position);
    return StartDownloadByFile(task, entry, device, socket, TextOf(directory));
}

int32_t CPlaybackSession::StartPlayByFile(const PlaybackFileTask &task, const LocalRecordInfo &entry,
                                          const DeviceInfo &device, ISocketInterFace *socket, bool byTime,
                                          int32_t position) {
    CDecodeChannel *channel = OpenWindowChannel(task.windowNo, task.windowHandle, device.Vendor);
    if (channel == nullptr) {
        Reset();
        return 0;
    }
    const int32_t per = ClampPerMille(position);
    // A playback still open gives way to the new one. Its handle is cleared at once, so that a
    // failed open below cannot leave m_handle naming a stopped playback.
    if (HasHandle()) {
        socket->StopPlayback(m_handle.load(), 0, 0);
        m_handle.store(0);
    }
    // Set before the call: the vendor may hand over data before it returns.
    m_window.store(task.windowNo);
    int32_t handle = 0;
    if (byTime) {
        int64_t start = entry.StartTime;
        // The start moves into the file by the wanted share: a file from 1000 to 5000 at 250 per
        // mille starts at 2000. A file whose end is not after its start is played from StartTime.
        if (entry.EndTime > start) start += (entry.EndTime - start) * per / 1000;
        // The span is that of the whole file, not of the moved start, so GetProgress goes on from
        // the sought position instead of from 0.
        m_spanStart.store(entry.StartTime);
        m_spanEnd.store(entry.EndTime);
        handle = socket->PlaybackByTime(device.LoginHandle, task.channel, static_cast<time_t>(start),
                                        static_cast<time_t>(entry.EndTime), &CPlaybackSession::DataPosCallBack,
                                        &CPlaybackSession::DataCallBack, this, 0);
    } else {
        handle =
            socket->PlaybackByRecordFile(device.LoginHandle, task.channel, &entry, &CPlaybackSession::DataPosCallBack,
                                         &CPlaybackSession::DataCallBack, this, 0);
    }
    if (!IsValidHandle(handle)) {
        ShutChannel(channel);
        Reset();
        return 0;
    }
    // The first file starts at the task's seek time when it lies inside the file.
    if (!byTime && task.CurrentIndex() == 0 && task.seekTime > entry.StartTime && task.seekTime < entry.EndTime) {
        // The time offset of this seek comes from the task's seek time, the byte offset from the
        // position: 2,000,000 bytes at 300 per mille give 600,000.
        const int64_t bytes = static_cast<int64_t>(entry.FileSize) * per / 1000;
        if (!socket->SeekPlayback(handle, Clamp32(task.seekTime - entry.StartTime), Clamp32(bytes), 0, 0)) {
            // Stopped here: the handle was never stored, so nothing else would stop it.
            socket->StopPlayback(handle, 0, 0);
            ShutChannel(channel);
            Reset();
            return 0;
        }
    }
    // Stored before the session joins the progress thread, because a pass without a handle does
    // nothing. Data that arrives earlier is still played, as OnData looks at the window and not at
    // the handle.
    m_handle.store(handle);
    if (!byTime) Raise(EVT_WND_PLAYBACK_OPENED);
    StartProgressThread();
    return handle;
}

int32_t CPlaybackSession::StartDownloadByFile(const PlaybackFileTask &task, const LocalRecordInfo &entry,
                                              const DeviceInfo &device, ISocketInterFace *socket,
                                              const QString &directory) {
    m_mode.store(PlaybackMode_DownloadByFile);
    m_fileDownload.store(true);
    const QString target = DownloadTarget(directory, DeviceName(device), task.channel, tavro::Clock::NowLocal());
    if (target.isEmpty()) {
        Reset();
        return 0;
    }
    SetTarget(target);
    {
        tavro::MutexLock lock(&m_textMutex);
        m_downloadFile = target;
    }
    qCDebug(lcTavroMedia) << "pInterFace->DownLoadByRecordFile" << device.LoginHandle;
    // The local copy keeps the encoded path alive for the whole call; constData of a temporary
    // would dangle after its own statement.
    const QByteArray path = target.toLocal8Bit();
    const int32_t handle = socket->DownLoadByRecordFile(device.LoginHandle, task.channel, &entry, path.constData(),
                                                        &CPlaybackSession::DataPosCallBack, this);
    if (!IsValidHandle(handle)) {
        Reset();
        return 0;
    }
    m_handle.store(handle);
    StartProgressThread();
    return handle;
}

// The by-time counterpart of StartByFile with the same return values. A download lets the
// interface choose the file name; a playback opens the window's channel before it asks the vendor
// for data.
int32_t CPlaybackSession::StartByTime(bool download, const PlaybackTimeTask &task, int32_t position,
                                      const char *directory, const char *name) {
    if (download && HasHandle()) return 0;
    m_download.store(download);
    DeviceInfo device{};
    if (!CopyDevice(task.deviceId, &device)) return -1;
    m_mode.store(download ? PlaybackMode_DownloadByTime : PlaybackMode_PlayByTime);
    m_deviceId.store(task.deviceId);
    m_channel.store(task.channel);
    m_taskId.store(task.taskId);
    SetSource(TextOf(name));
    ISocketInterFace *socket = GetSocketInterFace(device.DeviceType, device.Vendor);
    if (socket == nullptr) {
        Reset();
        return 0;
    }
    m_vendor.store(device.Vendor);
    m_login.store(device.LoginHandle);

    if (download) {
        SetTarget(QString());
        const QString folder = TextOf(directory);
        if (folder.isEmpty()) {
            Reset();
            return 0;
        }
        // Zeroed beforehand, so a call that writes no name is read below as an empty one; strnlen
        // covers a name that fills the buffer.
        char produced[kDownloadNameSize] = {};
        const QByteArray folder8 = folder.toLocal8Bit();
        const int32_t handle = socket->DownLoadByTime(
            device.LoginHandle, task.channel, static_cast<time_t>(task.startTime), static_cast<time_t>(task.endTime),
            produced, sizeof produced, folder8.constData(), &CPlaybackSession::DataPosCallBack, 0, this);
        if (!IsValidHandle(handle)) {
            Reset();
            return 0;
        }
        const QString name = QString::fromLocal8Bit(produced, static_cast<int>(strnlen(produced, sizeof produced)));
        SetTarget(name);
        {
            tavro::MutexLock lock(&m_textMutex);
            // filePath puts the folder before a relative name and returns an absolute one
            // unchanged. With an empty name it would give the folder itself, so no file is
            // recorded then.
            m_downloadFile = name.isEmpty() ? QString() : QDir(folder).filePath(name);
        }
        m_handle.store(handle);
        StartProgressThread();
        return handle;
    }

    CDecodeChannel *channel = OpenWindowChannel(task.windowNo, task.windowHandle, device.Vendor);
    if (channel == nullptr) {
        Reset();
        return 0;
    }
    int64_t start = task.startTime;
    // A span from 10000 to 13600 at 500 per mille starts at 11800. The span stored below stays
    // 10000 to 13600, so progress begins near 500. An empty or reversed span is started at
    // startTime.
    if (task.startTime < task.endTime) start += (task.endTime - task.startTime) * ClampPerMille(position) / 1000;
    m_window.store(task.windowNo);
    m_spanStart.store(task.startTime);
    m_spanEnd.store(task.endTime);
    const int32_t handle = socket->PlaybackByTime(device.LoginHandle, task.channel, static_cast<time_t>(start),
                                                  static_cast<time_t>(task.endTime), &CPlaybackSession::DataPosCallBack,
                                                  &CPlaybackSession::DataCallBack, this, 0);
    if (!IsValidHandle(handle)) {
        ShutChannel(channel);
        Reset();
        return 0;
    }
    m_handle.store(handle);
    Raise(EVT_WND_PLAYBACK_OPENED);
    StartProgressThread();
    return handle;
}

// ---- Control ---------------------------------------------------------------------------------------------

bool CPlaybackSession::SeekByFile(int32_t position, const PlaybackFileTask &task, bool restart) {
    // A restart stops the playback and opens the task's current file anew, which also allows a
    // change of file; without it the open handle is moved. After a failed restart the session is
    // idle.
    if (!HasHandle()) return false;
    const int32_t per = ClampPerMille(position);
    if (restart) {
        // Read before the stop resets it.
        const bool byTime = m_byTime.load();
        Stop();
        return IsValidHandle(StartByFile(false, task, byTime, per, nullptr));
    }
    DeviceInfo device{};
    ISocketInterFace *socket = Socket();
    if (!CopyDevice(task.deviceId, &device) || socket == nullptr) return false;
    m_mode.store(PlaybackMode_PlayByFile);
    m_deviceId.store(task.deviceId);
    m_channel.store(task.channel);
    m_taskId.store(task.taskId);
    // The seek is within the file that plays now.
    LocalRecordInfo entry{};
    if (!task.CurrentFile(&entry)) return false;
    if (CDecodeChannel *channel = WindowChannel()) {
        // The window is made ready before the vendor seeks; a reset afterwards could throw away
        // data that already came from the new position.
        channel->ResetBuffer();
        channel->PrepareSeek();
    }
    // The vendor gets the place both as seconds and as bytes. A file of 1800 seconds and
    // 90,000,000 bytes at 250 per mille gives 450 and 22,500,000.
    const int64_t offset = (entry.EndTime - entry.StartTime) * per / 1000;
    const int64_t bytes = static_cast<int64_t>(entry.FileSize) * per / 1000;
    return socket->SeekPlayback(m_handle.load(), Clamp32(offset), Clamp32(bytes), 0, 0);
}

bool CPlaybackSession::SeekByTime(int32_t position, const PlaybackTimeTask &task, bool restart) {
    // A playback by time is moved by a restart alone; without that flag the call is refused and
    // the playback runs on untouched.
    if (!HasHandle() || !restart) return false;
    Stop();
    return IsValidHandle(StartByTime(false, task, position, nullptr, nullptr));
}

// Toggles. The vendor is asked first, and when it refuses, the state and the window stay as they
// were. A download has no window to pause, so the vendor's answer is the result.
bool CPlaybackSession::Pause() {
    DeviceInfo device{};
    ISocketInterFace *socket = Socket();
    if (!HasHandle() || socket == nullptr || !CopyDevice(DeviceId(), &device)) return false;
    const bool pause = !m_paused.load();
    const bool done = socket->PausePlayback(m_handle.load(), 0, 0, pause ? 1 : 0);
    if (done) m_paused.store(pause);
    if (IsDownload() || !done) return done;
    CDecodeChannel *channel = WindowChannel();
    if (channel == nullptr) return true;
    const bool paused = channel->Pause(pause);
    // Pausing and resuming both return the speed count to normal, so the next faster or slower
    // step starts again from level 1.
    if (paused) {
        m_speedState.store(PlaybackSpeed_Normal);
        m_speedLevel.store(0);
    }
    return paused;
}

// Ends what is open and leaves the session idle whatever the vendor answers; the result tells
// whether the vendor agreed. With nothing open it resets and returns true.
bool CPlaybackSession::Stop() {
    bool result = true;
    ISocketInterFace *socket = Socket();
    if (HasHandle() && socket != nullptr) {
        const int32_t handle = m_handle.load();
        if (IsDownload()) {
            result = m_fileDownload.load() ? socket->StopDownLoad(handle, 0, 0) : socket->StopPlayback(handle, 0, 0);
        } else {
            // The vendor's stop returns when no data callback runs any more; then the channel can go.
            // The player stops first: a port held by frame steps takes no data, so a full buffer
            // holds the vendor's data callback until the port stops playing, and the vendor's stop
            // would wait for that callback for ever.
            if (CDecodeChannel *channel = WindowChannel()) channel->StopPreview();
            result = socket->StopPlayback(handle, 0, 0);
            if (CDecodeChannel *channel = WindowChannel()) {
                // A running pass may be querying the channel, so passes end before it is closed.
                // The caller must not hold m_passMutex here: Remove waits for a pass, and the pass
                // needs that mutex.
                StopProgressThread();
                ShutChannel(channel);
            }
            if (result) Raise(EVT_WND_PLAYBACK_CLOSED);
        }
    }
    Reset();
    return result;
}

// Unlike Stop, this drops the handle and keeps the mode, task id and names. When the vendor
// refuses, the handle stays, so the call can be repeated. With nothing open there is nothing to
// stop, which counts as success.
bool CPlaybackSession::StopDownload() {
    ISocketInterFace *socket = Socket();
    if (!HasHandle() || socket == nullptr) return true;
    const bool stopped = socket->StopDownLoad(m_handle.load(), DeviceId(), Channel());
    if (stopped) m_handle.store(0);
    return stopped;
}

bool CPlaybackSession::SetSpeed(int32_t type) {
    ISocketInterFace *socket = Socket();
    if (!HasHandle() || socket == nullptr) return false;
    const int32_t handle = m_handle.load();
    const int32_t channel = Channel();
    // One step toward normal from the other side, else one step further this way; a step beyond
    // the last level is refused but stays counted, so that the next step the other way takes it back.
    auto step = [&](int32_t away, bool (ISocketInterFace::*toward)(int32_t, int32_t, int32_t),
                    bool (ISocketInterFace::*further)(int32_t, int32_t, int32_t)) {
        // From normal speed, faster, faster, slower, slower, slower sends FastPlayback with 1, 2,
        // 1 and 0, then SlowPlayback with 1. Going back uses the call of the side being left, with
        // the level lowered by one.
        const int32_t opposite = away == PlaybackSpeed_Fast ? PlaybackSpeed_Slow : PlaybackSpeed_Fast;
        if (m_speedState.load() == opposite) {
            const int32_t level = m_speedLevel.fetch_sub(1) - 1;
            if (level == 0) m_speedState.store(PlaybackSpeed_Normal);
            return (socket->*toward)(handle, channel, level);
        }
        m_speedState.store(away);
        const int32_t level = m_speedLevel.fetch_add(1) + 1;
        if (level > kMaxSpeedLevel) return false;
        return (socket->*further)(handle, channel, level);
    };
    switch (type) {
        case PlaybackSpeedType_Normal:
            m_speedState.store(PlaybackSpeed_Normal);
            m_speedLevel.store(0);
            return socket->FastPlayback(handle, channel, 0);
        case PlaybackSpeedType_Faster:
            return step(PlaybackSpeed_Fast, &ISocketInterFace::SlowPlayback, &ISocketInterFace::FastPlayback);
        case PlaybackSpeedType_Slower:
            return step(PlaybackSpeed_Slow, &ISocketInterFace::FastPlayback, &ISocketInterFace::SlowPlayback);
        default: return false;
    }
}

bool CPlaybackSession::NextFrame() {
    CDecodeChannel *channel = WindowChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    // A frame step implies a pause: progress passes stop reporting, and the next Pause call
    // resumes the playback. The vendor is not told; the step happens in the window's channel.
    m_paused.store(true);
    m_speedState.store(PlaybackSpeed_Normal);
    m_speedLevel.store(0);
    return channel->NextFrame();
}

bool CPlaybackSession::PreFrame() {
    CDecodeChannel *channel = WindowChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    m_paused.store(true);
    m_speedState.store(PlaybackSpeed_Normal);
    m_speedLevel.store(0);
    return channel->PreFrame();
}

bool CPlaybackSession::DisplayRegion(HWND_T hwnd, DecodePoint first, DecodePoint second, int32_t valueA, int32_t valueB,
                                     bool on) {
    // Zoom and sound concern the window's channel alone. Without a window, or with a channel that
    // is not open, the answer is false.
    CDecodeChannel *channel = WindowChannel();
    return channel != nullptr && channel->IsOpened() && channel->DisplayRegion(hwnd, first, second, valueA, valueB, on);
}

bool CPlaybackSession::OpenSound() {
    CDecodeChannel *channel = WindowChannel();
    return channel != nullptr && channel->IsOpened() && channel->OpenSound();
}

bool CPlaybackSession::CloseSound() {
    CDecodeChannel *channel = WindowChannel();
    return channel != nullptr && channel->IsOpened() && channel->CloseSound();
}

// ---- Progress ----------------------------------------------------------------------------------------------

bool CPlaybackSession::GetFrameTime(int64_t *seconds) {
    CDecodeChannel *channel = WindowChannel();
    if (seconds == nullptr || channel == nullptr || !channel->IsOpened()) return false;
    int32_t fields[6] = {};
    int32_t length = 0;
    if (!channel->QueryInfo(kQueryFrameTime, reinterpret_cast<char *>(fields), sizeof fields, &length)) return false;
    // The query fills year, month, day, hour, minute and second. A zero month or day, or a year up
    // to 1970, is no usable frame time and is refused.
    if (fields[0] <= 1970 || fields[1] == 0 || fields[2] == 0) return false;
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
    when.tm_year = fields[0] - 1900;
    when.tm_mon = fields[1] - 1;
    when.tm_mday = fields[2];
    when.tm_hour = fields[3];
    when.tm_min = fields[4];
    when.tm_sec = fields[5];
    // Lets mktime decide whether daylight saving time applies; the fields are read as local time.
    when.tm_isdst = -1;
    const time_t t = std::mktime(&when);
    if (t == static_cast<time_t>(-1)) return false;
    *seconds = static_cast<int64_t>(t);
    return true;
}

bool CPlaybackSession::GetProgress(int32_t *perMille) {
    const int64_t start = m_spanStart.load();
    const int64_t end = m_spanEnd.load();
    CDecodeChannel *channel = WindowChannel();
    // The span is stored by starts by time. A plain playback by file leaves it 0 and gets false
    // here; its positions come from the vendor through OnDataPos.
    if (perMille == nullptr || channel == nullptr || !channel->IsOpened() || start == 0 || end == 0 || end <= start) {
        return false;
    }
    int64_t frame = 0;
    if (!GetFrameTime(&frame)) return false;
    // With a span from 1000 to 5000 a frame at 2000 gives 250. Frames before or after the span
    // count as its ends.
    if (frame <= start) {
        *perMille = 0;
    } else if (frame >= end) {
        *perMille = 1000;
    } else {
        *perMille = ClampPerMille((frame - start) * 1000 / (end - start));
    }
    return true;
}

// Turns a position that stands still into the end. The last frame can lie short of the span's end,
// and the value would then stay below 1000. The clock starts again when the value changes or is
// not above kStallFloor; after one forced end it stays quiet until Reset. The caller holds
// m_passMutex.
void CPlaybackSession::CheckStall(int32_t *value, int64_t nowMs) {
    if (value == nullptr) return;
    if (*value != m_stallValue || *value <= kStallFloor || m_stallReported) {
        m_stallValue = *value;
        m_stallSinceMs = nowMs;
        return;
    }
    if (nowMs - m_stallSinceMs > kStallMs) {
        m_stallValue = 0;
        m_stallSinceMs = 0;
        m_stallReported = true;
        *value = 1000;
    }
}

void CPlaybackSession::ProgressPass() {
    // Held for the whole pass, so a Reset on another thread waits and cannot clear the fields
    // halfway through.
    tavro::MutexLock lock(&m_passMutex);
    const int64_t nowMs = NowMs();
    // Stored before the early returns: the progress thread counts the next wait from this tick,
    // and an old one would make the session due again at once.
    m_lastPassTick.store(nowMs, std::memory_order_release);
    if (!HasHandle() || m_listener == nullptr) return;
    const int64_t nowSec = nowMs / 1000;
    // Limits playback positions to one per second of the tick: passes at 5200 and 5800 both fall
    // in second 5, and the later one returns here once the earlier has reported.
    if (nowSec == m_lastReportSec.load()) return;
    const int64_t lastData = m_lastDataMs.load();
    if (IsDownload()) {
        // A download is judged by how long the vendor's position callback has been silent. Before
        // the first position, and after the finished one, m_lastDataMs is kNoTime and no silence
        // is counted.
        if (lastData != kNoTime && nowMs - lastData > kDataSilenceMs) {
            const int32_t ratio = PerMille(m_dataPosition.load(), m_dataTotal.load());
            if (ratio <= kFinishedAbove) {
                // Not an end for Report, so it goes out again with later passes while the silence
                // lasts.
                Report(PlaybackEvent_Stalled, 0);
            } else {
                // Nearly complete and silent counts as finished. Should the vendor still send its
                // own end, Report drops the second one.
                Report(PlaybackEvent_Position, 1000);
            }
        }
        return;
    }
    if (m_paused.load()) {
        // The stall clock waits while the playback is paused.
        m_stallSinceMs = nowMs;
        return;
    }
    int32_t value = 0;
    if (!GetProgress(&value)) return;
    // Runs before the report because it may raise the value to 1000, which Report then treats as
    // the end.
    CheckStall(&value, nowMs);
    Report(PlaybackEvent_Position, value);
    // Set after a report, so a pass that could not get a frame time leaves the second open for the
    // next pass.
    m_lastReportSec.store(nowSec);
}

// Makes the session idle and waits for a running pass first. The source name, target path and
// download file are left alone, so they can still be read after Stop. The caller must not hold
// m_passMutex.
void CPlaybackSession::Reset() {
    tavro::MutexLock lock(&m_passMutex);
    m_mode.store(PlaybackMode_PlayByFile);
    m_download.store(false);
    m_fileDownload.store(true);
    m_paused.store(false);
    m_dataTotal.store(0);
    m_dataPosition.store(0);
    m_handle.store(0);
    m_login.store(0);
    m_deviceId.store(0);
    m_channel.store(0);
    m_window.store(-1);
    m_taskId.store(0);
    m_lastReportSec.store(0);
    m_byTime.store(false);
    m_spanStart.store(0);
    m_spanEnd.store(0);
    m_lastDataMs.store(kNoTime);
    m_endReported.store(false);
    m_endHandedOn.store(false);
    m_stallValue = 0;
    m_stallSinceMs = 0;
    m_stallReported = false;
}

// The shared thread when the owner gave one, else the session's own, made at first need; the mutex
// keeps two callers from making two.
CPlaybackProgressThread *CPlaybackSession::Progress() {
    tavro::MutexLock lock(&m_threadMutex);
    if (m_progress != nullptr) return m_progress;
    if (!m_ownProgress) m_ownProgress = std::make_unique<CPlaybackProgressThread>();
    return m_ownProgress.get();
}

void CPlaybackSession::StartProgressThread() { Progress()->Add(this); }

void CPlaybackSession::StopProgressThread() {
    // Reads the pointers directly, since Progress would create a thread just to leave it. Remove
    // is called after the mutex is released because it may wait for a pass.
    CPlaybackProgressThread *progress = nullptr;
    {
        tavro::MutexLock lock(&m_threadMutex);
        progress = m_progress != nullptr ? m_progress : m_ownProgress.get();
    }
    if (progress != nullptr) progress->Remove(this);
}

void CPlaybackSession::ProgressTurn() {
    ProgressPass();
    // Counted after the pass, so whoever sees the number grow knows that a whole pass has
    // finished.
    m_passes.fetch_add(1, std::memory_order_acq_rel);
}

// ---- Vendor callbacks ---------------------------------------------------------------------------------------

void TAVRO_CALL CPlaybackSession::DataPosCallBack(int32_t handle, int32_t total, int32_t position, void *user) {
    tavro::LibraryThreadMark mark;
    if (user != nullptr) {
        static_cast<CPlaybackSession *>(user)->OnDataPos(handle, static_cast<uint32_t>(total),
                                                         static_cast<uint32_t>(position));
    }
}

int32_t TAVRO_CALL CPlaybackSession::DataCallBack(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                                  void *user) {
    tavro::LibraryThreadMark mark;
    return user != nullptr ? static_cast<CPlaybackSession *>(user)->OnData(handle, dataType, data, length) : 0;
}

void CPlaybackSession::OnDataPos(int32_t, uint32_t total, uint32_t position) {
    // Without a total there is no share to work out; the last known values stay.
    if (total == 0) return;
    m_dataTotal.store(total);
    int32_t perMille = 0;
    if (position == kPositionDone) {
        // Done: nothing more is awaited, so no stall follows.
        perMille = 1000;
        // The position is set to the total, so the stored pair reads as complete.
        m_dataPosition.store(total);
        m_lastDataMs.store(kNoTime);
    } else {
        m_dataPosition.store(position);
        m_lastDataMs.store(NowMs());
        perMille = PerMille(position, total);
    }
    // 2000 of 8000 reports 250. If the position reaches the total before the vendor's -1 arrives,
    // both give 1000 and Report passes on the first.
    Report(IsDownload() ? PlaybackEvent_Download : PlaybackEvent_Position, perMille);
}

// Answers 1 when the channel took the data, else 0. The call can block in InputData while the
// channel's buffer is full, which is why Stop ends the preview before the vendor's stop.
int32_t CPlaybackSession::OnData(int32_t, int32_t dataType, const uint8_t *data, int32_t length) {
    if (IsDownload() || data == nullptr || length <= 0) return 0;
    CDecodeChannel *channel = WindowChannel();
    if (channel == nullptr || !channel->IsOpened()) return 0;
    return channel->InputData(data, static_cast<uint32_t>(length), dataType, 0, 0, false) ? 1 : 0;
}
