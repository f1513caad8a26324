// A wall of live windows as a monitoring host lays it out, through the C exports: one host
// connection, which never reads its events, makes 176x144 windows in 16 columns 120 x 64 pixels
// apart on a 1920x1200 screen (they overlap, and the last column reaches past the screen's edge),
// each showing a camera of its own at 176x144 and 25 frames/s. The wall climbs to 256 windows three
// times over, each time from Init to UnInit, and every window must keep drawing at 20 frames/s or
// more at every step, close when asked, and let UnInit end.
//
// It runs on an X server of its own with a screen of the wall's size, alone (RUN_SERIAL), so that
// neither the other suites' windows nor their processes share the rate it checks. Under the
// sanitizers, whose builds run far slower, the wall climbs once to 128 windows, and every window must
// draw again at each step, not keep the rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "device/login_device_mdl.h"
#include "platform/win_gdi.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/sim_world.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

constexpr int kWindows = 256;
constexpr int kColumns = 16;
constexpr int kStepX = 120;
constexpr int kStepY = 64;
constexpr int kWidth = 176;
constexpr int kHeight = 144;
constexpr int kCameraFps = 25;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRateChecked = false;
// Under a sanitizer every large allocation of the decoders is a mapping of its own, which a process
// of several hundred threads makes and drops slowly: one climb shows the errors a climb can make,
// and the release build climbs three times.
constexpr int kRuns = 1;
// A window's close waits for its player thread, which a sanitizer's allocator can hold for long.
constexpr auto kCloseWait = std::chrono::milliseconds(120000);
#else
constexpr bool kRateChecked = true;
constexpr int kRuns = 3;
constexpr auto kCloseWait = std::chrono::milliseconds(10000);
#endif
constexpr double kLeastFps = 20;
constexpr std::chrono::milliseconds kSanitizerDrawWait{30000};
// Under the sanitizers every large block the decoders free goes through the sanitizer's quarantine
// and its one lock, and is a mapping of its own: at 256 windows the process used two cores of an
// idle machine, windows sat for half a minute with their pictures queued, and on a machine whose
// processor time was shared a climb took over ten minutes. There the wall climbs to 128 windows;
// the normal build climbs to 256.
constexpr int kWallWindows = kRateChecked ? kWindows : 128;

struct Step {
    int windows;
    std::chrono::milliseconds warmUp;
    std::chrono::milliseconds count;
};
// The last step is the longest: that is where a painter that waits on what all windows share falls
// behind, and once behind it does not catch up.
constexpr std::array<Step, 3> kSteps = {{{64, 2000ms, 3000ms}, {128, 2000ms, 3000ms}, {256, 4000ms, 6000ms}}};

