// The host's device list through the C exports against the simulated world: the rules of adding a
// device and their outcomes, the first login after an add, edits with and without a relogin,
// removal while video plays, groups, and the raw configuration and login-list exports. The rows of
// devices.db are read back with the sqlite3 tool.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/stop_library_on_exit.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using tavro_test::EventRecorder;

namespace {

constexpr std::chrono::seconds kLoginWait{10};

// The id is the name under which the world counts calls. Address, port and password must match the
// simulated device, or WaitForLogin runs into its time limit.
struct SimDevice {
    const char *id;
    const char *address;
    int32_t port;
    const char *password;
};
constexpr SimDevice kRecorder{"recorder", "127.0.0.10", 34567, "admin123"};
constexpr SimDevice kGateCamera{"gate-camera", "127.0.0.11", 34567, "admin123"};

// Every test starts with a fresh world and the local administrator logged in, so its devices are
// written to that user's devices.db. Add and the exports change the list, Stored reads it back
// through the library, and DeviceRows reads the file itself.
class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        // The administrator's password of a fresh installation is the application's setting.
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42"));
    }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    // Returns the new id, or the export's result code when the device is refused. With check 0 a
    // name or an address already in use is accepted, but the group must exist all the same.
    static int32_t Add(const SimDevice &device, const char *name, int32_t group = 0, int32_t check = 1) {
        return Tavro_Client_AddDeviceByIP(device.address, device.port, "admin", device.password, VendorType_Maker, name,
                                          group, 0, 0, check);
    }

    // The Devices rows as "ID|GroupID|Name|Address|Port|LoginType|Vendor" lines, read by sqlite3.
    QStringList DeviceRows() {
        // The column order has to match Row, and sorting by ID lets the tests compare whole lists
        // without sorting them first.
        return Query("SELECT ID,GroupID,Name,Address,Port,LoginType,Vendor FROM Devices ORDER BY ID");
    }
    QStringList GroupRows() { return Query("SELECT ID,Name FROM Groups ORDER BY ID"); }

    // The path holds the user name admin, so this works for the user that SetUp logs in. Empty
    // lines are dropped: a table without rows gives an empty list, not a list with one empty
    // string.
    QStringList Query(const char *sql) {
        const QString db = home.File(QStringLiteral("data/users/admin/devices.db"));
        EXPECT_TRUE(QFile::exists(db)) << db.toStdString();
        // The library may be writing a row at that moment (a login saves the channel counts): wait.
        const tavro_test::ToolRun sqlite =
            tavro_test::RunTool("sqlite3", {"-cmd", ".timeout 5000", db.toStdString(), sql}, {"", 10000});
        EXPECT_TRUE(sqlite.Ok()) << "sqlite3 failed: " << sqlite.Failure();
        return QString::fromStdString(sqlite.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Waits for the device's `count`-th successful login event.
    bool WaitForLogin(int32_t deviceId, size_t count = 1, std::chrono::milliseconds timeout = kLoginWait) {
        // The count runs from the start of the test, not from this call, so a relogin after a
        // first login is awaited with count 2. Failed logins wake the wait but are not counted.
        // False means the time ran out, which a test can also use to show that no further login
        // came.
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            size_t logins = 0;
            for (const auto &ev : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (ev.v1 == deviceId && ev.v3 == 1) ++logins;
            if (logins >= count) return true;
            events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT,
                           events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size() + 1,
                           std::chrono::milliseconds(200));
        }
        return false;
    }

    // Returns a copy, so changing it changes nothing in the library until it is passed to an edit.
    // If the device is unknown the expectation fails, but the test goes on with the record that
    // was zeroed beforehand.
    static DeviceInfo Stored(int32_t deviceId) {
        DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(Tavro_Client_GetDeviceInfo(deviceId, &info), 1);
        return info;
    }

    tavro_test::TempHome home;
    EventRecorder events;
};

QString Row(int32_t id, int32_t group, const char *name, const char *address, int32_t port, int32_t loginType,
            int32_t vendor) {
    // Each arg() fills the lowest open number, and the call with two strings fills %3 and %4
    // together. The order of the calls must therefore stay the order of the columns in DeviceRows.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(id)
        .arg(group)
        .arg(QString::fromUtf8(name), QString::fromUtf8(address))
        .arg(port)
        .arg(loginType)
        .arg(vendor);
}

}  // namespace

// ---- adding -------------------------------------------------------------------------------------

