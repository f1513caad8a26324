// Exports of the host's device list: devices and groups read, added, edited and removed in the data
// centre, device logins and logouts through the live-video front, the raw device configuration, and
// the mirror of additions, changes and removals to the maker's cloud-account service while a cloud
// account is logged in.
#include <QString>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TavroClient.h"
#include "client/configure_handle.h"
#include "client/exports_common.h"
#include "client/write_log_thread.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "device/socket_interface.h"
#include "skyvale/skyvale.h"

namespace {

constexpr char kDefaultUserName[] = "admin";
// The address text of the cloud-account device record: the account service keeps it for devices
// reached by serial and never connects to it.
constexpr char kCloudPlaceholderAddress[] = "0.0.0.0";
// The longest device id list that Tavro_Client_DeviceLoginOrLogout reads.
constexpr int32_t kMaxLoginListEntries = 1000;
// The longest serial or MAC part of a "<serial>_<MAC>" key.
constexpr size_t kMaxKeyPartBytes = 31;

CDataCenter *Data() { return CDataCenter::Instance(); }
CDeviceInfoManager *Store() { return CDeviceInfoManager::Instance(); }

// The logged-in account when it is a cloud account.
bool CloudAccount(UserInfo *out) {
    CDataCenter *dc = Data();
    if (dc == nullptr) return false;
    std::memset(out, 0, sizeof *out);
    dc->GetLoginUserInfo(out);
    return out->AccountType == Account_Cloud;
}

bool DeviceLimitReached() {
    CDataCenter *dc = Data();
    return dc == nullptr || dc->GetDeviceCount() >= TAVRO_DEVICE_LIMIT;
}

// Splits "<serial>_<MAC>" at its first '_' into two parts of 1 to 31 bytes each.
bool SplitSerialAndMac(const char *key, std::string *serial, std::string *mac) {
    if (key == nullptr) return false;
    const char *cut = std::strchr(key, '_');
    if (cut == nullptr) return false;
    const size_t serialLen = static_cast<size_t>(cut - key);
    const size_t macLen = std::strlen(cut + 1);
    if (serialLen == 0 || serialLen > kMaxKeyPartBytes || macLen == 0 || macLen > kMaxKeyPartBytes) return false;
    serial->assign(key, serialLen);
    mac->assign(cut + 1, macLen);
    return true;
}

// The name a new device gets: the host's name when it is not empty, `fallback` when the host gave
// none, and the default (empty) name for an empty one.
void SetNewDeviceName(DeviceInfo *info, const char *name, const char *fallback) {
    if (name == nullptr)
        CopyTextField(info->Name, fallback);
    else if (name[0] != '\0')
        CopyTextField(info->Name, name);
}

void SetNewDeviceLogin(DeviceInfo *info, const char *user, const char *password) {
    CopyTextField(info->UserName, user != nullptr ? user : kDefaultUserName);
    if (password != nullptr) CopyTextField(info->Password, password);
}

bool SameText(const char *a, const char *b, size_t size) { return std::strncmp(a, b, size) == 0; }

// Whether a device other than `exceptId` is stored at that address and port.
bool AddressAndPortUsed(const char *address, int32_t port, int32_t exceptId) {
    CDataCenter *dc = Data();
    CDeviceInfoManager *store = Store();
    if (dc == nullptr || store == nullptr) return false;
    for (int32_t id : dc->DeviceIdSnapshot()) {
        if (id == exceptId) continue;
        DeviceInfo other;
        if (!store->CopyDeviceInfo(id, &other)) continue;
        if (other.Port == port && SameText(other.Address, address, sizeof other.Address)) return true;
    }
    return false;
}

// The checks the data centre runs on a new device, run before the cloud account is changed so that
// a local refusal leaves the account as it was. 0 when the device would be taken.
int32_t NewDeviceRefusal(const DeviceInfo &info, bool check) {
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOTHING;
    if (check && dc->GetDeviceByName(info.Name) != nullptr) return TAVRO_DEVICE_NAME_USED;
    if (check && info.Address[0] != '\0' && AddressAndPortUsed(info.Address, info.Port, 0)) return TAVRO_ADDRESS_USED;
    if (dc->GetGroupInfo(info.GroupID) == nullptr) return TAVRO_NO_SUCH_GROUP;
    return 0;
}

// Copies a text into a field of the account service's records: as many bytes as fit, the rest
// left zero, so a text that fills the field has no terminator (the service's own convention).
template <size_t N>
void CopyPadded(char (&field)[N], const char *text) {
    std::memcpy(field, text, strnlen(text, N));
}

// The cloud-account device record of a new device: zero-filled; serial and name terminated within
// their fields, the device account cut to 16 characters.
ZarnCloudDeviceRecord CloudDeviceRecord(const DeviceInfo &info) {
    ZarnCloudDeviceRecord record;
    std::memset(&record, 0, sizeof record);
    CopyTextField(record.SerialNo, info.CloudID);
    CopyTextField(record.DeviceName, info.Name);
    CopyTextField(record.LanAddress, kCloudPlaceholderAddress);
    std::snprintf(record.Port, sizeof record.Port, "%d", info.Port);
    CopyPadded(record.UserName, info.UserName);
    CopyPadded(record.Password, info.Password);
    return record;
}

// The cloud-account change record: the stored serial with the new name and login.
ZarnCloudDeviceEntry CloudChangeRecord(const char *serial, const DeviceInfo &info) {
    ZarnCloudDeviceEntry record;
    std::memset(&record, 0, sizeof record);
    CopyPadded(record.SerialNo, serial);
    CopyPadded(record.DeviceName, info.Name);
    CopyPadded(record.UserName, info.UserName);
    CopyPadded(record.Password, info.Password);
    return record;
}

// Adds the device with the data centre's rules; for a cloud account the device goes into the
// account first, after the local checks, and leaves it again when the store does not take it.
int32_t AddWithCloudMirror(DeviceInfo *info, const ZarnCloudDeviceRecord *cloudRecord) {
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOTHING;
    UserInfo account;
    if (cloudRecord == nullptr || !CloudAccount(&account)) return dc->AddDevice(info, true);

    if (const int32_t refusal = NewDeviceRefusal(*info, true)) return refusal;
    const int32_t added = ZarnCloudClient_AddDevice(*cloudRecord, account.Name, account.Password);
    if (added <= 0) return TranslateSdkError(added);
    const int32_t result = dc->AddDevice(info, true);
    if (result <= 0) ZarnCloudClient_DeleteDevice(cloudRecord->SerialNo, account.Name, account.Password);
    return result;
}

// Copies a stored record whole while the store's device lock is held.
int32_t CopyOut(DeviceInfo *stored, DeviceInfo *out) {
    if (stored == nullptr) return TAVRO_NOTHING;
    CDeviceInfoManager::DeviceLock lock(Store());
    std::memcpy(out, stored, sizeof *out);
    return TAVRO_SUCCESS;
}

// The stored device at a 0-based list position, copied; false when there is none.
bool DeviceAtPosition(int32_t position, DeviceInfo *out) {
    CDataCenter *dc = Data();
    if (dc == nullptr || position < 0) return false;
    CDeviceInfoManager::DeviceLock lock(Store());
    DeviceInfo *stored = dc->GetDeviceByIndex(position);
    if (stored == nullptr) return false;
    std::memcpy(out, stored, sizeof *out);
    return true;
}

// The session and login handle for a raw configuration call: 1 when both are there, else the
// export's result (-2 no device, 0 no session, -3 not logged in).
int32_t ConfigTarget(int32_t position, DeviceInfo *device, ISocketInterFace **session) {
    if (!DeviceAtPosition(position, device)) return TAVRO_NOT_FOUND;
    *session = GetSocketInterFace(0, device->Vendor);
    if (*session == nullptr) return TAVRO_NOTHING;
    if (device->LoginHandle <= 0) return TAVRO_NOT_LOGGED_IN;
    return TAVRO_SUCCESS;
}

}  // namespace

