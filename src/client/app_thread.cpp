#include "client/app_thread.h"

#include <QDebug>

#include "client/alarm_handle.h"
#include "client/app_center.h"
#include "client/configure_handle.h"
#include "client/dev_ctrl_handle.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle.h"
#include "client/playback_handle.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/bus_msg_playback.h"
#include "common/debug_log.h"
#include "common/heap_trim.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "data/data_center.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel_manager.h"

namespace {

constexpr int kThreadPriority = 7;  // QThread::InheritPriority

tavro::Mutex g_observerMutex;
CAppThread::DispatchObserver g_observer GUARDED_BY(g_observerMutex);
CAppThread::PostObserver g_postObserver GUARDED_BY(g_observerMutex);

enum class Front { Monitor, Configure, Playback };

struct ReplyRoute {
    int32_t first;
    int32_t last;
    Front front;
};

// Which front takes the reply to a request, by the request's code.
constexpr ReplyRoute kReplyRoutes[] = {
    {LOT_Request_CloseVideoByWndNo, LOT_Request_CloseVideoByDevID, Front::Monitor},
    {LOT_Request_StartManualRecord, LOT_Request_StopManualRecord, Front::Monitor},
    {LOT_Request_MonitorRequest164, LOT_Request_MonitorRequest164, Front::Monitor},
    {LOT_Request_Capture, LOT_Request_Capture, Front::Monitor},
    {LOT_Request_LoginDevice, LOT_Request_LoginDevice, Front::Monitor},
    {LOT_Request_GetExtConfig, LOT_Request_GetExtConfig, Front::Monitor},
    {LOT_Request_StartTalk, LOT_Request_StopTalk, Front::Monitor},
    {LOT_Request_CacheConfigBlock, LOT_Request_ConfigRequest284, Front::Configure},
    {LOT_Request_SearchRecordFiles, LOT_Request_StopDownload, Front::Playback},
    {LOT_Request_PausePlayback, LOT_Request_SeekPlayback, Front::Playback},
    {LOT_Request_PlaybackEcho, LOT_Request_PlaybackEcho, Front::Playback},
};

inline intptr_t Text1(const LogicMessage &m) { return reinterpret_cast<intptr_t>(m.text1); }

void ToMonitor(LogicMessage &m) {
    if (auto *h = CMonitorHandle::Instance()) h->OnNotify(m);
}
void ToAlarmQueue(LogicMessage &m) {
    if (auto *h = CAlarmHandle::Instance()) h->PushAlarm(m);
}
void RaiseAlarm(LogicMessage &m) {
    const bus::AlarmEventNotice alarm = bus::AlarmEventNotice::From(m);
    RaiseHostEvent(EVENT_ALARM, alarm.kind, alarm.deviceId, static_cast<int32_t>(alarm.channel),
                   static_cast<int32_t>(alarm.time), alarm.value, 0, 0);
}
void ToPlayback(LogicMessage &m) {
    if (auto *h = CPlaybackHandle::Instance()) h->OnNotify(m);
}
void SaveDevice(LogicMessage &m) {
    if (auto *dc = CDataCenter::Instance()) dc->SaveDevice(bus::DeviceNotice::From(m).deviceId);
}
void ToConfigure(LogicMessage &m) {
    if (auto *h = CConfigureHandle::Instance()) h->OnNotify(m);
}
void ToDevCtrl(LogicMessage &m) {
    if (auto *h = CDevCtrlHandle::Instance()) h->OnNotify(m);
}
// The senders of the PTZ and sound results put their result word in the result word of the view.
void RaisePtzResult(LogicMessage &m) {
    const bus::ChannelResultNotice n = bus::ChannelResultNotice::From(m);
    RaiseHostEvent(EVENT_WINDOW, EVT_WND_PTZ_RESULT, n.deviceId, n.channel, n.value, n.result, 0, 0);
}
void RaiseSoundResult(LogicMessage &m) {
    const bus::ChannelResultNotice n = bus::ChannelResultNotice::From(m);
    RaiseHostEvent(EVENT_WINDOW, EVT_WND_SOUND_RESULT, n.deviceId, n.channel, n.value, n.result, 0, 0);
}
void RaiseColorResult(LogicMessage &m) {
    const bus::ChannelResultNotice n = bus::ChannelResultNotice::From(m);
    RaiseHostEvent(EVENT_WINDOW, EVT_WND_COLOR_RESULT, n.deviceId, n.channel, n.value, 0, 0, 0);
}
void RaiseUpgradeProgress(LogicMessage &m) {
    const bus::UpgradeProgressNotice n = bus::UpgradeProgressNotice::From(m);
    RaiseHostEvent(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS, n.deviceId, n.mode, n.percent, n.state, n.error, n.upgrade);
    if (auto *h = CConfigureHandle::Instance()) h->OnUpgradeReport(n.deviceId, n.mode, static_cast<int32_t>(n.state));
    if (n.deviceId == -1) qCDebug(lcTavroClient).noquote() << "LOT_Notify_UpdateDeviceUpgradeProgress   lDeviceID = -1";
}
// The device's login is gone (a logout, or the logout of a lost link): its configuration goes, and
// its playbacks and downloads end.
void DeviceLoggedOut(LogicMessage &m) {
    const int32_t deviceId = bus::DeviceNotice::From(m).deviceId;
    if (auto *h = CConfigureHandle::Instance()) h->ReleaseDeviceConfig(deviceId);
    if (auto *h = CPlaybackHandle::Instance()) h->OnDeviceLogout(deviceId);
}
void RaiseReconnect(LogicMessage &m) {
    const bus::DeviceValueNotice n = bus::DeviceValueNotice::From(m);
    RaiseHostEvent(EVENT_VIDEO, EVT_VIDEO_RECONNECTED, n.deviceId, static_cast<int32_t>(n.value), 0, 0, 0, 0);
}
void RaiseLogItem(LogicMessage &m) {
    const bus::DeviceLogItemNotice n = bus::DeviceLogItemNotice::From(m);
    RaiseHostEvent(EVENT_DEVICE, EVT_DEV_LOG_ITEM, n.deviceId, 0, n.count, Text1(m), 0, 0);
}
void RaiseLogEnd(LogicMessage &m) {
    const bus::DeviceLogEndNotice n = bus::DeviceLogEndNotice::From(m);
    RaiseHostEvent(EVENT_DEVICE, EVT_DEV_LOG_END, n.deviceId, n.earlier, n.later, Text1(m), 0, 0);
}
// Text 1 carries the found file's record in binary; a negative result ends a search without one.
void RaiseRecordFileFound(LogicMessage &m) {
    const bus::RecordFileFoundNotice n = bus::RecordFileFoundNotice::From(m);
    if (m.result < 0)
        RaiseHostEvent(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, n.deviceId, n.channel, m.result, 0, 0, 0);
    else
        RaiseHostEvent(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, n.deviceId, 0, n.value, Text1(m), 0, 0);
}

struct NotifyRoute {
    int32_t first;
    int32_t last;
    void (*action)(LogicMessage &);
};

// What the dispatcher does with each notification code; codes not listed are ignored.
constexpr NotifyRoute kNotifyRoutes[] = {
    {LOT_Notify_DeviceStatus, LOT_Notify_DeviceStatus, ToMonitor},
    {LOT_Notify_DeviceAlarm, LOT_Notify_DeviceAlarm, ToAlarmQueue},
    {LOT_Notify_OpenVideoResult, LOT_Notify_ReleaseLinkRecord, ToMonitor},
    {LOT_Notify_AlarmEvent, LOT_Notify_AlarmEvent, RaiseAlarm},
    {LOT_Notify_MonitorEvent6, LOT_Notify_MonitorEvent6, ToMonitor},
    {LOT_Notify_PlaybackEvent, LOT_Notify_PlaybackEvent, ToPlayback},
    {LOT_Notify_DeviceInfoChanged, LOT_Notify_DeviceInfoChanged, SaveDevice},
    {LOT_Notify_RecordFileClosed, LOT_Notify_RecordDiskFull, ToMonitor},
    {LOT_Notify_GetConfigResult, LOT_Notify_BitRateResult, ToConfigure},
    {LOT_Notify_RebootResult, LOT_Notify_DevCtrlResult28, ToDevCtrl},
    {LOT_Notify_PtzResult, LOT_Notify_PtzResult, RaisePtzResult},
    {LOT_Notify_SoundResult, LOT_Notify_SoundResult, RaiseSoundResult},
    {LOT_Notify_ColorResult, LOT_Notify_ColorResult, RaiseColorResult},
    {LOT_Notify_UpdateDeviceUpgradeProgress, LOT_Notify_UpdateDeviceUpgradeProgress, RaiseUpgradeProgress},
    {LOT_Notify_DeviceLogout, LOT_Notify_DeviceLogout, DeviceLoggedOut},
    {LOT_Notify_UnknownHandleDisconnect, LOT_Notify_UnknownHandleDisconnect, ToMonitor},
    {LOT_Notify_ClearLogResult, LOT_Notify_ClearLogResult, ToDevCtrl},
    {LOT_Notify_DeviceReconnect, LOT_Notify_DeviceReconnect, RaiseReconnect},
    {LOT_Notify_DevCtrlResult38, LOT_Notify_DevCtrlResult38, ToDevCtrl},
    {LOT_Notify_DeviceLogItem, LOT_Notify_DeviceLogItem, RaiseLogItem},
    {LOT_Notify_DeviceLogEnd, LOT_Notify_DeviceLogEnd, RaiseLogEnd},
    {LOT_Notify_RecordFileFound, LOT_Notify_RecordFileFound, RaiseRecordFileFound},
};

}  // namespace

