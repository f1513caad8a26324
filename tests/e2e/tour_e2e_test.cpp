// A tour end to end: the administrator's two tour projects, kept in tour.db, cycled by the tour thread
// that the live-video front starts, into real X11 windows against the simulated world. Each step shows
// its device channels (the window's channel, the device's picture size, pictures drawn) and a stop
// closes every window of the tour.
#include <gtest/gtest.h>

#include <QDateTime>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/monitor_handle.h"
#include "common/clock.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "media/monitor_process.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/sim_calls.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

// The test counts the clock from here: the tour starts at kStart and is stepped on at +1, +3 and
// +5 seconds.
constexpr int64_t kStart = 1700000000;
constexpr int32_t kBase = 2;  // the tour's first window
// The larger project fills three windows, 2 to 4; the smaller one fills the first two.
constexpr int32_t kWindows = 3;

// The clock is process-wide, so TearDown has to undo the pin for the tests that follow.
void SetNow(int64_t seconds) { tavro::Clock::PinNowForTests(QDateTime::fromSecsSinceEpoch(seconds)); }

// What a window must show at one step. The two devices differ in picture size (352x288 and
// 176x144), so a picture left from the other device does not pass.
struct Shown {
    int32_t device;
    int32_t channel;
    int32_t width, height;  // the device's main picture
};

class Tour : public ::testing::Test {
protected:
    void SetUp() override {
        for (int32_t i = 0; i < kWindows; ++i) {
            // The map's keys count from 0, while the library's window numbers count from kBase:
            // windows[0] is play window 2.
            windows[i] = X11TestWindow::Create(176, 144);
            TAVRO_REQUIRE(windows[i] != nullptr, "an X display (run under xvfb-run)");
        }
        // The world and the player engine outlive a single test, so both are cleared before the
        // library starts and can use them.
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42"));
        // Set only once the library runs: gtest calls TearDown even after a SetUp that stopped
        // early, and UnInit is then skipped.
        started = true;
        for (int32_t i = 0; i < kWindows; ++i)
            ASSERT_EQ(Tavro_Client_CreatePlayWindow(kBase + i, windows[i]->Handle(), 0), 0);
    }
    void TearDown() override {
        tavro::Clock::UnpinNowForTests();
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    int32_t AddDevice(const char *address, const char *password, int32_t vendor, const char *name) {
        const int32_t id = Tavro_Client_AddDeviceByIP(address, 34567, "admin", password, vendor, name, 0, 0, 0, 1);
        EXPECT_GT(id, 0) << name;
        return id;
    }
    static bool Online(int32_t id) { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }

    // The window shows the device channel: its record, the picture of that device, drawn anew.
    ::testing::AssertionResult Shows(int32_t wnd, const Shown &expected) {
        auto &engine = tavro_player::CPlayerEngine::Instance();
        // Read before the wait, so frames of an earlier step do not count: from 10 drawn frames
        // the window must reach 14.
        const uint64_t drawn = engine.GetCounters(wnd).drawnFrames;
        int32_t device = 0, channel = 0, width = 0, height = 0;
        // The checks stop at the first one that fails, so the failure message below gives the
        // values last written by the calls that were reached, or 0 where none wrote any.
        const bool ok = WaitUntil(
            [&] {
                return Tavro_Client_GetWndChannelInfo(wnd, &device, &channel) == 1 && device == expected.device &&
                       channel == expected.channel && Tavro_Client_GetVideoSize(wnd, &width, &height) == 1 &&
                       width == expected.width && height == expected.height &&
                       engine.GetCounters(wnd).drawnFrames > drawn + 3;
            },
            15000ms);
        if (!ok)
            return ::testing::AssertionFailure() << "window " << wnd << " shows device " << device << " channel "
                                                 << channel << " at " << width << "x" << height;
        // The engine's counter alone does not prove that a picture reached the X window, so its
        // pixels are read too. The window must be one of kBase to kBase + 2: for another number
        // the map would yield a null pointer.
        if (windows[wnd - kBase]->LitPixels() == 0)
            return ::testing::AssertionFailure() << "window " << wnd << " is black";
        return ::testing::AssertionSuccess();
    }
    // Whether the simulated device streams that channel (its latest live stream started).
    static std::string StreamedChannel(const char *device) {
        // Gives the newest call only, so a test asks after Shows has seen the new step's picture;
        // before that it could still get the previous step's channel.
        const auto call = tavro_test::LastCall(device, tavro_sim::SdkCall::CorvexStartRealPlay);
        return call ? call->detail : std::string("none");
    }
    size_t Switches() { return events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT).size(); }
    void SwitchAt(int64_t seconds) {
        // Counted before the clock moves. Counted afterwards, the event might already be included,
        // and the wait would then be for one more that need not come.
        const size_t before = Switches();
        SetNow(seconds);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT, before + 1, 10000ms));
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool started = false;
    std::map<int32_t, std::unique_ptr<X11TestWindow>> windows;
};

