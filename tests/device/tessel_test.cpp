// The configuration library stand-in on its own, with callbacks of the test's: registrations, the
// raw command, channel and size of every typed call, results, the camera-ability consult, the
// stream values and the wait of an unregistration for callbacks in flight.
#include "tessel/tessel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel_control.h"

namespace {

using tavro_tessel::TesselCall;

// What the test's callbacks saw and answer.
struct Fake {
    // One exchange as it reached a callback. FakeGet and FakeSet append to the same list, so the
    // get flag is what tells a read from a write when both use the same command number, as 402
    // does.
    struct Seen {
        bool get;
        int32_t command;
        int32_t channel;
        int32_t size;
    };
    // Filled without a lock. A test that makes its calls from another thread has to join that
    // thread before it reads the list.
    std::vector<Seen> seen;
    // Returned unchanged by FakeGet and FakeSet. The default 1 makes a typed call succeed; tests
    // set 0 or a negative value to see how the library turns it into a result.
    int32_t answer = 1;
    int32_t bytes = -1;  // -1: the whole size
    uint8_t fill = 0xAB;
    // A copy of the last saved block, because the pointer FakeSet receives belongs to the caller
    // and is not kept after the callback returns.
    std::vector<uint8_t> lastSaved;
    // Separate from answer, so a test can refuse the ability query while the get that leads to it
    // still succeeds.
    int32_t jsonAnswer = 1;
    std::vector<std::pair<int32_t, int32_t>> jsonSeen;  // ability, channel
    // Runs inside FakeGet, after the exchange is recorded and before the buffer is filled. The
    // unregistration tests use it to block a callback or to unregister the device from within one.
    std::function<void()> inGet;
};

// The user pointer given to TesselApi_init comes back here as the Fake, which is why the Fake must
// outlive its registration. The same holds for the two callbacks below.
int32_t TESSEL_CALL FakeGet(int32_t command, int32_t channel, void *buffer, int32_t size, void *user, int32_t *bytes) {
    auto *f = static_cast<Fake *>(user);
    f->seen.push_back({true, command, channel, size});
    if (f->inGet) f->inGet();
    // The whole buffer is filled even when fewer bytes are reported. With bytes = 100 the tail
    // still holds 0xAB when the callback returns, so zeros found there later can only have been
    // written by the library.
    std::memset(buffer, f->fill, static_cast<size_t>(size));
    *bytes = f->bytes < 0 ? size : f->bytes;
    return f->answer;
}

// Copies the block before returning, so a test can examine exactly the bytes the library handed
// over, including any padding it added to them.
int32_t TESSEL_CALL FakeSet(int32_t command, int32_t channel, const void *buffer, int32_t size, void *user, int32_t) {
    auto *f = static_cast<Fake *>(user);
    f->seen.push_back({false, command, channel, size});
    const auto *b = static_cast<const uint8_t *>(buffer);
    f->lastSaved.assign(b, b + size);
    return f->answer;
}

// Fills the structure before returning jsonAnswer, also when that answer is a refusal. A refused
// query therefore leaves 7 in the structure, and a test can detect whether the library copied it
// regardless.
int32_t TESSEL_CALL FakeJson(int32_t ability, int32_t channel, void *structure, int32_t, void *user, int32_t) {
    auto *f = static_cast<Fake *>(user);
    f->jsonSeen.emplace_back(ability, channel);
    auto *s = static_cast<TESSEL_ABILITY_CAMERA_INFO *>(structure);
    // A negative channel stands for the whole device, and the first element of the list is filled.
    // Any other channel uses the single-element member of the union.
    TESSEL_ABILITY_CAMERA_ELEMENT &e = channel < 0 ? s->u.all.elements[0] : s->u.one;
    e.count = 7;
    e.speeds[0] = 0x10;
    std::strcpy(e.version, "cam-v2");
    return f->jsonAnswer;
}

// Different from the other ids used here (3, 7 and 999), so a call that reached the wrong
// registration would show.
constexpr int32_t kDevice = 41;

// Registers one Fake for kDevice before each test and removes whatever is still registered
// afterwards. The library's registrations and call log outlive a single test, so both ends have to
// be put in order here.
class TesselTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains the log of typed calls left by an earlier test. Tests compare exact entry counts,
        // and one leftover entry would shift them.
        tavro_tessel::TakeCalls();
        ASSERT_EQ(TesselApi_init(&FakeGet, &FakeSet, &FakeJson, &fake, kDevice), TESSEL_OK);
    }
    void TearDown() override {
        // Unregisters whatever the library still lists, not just kDevice, since a test may have
        // added or removed ids. Without this a registration would keep pointing at the fake
        // member, which is destroyed with the fixture.
        for (int32_t id : tavro_tessel::RegisteredDevices()) TesselApi_UnInit(id);
    }
    Fake fake;
};

