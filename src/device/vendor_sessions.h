// Which device session serves which vendor type, and what follows from it: the vendor types that
// share one SDK, and the stored device that a login handle of an SDK names. Each SDK counts its
// handles on its own (the maker's and the ONVIF stand-ins from 1, the Dahua one from 2), so two
// devices of different vendors may hold the same number at once: a handle names a login only with
// the vendor whose SDK gave it out, and every lookup by a handle that a session reported takes both.
#pragma once

#include <cstdint>

#include "common/records.h"

class ISocketInterFace;

// The session of a vendor family: types 0, 8, 9 and 10 share the maker's session; 1 ONVIF, 2
// Hikvision, 3 Dahua; any other type has none (null). The session is created on first request while
// the library runs; during and after shutdown an existing session is returned, or null, and nothing
// is created. Safe to call from any thread. The first argument is not used.
ISocketInterFace *GetSocketInterFace(int32_t unused, int32_t vendorType);
// Deletes the session of that vendor family; a later GetSocketInterFace makes a new one. Other
// types do nothing. No thread may still use the session. A replacement installed for tests (below)
// is not touched.
void ReleaseSocketInterFace(int32_t unused, int32_t vendorType);
// Shutdown only: the SDK of the vendor type's family, when its session exists, is cleaned up now
// instead of at the session's release, which ends its calls under way at once (a login to a silent
// device would otherwise wait out its whole connect time-out). The session then answers every call
// as failed until it is released as before; nothing is created.
void EndSdkCalls(int32_t vendorType);

namespace tavro {

// The SDK family of a vendor type, named by the family's first type: the maker's types share one
// SDK and count as VendorType_Maker, ONVIF, Hikvision and Dahua are their own; any other type has
// no SDK (-1).
constexpr int32_t SdkFamilyOf(int32_t vendorType) {
    if (IsMakerVendor(vendorType)) return VendorType_Maker;
    if (vendorType == VendorType_Onvif || vendorType == VendorType_Hikvision || vendorType == VendorType_Dahua)
        return vendorType;
    return -1;
}

// A login handle as a session reported it, with the vendor type of that session.
struct SdkLogin {
    int32_t vendor = -1;  // the VendorType of the session that reported the handle (any of its family)
    int32_t handle = 0;

    // True when a device record of `recordVendor` that holds `recordHandle` is this login: the same
    // handle, given out by the same SDK. A handle of no SDK, or 0, names nothing.
    constexpr bool Names(int32_t recordVendor, int32_t recordHandle) const {
        return handle != 0 && recordHandle == handle && SdkFamilyOf(vendor) >= 0 &&
               SdkFamilyOf(recordVendor) == SdkFamilyOf(vendor);
    }
};

// The id of the stored device whose own login that is (first in id order); 0 when none is, or
// without a device store.
int32_t DeviceOfLogin(const SdkLogin &login);

}  // namespace tavro

// Test seam: a session installed for a vendor family (0, 8, 9 and 10 are one family) is what
// GetSocketInterFace hands out for every type of the family, instead of the family's own session;
// an installed null leaves the family without a session. Installing returns what was installed
// before, so that it can be put back; an uninstalled replacement restores the family's own
// session. Tests use tavro_test::SessionSwap rather than this call. Other types are ignored.
struct SessionReplacement {
    bool installed = false;
    ISocketInterFace *session = nullptr;
};
SessionReplacement ReplaceSocketInterFaceForTests(int32_t vendorType, SessionReplacement replacement);
