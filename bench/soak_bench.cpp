// The memory of a long run, through the C exports against the simulated world: a host with 32 live
// windows (one camera each, 176x144 at 25 frames/s), four of them recording, a device playback that
// loops through the default world's recorder's twelve-second recordings (each file to its end, then
// the next), a local playback that loops over a recording the library made, and once a minute every
// device logged out and in again (the host then reopens its windows and recordings). Once a minute
// it prints the process's resident memory (VmRSS), the heap in use (mallinfo2: arena bytes in use
// and mapped blocks), the number of malloc arenas (malloc_info), threads and open descriptors; at
// the end the growth of the resident memory per hour after the first 10 minutes (a least-squares
// line through the minutes from the 10th on; from the 1st when the run is shorter), the threads that
// were started during the run by name (seen by a sampler every 20 ms, so a thread that lives
// shorter may be missed), the library's heap trims and their CPU, and the threads and descriptors
// after every device was logged out while the playbacks went on.
//
// The brief run (as scripts/test runs every benchmark) takes two minutes of 4 s each. The long run:
//   TAVRO_SOAK_MINUTES=30 xvfb-run -a tavro_bench_soak
// (or --tavro_soak_minutes=30); TAVRO_SOAK_MINUTE_SECONDS (--tavro_minute_seconds=S) shortens the
// host's minute, which sets the pace of the login cycles and the samples, not the library's clocks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "common/heap_trim.h"
#include "sim/world.h"
#include "thread_cpu.h"

// clang-format off
// Xlib after Qt: its macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kLiveWindows = 32;
constexpr int kRecordingWindows = 4;
constexpr int32_t kDeviceWindow = 256;
constexpr int32_t kLocalWindow = 257;
constexpr int kSettledMinute = 10;  // the growth per hour counts from this minute on
constexpr auto kHostTurn = 100ms;   // the host's loop of playback restarts

// ---- options --------------------------------------------------------------------------------------

struct Options {
    int minutes = 2;
    double minuteSeconds = 4;
};
Options g_options;

void ParseOptions(int *argc, char **argv) {
    const char *minutes = std::getenv("TAVRO_SOAK_MINUTES");
    const char *seconds = std::getenv("TAVRO_SOAK_MINUTE_SECONDS");
    if (minutes != nullptr && std::atoi(minutes) > 0) {
        g_options.minutes = std::atoi(minutes);
        g_options.minuteSeconds = 60;
    }
    if (seconds != nullptr && std::atof(seconds) > 0) g_options.minuteSeconds = std::atof(seconds);
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char *arg = argv[i];
        if (std::strncmp(arg, "--tavro_soak_minutes=", 21) == 0) {
            g_options.minutes = std::max(1, std::atoi(arg + 21));
            if (seconds == nullptr) g_options.minuteSeconds = 60;
        } else if (std::strncmp(arg, "--tavro_minute_seconds=", 23) == 0) {
            g_options.minuteSeconds = std::max(1.0, std::atof(arg + 23));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
}

// ---- what the process holds -----------------------------------------------------------------------

struct ProcessSample {
    double rssMb = 0;
    double heapMb = 0;  // in use: arena chunks and mapped blocks
    int arenas = 0;
    int threads = 0;
    int fds = 0;
};

double VmRssMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

int CountEntries(const char *folder) {
    std::error_code error;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::end(it);
         it.increment(error))
        ++n;
    return n;
}

// The arenas malloc has made: the heaps malloc_info lists.
int MallocArenas() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr) return 0;
    malloc_info(0, out);
    std::fclose(out);
    int arenas = 0;
    for (const char *at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
    std::free(text);
    return arenas;
}

ProcessSample SampleProcess() {
    ProcessSample s;
    s.rssMb = VmRssMb();
    const struct mallinfo2 info = mallinfo2();
    s.heapMb = static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
    s.arenas = MallocArenas();
    s.threads = CountEntries("/proc/self/task");
    s.fds = CountEntries("/proc/self/fd");
    return s;
}

