// PTZ presets, tours and moves (requests 253 to 262).
//
// Each request makes one PTZ call to the device's vendor session; when the call succeeds, the data
// centre's PTZ caches follow what was sent: the presets of each device channel (253 adds, 254
// removes, also from every tour), the points of each tour (257 adds, 258 removes, 259 clears) and
// the record of the last tour started or stopped (262). A go-to (255) changes no cache. The caches
// therefore reflect what this library sent, not what the device holds.
#include <cstring>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "common/bus_msg_live.h"
#include "data/data_center.h"
#include "data/device_caches.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

// The extra buffer of the preset and tour calls is passed with this flag.
constexpr int32_t kExtraBufferFlag = 1;

// What a PTZ request needs of its device.
struct PtzDevice {
    bool stored = false;
    int32_t loginHandle = 0;
    ISocketInterFace *session = nullptr;
};

PtzDevice FindPtzDevice(int32_t deviceId) {
    PtzDevice device;
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return device;
    int32_t vendor = 0;
    {
        CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
        const DeviceInfo *d = dc->GetDeviceInfo(deviceId);
        if (d == nullptr) return device;
        device.stored = true;
        device.loginHandle = d->LoginHandle;
        vendor = d->Vendor;
    }
    device.session = GetSocketInterFace(0, vendor);
    return device;
}

// Stored, logged in and served by a session: the common condition of the requests but 262.
bool Ready(const PtzDevice &device) { return device.stored && device.loginHandle > 0 && device.session != nullptr; }

uint8_t LowByte(int32_t value) { return static_cast<uint8_t>(value & 0xFF); }

// The preset of a preset request: zero-filled, byte 0 the channel, byte 1 the preset number.
PtzPresetInfo RequestPreset(const bus::PtzRequest &m) {
    PtzPresetInfo preset;
    std::memset(&preset, 0, sizeof preset);
    preset.bytes[0] = LowByte(m.channel);
    preset.bytes[1] = LowByte(m.preset);
    return preset;
}

// The point of a tour request: the tour number, then the cached preset of that number, or a
// zero-filled one with only its number set.
PtzTourPoint RequestTourPoint(const bus::PtzRequest &m, const QString &key) {
    PtzTourPoint point;
    std::memset(&point, 0, sizeof point);
    point.tourNo = LowByte(m.value);
    const uint8_t presetNo = LowByte(m.pointPreset);
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr || !dc->FindPtzPreset(key, presetNo, &point.preset)) point.preset.bytes[1] = presetNo;
    return point;
}

QString KeyOf(const bus::PtzRequest &m) { return tavro::DeviceChannelKey(m.deviceId, m.channel); }

int32_t StopFlag(const bus::PtzRequest &m) { return m.stop != 0 ? 1 : 0; }

enum class PtzCall { NotReady, Failed, Done };

// Makes the one PTZ call of a request (its command and channel, these values and the extra buffer)
// on the request's device, when the device is stored, logged in and served by a session.
PtzCall CallPtz(const bus::PtzRequest &m, const PtzParams &params, void *extra = nullptr, int32_t extraSize = 0) {
    const PtzDevice device = FindPtzDevice(m.deviceId);
    if (!Ready(device)) return PtzCall::NotReady;
    const int32_t flag = extra != nullptr ? kExtraBufferFlag : 0;
    return device.session->PTZControl(device.loginHandle, m.command, m.channel, &params, extra, extraSize, flag)
               ? PtzCall::Done
               : PtzCall::Failed;
}

}  // namespace

