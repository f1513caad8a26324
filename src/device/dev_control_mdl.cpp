/*
 * Turns the bus messages for voice talk and device commands into calls on per-device sessions kept
 * in one map. Each handler reads the device id from the message, has a session do the work,
 * reports the outcome to the host where one is due, and answers a request through a shared last
 * step. The talk start adds a check across sessions, so that two devices never compete for the
 * capture and the talk port. The map's lock covers only lookups and walks; stopping a talk happens
 * after it is let go.
 */
#include "device/dev_control_mdl.h"

#include <QDebug>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "data/data_center.h"
#include "device/dev_control_session.h"
#include "device/session_map.h"

namespace {

// Talk start reports 0 for success, while the talk stop and the device commands report 1 for
// success and 0 for failure, so a 0 has opposite meanings in the two groups.
constexpr int32_t kTalkStarted = 0;
constexpr int32_t kTalkFailed = -3;

// Only the answer counts; the copied record is dropped. With no data center the answer is false,
// which makes a talk start end with TAVRO_FAILED rather than -3.
bool RecordExists(int32_t deviceId) {
    CDataCenter *dc = CDataCenter::Existing();
    DeviceInfo record;
    return dc != nullptr && dc->CopyDevice(deviceId, &record);
}

// With no host link the event is dropped silently; the handler still answers its request.
void RaiseHostEvent(int32_t code, int32_t deviceId, int32_t result) {
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_DEVICE, code, deviceId, result, 0, 0, 0, 0);
}

}  // namespace

CDevControlMdl::CDevControlMdl(CProcessBase *owner) : CProcessBase(owner, false) {}

CDevControlMdl::~CDevControlMdl() { ClearSessions(); }

int32_t CDevControlMdl::HandleRequest(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Request_StartTalk: return HandleStartTalk(msg);
        case LOT_Request_StopTalk: return HandleStopTalk(msg);
        case LOT_Request_RebootDevice: return HandleRebootDevice(msg);
        case LOT_Request_SyncDeviceTime: return HandleSyncDeviceTime(msg);
        case LOT_Request_ClearDeviceLog: return HandleClearDevLog(msg);
        default: return TAVRO_FAILED;
    }
}

int32_t CDevControlMdl::HandleNotify(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Request_StopTalk: return HandleStopTalk(msg);
        case LOT_Notify_StopTalkOnOffline: return HandleDeviceOffline(msg);
        case LOT_Notify_TalkLoginEnded: return HandleLoginEnded(msg);
        default: return 0;
    }
}

int32_t CDevControlMdl::HandleResponse(ModuleMsg *, ModuleMsg *) { return 0; }

// ---- Sessions ---------------------------------------------------------------------------------------

CDevControlSession *CDevControlMdl::GetSession(const std::string &name, int32_t deviceId) {
    tavro::MutexLock lock(&m_sessionMutex);
    return tavro::FindOrMakeSession(m_sessions, name, deviceId, [&](const std::string &key) {
        return std::make_unique<CDevControlSession>(key, deviceId);
    });
}

CDevControlSession *CDevControlMdl::FindSession(const std::string &name) {
    tavro::MutexLock lock(&m_sessionMutex);
    auto it = m_sessions.find(name);
    return it != m_sessions.end() ? it->second.get() : nullptr;
}

// Walks the sessions by device id, so it also finds one stored under another name, and unlike
// GetSession it creates nothing.
CDevControlSession *CDevControlMdl::FindSessionByDevice(int32_t deviceId) {
    tavro::MutexLock lock(&m_sessionMutex);
    for (const auto &entry : m_sessions) {
        if (entry.second->GetDeviceID() == deviceId) return entry.second.get();
    }
    return nullptr;
}

void CDevControlMdl::AddSession(std::unique_ptr<CDevControlSession> session) {
    if (!session) return;
    tavro::MutexLock lock(&m_sessionMutex);
    // The name is copied before the move, which leaves `session` null.
    const std::string key = session->Name();
    m_sessions[key] = std::move(session);
}

void CDevControlMdl::ClearSessions() {
    std::map<std::string, std::unique_ptr<CDevControlSession>> sessions;
    {
        tavro::MutexLock lock(&m_sessionMutex);
        sessions.swap(m_sessions);
    }
    // Deleted outside the map's lock: a session's destructor waits for its talk's callbacks.
    sessions.clear();
}

size_t CDevControlMdl::SessionCount() {
    tavro::MutexLock lock(&m_sessionMutex);
    return m_sessions.size();
}

// IsTalking is also true for a session that merely holds a capture or talk port it could not
// release, so such a session still blocks other devices. The session's guard is taken inside the
// map's lock here; code that holds a guard must therefore not call back into this map, or the two
// threads could deadlock.
CDevControlSession *CDevControlMdl::OtherTalkingSession(int32_t deviceId) {
    tavro::MutexLock lock(&m_sessionMutex);
    for (const auto &entry : m_sessions) {
        if (entry.second->GetDeviceID() != deviceId && entry.second->IsTalking()) return entry.second.get();
    }
    return nullptr;
}

void CDevControlMdl::ReleaseStoppedTalks(int32_t deviceId) {
    std::vector<CDevControlSession *> stopped;
    {
        tavro::MutexLock lock(&m_sessionMutex);
        for (const auto &entry : m_sessions) {
            if (entry.second->GetDeviceID() != deviceId && entry.second->HoldsStoppedTalk())
                stopped.push_back(entry.second.get());
        }
    }
    // Outside the map's lock: a stop waits for the talk's callbacks. Sessions stay while the module
    // runs.
    for (CDevControlSession *session : stopped) session->StopTalk();
}

