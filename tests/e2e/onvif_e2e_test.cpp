// An ONVIF camera through the C exports against the simulated world: the host adds the default
// world's onvif-camera, it logs in, its live video is drawn into a real X11 window, and it logs out
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

using tavro_test::EventRecorder;

namespace {

constexpr int32_t kWindow = 0;

// Atomic because the test thread polls it while the library may raise the draw callback on another
// thread.
std::atomic<int> g_drawn{0};
void TAVRO_CALL OnDrawn(int32_t, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) { ++g_drawn; }

// Successful library logins minus logouts of the device.
int OpenLibraryLogins(const std::string &device) {
    int open = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device)) {
        // A refused login opens nothing and a failed logout closes nothing, so neither moves the
        // balance: one refused login, one good one and one good logout give 0.
        if (r.error != 0) continue;
        if (r.call == tavro_sim::SdkCall::OndrelLogin) ++open;
        if (r.call == tavro_sim::SdkCall::OndrelLogout) --open;
    }
    return open;
}

class OnvifEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before the library is initialised, because TearDown takes a non-null window as its
        // sign that there is a library to stop.
        window = tavro_test::X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    }
    void TearDown() override {
        if (window != nullptr) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // Waits for a login event of the device with that result.
    bool WaitForLoginResult(int32_t deviceId, int32_t result) {
        // The steady clock keeps the 10 s limit independent of changes to the system time. Each
        // pass goes through the recorded events again, so a result that came before this call
        // counts too.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until;) {
            for (const auto &ev : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (ev.v1 == deviceId && ev.v3 == result) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    tavro_test::TempHome home;
    // Init gets this object's address as the callback's user value, so it has to live until UnInit
    // in TearDown; the fixture's members are destroyed only after that.
    EventRecorder events;
    std::unique_ptr<tavro_test::X11TestWindow> window;
};

TEST_F(OnvifEndToEnd, TheCameraLogsInShowsLiveVideoAndLogsOut) {
    g_drawn = 0;
    // The cast to void pointer drops the signature, so the compiler no longer checks that OnDrawn
    // matches what the library calls.
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&OnDrawn), nullptr), 1);
    const int32_t id = Tavro_Client_AddDeviceByIP("127.0.0.20", 80, "admin", "onvif123", VendorType_Onvif,
                                                  "Parking ONVIF Camera", 0, 1, 0, 1);
    ASSERT_GT(id, 0);
    // The first open of an offline device logs it in; the login event says to open again.
    ASSERT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(WaitForLoginResult(id, 1));
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &info), 1);
    EXPECT_GT(info.LoginHandle, 0);
    EXPECT_STREQ(info.CloudID, "ONV2000000000005");
    // A second successful login without a logout would make this 2.
    EXPECT_EQ(OpenLibraryLogins("onvif-camera"), 1);

    ASSERT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, std::chrono::seconds(10)));
    EXPECT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 0).v1, id);
    // Waits at most 400 times 25 ms, 10 s, for both signs of a picture: a draw callback and lit
    // pixels in the window. Running out does not fail here; the two checks below do that.
    for (int i = 0; i < 400 && (g_drawn.load() == 0 || window->LitPixels() == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GT(g_drawn.load(), 0) << "no frame was drawn";
    EXPECT_GT(window->LitPixels(), 0);
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWindow), 1);
    // The video is closed before the logout is asked for, so the logout below starts with no
    // preview open.
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, std::chrono::seconds(10)));
    // The zero ends the list of ids.
    const int32_t ids[] = {id, 0};
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(ids, 0), 1);
    for (int i = 0; i < 400 && OpenLibraryLogins("onvif-camera") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(OpenLibraryLogins("onvif-camera"), 0) << "the camera was not logged out";
    // The world's log can show the logout before the library's own record of the device has
    // dropped its handle, so that is polled separately, for up to 200 times 25 ms, 5 s.
    for (int i = 0; i < 200; ++i) {
        std::memset(&info, 0, sizeof info);
        if (Tavro_Client_GetDeviceInfo(id, &info) == 1 && info.LoginHandle == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(info.LoginHandle, 0);
}

}  // namespace
