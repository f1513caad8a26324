// CHKConnect: the device session of Hikvision devices (VendorType 2). It is to offer login, logout,
// live streams, key frames and reboot through the SDK, which is not wired to it yet; every
// operation it does not declare below answers the interface's stub value. The SDK numbers its
// handles from 0, so the session hands out every SDK handle plus 1. One instance per process, made
// by GetSocketInterFace.
#pragma once

#include <mutex>

#include "common/lifecycle.h"
#include "device/socket_interface.h"

class CHKConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CHKConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();

    // The SDK's failure answer of a stream start: -1.
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    // Answers true.
    bool ClearDevLog(int32_t loginHandle) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The callbacks registered through RegisterCallback. The SDK reports no disconnects, so neither
    // is called.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_messageCallback.Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_disconnectCallback.Get();
    }

private:
    friend class tavro::LazySingleton<CHKConnect>;
    CHKConnect();
    ~CHKConnect() override;

    // Serialises the start of a live stream.
    std::mutex m_streamMutex;
    SessionCallbackPair<SessionMessageCallback> m_messageCallback;
    SessionCallbackPair<SessionDisconnectCallback> m_disconnectCallback;
};
