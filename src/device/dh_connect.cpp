#include "device/dh_connect.h"

namespace {
tavro::LazySingleton<CDHConnect> g_instance;
}  // namespace

CDHConnect *CDHConnect::Instance() { return g_instance.Get(); }
void CDHConnect::UnInstance() { g_instance.Destroy(); }

CDHConnect::CDHConnect() = default;
CDHConnect::~CDHConnect() = default;

// Operations of the Dahua SDK that are not wired to it yet: each answers its failure value at
// once and touches nothing.
int32_t CDHConnect::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool CDHConnect::DisconnectDevice(int32_t) { return false; }
int32_t CDHConnect::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool CDHConnect::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
bool CDHConnect::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) { return false; }
int32_t CDHConnect::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) { return -1; }
int32_t CDHConnect::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                         SessionDataCallback, void *, int32_t) {
    return 0;
}
int32_t CDHConnect::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                         void *) {
    return 0;
}
bool CDHConnect::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool CDHConnect::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool CDHConnect::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool CDHConnect::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool CDHConnect::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool CDHConnect::SyncDeviceTime(int32_t) { return false; }
bool CDHConnect::EnableAlarmChan(int32_t, bool) { return false; }
bool CDHConnect::RebootDevice(int32_t) { return false; }

// No caller uses the key-frame request; it answers false.
bool CDHConnect::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }

// Operations that Dahua devices do not offer.
int32_t CDHConnect::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t CDHConnect::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t CDHConnect::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CDHConnect::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) {
    return TAVRO_NOT_SUPPORTED;
}
bool CDHConnect::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
int32_t CDHConnect::StartTalk(int32_t, void *, TalkDataCallback, void *) { return TAVRO_NOT_SUPPORTED; }
bool CDHConnect::StopTalk(int32_t, int32_t) { return false; }
int32_t CDHConnect::SendTalkData(int32_t, const uint8_t *, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CDHConnect::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback, void *,
                                   int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CDHConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
int32_t CDHConnect::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
bool CDHConnect::ClearDevLog(int32_t) { return false; }

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CDHConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Message:
            m_messageCallback.Set(FromSessionCallback<SessionMessageCallback>(callback), user);
            return 1;
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        default: return kind;
    }
}
