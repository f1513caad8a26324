#include "device/zarn_connect.h"

namespace {
tavro::LazySingleton<CZarnConnect> g_instance;
}  // namespace

CZarnConnect *CZarnConnect::Instance() { return g_instance.Get(); }
void CZarnConnect::UnInstance() { g_instance.Destroy(); }

CZarnConnect::CZarnConnect() = default;
CZarnConnect::~CZarnConnect() = default;

// Operations of the maker's SDK that are not wired to it yet: each answers its failure value at
// once and touches nothing.
int32_t CZarnConnect::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t CZarnConnect::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool CZarnConnect::DisconnectDevice(int32_t) { return false; }
int32_t CZarnConnect::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool CZarnConnect::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
int32_t CZarnConnect::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) { return -1; }
int32_t CZarnConnect::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) { return -1; }
bool CZarnConnect::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) { return false; }
int32_t CZarnConnect::StartTalk(int32_t, void *, TalkDataCallback, void *) { return 0; }
bool CZarnConnect::StopTalk(int32_t, int32_t) { return false; }
int32_t CZarnConnect::SendTalkData(int32_t, const uint8_t *, int32_t) { return 0; }
int32_t CZarnConnect::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) { return -1; }
int32_t CZarnConnect::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                           SessionDataCallback, void *, int32_t) {
    return 0;
}
int32_t CZarnConnect::DownLoadByTime(int32_t, int32_t, time_t, time_t, char *, int32_t, const char *,
                                     SessionPosCallback, int32_t, void *) {
    return 0;
}
int32_t CZarnConnect::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                           void *) {
    return 0;
}
int32_t CZarnConnect::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback, void *,
                                     int32_t) {
    return 0;
}
bool CZarnConnect::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::FastPlayback(int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::SlowPlayback(int32_t, int32_t, int32_t) { return false; }
bool CZarnConnect::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool CZarnConnect::SearchDeviceByCallback(LanDeviceInfo *, int32_t, int32_t *, int32_t, int32_t) { return false; }
bool CZarnConnect::SyncDeviceTime(int32_t) { return false; }
int32_t CZarnConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return -1; }
bool CZarnConnect::EnableAlarmChan(int32_t, bool) { return false; }
int32_t CZarnConnect::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) { return -1; }
bool CZarnConnect::RebootDevice(int32_t) { return false; }
bool CZarnConnect::ClearDevLog(int32_t) { return false; }

// No caller uses the key-frame request; it answers false.
bool CZarnConnect::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }

// Slots that no vendor serves.
int32_t CZarnConnect::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
bool CZarnConnect::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }

// Kinds 0, 1 and 2 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself and stores nothing.
int32_t CZarnConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Message:
            m_messageCallback.Set(FromSessionCallback<SessionMessageCallback>(callback), user);
            return 1;
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        case SessionCallback_Reconnect:
            m_reconnectCallback.Set(FromSessionCallback<SessionReconnectCallback>(callback), user);
            return 1;
        default: return kind;
    }
}