TEST_F(Devices, EveryAddRuleHasItsOutcomeAndOnlyTakenDevicesAreStored) {
    const int32_t first = Add(kRecorder, "Lobby");
    ASSERT_GT(first, 0);

    struct Case {
        const char *what;
        const char *address;
        int32_t port;
        const char *name;
        int32_t group;
        int32_t check;
        int32_t expected;  // > 0: a new id
    };
    // The cases run in order on one growing list, so an accepted device counts as taken for those
    // after it. The last two show the limit of check 0: a used address passes, while group 9 is
    // still refused.
    const Case cases[] = {
        {"name used", "127.0.0.11", 34567, "Lobby", 0, 1, TAVRO_DEVICE_NAME_USED},
        {"address and port used", "127.0.0.10", 34567, "Other", 0, 1, TAVRO_ADDRESS_USED},
        {"no such group", "127.0.0.11", 34567, "Gate", 7, 1, TAVRO_NO_SUCH_GROUP},
        {"same address, another port", "127.0.0.10", 34568, "Second port", 0, 1, 1},
        {"name used without the check", "127.0.0.12", 34567, "Lobby", 0, 0, 1},
        {"address and port used without the check", "127.0.0.10", 34567, "Again", 0, 0, 1},
        {"no such group without the check", "127.0.0.13", 34567, "Nowhere", 9, 0, TAVRO_NO_SUCH_GROUP},
    };
    // Collects the rows that should exist. New ids are known only once the add returns, so each
    // accepted case appends its row with the id it got.
    std::vector<QString> rows{Row(first, 0, "Lobby", "127.0.0.10", 34567, LoginType_Address, 0)};
    for (const Case &c : cases) {
        const int32_t result = Tavro_Client_AddDeviceByIP(c.address, c.port, "admin", "x", VendorType_Maker, c.name,
                                                          c.group, 0, 0, c.check);
        if (c.expected > 0) {
            EXPECT_GT(result, 0) << c.what;
            rows.push_back(Row(result, c.group, c.name, c.address, c.port, LoginType_Address, 0));
        } else {
            EXPECT_EQ(result, c.expected) << c.what;
        }
    }
    // Comparing the whole table also proves that refused devices left no row: four rows are
    // expected, the first device and the three accepted cases.
    EXPECT_EQ(DeviceRows(), QStringList(rows.begin(), rows.end()));
}

TEST_F(Devices, AddedDeviceLogsInAndReportsItsChannels) {
    const int32_t id = Add(kRecorder, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForLogin(id));
    // Read after the login event, because the channel count and the login handle were not given to
    // the add; they come from the login.
    const DeviceInfo info = Stored(id);
    EXPECT_EQ(info.AnalogChan, 4);
    EXPECT_GT(info.LoginHandle, 0);
    EXPECT_STREQ(info.Name, "Lobby");
    EXPECT_STREQ(info.Password, "admin123");
}

TEST_F(Devices, AddByAddressNamesAndLoginTypes) {
    struct Case {
        const char *address;
        const char *name;
        const char *storedName;
        int32_t loginType;
    };
    // A null name is replaced by the address, while an empty name stays empty. The IPv6 form of an
    // IPv4 address is stored with the literal login type.
    const Case cases[] = {
        {"127.0.0.21", nullptr, "127.0.0.21", LoginType_Address},
        {"127.0.0.22", "", "", LoginType_Address},
        {"::ffff:127.0.0.23", "literal", "literal", LoginType_Literal},
    };
    for (const Case &c : cases) {
        // User and password are null: the stored user becomes "admin", as checked below.
        const int32_t id =
            Tavro_Client_AddDeviceByIP(c.address, 34567, nullptr, nullptr, VendorType_Maker, c.name, 0, 0, 0, 0);
        ASSERT_GT(id, 0) << c.address;
        const DeviceInfo info = Stored(id);
        EXPECT_STREQ(info.Name, c.storedName) << c.address;
        EXPECT_STREQ(info.UserName, "admin") << c.address;
        EXPECT_EQ(info.LoginType, c.loginType) << c.address;
    }
    EXPECT_EQ(Tavro_Client_AddDeviceByIP(nullptr, 34567, nullptr, nullptr, 0, "none", 0, 0, 0, 1), TAVRO_FAILED);
}

TEST_F(Devices, AddBySerialAndByCloudId) {
    // In turn: no key, no underscore, an empty serial, an empty second part, and a serial of 32
    // characters, one more than fits. The accepted key below has exactly 31 characters on both
    // sides of the underscore.
    const char *bad[] = {nullptr, "NOUNDERSCORE", "_00:11", "SERIAL_", "SERIAL12345678901234567890123456_00:11"};
    for (const char *key : bad)
        EXPECT_EQ(Tavro_Client_AddDeviceByID(key, nullptr, nullptr, 0, nullptr, 0), TAVRO_FAILED)
            << (key ? key : "null");
    // Each part may hold 31 bytes.
    EXPECT_GT(Tavro_Client_AddDeviceByID("SERIAL1234567890123456789012345_00:12:34:56:78:90:ab:cd:ef:01:2", nullptr,
                                         nullptr, 0, nullptr, 0),
              0);

    // Without a name the device is named after its serial, and without a user name it gets
    // "admin".
    const int32_t bySerial = Tavro_Client_AddDeviceByID("TVR4A10000000001_00:12:34:4a:10:01", nullptr, "admin123",
                                                        VendorType_Maker, nullptr, 0);
    ASSERT_GT(bySerial, 0);
    DeviceInfo info = Stored(bySerial);
    EXPECT_STREQ(info.Name, "TVR4A10000000001");
    EXPECT_STREQ(info.CloudID, "TVR4A10000000001");
    EXPECT_STREQ(info.UserName, "admin");
    EXPECT_EQ(info.LoginType, LoginType_CloudSerial);
    // The name is null again, so the serial becomes the name once more and collides with the
    // device just added. That is why the result speaks of the name.
    EXPECT_EQ(Tavro_Client_AddDeviceByID("TVR4A10000000001_00:12:34:4a:10:01", nullptr, nullptr, 0, nullptr, 0),
              TAVRO_DEVICE_NAME_USED);

    const int32_t byCloudId = Tavro_Client_AddDeviceByUUID("CLD4A100001", "viewer", "view123", 0, "By cloud id", 0);
    ASSERT_GT(byCloudId, 0);
    info = Stored(byCloudId);
    EXPECT_STREQ(info.CloudID, "CLD4A100001");
    EXPECT_STREQ(info.UserName, "viewer");
    EXPECT_EQ(info.LoginType, LoginType_CloudId);

    DeviceInfo found;
    // The lookup by ID takes the bare serial, without the underscore and MAC that the add needs.
    EXPECT_EQ(Tavro_Client_GetDeviceByID("TVR4A10000000001", &found), 1);
    EXPECT_EQ(found.ID, bySerial);
    EXPECT_EQ(Tavro_Client_GetDeviceByCloudID("CLD4A100001", &found), 1);
    EXPECT_EQ(found.ID, byCloudId);
    // A text that matches no device gives 0, while a null argument gives TAVRO_FAILED.
    EXPECT_EQ(Tavro_Client_GetDeviceByCloudID("nothing", &found), 0);
    EXPECT_EQ(Tavro_Client_GetDeviceByID(nullptr, &found), TAVRO_FAILED);
}

