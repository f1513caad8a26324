#include "client/configure_handle.h"

#include "client/app_thread.h"
#include "client/monitor_handle.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"

namespace {
tavro::LazySingleton<CConfigureHandle> g_instance;
}

CConfigureHandle *CConfigureHandle::Instance() { return g_instance.Get(); }
CConfigureHandle *CConfigureHandle::Existing() { return g_instance.Existing(); }
void CConfigureHandle::UnInstance() { g_instance.Destroy(); }

void CConfigureHandle::OnReply(const LogicMessage &, const LogicMessage &) {}
void CConfigureHandle::OnNotify(const LogicMessage &) {}
void CConfigureHandle::StartNextBatchUpgrade() {}

void CConfigureHandle::ReleaseDeviceConfig(int32_t deviceId) {
    LogicMessage msg = MakeLogicMessage(LOT_Request_ReleaseDeviceConfig, LOT_Kind_Request);
    msg.param[6] = deviceId;
    CAppThread::PostRequest(msg);
}

void CConfigureHandle::LoginDevice(int32_t deviceId) {
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LoginDevice(deviceId);
}

void CConfigureHandle::LogoutDevice(int32_t deviceId) {
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LogoutDevice(deviceId);
}
