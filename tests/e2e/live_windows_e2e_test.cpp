// Live windows through the C exports against the simulated world, in real X11 windows: closes by
// camera and by device, a camera moved between windows, the windows of a device's second and third
// logins, open results per maker family, failed connects, host callbacks that call back into the
// library, the sound flags and snapshots.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "media/monitor_mdl.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::X11TestWindow;

namespace {

// The tests reach the world's counters, faults and settings by sim, while the library is given the
// address, password and vendor; all must name the same simulated device.
struct SimDevice {
    const char *sim;  // the world's id
    const char *address;
    const char *password;
    int32_t vendor;
};
constexpr SimDevice kRecorder{"recorder", "127.0.0.10", "admin123", VendorType_Maker};

using tavro_test::WaitUntil;

using tavro_test::LiveStreams;

int OpenPlayers(int32_t port) { return tavro_test::OpenPlayerStreams(port); }

// Counts from the moment of the call, so it shows that the port is decoding now, not that it once
// did: with 10 frames decoded before, it waits for the 13th. Returns false when the wait runs out.
bool Decodes(int32_t port) {
    auto &engine = tavro_player::CPlayerEngine::Instance();
    const uint64_t before = engine.GetCounters(port).decodedFrames;
    return WaitUntil([&] { return engine.GetCounters(port).decodedFrames > before + 2; });
}

// A failed ffprobe run comes back as text, so a comparison with the expected picture fails and
// prints the reason.
QString Probe(const QString &path) {
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "stream=codec_name,width,height");
    if (!probe.started || !probe.finished) return QString::fromStdString("ffprobe failed: " + probe.Failure());
    return QString::fromStdString(tavro_test::Trimmed(probe.out));
}

// The fixture for all tests here: a reset world and player engine, the library running and window
// 0 bound. Tests act through the C exports or the internal handles, wait for recorded events, call
// Settle where an answer has no event of its own, and then compare the world's streams, the
// engine's players and the module's sessions.
class LiveWindows : public ::testing::Test {
protected:
    void SetUp() override {
        windows[0] = X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(windows[0] != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        // The engine is one instance for the whole process, so players and counters of an earlier
        // test are cleared before the library starts.
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        events.CaptureTextFor(EVENT_WINDOW, EVT_WND_SNAPSHOT);
        Bind(0);
    }
    void TearDown() override {
        if (windows[0] == nullptr) return;
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        // The clock's scale and pinned time are static and outlive the test. They are put back
        // here and not in the tests, because a failed ASSERT leaves a test body early.
        tavro::Clock::SetScaleForTests(1);
        tavro::Clock::UnpinNowForTests();
    }

    // A host window for the number, made on first use and bound as a live window.
    uintptr_t Bind(int32_t number) {
        // Indexing the map makes an empty entry for a new number. A number bound before keeps its
        // X window and is bound to it again, which the OpenGL test uses to give window 0 its
        // handle back.
        auto &w = windows[number];
        if (w == nullptr) w = X11TestWindow::Create(352, 288);
        EXPECT_NE(w, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the failed check above is
        // followed by an explicit return.
        if (w == nullptr) return 0;
        EXPECT_EQ(Tavro_Client_CreatePlayWindow(number, w->Handle(), 0), 0);
        return w->Handle();
    }

    static int32_t AddDevice(const SimDevice &sim, const char *name) {
        return tavro_test::AddStoredDevice(name, sim.address, sim.password, sim.vendor);
    }

    // The host's road for an offline device: the first open logs it in, then it opens again.
    void OpenLive(int32_t deviceId, int32_t window, int32_t channel = 0) {
        // Taken before the open, so the wait below is for a new login result: with two recorded
        // already, it waits for the third.
        const size_t logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
        if (DeviceState(deviceId) != DeviceState_Online) {
            ASSERT_EQ(Tavro_Client_StartPreview(deviceId, window, channel, StreamType_Main, 0), 1);
            ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, logins + 1, 10000ms));
        }
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, window, channel, StreamType_Main, 0), 1);
    }
    // Opens and waits for the window's open result; its value 6.
    int32_t OpenAndWait(int32_t deviceId, int32_t window, int32_t channel = 0) {
        // The events are not cleared between opens, so the number already recorded is also the
        // index of the result this open will raise.
        const size_t before = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size();
        OpenLive(deviceId, window, channel);
        // INT32_MIN stands for no result in time and cannot be mistaken for the results 0 and -1.
        // A failed ASSERT in OpenLive does not end this method, so it can end up here too.
        if (!events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, before + 1, 10000ms)) return INT32_MIN;
        return events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, before).v6;
    }
    static int32_t DeviceState(int32_t deviceId) { return CDataCenter::Instance()->GetDeviceState(deviceId); }
    // Neither pointer is checked, so this is for use while the library is initialised.
    static CMonitorMdl *Module() { return CAppCenter::Instance()->ExistingLogicMdl()->MonitorMdl(); }
    // Waits until the module has handled everything posted before (a reply to a close that finds
    // nothing comes after the earlier messages of the module's queue).
    static void Settle() {
        LogicMessage m = MakeLogicMessage(LOT_Request_CloseVideoByCamera, LOT_Kind_Request);
        m.param[6] = -5;
        // Counted before the request is posted. With nothing pending, the post raises the count to
        // 1 and its reply brings it back to 0, which ends the wait; a count taken after the post
        // would end it at once.
        const size_t pending = CAppCenter::Instance()->PendingCount();
        CAppThread::PostRequest(m);
        WaitUntil([&] { return CAppCenter::Instance()->PendingCount() <= pending; });
    }

    tavro_test::TempHome home;
    EventRecorder events;
    std::map<int32_t, std::unique_ptr<X11TestWindow>> windows;
};

