// A login that the host asked for and that waits for its device holds up nothing else, through the
// C exports against the simulated world, for each vendor family: the device answers its login only
// after a minute, and while that answer is pending the library stops, removes devices and switches
// users. Each of these ends without waiting for the answer (which the world still holds when the
// call returns), and the answer that comes later changes nothing: the device's login is logged
// out again at once. A login to a device that never answers (its link is down) is ended by the stop
// as well, before the SDK's connect time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/host_calls.h"
#include "support/sim_calls.h"
#include "support/task_ids.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::WaitUntil;

constexpr char kAdminPassword[] = "adm42";
// Long against anything the test waits for, short enough that a library that does wait for the
// answer still ends the test, and fails it.
constexpr int kAnswerDelayMs = 60 * 1000;

// A world device of each vendor family.
struct Vendor {
    const char *name;
    const char *device;  // its id in the world
    const char *address;
    uint16_t port;
    const char *password;
    int32_t vendorType;
    const char *sdk;  // the stand-in's name in the world's counters
};
void PrintTo(const Vendor &vendor, std::ostream *out) { *out << vendor.name; }
const Vendor kVendors[] = {
    {"Maker", "recorder", "127.0.0.10", 34567, "admin123", VendorType_Maker, "corvex"},
    {"Onvif", "onvif-camera", "127.0.0.20", 80, "onvif123", VendorType_Onvif, "ondrel"},
    {"Hikvision", "hikvision-camera", "127.0.0.30", 8000, "hik12345", VendorType_Hikvision, "hcnet"},
    {"Dahua", "dahua-recorder", "127.0.0.40", 37777, "dahua123", VendorType_Dahua, "dhnet"},
};

class LoginInFlight : public ::testing::TestWithParam<Vendor> {
protected:
    void SetUp() override {
        world.Reset();
        // The devices' ordinary answers come fast; the armed delay of the login is not scaled.
        world.SetWaitScale(50);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, kAdminPassword, &initialised));
    }
    void TearDown() override {
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        world.Reset();
    }

    // Adds the device and waits until it is logged in; its id, or 0.
    int32_t AddOnline(const char *address, uint16_t port, const char *password, int32_t vendorType, const char *name) {
        const int32_t id = Tavro_Client_AddDeviceByIP(address, port, "admin", password, vendorType, name, 0, 0, 0, 1);
        if (id <= 0) return 0;
        return WaitUntil([&] { return LoginHandleOf(id) > 0; }, 20000ms) ? id : 0;
    }
    static int32_t LoginHandleOf(int32_t id) {
        DeviceInfo d;
        return Tavro_Client_GetDeviceInfo(id, &d) == 1 ? d.LoginHandle : -1;
    }
    static bool Stored(int32_t id) {
        DeviceInfo d;
        return Tavro_Client_GetDeviceInfo(id, &d) == 1;
    }

    // Logs the vendor's device in as the first device of the user and logs it out at the host's
    // request; its id, or 0.
    int32_t AddLoggedOut() {
        const Vendor &v = GetParam();
        const int32_t id = AddOnline(v.address, v.port, v.password, v.vendorType, v.name);
        if (id == 0) return 0;
        const int32_t list[] = {id, 0};
        Tavro_Client_DeviceLoginOrLogout(list, 0);
        return WaitUntil([&] { return tavro_test::OpenLogins(v.device) == 0 && LoginHandleOf(id) == 0; }, 10000ms) ? id
                                                                                                                   : 0;
    }

    int32_t StartSilentLogin();

    // AddLoggedOut, then asks for the device's login again, which the device answers only after
    // kAnswerDelayMs: once this returns, that login waits in the world. The device's id, or 0.
    int32_t StartSlowLogin() {
        const int32_t id = AddLoggedOut();
        if (id == 0) return 0;
        world.DelayNext(GetParam().device, kAnswerDelayMs);
        const int32_t list[] = {id, 0};
        Tavro_Client_DeviceLoginOrLogout(list, 1);
        return WaitUntil([&] { return world.DelayedCalls(GetParam().device) == 1; }, 10000ms) ? id : 0;
    }

    // Whether the host has heard that the device's login ended without one (-2).
    bool HeardLoginEnded(int32_t id) {
        return WaitUntil([&] {
            for (const auto &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == id && e.v3 == TAVRO_NOT_FOUND) return true;
            return false;
        });
    }

    // Lets the held login answer, and waits until the library has logged its late login out again.
    ::testing::AssertionResult AnswerLateLogin() {
        const std::string device = GetParam().device;
        const int made = tavro_test::LoginsMade(device);
        world.EndDelays(device);
        if (!WaitUntil([&] { return tavro_test::LoginsMade(device) == made + 1; }, 10000ms))
            return ::testing::AssertionFailure() << "the held login did not answer";
        if (!WaitUntil([&] { return tavro_test::OpenLogins(device) == 0; }, 10000ms))
            return ::testing::AssertionFailure() << "the late login stays open at the device";
        return ::testing::AssertionSuccess();
    }

    tavro_sim::World &world = tavro_sim::World::Instance();
    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    bool initialised = false;
};

// The stop ends the login: it fails in the world as one that timed out, and no thread of the library
// is left.
TEST_P(LoginInFlight, UnInitEndsIt) {
    ASSERT_NE(StartSlowLogin(), 0);
    const std::string device = GetParam().device;
    const int made = tavro_test::LoginsMade(device);
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    initialised = false;
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LibraryThreadNames().empty(); }))
        << "left running:" << ::testing::PrintToString(tavro_test::LibraryThreadNames());
    EXPECT_EQ(world.DelayedCalls(device), 0);
    EXPECT_EQ(tavro_test::LoginsMade(device), made);
    EXPECT_EQ(tavro_test::OpenLogins(device), 0);
}