TEST_F(Tour, TwoProjectsCycleTheirChannelsThroughTheWindowsAndAStopClosesThem) {
    const int32_t recorder = AddDevice("127.0.0.10", "admin123", VendorType_Maker, "Lobby");
    const int32_t nvr = AddDevice("127.0.0.13", "nvr12345", 8, "Yard");
    // No simulated device answers at this address: its window stays without a picture.
    const int32_t offline = AddDevice("127.0.0.99", "none", VendorType_Maker, "Away");
    // The third device is left out, since it does not come online and the wait would run into its
    // timeout.
    ASSERT_TRUE(WaitUntil([&] { return Online(recorder) && Online(nvr); }, 15000ms));

    CDataCenter *dc = CDataCenter::Instance();
    TourProjectInfo first;
    // Window slots that are not filled in below stay all zero.
    std::memset(&first, 0, sizeof first);
    CopyTextField(first.Name, "Lobby and yard");
    first.StayTime = 1;
    first.WindowMode = 4;
    first.windows[0] = {1, {}, recorder, 1, StreamType_Main};
    first.windows[1] = {1, {}, nvr, 5, StreamType_Main};
    ASSERT_TRUE(dc->AppendTourProject(&first));
    // The copy keeps StayTime 1; the name, the mode and the window slots are set anew. The two
    // devices trade places, so window 2 must go from the recorder's channel 1 to the other
    // device's channel 2.
    TourProjectInfo second = first;
    CopyTextField(second.Name, "Yard and lobby");
    second.WindowMode = 9;
    second.windows[0] = {1, {}, nvr, 2, StreamType_Main};
    second.windows[1] = {1, {}, recorder, 3, StreamType_Main};
    second.windows[2] = {1, {}, offline, 0, StreamType_Main};
    ASSERT_TRUE(dc->AppendTourProject(&second));
    EXPECT_EQ(tavro_test::Sqlite3(home.File(QStringLiteral("data/users/admin/tour.db")),
                                  "SELECT TourIndex,Name,StayTime,WindowMode FROM Projects ORDER BY TourIndex"),
              "1|Lobby and yard|1|4\n2|Yard and lobby|1|9");

    const Shown recorder1{recorder, 1, 352, 288}, recorder3{recorder, 3, 352, 288};
    const Shown nvr5{nvr, 5, 176, 144}, nvr2{nvr, 2, 176, 144};
    // Pinned before the tour thread starts, so that it does not begin on the real time and then
    // see the clock jump back to kStart.
    SetNow(kStart);
    CMonitorHandle *front = CMonitorHandle::Instance();
    ASSERT_TRUE(front->StartTour(kBase));
    EXPECT_EQ(CAppCenter::Instance()->ViewMode(), 1);
    // Kept so that the same thread object can be looked at after the stop.
    CMonitorProcess *tour = front->TourProcess();
    EXPECT_EQ(tour->WindowBase(), kBase);

    SwitchAt(kStart + 1);
    EXPECT_TRUE(Shows(kBase, recorder1));
    EXPECT_TRUE(Shows(kBase + 1, nvr5));
    // The world knows its devices by its own names, not by the "Lobby" and "Yard" they were added
    // under.
    EXPECT_EQ(StreamedChannel("recorder"), "channel=1 stream=0");
    EXPECT_EQ(StreamedChannel("network-recorder"), "channel=5 stream=0");
    // The first project has no third slot, so window 4 stays closed.
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(kBase + 2), 0);

    SwitchAt(kStart + 3);
    EXPECT_TRUE(Shows(kBase, nvr2));
    EXPECT_TRUE(Shows(kBase + 1, recorder3));
    EXPECT_EQ(StreamedChannel("recorder"), "channel=3 stream=0");
    EXPECT_EQ(StreamedChannel("network-recorder"), "channel=2 stream=0");
    // One stream per device: the previous step's channels were closed.
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LiveStreams("recorder") == 1; }));
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LiveStreams("network-recorder") == 1; }));
    // The unreachable device's window: not one frame since the engine was reset in SetUp.
    EXPECT_EQ(tavro_player::CPlayerEngine::Instance().GetCounters(kBase + 2).drawnFrames, 0u);

    // After the last project the tour begins again with the first.
    SwitchAt(kStart + 5);
    EXPECT_TRUE(Shows(kBase, recorder1));
    EXPECT_TRUE(Shows(kBase + 1, nvr5));
    const auto modes = events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT);
    ASSERT_GE(modes.size(), 3u);
    // Each switch tells its project's WindowMode in v3, not the number of windows filled: 4 for
    // two channels, 9 for three.
    EXPECT_EQ(modes[0].v3, 4);
    EXPECT_EQ(modes[1].v3, 9);
    EXPECT_EQ(modes[2].v3, 4);

    // The stop of a tour: the thread ends, its base goes back to 0 and every window is closed.
    ASSERT_TRUE(front->StopTour());
    // Checked without a wait: StopTour has to return only after the thread has ended. The streams
    // below may close a little later, so they are waited for.
    EXPECT_TRUE(tour->isFinished());
    EXPECT_EQ(tour->WindowBase(), 0);
    EXPECT_EQ(CAppCenter::Instance()->ViewMode(), 0);
    for (int32_t wnd = kBase; wnd < kBase + kWindows; ++wnd) {
        EXPECT_TRUE(WaitUntil([wnd] { return tavro_test::OpenPlayerStreams(wnd) == 0; })) << wnd;
        EXPECT_EQ(Tavro_Client_IsWindowPlaying(wnd), 0) << wnd;
    }
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LiveStreams("recorder") == 0; }));
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LiveStreams("network-recorder") == 0; }));
}

}  // namespace
