/*
 * Runs the live video sessions: bus messages are turned into calls on the CRealSession objects of
 * m_sessions, each keyed by device, channel and login class. An open or a snapshot for an offline
 * device is parked and a login is asked for instead; the login's reply brings the parked message
 * back by its tag. Sessions are looked up, used and erased under m_mapMutex, and a pointer to one
 * is good only while that lock is held. Closing follows one order: recordings end and are
 * reported, the video closes, the channel's state is cleared and the session is erased. Close and
 * capture requests are answered after the lock is released.
 */
#include "media/monitor_mdl.h"

#include <QDebug>
#include <algorithm>
#include <cstring>

#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/window_ranges.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "device/login_device_mdl.h"
#include "media/decode_channel.h"
#include "media/opengl_thread.h"

namespace {

constexpr int32_t kMinFluencyLevel = 1;
constexpr int32_t kMaxFluencyLevel = 7;

// Time a snapshot of a channel that no window shows waits for its first pictures. A machine too
// busy to decode the first one in that time (or a device that sends its stream in blocks of
// seconds) waits on for it, looking every kCapturePollMs, up to kCaptureFirstPictureMs in all or
// until the library stops: the snapshot of a device that streams does not fail for being slow.
constexpr int64_t kCaptureWarmUpMs = 2000;
// Counted from the start of the wait, so the warm-up is part of it: 2000 ms of warm-up leave at
// most 8000 ms of polling.
constexpr int64_t kCaptureFirstPictureMs = 10000;
constexpr int64_t kCapturePollMs = 100;

// Login results after which a parked snapshot is carried out: logged in now, or online already.
bool LoginLetsCaptureGo(int32_t result) { return result == 1 || result == 100; }

// Reads the point from raw bytes, not from digits: x comes first and y directly behind it, both in
// the machine's own layout. The field must hold at least both members, and zero bytes in it are
// ordinary data. Copying by memcpy keeps this valid for a text field that is not aligned for the
// members' type.
DecodePoint PointFrom(const char *text) {
    DecodePoint p;
    std::memcpy(&p.x, text, sizeof p.x);
    std::memcpy(&p.y, text + sizeof p.x, sizeof p.y);
    return p;
}

}  // namespace

CMonitorMdl::CMonitorMdl(CProcessBase *owner) : CProcessBase(owner, false) {}

// The order matters: the rotation thread is stopped and the recordings are ended before the
// sessions they belong to are destroyed.
CMonitorMdl::~CMonitorMdl() {
    StopRotationThread();
    StopAllRecords();
    DeleteAllSessions();
}

// Gives the login class that becomes the last part of a session's key: 2 for a third-login window,
// 1 for a second-login window, 0 for the rest. Because of it one channel can be open in an
// ordinary window and in an extra-login window at once, as two separate sessions.
int32_t CMonitorMdl::SessionKeyClass(int32_t window) {
    if (tavro::IsThirdLoginWindow(window)) return 2;
    if (tavro::IsSecondLoginWindow(window)) return 1;
    return 0;
}

// Device 12, channel 3, class 0 gives "12:3:0". The colons keep pairs apart that would run
// together without them, such as 1 and 23 against 12 and 3.
QString CMonitorMdl::SessionKey(int32_t deviceId, int32_t channel, int32_t keyClass) {
    return QStringLiteral("%1:%2:%3").arg(deviceId).arg(channel).arg(keyClass);
}

void CMonitorMdl::SetDeviceStateSourceForTests(DeviceStateSource source) {
    tavro::MutexLock lock(&m_stateSourceMutex);
    m_stateSource = std::move(source);
}

// A source set for tests takes the place of the data center. It is called with m_stateSourceMutex
// held, so it cannot be exchanged while it runs. When there is neither a source nor a data center
// the device counts as offline.
int32_t CMonitorMdl::DeviceState(int32_t deviceId) {
    {
        tavro::MutexLock lock(&m_stateSourceMutex);
        if (m_stateSource) return m_stateSource(deviceId);
    }
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetDeviceState(deviceId) : DeviceState_Offline;
}

