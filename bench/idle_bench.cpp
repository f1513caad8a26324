// The CPU an idle library costs, through the C exports against the simulated world: over 10 s after
// Tavro_Client_Init, once alone (no user logged in) and once with the administrator logged in and six
// devices of the default world online (the maker's recorder, camera and network recorder, the ONVIF
// camera, the Hikvision camera and the Dahua recorder), no window open. Reported in milliseconds of
// CPU per second of wall time: per thread name (threads of one name summed), the library's sum
// (threads named "tavro-..." and the player's "player-..."), the sum of every other thread (the
// simulated world's "sim-...", Qt's own, unnamed ones) and the whole process. The benchmark's own
// thread only sleeps and is left out. Thread CPU is read from the kernel's per-thread CPU clocks, by
// thread id, so a thread that starts during the span counts from its start; the process figure also
// holds threads that ended during the span. --tavro_idle_seconds=N changes the span.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "sim/world.h"
#include "thread_cpu.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double g_spanSeconds = 10.0;
constexpr auto kSettle = 3s;  // after the last login: the link check's pass and the first turns end

// ---- per-thread CPU by thread id ----------------------------------------------------------------------

struct TaskCpu {
    std::string name;
    double seconds = 0;
};

std::map<int, TaskCpu> TaskCpuTimes() {
    std::map<int, TaskCpu> tasks;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const int tid = std::atoi(task.path().filename().c_str());
        std::ifstream comm(task.path() / "comm");
        TaskCpu cpu;
        if (tid <= 0 || !std::getline(comm, cpu.name)) continue;
        cpu.seconds = tavro_bench::ThreadCpuSeconds(tid);
        tasks[tid] = cpu;
    }
    return tasks;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool IsLibraryThread(const std::string &name) { return name.rfind("tavro-", 0) == 0 || name.rfind("player-", 0) == 0; }

struct NameCpu {
    double msPerSecond = 0;
    int threads = 0;
};

struct IdleCpu {
    std::map<std::string, NameCpu> byName;
    double library = 0;  // ms/s
    double other = 0;
    double process = 0;
};

// The CPU every thread but the caller's takes while the caller sleeps `seconds`.
IdleCpu MeasureIdle(double seconds) {
    const int self = static_cast<int>(syscall(SYS_gettid));
    const std::map<int, TaskCpu> before = TaskCpuTimes();
    const double process0 = ProcessCpuSeconds();
    const double self0 = tavro_bench::ThreadCpuSeconds(self);
    const auto wall0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
    const double process1 = ProcessCpuSeconds();
    const double self1 = tavro_bench::ThreadCpuSeconds(self);
    const std::map<int, TaskCpu> after = TaskCpuTimes();
    IdleCpu cpu;
    for (const auto &[tid, task] : after) {
        if (tid == self) continue;
        const auto was = before.find(tid);
        const double used = task.seconds - (was != before.end() ? was->second.seconds : 0);
        const double ms = std::max(0.0, used) * 1e3 / wall;
        NameCpu &entry = cpu.byName[task.name];
        entry.msPerSecond += ms;
        ++entry.threads;
        (IsLibraryThread(task.name) ? cpu.library : cpu.other) += ms;
    }
    cpu.process = std::max(0.0, (process1 - process0) - (self1 - self0)) * 1e3 / wall;
    return cpu;
}

void Report(benchmark::State &state, const char *title, const IdleCpu &cpu) {
    std::vector<std::pair<std::string, NameCpu>> rows(cpu.byName.begin(), cpu.byName.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        if (IsLibraryThread(a.first) != IsLibraryThread(b.first)) return IsLibraryThread(a.first);
        return a.second.msPerSecond > b.second.msPerSecond;
    });
    std::printf("\nidle CPU, %s, over %.0f s (ms of CPU per s):\n", title, g_spanSeconds);
    for (const auto &[name, entry] : rows) {
        std::printf("  %-16s %3d thread%s %8.3f  %s\n", name.c_str(), entry.threads, entry.threads == 1 ? " " : "s",
                    entry.msPerSecond, IsLibraryThread(name) ? "library" : "other");
        state.counters[name] = entry.msPerSecond;
    }
    std::printf("  library %.3f, other %.3f, process %.3f\n", cpu.library, cpu.other, cpu.process);
    std::fflush(stdout);
    state.counters["library_ms_per_s"] = cpu.library;
    state.counters["other_ms_per_s"] = cpu.other;
    state.counters["process_ms_per_s"] = cpu.process;
}