// An X server of the test's own, with one screen of the wall's size; DISPLAY names it while it runs.
class OwnXServer {
public:
    OwnXServer() {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(pipeEnds[0]);
            const std::string fd = std::to_string(pipeEnds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pipeEnds[1]);
        if (m_pid < 0) {
            close(pipeEnds[0]);
            return;
        }
        // The server writes its display number once it takes clients.
        std::string number;
        char c = 0;
        while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') number += c;
        close(pipeEnds[0]);
        if (number.empty()) return;
        m_display = ":" + number;
        const char *before = std::getenv("DISPLAY");
        if (before != nullptr) m_displayBefore = before;
        setenv("DISPLAY", m_display.c_str(), 1);
    }
    ~OwnXServer() {
        if (!m_display.empty()) {
            if (m_displayBefore.empty()) {
                unsetenv("DISPLAY");
            } else {
                setenv("DISPLAY", m_displayBefore.c_str(), 1);
            }
        }
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    OwnXServer(const OwnXServer &) = delete;
    OwnXServer &operator=(const OwnXServer &) = delete;

    const std::string &Name() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_displayBefore;
};

std::array<std::atomic<uint64_t>, kWindows> g_draws{};

void TAVRO_CALL CountDraw(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {
    if (port >= 0 && port < kWindows) g_draws[static_cast<size_t>(port)].fetch_add(1, std::memory_order_relaxed);
}

std::string CameraAddress(int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// One climb: Init, the cameras logged in, the wall opened step by step with the rate of every window
// checked at each step, one window closed, UnInit. Failures name the run, the step and the window.
class WallRun {
public:
    explicit WallRun(int run) : m_run(run) {}
    ~WallRun() {
        if (m_started) Tavro_Client_UnInit();
        if (m_host != nullptr) XCloseDisplay(m_host);
    }

    void Climb() {
        tavro_sim::World &world = tavro_test::FreshWorld();
        for (int i = 0; i < kWallWindows; ++i) {
            tavro_sim::VideoProfile video;
            video.fps = kCameraFps;
            video.width = kWidth;
            video.height = kHeight;
            ASSERT_TRUE(world.AddDevice(
                tavro_sim::NumberedMakerCamera("wall", i, CameraAddress(i), "wall123", "00:12:35:ee", video)));
        }
        ASSERT_EQ(Tavro_Client_Init(nullptr, &tavro_test::EventRecorder::Callback, &m_events, TavroClientType_Kelpa),
                  0);
        m_started = true;
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        for (int group = 0; group < 4; ++group) {
            ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, group, reinterpret_cast<void *>(&CountDraw), nullptr), 1);
        }
        std::vector<int32_t> devices;
        for (int i = 0; i < kWallWindows; ++i) {
            const std::string name = "wall-" + std::to_string(i);
            devices.push_back(tavro_test::AddStoredDevice(name.c_str(), CameraAddress(i).c_str(), "wall123"));
            ASSERT_GT(devices.back(), 0);
        }
        // A login that a loaded machine lets time out is tried again, as a host does.
        std::set<int32_t> offline(devices.begin(), devices.end());
        for (int attempt = 0; attempt < 3 && !offline.empty(); ++attempt) {
            std::vector<int32_t> ids(offline.begin(), offline.end());
            ids.push_back(0);
            const size_t before = m_events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
            Tavro_Client_DeviceLoginOrLogout(ids.data(), 1);
            std::set<int32_t> answered;
            tavro_test::WaitUntil(
                [&] {
                    const auto results = m_events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
                    for (size_t i = before; i < results.size(); ++i) {
                        answered.insert(results[i].v1);
                        const int32_t result = results[i].v3;
                        if (result == CLoginDeviceMdl::kLoginSucceeded || result == CLoginDeviceMdl::kAlreadyOnline) {
                            offline.erase(results[i].v1);
                        }
                    }
                    return std::all_of(ids.begin(), ids.end() - 1, [&](int32_t id) { return answered.count(id) != 0; });
                },
                120000ms);
        }
        std::map<int32_t, int> lastResults;
        for (const tavro_test::HostEvent &e : m_events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT)) {
            if (offline.count(e.v1) != 0) ++lastResults[e.v3];
        }
        std::string seen;
        for (const auto &[result, count] : lastResults)
            seen += " " + std::to_string(result) + " x" + std::to_string(count);
        ASSERT_TRUE(offline.empty()) << offline.size() << " cameras did not log in; their results:" << seen;

        // The host's own connection: it makes and maps the windows and never reads an event.
        m_host = XOpenDisplay(nullptr);
        ASSERT_NE(m_host, nullptr);
        int opened = 0;
        for (const Step &step : kSteps) {
            if (step.windows > kWallWindows) break;
            for (; opened < step.windows; ++opened) {
                const Window w = XCreateSimpleWindow(m_host, DefaultRootWindow(m_host), (opened % kColumns) * kStepX,
                                                     (opened / kColumns) * kStepY, kWidth, kHeight, 0, 0, 0);
                XMapWindow(m_host, w);
                XFlush(m_host);
                ASSERT_EQ(Tavro_Client_CreatePlayWindow(opened, static_cast<uintptr_t>(w), 0), 0);
                ASSERT_EQ(
                    Tavro_Client_StartPreview(devices[static_cast<size_t>(opened)], opened, 0, StreamType_Main, 0), 1);
            }
            ASSERT_TRUE(m_events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, static_cast<size_t>(opened), 60000ms))
                << "run " << m_run << ": not every window of " << opened << " opened";
            CheckRates(step);
        }

        // A window closes at this load, and UnInit ends with the whole wall open.
        const size_t closes = m_events.EventsOf(EVENT_WINDOW, EVT_WND_CLOSED).size();
        EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWallWindows - 1), 1);
        EXPECT_TRUE(m_events.WaitFor(EVENT_WINDOW, EVT_WND_CLOSED, closes + 1, kCloseWait))
            << "run " << m_run << ": window " << kWallWindows - 1 << " did not close";
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        m_started = false;
    }

private:
    void CheckRates(const Step &step) {
        std::this_thread::sleep_for(step.warmUp);
        std::vector<uint64_t> before(static_cast<size_t>(step.windows));
        for (size_t i = 0; i < before.size(); ++i) before[i] = g_draws[i].load();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(step.count);
        if (!kRateChecked) {
            // A player thread may wait seconds for the sanitizer's allocator: every window must draw
            // again, within a while.
            tavro_test::WaitUntil(
                [&] {
                    for (size_t i = 0; i < before.size(); ++i)
                        if (g_draws[i].load() == before[i]) return false;
                    return true;
                },
                kSanitizerDrawWait);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int slow = 0;
        std::string slowest;
        for (size_t i = 0; i < before.size(); ++i) {
            const auto frames = static_cast<double>(g_draws[i].load() - before[i]);
            const double fps = frames / seconds;
            const bool keptUp = kRateChecked ? fps >= kLeastFps : frames > 0;
            if (keptUp) continue;
            if (++slow <= 8) slowest += " " + std::to_string(i) + ":" + std::to_string(fps).substr(0, 4);
        }
        EXPECT_EQ(slow, 0) << "run " << m_run << ", " << step.windows << " windows: " << slow << " windows drew below "
                           << (kRateChecked ? kLeastFps : 0) << " frames/s (window:fps)" << slowest;
    }

    int m_run;
    tavro_test::TempHome m_home;
    tavro_test::EventRecorder m_events;
    Display *m_host = nullptr;
    bool m_started = false;
};

TEST(LiveWall, EveryWindowOfA256WindowWallKeepsItsRateInEachOfThreeRuns) {
    OwnXServer server;
    TAVRO_REQUIRE(!server.Name().empty(), "Xvfb (package xvfb)");
    // The library's connection opens on first use; one opened before, by an earlier test of this
    // process, would be on another server.
    Display *shared = tavro_platform::SharedXDisplay();
    ASSERT_NE(shared, nullptr);
    if (server.Name() != DisplayString(shared)) GTEST_SKIP() << "needs a process of its own (ctest gives it one)";
    for (int run = 1; run <= kRuns; ++run) {
        WallRun(run).Climb();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
