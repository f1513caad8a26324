// Helpers the export families share.
#pragma once

#include <cstdint>
#include <string>

#include "TavroClient.h"

// A new device record with the defaults of the store: user "admin", the default port, device
// type 2 and one reference.
DeviceInfo NewDeviceInfo();

// The library code of a cloud-account client result (the device and user exports use it).
int32_t TranslateSdkError(int32_t sdkResult);

// The server of the cloud account that is logged in, empty when the logged-in user is not a cloud
// account. The update check initialises the shared cloud client with its own server and hands the
// client back to the account's server afterwards.
std::string CloudAccountServer();
