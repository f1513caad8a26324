/*
 * Turns the host's live-video calls into messages for the module bus. A typical call finds the
 * play window, takes the device and channel from it, fills a request struct and hands the message
 * to Post; a result of 1 or true then means that the request was posted, not that a module has
 * carried it out. The play windows are the shared state: opening and closing update them here at
 * once, ahead of the module's answer. Tour and alarm linkage run in objects of their own, and
 * starting or stopping either one first clears the live windows and ends by setting the hub's view
 * mode.
 */
#include "client/monitor_handle.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QThread>
#include <cstring>
#include <set>

#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle_shared.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/play_window.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/settings_file.h"
#include "device/login_device_mdl.h"
#include "media/alarm_link_process.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"
#include "media/monitor_process.h"
#include "media/prompt_dialog.h"
#include "media/tcp_socket.h"

namespace {

tavro::LazySingleton<CMonitorHandle> g_instance;

constexpr int kWindowLookupRetries = 4;
constexpr int kWindowLookupSleepMs = 5;
// A snapshot's path travels in text 1 of its request.
static_assert(TAVRO_CAPTURE_PATH_SIZE == kLogicTextSize, "snapshot path limit");

// PTZ commands by request: which code carries a command and how the extra value travels.
enum class PtzLayout { ValueAndExtra, ExtraInP7, ExtraSplit, ExtraInP2, ExtraLowByte };
// SendPTZCommand takes the first row whose range holds the command, so ranges must not overlap.
struct PtzRoute {
    int32_t first, last;  // command range, inclusive
    int32_t code;
    PtzLayout layout;
};
// The ranges lean on the numeric order of the PtzCommand values: a new value placed between
// PtzCommand_Up and PtzCommand_DownRight would go out as a move without any change here.
constexpr PtzRoute kPtzRoutes[] = {
    {PtzCommand_Up, PtzCommand_DownRight, LOT_Request_PtzMove, PtzLayout::ValueAndExtra},
    {PtzCommand_ZoomOut, PtzCommand_IrisClose, LOT_Request_PtzLens, PtzLayout::ValueAndExtra},
    {PtzCommand_SetPreset, PtzCommand_SetPreset, LOT_Request_PtzSetPreset, PtzLayout::ExtraInP7},
    {PtzCommand_DeletePreset, PtzCommand_DeletePreset, LOT_Request_PtzDeletePreset, PtzLayout::ExtraInP7},
    {PtzCommand_GotoPreset, PtzCommand_GotoPreset, LOT_Request_PtzGotoPreset, PtzLayout::ExtraInP7},
    {PtzCommand_AddTourPreset, PtzCommand_AddTourPreset, LOT_Request_PtzAddTourPreset, PtzLayout::ExtraSplit},
    {PtzCommand_RemoveTourPreset, PtzCommand_RemoveTourPreset, LOT_Request_PtzRemoveTourPreset, PtzLayout::ExtraSplit},
    {PtzCommand_StartTour, PtzCommand_StopTour, LOT_Request_PtzTour, PtzLayout::ExtraInP2},
    {PtzCommand_ClearTour, PtzCommand_ClearTour, LOT_Request_PtzClearTour, PtzLayout::ExtraLowByte},
};

// A record folder travels in text 1 of its request and every file recorded in it must have a path
// that the host's record of a file holds: a folder that leaves no room for them is refused, with one
// error-log line and one host event (7, 0) per folder (the plan thread asks again every few seconds).
bool RecordFolderFits(const QByteArray &folder, int extraBytes, const char *what) {
    // Lives as long as the process and is keyed by folder alone, so a folder refused for manual
    // recording is refused without a second line for plan recording too.
    static tavro::Mutex mutex;
    static std::set<QByteArray> refused GUARDED_BY(mutex);
    if (folder.size() + extraBytes <= kLongestRecordFilePath) return true;
    {
        // The lock ends with this block, before the log line and the host event, so neither of
        // them runs with the mutex held.
        tavro::MutexLock lock(&mutex);
        if (!refused.insert(folder).second) return false;
    }
    const QString text = QStringLiteral("%1 not started: the paths in folder %2 would be longer than %3 bytes")
                             .arg(QLatin1String(what), QString::fromLocal8Bit(folder))
                             .arg(kLongestRecordFilePath);
    CWriteLogThread::Log(text);
    tavro::NotifyHostErrorLine(text);
    return false;
}

// What a plan file takes below the record path at most, beside the path itself.
int PlanFileBytesBelow() {
    // Adds up the limits of the parts instead of the real names, so the check can be made before
    // the file name is known. The trigger folder counts for a record-plan client only; the same
    // folder may therefore fit in one mode and be refused in the other.
    const bool recordPlan = tavro::IsRecordPlanClient();
    return (recordPlan ? kLongestTriggerFolder : 0) + kLongestChannelFolderHead + kShortestNamePart + 1 +
           kLongestRecordFileName;
}

// Empty without a data centre; PostCapture then refuses a default-named picture.
QString CaptureDir() {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetCapturePath() : QString();
}

// Empty without a data centre; StartManualRecord then refuses to start unless the caller gave a
// folder.
QString RecordDir() {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetRecordPath() : QString();
}

bool HasText(const char *text) { return text != nullptr && text[0] != '\0'; }

// The tour's window operations on the front that owns the tour thread: opens bound to the window
// (values 1, 1, 1 and a close first), closes with flag 0.
class OwnerPreview : public ITourPreview {
public:
    explicit OwnerPreview(CMonitorHandle *owner) : m_owner(owner) {}
    void StartPreview(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t stream) override {
        m_owner->StartPreview(deviceId, channel, wndNo, stream, 1, 1, 1, true);
    }
    void StopPreviewByWnd(int32_t wndNo) override { m_owner->StopPreviewByWnd(wndNo, 0); }

private:
    // Borrowed, not owned: the front itself holds this object in m_tourPreview and ends the tour
    // before letting it go.
    CMonitorHandle *m_owner;
};

}  // namespace

