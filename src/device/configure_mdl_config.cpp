// Typed configuration reads and writes, channel names, decoder and OEM status, the by-function
// requests and the release of a device's configuration session.
//
// Reads and writes are dispatched through two tables, one row per configuration type: which
// session operation runs (a typed library call through CDeviceConfigSession::Get/Save, or an
// operation of its own), the size of its structure or work block, and how the value reaches the
// host's buffer. Work blocks up to kStackBlockMax bytes live on the module thread's stack; larger
// ones are allocated for the request and freed when it ends. The same rows tell the configuration
// front how much of the host's buffer each type touches (configure_mdl_config.h).
#include "device/configure_mdl_config.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/bus_msg_device.h"
#include "common/clock.h"
#include "common/mutex.h"
#include "common/records.h"
#include "data/data_center.h"
#include "device/configure_mdl.h"
#include "device/configure_settle.h"
#include "device/device_config_session.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "tessel/tessel.h"

namespace tavro_configure {
namespace {
// Guards the observer below, which SetSettleObserverForTests replaces and SettleAfterNetworkWrite
// calls. It covers only the observer and is not held during the wait itself.
tavro::Mutex g_settleMutex;
std::function<void(int64_t)> g_settleObserver GUARDED_BY(g_settleMutex);
}  // namespace

// Picks the wait from the device's own answer to the raw network write. The four listed codes give
// 3000 ms and every other value, success and failure alike, falls to the default: 909 gives 3000,
// while 0 or -1 gives 8000.
int64_t NetworkSettleMs(int32_t result) {
    switch (result) {
        case 601:
        case 908:
        case 909:
        case 910: return 3000;
        default: return 8000;
    }
}

// Takes the observer by value and moves it in under the lock. As the observer is also called under
// that lock, the old one is no longer running once this returns. An empty function switches the
// observation off.
void SetSettleObserverForTests(std::function<void(int64_t ms)> observer) {
    tavro::MutexLock lock(&g_settleMutex);
    g_settleObserver = std::move(observer);
}

namespace {
// Blocks the calling thread for the time NetworkSettleMs chooses. The observer hears the time
// before the wait starts, and it runs with g_settleMutex held, so it should be brief and must not
// set a new observer from inside the call.
void SettleAfterNetworkWrite(int32_t result) {
    const int64_t ms = NetworkSettleMs(result);
    {
        tavro::MutexLock lock(&g_settleMutex);
        if (g_settleObserver) g_settleObserver(ms);
    }
    // The sleep stands outside the lock's scope. Inside it, a thread that wants to change the
    // observer would be held up for the full 3 or 8 seconds.
    tavro::Clock::SleepMs(ms);
}
}  // namespace
}  // namespace tavro_configure

namespace {

using Session = CDeviceConfigSession;

// The limit is 102400 bytes. Types 45 (90872 bytes) and 47 (88220) therefore stay on the stack,
// while types 50 (166692), 252 (591112) and 54 and 62 (721972) are allocated.
constexpr size_t kStackBlockMax = 100 * 1024;
// The mark has to lie outside the sub-codes in the tables. These include 0 (type 13) and -1004
// (type 30), so neither zero nor a plain test for negative numbers could stand for "use the
// channel".
constexpr int32_t kByChannel = INT32_MIN;  // the row's call takes the request's channel
constexpr size_t kValueBlockSize = TESSEL_SIZE_CODE_STREAM_VALUE;
constexpr size_t kValueFlagOffset = 28;   // word of a value block: 1 asks for the extra profile
constexpr size_t kValueReadyOffset = 24;  // word the module sets to 1 after a stream-value call
constexpr int32_t kVendorWithoutChannelNames = 7;

// PostValueBlock copies kValueBlockSize bytes into text2 without a check at run time. This stops
// the build if either size changes so that the copy would run past the field.
static_assert(kValueBlockSize <= sizeof(LogicMessage{}.text2), "value block fits text 2");

// A zeroed block of `size` bytes: on the stack when small, else allocated for the request.
class WorkBlock {
public:
    // Only the first `size` bytes are cleared, not the whole array. The array is a member, so each
    // WorkBlock takes its 100 KB of stack even when the bytes live in the vector; the module
    // thread's stack must have room for it. Size 0, used for straight reads, clears nothing.
    explicit WorkBlock(size_t size) : m_size(size) {
        if (size > kStackBlockMax) {
            m_large.assign(size, 0);
        } else {
            std::memset(m_small, 0, size);
        }
    }
    // Makes the same size comparison as the constructor, so both agree on where the bytes are. The
    // pointer is valid only as long as the WorkBlock lives.
    uint8_t *Data() { return m_size > kStackBlockMax ? m_large.data() : m_small; }

private:
    size_t m_size;
    alignas(16) uint8_t m_small[kStackBlockMax];
    std::vector<uint8_t> m_large;
};

// Copies byte by byte through memcpy because the blocks are plain byte arrays: a cast to int32_t
// would need an aligned address and would break the aliasing rules. The word is stored in the
// machine's own byte order.
void PutWord(void *block, size_t offset, int32_t value) {
    std::memcpy(static_cast<uint8_t *>(block) + offset, &value, sizeof value);
}

// The counterpart of PutWord. It also reads parameter 5, which is the host's pointer and may have
// any alignment.
int32_t WordAt(const void *block, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t *>(block) + offset, sizeof value);
    return value;
}

// The device record's vendor session and login handle, for the raw commands.
struct VendorLink {
    ISocketInterFace *session = nullptr;
    int32_t loginHandle = 0;
};

// Fills `out` with a copy of the record, so callers work on a snapshot and hold no data center
// lock afterwards. A data center that does not exist yet gives the same false as an unknown
// device.
bool FindRecord(int32_t deviceId, DeviceInfo *out) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->CopyDevice(deviceId, out);
}

// Succeeds only when both the record and a session for its vendor exist. Callers must test the
// return value and not the handle, because a known device without a vendor session still gets its
// loginHandle filled in before the false.
bool FindVendor(int32_t deviceId, VendorLink *link) {
    DeviceInfo record{};
    if (!FindRecord(deviceId, &record)) return false;
    link->session = GetSocketInterFace(0, record.Vendor);
    link->loginHandle = record.LoginHandle;
    return link->session != nullptr;
}

