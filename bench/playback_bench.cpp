// Playback and download through the C exports against the simulated world (the default world's
// recorder, logged in as a host does):
//  - search-to-first-event latency: from Tavro_Client_QueryDeviceRecord to the first file's event
//    (1, 12), for the recorder's channel with 128 recordings; the whole search to its end event is
//    reported as search_ms;
//  - playback start-to-first-frame: from Tavro_Client_PlaybackByFile to the first picture decoded
//    on the playback window's port (drawn when there is an X display), with the CPU per played frame
//    over a second of playing: the whole process, and the library's threads (its own and the
//    player engine's, which decode; the simulated device's stream thread carries the library's
//    data path into the player: stream_cpu_us_per_frame);
//  - a download's library overhead per byte: the CPU of the library's threads while a recording of
//    a minute downloads (the stand-in writes the file at its own speed, 64 times real time), beyond
//    what they take while idle, per byte of the file, against a plain copy of the same bytes (read
//    and written in 64 KiB blocks, CPU per byte), with their ratio. The library's work for a
//    download is its progress reports (a few milliseconds for a 3 MB file), so the figure holds only
//    as long as the idle share stays far below it.
// What the library's threads take while nothing plays (its timed turns) is measured apart
// (library_idle_cpu_ms_per_s) and left out of the per-frame and per-byte figures. Thread CPU is
// read from the kernel's per-thread CPU clocks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "player_engine.h"
#include "sim/world.h"
#include "thread_cpu.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int32_t kWindow = 256;
constexpr int32_t kManyChannel = 3;  // the recorder's channel with 128 recordings
constexpr int32_t kShortChannel = 0;

struct Host {
    std::mutex mutex;
    std::atomic<int64_t> firstFoundNs{0};
    std::atomic<int32_t> found{0};
    std::atomic<int32_t> ends{0};
    std::atomic<int32_t> opened{0};
    std::atomic<int32_t> closed{0};
    std::atomic<int32_t> dataLoaded{0};
    std::atomic<int32_t> loginResult{0};
    std::atomic<int32_t> downloadsDone{0};
    std::vector<LocalRecordFile> files;
    std::string lastTarget;
};
Host g_host;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t, int32_t, int32_t v3, intptr_t v4, intptr_t v5,
                           int32_t v6, void *) {
    if (category == EVENT_DEVICE && code == EVT_DEV_RECORD_FILE_FOUND) {
        if (v3 < 0) {
            g_host.ends.fetch_add(1);
            return 0;
        }
        int64_t none = 0;
        g_host.firstFoundNs.compare_exchange_strong(none, NowNs());
        LocalRecordFile file;
        std::memcpy(&file, reinterpret_cast<const void *>(v4), sizeof file);
        std::lock_guard<std::mutex> lock(g_host.mutex);
        g_host.files.push_back(file);
        g_host.found.fetch_add(1);
    } else if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) {
        g_host.loginResult.store(v3);
    } else if (category == EVENT_WINDOW && code == EVT_WND_USER_DATA_LOADED) {
        g_host.dataLoaded.store(1);
    } else if (category == EVENT_WINDOW && code == EVT_WND_PLAYBACK_OPENED) {
        g_host.opened.fetch_add(1);
    } else if (category == EVENT_WINDOW && code == EVT_WND_PLAYBACK_CLOSED) {
        g_host.closed.fetch_add(1);
    } else if (category == EVENT_WINDOW && code == EVT_WND_DOWNLOAD_FILE_PROGRESS && v6 == 1000 && v5 != 0) {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        g_host.lastTarget = reinterpret_cast<const char *>(v5);
        g_host.downloadsDone.fetch_add(1);
    }
    return 0;
}

