#include "client/configure_handle.h"

#include <cstring>
#include <vector>

#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/monitor_handle.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "device/configure_mdl_config.h"
#include "device/socket_interface.h"
#include "tessel/tessel.h"

namespace {

tavro::LazySingleton<CConfigureHandle> g_instance;

// Configuration types the requests preset: the stream value and the stream value after a frame
// change (265 / 266), the Wi-Fi device search (a read of type 22 into its fixed-size block), and
// the digital-channel configuration that the typed library serves directly.
constexpr int32_t kTypeStreamValue = 52;
constexpr int32_t kTypeFrameChange = 53;
constexpr int32_t kTypeWifiSearch = 22;
constexpr int32_t kWifiSearchSize = 4484;
constexpr int32_t kTypeDigitalChannels = 63;

// The stream-value block that notifications 18 and 25 carry in text 2.
constexpr size_t kValueBlockSize = TESSEL_SIZE_CODE_STREAM_VALUE;
static_assert(kValueBlockSize <= sizeof(LogicMessage{}.text2), "value block fits text 2");

LogicMessage Request(int32_t code, int32_t deviceId) {
    LogicMessage msg = MakeLogicMessage(code, LOT_Kind_Request);
    msg.SetDeviceId(deviceId);
    return msg;
}

int32_t Post(LogicMessage &msg) {
    CAppThread::PostRequest(msg);
    return TAVRO_SUCCESS;
}

inline intptr_t Ptr(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Where one value of a host event comes from: a parameter of the notification, a constant, or the
// copy of the value block that travels in text 2.
enum class Src { P0, P1, P2, P3, P4, P6, Zero, MinusOne, Block };

struct EventRow {
    int32_t notification;
    int32_t event;
    Src v[6];
};

// Notifications 16 to 25 and the category-4 host events they become, with values 1 to 6.
constexpr EventRow kEventRows[] = {
    {LOT_Notify_GetConfigResult, EVT_CFG_READ, {Src::P6, Src::P0, Src::P1, Src::P4, Src::P2, Src::P3}},
    {LOT_Notify_SetConfigResult, EVT_CFG_WRITTEN, {Src::P6, Src::P0, Src::P1, Src::P2, Src::Zero, Src::Zero}},
    {LOT_Notify_StreamConfigResult, EVT_CFG_STREAM_PART, {Src::P6, Src::P0, Src::P1, Src::Block, Src::Zero, Src::P2}},
    {LOT_Notify_ChannelNameResult, EVT_CFG_CHANNEL_NAMES, {Src::P6, Src::Zero, Src::P0, Src::P4, Src::Zero, Src::Zero}},
    {LOT_Notify_DecoderStatusResult,
     EVT_CFG_DECODER_STATUS,
     {Src::P6, Src::Zero, Src::P0, Src::P4, Src::Zero, Src::Zero}},
    {LOT_Notify_ConfigResult21, EVT_CFG_NOTIFY_21, {Src::P6, Src::P2, Src::P0, Src::Zero, Src::Zero, Src::P1}},
    {LOT_Notify_OemStatusResult,
     EVT_CFG_OEM_STATUS,
     {Src::P6, Src::MinusOne, Src::P0, Src::Zero, Src::Zero, Src::Zero}},
    {LOT_Notify_GetConfigByFunctionResult,
     EVT_CFG_READ_BY_FUNCTION,
     {Src::P6, Src::P0, Src::P1, Src::Zero, Src::Zero, Src::P2}},
    {LOT_Notify_SetConfigByFunctionResult,
     EVT_CFG_WRITTEN_BY_FUNCTION,
     {Src::P6, Src::P0, Src::P1, Src::Zero, Src::Zero, Src::P2}},
    {LOT_Notify_BitRateResult, EVT_CFG_BIT_RATE, {Src::P6, Src::P0, Src::P1, Src::Block, Src::Zero, Src::P2}},
};

intptr_t ValueOf(Src src, const LogicMessage &msg, const void *block) {
    switch (src) {
        case Src::P0: return msg.param[0];
        case Src::P1: return msg.param[1];
        case Src::P2: return msg.param[2];
        case Src::P3: return msg.param[3];
        case Src::P4: return msg.param[4];
        case Src::P6: return msg.param[6];
        case Src::Zero: return 0;
        case Src::MinusOne: return -1;
        case Src::Block: return Ptr(block);
    }
    return 0;
}

}  // namespace

CConfigureHandle *CConfigureHandle::Instance() { return g_instance.Get(); }
CConfigureHandle *CConfigureHandle::Existing() { return g_instance.Existing(); }
void CConfigureHandle::UnInstance() { g_instance.Destroy(); }

// ---- Requests of the configuration module ----------------------------------------------------------

// A length below what the type writes into the buffer (or reads from it) is refused: the module
// would run past the host's buffer.
int32_t CConfigureHandle::GetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t length,
                                          int32_t extra) {
    if (buffer == nullptr) return TAVRO_FAILED;
    const tavro_configure::HostBufferNeed need = tavro_configure::GetConfigBufferNeed(type, extra);
    if (!need.usable || length < need.bytes) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetDeviceConfig, deviceId);
    msg.param[0] = channel;
    msg.param[1] = type;
    msg.param[4] = Ptr(buffer);
    msg.param[2] = length;
    msg.param[3] = extra;
    return Post(msg);
}

