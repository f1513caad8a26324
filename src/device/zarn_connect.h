// CZarnConnect: the device session of the maker's own recorders and cameras (VendorType 0, 8, 9 and
// 10), built on the maker's network SDK. One instance per process, made by GetSocketInterFace.
//
// Set-up: the constructor hands the cloud server address of config.ini ("SeverSet/SeverIp") to the
// SDK, starts it and registers the session's disconnect, reconnect and message callbacks; the
// destructor cleans the SDK up again.
//
// Login (ConnectDevice) by DeviceInfo.LoginType:
//   2  through the cloud by serial (CloudID), SDK login kind 2;
//   4  through the cloud by cloud id (CloudID), SDK login kind 6;
//   5  the address exactly as stored, SDK login kind 0;
//   any other value (0, -1, ...): the address; when it is not a dotted IPv4 text it is resolved as a
//      host name to its first IPv4 address, which then stands for the address in the login and in
//      the log texts. A name that resolves to nothing ends the login with 0 and login result -3.
// User names in kRefusedAccounts are refused before any SDK call (login result -7). A failed login
// never yields a value above 0. After every successful ConnectDevice the user-interface language of
// config.ini ("Local/Language") is set on the device. Each login appends its steps to
// ZarnConnectDeviceLog.txt in the application folder.
//
// Callbacks: the three pairs stored by RegisterCallback are read by the SDK's threads. Replacing or
// clearing a pair waits until no SDK thread is inside a call of the old one (a call made from inside
// that callback itself does not wait for it), so the registering object may be deleted afterwards.
//
// Configuration, the clock push, alarm listening, the device log, reboot and log clearing, the LAN
// searches and the network change without login live in zarn_connect_config.cpp, which describes
// how their results are mapped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "corvex/corvex.h"
#include "device/guarded_callback_pair.h"
#include "device/playback_routes.h"
#include "device/record_search_pool.h"
#include "device/socket_interface.h"

class QByteArray;

class CZarnConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CZarnConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();
    // The session if it exists; nothing is created.
    static CZarnConnect *Existing();
    // Cleans the SDK up once (the destructor does it when this did not): every login, stream, talk
    // and transfer ends, the calls under way among them, and every later call fails.
    void EndSdk();

    int32_t ConnectDeviceByCloudID(DeviceInfo device, DeviceInfo *live) override;
    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override;
    bool DisconnectDevice(int32_t loginHandle) override;
    int32_t ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T display,
                          SessionDataCallback callback, void *user) override;
    bool DisconnectChanel(int32_t streamHandle, int32_t loginHandle, int32_t channel) override;
    int32_t GetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel, void *buffer,
                         int32_t bufferSize, int32_t *bytesReturned, bool raw) override;
    int32_t SetDevConfig(int32_t loginHandle, int32_t deviceId, int32_t command, int32_t channel, const void *buffer,
                         int32_t size, bool raw) override;
    bool MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) override;
    bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                    int32_t extraSize, int32_t flag) override;
    int32_t StartTalk(int32_t loginHandle, void *params, TalkDataCallback callback, void *user) override;
    bool StopTalk(int32_t talkHandle, int32_t unused) override;
    int32_t SendTalkData(int32_t talkHandle, const uint8_t *data, int32_t length) override;
    // Record search, playback and download (zarn_connect_record.cpp).
    //
    // SearchRecordFile copies the condition and answers 0 at once (-1 for a null callback, or once
    // the session is being released); the search runs on one of kSearchWorkers workers, queued
    // until one is free when all are busy, and pages through the SDK's file search: every page of
    // exactly kSearchPageSize files is followed by the next, which starts at the end of the page's
    // last file; a shorter page is the last. Each page with files reaches this search's own
    // callback and user value as one call; a search that finds nothing reports once with count 0,
    // a failed SDK search once with count -1 (both with one zeroed entry whose channel is set).
    // Entries are value-initialised (the words the device does not give are 0); the record kind
    // comes from the name's tag ("[R]" 3, else "[M]" 2, else "[H]" 4, else "[A]" 1, else 3).
    // Dates convert with the process's time zone. Releasing the session stops every search at its
    // next page, drops the queued ones and joins the workers before the SDK is cleaned up.
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    // Playback and download by a device file found by a search (the file's channel, name, size and
    // times) or by a time span; a handle above 0, else 0. The callbacks reach the caller with its
    // user value on an SDK thread: positions as the SDK gives them (bytes of the stream, -1 once at
    // the end), data one frame a call.
    int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused) override;
    // The SDK chooses the file's name in the folder; it is copied into fileName (when given), at
    // most fileNameSize - 1 bytes and terminated.
    int32_t DownLoadByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end, char *fileName,
                           int32_t fileNameSize, const char *saveFolder, SessionPosCallback pos, int32_t unused,
                           void *user) override;
    int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 const char *localPath, SessionPosCallback pos, void *user) override;
    int32_t PlaybackByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end, SessionPosCallback pos,
                           SessionDataCallback data, void *user, int32_t unused) override;
    // The SDK's play control: pause (1) or resume (0), seek to a second of the file or span,
    // faster or slower by a level (0 normal to 3). The stops answer false for a handle that is not
    // one and return when no callback of the transfer runs any more.
    bool PausePlayback(int32_t playHandle, int32_t unused1, int32_t unused2, int32_t pause) override;
    bool StopPlayback(int32_t playHandle, int32_t unused1, int32_t unused2) override;
    bool StopDownLoad(int32_t downloadHandle, int32_t unused1, int32_t unused2) override;
    bool SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t arg4, int32_t arg5) override;
    bool FastPlayback(int32_t playHandle, int32_t unused, int32_t level) override;
    bool SlowPlayback(int32_t playHandle, int32_t unused, int32_t level) override;

    static constexpr int kSearchWorkers = 64;
    static constexpr int32_t kSearchPageSize = CORVEX_MAX_FILES_PER_FIND;
    static constexpr int32_t kSearchWaitMs = 5000;

    // Test hooks: searches running and waiting for a worker, and transfers not yet stopped.
    int SearchesRunning() const;
    int SearchesQueued() const;
    size_t OpenTransfers() const { return m_transfers.Count(); }

    // The SDK's position and data callbacks of a playback or download; the user value is its route.
    static void CORVEX_CALL TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user);
    static int32_t CORVEX_CALL TransferDataCallBack(int32_t handle, int32_t dataType, const unsigned char *data,
                                                    int32_t length, void *user);

    bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) override;
    bool SearchDeviceByCallback(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs,
                                int32_t mode) override;
    bool SyncDeviceTime(int32_t loginHandle) override;
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override;
    bool EnableAlarmChan(int32_t loginHandle, bool on) override;
    int32_t QueryDeviceLog(int32_t loginHandle, const void *condition, void *result, int32_t resultSize,
                           int32_t unused) override;
    bool RebootDevice(int32_t loginHandle) override;
    bool ClearDevLog(int32_t loginHandle) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // Snapshots of the pairs stored through RegisterCallback.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_callbacks.Message().Get(); }
    SessionCallbackPair<SessionReconnectCallback>::Value ReconnectCallback() const { return m_reconnectCallback.Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_callbacks.Disconnect().Get();
    }

    // User names that the maker's devices refuse for a session login: the guest account and the two
    // default accounts. Compared exactly (case included).
    static constexpr const char *kRefusedAccounts[] = {"guest", "default", "default-admin"};

    // Appends `text` as it stands to ZarnConnectDeviceLog.txt in the application folder; nothing
    // when the file cannot be opened.
    static void WriteDeviceLog(const QByteArray &text);

    // The SDK's callbacks; the user value is the session.
    static void CORVEX_CALL DisconnectCallBack(int32_t loginHandle, const char *address, int32_t port, void *user);
    static void CORVEX_CALL ReconnectCallBack(int32_t loginHandle, int32_t event, int32_t value, void *user);
    static int32_t CORVEX_CALL MessageCallBack(int32_t loginHandle, const char *data, uint32_t length, void *user,
                                               int32_t type);
    static int32_t CORVEX_CALL RealDataCallBack(int32_t streamHandle, int32_t dataType, const unsigned char *data,
                                                int32_t length, void *user);
    // One answer of the callback LAN search; the user value is the session. Answers that arrive
    // while no callback search of the session runs are ignored.
    static void CORVEX_CALL SearchDeviceCallBack(CORVEX_LAN_ANSWER *answer, void *user);

    // Hands a device message to the message callback: type 1 (alarm block) with the alarm kind of its
    // event code, type 2 as kind 9; other types and messages without a stored callback are dropped.
    void TranslateAlarm(int32_t loginHandle, const char *data, int32_t length, int32_t type);
    // Passes a live frame to the stream's callback; 0 when the frame is dropped.
    int32_t OnRealData(int32_t streamHandle, int32_t dataType, const uint8_t *data, int32_t length);