// ---- closes -------------------------------------------------------------------------------------

TEST_F(LiveWindows, CloseByCameraReachesOnlyThatCamera) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    Bind(1);
    // The first open takes the offline road and logs the recorder in; the second finds it online
    // and opens directly, so two cameras stream side by side.
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    ASSERT_EQ(OpenAndWait(id, 1, 1), 0);
    ASSERT_TRUE(Decodes(0));
    ASSERT_EQ(LiveStreams("recorder"), 2);
    Settle();
    // Cleared after Settle, so that what the module still raised for the opens is not taken for an
    // event of the close.
    events.Clear();

    EXPECT_EQ(Tavro_Client_StopPreview(id, 1), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED));
    const HostEvent closed = events.Nth(EVENT_VIDEO, EVT_VIDEO_CLOSED, 0);
    EXPECT_EQ(closed.v1, id);
    EXPECT_EQ(closed.v2, 1);
    EXPECT_EQ(closed.v3, 1);
    Settle();  // the record is reset right after its events
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(1), 0);
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 1);
    EXPECT_EQ(OpenPlayers(1), 0);
    EXPECT_EQ(LiveStreams("recorder"), 1);
    // Frames must still be arriving in window 0 after the close, so its stream and its player were
    // both left alone.
    EXPECT_TRUE(Decodes(0));
    // A camera no window shows posts nothing.
    EXPECT_EQ(Tavro_Client_StopPreview(id, 3), 1);
}

TEST_F(LiveWindows, CloseByDeviceEndsEveryStreamOfTheDevice) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    Bind(1);
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    ASSERT_EQ(OpenAndWait(id, 1, 2), 0);
    Settle();
    events.Clear();
    // Closes by device through the internal handle, and no window or camera is named: both
    // sessions, for channels 0 and 2, must be found from the device id.
    CMonitorHandle::Instance()->CloseDeviceWindows(id, 0);
    // Waits for both windows' closed events. The checks below read the video events, streams,
    // players and session count without another wait, so they also require that all this is done
    // before the second window event is raised.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_CLOSED, 2));
    // A set, because the order in which the two windows close does not matter.
    std::set<int32_t> closedWindows;
    for (const HostEvent &e : events.EventsOf(EVENT_VIDEO, EVT_VIDEO_CLOSED)) {
        EXPECT_EQ(e.v1, id);
        closedWindows.insert(e.v3);
    }
    EXPECT_EQ(closedWindows, (std::set<int32_t>{0, 1}));
    EXPECT_EQ(LiveStreams("recorder"), 0);
    EXPECT_EQ(OpenPlayers(0), 0);
    EXPECT_EQ(OpenPlayers(1), 0);
    EXPECT_EQ(Module()->SessionCount(), 0u);
    Settle();
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 0);
}

