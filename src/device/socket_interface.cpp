#include "device/socket_interface.h"

#include <atomic>

#include "device/dh_connect.h"
#include "device/hk_connect.h"
#include "device/onvif_connect.h"
#include "device/zarn_connect.h"

ISocketInterFace::~ISocketInterFace() = default;

// ---- Stub answers of the operations a session does not offer ---------------------------------------

int32_t ISocketInterFace::ConnectDeviceByCloudID(DeviceInfo, DeviceInfo *) { return 0; }
int32_t ISocketInterFace::ConnectDevice(DeviceInfo, DeviceInfo *) { return 0; }
bool ISocketInterFace::DisconnectDevice(int32_t) { return false; }
int32_t ISocketInterFace::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return 0; }
bool ISocketInterFace::DisconnectChanel(int32_t, int32_t, int32_t) { return false; }
int32_t ISocketInterFace::ReservedA(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t ISocketInterFace::GetDevConfig(int32_t, int32_t, int32_t, int32_t, void *, int32_t, int32_t *, bool) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::SetDevConfig(int32_t, int32_t, int32_t, int32_t, const void *, int32_t, bool) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::ReservedB(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::MakeKeyFrame(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::PTZControl(int32_t, int32_t, int32_t, const PtzParams *, void *, int32_t, int32_t) {
    return false;
}
int32_t ISocketInterFace::StartTalk(int32_t, void *, TalkDataCallback, void *) { return TAVRO_NOT_SUPPORTED; }
bool ISocketInterFace::StopTalk(int32_t, int32_t) { return false; }
int32_t ISocketInterFace::SendTalkData(int32_t, const uint8_t *, int32_t) { return TAVRO_NOT_SUPPORTED; }
int32_t ISocketInterFace::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                               SessionDataCallback, void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::DownLoadByTime(int32_t, int32_t, time_t, time_t, char *, int32_t, const char *,
                                         SessionPosCallback, int32_t, void *) {
    return TAVRO_FAILED;
}
int32_t ISocketInterFace::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *,
                                               SessionPosCallback, void *) {
    return TAVRO_NOT_SUPPORTED;
}
int32_t ISocketInterFace::PlaybackByTime(int32_t, int32_t, time_t, time_t, SessionPosCallback, SessionDataCallback,
                                         void *, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::PausePlayback(int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::StopPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::StopDownLoad(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SeekPlayback(int32_t, int32_t, int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::FastPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SlowPlayback(int32_t, int32_t, int32_t) { return false; }
bool ISocketInterFace::SearchDevice(LanDeviceInfo *, int32_t, int32_t *, int32_t) { return false; }
bool ISocketInterFace::SearchDeviceByCallback(LanDeviceInfo *, int32_t, int32_t *, int32_t, int32_t) { return false; }
bool ISocketInterFace::SyncDeviceTime(int32_t) { return false; }
int32_t ISocketInterFace::ModifyIPWithoutLogin(const ModifyIPInfo *) { return TAVRO_NOT_SUPPORTED; }
bool ISocketInterFace::EnableAlarmChan(int32_t, bool) { return false; }
int32_t ISocketInterFace::QueryDeviceLog(int32_t, const void *, void *, int32_t, int32_t) {
    return TAVRO_NOT_SUPPORTED;
}
bool ISocketInterFace::RebootDevice(int32_t) { return false; }
bool ISocketInterFace::ClearDevLog(int32_t) { return false; }
int32_t ISocketInterFace::RegisterCallback(int32_t, SessionAnyCallback, void *) { return TAVRO_NOT_SUPPORTED; }

// ---- Stream-callback map ---------------------------------------------------------------------------

int32_t ISocketInterFace::AddDataCallBack(int32_t streamHandle, SessionDataCallback callback, void *user) {
    tavro::MutexLock lock(&m_dataCallbackMutex);
    DataCallbackEntry &entry = m_dataCallbacks[streamHandle];
    entry.callback = callback;
    entry.user = user;
    return 0;
}

int32_t ISocketInterFace::GetDataCallBack(int32_t streamHandle, DataCallbackEntry *out) const {
    if (out == nullptr) return -1;
    tavro::MutexLock lock(&m_dataCallbackMutex);
    auto it = m_dataCallbacks.find(streamHandle);
    if (it == m_dataCallbacks.end()) return -1;
    *out = it->second;
    return 0;
}

int32_t ISocketInterFace::RemoveDataCallBack(int32_t streamHandle) {
    tavro::MutexLock lock(&m_dataCallbackMutex);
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
template <class Session>
void EndOf() {
    if (Session *session = Session::Existing()) session->EndSdk();
}

enum Family : int { kFamilyMaker, kFamilyOnvif, kFamilyHikvision, kFamilyDahua, kFamilyCount };

// Which session serves which vendor type. Each session's Instance creates it under its own lock and
// only while the library's life-cycle gate is open.
struct VendorSession {
    int32_t vendorType;
    Family family;
    ISocketInterFace *(*get)();
    void (*release)();
    void (*end)();
};

constexpr VendorSession kVendorSessions[] = {
    {VendorType_Maker, kFamilyMaker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker8, kFamilyMaker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker9, kFamilyMaker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Maker10, kFamilyMaker, &SessionOf<CZarnConnect>, &ReleaseOf<CZarnConnect>, &EndOf<CZarnConnect>},
    {VendorType_Onvif, kFamilyOnvif, &SessionOf<COnvifConnect>, &ReleaseOf<COnvifConnect>, &EndOf<COnvifConnect>},
    {VendorType_Hikvision, kFamilyHikvision, &SessionOf<CHKConnect>, &ReleaseOf<CHKConnect>, &EndOf<CHKConnect>},
    {VendorType_Dahua, kFamilyDahua, &SessionOf<CDHConnect>, &ReleaseOf<CDHConnect>, &EndOf<CDHConnect>},
};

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

bool Replaced(Family family, ISocketInterFace **session) {
    if (g_replacementCount.load(std::memory_order_acquire) == 0) return false;
    tavro::MutexLock lock(&g_replacementMutex);
    if (!g_replacements[family].installed) return false;
    *session = g_replacements[family].session;
    return true;
}

}  // namespace

ISocketInterFace *GetSocketInterFace(int32_t, int32_t vendorType) {
    const VendorSession *entry = FindVendorSession(vendorType);
    if (entry == nullptr) return nullptr;
    ISocketInterFace *replacement = nullptr;
    if (Replaced(entry->family, &replacement)) return replacement;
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
    const VendorSession *entry = FindVendorSession(vendorType);
    if (entry == nullptr) return SessionReplacement{};
    tavro::MutexLock lock(&g_replacementMutex);
    SessionReplacement &slot = g_replacements[entry->family];
    const SessionReplacement previous = slot;
    slot = replacement.installed ? replacement : SessionReplacement{};
    g_replacementCount.fetch_add((slot.installed ? 1 : 0) - (previous.installed ? 1 : 0), std::memory_order_release);
    return previous;
}
