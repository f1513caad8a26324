// The default world's Hikvision camera through the C exports only: it logs in, its live video is
// drawn into a real X11 window, and it logs out again; a lost link of it is not reported.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "TavroClient.h"
#include "data/data_center.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;

namespace {

constexpr int32_t kWindow = 0;
constexpr const char *kCamera = "hikvision-camera";

// Each test starts with a reset world and player engine, an initialised library and one newly
// added camera. Adding the device is enough to start its login, which finishes in the background,
// so a test calls WaitForLogin before it relies on the session.
class Hikvision : public ::testing::Test {
protected:
    void SetUp() override {
        window = tavro_test::X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        // The callback gets the address of events as its user pointer, so the recorder has to
        // outlive Tavro_Client_UnInit in TearDown; as a fixture member it does.
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        deviceId = Tavro_Client_AddDeviceByIP("127.0.0.30", 8000, "admin", "hik12345", VendorType_Hikvision, "Dock", 0,
                                              0, 0, 1);
        ASSERT_GT(deviceId, 0);
    }
    void TearDown() override {
        // A null window means SetUp stopped at the display check, before the library was
        // initialised, so there is nothing to shut down.
        if (window != nullptr) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // Waits for the device's login event with result 1.
    bool WaitForLogin() {
        return tavro_test::WaitUntil(
            [&] {
                // Every poll scans the whole record, so a login that finished before the call is
                // still found. Other results are passed over and the wait goes on until the
                // timeout.
                for (const auto &ev : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                    if (ev.v1 == deviceId && ev.v3 == 1) return true;
                return false;
            },
            10000ms);
    }

    tavro_test::TempHome home;
    EventRecorder events;
    std::unique_ptr<tavro_test::X11TestWindow> window;
    int32_t deviceId = 0;
};

}  // namespace

TEST_F(Hikvision, TheCameraLogsInShowsLiveVideoInAWindowAndLogsOut) {
    ASSERT_TRUE(WaitForLogin());
    DeviceInfo info{};
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(deviceId, &info), 1);
    EXPECT_EQ(info.AnalogChan, 1);
    EXPECT_GT(info.LoginHandle, 0);
    tavro_sim::World &world = tavro_sim::World::Instance();
    // Exactly one: a repeated login would make this 2.
    EXPECT_EQ(world.CallCount(kCamera, tavro_sim::SdkCall::NetDvrLoginV30), 1);

    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    EXPECT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 0).v1, deviceId);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, 1, 10000ms));
    auto &engine = tavro_player::CPlayerEngine::Instance();
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return engine.GetCounters(kWindow).drawnFrames > 0; }));
    // The engine's counter only says that frames were drawn; lit pixels show that the picture
    // reached the X11 window.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return window->LitPixels() > 0; }));

    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWindow), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, 10000ms));
    // Polled, because the closed event does not have to follow the SDK's stop call. The logout
    // count below is read at once, so that call must be made before the status event arrives.
    EXPECT_TRUE(
        tavro_test::WaitUntil([&] { return world.CallCount(kCamera, tavro_sim::SdkCall::NetDvrStopRealPlay) == 1; }));

    // No length is passed: the 0 after the id ends the list.
    const int32_t list[] = {deviceId, 0};
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 1, 10000ms));
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 0).v1, deviceId);
    EXPECT_EQ(world.CallCount(kCamera, tavro_sim::SdkCall::NetDvrLogout), 1);
    EXPECT_NE(CDataCenter::Instance()->GetDeviceState(deviceId), DeviceState_Online);
}

TEST_F(Hikvision, ALostLinkOfTheCameraIsNotReported) {
    ASSERT_TRUE(WaitForLogin());
    tavro_sim::World &world = tavro_sim::World::Instance();
    const size_t before = events.EventsOf(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED).size();
    world.DropLink(kCamera);
    EXPECT_TRUE(world.WaitCallbacksDrained());
    // An event that must not come cannot be waited for, so the library gets a moment to raise one
    // after the callbacks have run.
    std::this_thread::sleep_for(200ms);
    world.RestoreLink(kCamera);
    EXPECT_TRUE(world.WaitCallbacksDrained());
    // Compared after the link is back, so neither the loss nor the return may add a status event.
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED).size(), before);
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceState(deviceId), DeviceState_Online);
}
