/*
 * Runs one thread that hands free heap pages back to the system after other threads have ended. A
 * note sets `pending` and wakes it; it then waits until the trim is due, clears the flag and trims
 * with the mutex let go. Start, Stop and the notes share one state under that mutex.
 */
#include "common/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_name.h"

namespace tavro {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TrimState {
    Mutex mutex;  // a leaf: nothing is called under it
    CondVar wake;
    bool running GUARDED_BY(mutex) = false;
    bool stop GUARDED_BY(mutex) = false;
    bool pending GUARDED_BY(mutex) = false;
    std::thread thread GUARDED_BY(mutex);
    std::atomic<uint64_t> trims{0};
};

// Never destroyed: threads may note their end while the process exits.
TrimState &State() {
    static TrimState *state = new TrimState;
    return *state;
}

void Run() {
    NameThisThread("trim");
    MarkLibraryThread();
    TrimState &s = State();
    // Dated back by the whole gap, so that the first trim waits for the settle time alone.
    auto last = SteadyClock::now() - std::chrono::milliseconds(HeapTrimmer::kMinGapMs);
    MutexLock lock(&s.mutex);
    for (;;) {
        while (!s.stop && !s.pending) s.wake.Wait(&s.mutex);
        if (s.stop) return;
        // Waits for the rest of a burst of ends, and for the gap since the last trim.
        const auto due = std::max(SteadyClock::now() + std::chrono::milliseconds(HeapTrimmer::kSettleMs),
                                  last + std::chrono::milliseconds(HeapTrimmer::kMinGapMs));
        while (!s.stop && s.wake.WaitUntil(&s.mutex, due)) {
        }
        if (s.stop) return;
        // Cleared before the mutex is let go: a note made during the trim sets it again and gets a
        // trim of its own.
        s.pending = false;
        lock.Unlock();
        malloc_trim(0);
        s.trims.fetch_add(1, std::memory_order_relaxed);
        last = SteadyClock::now();
        lock.Lock();
    }
}

}  // namespace

void HeapTrimmer::Start() {
    TrimState &s = State();
    MutexLock lock(&s.mutex);
    if (s.running) return;
    s.stop = false;
    s.pending = false;
    s.thread = std::thread(&Run);
    s.running = true;
}

void HeapTrimmer::Stop() {
    TrimState &s = State();
    std::thread thread;
    {
        MutexLock lock(&s.mutex);
        if (!s.running) return;
        s.stop = true;
        s.running = false;
        // Moved out so that the join runs without the mutex, which the thread needs to see `stop`
        // and return.
        thread = std::move(s.thread);
    }
    s.wake.SignalAll();
    if (thread.joinable()) thread.join();
}

uint64_t HeapTrimmer::Trims() { return State().trims.load(std::memory_order_relaxed); }

void NoteThreadsEnded() {
    TrimState &s = State();
    {
        MutexLock lock(&s.mutex);
        if (!s.running || s.pending) return;
        s.pending = true;
    }
    s.wake.SignalAll();
}

}  // namespace tavro
