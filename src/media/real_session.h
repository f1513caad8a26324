// CRealSession: the live video of one device channel in one window. It opens the window's decode
// channel, starts the device's live stream through the vendor session, hands every received block
// to the channel and forwards snapshots, sound, colour, volume, zoom and display settings.
//
// Opening, closing and the forwards run on the live module's thread under its session-map mutex;
// OnRealData runs on the vendor SDK's stream thread and touches only the current window's channel
// and the last picture size.
#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "TavroClient.h"
#include "common/window_ranges.h"
#include "media/record_span.h"
#include "platform/win_types.h"

class CDecodeChannel;
class ISocketInterFace;
struct DecodePoint;
struct DeviceInfo;

// The value a closed file is reported with: 1 alarm, 2 motion, 3 timed (plan of the record-plan
// client), 4 manual (and the monitoring client's plan files).
enum RecordFileType : int32_t {
    RecordFile_Alarm = 1,
    RecordFile_Motion = 2,
    RecordFile_Timed = 3,
    RecordFile_Manual = 4,
};

// One record file that a session closed; the module reports it as notification 10.
struct ClosedRecordFile {
    int32_t recordType = 0;
    int32_t rotated = 0;
    int32_t manual = 0;  // 1 for a manual recording's file: only those say whether a window records
    bool ended = false;  // the recording ended by itself with this file (a write to it failed)
    // The file ends where its pictures end, which its length tells: a write to it failed, so that it
    // ends before its stop, and no time of its last picture is known.
    bool measured = false;
    // The seconds of its index row: the first and the last second of its pictures (a file without
    // a known span: its recording's start and stop).
    int64_t startTime = 0;
    int64_t stopTime = 0;
    QString path;  // full path of the file as the channel wrote it
    QString folder;
};

class CRealSession {
public:
    // The window number of the pool's extra channel, used for snapshots of channels no window shows.
    static constexpr int32_t kExtraWindow = tavro::kSnapshotChannel;

    CRealSession(int32_t deviceId, int32_t channel, int32_t window);
    ~CRealSession();
    CRealSession(const CRealSession &) = delete;
    CRealSession &operator=(const CRealSession &) = delete;

    // The vendor session of a VendorType (GetSocketInterFace).
    static ISocketInterFace *SessionFor(int32_t vendorType);

    // Opens the window's channel and connects the stream; true when the stream was connected. Every
    // step that fails after the channel opened undoes what came before it.
    bool OpenVideo(HWND_T hwnd, int32_t window);
    // Disconnects the stream and closes the current window's channel; 0, or -100 when the stream
    // could not be disconnected (the channel is closed in either case).
    int32_t CloseVideo();
    // The alarm linkage's open over a login of its own on the maker's session: the window's live
    // content is closed first, then the channel is opened and the stream connected as OpenVideo
    // does, without the stream parameter and without a host event. True when the stream was
    // connected; a failure leaves the channel closed.
    bool OpenVideoByLogin(int32_t window, int32_t channel, int32_t loginHandle, int32_t stream);
    // CloseVideo of the given window's channel; 0, or -100 when the stream could not be
    // disconnected.
    int32_t CloseVideoInWindow(int32_t window);

    // Stops every recording the session runs and hands back the files it closed, in the order they
    // were closed (with any the stops before left untaken). Called before the stream goes away or
    // the session is deleted.
    std::vector<ClosedRecordFile> StopAllRecordings();

    // The four recordings. A start makes the recording folder (all missing levels) and a file name
    // of the local time, "yyyyMMddhhmmsszzz" and ".avi" (".h264" for the plan, motion and alarm files
    // of devices outside the maker's families); a name whose file exists is never reused, the next
    // millisecond's name is taken. Manual files go to folder/<window + 1>, plan files to
    // folder/Ch<channel + 1>_<device name>, motion and alarm files to folder/Motion/Ch... and
    // folder/Alarm/Ch... The device name is made one path component first (SafeNamePart): a name
    // with "/", "\" or control characters never leads out of the folder.
    enum RecordKind : int32_t { kManual = 0, kPlan = 1, kMotion = 2, kAlarm = 3, kRecordKinds = 4 };
    bool StartManualRecord(int32_t mode, const QString &folder);
    void StopManualRecord();
    bool StartPlanRecord(const QString &folder);
    bool StopPlanRecord();
    bool StartMotionRecord(const QString &folder);
    bool StopMotionRecord();
    bool StartAlarmRecord(const QString &folder);
    bool StopAlarmRecord();
    bool IsPlanRecording();
    bool IsMotionRecording();
    bool IsAlarmRecording();
    bool IsManualRecording() const { return m_manualRecording; }
    bool IsRecording(RecordKind kind) const { return m_records[kind].on; }
    // The folder the recording was started with (for motion and alarm: with "/Motion" or "/Alarm").
    QString RecordFolder(RecordKind kind) const { return m_records[kind].folder; }
    // The monotonic tick (ms) of the current file's start.
    int64_t RecordStartTick(RecordKind kind) const { return m_records[kind].startTick; }
    // The files the stops closed since the last call, in order, each with its type (a plan file as
    // the client reports it: manual type for the monitoring client, timed for the record-plan one).
    // A stop of an H.265 stream's recording that kept the AVI written before the switch hands back
    // that AVI too, before the ".h265" file.
    std::vector<ClosedRecordFile> TakeClosedFiles();
    // The type a plan file is reported with by this client.
    static int32_t PlanFileType();
    // Recordings whose files ended by themselves (a failed write ended the file; an H.265 switch
    // kept its AVI, or could not make its raw file): an ended recording is stopped as its stop does
    // it, a kept AVI noted; TakeClosedFiles hands out their files. The state queries and the starts
    // do the same for their recording; the record control calls this once per rotation turn. A
    // manual recording whose recorder stopped at a failed write ends here too: its file is finished
    // as far as it landed and noted as `ended`, and the host is told of the failure.
    void TakeEndedRecordings();
    // The slot recording's AVI file is close to the largest size an AVI file can have: the next
    // file should take over.
    bool RecordFileFull(RecordKind kind);

