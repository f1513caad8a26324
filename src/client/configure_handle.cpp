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

// Being built: every operation below answers TAVRO_NOT_SUPPORTED until its work lands.
int32_t CConfigureHandle::GetDeviceConfig(int32_t, int32_t, int32_t, void *, int32_t, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::SetDeviceConfig(int32_t, int32_t, int32_t, const void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValue(int32_t, void *, int32_t, int32_t, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValueByFrameChanged(int32_t, void *, int32_t, void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::SearchWifiDevices(int32_t, int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::GetChannelName(int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::GetDecoderStatus(int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::GetOemDeviceStatusInfo(int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::GetDeviceConfigByFunction(int32_t, int32_t, int32_t, void *, int32_t, int32_t,
                                                    const char *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::SetDeviceConfigByFunction(int32_t, int32_t, int32_t, void *, int32_t, int32_t,
                                                    const char *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::StartDeviceUpgrade(int32_t, const char *, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::SetFishEyeMode(int32_t, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::QueryDeviceLogInfo(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CConfigureHandle::GetAutoGetAddress(int32_t, ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::ModifyDeviceIP(int32_t, ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::GetDeviceConfig_V2(int32_t, int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::SetDeviceConfig_V2(int32_t, int32_t, const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CConfigureHandle::ModifyIPWithoutLogin(const ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
void CConfigureHandle::SearchDevice(LanDeviceInfo *, int32_t *count, bool, bool, int32_t, int32_t) {
    if (count != nullptr) *count = 0;
}
int32_t CConfigureHandle::StartDeviceBatchUpgrade(const char *, int32_t, const int32_t *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
void CConfigureHandle::OnUpgradeReport(int32_t, int32_t, int32_t) {}
int32_t CConfigureHandle::PostBatchDevice(int32_t, const std::string &, int32_t) { return TAVRO_NOT_SUPPORTED; }
void CConfigureHandle::OnReply(const LogicMessage &, const LogicMessage &) {}
void CConfigureHandle::OnNotify(const LogicMessage &) {}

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
