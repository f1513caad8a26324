#include "device/onvif_connect.h"

namespace {
tavro::LazySingleton<COnvifConnect> g_instance;
}  // namespace

COnvifConnect *COnvifConnect::Instance() { return g_instance.Get(); }
void COnvifConnect::UnInstance() { g_instance.Destroy(); }

COnvifConnect::COnvifConnect() = default;
COnvifConnect::~COnvifConnect() = default;

// Operations of the ONVIF client that are not wired to it yet: each answers its failure value at
// once and touches nothing.
int32_t COnvifConnect::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool COnvifConnect::DisconnectDevice(int32_t) { return false; }
int32_t COnvifConnect::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool COnvifConnect::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
bool COnvifConnect::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) { return false; }
bool COnvifConnect::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool COnvifConnect::SyncDeviceTime(int32_t) { return false; }
bool COnvifConnect::EnableAlarmChan(int32_t, bool) { return false; }
bool COnvifConnect::RebootDevice(int32_t) { return false; }
bool COnvifConnect::ClearDevLog(int32_t) { return false; }

// No caller uses the key-frame request; it answers false.
bool COnvifConnect::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }

// Operations that ONVIF devices do not offer.
int32_t COnvifConnect::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t COnvifConnect::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t COnvifConnect::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t COnvifConnect::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) {
    return TAVRO_NOT_SUPPORTED;
}
bool COnvifConnect::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
int32_t COnvifConnect::StartTalk(int32_t, void *, TalkDataCallback, void *) { return TAVRO_NOT_SUPPORTED; }
bool COnvifConnect::StopTalk(int32_t, int32_t) { return false; }
int32_t COnvifConnect::SendTalkData(int32_t, const uint8_t *, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t COnvifConnect::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                            SessionDataCallback, void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t COnvifConnect::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                            void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t COnvifConnect::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback, void *,
                                      int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool COnvifConnect::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool COnvifConnect::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool COnvifConnect::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool COnvifConnect::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
int32_t COnvifConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return 0; }
int32_t COnvifConnect::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }

// Record search is not offered: the caller hears it through its callback too, since it may be
// waiting for one.
int32_t COnvifConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    if (callback != nullptr) callback(cond.DeviceID, nullptr, TAVRO_NOT_SUPPORTED, user);
    return TAVRO_NOT_SUPPORTED;
}

// Kind 1 stores the disconnect pair (a null callback clears it) and answers 1; the message kind is
// refused with -25; any other kind answers itself.
int32_t COnvifConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        case SessionCallback_Message: return TAVRO_NOT_SUPPORTED;
        default: return kind;
    }
}
