/*
 * Runs the playback windows and the record downloads for the host. Device playback and downloads
 * are driven by messages posted to the bus, while a local file is driven directly on the window's
 * decode channel. A task sits in the store under its id, and a window remembers the id it shows. A
 * device start also gets a tag, kept in the window's slot and carried by the start request, and
 * replies and notices that end a playback act on the window only if id and tag still match. Starts
 * and stops change a window under its lock, which the nested calls take again.
 */
#include "client/playback_handle.h"

#include <QDebug>
#include <algorithm>
#include <cstring>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/playback_handle_shared.h"
#include "common/bus_codes.h"
#include "common/bus_msg_playback.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_call.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/my_thread.h"
#include "common/play_window.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"
#include "media/playback_session.h"

namespace {

tavro::LazySingleton<CPlaybackHandle> g_instance;

// The 404 replies remembered for a waiting start; far more than can be awaited at once.
constexpr size_t kKeptStopReplies = 256;

// The conversion mode of the player's H.264-to-AVI conversion.
constexpr int32_t kConvertToAvi = 2;

void Raise(int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4 = 0, intptr_t v5 = 0, int32_t v6 = 0) {
    RaiseHostEvent(EVENT_WINDOW, code, v1, v2, v3, v4, v5, v6);
}

// The array reference admits only a field of exactly kLogicTextSize bytes, so a pointer or a field
// of another size does not compile.
void PutText(char (&field)[kLogicTextSize], const QByteArray &text) { CopyTextField(field, text.constData()); }

}  // namespace

using namespace tavro_playback;

CPlaybackHandle *CPlaybackHandle::Instance() { return g_instance.Get(); }
CPlaybackHandle *CPlaybackHandle::Existing() { return g_instance.Existing(); }
void CPlaybackHandle::UnInstance() { g_instance.Destroy(); }

// Each thread gets its procedure before it is started. The procedures receive this object while
// the constructor is still running, so whatever they use has to be set by the member initialisers
// or by the lines above the start.
CPlaybackHandle::CPlaybackHandle() {
    m_fileEndThread = new CMyThread();
    tavro::NameThread(m_fileEndThread, "fileend");
    m_fileEndThread->SetCallBack(&CPlaybackHandle::FileEndThreadProc, this);
    m_fileEndThread->StartThread();
    m_progressThread = new CMyThread();
    tavro::NameThread(m_progressThread, "progress");
    m_progressThread->SetCallBack(&CPlaybackHandle::ProgressThreadProc, this);
    m_progressThread->StartThread();
}

// Both threads are joined before the windows are stopped, so neither can act on a window while it
// is being torn down here.
CPlaybackHandle::~CPlaybackHandle() {
    {
        // The flag changes under the wake mutex, so a thread that tests it under that mutex cannot
        // miss the signal between its test and its wait.
        tavro::MutexLock lock(&m_progressWakeMutex);
        m_progressStop.store(true);
    }
    m_progressWake.SignalAll();
    tavro::JoinThread(m_progressThread, QStringLiteral("playback front progress"));
    delete m_progressThread;
    m_progressThread = nullptr;
    {
        tavro::MutexLock lock(&m_fileEndMutex);
        m_fileEndStop = true;
    }
    m_fileEndWake.SignalAll();
    tavro::JoinThread(m_fileEndThread, QStringLiteral("playback front"));
    delete m_fileEndThread;
    m_fileEndThread = nullptr;

    // The loop works on a copy because stopping a local file takes its window off the list, which
    // would disturb an iteration over the list itself, and because the list mutex must not stay
    // held during the stops.
    std::set<int32_t> playing;
    {
        tavro::MutexLock lock(&m_listMutex);
        playing = m_windowList;
    }
    for (int32_t window : playing) StopPlayback(window);
}

// Null means a number outside the playback range as well as a missing hub or window. Callers test
// the result before they use the number for Slot or WindowMutex, so this is their range check too.
CPlayWindow *CPlaybackHandle::Window(int32_t window) {
    if (!IsPlaybackWindow(window)) return nullptr;
    CAppCenter *hub = CAppCenter::Existing();
    return hub != nullptr ? hub->GetPlaybackWindow(window) : nullptr;
}

CDecodeChannel *CPlaybackHandle::Channel(int32_t window) {
    return IsPlaybackWindow(window) ? CDecodeChannelManager::Instance()->GetChannel(window) : nullptr;
}

// The sequence number is read after the post and returned for requests; a notice yields 0. Stops
// keep the number so that their reply can be matched to them.
int32_t CPlaybackHandle::Post(LogicMessage &m) {
    CAppThread::PostRequest(m);
    return m.kind == LOT_Kind_Request ? m.seq : 0;
}

// Tag 0 is reserved for "no start", so the loop skips it when the counter wraps: an old value of
// 0xFFFFFFFF plus 1 gives 0, and the next round gives 1. Relaxed order is enough, since only
// distinct values are needed and no other data is published through the counter.
uint32_t CPlaybackHandle::NewStartTag() {
    uint32_t tag = 0;
    while (tag == 0) tag = m_startTags.fetch_add(1, std::memory_order_relaxed) + 1;
    return tag;
}

// ---- Host calls of a window -----------------------------------------------------------------------------