template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = 20000ms) {
    const auto until = SteadyClock::now() + timeout;
    while (!done()) {
        if (SteadyClock::now() >= until) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// CPU seconds of the process, of the library's threads (its own, "tavro-", and the player
// engine's, "player-") and of the simulated world's ("sim-": the devices' stream threads, which
// carry the library's data callbacks, and the stand-ins' other threads).
struct CpuTimes {
    double process = 0;
    double library = 0;
    double stream = 0;
};
CpuTimes ReadCpu() {
    CpuTimes t;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    t.process = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const tavro_bench::CpuByOwner threads = tavro_bench::ThreadCpuByOwner();
    t.library = threads.LibraryTotal();
    t.stream = threads.simulated;
    return t;
}

// The library started in a fresh application folder, the administrator logged in and the default
// world's recorder added and online.
class PlaybackRun {
public:
    // With `longRecording`, a further recorder ("Long", 127.0.0.70) with one recording of a minute
    // at 352 x 288 (yesterday at noon) is added and logged in too.
    bool Start(bool longRecording = false) {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        {
            std::ofstream config((m_home.path() + QStringLiteral("/config.ini")).toStdString());
            config << "[Local]\nDefaultAdminPassword=bench1\n";
        }
        tavro_sim::World::Instance().Reset();
        if (longRecording) {
            tavro_sim::DeviceProfile profile;
            profile.id = "bench-long";
            profile.vendor = tavro_sim::kVendorMaker;
            profile.address = "127.0.0.70";
            profile.password = "bench123";
            profile.name = "Long";
            profile.serial = "BENCH7000001";
            profile.mac = "00:12:34:be:70:01";
            tavro_sim::Recording recording;
            recording.channel = 0;
            recording.begin =
                static_cast<time_t>(QDate::currentDate().addDays(-1).startOfDay().toSecsSinceEpoch() + 12 * 3600);
            recording.end = recording.begin + 60;
            profile.recordings = {recording};
            if (!tavro_sim::World::Instance().AddDevice(profile)) return false;
        }
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return false;
        m_started = true;
        g_host.dataLoaded.store(0);
        if (Tavro_Client_UserLogin("admin", "bench1", UserLogin_Local, nullptr) != 1) return false;
        if (!WaitFor([] { return g_host.dataLoaded.load() != 0; })) return false;
        g_host.loginResult.store(0);
        m_recorder = Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Recorder",
                                                0, 0, 0, 1);
        if (m_recorder <= 0 || !WaitFor([] { return g_host.loginResult.load() == 1; })) return false;
        if (longRecording) {
            g_host.loginResult.store(0);
            m_long = Tavro_Client_AddDeviceByIP("127.0.0.70", 34567, "admin", "bench123", VendorType_Maker, "Long", 0,
                                                0, 0, 1);
            if (m_long <= 0 || !WaitFor([] { return g_host.loginResult.load() == 1; })) return false;
        }
        const QString downloads = m_home.path() + QStringLiteral("/downloads");
        QDir().mkpath(downloads);
        Tavro_Client_SetDownloadPath(downloads.toLocal8Bit().constData());
        return true;
    }
    ~PlaybackRun() {
        if (m_started) Tavro_Client_UnInit();
    }
    int32_t Recorder() const { return m_recorder; }
    int32_t Long() const { return m_long; }
    QString Home() const { return m_home.path(); }

    // One search of a channel of yesterday; false when it did not end in time.
    bool Search(int32_t channel, int32_t expected, int32_t queryId, int32_t device = 0) {
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            g_host.files.clear();
        }
        g_host.found.store(0);
        g_host.ends.store(0);
        g_host.firstFoundNs.store(0);
        const int64_t day = QDate::currentDate().addDays(-1).startOfDay().toSecsSinceEpoch();
        Tavro_Client_QueryDeviceRecord(device != 0 ? device : m_recorder, channel, day, day + 86400, 0, queryId);
        return WaitFor([&] { return g_host.found.load() >= expected; });
    }
    std::vector<LocalRecordFile> Files() {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return g_host.files;
    }

private:
    QTemporaryDir m_home;
    bool m_started = false;
    int32_t m_recorder = 0;
    int32_t m_long = 0;
};

// The CPU seconds per second that the library's threads take while nothing plays (their polling).
double IdleLibraryCpuPerSecond() {
    const CpuTimes before = ReadCpu();
    std::this_thread::sleep_for(1s);
    return ReadCpu().library - before.library;
}

