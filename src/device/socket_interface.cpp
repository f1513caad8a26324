/*
 * Gives the session interface its default behaviour: fixed answers for the operations a vendor
 * session does not override, and a working map from stream handle to data callback. The defaults
 * keep no state, so they need no lock and no earlier call. The map functions are not virtual and
 * share one mutex; a lookup succeeds only between the add and the remove of its handle.
 */
#include "device/socket_interface.h"

// This is the first virtual function without an inline body, so under the Itanium C++ ABI the
// class's virtual table is emitted along with this definition.
ISocketInterFace::~ISocketInterFace() = default;

// ---- Stub answers of the operations a session does not offer ---------------------------------------

int32_t ISocketInterFace::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
// 0 fails IsValidHandle, so the caller sees a failed login. *live is not written: a login result
// read from it is whatever the caller put there.
int32_t ISocketInterFace::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool ISocketInterFace::DisconnectDevice(int32_t) { return false; }
int32_t ISocketInterFace::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool ISocketInterFace::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
int32_t ISocketInterFace::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
// *bytesReturned is left as it was, so a caller must check the result before using the count.
int32_t ISocketInterFace::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) {
    return false;
}
int32_t ISocketInterFace::StartTalk(int32_t, void *, TalkDataCallback, void *) { return TAVRO_NOT_SUPPORTED; }
bool ISocketInterFace::StopTalk(int32_t, int32_t) { return false; }
int32_t ISocketInterFace::SendTalkData(int32_t, const uint8_t *, int32_t) { return TAVRO_NOT_SUPPORTED; }
// The callback is not called, not even with count 0 or -1. A starter that waits for results must
// first check that the answer is 0.
int32_t ISocketInterFace::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                               SessionDataCallback, void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
// The answer differs from the -25 of the other playback and download starts, so a comparison with
// TAVRO_NOT_SUPPORTED misses it, while IsValidHandle rejects both. The fileName buffer receives no
// terminator either.
int32_t ISocketInterFace::DownLoadByTime(int32_t, int32_t, time_t, time_t, char *, int32_t, const char *,
                                         SessionPosCallback, int32_t, void *) {
    return TAVRO_FAILED;
}
int32_t ISocketInterFace::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *,
                                               SessionPosCallback, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback,
                                         void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::FastPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SlowPlayback(int32_t, int32_t, int32_t) { return false; }
// *count is not set to 0; it means something only after a true answer.
bool ISocketInterFace::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool ISocketInterFace::SearchDeviceByCallback(LanDeviceInfo *, int32_t, int32_t *, int32_t, int32_t) { return false; }
bool ISocketInterFace::SyncDeviceTime(int32_t) { return false; }
int32_t ISocketInterFace::ModifyIPWithoutLogin(const ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
bool ISocketInterFace::EnableAlarmChan(int32_t, bool) { return false; }
int32_t ISocketInterFace::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::RebootDevice(int32_t) { return false; }
bool ISocketInterFace::ClearDevLog(int32_t) { return false; }
int32_t ISocketInterFace::RegisterCallback(int32_t, SessionAnyCallback, void *) { return TAVRO_NOT_SUPPORTED; }

// ---- Stream-callback map ---------------------------------------------------------------------------

int32_t ISocketInterFace::AddDataCallBack(int32_t streamHandle, SessionDataCallback callback, void *user) {
    tavro::MutexLock lock(&m_dataCallbackMutex);
    // operator[] finds the handle's old entry or makes an empty one. Both fields are then set
    // under the lock, so a data thread cannot read a new callback with an old user value.
    DataCallbackEntry &entry = m_dataCallbacks[streamHandle];
    entry.callback = callback;
    entry.user = user;
    return 0;
}

// The pair is copied out so that the caller can run the callback after the lock is released; a
// callback may then add or remove entries itself without blocking on this mutex.
int32_t ISocketInterFace::GetDataCallBack(int32_t streamHandle, DataCallbackEntry *out) const {
    if (out == nullptr) return -1;
    tavro::MutexLock lock(&m_dataCallbackMutex);
    auto it = m_dataCallbacks.find(streamHandle);
    if (it == m_dataCallbacks.end()) return -1;
    *out = it->second;
    return 0;
}

// Only later lookups are stopped. Removal does not wait for a thread that has already copied the
// pair, so the user value must stay valid until that thread is done with it.
int32_t ISocketInterFace::RemoveDataCallBack(int32_t streamHandle) {
    tavro::MutexLock lock(&m_dataCallbackMutex);
    // erase returns the number of entries removed, 0 or 1 for a map, so removing a handle twice
    // gives 0 and then -1.
    return m_dataCallbacks.erase(streamHandle) > 0 ? 0 : -1;
}
