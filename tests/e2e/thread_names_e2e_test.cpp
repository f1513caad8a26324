// The names of a running host's threads: with devices of every family logged in, live windows
// playing (a fisheye window among them, dewarped by OpenGL where the display has it), a window
// recording, a device recording playing back, a talk and alarms arriving, every thread of the
// process is the host's main thread, one of the library's ("tavro-<role>"), of the player engine
// ("player-<role>"), of the stand-ins and the simulated world ("sim-<role>"), or one of the few
// threads that Qt and Mesa start for themselves, listed here by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/race_check.h"
#include "data/data_center.h"
#include "e2e/playback_host.h"
#include "sim/fisheye.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

// The threads of the process now, by kernel thread id: their names as the kernel keeps them.
std::map<int, std::string> Threads() {
    std::map<int, std::string> threads;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly)) continue;  // ended meanwhile
        threads[task.toInt()] = comm.readAll().trimmed().toStdString();
    }
    return threads;
}

bool StartsWith(const std::string &name, const std::string &prefix) {
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// A name of the scheme: one of the three prefixes and a role after it.
bool InScheme(const std::string &name) {
    return StartsWith(name, "tavro-") || StartsWith(name, "player-") || StartsWith(name, "sim-");
}

// Threads that the framework and the OpenGL driver start for themselves: Qt's session-bus and X
// event readers, Mesa's software rasterizer ("llvmpipe-<n>", "gallium...") and its shader cache
// queue, which Mesa names after the program ("<program>:disk$<n>"), and the driver's other workers,
// which take the name the platform layer gives the thread that sets up OpenGL ("gl-driver").
bool OutsideThread(const std::string &name) {
    if (name == "QDBusConnection" || name == "QXcbEventQueue" || name == "gl-driver") return true;
    if (StartsWith(name, "llvmpipe-") || StartsWith(name, "gallium")) return true;
    return name.find(":disk$") != std::string::npos;
}

// The library's and the players' threads of which several may run at once (a requested-login
// worker left to finish an ended login beside the one that serves the queue, among them); of every
// other name of theirs one runs at a time, so a second one is a thread that took its starter's name.
bool MayRepeat(const std::string &name) {
    if (!StartsWith(name, "tavro-") && !StartsWith(name, "player-")) return true;
    return name == "tavro-loginreq" || name == "player-convert" || name == "player-mic" || name == "player-xevents" ||
           name == "player-parked";
}

// ThreadSanitizer's runtime runs a background thread of its own, which carries the program's name.
constexpr int kSanitizerThreads = TAVRO_TSAN ? 1 : 0;

struct Device {
    const char *address;
    int32_t port;
    const char *password;
    int32_t vendor;
    int32_t channel;  // shown live
};

class ThreadNames : public tavro_test::PlaybackHost {
protected:
    static constexpr int32_t kFisheyeWindow = 2;

    void SetUp() override {
        PlaybackHost::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        tavro_sim::World::Instance().SetWaitScale(20);
        // The fisheye camera announces its lens on every live stream.
        tavro_sim::FisheyeLens lens;
        lens.params = {160, 160, 160, 0, 0};
        lens.rectangles = {{2048, 2048, 6144, 6144}};
        ASSERT_TRUE(tavro_sim::World::Instance().EditDevice("fisheye-camera",
                                                            [&](tavro_sim::DeviceProfile &d) { d.lens = lens; }));
    }

    // Every thread now: the main thread by its id, every other one by its name. A new thread
    // carries the name of the thread that started it until its first steps name it, so a name off
    // the scheme, or a second thread of a name that runs once, counts only when it is still there
    // a moment later. Each such name is added to `strays` with the step it was seen at.
    void Look(const char *step) {
        if (Strays(Threads()).empty()) return;
        std::this_thread::sleep_for(200ms);
        for (const std::string &name : Strays(Threads())) strays.insert(name + " (" + step + ")");
    }
    // The names off the scheme, and the names of which more threads run than may.
    static std::set<std::string> Strays(const std::map<int, std::string> &threads) {
        std::set<std::string> out;
        std::map<std::string, int> count;
        const auto main = threads.find(getpid());
        int sanitizerThreads = kSanitizerThreads;
        for (const auto &[tid, name] : threads) {
            if (tid == getpid() || name.empty()) continue;  // the main thread; one that is ending
            // The sanitizer's own thread, started before main, has the program's name.
            if (main != threads.end() && name == main->second && sanitizerThreads > 0) {
                --sanitizerThreads;
                continue;
            }
            if (!InScheme(name) && !OutsideThread(name)) out.insert(name);
            if (++count[name] > 1 && !MayRepeat(name)) out.insert(name + " twice");
        }
        return out;
    }
    static bool Running(const std::string &name) {
        for (const auto &thread : Threads())
            if (thread.second == name) return true;
        return false;
    }
    // The threads a step is about run (each within the usual wait): the scenario reaches them.
    static void ExpectRunning(const std::vector<std::string> &names) {
        for (const std::string &name : names) EXPECT_TRUE(WaitUntil([&] { return Running(name); })) << name;
    }

    int32_t AddOnline(const Device &d) {
        const int32_t before = static_cast<int32_t>(events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size());
        const int32_t id =
            Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.address, 0, 0, 0, 1);
        if (id <= 0) return 0;
        const bool online = WaitUntil([&] {
            const auto logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
            for (size_t i = static_cast<size_t>(before); i < logins.size(); ++i)
                if (logins[i].v1 == id && logins[i].v3 == 1) return true;
            return false;
        });
        return online ? id : 0;
    }
    // A live window bound to a new X11 window, playing the device's channel.
    void ShowLive(int32_t window, int32_t device, int32_t channel) {
        live.push_back(X11TestWindow::Create(176, 144));
        ASSERT_NE(live.back(), nullptr);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(window, live.back()->Handle(), 0), 0);
        const uint64_t before = Decoded(window);
        ASSERT_EQ(Tavro_Client_StartPreview(device, window, channel, StreamType_Main, 0), 1);
        ASSERT_TRUE(WaitUntil([&] { return Decoded(window) > before + 2; }, 20000ms)) << "window " << window;
    }

    std::vector<std::unique_ptr<X11TestWindow>> live;
    std::set<std::string> strays;
};

