// The library running whole against the simulated world: a stored device of the maker's family is
// logged in through the bus, its alarms reach the host as alarm events, and a lost link reaches the
// login module's news.
#include <gtest/gtest.h>

#include <cstring>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/store_setup.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;

namespace {

class DeviceNews : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
    }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    // The default world's recorder, with that password in its record.
    int32_t AddRecorder(const char *password) {
        return tavro_test::AddStoredDevice("recorder", "127.0.0.10", password, VendorType_Maker, 2);
    }

    void RequestLogin(int32_t deviceId) {
        LogicMessage login = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        login.param[6] = deviceId;
        CAppThread::PostRequest(login);
    }

    tavro_test::TempHome home;
    EventRecorder events;
};

}  // namespace

TEST_F(DeviceNews, LoggedInDeviceReportsItsAlarmsToTheHost) {
    int32_t id = AddRecorder("admin123");
    ASSERT_GT(id, 0);
    RequestLogin(id);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT));
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 0).v1, id);
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 0).v3, 1);
    const DeviceInfo *stored = CDeviceInfoManager::Instance()->GetDeviceInfo(id);
    ASSERT_NE(stored, nullptr);
    EXPECT_GT(stored->LoginHandle, 0);
    EXPECT_EQ(stored->AnalogChan, 4);

    // An external alarm (event code 1) on channel 2 becomes alarm kind 1.
    tavro_sim::World::Instance().RaiseAlarm("recorder", 2, 1);
    ASSERT_TRUE(events.WaitFor(EVENT_ALARM, 1, 1, std::chrono::seconds(10)));
    auto alarm = events.Nth(EVENT_ALARM, 1, 0);
    EXPECT_EQ(alarm.v1, id);
    EXPECT_EQ(alarm.v2, 2);
}

TEST_F(DeviceNews, WrongPasswordIsReportedAsTheLoginResult) {
    int32_t id = AddRecorder("not-the-password");
    ASSERT_GT(id, 0);
    RequestLogin(id);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT));
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 0).v3, TAVRO_WRONG_PASSWORD);
    EXPECT_EQ(CDeviceInfoManager::Instance()->GetDeviceInfo(id)->LoginHandle, 0);
}