private:
    friend class tavro::LazySingleton<CZarnConnect>;
    CZarnConnect();
    ~CZarnConnect() override;

    // The caller's talk callback, handed to the SDK through TalkCallBack.
    struct TalkRoute {
        TalkDataCallback callback = nullptr;
        void *user = nullptr;
    };
    static void CORVEX_CALL TalkCallBack(int32_t talkHandle, const char *data, int32_t length, char kind, void *user);

    void InitSdk();
    bool IsRefusedAccount(const char *userName) const;
    // The steps after the SDK login that both login forms share: the result texts, the login result
    // and the copy of the login answer into *live. byCloudId marks the ConnectDeviceByCloudID form:
    // no language push, and the device text is copied even when empty. The handle, or the failure
    // value.
    int32_t FinishLogin(int32_t handle, int32_t error, const CORVEX_LOGIN_ANSWER &answer, const DeviceInfo &device,
                        int32_t kind, bool byCloudId, DeviceInfo *live);

    // Serialises a logout against the stop of one of its live streams.
    tavro::Mutex m_streamMutex;
    SessionCallbacks m_callbacks;
    GuardedCallbackPair<SessionReconnectCallback> m_reconnectCallback;
    // Running talks by talk handle.
    tavro::Mutex m_talkMutex;
    std::map<int32_t, std::unique_ptr<TalkRoute>> m_talks GUARDED_BY(m_talkMutex);
    // One record search, on a worker.
    void RunSearch(const RecordSearchCond &cond, RecordSearchCallback callback, void *user,
                   const std::atomic<bool> &stopping);
    std::unique_ptr<CRecordSearchPool> m_searchPool;
    std::atomic<bool> m_sdkEnded{false};
    PlaybackRoutes m_transfers;

    // The callback LAN search. m_lanSearchMutex lets one run at a time; the slots below are shared
    // with the SDK's search threads (several may deliver answers at once) under m_lanSlotMutex.
    void OnSearchAnswer(CORVEX_LAN_ANSWER *answer) EXCLUDES(m_lanSlotMutex);
    tavro::Mutex m_lanSearchMutex;
    tavro::Mutex m_lanSlotMutex ACQUIRED_AFTER(m_lanSearchMutex);
    bool m_lanActive GUARDED_BY(m_lanSlotMutex) = false;  // a callback search is running
    LanDeviceInfo *m_lanDevices GUARDED_BY(m_lanSlotMutex) = nullptr;
    int32_t m_lanCapacity GUARDED_BY(m_lanSlotMutex) = 0;
    int32_t m_lanFound GUARDED_BY(m_lanSlotMutex) = 0;
    int32_t m_lanMode GUARDED_BY(m_lanSlotMutex) = 0;
};
