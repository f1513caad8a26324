// Exports of the host's device list: devices and groups read, added, edited and removed in the data
// centre (which mirrors the changes to a logged-in cloud account), device logins and logouts through
// the configuration front, the raw device configuration, and the device list backup.
#include <QString>
#include <cstring>
#include <string>

#include "TavroClient.h"
#include "client/configure_handle.h"
#include "client/export_guard.h"
#include "common/write_log_thread.h"
#include "data/cloud_id_mac.h"
#include "data/cloud_mirror.h"
#include "data/data_center.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

// Stands in only for a null user name; an empty one is stored as given.
constexpr char kDefaultUserName[] = "admin";
// The longest device id list that Tavro_Client_DeviceLoginOrLogout reads.
constexpr int32_t kMaxLoginListEntries = 1000;

CDataCenter *Data() { return CDataCenter::Instance(); }

// The add calls refuse a new device with a full list before they look at their arguments.
bool DeviceListFull() { return Data()->GetDeviceCount() >= TAVRO_MAX_DEVICES; }

// The name a new device gets: the host's name when it is not empty, `fallback` when the host gave
// none, and the default (empty) name for an empty one.
void SetNewDeviceName(DeviceInfo *info, const char *name, const char *fallback) {
    // Null has to be tested first, because the second branch reads the first character. An empty
    // name matches neither branch, so the name set by NewDeviceInfo stays.
    if (name == nullptr)
        CopyTextField(info->Name, fallback);
    else if (name[0] != '\0')
        CopyTextField(info->Name, name);
}

// Null and empty differ here: a null user becomes the default one and an empty user stays empty; a
// null password leaves the new record's default, while an empty one is written.
void SetNewDeviceLogin(DeviceInfo *info, const char *user, const char *password) {
    CopyTextField(info->UserName, user != nullptr ? user : kDefaultUserName);
    if (password != nullptr) CopyTextField(info->Password, password);
}

// Runs a raw configuration call on the session of the device at that list position: the call's
// result, or -2 no device, 0 no session, -3 not logged in.
template <class Call>
int32_t WithConfigTarget(int32_t position, Call call) {
    // The work is done on a copy, so the vendor, login handle and id passed to the call belong to
    // one state of the record.
    DeviceInfo device;
    if (!Data()->CopyDeviceAt(position, &device)) return TAVRO_NOT_FOUND;
    // The session is chosen by vendor and checked before the login. A device whose vendor has no
    // session therefore answers 0 even when it is not logged in either.
    ISocketInterFace *session = GetSocketInterFace(0, device.Vendor);
    if (session == nullptr) return TAVRO_NOTHING;
    // Only a positive handle counts as a login; 0 and negative values are refused before the
    // session sees them.
    if (device.LoginHandle <= 0) return TAVRO_NOT_LOGGED_IN;
    return call(session, device);
}

// Copies host records into the host's buffer, as many as its count allows; writes back the count.
template <class Record>
int32_t CopyToHost(const std::vector<Record> &records, Record *buffer, int32_t *count) {
    // On entry *count is the room in the buffer, on return the number of records written. With 5
    // records and *count 3, three are copied and both *count and the result are 3; with 2 records
    // both are 2. Nothing tells the host that records were left out, so a full buffer may mean
    // there are more.
    int32_t copied = 0;
    for (const Record &record : records) {
        if (copied >= *count) break;
        buffer[copied++] = record;
    }
    *count = copied;
    return copied;
}

}  // namespace

extern "C" {

// ---- groups -------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupList(GroupInfo *buffer, int32_t *count) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The room must be at least 1, so 0 is an error and not a way to ask for the size. An
        // empty group list, by contrast, answers 0 and sets *count to 0.
        if (!tavro::AllGiven(buffer, count) || *count <= 0) return TAVRO_FAILED;
        return CopyToHost(Data()->GroupList(), buffer, count);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddGroup(const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (name == nullptr) return TAVRO_FAILED;
        GroupInfo group;
        // Every field but the name goes to the data centre as zero, which would not hold without
        // this: the record is declared without an initialiser.
        std::memset(&group, 0, sizeof group);
        CopyTextField(group.Name, name);
        // The data centre's result is returned as it is, not reduced to TAVRO_SUCCESS or
        // TAVRO_NOTHING as in the removal below.
        return Data()->AddGroup(&group);
    });
}