TEST_F(Devices, TheLimitRefusesEveryAddBeforeAnythingElse) {
    // A cloud account keeps its devices in memory: the store fills at once. The limit is about the
    // count, not about how the devices came.
    UserInfo cloud;
    std::memset(&cloud, 0, sizeof cloud);
    std::strcpy(cloud.Name, "cloud-demo");
    cloud.AccountType = Account_Cloud;
    // The user is set directly in the data center, with no cloud login, so no account devices are
    // loaded and the list starts empty.
    ASSERT_TRUE(CDataCenter::Instance()->SetLoginUserInfo(cloud));
    DeviceInfo filler;
    for (int i = 0; i < TAVRO_MAX_DEVICES; ++i) {
        std::memset(&filler, 0, sizeof filler);
        // Each filler gets a name of its own from its number. They go straight to the manager,
        // past the exports whose limit is tested below.
        std::snprintf(filler.Name, sizeof filler.Name, "filler %d", i);
        std::strcpy(filler.UserName, "admin");
        filler.Port = 34567;
        ASSERT_EQ(CDeviceInfoManager::Instance()->AddDevice(&filler, true), 1);
    }
    // The limit's result is -100, never a number a host could take for a new device id.
    EXPECT_EQ(Add(kRecorder, "one too many"), -100);
    // This key is malformed and would give TAVRO_FAILED in a list with room. Getting -100 shows
    // that the limit is checked before the key.
    EXPECT_EQ(Tavro_Client_AddDeviceByID("NOUNDERSCORE", nullptr, nullptr, 0, nullptr, 0), -100);
    EXPECT_EQ(Tavro_Client_AddDeviceByUUID("CLD4A100001", nullptr, nullptr, 0, nullptr, 0), -100);
    // Written as a plain number so that a change of TAVRO_MAX_DEVICES is noticed here. It also
    // shows that the three refused adds stored nothing.
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceCount(), 1000);
}

TEST_F(Devices, LanRecordsGiveNewDevicesTheirAddressOrTheirIdentity) {
    LanDeviceInfo lan;
    std::memset(&lan, 0, sizeof lan);
    std::strcpy(lan.Name, "Lobby Recorder");
    std::strcpy(lan.IP, "127.0.0.10");
    std::strcpy(lan.CloudSn, "TVR4A10000000001");
    std::strcpy(lan.MAC, "00:12:34:4a:10:01");
    lan.Port = 34567;
    const char kKey[] = "TVR4A10000000001_00:12:34:4a:10:01";
    // Puts the record in place as if the device had been found on the LAN. The key must be the
    // record's serial and MAC joined by an underscore, because the lookups and adds below search
    // with it.
    CDataCenter::Instance()->UpdateLanDevice(QString::fromLatin1(kKey), &lan);

    LanDeviceInfo copy;
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo(kKey, &copy), 1);
    // Compares all bytes, padding included, which is why the record was zeroed before its fields
    // were set.
    EXPECT_EQ(std::memcmp(&copy, &lan, sizeof lan), 0);
    // With zeros in place of the serial the record is still found by the same MAC. The next key
    // matches neither part and gives 0.
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo("000000000000_00:12:34:4a:10:01", &copy), 1);
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo("NOSUCH_00:00:00:00:00:01", &copy), 0);
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo(nullptr, &copy), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_GetLanDeviceInfo(kKey, nullptr), TAVRO_FAILED);

    // By serial: found on the LAN, the device logs in at the record's address.
    const int32_t bySerial = Tavro_Client_AddDeviceByID(kKey, nullptr, "admin123", VendorType_Maker, "Lobby", 0);
    ASSERT_GT(bySerial, 0);
    DeviceInfo info = Stored(bySerial);
    EXPECT_STREQ(info.Address, "127.0.0.10");
    EXPECT_STREQ(info.MAC, "00:12:34:4a:10:01");
    EXPECT_EQ(info.Port, 34567);
    EXPECT_EQ(info.LoginType, LoginType_LanFound);
    EXPECT_TRUE(WaitForLogin(bySerial));

    // By address: the record at that address gives its MAC and serial.
    const int32_t byAddress = Tavro_Client_AddDeviceByIP("127.0.0.10", 34568, nullptr, nullptr, 0, "Again", 0, 0, 0, 1);
    ASSERT_GT(byAddress, 0);
    info = Stored(byAddress);
    EXPECT_STREQ(info.MAC, "00:12:34:4a:10:01");
    EXPECT_STREQ(info.CloudID, "TVR4A10000000001");

    // Each call removes one device with this key, the one added first going first. With two such
    // devices the results are 1, 1 and then 0.
    EXPECT_EQ(Tavro_Client_RemoveDeviceByID(kKey), 1);
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(bySerial, &info), TAVRO_NOT_FOUND);
    EXPECT_EQ(Tavro_Client_RemoveDeviceByID(kKey), 1);  // the second device has the same key
    EXPECT_EQ(Tavro_Client_RemoveDeviceByID(kKey), 0);
}

