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
//
// The long mode (--tavro_long, or TAVRO_LIVE_BENCH_LONG=1) climbs to all 256 live windows (0-255),
// each on a camera of its own, then adds the 128 windows shown over the cameras' second and third
// logins (320-383 and 384-447), once with 176x144 pictures and once with 352x288 ones, all at 25
// frames/s, and prints one line per step:
//  - the frames per window and second: the slowest window and the median, from the host's draw
//    callback (windows 320-447 get no host callback: the player's count of drawn frames);
//  - CPU per drawn frame from the kernel's per-thread accounts: the whole process; the player
//    threads (decoding, scaling, drawing and the library's callbacks on them); the library's own
//    share apart from the stand-ins' decoding and drawing: the library's threads, the library's
//    callbacks on the player threads (timed by the player) and the stream threads (the simulated
//    devices' framing and the library's stream path into the player);
//  - open latency (StartPreview to the open event (3, 0), and to the first drawn frame), and close
//    latency (StopPreviewByWnd to the event (3, 1); for windows 320-447, which raise no events, to
//    the player's stream being closed), for a few windows closed and opened again at that load;
// and, at the end, the time Tavro_Client_UnInit takes with every window open. --tavro_window=WxH
// sets the host windows' size (352x288 by default); the windows overlap, 160 by 130 pixels apart,
// eight to a row, most of them beyond the screen's bottom edge, unless --tavro_tile lays them side
// by side over the screen (starting over at the top left when it is full), so that the X server
// draws every picture of the windows the screen can hold. --tavro_hold=N keeps every window open
// for N seconds after the last step (to profile the process at full load).
// The long mode's wall (BM_LongWall) is the host's worst case: one host connection, which reads no
// events, makes 176x144 windows in 16 columns 120 x 64 pixels apart (overlapping, the last column
// past the edge of a 1920x1200 screen; windows past the 256th start over at the top left) and shows
// 176x144 pictures at 25 frames/s in each. Each step (16, 64, 128, 192, 256, 320 and 384 windows, or
// --tavro_wall_steps=A,B,...) runs --tavro_wall_runs=N times (3 by default), each from Init to
// UnInit, and prints per run and for the worst run: the slowest window's and the mean frames per
// second over 10 s after 6 s of warm-up, the close of one window (StopPreviewByWnd to its close
// event) and UnInit, in ms. Run it on a screen of that size:
//   xvfb-run -a -s "-screen 0 1920x1200x24" tavro_bench_live --tavro_long --benchmark_filter=BM_LongWall
// The brief run
// (--benchmark_min_time=0.05, as scripts/test runs it) leaves the long mode out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "thread_cpu.h"

// clang-format off
// Xlib after Qt: its macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCameraFps = 25;
constexpr int kDefaultMaxWindows = 16;
constexpr auto kRateWindow = 500ms;     // frames are counted over this span
constexpr double kRateTolerance = 0.9;  // a window keeps up when it draws 90 % of the camera rate
constexpr int kHostDrawPorts = 256;     // the host's draw callback serves live ports 0-255
constexpr int kDrawGroups = 4;          // registered in groups of 64 ports
constexpr int32_t kSecondLoginWindow = 320;
constexpr int32_t kThirdLoginWindow = 384;
constexpr int kExtraLoginWindows = 64;  // per extra login

struct Size {
    int width;
    int height;
};

// The host's wall of the long mode: windows of 176x144 in 16 columns, 120 x 64 pixels apart, so that
// they overlap and the last column reaches past the edge of a 1920x1200 screen.
constexpr Size kWallWindow{176, 144};
constexpr int kWallColumns = 16;
constexpr int kWallRows = 16;
constexpr int kWallStepX = 120;
constexpr int kWallStepY = 64;

// ---- options --------------------------------------------------------------------------------------

struct Options {
    bool longMode = false;
    Size window{352, 288};
    bool tile = false;
    int holdSeconds = 0;
    int wallRuns = 3;
    std::vector<std::string> wallSteps;  // window counts; empty: the default climb
};
Options g_options;

