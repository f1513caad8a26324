// The ONVIF device session against the simulated world: login outcomes and what a login reads, the
// clock block under several time zones, PTZ commands as the library receives them, the callback
// registrations and the stub operations.
#include "device/onvif_connect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/onvif_session.h"

namespace {

using tavro_sim::OnvifScript;
using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::kOnvifCamera;
using tavro_test::LastCall;

// Drives one ONVIF session against a simulated camera and checks three things: what the session
// returns, what it writes into the live record, and which calls and blocks the simulated library
// logged. A test first scripts the camera or arms a failure, then logs in, then acts on the
// handle. The class adds nothing to its base fixture; it names the suite, gives the clock tests a
// base to extend, and lets a free function reach Record() through it.
class OnvifConnect : public tavro_test::OnvifSessionTest {};

// ---- What a login reads -------------------------------------------------------------------------------

// The record before the login: counts and texts the login may or may not replace.
DeviceInfo Before() {
    DeviceInfo live = OnvifConnect::Record();
    // The counts differ from what the scripts below give, so a kept value can be told from a
    // replaced one: an AlarmChan of 9 after a login means the scripted 2 was not copied.
    live.AnalogChan = 7;
    live.DigitalChan = 5;
    live.AlarmChan = 9;
    live.AlarmInputChan = 3;
    live.DeviceType = 42;
    live.LoginResult = 1;
    tavro_test::Put(live.CloudID, "KEEP-ME");
    tavro_test::Put(live.DeviceText, "kept text");
    return live;
}

// Builds one channel-table entry of twelve words: the first list fills words 0 to 5, the second
// words 6 to 11, and words not given stay 0. Each list may hold at most six values, since nothing
// here checks the bounds. The session is expected to sum the first half into DigitalChan and the
// second into AnalogChan.
std::array<int32_t, 12> Entry(std::initializer_list<int32_t> first, std::initializer_list<int32_t> second) {
    std::array<int32_t, 12> words{};
    size_t i = 0;
    for (int32_t w : first) words[i++] = w;
    // The second half starts at word 6 however short the first list was.
    i = 6;
    for (int32_t w : second) words[i++] = w;
    return words;
}

// Scripts a device of kind 3, the kind whose login reads a channel index and then the table entry
// at that index. The alarm count keeps the script's default, which the recorder rows expect to
// arrive as 0.
OnvifScript Recorder(int32_t index, std::map<int, std::array<int32_t, 12>> entries) {
    OnvifScript s;
    s.kind = 3;
    s.channelIndex = index;
    s.channelEntries = std::move(entries);
    return s;
}

// Each case logs in with the same prepared record under another script, so a field that differs
// afterwards was written by that login.
TEST_F(OnvifConnect, ALoginCopiesWhatEachReadGaveAndNothingElse) {
    // Longer than CloudID is expected to hold: 63 of the 70 characters must arrive.
    const std::string longSerial(70, 'S');
    OnvifScript camera;
    camera.kind = 0;
    camera.alarmCount = 2;
    OnvifScript encoder = camera;
    encoder.kind = 2;
    OnvifScript other = camera;
    other.kind = 7;
    OnvifScript emptySerial = camera;
    emptySerial.serialText = "";
    OnvifScript longText = camera;
    longText.serialText = longSerial;

    struct Case {
        const char *what;
        OnvifScript script;
        // The named call fails once during the login. The login itself must still succeed, and
        // only the fields that depend on that read keep their old values.
        std::optional<SdkCall> failing;  // a read that fails, or none
        int32_t digital, analog, alarm;
        std::string cloudId;
    };
    // The serial number of a script that leaves serialText alone.
    const std::string serial = "ONV2000000000005";
    // Entry 0 gives 1+2+3 = 6 digital and 4 analogue channels. The entry 31 row also fills entry 0
    // with nines, so reading the wrong entry would show. If either sum is negative or above
    // INT32_MAX, both counts stay at 5 and 7: with {INT32_MAX, 1} and {3}, the valid 3 is not
    // copied either. Six times INT32_MAX is 12884901882, so the sum needs more than 32 bits.
    const Case cases[] = {
        {"camera: no digital channels, analogue kept", camera, std::nullopt, 0, 7, 2, serial},
        {"encoder: the same", encoder, std::nullopt, 0, 7, 2, serial},
        {"another kind changes no count", other, std::nullopt, 5, 7, 2, serial},
        {"recorder, entry 0", Recorder(0, {{0, Entry({1, 2, 3}, {4})}}), std::nullopt, 6, 4, 0, serial},
        {"recorder, entry 31", Recorder(31, {{31, Entry({1, 1, 1, 1, 1, 1}, {2, 2})}, {0, Entry({9}, {9})}}),
         std::nullopt, 6, 4, 0, serial},
        {"recorder, index 32 is outside the table", Recorder(32, {{31, Entry({1}, {1})}}), std::nullopt, 5, 7, 0,
         serial},
        {"recorder, index -1", Recorder(-1, {{0, Entry({1}, {1})}}), std::nullopt, 5, 7, 0, serial},
        {"recorder, a sum of INT32_MAX fits", Recorder(0, {{0, Entry({INT32_MAX - 1, 1}, {0})}}), std::nullopt,
         INT32_MAX, 0, 0, serial},
        {"recorder, a sum above INT32_MAX", Recorder(0, {{0, Entry({INT32_MAX, 1}, {3})}}), std::nullopt, 5, 7, 0,
         serial},
        {"recorder, six words that overflow 32 bits",
         Recorder(0, {{0, Entry({3}, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX})}}),
         std::nullopt, 5, 7, 0, serial},
        {"recorder, a negative sum", Recorder(0, {{0, Entry({-1}, {3})}}), std::nullopt, 5, 7, 0, serial},
        {"recorder, the index read fails", Recorder(0, {{0, Entry({1}, {1})}}), SdkCall::OndrelGetParameter, 5, 7, 0,
         serial},
        {"device information fails: CloudID and counts kept", camera, SdkCall::OndrelGetDeviceInfo, 5, 7, 2, "KEEP-ME"},
        {"the alarm read fails: AlarmChan kept", camera, SdkCall::OndrelGetConfig, 0, 7, 9, serial},
        {"an empty serial keeps the CloudID", emptySerial, std::nullopt, 0, 7, 2, "KEEP-ME"},
        {"a long serial gives its first 63 characters", longText, std::nullopt, 0, 7, 2, longSerial.substr(0, 63)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tavro_sim::SetOnvifScript(kOnvifCamera, c.script);
        // Armed just before the login, so that the login's own read uses up the failure and
        // nothing is left for the next case.
        if (c.failing) World::Instance().FailNext(*c.failing, -10005, kOnvifCamera);
        // The login takes its parameters from one record and writes its results to another; both
        // start out equal here.
        const DeviceInfo given = Before();
        DeviceInfo live = given;
        const int32_t handle = Session()->ConnectDevice(given, &live);
        ASSERT_GT(handle, 0);
        EXPECT_EQ(live.LoginResult, 1);
        EXPECT_EQ(live.DigitalChan, c.digital);
        EXPECT_EQ(live.AnalogChan, c.analog);
        EXPECT_EQ(live.AlarmChan, c.alarm);
        EXPECT_EQ(std::string(live.CloudID), c.cloudId);
        // The session never sets the device type, alarm inputs or device text.
        EXPECT_EQ(live.DeviceType, 42);
        EXPECT_EQ(live.AlarmInputChan, 3);
        EXPECT_STREQ(live.DeviceText, "kept text");
        // Ends the login so that the next case starts without an open handle.
        EXPECT_TRUE(Session()->DisconnectDevice(handle));
    }
}

TEST_F(OnvifConnect, EveryLoginSetsItsTimeOutAndTheAlarmReadAsksForTheWholeBlock) {
    ASSERT_GT(LoginCamera(), 0);
    const auto login = LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelLogin);
    ASSERT_TRUE(login);
    // The time-out and the number of tries must be in force when the login call is made; the two
    // checks after this one read the same values from the library's own settings.
    EXPECT_NE(login->detail.find("target=127.0.0.20 port=80 user=admin wait=5000 tries=1"), std::string::npos)
        << login->detail;
    EXPECT_EQ(World::Instance().Sdk("ondrel").connectWaitMs, 5000);
    EXPECT_EQ(World::Instance().Sdk("ondrel").connectTries, 1);
    const auto alarm = LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelGetConfig);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->detail, "command=0 channel=-1 size=160");
    // A camera reads no channel table.
    EXPECT_EQ(World::Instance().CallCount(kOnvifCamera, tavro_sim::SdkCall::OndrelGetParameter), 0);
}

