// COnvifConnect: the device session of ONVIF devices (VendorType 1). It is to offer login, live
// streams, PTZ, LAN search, clock setting, the alarm channel, reboot and log clearing through the
// ONVIF client, which is not wired to it yet; every operation it does not declare below answers the
// interface's stub value. One instance per process, made by GetSocketInterFace.
#pragma once

#include <mutex>

#include "common/lifecycle.h"
#include "device/socket_interface.h"

class COnvifConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static COnvifConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();

    // Record search is not offered; the caller also hears it through its callback.
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    // Answers 0.
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The disconnect callback registered through RegisterCallback, for the library's callback threads.
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_disconnectCallback.Get();
    }

private:
    friend class tavro::LazySingleton<COnvifConnect>;
    COnvifConnect();
    ~COnvifConnect() override;

    // ONVIF devices raise no alarms through the session: the message kind is refused, so this pair
    // stays empty.
    SessionCallbackPair<SessionMessageCallback> m_messageCallback;
    // Serialises the start of a live stream.
    std::mutex m_streamMutex;
    SessionCallbackPair<SessionDisconnectCallback> m_disconnectCallback;
};