bool ParseSize(const char *text, Size *size) {
    int w = 0, h = 0;
    if (std::sscanf(text, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 4096 || h > 4096) return false;
    *size = Size{w, h};
    return true;
}

// Takes our own flags out of argv before the benchmark library reads the rest.
bool ParseOptions(int *argc, char **argv) {
    const char *env = std::getenv("TAVRO_LIVE_BENCH_LONG");
    g_options.longMode = env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--tavro_long") == 0) {
            g_options.longMode = true;
        } else if (std::strcmp(arg, "--tavro_tile") == 0) {
            g_options.tile = true;
        } else if (std::strncmp(arg, "--tavro_hold=", 13) == 0) {
            g_options.holdSeconds = std::max(0, std::atoi(arg + 13));
        } else if (std::strncmp(arg, "--tavro_wall_runs=", 18) == 0) {
            g_options.wallRuns = std::max(1, std::atoi(arg + 18));
        } else if (std::strncmp(arg, "--tavro_wall_steps=", 19) == 0) {
            std::string list = arg + 19;
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                g_options.wallSteps.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (std::strncmp(arg, "--tavro_window=", 15) == 0) {
            if (!ParseSize(arg + 15, &g_options.window)) {
                std::fprintf(stderr, "--tavro_window wants WIDTHxHEIGHT, not %s\n", arg + 15);
                return false;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
}

// ---- host side ------------------------------------------------------------------------------------

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<int32_t, int> openResults;  // window -> open results seen (3, 0)
    std::map<int32_t, int> closes;       // window -> closes seen (3, 1)
    int logins = 0;
    std::atomic<int64_t> firstDrawNs{0};
    std::atomic<int32_t> watchedPort{-1};
    std::array<std::atomic<uint64_t>, kHostDrawPorts> draws{};       // per port, from the draw callback
    std::array<std::atomic<int64_t>, kHostDrawPorts> firstDrawAt{};  // armed with -1, set by the next draw
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t, int32_t, int32_t v3, intptr_t, intptr_t, int32_t,
                           void *) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) ++g_host.logins;
    if (category == EVENT_WINDOW && code == EVT_WND_LIVE_SHOWN) ++g_host.openResults[v3];
    if (category == EVENT_WINDOW && code == EVT_WND_CLOSED) ++g_host.closes[v3];
    g_host.cv.notify_all();
    return 0;
}

