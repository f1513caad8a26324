// Live video through the C exports against the simulated world:
//  - open-to-first-frame latency: from the Tavro_Client_StartPreview call to the first frame the
//    window's draw callback reports (to the first decoded picture when there is no X display);
//  - how many windows show live video at once: N windows opened on N simulated cameras, until the
//    pictures drawn per window and second fall below the cameras' rate; reported as max_windows;
//  - CPU per frame: the whole process (stand-in decoding and drawing included) and the threads the
//    library owns, from the kernel's per-thread accounts. The stand-in players decode on the
//    channels' threads, so that share includes the decoding; the library's own work per frame on
//    the stream path is what the frame-path benchmark measures.
// Set TAVRO_LIVE_BENCH_MAX_WINDOWS to climb further than the default 16 windows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "player_engine.h"
#include "sim/world.h"

// clang-format off
// Xlib after Qt: its macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCameraFps = 25;
constexpr int kFirstCameraAddress = 100;  // 127.0.0.100 and up
constexpr int kDefaultMaxWindows = 16;
constexpr auto kRateWindow = 500ms;     // frames are counted over this span
constexpr double kRateTolerance = 0.9;  // a window keeps up when it draws 90 % of the camera rate

// ---- host side ------------------------------------------------------------------------------------

struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int32_t, int> openResults;  // window -> results seen
    int logins = 0;
    std::atomic<int64_t> firstDrawNs{0};
    std::atomic<int32_t> watchedPort{-1};
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t, int32_t, int32_t v3, intptr_t, intptr_t, int32_t,
                           void *) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) ++g_host.logins;
    if (category == EVENT_WINDOW && code == EVT_WND_LIVE_SHOWN) ++g_host.openResults[v3];
    g_host.cv.notify_all();
    return 0;
}

void TAVRO_CALL OnDrawn(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {
    if (port != g_host.watchedPort.load()) return;
    int64_t expected = 0;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
    g_host.firstDrawNs.compare_exchange_strong(expected, now);
}

template <class Pred>
bool WaitHost(Pred pred, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(g_host.mutex);
    return g_host.cv.wait_for(lock, timeout, pred);
}

// ---- the run's world ------------------------------------------------------------------------------

class LiveRun {
public:
    bool Start(int cameras) {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        tavro_sim::World::Instance().Reset();
        for (int i = 0; i < cameras; ++i) {
            tavro_sim::DeviceProfile profile;
            profile.id = "bench-" + std::to_string(i);
            profile.vendor = tavro_sim::kVendorMaker;
            profile.address = "127.0.0." + std::to_string(kFirstCameraAddress + i);
            profile.password = "bench123";
            profile.name = profile.id;
            profile.serial = "BENCH" + std::to_string(1000000 + i);
            profile.mac = "00:12:34:be:00:" + std::to_string(10 + i);
            profile.video.fps = kCameraFps;
            if (!tavro_sim::World::Instance().AddDevice(profile)) return false;
        }
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return false;
        m_started = true;
        UserInfo user;
        std::memset(&user, 0, sizeof user);
        std::strcpy(user.Name, "admin");
        user.AccountType = Account_Local;
        if (!CDataCenter::Instance()->SetLoginUserInfo(user)) return false;
        Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&OnDrawn), nullptr);
        m_display = XOpenDisplay(nullptr);
        for (int i = 0; i < cameras; ++i) {
            DeviceInfo d;
            std::memset(&d, 0, sizeof d);
            std::snprintf(d.Name, sizeof d.Name, "bench-%d", i);
            std::snprintf(d.Address, sizeof d.Address, "127.0.0.%d", kFirstCameraAddress + i);
            std::strcpy(d.UserName, "admin");
            std::strcpy(d.Password, "bench123");
            d.Port = TAVRO_DEFAULT_DEVICE_PORT;
            d.Vendor = VendorType_Maker;
            d.LoginType = LoginType_Address;
            if (CDeviceInfoManager::Instance()->AddDevice(&d, true) != 1) return false;
            m_devices.push_back(d.ID);
            const uintptr_t handle = MakeWindow(i);
            Tavro_Client_CreatePlayWindow(i, handle, 0);
        }
        return true;
    }
    ~LiveRun() {
        if (m_started) Tavro_Client_UnInit();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }

    bool HasDisplay() const { return m_display != nullptr; }
    int32_t Device(int i) const { return m_devices[static_cast<size_t>(i)]; }

    // Opens window i on camera i and waits for its open result (logging the camera in first).
    bool Open(int i) {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            before = g_host.openResults[i];
        }
        int logins = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            logins = g_host.logins;
        }
        Tavro_Client_StartPreview(Device(i), i, 0, StreamType_Main, 0);
        if (!WaitHost([&] { return g_host.openResults[i] > before || g_host.logins > logins; })) return false;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            if (g_host.openResults[i] > before) return true;
        }
        // The first open of an offline camera logs it in; the host opens again after the login.
        Tavro_Client_StartPreview(Device(i), i, 0, StreamType_Main, 0);
        return WaitHost([&] { return g_host.openResults[i] > before; });
    }