// What a read's operation gets from the request.
struct GetRequest {
    Session *session;
    int32_t deviceId;
    int32_t channel;
    int32_t length;  // parameter 2: the host buffer's size, or the stream of 52 and 53
    int32_t extra;   // parameter 3
    uint8_t *host;   // parameter 4
    const uint8_t *param5;
};

// What a write's operation gets from the request. The length matters only to the raw commands 93
// and 340, which send that many bytes; the other rows use the sizes in their table row.
struct SetRequest {
    Session *session;
    int32_t deviceId;
    int32_t channel;
    int32_t length;
    const uint8_t *host;
};

// ---- Reads ------------------------------------------------------------------------------------------

enum class ToHost : uint8_t {
    Length,    // the first min(length, block) bytes of the work block
    Fixed,     // the whole work block
    Straight,  // the operation writes into the host's buffer
    Nothing,   // the value travels in the notification (52, 53)
};

enum class GetNotice : uint8_t {
    Result,             // 16 with the result
    ResultThenStreams,  // 16, then 18 for stream 0 and 18 for stream 1 (41)
    Value,              // 25 with the value block (52)
    ValueThenResult,    // 25, then 16 (53)
    ResultExtraLength,  // 16 reporting parameter 3 as the length (65)
};

// An operation of its own: reads into `block` (the work block, or the host's buffer for straight
// rows) of `size` bytes.
using GetOperation = int32_t (*)(const GetRequest &rq, uint8_t *block, size_t size);

// One read type. Exactly one of deviceFn, channelFn and operation is set, which the helpers Dev,
// Chan, Net and Op ensure. The size serves three ends: the work block, the size passed to the
// call, and the need reported by GetConfigBufferNeed. It is 0 for types 9 and 65, whose operations
// find their length themselves.
struct GetRow {
    int32_t type;
    Session::DeviceGet deviceFn;
    Session::ChannelGet channelFn;
    int32_t subCode;  // for channelFn: a sub-code, or kByChannel
    GetOperation operation;
    uint32_t size;
    ToHost toHost;
    GetNotice notice;
    bool needsParam5;  // without parameter 5 the request is refused like one without a buffer
};

constexpr GetRow Dev(int32_t type, Session::DeviceGet fn, uint32_t size, ToHost to) {
    return GetRow{type, fn, nullptr, 0, nullptr, size, to, GetNotice::Result, false};
}
constexpr GetRow Chan(int32_t type, Session::ChannelGet fn, uint32_t size, ToHost to) {
    return GetRow{type, nullptr, fn, kByChannel, nullptr, size, to, GetNotice::Result, false};
}
// All net services share one library function and differ in the sub-code. The request's channel is
// not passed to the call; it only comes back in the notification.
constexpr GetRow Net(int32_t type, int32_t subCode, uint32_t size, ToHost to) {
    return GetRow{type, nullptr, TesselApi_GetNetServiceConfigInfo, subCode, nullptr, size, to, GetNotice::Result,
                  false};
}
constexpr GetRow Op(int32_t type, GetOperation op, uint32_t size, ToHost to, GetNotice notice = GetNotice::Result,
                    bool needsParam5 = false) {
    return GetRow{type, nullptr, nullptr, 0, op, size, to, notice, needsParam5};
}

// Net services 1001 (324 bytes) and 2 (1680 bytes behind it). The first failure is the result.
int32_t ReadNetworkPair(const GetRequest &rq, uint8_t *block, size_t) {
    // The second read is made even when the first fails, so the host still gets the part that
    // could be read. The two parts fill 324 + 1680 = 2004 bytes of the row's 2048; the last 44
    // stay zero from the work block.
    const int32_t first = rq.session->Get(TesselApi_GetNetServiceConfigInfo, block, 324, 1001);
    const int32_t second = rq.session->Get(TesselApi_GetNetServiceConfigInfo, block + 324, 1680, 2);
    // Only a negative first result wins. With first = -5 and second = 3 the result is -5; with
    // first = 1 and second = -2 it is -2; when both succeed it is the second's value.
    return first < 0 ? first : second;
}

// Raw command 266 straight into the host's buffer: 1 when the device answered, else 0.
int32_t ReadCommand266(const GetRequest &rq, uint8_t *host, size_t) {
    VendorLink vendor;
    if (!FindVendor(rq.deviceId, &vendor)) return 0;
    int32_t bytes = 0;
    // A negative length is passed as 0, so the session is never told of a buffer with a negative
    // size. The byte count it hands back is not used: the host learns only whether there was an
    // answer.
    const int32_t answer = vendor.session->GetDevConfig(vendor.loginHandle, rq.deviceId, 266, -1, host,
                                                        std::max(rq.length, 0), &bytes, false);
    return answer > 0 ? 1 : 0;
}

// Raw command 340 (2 bytes) straight into the host's buffer: the vendor session's result.
int32_t ReadCommand340(const GetRequest &rq, uint8_t *host, size_t size) {
    VendorLink vendor;
    if (!FindVendor(rq.deviceId, &vendor)) return 0;
    int32_t bytes = 0;
    return vendor.session->GetDevConfig(vendor.loginHandle, rq.deviceId, 340, -1, host, static_cast<int32_t>(size),
                                        &bytes, false);
}

int32_t ReadCommand188(const GetRequest &rq, uint8_t *block, size_t) { return rq.session->ReadCommand188(block); }

// The general configuration first (the library's view of the device), then the main structure.
int32_t ReadEncode(const GetRequest &rq, uint8_t *block, size_t size) {
    uint8_t general[TESSEL_SIZE_GENERAL_CONFIG] = {};
    // The general block is scratch space: neither its bytes nor its result reach the host. Only
    // the effect of the call inside the library counts, and for that it must come before the main
    // read.
    rq.session->Get(TesselApi_GetGeneralConfigInfo, general, sizeof general);
    return rq.session->Get(TesselApi_GetEncodeConfigInfo, block, size, rq.channel);
}

int32_t ReadDisplay(const GetRequest &rq, uint8_t *block, size_t size) {
    // Here the general configuration is read after the main structure, the reverse of ReadEncode.
    // The display result is kept in a variable first, so the later call has no influence on what
    // is reported.
    const int32_t result = rq.session->Get(TesselApi_GetDisplayConfigInfo, block, size);
    uint8_t general[TESSEL_SIZE_GENERAL_CONFIG] = {};
    rq.session->Get(TesselApi_GetGeneralConfigInfo, general, sizeof general);
    return result;
}

