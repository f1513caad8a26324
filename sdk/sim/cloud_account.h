// Cloud accounts of the simulated world: an account of the maker's cloud service and the devices it
// lists. The cloud-account client stand-in (sdk/skyvale) answers from these; the devices an account
// lists are usually simulated devices of the world, so the maker's SDK can log them in by serial.
#pragma once

#include <string>
#include <vector>

namespace tavro_sim {

// One device of a cloud account, as the account lists it.
struct CloudDevice {
    std::string serial;    // the device's serial number (at most 19 characters)
    std::string name;      // at most 63 characters
    std::string user;      // the device account the library logs in with (at most 15 characters)
    std::string password;  // at most 15 characters
};

struct CloudAccount {
    std::string name;                  // the account's user name, unique in the world (at most 63 characters)
    std::string password;              // at most 63 characters
    std::vector<CloudDevice> devices;  // at most kCloudAccountDeviceLimit
};

// How many devices one account lists at most (the account's device list holds 100 entries).
constexpr size_t kCloudAccountDeviceLimit = 100;

}  // namespace tavro_sim