// Copies the values out under the lock, so that the caller keeps no pointer into the map and may
// use the view after the session has gone. An unknown key gives a view as it was constructed.
CMonitorMdl::SessionView CMonitorMdl::ViewSession(int32_t deviceId, int32_t channel, int32_t keyClass) {
    tavro::MutexLock lock(&m_mapMutex);
    SessionView view;
    auto it = m_sessions.find(SessionKey(deviceId, channel, keyClass));
    if (it == m_sessions.end()) return view;
    view.exists = true;
    view.window = it->second->Window();
    view.currentWindow = it->second->CurrentWindow();
    view.streamHandle = it->second->StreamHandle();
    return view;
}

size_t CMonitorMdl::SessionCount() {
    tavro::MutexLock lock(&m_mapMutex);
    return m_sessions.size();
}

// Asks the class 0 session alone, and about its plan recording alone: a session of a second or
// third login, or a manual recording, does not count here.
bool CMonitorMdl::IsRecording(int32_t deviceId, int32_t channel) {
    tavro::MutexLock lock(&m_mapMutex);
    auto it = m_sessions.find(SessionKey(deviceId, channel, 0));
    return it != m_sessions.end() && it->second->IsPlanRecording();
}

// The caller holds m_mapMutex. The pointer ends with the lock or with the session's erasure,
// whichever comes first; null means that the key has no session.
CRealSession *CMonitorMdl::FindLocked(const QString &key) {
    auto it = m_sessions.find(key);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

// The caller holds m_mapMutex and has found the key to be free: a session already stored under it
// would be destroyed by the assignment, without its recordings being reported. The returned
// pointer is to the heap object, which the map entry now owns.
CRealSession *CMonitorMdl::AddLocked(const QString &key, int32_t deviceId, int32_t channel, int32_t window) {
    auto session = std::make_unique<CRealSession>(deviceId, channel, window);
    CRealSession *raw = session.get();
    m_sessions[key] = std::move(session);
    return raw;
}

void CMonitorMdl::DeleteAllSessions() {
    tavro::MutexLock lock(&m_mapMutex);
    // Triggers that still wait for a session go under the same lock as the sessions. The loop
    // below takes the first entry anew each time, because CloseAndErase invalidates the iterator
    // that it is given.
    m_earlyTriggers.clear();
    while (!m_sessions.empty()) CloseAndErase(m_sessions.begin());
}

void CMonitorMdl::PostToApp(LogicMessage &m) {
    ModuleMsg out = MakeModuleMsg(m, MDL_ID_MONITOR, MDL_ID_APP);
    Send(out);
}

void CMonitorMdl::Reply(const ModuleMsg &request, int32_t result) {
    ModuleMsg out;
    MakeReply(request, &out, result);
    Send(out);
}

// Turns a copy of the message into a login request and parks the original under the tag that the
// request carries. HandleResponse finds it again by that tag, with its own code and sender
// untouched, which is how OnLoginReply can tell an open from a capture.
void CMonitorMdl::ForwardToLogin(const ModuleMsg &msg) {
    ModuleMsg request = msg;
    request.msg.code = LOT_Request_LoginDevice;
    request.msg.kind = LOT_Kind_Request;
    request.src = MDL_ID_MONITOR;
    request.dst = MDL_ID_LOGINDEV;
    request.msg.tag = ParkMessage(msg);
    Send(request);
}

// Ends the session's recordings and reports each file with the rotated value that the file itself
// carries. It must run while the session still exists, since the notice takes device, channel and
// window from it.
void CMonitorMdl::StopAndReport(CRealSession *session) {
    for (const ClosedRecordFile &file : session->StopAllRecordings()) ReportClosed(*session, file, file.rotated);
}

// Posts one notice to the app for one closed file. The rotated argument counts only for a file
// that did not end by itself. The notice goes out even when a text does not fit, with that text
// empty, so that the app still learns of the closing and its times.
void CMonitorMdl::ReportClosed(const CRealSession &session, const ClosedRecordFile &file, int32_t rotated) {
    bus::RecordFileClosedNotice closed;
    closed.channel = session.Channel();
    // A recording that ended by itself says so whatever closed its file last.
    closed.rotated = file.ended ? bus::RecordFileClosedNotice::kEnded : rotated;
    closed.window = session.Window();
    closed.recordType = file.recordType;
    closed.manual = file.manual;
    closed.measured = file.measured ? 1 : 0;
    closed.deviceId = session.DeviceId();
    closed.startTime = static_cast<intptr_t>(file.startTime);
    closed.stopTime = static_cast<intptr_t>(file.stopTime);
    LogicMessage m = closed.Make();
    // The path goes whole or not at all: a cut one would name another file, or none. The channels
    // refuse paths that would not fit, so this stays a guard.
    if (!CopyTextField(m.text1, file.path.toLocal8Bit().constData())) {
        // Empties the field, so that no part of the path that was too long goes out with the
        // notice.
        m.text1[0] = '\0';
        CWriteLogThread::Log(QStringLiteral("Recording file not indexed, path too long: %1").arg(file.path));
    }
    if (!CopyTextField(m.text2, file.folder.toLocal8Bit().constData())) m.text2[0] = '\0';
    PostToApp(m);
}

// Reports the files that the session hands over as closed, without ending its recordings as
// StopAndReport does. Here the caller gives the rotated value for the whole batch.
void CMonitorMdl::ReportClosedFiles(CRealSession &session, int32_t rotated) {
    for (const ClosedRecordFile &file : session.TakeClosedFiles()) ReportClosed(session, file, rotated);
}

namespace {

// The channel video state that the live-video front reads: no live session shows the channel now.
void MarkChannelClosed(int32_t deviceId, int32_t channel) {
    // Sessions are also closed while the module is being destroyed, when there may be no data
    // center; then there is no state to clear.
    if (CDataCenter *dc = CDataCenter::Existing())
        dc->SetChannelVideoState(tavro::DeviceChannelKey(deviceId, channel), ChannelVideoState{0, 0});
}

}  // namespace

// The caller holds m_mapMutex and passes a valid iterator, not end(). The files are reported
// first, as the notices need the session, and the session is destroyed by the erase, so neither
// the iterator nor a pointer to it may be used afterwards. A caller that walks the map takes the
// next iterator before the call. Returns what CloseVideo answered.
int32_t CMonitorMdl::CloseAndErase(SessionMap::iterator it) {
    CRealSession *session = it->second.get();
    StopAndReport(session);
    const int32_t result = session->CloseVideo();
    MarkChannelClosed(session->DeviceId(), session->Channel());
    m_sessions.erase(it);
    return result;
}

// ---- dispatch ------------------------------------------------------------------------------------

// The close and capture handlers send their reply themselves (a close that succeeds answers 0,
// which the base would take for "no reply") and return 0, so that the base sends no second one;
// every other request is answered by the base with the value returned here.
int32_t CMonitorMdl::HandleRequest(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Request_CloseVideoByWndNo: return HandleCloseVideoByWndNo(msg);
        case LOT_Request_CloseVideoByCamera: return HandleCloseVideoByCamera(msg);
        case LOT_Request_CloseVideoByDevID: return HandleCloseVideoByDevID(msg);
        case LOT_Request_Capture: return HandleCapture(msg, false);
        case LOT_Request_StartManualRecord: return HandleStartManualRecord(msg);
        case LOT_Request_StopManualRecord: return HandleStopManualRecord(msg);
        case LOT_Request_StartPlanRecord: return HandleStartPlanRecord(msg);
        case LOT_Request_StopPlanRecord: return HandleStopPlanRecord(msg);
        case LOT_Request_StopAllRecord: StopAllRecords(); return 1;
        case LOT_Request_StartAlarmRecord: return HandleStartTriggerRecord(msg);
        case LOT_Request_StopAlarmRecord: return HandleTriggerEnded(msg);
        case LOT_Request_MonitorRequest164: return TAVRO_FAILED;  // the session's four-value operation does nothing
        default: return TAVRO_FAILED;
    }
}