TEST_F(LiveWindows, MovedCameraLeavesTheOldWindowAndSurvivesItsClose) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    Bind(1);
    Bind(2);
    ASSERT_EQ(OpenAndWait(id, 1, 0), 0);
    ASSERT_TRUE(Decodes(1));
    // The same camera opened in another window moves its session and does not start a second one,
    // hence one stream below. The old window's player must be gone by the time this open's result
    // arrives.
    ASSERT_EQ(OpenAndWait(id, 2, 0), 0);
    EXPECT_EQ(OpenPlayers(1), 0) << "window 1's player is closed";
    EXPECT_EQ(OpenPlayers(2), 1);
    EXPECT_EQ(LiveStreams("recorder"), 1);

    events.Clear();
    // Window 1 no longer shows the camera, so its close must not reach the session that now draws
    // in window 2.
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(1), 1);
    Settle();
    // A missing event can be judged once the module has handled the close, which is what Settle
    // waits for.
    EXPECT_TRUE(events.EventsOf(EVENT_VIDEO, EVT_VIDEO_CLOSED).empty()) << "window 2 still shows the camera";
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(2), 1);
    EXPECT_EQ(LiveStreams("recorder"), 1);
    EXPECT_TRUE(Decodes(2));
}

TEST_F(LiveWindows, StreamSwitchInTheSameWindowKeepsItBoundForReopening) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    ASSERT_TRUE(Decodes(0));
    // The sub stream in the same window: the window is closed first, then opened again.
    const size_t before = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size();
    ASSERT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Sub, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, before + 1, 10000ms));
    EXPECT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, before).v6, 0);
    Settle();
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 1);
    // The main stream must have ended: one stream and one player are left after the switch, not
    // one for each stream type.
    EXPECT_EQ(LiveStreams("recorder"), 1);
    EXPECT_EQ(OpenPlayers(0), 1);
    // Whatever order the close's answer and the open took, the window is still bound: a lost link
    // asks the host to reopen it, with the stream it showed last.
    tavro_sim::World::Instance().DropLink("recorder");
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 1, 10000ms));
    const HostEvent reopen = events.Nth(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 0);
    EXPECT_EQ(reopen.v3, 0);
    // In this event value 6 carries the stream type to reopen with, not a result as in the open
    // event.
    EXPECT_EQ(reopen.v6, StreamType_Sub);
}

TEST_F(LiveWindows, ExtraLoginWindowsHaveSessionsAndLoginsOfTheirOwn) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    for (int32_t w : {330, 331, 390}) Bind(w);
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    auto &world = tavro_sim::World::Instance();
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), 1);

    // Windows 320 and above raise no open events: wait for their streams instead.
    const size_t openEvents = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size();
    // Both windows show channel 0, which window 0 shows already. Window 330 lies in 320-383 and
    // 390 in 384-447, so each takes a login of its own and the camera streams three times instead
    // of moving between windows.
    ASSERT_EQ(Tavro_Client_StartPreview(id, 330, 0, StreamType_Main, 0), 1);
    ASSERT_EQ(Tavro_Client_StartPreview(id, 390, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return LiveStreams("recorder") == 3; }));
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), 3)
        << "one login each for 320-383 and 384-447";
    // The last argument picks the login: 0 for the device's first, 1 and 2 for the extra ones. One
    // channel has a session on each.
    EXPECT_TRUE(Module()->ViewSession(id, 0, 0).exists);
    EXPECT_TRUE(Module()->ViewSession(id, 0, 1).exists);
    EXPECT_TRUE(Module()->ViewSession(id, 0, 2).exists);
    // The pointer is used again after the logout, which clears the handles but leaves the device's
    // record in the store.
    DeviceInfo *dev = CDataCenter::Instance()->GetDeviceInfo(id);
    EXPECT_GT(dev->SecondLoginHandle, 0);
    EXPECT_GT(dev->ThirdLoginHandle, 0);

    // A later window of the same range reuses its login.
    ASSERT_EQ(Tavro_Client_StartPreview(id, 331, 1, StreamType_Main, 0), 1);
    // Window 331 also lies in 320-383: a fourth stream starts while the login count stays at 3.
    ASSERT_TRUE(WaitUntil([&] { return LiveStreams("recorder") == 4; }));
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), 3);
    Settle();
    // Compared after Settle, so an open event for one of the extra windows would have been
    // recorded by now.
    EXPECT_EQ(events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size(), openEvents);

    // The device's logout takes its extra logins along.
    CMonitorHandle::Instance()->LogoutDevice(id);
    // Three logouts for three logins: the device's first and the two extra ones.
    ASSERT_TRUE(WaitUntil([&] { return world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogout) == 3; }));
    EXPECT_EQ(dev->SecondLoginHandle, 0);
    EXPECT_EQ(dev->ThirdLoginHandle, 0);
    // The logout stops the streams over those logins; the close by device ends every session.
    EXPECT_TRUE(WaitUntil([&] { return Module()->SessionCount() == 0; }));
}

// ---- open results --------------------------------------------------------------------------------

