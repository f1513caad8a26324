// SessionSwap: the one way tests put their own device sessions in place of the vendor sessions.
// While a swap is alive, GetSocketInterFace (and so every module of the library) hands out the
// installed session for every vendor type of the family it was installed for; Restore, or the
// end of the swap's scope, puts back what each family had before, in reverse order.
//
//     tavro_test::SessionSwap swap;
//     swap.Use(VendorType_Maker, &fake).Use(VendorType_Hikvision, nullptr);
//
// The installed sessions must outlive the swap (or its Restore): restore before they go.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "TavroClient.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace tavro_test {

class SessionSwap {
public:
    SessionSwap() = default;
    ~SessionSwap();
    SessionSwap(const SessionSwap &) = delete;
    SessionSwap &operator=(const SessionSwap &) = delete;

    // Serves the vendor type's whole family (0, 8, 9 and 10 are one) with `session`; null leaves
    // the family without a session. A type without a family (4, 5, 6, 7, ...) changes nothing.
    SessionSwap &Use(int32_t vendorType, ISocketInterFace *session);
    // Serves the four families (maker, ONVIF, Hikvision, Dahua) with the same session.
    SessionSwap &UseForAll(ISocketInterFace *session);
    // Puts back what the families had before this swap; the swap may be used again afterwards.
    void Restore();

    // One vendor type of each family.
    static constexpr int32_t kFamilies[] = {VendorType_Maker, VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua};

private:
    struct Saved {
        int32_t vendorType;
        SessionReplacement previous;
    };
    std::vector<Saved> m_saved;
};

}  // namespace tavro_test