int32_t CMonitorMdl::HandleNotify(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Notify_OpenVideo: return HandleOpenVideo(msg);
        case LOT_Notify_OpenSound: return HandleSound(msg, true);
        case LOT_Notify_CloseSound: return HandleSound(msg, false);
        case LOT_Notify_SetColor: return HandleSetColor(msg);
        case LOT_Notify_SetVolume: return HandleVolume(msg, true);
        case LOT_Notify_GetVolume: return HandleVolume(msg, false);
        case LOT_Notify_DrawRegion: return 0;  // the channel draws no regions
        case LOT_Notify_DisplayRegion: return HandleDisplayRegion(msg);
        case LOT_Notify_SetRenderStatus: return HandleRenderStatus(msg);
        case LOT_Notify_SetFluencyLevel: return HandleFluency(msg);
        case LOT_Notify_ProbeOpenGL: return HandleProbeOpenGL(msg);
        case LOT_Notify_CloseDeviceVideo: return HandleCloseDeviceVideo(msg);
        default: return -1;
    }
}

int32_t CMonitorMdl::HandleResponse(ModuleMsg *reply, ModuleMsg *) {
    ModuleMsg parked;
    // Gets back what ForwardToLogin parked under the tag. A reply whose tag has nothing parked is
    // refused with -1.
    if (TakeParkedMessage(reply->msg.tag, &parked) != 0) return -1;
    if (reply->msg.code != LOT_Request_LoginDevice) return -1;
    OnLoginReply(*reply, parked);
    return 0;
}

