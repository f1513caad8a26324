#include "device/device_config_session.h"

#include <utility>

#include "TavroClient.h"

CSessionBase::CSessionBase(std::string name, int32_t deviceId, int32_t a, int32_t b)
    : m_name(std::move(name)), m_deviceId(deviceId), m_a(a), m_b(b) {}

CDeviceConfigSession::CDeviceConfigSession(const std::string &name, int32_t deviceId, int32_t a, int32_t b)
    : CSessionBase(name, deviceId, a, b) {}

CDeviceConfigSession::~CDeviceConfigSession() = default;

int32_t CDeviceConfigSession::Get(DeviceGet, void *, size_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::Get(ChannelGet, void *, size_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::Save(DeviceSave, const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::Save(ChannelSave, const void *, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::GetAlarmIn(void *, size_t, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::SaveAlarmIn(const void *, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::DeleteUser(const char *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::DeleteGroup(const char *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::GetCodeStreamValue(const void *, int32_t, int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::FrameChange(const void *, int32_t, const void *, int32_t, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CDeviceConfigSession::ReadSystemFunction(void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::GetMotionAlarmChecked(int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::GetVideoVolume(VideoVolumeBlock *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::SetVideoVolume(const VideoVolumeBlock *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::ToggleAlarmOutput(const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::RefreshDeviceStatus() { return TAVRO_NOT_SUPPORTED; }
bool CDeviceConfigSession::Utf8ToLocal(char *, size_t, const char *, size_t) { return false; }
int32_t CDeviceConfigSession::ReadCommand188(void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::WriteCommand188(const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::ReadCommand340(void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::WriteCommand235(const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::GetConfigByFunction(int32_t, int32_t, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDeviceConfigSession::SetConfigByFunction(int32_t, int32_t, const void *) { return TAVRO_NOT_SUPPORTED; }
int32_t TESSEL_CALL CDeviceConfigSession::GetConfigCallBack(int32_t, int32_t, void *, int32_t, void *, int32_t *) {
    return -1;
}
int32_t TESSEL_CALL CDeviceConfigSession::SetConfigCallBack(int32_t, int32_t, const void *, int32_t, void *, int32_t) {
    return -1;
}
int32_t TESSEL_CALL CDeviceConfigSession::JsonCallBack(int32_t, int32_t, void *, int32_t, void *, int32_t) {
    return -1;
}