void TAVRO_CALL OnDrawn(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {
    if (port < 0 || port >= kHostDrawPorts) return;
    const auto index = static_cast<size_t>(port);
    g_host.draws[index].fetch_add(1, std::memory_order_relaxed);
    int64_t armed = -1;
    if (g_host.firstDrawAt[index].load(std::memory_order_relaxed) == -1) {
        g_host.firstDrawAt[index].compare_exchange_strong(armed, NowNs());
    }
    if (port != g_host.watchedPort.load()) return;
    int64_t expected = 0;
    g_host.firstDrawNs.compare_exchange_strong(expected, NowNs());
}

template <class Pred>
bool WaitHost(Pred pred, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock<std::mutex> lock(g_host.mutex);
    return g_host.cv.wait_for(lock, timeout, pred);
}

int HostCount(const std::map<int32_t, int> &map, int32_t key) {
    const auto it = map.find(key);
    return it != map.end() ? it->second : 0;
}

// Frames of a port that reached the screen, or were decoded when nothing is drawn without a display.
uint64_t Frames(int32_t port, bool drawn) {
    const auto counters = tavro_player::CPlayerEngine::Instance().GetCounters(port);
    return drawn ? counters.drawnFrames : counters.decodedFrames;
}

// Frames drawn into a window as the host sees them: its draw callback for ports 0-255, the
// player's count for the ports that have no host callback.
uint64_t DrawnFrames(int32_t port) {
    if (port < kHostDrawPorts) return g_host.draws[static_cast<size_t>(port)].load(std::memory_order_relaxed);
    return tavro_player::CPlayerEngine::Instance().GetCounters(port).drawnFrames;
}

// ---- the run's world ------------------------------------------------------------------------------

// The camera's address: 127.1.x.y, one per camera.
std::string CameraAddress(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

class LiveRun {
public:
    // Lays the host windows out as the wall (see kWallColumns) instead of the options' layout.
    void UseWall() { m_wall = true; }
    bool Start(int cameras, Size picture = Size{352, 288}) {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        tavro_sim::World::Instance().Reset();
        for (int i = 0; i < cameras; ++i) {
            tavro_sim::VideoProfile video;
            video.fps = kCameraFps;
            video.width = picture.width;
            video.height = picture.height;
            if (!tavro_sim::World::Instance().AddDevice(
                    tavro_sim::NumberedMakerCamera("bench", i, CameraAddress(i), "bench123", "00:12:34:be", video)))
                return false;
        }
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return false;
        m_started = true;
        UserInfo user;
        std::memset(&user, 0, sizeof user);
        std::strcpy(user.Name, "admin");
        user.AccountType = Account_Local;
        if (!CDataCenter::Instance()->SetLoginUserInfo(user)) return false;
        for (int group = 0; group < kDrawGroups; ++group) {
            Tavro_Client_RegisterAllCallback(0, group, reinterpret_cast<void *>(&OnDrawn), nullptr);
        }
        m_display = XOpenDisplay(nullptr);
        for (int i = 0; i < cameras; ++i) {
            DeviceInfo d;
            std::memset(&d, 0, sizeof d);
            std::snprintf(d.Name, sizeof d.Name, "bench-%d", i);
            std::snprintf(d.Address, sizeof d.Address, "%s", CameraAddress(i).c_str());
            std::strcpy(d.UserName, "admin");
            std::strcpy(d.Password, "bench123");
            d.Port = TAVRO_DEFAULT_DEVICE_PORT;
            d.Vendor = VendorType_Maker;
            d.LoginType = LoginType_Address;
            if (CDeviceInfoManager::Instance()->AddDevice(&d, true) != 1) return false;
            m_devices.push_back(d.ID);
        }
        return true;
    }
    ~LiveRun() {
        if (m_started) Tavro_Client_UnInit();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }

    // Ends the library now; the time it took.
    double UnInit() {
        const auto t0 = SteadyClock::now();
        if (m_started) Tavro_Client_UnInit();
        m_started = false;
        return std::chrono::duration<double>(SteadyClock::now() - t0).count();
    }

    bool HasDisplay() const { return m_display != nullptr; }
    int32_t Device(int i) const { return m_devices[static_cast<size_t>(i)]; }

    // A host window for the window number, made and bound on first use.
    void Bind(int32_t number) {
        if (m_bound.count(number) != 0) return;
        m_bound[number] = MakeWindow(static_cast<int>(m_bound.size()));
        Tavro_Client_CreatePlayWindow(number, m_bound[number], 0);
    }

    // Logs every camera in at once; true when every login answered.
    bool LoginAll() {
        std::vector<int32_t> ids(m_devices);
        ids.push_back(0);
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            before = g_host.logins;
        }
        Tavro_Client_DeviceLoginOrLogout(ids.data(), 1);
        const auto want = before + static_cast<int>(m_devices.size());
        return WaitHost([&] { return g_host.logins >= want; }, 120000ms);
    }

    // Opens window i on camera i and waits for its open result (logging the camera in first).
    bool Open(int i) {
        Bind(i);
        int before = 0;
        int logins = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            before = g_host.openResults[i];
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
        int x = (i % 8) * 160;
        int y = (i / 8) * 130;
        Size size = g_options.window;
        if (m_wall) {
            // The host's wall: a grid of overlapping windows whose last column reaches past a 1920
            // pixel wide screen; windows beyond the grid's 256 places start over at its top left.
            const int place = i % (kWallColumns * kWallRows);
            x = (place % kWallColumns) * kWallStepX;
            y = (place / kWallColumns) * kWallStepY;
            size = kWallWindow;
        } else if (g_options.tile) {
            const int columns = std::max(1, DisplayWidth(m_display, screen) / g_options.window.width);
            const int rows = std::max(1, DisplayHeight(m_display, screen) / g_options.window.height);
            x = (i % columns) * g_options.window.width;
            y = (i / columns % rows) * g_options.window.height;
        }
        const Window w = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), x, y,
                                             static_cast<unsigned>(size.width), static_cast<unsigned>(size.height), 0,
                                             BlackPixel(m_display, screen), BlackPixel(m_display, screen));
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return static_cast<uintptr_t>(w);
    }

    QTemporaryDir m_home;
    bool m_wall = false;
    bool m_started = false;
    Display *m_display = nullptr;
    std::vector<int32_t> m_devices;
    std::map<int32_t, uintptr_t> m_bound;
};