TEST_F(LiveWindows, EveryMakerFamilyOpensWithBothEvents) {
    // This camera is added to the world for this test; its id, address and password are repeated
    // in the table below and must agree with it.
    tavro_sim::DeviceProfile family9;
    family9.id = "family9-camera";
    family9.vendor = tavro_sim::kVendorMaker9;
    family9.address = "127.0.0.14";
    family9.password = "cam99999";
    family9.name = "Family 9";
    family9.serial = "TVR4A14000000009";
    family9.mac = "00:12:34:4a:14:09";
    ASSERT_TRUE(tavro_sim::World::Instance().AddDevice(family9));
    const SimDevice cases[] = {
        kRecorder,
        {"network-recorder", "127.0.0.13", "nvr12345", VendorType_Maker8},
        {"family9-camera", "127.0.0.14", "cam99999", VendorType_Maker9},
        {"fisheye-camera", "127.0.0.12", "fish1234", VendorType_Maker10},
    };
    int32_t window = 0;
    // Each device gets the next window, 0 to 3, and the earlier ones stay open, so the families
    // also run beside each other.
    for (const SimDevice &c : cases) {
        SCOPED_TRACE(c.sim);
        Bind(window);
        const int32_t id = AddDevice(c, c.sim);
        // With the events cleared for each device, index 0 below is this device's event and not
        // one of the device before.
        events.Clear();
        ASSERT_EQ(OpenAndWait(id, window), 0);
        // The two window events are raised on different threads, so each is waited for on its own
        // and no order between them is assumed.
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN));
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED));
        const HostEvent opened = events.Nth(EVENT_WINDOW, EVT_WND_STREAM_OPENED, 0);
        EXPECT_EQ(opened.v1, id);
        EXPECT_EQ(opened.v3, window);
        const HostEvent shown = events.Nth(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, 0);
        EXPECT_EQ(shown.v1, id);
        EXPECT_EQ(shown.v3, window);
        EXPECT_TRUE(Decodes(window));
        ++window;
    }
}

TEST_F(LiveWindows, FisheyeFlagFollowsTheCamerasConfiguration) {
    const SimDevice fisheye{"fisheye-camera", "127.0.0.12", "fish1234", VendorType_Maker10};
    const int32_t id = AddDevice(fisheye, "fisheye");
    enum class Config { Present, Absent, Failing, NoLens };
    struct Case {
        const char *what;
        Config config;
        int32_t flag;
    };
    // The flag is 1 when both configuration blocks are there and the lens byte is set; a missing
    // block, a failed read or a cleared byte gives 0, and the stream opens all the same.
    const Case cases[] = {
        {"lens and stream parameter", Config::Present, 1},
        {"no configuration on the camera", Config::Absent, 0},
        {"the system read fails", Config::Failing, 0},
        {"no fisheye lens", Config::NoLens, 0},
    };
    auto &world = tavro_sim::World::Instance();
    int32_t window = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both blocks are erased first, so no case inherits the configuration of the one before;
        // Absent stops there.
        world.EditDevice("fisheye-camera", [&](tavro_sim::DeviceProfile &d) {
            d.config.erase({9u, -1});
            d.config.erase({145u, 0});
            if (c.config == Config::Absent) return;
            std::vector<uint8_t> system(202, 0);
            // Byte 170 of the first block tells whether the camera has a fisheye lens: the NoLens
            // case differs from Present in this byte alone.
            system[170] = c.config == Config::NoLens ? 0 : 1;
            std::vector<uint8_t> param(264, 0);
            const int32_t word = 3;
            // Copied bytewise, because the block is a plain byte vector and the 32-bit word goes
            // in at byte offset 32.
            std::memcpy(param.data() + 32, &word, sizeof word);
            d.config[{9u, -1}] = system;
            d.config[{145u, 0}] = param;
        });
        // The failure counts for one call, so it is armed right before the open. The first case
        // leaves the camera online, so the third, the failing one, arms it here.
        if (DeviceState(id) == DeviceState_Online && c.config == Config::Failing)
            world.FailNext(tavro_sim::SdkCall::CorvexGetDevConfig, -11, "fisheye-camera");
        Bind(window);
        events.Clear();
        // OpenLive is not used, because a failure armed before the login could be spent on a read
        // made during it; for an offline camera it has to be armed between the login and the
        // second open.
        if (DeviceState(id) != DeviceState_Online) {
            ASSERT_EQ(Tavro_Client_StartPreview(id, window, 0, StreamType_Main, 0), 1);
            ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
            events.Clear();
            if (c.config == Config::Failing)
                world.FailNext(tavro_sim::SdkCall::CorvexGetDevConfig, -11, "fisheye-camera");
        }
        ASSERT_EQ(Tavro_Client_StartPreview(id, window, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED, 1, 10000ms));
        const HostEvent opened = events.Nth(EVENT_WINDOW, EVT_WND_STREAM_OPENED, 0);
        EXPECT_EQ(opened.v1, id);
        // In the stream-opened event value 2 is the fisheye flag, not the channel.
        EXPECT_EQ(opened.v2, c.flag);
        EXPECT_EQ(opened.v3, window);
        ++window;
    }
}

