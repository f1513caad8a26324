// Views of the device codes: login and logout, the device-control requests and their results, the
// device's alarms and the notices about a device's link.
#pragma once

#include <cstdint>

#include "common/bus_codes.h"
#include "common/bus_view.h"

struct ModifyIPInfo;

namespace bus {

// 202 (log in), 203 (remove), 269 (read the device's status block) and 274 (release its
// configuration session).
struct DeviceRequest : Message<DeviceRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_LoginDevice, LOT_Request_RemoveDevice,
                                         LOT_Request_GetOemDeviceStatus, LOT_Request_ReleaseDeviceConfig};
    int32_t deviceId = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
    }
};

// The same word as a notification: 8 (the record changed, save it), 34 (the device logged out:
// release its configuration session), 101 (the device went offline), 179 (close its videos), 354
// (stop its talk), and the device-control results 26, 27, 28, 36 and 38 with the result field.
struct DeviceNotice : Message<DeviceNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_DeviceInfoChanged, LOT_Notify_RebootResult,
                                         LOT_Notify_TimeSyncResult,    LOT_Notify_DevCtrlResult28,
                                         LOT_Notify_DeviceLogout,      LOT_Notify_ClearLogResult,
                                         LOT_Notify_DevCtrlResult38,   LOT_Notify_DeviceOffline,
                                         LOT_Notify_CloseDeviceVideo,  LOT_Notify_StopTalkOnOffline};
    int32_t deviceId = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
    }
};

// 352 to 358, the device-control requests: the talk mode travels with a start of talk (352) and
// is 0 in the others. Their results (26, 27, 28, 36, 38) are device notices with the result field.
struct DeviceControlRequest : Message<DeviceControlRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_StartTalk, LOT_Request_StopTalk, LOT_Request_RebootDevice,
                                         LOT_Request_SyncDeviceTime, LOT_Request_ClearDeviceLog};
    int32_t deviceId = 0;
    int32_t mode = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, mode);
    }
};

// What the login module tells the host side about a device: 1 (status: 0 after a login or logout,
// the login handle after a disconnect), 8, 34 and 37 (reconnected, with the reconnect value).
struct DeviceValueNotice : Message<DeviceValueNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_DeviceStatus, LOT_Notify_DeviceInfoChanged, LOT_Notify_DeviceLogout,
                                         LOT_Notify_DeviceReconnect};
    int32_t deviceId = 0;
    intptr_t value = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, value);
    }
};

// 204: log a device out. The login handle is 0 for the device's own login, -1 for a logout on
// request, else a handle to close; a non-zero result field passes that result on instead.
struct LogoutDeviceNotice : Message<LogoutDeviceNotice> {
    static constexpr int32_t kCode = LOT_Notify_LogoutDevice;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t loginHandle = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, loginHandle);
    }
};

// 205: close one login handle of a removed device, through the session of its vendor.
struct LogoutHandleNotice : Message<LogoutHandleNotice> {
    static constexpr int32_t kCode = LOT_Notify_LogoutHandle;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceType = 0;
    int32_t vendorType = 0;
    int32_t deviceId = 0;
    int32_t loginHandle = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, deviceType);
        TAVRO_WORD(1, vendorType);
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, loginHandle);
    }
};

// 359: the login module ended a device's login (a logout, a relogin or a lost link), and the SDK
// with it the login's talks.
struct TalkLoginEndedNotice : Message<TalkLoginEndedNotice> {
    static constexpr int32_t kCode = LOT_Notify_TalkLoginEnded;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t loginHandle = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, loginHandle);
    }
};

// A login lost its link, named by its handle and the vendor whose SDK gave the handle out (handles
// of two SDKs may be equal): 35 (the login module's news of a handle that no device holds) and 701
// (a lost link that the bus forwards to the login module).
struct LostLoginNotice : Message<LostLoginNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_UnknownHandleDisconnect, LOT_Notify_HandleDisconnected};
    int32_t vendorType = 0;
    int32_t loginHandle = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(1, vendorType);
        TAVRO_WORD(7, loginHandle);
    }
};

// 209 (find a free address for a device: the module fills the record) and 210 (change the
// device's address to the filled record). The record is the caller's.
struct AddressChangeNotice : Message<AddressChangeNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_FindFreeIp, LOT_Notify_ModifyDeviceIp};
    int32_t deviceId = 0;
    ModifyIPInfo *info = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(4, info);
    }
};

// 2: an alarm of a device, queued for the host.
struct DeviceAlarmNotice : Message<DeviceAlarmNotice> {
    static constexpr int32_t kCode = LOT_Notify_DeviceAlarm;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    intptr_t channel = 0;  // alarm word 0
    int32_t kind = 0;
    intptr_t value = 0;  // alarm word 2
    int32_t deviceId = 0;
    intptr_t time = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, kind);
        TAVRO_WORD(2, value);
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(7, time);
    }
};

// 5: a queued alarm raised to the host; the host event carries the words in this order.
struct AlarmEventNotice : Message<AlarmEventNotice> {
    static constexpr int32_t kCode = LOT_Notify_AlarmEvent;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    intptr_t channel = 0;
    int32_t kind = 0;
    intptr_t time = 0;
    intptr_t value = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, kind);
        TAVRO_WORD(7, time);
        TAVRO_WORD(8, value);
    }
};

}  // namespace bus