// CPU seconds of the whole process, and of its threads by owner (tavro_bench::OwnerOf): the
// library's own threads ("tavro-"), the player engine's ("player-") and the simulated world's
// ("sim-": the devices' stream threads, which carry the library's stream path into the players, and
// the other threads of the stand-in SDKs). The framework's and Mesa's threads, and the benchmark's
// own, are in the process figure only.
struct CpuTimes {
    double process = 0;
    double library = 0;
    double player = 0;
    double stream = 0;
    // Every thread of the library: its own and the player engine's.
    double LibraryTotal() const { return library + player; }
};
CpuTimes ReadCpu() {
    CpuTimes t;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    t.process = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const tavro_bench::CpuByOwner threads = tavro_bench::ThreadCpuByOwner();
    t.library = threads.library;
    t.player = threads.player;
    t.stream = threads.simulated;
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
                libraryCpuPerFrame = (cpu1.LibraryTotal() - cpu0.LibraryTotal()) / static_cast<double>(total);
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

// ---- the long mode --------------------------------------------------------------------------------

constexpr auto kSettle = 1500ms;  // new windows reach their rate
constexpr auto kSpan = 2000ms;    // frames and CPU are counted over this span
constexpr int kSampledReopens = 4;

// A live window of the long run: its number and the camera (device index) and channel it shows.
struct Slot {
    int32_t window;
    int camera;
};

// The windows in the order the run opens them: 0-255 on cameras 0-255, then 320-383 over the
// second logins of cameras 0-63 and 384-447 over the third logins of cameras 0-63.
std::vector<Slot> LongSlots(int cameras) {
    std::vector<Slot> plan;
    for (int i = 0; i < cameras; ++i) plan.push_back(Slot{i, i});
    for (int i = 0; i < kExtraLoginWindows && i < cameras; ++i) plan.push_back(Slot{kSecondLoginWindow + i, i});
    for (int i = 0; i < kExtraLoginWindows && i < cameras; ++i) plan.push_back(Slot{kThirdLoginWindow + i, i});
    return plan;
}

struct Latencies {
    std::vector<double> openEvent;  // seconds; windows 0-255 only
    std::vector<double> firstDraw;
    std::vector<double> close;
    std::string failed;  // the windows whose open or close did not end in time
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

bool PlayerOpen(int32_t port) {
    int open = 0;
    for (const auto &r : tavro_player::CPlayerEngine::Instance().GetCallLog(port)) {
        if (!r.ok) continue;
        if (r.call == tavro_player::Call::OpenStream) ++open;
        if (r.call == tavro_player::Call::CloseStream) --open;
    }
    return open > 0;
}

// Opens the slot's window, which is closed, and waits for its open event (windows below 320) and its
// first drawn frame.
bool OpenTimed(LiveRun &run, const Slot &slot, Latencies *lat) {
    run.Bind(slot.window);
    const bool hostDraw = slot.window < kHostDrawPorts;
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        before = HostCount(g_host.openResults, slot.window);
    }
    if (hostDraw) g_host.firstDrawAt[static_cast<size_t>(slot.window)].store(-1);
    const int64_t t0 = NowNs();
    Tavro_Client_StartPreview(run.Device(slot.camera), slot.window, 0, StreamType_Main, 0);
    if (slot.window < kSecondLoginWindow) {
        if (!WaitHost([&] { return HostCount(g_host.openResults, slot.window) > before; })) return false;
        lat->openEvent.push_back(static_cast<double>(NowNs() - t0) / 1e9);
    }
    const auto until = SteadyClock::now() + 10s;
    while (SteadyClock::now() < until) {
        if (hostDraw) {
            const int64_t at = g_host.firstDrawAt[static_cast<size_t>(slot.window)].load();
            if (at > 0) {
                lat->firstDraw.push_back(static_cast<double>(at - t0) / 1e9);
                return true;
            }
        } else if (PlayerOpen(slot.window) && DrawnFrames(slot.window) > 0) {
            // The player's counts start afresh when its stream opens; the window was closed before.
            lat->firstDraw.push_back(static_cast<double>(NowNs() - t0) / 1e9);
            return true;
        }
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// Closes the slot's window and waits for its close event (windows below 320) or its player's close.
bool CloseTimed(const Slot &slot, Latencies *lat) {
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        before = HostCount(g_host.closes, slot.window);
    }
    const int64_t t0 = NowNs();
    Tavro_Client_StopPreviewByWnd(slot.window);
    if (slot.window < kSecondLoginWindow) {
        if (!WaitHost([&] { return HostCount(g_host.closes, slot.window) > before; })) return false;
    } else {
        const auto until = SteadyClock::now() + 10s;
        while (PlayerOpen(slot.window)) {
            if (SteadyClock::now() > until) return false;
            std::this_thread::sleep_for(200us);
        }
    }
    lat->close.push_back(static_cast<double>(NowNs() - t0) / 1e9);
    return true;
}

struct StepFigures {
    double slowestFps = 0;
    double medianFps = 0;
    double processUs = 0;
    double playerUs = 0;
    double decodeUs = 0;
    double drawUs = 0;
    double libraryThreadsUs = 0;
    double callbacksUs = 0;
    double streamUs = 0;
};

// Frames per window and CPU per drawn frame over kSpan with the given windows open.
StepFigures MeasureStep(const std::vector<Slot> &open) {
    auto &engine = tavro_player::CPlayerEngine::Instance();
    std::vector<uint64_t> before(open.size());
    tavro_player::PortCounters sum0;
    auto addCounters = [&](tavro_player::PortCounters *sum) {
        for (const Slot &s : open) {
            const auto c = engine.GetCounters(s.window);
            sum->decodeCpuNs += c.decodeCpuNs;
            sum->drawCpuNs += c.drawCpuNs;
            sum->callbackCpuNs += c.callbackCpuNs;
        }
    };
    for (size_t i = 0; i < open.size(); ++i) before[i] = DrawnFrames(open[i].window);
    addCounters(&sum0);
    const CpuTimes cpu0 = ReadCpu();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(kSpan);
    const double span = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const CpuTimes cpu1 = ReadCpu();
    tavro_player::PortCounters sum1;
    addCounters(&sum1);
    std::vector<double> rates;
    uint64_t total = 0;
    for (size_t i = 0; i < open.size(); ++i) {
        const uint64_t frames = DrawnFrames(open[i].window) - before[i];
        total += frames;
        rates.push_back(static_cast<double>(frames) / span);
    }
    StepFigures f;
    f.slowestFps = rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
    f.medianFps = Percentile(rates, 0.5);
    if (total > 0) {
        const double perFrame = 1e6 / static_cast<double>(total);
        f.processUs = (cpu1.process - cpu0.process) * perFrame;
        f.playerUs = (cpu1.player - cpu0.player) * perFrame;
        f.libraryThreadsUs = (cpu1.library - cpu0.library) * perFrame;
        f.streamUs = (cpu1.stream - cpu0.stream) * perFrame;
        f.decodeUs = static_cast<double>(sum1.decodeCpuNs - sum0.decodeCpuNs) / 1e3 / static_cast<double>(total);
        f.drawUs = static_cast<double>(sum1.drawCpuNs - sum0.drawCpuNs) / 1e3 / static_cast<double>(total);
        f.callbacksUs = static_cast<double>(sum1.callbackCpuNs - sum0.callbackCpuNs) / 1e3 / static_cast<double>(total);
    }
    return f;
}

void BM_LongClimb(benchmark::State &state) {
    const Size picture{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    const std::vector<int> steps = {16, 32, 64, 128, 192, 256, 256 + kExtraLoginWindows, 256 + 2 * kExtraLoginWindows};
    for (auto _ : state) {
        LiveRun run;
        if (!run.Start(kHostDrawPorts, picture)) {
            state.SkipWithError("the world did not start");
            return;
        }
        if (!run.HasDisplay()) {
            state.SkipWithError("the long mode needs an X display (run under xvfb-run)");
            return;
        }
        if (!run.LoginAll()) {
            state.SkipWithError("not every camera logged in");
            return;
        }
        const std::vector<Slot> plan = LongSlots(kHostDrawPorts);
        std::printf(
            "\n%dx%d pictures at %d fps, %dx%d host windows; CPU in us per drawn frame; latencies in ms (median/max)\n",
            picture.width, picture.height, kCameraFps, g_options.window.width, g_options.window.height);
        std::printf("%8s %8s %8s | %8s %8s %8s %8s | %8s %8s %8s %8s | %13s %13s %13s\n", "windows", "slowest",
                    "median", "process", "player", "decode", "draw", "lib_own", "lib_thr", "lib_cb", "stream",
                    "open_event", "first_draw", "close");
        size_t opened = 0;
        StepFigures last;
        Latencies lastLat;
        for (const int n : steps) {
            Latencies lat;
            while (opened < static_cast<size_t>(n) && opened < plan.size()) {
                if (!OpenTimed(run, plan[opened], &lat)) lat.failed += " open " + std::to_string(plan[opened].window);
                ++opened;
            }
            std::this_thread::sleep_for(kSettle);
            const std::vector<Slot> open(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(opened));
            const StepFigures f = MeasureStep(open);
            // Close and open again a few windows of this step at this load.
            Latencies sample;
            for (int k = 0; k < kSampledReopens && k < static_cast<int>(opened); ++k) {
                const Slot &slot = plan[opened - 1 - static_cast<size_t>(k)];
                if (!CloseTimed(slot, &sample)) {
                    sample.failed += " close " + std::to_string(slot.window);
                } else if (!OpenTimed(run, slot, &sample)) {
                    sample.failed += " reopen " + std::to_string(slot.window);
                }
            }
            lat.close = sample.close;
            lat.openEvent.insert(lat.openEvent.end(), sample.openEvent.begin(), sample.openEvent.end());
            lat.firstDraw.insert(lat.firstDraw.end(), sample.firstDraw.begin(), sample.firstDraw.end());
            lat.failed += sample.failed;
            auto ms = [](const std::vector<double> &v) {
                char text[32];
                if (v.empty()) return std::string("-");
                std::snprintf(text, sizeof text, "%.0f/%.0f", Percentile(v, 0.5) * 1e3, Percentile(v, 1.0) * 1e3);
                return std::string(text);
            };
            std::printf("%8zu %8.1f %8.1f | %8.0f %8.0f %8.0f %8.0f | %8.0f %8.0f %8.0f %8.0f | %13s %13s %13s%s\n",
                        opened, f.slowestFps, f.medianFps, f.processUs, f.playerUs, f.decodeUs, f.drawUs,
                        f.libraryThreadsUs + f.callbacksUs + f.streamUs, f.libraryThreadsUs, f.callbacksUs, f.streamUs,
                        ms(lat.openEvent).c_str(), ms(lat.firstDraw).c_str(), ms(lat.close).c_str(),
                        lat.failed.empty() ? "" : (" (not in time:" + lat.failed + ")").c_str());
            std::fflush(stdout);
            last = f;
            lastLat = lat;
        }
        if (g_options.holdSeconds > 0) {
            std::printf("holding %zu windows open for %d s\n", opened, g_options.holdSeconds);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(g_options.holdSeconds));
        }
        const double uninit = run.UnInit();
        std::printf("UnInit with %zu windows open: %.0f ms\n", opened, uninit * 1e3);
        state.counters["windows"] = static_cast<double>(opened);
        state.counters["slowest_window_fps"] = last.slowestFps;
        state.counters["median_window_fps"] = last.medianFps;
        state.counters["process_cpu_us_per_frame"] = last.processUs;
        state.counters["library_own_cpu_us_per_frame"] = last.libraryThreadsUs + last.callbacksUs + last.streamUs;
        state.counters["close_ms_max"] = Percentile(lastLat.close, 1.0) * 1e3;
        state.counters["uninit_ms"] = uninit * 1e3;
    }
}

// ---- the long mode: the host's wall --------------------------------------------------------------

constexpr auto kWallWarmUp = 6s;
constexpr auto kWallCount = 10s;
constexpr double kWallKeptUpFps = 24;

// One run of the wall: from Init to UnInit with `windows` windows open.
struct WallRun {
    double slowestFps = 0;
    double meanFps = 0;
    double closeMs = -1;  // -1: the window's close did not end in time
    double uninitMs = 0;
    std::string failed;
};

std::string LoadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return "?";
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 3 ? (fields[0] + " " + fields[1] + " " + fields[2]).toStdString() : "?";
}

// The host of the wall: one connection, which reads no events, makes and maps every window; each
// window shows a camera of its own (windows 320-447 the cameras' second and third logins).
WallRun RunWall(int windows) {
    WallRun result;
    const int cameras = std::min(windows, kHostDrawPorts);
    LiveRun run;
    run.UseWall();
    if (!run.Start(cameras, kWallWindow) || !run.HasDisplay() || !run.LoginAll()) {
        result.failed = " start";
        return result;
    }
    std::vector<Slot> plan = LongSlots(cameras);
    plan.resize(std::min(plan.size(), static_cast<size_t>(windows)));
    std::map<int32_t, int> openedBefore;
    {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        for (const Slot &slot : plan) openedBefore[slot.window] = HostCount(g_host.openResults, slot.window);
    }
    for (const Slot &slot : plan) run.Bind(slot.window);
    // A camera whose login failed on a loaded machine is logged in again by its first open, and the
    // host opens it again after that.
    std::vector<Slot> waiting = plan;
    for (int attempt = 0; attempt < 4 && !waiting.empty(); ++attempt) {
        for (const Slot &slot : waiting) {
            Tavro_Client_StartPreview(run.Device(slot.camera), slot.window, 0, StreamType_Main, 0);
        }
        const auto notOpen = [&](const Slot &slot) {
            return slot.window < kSecondLoginWindow &&
                   HostCount(g_host.openResults, slot.window) <= openedBefore[slot.window];
        };
        WaitHost([&] { return std::none_of(waiting.begin(), waiting.end(), notOpen); }, 20000ms);
        std::lock_guard<std::mutex> lock(g_host.mutex);
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [&](const Slot &s) { return !notOpen(s); }),
                      waiting.end());
    }
    if (!waiting.empty()) result.failed += " open " + std::to_string(waiting.size()) + " windows";
    std::this_thread::sleep_for(kWallWarmUp);
    std::vector<uint64_t> before(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) before[i] = DrawnFrames(plan[i].window);
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(kWallCount);
    const double span = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double slowest = 1e9;
    double sum = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const double fps = static_cast<double>(DrawnFrames(plan[i].window) - before[i]) / span;
        slowest = std::min(slowest, fps);
        sum += fps;
    }
    result.slowestFps = plan.empty() ? 0 : slowest;
    result.meanFps = plan.empty() ? 0 : sum / static_cast<double>(plan.size());
    // The close of the last window that raises host events.
    Latencies lat;
    const Slot &closed = plan[static_cast<size_t>(cameras - 1)];
    if (CloseTimed(closed, &lat)) {
        result.closeMs = lat.close.back() * 1e3;
    } else {
        result.failed += " close " + std::to_string(closed.window);
    }
    result.uninitMs = run.UnInit() * 1e3;
    return result;
}