using namespace tavro_monitor;

// The tour receives the raw pointer from m_tourPreview, and members are initialised in the order
// of their declaration, whatever the order here. m_tourPreview therefore has to stay declared
// before m_tour.
CMonitorHandle::CMonitorHandle()
    : m_tourPreview(std::make_unique<OwnerPreview>(this)),
      m_tour(std::make_unique<CMonitorProcess>(m_tourPreview.get())),
      m_alarmLink(std::make_unique<CAlarmLinkProcess>()),
      m_upload(std::make_unique<CUploadThread>()) {}

// The tour goes first, while m_tourPreview and the rest of the front are still there, because it
// opens and closes windows through them.
CMonitorHandle::~CMonitorHandle() {
    m_tour.reset();
    m_alarmLink.reset();
    m_upload.reset();
}

bool CMonitorHandle::StartTour(int32_t windowBase) {
    // From inside the tour's own event: refused by the tour thread (it logs why), nothing stopped.
    if (QThread::currentThread() == m_tour.get()) return m_tour->Start();
    // Ends a running tour and closes the live windows, so that the new base is set on a stopped
    // tour. If the start below fails, the windows stay closed and the view mode stays at the 0 set
    // here.
    StopTour();
    m_tour->set(windowBase);
    if (!m_tour->Start()) return false;
    if (CAppCenter *hub = CAppCenter::Existing()) hub->SetViewMode(1);
    return true;
}

// Ends the tour alone: the window base, the open windows and the view mode are left as they are,
// in contrast to StopTour.
void CMonitorHandle::EndTourThread() { m_tour->Stop(); }

// The tour is stopped before the windows are closed; in the other order it could open a window
// again behind StopAllPreview. Stopping when no tour runs still closes every live window and sets
// view mode 0.
bool CMonitorHandle::StopTour() {
    m_tour->Stop();
    m_tour->set(0);
    StopAllPreview();
    if (CAppCenter *hub = CAppCenter::Existing()) hub->SetViewMode(0);
    return true;
}

// ---- alarm linkage and alarm upload ---------------------------------------------------------------

namespace {

// A text setting of the application's config.ini.
QString AppSetting(const QString &key) {
    // The file is opened for each call, so no value is kept between calls. A key that is not set
    // gives an empty string, which StartAlarmLink turns into 0 and UploadAlarm treats as a missing
    // setting.
    tavro::IniFile ini(tavro::AppConfigPath());
    return ini->value(key).toString();
}

}  // namespace

