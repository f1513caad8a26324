// COnvifConnect: the device session of ONVIF devices (VendorType 1), built on the ONVIF client
// library (sdk/ondrel). It offers login, live streams, key frames, PTZ, LAN search, clock setting,
// the alarm channel, reboot and log clearing; every other operation answers the interface's stub
// value (the record search also tells its callback). One instance per process, made by
// GetSocketInterFace; it starts the library and cleans it up again.
//
// Login (ConnectDevice): connect time-out 5000 ms, one try. LoginType 0 and -1 resolve a host name
// to its first IPv4 address (a name that resolves to nothing ends with 0 and login result -3); every
// other LoginType hands the address over as it stands. A failed login gives and records the mapped
// library code, never a value above 0. After a login the session reads the device information
// (the serial becomes the CloudID, unless it is empty; the device kind), the alarm block (its
// alarm count becomes AlarmChan) and, for a recorder (kind 3), the channel-table index and the
// channel table, whose entry gives DigitalChan and AnalogChan; a camera or encoder (kind 0 or 2)
// has no digital channels. A read that fails changes nothing, and so do an index outside the
// table and counts that do not fit a channel count. DeviceType and every other field stay.
//
// Streams: start, stop and logout are serialised by the stream mutex. A stream's frames reach its
// callback with its handle until its stop, which returns only when none is being delivered; the
// handle's entry goes with the stop (and with the logout of its login), so a handle value that the
// library gives out again never reaches the earlier stream's user.
//
// Callbacks: the disconnect pair stored through RegisterCallback is read on the library's thread;
// replacing or clearing it waits until no call of the old pair runs (a call made from inside that
// callback does not wait for itself).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "device/guarded_callback_pair.h"
#include "device/socket_interface.h"
#include "device/stream_logins.h"
#include "ondrel/ondrel.h"

class QDateTime;

class COnvifConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static COnvifConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();
    // The session if it exists; nothing is created.
    static COnvifConnect *Existing();
    // Cleans the SDK up once (the destructor does it when this did not): every login and stream
    // ends, the calls under way among them, and every later call fails.
    void EndSdk();

    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override;
    bool DisconnectDevice(int32_t loginHandle) override;
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel) override;
    bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) override;
    // The library's own command numbers; the extra buffer, its size and the flag are not used.
    bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                    int32_t extraSize, int32_t flag) override;
    // Record search is not offered: the callback hears (device id, one zeroed entry carrying the
    // condition's channel, -25) at once, and the answer is -25.
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    // Asks for min(*count, capacity) answers and fills as many entries as were found, at most that
    // many; *count gets the number filled. False without arrays, for nothing to ask, or when the
    // library finds nothing.
    bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) override;
    bool SyncDeviceTime(int32_t loginHandle) override;
    // Answers 0.
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override;
    bool EnableAlarmChan(int32_t loginHandle, bool on) override;
    bool RebootDevice(int32_t loginHandle) override;
    bool ClearDevLog(int32_t loginHandle) override;
    // Kind 1 stores the disconnect pair (a null callback clears it) and answers 1; the message kind
    // is refused with -25; any other kind answers itself.
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The disconnect callback registered through RegisterCallback.
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_callbacks.Disconnect().Get();
    }

    // ---- Conversions, for the session and its tests ----------------------------------------------
    // The library's PTZ command number for a PtzCommand.
    static int32_t LibraryPtzCommand(int32_t command);
    // The data type handed on with a frame: frame kind 1 with word 13 not 0 gives
    // word 12 x 10000 / word 13, computed without overflow; 0 otherwise, and when it does not fit.
    static int32_t DataTypeOf(const ONDREL_FRAME_INFO &info);
    // The 15 words of the clock block for the instant `now`: its UTC date and time, and UTC minus
    // local time in minutes at that instant.
    static void ClockBlockOf(const QDateTime &now, int32_t words[ONDREL_CLOCK_BLOCK_SIZE / 4]);
    // Fills a LAN record from one search answer: CloudSn (the serial, or the id made from the MAC
    // when the serial is empty, or empty when neither gives one), name, the address texts, MAC,
    // port, the two reply words at 212 and 216, VendorType 1 and the word after it. Texts are read
    // within their fields and written cut and terminated; other fields are left as they are.
    static void FillLanDevice(const ONDREL_LAN_ANSWER &answer, LanDeviceInfo *entry);
    // The digital and analogue channel counts of entry `index` of a channel table of `size` bytes:
    // the sums of the first six words of each half of the entry. False, with both left as they
    // are, for an index outside 0..31, an entry beyond the table, or a sum outside 0..INT32_MAX.
    static bool ChannelCountsOf(const uint8_t *table, size_t size, int32_t index, int32_t *digital, int32_t *analog);

    // The library's callbacks; the user value is the session.
    static void ONDREL_CALL DisconnectCallBack(int32_t loginHandle, int32_t reserved1, int32_t reserved2, void *user);
    static int32_t ONDREL_CALL RealDataCallBack(int32_t streamHandle, const ONDREL_FRAME_INFO *info,
                                                const uint8_t *data, int32_t length, void *user);
    // Passes a live frame to the stream's callback; 0 when the frame is dropped.
    int32_t OnRealData(int32_t streamHandle, int32_t dataType, const uint8_t *data, int32_t length);

private:
    std::atomic<bool> m_sdkEnded{false};
    friend class tavro::LazySingleton<COnvifConnect>;
    COnvifConnect();
    ~COnvifConnect() override;

    // Serialises stream start and stop against each other and against logout.
    tavro::Mutex m_streamMutex;
    // The running streams' logins (changed under m_streamMutex).
    StreamLogins m_streamLogins{*this};
    SessionCallbacks m_callbacks{SessionCallbacks::Messages::Refused};
};