int32_t ReadDigitalChannels(const GetRequest &rq, uint8_t *host, size_t size) {
    uint8_t general[TESSEL_SIZE_GENERAL_CONFIG] = {};
    rq.session->Get(TesselApi_GetGeneralConfigInfo, general, sizeof general);
    return rq.session->Get(TesselApi_GetDigChannelInfo, host, size);
}

// Type 50 reads one alarm input (index parameter 3); -1 asks for none.
int32_t ReadAlarmIn(const GetRequest &rq, uint8_t *block, size_t size) {
    // No call is made, and 0 reports success. The work block is still all zero at this point, so
    // HandleGetConfig copies zeros to the host, up to the length it asked for.
    if (rq.extra == -1) return 0;
    return rq.session->GetAlarmIn(block, size, rq.channel, rq.extra);
}

// Stream values of the host's encode structure. A null parameter 5 counts as a flag word of 0.
int32_t ReadStreamValue(const GetRequest &rq, uint8_t *value, size_t) {
    // The extra profile needs two things: the flag word 1 in parameter 5 and stream 1 in the
    // length field. With the flag set and stream 0, the block goes into the call with its flag
    // word still 0.
    const bool extraProfile = rq.param5 != nullptr && WordAt(rq.param5, kValueFlagOffset) == 1;
    if (extraProfile && rq.length == 1) PutWord(value, kValueFlagOffset, 1);
    const int32_t result = rq.session->GetCodeStreamValue(rq.host, rq.channel, rq.length, value);
    // Set after the call, so that the call cannot overwrite it, and set whatever the result was.
    // The word says that the call has been made, not that it succeeded; the result travels
    // separately in the notification.
    PutWord(value, kValueReadyOffset, 1);
    return result;
}

int32_t ReadFrameChange(const GetRequest &rq, uint8_t *value, size_t) {
    // Uses parameter 5 without a null test. This rests on needsParam5 in the row of type 53, which
    // makes HandleGetConfig refuse the request before it gets here.
    const int32_t result = rq.session->FrameChange(rq.host, rq.channel, rq.param5, rq.length, value);
    PutWord(value, kValueReadyOffset, 1);
    return result;
}

// Type 65: the local list with protocol -1, else the list of that search protocol.
int32_t ReadDeviceList(const GetRequest &rq, uint8_t *host, size_t) {
    // The two lists have different structure sizes, so the row carries 0 and the size is chosen
    // here. GetConfigBufferNeed makes the same choice on parameter 3; the two must change
    // together, or the reported need no longer matches what the library writes.
    if (rq.extra == -1) {
        return rq.session->Get(TesselApi_SearchLocalDeviceList, host, TESSEL_SIZE_LOCAL_DEVICE_LIST, -1);
    }
    return rq.session->Get(TesselApi_SearchDeviceList, host, TESSEL_SIZE_DEVICE_LIST, rq.extra);
}

// Auto maintenance, with the upgrade settings behind it; the result is the upgrade read's.
int32_t ReadMaintenance(const GetRequest &rq, uint8_t *host, size_t) {
    rq.session->Get(TesselApi_GetAutoMaintainConfigInfo, host, TESSEL_SIZE_AUTO_MAINTAIN);
    return rq.session->Get(TesselApi_GetUpgradeConfigInfo, host + TESSEL_SIZE_AUTO_MAINTAIN,
                           TESSEL_SIZE_UPGRADE_CONFIG);
}

int32_t ReadMotionChecked(const GetRequest &rq, uint8_t *block, size_t) {
    return rq.session->GetMotionAlarmChecked(rq.channel, block);
}

int32_t ReadVideoVolume(const GetRequest &rq, uint8_t *block, size_t) {
    // The cast relies on row 501 being a Length row: `block` is then the zeroed, aligned work
    // block of sizeof(VideoVolumeBlock) bytes. As a Straight row it would be the host's pointer,
    // with whatever alignment that has.
    return rq.session->GetVideoVolume(reinterpret_cast<VideoVolumeBlock *>(block));
}

constexpr ToHost L = ToHost::Length;
constexpr ToHost F = ToHost::Fixed;
constexpr ToHost S = ToHost::Straight;

