// The device list of the logged-in account as the host changes it. A local user's devices live in the
// store alone; a cloud account's devices also live in the account at the maker's service, so every
// addition, change and removal goes to the service first, after the local checks, and is undone there
// when the store then does not take it.
#include "data/cloud_mirror.h"

#include <cstdio>
#include <cstring>

#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"

namespace {

constexpr char kDefaultUserName[] = "admin";
// The address text of the cloud-account device record: the account service keeps it for devices
// reached by serial and never connects to it.
constexpr char kCloudPlaceholderAddress[] = "0.0.0.0";

struct SdkErrorRow {
    int32_t sdk;
    int32_t code;
};
constexpr SdkErrorRow kSdkErrors[] = {
    {-30, TAVRO_DEVICE_CONNECT_FAILED},
    {-11, TAVRO_DEVICE_CONNECT_FAILED},
    {-10, TAVRO_DEVICE_CONNECT_FAILED},
    {-9, TAVRO_DEVICE_CONNECT_FAILED},
    {-6, TAVRO_DEVICE_CONNECT_FAILED},
    {-5, TAVRO_DEVICE_CONNECT_FAILED},
    {-4, TAVRO_DEVICE_CONNECT_FAILED},
    {-3, TAVRO_DEVICE_CONNECT_FAILED},
    {-2, TAVRO_DEVICE_CONNECT_FAILED},
    {-22, TAVRO_WRONG_PASSWORD},
    {-21, TAVRO_USER_NOT_FOUND},
    {-12, TAVRO_DEVICE_TIMEOUT},
    {-1, TAVRO_NOTHING},
};

// Copies a text into a field of the account service's records: as many bytes as fit, the rest
// left zero, so a text that fills the field has no terminator (the service's own convention).
template <size_t N>
void CopyPadded(char (&field)[N], const char *text) {
    std::memcpy(field, text, strnlen(text, N));
}

bool SameText(const char *a, const char *b, size_t size) { return std::strncmp(a, b, size) == 0; }

}  // namespace

int32_t TranslateSdkError(int32_t sdkResult) {
    for (const SdkErrorRow &row : kSdkErrors)
        if (row.sdk == sdkResult) return row.code;
    return TAVRO_FAILED;
}

DeviceInfo NewDeviceInfo() {
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    CopyTextField(info.UserName, kDefaultUserName);
    info.Port = TAVRO_DEFAULT_DEVICE_PORT;
    info.DeviceType = 2;
    info.RefCount = 1;
    return info;
}

namespace tavro {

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

ZarnCloudDeviceEntry CloudChangeRecord(const char *serial, const DeviceInfo &info) {
    ZarnCloudDeviceEntry record;
    std::memset(&record, 0, sizeof record);
    CopyPadded(record.SerialNo, serial);
    CopyPadded(record.DeviceName, info.Name);
    CopyPadded(record.UserName, info.UserName);
    CopyPadded(record.Password, info.Password);
    return record;
}

}  // namespace tavro

bool CDataCenter::IsCloudAccount(UserInfo *account) const {
    GetLoginUserInfo(account);
    return account->AccountType == Account_Cloud;
}

int32_t CDataCenter::AddAccountDevice(DeviceInfo *record, bool check, const ZarnCloudDeviceRecord *cloudRecord) {
    if (record == nullptr) return TAVRO_NOTHING;
    WipedUserInfo account;
    if (cloudRecord == nullptr || !IsCloudAccount(&account.info)) return AddDevice(record, check);

    int32_t result = 0;
    {
        // The checks, the account's add and the store's add in one step: a local refusal leaves the
        // account as it was, and no other add can take the name or address meanwhile.
        tavro::MutexLock rules(&m_deviceRulesMutex);
        if (const int32_t refusal = NewDeviceRefusal(record, check)) return refusal;
        const int32_t added = ZarnCloudClient_AddDevice(*cloudRecord, account.info.Name, account.info.Password);
        if (added <= 0) return TranslateSdkError(added);
        result = AddDeviceLocked(record, check);
        if (result <= 0) {
            ZarnCloudClient_DeleteDevice(cloudRecord->SerialNo, account.info.Name, account.info.Password);
            return result;
        }
    }
    AfterDeviceAdded(result, *record);
    return result;
}

int32_t CDataCenter::EditAccountDevice(int32_t id, const DeviceInfo &changes) {
    DeviceEdit edit;
    {
        tavro::MutexLock rules(&m_deviceRulesMutex);
        edit = EditAccountDeviceLocked(id, changes);
    }
    if (edit.done) AfterDeviceEdited(id, edit);
    return edit.result;
}

CDataCenter::DeviceEdit CDataCenter::EditAccountDeviceLocked(int32_t id, const DeviceInfo &changes) {
    DeviceEdit refused;
    CDeviceInfoManager *store = CDeviceInfoManager::Instance();
    if (store == nullptr) return refused.Answer(TAVRO_NOTHING);
    DeviceInfo stored;
    if (!store->CopyDeviceInfo(id, &stored)) return refused.Answer(TAVRO_NOT_FOUND);

    // Moving to the address and port of another device is refused; an empty address (a device
    // reached through the cloud) is no address to share.
    const bool moved = !SameText(changes.Address, stored.Address, sizeof stored.Address) || changes.Port != stored.Port;
    if (moved && changes.Address[0] != '\0' && AddressAndPortUsed(changes.Address, changes.Port, id))
        return refused.Answer(TAVRO_ADDRESS_USED);

    DeviceInfo copy = stored;
    CopyTextField(copy.UserName, changes.UserName);
    CopyTextField(copy.Password, changes.Password);
    CopyTextField(copy.Name, changes.Name);
    CopyTextField(copy.Address, changes.Address);
    copy.LoginType = changes.LoginType;
    CopyTextField(copy.CloudID, changes.CloudID);
    copy.Port = changes.Port;
    copy.GroupID = changes.GroupID;
    copy.Vendor = changes.Vendor;

    WipedUserInfo account;
    if (!IsCloudAccount(&account.info) || copy.LoginType == LoginType_CloudId) return EditDeviceLocked(id, &copy);

    // The account is changed only for an edit the store will take: its name test first.
    copy.GroupID = 0;
    const DeviceInfo *named = GetDeviceByName(copy.Name);
    if (named != nullptr && named->ID != id) return refused.Answer(TAVRO_FAILED);
    const ZarnCloudDeviceEntry change = tavro::CloudChangeRecord(stored.CloudID, copy);
    const int32_t changed = ZarnCloudClient_ChangeDevInfo(&change, account.info.Name, account.info.Password);
    if (changed <= 0) return refused.Answer(TranslateSdkError(changed));
    DeviceEdit edit = EditDeviceLocked(id, &copy);
    if (!edit.done) {
        // Put the account's record back as the device still is.
        const ZarnCloudDeviceEntry back = tavro::CloudChangeRecord(stored.CloudID, stored);
        ZarnCloudClient_ChangeDevInfo(&back, account.info.Name, account.info.Password);
    }
    return edit;
}

int32_t CDataCenter::RemoveAccountDevice(int32_t id) {
    WipedUserInfo account;
    if (IsCloudAccount(&account.info)) {
        CDeviceInfoManager *store = CDeviceInfoManager::Instance();
        DeviceInfo stored;
        if (store == nullptr || !store->CopyDeviceInfo(id, &stored)) return TAVRO_NOT_FOUND;
        const int32_t deleted = ZarnCloudClient_DeleteDevice(stored.CloudID, account.info.Name, account.info.Password);
        if (deleted <= 0) return TranslateSdkError(deleted);
    }
    return RemoveDevice(id);
}
