// The device-side result codes and the one place where the vendors' SDK codes become them.
#pragma once

#include <cstdint>

// Result codes of device work. They travel as bus-message results, as the login result of a device
// record and as host-event values. Codes described as "vendor" carry no meaning beyond the vendor
// code they come from.
enum DeviceError : int32_t {
    DevErr_Success = 1,
    DevErr_Unknown = 0,       // the vendor code is not in the tables
    DevErr_BadArgument = -1,  // bad argument or invalid handle
    DevErr_Vendor2 = -2,
    DevErr_Unreachable = -3,  // the device could not be reached
    DevErr_Timeout = -4,
    DevErr_ConnectFailed = -5,
    DevErr_BadPassword = -7,  // wrong user name or password, or a refused built-in account
    DevErr_UnknownUser = -8,
    DevErr_ChannelOpen = -10,     // the channel could not be opened
    DevErr_NotInitialised = -11,  // SDK not initialised
    DevErr_NoPermission = -15,
    DevErr_Vendor17 = -17,
    DevErr_Vendor18 = -18,
    DevErr_Vendor21 = -21,
    DevErr_NotSupported = -25,  // also the answer of every operation a vendor session lacks
    DevErr_UserLocked = -27,
    DevErr_UserBlacklisted = -28,
    DevErr_Vendor40 = -40,
    DevErr_Vendor41 = -41,
    DevErr_Vendor42 = -42,
    DevErr_Vendor100 = -100,
};

// Which SDK a vendor code comes from.
enum SdkKind : uint32_t {
    SdkKind_Maker = 0,  // the maker's network SDK
    SdkKind_Onvif = 1,  // the ONVIF client library
    SdkKind_Hik = 2,    // HCCorvex, the value of its last-error call
    SdkKind_Dahua = 3,  // dhnetsdk, failures are 0x80000000 | n
};

// Turns a vendor code into a DeviceError. A code the tables do not know gives DevErr_Unknown (0);
// for the maker's SDK and the ONVIF library such a code is also printed to standard output, as
// "sdk untreased error = %d" and "onvif sdk untreased error = %d". Any other kind gives 0 at once.
// Under the maker's SDK every non-negative code is success (1); under the ONVIF library none is.
// Pure apart from that print; callable from any thread.
int32_t MapSdkError(int32_t code, uint32_t kind);

// The failure-path form, for code that already knows the SDK call failed: the mapped code when it
// is negative, otherwise `fallback` (success or "unknown" would hide the failure). The result is
// always negative: a non-negative fallback is taken as DevErr_BadArgument. Logins pass
// DevErr_ConnectFailed, other calls DevErr_BadArgument.
int32_t MapSdkFailure(int32_t code, uint32_t kind, int32_t fallback = DevErr_BadArgument);