// ---- Login failures ------------------------------------------------------------------------------------

TEST_F(OnvifConnect, FailedLoginsNeverGiveOrRecordAValueAboveZero) {
    World &world = World::Instance();
    struct Case {
        const char *what;
        // Runs after the world has been reset, just before the login, to set up this case's
        // failure.
        std::function<void()> arrange;
        DeviceInfo record;
        int32_t expected;
    };
    // Makes the library return the error code in place of the handle instead of through the error
    // out parameter. The session must treat both forms alike.
    auto asHandle = [] {
        OnvifScript s;
        s.failureAsHandle = true;
        tavro_sim::SetOnvifScript(kOnvifCamera, s);
    };
    // The library's code is translated wherever it arrives: -11301 becomes -7 both as the handle
    // and in the error out. A failure without a usable code gives 0. That covers the positive
    // error out 5, which must not be passed on, because a value above zero would read as a
    // successful login.
    const Case cases[] = {
        {"wrong password, error-out form", [] {}, Record(0, "127.0.0.20", 80, "admin", "wrong"), -7},
        {"wrong password, handle form", asHandle, Record(0, "127.0.0.20", 80, "admin", "wrong"), -7},
        {"-11301 as the handle", [&] { world.AnswerNext(SdkCall::OndrelLogin, -11301, 0); }, Record(), -7},
        {"-11301 in the error out", [&] { world.AnswerNext(SdkCall::OndrelLogin, 0, -11301); }, Record(), -7},
        {"handle 0 without a code", [&] { world.AnswerNext(SdkCall::OndrelLogin, 0, 0); }, Record(), 0},
        {"a positive error out", [&] { world.AnswerNext(SdkCall::OndrelLogin, 0, 5); }, Record(), 0},
        {"unknown user", [] {}, Record(0, "127.0.0.20", 80, "nobody", "x"), -8},
        {"locked account", [&] { world.RefuseLogins(kOnvifCamera, -11303, 1); }, Record(), -27},
        {"nothing at the address", [] {}, Record(0, "127.0.0.99", 80), -3},
        {"a maker's device is not ONVIF", [] {}, Record(0, "127.0.0.10", 34567, "admin", "admin123"), -3},
        {"the link is down: time-out", [&] { world.DropLink(kOnvifCamera); }, Record(), -4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: the world and the scripts are cleared first, and the case's own
        // arrangement comes last so that it is not wiped. Without clearing the scripts, the handle
        // form set by one case would carry over into the next.
        world.Reset();
        world.SetWaitScale(50);
        tavro_sim::ClearOnvifScripts();
        c.arrange();
        DeviceInfo live = c.record;
        live.LoginResult = 1;  // left from an earlier login
        const int32_t result = Session()->ConnectDevice(c.record, &live);
        EXPECT_EQ(result, c.expected);
        // The stale 1 must be overwritten on every failure, including those whose result is 0.
        EXPECT_EQ(live.LoginResult, c.expected);
    }
}

TEST_F(OnvifConnect, NamesAreResolvedForAddressLoginsOnly) {
    // The fixture's resolver answers from this map and counts its calls in resolverCalls; a name
    // that is not in the map fails to resolve.
    names["cam.example.test"] = "127.0.0.20";
    // A failed lookup returns 0 but records -3, and the library is not called. When the library
    // finds nothing at the target, both values are -3 and one library login is counted.
    const struct {
        int32_t loginType;
        const char *address;
        int32_t expected;  // > 0: a handle
        int32_t loginResult;
        int resolves;
        int libraryLogins;
    } cases[] = {
        {LoginType_Address, "cam.example.test", 1, 1, 1, 1},
        {LoginType_LanFound, "cam.example.test", 1, 1, 1, 1},
        {LoginType_Address, "nowhere.example.test", 0, -3, 1, 0},
        {LoginType_LanFound, "nowhere.example.test", 0, -3, 1, 0},
        {LoginType_Address, "127.0.0.20", 1, 1, 0, 1},
        // Other kinds hand the name over as it stands: the library finds nothing there.
        {LoginType_Literal, "cam.example.test", -3, -3, 0, 1},
        {LoginType_CloudSerial, "cam.example.test", -3, -3, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " type " + std::to_string(c.loginType));
        resolverCalls = 0;
        // The library's call count keeps growing over the cases, so each case compares against the
        // count taken here.
        const int before = LibraryCalls(tavro_sim::SdkCall::OndrelLogin);
        DeviceInfo d = Record(c.loginType, c.address);
        DeviceInfo live = d;
        live.LoginResult = 1;
        const int32_t result = Session()->ConnectDevice(d, &live);
        if (c.expected > 0) {
            EXPECT_GT(result, 0);
            EXPECT_TRUE(Session()->DisconnectDevice(result));
        } else {
            EXPECT_EQ(result, c.expected);
        }
        EXPECT_EQ(live.LoginResult, c.loginResult);
        EXPECT_EQ(resolverCalls, c.resolves);
        EXPECT_EQ(LibraryCalls(tavro_sim::SdkCall::OndrelLogin) - before, c.libraryLogins);
    }
    const auto login = LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelLogin);
    ASSERT_TRUE(login);
    EXPECT_NE(login->detail.find("target=127.0.0.20 "), std::string::npos) << "the resolved address logs in";
}