// ---- reading ------------------------------------------------------------------------------------

TEST_F(Devices, ListsCopyWholeRecordsUpToTheCount) {
    const int32_t group = Tavro_Client_AddGroup("Yard");
    ASSERT_GT(group, 0);
    std::vector<int32_t> inGroup;
    for (int i = 0; i < 5; ++i) {
        char address[32], name[32];
        std::snprintf(address, sizeof address, "127.0.1.%d", i + 1);
        std::snprintf(name, sizeof name, "yard %d", i);
        const int32_t id = Tavro_Client_AddDeviceByIP(address, 34567, nullptr, nullptr, 0, name, group, 0, 0, 1);
        ASSERT_GT(id, 0);
        inGroup.push_back(id);
    }
    // One device outside the group, so that a list which ignored the group would show six and not
    // five.
    ASSERT_GT(Tavro_Client_AddDeviceByIP("127.0.2.1", 34567, nullptr, nullptr, 0, "elsewhere", 0, 0, 0, 1), 0);

    DeviceInfo list[8];
    // The count is read and written: on the way in it is the room in the array, on the way out the
    // number of records copied. It must not be larger than the array, here 8.
    int32_t count = 2;
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(group, list, &count), 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(list[0].ID, inGroup[0]);
    EXPECT_EQ(list[1].ID, inGroup[1]);
    // The count has to be set again before each call, because the call before left its own result
    // in it.
    count = 8;
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(group, list, &count), 5);
    EXPECT_STREQ(list[4].Name, "yard 4");
    EXPECT_EQ(list[4].GroupID, group);

    // Each bad argument is tried with the others valid, so that the failure can come from that one
    // alone.
    int32_t zero = 0;
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(group, list, &zero), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(group, nullptr, &count), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(group, list, nullptr), TAVRO_FAILED);

    // The shared cursor walks every device in id order.
    DeviceInfo walked;
    int walkedCount = 0;
    for (int32_t r = Tavro_Client_GetFirstDevice(&walked, 0); r == 1; r = Tavro_Client_GetNextDevice(&walked, 0))
        ++walkedCount;
    // The five devices in the group and the one elsewhere: the walk is not limited to a group.
    EXPECT_EQ(walkedCount, 6);
    // A null record gives 0 here, not TAVRO_FAILED as in the list and info exports.
    EXPECT_EQ(Tavro_Client_GetFirstDevice(nullptr, 0), 0);
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(9999, &walked), TAVRO_NOT_FOUND);
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(inGroup[0], nullptr), TAVRO_FAILED);
}

// ---- groups -------------------------------------------------------------------------------------

TEST_F(Devices, GroupsAreAddedListedAndRemovedButTheBuiltInGroupStays) {
    const int32_t lobby = Tavro_Client_AddGroup("Lobby");
    ASSERT_GT(lobby, 0);
    EXPECT_EQ(Tavro_Client_AddGroup("Lobby"), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_AddGroup(nullptr), TAVRO_FAILED);
    const int32_t yard = Tavro_Client_AddGroup("Yard");
    ASSERT_GT(yard, lobby);
    // The table holds the two added groups and no row for the built-in one, yet the list export
    // below reports three, with group 0 in front.
    EXPECT_EQ(GroupRows(), (QStringList{QStringLiteral("%1|Lobby").arg(lobby), QStringLiteral("%1|Yard").arg(yard)}));

    GroupInfo groups[4];
    int32_t count = 4;
    ASSERT_EQ(Tavro_Client_GetGroupList(groups, &count), 3);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(groups[0].ID, 0);
    EXPECT_STREQ(groups[0].Name, "Default Group");
    EXPECT_STREQ(groups[1].Name, "Lobby");
    EXPECT_STREQ(groups[2].Name, "Yard");
    // Room for one group gives one group, not an error. Room for none is refused.
    count = 1;
    EXPECT_EQ(Tavro_Client_GetGroupList(groups, &count), 1);
    count = 0;
    EXPECT_EQ(Tavro_Client_GetGroupList(groups, &count), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_GetGroupList(nullptr, &count), TAVRO_FAILED);

    GroupInfo one;
    EXPECT_EQ(Tavro_Client_GetGroupInfo(yard, &one), 1);
    EXPECT_STREQ(one.Name, "Yard");
    EXPECT_EQ(Tavro_Client_GetGroupInfo(yard, nullptr), TAVRO_FAILED);

    // Put into the group before it is removed, to show what becomes of a member.
    const int32_t device = Add(kRecorder, "Lobby recorder", lobby);
    ASSERT_GT(device, 0);
    EXPECT_EQ(Tavro_Client_RemoveGroup(lobby), 1);
    EXPECT_EQ(Tavro_Client_RemoveGroup(lobby), 0);
    EXPECT_EQ(Tavro_Client_GetGroupInfo(lobby, &one), 0);
    EXPECT_EQ(Stored(device).GroupID, lobby);  // devices keep their group
    // The old member keeps the id of the removed group, but a new device can no longer be added
    // with it.
    EXPECT_EQ(Add(kGateCamera, "Gate", lobby), TAVRO_NO_SUCH_GROUP);

    // The built-in group cannot go: adds to it keep working.
    EXPECT_EQ(Tavro_Client_RemoveGroup(0), 0);
    EXPECT_EQ(Tavro_Client_GetGroupInfo(0, &one), 1);
    EXPECT_GT(Add(kGateCamera, "Gate", 0), 0);
    EXPECT_EQ(GroupRows(), QStringList{QStringLiteral("%1|Yard").arg(yard)});

    // Both calls return 0 and change nothing: the group is still found under its id afterwards.
    EXPECT_EQ(Tavro_Client_EditGroup(yard, 1), 0);
    EXPECT_EQ(Tavro_Client_RemoveGroupByName("Yard"), 0);
    EXPECT_EQ(Tavro_Client_GetGroupInfo(yard, &one), 1);
    EXPECT_EQ(Tavro_Client_GetCloudDeviceList(0, 0), TAVRO_NOT_SUPPORTED);
}

