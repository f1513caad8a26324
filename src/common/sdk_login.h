// A login handle as a vendor SDK reports it, together with the vendor whose SDK gave it out. Each
// SDK counts its handles on its own (the maker's and the ONVIF stand-ins from 1, the Dahua one from
// 2), so two devices of different vendors may hold the same number at once: a handle names a login
// only with its vendor, and every lookup by a handle that an SDK reported takes both.
#pragma once

#include <cstdint>

#include "common/records.h"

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

}  // namespace tavro