void CPlaybackHandle::Emit(int32_t window, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v5, int32_t v6) {
    // The values are captured by copy, so the event does not depend on the caller's variables if
    // it is raised after this call has returned.
    tavro::DeferredRaises::Raise(Slot(window).calls, [=] { Raise(code, v1, v2, v3, 0, v5, v6); });
}

void CPlaybackHandle::EmitProgress(int32_t window, const PlaybackFileTask &task, int32_t value, uint32_t played) {
    // Procedure and user are copied out of the task, because the task may be gone from the store
    // by the time the call is made.
    const PlaybackProgressProc procedure = task.progress;
    void *const user = task.user;
    if (procedure == nullptr) return;
    static tavro::HostCallSite site("playback progress procedure");
    tavro::DeferredRaises::Raise(Slot(window).calls, [=] {
        tavro::CallHost(site, [&] { procedure(window, value, static_cast<int32_t>(played), 0, user); });
    });
}

// ---- Device playback ----------------------------------------------------------------------------------

bool CPlaybackHandle::PlaybackByFile(const PlaybackFileTask &task) {
    const int32_t window = task.windowNo;
    CPlayWindow *wnd = Window(window);
    LocalRecordInfo entry{};
    // Both checks come before the stop, so a bad window number or a task without a current file
    // leaves the running playback alone.
    if (wnd == nullptr || !task.CurrentFile(&entry)) return false;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    // The window's old playback must end before the new task is stored: the stop looks its task up
    // by id, and on a restart of the same id it would otherwise find the new one. StopWindow takes
    // the window lock again, so that lock has to be re-enterable.
    StopWindow(window);
    Store()->AddFileTask(task.taskId, task);
    // The progress entry added below carries this serial, which tells this play apart from an
    // earlier one in the same window.
    const uint32_t serial = ++slot.serial;
    const uint32_t start = NewStartTag();
    slot.start.store(start);
    // The start carries what it plays: the next start of the window replaces the task of this id.
    Store()->AddStartTask(start, task);
    // The window is filled in before the request is posted, so that a quick reply finds the id and
    // tag it is compared with.
    wnd->SetDeviceId(task.deviceId);
    wnd->SetChannel(task.channel);
    ShowEntry(wnd, entry);
    wnd->SetPlaybackId(task.taskId);
    wnd->SetByTime(false);
    wnd->SetWndType(PlayWndType_DevicePlayback);
    wnd->SetPlayState(PlayWndState_Playing);
    AddProgress(window, serial);

    bus::StartPlaybackRequest open;
    open.taskId = task.taskId;
    open.mode = PlaybackMode_PlayByFile;
    open.start = start;
    LogicMessage m = open.Make();
    Post(m);
    // The host hears of the start as soon as the request is posted. If the module refuses it,
    // OnStartReply follows with the stopped event through EndDevicePlayback.
    Emit(window, EVT_WND_PLAYBACK_STATE, task.deviceId, task.channel, kStarted, window, kDevicePlayback);
    return true;
}

bool CPlaybackHandle::PlayFileAt(int32_t taskId, bool stop, int32_t index, int32_t value, int32_t flag,
                                 int32_t *stopSeq) {
    // Closes the file being played and, unless told to stop, opens another one of the same task in
    // the same window. The result is false only when the task is unknown or its window shows
    // something else; then nothing has been posted.
    const std::shared_ptr<const PlaybackFileTask> task = Store()->GetFileTask(taskId);
    if (task == nullptr) return false;
    const int32_t window = task->windowNo;
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr || wnd->GetPlaybackId() != taskId) return false;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));

    bus::StopPlaybackRequest stopRequest;
    stopRequest.taskId = taskId;
    stopRequest.mode = PlaybackMode_PlayByFile;
    stopRequest.flag = flag;
    stopRequest.stop = stop ? 1 : 0;
    stopRequest.value = value;
    stopRequest.window = window;
    // Channel, device and tag are read while the window still holds the old playback, before a
    // Reset or the next tag replaces them.
    stopRequest.channel = wnd->GetChannel();
    stopRequest.deviceId = wnd->GetDeviceId();
    stopRequest.start = slot.start.load();
    LogicMessage close = stopRequest.Make();
    const int32_t seq = Post(close);
    // Kept until the reply with this number arrives; OnStopReply then sets it back to 0.
    slot.pendingStop.store(seq);
    if (stopSeq != nullptr) *stopSeq = seq;

    // A negative index means the file after the current one. With three files and current index 1,
    // -1 gives 2, which is opened; with current index 2 it gives 3, which is past the end, so the
    // window is reset.
    const int32_t next = index < 0 ? task->CurrentIndex() + 1 : index;
    if (stop || next < 0 || static_cast<size_t>(next) >= task->files.size()) {
        // No event is raised here: StopWindow and EndDevicePlayback, which also come this way,
        // raise the stopped event themselves. The slot's tag is left to them as well.
        wnd->Reset();
        return true;
    }
    // The index has to move before AddStartTask below, because the task handed over there must
    // already point at the new file.
    task->currentIndex.store(next, std::memory_order_release);
    wnd->SetSpeed(kNormalPlaySpeed);
    ShowEntry(wnd, task->files[static_cast<size_t>(next)]);

    // The next file's start is a start of its own: what the previous file's session still reports
    // is not applied to it.
    const uint32_t start = NewStartTag();
    slot.start.store(start);
    Store()->AddStartTask(start, *task);
    bus::StartPlaybackRequest nextStart;
    nextStart.taskId = taskId;
    nextStart.mode = PlaybackMode_PlayByFile;
    nextStart.start = start;
    LogicMessage open = nextStart.Make();
    Post(open);
    return true;
}

