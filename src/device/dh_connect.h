// CDHConnect: the device session of Dahua devices (VendorType 3). It is to offer login, live streams,
// PTZ, a synchronous record search, playback and download of the files found, LAN search, clock
// setting, the alarm channel and reboot through the SDK, which is not wired to it yet; every
// operation it does not declare below answers the interface's stub value. One instance per process,
// made by GetSocketInterFace.
#pragma once

#include <mutex>

#include "common/lifecycle.h"
#include "device/socket_interface.h"

class CDHConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CDHConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();

    // The record search and the playback and download of the files found belong to this session;
    // until they reach the SDK they answer their failure values (-1, 0 and 0).
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused) override;
    int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 const char *localPath, SessionPosCallback pos, void *user) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The callbacks registered through RegisterCallback, for the SDK's callback threads.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_messageCallback.Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_disconnectCallback.Get();
    }

private:
    friend class tavro::LazySingleton<CDHConnect>;
    CDHConnect();
    ~CDHConnect() override;

    // Serialises the start of a live stream.
    std::mutex m_streamMutex;
    SessionCallbackPair<SessionMessageCallback> m_messageCallback;
    SessionCallbackPair<SessionDisconnectCallback> m_disconnectCallback;
};
