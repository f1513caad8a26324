#include "client/logic_mdl.h"

#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "device/configure_mdl.h"
#include "device/dev_control_mdl.h"
#include "device/login_device_mdl.h"
#include "media/monitor_mdl.h"
#include "media/playback_mdl.h"
#include "media/record_mdl.h"

namespace {

constexpr int kModulePriority = 7;  // QThread::InheritPriority

struct CodeRange {
    int32_t first;
    int32_t last;
    int32_t destination;
};

// Host-side messages are addressed by their code; codes outside every range go to the bus itself.
constexpr CodeRange kRequestCodeRange[] = {
    {LOT_Range_MonitorFirst, LOT_Range_MonitorLast, MDL_ID_MONITOR},
    {LOT_Range_LoginDeviceFirst, LOT_Range_LoginDeviceLast, MDL_ID_LOGINDEV},
    {LOT_Range_ConfigureFirst, LOT_Range_ConfigureLast, MDL_ID_CONFIGURE},
    {LOT_Range_DevControlFirst, LOT_Range_DevControlLast, MDL_ID_DEVCTRL},
    {LOT_Range_PlaybackFirst, LOT_Range_PlaybackLast, MDL_ID_PLAYBACK},
};

// Deletes a module that has been told to stop, once its thread has ended.
template <class T>
void JoinAndDelete(T *&module, const char *trace, const char *name) {
    tavro::TraceStep(trace);
    if (module != nullptr) tavro::JoinThread(module, QString::fromLatin1(name));
    delete module;
    module = nullptr;
}

}  // namespace

CLogicMdl::CLogicMdl() : CProcessBase(this, true), m_ownModules(true) {
    m_routeMonitor = new CMonitorMdl(this);
    m_routeLogDev = new CLoginDeviceMdl(this);
    m_routeCfg = new CConfigureMdl(this);
    m_routeDevCtrl = new CDevControlMdl(this);
    m_routePlayback = new CPlayBackMdl(this);
    m_recordMdl = new CRecordMdl(this);
    StartAll();
}

CLogicMdl::CLogicMdl(const Probes &probes) : CProcessBase(this, true), m_ownModules(false) {
    m_routeMonitor = probes.monitor;
    m_routeLogDev = probes.logDev;
    m_routeCfg = probes.cfg;
    m_routeDevCtrl = probes.devCtrl;
    m_routePlayback = probes.playback;
    for (CProcessBase *m : {m_routeMonitor, m_routeLogDev, m_routeCfg, m_routeDevCtrl, m_routePlayback})
        if (m != nullptr) m->AttachOwner(this);
    StartAll();
}

void CLogicMdl::StartAll() {
    const struct {
        CProcessBase *module;
        const char *role;
    } modules[] = {
        {m_routeMonitor, "monitor"}, {m_routeLogDev, "login"},      {m_routeCfg, "config"},
        {m_routeDevCtrl, "devctrl"}, {m_routePlayback, "playback"},
    };
    for (const auto &m : modules) {
        if (m.module == nullptr) continue;
        tavro::NameThread(m.module, m.role);
        m.module->StartThread(kModulePriority);
    }
    tavro::NameThread(this, "bus");
    StartThread(kModulePriority);
}

