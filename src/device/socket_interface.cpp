#include "device/socket_interface.h"

#include "device/dh_connect.h"
#include "device/hk_connect.h"
#include "device/onvif_connect.h"
#include "device/zarn_connect.h"

ISocketInterFace::~ISocketInterFace() = default;

// Bodies shared by the vendors that do not offer these operations.
int32_t ISocketInterFace::DownLoadByTime(int32_t, int32_t, time_t, time_t, char *, int32_t, const char *,
                                         SessionPosCallback, int32_t, void *) {
    return -1;
}
bool ISocketInterFace::FastPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SlowPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SearchDeviceByCallback(LanDeviceInfo *, int32_t, int32_t *, int32_t, int32_t) { return false; }

int32_t ISocketInterFace::AddDataCallBack(int32_t streamHandle, SessionDataCallback callback, void *user) {
    std::lock_guard<std::mutex> lock(m_dataCallbackMutex);
    DataCallbackEntry &entry = m_dataCallbacks[streamHandle];
    entry.callback = callback;
    entry.user = user;
    return 0;
}

int32_t ISocketInterFace::GetDataCallBack(int32_t streamHandle, DataCallbackEntry *out) const {
    if (out == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_dataCallbackMutex);
    auto it = m_dataCallbacks.find(streamHandle);
    if (it == m_dataCallbacks.end()) return -1;
    *out = it->second;
    return 0;
}

int32_t ISocketInterFace::RemoveDataCallBack(int32_t streamHandle) {
    std::lock_guard<std::mutex> lock(m_dataCallbackMutex);
    return m_dataCallbacks.erase(streamHandle) > 0 ? 0 : -1;
}

namespace {

template <class Session>
ISocketInterFace *SessionOf() {
    return Session::Instance();
}
template <class Session>
void ReleaseOf() {
    Session::UnInstance();
}

// Which session serves which vendor type. Each session's Instance creates it under its own lock and
// only while the library's life-cycle gate is open.
struct VendorSession {
    int32_t vendorType;
    ISocketInterFace *(*get)();
    void (*release)();
};

constexpr VendorSession kVendorSessions[] = {
    {VendorType_Maker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>},
    {VendorType_Maker8, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>},
    {VendorType_Maker9, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>},
    {VendorType_Maker10, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>},
    {VendorType_Onvif, &SessionOf<COnvifConnect>, &ReleaseOf<COnvifConnect>},
    {VendorType_Hikvision, &SessionOf<CHKConnect>, &ReleaseOf<CHKConnect>},
    {VendorType_Dahua, &SessionOf<CDHConnect>, &ReleaseOf<CDHConnect>},
};

const VendorSession *FindVendorSession(int32_t vendorType) {
    for (const VendorSession &entry : kVendorSessions) {
        if (entry.vendorType == vendorType) return &entry;
    }
    return nullptr;
}

}  // namespace

ISocketInterFace *GetSocketInterFace(int32_t, int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    return entry != nullptr ? entry->get() : nullptr;
}

void ReleaseSocketInterFace(int32_t, int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    if (entry != nullptr) entry->release();
}