TEST_F(ThreadNames, EveryThreadOfABusyHostIsNamedByTheScheme) {
    Look("started, logged in");
    const Device devices[] = {
        {"127.0.0.10", 34567, "admin123", VendorType_Maker, 0},
        {"127.0.0.10", 34567, "admin123", VendorType_Maker, 1},
        {"127.0.0.12", 34567, "fish1234", VendorType_Maker10, 0},
        {"127.0.0.20", 80, "onvif123", VendorType_Onvif, 0},
        {"127.0.0.30", 8000, "hik12345", VendorType_Hikvision, 0},
        {"127.0.0.40", 37777, "dahua123", VendorType_Dahua, 0},
    };
    std::map<std::string, int32_t> ids;
    for (int32_t window = 0; window < static_cast<int32_t>(std::size(devices)); ++window) {
        const Device &d = devices[window];
        SCOPED_TRACE(d.address);
        int32_t &id = ids[d.address];
        if (id == 0) id = AddOnline(d);
        ASSERT_GT(id, 0);
        ShowLive(window, id, d.channel);
        if (window == 0) {
            // The OpenGL probe needs a bound window; the fisheye window renders with OpenGL when
            // the display has it.
            EXPECT_EQ(Tavro_Client_IsSupportOpenGL(), 1);
            ASSERT_TRUE(WaitUntil([] { return CDataCenter::Instance()->GetOpenGlSupport() != -1; }));
        }
    }
    // The library's standing threads, the windows' players and the live streams.
    ExpectRunning({"tavro-dispatch", "tavro-bus", "tavro-monitor", "tavro-login", "tavro-config", "tavro-devctrl",
                   "tavro-playback", "tavro-log", "tavro-trim", "tavro-relogin", "tavro-alarmloop", "tavro-storage",
                   "player-0", "player-5", "sim-live"});
    // The fisheye window's render thread, where the display has OpenGL.
    if (CDataCenter::Instance()->GetOpenGlSupport() == 1) ExpectRunning({"tavro-gl-" + std::to_string(kFisheyeWindow)});
    Look("live windows");

    const QString folder = home.File(QStringLiteral("manual"));
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !QDir(folder + QStringLiteral("/1")).entryList(QDir::Files).isEmpty(); }));
    ExpectRunning({"tavro-rotation"});
    Look("recording");

    // The archive's 20-second recording of channel 1, playing with pictures.
    const SearchResult found = Search(archive, 1, 2, 1);
    ASSERT_EQ(found.files.size(), 1u);
    const uint64_t played = Decoded(kWindow);
    ASSERT_EQ(
        Tavro_Client_PlaybackByFile(kWindow, found.files.data(), 1, 0, 0, &tavro_test::ProgressLog::Proc, &progress),
        TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= played + 10; }));
    ExpectRunning(
        {"player-" + std::to_string(kWindow), "sim-recording", "tavro-pbsession", "tavro-progress", "tavro-fileend"});
    Look("playing back");

    ASSERT_EQ(Tavro_Client_StartTalk(ids["127.0.0.10"]), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_TALK_STARTED, 1, 10000ms));
    ExpectRunning({"sim-talk", "player-mic"});
    tavro_sim::World::Instance().RaiseAlarm("recorder", 1, 1);
    ASSERT_TRUE(events.WaitFor(EVENT_ALARM, 1, 1, 10000ms));
    ExpectRunning({"tavro-alarm"});
    Look("talking, alarms");

    ASSERT_EQ(Tavro_Client_StopTalk(ids["127.0.0.10"]), 1);
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    ASSERT_EQ(Tavro_Client_StopPlayback(kWindow), TAVRO_SUCCESS);
    Look("stopped");

    EXPECT_TRUE(strays.empty()) << ::testing::PrintToString(strays);
}

}  // namespace
