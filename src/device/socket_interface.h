// ISocketInterFace: the one interface through which the library talks to a device, whatever its
// vendor. Each vendor family has one process-wide session behind it, chosen by VendorType through
// GetSocketInterFace (device/vendor_sessions.h). An operation that a vendor does not offer answers
// a fixed stub value at once (-25 not supported, false, 0 or true) and touches neither the SDK nor
// its arguments.
//
// Handles. Login, stream, talk, play and download handles are 32-bit values, as the records that
// keep them (DeviceInfo, RecordSearchCond) and the stream-callback map hold them. A handle is valid
// only when it is above 0: the stub answers -25 and -1, and the failure answers 0 and -1, are never
// handles. Callers test a returned handle with IsValidHandle and nothing else.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/records.h"
#include "platform/win_types.h"

// True when a value returned as a login, stream, talk, play or download handle is one.
inline bool IsValidHandle(int64_t handle) { return handle > 0; }

// ---- Session callbacks -------------------------------------------------------------------------
// All are called on threads of the vendor SDK unless said otherwise, and must return quickly. User
// values are pointer-sized: callers hand their own object through them.

// Live or playback stream data; the data type is the vendor's frame-kind number, unchanged.
typedef int32_t(TAVRO_CALL *SessionDataCallback)(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                                 void *user);
// Playback or download progress; both values are the vendor's, unchanged.
typedef void(TAVRO_CALL *SessionPosCallback)(int32_t handle, int32_t value1, int32_t value2, void *user);
// Audio from the device during a talk.
typedef void(TAVRO_CALL *TalkDataCallback)(int32_t talkHandle, const uint8_t *data, int32_t length, uint8_t dataKind,
                                           void *user);
// One page of a record search (count > 0), nothing found (count 0) or a failure (count -1); in the
// last two cases the single entry is zeroed but for its channel (receivers also take a null entry
// for them). The entries live only during the call.
typedef void(TAVRO_CALL *RecordSearchCallback)(int32_t deviceId, const RecordFileInfo *entries, int32_t count,
                                               void *user);
// An alarm or message from a device; the data lives only during the call.
typedef void(TAVRO_CALL *SessionMessageCallback)(int32_t loginHandle, int32_t alarmKind, const uint8_t *data,
                                                 int32_t length, void *user);
// A lost connection: called with (0, login handle, user).
typedef void(TAVRO_CALL *SessionDisconnectCallback)(int32_t reserved, int32_t loginHandle, void *user);
// A restored connection (maker's devices): called with (login handle, 1, value, user).
typedef void(TAVRO_CALL *SessionReconnectCallback)(int32_t loginHandle, int32_t event, int32_t value, void *user);

// RegisterCallback takes any of the three registered kinds through one slot. The caller converts
// its callback with AsSessionCallback; the session converts it back to the kind's own type before
// it calls it, so a callback is only ever called through its own type.
typedef void(TAVRO_CALL *SessionAnyCallback)(void);

template <class Fn>
inline SessionAnyCallback AsSessionCallback(Fn fn) {
    return reinterpret_cast<SessionAnyCallback>(fn);
}
template <class Fn>
inline Fn FromSessionCallback(SessionAnyCallback fn) {
    return reinterpret_cast<Fn>(fn);
}

// A registered callback and its user value, written by the registering thread and read by SDK
// threads: the pair is always read and written whole.
template <class Fn>
class SessionCallbackPair {
public:
    struct Value {
        Fn callback = nullptr;
        void *user = nullptr;
    };
    void Set(Fn callback, void *user) {
        tavro::MutexLock lock(&m_mutex);
        m_value.callback = callback;
        m_value.user = user;
    }
    Value Get() const {
        tavro::MutexLock lock(&m_mutex);
        return m_value;
    }

private:
    mutable tavro::Mutex m_mutex;
    Value m_value GUARDED_BY(m_mutex);
};

// The PTZ parameter block: p0 the speed or preset number, p1 and p2 the extra values of the extended
// commands, p3 the stop flag, of which only the low byte is passed on (1 stops a continuous move).
struct PtzParams {
    int32_t p0;
    int32_t p1;
    int32_t p2;
    int32_t p3;
};

// A stream's data callback and user value, kept by stream handle for the SDK data threads.
struct DataCallbackEntry {
    SessionDataCallback callback = nullptr;
    void *user = nullptr;
};

// The size of the file name that a download by time writes into the caller's buffer.
constexpr int32_t kDownloadNameSize = 32;

// ---- The interface -----------------------------------------------------------------------------
// The virtual operations are declared in the order of the interface's operation table; that order
// is part of the interface, so new operations go at the end. Sessions are owned by the factory:
// nobody deletes one through this interface.
//
// Every operation has a body here that gives the answer of a session that does not offer it (the
// value after "stub:" below) at once, touching neither the SDK nor its arguments nor any
// callback. A session overrides the operations it serves, and those whose failure answer is a
// different one; a test double overrides only what its test drives.
class ISocketInterFace {
protected:
    // The first slot of the table. Protected: sessions are deleted only by their owner.
    virtual ~ISocketInterFace();
    ISocketInterFace() = default;

public:
    ISocketInterFace(const ISocketInterFace &) = delete;
    ISocketInterFace &operator=(const ISocketInterFace &) = delete;

