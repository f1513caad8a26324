// The Hikvision device session against the simulated world: the login table (name resolution for
// every login type, the answer's counts, the failures and their results), the handle shift between
// the session and the SDK, key frames, reboot and logout, the callback kinds, a link drop that is not
// reported, and the slots that Hikvision devices do not offer, which reach nothing.
#include "device/hk_connect.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "platform/name_resolver.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::LastCall;
using tavro_test::Put;

// World id of the camera that the login tests expect at 127.0.0.30. The same id picks the device
// for edits, link drops and call log checks.
constexpr const char *kCamera = "hikvision-camera";

// The braces give every field a defined value before the five below are set, so a field that a
// test leaves alone holds no stack garbage when the session reads it.
DeviceInfo Record(int32_t loginType, const std::string &address, int32_t port, const std::string &user,
                  const std::string &password) {
    DeviceInfo d{};
    d.LoginType = loginType;
    Put(d.Address, address);
    d.Port = port;
    Put(d.UserName, user);
    Put(d.Password, password);
    return d;
}

// The defaults make a login that succeeds. Rows that vary just the type or the address keep the
// right port, user and password, so their failures must come from the address or from a fault
// armed in the row.
DeviceInfo Camera(int32_t loginType = LoginType_Address, const std::string &address = "127.0.0.30") {
    return Record(loginType, address, 8000, "admin", "hik12345");
}

// Read before and after a login. In the failure table the difference is 1 when the login reached
// the SDK and 0 when the address was refused first.
int SdkCalls(tavro_sim::SdkCall call) { return tavro_test::SdkCalls(call); }

// Every call the session made to the SDK, over all devices and none.
int AllSdkCalls() {
    // The map holds one count for each kind of call. Summing them lets a test show that nothing at
    // all was called, without naming the function that might have been.
    int n = 0;
    for (const auto &entry : World::Instance().Sdk("hcnet").calls) n += entry.second;
    return n;
}

// One total for all the callback kinds below, so a single check for zero covers them together.
// Atomic, so that a callback run on another thread can be counted without a data race. SetUp puts
// it back to 0.
std::atomic<int> g_callbacks{0};
void TAVRO_CALL CountMessage(int32_t, int32_t, const uint8_t *, int32_t, void *) { ++g_callbacks; }
void TAVRO_CALL CountDisconnect(int32_t, int32_t, void *) { ++g_callbacks; }
void TAVRO_CALL CountSearch(int32_t, const RecordFileInfo *, int32_t, void *) { ++g_callbacks; }
// The data callback is the one kind here that returns a value. It answers 0 and looks at none of
// its arguments.
int32_t TAVRO_CALL CountData(int32_t, int32_t, const uint8_t *, int32_t, void *) {
    ++g_callbacks;
    return 0;
}
void TAVRO_CALL CountPos(int32_t, int32_t, int32_t, void *) { ++g_callbacks; }
void TAVRO_CALL CountTalk(int32_t, const uint8_t *, int32_t, uint8_t, void *) { ++g_callbacks; }

