// Exports of device configuration, device control, address changes, upgrades, the LAN search and
// talk. Nearly all forward to the configuration front or the device-control front, which queue the
// work; the device-log query and the address change without login do some work here.
#include <QString>
#include <cstring>
#include <optional>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/configure_handle.h"
#include "client/dev_ctrl_handle.h"
#include "client/export_guard.h"
#include "client/logic_mdl.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "data/data_center.h"
#include "device/relogin_worker.h"

namespace {

// These three are asked for the instance on every call, from inside the gate, so this code keeps
// no pointer from one export call to the next.
CConfigureHandle *Config() { return CConfigureHandle::Instance(); }
CDevCtrlHandle *Control() { return CDevCtrlHandle::Instance(); }
CDataCenter *Data() { return CDataCenter::Instance(); }

// The id and vendor of the device of that name (local 8-bit), read from a copy of its record.
std::optional<DeviceInfo> DeviceNamed(const char *name) {
    // A missing data centre and a null name both count as "no such device", so callers that must
    // tell a null name apart check it first.
    CDataCenter *dc = Data();
    if (dc == nullptr || name == nullptr) return std::nullopt;
    // The look-up by name supplies only the id; the fields come from CopyDevice. If either step
    // fails the result is empty, so a caller never sees a half-filled record.
    const DeviceInfo *dev = dc->GetDeviceByName(name);
    DeviceInfo copy{};
    if (dev == nullptr || !dc->CopyDevice(dev->ID, &copy)) return std::nullopt;
    return copy;
}

// Copies a text into a fixed field when it fits whole; an address or account cut short would be a
// different one.
bool PutWhole(char *field, size_t size, const char *text) {
    // The comparison is >= because the terminating zero needs a byte too: a field of 16 bytes
    // takes a text of 15 characters and refuses one of 16. A refused text leaves the field as it
    // was.
    if (text == nullptr || std::strlen(text) >= size) return false;
    // Clearing the whole field first supplies the terminator, which the copy below leaves out, and
    // removes the tail of a longer earlier text.
    std::memset(field, 0, size);
    std::memcpy(field, text, std::strlen(text));
    return true;
}
// Takes the size from the array type, so a call cannot pass a wrong one. It accepts real arrays
// only; a plain pointer needs the three-argument form.
template <size_t N>
bool PutWhole(char (&field)[N], const char *text) {
    return PutWhole(field, N, text);
}

}  // namespace

extern "C" {

// ---- configuration ------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, void *buffer,
                                                          int32_t length, int32_t extra) {
    // The front does the argument checks for this family: the values go through as the host gave
    // them, and the front's result comes back unchanged.
    return tavro::Guarded(__func__, [&]() -> int32_t {
        return Config()->GetDeviceConfig(deviceId, channel, type, buffer, length, extra);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type,
                                                          const void *buffer, int32_t length) {
    return tavro::Guarded(
        __func__, [&]() -> int32_t { return Config()->SetDeviceConfig(deviceId, channel, type, buffer, length); });
}

// The unnamed parameters belong to the C signature but are not used: only the device id, the type
// and the record reach the front. The matching set call does the same.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfig_V2(int32_t deviceId, int32_t, int32_t type, void *record,
                                                             int32_t, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->GetDeviceConfig_V2(deviceId, type, record); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfig_V2(int32_t deviceId, int32_t, int32_t type,
                                                             const void *record, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->SetDeviceConfig_V2(deviceId, type, record); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceEncodeConfigBitRateValue(int32_t deviceId, int32_t, void *encodeInfo,
                                                                            int32_t channel, int32_t stream,
                                                                            void *valueBlock) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        return Config()->GetDeviceEncodeConfigBitRateValue(deviceId, encodeInfo, channel, stream, valueBlock);
    });
}

