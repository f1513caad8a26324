/*
 * Turns configuration calls of the host into bus messages and turns the result notifications back
 * into host events. A request is checked, packed through one of the bus views and handed to
 * CAppThread, so its return value tells only whether it was posted. The outcome comes later
 * through OnNotify, which finds the notification in a table, lets that row's function arrange six
 * values and passes them to the app center. A few calls bypass the bus: the digital-channel
 * configuration and the address change without login run on the calling thread, and logins and
 * logouts go to the live-video front.
 */
#include "client/configure_handle.h"

#include <cstring>
#include <vector>

#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/monitor_handle.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/bus_msg_device.h"
#include "common/lifecycle.h"
#include "device/configure_mdl_config.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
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
// OnNotify copies this many bytes out of text 2, so a text field smaller than the block would make
// that copy read past its end. The operand of sizeof is not evaluated, so no message is built
// here.
static_assert(kValueBlockSize <= sizeof(LogicMessage{}.text2), "value block fits text 2");

// Success here means posted, not carried out. Callers do all their refusing before this point,
// because nothing after it can turn the answer into a failure.
int32_t Post(LogicMessage &msg) {
    CAppThread::PostRequest(msg);
    return TAVRO_SUCCESS;
}

// Carries an address through an integer value of an event. Only the address travels, so the memory
// behind it must still be valid when the host reads it.
inline intptr_t Ptr(const void *p) { return reinterpret_cast<intptr_t>(p); }

// The six values of a category-4 host event.
struct EventValues {
    // The functions below fill this by position, so the order of the fields is the order of the
    // event's values. The fourth and fifth are pointer-sized because some events put an address
    // there; a plain result placed there is widened.
    int32_t v1, v2, v3;
    intptr_t v4, v5;
    int32_t v6;
};

// Each result notification's values, from its view; `block` is the copy of the value block that
// travels in text 2.
EventValues ReadValues(const LogicMessage &m, const void *) {
    // The fourth value is the buffer named in the notice, not the block copied from text 2, so the
    // second parameter is left unnamed.
    const auto n = bus::GetConfigResultNotice::From(m);
    return {n.deviceId, n.channel, n.type, Ptr(n.buffer), n.length, n.result};
}
EventValues WrittenValues(const LogicMessage &m, const void *) {
    // The result goes into the fourth value here, while a read reports it in the sixth, because a
    // write has no buffer to hand back.
    const auto n = bus::ConfigResultNotice::From(m);
    return {n.deviceId, n.channel, n.type, n.result, 0, 0};
}
EventValues StreamPartValues(const LogicMessage &m, const void *block) {
    // The fourth value points at the dispatcher's copy of the block and is valid only during the
    // event call. The sixth value is the stream, not a result.
    const auto n = bus::StreamConfigResultNotice::From(m);
    return {n.deviceId, n.channel, n.type, Ptr(block), 0, n.stream};
}
EventValues BufferValues(const LogicMessage &m, const void *) {
    // Serves both the channel names and the decoder status. This notice supplies no channel, so
    // the second value is 0 and the result moves up to the third.
    const auto n = bus::BufferResultNotice::From(m);
    return {n.deviceId, 0, n.result, Ptr(n.buffer), 0, 0};
}
EventValues Result21Values(const LogicMessage &m, const void *) {
    // The notice's values change places: value2 becomes the second event value, value0 the third
    // and value1 the sixth. With value0 = 7, value1 = 8 and value2 = 9, the host gets 9, 7, 0, 0,
    // 8 after the device id.
    const auto n = bus::ConfigResult21Notice::From(m);
    return {n.deviceId, n.value2, n.value0, 0, 0, n.value1};
}
EventValues OemValues(const LogicMessage &m, const void *) {
    const auto n = bus::OemStatusResultNotice::From(m);
    return {n.deviceId, -1, n.result, 0, 0, 0};
}
EventValues ByFunctionValues(const LogicMessage &m, const void *) {
    // Used for reads and writes alike. It reads the same view as ReadValues but leaves the buffer
    // and length at 0, so the host gets no address back with this event.
    const auto n = bus::ConfigResultNotice::From(m);
    return {n.deviceId, n.channel, n.type, 0, 0, n.result};
}
EventValues BitRateValues(const LogicMessage &m, const void *block) {
    // The third value is the stream, where a plain read has the type. The fourth points at the
    // copied block, so the host must take the stream values during the event.
    const auto n = bus::BitRateResultNotice::From(m);
    return {n.deviceId, n.channel, n.stream, Ptr(block), 0, n.result};
}

