// The LAN search result cache, end to end against the simulated world: the maker's callback search
// runs through the session interface and each result is stored under the key the configuration
// front uses ("<CloudSn>_<MAC>"); the host then reads the records through the C exports (by exact
// key and by MAC alone), adds devices that take their address or their identity from them, sees
// stored devices of the maker's family renamed and moved by a result (other vendors untouched),
// and follows a simulated device that took a new address through a change without login: after
// the next search the cache and the stored device carry the new address and the device logs in
// there.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "data/data_center.h"
#include "device/icmp_ping.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/run_tool.h"
#include "support/sim_world.h"
#include "support/stop_library_on_exit.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;

namespace {

using namespace std::chrono_literals;

constexpr auto kStepWait = std::chrono::milliseconds(15000);
// What the configuration front gives the maker's search of a full search; the world scales it down.
constexpr int32_t kSearchTimeMs = 4000;
constexpr int32_t kSearchCapacity = 32;

// The maker's devices of the default world as their LAN answers report them.
struct LanSeen {
    const char *simId;
    const char *key;
    const char *name;
    const char *ip;
};
constexpr LanSeen kRecorder{"recorder", "TVR4A10000000001_00:12:34:4a:10:01", "Lobby Recorder", "127.0.0.10"};
constexpr LanSeen kGateCamera{"gate-camera", "TVR4A11000000002_00:12:34:4a:11:02", "Gate Camera", "127.0.0.11"};
constexpr LanSeen kFisheye{"fisheye-camera", "TVR4A12000000003_00:12:34:4a:12:03", "Hall Fisheye", "127.0.0.12"};
constexpr LanSeen kYardRecorder{"network-recorder", "TVR4A13000000004_00:12:34:4a:13:04", "Yard Recorder",
                                "127.0.0.13"};
// No serial in its answer: the id derived from its MAC stands in.
constexpr LanSeen kUnregistered{"", "7b6ecbf6732ba646_00:12:34:56:78:9a", "Unregistered Camera", "127.0.0.50"};

// The key the configuration front stores a maker's search result under.
QString FrontKeyOf(const LanDeviceInfo &lan) {
    char key[sizeof lan.CloudSn + sizeof lan.MAC + 2];
    std::snprintf(key, sizeof key, "%s_%s", lan.CloudSn, lan.MAC);
    return QString::fromLocal8Bit(key);
}

// The maker's callback search, each result stored in the data centre as the configuration front
// stores it. The results, in arrival order.
std::vector<LanDeviceInfo> SearchAndStore() {
    ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
    EXPECT_NE(maker, nullptr);
    if (maker == nullptr) return {};
    std::vector<LanDeviceInfo> found(kSearchCapacity, MakeLanDeviceInfo());
    int32_t count = -1;
    EXPECT_TRUE(maker->SearchDeviceByCallback(found.data(), kSearchCapacity, &count, kSearchTimeMs, 0));
    if (count < 0 || count > kSearchCapacity) return {};
    found.resize(static_cast<size_t>(count));
    for (const LanDeviceInfo &lan : found) CDataCenter::Instance()->UpdateLanDevice(FrontKeyOf(lan), &lan);
    return found;
}

bool AllZero(const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

class LanCache : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        // Searches and the logins that find nobody at an address wait scaled SDK times.
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro::SetPingOutcomeOverrideForTests(&tavro_test::ReplyWhereADeviceIs);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
    }
    void TearDown() override {
        events.SetHook(nullptr);
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::SetPingOutcomeOverrideForTests(nullptr);
    }