// The threads now, by name.
std::map<std::string, int> ThreadsByName() {
    std::map<std::string, int> names;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) ++names[name];
    }
    return names;
}

// Counts the threads started while it runs, by name: every 20 ms it reads the process's thread ids
// and takes the name of each new one a sample later (a new thread names itself as its first step).
class ThreadStarts {
public:
    ThreadStarts() : m_thread([this] { Run(); }) {}
    ~ThreadStarts() {
        m_stop.store(true);
        m_thread.join();
    }
    std::map<std::string, int> Starts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }

private:
    void Run() {
        std::set<int> known;
        std::map<int, std::string> fresh;  // seen once, with the name then: named at the next look
        for (bool first = true; !m_stop.load(); first = false) {
            std::error_code error;
            std::set<int> now;
            for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
                now.insert(std::atoi(task.path().filename().c_str()));
            }
            for (auto it = fresh.begin(); it != fresh.end(); it = fresh.erase(it)) {
                const std::string name = now.count(it->first) != 0 ? NameOf(it->first) : std::string();
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_starts[name.empty() ? it->second : name];
            }
            for (int tid : now) {
                if (!known.insert(tid).second || first) continue;
                fresh[tid] = NameOf(tid);
            }
            // Ids the kernel dropped may come again for new threads.
            for (auto it = known.begin(); it != known.end();) it = now.count(*it) == 0 ? known.erase(it) : ++it;
            std::this_thread::sleep_for(20ms);
        }
    }
    static std::string NameOf(int tid) {
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<std::string, int> m_starts;
    std::thread m_thread;
};

// The slope of a least-squares line through (minute, MB), in MB per hour.
double MbPerHour(const std::vector<ProcessSample> &samples, size_t from) {
    const size_t n = samples.size() > from ? samples.size() - from : 0;
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += samples[i].rssMb;
        sxx += x * x;
        sxy += x * samples[i].rssMb;
    }
    const double d = static_cast<double>(n) * sxx - sx * sx;
    return d != 0 ? (static_cast<double>(n) * sxy - sx * sy) / d * 60.0 : 0;
}

// ---- the host -------------------------------------------------------------------------------------

struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<int32_t> online;
    int dataLoaded = 0;
    int searchEnds = 0;
    std::vector<LocalRecordFile> found;
    std::map<int32_t, int> ends;  // playback window -> progress value -1 seen
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t, int32_t v3, intptr_t v4, intptr_t,
                           int32_t, void *) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) {
        // 100 a login that succeeded, 1 a device that was online already.
        if (v3 == 100 || v3 == 1)
            g_host.online.insert(v1);
        else
            g_host.online.erase(v1);
    } else if (category == EVENT_DEVICE && code == EVT_DEV_STATUS_CHANGED) {
        g_host.online.erase(v1);
    } else if (category == EVENT_WINDOW && code == EVT_WND_USER_DATA_LOADED) {
        g_host.dataLoaded = 1;
    } else if (category == EVENT_DEVICE && code == EVT_DEV_RECORD_FILE_FOUND) {
        if (v3 < 0) {
            ++g_host.searchEnds;
        } else {
            LocalRecordFile file;
            std::memcpy(&file, reinterpret_cast<const void *>(v4), sizeof file);
            g_host.found.push_back(file);
        }
    }
    g_host.cv.notify_all();
    return 0;
}

void TAVRO_CALL OnProgress(int32_t window, int32_t value, int32_t, int32_t, void *) {
    if (value != -1) return;
    std::lock_guard<std::mutex> lock(g_host.mutex);
    ++g_host.ends[window];
    g_host.cv.notify_all();
}

template <class Pred>
bool WaitHost(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_host.mutex);
    return g_host.cv.wait_for(lock, timeout, pred);
}

std::string CameraAddress(int i) { return "127.1.0." + std::to_string(1 + i); }

int64_t Yesterday() { return QDate::currentDate().addDays(-1).startOfDay().toSecsSinceEpoch(); }