// ---- editing ------------------------------------------------------------------------------------

TEST_F(Devices, RenameRelogsNothingWhileALoginFieldRelogsTheDeviceIn) {
    const int32_t id = Add(kRecorder, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForLogin(id));
    tavro_sim::World &world = tavro_sim::World::Instance();
    // Taken after the first login, so the comparison at the end covers the logins caused by the
    // two edits and no others.
    const int loginsBefore = world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogin);

    // The edit takes a whole record, so the test starts from the stored one and changes a single
    // field. A zeroed record would also have changed the login fields.
    DeviceInfo record = Stored(id);
    std::strcpy(record.Name, "Front lobby");
    EXPECT_EQ(Tavro_Client_EditDevice(id, &record), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_EDITED));
    const auto edited = events.Nth(EVENT_DEVICE, EVT_DEV_EDITED, 0);
    EXPECT_EQ(edited.v1, id);
    EXPECT_EQ(edited.v3, 1);
    EXPECT_EQ(DeviceRows(), QStringList{Row(id, 0, "Front lobby", "127.0.0.10", 34567, LoginType_Address, 0)});

    // The address used as it stands is a change of the login: logged out and in again.
    record.LoginType = LoginType_Literal;
    EXPECT_EQ(Tavro_Client_EditDevice(id, &record), 0);
    ASSERT_TRUE(WaitForLogin(id, 2));
    // One login came from the add and one from the changed login type. A third would have to come
    // from the rename, so half a second without one is the proof wanted.
    EXPECT_FALSE(WaitForLogin(id, 3, std::chrono::milliseconds(500))) << "the rename logged the device in again";
    // The same proof from the device's side: exactly one more login call than before the edits.
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), loginsBefore + 1);
    EXPECT_EQ(DeviceRows(), QStringList{Row(id, 0, "Front lobby", "127.0.0.10", 34567, LoginType_Literal, 0)});
}

// The (1, 1) of an edit reaches the host once the device rules are let go: from inside it, on the
// same thread, the host adds a device and edits the one just edited, and each answers as on its own.
TEST_F(Devices, TheHostChangesTheListFromInsideTheEditedEvent) {
    const int32_t lobby = Add(kRecorder, "Lobby");
    ASSERT_GT(lobby, 0);
    const std::thread::id hostThread = std::this_thread::get_id();
    bool onHostThread = false;
    int32_t added = 0;
    // A start value other than 0, so that a hook which never ran cannot look like a successful
    // edit.
    int32_t renamed = 99;
    events.SetHook([&](const tavro_test::HostEvent &ev) {
        // The inner edit raises the same event again and enters this hook a second time. By then
        // added is set, so the hook returns at once and does not go on without end.
        if (ev.category != EVENT_DEVICE || ev.code != EVT_DEV_EDITED || ev.v1 != lobby || added != 0) return;
        onHostThread = std::this_thread::get_id() == hostThread;
        // Were the event sent while the device rules were still held, these calls could not finish
        // on this thread, or would be refused.
        added = Add(kGateCamera, "Gate");
        DeviceInfo again = Stored(lobby);
        std::strcpy(again.Name, "Lobby east");
        renamed = Tavro_Client_EditDevice(lobby, &again);
    });
    DeviceInfo record = Stored(lobby);
    std::strcpy(record.Name, "Front lobby");
    EXPECT_EQ(Tavro_Client_EditDevice(lobby, &record), 0);
    // The hook holds references to locals of this test, so it is taken away before they go.
    events.SetHook(nullptr);

    EXPECT_TRUE(onHostThread);
    ASSERT_GT(added, 0);
    EXPECT_EQ(renamed, 0);
    // The inner edit is the later one, so its name stays: "Lobby east" and not "Front lobby".
    EXPECT_EQ(DeviceRows(), (QStringList{Row(lobby, 0, "Lobby east", "127.0.0.10", 34567, LoginType_Address, 0),
                                         Row(added, 0, "Gate", "127.0.0.11", 34567, LoginType_Address, 0)}));
    // One event for the outer edit and one for the edit made inside the hook.
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).size(), 2u);
}

