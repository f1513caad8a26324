/*
 * Fills the library's plain user and device structs and gives them straight to the data centre and
 * device store singletons, reporting a missing singleton as false or -1.
 */
#include "support/store_setup.h"

#include <cstring>

#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"

namespace tavro_test {

UserInfo MakeUser(const char *name, int32_t accountType) {
    UserInfo u;
    // Fields not set below read as zero or empty text rather than stack garbage.
    std::memset(&u, 0, sizeof u);
    CopyTextField(u.Name, name);
    u.AccountType = accountType;
    return u;
}

bool SetLocalLoginUser(const char *name) {
    CDataCenter *dc = CDataCenter::Instance();
    if (dc == nullptr) return false;
    return dc->SetLoginUserInfo(MakeUser(name));
}

int32_t AddStoredDevice(const char *name, const char *address, const char *password, int32_t vendor, int32_t deviceType,
                        int32_t port) {
    CDeviceInfoManager *store = CDeviceInfoManager::Instance();
    if (store == nullptr) return -1;
    DeviceInfo device;
    std::memset(&device, 0, sizeof device);
    CopyTextField(device.Name, name);
    CopyTextField(device.Address, address);
    CopyTextField(device.UserName, "admin");
    CopyTextField(device.Password, password);
    device.Port = port;
    device.DeviceType = deviceType;
    device.Vendor = vendor;
    device.LoginType = LoginType_Address;
    if (store->AddDevice(&device, true) != 1) return -1;
    // The struct went in with an ID of zero, so the id returned is the one AddDevice wrote into
    // it.
    return device.ID;
}

}  // namespace tavro_test