DeviceInfo NewDeviceInfo() {
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    CopyTextField(info.UserName, kDefaultUserName);
    info.Port = TAVRO_DEFAULT_DEVICE_PORT;
    info.DeviceType = 2;
    info.RefCount = 1;
    return info;
}

extern "C" {

// ---- groups -------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupList(GroupInfo *buffer, int32_t *count) {
    if (buffer == nullptr || count == nullptr || *count <= 0) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_FAILED;
    CDeviceInfoManager *store = Store();
    if (store == nullptr) return TAVRO_FAILED;
    // The data lock keeps a user-data load out; the snapshot leaves the host's group cursor alone.
    std::lock_guard<std::recursive_mutex> data(dc->DataMutex());
    int32_t copied = 0;
    for (const GroupInfo &group : store->GroupSnapshot()) {
        if (copied >= *count) break;
        buffer[copied++] = group;
    }
    *count = copied;
    return copied;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddGroup(const char *name) {
    if (name == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOTHING;
    GroupInfo group;
    std::memset(&group, 0, sizeof group);
    CopyTextField(group.Name, name);
    return dc->AddGroup(&group);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditGroup(int32_t value1, int32_t value2) {
    (void)value1;
    (void)value2;
    return TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroup(int32_t groupId) {
    CDataCenter *dc = Data();
    return dc != nullptr && dc->RemoveGroup(groupId) ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveGroupByName(const char *name) {
    (void)name;
    return TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetGroupInfo(int32_t groupId, GroupInfo *out) {
    if (out == nullptr) return TAVRO_FAILED;
    CDeviceInfoManager *store = Store();
    return store != nullptr && store->CopyGroupInfo(groupId, out) ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

// ---- reading devices ----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLocalDeviceList(int32_t groupId, DeviceInfo *buffer, int32_t *count) {
    if (count == nullptr || *count <= 0 || buffer == nullptr) {
        CWriteLogThread::Log(QStringLiteral("Tavro_Client_GetLocalDeviceList failed, invalid param"));
        return TAVRO_FAILED;
    }
    CDataCenter *dc = Data();
    CDeviceInfoManager *store = Store();
    if (dc == nullptr || store == nullptr) return TAVRO_FAILED;
    int32_t copied = 0;
    CDeviceInfoManager::DeviceLock lock(store);
    for (int32_t id : dc->DeviceIdSnapshot()) {
        if (copied >= *count) break;
        DeviceInfo device;
        if (store->CopyDeviceInfo(id, &device) && device.GroupID == groupId) buffer[copied++] = device;
    }
    *count = copied;
    return copied;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetCloudDeviceList(int32_t value1, int32_t value2) {
    (void)value1;
    (void)value2;
    return TAVRO_NOT_SUPPORTED;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceInfo(int32_t deviceId, DeviceInfo *out) {
    if (out == nullptr) return TAVRO_FAILED;
    CDeviceInfoManager *store = Store();
    return store != nullptr && store->CopyDeviceInfo(deviceId, out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByCloudID(const char *cloudId, DeviceInfo *out) {
    if (cloudId == nullptr || out == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    return dc != nullptr ? CopyOut(dc->GetDeviceByCloudID(cloudId), out) : TAVRO_NOTHING;
}

// A device's serial is its cloud id: the same look-up.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDeviceByID(const char *serial, DeviceInfo *out) {
    return Tavro_Client_GetDeviceByCloudID(serial, out);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstDevice(DeviceInfo *out, int32_t ignored) {
    (void)ignored;
    if (out == nullptr) return TAVRO_NOTHING;
    CDataCenter *dc = Data();
    return dc != nullptr ? CopyOut(dc->GetFirstDevice(), out) : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextDevice(DeviceInfo *out, int32_t ignored) {
    (void)ignored;
    if (out == nullptr) return TAVRO_NOTHING;
    CDataCenter *dc = Data();
    return dc != nullptr ? CopyOut(dc->GetNextDevice(), out) : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetLanDeviceInfo(const char *key, LanDeviceInfo *out) {
    if (key == nullptr || out == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOTHING;
    return dc->GetLanDeviceInfo(QString::fromLocal8Bit(key), out) == 1 ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

// ---- adding devices -----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByID(const char *serialAndMac, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId) {
    if (DeviceLimitReached()) return TAVRO_DEVICE_LIMIT;
    std::string serial, mac;
    if (!SplitSerialAndMac(serialAndMac, &serial, &mac)) return TAVRO_FAILED;

    DeviceInfo info = NewDeviceInfo();
    SetNewDeviceName(&info, name, serial.c_str());
    CopyTextField(info.CloudID, serial.c_str());
    SetNewDeviceLogin(&info, user, password);
    info.LoginType = LoginType_CloudSerial;
    info.Vendor = vendor;
    info.GroupID = groupId;
    // The account keeps the device as the host named it, before a LAN record gives it an address.
    const ZarnCloudDeviceRecord cloudRecord = CloudDeviceRecord(info);

    LanDeviceInfo lan;
    if (Data()->GetLanDeviceInfo(QString::fromLocal8Bit(serialAndMac), &lan) == 1) {
        CopyTextField(info.Address, lan.IP);
        info.Port = lan.Port;
        CopyTextField(info.MAC, mac.c_str());
        info.LoginType = LoginType_LanFound;
    }
    return AddWithCloudMirror(&info, &cloudRecord);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByIP(const char *address, int32_t port, const char *user,
                                                        const char *password, int32_t vendor, const char *name,
                                                        int32_t groupId, int32_t value, int32_t deviceType,
                                                        int32_t check) {
    if (DeviceLimitReached()) return TAVRO_DEVICE_LIMIT;
    if (address == nullptr) return TAVRO_FAILED;

    DeviceInfo info = NewDeviceInfo();
    SetNewDeviceName(&info, name, address);
    SetNewDeviceLogin(&info, user, password);
    info.LoginType = std::strchr(address, ':') != nullptr ? LoginType_Literal : LoginType_Address;
    info.Port = port;
    info.Vendor = vendor;
    if (vendor == VendorType_Onvif) {
        info.AnalogChan = value;
        info.DeviceType = deviceType;
    }
    CopyTextField(info.Address, address);
    info.GroupID = groupId;

    // A device the LAN search found at that address brings its MAC and serial along.
    LanDeviceInfo lan;
    const QString lanAddress = QString::fromLocal8Bit(info.Address);
    const int32_t found = check != 0 ? Data()->FindLanDeviceByAddress(lanAddress, &lan)
                                     : Data()->TakeLanDeviceByAddress(lanAddress, &lan);
    if (found == 1) {
        CopyTextField(info.MAC, lan.MAC);
        CopyTextField(info.CloudID, lan.CloudSn);
    }
    return Data()->AddDevice(&info, check != 0);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AddDeviceByUUID(const char *cloudId, const char *user, const char *password,
                                                          int32_t ignored, const char *name, int32_t groupId) {
    (void)ignored;
    if (DeviceLimitReached()) return TAVRO_DEVICE_LIMIT;
    if (cloudId == nullptr) return TAVRO_FAILED;
    DeviceInfo info = NewDeviceInfo();
    SetNewDeviceName(&info, name, cloudId);
    CopyTextField(info.CloudID, cloudId);
    SetNewDeviceLogin(&info, user, password);
    info.LoginType = LoginType_CloudId;
    info.GroupID = groupId;
    return Data()->AddDevice(&info, true);
}

// ---- editing devices ----------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDeviceByID(const char *serial, const char *user, const char *password,
                                                         const char *name, int32_t ignored) {
    (void)ignored;
    if (serial == nullptr) return TAVRO_NOTHING;
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOTHING;
    DeviceInfo copy;
    if (CopyOut(dc->GetDeviceByCloudID(serial), &copy) != TAVRO_SUCCESS) return TAVRO_NOTHING;
    if (user != nullptr) CopyTextField(copy.UserName, user);
    if (password != nullptr) CopyTextField(copy.Password, password);
    if (name != nullptr) CopyTextField(copy.Name, name);
    const int32_t edited = dc->EditDevice(copy.ID, &copy);
    return edited == 0 ? TAVRO_SUCCESS : edited;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditDevice(int32_t deviceId, const DeviceInfo *record) {
    if (record == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    CDeviceInfoManager *store = Store();
    if (dc == nullptr || store == nullptr) return TAVRO_NOTHING;
    DeviceInfo stored;
    if (!store->CopyDeviceInfo(deviceId, &stored)) return TAVRO_NOT_FOUND;

    // Moving to the address and port of another device is refused; an empty address (a device
    // reached through the cloud) is no address to share.
    const bool moved = !SameText(record->Address, stored.Address, sizeof stored.Address) || record->Port != stored.Port;
    if (moved && record->Address[0] != '\0' && AddressAndPortUsed(record->Address, record->Port, deviceId))
        return TAVRO_ADDRESS_USED;

    DeviceInfo copy = stored;
    CopyTextField(copy.UserName, record->UserName);
    CopyTextField(copy.Password, record->Password);
    CopyTextField(copy.Name, record->Name);
    CopyTextField(copy.Address, record->Address);
    copy.LoginType = record->LoginType;
    CopyTextField(copy.CloudID, record->CloudID);
    copy.Port = record->Port;
    copy.GroupID = record->GroupID;
    copy.Vendor = record->Vendor;

    UserInfo account;
    if (!CloudAccount(&account) || copy.LoginType == LoginType_CloudId) return dc->EditDevice(deviceId, &copy);

    // The account is changed only for an edit the data centre will take: its name test first.
    copy.GroupID = 0;
    const DeviceInfo *named = dc->GetDeviceByName(copy.Name);
    if (named != nullptr && named->ID != deviceId) return TAVRO_FAILED;
    const ZarnCloudDeviceEntry change = CloudChangeRecord(stored.CloudID, copy);
    const int32_t changed = ZarnCloudClient_ChangeDevInfo(&change, account.Name, account.Password);
    if (changed <= 0) return TranslateSdkError(changed);
    const int32_t edited = dc->EditDevice(deviceId, &copy);
    if (edited != 0) {
        // Put the account's record back as the device still is.
        const ZarnCloudDeviceEntry back = CloudChangeRecord(stored.CloudID, stored);
        ZarnCloudClient_ChangeDevInfo(&back, account.Name, account.Password);
    }
    return edited;
}

// ---- removing devices ---------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDevice(int32_t deviceId) {
    CDataCenter *dc = Data();
    if (dc == nullptr) return TAVRO_NOT_FOUND;
    UserInfo account;
    if (CloudAccount(&account)) {
        DeviceInfo stored;
        if (!Store()->CopyDeviceInfo(deviceId, &stored)) return TAVRO_NOT_FOUND;
        const int32_t deleted = ZarnCloudClient_DeleteDevice(stored.CloudID, account.Name, account.Password);
        if (deleted <= 0) return TranslateSdkError(deleted);
    }
    return dc->RemoveDevice(deviceId);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveDeviceByID(const char *serialAndMac) {
    if (serialAndMac == nullptr) return TAVRO_NOTHING;
    CDataCenter *dc = Data();
    return dc != nullptr && dc->RemoveDeviceByCloudIDAndMac(serialAndMac) ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveAllDevice(void) {
    CDataCenter *dc = Data();
    return dc != nullptr && dc->RemoveAllDevices() ? TAVRO_SUCCESS : TAVRO_NOTHING;
}

// ---- logins and raw configuration ---------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DeviceLoginOrLogout(const int32_t *deviceIds, int32_t login) {
    if (deviceIds == nullptr) return TAVRO_FAILED;
    CConfigureHandle *front = CConfigureHandle::Instance();
    if (front == nullptr) return TAVRO_SUCCESS;
    for (int32_t i = 0; i < kMaxLoginListEntries && deviceIds[i] != 0; ++i) {
        if (login != 0)
            front->LoginDevice(deviceIds[i]);
        else
            front->LogoutDevice(deviceIds[i]);
    }
    return TAVRO_SUCCESS;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevGetConfig(int32_t position, int32_t command, void *buffer,
                                                       int32_t length) {
    if (buffer == nullptr) return TAVRO_FAILED;
    DeviceInfo device;
    ISocketInterFace *session = nullptr;
    const int32_t target = ConfigTarget(position, &device, &session);
    if (target != TAVRO_SUCCESS) return target;
    int32_t bytesReturned = 0;
    return session->GetDevConfig(device.LoginHandle, device.ID, command, 0, buffer, length, &bytesReturned, false);
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DevSetConfig(int32_t position, int32_t command, const void *buffer,
                                                       int32_t length) {
    if (buffer == nullptr) return TAVRO_FAILED;
    DeviceInfo device;
    ISocketInterFace *session = nullptr;
    const int32_t target = ConfigTarget(position, &device, &session);
    if (target != TAVRO_SUCCESS) return target;
    return session->SetDevConfig(device.LoginHandle, device.ID, command, 0, buffer, length, false);
}

// ---- device list backup -------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ExportDevicesDB(const char *folder) {
    if (folder == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    return dc != nullptr ? dc->ExportDevicesDB(QString::fromLocal8Bit(folder)) : TAVRO_FAILED;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ImportDevicesDB(const char *folder) {
    if (folder == nullptr) return TAVRO_FAILED;
    CDataCenter *dc = Data();
    return dc != nullptr ? dc->ImportDevicesDB(QString::fromLocal8Bit(folder)) : TAVRO_FAILED;
}

}  // extern "C"
