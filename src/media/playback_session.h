// CPlaybackSession: plays or downloads one device recording, one file entry of a by-file task or
// one time span of a by-time task. The playback module keeps one session per device channel and
// mode, and drives it from its module thread. The session calls the device through the vendor's
// session interface, feeds the stream it receives to the playback window's decode channel, and
// reports positions, the end and stalls to its listener, from the vendor SDK's position callback
// and from the progress passes that a progress thread runs for it while it plays or downloads (the
// module's standing one, which serves all its sessions; a session made without one makes its own).
//
// Handles, positions and the state that the SDK and progress threads read are atomics. Positions
// and sizes are computed in 64 bits and the per mille is kept within 0..1000; 1000 (the end) is
// reported at most once per start, so that a playback of several files never moves on twice.
//
// Times of the progress rules come from the clock seam's tick (tavro::Clock::TickMs), so that a
// test steps them: the progress loop runs one pass per 500 ms of it, a download whose data stops
// for more than 29 s is finished (above 950 per mille) or stalled (event 9 on every pass), and a
// by-time playback whose position stays above 900 per mille for more than 30 s is taken as ended.
#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "TavroClient.h"
#include "common/mutex.h"
#include "media/decode_channel.h"
#include "media/playback_store.h"
#include "platform/win_types.h"

class CPlaybackProgressThread;
class ISocketInterFace;
class CDecodeChannel;

enum PlaybackMode : int32_t {
    PlaybackMode_PlayByFile = 0,
    PlaybackMode_PlayByTime = 1,
    PlaybackMode_DownloadByFile = 2,
    PlaybackMode_DownloadByTime = 3,
};

// The speed state, with a level of 1 to 3 steps away from normal.
enum PlaybackSpeedState : int32_t {
    PlaybackSpeed_Normal = 0,
    PlaybackSpeed_Slow = 1,
    PlaybackSpeed_Fast = 2,
};

// What SetSpeed is asked for.
enum PlaybackSpeedType : int32_t {
    PlaybackSpeedType_Normal = 0,
    PlaybackSpeedType_Slower = 1,
    PlaybackSpeedType_Faster = 2,
};

// Events a session reports to its listener, with their value.
enum PlaybackEvent : int32_t {
    PlaybackEvent_Position = 3,    // playback position, or a download finished after a silent stall: per mille
    PlaybackEvent_Download = 4,    // download progress: per mille
    PlaybackEvent_DataPos = 6,     // position and total of the data (no session reports it)
    PlaybackEvent_Stalled = 9,     // a download without data for 30 s below 951 per mille: 0
    PlaybackEvent_LoginLost = 10,  // the session was ended: the login it ran on is gone; 0
};

// The download state the module keeps in a session.
enum PlaybackDownloadState : int32_t {
    PlaybackDownload_None = 0,
    PlaybackDownload_Running = 4,
    PlaybackDownload_Finished = 5,
};

class CPlaybackSession;

class IPlaybackListener {
public:
    // Called on the SDK's position thread or the session's progress thread.
    virtual void OnPlaybackEvent(int32_t event, CPlaybackSession *session, int32_t value) = 0;

protected:
    virtual ~IPlaybackListener() = default;
};

class CPlaybackSession {
public:
    static constexpr int64_t kProgressPassMs = 500;
    static constexpr int64_t kDataSilenceMs = 29000;
    static constexpr int64_t kStallMs = 30000;
    static constexpr int32_t kStallFloor = 900;     // a playback position at or below never stalls
    static constexpr int32_t kFinishedAbove = 950;  // a silent download above this is finished
    static constexpr int32_t kMaxSpeedLevel = 3;
    static constexpr size_t kMaxPathBytes = 255;  // source name and target path, local 8-bit

    // The progress passes run on `progress` (which outlives the session); without one the session
    // makes a progress thread of its own with its first start.
    explicit CPlaybackSession(IPlaybackListener *listener, CPlaybackProgressThread *progress = nullptr);
    // Stops the progress passes, then what is still open.
    ~CPlaybackSession();
    CPlaybackSession(const CPlaybackSession &) = delete;
    CPlaybackSession &operator=(const CPlaybackSession &) = delete;