void CMonitorMdl::OnLoginReply(const ModuleMsg &reply, const ModuleMsg &parked) {
    // What waits for a login is an open or a capture.
    const int32_t deviceId = parked.msg.code == LOT_Request_Capture ? bus::CaptureRequest::From(parked.msg).deviceId
                                                                    : bus::OpenVideoNotice::From(parked.msg).deviceId;
    // The app gets this notice for a parked open and a parked capture alike, and whether or not
    // the login succeeded.
    LogicMessage status = bus::LoginDoneNotice{{}, deviceId}.Make();
    PostToApp(status);
    // A parked open ends here: nothing below opens the video, and the app has just the notice to
    // go by. A capture has a requester waiting, so it goes on to an answer.
    if (parked.msg.code != LOT_Request_Capture) return;
    if (LoginLetsCaptureGo(reply.msg.result)) {
        // HandleCapture takes a message that it may change, hence the copy. The true marks the
        // second attempt: a device that is still not online then yields -1 and not another login.
        ModuleMsg capture = parked;
        HandleCapture(&capture, true);
    } else {
        // Answers the parked message and not the login's reply, so that the answer goes to whoever
        // asked for the snapshot.
        Reply(parked, -1);
    }
}

// ---- opening ------------------------------------------------------------------------------------

int32_t CMonitorMdl::HandleOpenVideo(ModuleMsg *msg) {
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleOpenVideo() before";
    const bus::OpenVideoNotice open = bus::OpenVideoNotice::From(msg->msg);
    const int32_t deviceId = open.deviceId;
    const int32_t channel = open.channel;
    const int32_t stream = open.stream;
    const int32_t playMode = open.playMode;
    const HWND_T hwnd = open.hwnd;
    const bool captureAsked = open.captureFlag != 0;
    const int32_t window = open.window;
    char path[kLogicTextSize];
    std::memcpy(path, msg->msg.text1, sizeof path);
    // Ends the text also when the field came filled to its last byte; the path then loses that
    // byte.
    path[sizeof path - 1] = '\0';

    CDataCenter *dc = CDataCenter::Instance();
    // An unknown device is refused by the return value alone; no result notice is posted for it.
    if (dc == nullptr || dc->GetDeviceInfo(deviceId) == nullptr) return -1;
    int32_t result = -1;
    int32_t displaced = -1;
    // Captures by reference, so it posts the values of result and displaced at the moment of the
    // call. Called before anything was opened, it reports -1 for both.
    const auto tellResult = [&] {
        LogicMessage m = bus::OpenVideoResultNotice{{}, result, stream, window, channel, deviceId, displaced}.Make();
        PostToApp(m);
    };
    // A device being removed opens nothing, and starts no login either: its windows were closed at
    // the removal's start (a close that this thread handles after every open queued before it), and
    // a stream opened now would run on over the login that the removal then drops.
    if (dc->IsBeingRemoved(deviceId)) {
        tellResult();
        return 0;
    }
    const int32_t state = DeviceState(deviceId);
    // The open is parked for the login and no result is posted at this point.
    if (state == DeviceState_Offline) {
        ForwardToLogin(*msg);
        return 0;
    }
    // A state that is neither offline nor online leaves the message without an open, a login or a
    // result notice.
    if (state != DeviceState_Online) return 0;

    bool triggered = false;
    {
        // Held for the whole open, so that the session found or added here cannot be erased or
        // changed by another handler between the steps.
        tavro::MutexLock lock(&m_mapMutex);
        const QString key = SessionKey(deviceId, channel, SessionKeyClass(window));
        CRealSession *session = FindLocked(key);
        if (session == nullptr) session = AddLocked(key, deviceId, channel, window);
        // The same stream in the same window is already running: it just takes over the window
        // handle and, if asked, a snapshot. The stream is not restarted and its recordings go on.
        if (session->HasStream() && session->GetStream() == stream && session->Window() == window) {
            session->SetHwnd(hwnd);
            if (captureAsked && path[0] != '\0') session->Capture(path);
            qCInfo(lcTavroMedia) << "CMonitorMdl::HandleOpenVideo() Mid after";
            result = 0;
        } else {
            // A session that shows something (another window, or another stream) lets go of it
            // first: its recordings end, the stream stops feeding the old channel, that channel is
            // closed, and only then does the new window become the session's own.
            if (session->HasStream() || session->CurrentWindow() != -1) {
                // Tells the app which window lost its picture. A session showing in window 3 that
                // is opened in window 5 gives 3; a change of stream within window 3 leaves -1.
                if (session->CurrentWindow() != window) displaced = session->CurrentWindow();
                StopAndReport(session);
                session->CloseVideo();
                MarkChannelClosed(deviceId, channel);
            }
            // Window, stream and play mode are set after the old video has closed and before
            // OpenVideo: StopAndReport above still had to report the files under the old window.
            session->SetWindow(window);
            session->SetStream(stream);
            session->SetPlayMode(playMode);
            qCInfo(lcTavroMedia) << "pRealsession->OpenVideo()";
            if (session->OpenVideo(hwnd, window)) {
                if (captureAsked && path[0] != '\0') session->Capture(path);
                dc->SetChannelVideoState(tavro::DeviceChannelKey(deviceId, channel), ChannelVideoState{1, stream});
                result = 0;
                // Early triggers are started for class 0 sessions on a record plan client; the
                // outcome decides whether the rotation thread is needed.
                if (SessionKeyClass(window) == 0 && tavro::IsRecordPlanClient())
                    triggered = StartEarlyTriggers(session);
            } else {
                // The open shut what it had opened; a failed open leaves no session behind either.
                m_sessions.erase(key);
            }
        }
    }
    // Starting the thread and posting the result both happen after m_mapMutex is released.
    if (triggered) StartRotationThread();
    tellResult();
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleOpenVideo() after";
    return 0;
}