    // The trigger count and the end time (host seconds since 1970) of the last trigger of the motion
    // or alarm recording, kept for the module's record control under its session-map mutex.
    struct Trigger {
        int32_t count = 0;
        int64_t endTime = 0;
        // The trigger wants its recording, which waits for a recording root in use (it came while
        // none was, or before its channel opened, or a full disk ended its recording).
        bool waiting = false;
    };
    // The trigger states of a channel: motion first, alarm second.
    using Triggers = std::array<Trigger, 2>;
    static Trigger &TriggerIn(Triggers &triggers, RecordKind kind) { return triggers[kind == kAlarm ? 1 : 0]; }
    Trigger &TriggerOf(RecordKind kind) { return TriggerIn(m_triggers, kind); }

    // Forwards to the current window's channel.
    bool SetHwnd(HWND_T hwnd);
    bool SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue);
    // Creates the folder part of the path first; true when the channel wrote the picture.
    bool Capture(const char *path);
    // Whether the current window's channel has decoded a picture (one a snapshot can take).
    bool HasPicture();
    bool OpenSound();
    bool CloseSound();
    bool DisplayRegion(HWND_T hwnd, const DecodePoint &first, const DecodePoint &second, int32_t valueA, int32_t valueB,
                       bool on);
    // Level 0-10.
    bool SetVolume(int32_t level);
    bool GetVolume(int32_t *level);
    bool SetPlayRenderStatus(bool on);
    bool SetFluencylevel(int32_t level);
    void SetPlayMode(int32_t flag) { m_playMode = flag; }

    void SetStream(int32_t stream) { m_stream = stream; }
    int32_t GetStream() const { return m_stream; }
    int32_t DeviceId() const { return m_deviceId; }
    int32_t Channel() const { return m_channel; }
    // The window the session belongs to; a move to another window changes it.
    int32_t Window() const { return m_window.load(std::memory_order_acquire); }
    void SetWindow(int32_t window) { m_window.store(window, std::memory_order_release); }
    int32_t CurrentWindow() const { return m_currentWindow.load(std::memory_order_acquire); }
    // Benchmark seam: makes `window` the current window without opening anything, so that stream
    // data handed to RealDataCallBack reaches that window's channel as in a live session.
    void SetCurrentWindowForBenchmarks(int32_t window) { m_currentWindow.store(window, std::memory_order_release); }
    int32_t StreamHandle() const { return m_streamHandle; }
    int32_t LoginHandle() const { return m_loginHandle; }
    bool HasStream() const { return m_streamHandle != 0; }

    // The stream procedure handed to ConnectChanel (user: the session).
    static int32_t TAVRO_CALL RealDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                               void *user);
    void OnRealData(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length);