TEST_F(LiveWindows, FailedConnectResetsTheWindowAndLeavesNothingOpen) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    ASSERT_EQ(OpenAndWait(id, 0), 0);
    // Two different SDK errors, and the host must get the same result, -1, for both.
    for (int code : {-11, -100}) {
        SCOPED_TRACE(code);
        events.Clear();
        // Armed before the close below, but it waits for the next start of a stream, which is the
        // open after that close.
        tavro_sim::World::Instance().FailNext(tavro_sim::SdkCall::CorvexStartRealPlay, code, "recorder");
        // In the second round the window shows nothing, since the first round's open failed; the
        // close is still answered with 1.
        EXPECT_EQ(Tavro_Client_StopPreviewByWnd(0), 1);
        ASSERT_EQ(OpenAndWait(id, 0), -1);
        // The close of the window may answer with a (3, 1) of its own; the failed open's carries -1
        // and follows the open result from the same dispatch.
        EXPECT_TRUE(WaitUntil([&] {
            for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_CLOSED))
                if (e.v6 == -1) return true;
            return false;
        }));
        Settle();
        EXPECT_EQ(events.Last(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).v6, -1);
        EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 0);
        // Player and stream may go a little after the events, so both are polled instead of being
        // read once.
        EXPECT_TRUE(WaitUntil([] { return OpenPlayers(0) == 0; }));
        EXPECT_TRUE(WaitUntil([] { return LiveStreams("recorder") == 0; }));
        EXPECT_EQ(Module()->SessionCount(), 0u);
        // A failed open must not tell the host that a stream was opened; the events were cleared
        // at the start of the round.
        EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_STREAM_OPENED).empty());
    }
    // The window opens again afterwards.
    EXPECT_EQ(OpenAndWait(id, 0), 0);
    EXPECT_TRUE(Decodes(0));
}

// ---- host callbacks -------------------------------------------------------------------------------

TEST_F(LiveWindows, HostCallbacksMayCallBackAndArriveOnTheirThreads) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    // Shared with the hook, which may still run after the test body (until UnInit).
    struct CallbackState {
        std::mutex mutex;
        std::map<std::pair<int32_t, int32_t>, std::thread::id> threads;
        std::atomic<int> reentered{0};
    };
    // The hook holds a copy of this pointer, so the state lives as long as the hook does. The
    // references below are short names for the test body and are not captured.
    auto state = std::make_shared<CallbackState>();
    std::mutex &mutex = state->mutex;
    auto &threads = state->threads;
    std::atomic<int> &reentered = state->reentered;
    const std::thread::id host = std::this_thread::get_id();
    events.SetHook([state](const HostEvent &e) {
        std::mutex &mutex = state->mutex;
        auto &threads = state->threads;
        std::atomic<int> &reentered = state->reentered;
        const std::pair<int32_t, int32_t> key{e.category, e.code};
        // The library is called back from these events. Those the test provokes are raised on the
        // live module's thread, so a module that held a lock while raising them could block itself
        // here.
        const bool callsBack =
            (e.category == EVENT_WINDOW &&
             (e.code == EVT_WND_STREAM_OPENED || e.code == EVT_WND_RECORD_STATE || e.code == EVT_WND_RECORD_STOPPED)) ||
            (e.category == EVENT_VIDEO && e.code == EVT_VIDEO_CLOSED);
        // The library is called before the mutex is taken, so no library call runs while the hook
        // holds it.
        if (callsBack) {
            int32_t w = 0, h = 0;
            Tavro_Client_isRecording(0);
            Tavro_Client_GetVideoSize(0, &w, &h);
            ++reentered;
        }
        std::lock_guard<std::mutex> lock(mutex);
        threads[key] = std::this_thread::get_id();  // the latest raise of each event
    });
    ASSERT_EQ(OpenAndWait(id, 0), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED));
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PICTURE_SIZE));
    Settle();
    EXPECT_GE(reentered.load(), 1) << "(3, 27) called back";
    events.Clear();
    // Counting starts again for the close: one window closes, so one video-closed event calls back
    // and the count must be exactly 1.
    reentered = 0;
    CMonitorHandle::Instance()->CloseDeviceWindows(id, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, 5000ms)) << "the module is not stuck";
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_CLOSED, 1, 5000ms));
    EXPECT_EQ(reentered.load(), 1);
    // The hook writes the map on library threads, so it is read under the same mutex.
    std::unique_lock<std::mutex> lock(mutex);
    // The map's at throws for an event that was never raised, so a missing one fails the test
    // instead of comparing with an empty thread id.
    auto at = [&](int32_t category, int32_t code) { return threads.at({category, code}); };
    const std::thread::id dispatcher = at(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT);
    const std::thread::id module = at(EVENT_WINDOW, EVT_WND_STREAM_OPENED);
    const std::thread::id stream = at(EVENT_WINDOW, EVT_WND_PICTURE_SIZE);
    EXPECT_EQ(at(EVENT_WINDOW, EVT_WND_LIVE_SHOWN), dispatcher);
    EXPECT_EQ(at(EVENT_VIDEO, EVT_VIDEO_CLOSED), module);
    EXPECT_EQ(at(EVENT_WINDOW, EVT_WND_CLOSED), module);
    // A set drops duplicates: a size of 4 means that no two of these roles share a thread.
    const std::set<std::thread::id> distinct{host, dispatcher, module, stream};
    EXPECT_EQ(distinct.size(), 4u) << "host, dispatcher, live module and SDK stream are four threads";
    // Released before the next open, whose events run the hook: it would wait for this mutex and
    // hold up the library's thread.
    lock.unlock();
    // The module still serves.
    EXPECT_EQ(OpenAndWait(id, 0), 0);
}

