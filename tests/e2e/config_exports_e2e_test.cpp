// The configuration and device-control exports that do work of their own, end to end against the
// simulated world: the device-log query and log clearing find their device by name, the address
// change without login builds its request from a LAN search's record and this computer's first
// usable interface, and the automatic address-change flag reaches only a running bus.
#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "client/app_thread.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/records.h"
#include "data/data_center.h"
#include "device/configure_settle.h"
#include "platform/network_interfaces.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/post_tap.h"
#include "support/stop_library_on_exit.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;

namespace {

constexpr char kRecorderKey[] = "TVR4A10000000001_00:12:34:4a:10:01";

class ConfigExports : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(20);
        tavro::NetworkInterfaceInfo lo;
        lo.name = "lo";
        lo.up = true;
        lo.loopback = true;
        lo.mac = "00:00:00:00:00:00";
        lo.ipv4.push_back({0x7F000001u, 0xFF000000u});
        tavro::NetworkInterfaceInfo down;
        down.name = "eth1";
        down.mac = "02:00:00:00:00:09";
        down.ipv4.push_back({0x7F000032u, 0xFFFFFF00u});
        tavro::NetworkInterfaceInfo sim;
        sim.name = "sim0";
        sim.up = true;
        sim.mac = "02:00:00:00:00:01";
        sim.ipv4.push_back({0x7F000033u, 0xFFFFFF00u});
        tavro::SetNetworkInterfacesForTests(std::vector<tavro::NetworkInterfaceInfo>{lo, down, sim});
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
    }
    void TearDown() override {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        tavro::SetNetworkInterfacesForTests(std::nullopt);
    }

    // Fills the LAN records with the default world's answers.
    void SearchLan() {
        std::vector<LanDeviceInfo> found(64, MakeLanDeviceInfo());
        int32_t count = static_cast<int32_t>(found.size());
        ASSERT_EQ(Tavro_Client_SearchDevice(found.data(), &count, 1, 3000, 0), 0);
        ASSERT_GT(count, 0);
    }

    tavro_test::TempHome home;
    EventRecorder events;
};

TEST_F(ConfigExports, DeviceLogCallsFindTheirDeviceByName) {
    const int32_t maker =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 1, 0, 1);
    const int32_t onvif =
        Tavro_Client_AddDeviceByIP("127.0.0.20", 80, "admin", "onvif123", VendorType_Onvif, "Parking", 0, 1, 0, 1);
    ASSERT_GT(maker, 0);
    ASSERT_GT(onvif, 0);
    tavro_test::PostTap tap;

    // Only the maker's devices have a readable log; a name nobody has answers 0 and queries nothing.
    EXPECT_EQ(Tavro_Client_QueryDeviceLogInfo("Parking", 1, 2, 3, 4, 5, 6, 7), -1);
    EXPECT_EQ(Tavro_Client_QueryDeviceLogInfo("Nobody", 1, 2, 3, 4, 5, 6, 7), 0);
    EXPECT_EQ(Tavro_Client_QueryDeviceLogInfo(nullptr, 1, 2, 3, 4, 5, 6, 7), -1);
    EXPECT_TRUE(tap.Of(LOT_Request_QueryDeviceLog).empty());
    EXPECT_EQ(Tavro_Client_QueryDeviceLogInfo("Lobby", 1, 2, 3, 4, 5, 6, 7), 0);
    const std::vector<LogicMessage> queries = tap.Of(LOT_Request_QueryDeviceLog);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(queries[0].param[6]), maker);
    EXPECT_EQ(static_cast<int32_t>(queries[0].param[1]), 2);  // the log type

    EXPECT_EQ(Tavro_Client_ClearDevLog("Nobody"), 0);
    EXPECT_EQ(Tavro_Client_ClearDevLog(nullptr), -1);
    EXPECT_TRUE(tap.Of(LOT_Request_ClearDeviceLog).empty());
    EXPECT_EQ(Tavro_Client_ClearDevLog("Parking"), 1);
    const std::vector<LogicMessage> clears = tap.Of(LOT_Request_ClearDeviceLog);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(clears[0].param[6]), onvif);
    // The ONVIF device is not logged in: nothing was cleared, and the host hears so.
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOG_CLEARED, 1, std::chrono::seconds(10)));
    const tavro_test::HostEvent cleared = events.Nth(EVENT_DEVICE, EVT_DEV_LOG_CLEARED, 0);
    EXPECT_EQ(cleared.v1, onvif);
    EXPECT_EQ(cleared.v3, 0);
}