// Each test gets its own world, counters and resolver. The session is not made here but by the
// first call of Session(), so a test can read the SDK's counters before the session starts the
// SDK.
class HkConnect : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        // Tests rely on a clean start: several expect the first login to get handle 1, and others
        // change the camera's users or reboot time.
        tavro_test::FreshWorld(50);
        g_callbacks = 0;
        // The lambda works on this fixture's members, so it must not outlive the fixture; TearDown
        // replaces it. A name missing from the map gives an empty string, which the session
        // reports as login result -3.
        tavro::SetResolverForTests([this](const std::string &name) {
            ++resolverCalls;
            auto it = names.find(name);
            return it == names.end() ? std::string() : it->second;
        });
    }
    void TearDown() override {
        // The session goes first, while the resolver it may use still refers to a living fixture.
        // Only then is the resolver replaced by an empty function.
        CHKConnect::UnInstance();
        tavro::SetResolverForTests({});
    }

    // Tests ask again at each use instead of keeping a pointer across a release. After UnInstance
    // the next call makes a new session, which the last test depends on.
    CHKConnect *Session() {
        CHKConnect *s = CHKConnect::Instance();
        // EXPECT rather than ASSERT, because the fatal form returns without a value and so
        // compiles only in a void function. Tests that must stop on null assert on the result
        // themselves.
        EXPECT_NE(s, nullptr);
        return s;
    }
    // A Hikvision recorder of the test's own at 127.0.3.30:8000, admin / pw.
    static void AddRecorder(int channels, int digital, int alarmInputs) {
        // The three counts come back in the live record: 4, 2 and 3 are expected as AnalogChan 4,
        // DigitalChan 2 and AlarmChan 3.
        Json::Value j(Json::objectValue);
        j["id"] = "hik-recorder";
        j["vendor"] = 2;
        j["address"] = "127.0.3.30";
        j["port"] = 8000;
        j["password"] = "pw";
        j["channels"] = channels;
        j["digitalChannels"] = digital;
        j["alarmInputs"] = alarmInputs;
        tavro_sim::DeviceProfile profile;
        std::string error;
        // A fatal failure leaves just this function, not the test that called it. The caller
        // therefore wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(World::ParseDevice(j, &profile, &error)) << error;
        ASSERT_TRUE(World::Instance().AddDevice(profile, &error)) << error;
    }

    // The second name leads to a device that exists once AddRecorder has run. The failure table
    // uses nowhere.test, which is not in this map.
    std::map<std::string, std::string> names{{"dock.test", "127.0.0.30"}, {"recorder.test", "127.0.3.30"}};
    // Counts lookups, which shows whether an address went to the resolver or was used as it stood.
    std::atomic<int> resolverCalls{0};
};

}  // namespace

// ---- Login table -------------------------------------------------------------------------------------

TEST_F(HkConnect, EveryLoginTypeResolvesItsAddressAndFillsTheLiveRecord) {
    // The recorder must exist before the last row logs in to it. Its counts differ from each other
    // and from the camera's 1, 0, 0, so a swapped field shows.
    ASSERT_NO_FATAL_FAILURE(AddRecorder(4, 2, 3));
    const struct Case {
        const char *what;
        DeviceInfo device;
        const char *sdkAddress;  // what the SDK login was given
        bool resolved;           // the resolver was asked
        int32_t analogue, digital, alarms, deviceType;
    } cases[] = {
        {"dotted address", Camera(), "127.0.0.30", false, 1, 0, 0, 2},
        {"host name", Camera(LoginType_Address, "dock.test"), "127.0.0.30", true, 1, 0, 0, 2},
        {"LAN-found address", Camera(LoginType_LanFound), "127.0.0.30", false, 1, 0, 0, 2},
        {"cloud serial type", Camera(LoginType_CloudSerial, "dock.test"), "127.0.0.30", true, 1, 0, 0, 2},
        {"cloud id type", Camera(LoginType_CloudId, "dock.test"), "127.0.0.30", true, 1, 0, 0, 2},
        {"literal type is resolved too", Camera(LoginType_Literal, "dock.test"), "127.0.0.30", true, 1, 0, 0, 2},
        {"unknown type", Camera(9), "127.0.0.30", false, 1, 0, 0, 2},
        {"recorder by name", Record(0, "recorder.test", 8000, "admin", "pw"), "127.0.3.30", true, 4, 2, 3, 0},
    };
    // Every row must succeed. Dotted addresses pass without a lookup, even with the unknown type
    // 9, while the host names are resolved whatever the login type, the literal one included.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        resolverCalls = 0;
        DeviceInfo live{};
        // 77 is no expected value of any row, so a field the session forgot to fill is caught even
        // where the right answer is 0.
        live.AnalogChan = live.DigitalChan = live.AlarmChan = live.DeviceType = 77;
        // A second marker, for the field that a successful login must leave as it was.
        live.AlarmInputChan = 55;
        const int32_t handle = Session()->ConnectDevice(c.device, &live);
        ASSERT_TRUE(IsValidHandle(handle));
        EXPECT_EQ(live.LoginResult, 1);
        EXPECT_EQ(live.AnalogChan, c.analogue);
        EXPECT_EQ(live.DigitalChan, c.digital);
        EXPECT_EQ(live.AlarmChan, c.alarms);
        EXPECT_EQ(live.DeviceType, c.deviceType);
        EXPECT_EQ(live.AlarmInputChan, 55) << "not in the answer";
        // Compares whether the resolver was asked, not how often, so more than one lookup for a
        // login would pass.
        EXPECT_EQ(resolverCalls > 0, c.resolved);
        const std::string device = std::string(c.sdkAddress) == "127.0.0.30" ? kCamera : "hik-recorder";
        const auto login = LastCall(device, tavro_sim::SdkCall::NetDvrLoginV30);
        ASSERT_TRUE(login.has_value());
        EXPECT_EQ(login->detail, "address=" + std::string(c.sdkAddress) + " port=8000 user=admin");
        // Logs out so that each row starts without a login left over from the row before.
        EXPECT_TRUE(Session()->DisconnectDevice(handle));
    }
}

