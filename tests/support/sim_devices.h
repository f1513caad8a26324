// The default world's devices as a host adds them (sdk/sim/README.md lists the world): the world's
// id of each, its address and port, the main account's password and its vendor type.
#pragma once

#include <cstdint>
#include <ostream>

#include "TavroClient.h"

namespace tavro_test {

struct SimDevice {
    const char *id;  // the world's id, which its controls take
    const char *address;
    int32_t port;
    const char *password;
    int32_t vendor;
};

// A parameter of a test prints as its world's id.
inline void PrintTo(const SimDevice &d, std::ostream *os) { *os << d.id; }

namespace default_world {

constexpr SimDevice kRecorder{"recorder", "127.0.0.10", 34567, "admin123", VendorType_Maker};
constexpr SimDevice kGateCamera{"gate-camera", "127.0.0.11", 34567, "admin123", VendorType_Maker};
constexpr SimDevice kNetworkRecorder{"network-recorder", "127.0.0.13", 34567, "nvr12345", VendorType_Maker8};
constexpr SimDevice kOnvifCamera{"onvif-camera", "127.0.0.20", 80, "onvif123", VendorType_Onvif};
constexpr SimDevice kHikvisionCamera{"hikvision-camera", "127.0.0.30", 8000, "hik12345", VendorType_Hikvision};
constexpr SimDevice kDahuaRecorder{"dahua-recorder", "127.0.0.40", 37777, "dahua123", VendorType_Dahua};

}  // namespace default_world
}  // namespace tavro_test