private:
    uintptr_t MakeWindow(int i) {
        if (m_display == nullptr) return 0;
        const int screen = DefaultScreen(m_display);
        const Window w = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), (i % 8) * 160, (i / 8) * 130,
                                             352, 288, 0, BlackPixel(m_display, screen), BlackPixel(m_display, screen));
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return static_cast<uintptr_t>(w);
    }

    QTemporaryDir m_home;
    bool m_started = false;
    Display *m_display = nullptr;
    std::vector<int32_t> m_devices;
};

// Frames of a port that reached the screen, or were decoded when nothing is drawn without a display.
uint64_t Frames(int32_t port, bool drawn) {
    const auto counters = tavro_player::CPlayerEngine::Instance().GetCounters(port);
    return drawn ? counters.drawnFrames : counters.decodedFrames;
}

// CPU seconds of the whole process, and of the library's own threads (its QThreads; the stand-in
// SDKs' and players' threads carry the program's name). The frame path that runs on the SDK's
// stream thread (session to player input) is measured by the frame-path benchmark instead.
struct CpuTimes {
    double process = 0;
    double library = 0;
};
CpuTimes ReadCpu() {
    CpuTimes t;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    t.process = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    QFile selfComm(QStringLiteral("/proc/self/comm"));
    selfComm.open(QIODevice::ReadOnly);
    const QByteArray programName = selfComm.readAll().trimmed();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open) continue;
        const QByteArray name = line.mid(open + 1, close - open - 1);
        // The library's QThread subclasses run under "QThread" or their class name; Qt's own
        // threads (QXcbEventQueue, QDBusConnection, ...) and Mesa's are not the library's.
        const bool library = name == "QThread" || name.startsWith("C");
        if (!library || name == programName) continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 13) continue;
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        t.library += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return t;
}

int MaxWindows() {
    const char *text = std::getenv("TAVRO_LIVE_BENCH_MAX_WINDOWS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : kDefaultMaxWindows;
}

// ---- benchmarks -----------------------------------------------------------------------------------

void BM_OpenToFirstFrame(benchmark::State &state) {
    LiveRun run;
    if (!run.Start(1) || !run.Open(0)) {
        state.SkipWithError("the camera did not open");
        return;
    }
    const bool drawn = run.HasDisplay();
    for (auto _ : state) {
        Tavro_Client_StopPreviewByWnd(0);
        std::this_thread::sleep_for(50ms);
        g_host.firstDrawNs.store(0);
        g_host.watchedPort.store(0);
        const uint64_t decodedBefore = Frames(0, false);
        const auto start = SteadyClock::now();
        const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        Tavro_Client_StartPreview(run.Device(0), 0, 0, StreamType_Main, 0);
        double seconds = -1;
        while (SteadyClock::now() - start < 5s) {
            if (drawn && g_host.firstDrawNs.load() != 0) {
                seconds = static_cast<double>(g_host.firstDrawNs.load() - startNs) / 1e9;
                break;
            }
            if (!drawn && Frames(0, false) > decodedBefore) {
                seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        if (seconds < 0) {
            state.SkipWithError("no first frame within 5 s");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetLabel(drawn ? "to the first drawn frame" : "no display: to the first decoded frame");
}
BENCHMARK(BM_OpenToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WindowsShowingLiveVideo(benchmark::State &state) {
    const int most = MaxWindows();
    for (auto _ : state) {
        LiveRun run;
        if (!run.Start(most)) {
            state.SkipWithError("the world did not start");
            return;
        }
        const bool drawn = run.HasDisplay();
        int opened = 0;
        int keptUp = 0;
        double processCpuPerFrame = 0;
        double libraryCpuPerFrame = 0;
        double worstRate = 0;
        for (int n = 1; n <= most; n *= 2) {
            while (opened < n) {
                if (!run.Open(opened)) break;
                ++opened;
            }
            if (opened < n) break;
            std::this_thread::sleep_for(300ms);  // the new windows reach their rate
            std::vector<uint64_t> before(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) before[static_cast<size_t>(i)] = Frames(i, drawn);
            const CpuTimes cpu0 = ReadCpu();
            const auto t0 = SteadyClock::now();
            std::this_thread::sleep_for(kRateWindow);
            const double span = std::chrono::duration<double>(SteadyClock::now() - t0).count();
            const CpuTimes cpu1 = ReadCpu();
            uint64_t total = 0;
            double slowest = 1e9;
            for (int i = 0; i < n; ++i) {
                const uint64_t frames = Frames(i, drawn) - before[static_cast<size_t>(i)];
                total += frames;
                slowest = std::min(slowest, static_cast<double>(frames) / span);
            }
            if (total > 0) {
                processCpuPerFrame = (cpu1.process - cpu0.process) / static_cast<double>(total);
                libraryCpuPerFrame = (cpu1.library - cpu0.library) / static_cast<double>(total);
            }
            worstRate = slowest;
            if (slowest < kCameraFps * kRateTolerance) break;
            keptUp = n;
        }
        state.counters["max_windows"] = keptUp;
        state.counters["slowest_window_fps"] = worstRate;
        state.counters["process_cpu_us_per_frame"] = processCpuPerFrame * 1e6;
        state.counters["library_threads_cpu_us_per_frame"] = libraryCpuPerFrame * 1e6;
        state.SetLabel(drawn ? "frames drawn into X11 windows" : "no display: frames decoded");
    }
}
BENCHMARK(BM_WindowsShowingLiveVideo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
