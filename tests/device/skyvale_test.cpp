// The cloud-account client stand-in: accounts and their device lists from the simulated world, the
// account changes, scripted results and the call log; and a listed device logging in by serial
// through the maker's SDK stand-in.
#include "skyvale/skyvale.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "corvex/corvex.h"
#include "sim/world.h"
#include "skyvale/skyvale_control.h"

namespace {

using tavro_sim::World;

// The fields are fixed width and may hold a value with no terminator, so the length is capped at
// the given size. A 16-byte password such as "0123456789abcdef" comes back whole, without a read
// into the next field.
std::string Field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

class SkyvaleTest : public ::testing::Test {
protected:
    // The world and the client keep separate state, and both outlive a test, so both are reset
    // here. Init has to follow skyvale::Reset, because the reset also takes the client back to its
    // not-initialised state. A failed assertion here makes gtest skip the test body.
    void SetUp() override {
        World::Instance().Reset();
        skyvale::Reset();
        ASSERT_EQ(ZarnCloudClient_Init("127.0.0.1", 15010, 5000), 1);
    }
    void TearDown() override {
        skyvale::Reset();
        World::Instance().Reset();
    }

    // The account's list as the service gives it.
    std::vector<ZarnCloudDeviceEntry> List(const char *user = "cloud-demo", const char *password = "cloud123",
                                           int32_t *result = nullptr) {
        // The buffer is counted in entries while the call takes its size in bytes, so the two
        // constants must describe the same memory.
        std::vector<ZarnCloudDeviceEntry> buffer(ZARN_CLOUD_DEVICE_LIST_MAX);
        const int32_t n =
            ZarnCloudClient_GetDeviceByUserName(user, password, buffer.data(), ZARN_CLOUD_DEVICE_LIST_SIZE);
        // The raw answer is handed out before the clamp below, which is the only way a caller can
        // tell an empty account from an error code.
        if (result) *result = n;
        // Refusals are negative, and passing one to resize would turn it into a huge unsigned
        // size, so they become an empty list.
        buffer.resize(n > 0 ? n : 0);
        return buffer;
    }
};

// Checks the layout by byte offset, so a reordered, resized or padded member fails here and not as
// garbled text in the other tests. Each offset is the sum of the widths before it: in the entry a
// 20-byte serial, a 128-byte name and a 16-byte user name put the password at 164, and its 16
// bytes end the entry at 180.
TEST(SkyvaleLayout, RecordsHaveTheOffsetsTheLibraryReliesOn) {
    // Inside this test the local struct hides the helper function of the same name.
    struct Field {
        const char *name;
        size_t offset, expected;
    } fields[] = {
        {"record Serial", offsetof(ZarnCloudDeviceRecord, SerialNo), 0},
        {"record Name", offsetof(ZarnCloudDeviceRecord, DeviceName), 32},
        {"record Address", offsetof(ZarnCloudDeviceRecord, LanAddress), 160},
        {"record Port", offsetof(ZarnCloudDeviceRecord, Port), 192},
        {"record UserName", offsetof(ZarnCloudDeviceRecord, UserName), 224},
        {"record Password", offsetof(ZarnCloudDeviceRecord, Password), 240},
        {"entry Serial", offsetof(ZarnCloudDeviceEntry, SerialNo), 0},
        {"entry Name", offsetof(ZarnCloudDeviceEntry, DeviceName), 20},
        {"entry UserName", offsetof(ZarnCloudDeviceEntry, UserName), 148},
        {"entry Password", offsetof(ZarnCloudDeviceEntry, Password), 164},
    };
    for (const Field &f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    EXPECT_EQ(sizeof(ZarnCloudDeviceRecord), 256u);
    EXPECT_EQ(sizeof(ZarnCloudDeviceEntry), 180u);
    // With 180-byte entries this leaves room for 100 of them, since 100 * 180 = 18000.
    EXPECT_EQ(ZARN_CLOUD_DEVICE_LIST_SIZE, 18000);
}

TEST_F(SkyvaleTest, DefaultAccountListsItsWorldDevices) {
    const std::vector<ZarnCloudDeviceEntry> list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Field(list[0].SerialNo, 20), "TVR4A10000000001");
    EXPECT_EQ(Field(list[0].DeviceName, 64), "Lobby Recorder");
    EXPECT_EQ(Field(list[0].UserName, 16), "admin");
    EXPECT_EQ(Field(list[0].Password, 16), "admin123");
    EXPECT_EQ(Field(list[1].SerialNo, 20), "TVR4A11000000002");
    // The fixture's List made this call, so the log should hold exactly what it passed, along with
    // the number of entries it got back.
    const auto call = skyvale::LastAccountCall("ZarnCloudClient_GetDeviceByUserName");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->user, "cloud-demo");
    EXPECT_EQ(call->bufferSize, ZARN_CLOUD_DEVICE_LIST_SIZE);
    EXPECT_EQ(call->result, 2);
}

