// CPlaybackProgressThread: one standing thread, "tavro-pbsession", that runs the progress passes
// of every playback session of its owner (the playback module), each session one pass per
// CPlaybackSession::kProgressPassMs of the tick from its last pass, as a thread of the session's
// own would. A session joins it when its playback or download starts and leaves it when it stops;
// the thread lives from the first start to the owner's end, so that playbacks that come and go
// reuse it (a thread started per playback would leave its freed memory in an arena of the C
// library's each time).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"

class CMyThread;
class CPlaybackSession;

class CPlaybackProgressThread {
public:
    CPlaybackProgressThread();
    // Ends and joins the thread; every session has left by then.
    ~CPlaybackProgressThread();
    CPlaybackProgressThread(const CPlaybackProgressThread &) = delete;
    CPlaybackProgressThread &operator=(const CPlaybackProgressThread &) = delete;

    // The session's passes begin (the first at once); nothing when it takes part already. Starts
    // the thread with the first session.
    void Add(CPlaybackSession *session);
    // The session's passes end: returns once none of its passes runs and none follows. Not from a
    // pass itself.
    void Remove(CPlaybackSession *session);
    // Whether the session takes part.
    bool Serves(const CPlaybackSession *session);

private:
    static void TAVRO_CALL Proc(void *user);
    void Run();

    tavro::Mutex m_mutex;
    tavro::CondVar m_wake;
    struct Entry {
        CPlaybackSession *session;
        int64_t from;  // the tick of its last pass
        bool fresh;    // no pass yet
    };
    std::vector<Entry> m_sessions GUARDED_BY(m_mutex);
    CPlaybackSession *m_passing GUARDED_BY(m_mutex) = nullptr;  // whose pass runs now
    bool m_stop GUARDED_BY(m_mutex) = false;
    const std::unique_ptr<CMyThread> m_thread;
};
