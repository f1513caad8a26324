// The device exports while a cloud account is logged in: additions, changes and removals reach the
// account's device list (the cloud-account client stand-in over the simulated world) only when the
// library takes them too, and an account failure comes back translated with nothing changed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "data/data_center.h"
#include "data/user_info.h"
#include "sim/world.h"
#include "skyvale/skyvale.h"
#include "skyvale/skyvale_control.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;

namespace {

// World::Reset() must leave an account with this name and password that lists two devices. SetUp
// logs in with it, and the first test counts them.
constexpr char kAccount[] = "cloud-demo";
constexpr char kAccountPassword[] = "cloud123";
constexpr char kAdd[] = "ZarnCloudClient_AddDevice";
constexpr char kChange[] = "ZarnCloudClient_ChangeDevInfo";
constexpr char kDelete[] = "ZarnCloudClient_DeleteDevice";
// A key is the serial, an underscore and the MAC. kNewSerial has to stay equal to the part before
// the underscore, because that part is what the account stores.
constexpr char kNewKey[] = "TVR9Z00000000042_00:12:34:9a:00:42";
constexpr char kNewSerial[] = "TVR9Z00000000042";

// A text field of a record the account service received.
std::string Field(const std::vector<uint8_t> &record, size_t offset, size_t size) {
    // A field filled to its last byte has no terminating zero, so strnlen stops at the field's
    // size. The caller must make sure that offset + size lies within the record.
    const char *begin = reinterpret_cast<const char *>(record.data()) + offset;
    return std::string(begin, strnlen(begin, size));
}

class CloudDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // Both resets come before the library starts: the tests count account calls from zero and
        // expect the account's list as it was at first.
        tavro_sim::World::Instance().Reset();
        skyvale::Reset();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_EQ(Tavro_Client_UserLogin(kAccount, kAccountPassword, UserLogin_Cloud, "127.0.0.1"), 1);
        // The login returns before the devices are loaded. Counting them before this event could
        // give a number that is too low, and the later comparison with it would fail.
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
        listed = CDataCenter::Instance()->GetDeviceCount();
    }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    // Asks the simulated account itself and not the library, so a device can be seen to be in one
    // list and not in the other. An unknown account also gives false.
    static bool AccountLists(const std::string &serial) {
        auto account = tavro_sim::World::Instance().FindCloudAccount(kAccount);
        if (!account) return false;
        return std::any_of(account->devices.begin(), account->devices.end(),
                           [&](const tavro_sim::CloudDevice &d) { return d.serial == serial; });
    }

    static size_t CallsOf(const std::string &function) {
        size_t n = 0;
        for (const auto &call : skyvale::AccountCalls())
            if (call.function == function) ++n;
        return n;
    }

    // The password has 25 characters on purpose: the account's record has 16 bytes for it, and a
    // test looks at where it is cut.
    static int32_t AddNew(const char *name = "Porch") {
        return Tavro_Client_AddDeviceByID(kNewKey, "operator", "a-password-longer-than-16", VendorType_Maker, name, 0);
    }

    tavro_test::TempHome home;
    EventRecorder events;
    int32_t listed = 0;  // devices the account listed at login
};

}  // namespace

