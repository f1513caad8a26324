// Views of the live-video module's codes: the requests and notifications that the live-video front
// sends to it, and the notifications that it sends back.
#pragma once

#include <cstdint>

#include "common/bus_codes.h"
#include "common/bus_view.h"
#include "platform/win_types.h"

namespace bus {

// ---- front to module ------------------------------------------------------------------------------

// 166: show a device channel in a window.
struct OpenVideoNotice : Message<OpenVideoNotice> {
    static constexpr int32_t kCode = LOT_Notify_OpenVideo;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t stream = 0;
    int32_t boundValue = 0;
    int32_t playMode = 0;  // 8-bit
    HWND_T hwnd = 0;
    int32_t captureFlag = 0;  // text 1 holds a snapshot path to take once the video shows
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, stream);
        TAVRO_WORD(2, boundValue);
        TAVRO_WORD(3, playMode);
        TAVRO_WORD(4, hwnd);
        TAVRO_WORD(7, captureFlag);
        TAVRO_WORD(8, window);
    }
};

// 152: close what a window shows.
struct CloseVideoByWndRequest : Message<CloseVideoByWndRequest> {
    static constexpr int32_t kCode = LOT_Request_CloseVideoByWndNo;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t window = 0;
    int32_t recording = 0;
    HWND_T hwnd = 0;
    int32_t flag = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, window);
        TAVRO_WORD(2, recording);
        TAVRO_WORD(4, hwnd);
        TAVRO_WORD(9, flag);
    }
};

// 153: close every window of a device channel.
struct DeviceChannelRequest : Message<DeviceChannelRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_CloseVideoByCamera};
    int32_t deviceId = 0;
    int32_t channel = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
    }
};

// 154: close every window of a device, and log it out after when the flag is set.
struct CloseVideoByDeviceRequest : Message<CloseVideoByDeviceRequest> {
    static constexpr int32_t kCode = LOT_Request_CloseVideoByDevID;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t logoutFlag = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, logoutFlag);
    }
};

// 157 and 158: start or stop the manual recording of a window; text 1 holds the folder of a start.
struct ManualRecordRequest : Message<ManualRecordRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_StartManualRecord, LOT_Request_StopManualRecord};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(kTagSlot, window);
    }
};

// 159 and 160: start or stop the plan recording of a window; text 1 holds the folder of a start.
struct PlanRecordRequest : Message<PlanRecordRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_StartPlanRecord, LOT_Request_StopPlanRecord};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, window);
    }
};

// 162 and 163: a motion or alarm trigger begins or ends; the end time bounds the recording.
struct AlarmRecordRequest : Message<AlarmRecordRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_StartAlarmRecord, LOT_Request_StopAlarmRecord};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t kind = 0;  // 2 motion, 1 alarm
    int32_t value = 0;
    intptr_t time = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, kind);
        TAVRO_WORD(7, value);
        TAVRO_WORD(8, time);
    }
};

// 168: a snapshot of a device channel into the path in text 1.
struct CaptureRequest : Message<CaptureRequest> {
    static constexpr int32_t kCode = LOT_Request_Capture;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t window = 0;  // -1 for a channel that no window shows
    int32_t bound = 0;
    int32_t explicitPath = 0;  // 1 when the host named the file
    int32_t value = 0;         // handed back to the host with the result
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, window);
        TAVRO_WORD(2, bound);
        TAVRO_WORD(3, explicitPath);
        TAVRO_WORD(7, value);
    }
};

// 169 and 170: turn a window's sound on or off.
struct SoundNotice : Message<SoundNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_OpenSound, LOT_Notify_CloseSound};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(8, window);
    }
};

// 171: the four colour values of a window.
struct SetColorNotice : Message<SetColorNotice> {
    static constexpr int32_t kCode = LOT_Notify_SetColor;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t color1 = 0;
    int32_t color2 = 0;
    int32_t color3 = 0;
    int32_t color4 = 0;  // notifications get no sequence number, so the field is free
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, color1);
        TAVRO_WORD(2, color2);
        TAVRO_WORD(kTagSlot, color3);
        TAVRO_WORD(kSeqSlot, color4);
        TAVRO_WORD(8, window);
    }
};

// 172 (set the volume) and 173 (ask for it, answered by 13).
struct VolumeNotice : Message<VolumeNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_SetVolume, LOT_Notify_GetVolume};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t level = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, level);
    }
};

