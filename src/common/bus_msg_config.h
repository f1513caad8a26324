// Views of the configuration module's codes: PTZ, configuration reads and writes into host
// buffers, firmware upgrade, fisheye mode and the device log, with the notifications that carry
// their results to the host side. A word that carries a buffer is named after the buffer.
#pragma once

#include <cstdint>

#include "common/bus_codes.h"
#include "common/bus_view.h"

namespace bus {

// ---- PTZ (253 to 262) -------------------------------------------------------------------------------

// Which words a command fills depends on its class: a move or lens command (260, 261) sends its
// speed in `value` and its extra in `stop` (non-zero stops); a preset command (253 to 255) sends the
// preset number in `preset`; a tour point (257, 258) sends its tour in `value`, its preset in
// `pointPreset` and the rest of the extra in `preset`; a tour (262, 259) sends the tour in `value`.
struct PtzRequest : Message<PtzRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_PtzSetPreset,
                                         LOT_Request_PtzDeletePreset,
                                         LOT_Request_PtzGotoPreset,
                                         LOT_Request_PtzAddTourPreset,
                                         LOT_Request_PtzRemoveTourPreset,
                                         LOT_Request_PtzClearTour,
                                         LOT_Request_PtzMove,
                                         LOT_Request_PtzLens,
                                         LOT_Request_PtzTour};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t command = 0;  // the PtzCommand
    int32_t value = 0;
    int32_t pointPreset = 0;
    int32_t preset = 0;
    int32_t stop = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, command);
        TAVRO_WORD(2, value);
        TAVRO_WORD(3, pointPreset);
        TAVRO_WORD(7, preset);
        TAVRO_WORD(8, stop);
    }
};

// ---- configuration reads and writes -----------------------------------------------------------------

// 263 (read a configuration type into the host's buffer), 265 (the stream value of an encode
// record) and 266 (the same after a frame change). In 265 and 266 `buffer` is the encode record,
// `length` the stream and `second` the value block (265) or the video format (266).
struct GetConfigRequest : Message<GetConfigRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_GetDeviceConfig, LOT_Request_GetBitRate,
                                         LOT_Request_GetBitRateByFrame};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t length = 0;
    int32_t extra = 0;
    void *buffer = nullptr;
    const void *second = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, type);
        TAVRO_WORD(2, length);
        TAVRO_WORD(3, extra);
        TAVRO_WORD(4, buffer);
        TAVRO_WORD(5, second);
    }
};

// 264: write a configuration type from the host's buffer.
struct SetConfigRequest : Message<SetConfigRequest> {
    static constexpr int32_t kCode = LOT_Request_SetDeviceConfig;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t length = 0;
    const void *buffer = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, type);
        TAVRO_WORD(2, length);
        TAVRO_WORD(4, buffer);
    }
};

// 267 (channel names) and 268 (decoder status): a read into the host's buffer.
struct BufferRequest : Message<BufferRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_GetChannelName, LOT_Request_GetDecoderStatus};
    int32_t deviceId = 0;
    void *buffer = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(4, buffer);
    }
};

// 270 and 271: read or write a configuration by function type. Function 7 takes its channel from
// `extra1`.
struct FunctionConfigRequest : Message<FunctionConfigRequest> {
    static constexpr int32_t kKind = LOT_Kind_Request;
    static constexpr int32_t kCodes[] = {LOT_Request_GetConfigByFunction, LOT_Request_SetConfigByFunction};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t function = 0;
    int32_t extra1 = 0;
    int32_t extra2 = 0;
    void *buffer = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, function);
        TAVRO_WORD(2, extra1);
        TAVRO_WORD(3, extra2);
        TAVRO_WORD(4, buffer);
    }
};

// ---- upgrade, fisheye, log ----------------------------------------------------------------------

// 272: upgrade the device from the firmware file in text 1.
struct StartUpgradeRequest : Message<StartUpgradeRequest> {
    static constexpr int32_t kCode = LOT_Request_StartDeviceUpgrade;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t value = 0;
    int32_t mode = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, value);
        TAVRO_WORD(1, mode);
    }
};

// 273: set the fisheye mode of a device.
struct FishEyeModeRequest : Message<FishEyeModeRequest> {
    static constexpr int32_t kCode = LOT_Request_SetFishEyeMode;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t value = 0;
    int32_t mode = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, value);
        TAVRO_WORD(1, mode);
    }
};