bool CMonitorHandle::StartAlarmLink(int32_t startValue) {
    StopAllPreview();
    bool ok = false;
    // Blanks around the number are tolerated: " 4 " gives 4, while an empty or non-numeric text
    // gives 0.
    int32_t windows = AppSetting(QStringLiteral("AlarmGlobal/AlarmWndNum")).trimmed().toInt(&ok);
    if (!ok) windows = 0;
    // Raised before the linkage starts, so that the window count is announced ahead of anything
    // the linkage does.
    RaiseHostEvent(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT, 0, 0, windows);
    m_alarmLink->set(startValue);
    m_alarmLink->Start();
    if (CAppCenter *hub = CAppCenter::Existing()) hub->SetViewMode(2);
    return true;
}

// Same order as StopTour: the linkage ends first, then the windows close. The closing event
// carries the linkage object's own WindowCount(), not the setting that StartAlarmLink reads.
bool CMonitorHandle::StopAlarmLink() {
    m_alarmLink->Stop();
    m_alarmLink->set(0);
    StopAllPreview();
    if (CAppCenter *hub = CAppCenter::Existing()) hub->SetViewMode(0);
    RaiseHostEvent(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT, 0, 0, m_alarmLink->WindowCount());
    return true;
}

// The modes are 1 for a tour, 2 for alarm linkage and 0 for neither; 0 is also the answer without
// a hub.
int32_t CMonitorHandle::GetViewMode() const {
    CAppCenter *hub = CAppCenter::Existing();
    return hub != nullptr ? hub->ViewMode() : 0;
}

// The window supplies the device and channel, and the data centre a copy of the device's record.
// Any of them missing gives 0, as does a missing address or port, which also prompts the user;
// otherwise the result is that of the upload object.
int32_t CMonitorHandle::UploadAlarm(int32_t wndNo, int32_t alarmValue) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    CDataCenter *dc = CDataCenter::Existing();
    DeviceInfo device;
    if (wnd == nullptr || dc == nullptr || !dc->CopyDevice(wnd->GetDeviceId(), &device)) return 0;
    const QString address = AppSetting(QStringLiteral("/Upload/IP"));
    const QString port = AppSetting(QStringLiteral("/Upload/Port"));
    if (address.isEmpty() || port.isEmpty()) {
        tavro::ShowPrompt(QStringLiteral("Prompt"), QStringLiteral("Please set ip or port !"), QStringLiteral("Yes"),
                          QStringLiteral("No"));
        return 0;
    }
    // The length is bounded by the array, since an id that fills CloudID completely has no
    // terminating zero.
    const QByteArray cloudId(device.CloudID, static_cast<int>(strnlen(device.CloudID, sizeof device.CloudID)));
    // Channels count from 0 here and from 1 in the message: channel 0 is sent as 1.
    const QString message =
        CTcpSocket::AlarmMessage(QString::fromLocal8Bit(cloudId), wnd->GetChannel() + 1, 1, alarmValue);
    return m_upload->Upload(address, port, message) ? 1 : 0;
}

CMonitorHandle *CMonitorHandle::Instance() { return g_instance.Get(); }
CMonitorHandle *CMonitorHandle::Existing() { return g_instance.Existing(); }
void CMonitorHandle::UnInstance() { g_instance.Destroy(); }

void CMonitorHandle::Post(LogicMessage &msg) { CAppThread::PostRequest(msg); }

// Null without a hub as well, so the callers' single null check on the window covers both cases.
CPlayWindow *CMonitorHandle::LiveWindow(int32_t wndNo) {
    CAppCenter *hub = CAppCenter::Existing();
    return hub != nullptr ? hub->GetLiveWindow(wndNo) : nullptr;
}

// ---- opening and closing ------------------------------------------------------------------