// One signature for every row lets OnNotify treat all notifications alike. A new result needs a
// function that fills the six values and a row in the table below.
struct EventRow {
    int32_t notification;
    int32_t event;
    EventValues (*values)(const LogicMessage &, const void *block);
};

// Notifications 16 to 25 and the category-4 host events they become.
constexpr EventRow kEventRows[] = {
    {LOT_Notify_GetConfigResult, EVT_CFG_READ, ReadValues},
    {LOT_Notify_SetConfigResult, EVT_CFG_WRITTEN, WrittenValues},
    {LOT_Notify_StreamConfigResult, EVT_CFG_STREAM_PART, StreamPartValues},
    {LOT_Notify_ChannelNameResult, EVT_CFG_CHANNEL_NAMES, BufferValues},
    {LOT_Notify_DecoderStatusResult, EVT_CFG_DECODER_STATUS, BufferValues},
    {LOT_Notify_ConfigResult21, EVT_CFG_NOTIFY_21, Result21Values},
    {LOT_Notify_OemStatusResult, EVT_CFG_OEM_STATUS, OemValues},
    {LOT_Notify_GetConfigByFunctionResult, EVT_CFG_READ_BY_FUNCTION, ByFunctionValues},
    {LOT_Notify_SetConfigByFunctionResult, EVT_CFG_WRITTEN_BY_FUNCTION, ByFunctionValues},
    {LOT_Notify_BitRateResult, EVT_CFG_BIT_RATE, BitRateValues},
};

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
    // The need depends on the extra value as well as the type, so both go into the lookup. A type
    // marked not usable is refused whatever length the host gives; otherwise a length equal to the
    // need is accepted and one byte less is not.
    const tavro_configure::HostBufferNeed need = tavro_configure::GetConfigBufferNeed(type, extra);
    if (!need.usable || length < need.bytes) return TAVRO_FAILED;
    bus::GetConfigRequest get;
    get.deviceId = deviceId;
    get.channel = channel;
    get.type = type;
    // The request holds the host's address, not the contents. The buffer must stay alive after
    // this call returns, until the result event for it has arrived.
    get.buffer = buffer;
    get.length = length;
    get.extra = extra;
    LogicMessage msg = get.Make(LOT_Request_GetDeviceConfig);
    return Post(msg);
}

int32_t CConfigureHandle::SetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, const void *buffer,
                                          int32_t length) {
    if (buffer == nullptr) return TAVRO_FAILED;
    // Here the need is what the module reads from the buffer, and it follows from the type alone.
    const tavro_configure::HostBufferNeed need = tavro_configure::SetConfigBufferNeed(type);
    if (!need.usable || length < need.bytes) return TAVRO_FAILED;
    bus::SetConfigRequest set;
    set.deviceId = deviceId;
    set.channel = channel;
    set.type = type;
    set.buffer = buffer;
    set.length = length;
    LogicMessage msg = set.Make();
    return Post(msg);
}

// The value block of 265 carries the host's extra-profile word in and the stream values out: a host
// that passes none gets -1, as for every other block a request uses.
int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValue(int32_t deviceId, void *encodeInfo, int32_t channel,
                                                            int32_t stream, void *valueBlock) {
    if (encodeInfo == nullptr || valueBlock == nullptr) return TAVRO_FAILED;
    bus::GetConfigRequest get;
    get.deviceId = deviceId;
    get.buffer = encodeInfo;
    get.channel = channel;
    // The length field carries the stream number in this request, since both share parameter 2. It
    // says nothing about the size of either buffer, so the host must supply blocks of the full
    // size.
    get.length = stream;
    get.second = valueBlock;
    get.type = kTypeStreamValue;
    LogicMessage msg = get.Make(LOT_Request_GetBitRate);
    return Post(msg);
}

