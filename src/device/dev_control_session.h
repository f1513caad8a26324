// CDevControlSession: the device-control side of one device. It runs the two-way talk with the
// device (microphone blocks framed and sent to it, its audio played on the talk port) and the
// reboot, clock and log-clearing commands.
//
// Threads: StartTalk, StopTalk and the commands run on the device-control module's thread.
// SendTalkAudio runs on the player's capture thread and OnTalkData on a thread of the vendor SDK;
// both read the talk state under the session's guard and hold it while they use the talk handle,
// so that once StopTalk has marked the talk stopping no callback reaches the device or the talk
// port with it. The guard is never held while the player or the SDK is asked to stop something
// (their stops wait for these very callbacks).
//
// A capture or a device talk whose stop failed goes on calling back after the session is gone, so
// both are handed the session's talk key rather than its address: the callback looks the key up
// among the live sessions and finds nothing once the destructor has removed it.
//
// A talk belongs to the login it was started on: a logout, a relogin or a lost link ends it in the
// SDK, and the session then lets the talk go even though the SDK refuses to stop it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TavroClient.h"
#include "common/mutex.h"
#include "device/device_config_session.h"
#include "device/socket_interface.h"

class CDevControlSession : public CSessionBase {
public:
    // The talk mode at construction: G.711 A-law frames.
    static constexpr int32_t kDefaultTalkMode = 2;

    CDevControlSession(const std::string &name, int32_t deviceId);
    // Stops a running talk; a capture or a device talk that would not stop no longer reaches the
    // session, and a capture or talk port that would not stop is left to the talk audio's pool
    // (ITalkAudio::LeaveTalk). Returns once no callback of either runs in the session.
    ~CDevControlSession();
    CDevControlSession(const CDevControlSession &) = delete;
    CDevControlSession &operator=(const CDevControlSession &) = delete;

    void SetTalkMode(int32_t mode);
    // True while the talk holds anything: its handle, the capture or the talk port (a stop that
    // failed to release a part keeps it until a later stop does).
    bool IsTalking() const;
    // True while a talk that was stopped, or whose start failed, still holds a part (its release
    // failed): nothing of it runs for the host any more, and a stop may release it.
    bool HoldsStoppedTalk() const;
    // Starts the talk with the device: needs its record, the device online and a vendor session.
    // Starts the microphone capture, the talk port and the device's talk in that order; a failed step
    // undoes the earlier ones, and a part whose undo fails stays held for the next stop. The caller
    // makes sure no talk runs (the capture and the talk port exist once per process).
    bool StartTalk();
    // Stops a running talk: capture, talk port and device talk, each still held part tried
    // whatever the others answer; the handle goes once the device's talk has stopped, or when the
    // device no longer holds the login the talk was started on. False when any step failed. With
    // nothing held nothing is called and the answer is true.
    bool StopTalk();
    // The login ended (logged out, or its link was lost), and the SDK with it every talk of it: a
    // talk started on that login is stopped, and its handle goes whatever the SDK answers.
    void EndTalkOfLogin(int32_t loginHandle);

    // The device commands: false without a record, without a login or without a vendor session;
    // else the vendor session's answer.
    bool RebootDevice();
    bool SyncDeviceTime();
    bool ClearDevLog();

    // The capture procedure (user: the session's talk key): frames and sends one block; a block for
    // a key whose session is gone is dropped.
    static void AudioCaptureCallBack(const char *data, uint32_t length, void *user);
    void SendTalkAudio(const uint8_t *data, int32_t length);
    // The vendor session's talk-data procedure (user: the session's talk key): plays audio of the
    // running talk; audio for a key whose session is gone is dropped.
    static void TAVRO_CALL TalkDataCallBack(int32_t talkHandle, const uint8_t *data, int32_t length, uint8_t dataKind,
                                            void *user);
    void OnTalkData(int32_t talkHandle, const uint8_t *data, int32_t length);

private:
    enum class Command { Reboot, SyncTime, ClearLog };
    bool RunCommand(Command command);
    // StopTalk; with `loginEnded` the device talk's handle goes whatever the SDK answers.
    bool Release(bool loginEnded);
    // True while the device's record holds this login handle.
    bool LoginOfTalkLives(int32_t login) const;

    // The talk's state below; the audio port is set once, by the constructor.
    mutable tavro::Mutex m_guard;
    int32_t m_talkMode GUARDED_BY(m_guard) = kDefaultTalkMode;
    int32_t m_talkHandle GUARDED_BY(m_guard) = 0;
    int32_t m_talkLogin GUARDED_BY(m_guard) = 0;  // the login handle the talk was started on
    // Callbacks reach the device and the talk port only while set.
    bool m_delivering GUARDED_BY(m_guard) = false;
    int32_t m_talkVendor GUARDED_BY(m_guard) = 0;    // the vendor type the running talk was started with
    bool m_captureHeld GUARDED_BY(m_guard) = false;  // the talk's microphone capture runs
    bool m_playHeld GUARDED_BY(m_guard) = false;     // the talk port is open for the talk
    const int32_t m_audioPort;
    DeviceInfo m_device GUARDED_BY(m_guard);  // the record as the talk started; zeroed when it stops
    std::unique_ptr<uint8_t[]> m_frame GUARDED_BY(m_guard);
    int32_t m_sampleRate GUARDED_BY(m_guard) = 0;
    int32_t m_sampleWidth GUARDED_BY(m_guard) = 0;
    // The user value of the device's talk callback; never the key of another session, alive or gone.
    const uintptr_t m_talkKey;
};
