/*
 * Routes calls for a vendor type to the session class that serves it. A constant table maps each
 * type to three functions, which get, release or end the session, and the public calls look up the
 * type there first. Only the get path consults the test replacements, which are kept per SDK
 * family under their own mutex. DeviceOfLogin goes the other way, from a reported login handle to
 * the stored device.
 */
#include "device/vendor_sessions.h"

#include <atomic>

#include "common/mutex.h"
#include "data/device_info_manager.h"
#include "device/dh_connect.h"
#include "device/hk_connect.h"
#include "device/onvif_connect.h"
#include "device/socket_interface.h"
#include "device/zarn_connect.h"

namespace {

template <class Session>
ISocketInterFace *SessionOf() {
    return Session::Instance();
}
template <class Session>
void ReleaseOf() {
    Session::UnInstance();
}
template <class Session>
void EndOf() {
    // Existing() may give null, when the family has no session; then there is nothing to end.
    if (Session *session = Session::Existing()) session->EndSdk();
}

// Which session serves which vendor type; a type's family is its SDK's (tavro::SdkFamilyOf). Each
// session's Instance creates it under its own lock and only while the library's life-cycle gate is
// open.
struct VendorSession {
    int32_t vendorType;
    ISocketInterFace *(*get)();
    void (*release)();
    void (*end)();
};

// The four maker types carry the same functions, so releasing or ending through type 8, for
// example, acts on the session that type 0 also uses.
constexpr VendorSession kVendorSessions[] = {
    {VendorType_Maker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker8, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker9, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker10, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Onvif, &SessionOf<COnvifConnect>, &ReleaseOf<COnvifConnect>, &EndOf<COnvifConnect>},
    {VendorType_Hikvision, &SessionOf<CHKConnect>, &ReleaseOf<CHKConnect>, &EndOf<CHKConnect>},
    {VendorType_Dahua, &SessionOf<CDHConnect>, &ReleaseOf<CDHConnect>, &EndOf<CDHConnect>},
};
// The families, named by their first type (tavro::SdkFamilyOf): 0 to 3.
constexpr int kFamilyCount = VendorType_Dahua + 1;

const VendorSession *FindVendorSession(int32_t vendorType) {
    for (const VendorSession &entry : kVendorSessions) {
        if (entry.vendorType == vendorType) return &entry;
    }
    return nullptr;
}

// The replacements installed for tests, by family. The count lets the factory skip the lock while
// none is installed, as in every run outside the tests.
tavro::Mutex g_replacementMutex;
SessionReplacement g_replacements[kFamilyCount] GUARDED_BY(g_replacementMutex);
std::atomic<int> g_replacementCount{0};

bool Replaced(int32_t family, ISocketInterFace **session) {
    // The acquire pairs with the release in ReplaceSocketInterFaceForTests. A nonzero count only
    // says that some family is replaced, so this family's slot is still checked under the lock.
    if (g_replacementCount.load(std::memory_order_acquire) == 0) return false;
    tavro::MutexLock lock(&g_replacementMutex);
    // The flag decides, not the pointer: an installed null returns true and hides the family's own
    // session.
    if (!g_replacements[family].installed) return false;
    *session = g_replacements[family].session;
    return true;
}

}  // namespace

ISocketInterFace *GetSocketInterFace(int32_t, int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    // This check must come before Replaced: an unknown type has family -1, which would index
    // outside g_replacements.
    if (entry == nullptr) return nullptr;
    ISocketInterFace *replacement = nullptr;
    if (Replaced(tavro::SdkFamilyOf(vendorType), &replacement)) return replacement;
    return entry->get();
}

void ReleaseSocketInterFace(int32_t, int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    if (entry != nullptr) entry->release();
}

void EndSdkCalls(int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    if (entry != nullptr) entry->end();
}

SessionReplacement ReplaceSocketInterFaceForTests(int32_t vendorType, SessionReplacement replacement) {
    if (FindVendorSession(vendorType) == nullptr) return SessionReplacement{};
    tavro::MutexLock lock(&g_replacementMutex);
    SessionReplacement &slot = g_replacements[tavro::SdkFamilyOf(vendorType)];
    const SessionReplacement previous = slot;
    // An uninstalled replacement is stored as an empty slot, so no leftover session pointer stays
    // behind.
    slot = replacement.installed ? replacement : SessionReplacement{};
    // The count moves by the change in this slot: +1 for a first install, 0 when one replacement
    // follows another, -1 for an uninstall.
    g_replacementCount.fetch_add((slot.installed ? 1 : 0) - (previous.installed ? 1 : 0), std::memory_order_release);
    return previous;
}

namespace tavro {

int32_t DeviceOfLogin(const SdkLogin &login) {
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    if (store == nullptr || login.handle == 0) return 0;
    // Names compares SDK families, not exact types: a login reported with type 0 matches a record
    // of type 8 that holds the same handle, but not an ONVIF record with that number.
    const DeviceInfo *record =
        store->FindDeviceWhere([&](const DeviceInfo &d) { return login.Names(d.Vendor, d.LoginHandle); });
    return record != nullptr ? record->ID : 0;
}

}  // namespace tavro