void CMonitorHandle::StartPreview(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t streamType,
                                  int32_t boundValue, int32_t, int32_t playMode, bool closeFirst) {
    // The host may bind the window on another thread just before it asks for video.
    CPlayWindow *wnd = LiveWindow(wndNo);
    // One lookup and up to four more, 5 ms apart: a window bound within roughly 20 ms is still
    // found. After that the call returns without posting anything.
    for (int i = 0; wnd == nullptr && i < kWindowLookupRetries; ++i) {
        tavro::Clock::SleepMs(kWindowLookupSleepMs);
        wnd = LiveWindow(wndNo);
    }
    if (wnd == nullptr) return;
    // This also resets the window, so it has to come before the new device and channel are written
    // to it. Without closeFirst no close is posted for the video shown so far.
    if (wnd->GetWndType() == PlayWndType_Live && closeFirst) StopPreviewByWnd(wndNo, 0);

    // The message is complete before the window is touched, and goes out only after the window is
    // marked.
    bus::OpenVideoNotice open;
    open.deviceId = deviceId;
    open.channel = channel;
    open.stream = streamType;
    open.boundValue = boundValue;
    open.playMode = static_cast<uint8_t>(playMode);
    open.hwnd = wnd->GetWndHandle();
    open.window = wndNo;
    LogicMessage m = open.Make();

    // Marked playing before the module is asked to open anything; the open result confirms or resets
    // it. Marked first, since the result may come back on the dispatcher before this call returns: it
    // finds the window showing another channel otherwise, and the host never hears the window shown.
    wnd->SetDeviceId(deviceId);
    wnd->SetChannel(channel);
    wnd->SetStreamType(streamType);
    wnd->SetPlayState(PlayWndState_Playing);
    wnd->SetWndType(PlayWndType_Live);
    wnd->SetBound(boundValue != 0);
    Post(m);
}

// Returns the window, already reset, or null when there was no live video in it to close.
CPlayWindow *CMonitorHandle::StopPreviewByWnd(int32_t wndNo, int32_t flag) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetWndType() != PlayWndType_Live) return nullptr;
    bus::CloseVideoByWndRequest close;
    close.deviceId = wnd->GetDeviceId();
    close.channel = wnd->GetChannel();
    close.window = wndNo;
    close.recording = wnd->IsRecording() ? 1 : 0;
    close.hwnd = wnd->GetWndHandle();
    close.flag = flag;
    LogicMessage m = close.Make();
    Post(m);
    // Comes last because the request is filled from the window: device, channel, recording flag
    // and native handle must be read before the reset.
    wnd->Reset();
    return wnd;
}

// Closes a channel by camera, not by window: a single request is posted however many windows show
// it, and none if no window does. The windows are not reset here, in contrast to StopPreviewByWnd.
void CMonitorHandle::StopPreview(int32_t deviceId, int32_t channel) {
    CAppCenter *hub = CAppCenter::Existing();
    if (hub == nullptr) return;
    bool shown = false;
    // The flag ends both searches: a match in live window 3 stops this loop and keeps the next one
    // from starting.
    for (int32_t i = 0; i < CPlayWindowRegistry::kLiveWindowCount && !shown; ++i)
        shown = ShowsChannel(hub->GetLiveWindow(i), deviceId, channel);
    for (int32_t i = 0; i < CPlayWindowRegistry::kExtraWindowCount && !shown; ++i)
        shown = ShowsChannel(hub->GetExtraWindow(i), deviceId, channel);
    if (!shown) return;
    LogicMessage m = bus::DeviceChannelRequest{{}, deviceId, channel}.Make(LOT_Request_CloseVideoByCamera);
    Post(m);
}

// Covers the live windows only; the extra windows stay open. Each window gets its own request,
// whose recording and flag fields keep the struct's defaults.
void CMonitorHandle::StopAllPreview() {
    CAppCenter *hub = CAppCenter::Existing();
    if (hub == nullptr) return;
    for (int32_t i = 0; i < CPlayWindowRegistry::kLiveWindowCount; ++i) {
        CPlayWindow *wnd = hub->GetLiveWindow(i);
        if (wnd == nullptr || wnd->GetWndType() != PlayWndType_Live) continue;
        bus::CloseVideoByWndRequest close;
        close.deviceId = wnd->GetDeviceId();
        close.channel = wnd->GetChannel();
        close.window = i;
        close.hwnd = wnd->GetWndHandle();
        LogicMessage m = close.Make();
        Post(m);
        wnd->Reset();
    }
}

// Matches on the device id alone, whatever the window's type or play state, in live, extra and
// extra-login windows. The one request for the whole device is posted even when no window matched
// or there is no hub.
void CMonitorHandle::CloseDeviceWindows(int32_t deviceId, int32_t flag) {
    if (CAppCenter *hub = CAppCenter::Existing()) {
        for (int32_t i = 0; i < CPlayWindowRegistry::kLiveWindowCount; ++i) {
            CPlayWindow *wnd = hub->GetLiveWindow(i);
            if (wnd != nullptr && wnd->GetDeviceId() == deviceId) wnd->Reset();
        }
        for (int32_t i = 0; i < CPlayWindowRegistry::kExtraWindowCount; ++i) {
            CPlayWindow *wnd = hub->GetExtraWindow(i);
            if (wnd != nullptr && wnd->GetDeviceId() == deviceId) wnd->Reset();
        }
        tavro_monitor::ResetExtraLoginWindowsOf(hub, deviceId);
    }
    LogicMessage m = bus::CloseVideoByDeviceRequest{{}, deviceId, flag}.Make();
    Post(m);
}