TEST_F(Devices, EditRefusalsChangeNothing) {
    const int32_t lobby = Add(kRecorder, "Lobby");
    const int32_t gate = Add(kGateCamera, "Gate");
    ASSERT_GT(lobby, 0);
    ASSERT_GT(gate, 0);
    // Kept to be compared after the refusals, so that a partly stored edit would show as well.
    const QStringList rowsBefore = DeviceRows();

    // Both devices use port 34567, so taking over the recorder's address makes the whole pair the
    // same.
    DeviceInfo record = Stored(gate);
    std::strcpy(record.Address, kRecorder.address);
    EXPECT_EQ(Tavro_Client_EditDevice(gate, &record), TAVRO_ADDRESS_USED);
    record = Stored(gate);
    std::strcpy(record.Name, "Lobby");
    // For an edit a name in use gives the general TAVRO_FAILED, not the TAVRO_DEVICE_NAME_USED
    // that an add returns.
    EXPECT_EQ(Tavro_Client_EditDevice(gate, &record), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_EditDevice(9999, &record), TAVRO_NOT_FOUND);
    EXPECT_EQ(Tavro_Client_EditDevice(gate, nullptr), TAVRO_FAILED);
    EXPECT_EQ(DeviceRows(), rowsBefore);

    // Another port at the same address, and no address at all, belong to no other device.
    record = Stored(gate);
    std::strcpy(record.Address, kRecorder.address);
    record.Port = 34999;
    EXPECT_EQ(Tavro_Client_EditDevice(gate, &record), 0);
    // After the two edits below both devices have an empty address and port 34999. The pair is
    // equal, yet both are accepted, because an empty address counts as no address in use.
    record.Address[0] = '\0';
    record.LoginType = LoginType_CloudSerial;
    EXPECT_EQ(Tavro_Client_EditDevice(gate, &record), 0);
    DeviceInfo lobbyRecord = Stored(lobby);
    lobbyRecord.Address[0] = '\0';
    lobbyRecord.Port = 34999;
    lobbyRecord.LoginType = LoginType_CloudSerial;
    EXPECT_EQ(Tavro_Client_EditDevice(lobby, &lobbyRecord), 0);
    EXPECT_EQ(DeviceRows(), (QStringList{Row(lobby, 0, "Lobby", "", 34999, LoginType_CloudSerial, 0),
                                         Row(gate, 0, "Gate", "", 34999, LoginType_CloudSerial, 0)}));
}

TEST_F(Devices, EditBySerialReportsWhatTheEditDid) {
    const int32_t bySerial = Tavro_Client_AddDeviceByID("TVR4A10000000001_00:12:34:4a:10:01", nullptr, "admin123",
                                                        VendorType_Maker, "Serial one", 0);
    ASSERT_GT(bySerial, 0);
    ASSERT_GT(Add(kGateCamera, "Gate"), 0);

    // The results differ by case: 0 for an unknown serial, -1 for a null one, TAVRO_FAILED for a
    // name in use and 1 for an edit that was made.
    EXPECT_EQ(Tavro_Client_EditDeviceByID("NOSUCHSERIAL", "x", "y", "z", 0), 0);
    EXPECT_EQ(Tavro_Client_EditDeviceByID(nullptr, "x", "y", "z", 0), -1);
    EXPECT_EQ(Tavro_Client_EditDeviceByID("TVR4A10000000001", nullptr, nullptr, "Gate", 0), TAVRO_FAILED);
    EXPECT_STREQ(Stored(bySerial).Name, "Serial one");
    // The null password means "leave as it is": the user and the name change, while the password
    // from the add is still stored.
    EXPECT_EQ(Tavro_Client_EditDeviceByID("TVR4A10000000001", "viewer", nullptr, "Renamed", 0), 1);
    const DeviceInfo info = Stored(bySerial);
    EXPECT_STREQ(info.Name, "Renamed");
    EXPECT_STREQ(info.UserName, "viewer");
    EXPECT_STREQ(info.Password, "admin123");
}

// ---- removing -----------------------------------------------------------------------------------

TEST_F(Devices, RemovingADeviceThatShowsVideoClosesItsWindowLogsItOutAndPurgesIt) {
    auto window = tavro_test::X11TestWindow::Create(352, 288);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    const int32_t id = Add(kRecorder, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForLogin(id));
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Main, 0), 1);
    // Waits until the picture is shown; otherwise the removal could come before the video plays
    // and there would be no window to close.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, 1, kLoginWait));

    tavro_sim::World &world = tavro_sim::World::Instance();
    // The logout's own result: the device went.
    EXPECT_GE(Tavro_Client_RemoveDevice(id), 0);
    // The closing may be reported after the removal has returned, so it is awaited and not looked
    // up at once.
    EXPECT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, kLoginWait));
    // Exactly one logout: closing the video and removing the device must not each log it out.
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogout), 1);
    DeviceInfo gone;
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(id, &gone), TAVRO_NOT_FOUND);
    EXPECT_TRUE(DeviceRows().isEmpty());
    EXPECT_EQ(Tavro_Client_RemoveDevice(id), TAVRO_NOT_FOUND);
}