    // Starts the playback (download false) or the download of the task's current file entry. A
    // handle (> 0) when it started; 0 when it did not, and then nothing of it stays open (the
    // window's channel closed, the vendor playback stopped, the session reset); -1 without a
    // device record. A download needs a directory, its target path ("<directory>/<device name>_
    // <channel + 1>_<stamp>.h264", made unique with "_1", "_2", ... before the extension) must fit
    // 255 bytes, and a download whose handle is still open is refused (0) without a change.
    int32_t StartByFile(bool download, const PlaybackFileTask &task, bool byTime, int32_t position,
                        const char *directory);
    // The same for a time span: position per mille into the span; a download goes to the directory
    // under the name the vendor chooses (the target path afterwards).
    int32_t StartByTime(bool download, const PlaybackTimeTask &task, int32_t position, const char *directory,
                        const char *name);
    // Seeks the playback to the per mille of the current file (restart: stop and start again there).
    bool SeekByFile(int32_t position, const PlaybackFileTask &task, bool restart);
    // Only with restart: stop, and start again at the per mille of the span.
    bool SeekByTime(int32_t position, const PlaybackTimeTask &task, bool restart);
    // Toggles pause.
    bool Pause();
    // Stops and closes whatever is open, then resets; the device's stop result (true when nothing
    // was open).
    bool Stop();
    // Stops a download without resetting; success clears the handle.
    bool StopDownload();
    // PlaybackSpeedType: normal, one step slower, one step faster (up to three steps either way).
    bool SetSpeed(int32_t type);
    bool NextFrame();
    bool PreFrame();
    bool DisplayRegion(HWND_T hwnd, DecodePoint first, DecodePoint second, int32_t valueA, int32_t valueB, bool on);
    bool OpenSound();
    bool CloseSound();

    // The by-time playback's position in its span from the frame shown, per mille.
    bool GetProgress(int32_t *perMille);
    // The time of the frame the window shows, seconds since 1970.
    bool GetFrameTime(int64_t *seconds);
    // The playback stall rule: a value above 900 that stays for more than 30 s becomes 1000, once.
    void CheckStall(int32_t *value, int64_t nowMs) REQUIRES(m_passMutex);
    void Reset();
    // The session's progress passes begin (the first at once) or end; the stop returns once no pass
    // of the session runs any more.
    void StartProgressThread();
    void StopProgressThread();
    // One pass of the progress loop; the progress thread runs one per 500 ms of the tick.
    void ProgressPass();
    // A pass as the progress thread runs it: the pass, counted.
    void ProgressTurn();
    uint64_t ProgressPasses() const { return m_passes.load(std::memory_order_acquire); }
    // The tick the last pass ran at: a test that stepped the tick waits until a pass has seen it.
    int64_t LastPassTickMs() const { return m_lastPassTick.load(std::memory_order_acquire); }

    // Vendor callbacks; the user value is the session.
    static void TAVRO_CALL DataPosCallBack(int32_t handle, int32_t total, int32_t position, void *user);
    static int32_t TAVRO_CALL DataCallBack(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                           void *user);
    void OnDataPos(int32_t handle, uint32_t total, uint32_t position);
    int32_t OnData(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length);

    // Download names. The stamp is the local date and time as year, month, day, hour, minute and
    // second in decimal without leading zeros: 5 March 2024 at 07:08:09 gives "202435789". Since such
    // stamps repeat (01:23:45 and 12:03:45 of one day give the same), a target that exists gets
    // "_1", "_2", ... before its extension, the first that does not exist. The name part keeps no
    // "/", "\" or control character (SafeNamePart, text_utils.h), so that it stays in the directory.
    static QString DownloadStamp(const QDateTime &local);
    static QString UniqueTarget(const QString &path);
    // "<directory>/<safe device name>_<channel + 1>_<stamp>.h264", unique; empty when the directory
    // is empty or the path does not fit 255 bytes.
    static QString DownloadTarget(const QString &directory, const QString &deviceName, int32_t channel,
                                  const QDateTime &local);