// ---- closing ------------------------------------------------------------------------------------

int32_t CMonitorMdl::HandleCloseVideoByWndNo(ModuleMsg *msg) {
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByWndNo() before";
    const bus::CloseVideoByWndRequest close = bus::CloseVideoByWndRequest::From(msg->msg);
    const int32_t deviceId = close.deviceId;
    const int32_t channel = close.channel;
    const int32_t window = close.window;
    int32_t result = -1;
    {
        // A window closes what it shows also when its device's record has gone meanwhile (a
        // removal that met the window's open): nothing else would close that stream.
        tavro::MutexLock lock(&m_mapMutex);
        // The key holds the window's login class but not the window, so it may find a session that
        // shows in another window of that class; the comparison below settles that.
        auto it = m_sessions.find(SessionKey(deviceId, channel, SessionKeyClass(window)));
        // A session that moved on to another window is not this window's to close.
        if (it != m_sessions.end() && it->second->CurrentWindow() == window) {
            CloseAndErase(it);
            result = 0;
        }
    }
    Reply(*msg, result);
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByWndNo() after";
    return 0;  // replied
}

int32_t CMonitorMdl::HandleCloseVideoByCamera(ModuleMsg *msg) {
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByCamera() before";
    const bus::DeviceChannelRequest close = bus::DeviceChannelRequest::From(msg->msg);
    const int32_t deviceId = close.deviceId;
    const int32_t channel = close.channel;
    int32_t result = -1;
    {
        tavro::MutexLock lock(&m_mapMutex);
        // Closes the class 0 session of the channel, whatever window it is in. Sessions of the
        // same channel on a second or third login stay open.
        auto it = m_sessions.find(SessionKey(deviceId, channel, 0));
        if (it != m_sessions.end()) {
            CloseAndErase(it);
            result = 0;
        }
    }
    Reply(*msg, result);
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByCamera() after";
    return 0;  // replied
}