// Each row breaks one argument of a call that would otherwise succeed, so the expected code can
// only come from that argument. An empty password counts as a wrong one, while a null one is a bad
// argument.
TEST_F(SkyvaleTest, RefusalsTable) {
    std::vector<uint8_t> buffer(ZARN_CLOUD_DEVICE_LIST_SIZE);
    struct Case {
        const char *user;
        const char *password;
        void *buffer;
        int32_t expected;
    } cases[] = {
        {"nobody", "cloud123", buffer.data(), ZARN_CLOUD_ERR_NO_ACCOUNT},
        {"cloud-demo", "wrong", buffer.data(), ZARN_CLOUD_ERR_WRONG_PASSWORD},
        {"cloud-demo", "", buffer.data(), ZARN_CLOUD_ERR_WRONG_PASSWORD},
        {nullptr, "cloud123", buffer.data(), ZARN_CLOUD_ERR_BAD_ARGUMENT},
        {"cloud-demo", nullptr, buffer.data(), ZARN_CLOUD_ERR_BAD_ARGUMENT},
        {"cloud-demo", "cloud123", nullptr, ZARN_CLOUD_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        // A std::string must not be built from a null pointer, so null arguments are replaced by
        // text for the trace.
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.password ? c.password : "(null)"));
        EXPECT_EQ(ZarnCloudClient_GetDeviceByUserName(c.user, c.password, c.buffer, ZARN_CLOUD_DEVICE_LIST_SIZE),
                  c.expected);
    }
    EXPECT_EQ(ZarnCloudClient_DeleteDevice("TVR4A10000000001", "cloud-demo", "wrong"), ZARN_CLOUD_ERR_WRONG_PASSWORD);
    // The account is read straight from the world here, which shows that the refused delete left
    // both devices in place.
    EXPECT_EQ(World::Instance().FindCloudAccount("cloud-demo")->devices.size(), 2u);

    // Before the client is set up, every account call is refused.
    skyvale::Reset();
    EXPECT_EQ(ZarnCloudClient_GetDeviceByUserName("cloud-demo", "cloud123", buffer.data(), ZARN_CLOUD_DEVICE_LIST_SIZE),
              ZARN_CLOUD_ERR_NOT_INIT);
}

