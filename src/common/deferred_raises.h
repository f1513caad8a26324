// Host callbacks that are produced while the library holds a lock, raised once it is let go.
//
// The host may call back into the library from any callback, so no callback may run while a library
// lock is held. A DeferredRaises scope is opened on a thread before it takes its locks (every
// tavro::MutexLock opens one); Raise called while a scope is open queues the callback in it, and
// the scope raises what it queued, in order, on the same thread, once it closes after the locks.
// Scopes nest: an inner one hands its queue to the one around it, so a callback waits for the
// outermost lock of the thread. With no scope open, Raise runs the callback at once.
//
// Callbacks that must reach the host one at a time and in the order they were made, whichever
// thread made them (the events and progress values of one playback window), are raised on a
// RaiseStrand. Such a callback joins the strand's queue at once, so that the lock under which it
// was made orders it; it is made as any other deferred callback, once the thread that raised it
// lets its locks go, by that thread, unless another thread is making the strand's callbacks at
// that time: then that thread makes it after the one it is in. So no two callbacks of a strand
// run at once, and a callback may wait for another host thread that raises on the same strand.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "common/mutex_types.h"

namespace tavro {

class RaiseStrand;

class DeferredRaises {
public:
    DeferredRaises();
    ~DeferredRaises();
    DeferredRaises(const DeferredRaises &) = delete;
    DeferredRaises &operator=(const DeferredRaises &) = delete;

    // Runs `raise` now, or queues it in the thread's innermost open scope. The function must own
    // everything it reads (copies, never pointers into the caller's frame).
    static void Raise(std::function<void()> raise);
    // Puts `raise` on the strand now, and has the strand's queue made as Raise makes a callback.
    // The strand must outlive the thread's open scopes.
    static void Raise(RaiseStrand &strand, std::function<void()> raise);
    // Whether a scope is open on the calling thread.
    static bool IsOpen();

private:
    DeferredRaises *m_outer;
    std::vector<std::function<void()>> m_raises;
};

// An ordered lane of host callbacks (see above).
class RaiseStrand {
public:
    RaiseStrand() = default;
    RaiseStrand(const RaiseStrand &) = delete;
    RaiseStrand &operator=(const RaiseStrand &) = delete;

    // Whether a thread is making the strand's callbacks now.
    bool Busy() const;

private:
    friend class DeferredRaises;
    void Append(std::function<void()> raise);
    // Makes the queued callbacks, those queued meanwhile too, unless another thread makes them.
    void Drain();

    // A leaf, held only around the queue: the callbacks run with it let go. It opens no scope of
    // its own (this is the mechanism the scopes use).
    mutable Mutex m_mutex;
    std::deque<std::function<void()>> m_calls GUARDED_BY(m_mutex);
    bool m_busy GUARDED_BY(m_mutex) = false;
};

}  // namespace tavro