    // A device stored as a host's earlier session left it: with the identity of a simulated
    // device, at an address where it is not (any more).
    static int32_t AddStored(const char *simId, int32_t vendor, const char *name, const char *address,
                             const char *password) {
        const std::optional<tavro_sim::DeviceProfile> sim = tavro_sim::World::Instance().Device(simId);
        EXPECT_TRUE(sim) << simId;
        if (!sim) return 0;
        DeviceInfo device;
        std::memset(&device, 0, sizeof device);
        CopyTextField(device.Name, name);
        CopyTextField(device.Address, address);
        CopyTextField(device.UserName, "admin");
        CopyTextField(device.Password, password);
        CopyTextField(device.CloudID, sim->serial.c_str());
        CopyTextField(device.MAC, sim->mac.c_str());
        device.Port = sim->port;
        device.DeviceType = 2;
        device.RefCount = 1;
        device.Vendor = vendor;
        device.LoginType = LoginType_Address;
        return CDataCenter::Instance()->AddDevice(&device, true);
    }

    static DeviceInfo Stored(int32_t deviceId) {
        DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(Tavro_Client_GetDeviceInfo(deviceId, &info), 1);
        return info;
    }

    static LanDeviceInfo Lan(const char *key) {
        LanDeviceInfo lan = MakeLanDeviceInfo();
        EXPECT_EQ(Tavro_Client_GetLanDeviceInfo(key, &lan), 1) << key;
        return lan;
    }

    // Position of the first event from `from` on that matches, or -1 when none came in time.
    int WaitForEvent(size_t from, const std::function<bool(const HostEvent &)> &match) {
        for (auto until = std::chrono::steady_clock::now() + kStepWait; std::chrono::steady_clock::now() < until;) {
            const std::vector<HostEvent> all = events.Events();
            for (size_t i = from; i < all.size(); ++i)
                if (match(all[i])) return static_cast<int>(i);
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    static std::function<bool(const HostEvent &)> LoginResult(int32_t deviceId, bool success) {
        return [=](const HostEvent &e) {
            return e.category == EVENT_DEVICE && e.code == EVT_DEV_LOGIN_RESULT && e.v1 == deviceId &&
                   (success ? e.v3 == 1 : e.v3 < 0);
        };
    }
    static std::function<bool(const HostEvent &)> Is(int32_t category, int32_t code, int32_t deviceId) {
        return [=](const HostEvent &e) { return e.category == category && e.code == code && e.v1 == deviceId; };
    }
    size_t EventCount() { return events.Events().size(); }

    // The Devices row of the device as "Name|Address|Port|Vendor", read by sqlite3.
    QString DeviceRow(int32_t deviceId) {
        const QString db = home.File(QStringLiteral("data/users/admin/devices.db"));
        EXPECT_TRUE(QFile::exists(db)) << db.toStdString();
        // The library may be writing a row at that moment (a login saves the channel counts): wait.
        const tavro_test::ToolRun sqlite =
            tavro_test::RunTool("sqlite3",
                                {"-cmd", ".timeout 5000", db.toStdString(),
                                 "SELECT Name,Address,Port,Vendor FROM Devices WHERE ID=" + std::to_string(deviceId)},
                                {"", 10000});
        EXPECT_TRUE(sqlite.Ok()) << "sqlite3 failed: " << sqlite.Failure();
        return QString::fromStdString(tavro_test::Trimmed(sqlite.out));
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool initialised = false;
};

}  // namespace

TEST_F(LanCache, SearchResultsAreReadByKeyOrMacAndGiveNewDevicesAddressAndIdentity) {
    const std::vector<LanDeviceInfo> found = SearchAndStore();
    // Every maker's device of the world answers, and the LAN-only camera; no other vendor does.
    ASSERT_EQ(found.size(), 5u);

    for (const LanSeen &seen : {kRecorder, kGateCamera, kFisheye, kYardRecorder, kUnregistered}) {
        SCOPED_TRACE(seen.key);
        const LanDeviceInfo lan = Lan(seen.key);
        EXPECT_STREQ(lan.Name, seen.name);
        EXPECT_STREQ(lan.IP, seen.ip);
        EXPECT_STREQ(lan.Mask, "255.0.0.0");
        EXPECT_STREQ(lan.Gateway, "127.0.0.1");
        EXPECT_EQ(lan.Port, 34567);
        // The maker's search reports every device of the family as vendor 0.
        EXPECT_EQ(lan.VendorType, VendorType_Maker);
        // A plain search leaves the search texts and the reserved bytes as the reset made them.
        const size_t textsAt = offsetof(LanDeviceInfo, SearchText1);
        EXPECT_TRUE(AllZero(reinterpret_cast<const unsigned char *>(&lan) + textsAt, sizeof lan - textsAt));
        // What the host reads is the result as the search filled it.
        bool same = false;
        for (const LanDeviceInfo &f : found) same = same || std::memcmp(&f, &lan, sizeof lan) == 0;
        EXPECT_TRUE(same);
    }
    // The recorder's reply words: UDP port, HTTP port, SSL port, connections, net mode, device kind.
    const LanDeviceInfo recorder = Lan(kRecorder.key);
    EXPECT_EQ(recorder.ReplyValues[0], 34568);
    EXPECT_EQ(recorder.ReplyValues[1], 8080);
    EXPECT_EQ(recorder.ReplyValues[2], 8443);
    EXPECT_EQ(recorder.ReplyValues[3], 16);
    EXPECT_EQ(recorder.ReplyValues[5], 1);
    EXPECT_EQ(recorder.ReplyValues[6], 2);
    EXPECT_EQ(recorder.ReplyFlag, 0);
    EXPECT_EQ(Lan(kUnregistered.key).ReplyFlag, 1);  // DHCP on

    // By MAC alone: twelve zeros stand for any serial.
    LanDeviceInfo byMac = MakeLanDeviceInfo();
    ASSERT_EQ(Tavro_Client_GetLanDeviceInfo("000000000000_00:12:34:4a:11:02", &byMac), 1);
    EXPECT_STREQ(byMac.CloudSn, "TVR4A11000000002");
    EXPECT_STREQ(byMac.IP, "127.0.0.11");
    ASSERT_EQ(Tavro_Client_GetLanDeviceInfo("000000000000_00:12:34:56:78:9a", &byMac), 1);
    EXPECT_STREQ(byMac.CloudSn, "7b6ecbf6732ba646");
    // A serial the search did not see with that MAC, and a MAC it did not see at all.
    LanDeviceInfo none = MakeLanDeviceInfo();
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo("TVR4A10000000001_00:12:34:4a:11:02", &none), 0);
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo("000000000000_00:12:34:20:00:05", &none), 0);