// One typed call of the table: how to call it and the exchange it must make.
struct TypedCase {
    // Also the name the library is expected to write in its log, and the key for comparing the
    // table with the declared list.
    const char *function;
    // Takes the block as an untyped pointer so that calls with different parameter lists fit in
    // one table. The deletion rows ignore it, because they send a name instead.
    std::function<int32_t(void *)> call;  // the block
    bool get;
    int32_t command;
    int32_t channel;
    int32_t size;
};

// Builds a row for a get without a channel argument. The function's name is turned into text for
// the log comparison, and the expected channel is -1, meaning the whole device.
#define GET(fn, cmd, size)                                               \
    {                                                                    \
#fn, [](void *b) { return fn(b, kDevice); }, true, cmd, -1, size \
    }
// The same for a get that takes a channel. It passes 2, a value that is neither the default -1 nor
// 0, so a channel lost on the way to the callback is noticed.
#define GETC(fn, cmd, size)                                                \
    {                                                                      \
#fn, [](void *b) { return fn(b, 2, kDevice); }, true, cmd, 2, size \
    }
// The writing counterpart of GET: the expected exchange has get = false, so it must arrive at
// FakeSet and not at FakeGet.
#define SAVE(fn, cmd, size)                                               \
    {                                                                     \
#fn, [](void *b) { return fn(b, kDevice); }, false, cmd, -1, size \
    }
// The writing counterpart of GETC, again with channel 2.
#define SAVEC(fn, cmd, size)                                                \
    {                                                                       \
#fn, [](void *b) { return fn(b, 2, kDevice); }, false, cmd, 2, size \
    }