// Two of the host's integers, the second and the last, are dropped here. The front also takes the
// video format before the stream, so keep the argument order when changing either side.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceEncodeConfigBitRateValueByFrameChanged(
    int32_t deviceId, int32_t, void *encodeInfo, int32_t channel, void *videoFormat, int32_t stream, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        return Config()->GetDeviceEncodeConfigBitRateValueByFrameChanged(deviceId, encodeInfo, channel, videoFormat,
                                                                         stream);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SearchWifiDevices(int32_t deviceId, int32_t channel, void *buffer) {
    return tavro::Guarded(__func__,
                          [&]() -> int32_t { return Config()->SearchWifiDevices(deviceId, channel, buffer); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetChannelName(int32_t deviceId, void *buffer) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->GetChannelName(deviceId, buffer); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDecoderStatus(int32_t deviceId, void *buffer) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->GetDecoderStatus(deviceId, buffer); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetOemDeviceStatusInfo(int32_t deviceId) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->GetOemDeviceStatusInfo(deviceId); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type,
                                                                    void *buffer, int32_t extra1, int32_t extra2,
                                                                    const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        return Config()->GetDeviceConfigByFunction(deviceId, channel, type, buffer, extra1, extra2, name);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type,
                                                                    void *buffer, int32_t extra1, int32_t extra2,
                                                                    const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        return Config()->SetDeviceConfigByFunction(deviceId, channel, type, buffer, extra1, extra2, name);
    });
}

// Only the ID of the host's record is read, so the other fields may be stale or empty without
// effect. The record is dereferenced here, which is why null is refused before the front is
// called; the path goes on unchecked.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDeviceUpgrade(const DeviceInfo *device, const char *path, int32_t mode,
                                                             int32_t form) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (device == nullptr) return TAVRO_FAILED;
        return Config()->StartDeviceUpgrade(device->ID, path, mode, form);
    });
}

// Unlike the single upgrade, this one takes plain device ids. The list and its count are handed on
// together, and nothing here looks at either.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDeviceBatchUpgrade(const char *path, int32_t mode,
                                                                  const int32_t *deviceIds, int32_t count) {
    return tavro::Guarded(__func__,
                          [&]() -> int32_t { return Config()->StartDeviceBatchUpgrade(path, mode, deviceIds, count); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetFishEyeMode(int32_t deviceId, int32_t value1, int32_t value2) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->SetFishEyeMode(deviceId, value1, value2); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetAutoGetAddress(int32_t deviceId, ModifyIPInfo *info) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->GetAutoGetAddress(deviceId, info); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ModifyDeviceIP(int32_t deviceId, ModifyIPInfo *info) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return Config()->ModifyDeviceIP(deviceId, info); });
}

// ---- device control and logs --------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RebootDevice(int32_t deviceId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // TAVRO_SUCCESS means only that the request was posted. Whether the device restarted comes
        // later as the event EVT_DEV_REBOOT_RESULT, and an unknown id is answered in the same way.
        Control()->RebootDevice(deviceId);
        return TAVRO_SUCCESS;
    });
}

// As with the reboot, the return value says that the request was posted; the device's own answer
// is the event EVT_DEV_TIME_SYNC_RESULT.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SycDeviceTime(int32_t deviceId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        Control()->SycDeviceTime(deviceId);
        return TAVRO_SUCCESS;
    });
}

// The host names the device here, while the request needs an id, so the name is resolved first. A
// null name answers TAVRO_FAILED and an unknown one TAVRO_NOTHING; in both cases nothing is
// posted.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ClearDevLog(const char *deviceName) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (deviceName == nullptr) return TAVRO_FAILED;
        const std::optional<DeviceInfo> device = DeviceNamed(deviceName);
        if (!device) return TAVRO_NOTHING;
        Control()->ClearDevLog(device->ID);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryDeviceLogInfo(const char *deviceName, int32_t v1, int32_t v2, int32_t v3,
                                                             int32_t v4, int32_t v5, int32_t v6, int32_t v7) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (deviceName == nullptr) return TAVRO_FAILED;
        const std::optional<DeviceInfo> device = DeviceNamed(deviceName);
        if (!device) return TAVRO_NOTHING;
        // The vendor is known only from the record, so this test has to follow the look-up: an
        // unknown name answers TAVRO_NOTHING before its vendor can matter.
        if (!IsMakerVendor(device->Vendor)) return TAVRO_FAILED;
        Config()->QueryDeviceLogInfo(device->ID, v1, v2, v3, v4, v5, v6, v7);
        // A query handed to the front gets the same code as an unknown name, so a host cannot tell
        // the two apart by the return value.
        return TAVRO_NOTHING;
    });
}

