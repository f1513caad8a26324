// CDHConnect: the device session of Dahua devices (VendorType 3), built on the Dahua network SDK
// (sdk/dhnet). It offers login, live streams, PTZ, a synchronous record search, playback and
// download of the files found, LAN search, clock setting, the alarm channel and reboot; the other
// operations answer the interface's stub values. One instance per process, made by
// GetSocketInterFace; it starts the SDK (with the session's disconnect callback, automatic
// reconnection off) and cleans it up again, which joins the SDK's threads.
//
// Login (ConnectDevice): connect time-out 5000 ms with 2 tries and the network parameters
// {8000, 3000, 3, 100} are set first; LoginType 2 (cloud serial) is not offered (-25, no SDK call);
// for every other type an address that is not a dotted IPv4 text is resolved to its first IPv4
// address (none: 0 and login result -3). A login handle of 1 or below is a failure: its result and
// login result are the SDK's last error mapped on the failure path, never 0 or above (-5 where the
// code says nothing). After every successful login the device's clock is set to the local time.
//
// Live streams: the caller's data callback is handed to the SDK for the stream and called on the
// SDK's stream thread with the stream handle; a stream whose callback the SDK refuses is stopped
// again and the start answers 0. Starts, stops and logouts are serialised by the stream mutex, and
// a stop returns only when no callback of the stream runs or can start any more.
//
// The SDK's file query gives no usable file name, so the search names each file from its data,
//   "/idea0/yyyy-MM-dd/CCC/hh.mm.ss-hh.mm.ss[drive cluster][type importance][hint].h264"
// (begin date, channel, begin and end time, the numbers in hexadecimal), and a download parses
// the name back into the SDK's file record.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "device/guarded_callback_pair.h"
#include "device/playback_routes.h"
#include "device/socket_interface.h"
#include "device/stream_logins.h"
#include "dhnet/dhnet.h"

class QDateTime;

class CDHConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CDHConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();
    // The session if it exists; nothing is created.
    static CDHConnect *Existing();
    // Cleans the SDK up once (the destructor does it when this did not): every login, stream and
    // transfer ends, the calls under way among them, and every later call fails.
    void EndSdk();

    // The login described above: a login handle (2 or more), else 0 or a negative result; the
    // login result of *live is written in every case.
    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override;
    // The SDK logout (which ends the login's streams and transfers); true when it answered. A
    // logout that answered lets the routes of the login's transfers go.
    bool DisconnectDevice(int32_t loginHandle) override;
    // StreamType 0 asks the SDK for its main stream (type 2), 1 for the sub stream (type 3), any
    // other value for its default stream (type 0). A stream handle, or 0. A null callback or user
    // value starts the stream without handing the SDK a callback: its frames are dropped.
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    // Stops the stream and erases its entry; true when the stop answered.
    bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel) override;
    bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) override;
    // Commands 0 to 13 use the SDK's basic PTZ operation, every other one its extended operation
    // (see kPtzRows in dh_connect.cpp). False for a null parameter block.
    bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                    int32_t extraSize, int32_t flag) override;

    // The SDK's file query on the calling thread, up to the condition's result limit (at most
    // kRecordSearchMaxResults), then one callback: (device id, entries, count) with the files
    // found; (device id, one zeroed entry carrying the channel, 0) when there is none, and the same
    // with -1 when the query failed. Entries are zeroed before they are filled with the channel,
    // size, name and times; their record kind stays 0. Returns 1 (-1 without a callback, nothing
    // done).
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    // Plays the file's time span on the channel; a play handle, 0 on failure.
    int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused) override;
    // Downloads the file that the search named (the name parsed back); a download handle, 0 when
    // the name is not one of the search's (no SDK call) or the SDK fails.
    int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 const char *localPath, SessionPosCallback pos, void *user) override;
    // pause 1 pauses, 0 resumes.
    bool PausePlayback(int32_t playHandle, int32_t unused1, int32_t unused2, int32_t pause) override;
    // False for a handle that is not one; they return when no callback of the transfer runs.
    bool StopPlayback(int32_t playHandle, int32_t unused1, int32_t unused2) override;
    bool StopDownLoad(int32_t downloadHandle, int32_t unused1, int32_t unused2) override;
    // position: seconds from the span's begin; arg3 is handed on as the byte offset.
    bool SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t arg4, int32_t arg5) override;

    // The SDK's LAN search over `capacity` answers for `searchTimeMs`; the Dahua devices found are
    // written to at most min(*count, capacity) entries (see ConvertLanAnswers) and *count becomes
    // their number. False, with nothing changed, for bad arguments or a failed or empty search.
    bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) override;
    // Sets the device's clock to the local time now (LocalClock of the clock seam's reading).
    bool SyncDeviceTime(int32_t loginHandle) override;
    bool EnableAlarmChan(int32_t loginHandle, bool on) override;
    bool RebootDevice(int32_t loginHandle) override;
    // The SDK cannot clear a device's log: false.
    bool ClearDevLog(int32_t loginHandle) override;
    // Kinds 0 and 1 store their pair (a null callback clears it, after the calls in flight) and
    // answer 1; any other kind answers itself and stores nothing. The message pair is never called.
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The name a search gives a file: the format above, cut to at most kRecordNameMax characters.
    static std::string RecordFileName(const DHNET_FILE_RECORD &file);
    // The file record a name stands for: channel, begin date and time, end time, drive, cluster,
    // type, importance and hint (all else zero). The end date is the begin date, or the next day
    // when the end time lies before the begin time. Only a name exactly as RecordFileName writes it
    // parses: every field present in its written form, a real date and time, channel 0 or above,
    // type, importance and hint 0-255, ".h264" and nothing after it. False, *file untouched,
    // otherwise.
    static bool ParseRecordFileName(const char *name, DHNET_FILE_RECORD *file);
    static constexpr size_t kRecordNameMax = 107;

    // Turns what the SDK's LAN search wrote into LAN records: min(bytesOut, bufferSize) / 156 whole
    // answers are read, every text within its field; an answer whose IP text is 5 characters or
    // shorter is skipped without using an entry; at most `room` entries are filled (VendorType 3,
    // the word after it 0, IP, MAC, CloudSn (the MAC text), Port, mask and gateway; all else left as
    // it was). Returns the number of entries filled.
    static int32_t ConvertLanAnswers(const char *buffer, size_t bufferSize, int32_t bytesOut, LanDeviceInfo *devices,
                                     int32_t room);

    // The six local clock words (year, month, day, hour, minute, second) of an instant.
    static DHNET_TIME LocalClock(const QDateTime &now);

    // Playbacks and downloads whose routes the session keeps (state for tests).
    size_t OpenTransfers() const { return m_transfers.Count(); }

    // The callbacks registered through RegisterCallback.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_callbacks.Message().Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_callbacks.Disconnect().Get();
    }

private:
    std::atomic<bool> m_sdkEnded{false};
    friend class tavro::LazySingleton<CDHConnect>;
    CDHConnect();
    ~CDHConnect() override;

    static void DHNET_CALL DisconnectCallBack(int32_t loginHandle, const char *address, int32_t port, void *user);
    static void DHNET_CALL TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user);
    static int32_t DHNET_CALL TransferDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data,
                                                   int32_t length, void *user);

    // Serialises live-stream starts and stops against each other and against logouts.
    tavro::Mutex m_streamMutex;
    // The login of each running stream (changed under m_streamMutex), so that a logout erases its
    // streams' entries too.
    StreamLogins m_streamLogins{*this};
    SessionCallbacks m_callbacks;
    PlaybackRoutes m_transfers;
};