// Expected exchanges written out as plain numbers rather than taken from the header, so a changed
// command or size there fails the test. The special forms at the end derive the command from an
// argument: search 3 gives 2100 + 3 = 2103, and alarm inputs 5 and 63 give 1105 and 1163, while
// the channel stays 1.
std::vector<TypedCase> TypedCases() {
    return {
        GET(TesselApi_GetSystemFunction, 9, 202),
        GET(TesselApi_GetSystemVirsionInfo, 401, 640),
        GET(TesselApi_GetNetCommonConfigInfo, 402, 3024),
        SAVE(TesselApi_SaveNetCommonConfigInfo, 402, 3024),
        GET(TesselApi_SearchWifiDevices, 403, 4484),
        GET(TesselApi_GetDiskInfo, 404, 5224),
        SAVE(TesselApi_SetDiskCtlInfo, 405, 5224),
        GETC(TesselApi_GetRecordConfigInfo, 406, 1372),
        SAVEC(TesselApi_SaveRecordConfigInfo, 406, 1372),
        GETC(TesselApi_GetSnapshotConfigInfo, 407, 1356),
        SAVEC(TesselApi_SaveSnapshotConfigInfo, 407, 1356),
        GET(TesselApi_GetGeneralConfigInfo, 408, 8812),
        SAVE(TesselApi_SaveGeneralConfigInfo, 408, 8812),
        GET(TesselApi_GetDefaultSetInfo, 409, 14),
        SAVE(TesselApi_ResumeDefault, 410, 14),
        GETC(TesselApi_GetEncodeConfigInfo, 29, 3917152),
        SAVE(TesselApi_SaveEncodeConfigInfo, 29, 3917152),
        GET(TesselApi_GetDisplayConfigInfo, 411, 1376640),
        SAVE(TesselApi_SaveDisplayConfigInfo, 411, 1376640),
        GET(TesselApi_GetPTZConfigInfo, 412, 17172),
        SAVE(TesselApi_SavePTZConfigInfo, 412, 17172),
        GETC(TesselApi_GetCameraParamInfo, 413, 90872),
        SAVEC(TesselApi_SaveCameraParamInfo, 413, 90872),
        GET(TesselApi_GetAbnormalAlarmConfigInfo, 414, 12848),
        SAVE(TesselApi_SaveAbnormalAlarmConfigInfo, 414, 12848),
        GETC(TesselApi_GetMotionAlarmConfigInfo, 415, 88220),
        SAVEC(TesselApi_SaveMotionAlarmConfigInfo, 415, 88220),
        GETC(TesselApi_GetShelterAlarmConfigInfo, 416, 2584),
        SAVEC(TesselApi_SaveShelterAlarmConfigInfo, 416, 2584),
        GETC(TesselApi_GetVideoLossAlarmConfigInfo, 417, 2580),
        SAVEC(TesselApi_SaveVideoLossAlarmConfigInfo, 417, 2580),
        GET(TesselApi_GetAlarmOutConfigInfo, 418, 528),
        SAVE(TesselApi_SaveAlarmOutConfigInfo, 418, 528),
        GET(TesselApi_GetUserManagerConfigInfo, 419, 721972),
        SAVE(TesselApi_AddUserInfo, 420, 6536),
        SAVE(TesselApi_AddGroupInfo, 421, 6468),
        SAVE(TesselApi_ModifyUserInfo, 422, 6568),
        SAVE(TesselApi_ModifyGroupInfo, 423, 6500),
        SAVE(TesselApi_ModifyPassword, 424, 96),
        GET(TesselApi_GetDigChannelInfo, 425, 4096),
        SAVE(TesselApi_SaveDigChannelInfo, 425, 4096),
        GET(TesselApi_GetDigRemoteChannelInfo, 426, 8192),
        SAVE(TesselApi_ModifyDeviceCommNetInfo, 427, 1024),
        GET(TesselApi_GetUartConfigInfo, 428, 3308),
        SAVE(TesselApi_SaveUartConfigInfo, 428, 3308),
        GET(TesselApi_GetAutoMaintainConfigInfo, 429, 96),
        GET(TesselApi_GetUpgradeConfigInfo, 430, 2988),
        SAVE(TesselApi_SaveAutoMaintainConfigInfo, 431, 3084),
        GET(TesselApi_GetExportConfigInfo, 432, 1024),
        SAVE(TesselApi_SaveImportConfigInfo, 432, 1024),
        GET(TesselApi_GetDecorderChannelState, 433, 2048),
        GET(TesselApi_GetChannelModeConfigInfo, 434, 1024),
        SAVE(TesselApi_SaveChannelModeConfigInfo, 434, 1024),
        GETC(TesselApi_GetPlateCheckAlarmConfigInfo, 435, 2048),
        SAVEC(TesselApi_SavePlateCheckAlarmConfigInfo, 435, 2048),
        GETC(TesselApi_GetBlurCheckAlarmConfigInfo, 436, 2048),
        SAVEC(TesselApi_SaveBlurCheckAlarmConfigInfo, 436, 2048),
        GETC(TesselApi_GetFaceCheckAlarmConfigInfo, 437, 2048),
        SAVEC(TesselApi_SaveFaceCheckAlarmConfigInfo, 437, 2048),
        GET(TesselApi_GetUserManagerSafeQuestion, 438, 4016),
        SAVE(TesselApi_SaveUserManagerSafeQuestion, 438, 4016),
        GETC(TesselApi_GetVideoAnalyseAlarmConfigInfo, 439, 14176),
        SAVEC(TesselApi_SaveVideoAnalyseAlarmConfigInfo, 439, 14176),
        GETC(TesselApi_GetSnapScheduleConfigInfo, 440, 591112),
        SAVEC(TesselApi_SaveSnapScheduleConfigInfo, 440, 591112),
        GET(TesselApi_GetChannelName, 441, 4096),
        // The special forms.
        {"TesselApi_SearchLocalDeviceList", [](void *b) { return TesselApi_SearchLocalDeviceList(b, -1, kDevice); },
         true, 442, -1, 3024},
        {"TesselApi_SearchDeviceList", [](void *b) { return TesselApi_SearchDeviceList(b, 3, kDevice); }, true, 2103,
         -1, 28000},
        {"TesselApi_GetAlarmInConfigInfo", [](void *b) { return TesselApi_GetAlarmInConfigInfo(b, 1, 5, kDevice); },
         true, 1105, 1, 166692},
        {"TesselApi_SaveAlarmInConfigInfo", [](void *b) { return TesselApi_SaveAlarmInConfigInfo(b, 1, 63, kDevice); },
         false, 1163, 1, 166692},
        {"TesselApi_DeleteUserInfo", [](void *) { return TesselApi_DeleteUserInfo("guest", kDevice); }, false, 443, -1,
         32},
        {"TesselApi_DeleteGroupInfo", [](void *) { return TesselApi_DeleteGroupInfo("night", kDevice); }, false, 444,
         -1, 32},
    };
}
#undef GET
#undef GETC
#undef SAVE
#undef SAVEC