    // By serial and MAC: the device of vendor 8 takes the record's address and logs in there.
    const int32_t yard =
        Tavro_Client_AddDeviceByID(kYardRecorder.key, "admin", "nvr12345", VendorType_Maker8, "Yard", 0);
    ASSERT_GT(yard, 0);
    const DeviceInfo yardStored = Stored(yard);
    EXPECT_STREQ(yardStored.Address, "127.0.0.13");
    EXPECT_EQ(yardStored.Port, 34567);
    EXPECT_STREQ(yardStored.MAC, "00:12:34:4a:13:04");
    EXPECT_STREQ(yardStored.CloudID, "TVR4A13000000004");
    EXPECT_EQ(yardStored.LoginType, LoginType_LanFound);
    EXPECT_EQ(DeviceRow(yard), QStringLiteral("Yard|127.0.0.13|34567|8"));

    // By address: the record found there gives the device its serial and MAC.
    const int32_t hall =
        Tavro_Client_AddDeviceByIP("127.0.0.12", 34567, "admin", "fish1234", VendorType_Maker10, nullptr, 0, 0, 0, 1);
    ASSERT_GT(hall, 0);
    const DeviceInfo hallStored = Stored(hall);
    EXPECT_STREQ(hallStored.CloudID, "TVR4A12000000003");
    EXPECT_STREQ(hallStored.MAC, "00:12:34:4a:12:03");
    EXPECT_STREQ(hallStored.Name, "127.0.0.12");

