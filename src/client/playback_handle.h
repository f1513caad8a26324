// CPlaybackHandle: the host-side front of playback and download. Device recordings are handed to
// the playback module as bus requests 403-411 and notifications 412-414, with their tasks left in
// the playback store; local recording files play directly through the playback window's decode
// channel and move on to the next file by themselves when one ends. A progress thread calls each
// playing window's host progress procedure once a second.
//
// Threads: the operations run on the host's calling threads; OnReply and OnNotify on the
// dispatcher; the file ends of local playback on the front's own thread (the player's file-end
// callback only queues them there, since the next file's start closes the port that called back);
// the progress procedures on the progress thread; the conversion's end event on the player's
// conversion thread. The steps that start and stop one window are serialised by that window's own
// lock (a tavro::RecursiveMutex), which is never held while the front waits for the bus. The
// window's events and progress values are raised on the window's strand (tavro::RaiseStrand, the
// library's one way of raising host calls after its locks, common/deferred_raises.h): queued
// under the lock in the order they happen and made once the thread has let its locks go, one call
// at a time, by that thread or, when another thread is still in a call of the window, by that
// thread after its call returns (the progress thread leaves a window out of its pass meanwhile, so
// that the progress values are its own calls). So a host may block in a progress procedure or an
// event until another of its threads has stopped or started the window, and it may call the
// playback exports from inside either; the calls may come on any of the front's threads, the
// dispatcher and the host's own threads included.
//
// Every device start (request 403) carries a tag of its own, and the module's session events come
// back with the tag of the start that opened the session: an end is applied only while the window
// still shows that start, never to a later playback of the window, which has the same task id.
//
// Every playback that ends or fails to start is reported once: (3, 15) stopped, and -1 once to its
// progress procedure, after which the window is free and its progress entry gone. A failed
// download start raises (3, 12) or (3, 13) once and its task leaves the store; so does a download's
// task at the reply to its stop. A playback or download whose device's login goes (a logout, or a
// lost link) is ended by the module and reported the same way: the window stops once, the
// download fails with (3, 12) or (3, 13) -1.
//
// A device start carries what it plays: the task as it was posted, under the start's tag in the
// store, so that a second start of the window right after the first never turns the first into a
// start of the second's files.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "common/deferred_raises.h"
#include "common/logic_message.h"
#include "common/mutex.h"
#include "common/window_ranges.h"
#include "media/playback_store.h"

class CMyThread;
class CPlayWindow;
class CDecodeChannel;

class CPlaybackHandle {
public:
    static constexpr int64_t kProgressPassMs = 1000;  // of the clock seam's tick
    static constexpr int64_t kStopWaitMs = 5000;      // for a device playback's stop before a local start
    static constexpr int32_t kFastestSpeed = 8192;
    static constexpr int32_t kSlowestSpeed = 128;

    static CPlaybackHandle *Instance();
    static CPlaybackHandle *Existing();
    static void UnInstance();

    // Starts the progress and file-end threads.
    CPlaybackHandle();
    // Ends both threads, then stops every window that plays a local file.
    ~CPlaybackHandle();
    CPlaybackHandle(const CPlaybackHandle &) = delete;
    CPlaybackHandle &operator=(const CPlaybackHandle &) = delete;

    // ---- playback -------------------------------------------------------------------------------
    // Device recordings of a by-file task (task id = window number). False, changing nothing, for a
    // window outside 256-319 or without a record, or a current index outside the list; otherwise
    // the window's playback before is stopped, the task stored and request 403 sent.
    bool PlaybackByFile(const PlaybackFileTask &task);
    // Local recording files of a by-file task. With `wait` (the host's start) a device playback of
    // the window is stopped and its stop awaited (at most kStopWaitMs), the task is stored and the
    // first file starts at the task's seek time; without (the next file) the window's file is only
    // closed. True when the file opened and plays.
    bool PlayLocalFile(const PlaybackFileTask &task, bool wait);
    void StopPlayback(int32_t window);
    void StopAllPlayback();
    // A device playback by time span (nothing of the host's reaches it yet).
    bool PlaybackByTime(const PlaybackTimeTask &task, int32_t flag);
    bool StopPlaybackByTime(int32_t taskId, int32_t value, int32_t flag);

