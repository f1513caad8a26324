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

    // Test controls.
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