// ---- Clock --------------------------------------------------------------------------------------------

class OnvifClock : public OnvifConnect {
protected:
    void SetUp() override {
        // Copied into a string before any test changes TZ, because the pointer from getenv may not
        // survive a later setenv.
        if (const char *tz = std::getenv("TZ")) m_tz = tz;
        OnvifConnect::SetUp();
    }
    void TearDown() override {
        OnvifConnect::TearDown();
        // A variable that was not set is removed again rather than set to an empty text, which is
        // a different state.
        if (m_tz) {
            setenv("TZ", m_tz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library read TZ again; changing the variable alone need not affect local
        // time conversions.
        tzset();
    }
    static void UseZone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // Empty when TZ was not set before the test.
    std::optional<std::string> m_tz;
};

// Zones given as POSIX rules, which need no time-zone database.
TEST_F(OnvifClock, TheBlockCarriesUtcAndTheOffsetOfThatInstant) {
    // The words are year, month, day, 0, hour, minute and second in UTC, then UTC minus local time
    // in minutes. For IST, 01:30 on 2 March less 5:30 is 20:00 on 1 March, with offset -330. On 8
    // March, 01:30 EST plus 300 minutes is 06:30 UTC and 03:30 EDT plus 240 is 07:30: two hours
    // apart on the wall clock, one hour in fact.
    const struct {
        const char *zone;
        QDate localDate;
        QTime localTime;
        std::vector<int32_t> words;  // the first eight words; the rest are 0
    } cases[] = {
        {"UTC0", QDate(2026, 5, 5), QTime(12, 0, 0), {2026, 5, 5, 0, 12, 0, 0, 0}},
        // UTC 20:00 of the day before: hours and minutes alone would give 1110.
        {"IST-5:30", QDate(2026, 3, 2), QTime(1, 30, 0), {2026, 3, 1, 0, 20, 0, 0, -330}},
        {"IST-5:30", QDate(2026, 1, 1), QTime(2, 15, 40), {2025, 12, 31, 0, 20, 45, 40, -330}},
        {"NZST-12", QDate(2026, 6, 15), QTime(8, 0, 0), {2026, 6, 14, 0, 20, 0, 0, -720}},
        {"NZST-12", QDate(2026, 6, 15), QTime(13, 0, 0), {2026, 6, 15, 0, 1, 0, 0, -720}},
        // Either side of the change to daylight-saving time on 8 March 2026, 02:00.
        {"EST5EDT,M3.2.0,M11.1.0", QDate(2026, 3, 8), QTime(1, 30, 0), {2026, 3, 8, 0, 6, 30, 0, 300}},
        {"EST5EDT,M3.2.0,M11.1.0", QDate(2026, 3, 8), QTime(3, 30, 0), {2026, 3, 8, 0, 7, 30, 0, 240}},
        {"EST5EDT,M3.2.0,M11.1.0", QDate(2026, 7, 1), QTime(22, 0, 0), {2026, 7, 2, 0, 2, 0, 0, 240}},
    };
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.localDate.toString(Qt::ISODate).toStdString() + " " +
                     c.localTime.toString().toStdString());
        // The zone has to be in place before the local time is built and converted.
        UseZone(c.zone);
        const QDateTime now(c.localDate, c.localTime, Qt::LocalTime);
        // SyncDeviceTime takes no time argument, so the clock is pinned to the instant that is
        // also given to ClockBlockOf below.
        tavro::Clock::PinNowForTests(now);
        std::vector<int32_t> expected = c.words;
        // Words 8 to 14 must be sent as zeros.
        expected.resize(15, 0);

        // Left uninitialised: the conversion has to write all fifteen words, zeros included.
        int32_t words[15];
        COnvifConnect::ClockBlockOf(now, words);
        EXPECT_EQ(std::vector<int32_t>(words, words + 15), expected);

        ASSERT_TRUE(Session()->SyncDeviceTime(login));
        // The bytes the library last received from a device control: fifteen words of four bytes,
        // 60 in all. The size is asserted first because the copy below reads exactly that many.
        const std::vector<uint8_t> block = World::Instance().Sdk("ondrel").lastBlocks["ONDREL_DeviceControl"];
        ASSERT_EQ(block.size(), 60u);
        std::vector<int32_t> sent(15);
        std::memcpy(sent.data(), block.data(), 60);
        EXPECT_EQ(sent, expected);
    }
    const auto call = LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelDeviceControl);
    ASSERT_TRUE(call);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(call->detail.rfind("action=5 size=60 ", 0), 0u) << call->detail;
}

