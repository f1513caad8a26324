// CDHConnect: the device session of Dahua devices (VendorType 3), built on the Dahua network SDK
// (sdk/dhnet). It is to offer login, live streams, PTZ, a synchronous record search, playback and
// download of the files found, LAN search, clock setting, the alarm channel and reboot; the record
// search, the playback and download of the files found and their controls reach the SDK so far,
// every other operation it does not declare below answers the interface's stub value. One instance
// per process, made by GetSocketInterFace; it starts the SDK and cleans it up again.
//
// The SDK's file query gives no usable file name, so the search names each file from its data,
//   "/idea0/yyyy-MM-dd/CCC/hh.mm.ss-hh.mm.ss[drive cluster][type importance][hint].h264"
// (begin date, channel, begin and end time, the numbers in hexadecimal), and a download parses
// the name back into the SDK's file record.
#pragma once

#include <mutex>
#include <string>

#include "common/lifecycle.h"
#include "device/playback_routes.h"
#include "device/socket_interface.h"
#include "dhnet/dhnet.h"

class CDHConnect : public ISocketInterFace {
public:
    // The process-wide session: made on first call while the library runs, else the existing one
    // or null.
    static CDHConnect *Instance();
    // Deletes the session; the next Instance makes a new one.
    static void UnInstance();

    // The SDK's file query on the calling thread, up to the condition's result limit, then one
    // callback: (device id, entries, count) with the files found, (device id, null, 0) when there
    // is none, (device id, null, -1) when the query failed. The entries carry the channel, size,
    // name and times; their record kind stays 0. Returns 1 (-1 without a callback, nothing done).
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override;
    // Plays the file's time span on the channel; a play handle, 0 on failure.
    int32_t PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 SessionPosCallback pos, SessionDataCallback data, void *user, int32_t unused) override;
    // Downloads the file that the search named (the name parsed back); a download handle, 0 when
    // the name is not one of the search's or the SDK fails.
    int32_t DownLoadByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                 const char *localPath, SessionPosCallback pos, void *user) override;
    // pause 1 pauses, 0 resumes.
    bool PausePlayback(int32_t playHandle, int32_t unused1, int32_t unused2, int32_t pause) override;
    // False for a handle that is not one; they return when no callback of the transfer runs.
    bool StopPlayback(int32_t playHandle, int32_t unused1, int32_t unused2) override;
    bool StopDownLoad(int32_t downloadHandle, int32_t unused1, int32_t unused2) override;
    // position: seconds from the span's begin; arg3 is handed on as the byte offset.
    bool SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t arg4, int32_t arg5) override;
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override;

    // The name a search gives a file (at most 107 characters), and the file record a name stands
    // for (channel, date and times, drive, cluster, type, importance and hint; the end date is the
    // begin date, or the next day when the end time lies before the begin time). False for a text
    // that is not such a name.
    static std::string RecordFileName(const DHNET_FILE_RECORD &file);
    static bool ParseRecordFileName(const char *name, DHNET_FILE_RECORD *file);

    // The callbacks registered through RegisterCallback, for the SDK's callback threads.
    SessionCallbackPair<SessionMessageCallback>::Value MessageCallback() const { return m_messageCallback.Get(); }
    SessionCallbackPair<SessionDisconnectCallback>::Value DisconnectCallback() const {
        return m_disconnectCallback.Get();
    }

private:
    friend class tavro::LazySingleton<CDHConnect>;
    CDHConnect();
    ~CDHConnect() override;

    static void DHNET_CALL DisconnectCallBack(int32_t loginHandle, const char *address, int32_t port, void *user);
    static void DHNET_CALL TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user);
    static int32_t DHNET_CALL TransferDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data,
                                                   int32_t length, void *user);

    // Serialises the start of a live stream.
    std::mutex m_streamMutex;
    SessionCallbackPair<SessionMessageCallback> m_messageCallback;
    SessionCallbackPair<SessionDisconnectCallback> m_disconnectCallback;
    PlaybackRoutes m_transfers;
};