int32_t CConfigureHandle::GetDeviceEncodeConfigBitRateValueByFrameChanged(int32_t deviceId, void *encodeInfo,
                                                                          int32_t channel, void *videoFormat,
                                                                          int32_t stream) {
    if (encodeInfo == nullptr || videoFormat == nullptr) return TAVRO_FAILED;
    bus::GetConfigRequest get;
    get.deviceId = deviceId;
    get.buffer = encodeInfo;
    get.channel = channel;
    get.second = videoFormat;
    // As in the request above, the length field holds the stream. The video format takes the
    // second pointer, which GetDeviceConfig has no argument for.
    get.length = stream;
    get.type = kTypeFrameChange;
    LogicMessage msg = get.Make(LOT_Request_GetBitRateByFrame);
    return Post(msg);
}

int32_t CConfigureHandle::SearchWifiDevices(int32_t deviceId, int32_t channel, void *buffer) {
    // The caller passes no length, so null is the only thing that can be tested here. The buffer
    // must have room for the 4484 bytes that the request announces below.
    if (buffer == nullptr) return TAVRO_FAILED;
    bus::GetConfigRequest get;
    get.deviceId = deviceId;
    get.channel = channel;
    get.buffer = buffer;
    get.type = kTypeWifiSearch;
    get.length = kWifiSearchSize;
    LogicMessage msg = get.Make(LOT_Request_GetDeviceConfig);
    return Post(msg);
}

int32_t CConfigureHandle::GetChannelName(int32_t deviceId, void *buffer) {
    if (buffer == nullptr) return TAVRO_FAILED;
    // The empty braces fill the part of the aggregate that comes before the device id. Without
    // them the device id and the buffer would each initialise the wrong element.
    LogicMessage msg = bus::BufferRequest{{}, deviceId, buffer}.Make(LOT_Request_GetChannelName);
    return Post(msg);
}

int32_t CConfigureHandle::GetDecoderStatus(int32_t deviceId, void *buffer) {
    if (buffer == nullptr) return TAVRO_FAILED;
    LogicMessage msg = bus::BufferRequest{{}, deviceId, buffer}.Make(LOT_Request_GetDecoderStatus);
    return Post(msg);
}

int32_t CConfigureHandle::GetOemDeviceStatusInfo(int32_t deviceId) {
    LogicMessage msg = bus::DeviceRequest{{}, deviceId}.Make(LOT_Request_GetOemDeviceStatus);
    return Post(msg);
}

namespace {

// Builds the message for both directions; only the code tells a read from a write. Null buffers
// must be refused by the caller, since this function posts nothing and cannot fail.
LogicMessage ByFunction(int32_t code, int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t extra1,
                        int32_t extra2, const char *name) {
    LogicMessage msg = bus::FunctionConfigRequest{{}, deviceId, channel, type, extra1, extra2, buffer}.Make(code);
    // The module does not read the name; it travels for the log of the bus.
    if (name != nullptr) CopyTextField(msg.text1, name);
    return msg;
}

}  // namespace

int32_t CConfigureHandle::GetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type, void *buffer,
                                                    int32_t extra1, int32_t extra2, const char *name) {
    // The first argument selects the table of reads (false) or writes (true). The lookup runs only
    // for a null buffer, so a type that needs none can be called with null.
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
    LogicMessage msg = bus::StartUpgradeRequest{{}, deviceId, value0, value1}.Make();
    // The result of the copy is tested here, unlike for the name in ByFunction, where a shortened
    // text does no harm. On failure the message is simply dropped, so no upgrade starts.
    if (!CopyTextField(msg.text1, path)) return TAVRO_FAILED;
    return Post(msg);
}

int32_t CConfigureHandle::SetFishEyeMode(int32_t deviceId, int32_t value0, int32_t value1) {
    LogicMessage msg = bus::FishEyeModeRequest{{}, deviceId, value0, value1}.Make();
    return Post(msg);
}

void CConfigureHandle::ReleaseDeviceConfig(int32_t deviceId) {
    LogicMessage msg = bus::DeviceRequest{{}, deviceId}.Make(LOT_Request_ReleaseDeviceConfig);
    // Posted directly because the function returns nothing; the caller has no answer to wait for.
    CAppThread::PostRequest(msg);
}

