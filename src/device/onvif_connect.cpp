#include "device/onvif_connect.h"

namespace {
tavro::LazySingleton<COnvifConnect> g_instance;
}  // namespace

COnvifConnect *COnvifConnect::Instance() { return g_instance.Get(); }
void COnvifConnect::UnInstance() { g_instance.Destroy(); }

COnvifConnect::COnvifConnect() = default;
COnvifConnect::~COnvifConnect() = default;

// The operations of the ONVIF client (login, live streams, PTZ, LAN search, clock, alarm channel,
// reboot, log clearing) are not wired to it yet; they and the operations that ONVIF devices do not
// offer answer the interface's stub values.

int32_t COnvifConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return 0; }

// Record search is not offered: the caller hears it through its callback too, since it may be
// waiting for one.
int32_t COnvifConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    if (callback != nullptr) callback(cond.DeviceID, nullptr, TAVRO_NOT_SUPPORTED, user);
    return TAVRO_NOT_SUPPORTED;
}

// Kind 1 stores the disconnect pair (a null callback clears it) and answers 1; the message kind is
// refused with -25; any other kind answers itself.
int32_t COnvifConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        case SessionCallback_Message: return TAVRO_NOT_SUPPORTED;
        default: return kind;
    }
}