    ASSERT_GE(WaitForEvent(0, LoginResult(yard, true)), 0) << "not logged in at the LAN record's address";
    ASSERT_GE(WaitForEvent(0, LoginResult(hall, true)), 0);
    EXPECT_GE(tavro_sim::World::Instance().CallCount(kYardRecorder.simId, tavro_sim::SdkCall::CorvexLogin), 1);
    EXPECT_GE(tavro_sim::World::Instance().CallCount(kFisheye.simId, tavro_sim::SdkCall::CorvexLogin), 1);
    // The devices now stored under those keys still leave the LAN records in place.
    EXPECT_STREQ(Lan(kYardRecorder.key).IP, "127.0.0.13");
    EXPECT_STREQ(Lan(kFisheye.key).IP, "127.0.0.12");
}

TEST_F(LanCache, SearchResultsMoveStoredDevicesOfTheMakersFamilyOnly) {
    // Devices stored where they no longer are: the worker cannot log them in.
    const int32_t gate = AddStored(kGateCamera.simId, VendorType_Maker, "127.0.0.99", "127.0.0.99", "admin123");
    const int32_t hall = AddStored(kFisheye.simId, VendorType_Maker10, "Hall", "127.0.0.98", "fish1234");
    // The identity of a maker's device, but stored as another vendor's.
    const int32_t other = AddStored(kYardRecorder.simId, VendorType_Onvif, "127.0.0.97", "127.0.0.97", "nvr12345");
    ASSERT_GT(gate, 0);
    ASSERT_GT(hall, 0);
    ASSERT_GT(other, 0);
    ASSERT_GE(WaitForEvent(0, LoginResult(gate, false)), 0);
    ASSERT_GE(WaitForEvent(0, LoginResult(hall, false)), 0);

    // A host that reads the LAN results from the edit event gets them (and the new address).
    std::mutex seenMutex;
    std::vector<std::pair<int32_t, std::string>> seenInEvent;
    tavro_test::StopLibraryOnExit stop;  // the hook reaches the two above until the library stops
    events.SetHook([&](const HostEvent &e) {
        if (e.category != EVENT_DEVICE || e.code != EVT_DEV_EDITED || e.v1 != gate) return;
        LanDeviceInfo lan = MakeLanDeviceInfo();
        const int32_t r = Tavro_Client_GetLanDeviceInfo(kGateCamera.key, &lan);
        std::lock_guard<std::mutex> lock(seenMutex);
        seenInEvent.emplace_back(r, lan.IP);
    });
    const size_t before = EventCount();
    ASSERT_EQ(SearchAndStore().size(), 5u);

    // Named after its old address: renamed after the new one, saved, announced and logged in there.
    const int edited = WaitForEvent(before, Is(EVENT_DEVICE, EVT_DEV_EDITED, gate));
    ASSERT_GE(edited, 0);
    ASSERT_GE(WaitForEvent(before, LoginResult(gate, true)), 0) << "not logged in at the address the search saw";
    DeviceInfo stored = Stored(gate);
    EXPECT_STREQ(stored.Name, "127.0.0.11");
    EXPECT_STREQ(stored.Address, "127.0.0.11");
    EXPECT_EQ(stored.Port, 34567);
    EXPECT_GT(stored.LoginHandle, 0);
    EXPECT_EQ(DeviceRow(gate), QStringLiteral("127.0.0.11|127.0.0.11|34567|0"));
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_FALSE(seenInEvent.empty());
        EXPECT_EQ(seenInEvent.front().first, 1);
        EXPECT_EQ(seenInEvent.front().second, "127.0.0.11");
    }

    // Vendor 10 is of the maker's family: moved, its own name kept.
    ASSERT_GE(WaitForEvent(before, Is(EVENT_DEVICE, EVT_DEV_EDITED, hall)), 0);
    ASSERT_GE(WaitForEvent(before, LoginResult(hall, true)), 0);
    stored = Stored(hall);
    EXPECT_STREQ(stored.Name, "Hall");
    EXPECT_STREQ(stored.Address, "127.0.0.12");
    EXPECT_EQ(DeviceRow(hall), QStringLiteral("Hall|127.0.0.12|34567|10"));

    // Another vendor's device with the same serial and MAC stays as it was.
    stored = Stored(other);
    EXPECT_STREQ(stored.Name, "127.0.0.97");
    EXPECT_STREQ(stored.Address, "127.0.0.97");
    EXPECT_EQ(DeviceRow(other), QStringLiteral("127.0.0.97|127.0.0.97|34567|1"));
    EXPECT_GE(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).size(), 2u);
    for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED)) EXPECT_NE(e.v1, other);
}

