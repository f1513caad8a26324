// The one clock seam of the library. Waits and sleeps of a second or more go through it, so tests
// can run them fast without changing what the code does; "now" can be pinned for file names.
#pragma once

#include <QDateTime>
#include <chrono>
#include <cstdint>

namespace tavro {

class Clock {
public:
    // A wait of `ms` milliseconds as the code means it, scaled for tests: waits of 1000 ms and more
    // are divided by the scale factor; shorter ones stay as they are.
    static int64_t ScaledMs(int64_t ms);

    // Sleeps the calling thread for ScaledMs(ms).
    static void SleepMs(int64_t ms);

    // The current local date and time (taken in UTC and converted), or the pinned value.
    static QDateTime NowLocal();

    // Test controls (every seam a test can steer: tests/support/test_seams.h).
    //
    // This scale is one of two in a test process: the simulated world behind the SDK stand-ins has
    // its own (tavro_sim::World::SetWaitScale, sdk/sim/world.h). They are not folded into one. The
    // world's divides every wait of the stand-ins, down to 1 ms, while this one leaves waits under
    // a second as they are; the stand-ins are built without this library (tavro_sim links no part
    // of it), and a world file sets its own scale for hosts that know only the C interface; and
    // tests set the two to different values (a world at 50 with the clock at 1, 10 or 100), whose
    // timing one shared factor would change. A test that wants both fast sets both.
    static void SetScaleForTests(int factor);  // 1 restores real time
    static void PinNowForTests(const QDateTime &local);
    static void UnpinNowForTests();

    // The millisecond tick count (monotonic, like MonotonicMs) used for rates measured over a
    // period; tests can pin it and step it by hand.
    static int64_t TickMs();
    static void PinTickForTests(int64_t ms);
    static void StepTickForTests(int64_t ms);
    static void UnpinTickForTests();
    // True while a test pins the tick: a wait for the tick to move on must then look again now and
    // then, since a test's step wakes nobody.
    static bool TickPinned();
};

// A deadline counted in scaled milliseconds from now.
class Deadline {
public:
    explicit Deadline(int64_t ms)
        : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(Clock::ScaledMs(ms))) {}
    bool Expired() const { return std::chrono::steady_clock::now() >= m_end; }
    std::chrono::steady_clock::time_point End() const { return m_end; }

private:
    std::chrono::steady_clock::time_point m_end;
};

// Milliseconds of a monotonic clock, for time stamps and elapsed-time checks.
int64_t MonotonicMs();

}  // namespace tavro