TEST_F(HkConnect, FailedLoginsNeverGiveAValueAboveZero) {
    World &w = World::Instance();
    // Both accounts are used with their right passwords, so the refusal comes from the account's
    // state: guard is the locked one, with result 0, and black the one without permission, with
    // result -15.
    ASSERT_TRUE(w.EditDevice(kCamera, [](tavro_sim::DeviceProfile &d) {
        d.users.push_back({"guard", "guard1", true, false, 0});
        d.users.push_back({"black", "black1", false, true, 0});
    }));
    const struct Case {
        const char *what;
        DeviceInfo device;
        std::function<void()> arm;
        bool reachesSdk;
        int32_t result;  // the login result; the answer is always 0
    } cases[] = {
        {"wrong password", Record(0, "127.0.0.30", 8000, "admin", "wrong"), nullptr, true, -7},
        {"unknown user", Record(0, "127.0.0.30", 8000, "nobody", "x"), nullptr, true, -8},
        {"no permission", Record(0, "127.0.0.30", 8000, "black", "black1"), nullptr, true, -15},
        {"locked account, a code outside the table", Record(0, "127.0.0.30", 8000, "guard", "guard1"), nullptr, true,
         0},
        {"nothing answers", Record(0, "127.0.9.9", 8000, "admin", "x"), nullptr, true, -5},
        {"link down", Camera(), [&] { w.DropLink(kCamera); }, true, -4},
        {"SDK not initialised", Camera(), [] { NET_DVR_Cleanup(); }, true, -11},
        {"bad argument", Camera(), [&] { w.FailNext(SdkCall::NetDvrLoginV30, 17); }, true, -1},
        {"unknown code", Camera(), [&] { w.FailNext(SdkCall::NetDvrLoginV30, 9999); }, true, 0},
        {"scripted answer with last error 0", Camera(), [&] { w.AnswerNext(SdkCall::NetDvrLoginV30, -1, 0); }, true, 0},
        {"unresolvable name", Camera(LoginType_Address, "nowhere.test"), nullptr, false, -3},
        {"unresolvable name of another login type", Camera(LoginType_CloudSerial, "nowhere.test"), nullptr, false, -3},
        {"empty address", Camera(LoginType_Address, ""), nullptr, false, -3},
        {"dotted text that is not strict", Camera(LoginType_Address, "127.1"), nullptr, false, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The session must exist before the fault is armed. Creating it initialises the SDK, which
        // would undo the clean-up that one row makes.
        ASSERT_NE(Session(), nullptr);
        // Rows with nullptr hold an empty function, and calling an empty std::function throws.
        if (c.arm) c.arm();
        // Taken after the fault is armed, so that the difference below covers the login alone.
        const int before = SdkCalls(tavro_sim::SdkCall::NetDvrLoginV30);
        DeviceInfo live{};
        live.LoginResult = 1;  // a stale success must not survive a failure
        live.AnalogChan = 9;
        EXPECT_EQ(Session()->ConnectDevice(c.device, &live), 0);
        EXPECT_EQ(live.LoginResult, c.result);
        // Also holds the table to the rule: a row that expected a positive result would fail here
        // even if the session agreed with it.
        EXPECT_LE(live.LoginResult, 0);
        EXPECT_EQ(live.AnalogChan, 9) << "a failure copies nothing";
        // An address that cannot be resolved must stop the login before the SDK is called; the
        // other failures come from the one call that was made.
        EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::NetDvrLoginV30), before + (c.reachesSdk ? 1 : 0));
        // Undoes the link-down and clean-up rows, whichever row has just run. Without these two
        // calls the later camera rows would end in -4 or -11 instead of their own results.
        w.RestoreLink(kCamera);
        NET_DVR_Init();
    }
    // Without a live record the result is the same.
    EXPECT_EQ(Session()->ConnectDevice(Record(0, "127.0.0.30", 8000, "admin", "wrong"), nullptr), 0);
    // Covers both ways to fail without a record: refused by the SDK, and stopped at name
    // resolution. Neither may write through the null pointer.
    EXPECT_EQ(Session()->ConnectDevice(Camera(LoginType_Address, "nowhere.test"), nullptr), 0);
}