private:
    // Forgets the stream and the window's state; only once the stream is disconnected.
    void Reset();
    CDecodeChannel *CurrentChannel() const;
    // Reads the stream parameter of the maker's devices and passes it to the channel; the value.
    int32_t ApplyStreamParam(DeviceInfo *device, int32_t loginHandle, CDecodeChannel *channel);
    // Display region off, preview stopped, player closed.
    static void ShutChannel(CDecodeChannel *channel, HWND_T hwnd);
    // The steps of an open. Each that fails undoes what it did and what the steps before it did to
    // the channel, and answers false (LoginOfWindow: no valid handle).
    // The record-plan client's connect, which decodes for recording and draws nothing: a fresh
    // frame parser, the stream over the login; a failure releases the window's channel.
    bool ConnectUndrawn(ISocketInterFace *socket, CDecodeChannel *channel, int32_t vendor, int32_t loginHandle,
                        int32_t channelNo, int32_t window);
    // The channel's player opened for the vendor's stream and its preview started in the window.
    bool StartDrawing(CDecodeChannel *channel, int32_t vendor, HWND_T hwnd);
    // The login the window's stream goes over: the device's own, or for windows 320-447 the second
    // or third login of the device, logged in here when it has none yet.
    static int32_t LoginOfWindow(ISocketInterFace *socket, DeviceInfo *device, int32_t window, int32_t deviceLogin);
    // After a failed connect over a window's second or third login: that login is logged out and
    // forgotten (it may be stale), so that the next open logs in afresh.
    static void DropStaleExtraLogin(ISocketInterFace *socket, DeviceInfo *device, int32_t window, int32_t loginHandle);
    // The session's old stream disconnected, then the new one connected into the drawing channel;
    // a failure shuts the channel.
    bool ConnectDrawn(ISocketInterFace *socket, CDecodeChannel *channel, int32_t vendor, int32_t loginHandle,
                      int32_t channelNo, HWND_T hwnd);
    // The stream just connected, with the vendor and login it was connected over: what its
    // disconnect needs, so that it never depends on the device's record, which may have changed or
    // gone by then.
    void KeepStream(int32_t vendor, int32_t loginHandle, int32_t streamHandle);
    // Disconnects the session's own stream, if it has one, over its vendor's session and login; once
    // this returns the stream calls the session no more. True when there was none or the vendor
    // stopped it; false when it could not be stopped (its vendor's session is gone, or a logout of
    // its login ended it already).
    bool DisconnectStream();
    // DisconnectStream, then the window's channel shut and its frame parser released, then Reset;
    // 0, or -100 when the disconnect failed.
    int32_t CloseOver(int32_t window, HWND_T hwnd);
    void Raise(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4 = 0);

    struct Recording {
        bool on = false;
        int64_t startTime = 0;         // seconds since 1970
        int64_t startWallMs = 0;       // the wall clock at the start, ms since 1970
        int64_t startMonoMs = 0;       // the monotonic clock then
        int64_t stopMs = 0;            // the wall clock at the stop, through the monotonic clock
        int64_t startTick = 0;         // the clock seam's tick, for the rotation
        int64_t lastRowEndMs = -1;     // where the row of the last file noted ends (ms since 1970)
        int64_t lastRowMonoMs = -1;    // the monotonic clock when it was noted
        int64_t continuesFromMs = -1;  // the current file goes on from the file before: its row starts there
        QString fileName;              // of the current (or last) file
        QString folder;                // as the recording was started with
        QString fileFolder;            // where the file is
        bool h265Journaled = false;    // the ".h265" file an H.265 turn opened is journaled
    };
    // Stops the manual recording; `ended`: its recorder stopped by itself at a failed write.
    void FinishManualRecord(bool ended);
    // Starts a channel slot recording (plan, motion, alarm) into `fileFolder`.
    bool StartSlotRecord(RecordKind kind, const QString &folder, const QString &fileFolder);
    bool StopSlotRecord(RecordKind kind);
    // A fresh file name in the folder: the local time, and the next millisecond's while that is taken.
    static QString NewFileName(const QString &fileFolder, const QString &extension);
    // The recording starts now: its start times. A file that opens within kContinuesWithinMs of
    // the row of the file before (a cut at the package time) goes on from that row.
    static void MarkStart(Recording &r);
    static constexpr int64_t kContinuesWithinMs = 1000;
    // The wall clock now, as the recording's start plus the monotonic time since.
    static int64_t WallNowMs(const Recording &r);
    // Notes a closed file of the recording. Its row spans its pictures (`span`); without a known
    // span, from the recording's start to `stopMs` (ms since 1970), or to its stop when negative.
    void NoteClosed(RecordKind kind, const QString &path, const RecordedSpan &span = {}, int64_t stopMs = -1);
    // The files the recording's slot ended by itself; the recording is stopped when its slot no
    // longer records.
    void CollectEnded(RecordKind kind);
    static int32_t SlotOf(RecordKind kind) { return kind == kPlan ? 0 : kind == kMotion ? 1 : 2; }
    static bool SlotRecording(CDecodeChannel *channel, RecordKind kind);
    // Journals the file a recording of that kind has just opened (see data/record_journal.h).
    void JournalOpened(RecordKind kind, const QString &path);
    // Journals the ".h265" file that the recording went on in when its stream turned to H.265.
    void JournalH265Turn(RecordKind kind, CDecodeChannel *channel);

    int32_t m_deviceId;
    int32_t m_channel;
    std::atomic<int32_t> m_window;  // read by the stream thread for its picture-size event
    int32_t m_vendor = -1;          // the VendorType whose session the stream was connected on
    int32_t m_loginHandle = 0;      // the login the stream was connected over
    int32_t m_streamHandle = 0;
    int32_t m_stream = 0;
    std::atomic<int32_t> m_currentWindow{-1};
    HWND_T m_hwnd = 0;
    bool m_manualRecording = false;
    Recording m_records[kRecordKinds];
    std::vector<ClosedRecordFile> m_closed;
    Triggers m_triggers;
    bool m_sounding = false;
    int32_t m_playMode = 0;
    std::atomic<int32_t> m_lastWidth{0};
    std::atomic<int32_t> m_lastHeight{0};
};