// Flag 1 leaves the logout to the close reply; LogoutDevice passes 0 because it posts a logout
// itself.
void CMonitorHandle::CloseDeviceMedia(int32_t deviceId) { CloseMediaOf(deviceId, 1); }

void CMonitorHandle::CloseMediaOf(int32_t deviceId, int32_t logoutFlag) {
    CDataCenter *dc = CDataCenter::Existing();
    // A copy under the store's lock: the login module writes the handle meanwhile.
    DeviceInfo dev;
    // Only a handle above 0 counts as logged in. For an unknown or logged-out device the windows
    // are left alone, but the talk stop below is still posted.
    if (dc != nullptr && dc->CopyDevice(deviceId, &dev) && dev.LoginHandle > 0)
        CloseDeviceWindows(deviceId, logoutFlag);
    StopTalk(deviceId);
}

// ---- login, logout, talk ------------------------------------------------------------------

void CMonitorHandle::LoginDevice(int32_t deviceId) {
    LogicMessage m = bus::DeviceRequest{{}, deviceId}.Make(LOT_Request_LoginDevice);
    Post(m);
}

void CMonitorHandle::LogoutDevice(int32_t deviceId) {
    // The device's windows close without the close reply's own logout: that one could overtake
    // the host's logout below and leave the device offline (0) instead of logged out (4), with no
    // status event, while the host's logout then finds nothing to do.
    CloseMediaOf(deviceId, 0);
    PostLogout(deviceId, -1);
}

void CMonitorHandle::PostLogout(int32_t deviceId, int32_t value) {
    LogicMessage m = bus::LogoutDeviceNotice{{}, deviceId, value}.Make();
    Post(m);
}

// The bus handles this notice itself: CLogicMdl::HandleNotify turns it into a video close for the
// monitor module and a talk stop for the device-control module.
void CMonitorHandle::PostDeviceOffline(int32_t deviceId) {
    LogicMessage m = bus::DeviceNotice{{}, deviceId}.Make(LOT_Notify_DeviceOffline);
    Post(m);
}

void CMonitorHandle::StartTalk(int32_t deviceId, int32_t mode) {
    LogicMessage m = bus::DeviceControlRequest{{}, deviceId, mode}.Make(LOT_Request_StartTalk);
    Post(m);
}

void CMonitorHandle::StopTalk(int32_t deviceId) {
    LogicMessage m = bus::DeviceControlRequest{{}, deviceId, 0}.Make(LOT_Request_StopTalk);
    Post(m);
}

// ---- local recording ----------------------------------------------------------------------

bool CMonitorHandle::StartManualRecord(CPlayWindow *wnd, const char *path) {
    if (wnd == nullptr) return false;
    // Without a folder the recording would land at the file-system root.
    QByteArray folder = HasText(path) ? QByteArray(path) : RecordDir().toLocal8Bit();
    if (folder.isEmpty()) return false;
    // The files go to "<folder>/<window + 1>/<name>".
    const int below = 1 + static_cast<int>(QByteArray::number(wnd->GetWndNo() + 1).size()) + 1 + kLongestRecordFileName;
    // Window 11 records into folder "12", so the part below is 1 + 2 + 1 bytes for the two
    // separators and the number, plus the longest file name.
    if (!RecordFolderFits(folder, below, "Manual recording")) return false;
    LogicMessage m = bus::ManualRecordRequest{{}, wnd->GetDeviceId(), wnd->GetChannel(), wnd->GetWndNo()}.Make(
        LOT_Request_StartManualRecord);
    CopyTextField(m.text1, folder.constData());
    // The window counts as recording from here on, so that a second start before the reply is
    // refused; the reply sets the flag to what the live-video module did.
    wnd->SetRecording(true);
    Post(m);
    return true;
}