// ---- Handlers ------------------------------------------------------------------------------------------

int32_t CDevControlMdl::Finish(const ModuleMsg &msg, int32_t result) {
    if (result != 0) return result;
    ModuleMsg reply;
    MakeReply(msg, &reply, 0);
    Send(reply);
    return 0;
}

// Three outcomes go to both the event and the reply: TAVRO_FAILED without a device record, -3 when
// the talk cannot start, 0 when it runs. Example: device 5 still holds the capture after a failed
// stop and device 7 asks to start. Device 5 is stopped again; if that works device 7 goes on, if
// not OtherTalkingSession finds device 5 and device 7 gets -3.
int32_t CDevControlMdl::HandleStartTalk(ModuleMsg *msg) {
    const bus::DeviceControlRequest talk = bus::DeviceControlRequest::From(msg->msg);
    const int32_t deviceId = talk.deviceId;
    int32_t result = TAVRO_FAILED;
    bool started = false;
    if (RecordExists(deviceId)) {
        result = kTalkFailed;
        // What a stopped or failed talk of another device still holds is released again first: it
        // would keep the capture or the talk port from every later talk.
        ReleaseStoppedTalks(deviceId);
        if (OtherTalkingSession(deviceId) == nullptr) {
            CDevControlSession *session = GetSession("", deviceId);
            // A start for the device that talks already starts its talk afresh; while the old
            // talk still holds a part (its stop failed again) nothing new is started over it.
            if (!session->IsTalking() || session->StopTalk()) {
                // Set only once the old talk is gone, since the session reads the mode for every
                // audio block it sends, and before the start, so that the first block already uses
                // it.
                session->SetTalkMode(talk.mode);
                started = session->StartTalk();
                if (started) result = kTalkStarted;
            }
        }
        qCDebug(lcTavroDevice).nospace() << "********************Open Talk******************** result = " << started;
    }
    RaiseHostEvent(EVT_DEV_TALK_STARTED, deviceId, result);
    return Finish(*msg, result);
}

int32_t CDevControlMdl::HandleStopTalk(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceControlRequest::From(msg->msg).deviceId;
    // Stopping a device that has no talk counts as success: a new or idle session holds nothing
    // and gives 1. A 0 means some part could not be released.
    const int32_t result = GetSession("", deviceId)->StopTalk() ? 1 : 0;
    qCDebug(lcTavroDevice).nospace() << "********************Stop Talk******************** result = " << result;
    RaiseHostEvent(EVT_DEV_TALK_STOPPED, deviceId, result);
    // The same code arrives as a notification too, which gets the host event but no reply.
    if (msg->msg.kind != LOT_Kind_Request) return 0;
    return Finish(*msg, result);
}

// The stop's result is dropped and no host event is raised; what could not be released stays with
// the session for a later stop.
int32_t CDevControlMdl::HandleDeviceOffline(ModuleMsg *msg) {
    GetSession("", bus::DeviceNotice::From(msg->msg).deviceId)->StopTalk();
    return 0;
}

int32_t CDevControlMdl::HandleLoginEnded(ModuleMsg *msg) {
    const bus::TalkLoginEndedNotice ended = bus::TalkLoginEndedNotice::From(msg->msg);
    // The session compares the login handle with that of its talk, so a late notice for an old
    // login leaves a talk started on a newer login running.
    if (CDevControlSession *session = FindSessionByDevice(ended.deviceId)) session->EndTalkOfLogin(ended.loginHandle);
    return 0;
}

// A refused reboot sends the notification with 0, then Finish sends the reply; an accepted one
// sends it with 1 and returns 1 to the loop. The result is also 0 when the device has no record or
// no valid login. The clock and log commands work the same way.
int32_t CDevControlMdl::HandleRebootDevice(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceControlRequest::From(msg->msg).deviceId;
    const int32_t result = GetSession("", deviceId)->RebootDevice() ? 1 : 0;
    NotifyRebootDevice(deviceId, result);
    return Finish(*msg, result);
}

int32_t CDevControlMdl::HandleSyncDeviceTime(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceControlRequest::From(msg->msg).deviceId;
    const int32_t result = GetSession("", deviceId)->SyncDeviceTime() ? 1 : 0;
    NotifySyncDeviceTime(deviceId, result);
    return Finish(*msg, result);
}

int32_t CDevControlMdl::HandleClearDevLog(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceControlRequest::From(msg->msg).deviceId;
    const int32_t result = GetSession("", deviceId)->ClearDevLog() ? 1 : 0;
    NotifyClearDevLog(deviceId, result);
    return Finish(*msg, result);
}

// ---- Notifications to the host side ------------------------------------------------------------------

void CDevControlMdl::Notify(int32_t code, int32_t deviceId, int32_t result) {
    LogicMessage m = bus::DeviceNotice{{}, deviceId}.Make(code);
    m.result = result;
    ModuleMsg out = MakeModuleMsg(m, MDL_ID_DEVCTRL, MDL_ID_APP);
    Send(out);
}

void CDevControlMdl::NotifyRebootDevice(int32_t deviceId, int32_t result) {
    Notify(LOT_Notify_RebootResult, deviceId, result);
}

void CDevControlMdl::NotifySyncDeviceTime(int32_t deviceId, int32_t result) {
    Notify(LOT_Notify_TimeSyncResult, deviceId, result);
}

void CDevControlMdl::NotifyClearDevLog(int32_t deviceId, int32_t result) {
    Notify(LOT_Notify_ClearLogResult, deviceId, result);
}