// ---- sound ---------------------------------------------------------------------------------------

TEST_F(LiveWindows, SoundFlagsFollowWhatWasPosted) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    Bind(1);
    Bind(2);
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    ASSERT_EQ(OpenAndWait(id, 1, 1), 0);
    // Window 2 is bound but shows nothing.
    auto soundResults = [&] { return events.EventsOf(EVENT_WINDOW, EVT_WND_SOUND_RESULT).size(); };
    // The steps build on each other: each starts from the sound state the previous one left.
    struct Step {
        const char *what;
        bool open;
        int32_t window;
        size_t results;                   // sound-result events the step raises
        std::array<int32_t, 3> sounding;  // isSounding of windows 0, 1, 2 afterwards
    };
    // Window -1 means all live windows. In the third step window 0 already sounds and window 2
    // shows nothing, so window 1 alone changes and one result is raised, not three.
    const Step steps[] = {
        {"open one playing window", true, 0, 1, {1, 0, 0}},
        {"open a window that shows nothing", true, 2, 0, {1, 0, 0}},
        {"open all: only those still off", true, -1, 1, {1, 1, 0}},
        {"close a window that shows nothing", false, 2, 0, {1, 1, 0}},
        {"close one", false, 0, 1, {0, 1, 0}},
        {"close all: only those on", false, -1, 1, {0, 0, 0}},
        {"a playback window is not a live one", true, 260, 0, {0, 0, 0}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const size_t before = soundResults();
        // The call answers 1 whether or not it changes anything, so the events and flags below
        // tell the steps apart.
        EXPECT_EQ(s.open ? Tavro_Client_OpenSound(s.window) : Tavro_Client_CloseSound(s.window), 1);
        if (s.results > 0) {
            ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_SOUND_RESULT, before + s.results));
        }
        Settle();
        // Checked for equality after Settle, so a result too many fails as well; for steps that
        // raise none, Settle is the one wait there is.
        EXPECT_EQ(soundResults(), before + s.results);
        for (int32_t w = 0; w < 3; ++w) EXPECT_EQ(Tavro_Client_isSounding(w), s.sounding[w]) << "window " << w;
        for (size_t n = before; n < soundResults(); ++n) {
            const HostEvent e = events.Nth(EVENT_WINDOW, EVT_WND_SOUND_RESULT, n);
            EXPECT_EQ(e.v1, id);
            // Value 3 tells an opened sound from a closed one, and value 4 is the result of the
            // player's switch, 0 for success.
            EXPECT_EQ(e.v3, s.open ? 1 : 0);
            // The recorder's streams carry no audio, yet the player's sound switch answers.
            EXPECT_EQ(e.v4, 0);
        }
    }
    EXPECT_EQ(Tavro_Client_isSounding(300), 0);
}

// ---- snapshots -----------------------------------------------------------------------------------

