// Requests to modules that carry none of them out yet, through the C exports against the simulated
// world: every one is answered at once with TAVRO_NOT_SUPPORTED, so the host side keeps no pending
// copy of it, however many the host sends.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

constexpr int32_t kWindow = 0;
constexpr int kRounds = 1000;

class UnansweredRequests : public ::testing::Test {
protected:
    void SetUp() override {
        window = X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        CAppThread::SetDispatchObserverForTests([this](const LogicMessage &m) {
            if (m.kind != LOT_Kind_Reply) return;
            std::lock_guard<std::mutex> lock(mutex);
            ++replies[{m.code, m.result}];
        });
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        deviceId = tavro_test::AddStoredDevice("recorder", "127.0.0.10", "admin123", VendorType_Maker);
        ASSERT_GT(deviceId, 0);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    }
    void TearDown() override {
        if (window == nullptr) return;
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        CAppThread::SetDispatchObserverForTests(nullptr);
    }

    // The host's road for an offline device: the first open logs it in, then it opens again.
    void OpenLive() {
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
        ASSERT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 0).v6, 0);
    }
    static size_t Pending() { return CAppCenter::Instance()->PendingCount(); }
    int RepliesOf(int32_t code, int32_t result) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = replies.find({code, result});
        return it == replies.end() ? 0 : it->second;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    std::unique_ptr<X11TestWindow> window;
    int32_t deviceId = 0;
    std::mutex mutex;
    std::map<std::pair<int32_t, int32_t>, int> replies;  // (code, result) of every dispatched reply
};

}  // namespace

TEST_F(UnansweredRequests, PtzCommandsAndLogoutsLeaveNothingPending) {
    OpenLive();
    ASSERT_TRUE(WaitUntil([] { return Pending() == 0; }));

    // Every command class of the PTZ table, over and over.
    const int32_t commands[] = {
        PtzCommand_Up,         PtzCommand_ZoomIn,        PtzCommand_SetPreset,        PtzCommand_DeletePreset,
        PtzCommand_GotoPreset, PtzCommand_AddTourPreset, PtzCommand_RemoveTourPreset, PtzCommand_StartTour,
        PtzCommand_ClearTour};
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(Tavro_Client_SendPTZCommand(kWindow, commands[i % std::size(commands)], 1, 2), 1);
    EXPECT_TRUE(WaitUntil([] { return Pending() == 0; })) << Pending() << " requests still pending";
    for (int32_t code : {LOT_Request_PtzMove, LOT_Request_PtzLens, LOT_Request_PtzSetPreset,
                         LOT_Request_PtzDeletePreset, LOT_Request_PtzGotoPreset, LOT_Request_PtzAddTourPreset,
                         LOT_Request_PtzRemoveTourPreset, LOT_Request_PtzTour, LOT_Request_PtzClearTour})
        EXPECT_GT(RepliesOf(code, 0) + RepliesOf(code, TAVRO_FAILED), 0) << code;

    // The first logout ends the device's login (and its configuration session, request 274); each
    // one stops a talk to the device (request 353).
    const int32_t ids[] = {deviceId, 0};
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(ids, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 1, 10000ms));
    EXPECT_TRUE(WaitUntil([] { return Pending() == 0; })) << Pending() << " requests still pending";
    // The release answers 1 whether or not the device had a configuration session.
    EXPECT_TRUE(WaitUntil([&] { return RepliesOf(LOT_Request_ReleaseDeviceConfig, 1) >= 1; }));
    EXPECT_EQ(RepliesOf(LOT_Request_ReleaseDeviceConfig, TAVRO_NOT_SUPPORTED), 0);
    // No talk ran: every stop has nothing to release and answers 1.
    EXPECT_EQ(RepliesOf(LOT_Request_StopTalk, 1), kRounds);
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceState(deviceId), DeviceState_LoggedOut);
}