// The window's recording flag is not touched here, in contrast to the start, which sets it ahead
// of the reply.
void CMonitorHandle::StopManualRecord(CPlayWindow *wnd) {
    if (wnd == nullptr) return;
    LogicMessage m = bus::ManualRecordRequest{{}, wnd->GetDeviceId(), wnd->GetChannel(), wnd->GetWndNo()}.Make(
        LOT_Request_StopManualRecord);
    Post(m);
}

// The window must be playing and the folder must be given: plan recording does not fall back to
// the configured record path as StartManualRecord does.
bool CMonitorHandle::StartPlanRecordByWnd(int32_t wndNo, const char *path) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing || !HasText(path)) return false;
    if (!RecordFolderFits(QByteArray(path), PlanFileBytesBelow(), "Plan recording")) return false;
    LogicMessage m =
        bus::PlanRecordRequest{{}, wnd->GetDeviceId(), wnd->GetChannel(), wndNo}.Make(LOT_Request_StartPlanRecord);
    CopyTextField(m.text1, path);
    Post(m);
    return true;
}

bool CMonitorHandle::StopPlanRecordByWnd(int32_t wndNo) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return false;
    LogicMessage m =
        bus::PlanRecordRequest{{}, wnd->GetDeviceId(), wnd->GetChannel(), wndNo}.Make(LOT_Request_StopPlanRecord);
    Post(m);
    return true;
}

// Searches only the first kPlanRecordWindowCount live windows and returns the lowest-numbered one
// that is playing this channel. A channel shown only in a later window counts as not found, for
// starting and for stopping.
CPlayWindow *CMonitorHandle::FindPlanRecordWindow(int32_t deviceId, int32_t channel) {
    for (int32_t i = 0; i < kPlanRecordWindowCount; ++i) {
        CPlayWindow *wnd = LiveWindow(i);
        if (wnd != nullptr && wnd->GetPlayState() == PlayWndState_Playing && ShowsChannel(wnd, deviceId, channel))
            return wnd;
    }
    return nullptr;
}

bool CMonitorHandle::StartPlanRecord(int32_t deviceId, int32_t channel, const char *path) {
    CPlayWindow *wnd = FindPlanRecordWindow(deviceId, channel);
    if (wnd == nullptr || !HasText(path)) return false;
    if (!RecordFolderFits(QByteArray(path), PlanFileBytesBelow(), "Plan recording")) return false;
    LogicMessage m = bus::PlanRecordRequest{{}, deviceId, channel, wnd->GetWndNo()}.Make(LOT_Request_StartPlanRecord);
    CopyTextField(m.text1, path);
    Post(m);
    return true;
}

bool CMonitorHandle::StopPlanRecord(int32_t deviceId, int32_t channel) {
    // The window found serves as a check that the channel is playing; its number is not used, and
    // the request carries window 0.
    if (FindPlanRecordWindow(deviceId, channel) == nullptr) return false;
    LogicMessage m = bus::PlanRecordRequest{{}, deviceId, channel, 0}.Make(LOT_Request_StopPlanRecord);
    Post(m);
    return true;
}

void CMonitorHandle::StopAllRecord() {
    LogicMessage m = MakeLogicMessage(LOT_Request_StopAllRecord, LOT_Kind_Request);
    Post(m);
}

// No window is looked up, so the request goes out whether or not the channel is on screen.
// StopAlarmRecord sends the same five values under the stop code.
void CMonitorHandle::StartAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind, int32_t value, int32_t time) {
    LogicMessage m =
        bus::AlarmRecordRequest{{}, deviceId, channel, kind, value, time}.Make(LOT_Request_StartAlarmRecord);
    Post(m);
}

void CMonitorHandle::StopAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind, int32_t value, int32_t time) {
    LogicMessage m =
        bus::AlarmRecordRequest{{}, deviceId, channel, kind, value, time}.Make(LOT_Request_StopAlarmRecord);
    Post(m);
}

// ---- snapshots ----------------------------------------------------------------------------

