// Returns the heap memory that ended threads leave behind to the system.
//
// The C library gives each thread that allocates an arena of its own, up to a limit of eight a
// core; once the limit is reached, a new thread shares one. A thread's freed memory stays in its
// arena, and a short-lived thread (a player's decoding thread, a device stream's, a worker of a
// search) leaves freed blocks in whichever arena it ran on. The blocks are free to the allocator
// but stay resident, so a host that opens and closes windows and playbacks for months would grow
// in resident memory while its heap in use stays flat. The library does not change the host's
// allocator settings; instead one standing thread, "tavro-trim", returns the free pages of every
// arena (malloc_trim) a moment after threads have ended, no more often than every few seconds.
#pragma once

#include <cstdint>

namespace tavro {

// The standing trim thread: started by Tavro_Client_Init, stopped by Tavro_Client_UnInit.
class HeapTrimmer {
public:
    // A burst of ends (a login cycle closes every window of its devices) makes one trim.
    static constexpr int64_t kSettleMs = 1000;
    // The least time between two trims.
    static constexpr int64_t kMinGapMs = 5000;

    // Starts the thread (nothing when it runs). Stop ends and joins it; notes made while it does
    // not run are dropped.
    static void Start();
    static void Stop();
    // Trims done since the process started (state for tests and benchmarks).
    static uint64_t Trims();
};

// Tells the trim thread that threads have ended, or that a window's player or stream (whose
// threads end with them) has closed. Cheap; any thread may call it, also under locks.
void NoteThreadsEnded();

}  // namespace tavro
