// The maker's cloud-account service as the data centre uses it: the records a device change is sent
// in, and the one translation of the service's results into library codes.
#pragma once

#include <cstdint>

#include "TavroClient.h"
#include "skyvale/skyvale.h"

// The library code of a cloud-account client result; results the table does not name are failures.
int32_t TranslateSdkError(int32_t sdkResult);

// A new device record with the defaults of the store: user "admin", the default port, device
// type 2 and one reference.
DeviceInfo NewDeviceInfo();

namespace tavro {

// The cloud-account device record of a new device: zero-filled; serial and name terminated within
// their fields, the device account cut to 16 characters, a placeholder LAN address.
ZarnCloudDeviceRecord CloudDeviceRecord(const DeviceInfo &info);

// The cloud-account change record: `serial` (the stored one) with the record's name and login.
ZarnCloudDeviceEntry CloudChangeRecord(const char *serial, const DeviceInfo &info);

}  // namespace tavro