TEST_F(OnvifClock, ARefusedClockIsFalse) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    World::Instance().FailNext(SdkCall::OndrelDeviceControl, -11300, kOnvifCamera);
    EXPECT_FALSE(Session()->SyncDeviceTime(login));
    EXPECT_FALSE(Session()->SyncDeviceTime(login + 100)) << "no such login";
    // The armed refusal counted once, so the same login can set the clock again.
    EXPECT_TRUE(Session()->SyncDeviceTime(login));
}

// ---- PTZ ----------------------------------------------------------------------------------------------

TEST_F(OnvifConnect, PtzCommandsReachTheLibraryRenumbered) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    // The numbering is not a plain offset: 8 and 9 change places, 15 to 19 go down by one, 30
    // becomes 27, while 28, 29 and 31 keep their numbers. Commands missing from the table are not
    // covered here.
    const struct {
        int32_t command;
        int32_t library;
    } rows[] = {
        {0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 6},   {7, 7},   {8, 9},
        {9, 8},   {10, 10}, {11, 11}, {12, 12}, {13, 13}, {15, 14}, {16, 15}, {17, 16}, {18, 17},
        {19, 18}, {26, 25}, {27, 26}, {28, 28}, {29, 29}, {30, 27}, {31, 31}, {35, 34},
    };
    // The first two values, 5 and 7, follow the command number in the block; the third, 9, must
    // not show up there. The last is the stop flag.
    const PtzParams params{5, 7, 9, 0x101};
    for (const auto &row : rows) {
        SCOPED_TRACE("command " + std::to_string(row.command));
        ASSERT_TRUE(Session()->PTZControl(login, row.command, 0, &params, nullptr, 0, 0));
        const auto call = LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelPTZControl);
        ASSERT_TRUE(call);
        // The stop flag's low byte only: 0x101 stops.
        EXPECT_EQ(call->detail, "channel=0 block=" + std::to_string(row.library) + ",5,7,0,0 stop=1");
        const std::vector<uint8_t> block = World::Instance().Sdk("ondrel").lastBlocks["ONDREL_PTZControl"];
        const int32_t words[5] = {row.library, 5, 7, 0, 0};
        ASSERT_EQ(block.size(), sizeof words);
        EXPECT_EQ(std::memcmp(block.data(), words, sizeof words), 0);
    }
    // The low byte of 0x1FE is 0xFE, so the library gets 254: the flag is cut to a byte, not
    // turned into 0 or 1.
    const PtzParams moving{3, 0, 0, 0x1FE};
    ASSERT_TRUE(Session()->PTZControl(login, 0, 0, &moving, nullptr, 0, 0));
    EXPECT_EQ(LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelPTZControl)->detail,
              "channel=0 block=0,3,0,0,0 stop=254");

    // Shows that a missing parameter block is refused before the library is called.
    const int calls = LibraryCalls(tavro_sim::SdkCall::OndrelPTZControl);
    EXPECT_FALSE(Session()->PTZControl(login, 0, 0, nullptr, nullptr, 0, 0)) << "no parameter block";
    EXPECT_EQ(LibraryCalls(tavro_sim::SdkCall::OndrelPTZControl), calls);
    EXPECT_FALSE(Session()->PTZControl(login, 0, 5, &params, nullptr, 0, 0)) << "no such channel";
    EXPECT_FALSE(Session()->PTZControl(login + 100, 0, 0, &params, nullptr, 0, 0)) << "no such login";
}