// FindGetRow takes the first match, so a type must appear once. Two types may share a library call
// and differ in delivery: 2 and 12 make the same read, but 2 copies at most the host's length
// while 12 writes straight into its buffer. Types 41 and 43 share ReadEncode, yet 41 copies the
// whole structure, because its stream notifications are then worked out from the host's buffer.
const GetRow kGetRows[] = {
    Dev(0, TesselApi_GetSystemFunction, 202, L),
    Dev(1, TesselApi_GetSystemVirsionInfo, 1076, L),
    Dev(2, TesselApi_GetNetCommonConfigInfo, 3024, L),
    Net(3, 22, 264, S),
    Net(4, 25, 84, S),
    Net(5, 3, 716, L),
    Net(7, 12, 472, L),
    Op(8, ReadNetworkPair, 2048, L),
    Op(9, ReadCommand266, 0, S),
    Net(11, 6, 212, L),
    Dev(12, TesselApi_GetNetCommonConfigInfo, TESSEL_SIZE_NET_COMMON, S),
    Net(13, 0, 516, L),
    Net(16, 5, 216, L),
    Net(17, 8, 1720, L),
    Net(18, 9, 464, L),
    Net(19, 10, 208, L),
    Net(20, 11, 16, L),
    Net(21, 13, 452, L),
    Dev(22, TesselApi_SearchWifiDevices, 4484, F),
    Net(23, 14, 1380, L),
    Net(24, 29, 232, F),
    Net(26, 20, 56, F),
    Net(27, 21, 140, F),
    Net(28, 32, 228, F),
    Net(29, 24, 140, F),
    Net(30, -1004, 2104, F),
    Net(31, 23, 144, F),
    Net(32, 28, 9064, F),
    Net(33, 26, 212, F),
    Net(34, 45, 168, F),
    Net(35, 35, 392, F),
    Dev(36, TesselApi_GetDiskInfo, 5224, L),
    Chan(37, TesselApi_GetRecordConfigInfo, 1372, L),
    Chan(38, TesselApi_GetSnapshotConfigInfo, 1356, L),
    Dev(39, TesselApi_GetGeneralConfigInfo, 8812, L),
    Dev(40, TesselApi_GetDefaultSetInfo, 14, L),
    Op(41, ReadEncode, TESSEL_SIZE_ENCODE_CONFIG, F, GetNotice::ResultThenStreams),
    Op(42, ReadDisplay, TESSEL_SIZE_DISPLAY_CONFIG, L),
    Op(43, ReadEncode, TESSEL_SIZE_ENCODE_CONFIG, L),
    Dev(44, TesselApi_GetPTZConfigInfo, 17172, L),
    Chan(45, TesselApi_GetCameraParamInfo, 90872, L),
    Dev(46, TesselApi_GetAbnormalAlarmConfigInfo, TESSEL_SIZE_ABNORMAL_ALARM, S),
    Chan(47, TesselApi_GetMotionAlarmConfigInfo, 88220, L),
    Chan(48, TesselApi_GetShelterAlarmConfigInfo, 2584, L),
    Chan(49, TesselApi_GetVideoLossAlarmConfigInfo, 2580, L),
    Op(50, ReadAlarmIn, 166692, L),
    Dev(51, TesselApi_GetAlarmOutConfigInfo, 528, L),
    Op(52, ReadStreamValue, kValueBlockSize, ToHost::Nothing, GetNotice::Value),
    Op(53, ReadFrameChange, kValueBlockSize, ToHost::Nothing, GetNotice::ValueThenResult, true),
    Dev(54, TesselApi_GetUserManagerConfigInfo, 721972, L),
    Dev(62, TesselApi_GetUserManagerConfigInfo, 721972, L),
    Op(63, ReadDigitalChannels, TESSEL_SIZE_DIG_CHANNEL, S),
    Dev(64, TesselApi_GetDigRemoteChannelInfo, TESSEL_SIZE_DIG_REMOTE_CHANNEL, S),
    Op(65, ReadDeviceList, 0, S, GetNotice::ResultExtraLength),
    Dev(67, TesselApi_GetUartConfigInfo, 3308, L),
    Op(68, ReadMaintenance, TESSEL_SIZE_AUTO_MAINTAIN + TESSEL_SIZE_UPGRADE_CONFIG, S),
    Dev(69, TesselApi_GetExportConfigInfo, TESSEL_SIZE_EXPORT_CONFIG, S),
    Dev(70, TesselApi_GetDecorderChannelState, TESSEL_SIZE_DECODER_STATE, S),
    Dev(71, TesselApi_GetChannelModeConfigInfo, TESSEL_SIZE_CHANNEL_MODE, S),
    Chan(72, TesselApi_GetPlateCheckAlarmConfigInfo, TESSEL_SIZE_PLATE_CHECK, S),
    Chan(73, TesselApi_GetBlurCheckAlarmConfigInfo, TESSEL_SIZE_BLUR_CHECK, S),
    Chan(74, TesselApi_GetFaceCheckAlarmConfigInfo, TESSEL_SIZE_FACE_CHECK, S),
    Dev(75, TesselApi_GetUserManagerSafeQuestion, 4016, L),
    Chan(76, TesselApi_GetVideoAnalyseAlarmConfigInfo, 14176, L),
    Op(188, ReadCommand188, 84, L),
    Chan(252, TesselApi_GetSnapScheduleConfigInfo, 591112, L),
    Op(340, ReadCommand340, 2, S),
    Op(500, ReadMotionChecked, TESSEL_SIZE_MOTION_ALARM, L),
    Op(501, ReadVideoVolume, sizeof(VideoVolumeBlock), L),
};