CAppThread::CAppThread() {
    // The maker's device session is created first: its construction sets up the maker's SDK.
    GetSocketInterFace(0, VendorType_Maker);
    CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels);
    CAppCenter *hub = CAppCenter::Instance();
    if (CLogicMdl *bus = hub != nullptr ? hub->GetLogicMdl() : nullptr)
        bus->SetAppCallback(&CAppThread::OnLogicMessage, this);
    m_stop.store(false);
    tavro::HeapTrimmer::Start();
    tavro::NameThread(this, "dispatch");
    start(static_cast<QThread::Priority>(kThreadPriority));
}

CAppThread::~CAppThread() {
    if (isRunning()) Stop();
    tavro::Lifecycle::Close();

    // A running tour opens and closes windows through the bus and reads the tour store: it ends
    // before either goes.
    tavro::TraceStep("CMonitorHandle::EndTourThread before");
    if (CMonitorHandle *front = CMonitorHandle::Existing()) front->EndTourThread();

    // The user-data loader reaches the bus and the hub: it has ended, and starts no more, before
    // either goes.
    tavro::TraceStep("CDataCenter::StopLoader before");
    if (CDataCenter *dc = CDataCenter::Existing()) dc->StopLoader();
    // Then the bus: every module thread ends before anything it can reach is deleted.
    tavro::TraceStep("CAppCenter::DeleteLogicMdl before");
    if (CAppCenter *hub = CAppCenter::Existing()) hub->DeleteLogicMdl();
    // The recordings that ran until the modules stopped are closed now and reported to the host side,
    // which this thread no longer serves: their files are indexed here, before the fronts and the
    // index go.
    tavro::TraceStep("IndexClosedRecordFiles before");
    IndexClosedRecordFiles();
    tavro::TraceStep("CMonitorHandle::UnInstance before");
    CMonitorHandle::UnInstance();
    tavro::TraceStep("CPlaybackHandle::UnInstance before");
    CPlaybackHandle::UnInstance();
    tavro::TraceStep("CAlarmHandle::UnInstance before");
    CAlarmHandle::UnInstance();
    tavro::TraceStep("CConfigureHandle::UnInstance before");
    CConfigureHandle::UnInstance();
    tavro::TraceStep("CDataCenter::UnInstance before");
    CDataCenter::UnInstance();
    tavro::TraceStep("CDataCenter::UnInstance after");
    // Every user of the decode channels has ended by now.
    tavro::TraceStep("CDecodeChannelManager::Shutdown before");
    CDecodeChannelManager::Instance()->Shutdown();
    tavro::TraceStep("CAppCenter::UnInstance before");
    if (CAppCenter *hub = CAppCenter::Existing()) hub->ClearHostCallback();
    CAppCenter::UnInstance();
    tavro::TraceStep("ReleaseSocketInterFace before");
    ReleaseSocketInterFace(0, VendorType_Maker);
    tavro::HeapTrimmer::Stop();
    tavro::TraceStep("~CAppThread after");
}