TEST_F(CloudDevices, LoginBringsTheAccountsDevicesAndTheyLogIn) {
    ASSERT_EQ(listed, 2);
    UserInfo user;
    ASSERT_EQ(Tavro_Client_GetLoginedUser(&user), 1);
    EXPECT_EQ(user.AccountType, Account_Cloud);
    EXPECT_STREQ(user.Name, kAccount);

    std::vector<DeviceInfo> devices;
    DeviceInfo info;
    // The walk goes on while the result is 1. Each record is copied into the vector at once
    // because the next step overwrites info.
    for (int32_t r = Tavro_Client_GetFirstDevice(&info, 0); r == 1; r = Tavro_Client_GetNextDevice(&info, 0))
        devices.push_back(info);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_STREQ(devices[0].CloudID, "TVR4A10000000001");
    EXPECT_STREQ(devices[1].CloudID, "TVR4A11000000002");
    for (const DeviceInfo &device : devices) {
        EXPECT_EQ(device.LoginType, LoginType_CloudSerial);
        EXPECT_EQ(device.CloudListFlag, 1);
    }
    // Both log in through the cloud by serial.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        // Counted afresh from the records in each round, because a login may have finished before
        // this loop began and its event would then never come again.
        size_t online = 0;
        for (const DeviceInfo &device : devices) {
            DeviceInfo now;
            if (Tavro_Client_GetDeviceInfo(device.ID, &now) == 1 && now.LoginHandle > 0) ++online;
        }
        if (online == devices.size()) break;
        // Wakes at the next login result of any device, or after 200 ms, and then counts again.
        // Successes and failures both end the wait.
        events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT,
                       events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size() + 1, std::chrono::milliseconds(200));
    }
    // The loop above also ends quietly when its ten seconds are over, so this check is the one
    // that fails, and it names the device that is not logged in.
    for (const DeviceInfo &device : devices) {
        DeviceInfo now;
        ASSERT_EQ(Tavro_Client_GetDeviceInfo(device.ID, &now), 1);
        EXPECT_GT(now.LoginHandle, 0) << device.CloudID;
    }
}

TEST_F(CloudDevices, AddGoesIntoTheAccountWithItsRecord) {
    const int32_t id = AddNew();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(AccountLists(kNewSerial));

    const auto call = skyvale::LastAccountCall(kAdd);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->user, kAccount);
    EXPECT_EQ(call->password, kAccountPassword);
    // The size is asserted before the fields are read, since Field does not check its offsets
    // against the record's end.
    ASSERT_EQ(call->record.size(), static_cast<size_t>(ZARN_CLOUD_DEVICE_RECORD_SIZE));
    EXPECT_EQ(Field(call->record, 0, 32), kNewSerial);
    EXPECT_EQ(Field(call->record, 32, 64), "Porch");
    EXPECT_FALSE(Field(call->record, 160, 32).empty());
    // AddDeviceByID takes no port, yet the account gets 34567 as text.
    EXPECT_EQ(Field(call->record, 192, 32), "34567");
    EXPECT_EQ(Field(call->record, 224, 16), "operator");
    // The first 16 of the 25 characters fill the whole field and leave no room for a terminating
    // zero.
    EXPECT_EQ(Field(call->record, 240, 16), "a-password-longe");
}

TEST_F(CloudDevices, LocalRefusalsLeaveTheAccountAlone) {
    // This add takes the name "Porch" and makes the one account call that the count must still
    // show after both refusals.
    ASSERT_GT(AddNew(), 0);
    ASSERT_EQ(CallsOf(kAdd), 1u);
    EXPECT_EQ(Tavro_Client_AddDeviceByID("TVR9Z00000000043_00:12:34:9a:00:43", nullptr, nullptr, 0, "Porch", 0),
              TAVRO_DEVICE_NAME_USED);
    EXPECT_EQ(Tavro_Client_AddDeviceByID("TVR9Z00000000044_00:12:34:9a:00:44", nullptr, nullptr, 0, "Yard", 5),
              TAVRO_NO_SUCH_GROUP);
    EXPECT_EQ(CallsOf(kAdd), 1u);
    EXPECT_FALSE(AccountLists("TVR9Z00000000043"));
    EXPECT_FALSE(AccountLists("TVR9Z00000000044"));
}

TEST_F(CloudDevices, AccountFailuresAreTranslatedAndStoreNothing) {
    struct Case {
        int32_t cloud;
        int32_t expected;
    };
    const Case cases[] = {{-22, TAVRO_WRONG_PASSWORD}, {-21, TAVRO_USER_NOT_FOUND}, {-12, TAVRO_DEVICE_ERROR_4},
                          {-9, TAVRO_DEVICE_ERROR_5},  {-1, TAVRO_NOTHING},         {-99, TAVRO_FAILED}};
    // Each refused add leaves the name and serial free, so the same device can be tried again in
    // every case. The unlisted code -99 ends as the general TAVRO_FAILED.
    for (const Case &c : cases) {
        skyvale::ScriptResult(kAdd, c.cloud);
        EXPECT_EQ(AddNew(), c.expected) << c.cloud;
    }
    EXPECT_EQ(CDataCenter::Instance()->GetDeviceCount(), listed);
    EXPECT_FALSE(AccountLists(kNewSerial));
}