// Accepts any values and changes nothing; while the library runs the answer is TAVRO_NOTHING.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditGroup(int32_t value1, int32_t value2) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)value1;
        (void)value2;
        return TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroup(int32_t groupId) {
    return tavro::Guarded(__func__,
                          [&]() -> int32_t { return Data()->RemoveGroup(groupId) ? TAVRO_SUCCESS : TAVRO_NOTHING; });
}

// The name is not looked at, so null gets the same TAVRO_NOTHING as any text. Groups are removed
// by id, through Tavro_Client_RemoveGroup.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroupByName(const char *name) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)name;
        return TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupInfo(int32_t groupId, GroupInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        return Data()->CopyGroup(groupId, out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

// ---- reading devices ----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLocalDeviceList(int32_t groupId, DeviceInfo *buffer, int32_t *count) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (!tavro::AllGiven(buffer, count) || *count <= 0) {
            CWriteLogThread::Log(QStringLiteral("Tavro_Client_GetLocalDeviceList failed, invalid param"));
            return TAVRO_FAILED;
        }
        // The room is also passed to the data centre as a limit. The check above must come first:
        // cast to size_t, a negative count would turn into a huge limit.
        return CopyToHost(Data()->DevicesOfGroup(groupId, static_cast<size_t>(*count)), buffer, count);
    });
}