TEST_F(SkyvaleTest, SmallBufferTakesWholeEntriesOnly) {
    // The account has two devices but the buffer has room for one entry and 100 spare bytes. The
    // fill value marks the spare part, so a partly copied second entry would show up in the loop
    // below.
    std::vector<uint8_t> buffer(ZARN_CLOUD_DEVICE_ENTRY_SIZE + 100, 0xAB);
    EXPECT_EQ(ZarnCloudClient_GetDeviceByUserName("cloud-demo", "cloud123", buffer.data(),
                                                  static_cast<int32_t>(buffer.size())),
              1);
    for (size_t i = ZARN_CLOUD_DEVICE_ENTRY_SIZE; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << i;
}

TEST_F(SkyvaleTest, AddChangeDeleteLandInTheAccount) {
    ZarnCloudDeviceRecord record;
    // Zeroing supplies the terminators for the fields filled with memcpy below, and gives every
    // byte a known value for the whole-record comparison with the call log.
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.SerialNo, "TVR4A12000000003");
    std::strcpy(record.DeviceName, "Hall Fisheye");
    std::strcpy(record.LanAddress, "0.0.0.0");
    std::strcpy(record.Port, "34567");
    std::memcpy(record.UserName, "admin", 5);
    std::memcpy(record.Password, "fish1234", 8);
    EXPECT_EQ(ZarnCloudClient_AddDevice(record, "cloud-demo", "cloud123"), 1);
    // The same serial is added twice. The second call is refused, and the list checked below grows
    // from two entries to three, not four.
    EXPECT_EQ(ZarnCloudClient_AddDevice(record, "cloud-demo", "cloud123"), ZARN_CLOUD_ERR_DEVICE_EXISTS);
    const auto added = skyvale::LastAccountCall("ZarnCloudClient_AddDevice");
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->record.size(), 256u);
    // Both add calls passed the same bytes, so the comparison holds whichever of them the log
    // returns.
    EXPECT_EQ(std::memcmp(added->record.data(), &record, sizeof record), 0);
    std::vector<ZarnCloudDeviceEntry> list = List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Field(list[2].SerialNo, 20), "TVR4A12000000003");
    EXPECT_EQ(Field(list[2].Password, 16), "fish1234");

    ZarnCloudDeviceEntry change;
    std::memset(&change, 0, sizeof change);
    std::strcpy(change.SerialNo, "TVR4A12000000003");
    std::strcpy(change.DeviceName, "Renamed");
    std::memcpy(change.UserName, "admin", 5);
    // A terminator would land one byte past the field, which is the last one in the entry, so
    // strcpy cannot be used for this value.
    std::memcpy(change.Password, "0123456789abcdef", 16);  // fills the field, no terminator
    EXPECT_EQ(ZarnCloudClient_ChangeDevInfo(&change, "cloud-demo", "cloud123"), 1);
    list = List();
    EXPECT_EQ(Field(list[2].DeviceName, 64), "Renamed");
    EXPECT_EQ(Field(list[2].Password, 16), "0123456789abcdef");
    // Only the serial differs from the change that was accepted, so the refusal shows that the
    // serial selects the device.
    std::strcpy(change.SerialNo, "UNKNOWN");
    EXPECT_EQ(ZarnCloudClient_ChangeDevInfo(&change, "cloud-demo", "cloud123"), ZARN_CLOUD_ERR_NO_DEVICE);
    EXPECT_EQ(ZarnCloudClient_ChangeDevInfo(nullptr, "cloud-demo", "cloud123"), ZARN_CLOUD_ERR_BAD_ARGUMENT);

    EXPECT_EQ(ZarnCloudClient_DeleteDevice("TVR4A10000000001", "cloud-demo", "cloud123"), 1);
    EXPECT_EQ(ZarnCloudClient_DeleteDevice("TVR4A10000000001", "cloud-demo", "cloud123"), ZARN_CLOUD_ERR_NO_DEVICE);
    EXPECT_EQ(skyvale::LastAccountCall("ZarnCloudClient_DeleteDevice")->serial, "TVR4A10000000001");
    list = List();
    ASSERT_EQ(list.size(), 2u);
    // The list closes up after a delete: the entry that was second now comes first.
    EXPECT_EQ(Field(list[0].SerialNo, 20), "TVR4A11000000002");

    // A world reset brings the account back as the world file has it.
    World::Instance().Reset();
    // The added device is gone and the deleted one is back at the front. No new Init is needed,
    // because resetting the world leaves the client set up.
    EXPECT_EQ(List().size(), 2u);
    EXPECT_EQ(Field(List()[0].SerialNo, 20), "TVR4A10000000001");
}

TEST_F(SkyvaleTest, ScriptedResultsChangeNothing) {
    // Without a count the scripted result serves a single call. It replaces the call's work as
    // well as its answer, so the device is still listed afterwards.
    skyvale::ScriptResult("ZarnCloudClient_DeleteDevice", -9);
    EXPECT_EQ(ZarnCloudClient_DeleteDevice("TVR4A10000000001", "cloud-demo", "cloud123"), -9);
    EXPECT_EQ(List().size(), 2u);
    // Consumed: the next call does its work.
    EXPECT_EQ(ZarnCloudClient_DeleteDevice("TVR4A10000000001", "cloud-demo", "cloud123"), 1);

    // A count of -1 keeps the scripted result in force over repeated calls until skyvale::Reset
    // removes it.
    skyvale::ScriptResult("ZarnCloudClient_GetDeviceByUserName", -21, -1);
    // Starts at a value that is not expected, so the check fails if nothing is stored.
    int32_t result = 0;
    List("cloud-demo", "cloud123", &result);
    EXPECT_EQ(result, -21);
    List("cloud-demo", "cloud123", &result);
    EXPECT_EQ(result, -21);
    skyvale::Reset();
    ASSERT_EQ(ZarnCloudClient_Init("127.0.0.1", 15010, 5000), 1);
    List("cloud-demo", "cloud123", &result);
    // One device and not two: the unscripted delete above changed the world, and skyvale::Reset
    // does not restore that.
    EXPECT_EQ(result, 1);
}