// Ends a playback that finished or failed by itself. With sendStop the session is still open and
// gets a stop request; without it the start was refused or the login was lost, and only the window
// is cleared.
void CPlaybackHandle::EndDevicePlayback(int32_t window, int32_t taskId, uint32_t start, bool sendStop) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    // Only while the window still shows this start: a later playback of the window is not touched.
    if (wnd->GetWndType() != PlayWndType_DevicePlayback || wnd->GetPlaybackId() != taskId || start == 0 ||
        slot.start.load() != start) {
        // Tag 0 is refused outright, since a stopped window's slot holds 0 too and a message
        // without a tag would otherwise match it.
        return;
    }
    const int32_t deviceId = wnd->GetDeviceId();
    const int32_t channel = wnd->GetChannel();
    // PlayFileAt resets the window itself when it succeeds, so Reset is called here only if no
    // stop was wanted or none could be sent.
    if (!sendStop || !PlayFileAt(taskId, true, -1, 0, 0, nullptr)) wnd->Reset();
    // With the tag cleared, a second end or failure notice for the same start finds no match, and
    // the stopped event is not raised twice.
    slot.start.store(0);
    MarkProgressEnded(window, slot.serial.load());
    Emit(window, EVT_WND_PLAYBACK_STATE, deviceId, channel, kStopped, window, kDevicePlayback);
}

// Works on a copy of the task, because the id and the window handle are filled in here. Unlike a
// start by file, it stores the task only under its id, and neither raises a started event nor adds
// a progress entry.
bool CPlaybackHandle::PlaybackByTime(const PlaybackTimeTask &source, int32_t flag) {
    const int32_t window = source.windowNo;
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    StopWindow(window);
    PlaybackTimeTask task = source;
    task.taskId = CPlaybackStore::NewTaskId();
    task.windowHandle = wnd->GetWndHandle();
    ++slot.serial;
    const uint32_t start = NewStartTag();
    slot.start.store(start);
    wnd->SetDeviceId(task.deviceId);
    wnd->SetChannel(task.channel);
    wnd->SetSpanStart(static_cast<uint32_t>(task.startTime));
    wnd->SetSpanEnd(static_cast<uint32_t>(task.endTime));
    wnd->SetPlaybackId(task.taskId);
    wnd->SetWndType(PlayWndType_DevicePlayback);
    wnd->SetByTime(true);
    wnd->SetPlayState(PlayWndState_Playing);
    // The task is stored before the post, as the request names it only by its id.
    Store()->AddTimeTask(task.taskId, task);

    bus::StartPlaybackRequest open;
    open.taskId = task.taskId;
    open.mode = PlaybackMode_PlayByTime;
    open.flag = flag;
    open.start = start;
    LogicMessage m = open.Make();
    Post(m);
    return true;
}

// Posts the stop and clears the window at once, without waiting for the reply. An id that the
// window no longer shows is refused, so a late stop cannot end a newer playback.
bool CPlaybackHandle::StopPlaybackByTime(int32_t taskId, int32_t value, int32_t flag) {
    const std::shared_ptr<const PlaybackTimeTask> task = Store()->GetTimeTask(taskId);
    if (task == nullptr) return false;
    const int32_t window = task->windowNo;
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr || wnd->GetPlaybackId() != taskId) return false;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    bus::StopPlaybackRequest stop;
    stop.taskId = taskId;
    stop.mode = PlaybackMode_PlayByTime;
    stop.flag = flag;
    stop.value = value;
    stop.window = window;
    stop.channel = -1;
    LogicMessage m = stop.Make();
    slot.pendingStop.store(Post(m));
    // Notices of this start that are still under way no longer match the slot and are dropped.
    slot.start.store(0);
    wnd->Reset();
    return true;
}

// ---- Stops ----------------------------------------------------------------------------------------------

int32_t CPlaybackHandle::StopWindow(int32_t window) {
    // Stops whatever the window plays. For device playback it returns the number of the stop
    // request, which WaitForStopReply can wait for; 0 means there is nothing to wait for.
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return 0;
    WindowSlot &slot = Slot(window);
    WindowLock guard(WindowMutex(window));
    // Taken now because the window is reset before the stopped event that needs them is raised.
    const int32_t deviceId = wnd->GetDeviceId();
    const int32_t channel = wnd->GetChannel();
    const std::shared_ptr<const PlaybackFileTask> task = Store()->GetFileTask(wnd->GetPlaybackId());
    switch (wnd->GetWndType()) {
        case PlayWndType_DevicePlayback: {
            EndProgress(window, task.get());
            int32_t seq = 0;
            const int32_t taskId = wnd->GetPlaybackId();
            if (wnd->IsByTime()) {
                StopPlaybackByTime(taskId, 0, 0);
                // StopPlaybackByTime returns only success, so the number is read back from the
                // slot. It can be 0 already if the reply has come in meanwhile, as OnStopReply
                // clears it without the window lock.
                seq = slot.pendingStop.load();
            } else {
                PlayFileAt(taskId, true, -1, 0, 0, &seq);
            }
            slot.start.store(0);
            // Covers the case where the calls above returned false and left the window untouched,
            // for instance because its task is no longer stored.
            wnd->Reset();
            Emit(window, EVT_WND_PLAYBACK_STATE, deviceId, channel, kStopped, window, kDevicePlayback);
            return seq;
        }
        case PlayWndType_FilePlayback: {
            // No file end of this file is taken any more.
            slot.localSerial.store(0);
            if (CDecodeChannel *ch = Channel(window)) {
                // The channel outlives the front: it keeps no procedure of it.
                ch->SetFileEndCallBack(nullptr, nullptr);
                // Sound and preview are shut down first, and the file is closed last.
                ch->CloseSound();
                ch->StopPreview();
                ch->CloseFile();
            }
            EndProgress(window, task.get());
            RemoveFromWindowList(window);
            wnd->Reset();
            Emit(window, EVT_WND_PLAYBACK_STATE, deviceId, channel, kStopped, window, kLocalPlayback);
            return 0;
        }
        // An idle window raises no event, so StopAllPlayback can go through the whole range
        // without reporting stops that did not happen.
        default: return 0;
    }
}