class SoakRun {
public:
    ~SoakRun() {
        StopLoops();
        if (m_started) Tavro_Client_UnInit();
        if (m_display != nullptr) XCloseDisplay(m_display);
    }

    // The library started and logged in, every device online, every live window open, the
    // recordings running and the recorder's file list found.
    bool Start(std::string *why) {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        {
            std::ofstream config((m_home.path() + QStringLiteral("/config.ini")).toStdString());
            config << "[Local]\nDefaultAdminPassword=soak1234\n";
        }
        tavro_sim::World::Instance().Reset();
        for (int i = 0; i < kLiveWindows; ++i) {
            tavro_sim::VideoProfile video;
            video.width = 176;
            video.height = 144;
            if (!tavro_sim::World::Instance().AddDevice(
                    tavro_sim::NumberedMakerCamera("soak", i, CameraAddress(i), "soak1234", "00:12:34:50", video)))
                return Fail(why, "a camera was not added");
        }
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return Fail(why, "Init");
        m_started = true;
        if (Tavro_Client_UserLogin("admin", "soak1234", UserLogin_Local, nullptr) != 1) return Fail(why, "login");
        if (!WaitHost([] { return g_host.dataLoaded != 0; }, 30000ms)) return Fail(why, "the user's data");
        m_recorder = Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Recorder",
                                                0, 0, 0, 1);
        if (m_recorder <= 0) return Fail(why, "the recorder was not added");
        for (int i = 0; i < kLiveWindows; ++i) {
            const std::string name = "soak-" + std::to_string(i);
            const int32_t id = Tavro_Client_AddDeviceByIP(CameraAddress(i).c_str(), 34567, "admin", "soak1234",
                                                          VendorType_Maker, name.c_str(), 0, 0, 0, 1);
            if (id <= 0) return Fail(why, "a camera was not added");
            m_cameras.push_back(id);
        }
        if (!WaitAllOnline()) return Fail(why, "the devices did not come online");

        m_display = XOpenDisplay(nullptr);
        for (int i = 0; i < kLiveWindows; ++i) Tavro_Client_CreatePlayWindow(i, MakeWindow(i), 0);
        Tavro_Client_CreatePlayWindow(kDeviceWindow, MakeWindow(kLiveWindows), 1);
        Tavro_Client_CreatePlayWindow(kLocalWindow, MakeWindow(kLiveWindows + 1), 1);
        m_recordFolder = m_home.path() + QStringLiteral("/records");
        QDir().mkpath(m_recordFolder);
        OpenWindows();

        // A recording of the library's for the local playback: a few seconds of the last window.
        const int64_t from = QDateTime::currentSecsSinceEpoch() - 1;
        const QByteArray folder = m_recordFolder.toLocal8Bit();
        Tavro_Client_StartManualRecord(kLiveWindows - 1, 0, folder.constData());
        std::this_thread::sleep_for(3s);
        Tavro_Client_StopManualRecord(kLiveWindows - 1);
        const auto until = SteadyClock::now() + 20s;
        while (SteadyClock::now() < until) {
            int32_t count = 1;
            if (Tavro_Client_QureyLocalRecordByChannel(
                    m_cameras.back(), 0, from, QDateTime::currentSecsSinceEpoch() + 60, 0, &m_localFile, &count) >= 1)
                break;
            m_localFile.FilePath[0] = '\0';
            std::this_thread::sleep_for(100ms);
        }
        if (m_localFile.FilePath[0] == '\0') return Fail(why, "no local recording");

