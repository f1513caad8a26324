/*
 * Supplies wall-clock time, a monotonic millisecond tick and sleeps, with process-wide overrides
 * for tests. Date and tick are pinned independently, and neither pin affects sleeping, which only
 * the scale shortens. The pinned date sits behind a mutex; the scale and tick are atomics.
 */
#include "common/clock.h"

#include <QThread>
#include <atomic>

#include "common/mutex.h"

namespace tavro {
namespace {
std::atomic<int> g_scale{1};
tavro::Mutex g_nowMutex;
bool g_nowPinned GUARDED_BY(g_nowMutex) = false;
QDateTime g_pinnedNow GUARDED_BY(g_nowMutex);
std::atomic<bool> g_tickPinned{false};
std::atomic<int64_t> g_pinnedTick{0};
}  // namespace

int64_t Clock::ScaledMs(int64_t ms) {
    int scale = g_scale.load(std::memory_order_relaxed);
    // Waits under a second keep their length: at scale 10, 5000 becomes 500 but 999 stays 999.
    if (ms < 1000 || scale <= 1) return ms;
    return ms / scale;
}

void Clock::SleepMs(int64_t ms) {
    int64_t scaled = ScaledMs(ms);
    // A negative value cast to unsigned long would become a huge wait.
    if (scaled > 0) QThread::msleep(static_cast<unsigned long>(scaled));
}

QDateTime Clock::NowLocal() {
    {
        tavro::MutexLock lock(&g_nowMutex);
        if (g_nowPinned) return g_pinnedNow;
    }
    return QDateTime::currentDateTimeUtc().toLocalTime();
}

void Clock::SetScaleForTests(int factor) { g_scale.store(factor < 1 ? 1 : factor); }

void Clock::PinNowForTests(const QDateTime &local) {
    tavro::MutexLock lock(&g_nowMutex);
    g_nowPinned = true;
    g_pinnedNow = local;
}

void Clock::UnpinNowForTests() {
    tavro::MutexLock lock(&g_nowMutex);
    g_nowPinned = false;
}

int64_t Clock::TickMs() {
    if (g_tickPinned.load(std::memory_order_acquire)) return g_pinnedTick.load(std::memory_order_acquire);
    return MonotonicMs();
}

void Clock::PinTickForTests(int64_t ms) {
    // The value is stored before the flag, so a reader that sees the flag set cannot get an older
    // tick.
    g_pinnedTick.store(ms, std::memory_order_release);
    g_tickPinned.store(true, std::memory_order_release);
}

// Shows in TickMs only while pinned; the next pin overwrites it.
void Clock::StepTickForTests(int64_t ms) { g_pinnedTick.fetch_add(ms, std::memory_order_acq_rel); }

void Clock::UnpinTickForTests() { g_tickPinned.store(false, std::memory_order_release); }

bool Clock::TickPinned() { return g_tickPinned.load(std::memory_order_acquire); }

int64_t MonotonicMs() {
    using namespace std::chrono;
    // The epoch is arbitrary, so only differences mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tavro