int32_t CConfigureHandle::SetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, const void *buffer,
                                          int32_t length) {
    if (buffer == nullptr) return TAVRO_FAILED;
    const tavro_configure::HostBufferNeed need = tavro_configure::SetConfigBufferNeed(type);
    if (!need.usable || length < need.bytes) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_SetDeviceConfig, deviceId);
    msg.param[0] = channel;
    msg.param[1] = type;
    msg.param[4] = Ptr(buffer);
    msg.param[2] = length;
    return Post(msg);
}

// The value block of 265 carries the host's extra-profile word in and the stream values out: a host
// that passes none gets -1, as for every other block a request uses.
int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValue(int32_t deviceId, void *encodeInfo, int32_t channel,
                                                            int32_t stream, void *valueBlock) {
    if (encodeInfo == nullptr || valueBlock == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetBitRate, deviceId);
    msg.param[4] = Ptr(encodeInfo);
    msg.param[0] = channel;
    msg.param[2] = stream;
    msg.param[5] = Ptr(valueBlock);
    msg.param[1] = kTypeStreamValue;
    return Post(msg);
}

int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValueByFrameChanged(int32_t deviceId, void *encodeInfo,
                                                                          int32_t channel, void *videoFormat,
                                                                          int32_t stream) {
    if (encodeInfo == nullptr || videoFormat == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetBitRateByFrame, deviceId);
    msg.param[4] = Ptr(encodeInfo);
    msg.param[0] = channel;
    msg.param[5] = Ptr(videoFormat);
    msg.param[2] = stream;
    msg.param[1] = kTypeFrameChange;
    return Post(msg);
}

int32_t CConfigureHandle::SearchWifiDevices(int32_t deviceId, int32_t channel, void *buffer) {
    if (buffer == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetDeviceConfig, deviceId);
    msg.param[0] = channel;
    msg.param[4] = Ptr(buffer);
    msg.param[1] = kTypeWifiSearch;
    msg.param[2] = kWifiSearchSize;
    return Post(msg);
}

int32_t CConfigureHandle::GetChannelName(int32_t deviceId, void *buffer) {
    if (buffer == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetChannelName, deviceId);
    msg.param[4] = Ptr(buffer);
    return Post(msg);
}

int32_t CConfigureHandle::GetDecoderStatus(int32_t deviceId, void *buffer) {
    if (buffer == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_GetDecoderStatus, deviceId);
    msg.param[4] = Ptr(buffer);
    return Post(msg);
}

int32_t CConfigureHandle::GetOemDeviceStatusInfo(int32_t deviceId) {
    LogicMessage msg = Request(LOT_Request_GetOemDeviceStatus, deviceId);
    return Post(msg);
}

namespace {

LogicMessage ByFunction(int32_t code, int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t extra1,
                        int32_t extra2, const char *name) {
    LogicMessage msg = Request(code, deviceId);
    msg.param[0] = channel;
    msg.param[1] = type;
    msg.param[4] = Ptr(buffer);
    msg.param[2] = extra1;
    msg.param[3] = extra2;
    // The module does not read the name; it travels for the log of the bus.
    if (name != nullptr) CopyTextField(msg.text1, name);
    return msg;
}

}  // namespace

int32_t CConfigureHandle::GetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type, void *buffer,
                                                    int32_t extra1, int32_t extra2, const char *name) {
    if (buffer == nullptr && tavro_configure::ByFunctionUsesBuffer(false, type)) return TAVRO_FAILED;
    LogicMessage msg =
        ByFunction(LOT_Request_GetConfigByFunction, deviceId, channel, type, buffer, extra1, extra2, name);
    return Post(msg);
}

int32_t CConfigureHandle::SetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type, void *buffer,
                                                    int32_t extra1, int32_t extra2, const char *name) {
    if (buffer == nullptr && tavro_configure::ByFunctionUsesBuffer(true, type)) return TAVRO_FAILED;
    LogicMessage msg =
        ByFunction(LOT_Request_SetConfigByFunction, deviceId, channel, type, buffer, extra1, extra2, name);
    return Post(msg);
}

