// Host callbacks that are produced while the library holds a lock, raised once it is let go.
//
// The host may call back into the library from any callback, so no callback may run while a library
// lock is held. A DeferredRaises scope is opened on a thread before it takes its locks (every
// tavro::MutexLock opens one); Raise called while a scope is open queues the callback in it, and
// the scope raises what it queued, in order, on the same thread, once it closes after the locks.
// Scopes nest: an inner one hands its queue to the one around it, so a callback waits for the
// outermost lock of the thread. With no scope open, Raise runs the callback at once.
#pragma once

#include <functional>
#include <vector>

namespace tavro {

class DeferredRaises {
public:
    DeferredRaises();
    ~DeferredRaises();
    DeferredRaises(const DeferredRaises &) = delete;
    DeferredRaises &operator=(const DeferredRaises &) = delete;

    // Runs `raise` now, or queues it in the thread's innermost open scope. The function must own
    // everything it reads (copies, never pointers into the caller's frame).
    static void Raise(std::function<void()> raise);
    // Whether a scope is open on the calling thread.
    static bool IsOpen();

private:
    DeferredRaises *m_outer;
    std::vector<std::function<void()>> m_raises;
};

}  // namespace tavro