CLogicMdl::~CLogicMdl() {
    // No vendor SDK's news is posted from here on: what it would post, this bus would only carry
    // into the drain below, for as long as the news kept coming.
    EndOutsideNews();
    // The bus gets its bounded wait and the modules are told to stop next, whether or not the bus
    // thread has ended: a bus thread held up in a handler must not keep the modules running.
    tavro::TraceStep("StopThread() before");
    StopThread(-1);
    tavro::TraceStep("StopAllThread() before");
    StopAllThread();
    // The bus thread may still route into a module; it has ended before the first module goes.
    tavro::JoinThread(this, QStringLiteral("bus"));

    JoinAndDelete(m_routeMonitor, "SAFE_DELETE(m_monitorMdl) before", "monitor");
    JoinAndDelete(m_routeLogDev, "SAFE_DELETE(m_logDevMdl) before", "login device");
    JoinAndDelete(m_routeCfg, "SAFE_DELETE(m_cfgMdl) before", "configure");
    JoinAndDelete(m_routeDevCtrl, "SAFE_DELETE(m_devCtrlMdl) before", "device control");
    JoinAndDelete(m_routePlayback, "SAFE_DELETE(m_playbackMdl) before", "playback");
    // The record module's bus thread never ran and its storage thread is stopped by now.
    delete m_recordMdl;
    m_recordMdl = nullptr;
    // The modules report while they stop (the monitor module closes its recordings and reports each
    // file), after the bus thread has ended: what they sent to the host side still goes there, so
    // that no closed file goes unindexed. Messages for the modules find none and are dropped. Only
    // what is queued now is taken: nothing can post any more, and handling posts nothing.
    for (size_t queued = InboxSize(); queued > 0 && ProcessMessage() == 0; --queued) {
    }
}

void CLogicMdl::EndOutsideNews() {
    for (CProcessBase *m : {m_routeMonitor, m_routeLogDev, m_routeCfg, m_routeDevCtrl, m_routePlayback})
        if (m != nullptr) m->EndOutsideNews();
}

void CLogicMdl::StopAllThread() {
    tavro::TraceStep("m_recordMdl->stopRecordThread() before");
    if (m_recordMdl != nullptr) m_recordMdl->StopRecordThread();
    const struct {
        CProcessBase *module;
        const char *trace;
    } order[] = {
        {m_routeMonitor, "m_monitorMdl->StopThread() before"},
        {m_routeLogDev, " m_logDevMdl->StopThread before"},
        {m_routeCfg, "m_cfgMdl->StopThread() before"},
        {m_routeDevCtrl, "m_devCtrlMdl->StopThread() before"},
        {m_routePlayback, "  m_playbackMdl->StopThread() before"},
    };
    for (const auto &step : order) {
        tavro::TraceStep(step.trace);
        if (step.module != nullptr) step.module->StopThread(-1);
    }
    tavro::TraceStep("  m_playbackMdl->StopThread() after");
}

int32_t CLogicMdl::DestinationForCode(int32_t code) {
    for (const CodeRange &r : kRequestCodeRange)
        if (code >= r.first && code <= r.last) return r.destination;
    return MDL_ID_LOGIC;
}

int32_t CLogicMdl::PostRequest(const LogicMessage &msg) {
    return Enqueue(MakeModuleMsg(msg, MDL_ID_APP, DestinationForCode(msg.code)));
}

void CLogicMdl::SetAppCallback(AppMsgCallback callback, void *user) {
    tavro::MutexLock lock(&m_callbackMutex);
    m_appCallback = callback;
    m_appCallbackUser = user;
}

CProcessBase *CLogicMdl::RouteFor(int32_t dst) const {
    switch (dst) {
        case MDL_ID_MONITOR: return m_routeMonitor;
        case MDL_ID_DEVCTRL: return m_routeDevCtrl;
        case MDL_ID_PLAYBACK: return m_routePlayback;
        case MDL_ID_CONFIGURE: return m_routeCfg;
        case MDL_ID_LOGINDEV: return m_routeLogDev;
        default: return nullptr;
    }
}

int32_t CLogicMdl::HandleMessage(ModuleMsg *msg) {
    switch (msg->dst) {
        case MDL_ID_MONITOR:
        case MDL_ID_DEVCTRL:
        case MDL_ID_PLAYBACK:
        case MDL_ID_CONFIGURE:
        case MDL_ID_LOGINDEV:
            if (CProcessBase *target = RouteFor(msg->dst)) target->Enqueue(*msg);
            return 0;
        case MDL_ID_APP: {
            tavro::MutexLock lock(&m_callbackMutex);
            if (m_appCallback != nullptr) m_appCallback(msg, m_appCallbackUser);
            return 0;
        }
        default: HandleOwnMessage(msg); return 0;
    }
}