    int32_t Mode() const { return m_mode.load(); }
    int32_t TaskId() const { return m_taskId.load(); }
    int32_t Handle() const { return m_handle.load(); }
    bool HasHandle() const;
    // The device login the open playback or download runs on.
    int32_t Login() const { return m_login.load(); }
    int32_t DeviceId() const { return m_deviceId.load(); }
    int32_t Channel() const { return m_channel.load(); }
    int32_t Window() const { return m_window.load(); }
    bool IsDownload() const { return m_download.load(); }
    bool IsPaused() const { return m_paused.load(); }
    bool IsByTime() const { return m_byTime.load(); }
    int32_t SpeedState() const { return m_speedState.load(); }
    int32_t SpeedLevel() const { return m_speedLevel.load(); }
    int32_t DownloadState() const { return m_downloadState.load(); }
    void SetDownloadState(int32_t state) { m_downloadState.store(state); }
    // The tag of the start request that opened the session. Its events carry it back, so that the
    // host side can tell them from the events of an earlier start of the same task.
    int32_t StartTag() const { return m_startTag.load(); }
    void SetStartTag(int32_t tag) { m_startTag.store(tag); }
    // Whether the end (1000) of what is open has been reported.
    bool EndReported() const { return m_endReported.load(); }
    // Whether the listener has taken the end (1000) of what is open (state for tests).
    bool EndHandedOn() const { return m_endHandedOn.load(); }
    QString SourceName() const;
    QString TargetPath() const;
    // The file a download writes (by time: in its directory under the name the vendor chose).
    QString DownloadFile() const;

private:
    int32_t StartPlayByFile(const PlaybackFileTask &task, const LocalRecordInfo &entry, const DeviceInfo &device,
                            ISocketInterFace *socket, bool byTime, int32_t position);
    int32_t StartDownloadByFile(const PlaybackFileTask &task, const LocalRecordInfo &entry, const DeviceInfo &device,
                                ISocketInterFace *socket, const QString &directory);
    // The window's channel opened for the vendor's stream, or null (nothing left open).
    CDecodeChannel *OpenWindowChannel(int32_t window, HWND_T hwnd, int32_t vendor);
    static void ShutChannel(CDecodeChannel *channel);
    CDecodeChannel *WindowChannel() const;
    ISocketInterFace *Socket() const;
    void Raise(int32_t code);
    // Reports to the listener; the end (1000) only once per start.
    void Report(int32_t event, int32_t value);
    void SetSource(const QString &text);
    void SetTarget(const QString &text);
    CPlaybackProgressThread *Progress();

    IPlaybackListener *const m_listener;
    std::atomic<int32_t> m_mode{0};
    std::atomic<int32_t> m_taskId{0};
    std::atomic<int32_t> m_handle{0};
    std::atomic<int32_t> m_login{0};
    std::atomic<bool> m_download{false};
    std::atomic<bool> m_fileDownload{true};
    std::atomic<int32_t> m_deviceId{0};
    std::atomic<int32_t> m_channel{0};
    std::atomic<int32_t> m_window{-1};
    std::atomic<int32_t> m_vendor{-1};  // the vendor whose session holds the handle
    std::atomic<bool> m_paused{false};
    std::atomic<uint32_t> m_dataTotal{0};
    std::atomic<uint32_t> m_dataPosition{0};
    std::atomic<bool> m_byTime{false};
    std::atomic<int32_t> m_downloadState{PlaybackDownload_None};
    std::atomic<int32_t> m_speedState{PlaybackSpeed_Normal};
    std::atomic<int32_t> m_speedLevel{0};
    std::atomic<int64_t> m_spanStart{0};
    std::atomic<int64_t> m_spanEnd{0};
    std::atomic<int64_t> m_lastReportSec{0};
    std::atomic<int64_t> m_lastDataMs;  // kNoTime: none yet, or the download ended
    std::atomic<bool> m_endReported{false};
    std::atomic<int32_t> m_startTag{0};
    std::atomic<bool> m_endHandedOn{false};

    mutable tavro::Mutex m_textMutex;
    QString m_sourceName GUARDED_BY(m_textMutex);
    QString m_targetPath GUARDED_BY(m_textMutex);
    QString m_downloadFile GUARDED_BY(m_textMutex);

    // The stall rule's state and every progress pass, kept apart from Reset by one mutex.
    tavro::Mutex m_passMutex;
    int32_t m_stallValue GUARDED_BY(m_passMutex) = 0;
    int64_t m_stallSinceMs GUARDED_BY(m_passMutex) = 0;
    bool m_stallReported GUARDED_BY(m_passMutex) = false;

    tavro::Mutex m_threadMutex;  // start and stop of the progress passes
    CPlaybackProgressThread *const m_progress;
    // Made when no progress thread was given.
    std::unique_ptr<CPlaybackProgressThread> m_ownProgress GUARDED_BY(m_threadMutex);
    std::atomic<uint64_t> m_passes{0};
    std::atomic<int64_t> m_lastPassTick{0};
};