// Answers with the code for a call the library does not serve, which a host can tell from the
// TAVRO_NOTHING of a look-up that found no device.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetCloudDeviceList(int32_t value1, int32_t value2) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)value1;
        (void)value2;
        return TAVRO_NOT_SUPPORTED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceInfo(int32_t deviceId, DeviceInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        // An unknown id answers TAVRO_NOT_FOUND here, while the look-ups by cloud id, first, next
        // and LAN key answer TAVRO_NOTHING. Hosts see these codes, so they should not be unified
        // casually.
        return Data()->CopyDevice(deviceId, out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByCloudID(const char *cloudId, DeviceInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (!tavro::AllGiven(cloudId, out)) return TAVRO_FAILED;
        return Data()->CopyDeviceByCloudID(cloudId, out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

// A device's serial is its cloud id: the same look-up.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByID(const char *serial, DeviceInfo *out) {
    // The inner export enters the gate a second time, and the thread counts as two calls until
    // both have left. If the stop begins between the two entries, the inner call is refused and
    // its TAVRO_FAILED becomes the result.
    return tavro::Guarded(__func__, [&]() -> int32_t { return Tavro_Client_GetDeviceByCloudID(serial, out); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstDevice(DeviceInfo *out, int32_t ignored) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)ignored;
        return Data()->CopyFirstDevice(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

// Takes no position from the host, and this code keeps none either: finding the device that
// follows is left entirely to the data centre.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextDevice(DeviceInfo *out, int32_t ignored) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)ignored;
        return Data()->CopyNextDevice(out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLanDeviceInfo(const char *key, LanDeviceInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (!tavro::AllGiven(key, out)) return TAVRO_FAILED;
        // The key arrives as local 8-bit text and is converted before the look-up, as in the other
        // exports that pass a LAN key on.
        return Data()->GetLanDeviceInfo(QString::fromLocal8Bit(key), out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

// ---- adding devices -----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByID(const char *serialAndMac, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (DeviceListFull()) return TAVRO_DEVICE_LIMIT;
        std::string serial, mac;
        // The host passes serial and MAC as one text. If it cannot be split, the call fails before
        // a record is built.
        if (!tavro::SplitCloudIdAndMac(serialAndMac, &serial, &mac)) return TAVRO_FAILED;

        DeviceInfo info = NewDeviceInfo();
        // A null name falls back to the serial alone, without the MAC part of the host's text.
        SetNewDeviceName(&info, name, serial.c_str());
        CopyTextField(info.CloudID, serial.c_str());
        SetNewDeviceLogin(&info, user, password);
        info.LoginType = LoginType_CloudSerial;
        info.Vendor = vendor;
        info.GroupID = groupId;
        // The account keeps the device as the host named it, before a LAN record gives it an address.
        const ZarnCloudDeviceRecord cloudRecord = tavro::CloudDeviceRecord(info);

        // Left without an initial value, so its fields may be read only after a successful
        // look-up.
        LanDeviceInfo lan;
        // The key is the host's whole text, serial and MAC together, not the serial split off
        // above.
        if (Data()->GetLanDeviceInfo(QString::fromLocal8Bit(serialAndMac), &lan)) {
            // A LAN record changes how the device will be reached: address and port come from it,
            // the MAC from the host's text, and the login type moves from LoginType_CloudSerial to
            // LoginType_LanFound. The account's record was made before this point and has none of
            // these changes.
            CopyTextField(info.Address, lan.IP);
            info.Port = lan.Port;
            CopyTextField(info.MAC, mac.c_str());
            info.LoginType = LoginType_LanFound;
        }
        return Data()->AddAccountDevice(&info, true, &cloudRecord);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByIP(const char *address, int32_t port, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId, int32_t value, int32_t deviceType,
                                                        int32_t check) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (DeviceListFull()) return TAVRO_DEVICE_LIMIT;
        if (address == nullptr) return TAVRO_FAILED;

        DeviceInfo info = NewDeviceInfo();
        SetNewDeviceName(&info, name, address);
        SetNewDeviceLogin(&info, user, password);
        // The presence of a colon decides, as in an IPv6 address; a text without one, whether a
        // dotted address or a host name, gets LoginType_Address.
        info.LoginType = std::strchr(address, ':') != nullptr ? LoginType_Literal : LoginType_Address;
        info.Port = port;
        info.Vendor = vendor;
        // For other vendors value and deviceType are ignored, and the defaults of NewDeviceInfo
        // stay, among them device type 2.
        if (vendor == VendorType_Onvif) {
            info.AnalogChan = value;
            info.DeviceType = deviceType;
        }
        CopyTextField(info.Address, address);
        info.GroupID = groupId;

        // A device the LAN search found at that address brings its MAC and serial along.
        LanDeviceInfo lan;
        // Reads the address back from the record, so the search uses exactly the text that will be
        // stored. It must therefore stay below the copy into info.Address.
        const QString lanAddress = QString::fromLocal8Bit(info.Address);
        // check has two uses: it selects which of the two LAN look-ups runs, and further down it
        // is passed to AddAccountDevice.
        const bool found = check != 0 ? Data()->FindLanDeviceByAddress(lanAddress, &lan)
                                      : Data()->TakeLanDeviceByAddress(lanAddress, &lan);
        if (found) {
            // Only the MAC and the cloud id are taken over. Address and port remain those the host
            // gave, even if the LAN record holds another port.
            CopyTextField(info.MAC, lan.MAC);
            CopyTextField(info.CloudID, lan.CloudSn);
        }
        // Null means that no separate account record is supplied. Tavro_Client_AddDeviceByID does
        // pass one, because there the record changes after the account's version is made.
        return Data()->AddAccountDevice(&info, check != 0, nullptr);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByUUID(const char *cloudId, const char *user, const char *password,
                                                          int32_t ignored, const char *name, int32_t groupId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)ignored;
        if (DeviceListFull()) return TAVRO_DEVICE_LIMIT;
        if (cloudId == nullptr) return TAVRO_FAILED;
        DeviceInfo info = NewDeviceInfo();
        SetNewDeviceName(&info, name, cloudId);
        CopyTextField(info.CloudID, cloudId);
        SetNewDeviceLogin(&info, user, password);
        // The cloud id is the only way to reach this device: no LAN record is consulted, so the
        // address and MAC keep the defaults of a new record.
        info.LoginType = LoginType_CloudId;
        info.GroupID = groupId;
        return Data()->AddAccountDevice(&info, true, nullptr);
    });
}

// ---- editing devices ----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDeviceByID(const char *serial, const char *user, const char *password,
                                                         const char *name, int32_t ignored) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)ignored;
        if (serial == nullptr) return TAVRO_FAILED;
        // Reads the record, changes the copy and writes the whole copy back. A null argument keeps
        // the stored value, but an empty text is written and so clears the field.
        DeviceInfo copy;
        if (!Data()->CopyDeviceByCloudID(serial, &copy)) return TAVRO_NOTHING;
        if (user != nullptr) CopyTextField(copy.UserName, user);
        if (password != nullptr) CopyTextField(copy.Password, password);
        if (name != nullptr) CopyTextField(copy.Name, name);
        const int32_t edited = Data()->EditDevice(copy.ID, &copy);
        // The data centre reports success as 0, which this export turns into TAVRO_SUCCESS; errors
        // pass through, so -2 stays -2.
        return edited == 0 ? TAVRO_SUCCESS : edited;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDevice(int32_t deviceId, const DeviceInfo *record) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (record == nullptr) return TAVRO_FAILED;
        // No translation here: success reaches the host as the data centre's 0, unlike in
        // Tavro_Client_EditDeviceByID. A host has to test the two exports differently.
        return Data()->EditAccountDevice(deviceId, *record);
    });
}

// ---- removing devices ---------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDevice(int32_t deviceId) {
    // Returns the data centre's code as it is, so a host can see why a removal failed. The two
    // removals below learn only yes or no and answer TAVRO_SUCCESS or TAVRO_NOTHING.
    return tavro::Guarded(__func__, [&]() -> int32_t { return Data()->RemoveAccountDevice(deviceId); });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceByID(const char *serialAndMac) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (serialAndMac == nullptr) return TAVRO_FAILED;
        return Data()->RemoveDeviceByCloudIDAndMac(serialAndMac) ? TAVRO_SUCCESS : TAVRO_NOTHING;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveAllDevice(void) {
    return tavro::Guarded(__func__,
                          [&]() -> int32_t { return Data()->RemoveAllDevices() ? TAVRO_SUCCESS : TAVRO_NOTHING; });
}

// ---- logins and raw configuration ---------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DeviceLoginOrLogout(const int32_t *deviceIds, int32_t login) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (deviceIds == nullptr) return TAVRO_FAILED;
        CConfigureHandle *front = CConfigureHandle::Instance();
        if (front == nullptr) return TAVRO_FAILED;
        // The list has no length argument: an id of 0 ends it. {3, 7, 0} handles devices 3 and 7.
        // The caller must supply that 0 or at least 1000 readable entries, since reading stops at
        // whichever comes first.
        for (int32_t i = 0; i < kMaxLoginListEntries && deviceIds[i] != 0; ++i) {
            if (login != 0)
                front->LoginDevice(deviceIds[i]);
            else
                front->LogoutDevice(deviceIds[i]);
        }
        // Reported for an empty list too, and whatever becomes of the single logins or logouts,
        // whose results are not collected here.
        return TAVRO_SUCCESS;
    });
}