TEST_F(HkConnect, SdkHandleZeroReachesCallersAsOneAndGoesBackAsZero) {
    // A reboot that keeps the link, so that the logins after it work.
    ASSERT_TRUE(World::Instance().EditDevice(kCamera, [](tavro_sim::DeviceProfile &d) { d.rebootMs = 0; }));
    DeviceInfo live{};
    // Two logins to the same camera hold separate handles, so the calls below can show that each
    // one reaches its own login.
    const int32_t first = Session()->ConnectDevice(Camera(), &live);
    const int32_t second = Session()->ConnectDevice(Camera(), &live);
    // The SDK numbers its logins from 0 and the session adds 1: SDK handle 0 becomes 1, and 1
    // becomes 2. That leaves 0 free to mean a failed login.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    const auto login = LastCall(kCamera, tavro_sim::SdkCall::NetDvrLoginV30);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->result, 1) << "the SDK's handle of the second login";

    // Row order matters: the logout stands last because it ends the login that the rows before it
    // use. Channels shift as well, so channel 0 here is channel 1 at the SDK. Stream type 7, which
    // is no named value, goes to the sub-stream call.
    const struct {
        tavro_sim::SdkCall operation;
        std::function<bool()> call;
        const char *detail;
    } cases[] = {
        {tavro_sim::SdkCall::NetDvrMakeKeyFrame, [&] { return Session()->MakeKeyFrame(first, 0, StreamType_Main); },
         "login=0 channel=1"},
        {tavro_sim::SdkCall::NetDvrMakeKeyFrameSub, [&] { return Session()->MakeKeyFrame(first, 0, StreamType_Sub); },
         "login=0 channel=1"},
        {tavro_sim::SdkCall::NetDvrMakeKeyFrameSub, [&] { return Session()->MakeKeyFrame(second, 0, 7); },
         "login=1 channel=1"},
        {tavro_sim::SdkCall::NetDvrRebootDVR, [&] { return Session()->RebootDevice(first); }, "login=0"},
        {tavro_sim::SdkCall::NetDvrLogout, [&] { return Session()->DisconnectDevice(first); }, "login=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(tavro_sim::SdkCallName(c.operation));
        EXPECT_TRUE(c.call());
        const auto call = LastCall(kCamera, c.operation);
        ASSERT_TRUE(call.has_value());
        // The text names the SDK's handle: first, which is 1 here, must arrive as login=0, and
        // second as login=1.
        EXPECT_EQ(call->detail, c.detail);
    }
    // The handle is free again: the next login gets it.
    EXPECT_EQ(Session()->ConnectDevice(Camera(), &live), 1);
}

TEST_F(HkConnect, KeyFrameRebootAndLogoutAnswerWhatTheSdkAnswers) {
    DeviceInfo live{};
    const int32_t handle = Session()->ConnectDevice(Camera(), &live);
    ASSERT_EQ(handle, 1);
    // Taken after the login, so that the login and the SDK start are not counted against the bad
    // handles.
    const int before = AllSdkCalls();
    // Values that are no handles never reach the SDK.
    for (int32_t bad : {0, -1, INT32_MIN}) {
        // Subtracting 1 would turn 0 into -1 and would overflow on INT32_MIN, so these values have
        // to be refused before the shift.
        EXPECT_FALSE(Session()->DisconnectDevice(bad));
        EXPECT_FALSE(Session()->RebootDevice(bad));
        EXPECT_FALSE(Session()->MakeKeyFrame(bad, 0, StreamType_Main));
        EXPECT_FALSE(Session()->DisconnectChanel(bad, handle, 0));
        // Opening a channel reports failure as -1, unlike the calls above, which answer false.
        EXPECT_EQ(Session()->ConnectChanel(bad, 0, StreamType_Main, 0, &CountData, this), -1);
    }
    // The handle is good, but this channel has no number one higher in 32 bits. It is refused
    // before the SDK is called, as the unchanged total shows.
    EXPECT_FALSE(Session()->MakeKeyFrame(handle, INT32_MAX, StreamType_Main));
    EXPECT_EQ(AllSdkCalls(), before);

    // Refusals of the SDK read as false.
    EXPECT_FALSE(Session()->MakeKeyFrame(handle, 1, StreamType_Main)) << "the camera has one channel";
    // Handle 2 has the form of a real handle but belongs to no login, so these three calls test an
    // unknown login rather than a malformed value.
    EXPECT_FALSE(Session()->MakeKeyFrame(handle + 1, 0, StreamType_Sub));
    EXPECT_FALSE(Session()->RebootDevice(handle + 1));
    EXPECT_FALSE(Session()->DisconnectDevice(handle + 1));
    // The fault hits one call. The first logout fails and must leave the login in place, the
    // second then succeeds, and the third finds nothing to log out.
    World::Instance().FailNext(SdkCall::NetDvrLogout, 17);
    EXPECT_FALSE(Session()->DisconnectDevice(handle));
    EXPECT_TRUE(Session()->DisconnectDevice(handle));
    EXPECT_FALSE(Session()->DisconnectDevice(handle)) << "logged out already";
}

// ---- Callbacks -----------------------------------------------------------------------------------------

TEST_F(HkConnect, RegisterCallbackStoresMessageAndDisconnectPairs) {
    // Only the address of this variable matters: the session must hand back the same pointer.
    int user = 0;
    const struct {
        int32_t kind;
        int32_t answer;
    } cases[] = {{SessionCallback_Message, 1},
                 {SessionCallback_Disconnect, 1},
                 {SessionCallback_Reconnect, 2},
                 {7, 7},
                 {-1, -1}};
    // Message and disconnect are stored and answer 1. The reconnect kind answers 2, and the
    // unknown kinds 7 and -1 get their own number back.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The same function serves for all kinds, even where its signature does not fit. That is
        // harmless because nothing calls it here, which the zero count at the end confirms.
        EXPECT_EQ(Session()->RegisterCallback(c.kind, AsSessionCallback(&CountDisconnect), &user), c.answer);
    }
    // Checked after the reconnect and unknown kinds have been registered, so those must not have
    // disturbed the stored pairs.
    EXPECT_EQ(Session()->MessageCallback().user, &user);
    EXPECT_EQ(Session()->DisconnectCallback().user, &user);
    // Registering null is accepted like any other pair and clears both the function and the user
    // pointer.
    EXPECT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, nullptr, nullptr), 1);
    EXPECT_EQ(Session()->DisconnectCallback().callback, nullptr);
    EXPECT_EQ(Session()->DisconnectCallback().user, nullptr);
    EXPECT_EQ(g_callbacks, 0);
}