TEST_F(LiveWindows, DefaultNamedSnapshotGoesUnderTheCaptureFolder) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    ASSERT_EQ(OpenAndWait(id, 0), 0);
    ASSERT_TRUE(Decodes(0));
    // The test does not create this folder, nor the one above it; the snapshot can be probed below
    // only if the library makes both.
    const QString folder = home.File(QStringLiteral("shots/today"));
    ASSERT_EQ(Tavro_Client_SetCapturePath(folder.toLocal8Bit().constData()), 1);
    // Pinned after the window decodes and before the capture, because the default file name is
    // made from the clock.
    tavro::Clock::PinNowForTests(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
    ASSERT_EQ(Tavro_Client_CaptureByWnd(0, 0, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_SNAPSHOT, 1, 10000ms));
    // Year, month, day, hour, minute, second and three digits of milliseconds, each padded with
    // zeros: 2026 03 04 05 06 07 089.
    const QString expected = folder + QStringLiteral("/20260304050607089.bmp");
    EXPECT_EQ(events.Nth(EVENT_WINDOW, EVT_WND_SNAPSHOT, 0).text4, expected.toStdString());
    EXPECT_EQ(Probe(expected), QStringLiteral("bmp,352,288"));
    // The capture was posted as a request; its reply must have removed it by the time the snapshot
    // event is seen.
    EXPECT_EQ(CAppCenter::Instance()->PendingCount(), 0u);
}

TEST_F(LiveWindows, SnapshotOfAnUnshownChannelPausesAndLeavesNothingBehind) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    ASSERT_EQ(OpenAndWait(id, 0, 0), 0);
    // The snapshot waits 2 s of clock time for the extra channel's first pictures and fails without
    // them. A quarter of that is plenty for a normal build; under ThreadSanitizer on a loaded machine
    // the first picture has been seen to take longer than that, so the wait keeps its full length.
#if defined(__SANITIZE_THREAD__)
    tavro::Clock::SetScaleForTests(1);
#else
    // At scale 4 the 2 s of clock time pass in 500 ms of real time.
    tavro::Clock::SetScaleForTests(4);
#endif
    const QString path = home.File(QStringLiteral("by-channel/ch3.bmp"));
    events.Clear();
    const auto start = std::chrono::steady_clock::now();
    // Channel 3 is shown in no window, so the library opens a session just for this picture. The
    // last argument, 7, is the caller's own number and comes back in the event.
    ASSERT_EQ(Tavro_Client_CaptureByChannel(id, 3, 0, path.toLocal8Bit().constData(), 7), 1);
    // Generous: the extra channel connects, decodes and pauses first, slowly under the sanitizers.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_SNAPSHOT, 1, 30000ms));
    // Slightly under the 500 ms of the faster clock, to leave room for rounding; at full length
    // the wait is 2 s and passes as well.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms) << "the pictures were waited for";
    const HostEvent shot = events.Nth(EVENT_WINDOW, EVT_WND_SNAPSHOT, 0);
    EXPECT_EQ(shot.v2, 3);
    // No window took part in this picture, so the window number is -1.
    EXPECT_EQ(shot.v3, -1);
    EXPECT_EQ(shot.v6, 7);
    EXPECT_EQ(Probe(path), QStringLiteral("bmp,352,288"));
    // The session made for the picture must be gone by the time the event arrives; the one counted
    // below is window 0's.
    EXPECT_FALSE(Module()->ViewSession(id, 3, 0).exists);
    EXPECT_EQ(Module()->SessionCount(), 1u);
    EXPECT_EQ(LiveStreams("recorder"), 1) << "only window 0's stream is left";
    EXPECT_EQ(CAppCenter::Instance()->PendingCount(), 0u);
}

TEST_F(LiveWindows, FailedAndFolderlessSnapshotsLeaveNoPendingRequest) {
    const int32_t id = AddDevice(kRecorder, "recorder");
    ASSERT_EQ(OpenAndWait(id, 0), 0);
    // No capture folder: a default-named picture posts nothing.
    ASSERT_EQ(Tavro_Client_SetCapturePath(""), 1);
    // Without a folder there is no path to build: both calls answer 0 at once and no event
    // follows.
    EXPECT_EQ(Tavro_Client_CaptureByWnd(0, 0, nullptr), 0);
    EXPECT_EQ(Tavro_Client_CaptureByChannel(id, 0, 0, nullptr, 0), 0);
    // A path that cannot be written is answered as failed: no event, nothing pending.
    const QString blocker = home.File(QStringLiteral("file"));
    // An ordinary file is put where the path needs a folder, so the picture cannot be written
    // whatever rights the test runs with.
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Answers 1 because the request is accepted; writing fails later, inside the library.
    ASSERT_EQ(Tavro_Client_CaptureByWnd(0, 0, (blocker + QStringLiteral("/x.bmp")).toLocal8Bit().constData()), 1);
    Settle();
    EXPECT_TRUE(WaitUntil([] { return CAppCenter::Instance()->PendingCount() == 0; }));
    // Read after the pending count is back at 0, when the failed request has been answered and can
    // no longer raise the event.
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_SNAPSHOT).empty());
    // A window that shows nothing takes no snapshot.
    EXPECT_EQ(Tavro_Client_CaptureByWnd(5, 0, "/tmp/never.bmp"), 0);
}