std::vector<int> WallSteps() {
    std::vector<int> steps;
    for (const std::string &text : g_options.wallSteps) {
        const int n = std::atoi(text.c_str());
        if (n > 0 && n <= kHostDrawPorts + 2 * kExtraLoginWindows) steps.push_back(n);
    }
    if (steps.empty()) steps = {16, 64, 128, 192, 256, 256 + kExtraLoginWindows, 256 + 2 * kExtraLoginWindows};
    return steps;
}

void BM_LongWall(benchmark::State &state) {
    for (auto _ : state) {
        int screenWidth = 0;
        int screenHeight = 0;
        if (Display *probe = XOpenDisplay(nullptr)) {
            screenWidth = DisplayWidth(probe, DefaultScreen(probe));
            screenHeight = DisplayHeight(probe, DefaultScreen(probe));
            XCloseDisplay(probe);
        }
        if (screenWidth == 0) {
            state.SkipWithError("the wall needs an X display (run under xvfb-run)");
            return;
        }
        std::printf(
            "\nthe wall: %dx%d windows, %d columns %d x %d apart, on a %dx%d screen%s; %dx%d pictures at %d fps;\n"
            "frames of each window counted for %lld s after %lld s; each step runs %d times, the worst run last\n",
            kWallWindow.width, kWallWindow.height, kWallColumns, kWallStepX, kWallStepY, screenWidth, screenHeight,
            screenWidth == 1920 && screenHeight == 1200 ? "" : " (the wall is made for 1920x1200)", kWallWindow.width,
            kWallWindow.height, kCameraFps, static_cast<long long>(kWallCount.count()),
            static_cast<long long>(kWallWarmUp.count()), g_options.wallRuns);
        std::printf("%8s %6s %8s %8s %9s %10s  %s\n", "windows", "run", "slowest", "mean", "close_ms", "uninit_ms",
                    "load average");
        int keptUp = 0;
        WallRun last;
        for (const int windows : WallSteps()) {
            WallRun worst;
            worst.slowestFps = 1e9;
            worst.meanFps = 1e9;
            for (int r = 1; r <= g_options.wallRuns; ++r) {
                const std::string load = LoadAverage();
                const WallRun run = RunWall(windows);
                std::printf("%8d %6d %8.1f %8.1f %9.0f %10.0f  %s%s\n", windows, r, run.slowestFps, run.meanFps,
                            run.closeMs, run.uninitMs, load.c_str(),
                            run.failed.empty() ? "" : (" (not in time:" + run.failed + ")").c_str());
                std::fflush(stdout);
                worst.slowestFps = std::min(worst.slowestFps, run.slowestFps);
                worst.meanFps = std::min(worst.meanFps, run.meanFps);
                // A close that did not end in time is the worst close of all.
                const bool noClose = run.closeMs < 0 || (r > 1 && worst.closeMs < 0);
                worst.closeMs = noClose ? -1 : std::max(worst.closeMs, run.closeMs);
                worst.uninitMs = std::max(worst.uninitMs, run.uninitMs);
                worst.failed += run.failed;
            }
            std::printf("%8d %6s %8.1f %8.1f %9.0f %10.0f\n", windows, "worst", worst.slowestFps, worst.meanFps,
                        worst.closeMs, worst.uninitMs);
            std::fflush(stdout);
            if (worst.slowestFps >= kWallKeptUpFps && worst.closeMs >= 0 && worst.failed.empty()) keptUp = windows;
            last = worst;
        }
        state.counters["windows_kept_up"] = keptUp;
        state.counters["slowest_window_fps"] = last.slowestFps;
        state.counters["mean_window_fps"] = last.meanFps;
        state.counters["close_ms"] = last.closeMs;
        state.counters["uninit_ms"] = last.uninitMs;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!ParseOptions(&argc, argv)) return 2;
    if (g_options.longMode) {
        benchmark::RegisterBenchmark("BM_LongClimb", BM_LongClimb)
            ->Args({176, 144})
            ->Args({352, 288})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_LongWall", BM_LongWall)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