// The two unnamed parameters keep their places in the signature but are ignored. Called with 1 to
// 7 after the device id, the query gets value 1, log type 2, begin 3, end 5 and page 7.
int32_t CConfigureHandle::QueryDeviceLogInfo(int32_t deviceId, int32_t v1, int32_t v2, int32_t v3, int32_t, int32_t v5,
                                             int32_t, int32_t v7) {
    bus::QueryDeviceLogRequest query;
    query.deviceId = deviceId;
    query.value = v1;
    query.logType = v2;
    query.begin = v3;
    query.end = v5;
    query.page = v7;
    LogicMessage msg = query.Make();
    return Post(msg);
}

namespace {

// Both address operations send a notification code, not a request code, yet use the same posting
// path. The record travels by address and is not const, so the caller must neither free nor reuse
// it before the result event.
int32_t PostAddressNotice(int32_t code, int32_t deviceId, ModifyIPInfo *info) {
    if (info == nullptr) return TAVRO_FAILED;
    LogicMessage msg = bus::AddressChangeNotice{{}, deviceId, info}.Make(code);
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
    // Both conditions are settled before the library is called, so a wrong type leaves the device
    // untouched.
    if (record == nullptr || type != kTypeDigitalChannels) return TAVRO_FAILED;
    // The general configuration is read first, as the device expects; its result does not matter.
    std::vector<uint8_t> general(TESSEL_SIZE_GENERAL_CONFIG, 0);
    TesselApi_GetGeneralConfigInfo(general.data(), deviceId);
    // The caller gets the library's own result, and the record is filled by the time this returns.
    // No event follows, unlike for the posted reads.
    return TesselApi_GetDigChannelInfo(record, deviceId);
}

int32_t CConfigureHandle::SetDeviceConfig_V2(int32_t deviceId, int32_t type, const void *record) {
    if (record == nullptr || type != kTypeDigitalChannels) return TAVRO_FAILED;
    return TesselApi_SaveDigChannelInfo(record, deviceId);
}

int32_t CConfigureHandle::ModifyIPWithoutLogin(const ModifyIPInfo *info) {
    if (info == nullptr) return TAVRO_FAILED;
    ISocketInterFace *session = GetSocketInterFace(0, VendorType_Maker);
    // No session gives TAVRO_NOTHING, which keeps this case apart from the TAVRO_FAILED of a null
    // record. Otherwise the session's own answer is passed on.
    if (session == nullptr) return TAVRO_NOTHING;
    return session->ModifyIPWithoutLogin(info);
}

void CConfigureHandle::LoginDevice(int32_t deviceId) {
    // If there is no front, the login is dropped, and the void return gives the caller no sign of
    // it.
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LoginDevice(deviceId);
}

void CConfigureHandle::LogoutDevice(int32_t deviceId) {
    if (CMonitorHandle *front = CMonitorHandle::Instance()) front->LogoutDevice(deviceId);
}

// ---- Dispatcher side -------------------------------------------------------------------------------------

// No request whose reply comes here (278 to 284) is ever posted.
void CConfigureHandle::OnReply(const LogicMessage &, const LogicMessage &) {}

// The first row with the message's code handles it and ends the search, so each notification
// raises at most one event. A code without a row falls through the loop and is ignored.
void CConfigureHandle::OnNotify(const LogicMessage &msg) {
    for (const EventRow &row : kEventRows) {
        if (row.notification != msg.code) continue;
        // The value block travels in the message; the host reads it through this copy, which lives
        // for the call of the event only.
        alignas(8) uint8_t block[kValueBlockSize];
        // The copy is made for every row, even those that ignore it, and must come before the
        // row's function runs, because that function may store the block's address in the values.
        std::memcpy(block, msg.text2, kValueBlockSize);
        const EventValues v = row.values(msg, block);
        // The event must be raised inside this scope, as the fourth value may point into the local
        // block. Without an app center the result is discarded.
        if (CAppCenter *hub = CAppCenter::Existing())
            hub->NotifyHost(EVENT_CONFIG, row.event, v.v1, v.v2, v.v3, v.v4, v.v5, v.v6);
        return;
    }
}
