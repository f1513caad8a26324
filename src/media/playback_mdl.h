// CPlayBackMdl: bus module 3. It searches device recordings, opens and closes the sessions that
// play or download a device recording (one per device channel and mode, CPlaybackSession), and
// forwards pause, seek, speed, frame steps, zoom and sound to them. Tasks come from the playback
// store, where the playback front leaves them.
//
// Messages it answers (parameters p0..p9, texts t1 and t2 of the bus message):
//   402 record search: p0 channel, p2 record kind (0 any), p3 query id, p6 device, p8 and p9 start
//       and end (seconds since 1970). Answered once the search ended (0), or at once with what the
//       session answered when it did not start the search in the background. Each file found goes
//       to the host side as notification 402 (p6 device, result 0, t1 a LocalRecordFile); every
//       search then ends with exactly one notification 402 with p6 device, p7 channel and a
//       negative result: after a page shorter than 64 files, after an empty page or a failure, when
//       a session that searches on the calling thread returns, or when the search cannot start
//       (device missing, offline, without a session).
//   403 start: p0 task id, p1 mode (PlaybackMode), p6 by-time flag (by file), t1 directory (downloads),
//       t2 name text (by time). 0 started; -1 not started (nothing left open); 2 busy (the channel
//       plays or downloads already; a busy download raises (3, 12) or (3, 13) itself); 5 no device;
//       0 also for a task id that names no task.
//   404 stop: p0 task id, p1 mode; by file also p3 channel and p9 device (playback). 0 or -1.
//   406 pause (toggle), 407 seek (p7 per mille, p6 restart): p0 task id, p1 mode. 406: 0 done,
//       1 refused; 407: 0 or -1.
//   408, 409 faster, slower, 410, 411 next and previous frame: p6 the by-file task id, p1 mode;
//       -1 when the session took it, 1 when it refused.
//   415 echo: 0.
// A stop, pause, seek, speed or step acts on the session of its key only when the session is idle
// or its open playback belongs to the request's task; otherwise it is answered -1 and nothing is
// called, so that a second window on the same channel never reaches the first one's playback.
// Notifications it takes: 412 zoom (p6 device, p0 channel, p7 mode 0 by file / 1 by time, p4
// window handle, t1 and t2 two 32-bit corners, p1 and p2 two values, p3 on), 413 and 414 sound on
// and off (p6, p0, p7), 416 a device's login gone (p6 device: a logout, or the logout of a lost
// link). It sends notification 7 for its sessions' events: p0 event (3 position, 4 download
// progress, 9 stalled download, 10 ended because its login is gone), p1 mode, p6 task id, p7 value,
// and the tag of the start request that opened the session; for events 4 and 10 also p2 channel,
// p8 device, t1 source name and t2 target path.
//
// A start by file that carries a tag (the front's playbacks) plays the task that the front left
// under that tag when it posted the start (CPlaybackStore::TakeStartTask), not the task that holds
// the id by the time the start is handled.
#pragma once

#include <QString>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "common/process_base.h"
#include "media/playback_progress.h"
#include "media/playback_session.h"

struct PlaybackSearch;

class CPlayBackMdl : public CProcessBase, public IPlaybackListener {
public:
    // A search's result pages are this long until its last page.
    static constexpr int32_t kSearchPageSize = 64;

    explicit CPlayBackMdl(CProcessBase *owner);
    // Ends the module's searches (no page reaches it afterwards), then stops and deletes every
    // session.
    ~CPlayBackMdl() override;

    int32_t HandleRequest(ModuleMsg *msg) override;
    int32_t HandleNotify(ModuleMsg *msg) override;
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    void OnPlaybackEvent(int32_t event, CPlaybackSession *session, int32_t value) override;