// ---- the host ---------------------------------------------------------------------------------------

struct Host {
    std::mutex mutex;
    std::set<int32_t> online;  // devices whose last login result was a success
    std::atomic<int32_t> dataLoaded{0};
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t, int32_t v3, intptr_t, intptr_t, int32_t,
                           void *) {
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        if (v3 == 1)
            g_host.online.insert(v1);
        else
            g_host.online.erase(v1);
    } else if (category == EVENT_WINDOW && code == EVT_WND_USER_DATA_LOADED) {
        g_host.dataLoaded.store(1);
    }
    return 0;
}

template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = 30000ms) {
    const auto until = SteadyClock::now() + timeout;
    while (!done()) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Device {
    const char *address;
    int32_t port;
    const char *password;
    int32_t vendor;
    const char *name;
};
// Six devices of the default world, of every vendor family.
constexpr Device kDevices[] = {
    {"127.0.0.10", 34567, "admin123", VendorType_Maker, "recorder"},
    {"127.0.0.11", 34567, "admin123", VendorType_Maker, "gate-camera"},
    {"127.0.0.13", 34567, "nvr12345", VendorType_Maker8, "network-recorder"},
    {"127.0.0.20", 80, "onvif123", VendorType_Onvif, "onvif-camera"},
    {"127.0.0.30", 8000, "hik12345", VendorType_Hikvision, "hikvision-camera"},
    {"127.0.0.40", 37777, "dahua123", VendorType_Dahua, "dahua-recorder"},
};

class IdleRun {
public:
    bool Start() {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        {
            std::ofstream config((m_home.path() + QStringLiteral("/config.ini")).toStdString());
            config << "[Local]\nDefaultAdminPassword=bench1\n";
        }
        tavro_sim::World::Instance().Reset();
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            g_host.online.clear();
        }
        g_host.dataLoaded.store(0);
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return false;
        m_started = true;
        return true;
    }

    // The administrator logged in and the six devices added and online.
    bool LogInWithDevices() {
        if (Tavro_Client_UserLogin("admin", "bench1", UserLogin_Local, nullptr) != 1) return false;
        if (!WaitFor([] { return g_host.dataLoaded.load() != 0; })) return false;
        std::vector<int32_t> ids;
        for (const Device &d : kDevices) {
            const int32_t id =
                Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.name, 0, 0, 0, 1);
            if (id <= 0) return false;
            ids.push_back(id);
        }
        return WaitFor([&] {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            return std::all_of(ids.begin(), ids.end(), [](int32_t id) { return g_host.online.count(id) != 0; });
        });
    }

    ~IdleRun() {
        if (m_started) Tavro_Client_UnInit();
    }

private:
    QTemporaryDir m_home;
    bool m_started = false;
};

// ---- benchmarks -------------------------------------------------------------------------------------

void BM_IdleAlone(benchmark::State &state) {
    IdleRun run;
    if (!run.Start()) {
        state.SkipWithError("the library did not start");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    IdleCpu cpu;
    for (auto _ : state) cpu = MeasureIdle(g_spanSeconds);
    Report(state, "alone after Init", cpu);
}
BENCHMARK(BM_IdleAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleSixDevicesOnline(benchmark::State &state) {
    IdleRun run;
    if (!run.Start() || !run.LogInWithDevices()) {
        state.SkipWithError("the devices did not come online");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    IdleCpu cpu;
    for (auto _ : state) cpu = MeasureIdle(g_spanSeconds);
    Report(state, "logged in, six devices online", cpu);
}
BENCHMARK(BM_IdleSixDevicesOnline)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Takes our own flag out of argv before the benchmark library reads the rest.
void ParseOptions(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--tavro_idle_seconds=", 21) == 0) {
            g_spanSeconds = std::max(0.1, std::atof(argv[i] + 21));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    ParseOptions(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