void CAppThread::IndexClosedRecordFiles() {
    CAppCenter *hub = CAppCenter::Existing();
    if (hub == nullptr) return;
    LogicMessage msg;
    while (hub->TakeFirstMsg(&msg) == 0) {
        if (msg.kind == LOT_Kind_Notify && msg.code == LOT_Notify_RecordFileClosed) ToMonitor(msg);
    }
}

int32_t CAppThread::PostRequest(LogicMessage &msg) {
    CAppCenter *hub = CAppCenter::Existing();
    if (hub == nullptr) return 0;
    CLogicMdl *bus = hub->ExistingLogicMdl();
    if (bus == nullptr) return 0;
    if (msg.kind == LOT_Kind_Request) hub->AddPendingRequest(msg);
    PostObserver observer;
    {
        tavro::MutexLock lock(&g_observerMutex);
        observer = g_postObserver;
    }
    if (observer) observer(msg);
    bus->PostRequest(msg);
    return 0;
}

void CAppThread::SetPostObserverForTests(PostObserver observer) {
    tavro::MutexLock lock(&g_observerMutex);
    g_postObserver = std::move(observer);
}

int32_t CAppThread::OnLogicMessage(ModuleMsg *msg, void *user) {
    if (user == nullptr || msg == nullptr) return 0;
    if (CAppCenter *hub = CAppCenter::Existing()) hub->PostMsg(msg->msg);
    return 0;
}