int32_t CMonitorMdl::HandleCloseVideoByDevID(ModuleMsg *msg) {
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByDevID() before";
    const int32_t deviceId = bus::CloseVideoByDeviceRequest::From(msg->msg).deviceId;
    // Stays -1 when the device has no session with a stream. Otherwise the reply carries what the
    // last session closed in the loop answered.
    int32_t result = -1;
    {
        tavro::MutexLock lock(&m_mapMutex);
        // Dropped under the same lock as the closing, so that no trigger of this device waits on
        // for a session that is being closed.
        DropEarlyTriggers(deviceId);
        int closed = 0;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            CRealSession *session = it->second.get();
            // Sessions of other devices, and those without a stream, stay in the map.
            if (session->DeviceId() != deviceId || !session->HasStream()) {
                ++it;
                continue;
            }
            // Channel and window are read now because CloseAndErase destroys the session, and the
            // events below still need them.
            const int32_t channel = session->Channel();
            const int32_t window = session->Window();
            qCInfo(lcTavroMedia) << "close channel " << ++closed;
            auto next = std::next(it);
            result = CloseAndErase(it);
            it = next;
            // Windows on a second or third login raise nothing.
            if (tavro::IsExtraLoginWindow(window)) continue;
            Defer(EVENT_VIDEO, EVT_VIDEO_CLOSED, deviceId, channel, window);
            Defer(EVENT_WINDOW, EVT_WND_CLOSED, deviceId, channel, window);
        }
    }
    Reply(*msg, result);
    qCInfo(lcTavroMedia) << "CMonitorMdl::HandleCloseVideoByDevID() after";
    return 0;  // replied
}

// Closes the same sessions as HandleCloseVideoByDevID, but as a notification: it sends no reply
// and raises no events, and it returns 0 also when nothing was open.
int32_t CMonitorMdl::HandleCloseDeviceVideo(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceNotice::From(msg->msg).deviceId;
    tavro::MutexLock lock(&m_mapMutex);
    DropEarlyTriggers(deviceId);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->DeviceId() != deviceId || !it->second->HasStream()) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        CloseAndErase(it);
        it = next;
    }
    return 0;
}

// ---- snapshots ----------------------------------------------------------------------------------

