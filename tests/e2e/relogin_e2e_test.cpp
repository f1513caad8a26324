// Staying online, through the C exports against the simulated world: a device whose link drops
// while a window shows it is logged in again by the background worker once the link is back, the
// host hearing each step and reopening its window after the login event; a device that refuses
// the password is not tried again until its record changes; a simulated device moved to another
// address by a change without login is logged in again there; and the automatic address change
// moves a silent device to the first free address before it logs it in.
#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "data/data_center.h"
#include "device/icmp_ping.h"
#include "platform/network_interfaces.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;

namespace {

using namespace std::chrono_literals;

constexpr int32_t kWindow = 0;
constexpr auto kStepWait = std::chrono::milliseconds(15000);

class Relogin : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        // The logins that the lost link makes fail wait for the SDK's connect time: run it fast.
        tavro_sim::World::Instance().SetWaitScale(50);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
    }
    void TearDown() override {
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::SetPingOutcomeOverrideForTests(nullptr);
        tavro::SetNetworkInterfacesForTests(std::nullopt);
        tavro::Clock::SetScaleForTests(1);
    }

    static int32_t AddRecorder(const char *password) {
        return Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", password, VendorType_Maker, "recorder", 0, 0, 0,
                                          1);
    }

    // Position of the first event after `from` that matches, or -1 when none came in time.
    int WaitForEvent(int from, const std::function<bool(const HostEvent &)> &match) {
        for (auto until = std::chrono::steady_clock::now() + kStepWait; std::chrono::steady_clock::now() < until;) {
            const std::vector<HostEvent> all = events.Events();
            for (size_t i = static_cast<size_t>(from); i < all.size(); ++i)
                if (match(all[i])) return static_cast<int>(i);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    static std::function<bool(const HostEvent &)> Is(int32_t category, int32_t code, int32_t deviceId) {
        return [=](const HostEvent &e) { return e.category == category && e.code == code && e.v1 == deviceId; };
    }
    static std::function<bool(const HostEvent &)> LoginResult(int32_t deviceId, bool success) {
        return [=](const HostEvent &e) {
            return e.category == EVENT_DEVICE && e.code == EVT_DEV_LOGIN_RESULT && e.v1 == deviceId &&
                   (success ? e.v3 == 1 : e.v3 < 0);
        };
    }

    // The PC's network card, on a loopback address.
    static void UsePcCardAt(const char *address) {
        tavro::NetworkInterfaceInfo card;
        card.name = "card0";
        card.up = true;
        card.mac = "02:00:00:00:00:0b";
        tavro::NetworkInterfaceInfo::Ipv4Entry entry;
        tavro::ParseIpv4Text(address, &entry.address);
        tavro::ParseIpv4Text("255.255.255.0", &entry.mask);
        card.ipv4.push_back(entry);
        tavro::SetNetworkInterfacesForTests(std::vector<tavro::NetworkInterfaceInfo>{card});
    }
    // The recorder as the store keeps it after a LAN search named it: with its serial and MAC.
    static int32_t AddRecorderWithIdentity(const tavro_sim::DeviceProfile &simDevice) {
        DeviceInfo device;
        std::memset(&device, 0, sizeof device);
        std::strcpy(device.Name, "127.0.0.10");
        std::strcpy(device.Address, "127.0.0.10");
        std::strcpy(device.UserName, "admin");
        std::strcpy(device.Password, "admin123");
        CopyTextField(device.CloudID, simDevice.serial.c_str());
        CopyTextField(device.MAC, simDevice.mac.c_str());
        device.Port = simDevice.port;
        device.DeviceType = 2;
        device.Vendor = VendorType_Maker;
        device.LoginType = LoginType_Address;
        return CDataCenter::Instance()->AddDevice(&device, true);
    }
    static LanDeviceInfo LanRecordOf(const tavro_sim::DeviceProfile &simDevice, const char *ip) {
        LanDeviceInfo lan = MakeLanDeviceInfo();
        CopyTextField(lan.CloudSn, simDevice.serial.c_str());
        CopyTextField(lan.MAC, simDevice.mac.c_str());
        CopyTextField(lan.IP, ip);
        CopyTextField(lan.Mask, "255.255.255.0");
        CopyTextField(lan.Gateway, "127.0.0.1");
        lan.Port = simDevice.port;
        return lan;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool initialised = false;
};

}  // namespace

TEST_F(Relogin, DroppedDeviceComesBackAndTheHostReopensItsWindow) {
    std::unique_ptr<tavro_test::X11TestWindow> window = tavro_test::X11TestWindow::Create(352, 288);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    const int32_t id = AddRecorder("admin123");
    ASSERT_GT(id, 0);
    // The first login is the background worker's.
    int at = WaitForEvent(0, LoginResult(id, true));
    ASSERT_GE(at, 0) << "the added device was not logged in";
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
    at = WaitForEvent(at, Is(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, id));
    ASSERT_GE(at, 0);

    tavro_sim::World::Instance().DropLink("recorder");
    // The window is to be reopened, then the device is reported offline.
    const int reopen = WaitForEvent(at, Is(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, id));
    ASSERT_GE(reopen, 0);
    EXPECT_EQ(events.Events()[static_cast<size_t>(reopen)].v3, kWindow);
    EXPECT_EQ(events.Events()[static_cast<size_t>(reopen)].v6, StreamType_Main);
    const int offline = WaitForEvent(reopen, Is(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, id));
    ASSERT_GE(offline, 0);
    // While the link is down, the worker keeps trying and the host hears each failure.
    const int failed = WaitForEvent(offline, LoginResult(id, false));
    ASSERT_GE(failed, 0);
    const int failedAgain = WaitForEvent(failed + 1, LoginResult(id, false));
    ASSERT_GE(failedAgain, 0) << "the worker gave up while the link was down";

    tavro_sim::World::Instance().RestoreLink("recorder");
    const int back = WaitForEvent(failedAgain, LoginResult(id, true));
    ASSERT_GE(back, 0) << "the device was not logged in again";

    // The host reopens its window after the login event, and pictures come again.
    ASSERT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
    const int shown = WaitForEvent(back, Is(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, id));
    ASSERT_GE(shown, 0);
    const int opened = WaitForEvent(back, Is(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, id));
    ASSERT_GE(opened, 0);
    EXPECT_EQ(events.Events()[static_cast<size_t>(opened)].v6, 0);
    bool lit = false;
    for (int i = 0; i < 200 && !lit; ++i) {
        lit = window->LitPixels() > 0;
        if (!lit) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(lit);
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(kWindow), 1);
}

TEST_F(Relogin, RefusedPasswordIsNotRetriedUntilTheRecordChanges) {
    const int32_t id = AddRecorder("not-the-password");
    ASSERT_GT(id, 0);
    const int refused = WaitForEvent(0, LoginResult(id, false));
    ASSERT_GE(refused, 0);
    EXPECT_EQ(events.Events()[static_cast<size_t>(refused)].v3, TAVRO_WRONG_PASSWORD);
    // Several turns of the worker pass without another attempt.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), 1);
    size_t attempts = 0;
    for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT)) attempts += e.v1 == id;
    EXPECT_EQ(attempts, 1u);

    // The host corrects the password: the edit queues the device again and it logs in.
    DeviceInfo record;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &record), 1);
    std::strcpy(record.Password, "admin123");
    ASSERT_EQ(Tavro_Client_EditDevice(id, &record), 0);
    ASSERT_GE(WaitForEvent(refused + 1, LoginResult(id, true)), 0);
}