    // ---- downloads ------------------------------------------------------------------------------
    // A new task id (never 256-319) goes into the task, which is stored; request 403 follows. The
    // task id.
    int32_t StartDownloadRecordFile(PlaybackFileTask task, const QByteArray &directory);
    bool StopDownloadRecordFile(int32_t taskId);
    int32_t DownloadByTime(PlaybackTimeTask task, const QByteArray &directory, const QByteArray &name);
    bool StopDownloadByTime(int32_t taskId);

    // ---- controls -------------------------------------------------------------------------------
    bool PausePlayback(int32_t window);
    bool SeekPlayback(int32_t window, int32_t perMille);
    bool NextFrame(int32_t window);
    bool PreFrame(int32_t window);
    bool FastPlayback(int32_t window);
    bool SlowPlayback(int32_t window);
    bool OpenSound(int32_t window);
    bool CloseSound(int32_t window);
    bool DisplayRegion(int32_t window, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t first, int32_t second,
                       bool on);
    bool GetVideoSize(int32_t window, int32_t *width, int32_t *height);
    // The play state; *type the window type (0 for a window that is not there).
    int32_t GetPlaybackStatus(int32_t window, int32_t *type);
    // Converts a raw H.264 file into an AVI file; (3, 26) is raised when it is complete. True then.
    bool ConvertH264ToAvi(const QString &source, const QString &destination);

    // ---- dispatcher -----------------------------------------------------------------------------
    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);
    // The device's login is gone (a logout, or the logout of a lost link): the module ends the
    // playbacks and downloads that ran on it, each reported as after any other end or failure.
    void OnDeviceLogout(int32_t deviceId);

    // Player callbacks; the user value is the front.
    static void FileEndCallBack(int32_t port, void *user);
    static void AviConvertCallBack(int32_t done, int32_t total, void *user);

    // ---- state for tests ------------------------------------------------------------------------
    bool HasProgressEntry(int32_t window);
    bool InWindowList(int32_t window);
    uint64_t ProgressPasses() const { return m_passes.load(std::memory_order_acquire); }
    // The tick of the last progress pass.
    int64_t LastPassTickMs() const { return m_lastPassTick.load(std::memory_order_acquire); }