// Messages addressed to the bus itself: nothing is ever pending here, so replies are dropped, and
// requests get no reply.
void CLogicMdl::HandleOwnMessage(ModuleMsg *msg) {
    switch (msg->msg.kind) {
        case LOT_Kind_Request: HandleRequest(msg); break;
        case LOT_Kind_Reply: {
            ModuleMsg request;
            if (TakePendingRequest(msg->msg.seq, &request)) HandleResponse(msg, &request);
            break;
        }
        case LOT_Kind_Notify: HandleNotify(msg); break;
        default: break;
    }
}

int32_t CLogicMdl::HandleRequest(ModuleMsg *) { return 0; }
int32_t CLogicMdl::HandleResponse(ModuleMsg *, ModuleMsg *) { return 0; }

int32_t CLogicMdl::HandleNotify(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Notify_DeviceOffline: {
            // A device went offline: close its video and stop a talk to it.
            LogicMessage close =
                bus::DeviceNotice{{}, bus::DeviceNotice::From(msg->msg).deviceId}.Make(LOT_Notify_CloseDeviceVideo);
            if (m_routeMonitor != nullptr) m_routeMonitor->Enqueue(MakeModuleMsg(close, MDL_ID_LOGIC, MDL_ID_MONITOR));
            LogicMessage talk = close;
            talk.code = LOT_Notify_StopTalkOnOffline;
            if (m_routeDevCtrl != nullptr) m_routeDevCtrl->Enqueue(MakeModuleMsg(talk, MDL_ID_LOGIC, MDL_ID_DEVCTRL));
            break;
        }
        case LOT_Notify_HandleDisconnected: {
            const bus::LostLoginNotice lost = bus::LostLoginNotice::From(msg->msg);
            if (CLoginDeviceMdl *login = LoginDeviceMdl())
                login->HandleDisconnected({lost.vendorType, lost.loginHandle});
            break;
        }
        default: break;
    }
    return 0;
}

CMonitorMdl *CLogicMdl::MonitorMdl() const {
    return m_ownModules ? static_cast<CMonitorMdl *>(m_routeMonitor) : nullptr;
}

CLoginDeviceMdl *CLogicMdl::LoginDeviceMdl() const {
    return m_ownModules ? static_cast<CLoginDeviceMdl *>(m_routeLogDev) : nullptr;
}

CPlayBackMdl *CLogicMdl::PlayBackMdl() const {
    return m_ownModules ? static_cast<CPlayBackMdl *>(m_routePlayback) : nullptr;
}

void CLogicMdl::AddToLoginQueue(int32_t deviceId) {
    if (CLoginDeviceMdl *login = LoginDeviceMdl()) login->AddToLoginQueue(deviceId);
}

void CLogicMdl::AddToRetryQueue(int32_t deviceId) {
    if (CLoginDeviceMdl *login = LoginDeviceMdl()) login->AddToRetryQueue(deviceId);
}

void CLogicMdl::Relogin(int32_t deviceId) {
    if (CLoginDeviceMdl *login = LoginDeviceMdl()) login->Relogin(deviceId);
}

bool CLogicMdl::IsRecording(int32_t deviceId, int32_t channel) {
    CMonitorMdl *monitor = MonitorMdl();
    return monitor != nullptr && monitor->IsRecording(deviceId, channel);
}

void CLogicMdl::SetAutoModifyIP(bool enable) {
    if (CLoginDeviceMdl *login = LoginDeviceMdl()) login->SetAutoModifyIP(enable);
}

void CLogicMdl::StartLinkCheckThread() {
    if (CLoginDeviceMdl *login = LoginDeviceMdl()) login->StartLinkCheckThread();
}

void CLogicMdl::StartStorageThread() {
    if (m_recordMdl != nullptr) m_recordMdl->StartStorageThread();
}