        // The recorder's channel 0 of yesterday: 24 recordings of 12 s.
        Tavro_Client_QueryDeviceRecord(m_recorder, 0, Yesterday(), Yesterday() + 86400, 0, 1);
        if (!WaitHost([] { return g_host.searchEnds > 0; }, 30000ms)) return Fail(why, "the record search");
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            m_deviceFiles = g_host.found;
        }
        if (m_deviceFiles.empty()) return Fail(why, "the recorder has no recordings");
        m_loops = std::thread([this] { PlaybackLoops(); });
        return true;
    }

    // Every device out and in again; then the host opens its windows and recordings again.
    bool LoginCycle() {
        LogoutAll();
        std::vector<int32_t> ids = AllDevices();
        ids.push_back(0);
        Tavro_Client_DeviceLoginOrLogout(ids.data(), 1);
        if (!WaitAllOnline()) {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            std::fprintf(stderr, "soak: %zu of %zu devices online again\n", g_host.online.size(), ids.size() - 1);
            return false;
        }
        OpenWindows();
        return true;
    }

    void LogoutAll() {
        std::vector<int32_t> ids = AllDevices();
        ids.push_back(0);
        Tavro_Client_DeviceLoginOrLogout(ids.data(), 0);
        if (!WaitHost([] { return g_host.online.empty(); }, 30000ms)) {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            std::fprintf(stderr, "soak: %zu devices still online after the logout\n", g_host.online.size());
        }
    }

    void StopLoops() {
        m_stopLoops.store(true);
        if (m_loops.joinable()) m_loops.join();
    }

    int DeviceStarts() const { return m_deviceStarts.load(); }
    int LocalStarts() const { return m_localStarts.load(); }

private:
    static bool Fail(std::string *why, const char *text) {
        *why = text;
        return false;
    }

    std::vector<int32_t> AllDevices() const {
        std::vector<int32_t> ids = m_cameras;
        ids.push_back(m_recorder);
        return ids;
    }

    bool WaitAllOnline() {
        const size_t want = m_cameras.size() + 1;
        return WaitHost([&] { return g_host.online.size() >= want; }, 120000ms);
    }

    void OpenWindows() {
        for (int i = 0; i < kLiveWindows; ++i)
            Tavro_Client_StartPreview(m_cameras[static_cast<size_t>(i)], i, 0, StreamType_Main, 0);
        const QByteArray folder = m_recordFolder.toLocal8Bit();
        for (int i = 0; i < kRecordingWindows; ++i) {
            // A window records once its video is there; the first try may come before it.
            for (int attempt = 0; attempt < 50 && Tavro_Client_StartManualRecord(i, 0, folder.constData()) != 1;
                 ++attempt) {
                if (Tavro_Client_isRecording(i) == 1) break;
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    bool RecorderOnline() {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return g_host.online.count(m_recorder) != 0;
    }
    int Ends(int32_t window) {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return g_host.ends[window];
    }

    // The host's playback loops: each playback starts again when it ended (or, should its end not
    // come, after a while), the device playback with the recorder's next file.
    void PlaybackLoops() {
        int deviceEnds = -1;
        int localEnds = -1;
        auto deviceSince = SteadyClock::now();
        auto localSince = SteadyClock::now();
        size_t next = 0;
        while (!m_stopLoops.load()) {
            const auto now = SteadyClock::now();
            if (RecorderOnline() && (Ends(kDeviceWindow) != deviceEnds || now - deviceSince > 30s)) {
                deviceEnds = Ends(kDeviceWindow);
                deviceSince = now;
                const LocalRecordFile &file = m_deviceFiles[next++ % m_deviceFiles.size()];
                Tavro_Client_PlaybackByFile(kDeviceWindow, &file, 1, 0, 0, &OnProgress, nullptr);
                m_deviceStarts.fetch_add(1);
            }
            if (Ends(kLocalWindow) != localEnds || now - localSince > 30s) {
                localEnds = Ends(kLocalWindow);
                localSince = now;
                Tavro_Client_PlaybackByFile(kLocalWindow, &m_localFile, 1, 0, 0, &OnProgress, nullptr);
                m_localStarts.fetch_add(1);
            }
            std::this_thread::sleep_for(kHostTurn);
        }
    }

    uintptr_t MakeWindow(int i) {
        if (m_display == nullptr) return 0;
        const int screen = DefaultScreen(m_display);
        const Window w = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), (i % 8) * 180, (i / 8) * 150,
                                             176, 144, 0, BlackPixel(m_display, screen), BlackPixel(m_display, screen));
        XMapWindow(m_display, w);
        XSync(m_display, False);
        return static_cast<uintptr_t>(w);
    }

    QTemporaryDir m_home;
    QString m_recordFolder;
    bool m_started = false;
    Display *m_display = nullptr;
    int32_t m_recorder = 0;
    std::vector<int32_t> m_cameras;
    std::vector<LocalRecordFile> m_deviceFiles;
    LocalRecordFile m_localFile{};
    std::atomic<bool> m_stopLoops{false};
    std::atomic<int> m_deviceStarts{0};
    std::atomic<int> m_localStarts{0};
    std::thread m_loops;
};