void CAppThread::Stop() {
    CAppCenter *hub = CAppCenter::Existing();
    // The sessions' news stops first: what it would post now would only pile up behind a dispatcher
    // that no longer takes it, for as long as the stop takes.
    if (CLogicMdl *bus = hub != nullptr ? hub->ExistingLogicMdl() : nullptr) bus->EndOutsideNews();
    m_stop.store(true, std::memory_order_release);
    if (hub != nullptr) hub->WakeDispatcher();
    tavro::JoinThread(this, QStringLiteral("dispatcher"));
}

void CAppThread::SetDispatchObserverForTests(DispatchObserver observer) {
    tavro::MutexLock lock(&g_observerMutex);
    g_observer = std::move(observer);
}

void CAppThread::run() {
    tavro::LibraryThreadScope scope(this);
    while (!m_stop.load(std::memory_order_acquire)) {
        CAppCenter *hub = CAppCenter::Existing();
        if (hub == nullptr) break;
        LogicMessage msg;
        if (hub->TakeFirstMsg(&msg) != 0) {
            hub->WaitForMsg(m_stop);
            continue;
        }
        DispatchMsg(msg);
    }
}

void CAppThread::DispatchMsg(LogicMessage &msg) {
    if (msg.kind == LOT_Kind_Reply)
        DispatchReply(msg);
    else if (msg.kind == LOT_Kind_Notify)
        DispatchNotify(msg);
    DispatchObserver observer;
    {
        tavro::MutexLock lock(&g_observerMutex);
        observer = g_observer;
    }
    if (observer) observer(msg);
}

void CAppThread::DispatchReply(LogicMessage &reply) {
    CAppCenter *hub = CAppCenter::Existing();
    LogicMessage request;
    if (hub == nullptr || !hub->PeekPendingRequest(reply.seq, &request)) return;
    // The request stays pending until its reply has been handled, so that no pending request
    // means that what the front ends do with the replies has been done too.
    struct Answered {
        CAppCenter *hub;
        int32_t seq;
        ~Answered() { hub->TakePendingRequest(seq, nullptr); }
    } answered{hub, reply.seq};
    for (const ReplyRoute &route : kReplyRoutes) {
        if (request.code < route.first || request.code > route.last) continue;
        switch (route.front) {
            case Front::Monitor:
                if (auto *h = CMonitorHandle::Instance()) h->OnReply(request, reply);
                break;
            case Front::Configure:
                if (auto *h = CConfigureHandle::Instance()) h->OnReply(request, reply);
                break;
            case Front::Playback:
                if (auto *h = CPlaybackHandle::Instance()) h->OnReply(request, reply);
                break;
        }
        return;
    }
}

void CAppThread::DispatchNotify(LogicMessage &msg) {
    for (const NotifyRoute &route : kNotifyRoutes) {
        if (msg.code >= route.first && msg.code <= route.last) {
            route.action(msg);
            return;
        }
    }
}