void CPlaybackHandle::StopPlayback(int32_t window) { StopWindow(window); }

void CPlaybackHandle::StopAllPlayback() {
    for (int32_t window = tavro::kPlaybackWindowFirst; window < tavro::kPlaybackWindowEnd; ++window) {
        StopPlayback(window);
    }
}

bool CPlaybackHandle::WaitForStopReply(int32_t seq) {
    // The end time is fixed once, so replies to other stops that wake this thread do not lengthen
    // the wait.
    const tavro::Deadline deadline(kStopWaitMs);
    tavro::MutexLock lock(&m_stopMutex);
    // The kept replies are searched before the first wait, because the answer may have arrived
    // between the post and this call.
    auto arrived = [&]() REQUIRES(m_stopMutex) {
        return std::find(m_stopReplies.begin(), m_stopReplies.end(), seq) != m_stopReplies.end();
    };
    while (!arrived()) {
        // The second look after a timeout catches a reply that was stored just as the wait ran
        // out.
        if (!m_stopWake.WaitUntil(&m_stopMutex, deadline.End()) && !arrived()) {
            CWriteLogThread::Log(
                QStringLiteral("Playback: the device playback's stop (request %1) was not answered in time; the "
                               "local playback starts without it")
                    .arg(seq));
            return false;
        }
    }
    return true;
}

// ---- Downloads ---------------------------------------------------------------------------------------------

int32_t CPlaybackHandle::StartDownloadRecordFile(PlaybackFileTask task, const QByteArray &directory) {
    // A download belongs to no window, hence number -1 and handle 0. The returned id is what the
    // caller passes to stop it, and progress events carry the same id.
    task.taskId = CPlaybackStore::NewTaskId();
    task.windowNo = -1;
    task.windowHandle = 0;
    Store()->AddFileTask(task.taskId, task);
    bus::StartPlaybackRequest open;
    open.taskId = task.taskId;
    open.mode = PlaybackMode_DownloadByFile;
    LogicMessage m = open.Make();
    // The directory is written into the finished message, since Make builds the message that holds
    // the text field.
    PutText(m.text1, directory);
    Post(m);
    return task.taskId;
}

bool CPlaybackHandle::StopDownloadRecordFile(int32_t taskId) {
    return PostStopDownload(taskId, PlaybackMode_DownloadByFile);
}

// The task stays in the store until the stop is answered; OnStopReply removes it then. True says
// only that the request was posted, even for an id nobody knows.
bool CPlaybackHandle::PostStopDownload(int32_t taskId, int32_t mode) {
    bus::StopPlaybackRequest stop;
    stop.taskId = taskId;
    stop.mode = mode;
    LogicMessage m = stop.Make();
    Post(m);
    return true;
}

int32_t CPlaybackHandle::DownloadByTime(PlaybackTimeTask task, const QByteArray &directory, const QByteArray &name) {
    task.taskId = CPlaybackStore::NewTaskId();
    task.windowNo = -1;
    task.windowHandle = 0;
    Store()->AddTimeTask(task.taskId, task);
    bus::StartPlaybackRequest open;
    open.taskId = task.taskId;
    open.mode = PlaybackMode_DownloadByTime;
    LogicMessage m = open.Make();
    PutText(m.text1, directory);
    // The name travels in the second text field, and OnStartReply reads it back from the request
    // if the start is refused.
    PutText(m.text2, name);
    Post(m);
    return task.taskId;
}

bool CPlaybackHandle::StopDownloadByTime(int32_t taskId) {
    return PostStopDownload(taskId, PlaybackMode_DownloadByTime);
}

// ---- Controls ---------------------------------------------------------------------------------------------

