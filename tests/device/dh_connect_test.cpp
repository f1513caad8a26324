// The Dahua device session over the Dahua SDK stand-in: logins by outcome (the set-up calls, the
// copied counts, the clock set after a login, failures that never read as success, the refused
// cloud login, host names), the six local clock words under several time zones, the PTZ rows read
// back from the call log, live streams (type mapping, routing by handle, a null user, a refused
// callback, a user deleted right after the stop, concurrent starts and stops), the LAN-search
// conversion and the disconnect callback.
#include "device/dh_connect.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/lifecycle.h"
#include "dhnet/dhnet.h"
#include "platform/name_resolver.h"
#include "sim/dahua_script.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::LastCall;
using namespace std::chrono_literals;

// The id that names the recorder in the simulated world. Call counts, call logs, link drops and
// armed failures that concern this device are looked up by it, while logins find the same device
// by address and port.
constexpr const char *kDevice = "dahua-recorder";

// The defaults describe a login the simulated recorder accepts, so a test overrides just the part
// it wants to go wrong. The record is zeroed first and the copies stop one byte short, which
// leaves each text terminated and the channel counts at 0.
DeviceInfo DahuaDevice(const char *address = "127.0.0.40", int32_t port = 37777, const char *password = "dahua123") {
    DeviceInfo d;
    std::memset(&d, 0, sizeof d);
    std::strncpy(d.Address, address, sizeof d.Address - 1);
    std::strncpy(d.UserName, "admin", sizeof d.UserName - 1);
    std::strncpy(d.Password, password, sizeof d.Password - 1);
    d.Port = port;
    d.Vendor = VendorType_Dahua;
    d.LoginType = LoginType_Address;
    return d;
}

// Counts an SDK call without naming a device. This suits calls such as DhnetInit, and logins to an
// address where no device answers, which have no device log to be found in.
int SdkCalls(tavro_sim::SdkCall call) { return tavro_test::SdkCalls(call); }

// Gives each test its own world and its own session, and puts back the process-wide hooks that a
// test may have replaced.
class DhConnect : public ::testing::Test {
protected:
    // The world and the scripts are reset before the session is taken, so what the session asks of
    // the SDK is counted in this test's world. A null session fails here as a fatal assertion, and
    // the test body is then skipped.
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        tavro_sim::ClearDahuaScripts();
        session = CDHConnect::Instance();
        ASSERT_NE(session, nullptr);
    }
    // The session goes first, while the resolver, clock and scripts it may use are still in place.
    // The rest undoes what single tests install: the resolver of the failed-login test, the pinned
    // clock of the time test and the scripted LAN answers.
    void TearDown() override {
        CDHConnect::UnInstance();
        tavro::SetResolverForTests(nullptr);
        tavro::Clock::UnpinNowForTests();
        tavro_sim::ClearDahuaScripts();
    }
    // Logs in with the default record and returns the handle. The filled-in record is dropped, so
    // tests that check counts or the login result call ConnectDevice themselves. Callers assert at
    // least 2, because a failed login answers 0 or a negative number.
    int32_t Login() {
        DeviceInfo d = DahuaDevice();
        DeviceInfo live = d;
        return session->ConnectDevice(d, &live);
    }

    CDHConnect *session = nullptr;
};

// ---- Login -------------------------------------------------------------------------------------------

TEST_F(DhConnect, LoginSetsUpTheSdkCopiesTheCountsAndSetsTheClockOnce) {
    const DeviceInfo d = DahuaDevice();
    DeviceInfo live = d;
    // A stale count that the login has to overwrite: the recorder reports no digital channels, so
    // 9 must become 0. Starting from 0 would hide a count that was not copied.
    live.DigitalChan = 9;
    const int32_t handle = session->ConnectDevice(d, &live);
    // The start at 2 keeps a handle apart from 1, which is the value LoginResult takes on success.
    ASSERT_GE(handle, 2) << "login handles start at 2";
    EXPECT_EQ(live.LoginResult, 1);
    EXPECT_EQ(live.AnalogChan, 4);
    EXPECT_EQ(live.DigitalChan, 0);
    EXPECT_EQ(live.AlarmChan, 2);
    EXPECT_EQ(live.DeviceType, 0);

    const tavro_sim::SdkCounters sdk = World::Instance().Sdk("dhnet");
    EXPECT_EQ(sdk.connectWaitMs, 5000);
    EXPECT_EQ(sdk.connectTries, 2);
    // Twelve 32-bit words make up the 48-byte block. The size is asserted before the copy, since
    // memcpy would read past the end of a shorter one.
    std::vector<int32_t> net(12, -1);
    ASSERT_EQ(sdk.lastBlocks.at("DHNET_SetNetworkParam").size(), 48u);
    std::memcpy(net.data(), sdk.lastBlocks.at("DHNET_SetNetworkParam").data(), 48);
    EXPECT_EQ(net, (std::vector<int32_t>{8000, 3000, 3, 100, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetSetDeviceTime), 1)
        << "the clock, once per login";
    // These are calls for the SDK as a whole, not for one login, in contrast to the clock, which
    // is counted per device.
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::DhnetInit), 1);
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::DhnetSetAutoReconnect), 1);

    // A second login sets the clock again.
    DeviceInfo again = d;
    EXPECT_GE(session->ConnectDevice(d, &again), 2);
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetSetDeviceTime), 2);
    // The first disconnect uses up the handle, so repeating it has to fail, even though the second
    // login to the same device is still open.
    EXPECT_TRUE(session->DisconnectDevice(handle));
    EXPECT_FALSE(session->DisconnectDevice(handle));
}