    // The procedure every search hands to the session interface; the user value names the search.
    // It reaches the module only while the search is one of a live module's, checked under a
    // process-wide lock that it holds for the call.
    static void TAVRO_CALL SearchResultCallBack(int32_t deviceId, const RecordFileInfo *entries, int32_t count,
                                                void *user);

    // "device:channel:mode".
    static QString SessionKey(int32_t deviceId, int32_t channel, int32_t mode);

    // State for tests, read under the session-map mutex.
    struct SessionView {
        bool exists = false;
        int32_t handle = 0;
        int32_t taskId = 0;
        int32_t mode = 0;
        int32_t window = -1;
        int32_t downloadState = 0;
        int32_t speedState = 0;
        int32_t speedLevel = 0;
        bool paused = false;
        QString targetPath;
        uint64_t passes = 0;       // progress passes so far
        int64_t lastPassTick = 0;  // the tick of the last one
        bool endSent = false;      // the end (1000) of what is open went to the host side
    };
    SessionView ViewSession(int32_t deviceId, int32_t channel, int32_t mode);
    size_t SessionCount();
    // Searches of this module that have not ended.
    size_t OpenSearchCount();

private:
    using SessionMap = std::map<QString, std::unique_ptr<CPlaybackSession>>;

    int32_t HandleSearchRecord(ModuleMsg *msg);
    int32_t HandleOpen(ModuleMsg *msg);
    int32_t OpenByFile(ModuleMsg *msg);
    int32_t OpenByTime(ModuleMsg *msg);
    int32_t HandleClose(ModuleMsg *msg);
    int32_t CloseByFile(ModuleMsg *msg);
    int32_t CloseByTime(ModuleMsg *msg);
    int32_t HandlePause(ModuleMsg *msg);
    int32_t HandleSeek(ModuleMsg *msg);
    int32_t HandleSpeedOrStep(ModuleMsg *msg);
    void HandleRegion(ModuleMsg *msg);
    void HandleSound(ModuleMsg *msg, bool on);
    // 416: every session of the device whose open playback or download ran on a login that the
    // device no longer holds is ended (EndLostSession).
    void HandleLoginGone(ModuleMsg *msg);
    // Stops the session and lets it go; a download's partial file goes with it. The host side
    // hears of it as event 10 (PlaybackEvent_LoginLost) with the session's mode, task id, start tag,
    // device, channel, source name and target path, and ends the window or the download.
    void EndLostSession(const QString &key);

    // On the session interface's search thread, under the search lock.
    void OnSearchResult(PlaybackSearch &search, const RecordFileInfo *entries, int32_t count) REQUIRES(s_searchMutex);
    // The search's end: its parked request answered with 0, the search forgotten.
    void FinishSearchLocked(PlaybackSearch &search) REQUIRES(s_searchMutex);
    void SendSearchEnd(int32_t deviceId, int32_t channel, int32_t result);
    void PostToApp(LogicMessage &m);
    void Reply(const ModuleMsg &request, int32_t result);

    CPlaybackSession *FindSession(const QString &key);
    // Whether the session of the device channel and mode holds an open handle.
    bool HasOpenSession(int32_t deviceId, int32_t channel, int32_t mode);
    CPlaybackSession *AddSession(const QString &key);
    void RemoveSession(const QString &key);
    // The session of the key when the request of `taskId` may act on it, else null.
    CPlaybackSession *SessionForTask(const QString &key, int32_t taskId);
    void CloseAllSessions();

    int32_t m_lastQueryId = -1;
    // The one progress thread of every session; it outlives them.
    CPlaybackProgressThread m_progress;
    tavro::Mutex m_mapMutex;
    SessionMap m_sessions GUARDED_BY(m_mapMutex);

    // The record searches of every module, by the user value handed to the session (see
    // PlaybackSearch); a search's fields are read and written under the mutex too.
    static tavro::Mutex s_searchMutex;
    static std::map<const void *, std::shared_ptr<PlaybackSearch>> s_searches GUARDED_BY(s_searchMutex);
};