bool CPlaybackHandle::PausePlayback(int32_t window) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    WindowLock guard(WindowMutex(window));
    // Each call toggles: playing becomes paused, paused becomes playing, and frame stepping goes
    // back to playing. The old state is read first because the branches below overwrite it.
    const int32_t state = wnd->GetPlayState();
    switch (wnd->GetWndType()) {
        case PlayWndType_DevicePlayback: {
            wnd->SetSpeed(kNormalPlaySpeed);
            bus::PausePlaybackRequest pause;
            pause.taskId = wnd->GetPlaybackId();
            pause.mode = wnd->IsByTime() ? 1 : 0;
            pause.window = window;
            pause.unused = -1;
            // Pausing is the preset. A state that none of the branches knows therefore still sends
            // a pause, but leaves the window's own state as it is.
            pause.pause = 1;
            if (state == PlayWndState_Paused) {
                pause.pause = 0;
                wnd->SetPlayState(PlayWndState_Playing);
            } else if (state == PlayWndState_Playing) {
                wnd->SetPlayState(PlayWndState_Paused);
            } else if (state == PlayWndState_FrameStep) {
                pause.pause = 0;
                // Leaving frame steps differs from a plain resume, so the request says so in
                // addition to pause 0.
                pause.leaveSteps = 1;
                wnd->SetPlayState(PlayWndState_Playing);
            }
            LogicMessage m = pause.Make();
            Post(m);
            return true;
        }
        case PlayWndType_FilePlayback: {
            const bool pausing = state == PlayWndState_Playing;
            const bool stepping = state == PlayWndState_FrameStep;
            wnd->SetSpeed(kNormalPlaySpeed);
            bool paused = false;
            if (CDecodeChannel *channel = Channel(window)) {
                // StepFrame leaves a local window in the paused state, so the next toggle after a
                // step comes through here and resumes with Pause(false).
                if (!stepping || pausing) {
                    channel->Pause(pausing);
                    wnd->SetPlayState(pausing ? PlayWndState_Paused : PlayWndState_Playing);
                    paused = pausing;
                } else {
                    channel->StartPreview();
                    wnd->SetPlayState(PlayWndState_Playing);
                }
            }
            // The event is sent even if the window has no channel; it then reports 0 and the play
            // state has not changed.
            Emit(window, EVT_WND_LOCAL_PAUSED, wnd->GetDeviceId(), wnd->GetChannel(), paused ? 1 : 0);
            return true;
        }
        default: return false;
    }
}

bool CPlaybackHandle::SeekPlayback(int32_t window, int32_t perMille) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    // Positions are thousandths of the whole and are clamped first: 1500 becomes 1000. Device
    // playback sends the number as it is, while a local file gets a fraction, so 250 becomes 0.25.
    const int32_t position = std::clamp(perMille, 0, 1000);
    switch (wnd->GetWndType()) {
        case PlayWndType_DevicePlayback: {
            bus::SeekPlaybackRequest seek;
            seek.taskId = wnd->GetPlaybackId();
            seek.mode = wnd->IsByTime() ? 1 : 0;
            seek.position = position;
            seek.window = window;
            seek.unused = -1;
            LogicMessage m = seek.Make();
            Post(m);
            return true;
        }
        case PlayWndType_FilePlayback: {
            CDecodeChannel *channel = Channel(window);
            return channel != nullptr && channel->SetPlayPos(static_cast<float>(position) / 1000.0f);
        }
        default: return false;
    }
}

bool CPlaybackHandle::NextFrame(int32_t window) { return StepFrame(window, true); }

bool CPlaybackHandle::PreFrame(int32_t window) { return StepFrame(window, false); }

bool CPlaybackHandle::StepFrame(int32_t window, bool forward) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    switch (wnd->GetWndType()) {
        case PlayWndType_DevicePlayback: {
            // The state is set without waiting for the module, and PausePlayback relies on it to
            // choose between resuming and leaving the steps.
            wnd->SetPlayState(PlayWndState_FrameStep);
            bus::SpeedOrStepRequest step;
            step.taskId = wnd->GetPlaybackId();
            step.window = window;
            LogicMessage m = step.Make(forward ? LOT_Request_NextFrame : LOT_Request_PrevFrame);
            Post(m);
            return true;
        }
        case PlayWndType_FilePlayback: {
            CDecodeChannel *channel = Channel(window);
            // A local step answers at once, so the state changes only if the channel really moved
            // a frame; at a failure the window stays as it was.
            if (channel == nullptr || !(forward ? channel->NextFrame() : channel->PreFrame())) return false;
            wnd->SetPlayState(PlayWndState_Paused);
            return true;
        }
        default: return false;
    }
}

// Doubles or halves the window's speed. The caller must hold the window lock, as FastPlayback and
// SlowPlayback do, because the speed is read, checked and written in separate steps.
bool CPlaybackHandle::ChangeSpeed(int32_t window, bool faster) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    const int32_t type = wnd->GetWndType();
    if (type != PlayWndType_DevicePlayback && type != PlayWndType_FilePlayback) return false;
    const int32_t speed = wnd->GetSpeed();
    // At the limit nothing is sent and no event is raised; false tells the caller that the speed
    // stayed.
    if (faster ? speed >= kFastestSpeed : speed <= kSlowestSpeed) return false;
    CDecodeChannel *channel = Channel(window);
    if (wnd->GetPlayState() == PlayWndState_Paused || channel == nullptr) return false;
    // Halving is an integer division, so only even speeds survive a round trip: 8 goes to 4 and
    // back to 8, while 5 would go to 2 and then 4.
    const int32_t changed = faster ? speed * 2 : speed / 2;
    wnd->SetSpeed(changed);
    if (type == PlayWndType_DevicePlayback) {
        bus::SpeedOrStepRequest speed;
        speed.taskId = wnd->GetPlaybackId();
        speed.speed = changed;
        speed.window = window;
        LogicMessage m = speed.Make(faster ? LOT_Request_FastPlayback : LOT_Request_SlowPlayback);
        Post(m);
    }
    // The window's decode channel changes speed for both kinds of playback; for device playback
    // the module has been told as well, in the request above.
    if (faster) {
        channel->FastPlay();
    } else {
        channel->SlowPlay();
    }
    Emit(window, EVT_WND_PLAYBACK_SPEED, wnd->GetDeviceId(), wnd->GetChannel(), changed, 0,
         type == PlayWndType_DevicePlayback ? kDevicePlayback : kLocalPlayback);
    return true;
}