// The four-channel recorder of the previous test yields DeviceType 0, while a device with a single
// channel yields 2. The camera has its own address and password, so the login cannot land on the
// recorder, and it must be in the world before the login starts.
TEST_F(DhConnect, OneChannelDevicesAreDeviceType2) {
    tavro_sim::DeviceProfile camera;
    camera.id = "dahua-camera";
    camera.vendor = tavro_sim::kVendorDahua;
    camera.address = "127.0.0.41";
    camera.port = 37777;
    camera.password = "cam";
    camera.channels = 1;
    ASSERT_TRUE(World::Instance().AddDevice(camera));
    const DeviceInfo d = DahuaDevice("127.0.0.41", 37777, "cam");
    DeviceInfo live = d;
    ASSERT_GE(session->ConnectDevice(d, &live), 2);
    EXPECT_EQ(live.DeviceType, 2);
    EXPECT_EQ(live.AnalogChan, 1);
}

// Runs one login per row and compares both the returned value and the LoginResult written to the
// record. The two agree for most failures but not for a name that does not resolve: there the call
// returns 0 and the record gets -3.
TEST_F(DhConnect, FailedLoginsNeverReadAsSuccessAndAlwaysWriteTheirResult) {
    // An empty string stands for a name that cannot be resolved. The numeric addresses in the
    // table would get an empty string here too, yet they are expected to reach the SDK, so a
    // numeric address must not depend on what the resolver answers.
    tavro::SetResolverForTests(
        [](const std::string &name) { return name == "office.example" ? std::string("127.0.0.40") : std::string(); });
    // One login attempt and what it must leave behind. The arm function, where there is one,
    // prepares the world's answer just before the login; a null one means the world reacts by its
    // own rules.
    struct Case {
        const char *what;
        const char *address;
        const char *password;
        int32_t loginType;
        std::function<void()> arm;
        int32_t result;       // the answer; above 1: a handle
        int32_t loginResult;  // the record's login result
        bool reachesSdk;
    };
    World &world = World::Instance();
    // The risky rows are those where a raw SDK value could pass for success. A last error of 0, an
    // error whose low part is 1 and a handle of 1 must each end as -5, as does the unknown code
    // 0x80000999. Known causes keep their own numbers: -7 for the password, -3 for no answer, -27
    // for the lock.
    const Case cases[] = {
        {"wrong password", "127.0.0.40", "nope", 0, nullptr, -7, -7, true},
        {"nothing there", "127.0.0.99", "dahua123", 0, nullptr, -3, -3, true},
        {"locked", "127.0.0.40", "dahua123", 0,
         [&] { world.RefuseLogins(kDevice, static_cast<int32_t>(0x80000068), 1); }, -27, -27, true},
        {"last error 0", "127.0.0.40", "dahua123", 0, [&] { world.AnswerNext(SdkCall::DhnetLogin, 0, 0); }, -5, -5,
         true},
        {"last error n = 1", "127.0.0.40", "dahua123", 0,
         [&] { world.AnswerNext(SdkCall::DhnetLogin, 0, static_cast<int32_t>(0x80000001)); }, -5, -5, true},
        {"handle 1", "127.0.0.40", "dahua123", 0, [&] { world.AnswerNext(SdkCall::DhnetLogin, 1, 0); }, -5, -5, true},
        {"unknown code", "127.0.0.40", "dahua123", 0,
         [&] { world.AnswerNext(SdkCall::DhnetLogin, 0, static_cast<int32_t>(0x80000999)); }, -5, -5, true},
        {"cloud serial", "127.0.0.40", "dahua123", LoginType_CloudSerial, nullptr, -25, -25, false},
        {"unresolved name", "nowhere.example", "dahua123", 0, nullptr, 0, -3, false},
        {"resolved name", "office.example", "dahua123", 0, nullptr, 2, 1, true},
        {"LAN-found address", "127.0.0.40", "dahua123", LoginType_LanFound, nullptr, 2, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The device log is emptied for each row, so the clock count below belongs to this login
        // alone. The SDK-wide counts are instead read before and after the login and compared as a
        // difference.
        world.ClearCallLogs();
        const int logins = SdkCalls(tavro_sim::SdkCall::DhnetLogin);
        const int setups =
            SdkCalls(tavro_sim::SdkCall::DhnetSetConnectTime) + SdkCalls(tavro_sim::SdkCall::DhnetSetNetworkParam);
        if (c.arm) c.arm();
        DeviceInfo d = DahuaDevice(c.address, 37777, c.password);
        d.LoginType = c.loginType;
        DeviceInfo live = d;
        live.LoginResult = 1;  // what an earlier login left
        const int32_t result = session->ConnectDevice(d, &live);
        // The 2 in the table only marks a success. The actual handle depends on the logins made
        // before, so the check is a lower bound and not an exact number.
        if (c.result > 1) {
            EXPECT_GE(result, 2);
        } else {
            EXPECT_EQ(result, c.result);
        }
        // The record went in with 1, so a failure path that returned without writing its result
        // would still show a success here.
        EXPECT_EQ(live.LoginResult, c.loginResult);
        EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::DhnetLogin) - logins, c.reachesSdk ? 1 : 0);
        if (c.loginType == LoginType_CloudSerial) {
            EXPECT_EQ(
                SdkCalls(tavro_sim::SdkCall::DhnetSetConnectTime) + SdkCalls(tavro_sim::SdkCall::DhnetSetNetworkParam),
                setups)
                << "the refused cloud login touches nothing";
        }
        // The clock is set after a successful login and not after a failed one, so a refused login
        // must not change the device's time.
        EXPECT_EQ(world.CallCount(kDevice, tavro_sim::SdkCall::DhnetSetDeviceTime), c.result > 1 ? 1 : 0);
        if (c.result <= 1) {
            // The record was zeroed when it was built, so 0 means that the count was left alone;
            // the recorder would have given 4.
            EXPECT_EQ(live.AnalogChan, 0) << "a failure copies nothing";
        }
    }
}