// A login to a device that has gone silent waits for the SDK's connect time-out, at its full length
// here (seconds). Asks for it and returns once it sits in that wait; the device's id, or 0.
int32_t LoginInFlight::StartSilentLogin() {
    const Vendor &v = GetParam();
    const int32_t id = AddLoggedOut();
    if (id == 0) return 0;
    world.DropLink(v.device);
    world.SetWaitScale(1);
    const int32_t list[] = {id, 0};
    Tavro_Client_DeviceLoginOrLogout(list, 1);
    return WaitUntil([&] { return world.WaitingCalls(v.sdk) == 1; }, 10000ms) ? id : 0;
}

// The stop's clean-up of the SDK ends that wait instead.
TEST_P(LoginInFlight, UnInitEndsOneToASilentDevice) {
    const Vendor &v = GetParam();
    const int endedEarly = world.WaitsEndedByCleanup(v.sdk);
    ASSERT_NE(StartSilentLogin(), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    initialised = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Tavro_Client_UnInit with a requested login to a silent %s device: %.2f s\n", v.name, seconds);
    // The login's wait was cut short by the clean-up, not run out.
    EXPECT_EQ(world.WaitingCalls(v.sdk), 0);
    EXPECT_EQ(world.WaitsEndedByCleanup(v.sdk), endedEarly + 1);
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LibraryThreadNames().empty(); }))
        << "left running:" << ::testing::PrintToString(tavro_test::LibraryThreadNames());
}

// Its removal does not wait for it: the device goes at once (it was not logged in) and the host
// hears that the login ended without one.
TEST_P(LoginInFlight, RemoveDeviceEndsOneToASilentDevice) {
    const int32_t silent = StartSilentLogin();
    ASSERT_NE(silent, 0);
    EXPECT_EQ(Tavro_Client_RemoveDevice(silent), 0);
    EXPECT_FALSE(Stored(silent));
    EXPECT_TRUE(HeardLoginEnded(silent));
    EXPECT_TRUE(tavro_test::AllDevices().empty());
}

// Removing another device, which is logged in and logs out first, and then the device itself, does
// not wait for the answer; when it comes the device stays removed and its login is dropped.
TEST_P(LoginInFlight, RemoveDeviceDoesNotWaitForIt) {
    const int32_t slow = StartSlowLogin();
    ASSERT_NE(slow, 0);
    const int32_t other = AddOnline("127.0.0.11", 34567, "admin123", VendorType_Maker, "Gate");
    ASSERT_NE(other, 0);

    EXPECT_EQ(Tavro_Client_RemoveDevice(other), 1);
    EXPECT_FALSE(Stored(other));
    EXPECT_EQ(tavro_test::OpenLogins("gate-camera"), 0);
    EXPECT_EQ(Tavro_Client_RemoveDevice(slow), 0);
    EXPECT_FALSE(Stored(slow));
    EXPECT_EQ(world.DelayedCalls(GetParam().device), 1);

    // The host heard that the login ended without one, and hears nothing more of the device.
    ASSERT_TRUE(HeardLoginEnded(slow));
    const size_t results = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
    ASSERT_TRUE(AnswerLateLogin());
    EXPECT_FALSE(Stored(slow));
    EXPECT_TRUE(tavro_test::AllDevices().empty());
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size(), results);
}

// A logout at the host's request, the last word on the device, ends the login too: the device stays
// logged out, and what it answers later is logged out again.
TEST_P(LoginInFlight, LogoutEndsIt) {
    const int32_t slow = StartSlowLogin();
    ASSERT_NE(slow, 0);
    const int32_t list[] = {slow, 0};
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(HeardLoginEnded(slow));
    EXPECT_EQ(world.DelayedCalls(GetParam().device), 1);
    ASSERT_TRUE(AnswerLateLogin());
    EXPECT_EQ(LoginHandleOf(slow), 0);
}

// Another user's login does not wait for it either: the previous user's logged-in device logs out,
// and the new user's first device, whose id is the one whose login is held, logs in while the
// answer is still pending. When it comes, it is logged out again and the new user's device is as
// it was.
TEST_P(LoginInFlight, AnotherUsersLoginDoesNotWaitForIt) {
    const int32_t slow = StartSlowLogin();
    ASSERT_NE(slow, 0);
    ASSERT_NE(AddOnline("127.0.0.11", 34567, "admin123", VendorType_Maker, "Gate"), 0);
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);

    ASSERT_TRUE(tavro_test::LoginAndLoad(events, "second", "pw2"));
    EXPECT_EQ(tavro_test::OpenLogins("gate-camera"), 0);
    const int32_t mine = AddOnline("127.0.0.13", 34567, "nvr12345", VendorType_Maker8, "Hall");
    ASSERT_EQ(mine, slow);
    EXPECT_EQ(world.DelayedCalls(GetParam().device), 1);

    const int32_t handle = LoginHandleOf(mine);
    ASSERT_TRUE(AnswerLateLogin());
    const std::vector<DeviceInfo> devices = tavro_test::AllDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0].Name, "Hall");
    EXPECT_EQ(devices[0].LoginHandle, handle);
    EXPECT_EQ(tavro_test::OpenLogins("network-recorder"), 1);
}

INSTANTIATE_TEST_SUITE_P(EachVendor, LoginInFlight, ::testing::ValuesIn(kVendors),
                         [](const ::testing::TestParamInfo<Vendor> &info) { return std::string(info.param.name); });

}  // namespace