bool CPlaybackHandle::FastPlayback(int32_t window) {
    // The number is checked here because the lock is picked by it before ChangeSpeed gets to its
    // own check.
    if (!IsPlaybackWindow(window)) return false;
    WindowLock guard(WindowMutex(window));
    return ChangeSpeed(window, true);
}

bool CPlaybackHandle::SlowPlayback(int32_t window) {
    if (!IsPlaybackWindow(window)) return false;
    WindowLock guard(WindowMutex(window));
    return ChangeSpeed(window, false);
}

bool CPlaybackHandle::OpenSound(int32_t window) {
    CPlayWindow *wnd = Window(window);
    // Sound can be switched only while the window is playing; a paused or stepping window gets
    // false.
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return false;
    if (wnd->GetWndType() == PlayWndType_FilePlayback) {
        CDecodeChannel *channel = Channel(window);
        return channel != nullptr && channel->OpenSound();
    }
    if (wnd->GetWndType() != PlayWndType_DevicePlayback) return false;
    // The notice names the device, the channel and whether the playback is by time, but not the
    // window.
    LogicMessage m =
        bus::PlaybackSoundNotice{{}, wnd->GetDeviceId(), wnd->GetChannel(), wnd->GetWndType(), wnd->IsByTime() ? 1 : 0}
            .Make(LOT_Notify_PlaybackSoundOn);
    Post(m);
    return true;
}

bool CPlaybackHandle::CloseSound(int32_t window) {
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return false;
    if (wnd->GetWndType() == PlayWndType_FilePlayback) {
        CDecodeChannel *channel = Channel(window);
        return channel != nullptr && channel->CloseSound();
    }
    if (wnd->GetWndType() != PlayWndType_DevicePlayback) return false;
    LogicMessage m =
        bus::PlaybackSoundNotice{{}, wnd->GetDeviceId(), wnd->GetChannel(), 0, wnd->IsByTime() ? 1 : 0}.Make(
            LOT_Notify_PlaybackSoundOff);
    Post(m);
    return true;
}

bool CPlaybackHandle::DisplayRegion(int32_t window, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t first,
                                    int32_t second, bool on) {
    // A local file is handled by its channel at once. Any other window goes through a notice,
    // where true means posted and not that the region is shown.
    CPlayWindow *wnd = Window(window);
    if (wnd == nullptr) return false;
    const DecodePoint a{x1, y1};
    const DecodePoint b{x2, y2};
    if (wnd->GetWndType() == PlayWndType_FilePlayback) {
        CDecodeChannel *channel = Channel(window);
        return channel != nullptr && channel->DisplayRegion(wnd->GetWndHandle(), a, b, first, second, on);
    }
    bus::PlaybackRegionNotice region;
    region.hwnd = wnd->GetWndHandle();
    region.deviceId = wnd->GetDeviceId();
    region.channel = wnd->GetChannel();
    region.first = first;
    region.second = second;
    region.on = on ? 1 : 0;
    region.mode = wnd->IsByTime() ? 1 : 0;
    LogicMessage m = region.Make();
    // The corners travel as binary words.
    std::memcpy(m.text1, &a, sizeof a);
    // These fields hold raw bytes, which often include zeros; copying them as text would stop at
    // the first one and cut the point short.
    std::memcpy(m.text2, &b, sizeof b);
    Post(m);
    return true;
}

bool CPlaybackHandle::GetVideoSize(int32_t window, int32_t *width, int32_t *height) {
    CPlayWindow *wnd = Window(window);
    // On this path the caller's width and height are left untouched, so they must not be read
    // after false.
    if (wnd == nullptr || width == nullptr || height == nullptr || wnd->GetPlayState() == PlayWndState_Stopped) {
        return false;
    }
    CDecodeChannel *channel = Channel(window);
    return channel != nullptr && channel->GetVideoSize(width, height);
}

int32_t CPlaybackHandle::GetPlaybackStatus(int32_t window, int32_t *type) {
    CPlayWindow *wnd = Window(window);
    // The type is optional. An invalid window gives 0 for both type and state instead of an error.
    if (type != nullptr) *type = wnd != nullptr ? wnd->GetWndType() : 0;
    return wnd != nullptr ? wnd->GetPlayState() : 0;
}

bool CPlaybackHandle::ConvertH264ToAvi(const QString &source, const QString &destination) {
    // Named variables keep the converted paths alive while the call uses their raw pointers.
    const QByteArray from = source.toLocal8Bit();
    const QByteArray to = destination.toLocal8Bit();
    return CDecodeChannelManager::Instance()->ConvertH264ToAvi(from.constData(), to.constData(), kConvertToAvi,
                                                               &CPlaybackHandle::AviConvertCallBack, this);
}

void CPlaybackHandle::AviConvertCallBack(int32_t done, int32_t total, void *user) {
    // Calls with done below total are ignored, so the host gets one kind of event, for the
    // finished conversion. The user pointer is only tested, never used as an object.
    if (user != nullptr && done == total) Raise(EVT_WND_AVI_CONVERTED, 0, 0, 0);
}