TEST_F(Devices, RemovalByKeyAndRemovalOfAll) {
    const int32_t offline = Tavro_Client_AddDeviceByIP("127.0.3.1", 34567, nullptr, nullptr, 0, "offline", 0, 0, 0, 1);
    ASSERT_GT(offline, 0);
    const int32_t bySerial = Tavro_Client_AddDeviceByID("SERIALX_00:aa:bb:cc:dd:ee", nullptr, nullptr, 0, nullptr, 0);
    ASSERT_GT(bySerial, 0);
    EXPECT_EQ(Tavro_Client_RemoveDeviceByID("SERIALX_00:aa:bb:cc:dd:ee"), 0);  // its MAC comes from a LAN record
    EXPECT_EQ(Tavro_Client_RemoveDeviceByID(nullptr), -1);
    const int32_t online = Add(kRecorder, "Lobby");
    ASSERT_GT(online, 0);
    ASSERT_TRUE(WaitForLogin(online));

    // At this point one device is logged in and two are not, so both kinds are removed by the same
    // call.
    EXPECT_EQ(Tavro_Client_RemoveAllDevice(), 1);
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceCount(), 0);
    EXPECT_TRUE(DeviceRows().isEmpty());
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexLogout), 1);
}

TEST_F(Devices, RemovingAllLogsOutTheLoggedInDevicesAndDropsEveryOther) {
    // Two devices that log in, three that nobody answers for (never logged in).
    const int32_t lobby = Add(kRecorder, "Lobby");
    const int32_t gate = Add(kGateCamera, "Gate");
    ASSERT_GT(lobby, 0);
    ASSERT_GT(gate, 0);
    std::vector<int32_t> offline;
    // The addresses double as names, which keeps the names distinct as the checked add demands.
    for (const char *address : {"127.0.3.1", "127.0.3.2", "127.0.4.1"}) {
        offline.push_back(
            Tavro_Client_AddDeviceByIP(address, 34567, nullptr, "nobody", VendorType_Maker, address, 0, 0, 0, 1));
        ASSERT_GT(offline.back(), 0) << address;
    }
    ASSERT_TRUE(WaitForLogin(lobby));
    ASSERT_TRUE(WaitForLogin(gate));
    ASSERT_EQ(DeviceRows().size(), 5);

    // Marks the end of the events so far, so that the logins above are not taken for events of the
    // removal.
    const size_t before = events.Events().size();
    EXPECT_EQ(Tavro_Client_RemoveAllDevice(), 1);

    // Every device is gone from the list, the walk and the rows; each logged-in one was logged out
    // once at its device.
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceCount(), 0);
    DeviceInfo d;
    // An empty list gives TAVRO_NOTHING from the walk but a plain 0 from the list export below,
    // which had room for eight.
    EXPECT_EQ(Tavro_Client_GetFirstDevice(&d, 0), TAVRO_NOTHING);
    int32_t count = 8;
    DeviceInfo list[8];
    EXPECT_EQ(Tavro_Client_GetLocalDeviceList(0, list, &count), 0);
    for (int32_t id : {lobby, gate, offline[0], offline[1], offline[2]})
        EXPECT_EQ(Tavro_Client_GetDeviceInfo(id, &d), TAVRO_NOT_FOUND) << id;
    EXPECT_TRUE(DeviceRows().isEmpty());
    tavro_sim::World &world = tavro_sim::World::Instance();
    EXPECT_EQ(world.CallCount("recorder", tavro_sim::SdkCall::CorvexLogout), 1);
    EXPECT_EQ(world.CallCount("gate-camera", tavro_sim::SdkCall::CorvexLogout), 1);

    // The host hears nothing of the removal, as of single removals, but the end of any talk with a
    // logged-in device (1, 6). A device added and logged in afterwards puts an end to what the
    // logouts could still send.
    const int32_t again = Add(kRecorder, "Lobby again");
    ASSERT_GT(again, 0);
    ASSERT_TRUE(WaitForLogin(again));
    const std::vector<tavro_test::HostEvent> heard = events.Events();
    // Goes through what came after the mark. An end of talk may name one of the two devices that
    // were logged in; everything else must belong to the device added last, so an event of a
    // removed device fails here.
    for (size_t i = before; i < heard.size(); ++i) {
        if (heard[i].category == EVENT_DEVICE && heard[i].code == EVT_DEV_TALK_STOPPED) {
            EXPECT_TRUE(heard[i].v1 == lobby || heard[i].v1 == gate) << heard[i].v1;
            continue;
        }
        EXPECT_EQ(heard[i].v1, again) << "event (" << heard[i].category << ", " << heard[i].code << ") of device "
                                      << heard[i].v1;
    }
}