private:
    // One picture on (forward) or back, on a device or a local playback.
    bool StepFrame(int32_t window, bool forward);
    // Posts the stop of a download task of the mode (by file or by time).
    static bool PostStopDownload(int32_t taskId, int32_t mode);
    struct ProgressEntry {
        int32_t window = 0;
        uint32_t serial = 0;  // the window's playback the entry belongs to
        bool ended = false;   // report -1 once, then drop it
    };
    // What the front keeps per playback window besides the window record.
    struct WindowSlot {
        tavro::RecursiveMutex mutex;           // start and stop steps of the window
        tavro::RaiseStrand calls;              // the window's host calls, in order
        std::atomic<uint32_t> serial{0};       // counts the window's playbacks
        std::atomic<uint32_t> start{0};        // tag of the window's device start in force; 0 none
        std::atomic<int32_t> pendingStop{0};   // the sequence number of a 404 not answered yet
        std::atomic<uint32_t> localSerial{0};  // the local playback whose file end is awaited
    };
    // Held over a window's start and stop steps. Like every library lock it opens a DeferredRaises
    // scope: the host calls queued on the window's strand meanwhile are made once the thread's
    // outermost lock has gone.
    using WindowLock = tavro::RecursiveMutexLock;
    tavro::RecursiveMutex *WindowMutex(int32_t window) { return &Slot(window).mutex; }

    static bool IsPlaybackWindow(int32_t window) { return tavro::IsPlaybackWindow(window); }
    WindowSlot &Slot(int32_t window) { return m_slots[static_cast<size_t>(window - tavro::kPlaybackWindowFirst)]; }
    static CPlayWindow *Window(int32_t window);
    static CDecodeChannel *Channel(int32_t window);

    // Stops the window (its procedure hears -1 when it played); the sequence number of the 404 it
    // sent, else 0.
    int32_t StopWindow(int32_t window);
    // The 404 of a device playback's file (stop) or its move to the next file (index -1); the 404's
    // sequence number through `stopSeq`.
    bool PlayFileAt(int32_t taskId, bool stop, int32_t index, int32_t value, int32_t flag, int32_t *stopSeq);
    // Ends a device playback that ended or failed while the window still shows the start of that
    // tag: the window is reset, its progress entry reports -1 once, (3, 15) stopped.
    void EndDevicePlayback(int32_t window, int32_t taskId, uint32_t start, bool sendStop);
    // A new start tag, never 0.
    uint32_t NewStartTag();
    bool StartLocalFile(const PlaybackFileTask &task, bool wait);
    bool ChangeSpeed(int32_t window, bool faster);
    void RestoreSpeed(int32_t window, int32_t speed);
    static int32_t Post(LogicMessage &m);
    // Raise a host call of the window on its strand; the caller holds the window's lock, after
    // which (and after any other lock of the thread) the call is made.
    void Emit(int32_t window, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v5 = 0, int32_t v6 = 0);
    void EmitProgress(int32_t window, const PlaybackFileTask &task, int32_t value, uint32_t played);
    // Whether a thread is making the window's host calls now.
    bool InHostCall(int32_t window) { return Slot(window).calls.Busy(); }

    void OnStartReply(const LogicMessage &request, const LogicMessage &reply);
    // A by-time playback that failed or ended while the window still shows that start: the window
    // is reset; the task goes.
    void EndTimePlayback(int32_t taskId, uint32_t start);
    // A session that the module ended because its login is gone: the window stops as after an end,
    // a download fails with (3, 12) or (3, 13) -1 and its task goes.
    void OnLoginLost(const LogicMessage &msg);
    void OnStopReply(const LogicMessage &request);
    void OnPlaybackEvent(const LogicMessage &msg);

    void AddProgress(int32_t window, uint32_t serial);
    // The window's entry leaves: true when it was there (of that serial, or of any when 0).
    bool TakeProgress(int32_t window, uint32_t serial = 0);
    // The window's playback of `task` (may be null) ends: its entry leaves and the task's procedure
    // hears -1, once for the playback whichever way it ended (its file's end, a stop, a failure, the
    // next start).
    void EndProgress(int32_t window, const PlaybackFileTask *task, uint32_t serial = 0);
    void MarkProgressEnded(int32_t window, uint32_t serial);
    void AddToWindowList(int32_t window);
    void RemoveFromWindowList(int32_t window);

    // Waits until the reply of that 404 came; false, with an error-log line, after kStopWaitMs.
    bool WaitForStopReply(int32_t seq);

    static void ProgressThreadProc(void *user);
    void ProgressThreadRun();
    void ProgressPass();
    static void FileEndThreadProc(void *user);
    void FileEndThreadRun();
    void OnFileEnd(int32_t port, uint32_t serial);
    // The window's local file has played to its end (the player's file end, or a single motion
    // recording at its last picture): the last position and -1 are reported, and the window goes on
    // with the task's next file or stops. The caller holds the window's lock.
    void EndLocalFile(int32_t window, const PlaybackFileTask &task);

    std::array<WindowSlot, tavro::kPlaybackWindowCount> m_slots;
    std::atomic<uint32_t> m_startTags{0};

    tavro::Mutex m_progressMutex;
    std::map<int32_t, ProgressEntry> m_progress GUARDED_BY(m_progressMutex);  // player port (= window) to entry

    tavro::Mutex m_listMutex;
    std::set<int32_t> m_windowList GUARDED_BY(m_listMutex);  // windows that play local files

    // Sequence numbers of the 404 replies that came (the newest few).
    tavro::Mutex m_stopMutex;
    tavro::CondVar m_stopWake;
    std::deque<int32_t> m_stopReplies GUARDED_BY(m_stopMutex);

    // The file ends the player reported, for the front's thread: (port, local serial).
    tavro::Mutex m_fileEndMutex;
    tavro::CondVar m_fileEndWake;
    std::deque<std::pair<int32_t, uint32_t>> m_fileEnds GUARDED_BY(m_fileEndMutex);
    bool m_fileEndStop GUARDED_BY(m_fileEndMutex) = false;
    CMyThread *m_fileEndThread = nullptr;

    std::atomic<bool> m_progressStop{false};
    tavro::Mutex m_progressWakeMutex;
    tavro::CondVar m_progressWake;
    CMyThread *m_progressThread = nullptr;
    std::atomic<uint64_t> m_passes{0};
    std::atomic<int64_t> m_lastPassTick{0};
};