TEST_F(HkConnect, ALostLinkIsNotReported) {
    int user = 0;
    // Both callbacks are in place before the login, so an event raised at any point after it would
    // be counted.
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&CountDisconnect), &user), 1);
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Message, AsSessionCallback(&CountMessage), &user), 1);
    DeviceInfo live{};
    const int32_t handle = Session()->ConnectDevice(Camera(), &live);
    ASSERT_TRUE(IsValidHandle(handle));
    World &w = World::Instance();
    w.DropLink(kCamera);
    // The alarm is raised while the link is down, which gives the message callback a reason to
    // fire as well.
    w.RaiseAlarm(kCamera, 0, 1);
    // Without the wait, a count of zero could just mean that a callback had not been delivered
    // yet. The same wait follows the restored link.
    EXPECT_TRUE(w.WaitCallbacksDrained());
    w.RestoreLink(kCamera);
    EXPECT_TRUE(w.WaitCallbacksDrained());
    EXPECT_EQ(g_callbacks, 0);
    // The login outlives the drop: its handle can still be logged out once the link is back.
    EXPECT_TRUE(Session()->DisconnectDevice(handle));
}

// ---- What Hikvision devices do not offer -----------------------------------------------------------------

TEST_F(HkConnect, StubSlotsAnswerTheirValueAndReachNothing) {
    DeviceInfo live{};
    // A real login, so that the answers below come from the slots themselves and not from a
    // refused handle.
    const int32_t h = Session()->ConnectDevice(Camera(), &live);
    ASSERT_EQ(h, 1);
    // Removes the login from the camera's log, which must be empty at the end. The total is read
    // after this, so it is a valid baseline either way.
    World::Instance().ClearCallLogs();
    const int before = AllSdkCalls();
    CHKConnect &s = *Session();
    // The slots get real buffers, records and callbacks, so a missing argument cannot be what
    // makes them refuse.
    uint8_t buffer[32] = {};
    int32_t bytes = 0;
    char name[kDownloadNameSize] = {};
    LocalRecordInfo file{};
    LanDeviceInfo devices[2] = {};
    int32_t count = 0;
    ModifyIPInfo modify{};
    const PtzParams ptz{1, 2, 3, 0x101};
    // One table serves slots that return bool and slots that return a number: both convert to
    // int64_t, and an expected false is compared as 0. DownLoadByTime answers -1 where the other
    // download and playback starts answer -25.
    const struct {
        const char *slot;
        std::function<int64_t()> call;
        int64_t answer;
    } cases[] = {
        {"ConnectDeviceByCloudID", [&] { return s.ConnectDeviceByCloudID(Camera(), &live); }, 0},
        {"ReservedA", [&] { return s.ReservedA(h, 2, 3, 4, 5, 6, 7, 8, 9); }, 0},
        {"GetDevConfig", [&] { return s.GetDevConfig(h, 1, 9, -1, buffer, sizeof buffer, &bytes, false); }, -25},
        {"GetDevConfig raw", [&] { return s.GetDevConfig(h, 1, 9, -1, buffer, sizeof buffer, &bytes, true); }, -25},
        {"SetDevConfig", [&] { return s.SetDevConfig(h, 1, 9, -1, buffer, sizeof buffer, false); }, -25},
        {"ReservedB", [&] { return s.ReservedB(h, 2, 3, 4, 5, 6, 7); }, false},
        {"StartTalk", [&] { return s.StartTalk(h, buffer, &CountTalk, this); }, -25},
        {"StopTalk", [&] { return s.StopTalk(h, 0); }, false},
        {"SendTalkData", [&] { return s.SendTalkData(h, buffer, sizeof buffer); }, -25},
        {"PlaybackByRecordFile", [&] { return s.PlaybackByRecordFile(h, 0, &file, &CountPos, &CountData, this, 0); },
         -25},
        {"DownLoadByTime",
         [&] { return s.DownLoadByTime(h, 0, 100, 200, name, sizeof name, "/tmp", &CountPos, 0, this); }, -1},
        {"DownLoadByRecordFile", [&] { return s.DownLoadByRecordFile(h, 0, &file, "/tmp/f", &CountPos, this); }, -25},
        {"PlaybackByTime", [&] { return s.PlaybackByTime(h, 0, 100, 200, &CountPos, &CountData, this, 0); }, -25},
        {"PausePlayback", [&] { return s.PausePlayback(1, 0, 0, 1); }, false},
        {"StopPlayback", [&] { return s.StopPlayback(1, 0, 0); }, false},
        {"StopDownLoad", [&] { return s.StopDownLoad(1, 0, 0); }, false},
        {"SeekPlayback", [&] { return s.SeekPlayback(1, 50, 0, 0, 0); }, false},
        {"FastPlayback", [&] { return s.FastPlayback(1, 0, 1); }, false},
        {"SlowPlayback", [&] { return s.SlowPlayback(1, 0, 1); }, false},
        {"SearchDevice", [&] { return s.SearchDevice(devices, 2, &count, 10); }, false},
        {"SearchDeviceByCallback", [&] { return s.SearchDeviceByCallback(devices, 2, &count, 10, 1); }, false},
        {"SyncDeviceTime", [&] { return s.SyncDeviceTime(h); }, false},
        {"ModifyIPWithoutLogin", [&] { return s.ModifyIPWithoutLogin(&modify); }, -25},
        {"EnableAlarmChan", [&] { return s.EnableAlarmChan(h, true); }, false},
        {"QueryDeviceLog", [&] { return s.QueryDeviceLog(h, buffer, name, sizeof name, 0); }, -25},
        {"ClearDevLog", [&] { return s.ClearDevLog(h); }, false},
        {"PTZControl", [&] { return s.PTZControl(h, PtzCommand_Up, 0, &ptz, buffer, sizeof buffer, 0); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(c.call(), c.answer);
    }
    // The total also covers calls tied to no device, which the camera's own log checked next might
    // not show.
    EXPECT_EQ(AllSdkCalls(), before);
    EXPECT_TRUE(World::Instance().CallLog(kCamera).empty());
    EXPECT_EQ(g_callbacks, 0);
}

TEST_F(HkConnect, EveryPtzCommandAnswersFalseAndMovesNothing) {
    DeviceInfo live{};
    const int32_t h = Session()->ConnectDevice(Camera(), &live);
    ASSERT_TRUE(IsValidHandle(h));
    World::Instance().ClearCallLogs();
    // The named commands plus the bare numbers 15, 16 and 35, which must be refused in the same
    // way. With three stop values each, the 26 commands make 78 calls.
    const int32_t commands[] = {PtzCommand_Up,
                                PtzCommand_Down,
                                PtzCommand_Left,
                                PtzCommand_Right,
                                PtzCommand_UpLeft,
                                PtzCommand_DownLeft,
                                PtzCommand_UpRight,
                                PtzCommand_DownRight,
                                PtzCommand_ZoomOut,
                                PtzCommand_ZoomIn,
                                PtzCommand_FocusDecrease,
                                PtzCommand_FocusIncrease,
                                PtzCommand_IrisOpen,
                                PtzCommand_IrisClose,
                                15,
                                16,
                                PtzCommand_SetPreset,
                                PtzCommand_DeletePreset,
                                PtzCommand_GotoPreset,
                                PtzCommand_AddTourPreset,
                                PtzCommand_RemoveTourPreset,
                                PtzCommand_StartTour,
                                PtzCommand_StopTour,
                                PtzCommand_ClearTour,
                                PtzCommand_FourValue,
                                35};
    for (int32_t command : commands) {
        for (int32_t stop : {0, 1, 0x101}) {
            SCOPED_TRACE("command " + std::to_string(command) + " stop " + std::to_string(stop));
            // The stop value travels in the last field. The other three are non-zero, so the
            // refusal does not rest on empty parameters.
            const PtzParams params{4, 5, 6, stop};
            EXPECT_FALSE(Session()->PTZControl(h, command, 0, &params, nullptr, 0, 0));
        }
    }
    // False alone would not prove that nothing moved; the empty log shows that no command reached
    // the camera.
    EXPECT_TRUE(World::Instance().CallLog(kCamera).empty());
}

TEST_F(HkConnect, RecordSearchAnswersNotSupportedAndCallsNothing) {
    RecordSearchCond cond{};
    // No device is logged in here. The answer does not depend on a login.
    cond.DeviceID = 3;
    cond.Channel = 1;
    int user = 0;
    // Creates the session before the total is read, so that starting the SDK is not counted as a
    // call of the search.
    ASSERT_NE(Session(), nullptr);
    const int before = AllSdkCalls();
    EXPECT_EQ(Session()->SearchRecordFile(cond, &CountSearch, &user), TAVRO_NOT_SUPPORTED);
    // A missing callback gets the same answer as a valid one, not an argument error.
    EXPECT_EQ(Session()->SearchRecordFile(cond, nullptr, nullptr), TAVRO_NOT_SUPPORTED);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(AllSdkCalls(), before);
}

TEST_F(HkConnect, TheSessionStartsTheSdkAndItsReleaseCleansItUp) {
    // A copy, not a reference: the world's counters move on while these stay as they were before
    // the session existed.
    const tavro_sim::SdkCounters before = World::Instance().Sdk("hcnet");
    ASSERT_NE(Session(), nullptr);
    EXPECT_EQ(World::Instance().Sdk("hcnet").initCalls, before.initCalls + 1);
    DeviceInfo live{};
    const int32_t h = Session()->ConnectDevice(Camera(), &live);
    ASSERT_TRUE(IsValidHandle(h));
    // Released while the login is still open, so ending that login is left to the SDK's clean-up.
    CHKConnect::UnInstance();
    EXPECT_EQ(World::Instance().Sdk("hcnet").cleanupCalls, before.cleanupCalls + 1);
    // The clean-up ended the login: a new session's first login gets the first handle again.
    EXPECT_EQ(Session()->ConnectDevice(Camera(), &live), 1);
}