// 276: the device log. `page` 0 starts a query of `logType` from `begin` to `end`, 1 shows the
// page before, 2 the page after; `value` travels unread.
struct QueryDeviceLogRequest : Message<QueryDeviceLogRequest> {
    static constexpr int32_t kCode = LOT_Request_QueryDeviceLog;
    static constexpr int32_t kKind = LOT_Kind_Request;
    int32_t deviceId = 0;
    int32_t value = 0;
    int32_t logType = 0;
    int32_t page = 0;
    intptr_t begin = 0;
    intptr_t end = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, value);
        TAVRO_WORD(1, logType);
        TAVRO_WORD(2, page);
        TAVRO_WORD(7, begin);
        TAVRO_WORD(8, end);
    }
};

// ---- results --------------------------------------------------------------------------------------

// 16: a configuration read ended; the host's buffer holds what was read.
struct GetConfigResultNotice : Message<GetConfigResultNotice> {
    static constexpr int32_t kCode = LOT_Notify_GetConfigResult;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t length = 0;
    int32_t result = 0;
    void *buffer = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, type);
        TAVRO_WORD(2, length);
        TAVRO_WORD(3, result);
        TAVRO_WORD(4, buffer);
    }
};

// 17 (a configuration written), 23 and 24 (read or written by function; `type` is the function).
struct ConfigResultNotice : Message<ConfigResultNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_SetConfigResult, LOT_Notify_GetConfigByFunctionResult,
                                         LOT_Notify_SetConfigByFunctionResult};
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t result = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, type);
        TAVRO_WORD(2, result);
    }
};

// 18: the value block of one stream of a configuration read; the block travels in text 2.
struct StreamConfigResultNotice : Message<StreamConfigResultNotice> {
    static constexpr int32_t kCode = LOT_Notify_StreamConfigResult;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t type = 0;
    int32_t stream = 0;  // 0 main, 1 sub
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, type);
        TAVRO_WORD(2, stream);
    }
};

// 25: the stream value of an encode record; the value block travels in text 2.
struct BitRateResultNotice : Message<BitRateResultNotice> {
    static constexpr int32_t kCode = LOT_Notify_BitRateResult;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t channel = 0;
    int32_t stream = 0;
    int32_t result = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, channel);
        TAVRO_WORD(1, stream);
        TAVRO_WORD(2, result);
    }
};

// 19 (channel names) and 20 (decoder status): a read into the host's buffer ended.
struct BufferResultNotice : Message<BufferResultNotice> {
    static constexpr int32_t kKind = LOT_Kind_Notify;
    static constexpr int32_t kCodes[] = {LOT_Notify_ChannelNameResult, LOT_Notify_DecoderStatusResult};
    int32_t deviceId = 0;
    int32_t result = 0;
    void *buffer = nullptr;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, result);
        TAVRO_WORD(4, buffer);
    }
};

// 21: nothing in the library sends it; the front raises its three words.
struct ConfigResult21Notice : Message<ConfigResult21Notice> {
    static constexpr int32_t kCode = LOT_Notify_ConfigResult21;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t value0 = 0;
    int32_t value1 = 0;
    int32_t value2 = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, value0);
        TAVRO_WORD(1, value1);
        TAVRO_WORD(2, value2);
    }
};

// 22: the OEM status of a decoder.
struct OemStatusResultNotice : Message<OemStatusResultNotice> {
    static constexpr int32_t kCode = LOT_Notify_OemStatusResult;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t result = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, result);
    }
};

// 32: how an upgrade goes (-1 as the device for a report of no device).
struct UpgradeProgressNotice : Message<UpgradeProgressNotice> {
    static constexpr int32_t kCode = LOT_Notify_UpdateDeviceUpgradeProgress;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t mode = 0;
    int32_t percent = 0;
    intptr_t state = 0;
    intptr_t error = 0;
    int32_t upgrade = 0;  // the upgrade's handle, -1 for an upgrade that did not start
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, mode);
        TAVRO_WORD(1, percent);
        TAVRO_WORD(2, state);
        TAVRO_WORD(3, error);
        TAVRO_WORD(7, upgrade);
    }
};

// 276: one device log entry, which travels from text 1 on; `count` is the page's entry count.
struct DeviceLogItemNotice : Message<DeviceLogItemNotice> {
    static constexpr int32_t kCode = LOT_Notify_DeviceLogItem;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t count = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, count);
    }
};

// 277: the end of a device log page: whether there are pages before and after it.
struct DeviceLogEndNotice : Message<DeviceLogEndNotice> {
    static constexpr int32_t kCode = LOT_Notify_DeviceLogEnd;
    static constexpr int32_t kKind = LOT_Kind_Notify;
    int32_t deviceId = 0;
    int32_t earlier = 0;
    int32_t later = 0;
    template <class V, class F>
    static void Fields(V &v, F &&f) {
        TAVRO_WORD(6, deviceId);
        TAVRO_WORD(0, earlier);
        TAVRO_WORD(1, later);
    }
};

}  // namespace bus