// Checks each row twice: what the callback received, and what the library logged about the same
// call. The table is then compared with the declared list, so a function added to that list
// without a row here fails.
TEST_F(TesselTest, EveryTypedCallMakesItsExchange) {
    // Sized for the encode configuration, the largest block of the table at 3917152 bytes, so one
    // buffer serves the smaller rows as well.
    std::vector<uint8_t> block(TESSEL_SIZE_ENCODE_CONFIG);
    std::map<std::string, int> covered;
    for (const TypedCase &c : TypedCases()) {
        // Emptied for each row, because the checks below expect exactly one exchange and look at
        // index 0.
        fake.seen.clear();
        fake.jsonSeen.clear();
        EXPECT_EQ(c.call(block.data()), TESSEL_OK) << c.function;
        // Fatal on purpose: the next lines index the first element, which must not happen on an
        // empty list.
        ASSERT_EQ(fake.seen.size(), 1u) << c.function;
        EXPECT_EQ(fake.seen[0].get, c.get) << c.function;
        EXPECT_EQ(fake.seen[0].command, c.command) << c.function;
        EXPECT_EQ(fake.seen[0].channel, c.channel) << c.function;
        EXPECT_EQ(fake.seen[0].size, c.size) << c.function;
        // Taking the log also empties it, so the next row again finds just its own entry.
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        ASSERT_EQ(calls.size(), 1u) << c.function;
        EXPECT_EQ(calls[0].function, c.function);
        EXPECT_EQ(calls[0].deviceId, kDevice);
        EXPECT_EQ(calls[0].command, c.command) << c.function;
        EXPECT_EQ(calls[0].channel, c.channel) << c.function;
        EXPECT_EQ(calls[0].size, c.size) << c.function;
        // The log holds the callback's raw answer 1, whereas the call itself returned TESSEL_OK.
        EXPECT_EQ(calls[0].result, 1) << c.function;
        ++covered[c.function];
    }
    // Every call of the declared list has its row above, with the list's size.
    std::map<std::string, int32_t> listed;
// The declared list is a macro that applies its argument to each entry. This one keeps the name
// and the size and ignores the form, which turns the list into a map at run time.
#define LISTED(name, form, size) listed[#name] = size;
    TESSEL_TYPED_LIST(LISTED)
#undef LISTED
    for (const auto &entry : listed) {
        // A count on a map is 0 or 1, so this shows that a row exists, not how many there are.
        EXPECT_EQ(covered.count(entry.first), 1u) << entry.first << " has no case";
    }
    for (const TypedCase &c : TypedCases()) {
        // A row whose function is not on the declared list is skipped here. Looking it up with the
        // index operator would insert it with size 0 and report a false mismatch.
        if (listed.count(c.function)) {
            EXPECT_EQ(listed[c.function], c.size) << c.function;
        }
    }
}