// ---- Replies and notifications ------------------------------------------------------------------------------

void CPlaybackHandle::OnReply(const LogicMessage &request, const LogicMessage &reply) {
    switch (request.code) {
        case LOT_Request_StartPlayOrDownload: OnStartReply(request, reply); break;
        case LOT_Request_StopDownload: OnStopReply(request); break;
        default: break;
    }
}

void CPlaybackHandle::OnStartReply(const LogicMessage &request, const LogicMessage &reply) {
    // 0 started; -1 failed, 2 busy, 5 no device.
    if (reply.result == 0) return;
    const bus::StartPlaybackRequest open = bus::StartPlaybackRequest::From(request);
    const int32_t taskId = open.taskId;
    const uint32_t start = open.start;
    // A start that the module refused before it took up its task leaves none behind.
    if (start != 0) Store()->TakeStartTask(start);
    switch (open.mode) {
        case PlaybackMode_PlayByFile: {
            const auto task = Store()->GetFileTask(taskId);
            // If the task is gone, its id stands in for the window number. Window() rejects a
            // number outside the range, and the id and tag checks still apply. No stop is sent, as
            // the start was refused.
            EndDevicePlayback(task != nullptr ? task->windowNo : taskId, taskId, start, false);
            break;
        }
        case PlaybackMode_PlayByTime: EndTimePlayback(taskId, start); break;
        case PlaybackMode_DownloadByFile: {
            const auto task = Store()->GetFileTask(taskId);
            if (task == nullptr) break;
            // A busy refusal was raised by the module already.
            if (reply.result != 2) {
                LocalRecordInfo entry{};
                task->CurrentFile(&entry);
                const QByteArray path = EntryPath(entry);
                // The path pointer refers to a local array, so the event is raised directly; a
                // deferred one could run after the array is gone.
                Raise(EVT_WND_DOWNLOAD_FILE_REFUSED, task->deviceId, task->channel, TAVRO_FAILED,
                      reinterpret_cast<intptr_t>(path.constData()));
            }
            Store()->RemoveFileTask(taskId);
            break;
        }
        case PlaybackMode_DownloadByTime: {
            const auto task = Store()->GetTimeTask(taskId);
            if (task == nullptr) break;
            if (reply.result != 2) {
                // The length is bounded because a name that fills the whole field may have no
                // terminating zero; the byte array adds its own.
                const QByteArray name(request.text2, static_cast<int>(strnlen(request.text2, kLogicTextSize)));
                Raise(EVT_WND_TIME_TASK_RUNNING, task->deviceId, task->channel, TAVRO_FAILED,
                      reinterpret_cast<intptr_t>(name.constData()));
            }
            Store()->RemoveTimeTask(taskId);
            break;
        }
        default: break;
    }
}

// Clears up after a start by time that was refused or lost its login. The window is reset only if
// it still shows this start, but the task is removed either way. No stop is posted and no event is
// raised.
void CPlaybackHandle::EndTimePlayback(int32_t taskId, uint32_t start) {
    const auto task = Store()->GetTimeTask(taskId);
    if (task == nullptr) return;
    CPlayWindow *wnd = Window(task->windowNo);
    if (wnd != nullptr) {
        WindowLock guard(WindowMutex(task->windowNo));
        WindowSlot &slot = Slot(task->windowNo);
        if (wnd->GetPlaybackId() == taskId && start != 0 && slot.start.load() == start) {
            slot.start.store(0);
            wnd->Reset();
        }
    }
    Store()->RemoveTimeTask(taskId);
}

void CPlaybackHandle::OnStopReply(const LogicMessage &request) {
    {
        tavro::MutexLock lock(&m_stopMutex);
        // Every stop reply is kept, whether or not a thread waits for it, because the wait may
        // begin only later. Beyond the limit the oldest go first.
        m_stopReplies.push_back(request.seq);
        while (m_stopReplies.size() > kKeptStopReplies) m_stopReplies.pop_front();
    }
    // All waiters are woken, since each looks for its own number and a single wake could reach the
    // wrong one.
    m_stopWake.SignalAll();
    const bus::StopPlaybackRequest stop = bus::StopPlaybackRequest::From(request);
    const int32_t mode = stop.mode;
    const int32_t taskId = stop.taskId;
    if (mode == PlaybackMode_PlayByFile || mode == PlaybackMode_PlayByTime) {
        const int32_t window = stop.window;
        if (IsPlaybackWindow(window)) {
            int32_t seq = request.seq;
            // Clears the slot only if it still holds this stop: when 18 is pending, the reply to
            // 17 changes nothing. A local copy is passed because a failed exchange overwrites it.
            Slot(window).pendingStop.compare_exchange_strong(seq, 0);
        }
        // Playback tasks stay in the store. PlayFileAt also sends a stop between two files of one
        // task, and removing the task on that reply would lose the files still to be played.
        return;
    }
    // A download's task goes with its stop.
    if (mode == PlaybackMode_DownloadByFile) Store()->RemoveFileTask(taskId);
    if (mode == PlaybackMode_DownloadByTime) Store()->RemoveTimeTask(taskId);
}

