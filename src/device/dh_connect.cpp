#include "device/dh_connect.h"

namespace {
tavro::LazySingleton<CDHConnect> g_instance;
}  // namespace

CDHConnect *CDHConnect::Instance() { return g_instance.Get(); }
void CDHConnect::UnInstance() { g_instance.Destroy(); }

CDHConnect::CDHConnect() = default;
CDHConnect::~CDHConnect() = default;

// The operations of the Dahua SDK (login, live streams, PTZ, record search, playback and download
// of the files found, LAN search, clock, alarm channel, reboot) are not wired to it yet; they and
// the operations that Dahua devices do not offer answer the interface's stub values, but for the
// search, playback and download, which answer their failure values.

int32_t CDHConnect::SearchRecordFile(RecordSearchCond, RecordSearchCallback, void *) { return TAVRO_FAILED; }
int32_t CDHConnect::PlaybackByRecordFile(int32_t, int32_t, const LocalRecordInfo *, SessionPosCallback,
                                         SessionDataCallback, void *, int32_t) {
    return 0;
}
int32_t CDHConnect::DownLoadByRecordFile(int32_t, int32_t, const LocalRecordInfo *, const char *, SessionPosCallback,
                                         void *) {
    return 0;
}

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CDHConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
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