void BM_SearchToFirstEvent(benchmark::State &state) {
    PlaybackRun run;
    if (!run.Start()) {
        state.SkipWithError("the recorder did not come online");
        return;
    }
    int32_t query = 1;
    double searchSeconds = 0;
    for (auto _ : state) {
        const int64_t start = NowNs();
        if (!run.Search(kManyChannel, 128, query++) || !WaitFor([] { return g_host.ends.load() == 1; })) {
            state.SkipWithError("the search did not end");
            return;
        }
        searchSeconds += static_cast<double>(NowNs() - start) / 1e9;
        state.SetIterationTime(static_cast<double>(g_host.firstFoundNs.load() - start) / 1e9);
    }
    state.counters["search_ms"] = benchmark::Counter(searchSeconds * 1000.0 / static_cast<double>(state.iterations()));
    state.counters["files"] = g_host.found.load();
}
BENCHMARK(BM_SearchToFirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlaybackStartToFirstFrame(benchmark::State &state) {
    PlaybackRun run;
    if (!run.Start() || !run.Search(kShortChannel, 24, 1)) {
        state.SkipWithError("no recordings found");
        return;
    }
    const LocalRecordFile file = run.Files().front();
    // Without an X display the player decodes without drawing: the first decoded picture counts.
    Tavro_Client_CreatePlayWindow(kWindow, 0, 1);
    auto &engine = tavro_player::CPlayerEngine::Instance();
    const double idle = IdleLibraryCpuPerSecond();
    double processPerFrame = 0;
    double libraryPerFrame = 0;
    double streamPerFrame = 0;
    for (auto _ : state) {
        const int32_t closed = g_host.closed.load();
        // The port's counters start again at its next open.
        engine.ClearCallLog(kWindow);
        auto opened = [&] {
            for (const auto &r : engine.GetCallLog(kWindow))
                if (r.call == tavro_player::Call::OpenStream && r.ok) return true;
            return false;
        };
        const auto start = SteadyClock::now();
        if (Tavro_Client_PlaybackByFile(kWindow, &file, 1, 0, 0, nullptr, nullptr) != 1 ||
            !WaitFor([&] { return opened() && engine.GetCounters(kWindow).decodedFrames > 0; }, 5000ms)) {
            state.SkipWithError("no first frame within 5 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        // A second of playing: the CPU per played frame.
        state.PauseTiming();
        const CpuTimes cpu0 = ReadCpu();
        const uint64_t frames0 = engine.GetCounters(kWindow).decodedFrames;
        const auto played0 = SteadyClock::now();
        std::this_thread::sleep_for(1s);
        const CpuTimes cpu1 = ReadCpu();
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - played0).count();
        const double frames = static_cast<double>(engine.GetCounters(kWindow).decodedFrames - frames0);
        if (frames > 0) {
            processPerFrame += (cpu1.process - cpu0.process) / frames;
            // What the library's threads take beyond their idle polling.
            libraryPerFrame += std::max(0.0, cpu1.library - cpu0.library - idle * seconds) / frames;
            streamPerFrame += (cpu1.stream - cpu0.stream) / frames;
        }
        Tavro_Client_StopPlayback(kWindow);
        WaitFor([&] { return g_host.closed.load() > closed; });
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["process_cpu_us_per_frame"] = processPerFrame * 1e6 / n;
    state.counters["library_cpu_us_per_frame"] = libraryPerFrame * 1e6 / n;
    state.counters["stream_cpu_us_per_frame"] = streamPerFrame * 1e6 / n;
    state.counters["library_idle_cpu_ms_per_s"] = idle * 1e3;
}
// Each iteration plays a second to measure the CPU: a few suffice.
BENCHMARK(BM_PlaybackStartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The CPU seconds a plain copy of the file takes, read and written in 64 KiB blocks.
double CopyCpuSeconds(const QString &from, const QString &to) {
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    std::FILE *in = std::fopen(from.toLocal8Bit().constData(), "rb");
    std::FILE *out = std::fopen(to.toLocal8Bit().constData(), "wb");
    if (in == nullptr || out == nullptr) {
        if (in != nullptr) std::fclose(in);
        if (out != nullptr) std::fclose(out);
        return -1;
    }
    std::vector<char> block(64 * 1024);
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) std::fwrite(block.data(), 1, n, out);
    std::fclose(in);
    std::fclose(out);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    auto seconds = [](const rusage &u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    return seconds(after) - seconds(before);
}

void BM_DownloadOverheadPerByte(benchmark::State &state) {
    PlaybackRun run;
    if (!run.Start(true) || !run.Search(0, 1, 1, run.Long())) {
        state.SkipWithError("no recording found");
        return;
    }
    const std::vector<LocalRecordFile> files = run.Files();
    const double idle = IdleLibraryCpuPerSecond();
    double libraryCpu = 0;
    double copyCpu = 0;
    double bytes = 0;
    size_t next = 0;
    for (auto _ : state) {
        const int32_t done = g_host.downloadsDone.load();
        const CpuTimes cpu0 = ReadCpu();
        const auto start = SteadyClock::now();
        if (Tavro_Client_StartDownloadRecordFile(&files[next++ % files.size()], nullptr, nullptr) != 1 ||
            !WaitFor([&] { return g_host.downloadsDone.load() > done; })) {
            state.SkipWithError("the download did not end");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
        const CpuTimes cpu1 = ReadCpu();
        state.PauseTiming();
        std::string target;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            target = g_host.lastTarget;
        }
        const QString path = QString::fromLocal8Bit(target.c_str());
        const double size = static_cast<double>(QFile(path).size());
        const double copy = CopyCpuSeconds(path, path + QStringLiteral(".copy"));
        QFile::remove(path + QStringLiteral(".copy"));
        QFile::remove(path);
        state.ResumeTiming();
        if (size <= 0 || copy < 0) {
            state.SkipWithError("no file to copy");
            return;
        }
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        libraryCpu += std::max(0.0, cpu1.library - cpu0.library - idle * seconds);
        copyCpu += copy;
        bytes += size;
    }
    state.counters["bytes_per_download"] = bytes / static_cast<double>(state.iterations());
    state.counters["library_cpu_ns_per_byte"] = libraryCpu * 1e9 / bytes;
    state.counters["copy_cpu_ns_per_byte"] = copyCpu * 1e9 / bytes;
    state.counters["library_vs_copy"] = copyCpu > 0 ? libraryCpu / copyCpu : 0;
    state.counters["library_idle_cpu_ms_per_s"] = idle * 1e3;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DownloadOverheadPerByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
