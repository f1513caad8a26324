#include "support/null_session.h"

namespace tavro_test {

NullSession::~NullSession() = default;

int32_t NullSession::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t NullSession::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool NullSession::DisconnectDevice(int32_t) { return false; }
int32_t NullSession::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool NullSession::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
int32_t NullSession::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t NullSession::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) { return -1; }
int32_t NullSession::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) { return -1; }
bool NullSession::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool NullSession::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }
bool NullSession::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) { return false; }
int32_t NullSession::StartTalk(int32_t, void *, TalkDataCallback, void *) { return 0; }
bool NullSession::StopTalk(int32_t, int32_t) { return false; }
int32_t NullSession::SendTalkData(int32_t, const uint8_t *, int32_t) { return 0; }
int32_t NullSession::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) { return -1; }
int32_t NullSession::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                          SessionDataCallback, void *, int32_t) {
    return 0;
}
int32_t NullSession::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                          void *) {
    return 0;
}
int32_t NullSession::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback, void *,
                                    int32_t) {
    return 0;
}
bool NullSession::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool NullSession::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool NullSession::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool NullSession::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool NullSession::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool NullSession::SyncDeviceTime(int32_t) { return false; }
int32_t NullSession::ModifyIPWithoutLogin(const ModifyIPInfo *) { return -1; }
bool NullSession::EnableAlarmChan(int32_t, bool) { return false; }
int32_t NullSession::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) { return -1; }
bool NullSession::RebootDevice(int32_t) { return false; }
bool NullSession::ClearDevLog(int32_t) { return false; }
int32_t NullSession::RegisterCallback(int32_t, SessionAnyCallback, void *) { return -1; }

}  // namespace tavro_test