TEST_F(Relogin, AddressChangeMovesTheSimulatedDeviceAndLogsItInThere) {
    const std::optional<tavro_sim::DeviceProfile> simDevice = tavro_sim::World::Instance().Device("recorder");
    ASSERT_TRUE(simDevice);
    UsePcCardAt("127.0.0.2");
    const int32_t id = AddRecorderWithIdentity(*simDevice);
    ASSERT_GT(id, 0);
    const int first = WaitForEvent(0, LoginResult(id, true));
    ASSERT_GE(first, 0);

    ModifyIPInfo request = MakeModifyIPInfo();
    request.LanDevice = LanRecordOf(*simDevice, "127.0.0.45");
    CopyTextField(request.UserName, "admin");
    CopyTextField(request.Password, "admin123");
    LogicMessage change = MakeLogicMessage(LOT_Notify_ModifyDeviceIp, LOT_Kind_Notify);
    change.param[6] = id;
    change.param[4] = reinterpret_cast<intptr_t>(&request);
    CAppThread::PostRequest(change);

    const int changed = WaitForEvent(first, Is(EVENT_DEVICE, EVT_DEV_MODIFY_IP_RESULT, id));
    ASSERT_GE(changed, 0);
    EXPECT_EQ(events.Events()[static_cast<size_t>(changed)].v3, 1);
    EXPECT_EQ(tavro_sim::World::Instance().FindByAddress("127.0.0.45", simDevice->port), "recorder");
    EXPECT_STREQ(request.LocalMAC, "02:00:00:00:00:0b");
    ASSERT_GE(WaitForEvent(changed, LoginResult(id, true)), 0) << "not logged in at the new address";
    DeviceInfo moved;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &moved), 1);
    EXPECT_STREQ(moved.Address, "127.0.0.45");
    EXPECT_STREQ(moved.Name, "127.0.0.45");
    EXPECT_GT(moved.LoginHandle, 0);
    LanDeviceInfo lan;
    const std::string key = simDevice->serial + "_" + simDevice->mac;
    ASSERT_EQ(Tavro_Client_GetLanDeviceInfo(key.c_str(), &lan), 1);
    EXPECT_STREQ(lan.IP, "127.0.0.45");
}