// 175: show a region of the picture enlarged. The two corners travel as two 32-bit words at the
// start of text 1 and of text 2.
struct DisplayRegionNotice : Message<DisplayRegionNotice> {
    static constexpr int32_t kCode = LOT_Notify_DisplayRegion;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    HWND_T hwnd = 0;
    int32_t first = 0;
    int32_t second = 0;
    int32_t on = 0;
    int32_t window = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(4, hwnd);
        TAVRO_WORD(1, first);
        TAVRO_WORD(2, second);
        TAVRO_WORD(3, on);
        TAVRO_WORD(8, window);
    }
};

// 176: the render flag of the windows from `first` to before `end` (or of `first` alone, end -1).
struct RenderStatusNotice : Message<RenderStatusNotice> {
    static constexpr int32_t kCode = LOT_Notify_SetRenderStatus;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t first = 0;
    int32_t end = 0;
    int32_t flag = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, first);
        TAVRO_WORD(1, end);
        TAVRO_WORD(2, flag);
    }
};

// 177: the fluency level of every live session.
struct FluencyNotice : Message<FluencyNotice> {
    static constexpr int32_t kCode = LOT_Notify_SetFluencyLevel;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t level = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, level);
    }
};

// 178: probe the OpenGL renderer on a window.
struct ProbeOpenGLNotice : Message<ProbeOpenGLNotice> {
    static constexpr int32_t kCode = LOT_Notify_ProbeOpenGL;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t port = 0;
    HWND_T hwnd = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, port);
        TAVRO_WORD(4, hwnd);
    }
};

// ---- module to front ------------------------------------------------------------------------------

// 3: the outcome of an open.
struct OpenVideoResultNotice : Message<OpenVideoResultNotice> {
    static constexpr int32_t kCode = LOT_Notify_OpenVideoResult;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t result = 0;  // 0 opened or already showing, -1 failed
    int32_t stream = 0;
    int32_t window = 0;
    int32_t channel = 0;
    int32_t deviceId = 0;
    // The window of the same login that showed the channel until this open took it over; -1 none.
    int32_t displaced = -1;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, result);
        TAVRO_WORD(1, stream);
        TAVRO_WORD(2, window);
        TAVRO_WORD(3, channel);
        TAVRO_WORD(4, displaced);
        TAVRO_WORD(9, deviceId);
    }
};

// 1 as the live-video module sends it after the login it asked for: the device travels in word 0,
// where the front's handler of 1 does not look.
struct LoginDoneNotice : Message<LoginDoneNotice> {
    static constexpr int32_t kCode = LOT_Notify_DeviceStatus;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, deviceId);
    }
};

// 10: one closed recording file; text 1 holds its path, text 2 the folder it was started with.
struct RecordFileClosedNotice : Message<RecordFileClosedNotice> {
    static constexpr int32_t kCode = LOT_Notify_RecordFileClosed;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t channel = 0;
    // 1 when the rotation closed the file (the recording goes on), 0 when a stop did, kEnded when
    // the recording ended by itself (a write to its file failed) and the host has not been told.
    static constexpr int32_t kEnded = 2;
    int32_t rotated = 0;
    int32_t window = 0;
    int32_t recordType = 0;
    int32_t manual = 0;
    // 1: the file ends where its pictures end, which its length tells (a write to it failed).
    int32_t measured = 0;
    int32_t deviceId = 0;
    // The seconds of the file's index row (since 1970).
    intptr_t startTime = 0;
    intptr_t stopTime = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, rotated);
        TAVRO_WORD(2, window);
        TAVRO_WORD(3, recordType);
        TAVRO_WORD(4, manual);
        TAVRO_WORD(5, measured);
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, startTime);
        TAVRO_WORD(8, stopTime);
    }
};

// 13 (the volume asked for), 30 (sound switched: `value` 1 on, 0 off), 31 (colour set: `value`
// -1) and 29 (a PTZ move started: `value` the command): results of a device channel; the result
// word is filled by 29 and 30.
struct ChannelResultNotice : Message<ChannelResultNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_VolumeValue, LOT_Notify_PtzResult, LOT_Notify_SoundResult,
                                         LOT_Notify_ColorResult};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t value = 0;
    intptr_t result = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, value);
        TAVRO_WORD(2, result);
    }
};

// 4: give back an alarm-link record the hub holds.
struct ReleaseLinkRecordNotice : Message<ReleaseLinkRecordNotice> {
    static constexpr int32_t kCode = LOT_Notify_ReleaseLinkRecord;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t record = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, record);
    }
};

// 14: a decode channel reported a status code.
struct DecodeStatusNotice : Message<DecodeStatusNotice> {
    static constexpr int32_t kCode = LOT_Notify_DecodeStatus;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t port = 0;
    int32_t status = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, port);
        TAVRO_WORD(6, status);
    }
};

}  // namespace bus