int32_t CMonitorMdl::HandleCapture(ModuleMsg *msg, bool afterLogin) {
    const bus::CaptureRequest capture = bus::CaptureRequest::From(msg->msg);
    const int32_t deviceId = capture.deviceId;
    const int32_t channel = capture.channel;
    const int32_t window = capture.window;
    char path[kLogicTextSize];
    std::memcpy(path, msg->msg.text1, sizeof path);
    path[sizeof path - 1] = '\0';

    CDataCenter *dc = CDataCenter::Instance();
    // An empty path is refused here, before a login or a stream is started for a picture that
    // could not be stored.
    if (dc == nullptr || dc->GetDeviceInfo(deviceId) == nullptr || path[0] == '\0') {
        Reply(*msg, -1);
        return 0;
    }
    if (DeviceState(deviceId) != DeviceState_Online) {
        // After a login that did not bring the device online the snapshot ends here: asking again
        // would loop for as long as the device stays away.
        if (afterLogin)
            Reply(*msg, -1);
        else
            ForwardToLogin(*msg);
        return 0;
    }

    int32_t result = -1;
    {
        // Held through the wait for the first picture as well, which keeps the session and its key
        // in place. Whatever else needs the map waits that long, up to about ten seconds when no
        // picture comes.
        tavro::MutexLock lock(&m_mapMutex);
        // The window chooses the login class, so a snapshot asked for from an extra-login window
        // uses the stream of that login, if there is one.
        const QString key = SessionKey(deviceId, channel, SessionKeyClass(window));
        CRealSession *session = FindLocked(key);
        if (session == nullptr) session = AddLocked(key, deviceId, channel, CRealSession::kExtraWindow);
        // Decides two things: whether a stream has to be opened for the snapshot, and whether the
        // session is removed again afterwards. A stream that was already running is used at once
        // and left running.
        const bool hadStream = session->HasStream();
        bool ready = hadStream;
        if (!hadStream) {
            // The handle 0 and kExtraWindow stand for a stream that no window shows.
            ready = session->OpenVideo(0, CRealSession::kExtraWindow);
            if (ready) {
                tavro::Clock::SleepMs(kCaptureWarmUpMs);
                // The count starts at 2000 because the warm-up has passed already. Without a
                // picture it runs through 2000, 2100 and so on to 9900, which is 80 sleeps, and
                // ends at 10000; a first picture or a stop request ends it sooner.
                for (int64_t waited = kCaptureWarmUpMs;
                     waited < kCaptureFirstPictureMs && !StopRequested() && !session->HasPicture();
                     waited += kCapturePollMs)
                    tavro::Clock::SleepMs(kCapturePollMs);
            }
        }
        // Tried also when the wait ran out without a picture; the session's Capture then decides
        // the result.
        if (ready && session->Capture(path)) result = 0;
        // Also reached when the open failed, so that no session without a stream is left behind.
        // The key is certain to be found, as the lock was not released since the lookup.
        if (!hadStream) CloseAndErase(m_sessions.find(key));
    }
    Reply(*msg, result);
    return 0;
}

// ---- forwards -------------------------------------------------------------------------------------

int32_t CMonitorMdl::HandleSound(ModuleMsg *msg, bool open) {
    const bus::SoundNotice sound = bus::SoundNotice::From(msg->msg);
    const int32_t deviceId = sound.deviceId;
    const int32_t channel = sound.channel;
    bool done = false;
    {
        tavro::MutexLock lock(&m_mapMutex);
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, SessionKeyClass(sound.window)));
        // Without a session the sender gets -1 and the app gets no notice; with one, the app
        // learns the outcome from the notice, 0 for done and -1 for not done.
        if (session == nullptr) return -1;
        done = open ? session->OpenSound() : session->CloseSound();
    }
    LogicMessage m =
        bus::ChannelResultNotice{{}, deviceId, channel, open ? 1 : 0, done ? 0 : -1}.Make(LOT_Notify_SoundResult);
    PostToApp(m);
    return 0;
}

int32_t CMonitorMdl::HandleSetColor(ModuleMsg *msg) {
    const bus::SetColorNotice color = bus::SetColorNotice::From(msg->msg);
    const int32_t deviceId = color.deviceId;
    const int32_t channel = color.channel;
    {
        tavro::MutexLock lock(&m_mapMutex);
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, SessionKeyClass(color.window)));
        if (session == nullptr) return -1;
        session->SetColorInfo(color.color1, color.color2, color.color3, color.color4);
    }
    LogicMessage m = bus::ChannelResultNotice{{}, deviceId, channel, -1, 0}.Make(LOT_Notify_ColorResult);
    PostToApp(m);
    return 0;
}