// ---- address changes ----------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EnableAutoModDeviceIP(int32_t enable) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Only an existing bus is told: nothing is created for the flag.
        CAppCenter *hub = CAppCenter::Existing();
        CLogicMdl *bus = hub != nullptr ? hub->ExistingLogicMdl() : nullptr;
        // Without an application centre or a bus the flag is not kept anywhere by this call, and
        // the host learns that from TAVRO_NOTHING.
        if (bus == nullptr) return TAVRO_NOTHING;
        bus->SetAutoModifyIP(enable != 0);
        return TAVRO_SUCCESS;
    });
}

// Sets the flag of the data centre, whereas Tavro_Client_EnableAutoModDeviceIP sets the one on the
// bus. Neither export touches the other's flag. Any value but 0, negative ones included, switches
// it on.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetAutoModifyIP(int32_t enable) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        Data()->SetAutoModifyIp(enable != 0);
        return TAVRO_SUCCESS;
    });
}

// Changes the address of a device known only from the LAN search. The stored LAN record is copied,
// the new address data is written into the copy, the copy goes out inside the request, and the
// store is updated only once the request has succeeded.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_ModifyIPWithoutLogin(const char *lanKey, const char *address, int32_t port,
                                                               const char *mask, const char *gateway, const char *user,
                                                               const char *password) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // All six texts are needed, and the checks below use them directly, so one null refuses
        // the call before anything is looked up.
        if (!tavro::AllGiven(lanKey, address, mask, gateway, user, password)) return TAVRO_FAILED;
        const QString key = QString::fromLocal8Bit(lanKey);
        LanDeviceInfo lan = MakeLanDeviceInfo();
        // The stored record supplies what the host does not pass, such as the device's identity.
        // With no record under that key there is nothing to address, and no request is made.
        if (!Data()->GetLanDeviceInfo(key, &lan)) return TAVRO_NOTHING;

        ModifyIPInfo request{};
        // The new values go into the local copy, so a text that is too long ends the call with the
        // stored record untouched, even if earlier fields were already filled.
        if (!PutWhole(lan.IP, address) || !PutWhole(lan.Mask, mask) || !PutWhole(lan.Gateway, gateway) ||
            !PutWhole(request.UserName, user) || !PutWhole(request.Password, password)) {
            return TAVRO_FAILED;
        }
        lan.Port = port;
        // The request carries the MAC of one of this computer's network interfaces; when none can
        // be chosen, the call fails before anything is sent.
        const std::optional<tavro::AddressInterface> pc = tavro::ChooseAddressInterface();
        if (!pc) return TAVRO_FAILED;
        // This copy must come after the address, mask, gateway and port have been set: the request
        // takes the record as it is now, and later changes to lan would not reach it.
        request.LanDevice = lan;
        CopyTextField(request.LocalMAC, pc->mac.c_str());
        request.Flag = 1;

        // Only a result above 0 replaces the stored record. With 0 or a negative code the store
        // keeps the old address, under which the device can still be found. The host gets the
        // result unchanged in either case.
        const int32_t result = Config()->ModifyIPWithoutLogin(&request);
        // A key with an unknown serial (twelve zeros) found the record under its own key, which is
        // the one that is replaced.
        if (result > 0)
            Data()->UpdateLanDevice(CDeviceCaches::IsUnknownSerialKey(key) ? tavro::LanKeyOf(lan) : key, &lan);
        return result;
    });
}

// Ignores its argument and does no work. The constant answer still passes the gate, so outside the
// library's running time the host gets TAVRO_FAILED instead.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_TestIP(int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return TAVRO_NOTHING; });
}

// ---- LAN search and talk ------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SearchDevice(LanDeviceInfo *devices, int32_t *count, int32_t includeAdded,
                                                       int32_t searchTimeMs, int32_t mode) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Only the pointers are checked here; the value behind count goes to the front as the host
        // set it.
        if (!tavro::AllGiven(devices, count)) return TAVRO_FAILED;
        // The fourth argument is fixed to true and not open to the host. includeAdded becomes a
        // bool, so any value but 0 counts as yes.
        Config()->SearchDevice(devices, count, includeAdded != 0, true, searchTimeMs, mode);
        return TAVRO_NOTHING;
    });
}

// The host cannot choose a talk mode: the control front adds the fixed one. The answer confirms
// the posting, not that talk has begun.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartTalk(int32_t deviceId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        Control()->StartTalk(deviceId);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopTalk(int32_t deviceId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        Control()->StopTalk(deviceId);
        return TAVRO_SUCCESS;
    });
}

}  // extern "C"
