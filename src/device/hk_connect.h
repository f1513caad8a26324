// CHKConnect: the device session of Hikvision devices (VendorType 2), built on HCCorvex. It offers
// login, logout, live streams, key frames and reboot; every other operation answers the
// interface's stub value, and log clearing, which the SDK cannot do, answers false. One instance
// per process, made by GetSocketInterFace.
//
// Handles: HCCorvex numbers its login and stream handles from 0, while the library takes 0 for no
// handle, so the session hands out every SDK handle plus 1 and gives the SDK the handle minus 1.
// A value that is not a handle (0 or below) never reaches the SDK.
//
// Login (ConnectDevice): whatever the LoginType, the address is resolved as a host name (a dotted
// IPv4 text stands for itself); a name that resolves to nothing ends the login with 0 and login
// result -3. A failed SDK login ends with 0 and its mapped last error as the login result (never
// above 0).
//
// Live streams: start, stop and logout run one at a time under the stream mutex. A stream's entry
// in the stream-callback map is filed once the SDK has answered the start (frames before it are
// dropped) and erased at its stop, and at the logout of its login; the SDK's stop returns only when
// no frame of the stream is being delivered, so a re-used handle never reaches an earlier stream's
// user.
//
// Callbacks: the message and disconnect pairs that RegisterCallback stores are never called: no
// disconnect callback is registered with the SDK, so Hikvision disconnects are not reported.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "device/guarded_callback_pair.h"
#include "device/socket_interface.h"
#include "device/stream_logins.h"
#include "hcnet/hcnet.h"

class CHKConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CHKConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();
    // The session if it exists; nothing is created.
    static CHKConnect *Existing();
    // Cleans the SDK up once (the destructor does it when this did not): every login and stream
    // ends, the calls under way among them, and every later call fails.
    void EndSdk();

    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override;
    bool DisconnectDevice(int32_t loginHandle) override;
    // The SDK's failure answer of a stream start: -1. The channel is 0-based (the SDK's channel + 1).
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel) override;
    // StreamType 0 asks for a main-stream key frame, any other value for a sub-stream one.
    bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) override;
    bool RebootDevice(int32_t loginHandle) override;
    // The SDK cannot clear a device's log: false, without any call.
    bool ClearDevLog(int32_t loginHandle) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The callbacks registered through RegisterCallback; neither is ever called.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_callbacks.Message().Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_callbacks.Disconnect().Get();
    }

    // The SDK's data callback; the user value is the session.
    static void HCNET_CALL RealDataCallBack(int32_t stream, uint32_t dataType, const uint8_t *data, uint32_t length,
                                            void *user);
    // Passes a frame of the SDK's stream to the callback filed under the stream's handle (the SDK's
    // + 1), with that handle; 0 when the frame is dropped (no entry, or a null callback or user).
    int32_t OnRealData(int32_t sdkStream, int32_t dataType, const uint8_t *data, int32_t length);

private:
    std::atomic<bool> m_sdkEnded{false};
    friend class tavro::LazySingleton<CHKConnect>;
    CHKConnect();
    ~CHKConnect() override;

    // Serialises stream starts and stops against each other and against logouts.
    tavro::Mutex m_streamMutex;
    // The login handle of every open stream by stream handle (both as the session hands them out),
    // so that a logout can erase its streams' entries. Changed under m_streamMutex.
    StreamLogins m_streamLogins{*this};
    SessionCallbacks m_callbacks;
};