// A plain search by type; the types have gaps, so the number cannot serve as an index. Null means
// that there is no such read, which HandleGetConfig answers with result 0 and GetConfigBufferNeed
// with a default need.
const GetRow *FindGetRow(int32_t type) {
    for (const GetRow &row : kGetRows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// Makes the row's one call and returns its result unchanged. `block` must hold row.size bytes; for
// a straight row it is the host's buffer. An operation gets the whole request, while the plain
// library calls see only the session and at most one number.
int32_t RunGetRow(const GetRow &row, const GetRequest &rq, uint8_t *block) {
    if (row.operation != nullptr) return row.operation(rq, block, row.size);
    if (row.deviceFn != nullptr) return rq.session->Get(row.deviceFn, block, row.size);
    // Sub-code 0 is a real value here. Type 13 passes 0 to the net service call, type 5 passes 3,
    // and type 37, marked kByChannel, passes the request's channel.
    const int32_t arg = row.subCode == kByChannel ? rq.channel : row.subCode;
    return rq.session->Get(row.channelFn, block, row.size, arg);
}

// ---- Writes -----------------------------------------------------------------------------------------

using SetOperation = int32_t (*)(const SetRequest &rq, const uint8_t *block, size_t size);

// One write type. The work block receives `size` bytes from hostOffset of the host's buffer, and
// the save reads it from saveOffset. Type 12 copies the 412 bytes from 2608 to 3020 and saves from
// their start. Type 8 copies 2048 bytes from 0 and saves from byte 324, which skips the first part
// that ReadNetworkPair delivers.
struct SetRow {
    int32_t type;
    Session::DeviceSave deviceFn;
    Session::ChannelSave channelFn;
    int32_t subCode;  // for channelFn: a sub-code, or kByChannel
    SetOperation operation;
    uint32_t size;        // the work block; 0: the operation takes the host's buffer as it is
    uint32_t hostOffset;  // where the work block's bytes start in the host's buffer
    uint32_t saveOffset;  // where the saved structure starts in the work block
    uint32_t straight;    // without a work block: the bytes of the host's buffer the call reads
                          // (0 for the raw commands, which send `length` bytes)
};

// The save call is given no size, so `size` must cover all that the library reads from the
// structure; too small a number would let it read past the copied bytes.
constexpr SetRow SaveDev(int32_t type, Session::DeviceSave fn, uint32_t size) {
    return SetRow{type, fn, nullptr, 0, nullptr, size, 0, 0, 0};
}
constexpr SetRow SaveChan(int32_t type, Session::ChannelSave fn, uint32_t size) {
    return SetRow{type, nullptr, fn, kByChannel, nullptr, size, 0, 0, 0};
}
constexpr SetRow SaveNet(int32_t type, int32_t subCode, uint32_t size, uint32_t hostOffset = 0,
                         uint32_t saveOffset = 0) {
    return SetRow{type, nullptr, TesselApi_SaveNetServiceConfigInfo, subCode, nullptr, size, hostOffset, saveOffset, 0};
}
constexpr SetRow SaveOp(int32_t type, SetOperation op, uint32_t size) {
    return SetRow{type, nullptr, nullptr, 0, op, size, 0, 0, 0};
}
// Rows that hand the library (or the device) the host's buffer itself.
constexpr SetRow SaveDevStraight(int32_t type, Session::DeviceSave fn, uint32_t reads) {
    return SetRow{type, fn, nullptr, 0, nullptr, 0, 0, 0, reads};
}
constexpr SetRow SaveChanStraight(int32_t type, Session::ChannelSave fn, uint32_t reads) {
    return SetRow{type, nullptr, fn, kByChannel, nullptr, 0, 0, 0, reads};
}
constexpr SetRow SaveOpStraight(int32_t type, SetOperation op, uint32_t reads) {
    return SetRow{type, nullptr, nullptr, 0, op, 0, 0, 0, reads};
}

// Type 10 sends the network block at this offset of the host's buffer.
constexpr uint32_t kNetworkRawOffset = 324;
constexpr uint32_t kNetworkRawSize = 1680;

// Raw command 229: the 1680 network bytes at offset 324 of the host's buffer, the device's own
// answer. The device then restarts its network: the module waits, but only after a call was made.
int32_t WriteNetworkRaw(const SetRequest &rq, const uint8_t *host, size_t) {
    VendorLink vendor;
    if (!FindVendor(rq.deviceId, &vendor)) return TAVRO_NOT_SUPPORTED;
    const int32_t result = vendor.session->SetDevConfig(vendor.loginHandle, rq.deviceId, 229, -1,
                                                        host + kNetworkRawOffset, kNetworkRawSize, true);
    // The wait ends before the result is returned, so HandleSetConfig posts its notification and
    // its reply only 3 or 8 seconds after the device answered. The module thread handles nothing
    // else in that time.
    tavro_configure::SettleAfterNetworkWrite(result);
    return result;
}

// Raw commands 93 and 340: the host's buffer of parameter 2 bytes to the request's channel.
int32_t WriteRaw(int32_t command, const SetRequest &rq, const uint8_t *host) {
    // Without a record or vendor session nothing is sent, and the host sees the same result as for
    // a type that has no row at all.
    VendorLink vendor;
    if (!FindVendor(rq.deviceId, &vendor)) return TAVRO_NOT_SUPPORTED;
    return vendor.session->SetDevConfig(vendor.loginHandle, rq.deviceId, command, rq.channel, host, rq.length, false);
}
int32_t WriteCommand93(const SetRequest &rq, const uint8_t *host, size_t) { return WriteRaw(93, rq, host); }
int32_t WriteCommand340(const SetRequest &rq, const uint8_t *host, size_t) { return WriteRaw(340, rq, host); }

int32_t WriteCommand188(const SetRequest &rq, const uint8_t *block, size_t) {
    return rq.session->WriteCommand188(block);
}
int32_t WriteAlarmIn(const SetRequest &rq, const uint8_t *block, size_t) {
    return rq.session->SaveAlarmIn(block, rq.channel, 0);
}
int32_t DeleteUser(const SetRequest &rq, const uint8_t *block, size_t) {
    // The block has the size of type 55, the structure for adding a user, but only the text at its
    // very start is passed on. DeleteGroup does the same with the block size of type 56.
    return rq.session->DeleteUser(reinterpret_cast<const char *>(block));
}
int32_t DeleteGroup(const SetRequest &rq, const uint8_t *block, size_t) {
    return rq.session->DeleteGroup(reinterpret_cast<const char *>(block));
}
int32_t ToggleAlarmOutput(const SetRequest &rq, const uint8_t *block, size_t) {
    return rq.session->ToggleAlarmOutput(block);
}
int32_t WriteVideoVolume(const SetRequest &rq, const uint8_t *block, size_t) {
    return rq.session->SetVideoVolume(reinterpret_cast<const VideoVolumeBlock *>(block));
}

// The sizes here steer both the copy in HandleSetConfig and the need from SetConfigBufferNeed, so
// one edit keeps the two in step. The table is not a mirror of the reads: types 55 to 61 exist
// only as writes, and types 0, 1 and 22 only as reads. Types 41 and 43 save in the same way,
// although their reads differ.
const SetRow kSetRows[] = {
    SaveDev(2, TesselApi_SaveNetCommonConfigInfo, 3024),
    SaveNet(3, 22, 264),
    SaveNet(4, 25, 84),
    SaveNet(5, 3, 716),
    SaveNet(6, 1006, 716),
    SaveNet(7, 12, 472),
    SaveNet(8, 2, 2048, 0, 324),
    SaveOpStraight(10, WriteNetworkRaw, kNetworkRawOffset + kNetworkRawSize),
    SaveNet(11, 6, 212),
    SaveNet(12, 19, 412, 2608),
    SaveNet(13, 0, 516),
    SaveNet(16, 5, 216),
    SaveNet(17, 8, 1720),
    SaveNet(18, 9, 464),
    SaveNet(19, 10, 208),
    SaveNet(20, 11, 16),
    SaveNet(21, 13, 452),
    SaveNet(23, 14, 1380),
    SaveNet(24, 29, 232),
    SaveNet(25, 1005, 4),
    SaveNet(26, 20, 56),
    SaveNet(27, 21, 140),
    SaveNet(28, 32, 228),
    SaveNet(29, 24, 140),
    SaveNet(30, -1004, 2104),
    SaveNet(31, 23, 144),
    SaveNet(32, 28, 9064),
    SaveNet(33, 26, 212),
    SaveNet(34, 45, 168),
    SaveNet(35, 35, 392),
    SaveDev(36, TesselApi_SetDiskCtlInfo, 5224),
    SaveChan(37, TesselApi_SaveRecordConfigInfo, 1372),
    SaveChan(38, TesselApi_SaveSnapshotConfigInfo, 1356),
    SaveDev(39, TesselApi_SaveGeneralConfigInfo, 8812),
    SaveDev(40, TesselApi_ResumeDefault, 14),
    SaveDev(41, TesselApi_SaveEncodeConfigInfo, TESSEL_SIZE_ENCODE_CONFIG),
    SaveDev(42, TesselApi_SaveDisplayConfigInfo, TESSEL_SIZE_DISPLAY_CONFIG),
    SaveDev(43, TesselApi_SaveEncodeConfigInfo, TESSEL_SIZE_ENCODE_CONFIG),
    SaveDev(44, TesselApi_SavePTZConfigInfo, 17172),
    SaveChan(45, TesselApi_SaveCameraParamInfo, 90872),
    SaveDev(46, TesselApi_SaveAbnormalAlarmConfigInfo, 12848),
    SaveChan(47, TesselApi_SaveMotionAlarmConfigInfo, 88220),
    SaveChan(48, TesselApi_SaveShelterAlarmConfigInfo, 2584),
    SaveChan(49, TesselApi_SaveVideoLossAlarmConfigInfo, 2580),
    SaveOp(50, WriteAlarmIn, 166692),
    SaveDev(51, TesselApi_SaveAlarmOutConfigInfo, 528),
    SaveDev(55, TesselApi_AddUserInfo, 6536),
    SaveDev(56, TesselApi_AddGroupInfo, 6468),
    SaveDev(57, TesselApi_ModifyUserInfo, 6568),
    SaveDev(58, TesselApi_ModifyGroupInfo, 6500),
    SaveDev(59, TesselApi_ModifyPassword, 96),
    SaveOp(60, DeleteUser, 6536),
    SaveOp(61, DeleteGroup, 6468),
    SaveDevStraight(63, TesselApi_SaveDigChannelInfo, TESSEL_SIZE_DIG_CHANNEL),
    SaveDevStraight(66, TesselApi_ModifyDeviceCommNetInfo, TESSEL_SIZE_DEVICE_COMM_NET),
    SaveDev(67, TesselApi_SaveUartConfigInfo, 3308),
    SaveDev(68, TesselApi_SaveAutoMaintainConfigInfo, 3084),
    SaveDevStraight(69, TesselApi_SaveImportConfigInfo, TESSEL_SIZE_EXPORT_CONFIG),
    SaveDevStraight(71, TesselApi_SaveChannelModeConfigInfo, TESSEL_SIZE_CHANNEL_MODE),
    SaveChanStraight(72, TesselApi_SavePlateCheckAlarmConfigInfo, TESSEL_SIZE_PLATE_CHECK),
    SaveChanStraight(73, TesselApi_SaveBlurCheckAlarmConfigInfo, TESSEL_SIZE_BLUR_CHECK),
    SaveChanStraight(74, TesselApi_SaveFaceCheckAlarmConfigInfo, TESSEL_SIZE_FACE_CHECK),
    SaveDev(75, TesselApi_SaveUserManagerSafeQuestion, 4016),
    SaveChan(76, TesselApi_SaveVideoAnalyseAlarmConfigInfo, 14176),
    SaveOpStraight(93, WriteCommand93, 0),
    SaveOp(188, WriteCommand188, 84),
    SaveChan(252, TesselApi_SaveSnapScheduleConfigInfo, 591112),
    SaveOpStraight(340, WriteCommand340, 0),
    SaveOp(343, ToggleAlarmOutput, 528),
    SaveOp(501, WriteVideoVolume, sizeof(VideoVolumeBlock)),
};

const SetRow *FindSetRow(int32_t type) {
    for (const SetRow &row : kSetRows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// For rows of size 0 `block` is the host's own buffer, otherwise the work block. An operation gets
// its start, since saveOffset applies to the library calls only; a new row that combines an
// operation with saveOffset would have the offset ignored.
int32_t RunSetRow(const SetRow &row, const SetRequest &rq, const uint8_t *block) {
    if (row.operation != nullptr) return row.operation(rq, block, row.size);
    const uint8_t *structure = block + row.saveOffset;
    if (row.deviceFn != nullptr) return rq.session->Save(row.deviceFn, structure);
    const int32_t arg = row.subCode == kByChannel ? rq.channel : row.subCode;
    return rq.session->Save(row.channelFn, structure, arg);
}

}  // namespace

namespace tavro_configure {

// Tells how many host bytes a read touches regardless of the length in the request. Length rows
// give the default, since their copy is already limited by that length. Type 22, a Fixed row,
// reports 4484 even when the request names 100, because HandleGetConfig copies the whole block.
HostBufferNeed GetConfigBufferNeed(int32_t type, int32_t extra) {
    const GetRow *row = FindGetRow(type);
    if (row == nullptr) return {};
    // Must come before the switch: type 53 is the one row with this flag, and as a Nothing row it
    // would otherwise get the default need.
    if (row->needsParam5) return HostBufferNeed{false, 0};
    switch (row->toHost) {
        case ToHost::Length: return {};
        case ToHost::Fixed: return HostBufferNeed{true, static_cast<int32_t>(row->size)};
        case ToHost::Straight:
            // The device list's size depends on the list asked for (parameter 3).
            if (row->operation == ReadDeviceList) {
                return HostBufferNeed{true, extra == -1 ? TESSEL_SIZE_LOCAL_DEVICE_LIST : TESSEL_SIZE_DEVICE_LIST};
            }
            return HostBufferNeed{true, static_cast<int32_t>(row->size)};
        case ToHost::Nothing: return {};  // the length is the stream number (52)
    }
    return {};
}

// Gives the end of the last host byte a write reads. Type 12 needs 2608 + 412 = 3020 although it
// copies only 412 bytes, and type 10 needs 324 + 1680 = 2004. Types 93 and 340 report 0, because
// they send as many bytes as the request's length says.
HostBufferNeed SetConfigBufferNeed(int32_t type) {
    const SetRow *row = FindSetRow(type);
    if (row == nullptr) return {};
    if (row->size == 0) return HostBufferNeed{true, static_cast<int32_t>(row->straight)};
    return HostBufferNeed{true, static_cast<int32_t>(row->hostOffset + row->size)};
}

// Type 12 counts for reads and writes, type 13 for writes only: (true, 13) is true and (false, 13)
// is false.
bool ByFunctionUsesBuffer(bool write, int32_t functionType) {
    constexpr int32_t kPlateCheck = 12;
    constexpr int32_t kCommand235 = 13;
    return functionType == kPlateCheck || (write && functionType == kCommand235);
}

}  // namespace tavro_configure

// Replies only for result 0. A nonzero result, positive or negative, goes back to the caller
// without a reply being sent from here.
int32_t CConfigureMdl::Finish(const ModuleMsg &msg, int32_t result) {
    if (result != 0) return result;
    Reply(msg, 0);
    return 0;
}

// The notification carries the host's own buffer pointer, so the buffer must be filled before this
// is called. The length is a separate argument because type 65 reports parameter 3 in its place.
void CConfigureMdl::NotifyGetResult(const bus::GetConfigRequest &request, int32_t length, int32_t result) {
    bus::GetConfigResultNotice n;
    n.deviceId = request.deviceId;
    n.channel = request.channel;
    n.type = request.type;
    n.length = length;
    n.result = result;
    n.buffer = request.buffer;
    LogicMessage m = n.Make();
    PostToApp(m);
}

// Takes the message by value, so the caller's message stays unchanged. The block is copied into
// the message itself, which is why callers may pass a block on their own stack. `value` must hold
// kValueBlockSize bytes.
void CConfigureMdl::PostValueBlock(LogicMessage m, const void *value) {
    std::memcpy(m.text2, value, kValueBlockSize);
    PostToApp(m);
}

// Runs in a fixed order: find the row, read, copy to the host, notify, reply. The copy must come
// before the notification, as the host may look at its buffer as soon as that arrives.
int32_t CConfigureMdl::HandleGetConfig(ModuleMsg *msg) {
    const bus::GetConfigRequest get = bus::GetConfigRequest::From(msg->msg);
    const int32_t type = get.type;
    auto *host = static_cast<uint8_t *>(get.buffer);
    const auto *param5 = static_cast<const uint8_t *>(get.second);
    const GetRow *row = FindGetRow(type);
    // The row is looked up before this test because only the row knows whether parameter 5 is
    // needed. A refused request ends here, before a session is fetched, with no notification and
    // no reply from this method.
    if (host == nullptr || (row != nullptr && row->needsParam5 && param5 == nullptr)) return TAVRO_FAILED;

    const int32_t deviceId = get.deviceId;
    GetRequest rq{GetConfigSession("", deviceId, -1, -1), deviceId, get.channel, get.length, get.extra, host, param5};
    // An unknown type counts as done: the host gets result 0 and its buffer is left untouched.
    // HandleSetConfig treats the same case differently and reports TAVRO_NOT_SUPPORTED.
    if (row == nullptr) {
        NotifyGetResult(get, rq.length, 0);
        Reply(*msg, 0);
        return 0;
    }

    const bool straight = row->toHost == ToHost::Straight;
    WorkBlock work(straight ? 0 : row->size);
    uint8_t *target = straight ? host : work.Data();
    const int32_t result = RunGetRow(*row, rq, target);
    if (row->toHost == ToHost::Length) {
        // Limits the copy on both sides. For type 40 with its 14 bytes, length 8 copies 8, length
        // 100 copies 14 and length -1 copies none; without the max, a negative length would turn
        // into a huge size_t. The copy does not depend on the result, so after a failed read the
        // host's old bytes are replaced too.
        const size_t n = std::min<size_t>(static_cast<size_t>(std::max(rq.length, 0)), row->size);
        std::memcpy(host, target, n);
    } else if (row->toHost == ToHost::Fixed) {
        std::memcpy(host, target, row->size);
    }

    // The bit-rate value names its stream by the request's length word.
    const LogicMessage bitRate = bus::BitRateResultNotice{{}, deviceId, get.channel, rq.length, result}.Make();
    switch (row->notice) {
        case GetNotice::Result: NotifyGetResult(get, rq.length, result); break;
        case GetNotice::ResultExtraLength: NotifyGetResult(get, rq.extra, result); break;
        case GetNotice::ResultThenStreams:
            NotifyGetResult(get, rq.length, result);
            // Each stream gets a fresh zeroed block, so nothing from stream 0 leaks into stream 1.
            // The values are computed from the host's buffer, which by now holds the encode
            // structure just copied there; this step therefore cannot move ahead of the copy.
            for (int32_t stream = 0; stream < 2; ++stream) {
                alignas(16) uint8_t value[kValueBlockSize] = {};
                PutWord(value, kValueFlagOffset, 1);
                rq.session->GetCodeStreamValue(host, rq.channel, stream, value);
                PostValueBlock(bus::StreamConfigResultNotice{{}, deviceId, get.channel, type, stream}.Make(), value);
            }
            break;
        case GetNotice::Value: PostValueBlock(bitRate, target); break;
        case GetNotice::ValueThenResult:
            PostValueBlock(bitRate, target);
            NotifyGetResult(get, rq.length, result);
            break;
    }
    // The reply only says that the request was handled. A failed read also replies 0, and its
    // result is found in the notification.
    Reply(*msg, 0);
    return 0;
}

// A write reports its outcome in the notification alone, with a reply of 0 in each case but a null
// buffer. That case returns early with neither.
int32_t CConfigureMdl::HandleSetConfig(ModuleMsg *msg) {
    const bus::SetConfigRequest set = bus::SetConfigRequest::From(msg->msg);
    const auto *host = static_cast<const uint8_t *>(set.buffer);
    if (host == nullptr) return TAVRO_FAILED;

    const int32_t deviceId = set.deviceId;
    const SetRequest rq{GetConfigSession("", deviceId, -1, -1), deviceId, set.channel, set.length, host};
    // Stays in place when no row matches, so a type that cannot be written still gets a
    // notification, with this result.
    int32_t result = TAVRO_NOT_SUPPORTED;
    if (const SetRow *row = FindSetRow(set.type)) {
        if (row->size == 0) {
            result = RunSetRow(*row, rq, host);
        } else {
            WorkBlock work(row->size);
            // Copies row->size bytes whatever length the request gives. The host's buffer must
            // hold hostOffset + size bytes, the number SetConfigBufferNeed reports.
            std::memcpy(work.Data(), host + row->hostOffset, row->size);
            result = RunSetRow(*row, rq, work.Data());
        }
    }

    LogicMessage n =
        bus::ConfigResultNotice{{}, deviceId, set.channel, set.type, result}.Make(LOT_Notify_SetConfigResult);
    PostToApp(n);
    Reply(*msg, 0);
    return 0;
}

// Requests 267 and 268: a read into the host's buffer, whose result travels in notification
// `code` with the buffer. A null buffer answers 0; without a session or a record the notification
// carries -1. `read` makes the device's read and gives its result, or nothing when the device's
// family has no such read (no notification). The reply carries the read's result when
// `replyWithResult`, else 0.
int32_t CConfigureMdl::ReadIntoHostBuffer(ModuleMsg *msg, int32_t code, bool replyWithResult,
                                          const HostBufferRead &read) {
    const bus::BufferRequest request = bus::BufferRequest::From(msg->msg);
    void *host = request.buffer;
    if (host == nullptr) return Finish(*msg, 0);
    const int32_t deviceId = request.deviceId;
    CDeviceConfigSession *session = GetConfigSession("", deviceId, -1, -1);
    bus::BufferResultNotice notice{{}, deviceId, TAVRO_FAILED, host};
    DeviceInfo record{};
    if (session == nullptr || !FindRecord(deviceId, &record)) {
        LogicMessage n = notice.Make(code);
        PostToApp(n);
        // Both failures send the same notification but end differently: a missing session returns
        // TAVRO_FAILED with no reply, while a missing record replies 0.
        return Finish(*msg, session == nullptr ? TAVRO_FAILED : 0);
    }
    int32_t result = 0;
    // False from `read` means that the device's family has no such read, not that the read failed.
    // A failure must be returned as true with the error in `result`, or the host would hear
    // nothing of it.
    if (!read(session, record, host, &result)) return Finish(*msg, 0);
    notice.result = result;
    LogicMessage n = notice.Make(code);
    PostToApp(n);
    // With replyWithResult a nonzero result is returned through Finish without a reply. Otherwise
    // the request replies 0 and the result is seen only in the notification.
    return Finish(*msg, replyWithResult ? result : 0);
}

int32_t CConfigureMdl::HandleGetChannelName(ModuleMsg *msg) {
    return ReadIntoHostBuffer(msg, LOT_Notify_ChannelNameResult, true,
                              [](CDeviceConfigSession *session, const DeviceInfo &record, void *host, int32_t *result) {
                                  // Returning false ends the request quietly with reply 0, and the
                                  // host's buffer stays as it was.
                                  if (record.Vendor == kVendorWithoutChannelNames) return false;
                                  *result = session->Get(TesselApi_GetChannelName, host, TESSEL_SIZE_CHANNEL_NAME);
                                  return true;
                              });
}

int32_t CConfigureMdl::HandleGetDecoderStatus(ModuleMsg *msg) {
    return ReadIntoHostBuffer(msg, LOT_Notify_DecoderStatusResult, false,
                              [](CDeviceConfigSession *session, const DeviceInfo &record, void *host, int32_t *result) {
                                  // Only devices of the maker's own vendors are asked for their
                                  // decoder state. The result goes out in the notification, since
                                  // this request passes false for replyWithResult.
                                  if (!IsMakerVendor(record.Vendor)) return false;
                                  *result =
                                      session->Get(TesselApi_GetDecorderChannelState, host, TESSEL_SIZE_DECODER_STATE);
                                  return true;
                              });
}

int32_t CConfigureMdl::HandleGetOemStatus(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceRequest::From(msg->msg).deviceId;
    CDeviceConfigSession *session = GetConfigSession("", deviceId, -1, -1);
    if (session == nullptr) return TAVRO_FAILED;
    DeviceInfo record{};
    // A device without a record, or of another vendor, gets a reply of 0 and no notification, so
    // the host cannot count on one for each request.
    if (FindRecord(deviceId, &record) && IsMakerVendor(record.Vendor)) {
        LogicMessage n = bus::OemStatusResultNotice{{}, deviceId, session->RefreshDeviceStatus()}.Make();
        PostToApp(n);
    }
    return Finish(*msg, 0);
}

int32_t CConfigureMdl::HandleGetConfigByFunction(ModuleMsg *msg) {
    const bus::FunctionConfigRequest get = bus::FunctionConfigRequest::From(msg->msg);
    const int32_t deviceId = get.deviceId;
    CDeviceConfigSession *session = GetConfigSession("", deviceId, -1, -1);
    if (session == nullptr) return TAVRO_FAILED;
    DeviceInfo record{};
    if (!FindRecord(deviceId, &record)) return Finish(*msg, 0);
    const int32_t function = get.function;
    bus::ConfigResultNotice notice;
    notice.deviceId = deviceId;
    // Function 7 names its channel in extra1, and the notification repeats that one. The session
    // call below still gets the request's own channel field: with channel 0 and extra1 = 4, the
    // call uses 0 and the notice says 4.
    notice.channel = function == 7 ? get.extra1 : get.channel;
    notice.type = function;
    notice.result = session->GetConfigByFunction(function, get.channel, get.buffer);
    LogicMessage n = notice.Make(LOT_Notify_GetConfigByFunctionResult);
    PostToApp(n);
    return 1;
}

int32_t CConfigureMdl::HandleSetConfigByFunction(ModuleMsg *msg) {
    const bus::FunctionConfigRequest set = bus::FunctionConfigRequest::From(msg->msg);
    const int32_t deviceId = set.deviceId;
    CDeviceConfigSession *session = GetConfigSession("", deviceId, -1, -1);
    if (session == nullptr) return TAVRO_FAILED;
    DeviceInfo record{};
    if (!FindRecord(deviceId, &record)) return Finish(*msg, 0);
    // The host's buffer goes to the session as it is, with no work block and no length. How much
    // of it is read depends on the function; ByFunctionUsesBuffer tells which functions are
    // counted as using it.
    const int32_t result = session->SetConfigByFunction(set.function, set.channel, set.buffer);
    LogicMessage n = bus::ConfigResultNotice{{}, deviceId, set.channel, set.function, result}.Make(
        LOT_Notify_SetConfigByFunctionResult);
    PostToApp(n);
    return 1;
}

int32_t CConfigureMdl::HandleReleaseConfigSession(ModuleMsg *msg) {
    // Declared outside the locked scope on purpose: the session is moved here under the lock and
    // destroyed when the method returns, after the lock is released. Other users of m_sessions
    // thus do not wait for the destructor. A device without a session is no error and gives the
    // same 1.
    std::unique_ptr<CDeviceConfigSession> released;
    {
        tavro::MutexLock lock(&m_sessionMutex);
        // The sessions are keyed by the device id as decimal text, so id 12 is found under "12".
        auto it = m_sessions.find(std::to_string(bus::DeviceRequest::From(msg->msg).deviceId));
        if (it != m_sessions.end()) {
            released = std::move(it->second);
            m_sessions.erase(it);
        }
    }
    return 1;
}