void PrintThreads(const char *title, const std::map<std::string, int> &threads) {
    int total = 0;
    for (const auto &[name, n] : threads) total += n;
    std::printf("%s: %d\n", title, total);
    for (const auto &[name, n] : threads) std::printf("  %-18s %4d\n", name.c_str(), n);
}

void BM_Soak(benchmark::State &state) {
    for (auto _ : state) {
        SoakRun run;
        std::string why;
        if (!run.Start(&why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        ThreadStarts starts;
        std::printf(
            "\nsoak: %d minutes of %.0f s; 32 live windows, 4 recording, device and local playback looping,"
            " every device logged out and in each minute\n",
            g_options.minutes, g_options.minuteSeconds);
        std::printf("%6s %9s %9s %7s %8s %5s %8s %8s\n", "minute", "rss_mb", "heap_mb", "arenas", "threads", "fds",
                    "dev_pb", "local_pb");
        std::vector<ProcessSample> samples;
        auto sample = [&](int minute) {
            samples.push_back(SampleProcess());
            const ProcessSample &s = samples.back();
            std::printf("%6d %9.1f %9.1f %7d %8d %5d %8d %8d\n", minute, s.rssMb, s.heapMb, s.arenas, s.threads, s.fds,
                        run.DeviceStarts(), run.LocalStarts());
            std::fflush(stdout);
        };
        sample(0);
        const auto t0 = SteadyClock::now();
        for (int minute = 1; minute <= g_options.minutes; ++minute) {
            std::this_thread::sleep_until(t0 + std::chrono::duration<double>(minute * g_options.minuteSeconds));
            sample(minute);
            if (minute < g_options.minutes && !run.LoginCycle()) {
                state.SkipWithError("the devices did not come online again");
                return;
            }
        }
        const size_t from = samples.size() > kSettledMinute + 1 ? kSettledMinute : 1;
        const double perHour = MbPerHour(samples, from);
        std::printf("rss growth after minute %zu: %.1f MB/h (from %.1f to %.1f MB)\n", from, perHour,
                    samples[from].rssMb, samples.back().rssMb);

        // Every device out while the playbacks go on: the local one plays, the device one waits.
        run.LogoutAll();
        std::this_thread::sleep_for(3s);
        const ProcessSample out = SampleProcess();
        std::printf("after logging every device out while playing: %d threads, %d fds, %.1f MB\n", out.threads, out.fds,
                    out.rssMb);
        double trimCpu = 0;
        for (const tavro_bench::ThreadCpu &thread : tavro_bench::ThreadCpuTimes())
            if (thread.name == "tavro-trim") trimCpu += thread.seconds;
        std::printf("heap trims during the run: %llu, %.1f ms of CPU\n",
                    static_cast<unsigned long long>(tavro::HeapTrimmer::Trims()), trimCpu * 1000.0);
        PrintThreads("threads then", ThreadsByName());
        PrintThreads("threads started during the run", starts.Starts());
        std::fflush(stdout);

        state.counters["rss_mb_start"] = samples.front().rssMb;
        state.counters["rss_mb_end"] = samples.back().rssMb;
        state.counters["rss_mb_per_hour"] = perHour;
        state.counters["threads_logged_out"] = out.threads;
        state.counters["fds_logged_out"] = out.fds;
        run.StopLoops();
    }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    ParseOptions(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