// ---- Alarm channel, reboot, log clearing, key frames ------------------------------------------------------

TEST_F(OnvifConnect, DeviceControlsAndTheAlarmChannel) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    EXPECT_TRUE(Session()->EnableAlarmChan(login, true));
    EXPECT_EQ(World::Instance().CallCount(kOnvifCamera, tavro_sim::SdkCall::OndrelStartAlarm), 1);
    EXPECT_TRUE(Session()->EnableAlarmChan(login, false));
    EXPECT_EQ(World::Instance().CallCount(kOnvifCamera, tavro_sim::SdkCall::OndrelStopAlarm), 1);
    EXPECT_FALSE(Session()->EnableAlarmChan(login + 100, true));
    EXPECT_TRUE(Session()->MakeKeyFrame(login, 0, 1));
    EXPECT_EQ(LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelMakeKeyFrame)->detail, "channel=0 stream=1");
    EXPECT_TRUE(Session()->ClearDevLog(login));
    EXPECT_EQ(LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelDeviceControl)->detail, "action=2 size=0");
    // One refusal is armed and the log clearing uses it up, so the reboot after it succeeds. Both
    // go through the same library call and differ only in the action number, 2 against 0.
    World::Instance().FailNext(SdkCall::OndrelDeviceControl, -11300, kOnvifCamera);
    EXPECT_FALSE(Session()->ClearDevLog(login));
    EXPECT_TRUE(Session()->RebootDevice(login));
    EXPECT_EQ(LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelDeviceControl)->detail, "action=0 size=0");
    EXPECT_FALSE(Session()->RebootDevice(login + 100));
}

