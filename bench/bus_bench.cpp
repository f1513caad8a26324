// The host request round trip (PostRequest -> module handler -> reply -> dispatcher) and the
// fan-in of notifications from several producer threads, each against the floor of a bare
// condition-variable hand-off between two threads measured in the same run. Reports medians.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "common/lifecycle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reference median of this run, measured first.
double g_referenceMedianUs = 0;

void ReportMedian(benchmark::State &state, const std::vector<double> &us);

// The vector is taken by value because nth_element reorders it. With an even count this picks the
// upper of the two middle values: {4, 1, 3, 2} gives index 2, so 3, not 2.5. No samples give 0.
double MedianUs(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Answers every request at once.
class EchoModule : public CProcessBase {
public:
    EchoModule() : CProcessBase(nullptr, false) {}
    // Stopping the thread has to happen in this destructor: once the base destructor runs, a
    // virtual call no longer reaches this HandleRequest.
    ~EchoModule() override { StopThread(-1); }
    int32_t HandleRequest(ModuleMsg *) override { return 1; }
};

// The ratio is left out when the reference has not run, for instance under a benchmark filter. A
// median of 30 us against a reference of 10 us reports 3.
void ReportMedian(benchmark::State &state, const std::vector<double> &us) {
    double median = MedianUs(us);
    state.counters["median_us"] = median;
    if (g_referenceMedianUs > 0) state.counters["x_reference"] = median / g_referenceMedianUs;
}

struct Library {
    Library() {
        setenv("TAVRO_HOME", dir.path().toLocal8Bit().constData(), 1);
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        probes.playback = new EchoModule();
        CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes));
        CAppThread::SetDispatchObserverForTests([this](const LogicMessage &m) {
            std::lock_guard<std::mutex> lock(mutex);
            last = m;
            ++dispatched;
            cv.notify_all();
        });
        Tavro_Client_Init(nullptr, nullptr, nullptr, 0);
    }
    // UnInit runs while the observer, the members it uses and the home folder still exist. The
    // observer captures this, so it is cleared before the members go.
    ~Library() {
        Tavro_Client_UnInit();
        CAppThread::SetDispatchObserverForTests(nullptr);
    }
    // The count runs from construction and is not reset, so callers pass a running total. A total
    // already reached returns at once; otherwise the wait has no time limit.
    void WaitDispatched(long n) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return dispatched >= n; });
    }

    QTemporaryDir dir;
    std::mutex mutex;
    std::condition_variable cv;
    long dispatched = 0;
    LogicMessage last{};
};

// The floor: one hand-off there and back between two threads over a mutex and condition variable.
void BM_ReferenceHandOff(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    // Both counters and stop are guarded by m. sent is one ahead of echoed while a hand-off is
    // under way, and equal to it otherwise.
    long sent = 0, echoed = 0;
    bool stop = false;
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(m);
        while (true) {
            cv.wait(lock, [&] { return stop || sent > echoed; });
            if (stop) return;
            echoed = sent;
            cv.notify_all();
        }
    });
    std::vector<double> us;
    for (auto _ : state) {
        // Taken before the lock, so the cost of acquiring the mutex counts as part of the
        // hand-off.
        auto t0 = Clock::now();
        std::unique_lock<std::mutex> lock(m);
        ++sent;
        cv.notify_all();
        cv.wait(lock, [&] { return echoed == sent; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
        // Set under the mutex, so the peer cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    peer.join();
    g_referenceMedianUs = MedianUs(us);
    state.counters["median_us"] = g_referenceMedianUs;
}
BENCHMARK(BM_ReferenceHandOff)->UseRealTime();

void BM_HostRequestRoundTrip(benchmark::State &state) {
    Library lib;
    std::vector<double> us;
    long n = 0;
    for (auto _ : state) {
        LogicMessage req = MakeLogicMessage(410, LOT_Kind_Request);
        auto t0 = Clock::now();
        CAppThread::PostRequest(req);
        // Waiting for each dispatch before the next post keeps one request in flight, so the
        // samples hold no queueing behind earlier requests.
        lib.WaitDispatched(++n);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ReportMedian(state, us);
}
BENCHMARK(BM_HostRequestRoundTrip)->UseRealTime();

void BM_NotificationFanIn(benchmark::State &state) {
    Library lib;
    const int producers = static_cast<int>(state.range(0));
    constexpr int kEach = 200;
    std::vector<double> us;
    std::mutex usMutex;
    // Replaces the observer that Library installed, so it must advance lib.dispatched itself or
    // WaitDispatched would not return. Each sample is stored before it is counted, so the samples
    // are in place once the total is reached.
    CAppThread::SetDispatchObserverForTests([&](const LogicMessage &m) {
        auto sentNs = static_cast<long long>(m.param[0]);
        auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> lock(usMutex);
        us.push_back((nowNs - sentNs) / 1000.0);
        std::lock_guard<std::mutex> l2(lib.mutex);
        ++lib.dispatched;
        lib.cv.notify_all();
    });
    long total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([] {
                for (int i = 0; i < kEach; ++i) {
                    LogicMessage m = MakeLogicMessage(9, LOT_Kind_Notify);  // a code the dispatcher ignores
                    m.param[0] = static_cast<intptr_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
                    CAppCenter::Instance()->PostMsg(m);
                    // Pauses after messages 0, 16, 32 and so on up to 192, which is 13 times per
                    // producer, so messages arrive in short bursts.
                    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        for (auto &t : threads) t.join();
        // Four producers add 800 per iteration, so the wait targets are 800, 1600, 2400. Joining
        // the producers only shows that everything was posted, not dispatched.
        total += producers * kEach;
        lib.WaitDispatched(total);
    }
    ReportMedian(state, us);
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_NotificationFanIn)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
