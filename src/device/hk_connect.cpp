#include "device/hk_connect.h"

namespace {
tavro::LazySingleton<CHKConnect> g_instance;
}  // namespace

CHKConnect *CHKConnect::Instance() { return g_instance.Get(); }
void CHKConnect::UnInstance() { g_instance.Destroy(); }

CHKConnect::CHKConnect() = default;
CHKConnect::~CHKConnect() = default;

// The operations of the Hikvision SDK (login, logout, live streams, key frames, reboot) are not
// wired to it yet; they and the operations that Hikvision devices do not offer answer the
// interface's stub values, but for the two below.

int32_t CHKConnect::ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) { return -1; }
bool CHKConnect::ClearDevLog(int32_t) { return true; }

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CHKConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Message:
            m_messageCallback.Set(FromSessionCallback<SessionMessageCallback>(callback), user);
            return 1;
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        default: return kind;
    }
}