TEST_F(Relogin, SilentDeviceIsMovedToTheFirstFreeAddressAndLoggedInThere) {
    const std::optional<tavro_sim::DeviceProfile> simDevice = tavro_sim::World::Instance().Device("recorder");
    ASSERT_TRUE(simDevice);
    UsePcCardAt("127.0.0.2");
    // Checks of a second run fast.
    tavro::Clock::SetScaleForTests(100);
    // The simulated devices answer pings at their addresses; the recorder has gone silent at its own.
    tavro::SetPingOutcomeOverrideForTests([](const std::string &address) -> std::optional<PingResult> {
        if (address == "127.0.0.10") return PingResult::NoReply;
        for (int port : {34567, 80, 8000, 37777})
            if (!tavro_sim::World::Instance().FindByAddress(address, port).empty()) return PingResult::Reply;
        return PingResult::NoReply;
    });
    tavro::ClearPingLogForTests();
    // A LAN search saw it at its address; the automatic address change is on.
    const LanDeviceInfo seen = LanRecordOf(*simDevice, "127.0.0.10");
    CDataCenter::Instance()->UpdateLanDevice(QString::fromStdString(simDevice->serial + "_" + simDevice->mac), &seen);
    CAppCenter::Existing()->ExistingLogicMdl()->SetAutoModifyIP(true);

    const int32_t id = AddRecorderWithIdentity(*simDevice);
    ASSERT_GT(id, 0);
    ASSERT_GE(WaitForEvent(0, LoginResult(id, true)), 0) << "not logged in after the move";
    // .11 to .13 hold simulated devices; .14 is the first free address of the PC's network.
    EXPECT_EQ(tavro_sim::World::Instance().FindByAddress("127.0.0.14", simDevice->port), "recorder");
    DeviceInfo moved;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &moved), 1);
    EXPECT_STREQ(moved.Address, "127.0.0.14");
    EXPECT_GT(moved.LoginHandle, 0);
    bool triedEach = true;
    const std::vector<tavro::PingCheck> log = tavro::PingLogForTests();
    for (const char *candidate : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"})
        triedEach = triedEach && std::any_of(log.begin(), log.end(),
                                             [&](const tavro::PingCheck &c) { return c.address == candidate; });
    EXPECT_TRUE(triedEach);
}
