// A switch of users through the C exports ends the previous user's device logins: the new user's
// devices log in even where their ids are the previous user's, and nothing of the previous user's
// logins is left open at the simulated devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/host_calls.h"
#include "support/sim_calls.h"
#include "support/stop_library_on_exit.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;

namespace {

constexpr char kAdminPassword[] = "Adm1n";
constexpr auto kWait = std::chrono::seconds(10);

class UserSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, kAdminPassword, &m_started));
    }
    void TearDown() override {
        if (m_started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }
    void LoginAndLoad(const char *name, const char *password) {
        ASSERT_TRUE(tavro_test::LoginAndLoad(events, name, password));
    }
    // Whether device `id` of the logged-in user holds a login, and its name.
    bool Online(int32_t id, const char *name) {
        DeviceInfo d;
        return Tavro_Client_GetDeviceInfo(id, &d) == 1 && std::strcmp(d.Name, name) == 0 && d.LoginHandle > 0;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool m_started = false;
};

TEST_F(UserSwitch, EachUsersDevicesLogInAndThePreviousUsersLogOut) {
    const int32_t lobby =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_EQ(lobby, 1);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return Online(lobby, "Lobby"); }, kWait));
    ASSERT_EQ(tavro_test::OpenLogins("recorder"), 1);

    // The second user's first device gets the same id as the administrator's online one.
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);
    LoginAndLoad("second", "pw2");
    EXPECT_EQ(tavro_test::OpenLogins("recorder"), 0);
    const int32_t gate =
        Tavro_Client_AddDeviceByIP("127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate", 0, 0, 0, 1);
    ASSERT_EQ(gate, 1);
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return Online(gate, "Gate"); }, kWait));
    EXPECT_EQ(tavro_test::OpenLogins("gate-camera"), 1);

    // Back again: the administrator's device logs in anew, the second user's logs out.
    LoginAndLoad("admin", kAdminPassword);
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return Online(lobby, "Lobby"); }, kWait));
    EXPECT_TRUE(tavro_test::WaitUntil([] { return tavro_test::OpenLogins("gate-camera") == 0; }, kWait));
    EXPECT_EQ(tavro_test::OpenLogins("recorder"), 1);
}

// A switch made from inside an event that the dispatcher raises cannot wait for the logouts there;
// the previous user's devices are logged out all the same.
TEST_F(UserSwitch, SwitchFromInsideAnEventLogsTheDevicesOutToo) {
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);
    ASSERT_EQ(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 1);
    std::atomic<int> switched{0};
    tavro_test::StopLibraryOnExit stop;  // the hook reaches `switched` until the library stops
    events.SetHook([&](const tavro_test::HostEvent &e) {
        if (e.category == EVENT_DEVICE && e.code == EVT_DEV_LOGIN_RESULT && e.v3 == 1 && switched.exchange(1) == 0)
            switched.store(Tavro_Client_UserLogin("second", "pw2", UserLogin_Local, nullptr) == 1 ? 2 : 3);
    });
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return switched.load() >= 2; }, kWait));
    events.SetHook(nullptr);
    EXPECT_EQ(switched.load(), 2);
    EXPECT_TRUE(tavro_test::WaitUntil([] { return tavro_test::OpenLogins("recorder") == 0; }, kWait));
    UserInfo user;
    ASSERT_EQ(Tavro_Client_GetLoginedUser(&user), 1);
    EXPECT_STREQ(user.Name, "second");
}

}  // namespace