// A path that does not fit text 1 whole is refused: a cut path would name another file.
int32_t CConfigureHandle::StartDeviceUpgrade(int32_t deviceId, const char *path, int32_t value0, int32_t value1) {
    if (path == nullptr) return TAVRO_FAILED;
    LogicMessage msg = Request(LOT_Request_StartDeviceUpgrade, deviceId);
    if (!CopyTextField(msg.text1, path)) return TAVRO_FAILED;
    msg.param[0] = value0;
    msg.param[1] = value1;
    return Post(msg);
}

int32_t CConfigureHandle::SetFishEyeMode(int32_t deviceId, int32_t value0, int32_t value1) {
    LogicMessage msg = Request(LOT_Request_SetFishEyeMode, deviceId);
    msg.param[0] = value0;
    msg.param[1] = value1;
    return Post(msg);
}

void CConfigureHandle::ReleaseDeviceConfig(int32_t deviceId) {
    LogicMessage msg = Request(LOT_Request_ReleaseDeviceConfig, deviceId);
    CAppThread::PostRequest(msg);
}

int32_t CConfigureHandle::QueryDeviceLogInfo(int32_t deviceId, int32_t v1, int32_t v2, int32_t v3, int32_t, int32_t v5,
                                             int32_t, int32_t v7) {
    LogicMessage msg = Request(LOT_Request_QueryDeviceLog, deviceId);
    msg.param[0] = v1;
    msg.param[1] = v2;
    msg.param[7] = v3;
    msg.param[8] = v5;
    msg.param[2] = v7;
    return Post(msg);
}

namespace {

int32_t PostAddressNotice(int32_t code, int32_t deviceId, ModifyIPInfo *info) {
    if (info == nullptr) return TAVRO_FAILED;
    LogicMessage msg = MakeLogicMessage(code, LOT_Kind_Notify);
    msg.SetDeviceId(deviceId);
    msg.param[4] = Ptr(info);
    return Post(msg);
}

}  // namespace

int32_t CConfigureHandle::GetAutoGetAddress(int32_t deviceId, ModifyIPInfo *info) {
    return PostAddressNotice(LOT_Notify_FindFreeIp, deviceId, info);
}

int32_t CConfigureHandle::ModifyDeviceIP(int32_t deviceId, ModifyIPInfo *info) {
    return PostAddressNotice(LOT_Notify_ModifyDeviceIp, deviceId, info);
}

// ---- Answered here ---------------------------------------------------------------------------------------

int32_t CConfigureHandle::GetDeviceConfig_V2(int32_t deviceId, int32_t type, void *record) {
    if (record == nullptr || type != kTypeDigitalChannels) return TAVRO_FAILED;
    // The general configuration is read first, as the device expects; its result does not matter.
    std::vector<uint8_t> general(TESSEL_SIZE_GENERAL_CONFIG, 0);
    TesselApi_GetGeneralConfigInfo(general.data(), deviceId);
    return TesselApi_GetDigChannelInfo(record, deviceId);
}

int32_t CConfigureHandle::SetDeviceConfig_V2(int32_t deviceId, int32_t type, const void *record) {
    if (record == nullptr || type != kTypeDigitalChannels) return TAVRO_FAILED;
    return TesselApi_SaveDigChannelInfo(record, deviceId);
}

int32_t CConfigureHandle::ModifyIPWithoutLogin(const ModifyIPInfo *info) {
    if (info == nullptr) return TAVRO_FAILED;
    ISocketInterFace *session = GetSocketInterFace(0, VendorType_Maker);
    if (session == nullptr) return TAVRO_NOTHING;
    return session->ModifyIPWithoutLogin(info);
}

void CConfigureHandle::LoginDevice(int32_t deviceId) {
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LoginDevice(deviceId);
}

void CConfigureHandle::LogoutDevice(int32_t deviceId) {
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LogoutDevice(deviceId);
}

// ---- Dispatcher side -------------------------------------------------------------------------------------

// No request whose reply comes here (278 to 284) is ever posted.
void CConfigureHandle::OnReply(const LogicMessage &, const LogicMessage &) {}

void CConfigureHandle::OnNotify(const LogicMessage &msg) {
    for (const EventRow &row : kEventRows) {
        if (row.notification != msg.code) continue;
        // The value block travels in the message; the host reads it through this copy, which lives
        // for the call of the event only.
        alignas(8) uint8_t block[kValueBlockSize];
        std::memcpy(block, msg.text2, kValueBlockSize);
        intptr_t v[6];
        for (int i = 0; i < 6; ++i) v[i] = ValueOf(row.v[i], msg, block);
        if (CAppCenter *hub = CAppCenter::Existing()) {
            hub->NotifyHost(EVENT_CONFIG, row.event, static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                            static_cast<int32_t>(v[2]), v[3], v[4], static_cast<int32_t>(v[5]));
        }
        return;
    }
}