// ---- Callback registration and stubs ----------------------------------------------------------------------

int g_disconnects = 0;
// Ignores its arguments; only the number of deliveries matters to the tests.
void TAVRO_CALL CountDisconnect(int32_t, int32_t, void *) { ++g_disconnects; }

TEST_F(OnvifConnect, RegisterCallbackTakesTheDisconnectKindOnly) {
    // Kind 1 is stored and answers 1. The others store nothing: 0 answers -25, and the rest simply
    // get their own number back, so a positive answer does not prove that a callback was
    // registered.
    const struct {
        int32_t kind;
        int32_t answer;
        bool stored;
    } cases[] = {{0, -25, false}, {1, 1, true}, {2, 2, false}, {7, 7, false}, {-1, -1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        // Starts each case with a new session; otherwise the pointer stored for kind 1 would still
        // be there when kind 2 is checked.
        COnvifConnect::UnInstance();
        int user = 0;
        EXPECT_EQ(Session()->RegisterCallback(c.kind, AsSessionCallback(&CountDisconnect), &user), c.answer);
        EXPECT_EQ(Session()->DisconnectCallback().user, c.stored ? &user : nullptr);
    }
    // A null callback is accepted as a registration and also answers 1.
    EXPECT_EQ(Session()->RegisterCallback(1, nullptr, nullptr), 1);
    EXPECT_EQ(Session()->DisconnectCallback().callback, nullptr);
}

TEST_F(OnvifConnect, ALinkDropBeforeAnyRegistrationDoesNothing) {
    g_disconnects = 0;
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    World::Instance().DropLink(kOnvifCamera);
    // The drop must be fully handled while no callback is registered. The second wait, after the
    // registration, gives a late or repeated delivery time to show up in the count.
    ASSERT_TRUE(World::Instance().WaitCallbacksDrained());
    int user = 0;
    ASSERT_EQ(Session()->RegisterCallback(1, AsSessionCallback(&CountDisconnect), &user), 1);
    ASSERT_TRUE(World::Instance().WaitCallbacksDrained());
    EXPECT_EQ(g_disconnects, 0);
}

// What the search callback received. The first entry is copied, so the checks after the call do
// not depend on the caller's array still being there.
struct SearchSeen {
    int calls = 0;
    int32_t deviceId = 0, count = 0;
    bool withEntry = false;
    RecordFileInfo entry{};
    void *user = nullptr;
};
SearchSeen g_seen;
// Writes to the global rather than through the user pointer, because that pointer is itself one of
// the values under test. Only the first entry is read, and only if there is one: count cannot
// serve as a length here, since it carries the error code -25.
void TAVRO_CALL SeeSearch(int32_t deviceId, const RecordFileInfo *entries, int32_t count, void *user) {
    ++g_seen.calls;
    g_seen.deviceId = deviceId;
    g_seen.count = count;
    g_seen.withEntry = entries != nullptr;
    if (entries) g_seen.entry = entries[0];
    g_seen.user = user;
}

TEST_F(OnvifConnect, StubOperationsAnswerTheirValuesAndReachNoLibrary) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    // Taken after the login, whose own calls are logged too; from here on neither the device's log
    // nor the library's count may change.
    const size_t logged = World::Instance().CallLog(kOnvifCamera).size();
    const auto calls = World::Instance().Sdk("ondrel").calls;
    COnvifConnect *s = Session();
    DeviceInfo d = Record();
    DeviceInfo live = d;
    uint8_t buffer[64] = {};
    // This 0, and the 4 in count below, are compared again at the end to show that the stubs leave
    // their output parameters alone.
    int32_t returned = 0;
    char name[kDownloadNameSize] = {};
    LocalRecordInfo file{};
    ModifyIPInfo modify{};
    int32_t count = 4;
    LanDeviceInfo lan[4] = {};
    EXPECT_EQ(s->ConnectDeviceByCloudID(d, &live), 0);
    EXPECT_EQ(s->ReservedA(1, 2, 3, 4, 5, 6, 7, 8, 9), 0);
    EXPECT_EQ(s->GetDevConfig(login, 0, 9, -1, buffer, sizeof buffer, &returned, false), -25);
    EXPECT_EQ(s->GetDevConfig(login, 0, 9, -1, buffer, sizeof buffer, &returned, true), -25);
    EXPECT_EQ(s->SetDevConfig(login, 0, 9, -1, buffer, sizeof buffer, false), -25);
    EXPECT_FALSE(s->ReservedB(1, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(s->StartTalk(login, nullptr, nullptr, nullptr), -25);
    EXPECT_FALSE(s->StopTalk(1, 0));
    EXPECT_EQ(s->SendTalkData(1, buffer, 4), -25);
    EXPECT_EQ(s->PlaybackByRecordFile(login, 0, &file, nullptr, nullptr, nullptr, 0), -25);
    // The one stub here that answers -1 rather than -25, 0 or false.
    EXPECT_EQ(s->DownLoadByTime(login, 0, 0, 10, name, sizeof name, "/tmp", nullptr, 0, nullptr), -1);
    EXPECT_EQ(s->DownLoadByRecordFile(login, 0, &file, "/tmp/x", nullptr, nullptr), -25);
    EXPECT_EQ(s->PlaybackByTime(login, 0, 0, 10, nullptr, nullptr, nullptr, 0), -25);
    EXPECT_FALSE(s->PausePlayback(1, 0, 0, 1));
    EXPECT_FALSE(s->StopPlayback(1, 0, 0));
    EXPECT_FALSE(s->StopDownLoad(1, 0, 0));
    EXPECT_FALSE(s->SeekPlayback(1, 5, 0, 0, 0));
    EXPECT_FALSE(s->FastPlayback(1, 0, 1));
    EXPECT_FALSE(s->SlowPlayback(1, 0, 1));
    EXPECT_FALSE(s->SearchDeviceByCallback(lan, 4, &count, 100, 0));
    EXPECT_EQ(s->QueryDeviceLog(login, buffer, buffer, sizeof buffer, 0), -25);
    EXPECT_EQ(s->ModifyIPWithoutLogin(&modify), 0);
    // A null request gets the same answer as a real one.
    EXPECT_EQ(s->ModifyIPWithoutLogin(nullptr), 0);

    RecordSearchCond cond{};
    cond.DeviceID = 42;
    cond.Channel = 3;
    cond.LoginHandle = login;
    int user = 0;
    g_seen = SearchSeen{};
    // Unlike the other stubs, the search also reports through its callback: one call with the
    // device number from the condition and -25 in place of a count, besides returning -25.
    EXPECT_EQ(s->SearchRecordFile(cond, &SeeSearch, &user), -25);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.deviceId, 42);
    EXPECT_EQ(g_seen.count, -25);
    EXPECT_EQ(g_seen.user, &user);
    ASSERT_TRUE(g_seen.withEntry) << "one zeroed entry carrying the channel";
    // Comparing whole records catches anything filled in besides the channel taken from the
    // condition.
    RecordFileInfo zero{};
    zero.Channel = 3;
    EXPECT_EQ(std::memcmp(&g_seen.entry, &zero, sizeof zero), 0);
    // Without a callback the answer is the same, and the count of calls stays at 1.
    EXPECT_EQ(s->SearchRecordFile(cond, nullptr, &user), -25);
    EXPECT_EQ(g_seen.calls, 1);

    EXPECT_EQ(returned, 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(World::Instance().CallLog(kOnvifCamera).size(), logged) << "a stub reached the device";
    EXPECT_EQ(World::Instance().Sdk("ondrel").calls, calls) << "a stub called the library";
}

}  // namespace