// Net services share one pair of functions. The sub code selects both the block size and the
// command, which is 20000 plus the sub code: 22 gives 20022, and the negative -1004 gives 18996.
TEST_F(TesselTest, NetServicesBySubCode) {
    const std::pair<int32_t, int32_t> table[] = {
        {22, 264}, {25, 84},  {3, 716},    {12, 472}, {1001, 324},   {2, 1680}, {6, 212},   {0, 516},
        {5, 216},  {8, 1720}, {9, 464},    {10, 208}, {11, 16},      {13, 452}, {14, 1380}, {29, 232},
        {20, 56},  {21, 140}, {32, 228},   {24, 140}, {-1004, 2104}, {23, 144}, {28, 9064}, {26, 212},
        {45, 168}, {35, 392}, {1006, 716}, {19, 412}, {1005, 4},
    };
    // Larger than the biggest entry of the table, 9064 bytes for sub code 28.
    std::vector<uint8_t> block(10000);
    for (const auto &row : table) {
        const int32_t sub = row.first;
        EXPECT_EQ(TesselApi_NetServiceSize(sub), row.second) << sub;
        fake.seen.clear();
        EXPECT_EQ(TesselApi_GetNetServiceConfigInfo(block.data(), sub, kDevice), TESSEL_OK) << sub;
        EXPECT_EQ(TesselApi_SaveNetServiceConfigInfo(block.data(), sub, kDevice), TESSEL_OK) << sub;
        // One get and one save per sub code. Both must carry the same command, channel and size,
        // so the loop below does not distinguish them.
        ASSERT_EQ(fake.seen.size(), 2u);
        for (const Fake::Seen &s : fake.seen) {
            EXPECT_EQ(s.command, 20000 + sub) << sub;
            EXPECT_EQ(s.channel, -1) << sub;
            EXPECT_EQ(s.size, row.second) << sub;
        }
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].function, "TesselApi_GetNetServiceConfigInfo");
        EXPECT_EQ(calls[1].function, "TesselApi_SaveNetServiceConfigInfo");
        EXPECT_EQ(calls[1].size, row.second);
    }
    fake.seen.clear();
    // Values lying between or beside known sub codes. Size 0 marks a sub code as unknown, and both
    // calls must then refuse before reaching a callback. That includes -1, although another
    // negative sub code is valid.
    for (int32_t unknown : {1, 4, 7, 999, -1}) {
        EXPECT_EQ(TesselApi_NetServiceSize(unknown), 0) << unknown;
        EXPECT_EQ(TesselApi_GetNetServiceConfigInfo(block.data(), unknown, kDevice), TESSEL_ERR_BAD_ARGUMENT);
        EXPECT_EQ(TesselApi_SaveNetServiceConfigInfo(block.data(), unknown, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    }
    EXPECT_TRUE(fake.seen.empty());
}

// Probes just outside the accepted ranges: alarm inputs run from 0 to 63, search numbers stop
// below 100, and channels start at -1. Null blocks and a null name are refused in the same way.
TEST_F(TesselTest, ArgumentsOutOfRangeMakeNoExchange) {
    std::vector<uint8_t> block(TESSEL_SIZE_ALARM_IN);
    EXPECT_EQ(TesselApi_GetAlarmInConfigInfo(block.data(), 0, -1, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetAlarmInConfigInfo(block.data(), 0, 64, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_SaveAlarmInConfigInfo(block.data(), -2, 0, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_SearchDeviceList(block.data(), -1, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_SearchDeviceList(block.data(), 100, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetRecordConfigInfo(block.data(), -2, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetRecordConfigInfo(nullptr, 0, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_SaveGeneralConfigInfo(nullptr, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_DeleteUserInfo(nullptr, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(fake.seen.empty());
    // Each refused call is logged once, without a command.
    const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
    // One entry for each of the nine refused calls above. A call added to that group changes this
    // number.
    ASSERT_EQ(calls.size(), 9u);
    for (const TesselCall &c : calls) {
        EXPECT_EQ(c.command, -1) << c.function;
        EXPECT_EQ(c.result, TESSEL_ERR_BAD_ARGUMENT) << c.function;
    }
    // The alarm inputs' edges are taken.
    EXPECT_EQ(TesselApi_GetAlarmInConfigInfo(block.data(), -1, 0, kDevice), TESSEL_OK);
    EXPECT_EQ(fake.seen.back().command, 1100);
    EXPECT_EQ(fake.seen.back().channel, -1);
}

// A positive answer becomes TESSEL_OK whatever its value, 0 becomes TESSEL_ERR_NO_ANSWER, and a
// negative answer passes through unchanged. The log keeps the answer before this conversion: for 5
// it holds 5, although the call returns TESSEL_OK.
TEST_F(TesselTest, AnswersBecomeResults) {
    struct Case {
        int32_t answer;
        int32_t result;
    };
    const Case cases[] = {{1, TESSEL_OK}, {5, TESSEL_OK}, {0, TESSEL_ERR_NO_ANSWER}, {-3, -3}, {-11307, -11307}};
    uint8_t block[TESSEL_SIZE_RECORD_CONFIG];
    for (const Case &c : cases) {
        fake.answer = c.answer;
        EXPECT_EQ(TesselApi_GetRecordConfigInfo(block, 0, kDevice), c.result) << c.answer;
        EXPECT_EQ(TesselApi_SaveRecordConfigInfo(block, 0, kDevice), c.result) << c.answer;
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].result, c.answer);
    }
}

TEST_F(TesselTest, AGetZeroesWhatTheDeviceDidNotAnswer) {
    uint8_t block[TESSEL_SIZE_ALARM_OUT];
    // A third pattern, distinct from the 0xAB of the callback and the expected 0, so bytes nobody
    // wrote would stand out.
    std::memset(block, 0x55, sizeof block);
    fake.bytes = 100;
    ASSERT_EQ(TesselApi_GetAlarmOutConfigInfo(block, kDevice), TESSEL_OK);
    // The first 100 bytes come from the callback. From index 100 on, the library must have cleared
    // what the callback did not report.
    for (size_t i = 0; i < sizeof block; ++i) ASSERT_EQ(block[i], i < 100 ? 0xAB : 0) << i;
}

TEST_F(TesselTest, DeletionsSendTheNameZeroPadded) {
    ASSERT_EQ(TesselApi_DeleteUserInfo("guest", kDevice), TESSEL_OK);
    ASSERT_EQ(fake.lastSaved.size(), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fake.lastSaved.data())), "guest");
    // The name takes bytes 0 to 4, so 5 to 31 must be zero. Without the padding, stray memory
    // would be sent along with the name.
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(fake.lastSaved[i], 0) << i;
    const std::string longName(40, 'n');
    ASSERT_EQ(TesselApi_DeleteGroupInfo(longName.c_str(), kDevice), TESSEL_OK);
    // Of 40 characters 31 are sent, which leaves the last of the 32 bytes for the terminator.
    // Reading the block as a C string here depends on that terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fake.lastSaved.data())), std::string(31, 'n'));
}

// This get makes a second query after the exchange and copies the camera element into the block at
// a fixed offset. The callback fills the block with 0xAB and the element with 7, 0x10 and a text,
// so the source of each byte can be told.
TEST_F(TesselTest, TheCameraParameterGetConsultsTheCameraAbility) {
    std::vector<uint8_t> block(TESSEL_SIZE_CAMERA_PARAM);
    ASSERT_EQ(TesselApi_GetCameraParamInfo(block.data(), 2, kDevice), TESSEL_OK);
    ASSERT_EQ(fake.jsonSeen.size(), 1u);
    EXPECT_EQ(fake.jsonSeen[0], std::make_pair(TESSEL_ABILITY_CAMERA, 2));
    TESSEL_ABILITY_CAMERA_ELEMENT e;
    // Copied out rather than accessed through a cast pointer, because the byte block gives no
    // guarantee of alignment or object type at that offset.
    std::memcpy(&e, block.data() + TESSEL_CAMERA_PARAM_ABILITY_OFFSET, sizeof e);
    EXPECT_EQ(e.count, 7);
    EXPECT_EQ(e.speeds[0], 0x10u);
    EXPECT_STREQ(e.version, "cam-v2");
    // The byte just before the element still comes from the get, so the copy did not start too
    // early.
    EXPECT_EQ(block[TESSEL_CAMERA_PARAM_ABILITY_OFFSET - 1], 0xAB);

    // An ability the device does not answer leaves the device's bytes; a failed get asks nothing.
    fake.jsonAnswer = -3;
    ASSERT_EQ(TesselApi_GetCameraParamInfo(block.data(), 0, kDevice), TESSEL_OK);
    // FakeJson had written 7 into the structure before refusing. Finding 0xAB shows that the
    // library looked at the answer before copying.
    EXPECT_EQ(block[TESSEL_CAMERA_PARAM_ABILITY_OFFSET], 0xAB);
    fake.answer = -3;
    EXPECT_EQ(TesselApi_GetCameraParamInfo(block.data(), 0, kDevice), -3);
    // Still the two queries of the successful gets. When the get itself fails, the ability is not
    // asked for.
    EXPECT_EQ(fake.jsonSeen.size(), 2u);
    // Only the camera-parameter get consults an ability.
    fake.answer = 1;
    EXPECT_EQ(TesselApi_GetRecordConfigInfo(block.data(), 0, kDevice), TESSEL_OK);
    EXPECT_EQ(fake.jsonSeen.size(), 2u);
}

// ---- Stream values -------------------------------------------------------------------------------

TESSEL_STREAM_PROFILE Profile(int32_t codec, int32_t w, int32_t h, int32_t fps, int32_t quality, int32_t rate,
                              int32_t gop) {
    // Starts from zeros so that fields without a parameter have a defined value. Rate control is
    // fixed at 1.
    TESSEL_STREAM_PROFILE p{};
    p.codec = codec;
    p.width = w;
    p.height = h;
    p.fps = fps;
    p.rateControl = 1;
    p.quality = quality;
    p.bitRate = rate;
    p.gop = gop;
    return p;
}

// The values are worked out from the caller's encode block, without asking the device. Stream 0
// uses profile 0; stream 1 uses profile 1, or profile 2 when extraProfile is 1. The result also
// carries a suggested bit rate and limits derived from it.
TEST_F(TesselTest, StreamValuesComeFromTheEncodeStructure) {
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    TESSEL_ENCODE_ENTRY entry{};
    entry.profiles[0] = Profile(1, 1920, 1080, 25, 6, 0, 0);
    entry.profiles[1] = Profile(0, 352, 288, 15, 0, 512, 30);
    entry.profiles[2] = Profile(0, 16, 16, 1, 1, 0, 0);
    // Placed in the entry of channel 3 while the others stay zero, so reading a wrong entry would
    // give a width of 0.
    std::memcpy(encode.data() + TESSEL_ENCODE_ENTRY_OFFSET + 3 * TESSEL_ENCODE_ENTRY_SIZE, &entry, sizeof entry);

    struct Case {
        int32_t stream;
        int32_t extra;
        int32_t profile;
        int32_t width;
        int32_t bitRate;
        int32_t suggested;
        int32_t gop;
    };
    // 1920 x 1080 x 25 / 2048 = 25312, x 6 / 4 = 37968 -> 32768; 352 x 288 x 15 / 2048 = 742 (x 4 / 4);
    // 16 x 16 x 1 / 2048 = 0 -> 16.
    const Case cases[] = {
        {0, 0, 0, 1920, 32768, 32768, 50},
        {0, 1, 0, 1920, 32768, 32768, 50},
        {1, 0, 1, 352, 512, 742, 30},
        {1, 1, 2, 16, 16, 16, 2},
    };
    for (const Case &c : cases) {
        TESSEL_STREAM_VALUE v;
        // Dirty memory on purpose: a field the call forgot to write would keep 0x77. The two
        // fields set next are the caller's own and must survive the call.
        std::memset(&v, 0x77, sizeof v);
        v.callerWord = 5;
        v.extraProfile = c.extra;
        ASSERT_EQ(TesselApi_GetCodeStreamValue(encode.data(), 3, c.stream, &v, kDevice), TESSEL_OK);
        EXPECT_EQ(v.channel, 3);
        EXPECT_EQ(v.stream, c.stream);
        EXPECT_EQ(v.profile, c.profile);
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.bitRate, c.bitRate) << c.stream << "/" << c.extra;
        EXPECT_EQ(v.suggested, c.suggested);
        // The limits are half and double the suggestion, held within 16 and 65536. For 742 that is
        // 371 and 1484; for 16 the half would be 8 and is raised to 16.
        EXPECT_EQ(v.minBitRate, std::max(16, c.suggested / 2));
        EXPECT_EQ(v.maxBitRate, std::min(65536, 2 * c.suggested));
        EXPECT_EQ(v.gop, c.gop);
        EXPECT_EQ(v.callerWord, 5);
        EXPECT_EQ(v.extraProfile, c.extra);
        // Reserved words are cleared, not left with the caller's 0x77.
        for (int32_t r : v.reserved) EXPECT_EQ(r, 0);
    }
    // No exchange: one entry each, without a command.
    const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
    // One entry for each of the four cases above. Reading them also empties the log, which the
    // FrameChange check below relies on when it takes entry 0.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "TesselApi_GetCodeStreamValue");
    EXPECT_EQ(calls[0].command, -1);
    EXPECT_EQ(calls[0].size, 128);
    EXPECT_TRUE(fake.seen.empty());

    // A frame change takes the format's words other than -1.
    TESSEL_VIDEO_FORMAT f;
    // -1 keeps the profile's own value, so this format changes just the frame size. Codec 0, 15
    // frames and rate 512 must come from profile 1.
    f.codec = -1;
    f.width = 704;
    f.height = 576;
    f.fps = -1;
    f.rateControl = -1;
    f.quality = -1;
    f.bitRate = -1;
    TESSEL_STREAM_VALUE v{};
    ASSERT_EQ(TesselApi_FrameChange(encode.data(), 3, &f, 1, &v, kDevice), TESSEL_OK);
    EXPECT_EQ(v.codec, 0);
    EXPECT_EQ(v.width, 704);
    EXPECT_EQ(v.height, 576);
    EXPECT_EQ(v.fps, 15);
    EXPECT_EQ(v.bitRate, 512);
    // The suggestion follows the new size: 704 x 576 x 15 / 2048 = 2970. The bit rate stays at
    // 512, because the profile sets one.
    EXPECT_EQ(v.suggested, 704 * 576 * 15 / 2048);
    EXPECT_EQ(tavro_tessel::TakeCalls().at(0).function, "TesselApi_FrameChange");

    // Bad arguments change nothing.
    TESSEL_STREAM_VALUE untouched;
    std::memset(&untouched, 0x33, sizeof untouched);
    TESSEL_STREAM_VALUE w = untouched;
    // Stream 2 and channel 256 are the first values above their ranges, and -1, accepted as a
    // channel elsewhere, is refused here because a single entry has to be picked.
    EXPECT_EQ(TesselApi_GetCodeStreamValue(encode.data(), 3, 2, &w, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetCodeStreamValue(encode.data(), 256, 0, &w, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetCodeStreamValue(encode.data(), -1, 0, &w, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_GetCodeStreamValue(nullptr, 0, 0, &w, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_FrameChange(encode.data(), 0, nullptr, 0, &w, kDevice), TESSEL_ERR_BAD_ARGUMENT);
    // The arguments are valid here. An unknown device is refused too, although the values would
    // come from the caller's block alone.
    EXPECT_EQ(TesselApi_GetCodeStreamValue(encode.data(), 0, 0, &w, 999), TESSEL_ERR_NOT_REGISTERED);
    EXPECT_EQ(std::memcmp(&w, &untouched, sizeof w), 0);
}

// ---- Registrations -------------------------------------------------------------------------------

TEST_F(TesselTest, RegistrationsPerDevice) {
    // Each of the three callbacks is required; leaving out any one refuses the whole registration.
    EXPECT_EQ(TesselApi_init(nullptr, &FakeSet, &FakeJson, &fake, 7), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_init(&FakeGet, nullptr, &FakeJson, &fake, 7), TESSEL_ERR_BAD_ARGUMENT);
    EXPECT_EQ(TesselApi_init(&FakeGet, &FakeSet, nullptr, &fake, 7), TESSEL_ERR_BAD_ARGUMENT);
    Fake other;
    ASSERT_EQ(TesselApi_init(&FakeGet, &FakeSet, &FakeJson, &other, 3), TESSEL_OK);
    // The ids come back in ascending order, although 41 was registered before 3.
    EXPECT_EQ(tavro_tessel::RegisteredDevices(), (std::vector<int32_t>{3, kDevice}));
    // A second registration of an id replaces the first.
    Fake replacement;
    ASSERT_EQ(TesselApi_init(&FakeGet, &FakeSet, &FakeJson, &replacement, 3), TESSEL_OK);
    uint8_t block[TESSEL_SIZE_ALARM_OUT];
    ASSERT_EQ(TesselApi_GetAlarmOutConfigInfo(block, 3), TESSEL_OK);
    // After the replacement the earlier user pointer must not be used any more, so a caller may
    // release what it points to.
    EXPECT_TRUE(other.seen.empty());
    EXPECT_EQ(replacement.seen.size(), 1u);

    EXPECT_EQ(TesselApi_UnInit(3), TESSEL_OK);
    EXPECT_EQ(TesselApi_UnInit(3), TESSEL_ERR_NOT_REGISTERED);
    EXPECT_EQ(tavro_tessel::RegisteredDevices(), (std::vector<int32_t>{kDevice}));
    // Clears the entries of the earlier calls, so that the count of one below belongs to the
    // refused get.
    tavro_tessel::TakeCalls();
    EXPECT_EQ(TesselApi_GetAlarmOutConfigInfo(block, 3), TESSEL_ERR_NOT_REGISTERED);
    const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, -1);
    EXPECT_EQ(calls[0].result, TESSEL_ERR_NOT_REGISTERED);

    // The test entries reach the callbacks directly.
    int32_t bytes = 0;
    // These entries return the callback's raw answer, so success is 1 here and not TESSEL_OK, and
    // they leave no trace in the call log, not even when the device is unknown.
    EXPECT_EQ(tavro_tessel::InvokeGetForTests(kDevice, 77, 1, block, 16, &bytes), 1);
    EXPECT_EQ(bytes, 16);
    EXPECT_EQ(tavro_tessel::InvokeSetForTests(kDevice, 78, -1, block, 8), 1);
    TESSEL_ABILITY_CAMERA_INFO ability{};
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(kDevice, 0, 1, &ability), 1);
    EXPECT_EQ(tavro_tessel::InvokeGetForTests(3, 77, 1, block, 16, &bytes), TESSEL_ERR_NOT_REGISTERED);
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
}

// Once TesselApi_UnInit returns, the owner may destroy what the callbacks use, so it has to wait
// for a get that is still inside one. The test holds a callback open, starts the removal on a
// second thread and checks that it finishes only after the release.
TEST_F(TesselTest, AnUnregistrationWaitsForACallbackInFlight) {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    fake.inGet = [&] {
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread caller([] {
        uint8_t block[TESSEL_SIZE_ALARM_OUT];
        TesselApi_GetAlarmOutConfigInfo(block, kDevice);
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread remover([&] {
        TesselApi_UnInit(kDevice);
        returned = true;
    });
    // Gives the removal time to run into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Not fatal on purpose: leaving the test here would destroy two joinable threads, which ends
    // the process.
    EXPECT_FALSE(returned);
    // Has to come before the joins. The caller is stuck in the callback and the remover waits for
    // the caller, so joining first would never return.
    release = true;
    caller.join();
    remover.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
}

// Waiting for callbacks in flight would deadlock if it counted the one on the calling thread. The
// removal therefore returns at once, and the get around it still completes with TESSEL_OK although
// its device is gone.
TEST_F(TesselTest, AnUnregistrationFromInsideACallbackDoesNotWaitForItself) {
    fake.inGet = [] { EXPECT_EQ(TesselApi_UnInit(kDevice), TESSEL_OK); };
    uint8_t block[TESSEL_SIZE_ALARM_OUT];
    EXPECT_EQ(TesselApi_GetAlarmOutConfigInfo(block, kDevice), TESSEL_OK);
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
}

}  // namespace