TEST_F(ConfigExports, AddressChangeWithoutLoginMovesTheDeviceAndItsLanRecord) {
    SearchLan();
    tavro_sim::World &world = tavro_sim::World::Instance();

    // An unknown key answers the lookup's 0 and changes nothing.
    EXPECT_EQ(Tavro_Client_ModifyIPWithoutLogin("NOSUCH_00:00:00:00:00:01", "127.0.0.61", 34567, "255.0.0.0",
                                                "127.0.0.1", "admin", "admin123"),
              0);
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexSetConfigNoLogin), 0);
    // Texts that would have to be cut are refused.
    EXPECT_EQ(Tavro_Client_ModifyIPWithoutLogin(kRecorderKey, "127.000.000.061", 34567, "255.0.0.0", "127.0.0.1",
                                                "admin", "admin123"),
              -1);
    EXPECT_EQ(
        Tavro_Client_ModifyIPWithoutLogin(kRecorderKey, "127.0.0.61", 34567, nullptr, "127.0.0.1", "admin", "admin123"),
        -1);

    // A refused change leaves the LAN record as the search found it.
    world.FailNext(tavro_sim::SdkCall::CorvexSetConfigNoLogin, -11301);
    EXPECT_LE(Tavro_Client_ModifyIPWithoutLogin(kRecorderKey, "127.0.0.61", 34567, "255.0.0.0", "127.0.0.1", "admin",
                                                "wrong"),
              0);
    LanDeviceInfo lan = MakeLanDeviceInfo();
    ASSERT_EQ(Tavro_Client_GetLanDeviceInfo(kRecorderKey, &lan), 1);
    EXPECT_STREQ(lan.IP, "127.0.0.10");

    ASSERT_EQ(Tavro_Client_ModifyIPWithoutLogin(kRecorderKey, "127.0.0.61", 34567, "255.255.0.0", "127.0.0.1", "admin",
                                                "admin123"),
              1);
    ASSERT_EQ(Tavro_Client_GetLanDeviceInfo(kRecorderKey, &lan), 1);
    EXPECT_STREQ(lan.IP, "127.0.0.61");
    EXPECT_STREQ(lan.Mask, "255.255.0.0");
    EXPECT_EQ(world.Device("recorder")->address, "127.0.0.61");
    // The request named this computer by its first interface that is up and not loopback.
    bool namedPc = false;
    for (const tavro_sim::CallRecord &r : world.CallLog("recorder"))
        if (r.call == tavro_sim::SdkCall::CorvexSetConfigNoLogin && r.error == 0)
            namedPc = r.detail.find("hostMac=02:00:00:00:00:01") != std::string::npos;
    EXPECT_TRUE(namedPc);

    // Without a usable interface nothing is sent.
    tavro::SetNetworkInterfacesForTests(std::vector<tavro::NetworkInterfaceInfo>{});
    const int before = world.CallCount("recorder", tavro_sim::SdkCall::CorvexSetConfigNoLogin);
    EXPECT_EQ(Tavro_Client_ModifyIPWithoutLogin(kRecorderKey, "127.0.0.62", 34567, "255.0.0.0", "127.0.0.1", "admin",
                                                "admin123"),
              -1);
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexSetConfigNoLogin), before);
}

TEST_F(ConfigExports, FlagsAndPlaceholders) {
    EXPECT_EQ(Tavro_Client_EnableAutoModDeviceIP(1), 1);
    EXPECT_EQ(Tavro_Client_EnableAutoModDeviceIP(0), 1);
    EXPECT_EQ(Tavro_Client_SetAutoModifyIP(1), 1);
    EXPECT_EQ(Tavro_Client_TestIP(5), 0);
    // Null records queue nothing.
    tavro_test::PostTap tap;
    EXPECT_EQ(Tavro_Client_StartDeviceUpgrade(nullptr, "/tmp/fw.bin", 0, 0), -1);
    EXPECT_EQ(Tavro_Client_SearchDevice(nullptr, nullptr, 1, 100, 0), -1);
    EXPECT_TRUE(tap.Of(LOT_Request_StartDeviceUpgrade).empty());
}

}  // namespace

// Configuration reads and writes whose turn comes after their device logged out answer -3 (not
// logged in) and reach no device: those queued behind a slow write (the network write, whose pause
// for the device to settle holds the module) while the device logged out, and those made after.
TEST_F(ConfigExports, ConfigurationOfADeviceThatLoggedOutAnswersNotLoggedIn) {
    tavro::Clock::SetScaleForTests(20);  // the network write's pause of 8 s
    tavro_sim::World &world = tavro_sim::World::Instance();
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    auto loginHandle = [id] {
        DeviceInfo record;
        return Tavro_Client_GetDeviceInfo(id, &record) == 1 ? record.LoginHandle : -1;
    };
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return loginHandle() > 0; }));

    // The network write's pause waits until the device has logged out.
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool loggedOut = false;
    std::vector<uint8_t> network(2004, 0x11), record(1372, 0x22), command(84, 0x33), readBack(1372, 0xEE);
    tavro_test::StopLibraryOnExit stop;  // the module reaches the locals above until the library stops
    tavro_configure::SetSettleObserverForTests([&](int64_t) {
        std::unique_lock<std::mutex> lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return loggedOut; });
    });
    ASSERT_EQ(Tavro_Client_SetDeviceConfig(id, 0, 10, network.data(), 2004), 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return paused; }));
    }
    const int deviceWrites = world.CallCount("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    const int deviceReads = world.CallCount("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    ASSERT_EQ(Tavro_Client_SetDeviceConfig(id, 2, 37, record.data(), 1372), 1);
    ASSERT_EQ(Tavro_Client_SetDeviceConfig(id, 0, 188, command.data(), 84), 1);
    ASSERT_EQ(Tavro_Client_GetDeviceConfig(id, 2, 37, readBack.data(), 1372, 0), 1);
    const int32_t list[] = {id, 0};
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return loginHandle() == 0; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        loggedOut = true;
    }
    changed.notify_all();
    ASSERT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_WRITTEN, 3, std::chrono::seconds(20)));
    ASSERT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_READ, 1, std::chrono::seconds(20)));

    // Made after the logout.
    ASSERT_EQ(Tavro_Client_SetDeviceConfig(id, 2, 37, record.data(), 1372), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_WRITTEN, 4, std::chrono::seconds(20)));
    for (size_t n = 1; n < 4; ++n) {
        const tavro_test::HostEvent written = events.Nth(EVENT_CONFIG, EVT_CFG_WRITTEN, n);
        EXPECT_EQ(written.v1, id);
        EXPECT_EQ(written.v4, TAVRO_NOT_LOGGED_IN) << "write of type " << written.v3;
    }
    const tavro_test::HostEvent read = events.Nth(EVENT_CONFIG, EVT_CFG_READ, 0);
    EXPECT_EQ(read.v3, 37);
    EXPECT_EQ(read.v6, TAVRO_NOT_LOGGED_IN);
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), deviceWrites);
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), deviceReads);
}