TEST_F(LanCache, DeviceThatTookANewAddressIsFoundThereAndLoggedInThere) {
    SearchAndStore();
    const int32_t id = Tavro_Client_AddDeviceByID(kRecorder.key, "admin", "admin123", VendorType_Maker, "Lobby", 0);
    ASSERT_GT(id, 0);
    const int first = WaitForEvent(0, LoginResult(id, true));
    ASSERT_GE(first, 0);
    EXPECT_STREQ(Stored(id).Address, "127.0.0.10");

    // The host moves the device with the record the search gave it.
    ModifyIPInfo request = MakeModifyIPInfo();
    request.LanDevice = Lan(kRecorder.key);
    CopyTextField(request.LanDevice.IP, "127.0.0.46");
    CopyTextField(request.UserName, "admin");
    CopyTextField(request.Password, "admin123");
    CopyTextField(request.LocalMAC, "02:00:00:00:00:0b");
    request.Flag = 1;
    ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
    ASSERT_NE(maker, nullptr);
    ASSERT_EQ(maker->ModifyIPWithoutLogin(&request), DevErr_Success);
    EXPECT_EQ(tavro_sim::World::Instance().FindByAddress("127.0.0.46", 34567), kRecorder.simId);
    EXPECT_EQ(tavro_sim::World::Instance().FindByAddress("127.0.0.10", 34567), "");

    // Taking the new address ends the device's connections; the library loses it, and nobody
    // answers at the address it knows.
    tavro_sim::World::Instance().DropLink(kRecorder.simId);
    const int offline = WaitForEvent(static_cast<size_t>(first), Is(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, id));
    ASSERT_GE(offline, 0);
    tavro_sim::World::Instance().RestoreLink(kRecorder.simId);
    const int missed = WaitForEvent(static_cast<size_t>(offline), LoginResult(id, false));
    ASSERT_GE(missed, 0) << "the lost device was not tried again";
    // Until a search says where it went, the cache still has the old address.
    EXPECT_STREQ(Lan(kRecorder.key).IP, "127.0.0.10");

    const size_t before = EventCount();
    SearchAndStore();
    // The cache, by key and by MAC, and the stored device now carry the new address.
    EXPECT_STREQ(Lan(kRecorder.key).IP, "127.0.0.46");
    EXPECT_STREQ(Lan("000000000000_00:12:34:4a:10:01").IP, "127.0.0.46");
    ASSERT_GE(WaitForEvent(before, LoginResult(id, true)), 0) << "not logged in at the new address";
    const DeviceInfo moved = Stored(id);
    EXPECT_STREQ(moved.Address, "127.0.0.46");
    EXPECT_STREQ(moved.Name, "Lobby");
    EXPECT_EQ(moved.Port, 34567);
    EXPECT_GT(moved.LoginHandle, 0);
    EXPECT_EQ(DeviceRow(id), QStringLiteral("Lobby|127.0.0.46|34567|0"));
    // The address found by address is the new one, and nothing is left at the old one.
    LanDeviceInfo at = MakeLanDeviceInfo();
    EXPECT_TRUE(CDataCenter::Instance()->FindLanDeviceByAddress(QStringLiteral("127.0.0.46"), &at));
    EXPECT_STREQ(at.CloudSn, "TVR4A10000000001");
    EXPECT_FALSE(CDataCenter::Instance()->FindLanDeviceByAddress(QStringLiteral("127.0.0.10"), &at));
}
