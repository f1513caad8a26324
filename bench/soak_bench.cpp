// The memory of a long run, through the C exports against the simulated world, in one of two host
// mixes (TAVRO_SOAK_MIX or --tavro_soak_mix=):
//   logins (the default)  32 live windows (one camera each, 176x144 at 25 frames/s), four of them
//                         recording, a device playback that loops through the default world's
//                         recorder's twelve-second recordings (each file to its end, then the next), a
//                         local playback that loops over a recording the library made, and once a
//                         minute every device logged out and in again (the host then reopens its
//                         windows and recordings);
//   switching             48 live windows that switch every half minute between two sets of 48
//                         cameras, eight of them recording (started again after each switch), a talk
//                         with the recorder every 20 s (10 s long), a record search and a download of
//                         one of the recorder's files each minute, and each minute one camera on show
//                         that loses its link for a quarter of a minute.
// Once a minute it prints the process's resident memory (VmRSS), its anonymous part (RssAnon: the
// heap, the stacks and the other private mappings; the rest is mapped files), the heap in use
// (mallinfo2: arena bytes in use and mapped blocks), the number of malloc arenas (malloc_info),
// threads and open descriptors; at the end the growth of both resident figures per hour after the
// first 10 minutes (a least-squares line through the minutes from the 10th on; from the 1st when the
// run is shorter), the threads that were started during the run by name (seen by a sampler every
// 20 ms, so a thread that lives shorter may be missed), the library's heap trims and their CPU, and
// the threads and descriptors after every device was logged out (the logins mix's playbacks go on).
//
// The brief run (as scripts/test runs every benchmark) takes two minutes of 4 s each of the logins
// mix. The long run:
//   TAVRO_SOAK_MINUTES=60 [TAVRO_SOAK_MIX=switching] xvfb-run -a tavro_bench_soak
// (or --tavro_soak_minutes=60); TAVRO_SOAK_MINUTE_SECONDS (--tavro_minute_seconds=S) shortens the
// host's minute, which sets the pace of the host's steps and of the samples, not the library's clocks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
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
#include <utility>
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

constexpr int32_t kDeviceWindow = 256;
constexpr int32_t kLocalWindow = 257;
constexpr int kSettledMinute = 10;  // the growth per hour counts from this minute on
constexpr auto kHostTurn = 100ms;   // the host's loop of playback restarts and timed steps

enum class Mix { Logins, Switching };

// What a mix shows: live windows, the cameras they show (two sets for the switching mix) and the
// windows that record.
struct MixShape {
    const char *name;
    int windows;
    int cameras;
    int recording;
};
constexpr MixShape kLoginsShape{"logins", 32, 32, 4};
constexpr MixShape kSwitchingShape{"switching", 48, 96, 8};

// ---- options --------------------------------------------------------------------------------------

struct Options {
    int minutes = 2;
    double minuteSeconds = 4;
    Mix mix = Mix::Logins;
};
Options g_options;

// False for a name that is neither mix.
bool ParseMix(const char *text, Mix *mix) {
    if (std::strcmp(text, "logins") == 0) {
        *mix = Mix::Logins;
    } else if (std::strcmp(text, "switching") == 0) {
        *mix = Mix::Switching;
    } else {
        std::fprintf(stderr, "soak: no mix \"%s\" (logins, switching)\n", text);
        return false;
    }
    return true;
}

bool ParseOptions(int *argc, char **argv) {
    const char *minutes = std::getenv("TAVRO_SOAK_MINUTES");
    const char *seconds = std::getenv("TAVRO_SOAK_MINUTE_SECONDS");
    const char *mix = std::getenv("TAVRO_SOAK_MIX");
    if (mix != nullptr && *mix != '\0' && !ParseMix(mix, &g_options.mix)) return false;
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
        } else if (std::strncmp(arg, "--tavro_soak_mix=", 17) == 0) {
            if (!ParseMix(arg + 17, &g_options.mix)) return false;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
}

const MixShape &Shape() { return g_options.mix == Mix::Switching ? kSwitchingShape : kLoginsShape; }

// ---- what the process holds -----------------------------------------------------------------------

struct ProcessSample {
    double rssMb = 0;
    double anonMb = 0;  // the anonymous part of rssMb
    double heapMb = 0;  // in use: arena chunks and mapped blocks
    int arenas = 0;
    int threads = 0;
    int fds = 0;
};