TEST_F(SkyvaleTest, WorldFileAccountsAndBadOnes) {
    // An account entry can point to a world device by id, from which it takes serial, user and
    // password while its own name wins. It can also give a bare serial with no device behind it,
    // and then the user defaults to "admin".
    const char *good = R"({"devices": [{"id": "cam", "address": "127.0.0.77", "user": "op", "password": "pw",
                          "name": "Cam", "serial": "SER77"}],
                          "cloudAccounts": [{"name": "acc", "password": "p",
                                             "devices": [{"device": "cam", "name": "Yard"},
                                                         {"serial": "OFFLINE1", "name": "Gone"}]}]})";
    std::string error;
    ASSERT_TRUE(World::Instance().LoadJson(good, &error)) << error;
    const auto account = World::Instance().FindCloudAccount("acc");
    ASSERT_TRUE(account.has_value());
    ASSERT_EQ(account->devices.size(), 2u);
    EXPECT_EQ(account->devices[0].serial, "SER77");
    EXPECT_EQ(account->devices[0].name, "Yard");
    EXPECT_EQ(account->devices[0].user, "op");
    EXPECT_EQ(account->devices[0].password, "pw");
    EXPECT_EQ(account->devices[1].user, "admin");

    // In order: an unknown device id, an empty account name, a repeated account name, a serial of
    // 20 characters, a password of 16, and an object where a list belongs. The two long values
    // would fill their fields in the list entry and leave no room for a terminator, which the
    // loader refuses even though ChangeDevInfo accepts such a password.
    const char *bad[] = {
        R"({"devices": [], "cloudAccounts": [{"name": "acc", "devices": ["missing"]}]})",
        R"({"devices": [], "cloudAccounts": [{"name": "", "devices": []}]})",
        R"({"devices": [], "cloudAccounts": [{"name": "a"}, {"name": "a"}]})",
        R"({"devices": [], "cloudAccounts": [{"name": "a", "devices": [{"serial": "01234567890123456789"}]}]})",
        R"({"devices": [], "cloudAccounts": [{"name": "a", "devices": [{"serial": "S", "password": "0123456789abcdef"}]}]})",
        R"({"devices": [], "cloudAccounts": {}})",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(World::Instance().LoadJson(text, &error));
        // The account "acc" comes from the good text above, so finding it after each refusal shows
        // that a failed load does not replace or empty the current world.
        EXPECT_TRUE(World::Instance().FindCloudAccount("acc").has_value());  // the world stays as it was
    }
}

// A device of the account's list logs in through the maker's SDK by its serial (cloud serial login).
TEST_F(SkyvaleTest, ListedDeviceLogsInBySerial) {
    const std::vector<ZarnCloudDeviceEntry> list = List();
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(CORVEX_Init(nullptr, nullptr), 1);
    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    int32_t error = 0;
    // The login takes C strings, so the fixed-width fields are first copied into strings that are
    // sure to be terminated.
    const std::string serial = Field(list[0].SerialNo, 20);
    const std::string user = Field(list[0].UserName, 16);
    const std::string password = Field(list[0].Password, 16);
    const int32_t handle =
        CORVEX_Login(serial.c_str(), 0, user.c_str(), password.c_str(), &answer, &error, CORVEX_LOGIN_SERIAL);
    EXPECT_GT(handle, 0) << error;
    EXPECT_EQ(answer.videoChannels, 4);
    // The expectation above does not stop the test on failure, so logout is guarded by the handle,
    // while cleanup runs either way to match the init.
    if (handle > 0) CORVEX_Logout(handle);
    CORVEX_Cleanup();
}

}  // namespace
