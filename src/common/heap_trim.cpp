#include "common/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/lifecycle.h"
#include "common/thread_name.h"

namespace tavro {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct TrimState {
    std::mutex mutex;  // a leaf: nothing is called under it
    std::condition_variable wake;
    bool running = false;
    bool stop = false;
    bool pending = false;
    std::thread thread;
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
    auto last = SteadyClock::now() - std::chrono::milliseconds(HeapTrimmer::kMinGapMs);
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.stop || s.pending; });
        if (s.stop) return;
        // Waits for the rest of a burst of ends, and for the gap since the last trim.
        const auto due = std::max(SteadyClock::now() + std::chrono::milliseconds(HeapTrimmer::kSettleMs),
                                  last + std::chrono::milliseconds(HeapTrimmer::kMinGapMs));
        if (s.wake.wait_until(lock, due, [&] { return s.stop; })) return;
        s.pending = false;
        lock.unlock();
        malloc_trim(0);
        s.trims.fetch_add(1, std::memory_order_relaxed);
        last = SteadyClock::now();
        lock.lock();
    }
}

}  // namespace

void HeapTrimmer::Start() {
    TrimState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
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
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running) return;
        s.stop = true;
        s.running = false;
        thread = std::move(s.thread);
    }
    s.wake.notify_all();
    if (thread.joinable()) thread.join();
}

uint64_t HeapTrimmer::Trims() { return State().trims.load(std::memory_order_relaxed); }

void NoteThreadsEnded() {
    TrimState &s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.running || s.pending) return;
        s.pending = true;
    }
    s.wake.notify_all();
}

}  // namespace tavro