int32_t CMonitorMdl::HandleVolume(ModuleMsg *msg, bool set) {
    const bus::VolumeNotice volume = bus::VolumeNotice::From(msg->msg);
    const int32_t deviceId = volume.deviceId;
    const int32_t channel = volume.channel;
    int32_t level = 0;
    {
        tavro::MutexLock lock(&m_mapMutex);
        // Volume goes to the class 0 session, unlike sound and colour, which follow the window's
        // login class.
        CRealSession *session = FindLocked(SessionKey(deviceId, channel, 0));
        if (session == nullptr) return -1;
        // Setting is answered by the return value alone. Reading goes on to post the level, which
        // is 0 if GetVolume leaves it untouched.
        if (set) return session->SetVolume(volume.level) ? 0 : -1;
        session->GetVolume(&level);
    }
    LogicMessage m = bus::ChannelResultNotice{{}, deviceId, channel, level, 0}.Make(LOT_Notify_VolumeValue);
    ModuleMsg out = MakeModuleMsg(m, MDL_ID_MONITOR, MDL_ID_APP);
    Send(out);
    return 0;
}

int32_t CMonitorMdl::HandleDisplayRegion(ModuleMsg *msg) {
    const bus::DisplayRegionNotice region = bus::DisplayRegionNotice::From(msg->msg);
    tavro::MutexLock lock(&m_mapMutex);
    CRealSession *session = FindLocked(SessionKey(region.deviceId, region.channel, SessionKeyClass(region.window)));
    if (session == nullptr) return -1;
    // The two text fields carry the corners as raw coordinates here, so they must not be treated
    // as strings.
    const DecodePoint first = PointFrom(msg->msg.text1);
    const DecodePoint second = PointFrom(msg->msg.text2);
    return session->DisplayRegion(region.hwnd, first, second, region.first, region.second, region.on != 0) ? 0 : -1;
}

int32_t CMonitorMdl::HandleRenderStatus(ModuleMsg *msg) {
    const bus::RenderStatusNotice status = bus::RenderStatusNotice::From(msg->msg);
    const int32_t first = status.first;
    const int32_t end = status.end;
    const bool flag = status.flag != 0;
    tavro::MutexLock lock(&m_mapMutex);
    for (auto &entry : m_sessions) {
        const int32_t current = entry.second->CurrentWindow();
        // An end of -1 names the single window first; otherwise the range leaves its end out.
        // First 4 and end 8 hit windows 4 to 7, first 4 and end -1 hit window 4, and first 4 and
        // end 4 hit nothing.
        const bool hit = end == -1 ? current == first : (current >= first && current < end);
        if (hit) entry.second->SetPlayRenderStatus(flag);
    }
    return 0;
}

int32_t CMonitorMdl::HandleProbeOpenGL(ModuleMsg *msg) {
    // Probed once per run: a known capability is not tested again.
    const bus::ProbeOpenGLNotice probeAt = bus::ProbeOpenGLNotice::From(msg->msg);
    // Needs no session and so no lock: the port and the window come with the message.
    COpenGLThread::ProbeSupport(probeAt.port, probeAt.hwnd);
    return 0;
}

int32_t CMonitorMdl::HandleFluency(ModuleMsg *msg) {
    // The range the settings loader accepts.
    const int32_t level = std::clamp(bus::FluencyNotice::From(msg->msg).level, kMinFluencyLevel, kMaxFluencyLevel);
    // The level is stored even when no session is open, and the open sessions get the same clamped
    // value: 0 is applied as 1 and 12 as 7.
    if (CDataCenter *dc = CDataCenter::Instance()) dc->SetFluencyLevel(level);
    tavro::MutexLock lock(&m_mapMutex);
    for (auto &entry : m_sessions) entry.second->SetFluencylevel(level);
    return 0;
}