    // Logs in through the maker's cloud by serial; the login result goes into *live. A handle, else
    // a failure. Stub: 0.
    virtual int32_t ConnectDeviceByCloudID(DeviceInfo device, DeviceInfo *live);
    // Logs in; the login result and what the device reports go into *live. A handle, else 0 or a
    // DeviceError. Stub: 0.
    virtual int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live);
    // Stub: false.
    virtual bool DisconnectDevice(int32_t loginHandle);
    // Starts a live stream (channel 0-based, StreamType); the display handle is not used. A stream
    // handle, whose data reaches callback with user; else a value that is not a handle. Stub: 0.
    virtual int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                                  SessionDataCallback callback, void *user);
    // Stops a live stream and erases its map entry. Stub: false.
    virtual bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel);
    // No caller. Stub: 0.
    virtual int32_t ReservedA(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6, int32_t v7,
                              int32_t v8, int32_t v9);
    // Raw configuration read (channel -1 for the device). With raw set the SDK's own result, else a
    // DeviceError. The device id is not used. Stub: -25, raw or not.
    virtual int32_t GetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel, void *buffer,
                                 int32_t bufferSize, int32_t *bytesReturned, bool raw);
    // As GetDevConfig. Stub: -25.
    virtual int32_t SetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel,
                                 const void *buffer, int32_t size, bool raw);
    // No caller. Stub: false.
    virtual bool ReservedB(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6, int32_t v7);
    // No caller. Stub: false.
    virtual bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType);
    // command is a PtzCommand. The extra buffer, its size and the flag serve no vendor yet. Stub:
    // false.
    virtual bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                            int32_t extraSize, int32_t flag);
    // A talk handle, 0 on failure. The parameter block is not used. Stub: -25.
    virtual int32_t StartTalk(int32_t loginHandle, void *params, TalkDataCallback callback, void *user);
    // Stub: false.
    virtual bool StopTalk(int32_t talkHandle, int32_t unused);
    // Sends one encoded audio frame. Stub: -25.
    virtual int32_t SendTalkData(int32_t talkHandle, const uint8_t *data, int32_t length);
    // 0 when the search was started; its results arrive through callback. Stub: -25.
    virtual int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user);
    // A play handle, 0 on failure. Stub: -25.
    virtual int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                         SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused);
    // A download handle. When fileName is given, the produced file's name is copied into it, at most
    // fileNameSize bytes and zero-terminated within them (kDownloadNameSize bytes hold any name).
    // Stub: -1.
    virtual int32_t DownLoadByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end, char *fileName,
                                   int32_t fileNameSize, const char *saveFolder, SessionPosCallback pos, int32_t unused,
                                   void *user);
    // A download handle, 0 on failure. Stub: -25.
    virtual int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                         const char *localPath, SessionPosCallback pos, void *user);
    // A play handle, 0 on failure. Stub: -25.
    virtual int32_t PlaybackByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end,
                                   SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused);
    // pause 1 pauses, 0 resumes. Stub: false, as for the playback controls below.
    virtual bool PausePlayback(int32_t playHandle, int32_t unused1, int32_t unused2, int32_t pause);
    virtual bool StopPlayback(int32_t playHandle, int32_t unused1, int32_t unused2);
    virtual bool StopDownLoad(int32_t downloadHandle, int32_t unused1, int32_t unused2);
    virtual bool SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t arg4, int32_t arg5);
    virtual bool FastPlayback(int32_t playHandle, int32_t unused, int32_t level);
    virtual bool SlowPlayback(int32_t playHandle, int32_t unused, int32_t level);
    // LAN search into devices (capacity entries); *count receives the number found. Stub: false, as
    // for the callback form.
    virtual bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs);
    virtual bool SearchDeviceByCallback(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs,
                                        int32_t mode);
    // Stub: false.
    virtual bool SyncDeviceTime(int32_t loginHandle);
    // A DeviceError; 1 success. Stub: -25.
    virtual int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info);
    // Stub: false.
    virtual bool EnableAlarmChan(int32_t loginHandle, bool on);
    // A DeviceError. Stub: -25.
    virtual int32_t QueryDeviceLog(int32_t loginHandle, const void *condition, void *result, int32_t resultSize,
                                   int32_t unused);
    // Stub: false.
    virtual bool RebootDevice(int32_t loginHandle);
    // Stub: false.
    virtual bool ClearDevLog(int32_t loginHandle);
    // kind is a SessionCallbackKind; a null callback clears the kind. 1 when the kind was taken, an
    // unknown kind answers itself. Stub: -25 for every kind (none is taken, nothing stored).
    virtual int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user);

    // Stream-callback map, shared by caller threads and SDK data threads.
    // Stores the pair under the handle, replacing an older one (vendors reuse handles). Returns 0.
    int32_t AddDataCallBack(int32_t streamHandle, SessionDataCallback callback, void *user);
    // 0 and the pair copied into *out; -1 when the handle is unknown or out is null (*out untouched).
    int32_t GetDataCallBack(int32_t streamHandle, DataCallbackEntry *out) const;
    // 0 when an entry was erased, -1 when there was none.
    int32_t RemoveDataCallBack(int32_t streamHandle);

private:
    mutable tavro::Mutex m_dataCallbackMutex;
    std::map<int32_t, DataCallbackEntry> m_dataCallbacks GUARDED_BY(m_dataCallbackMutex);
};