// ---- the OpenGL probe ----------------------------------------------------------------------------

TEST_F(LiveWindows, OpenGlProbeNeedsWindowZerosHandle) {
    CDataCenter *dc = CDataCenter::Instance();
    // The result is kept in the process-wide data store, so it is set back to -1, untested, before
    // the probe.
    dc->SetOpenGlSupport(-1);
    // Binds window 0 again without a native handle, replacing the one from SetUp, so the probe has
    // nothing to test on.
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, 0, 0), 0);
    EXPECT_EQ(Tavro_Client_IsSupportOpenGL(), 0);
    Settle();
    EXPECT_EQ(dc->GetOpenGlSupport(), -1) << "untested, not incapable";
    Bind(0);
    // The 1 says that the probe was started; its outcome appears later in the data store, so the
    // next line polls for it.
    EXPECT_EQ(Tavro_Client_IsSupportOpenGL(), 1);
    EXPECT_TRUE(WaitUntil([&] { return dc->GetOpenGlSupport() != -1; }));
    EXPECT_EQ(dc->GetOpenGlSupport(), 1);
}

// ---- draw callbacks by port group ---------------------------------------------------------------

struct Drawn {
    // Keeps each distinct port and user pointer a callback brought, so one call from a wrong port
    // stays visible however many right ones follow.
    std::mutex mutex;
    std::set<int32_t> ports;
    std::set<void *> users;
};
// Globals, because windows keep drawing, and calling back, after the test body until UnInit.
Drawn g_drawnF;
Drawn g_drawnG;

void Note(Drawn &d, int32_t port, void *user) {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.ports.insert(port);
    d.users.insert(user);
}
void TAVRO_CALL DrawnF(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
    Note(g_drawnF, port, user);
}
void TAVRO_CALL DrawnG(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
    Note(g_drawnG, port, user);
}

TEST_F(LiveWindows, DrawCallbackOfGroupTwoServesPorts128To191Only) {
    // These two serve by their addresses alone. The library may still pass them after the body has
    // ended, which is harmless because the callbacks store the pointer and never read through it.
    int userF = 0;
    int userG = 0;
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 2, reinterpret_cast<void *>(&DrawnF), &userF), 1);
    // An index outside 0-3 stores nothing.
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 7, reinterpret_cast<void *>(&DrawnG), &userG), 1);
    const int32_t id = AddDevice(kRecorder, "recorder");
    // A group covers 64 ports: 130 / 64 gives group 2, while 192, the first port past its end,
    // belongs to group 3 and window 0 to group 0.
    Bind(130);
    Bind(192);
    ASSERT_EQ(OpenAndWait(id, 130, 0), 0);
    ASSERT_EQ(OpenAndWait(id, 192, 1), 0);
    ASSERT_EQ(OpenAndWait(id, 0, 2), 0);
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lock(g_drawnF.mutex);
        return !g_drawnF.ports.empty();
    }));
    // The other two ports must be decoding before the sets are compared, otherwise a callback
    // wrongly raised for them might not have come yet.
    ASSERT_TRUE(Decodes(192));
    ASSERT_TRUE(Decodes(0));
    // Draw callbacks wait on this mutex while the sets are compared; it is released at the end of
    // the body, before UnInit has to stop the drawing.
    std::lock_guard<std::mutex> lockF(g_drawnF.mutex);
    EXPECT_EQ(g_drawnF.ports, std::set<int32_t>{130});
    EXPECT_EQ(g_drawnF.users, std::set<void *>{&userF});
    std::lock_guard<std::mutex> lockG(g_drawnG.mutex);
    // Index 7 was answered with 1 like a valid one, so the empty set is what shows that nothing
    // was registered.
    EXPECT_TRUE(g_drawnG.ports.empty());
}

}  // namespace
