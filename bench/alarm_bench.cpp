// Alarm latency: from a simulated device raising an alarm on an SDK-side thread to the host's event
// callback receiving (8, type), under a burst from several devices at once, each device on a thread
// of its own. Alarms of one device keep their order, so each event is matched with the oldest
// alarm of its device still on its way. Reports the median and the 99th percentile.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "sim/world.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WorldDevice {
    const char *simId;
    const char *address;
    const char *password;
};
constexpr WorldDevice kDevices[] = {{"recorder", "127.0.0.10", "admin123"},
                                    {"gate-camera", "127.0.0.11", "admin123"},
                                    {"network-recorder", "127.0.0.13", "nvr12345"}};
constexpr int kDeviceCount = static_cast<int>(sizeof kDevices / sizeof kDevices[0]);
constexpr char kAdminPassword[] = "bench1";

struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int32_t, int32_t> loginResults;                  // library device id -> last login result
    std::map<int32_t, std::deque<Clock::time_point>> raised;  // library device id -> alarms on their way
    std::vector<double> us;
    long received = 0;
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t, int32_t v3, intptr_t, intptr_t, int32_t,
                           void *) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(g_host.mutex);
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) g_host.loginResults[v1] = v3;
    if (category == EVENT_ALARM) {
        std::deque<Clock::time_point> &q = g_host.raised[v1];
        if (!q.empty()) {
            g_host.us.push_back(std::chrono::duration<double, std::micro>(now - q.front()).count());
            q.pop_front();
        }
        ++g_host.received;
    }
    g_host.cv.notify_all();
    return 0;
}

// The library started in a fresh home with the administrator logged in and the devices online.
struct Library {
    Library() {
        setenv("TAVRO_HOME", dir.path().toLocal8Bit().constData(), 1);
        std::ofstream(dir.path().toStdString() + "/config.ini")
            << "[Local]\nDefaultAdminPassword=" << kAdminPassword << "\n";
        tavro_sim::World::Instance().Reset();
        ok = Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) == 0 &&
             Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr) == 1;
        for (int i = 0; ok && i < kDeviceCount; ++i) {
            ids[i] = Tavro_Client_AddDeviceByIP(kDevices[i].address, 34567, "admin", kDevices[i].password,
                                                VendorType_Maker, kDevices[i].simId, 0, 0, 0, 1);
            ok = ids[i] > 0;
        }
        std::unique_lock<std::mutex> lock(g_host.mutex);
        ok = ok && g_host.cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (int i = 0; i < kDeviceCount; ++i)
                if (g_host.loginResults[ids[i]] != 1) return false;
            return true;
        });
    }
    ~Library() { Tavro_Client_UnInit(); }

    QTemporaryDir dir;
    bool ok = false;
    int32_t ids[kDeviceCount] = {};
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void BM_AlarmBurstLatency(benchmark::State &state) {
    Library lib;
    if (!lib.ok) {
        state.SkipWithError("the devices did not log in");
        return;
    }
    const int each = static_cast<int>(state.range(0));
    tavro_sim::World &world = tavro_sim::World::Instance();
    long expected = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int d = 0; d < kDeviceCount; ++d) {
            threads.emplace_back([&, d] {
                for (int i = 0; i < each; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(g_host.mutex);
                        g_host.raised[lib.ids[d]].push_back(Clock::now());
                    }
                    world.RaiseAlarm(kDevices[d].simId, 0, 1, {}, 1);
                }
            });
        }
        for (std::thread &t : threads) t.join();
        expected += static_cast<long>(each) * kDeviceCount;
        std::unique_lock<std::mutex> lock(g_host.mutex);
        if (!g_host.cv.wait_for(lock, std::chrono::seconds(30), [&] { return g_host.received >= expected; })) {
            state.SkipWithError("alarms were lost");
            return;
        }
    }
    std::lock_guard<std::mutex> lock(g_host.mutex);
    state.counters["median_us"] = Percentile(g_host.us, 0.5);
    state.counters["p99_us"] = Percentile(g_host.us, 0.99);
    state.SetItemsProcessed(expected);
    g_host.us.clear();
    g_host.raised.clear();
    g_host.received = 0;
}
BENCHMARK(BM_AlarmBurstLatency)->Arg(50)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