// A login result being told to the host holds up the removal of its device: once the removal has
// returned, the host hears nothing more of the device.
TEST_F(Devices, ARemovalReturnsOnlyAfterTheLoginResultBeingToldOfItsDevice) {
    // These locals stand before the stop object because C++ destroys in reverse order: the library
    // is stopped first, and only then do the mutex and the flags go that the hook uses.
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    // Zero until the id is known, so events before that pass through the hook. If the first
    // failure has already been told by then, the next login attempt is the one held.
    std::atomic<int32_t> held{0};
    // The hook waits in the library's callback with the locals above until the library stops.
    tavro_test::StopLibraryOnExit stop;
    events.SetHook([&](const tavro_test::HostEvent &ev) {
        if (ev.category != EVENT_DEVICE || ev.code != EVT_DEV_LOGIN_RESULT || ev.v1 != held.load()) return;
        std::unique_lock<std::mutex> lock(mutex);
        // Once released, later login results pass straight through and do not wait again.
        if (release) return;
        inside = true;
        cv.notify_all();
        // The time limit keeps a failed test from blocking the library's thread for good.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    });
    // Nobody answers at this address: each login attempt ends with a failure that is told.
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.3.7", 34567, nullptr, "nobody", VendorType_Maker, "offline", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    held.store(id);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The removal must not start before the callback is inside the hook, or there would be
        // nothing for it to wait for.
        ASSERT_TRUE(cv.wait_for(lock, kLoginWait, [&] { return inside; }));
    }
    std::atomic<bool> returned{false};
    // The removal is expected to block, so it runs on its own thread while this one watches it and
    // later releases the hook.
    std::thread remover([&] {
        EXPECT_EQ(Tavro_Client_RemoveDevice(id), 0);
        returned.store(true);
    });
    // The flag should still be false after 300 ms. A removal that did not wait would normally have
    // returned by then.
    EXPECT_FALSE(tavro_test::WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(300)))
        << "the removal returned while its device's login result was being told";
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the hook cannot test the flag and fall asleep between the change
        // and the notification.
        release = true;
    }
    cv.notify_all();
    remover.join();
    EXPECT_TRUE(returned.load());
    // The mark is set once the removal has returned; the held event itself came before it and is
    // allowed.
    const size_t after = events.Events().size();
    // A device added and logged in afterwards: the removed one's login attempts have had their turn.
    const int32_t again = Add(kRecorder, "Lobby");
    ASSERT_TRUE(WaitForLogin(again));
    const std::vector<tavro_test::HostEvent> heard = events.Events();
    for (size_t i = after; i < heard.size(); ++i) EXPECT_NE(heard[i].v1, id) << "an event of the removed device";
    events.SetHook(nullptr);
}

// ---- logins and raw configuration ---------------------------------------------------------------

TEST_F(Devices, LoginListAndRawConfigurationGuards) {
    const int32_t id = Tavro_Client_AddDeviceByIP("127.0.3.1", 34567, nullptr, nullptr, 0, "offline", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    uint8_t block[64] = {};
    struct Case {
        int32_t position;
        bool buffer;
        int32_t expected;
    };
    // The first argument is a position in the device list and not an id. With one device, 0 is
    // valid while 1 and -1 are not. The null buffer at position 0 gives TAVRO_FAILED, so it is
    // checked before the missing login.
    const Case cases[] = {{0, false, TAVRO_FAILED},
                          {1, true, TAVRO_NOT_FOUND},
                          {-1, true, TAVRO_NOT_FOUND},
                          {0, true, TAVRO_NOT_LOGGED_IN}};
    for (const Case &c : cases) {
        EXPECT_EQ(Tavro_Client_DevGetConfig(c.position, 9, c.buffer ? block : nullptr, sizeof block), c.expected)
            << c.position;
        EXPECT_EQ(Tavro_Client_DevSetConfig(c.position, 9, c.buffer ? block : nullptr, sizeof block), c.expected)
            << c.position;
    }
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(nullptr, 1), TAVRO_FAILED);
}

TEST_F(Devices, LoginListLogsTheListedDevicesInAndOut) {
    const int32_t id = Add(kRecorder, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForLogin(id));
    // The call is given no length, so the list must carry its own end: the zero. The 777 behind it
    // is no device of this test.
    const int32_t list[] = {id, 0, 777};
    // The second argument chooses the direction: 0 logs the listed devices out and 1 logs them in.
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 1, kLoginWait));
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 0).v1, id);
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexLogout), 1);
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 1), 1);
    // The login after the add was the first, so the one asked for here is the second.
    EXPECT_TRUE(WaitForLogin(id, 2));
}

TEST_F(Devices, RawConfigurationOfALoggedInDeviceGoesToItsSession) {
    const int32_t id = Add(kRecorder, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForLogin(id));

    // A block written with a command (on channel 0) reads back the same.
    constexpr int32_t kCommand = 1234;
    uint8_t written[48];
    // Gives the bytes 1, 8, 15 and so on, up to 74 for the last one (47 * 7 + 1 = 330, less 256).
    // None of the 48 is zero, so a buffer left untouched by the read cannot match.
    for (size_t i = 0; i < sizeof written; ++i) written[i] = static_cast<uint8_t>(i * 7 + 1);
    // The 0 is the device's position in the list, as in the guards test. The login must be
    // complete, or both calls would give TAVRO_NOT_LOGGED_IN.
    ASSERT_EQ(Tavro_Client_DevSetConfig(0, kCommand, written, sizeof written), 1);
    uint8_t read[48] = {};
    ASSERT_EQ(Tavro_Client_DevGetConfig(0, kCommand, read, sizeof read), 1);
    EXPECT_EQ(std::memcmp(read, written, sizeof read), 0);
}