// position is a place in the device list, not a device id; the id that the session needs is taken
// from the record found there.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevGetConfig(int32_t position, int32_t command, void *buffer,
                                                       int32_t length) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (buffer == nullptr) return TAVRO_FAILED;
        return WithConfigTarget(position, [&](ISocketInterFace *session, const DeviceInfo &device) {
            // The session wants a place for the number of bytes; the value is not passed on, so
            // the host gets only the call's result.
            int32_t bytesReturned = 0;
            return session->GetDevConfig(device.LoginHandle, device.ID, command, 0, buffer, length, &bytesReturned,
                                         false);
        });
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevSetConfig(int32_t position, int32_t command, const void *buffer,
                                                       int32_t length) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (buffer == nullptr) return TAVRO_FAILED;
        // The device checks run before the session is called, so the codes for no device, no
        // session and no login are the same as when reading.
        return WithConfigTarget(position, [&](ISocketInterFace *session, const DeviceInfo &device) {
            return session->SetDevConfig(device.LoginHandle, device.ID, command, 0, buffer, length, false);
        });
    });
}

// ---- device list backup -------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ExportDevicesDB(const char *folder) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (folder == nullptr) return TAVRO_FAILED;
        // The folder is converted from local 8-bit text, and the data centre's own result code
        // goes back to the host, as it does for the import.
        return Data()->ExportDevicesDB(QString::fromLocal8Bit(folder));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ImportDevicesDB(const char *folder) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (folder == nullptr) return TAVRO_FAILED;
        return Data()->ImportDevicesDB(QString::fromLocal8Bit(folder));
    });
}

}  // extern "C"
