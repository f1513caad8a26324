/*
 * Routes the configuration module's bus messages to their handlers and holds what those handlers
 * share: the session map, the device state lookup, and the sending of replies and notifications. A
 * request that must wait for its device's login is parked while a login request goes out under the
 * parking tag. The login reply brings that tag back, and the parked request is then run again or
 * answered with a failure. The session map and the replaceable state source each have their own
 * mutex.
 */
#include "device/configure_mdl.h"

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "data/data_center.h"
#include "device/configure_log.h"
#include "device/configure_upgrade.h"
#include "device/device_config_session.h"
#include "device/session_map.h"

namespace {

// The login module's answers that let a waiting request run again: logged in now (100), or online
// already (1). Every other answer, "no session for the device" (0) included, fails the request.
bool LoginLetsRequestRun(int32_t result) { return result == 1 || result == 100; }

}  // namespace

CConfigureMdl::CConfigureMdl(CProcessBase *owner)
    : CProcessBase(owner, false),
      m_logPages(std::make_unique<CDeviceLogPages>()),
      m_upgrades(std::make_unique<CUpgradeTracker>()) {}

CConfigureMdl::~CConfigureMdl() {
    // Upgrades first: after this no progress callback reaches the module.
    m_upgrades->ReleaseAll();
    tavro::MutexLock lock(&m_sessionMutex);
    m_sessions.clear();
}

int32_t CConfigureMdl::HandleRequest(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Request_PtzSetPreset: return HandleSetPreset(msg);
        case LOT_Request_PtzDeletePreset: return HandleDeletePreset(msg);
        case LOT_Request_PtzGotoPreset: return HandleGotoPreset(msg);
        case LOT_Request_PtzAddTourPreset: return HandleAddTourPoint(msg);
        case LOT_Request_PtzRemoveTourPreset: return HandleRemoveTourPoint(msg);
        case LOT_Request_PtzClearTour: return HandleClearTour(msg);
        case LOT_Request_PtzMove: return HandlePtzMove(msg);
        case LOT_Request_PtzLens: return HandlePtzLens(msg);
        case LOT_Request_PtzTour: return HandleTourControl(msg);
        case LOT_Request_GetDeviceConfig:
        case LOT_Request_GetBitRate:
        case LOT_Request_GetBitRateByFrame: return HandleGetConfig(msg);
        case LOT_Request_SetDeviceConfig: return HandleSetConfig(msg);
        case LOT_Request_GetChannelName: return HandleGetChannelName(msg);
        case LOT_Request_GetDecoderStatus: return HandleGetDecoderStatus(msg);
        case LOT_Request_GetOemDeviceStatus: return HandleGetOemStatus(msg);
        case LOT_Request_GetConfigByFunction: return HandleGetConfigByFunction(msg);
        case LOT_Request_SetConfigByFunction: return HandleSetConfigByFunction(msg);
        case LOT_Request_StartDeviceUpgrade: return HandleStartUpgrade(msg);
        case LOT_Request_SetFishEyeMode: return HandleSetFishEyeMode(msg);
        case LOT_Request_ReleaseDeviceConfig: return HandleReleaseConfigSession(msg);
        case LOT_Request_QueryDeviceLog:
            // One code carries three operations, chosen by the page field: 0 starts a query, 1
            // goes back a page and 2 goes forward.
            switch (bus::QueryDeviceLogRequest::From(msg->msg).page) {
                case 0: return HandleQueryDeviceLog(msg);
                case 1: return HandleDeviceLogPrevPage(msg);
                case 2: return HandleDeviceLogNextPage(msg);
                default: return TAVRO_FAILED;
            }
        // 252, 256, the raw-block codes 278-285 (no part of the library sends them) and every other
        // code.
        default: return TAVRO_FAILED;
    }
}

int32_t CConfigureMdl::HandleNotify(ModuleMsg *msg) {
    if (msg->msg.code == LOT_Notify_LanSearch) return HandleSearchDevice(msg);
    return TAVRO_FAILED;
}

int32_t CConfigureMdl::HandleResponse(ModuleMsg *reply, ModuleMsg *) {
    ModuleMsg parked;
    // The tag is the one WaitForLogin got from ParkMessage. It gives back the original request,
    // with its own code and tag, from which the answer must be built.
    if (TakeParkedMessage(reply->msg.tag, &parked) != 0) return TAVRO_FAILED;
    if (reply->msg.code != LOT_Request_LoginDevice) return TAVRO_FAILED;
    if (!LoginLetsRequestRun(reply->msg.result)) {
        Reply(parked, TAVRO_FAILED);
        return 0;
    }
    // A rerun never waits again: a device still offline gets -1.
    const int32_t result = parked.msg.code == LOT_Request_PtzTour ? HandleTourControl(&parked, true) : TAVRO_FAILED;
    // What this method returns concerns the login reply, so a nonzero result has to be sent for
    // the parked request here.
    if (result != 0) Reply(parked, result);
    return 0;
}

CDeviceConfigSession *CConfigureMdl::GetConfigSession(const std::string &name, int32_t deviceId, int32_t a, int32_t b) {
    // Search and creation share one lock, so two callers cannot both make a session for one
    // device. The map keeps ownership: the returned pointer is valid only as long as the session
    // stays in the map, and the lock no longer covers it once the method returns.
    tavro::MutexLock lock(&m_sessionMutex);
    return tavro::FindOrMakeSession(m_sessions, name, deviceId, [&](const std::string &key) {
        return std::make_unique<CDeviceConfigSession>(key, deviceId, a, b);
    });
}

size_t CConfigureMdl::SessionCount() {
    tavro::MutexLock lock(&m_sessionMutex);
    return m_sessions.size();
}

void CConfigureMdl::SetDeviceStateSourceForTests(DeviceStateSource source) {
    tavro::MutexLock lock(&m_stateSourceMutex);
    m_stateSource = std::move(source);
}

int32_t CConfigureMdl::DeviceState(int32_t deviceId) {
    {
        tavro::MutexLock lock(&m_stateSourceMutex);
        // The source runs with the mutex held, so another thread cannot replace it during the
        // call. The data centre below is asked after the lock is released, and without one the
        // device counts as offline.
        if (m_stateSource) return m_stateSource(deviceId);
    }
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetDeviceState(deviceId) : DeviceState_Offline;
}

void CConfigureMdl::Reply(const ModuleMsg &request, int32_t result) {
    ModuleMsg out;
    MakeReply(request, &out, result);
    Send(out);
}

void CConfigureMdl::PostToApp(LogicMessage &m) {
    // This changes the caller's own message, which is passed by reference.
    m.kind = LOT_Kind_Notify;
    ModuleMsg out = MakeModuleMsg(m, MDL_ID_CONFIGURE, MDL_ID_APP);
    Send(out);
}

int32_t CConfigureMdl::WaitForLogin(const ModuleMsg &msg) {
    ModuleMsg request = msg;
    request.msg.code = LOT_Request_LoginDevice;
    request.msg.kind = LOT_Kind_Request;
    request.src = MDL_ID_CONFIGURE;
    request.dst = MDL_ID_LOGINDEV;
    // The untouched original is parked, not the login copy, and before the copy is sent, so that
    // even a fast reply finds it. If the tag is 12, the login request carries 12, and
    // HandleResponse uses 12 to take the original back.
    request.msg.tag = ParkMessage(msg);
    Send(request);
    return 0;
}
