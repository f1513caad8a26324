// The live windows of a device's second and third logins (320-447) through the C exports, against
// the simulated world: when the device's login is lost and when the host logs the device out, their
// streams close and their records are freed without a host event of their own, so that the window
// queries tell the truth and the host's next open of them works.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "data/data_center.h"
#include "media/monitor_mdl.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/sim_calls.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::LiveStreams;
using tavro_test::WaitUntil;

namespace {

constexpr char kSim[] = "recorder";
constexpr int32_t kOwnWindow = 0;
constexpr int32_t kSecondLoginWindows[] = {320, 321};

bool Decodes(int32_t port) {
    auto &engine = tavro_player::CPlayerEngine::Instance();
    const uint64_t before = engine.GetCounters(port).decodedFrames;
    return WaitUntil([&] { return engine.GetCounters(port).decodedFrames > before + 2; }, 20000ms);
}

CMonitorMdl *Module() { return CAppCenter::Instance()->ExistingLogicMdl()->MonitorMdl(); }

class ExtraLoginWindows : public ::testing::Test {
protected:
    void SetUp() override {
        windows[kOwnWindow] = tavro_test::X11TestWindow::Create(176, 144);
        TAVRO_REQUIRE(windows[kOwnWindow] != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        started = true;
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        id = tavro_test::AddStoredDevice("recorder", "127.0.0.10", "admin123");
        ASSERT_GT(id, 0);
        for (int32_t w : kSecondLoginWindows) windows[w] = tavro_test::X11TestWindow::Create(176, 144);
        for (auto &[number, window] : windows) {
            ASSERT_NE(window, nullptr);
            ASSERT_EQ(Tavro_Client_CreatePlayWindow(number, window->Handle(), 0), 0);
        }
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    bool LoggedInAgain(size_t loginsBefore) {
        return WaitUntil(
            [&] {
                const auto results = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
                for (size_t i = loginsBefore; i < results.size(); ++i)
                    if (results[i].v1 == id && (results[i].v3 == 1 || results[i].v3 == 100)) return true;
                return false;
            },
            20000ms);
    }

    // Window 0 on the device's own login, 320 and 321 on its second login, all three streaming.
    void OpenAll() {
        const size_t logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
        if (CDataCenter::Instance()->GetDeviceState(id) != DeviceState_Online) {
            // The first open of an offline device logs it in; the host opens again after the login.
            ASSERT_EQ(Tavro_Client_StartPreview(id, kOwnWindow, 0, StreamType_Main, 0), 1);
            ASSERT_TRUE(LoggedInAgain(logins));
        }
        const size_t shown = events.EventsOf(EVENT_WINDOW, EVT_WND_LIVE_SHOWN).size();
        ASSERT_EQ(Tavro_Client_StartPreview(id, kOwnWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, shown + 1, 20000ms));
        ASSERT_EQ(Tavro_Client_StartPreview(id, kSecondLoginWindows[0], 0, StreamType_Main, 0), 1);
        ASSERT_EQ(Tavro_Client_StartPreview(id, kSecondLoginWindows[1], 1, StreamType_Main, 0), 1);
        ASSERT_TRUE(WaitUntil([&] { return LiveStreams(kSim) == 3; }, 20000ms));
        for (int32_t w : kSecondLoginWindows) {
            ASSERT_TRUE(Decodes(w)) << w;
            ASSERT_EQ(Tavro_Client_IsWindowPlaying(w), 1) << w;
        }
    }

    // What the host learns of the windows 320 and 321 once the device's login is gone.
    void ExpectFreed(size_t eventsBefore) {
        // The logout of the second login may end its streams on the device before their own stop
        // comes: what counts here is that the library holds none of them any more.
        EXPECT_TRUE(WaitUntil([] { return Module()->SessionCount() == 0; }, 20000ms)) << "every session closes";
        for (int32_t w : kSecondLoginWindows) {
            SCOPED_TRACE(w);
            EXPECT_TRUE(WaitUntil([w] { return tavro_test::OpenPlayerStreams(w) == 0; }, 20000ms));
            EXPECT_TRUE(WaitUntil([w] { return Tavro_Client_IsWindowPlaying(w) == 0; }, 20000ms));
            int32_t device = -1, channel = -1;
            EXPECT_EQ(Tavro_Client_GetWndChannelInfo(w, &device, &channel), 0);
            EXPECT_EQ(device, 0);
        }
        const auto all = events.Events();
        for (size_t i = eventsBefore; i < all.size(); ++i) {
            const HostEvent &e = all[i];
            if (e.category != EVENT_VIDEO && e.category != EVENT_WINDOW) continue;
            EXPECT_LT(e.v3, 320) << "event (" << e.category << ", " << e.code << ") names window " << e.v3;
        }
    }

    // The host opens window 320 again once the device is back.
    void ExpectReopens() {
        const size_t before = static_cast<size_t>(LiveStreams(kSim));
        ASSERT_EQ(Tavro_Client_StartPreview(id, kSecondLoginWindows[0], 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<size_t>(LiveStreams(kSim)) == before + 1; }, 20000ms));
        EXPECT_TRUE(Decodes(kSecondLoginWindows[0]));
        EXPECT_EQ(Tavro_Client_IsWindowPlaying(kSecondLoginWindows[0]), 1);
    }

    tavro_test::TempHome home;
    EventRecorder events;
    std::map<int32_t, std::unique_ptr<tavro_test::X11TestWindow>> windows;
    int32_t id = 0;
    bool started = false;
};

}  // namespace

TEST_F(ExtraLoginWindows, ALostLoginFreesThemAndTheyOpenAgainAfterTheRelogin) {
    OpenAll();
    const size_t before = events.Events().size();
    tavro_sim::World::Instance().DropLink(kSim);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 1, 20000ms));
    EXPECT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 0).v3, kOwnWindow);
    ExpectFreed(before);

    tavro_sim::World::Instance().RestoreLink(kSim);
    ASSERT_TRUE(WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }, 30000ms));
    ExpectReopens();
}

TEST_F(ExtraLoginWindows, ALogoutFreesThemAndTheyOpenAgainAfterTheNextLogin) {
    OpenAll();
    const size_t before = events.Events().size();
    const int32_t list[] = {id, 0};
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 1, 20000ms));
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(kOwnWindow), 0);
    ExpectFreed(before);

    const size_t logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 1), 1);
    ASSERT_TRUE(LoggedInAgain(logins));
    ExpectReopens();
}
