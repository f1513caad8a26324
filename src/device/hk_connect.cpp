#include "device/hk_connect.h"

namespace {
tavro::LazySingleton<CHKConnect> g_instance;
}  // namespace

CHKConnect *CHKConnect::Instance() { return g_instance.Get(); }
void CHKConnect::UnInstance() { g_instance.Destroy(); }

CHKConnect::CHKConnect() = default;
CHKConnect::~CHKConnect() = default;

// Operations of the Hikvision SDK that are not wired to it yet: each answers its failure value at
// once and touches nothing.
int32_t CHKConnect::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool CHKConnect::DisconnectDevice(int32_t) { return false; }
int32_t CHKConnect::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return -1; }
bool CHKConnect::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::RebootDevice(int32_t) { return false; }

// No caller uses the key-frame request; it answers false.
bool CHKConnect::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }

// Operations that Hikvision devices do not offer.
int32_t CHKConnect::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t CHKConnect::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t CHKConnect::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CHKConnect::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) {
    return TAVRO_NOT_SUPPORTED;
}
bool CHKConnect::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) { return false; }
int32_t CHKConnect::StartTalk(int32_t, void *, TalkDataCallback, void *) { return TAVRO_NOT_SUPPORTED; }
bool CHKConnect::StopTalk(int32_t, int32_t) { return false; }
int32_t CHKConnect::SendTalkData(int32_t, const uint8_t *, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t CHKConnect::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) { return TAVRO_NOT_SUPPORTED; }
int32_t CHKConnect::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                         SessionDataCallback, void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CHKConnect::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                         void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t CHKConnect::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback, void *,
                                   int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool CHKConnect::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool CHKConnect::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool CHKConnect::SyncDeviceTime(int32_t) { return false; }
int32_t CHKConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
bool CHKConnect::EnableAlarmChan(int32_t, bool) { return false; }
int32_t CHKConnect::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) { return TAVRO_NOT_SUPPORTED; }
bool CHKConnect::ClearDevLog(int32_t) { return true; }

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CHKConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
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