TEST_F(CloudDevices, EditSendsTheChangeAndMovesTheDeviceToTheBuiltInGroup) {
    const int32_t group = Tavro_Client_AddGroup("Porches");
    ASSERT_GT(group, 0);
    const int32_t id = Tavro_Client_AddDeviceByID(kNewKey, "operator", "pw", VendorType_Maker, "Porch", group);
    ASSERT_GT(id, 0);

    DeviceInfo record;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &record), 1);
    std::strcpy(record.Name, "Back porch");
    std::strcpy(record.Password, "new-pw");
    EXPECT_EQ(Tavro_Client_EditDevice(id, &record), 0);
    const auto call = skyvale::LastAccountCall(kChange);
    ASSERT_TRUE(call.has_value());
    // The change record is laid out differently from the add record: the serial has 20 bytes here,
    // not 32, so the name starts at 20 and the password at 164.
    EXPECT_EQ(Field(call->record, 0, 20), kNewSerial);
    EXPECT_EQ(Field(call->record, 20, 64), "Back porch");
    EXPECT_EQ(Field(call->record, 148, 16), "operator");
    EXPECT_EQ(Field(call->record, 164, 16), "new-pw");
    DeviceInfo stored;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &stored), 1);
    EXPECT_STREQ(stored.Name, "Back porch");
    // The device was added to the group "Porches"; an accepted change leaves it in group 0.
    EXPECT_EQ(stored.GroupID, 0);

    // The account refuses: nothing changes here.
    skyvale::ScriptResult(kChange, -21);
    std::strcpy(record.Name, "Front porch");
    EXPECT_EQ(Tavro_Client_EditDevice(id, &record), TAVRO_USER_NOT_FOUND);
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &stored), 1);
    EXPECT_STREQ(stored.Name, "Back porch");

    // A name another device holds is refused before the account hears of it.
    ASSERT_GT(Tavro_Client_AddDeviceByID("TVR9Z00000000045_00:12:34:9a:00:45", nullptr, nullptr, 0, "Side", 0), 0);
    // Counted just before the refused edit, because the two edits above have already reached the
    // account.
    const size_t changes = CallsOf(kChange);
    std::strcpy(record.Name, "Side");
    EXPECT_EQ(Tavro_Client_EditDevice(id, &record), TAVRO_FAILED);
    EXPECT_EQ(CallsOf(kChange), changes);
}

TEST_F(CloudDevices, RemoveDeletesFromTheAccountFirst) {
    const int32_t id = AddNew();
    ASSERT_GT(id, 0);
    // An id the library does not know is refused without a call to the account.
    EXPECT_EQ(Tavro_Client_RemoveDevice(9999), TAVRO_NOT_FOUND);
    EXPECT_EQ(CallsOf(kDelete), 0u);

    // The scripted failure serves one call: this removal leaves the device in both lists, and the
    // same removal succeeds when repeated below.
    skyvale::ScriptResult(kDelete, -12);
    EXPECT_EQ(Tavro_Client_RemoveDevice(id), TAVRO_DEVICE_ERROR_4);
    DeviceInfo stored;
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(id, &stored), 1);
    EXPECT_TRUE(AccountLists(kNewSerial));

    EXPECT_EQ(Tavro_Client_RemoveDevice(id), 0);
    EXPECT_EQ(skyvale::LastAccountCall(kDelete)->serial, kNewSerial);
    EXPECT_FALSE(AccountLists(kNewSerial));
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(id, &stored), TAVRO_NOT_FOUND);
}