// ---- Clock -------------------------------------------------------------------------------------------

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *tz) {
        // The old value is copied into a string, because the pointer from getenv may no longer
        // hold after setenv changes the variable.
        if (const char *old = std::getenv("TZ")) m_old = old;
        setenv("TZ", tz, 1);
        // Makes the C library read the changed TZ variable again; the destructor needs the same
        // step after restoring it.
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at all, which is restored by unsetting it. That differs from a TZ
    // that was set to an empty text.
    std::optional<std::string> m_old;
};

TEST_F(DhConnect, TheClockIsTheSixLocalWordsOfOneReading) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    // In these zone texts the sign is reversed: IST-5:30 lies 5:30 ahead of UTC. So 20:00 on 31
    // December 2025 becomes 01:30 on 1 January 2026, and a carry runs through day, month and year.
    // NZST-12 crosses into a leap day. The two rows for 10 March 2024 are one second apart, and
    // the local clock jumps from 01:59:59 to 03:00:00 because summer time begins.
    struct Case {
        const char *tz;
        const char *utc;       // the pinned instant
        const char *expected;  // the six words the device gets
    } cases[] = {
        {"IST-5:30", "2025-12-31T20:00:00", "time=2026,1,1,1,30,0"},
        {"IST-5:30", "2024-06-15T10:15:30", "time=2024,6,15,15,45,30"},
        {"NZST-12", "2024-02-28T13:00:00", "time=2024,2,29,1,0,0"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T06:59:59", "time=2024,3,10,1,59,59"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T07:00:00", "time=2024,3,10,3,0,0"},
        {"EST5EDT,M3.2.0,M11.1.0", "2024-01-01T03:00:00", "time=2023,12,31,22,0,0"},
        {"UTC0", "2024-01-01T00:00:00", "time=2024,1,1,0,0,0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.utc);
        // Must be in force before the instant is converted, since toLocalTime below uses the zone
        // of the process.
        ScopedTimeZone zone(c.tz);
        // The text carries no zone, so it is parsed as local time. Setting the time spec to UTC
        // then keeps the digits and changes their meaning, which gives the same instant whatever
        // zone the row uses.
        QDateTime utc = QDateTime::fromString(QString::fromLatin1(c.utc), Qt::ISODate);
        utc.setTimeSpec(Qt::UTC);
        tavro::Clock::PinNowForTests(utc.toLocalTime());
        ASSERT_TRUE(session->SyncDeviceTime(login));
        EXPECT_EQ(LastCall(kDevice, tavro_sim::SdkCall::DhnetSetDeviceTime)->detail, c.expected);
        // The pinned clock above returned a local reading; here the converter gets the same
        // instant in UTC. Both must give the same words, so a caller need not convert first.
        const DHNET_TIME words = CDHConnect::LocalClock(utc);
        char text[64];
        std::snprintf(text, sizeof text, "time=%d,%d,%d,%d,%d,%d", words.year, words.month, words.day, words.hour,
                      words.minute, words.second);
        EXPECT_STREQ(text, c.expected) << "a UTC reading gives the same local words";
    }
    // The login is valid and the SDK refuses the call, so the false below can come only from
    // passing that failure on.
    World::Instance().FailNext(SdkCall::DhnetSetDeviceTime, DHNET_ERR_TIMEOUT, kDevice);
    EXPECT_FALSE(session->SyncDeviceTime(login));
}