int32_t CMonitorHandle::PostCapture(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t bound, int32_t value,
                                    const char *path, bool explicitPathFlag) {
    // Three results are possible: 1 for a posted request, 0 when there is no capture folder, and
    // TAVRO_FAILED when the path does not fit its text field. In the last two cases nothing is
    // posted.
    bus::CaptureRequest capture;
    capture.deviceId = deviceId;
    capture.channel = channel;
    capture.window = wndNo;
    capture.bound = bound;
    capture.value = value;
    LogicMessage m = capture.Make();
    // A path cut to the field would name another file (a cut folder puts the picture somewhere
    // else, even into the host's current folder): a path that does not fit whole is refused.
    if (HasText(path)) {
        if (!CopyTextField(m.text1, path)) return TAVRO_FAILED;
        capture.explicitPath = explicitPathFlag ? 1 : 0;
        // The message was made before explicitPath was set, so the fields are written into it
        // again; without this the flag would not travel.
        capture.Into(m);
    } else {
        // A default-named picture needs a folder; without one it would go to the file-system root.
        const QString dir = CaptureDir();
        if (dir.isEmpty()) return 0;
        // The name runs from year to millisecond on a 24-hour clock: 2 March 2024, 08:05:07.045
        // gives 20240302080507045.bmp.
        const QString stamp = tavro::Clock::NowLocal().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
        if (!CopyTextField(m.text1, QStringLiteral("%1/%2.bmp").arg(dir, stamp).toLocal8Bit().constData()))
            return TAVRO_FAILED;
    }
    Post(m);
    return 1;
}

int32_t CMonitorHandle::CaptureByWnd(int32_t wndNo, const char *path) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return 0;
    return PostCapture(wnd->GetDeviceId(), wnd->GetChannel(), wndNo, wnd->IsBound() ? 1 : 0, 0, path, true);
}

// Works without a window: -1 takes the place of its number and no play state is checked. A given
// path is still used, but explicitPath is not set for it.
int32_t CMonitorHandle::CaptureByChannel(int32_t deviceId, int32_t channel, const char *path, int32_t value) {
    return PostCapture(deviceId, channel, -1, 0, value, path, false);
}

// ---- sound, colour, size, zoom, rendering -------------------------------------------------
// The window travels in parameter 8 so that the module acts on the session of that window's
// class, not on another window that shows the same channel.

int32_t CMonitorHandle::OpenSound(int32_t wndNo) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return 0;
    LogicMessage m = bus::SoundNotice{{}, wnd->GetDeviceId(), wnd->GetChannel(), wndNo}.Make(LOT_Notify_OpenSound);
    Post(m);
    return 1;
}

int32_t CMonitorHandle::CloseSound(int32_t wndNo) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) return 0;
    LogicMessage m = bus::SoundNotice{{}, wnd->GetDeviceId(), wnd->GetChannel(), wndNo}.Make(LOT_Notify_CloseSound);
    Post(m);
    return 1;
}

int32_t CMonitorHandle::SetColorInfo(int32_t wndNo, int32_t c1, int32_t c2, int32_t c3, int32_t c4) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    // Less strict than OpenSound: every state except stopped is accepted, not playing alone.
    if (wnd == nullptr || wnd->GetPlayState() == PlayWndState_Stopped) return 0;
    LogicMessage m = bus::SetColorNotice{{}, wnd->GetDeviceId(), wnd->GetChannel(), c1, c2, c3, c4, wndNo}.Make();
    Post(m);
    return 1;
}

// Answers at once from the window's decode channel instead of posting, since the caller needs the
// values on return. The four pointers must not be null.
bool CMonitorHandle::GetColorInfo(int32_t wndNo, int32_t *c1, int32_t *c2, int32_t *c3, int32_t *c4) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetPlayState() == PlayWndState_Stopped) return false;
    CDecodeChannel *ch = CDecodeChannelManager::Instance()->GetChannel(wndNo);
    if (ch == nullptr) return false;
    // Collected locally first, so that the caller's variables keep their values when the channel
    // cannot answer.
    int32_t v[4] = {0, 0, 0, 0};
    if (!ch->GetColorInfo(&v[0], &v[1], &v[2], &v[3])) return false;
    *c1 = v[0];
    *c2 = v[1];
    *c3 = v[2];
    *c4 = v[3];
    return true;
}

// Asks the decode channel directly, as GetColorInfo does. Null pointers are refused before
// anything is looked up.
bool CMonitorHandle::GetVideoSize(int32_t wndNo, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return false;
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr) return false;
    const int32_t state = wnd->GetPlayState();
    if (state == PlayWndState_Stopped || state == 3) return false;
    CDecodeChannel *ch = CDecodeChannelManager::Instance()->GetChannel(wndNo);
    return ch != nullptr && ch->GetVideoSize(width, height);
}