// A figure of /proc/self/status in kB ("VmRSS:", "RssAnon:"), in MB.
double StatusMb(const char *field) {
    std::ifstream status("/proc/self/status");
    const size_t length = std::strlen(field);
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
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
    s.rssMb = StatusMb("VmRSS:");
    s.anonMb = StatusMb("RssAnon:");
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

// The slope of a least-squares line through (minute, the figure in MB), in MB per hour.
double MbPerHour(const std::vector<ProcessSample> &samples, size_t from, double ProcessSample::*figure) {
    const size_t n = samples.size() > from ? samples.size() - from : 0;
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = from; i < samples.size(); ++i) {
        const double x = static_cast<double>(i);
        const double y = samples[i].*figure;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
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
    int talkStarts = 0;           // talks that started (event (1, 5) with 0)
    int downloadEnds = 0;         // downloads by file that ended or failed (event (3, 12))
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t,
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
    } else if (category == EVENT_DEVICE && code == EVT_DEV_TALK_STARTED) {
        if (v2 == 0) ++g_host.talkStarts;
    } else if (category == EVENT_WINDOW && code == EVT_WND_DOWNLOAD_FILE_REFUSED) {
        ++g_host.downloadEnds;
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
    // recordings running, the recorder's file list found and the mix's host loop running.
    bool Start(std::string *why) {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        {
            std::ofstream config((m_home.path() + QStringLiteral("/config.ini")).toStdString());
            config << "[Local]\nDefaultAdminPassword=soak1234\n";
        }
        tavro_sim::World::Instance().Reset();
        for (int i = 0; i < Shape().cameras; ++i) {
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
        for (int i = 0; i < Shape().cameras; ++i) {
            const std::string name = "soak-" + std::to_string(i);
            const int32_t id = Tavro_Client_AddDeviceByIP(CameraAddress(i).c_str(), 34567, "admin", "soak1234",
                                                          VendorType_Maker, name.c_str(), 0, 0, 0, 1);
            if (id <= 0) return Fail(why, "a camera was not added");
            m_cameras.push_back(id);
        }
        if (!WaitAllOnline()) return Fail(why, "the devices did not come online");

        m_display = XOpenDisplay(nullptr);
        for (int i = 0; i < Shape().windows; ++i) Tavro_Client_CreatePlayWindow(i, MakeWindow(i), 0);
        Tavro_Client_CreatePlayWindow(kDeviceWindow, MakeWindow(Shape().windows), 1);
        Tavro_Client_CreatePlayWindow(kLocalWindow, MakeWindow(Shape().windows + 1), 1);
        m_recordFolder = m_home.path() + QStringLiteral("/records");
        QDir().mkpath(m_recordFolder);
        m_downloadFolder = m_home.path() + QStringLiteral("/downloads");
        QDir().mkpath(m_downloadFolder);
        Tavro_Client_SetDownloadPath(m_downloadFolder.toLocal8Bit().constData());
        OpenWindows(0);
        if (g_options.mix == Mix::Logins && !RecordLocalFile(why)) return false;

        // The recorder's channel 0 of yesterday: 24 recordings of 12 s.
        m_deviceFiles = SearchRecorder();
        if (m_deviceFiles.empty()) return Fail(why, "the recorder has no recordings");
        m_loops = std::thread([this] { g_options.mix == Mix::Logins ? PlaybackLoops() : SwitchingLoop(); });
        return true;
    }

    // The host's step of a minute of the logins mix: every device out and in again; then the host
    // opens its windows and recordings again. The switching mix's steps run on their own loop.
    bool MinuteStep() {
        if (g_options.mix != Mix::Logins) return true;
        LogoutAll();
        std::vector<int32_t> ids = AllDevices();
        ids.push_back(0);
        Tavro_Client_DeviceLoginOrLogout(ids.data(), 1);
        if (!WaitAllOnline()) {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            std::fprintf(stderr, "soak: %zu of %zu devices online again\n", g_host.online.size(), ids.size() - 1);
            return false;
        }
        OpenWindows(0);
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

    // The mix's own counts for the minute table: names and values.
    std::vector<std::pair<const char *, int>> Counts() const {
        if (g_options.mix == Mix::Logins)
            return {{"dev_pb", m_deviceStarts.load()}, {"local_pb", m_localStarts.load()}};
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return {{"switches", m_switches.load()},
                {"talks", g_host.talkStarts},
                {"searches", m_searches.load()},
                {"downloads", g_host.downloadEnds},
                {"drops", m_drops.load()}};
    }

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

    // Every live window shows the camera of its number in the set; the recording windows record.
    void OpenWindows(int set) {
        for (int i = 0; i < Shape().windows; ++i)
            Tavro_Client_StartPreview(m_cameras[static_cast<size_t>(set * Shape().windows + i)], i, 0, StreamType_Main,
                                      0);
        const QByteArray folder = m_recordFolder.toLocal8Bit();
        for (int i = 0; i < Shape().recording; ++i) {
            // A window records once its video is there; the first try may come before it.
            for (int attempt = 0; attempt < 50 && Tavro_Client_StartManualRecord(i, 0, folder.constData()) != 1;
                 ++attempt) {
                if (Tavro_Client_isRecording(i) == 1) break;
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    // A recording of the library's for the local playback: a few seconds of the last window.
    bool RecordLocalFile(std::string *why) {
        const int32_t window = Shape().windows - 1;
        const int64_t from = QDateTime::currentSecsSinceEpoch() - 1;
        const QByteArray folder = m_recordFolder.toLocal8Bit();
        Tavro_Client_StartManualRecord(window, 0, folder.constData());
        std::this_thread::sleep_for(3s);
        Tavro_Client_StopManualRecord(window);
        const auto until = SteadyClock::now() + 20s;
        while (SteadyClock::now() < until) {
            int32_t count = 1;
            if (Tavro_Client_QureyLocalRecordByChannel(m_cameras[static_cast<size_t>(window)], 0, from,
                                                       QDateTime::currentSecsSinceEpoch() + 60, 0, &m_localFile,
                                                       &count) >= 1)
                return true;
            m_localFile.FilePath[0] = '\0';
            std::this_thread::sleep_for(100ms);
        }
        return Fail(why, "no local recording");
    }

    // The files of the recorder's channel 0 of yesterday; empty when the search did not end in time.
    std::vector<LocalRecordFile> SearchRecorder() {
        int ends = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            g_host.found.clear();
            ends = g_host.searchEnds;
        }
        Tavro_Client_QueryDeviceRecord(m_recorder, 0, Yesterday(), Yesterday() + 86400, 0, ++m_queryId);
        m_searches.fetch_add(1);
        if (!WaitHost([&] { return g_host.searchEnds > ends; }, 30000ms)) return {};
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return std::exchange(g_host.found, {});
    }

    bool RecorderOnline() {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return g_host.online.count(m_recorder) != 0;
    }
    int Ends(int32_t window) {
        std::lock_guard<std::mutex> lock(g_host.mutex);
        return g_host.ends[window];
    }

    // The logins mix's playback loops: each playback starts again when it ended (or, should its end
    // not come, after a while), the device playback with the recorder's next file.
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

    // The switching mix's host: its steps fall due by the host's clock (a minute of minuteSeconds).
    void SwitchingLoop() {
        const auto minute =
            std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(g_options.minuteSeconds));
        const auto t0 = SteadyClock::now();
        auto nextSwitch = t0 + minute / 2;
        auto nextTalk = t0;
        auto talkEnd = SteadyClock::time_point::max();
        auto nextMinute = t0 + minute;
        auto restore = SteadyClock::time_point::max();
        std::string dropped;
        int set = 0;
        size_t nextFile = 0;
        while (!m_stopLoops.load()) {
            const auto now = SteadyClock::now();
            if (now >= nextSwitch) {
                set = 1 - set;
                OpenWindows(set);
                m_switches.fetch_add(1);
                nextSwitch += minute / 2;
            }
            if (now >= nextTalk) {
                Tavro_Client_StartTalk(m_recorder);
                talkEnd = now + minute / 6;
                nextTalk += minute / 3;
            }
            if (now >= talkEnd) {
                Tavro_Client_StopTalk(m_recorder);
                talkEnd = SteadyClock::time_point::max();
            }
            if (now >= restore) {
                tavro_sim::World::Instance().RestoreLink(dropped);
                restore = SteadyClock::time_point::max();
            }
            if (now >= nextMinute) {
                // The downloads before are done or failed by now: their files go, as a host moves them.
                for (const QString &name : QDir(m_downloadFolder).entryList(QDir::Files))
                    QFile::remove(m_downloadFolder + QLatin1Char('/') + name);
                if (RecorderOnline()) {
                    const std::vector<LocalRecordFile> files = SearchRecorder();
                    if (!files.empty())
                        Tavro_Client_StartDownloadRecordFile(&files[nextFile++ % files.size()], nullptr, nullptr);
                }
                // One camera on show loses its link; it comes back in a quarter of a minute.
                const int shown = set * Shape().windows + static_cast<int>(m_drops.load() * 7 % Shape().windows);
                dropped = "soak-" + std::to_string(shown);
                tavro_sim::World::Instance().DropLink(dropped);
                restore = SteadyClock::now() + minute / 4;
                m_drops.fetch_add(1);
                nextMinute += minute;
            }
            std::this_thread::sleep_for(kHostTurn);
        }
        if (talkEnd != SteadyClock::time_point::max()) Tavro_Client_StopTalk(m_recorder);
        if (restore != SteadyClock::time_point::max()) tavro_sim::World::Instance().RestoreLink(dropped);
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
    QString m_downloadFolder;
    bool m_started = false;
    Display *m_display = nullptr;
    int32_t m_recorder = 0;
    int32_t m_queryId = 0;
    std::vector<int32_t> m_cameras;
    std::vector<LocalRecordFile> m_deviceFiles;
    LocalRecordFile m_localFile{};
    std::atomic<bool> m_stopLoops{false};
    std::atomic<int> m_deviceStarts{0};
    std::atomic<int> m_localStarts{0};
    std::atomic<int> m_switches{0};
    std::atomic<int> m_searches{0};
    std::atomic<int> m_drops{0};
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
        if (g_options.mix == Mix::Logins) {
            std::printf(
                "\nsoak (logins): %d minutes of %.0f s; 32 live windows, 4 recording, device and local playback"
                " looping, every device logged out and in each minute\n",
                g_options.minutes, g_options.minuteSeconds);
        } else {
            std::printf(
                "\nsoak (switching): %d minutes of %.0f s; 48 live windows switched between 96 cameras every half"
                " minute, 8 recording, a talk every 20 s, a search, a download and a link drop each minute\n",
                g_options.minutes, g_options.minuteSeconds);
        }
        std::printf("%6s %9s %9s %9s %7s %8s %5s", "minute", "rss_mb", "anon_mb", "heap_mb", "arenas", "threads",
                    "fds");
        for (const auto &[name, n] : run.Counts()) std::printf(" %9s", name);
        std::printf("\n");
        std::vector<ProcessSample> samples;
        auto sample = [&](int minute) {
            samples.push_back(SampleProcess());
            const ProcessSample &s = samples.back();
            std::printf("%6d %9.1f %9.1f %9.1f %7d %8d %5d", minute, s.rssMb, s.anonMb, s.heapMb, s.arenas, s.threads,
                        s.fds);
            for (const auto &[name, n] : run.Counts()) std::printf(" %9d", n);
            std::printf("\n");
            std::fflush(stdout);
        };
        sample(0);
        const auto t0 = SteadyClock::now();
        for (int minute = 1; minute <= g_options.minutes; ++minute) {
            std::this_thread::sleep_until(t0 + std::chrono::duration<double>(minute * g_options.minuteSeconds));
            sample(minute);
            if (minute < g_options.minutes && !run.MinuteStep()) {
                state.SkipWithError("the devices did not come online again");
                return;
            }
        }
        const size_t from = samples.size() > kSettledMinute + 1 ? kSettledMinute : 1;
        const double rssPerHour = MbPerHour(samples, from, &ProcessSample::rssMb);
        const double anonPerHour = MbPerHour(samples, from, &ProcessSample::anonMb);
        std::printf("rss growth after minute %zu: %.1f MB/h (from %.1f to %.1f MB)\n", from, rssPerHour,
                    samples[from].rssMb, samples.back().rssMb);
        std::printf("rss_anon growth after minute %zu: %.1f MB/h (from %.1f to %.1f MB)\n", from, anonPerHour,
                    samples[from].anonMb, samples.back().anonMb);

        // Every device out: the logins mix's local playback plays on, its device one waits; the
        // switching mix's host has stopped.
        if (g_options.mix == Mix::Switching) run.StopLoops();
        run.LogoutAll();
        std::this_thread::sleep_for(3s);
        const ProcessSample out = SampleProcess();
        std::printf("after logging every device out: %d threads, %d fds, %.1f MB (%.1f MB anonymous, %.1f MB heap)\n",
                    out.threads, out.fds, out.rssMb, out.anonMb, out.heapMb);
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
        state.counters["rss_mb_per_hour"] = rssPerHour;
        state.counters["anon_mb_per_hour"] = anonPerHour;
        state.counters["threads_logged_out"] = out.threads;
        state.counters["fds_logged_out"] = out.fds;
        run.StopLoops();
    }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!ParseOptions(&argc, argv)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
