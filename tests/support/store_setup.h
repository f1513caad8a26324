// Short cuts for tests that set the library's state directly rather than through the exports: the
// logged-in user and devices added straight to the device store.
#pragma once

#include <cstdint>

#include "TavroClient.h"

namespace tavro_test {

// An account with only its name and account type set, as the data centre takes it at login.
UserInfo MakeUser(const char *name, int32_t accountType = Account_Local);

// Makes a local account of that name the data centre's logged-in user (no password check).
bool SetLocalLoginUser(const char *name = "admin");

// Adds a device reached by address at the port (the default port unless given), user "admin", to
// the device store; its id, or -1 when the store refuses it.
int32_t AddStoredDevice(const char *name, const char *address, const char *password, int32_t vendor = VendorType_Maker,
                        int32_t deviceType = 0, int32_t port = TAVRO_DEFAULT_DEVICE_PORT);

}  // namespace tavro_test