// Needs a window but not a playing one: the play state is not looked at, and the region goes out
// with the window's current device, channel and handle.
bool CMonitorHandle::DisplayRegion(int32_t wndNo, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t first,
                                   int32_t second, int32_t flag) {
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr) return false;
    bus::DisplayRegionNotice region;
    region.deviceId = wnd->GetDeviceId();
    region.channel = wnd->GetChannel();
    region.hwnd = wnd->GetWndHandle();
    region.first = first;
    region.second = second;
    region.on = flag;
    region.window = wndNo;
    LogicMessage m = region.Make();
    // The points travel as binary words, not as texts.
    const int32_t p1[2] = {x1, y1};
    const int32_t p2[2] = {x2, y2};
    // Each point is two 32-bit words, x before y, in the machine's own byte order. A text copy
    // would end at the first zero byte, which small coordinates contain; the reader has to copy
    // the words back the same way.
    std::memcpy(m.text1, p1, sizeof p1);
    std::memcpy(m.text2, p2, sizeof p2);
    Post(m);
    return true;
}

// The window number is passed on without a lookup, so the result is 1 for any number.
int32_t CMonitorHandle::SetPlayRenderStatus(int32_t wndNo, int32_t value, int32_t flag) {
    LogicMessage m = bus::RenderStatusNotice{{}, wndNo, value, flag}.Make();
    Post(m);
    return 1;
}

int32_t CMonitorHandle::SetFluencylevel(int32_t level) {
    // The same range the settings loader accepts.
    const int32_t clamped = level < 1 ? 1 : (level > 7 ? 7 : level);
    // The stored level and the one in the notice are the same clamped value: 0 becomes 1 and 9
    // becomes 7. The notice goes out even without a data centre to store it in.
    if (CDataCenter *dc = CDataCenter::Existing()) dc->SetFluencyLevel(clamped);
    LogicMessage m = bus::FluencyNotice{{}, clamped}.Make();
    Post(m);
    return 1;
}

// The 1 tells that the probe was posted, not that OpenGL is supported; 0 means that no probe was
// made.
int32_t CMonitorHandle::IsSupportOpenGL() {
    // A probe without a native window can only fail, and its 0 would stick for the whole run.
    CPlayWindow *wnd = LiveWindow(0);
    if (wnd == nullptr || wnd->GetWndHandle() == 0) return 0;
    LogicMessage m = bus::ProbeOpenGLNotice{{}, 0, wnd->GetWndHandle()}.Make();  // the port of window 0
    Post(m);
    return 1;
}

// ---- PTZ ----------------------------------------------------------------------------------

void CMonitorHandle::SendPTZCommand(int32_t wndNo, int32_t command, int32_t value, int32_t extra) {
    if (wndNo < 0) return;
    CPlayWindow *wnd = LiveWindow(wndNo);
    if (wnd == nullptr || wnd->GetWndType() != PlayWndType_Live) return;
    // At most one message leaves per call: the first matching row decides the code and the layout.
    // A command outside every row falls through the loop and is dropped without a trace.
    for (const PtzRoute &route : kPtzRoutes) {
        if (command < route.first || command > route.last) continue;
        bus::PtzRequest ptz;
        ptz.deviceId = wnd->GetDeviceId();
        ptz.channel = wnd->GetChannel();
        ptz.command = command;
        switch (route.layout) {
            case PtzLayout::ValueAndExtra:
                ptz.value = value;
                // For moves and lens commands the extra value is the stop field; the layouts below
                // never fill that field.
                ptz.stop = extra;
                break;
            case PtzLayout::ExtraInP7: ptz.preset = extra; break;
            case PtzLayout::ExtraSplit:
                // Three numbers are packed into extra, lowest byte first: 0x00030201 gives value
                // 1, pointPreset 2 and preset 3. With extra = -1 the two masked fields become 255
                // and preset stays -1.
                ptz.value = extra & 0xFF;
                ptz.pointPreset = (extra >> 8) & 0xFF;
                ptz.preset = extra >> 16;  // arithmetic shift: the sign is kept
                break;
            case PtzLayout::ExtraInP2: ptz.value = extra; break;
            // Higher bits are cut off, so 259 is sent as 3; ExtraInP2 above sends the whole
            // number.
            case PtzLayout::ExtraLowByte: ptz.value = extra & 0xFF; break;
        }
        LogicMessage m = ptz.Make(route.code);
        Post(m);
        return;
    }
}