int32_t CConfigureMdl::HandleSetPreset(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    PtzPresetInfo preset = RequestPreset(m);
    if (CallPtz(m, {m.preset, 2, 3, 0}, &preset, sizeof preset) != PtzCall::Done) return TAVRO_FAILED;
    if (CDataCenter *dc = CDataCenter::Existing()) dc->SetPtzPreset(KeyOf(m), preset);
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleDeletePreset(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    PtzPresetInfo preset = RequestPreset(m);
    if (CallPtz(m, {m.preset, 2, 3, 0}, &preset, sizeof preset) != PtzCall::Done) return TAVRO_FAILED;
    if (CDataCenter *dc = CDataCenter::Existing()) {
        const QString key = KeyOf(m);
        dc->RemovePtzPreset(key, preset);
        dc->RemovePresetFromPtzTours(key, preset);
    }
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleGotoPreset(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    PtzPresetInfo preset = RequestPreset(m);
    if (CallPtz(m, {m.preset, 2, 3, 0}, &preset, sizeof preset) != PtzCall::Done) return TAVRO_FAILED;
    // Going to a preset changes neither presets nor tours.
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleAddTourPoint(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    const QString key = KeyOf(m);
    PtzTourPoint point = RequestTourPoint(m, key);
    if (CallPtz(m, {m.value, m.pointPreset, m.preset, 0}, &point, sizeof point) != PtzCall::Done) return TAVRO_FAILED;
    if (CDataCenter *dc = CDataCenter::Existing()) dc->AddPtzTourPoint(key, point);
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleRemoveTourPoint(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    const QString key = KeyOf(m);
    PtzTourPoint point = RequestTourPoint(m, key);
    if (CallPtz(m, {m.value, m.pointPreset, m.preset, 0}, &point, sizeof point) != PtzCall::Done) return TAVRO_FAILED;
    // Every point of the tour with that preset number.
    if (CDataCenter *dc = CDataCenter::Existing()) dc->RemovePtzTourPoint(key, point, -1);
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleClearTour(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    // The channel and the tour number as two little-endian 16-bit values.
    const uint16_t channel = static_cast<uint16_t>(m.channel & 0xFFFF);
    const uint16_t tour = static_cast<uint16_t>(m.value & 0xFFFF);
    uint8_t block[4] = {static_cast<uint8_t>(channel & 0xFF), static_cast<uint8_t>(channel >> 8),
                        static_cast<uint8_t>(tour & 0xFF), static_cast<uint8_t>(tour >> 8)};
    if (CallPtz(m, {m.value, 2, 3, 0}, block, sizeof block) != PtzCall::Done) return TAVRO_FAILED;
    if (CDataCenter *dc = CDataCenter::Existing()) dc->ClearPtzTour(KeyOf(m), LowByte(m.value));
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandlePtzMove(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    const int32_t stop = StopFlag(m);
    const PtzCall call = CallPtz(m, {m.value, m.value, 0, stop});
    if (call == PtzCall::NotReady) return TAVRO_FAILED;
    const bool done = call == PtzCall::Done;
    const int32_t result = done ? 0 : TAVRO_FAILED;
    // The host hears how a move started; a stop is not reported.
    if (stop == 0) {
        LogicMessage note =
            bus::ChannelResultNotice{{}, m.deviceId, m.channel, m.command, result}.Make(LOT_Notify_PtzResult);
        PostToApp(note);
    }
    if (!done) return TAVRO_FAILED;
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandlePtzLens(ModuleMsg *msg) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    // The speed goes in the second value; the maker's basic operation takes the first (0).
    if (CallPtz(m, {0, m.value, 0, StopFlag(m)}) != PtzCall::Done) return TAVRO_FAILED;
    Reply(*msg, 0);
    return 0;
}

int32_t CConfigureMdl::HandleTourControl(ModuleMsg *msg, bool rerun) {
    const bus::PtzRequest m = bus::PtzRequest::From(msg->msg);
    const PtzDevice device = FindPtzDevice(m.deviceId);
    if (!device.stored) return TAVRO_FAILED;
    if (DeviceState(m.deviceId) == DeviceState_Offline) {
        // The device is logged in first, once: a device still offline after its login fails.
        if (rerun) return TAVRO_FAILED;
        return WaitForLogin(*msg);
    }
    if (device.session == nullptr) return TAVRO_FAILED;
    const PtzParams params = {m.value, 1, 3, 0};
    if (!device.session->PTZControl(device.loginHandle, m.command, m.channel, &params, nullptr, 0, 0)) {
        return TAVRO_FAILED;
    }
    if (CDataCenter *dc = CDataCenter::Existing()) {
        const QString key = KeyOf(m);
        PtzTourInfo info;
        std::memset(&info, 0, sizeof info);
        if (dc->GetPtzTourInfo(key, &info) != 0) std::memset(&info, 0, sizeof info);
        info.values[2] = m.deviceId;
        dc->SetPtzTourInfo(key, info);
    }
    Reply(*msg, 0);
    return 0;
}