void CPlaybackHandle::OnNotify(const LogicMessage &msg) {
    if (msg.code != LOT_Notify_PlaybackEvent) return;
    const int32_t event = bus::PlaybackEventNotice::From(msg).event;
    if (event == PlaybackEvent_Position || event == PlaybackEvent_Download) OnPlaybackEvent(msg);
    if (event == PlaybackEvent_LoginLost) OnLoginLost(msg);
}

void CPlaybackHandle::OnDeviceLogout(int32_t deviceId) {
    // Only passes the news on to the bus. Windows and tasks are cleared later, when the login-lost
    // notices come back for them.
    LogicMessage m = bus::PlaybackLoginGoneNotice{{}, deviceId}.Make();
    Post(m);
}

void CPlaybackHandle::OnLoginLost(const LogicMessage &msg) {
    const bus::PlaybackEventNotice notice = bus::PlaybackEventNotice::From(msg);
    const int32_t taskId = notice.taskId;
    // Points into the message, so it holds only while this notice is being handled.
    const intptr_t source = reinterpret_cast<intptr_t>(msg.text1);
    switch (notice.mode) {
        case PlaybackMode_PlayByFile: {
            const auto task = Store()->GetFileTask(taskId);
            EndDevicePlayback(task != nullptr ? task->windowNo : taskId, taskId, notice.start, false);
            return;
        }
        case PlaybackMode_PlayByTime: EndTimePlayback(taskId, notice.start); return;
        // A download that ended without its end fails, as one that could not start.
        case PlaybackMode_DownloadByFile:
            // Removing the task doubles as the check that the download was still known: a repeated
            // notice finds nothing to remove and raises no second failure.
            if (Store()->RemoveFileTask(taskId) != 0) return;
            Raise(EVT_WND_DOWNLOAD_FILE_REFUSED, notice.deviceId, notice.channel, TAVRO_FAILED, source);
            return;
        case PlaybackMode_DownloadByTime:
            if (Store()->RemoveTimeTask(taskId) != 0) return;
            Raise(EVT_WND_TIME_TASK_RUNNING, notice.deviceId, notice.channel, TAVRO_FAILED, source);
            return;
        default: return;
    }
}

void CPlaybackHandle::OnPlaybackEvent(const LogicMessage &msg) {
    const bus::PlaybackEventNotice notice = bus::PlaybackEventNotice::From(msg);
    const int32_t mode = notice.mode;
    const int32_t taskId = notice.taskId;
    const int32_t value = notice.value;
    const intptr_t source = reinterpret_cast<intptr_t>(msg.text1);
    const intptr_t target = reinterpret_cast<intptr_t>(msg.text2);
    switch (mode) {
        case PlaybackMode_PlayByFile: {
            const auto task = Store()->GetFileTask(taskId);
            // Positions run to 1000, which marks the end of the file; lower values of a playback
            // need no action here.
            if (task == nullptr || value < 1000) return;
            const int32_t window = task->windowNo;
            CPlayWindow *wnd = Window(window);
            if (wnd == nullptr) return;
            WindowSlot &slot = Slot(window);
            WindowLock guard(WindowMutex(window));
            // The end of the start that the window shows, not of an earlier one of the task.
            const uint32_t start = notice.start;
            if (wnd->GetWndType() != PlayWndType_DevicePlayback || wnd->IsByTime() || wnd->GetPlaybackId() != taskId ||
                start == 0 || slot.start.load() != start) {
                return;
            }
            // With three files, index 2 is the last, as 2 + 1 reaches the size; index 1 gives 2
            // and leads to the next file.
            const bool last = static_cast<size_t>(task->CurrentIndex()) + 1 >= task->files.size();
            if (last) {
                // The session is still open after its last file, so this end sends a stop, unlike
                // the one after a refusal or a lost login.
                EndDevicePlayback(window, taskId, start, true);
            } else {
                PlayFileAt(taskId, false, -1, 0, 0, nullptr);
            }
            return;
        }
        case PlaybackMode_PlayByTime: {
            const auto task = Store()->GetTimeTask(taskId);
            if (task == nullptr || value < 1000) return;
            CPlayWindow *wnd = Window(task->windowNo);
            if (wnd == nullptr) return;
            WindowLock guard(WindowMutex(task->windowNo));
            const uint32_t start = notice.start;
            if (wnd->GetWndType() == PlayWndType_DevicePlayback && wnd->GetPlaybackId() == taskId && start != 0 &&
                Slot(task->windowNo).start.load() == start) {
                // Checked and stopped under the same lock, so no new start can slip into the
                // window in between.
                StopPlaybackByTime(taskId, 0, 0);
            }
            return;
        }
        case PlaybackMode_DownloadByFile:
            // Notices that arrive after the task was removed are dropped, so the host sees no
            // progress for a download that is over.
            if (Store()->GetFileTask(taskId) == nullptr) return;
            if (value >= 1000) StopDownloadRecordFile(taskId);
            Raise(EVT_WND_DOWNLOAD_FILE_PROGRESS, notice.deviceId, notice.channel, taskId, source, target, value);
            return;
        case PlaybackMode_DownloadByTime:
            if (Store()->GetTimeTask(taskId) == nullptr) return;
            Raise(EVT_WND_DOWNLOAD_TIME_PROGRESS, notice.deviceId, notice.channel, taskId, source, target, value);
            // A finished download is closed by the same request as a cancelled one, and its task
            // goes when that stop is answered.
            if (value >= 1000) StopDownloadByTime(taskId);
            return;
        default: return;
    }
}
