// NullSession: a device session that offers nothing. Every operation answers a failure at once and
// touches neither its arguments nor any state: 0 where a handle is expected, false for yes/no
// operations and -1 for result codes (ReservedA and SendTalkData answer 0, as a session does). Test
// doubles derive from it and override only the operations their tests drive.
#pragma once

#include "device/socket_interface.h"

namespace tavro_test {

class NullSession : public ISocketInterFace {
public:
    NullSession() = default;
    ~NullSession() override;

    int32_t ConnectDeviceByCloudID(DeviceInfo device, DeviceInfo *live) override;
    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override;
    bool DisconnectDevice(int32_t loginHandle) override;
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel) override;
    int32_t ReservedA(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6, int32_t v7, int32_t v8,
                      int32_t v9) override;
    int32_t GetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel, void *buffer,
                         int32_t bufferSize, int32_t *bytesReturned, bool raw) override;
    int32_t SetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel, const void *buffer,
                         int32_t size, bool raw) override;
    bool ReservedB(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6, int32_t v7) override;
    bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) override;
    bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                    int32_t extraSize, int32_t flag) override;
    int32_t StartTalk(int32_t loginHandle, void *params, TalkDataCallback callback, void *user) override;
    bool StopTalk(int32_t talkHandle, int32_t unused) override;
    int32_t SendTalkData(int32_t talkHandle, const uint8_t *data, int32_t length) override;
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 SessionPosCallback pos, SessionDataCallback data, void *user,
                                 int32_t unused) override;
    int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 const char *localPath, SessionPosCallback pos, void *user) override;
    int32_t PlaybackByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end, SessionPosCallback pos,
                           SessionDataCallback data, void *user, int32_t unused) override;
    bool PausePlayback(int32_t playHandle, int32_t unused1, int32_t unused2, int32_t pause) override;
    bool StopPlayback(int32_t playHandle, int32_t unused1, int32_t unused2) override;
    bool StopDownLoad(int32_t downloadHandle, int32_t unused1, int32_t unused2) override;
    bool SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t arg4, int32_t arg5) override;
    bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) override;
    bool SyncDeviceTime(int32_t loginHandle) override;
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override;
    bool EnableAlarmChan(int32_t loginHandle, bool on) override;
    int32_t QueryDeviceLog(int32_t loginHandle, const void *condition, void *result, int32_t resultSize,
                           int32_t unused) override;
    bool RebootDevice(int32_t loginHandle) override;
    bool ClearDevLog(int32_t loginHandle) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;
};

}  // namespace tavro_test