// ---- PTZ ---------------------------------------------------------------------------------------------

TEST_F(DhConnect, PtzRowsReachTheSdkAsTheTableSays) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    // Low bytes: p0 0xA5 = 165, p1 0x42 = 66; p3's low byte 1 is the stop flag.
    const PtzParams p{0x1A5, 0x142, 7, 0x101};
    // Commands 0 to 13 go through DhnetPTZControl with low bytes and the stop flag: 0 to 3 pass
    // 165 in p2, 4 to 7 pass it in p1 and p2, and 8 to 13 pass 66 in p2. Commands from 15 up go
    // through DhnetPTZControlEx with whole values and stop=0. The numbers are not a plain shift,
    // as 8 becomes 5 and 9 becomes 4, and 28 and 29 share command 13 and differ only in p3.
    struct Row {
        int32_t command;
        tavro_sim::SdkCall operation;
        const char *detail;
    } rows[] = {
        {0, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=0 p1=0 p2=165 p3=0 stop=1 reserved=0"},
        {1, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=1 p1=0 p2=165 p3=0 stop=1 reserved=0"},
        {2, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=2 p1=0 p2=165 p3=0 stop=1 reserved=0"},
        {3, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=3 p1=0 p2=165 p3=0 stop=1 reserved=0"},
        {4, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=32 p1=165 p2=165 p3=0 stop=1 reserved=0"},
        {5, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=34 p1=165 p2=165 p3=0 stop=1 reserved=0"},
        {6, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=33 p1=165 p2=165 p3=0 stop=1 reserved=0"},
        {7, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=35 p1=165 p2=165 p3=0 stop=1 reserved=0"},
        {8, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=5 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {9, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=4 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {10, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=7 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {11, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=6 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {12, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=8 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {13, tavro_sim::SdkCall::DhnetPTZControl, "channel=1 command=9 p1=0 p2=66 p3=0 stop=1 reserved=0"},
        {15, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=15 p1=0 p2=0 p3=0 stop=0"},
        {16, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=16 p1=0 p2=0 p3=0 stop=0"},
        {17, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=11 p1=0 p2=421 p3=0 stop=0"},
        {18, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=12 p1=0 p2=421 p3=0 stop=0"},
        {19, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=10 p1=0 p2=421 p3=0 stop=0"},
        {26, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=36 p1=421 p2=322 p3=7 stop=0"},
        {27, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=37 p1=421 p2=322 p3=7 stop=0"},
        {28, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=13 p1=421 p2=0 p3=76 stop=0"},
        {29, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=13 p1=421 p2=0 p3=96 stop=0"},
        {30, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=38 p1=421 p2=0 p3=0 stop=0"},
        {31, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=31 p1=0 p2=0 p3=0 stop=0"},
        {35, tavro_sim::SdkCall::DhnetPTZControlEx, "channel=1 command=35 p1=0 p2=0 p3=0 stop=0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("command " + std::to_string(r.command));
        // Leaves the log with this row's call alone, so the size check catches a command that
        // makes a second call as well as one that makes none.
        World::Instance().ClearCallLogs();
        EXPECT_TRUE(session->PTZControl(login, r.command, 1, &p, nullptr, 0, 0));
        const std::vector<tavro_sim::CallRecord> log = World::Instance().CallLog(kDevice);
        ASSERT_EQ(log.size(), 1u) << "one SDK call";
        EXPECT_EQ(log[0].call, r.operation);
        EXPECT_EQ(log[0].detail, r.detail);
    }
    World::Instance().ClearCallLogs();
    EXPECT_FALSE(session->PTZControl(login, 0, 1, nullptr, nullptr, 0, 0));
    EXPECT_TRUE(World::Instance().CallLog(kDevice).empty()) << "no parameter block, no call";
    // Command 28 is used because its row goes through the Ex call, the one armed to fail here.
    World::Instance().FailNext(SdkCall::DhnetPTZControlEx, DHNET_ERR_TIMEOUT, kDevice);
    EXPECT_FALSE(session->PTZControl(login, 28, 1, &p, nullptr, 0, 0));
    EXPECT_FALSE(session->PTZControl(login, 0, 9, &p, nullptr, 0, 0)) << "no such channel";
}

// ---- Live streams ------------------------------------------------------------------------------------

// What one user of a stream received. The callback checks that the user is still alive: a frame
// after its stop would touch freed memory (caught by the sanitizers) or a cleared mark.
struct StreamUser {
    static constexpr uint32_t kAlive = 0x5A5A5A5A;
    // Holds the mark until the destructor clears it, so a late callback has a chance to notice a
    // dead user even without a sanitizer.
    uint32_t alive = kAlive;
    std::mutex mutex;
    // Written under the mutex once ConnectChanel has returned. Frames can arrive before that, so 0
    // means not known yet and such frames are not held against the handle.
    int32_t handle = 0;  // the handle this user was given
    int frames = 0;
    int foreign = 0;  // frames with another handle or data type
    std::vector<uint8_t> first;
    ~StreamUser() { alive = 0; }
};

// Runs on a delivery thread while the test reads the same counters, hence the lock. The mark is
// checked before locking, because the mutex of a destroyed user must not be used. The bytes of the
// first frame are copied so that the test can look at them later.
int32_t TAVRO_CALL OnStream(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length, void *user) {
    auto *u = static_cast<StreamUser *>(user);
    if (u->alive != StreamUser::kAlive) std::abort();
    std::lock_guard<std::mutex> lock(u->mutex);
    if ((u->handle != 0 && handle != u->handle) || dataType != DHNET_DATA_STREAM) ++u->foreign;
    if (u->frames++ == 0) u->first.assign(data, data + length);
    return 0;
}

// Takes the user's mutex itself, so it must not be called by code that already holds it;
// std::mutex is not recursive.
int FramesOf(StreamUser &u) {
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.frames;
}

TEST_F(DhConnect, StreamTypesMapAndFramesReachTheCallerWithItsHandle) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    // Stream types 0 and 1 become SDK types 2 and 3. Both 2 and -1 become 0, so a value outside
    // the first two falls back to SDK type 0.
    struct Case {
        int32_t streamType;
        int32_t sdkType;
    } cases[] = {{0, 2}, {1, 3}, {2, 0}, {-1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("stream type " + std::to_string(c.streamType));
        auto user = std::make_unique<StreamUser>();
        const int32_t stream = session->ConnectChanel(login, 2, c.streamType, 0, &OnStream, user.get());
        ASSERT_GT(stream, 0);
        {
            // The stream may already be delivering frames at this point, so the handle is stored
            // under the lock that the callback takes.
            std::lock_guard<std::mutex> lock(user->mutex);
            user->handle = stream;
        }
        EXPECT_EQ(LastCall(kDevice, tavro_sim::SdkCall::DhnetRealPlay)->detail,
                  "channel=2 type=" + std::to_string(c.sdkType));
        // Waiting for several frames ensures that the first one has been stored, and gives later
        // ones the chance to be checked against the handle.
        ASSERT_TRUE(tavro_test::WaitUntil([&] { return FramesOf(*user) >= 3; }));
        EXPECT_TRUE(session->DisconnectChanel(stream, login, 2));
        // Declared after the user, so it is released before the user and its mutex are destroyed
        // at the end of the round.
        std::lock_guard<std::mutex> lock(user->mutex);
        EXPECT_EQ(user->foreign, 0);
        // Four bytes of start code and at least one byte of content; the size must hold before the
        // range below is taken.
        ASSERT_GE(user->first.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(user->first.begin(), user->first.begin() + 4),
                  (std::vector<uint8_t>{0, 0, 0, 1}))
            << "the elementary stream the Dahua player decodes, from a key frame";
    }
    // A failed start answers 0, so valid stream handles are above it. The three refusals cover a
    // channel the recorder lacks, an unknown login and an unknown stream.
    EXPECT_EQ(session->ConnectChanel(login, 9, 0, 0, &OnStream, nullptr), 0) << "no such channel";
    EXPECT_EQ(session->ConnectChanel(login + 100, 0, 0, 0, &OnStream, nullptr), 0) << "no such login";
    EXPECT_FALSE(session->DisconnectChanel(12345, login, 0));
}

TEST_F(DhConnect, AStreamWithoutUserDropsItsFramesAndARefusedCallbackStopsTheStream) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    // A stream without a user still starts and gets a handle, but no data callback is registered
    // for it. OnStream could not run with a null user, since it reads the mark through that
    // pointer.
    const int sets = World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetSetRealDataCallback);
    const int32_t silent = session->ConnectChanel(login, 0, 0, 0, &OnStream, nullptr);
    ASSERT_GT(silent, 0);
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetSetRealDataCallback), sets)
        << "nothing handed to the SDK";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(session->DisconnectChanel(silent, login, 0));

    World::Instance().FailNext(SdkCall::DhnetSetRealDataCallback, DHNET_ERR_BAD_ARGUMENT, kDevice);
    StreamUser user;
    // Taken after the silent stream was stopped, so the one further stop can only belong to the
    // stream whose callback was refused.
    const int stops = World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetStopRealPlay);
    EXPECT_EQ(session->ConnectChanel(login, 0, 0, 0, &OnStream, &user), 0);
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetStopRealPlay), stops + 1)
        << "the refused stream stops";
    // That no frame arrives cannot be waited for, so the test allows a fixed time in which a
    // stream left running would have delivered some.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FramesOf(user), 0);
}

// Holds DisconnectChanel to a strict rule: once it returns, no callback for that stream is running
// or will start, so the caller may free the user at once.
TEST_F(DhConnect, AUserDeletedRightAfterTheStopIsNeverTouched) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    for (int round = 0; round < 10; ++round) {
        auto *user = new StreamUser;
        const int32_t stream = session->ConnectChanel(login, round % 4, round % 2, 0, &OnStream, user);
        ASSERT_GT(stream, 0);
        // Even rounds stop a stream that is known to be delivering. Odd rounds stop it straight
        // after the start, when the first frame may be on its way. The channel cycles through 0 to
        // 3 meanwhile.
        if (round % 2 == 0) {
            ASSERT_TRUE(tavro_test::WaitUntil([&] { return FramesOf(*user) >= 1; }));
        }
        EXPECT_TRUE(session->DisconnectChanel(stream, login, round % 4));
        delete user;
    }
    // A logout ends the login's streams and their entries.
    auto user = std::make_unique<StreamUser>();
    const int32_t stream = session->ConnectChanel(login, 0, 0, 0, &OnStream, user.get());
    ASSERT_GT(stream, 0);
    EXPECT_TRUE(session->DisconnectDevice(login));
    DataCallbackEntry entry;
    EXPECT_EQ(session->GetDataCallBack(stream, &entry), -1);
    // The count is read after the logout and again later. A stream that outlived its login would
    // raise it in between.
    const int frames = FramesOf(*user);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(FramesOf(*user), frames);
}

// Four threads, one channel each, start and stop eight streams apiece against one login. Frames
// routed by the wrong handle would reach another thread's user and count as foreign there.
TEST_F(DhConnect, ConcurrentStartsAndStopsKeepEveryStreamToItsUser) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                auto user = std::make_unique<StreamUser>();
                const int32_t stream = session->ConnectChanel(login, t, i % 2, 0, &OnStream, user.get());
                if (stream <= 0) {
                    ++failures;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(user->mutex);
                    user->handle = stream;
                    // The counters restart together with the handle, so the wait below counts
                    // frames that were checked against it and not those that came earlier.
                    user->frames = 0;
                    user->foreign = 0;
                }
                // Rounds 0, 3 and 6 let a frame arrive first and the others stop at once, which
                // mixes both timings between the threads. The result is ignored, since a slow
                // first frame is not what this test judges.
                if (i % 3 == 0) tavro_test::WaitUntil([&] { return FramesOf(*user) >= 1; }, 2000ms);
                if (!session->DisconnectChanel(stream, login, t)) ++failures;
                std::lock_guard<std::mutex> lock(user->mutex);
                if (user->foreign != 0) ++failures;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- LAN search --------------------------------------------------------------------------------------

std::vector<uint8_t> LanAnswer(const std::string &ip, int32_t port, const std::string &mask = "255.255.255.0",
                               const std::string &gateway = "127.0.0.1", const std::string &mac = "00:12:34:40:00:99") {
    // Builds the raw bytes of one answer. The texts are copied up to the full field size with no
    // terminator forced, so a text as long as its field leaves it unterminated; shorter ones are
    // followed by the zeros set first.
    DHNET_LAN_ANSWER a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.ip, ip.data(), std::min(ip.size(), sizeof a.ip));
    a.port = port;
    std::memcpy(a.mask, mask.data(), std::min(mask.size(), sizeof a.mask));
    std::memcpy(a.gateway, gateway.data(), std::min(gateway.size(), sizeof a.gateway));
    std::memcpy(a.mac, mac.data(), std::min(mac.size(), sizeof a.mac));
    const auto *raw = reinterpret_cast<const uint8_t *>(&a);
    return std::vector<uint8_t>(raw, raw + sizeof a);
}

TEST_F(DhConnect, LanAnswersBecomeRecordsWithinEveryBound) {
    // Longer than the MAC field of a record, which keeps 31 characters, but short enough for
    // CloudSn to hold all 40.
    const std::string longMac(40, 'm');
    // The count is the caller's limit on the way in and the number of filled entries on the way
    // out, and the smaller of count and capacity applies. Three answers with capacity 2 and count
    // 5 fill 2 entries; two answers with capacity 4 and count 1 fill 1. Answers with too short an
    // IP are skipped without leaving a gap, and a search that yields only those still succeeds,
    // with a count of 0.
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> answers;
        int extraBytes;
        int32_t capacity;
        int32_t count;
        bool ok;
        std::vector<std::string> ips;  // the entries filled, in order
    } cases[] = {
        {"the world's recorder", {}, 0, 8, 8, true, {"127.0.0.40"}},
        {"short IP texts use no entry",
         {LanAnswer("1.2.3", 1), LanAnswer("127.0.0.81", 2), LanAnswer("12345", 3), LanAnswer("127.0.0.82", 4)},
         0,
         4,
         2,
         true,
         {"127.0.0.81", "127.0.0.82"}},
        {"count above capacity",
         {LanAnswer("127.0.0.81", 1), LanAnswer("127.0.0.82", 2), LanAnswer("127.0.0.83", 3)},
         0,
         2,
         5,
         true,
         {"127.0.0.81", "127.0.0.82"}},
        {"count below capacity",
         {LanAnswer("127.0.0.81", 1), LanAnswer("127.0.0.82", 2)},
         0,
         4,
         1,
         true,
         {"127.0.0.81"}},
        {"bytes not a whole number of answers", {LanAnswer("127.0.0.81", 1)}, 100, 4, 4, true, {"127.0.0.81"}},
        {"unterminated texts",
         {LanAnswer("127.000.000.0812", 1, std::string(16, 'k'), std::string(16, 'g'), longMac)},
         0,
         1,
         1,
         true,
         {"127.000.000.081"}},
        {"only short answers", {LanAnswer("1.2.3", 1)}, 0, 4, 4, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first row has no answers and so installs no script, which lets the simulated
        // recorder itself answer the search.
        if (!c.answers.empty()) tavro_sim::ScriptDahuaLan({c.answers, c.extraBytes});
        std::vector<LanDeviceInfo> devices(8);
        // A fill pattern that shows which bytes were written. The array has eight entries, more
        // than most rows allow, so a write beyond the capacity would show up in the untouched
        // entries below.
        std::memset(devices.data(), 0x5A, devices.size() * sizeof(LanDeviceInfo));
        int32_t count = c.count;
        EXPECT_EQ(session->SearchDevice(devices.data(), c.capacity, &count, 100), c.ok);
        ASSERT_EQ(count, static_cast<int32_t>(c.ips.size()));
        for (size_t i = 0; i < c.ips.size(); ++i) {
            const LanDeviceInfo &e = devices[i];
            EXPECT_STREQ(e.IP, c.ips[i].c_str());
            EXPECT_EQ(e.VendorType, VendorType_Dahua);
            EXPECT_EQ(e.VendorValue, 0);
            EXPECT_NE(std::memchr(e.Mask, 0, sizeof e.Mask), nullptr);
            EXPECT_NE(std::memchr(e.Gateway, 0, sizeof e.Gateway), nullptr);
            // Both fields come from the same text of the answer, and MAC is the one cut to its
            // smaller size.
            EXPECT_STREQ(e.MAC, std::string(e.CloudSn).substr(0, sizeof e.MAC - 1).c_str());
        }
        for (size_t i = c.ips.size(); i < devices.size(); ++i) {
            EXPECT_EQ(static_cast<uint8_t>(devices[i].IP[0]), 0x5A) << "entry " << i << " untouched";
        }
        if (std::string(c.what) == "the world's recorder") {
            EXPECT_EQ(devices[0].Port, 37777);
            EXPECT_STREQ(devices[0].MAC, "00:12:34:40:00:07");
            EXPECT_STREQ(devices[0].CloudSn, "00:12:34:40:00:07");
            EXPECT_STREQ(devices[0].Mask, "255.0.0.0");
            EXPECT_STREQ(devices[0].Gateway, "127.0.0.1");
            EXPECT_EQ(static_cast<uint8_t>(devices[0].Name[0]), 0x5A) << "the name is not the answer's";
        }
        if (std::string(c.what) == "unterminated texts") {
            // A source field with all 16 bytes in use keeps 15 characters in the record, because
            // the last byte is needed for the terminator.
            EXPECT_EQ(std::string(devices[0].Mask), std::string(15, 'k'));
            EXPECT_EQ(std::string(devices[0].Gateway), std::string(15, 'g'));
            EXPECT_EQ(std::string(devices[0].MAC), std::string(31, 'm'));
            EXPECT_EQ(std::string(devices[0].CloudSn), longMac);
        }
    }

    // The converter reads no further than the buffer, whatever byte count it is given.
    const std::vector<uint8_t> one = LanAnswer("127.0.0.81", 1);
    LanDeviceInfo entries[3];
    std::memset(entries, 0, sizeof entries);
    EXPECT_EQ(CDHConnect::ConvertLanAnswers(reinterpret_cast<const char *>(one.data()), one.size(),
                                            DHNET_LAN_ANSWER_SIZE * 3, entries, 3),
              1);
    // One byte less than a whole answer gives no record, even though the buffer itself holds a
    // complete one.
    EXPECT_EQ(CDHConnect::ConvertLanAnswers(reinterpret_cast<const char *>(one.data()), one.size(),
                                            DHNET_LAN_ANSWER_SIZE - 1, entries, 3),
              0);

    // Refusals change nothing.
    World::Instance().FailNext(SdkCall::DhnetSearchDevices, DHNET_ERR_TIMEOUT);
    std::vector<LanDeviceInfo> devices(2);
    int32_t count = 2;
    EXPECT_FALSE(session->SearchDevice(devices.data(), 2, &count, 100));
    EXPECT_EQ(count, 2);
    // With room for nothing the search is refused before the SDK is asked, which spares the caller
    // the search time.
    count = 0;
    const int searches = SdkCalls(tavro_sim::SdkCall::DhnetSearchDevices);
    EXPECT_FALSE(session->SearchDevice(devices.data(), 2, &count, 100));
    EXPECT_FALSE(session->SearchDevice(nullptr, 2, &count, 100));
    EXPECT_FALSE(session->SearchDevice(devices.data(), 0, &count, 100));
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::DhnetSearchDevices), searches) << "nothing to fill, no search";
    // A search with no answers at all fails and leaves the count at 2, unlike the earlier row
    // whose answers were all too short, which succeeds with 0.
    tavro_sim::ScriptDahuaLan({{}, 0});
    count = 2;
    EXPECT_FALSE(session->SearchDevice(devices.data(), 2, &count, 100)) << "an empty search";
    EXPECT_EQ(count, 2);
}

// ---- Alarm channel, reboot, log, callbacks -------------------------------------------------------------

TEST_F(DhConnect, AlarmChannelRebootAndLog) {
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    EXPECT_TRUE(session->EnableAlarmChan(login, true));
    EXPECT_TRUE(session->EnableAlarmChan(login, false));
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetStartListen), 1);
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetStopListen), 1);
    EXPECT_TRUE(session->MakeKeyFrame(login, 0, 1));
    EXPECT_EQ(LastCall(kDevice, tavro_sim::SdkCall::DhnetMakeKeyFrame)->detail, "channel=0 stream=1");
    // Emptied so that the next check shows that ClearDevLog answers false without a call to the
    // device. It also starts the reboot count at 0.
    World::Instance().ClearCallLogs();
    EXPECT_FALSE(session->ClearDevLog(login));
    EXPECT_TRUE(World::Instance().CallLog(kDevice).empty());
    EXPECT_TRUE(session->RebootDevice(login));
    EXPECT_EQ(World::Instance().CallCount(kDevice, tavro_sim::SdkCall::DhnetRebootDevice), 1);
    EXPECT_FALSE(session->RebootDevice(login + 1000));
}

struct Disconnects {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> calls;  // (first argument, login handle)
    // Compared with the test's own thread. A default id differs from any running thread, so this
    // comparison says something only once a call has been recorded.
    std::thread::id thread;
};

// Takes the mutex on the SDK's thread, so the test must not hold it while waiting for callbacks to
// drain, or the two would block each other.
void TAVRO_CALL OnDisconnect(int32_t reserved, int32_t loginHandle, void *user) {
    auto *d = static_cast<Disconnects *>(user);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->calls.emplace_back(reserved, loginHandle);
    d->thread = std::this_thread::get_id();
}

TEST_F(DhConnect, ALinkDropReachesTheStoredDisconnectCallbackOnTheSdksThread) {
    // A drop before any registration reaches nothing.
    const int32_t early = Login();
    ASSERT_GE(early, 2);
    World::Instance().DropLink(kDevice);
    EXPECT_TRUE(World::Instance().WaitCallbacksDrained());
    World::Instance().RestoreLink(kDevice);
    ASSERT_TRUE(session->DisconnectDevice(early));

    // The session keeps this address as the callback's user, so the record has to live until the
    // disconnect pair is cleared further down.
    Disconnects d;
    EXPECT_EQ(session->RegisterCallback(SessionCallback_Message, nullptr, &d), 1);
    EXPECT_EQ(session->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&OnDisconnect), &d), 1);
    // The same function is offered for reconnects, which answers 2 where the other kinds answer 1.
    // A reconnect reported through it would add an entry to the list and break the counts below.
    EXPECT_EQ(session->RegisterCallback(SessionCallback_Reconnect, AsSessionCallback(&OnDisconnect), &d), 2);
    const int32_t login = Login();
    ASSERT_GE(login, 2);
    World::Instance().DropLink(kDevice);
    ASSERT_TRUE(World::Instance().WaitCallbacksDrained());
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        ASSERT_EQ(d.calls.size(), 1u);
        EXPECT_EQ(d.calls[0], std::make_pair(0, login));
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    World::Instance().RestoreLink(kDevice);

    // A cleared pair is not called.
    EXPECT_EQ(session->RegisterCallback(SessionCallback_Disconnect, nullptr, nullptr), 1);
    World::Instance().DropLink(kDevice);
    ASSERT_TRUE(World::Instance().WaitCallbacksDrained());
    std::lock_guard<std::mutex> lock(d.mutex);
    // Still the one call from the first drop: neither the restored link nor the second drop added
    // another.
    EXPECT_EQ(d.calls.size(), 1u);
}

}  // namespace
