// The maker's device session against the simulated world: the login forms and their log file, the
// login answer and the language push, the SDK callbacks and their in-flight guard, live streams,
// talk and PTZ.
#include "device/zarn_connect.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "platform/name_resolver.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using namespace std::chrono_literals;

// Supplies the five-second default, so most tests pass only a predicate. The result has to be
// checked by the caller: a timeout comes back as a value and does not by itself fail the test.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5000ms) {
    return tavro_test::WaitUntil(done, timeout);
}

using tavro_test::Put;

// Builds the record a login is asked with. The cloud id defaults to empty because only the cloud
// forms (types 2 and 4) log in by it; the address forms pass host, port and account. Tests also
// pass an empty address and port 0 with those two types, to show that the cloud forms do without
// them.
DeviceInfo Record(int32_t loginType, const std::string &address, int32_t port, const std::string &user,
                  const std::string &password, const std::string &cloudId = "") {
    // Value-initialised, so every field not filled in below is zero. The array fields therefore
    // start as empty texts.
    DeviceInfo d{};
    d.LoginType = loginType;
    Put(d.Address, address);
    d.Port = port;
    Put(d.UserName, user);
    Put(d.Password, password);
    Put(d.CloudID, cloudId);
    return d;
}

using tavro_test::LastCall;

// Tests compare this count before and after a step instead of expecting an absolute number, so
// calls made earlier, for instance while the session was set up, do not disturb them.
int SdkCalls(tavro_sim::SdkCall call) { return tavro_test::SdkCalls(call); }

// Gives each test a reset simulated world, its own home directory and a private name table. The
// session is not created here: the first Session() call in a test does that, so a test can write
// its configuration beforehand. TearDown runs before the members are destroyed, so the home
// directory still exists while the session shuts down.
class ZarnConnect : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        World::Instance().Reset();
        World::Instance().SetWaitScale(50);
        // The hook captures this fixture and reads its members, so TearDown has to take it out
        // before they die. A name missing from the table yields an empty string, which the login
        // treats as unresolvable: the return value is 0 and LoginResult is -3.
        tavro::SetResolverForTests([this](const std::string &name) {
            ++resolverCalls;
            auto it = names.find(name);
            return it == names.end() ? std::string() : it->second;
        });
    }
    void TearDown() override {
        // The session goes first and the resolver hook second, so a lookup made while the session
        // shuts down would still find the test's table and not the real resolver.
        CZarnConnect::UnInstance();
        tavro::SetResolverForTests({});
    }

    // Fetches the singleton anew on every call, so after UnInstance the next use builds a fresh
    // session. A null is recorded as a failure but still returned, because the ASSERT macros work
    // only in functions returning void; tests that must stop at a null assert it themselves.
    CZarnConnect *Session() {
        CZarnConnect *s = CZarnConnect::Instance();
        EXPECT_NE(s, nullptr);
        return s;
    }
    // A missing file and an empty one both read as an empty array. A test that must know the log
    // was never created has to ask QFile::exists instead.
    QByteArray DeviceLog() const {
        QFile file(home.File(QStringLiteral("ZarnConnectDeviceLog.txt")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Writes into the config.ini of this test's home. The language is picked up at each login, so
    // it can change while a session lives; the server address is used when the session is set up,
    // so it has to be written before the Session() call that creates one.
    void SetConfig(const QString &key, const QVariant &value) {
        tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
        settings->setValue(key, value);
    }
    // Removing the key is a different case from storing an empty value: it lets the language test
    // cover a configuration that has no entry at all.
    void RemoveConfig(const QString &key) {
        tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
        settings->remove(key);
    }
    // Logs in to the default recorder by address.
    int32_t LoginRecorder(DeviceInfo *live) {
        return Session()->ConnectDevice(Record(LoginType_Address, "127.0.0.10", 34567, "admin", "admin123"), live);
    }

    tavro_test::TempHome home;
    std::map<std::string, std::string> names{{"recorder.test", "127.0.0.10"}};
    std::atomic<int> resolverCalls{0};
};

// ---- Login table -------------------------------------------------------------------------------------------

TEST_F(ZarnConnect, LoginFormsReachTheSdkAndTheLogAsTheirTypeSays) {
    // Must outlive the table below, because the cloud id row keeps a pointer into this string
    // through c_str().
    const std::string ok10 = "ip=127.0.0.10,port=34567, login succeed,device type = 1";
    // Each row is one login with the SDK call, log text and result it must produce. An empty
    // sdkDevice and a null one mean different things: empty says the SDK was called but no device
    // was reached, null says the SDK was not called. Rows with a handle ignore value.
    const struct Case {
        const char *what;
        DeviceInfo device;
        int failCode;           // armed for the next CORVEX_Login (0: none)
        const char *sdkDevice;  // the device the login reaches ("" none); nullptr: no SDK call
        const char *detail;     // expected start of the login call's detail
        const char *log;        // the exact bytes appended to the log
        bool handle;            // a handle is returned and the result is 1
        int32_t value;          // else the return value and login result
    } cases[] = {
        {"dotted address", Record(0, "127.0.0.10", 34567, "admin", "admin123"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567 user=admin wait=5000 tries=2",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567, login "
         "succeed,device type = 1",
         true, 0},
        {"LAN-found address", Record(-1, "127.0.0.10", 34567, "admin", "admin123"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567 user=admin wait=5000 tries=2",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567, login "
         "succeed,device type = 1",
         true, 0},
        {"unknown login type", Record(9, "127.0.0.10", 34567, "admin", "admin123"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567 user=admin wait=5000 tries=2",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567, login "
         "succeed,device type = 1",
         true, 0},
        {"host name through the resolver", Record(0, "recorder.test", 34567, "admin", "admin123"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567 user=admin wait=5000 tries=2",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567, login "
         "succeed,device type = 1",
         true, 0},
        {"unresolvable host name", Record(0, "nowhere.test", 34567, "admin", "admin123"), 0, nullptr, "",
         "-->login type = ip login \r\n", false, 0},
        {"literal address", Record(5, "127.0.0.10", 34567, "admin", "admin123"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567 user=admin wait=5000 tries=2",
         "before login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567, login succeed,device type = 1", true, 0},
        {"literal host name is not resolved", Record(5, "recorder.test", 34567, "admin", "admin123"), 0, "",
         "kind=0 target=recorder.test port=34567",
         "before login, ip=recorder.test,port=34567ip=recorder.test,port=34567,error=-11307, login failed", false, -3},
        {"literal IPv6 text", Record(5, "::1", 34567, "admin", "admin123"), 0, "", "kind=0 target=::1 port=34567",
         "before login, ip=::1,port=34567ip=::1,port=34567,error=-11307, login failed", false, -3},
        {"cloud serial", Record(2, "127.0.0.10", 34567, "admin", "admin123", "TVR4A10000000001"), 0, "recorder",
         "kind=2 target=TVR4A10000000001 port=0 user=admin wait=15000 tries=3",
         "-->login type = cloud sn \r\nip=127.0.0.10,port=34567, login succeed,device type = 1", true, 0},
        {"cloud id", Record(4, "127.0.0.10", 34567, "admin", "admin123", "CLD4A100001"), 0, "recorder",
         "kind=6 target=CLD4A100001 port=0 user=admin wait=5000 tries=2", ok10.c_str(), true, 0},
        {"wrong password", Record(0, "127.0.0.10", 34567, "admin", "wrong"), 0, "recorder",
         "kind=0 target=127.0.0.10 port=34567",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567,error=-11301, "
         "login failed",
         false, -7},
        {"failure code the SDK counts as success", Record(0, "127.0.0.10", 34567, "admin", "admin123"), 5, "recorder",
         "kind=0 target=127.0.0.10 port=34567",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567,error=5, login "
         "failed",
         false, -5},
        {"failure code 1", Record(0, "127.0.0.10", 34567, "admin", "admin123"), 1, "recorder",
         "kind=0 target=127.0.0.10 port=34567",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567,error=1, login "
         "failed",
         false, -5},
        {"failure code outside the tables", Record(0, "127.0.0.10", 34567, "admin", "admin123"), -12345, "recorder",
         "kind=0 target=127.0.0.10 port=34567",
         "-->login type = ip login \r\nbefore login, ip=127.0.0.10,port=34567ip=127.0.0.10,port=34567,error=-12345, "
         "login failed",
         false, 0},
    };
    // Every row uses the same session and recorder, so each pass first removes the traces of the
    // one before and, after a successful login, logs out again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The session appends to this log. Removing it first lets the comparison below cover the
        // whole file, so a surplus line fails the row as surely as a missing one.
        QFile::remove(home.File(QStringLiteral("ZarnConnectDeviceLog.txt")));
        World::Instance().ClearCallLogs();
        if (c.failCode != 0) World::Instance().FailNext(SdkCall::CorvexLogin, c.failCode);
        // Taken after the logs are cleared and right before the login, so the checks below see
        // exactly the calls this row made: none or one.
        const int loginsBefore = SdkCalls(tavro_sim::SdkCall::CorvexLogin);
        DeviceInfo live{};
        live.LoginResult = 1;  // a stale success must not survive a failure
        const int32_t result = Session()->ConnectDevice(c.device, &live);

        if (c.handle) {
            // A successful login returns the handle itself, while LoginResult is the plain flag 1.
            // The handle's number is not predicted, only its validity.
            EXPECT_TRUE(IsValidHandle(result));
            EXPECT_EQ(live.LoginResult, 1);
            EXPECT_TRUE(Session()->DisconnectDevice(result));
        } else {
            EXPECT_EQ(result, c.value);
            // The return value and LoginResult agree except when the name could not be resolved.
            // There value is 0 and sdkDevice is null, so -3 is expected. The row with code -12345
            // also has value 0, but its sdkDevice is "recorder", so LoginResult stays 0. An empty
            // sdkDevice is still a non-null pointer and does not take the -3 branch.
            EXPECT_EQ(live.LoginResult, c.value == 0 && !c.sdkDevice ? -3 : c.value);
            EXPECT_LE(live.LoginResult, 0);
        }
        EXPECT_EQ(DeviceLog(), QByteArray(c.log));
        if (c.sdkDevice == nullptr) {
            // A refused name must stop before the SDK: the count is unchanged, and there is no
            // call detail to look up, hence the jump to the next row.
            EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexLogin), loginsBefore);
            continue;
        }
        EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexLogin), loginsBefore + 1);
        // A login that reaches no device is counted, not logged; its log text names the target.
        if (*c.sdkDevice == '\0') continue;
        const auto login = LastCall(c.sdkDevice, tavro_sim::SdkCall::CorvexLogin);
        ASSERT_TRUE(login.has_value());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. Rows may therefore give just the part they care about; the failing rows
        // leave out user, wait and tries.
        EXPECT_EQ(login->detail.rfind(c.detail, 0), 0u) << login->detail;
    }
}

// Three routes for an address: the literal form hands its text on unresolved, names under
// ".invalid" are turned down without a lookup, and any other text that is not dotted IPv4 costs
// one resolver call. The counter, not the login result, tells the first two from the third.
TEST_F(ZarnConnect, LiteralAddressesNeverReachTheResolverAndInvalidNamesNeverReachIt) {
    DeviceInfo live{};
    Session()->ConnectDevice(Record(LoginType_Literal, "recorder.test", 34567, "admin", "admin123"), &live);
    EXPECT_EQ(resolverCalls, 0);

    // Names under ".invalid" are answered "not found" before any resolver is asked.
    names["box.invalid"] = "127.0.0.10";
    // The table now has an entry for this name, so a lookup would succeed and the login would go
    // through. The result -3 together with an untouched counter shows that the table was not
    // consulted.
    live.LoginResult = 1;
    EXPECT_EQ(Session()->ConnectDevice(Record(LoginType_Address, "box.invalid", 34567, "admin", "admin123"), &live), 0);
    EXPECT_EQ(live.LoginResult, -3);
    EXPECT_EQ(resolverCalls, 0);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char out[16] = {};
    EXPECT_FALSE(tavro::ResolveIPv4("invalid", out, sizeof out));
    // Covers what a simple suffix comparison would miss: upper case letters and the trailing dot
    // of a fully qualified name. The line before covers the bare label without any dot.
    EXPECT_FALSE(tavro::ResolveIPv4("x.y.INVALID.", out, sizeof out));
    EXPECT_EQ(resolverCalls, 0);

    // Only dotted IPv4 texts are taken without resolution; anything else is a name.
    live.LoginResult = 1;
    // Some address parsers accept "127.1" as short for 127.0.0.1. Here it counts as a name: the
    // resolver is asked once, finds no entry, and the login ends with 0 and -3. That one lookup
    // takes the counter from 0 to 1.
    EXPECT_EQ(Session()->ConnectDevice(Record(LoginType_Address, "127.1", 34567, "admin", "admin123"), &live), 0);
    EXPECT_EQ(live.LoginResult, -3);
    EXPECT_EQ(resolverCalls, 1);
}

TEST_F(ZarnConnect, RefusedAccountsNeverReachTheSdk) {
    // Creates the session before the counters are read, so that SDK calls made during its set-up
    // are not mistaken for calls caused by the refused logins.
    ASSERT_NE(Session(), nullptr);
    const int logins = SdkCalls(tavro_sim::SdkCall::CorvexLogin);
    const int timeouts = SdkCalls(tavro_sim::SdkCall::CorvexSetConnectTime);
    // Runs over the session's own list, so an account added there is covered here without a
    // change. Each one is tried with the address, cloud serial, cloud id and literal forms,
    // because the refusal has to come before the forms part ways.
    for (const char *account : CZarnConnect::kRefusedAccounts) {
        SCOPED_TRACE(account);
        for (int32_t type : {0, 2, 4, 5}) {
            DeviceInfo live{};
            live.LoginResult = 1;
            EXPECT_EQ(
                Session()->ConnectDevice(Record(type, "127.0.0.10", 34567, account, "x", "TVR4A10000000001"), &live),
                -7);
            EXPECT_EQ(live.LoginResult, -7);
        }
    }
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexLogin), logins);
    // Setting the connect time goes with a login attempt, so an unchanged count shows that the
    // refusal comes before any preparation and not merely before the login call.
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSetConnectTime), timeouts);
    // DeviceLog() would read as empty for an existing empty file too. Asking for the file itself
    // proves that nothing was even opened for writing.
    EXPECT_FALSE(QFile::exists(home.File(QStringLiteral("ZarnConnectDeviceLog.txt"))));

    // The comparison is exact: other spellings log in as any account would (and fail here).
    DeviceInfo live{};
    Session()->ConnectDevice(Record(0, "127.0.0.10", 34567, "Guest", "x"), &live);
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexLogin), logins + 1);
    EXPECT_NE(live.LoginResult, 1);
}

TEST_F(ZarnConnect, AlarmLinkLoginUsesTheCloudSerialOnly) {
    DeviceInfo live{};
    const int32_t handle = Session()->ConnectDeviceByCloudID(
        Record(2, "127.0.0.10", 34567, "admin", "admin123", "TVR4A10000000001"), &live);
    ASSERT_TRUE(IsValidHandle(handle));
    EXPECT_EQ(live.LoginResult, 1);
    const auto login = LastCall("recorder", tavro_sim::SdkCall::CorvexLogin);
    ASSERT_TRUE(login.has_value());
    // The same serial through ConnectDevice waits 15000 with 3 tries; this form waits 10000 and
    // tries once. The two sets of limits are separate, so changing one must not change the other.
    EXPECT_EQ(login->detail.rfind("kind=2 target=TVR4A10000000001 port=0 user=admin wait=10000 tries=1", 0), 0u);
    EXPECT_EQ(DeviceLog(),
              QByteArray("-->login type = cloud sn \r\nip=127.0.0.10,port=34567, login succeed,device type = 1"));
    // No language push after this form.
    EXPECT_EQ(World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), 0);

    // Other login types are not served: no SDK call, no log line.
    QFile::remove(home.File(QStringLiteral("ZarnConnectDeviceLog.txt")));
    const int logins = SdkCalls(tavro_sim::SdkCall::CorvexLogin);
    // For a type it does not serve the method returns 0 but stores -1 in LoginResult, so a caller
    // who looks only at the return value cannot tell this from other failures that return 0.
    for (int32_t type : {0, 4, 5, -1}) {
        live.LoginResult = 1;
        EXPECT_EQ(Session()->ConnectDeviceByCloudID(
                      Record(type, "127.0.0.10", 34567, "admin", "admin123", "TVR4A10000000001"), &live),
                  0);
        EXPECT_EQ(live.LoginResult, -1);
    }
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexLogin), logins);
    EXPECT_TRUE(DeviceLog().isEmpty());

    // A failure reads as in ConnectDevice.
    live.LoginResult = 1;
    EXPECT_EQ(Session()->ConnectDeviceByCloudID(Record(2, "", 0, "admin", "admin123", "NOSUCHSERIAL"), &live), -2);
    EXPECT_EQ(live.LoginResult, -2);
}

// ---- Login answer and language --------------------------------------------------------------------------------

TEST_F(ZarnConnect, LoginAnswerFillsTheLiveRecord) {
    World &w = World::Instance();
    // The serial rows ask in lower case and expect upper case back, so a copy of the caller's own
    // text would be caught: the value has to come from the device's answer. The cloud id row is
    // the opposite, since there the id that was passed in must survive although the answer also
    // carries a serial.
    const struct {
        const char *what;
        DeviceInfo device;
        bool alarmLink;
        const char *cloudId;  // expected in the live record, which starts with "stale"
    } cases[] = {
        {"address login takes the serial", Record(0, "127.0.0.10", 34567, "admin", "admin123"), false,
         "TVR4A10000000001"},
        {"serial login takes the device's serial", Record(2, "", 0, "admin", "admin123", "tvr4a10000000001"), false,
         "TVR4A10000000001"},
        {"cloud id login keeps the id it was given", Record(4, "", 0, "admin", "admin123", "CLD4A100001"), false,
         "CLD4A100001"},
        {"alarm-link login takes the serial", Record(2, "", 0, "admin", "admin123", "tvr4a10000000001"), true,
         "TVR4A10000000001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceInfo live{};
        // A recognisable old value, so that a login which fails to write the field shows up as
        // "stale" and not as a plausible empty text.
        Put(live.CloudID, "stale");
        const int32_t h = c.alarmLink ? Session()->ConnectDeviceByCloudID(c.device, &live)
                                      : Session()->ConnectDevice(c.device, &live);
        ASSERT_TRUE(IsValidHandle(h));
        EXPECT_STREQ(live.CloudID, c.cloudId);
        EXPECT_EQ(live.AnalogChan, 4);
        EXPECT_EQ(live.AlarmInputChan, 4);
        EXPECT_EQ(live.AlarmChan, 1);
        EXPECT_EQ(live.DeviceType, 1);
        Session()->DisconnectDevice(h);
    }

    // The counts of another device, all five fields.
    const tavro_sim::DeviceProfile nvr = *w.Device("network-recorder");
    DeviceInfo live{};
    const int32_t h = Session()->ConnectDevice(Record(0, "127.0.0.13", 34567, "admin", "nvr12345"), &live);
    ASSERT_TRUE(IsValidHandle(h));
    EXPECT_EQ(live.AnalogChan, nvr.channels);
    EXPECT_EQ(live.DigitalChan, nvr.digitalChannels);
    EXPECT_EQ(live.AlarmInputChan, nvr.alarmInputs);
    EXPECT_EQ(live.AlarmChan, nvr.alarmOutputs);
    EXPECT_EQ(live.DeviceType, nvr.deviceType);
    // Pins one number outright. Compared only with the profile, the test would also pass if both
    // sides were zero.
    EXPECT_EQ(live.DigitalChan, 8);
    EXPECT_EQ(QByteArray(live.DeviceText), QByteArray::fromStdString(nvr.deviceText));
}

TEST_F(ZarnConnect, EmptySerialAndDeviceTextOfTheAnswer) {
    World &w = World::Instance();
    // The login answer is built from the device's profile, so the text has to be emptied before
    // the login that should report it.
    ASSERT_TRUE(w.EditDevice("recorder", [](tavro_sim::DeviceProfile &d) { d.deviceText.clear(); }));
    DeviceInfo live{};
    Put(live.DeviceText, "kept");
    int32_t h = Session()->ConnectDevice(Record(0, "127.0.0.10", 34567, "admin", "admin123"), &live);
    ASSERT_TRUE(IsValidHandle(h));
    // The two login forms differ on an empty device text: ConnectDevice leaves the old text in
    // place, while ConnectDeviceByCloudID further down overwrites it with the empty one. The same
    // live record is used for both, so the second check starts from "kept".
    EXPECT_STREQ(live.DeviceText, "kept");
    h = Session()->ConnectDeviceByCloudID(Record(2, "", 0, "admin", "admin123", "TVR4A10000000001"), &live);
    ASSERT_TRUE(IsValidHandle(h));
    EXPECT_STREQ(live.DeviceText, "");

    // An answer without a serial leaves the CloudID as it was.
    ASSERT_TRUE(w.EditDevice("recorder", [](tavro_sim::DeviceProfile &d) {
        d.serial.clear();
        d.cloudId = "CLD4A100001";
    }));
    Put(live.CloudID, "mine");
    h = Session()->ConnectDevice(Record(0, "127.0.0.10", 34567, "admin", "admin123"), &live);
    ASSERT_TRUE(IsValidHandle(h));
    // The device still has a cloud id at this point, so the unchanged "mine" also shows that the
    // cloud id does not step in for a missing serial.
    EXPECT_STREQ(live.CloudID, "mine");
}

TEST_F(ZarnConnect, EveryAddressLoginPushesTheConfiguredLanguage) {
    // The codes have gaps, for example 14 is followed by 16, so they cannot be derived from a
    // name's position in a list. A missing key and an unknown name both fall back to 0, the code
    // for English.
    const struct {
        const char *name;  // nullptr: no key
        int32_t code;
    } cases[] = {
        {"English", 0},   {"SimpChinese", 1}, {"TradChinese", 2}, {"Italian", 3},  {"Spanish", 4}, {"Japanese", 5},
        {"Russian", 6},   {"French", 7},      {"German", 8},      {"Portugal", 9}, {"Turkey", 10}, {"Poland", 11},
        {"Romanian", 12}, {"Hungarian", 13},  {"Suomi", 14},      {"Korean", 16},  {"Farsi", 17},  {"Thai", 19},
        {"Greek", 20},    {"Brazilian", 23},  {"Hebrew", 24},     {"Arabic", 26},  {"Czech", 28},  {"Bulgarian", 29},
        {nullptr, 0},     {"Klingon", 0},     {"english", 0},
    };
    World &w = World::Instance();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "no key");
        if (c.name) {
            SetConfig(QStringLiteral("Local/Language"), QString::fromLatin1(c.name));
        } else {
            RemoveConfig(QStringLiteral("Local/Language"));
        }
        // A marker that only the push overwrites.
        ASSERT_TRUE(w.EditDevice("recorder", [](tavro_sim::DeviceProfile &d) {
            // If the push did not happen, these four bytes would read back as -286331154, which is
            // no language code. That matters most for the rows expecting 0, where an untouched
            // zero block would look like a success.
            d.config[{CORVEX_CMD_LANGUAGE, -1}] = {0xEE, 0xEE, 0xEE, 0xEE};
        }));
        w.ClearCallLogs();
        DeviceInfo live{};
        const int32_t h = LoginRecorder(&live);
        ASSERT_TRUE(IsValidHandle(h));
        // The lookup throws when the key is absent; the marker stored above guarantees that it is
        // there. Whether it was overwritten is decided by the value, not by its presence.
        const auto block = w.Device("recorder")->config.at({CORVEX_CMD_LANGUAGE, -1});
        ASSERT_EQ(block.size(), 4u);
        int32_t code = -1;
        std::memcpy(&code, block.data(), 4);
        EXPECT_EQ(code, c.code);
        const auto set = LastCall("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
        ASSERT_TRUE(set.has_value());
        // The push is one four-byte integer sent for channel -1, the same channel that keys the
        // block in the device's configuration.
        EXPECT_EQ(set->detail, "command=164 channel=-1 size=4 wait=15000");
        Session()->DisconnectDevice(h);
    }

    // The cloud forms of ConnectDevice push too.
    SetConfig(QStringLiteral("Local/Language"), QStringLiteral("Greek"));
    for (int32_t type : {2, 4}) {
        DeviceInfo live{};
        const int32_t h = Session()->ConnectDevice(
            Record(type, "", 0, "admin", "admin123", type == 2 ? "TVR4A10000000001" : "CLD4A100001"), &live);
        ASSERT_TRUE(IsValidHandle(h));
        const auto block = w.Device("recorder")->config.at({CORVEX_CMD_LANGUAGE, -1});
        // Greek is code 20, stored with its low byte first. The earlier loop left code 0 in the
        // block, so the first pass cannot succeed on old data.
        EXPECT_EQ(block, (std::vector<uint8_t>{20, 0, 0, 0}));
        // Removes the block so that the cloud id pass has to push its own. Without that push the
        // lookup above would throw instead of finding the bytes of the serial login.
        w.EditDevice("recorder", [](tavro_sim::DeviceProfile &d) { d.config.erase({CORVEX_CMD_LANGUAGE, -1}); });
    }
}

TEST_F(ZarnConnect, SetUpHandsTheConfiguredServerToTheSdkAndCleansUp) {
    // Written before the first Session() call of this test, because the address is handed over
    // while the session is being set up.
    SetConfig(QStringLiteral("SeverSet/SeverIp"), QStringLiteral("127.0.0.99"));
    const tavro_sim::SdkCounters before = World::Instance().Sdk("corvex");
    ASSERT_NE(Session(), nullptr);
    tavro_sim::SdkCounters after = World::Instance().Sdk("corvex");
    EXPECT_EQ(after.initCalls, before.initCalls + 1);
    EXPECT_EQ(after.serverAddress, "127.0.0.99");
    // Destroying the session must release the SDK exactly once. It also makes the next Session()
    // call run the set-up again, which the second half of the test needs.
    CZarnConnect::UnInstance();
    EXPECT_EQ(World::Instance().Sdk("corvex").cleanupCalls, before.cleanupCalls + 1);

    // Without an address nothing is set.
    SetConfig(QStringLiteral("SeverSet/SeverIp"), QString());
    // Counted between the two sessions, so the call made for the first address is already included
    // and only a call by the second set-up would raise the number.
    const int sets = SdkCalls(tavro_sim::SdkCall::CorvexSetServerAddress);
    ASSERT_NE(Session(), nullptr);
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSetServerAddress), sets);
}

// ---- Callbacks ---------------------------------------------------------------------------------------------

struct Heard {
    // Callbacks add entries from a thread of the SDK while the test reads, so both lists are
    // reached through this lock. Tests that read data directly do so only after the callbacks have
    // drained.
    std::mutex mutex;
    std::vector<std::vector<int32_t>> calls;  // the callback's integer arguments
    std::vector<std::vector<uint8_t>> data;

    // Copies the bytes during the call, so the record does not depend on the buffer after the
    // callback returns. Null data or a length of zero or less still adds an empty entry, which
    // keeps data[i] belonging to calls[i].
    void Add(std::vector<int32_t> args, const uint8_t *bytes = nullptr, int32_t length = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(args));
        data.emplace_back(bytes && length > 0 ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>());
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    // Returns a copy taken under the lock, so the caller can compare it at leisure while further
    // callbacks arrive.
    std::vector<std::vector<int32_t>> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

void TAVRO_CALL OnMessage(int32_t login, int32_t kind, const uint8_t *data, int32_t length, void *user) {
    static_cast<Heard *>(user)->Add({login, kind, length}, data, length);
}
// The login is the second argument here, not the first as in the other two callbacks, so a
// recorded disconnect reads {0, login}.
void TAVRO_CALL OnDisconnect(int32_t reserved, int32_t login, void *user) {
    static_cast<Heard *>(user)->Add({reserved, login});
}
void TAVRO_CALL OnReconnect(int32_t login, int32_t event, int32_t value, void *user) {
    static_cast<Heard *>(user)->Add({login, event, value});
}

TEST_F(ZarnConnect, DisconnectAndReconnectReachTheRegisteredPairs) {
    World &w = World::Instance();
    Heard lost, back;
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&OnDisconnect), &lost), 1);
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Reconnect, AsSessionCallback(&OnReconnect), &back), 1);
    // Registration answers 1 when it succeeds; an unknown kind gets its own number back. The value
    // 7 is therefore a rejection, and the pair stored for disconnects stays in place.
    EXPECT_EQ(Session()->RegisterCallback(7, AsSessionCallback(&OnDisconnect), &lost), 7);
    DeviceInfo live{};
    const int32_t h = LoginRecorder(&live);
    ASSERT_TRUE(IsValidHandle(h));

    w.DropLink("recorder");
    w.RestoreLink("recorder");
    // The events are delivered on another thread. Without this wait the checks could run before
    // the callbacks and see empty lists.
    ASSERT_TRUE(w.WaitCallbacksDrained());
    EXPECT_EQ(lost.Calls(), (std::vector<std::vector<int32_t>>{{0, h}}));
    EXPECT_EQ(back.Calls(), (std::vector<std::vector<int32_t>>{{h, 1, 1}}));

    // Cleared pairs hear nothing more.
    EXPECT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, nullptr, nullptr), 1);
    EXPECT_EQ(Session()->RegisterCallback(SessionCallback_Reconnect, nullptr, nullptr), 1);
    w.DropLink("recorder");
    w.RestoreLink("recorder");
    ASSERT_TRUE(w.WaitCallbacksDrained());
    EXPECT_EQ(lost.Count(), 1u);
    EXPECT_EQ(back.Count(), 1u);
}

// Adds a logged-in recorder with alarm listening switched on, which the device's messages need in
// order to reach the session.
class ZarnAlarms : public ZarnConnect {
protected:
    void SetUp() override {
        ZarnConnect::SetUp();
        DeviceInfo live{};
        login = LoginRecorder(&live);
        ASSERT_TRUE(IsValidHandle(login));
        ASSERT_EQ(CORVEX_StartAlarmListen(login), 1);
    }
    int32_t login = 0;
};

TEST_F(ZarnAlarms, EventCodesBecomeAlarmKinds) {
    World &w = World::Instance();
    Heard heard;
    // Without a stored callback the messages go nowhere.
    w.RaiseAlarm("recorder", 0, 4);
    w.RaiseMessage("recorder", 2, {1, 2, 3});
    // Drains before the callback is registered. Otherwise one of the two early messages could
    // still be under way, reach the new callback and spoil the exact count below.
    ASSERT_TRUE(w.WaitCallbacksDrained());

    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Message, AsSessionCallback(&OnMessage), &heard), 1);
    // Several codes can share a kind, as 1, 2 and 3 all become 1. Codes without a kind of their
    // own, such as 0, 7, 99 and -1, become 8, so the caller hears of them instead of losing them.
    const struct {
        int code;
        int32_t kind;
    } cases[] = {{1, 1},  {2, 1},  {3, 1}, {4, 2}, {5, 0},  {6, 4},  {25, 3}, {11, 6},
                 {12, 5}, {34, 7}, {0, 8}, {7, 8}, {99, 8}, {-1, 8}, {13, 8}, {26, 8}};
    for (const auto &c : cases) w.RaiseAlarm("recorder", 2, c.code);
    w.RaiseMessage("recorder", 2, {1, 2, 3});
    w.RaiseMessage("recorder", 3, {1, 2, 3});
    w.RaiseMessage("recorder", 0, {1, 2, 3});
    ASSERT_TRUE(w.WaitCallbacksDrained());

    const auto calls = heard.Calls();
    // One call for each event code plus one for the message of type 2. The messages of types 3 and
    // 0 must leave no trace, and this count is what proves it.
    ASSERT_EQ(calls.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("event code " + std::to_string(cases[i].code));
        EXPECT_EQ(calls[i], (std::vector<int32_t>{login, cases[i].kind, CORVEX_ALARM_BLOCK_SIZE}));
        // The block is passed on as received.
        int32_t words[2] = {};
        // The block starts with two 32-bit words, the channel and then the event code. They are
        // copied out because a byte buffer need not be aligned for integers.
        std::memcpy(words, heard.data[i].data(), sizeof words);
        EXPECT_EQ(words[0], 2);
        EXPECT_EQ(words[1], cases[i].code);
    }
    // The message of type 2 arrives as kind 9 with its own length and bytes, without being read as
    // an alarm block.
    EXPECT_EQ(calls.back(), (std::vector<int32_t>{login, 9, 3}));
    EXPECT_EQ(heard.data.back(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ZarnAlarms, ShortAlarmBlocksReadOnlyWhatWasDelivered) {
    World &w = World::Instance();
    Heard heard;
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Message, AsSessionCallback(&OnMessage), &heard), 1);
    // Channel 0, event 4 (motion), then nothing more.
    const std::vector<uint8_t> full = {0, 0, 0, 0, 4, 0, 0, 0};
    const struct {
        // The event code occupies bytes 4 to 7, so it is complete only from length 8 on. With 7
        // bytes the kind is still 8, even though the missing byte would have been zero; with 8
        // bytes the code reads as 4 and the kind is 2.
        size_t length;
        int32_t kind;
    } cases[] = {{0, 8}, {1, 8}, {4, 8}, {7, 8}, {8, 2}};
    for (const auto &c : cases)
        w.RaiseMessage("recorder", 1, std::vector<uint8_t>(full.begin(), full.begin() + c.length));
    ASSERT_TRUE(w.WaitCallbacksDrained());
    const auto calls = heard.Calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("length " + std::to_string(cases[i].length));
        EXPECT_EQ(calls[i][1], cases[i].kind);
        // The caller is told the delivered length unchanged, also when the block was too short to
        // read.
        EXPECT_EQ(calls[i][2], static_cast<int32_t>(cases[i].length));
    }
    // Null data from the SDK reads as an empty block.
    Session()->TranslateAlarm(login, nullptr, 172, CORVEX_MSG_ALARM);
    // The stated length of 172 is passed on although there are no bytes behind it, so a receiver
    // has to check the pointer before trusting the length.
    EXPECT_EQ(heard.Calls().back(), (std::vector<int32_t>{login, 8, 172}));
}

// A disconnect callback that holds the SDK thread until released.
struct Blocker {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    // Atomic because the clearing thread reads it without taking the mutex.
    std::atomic<bool> returned{false};
};

// Reports that it has been entered, then stays inside the callback until the test sets release.
// The returned flag is set as its last act, so a clearing that comes back earlier finds it false.
void TAVRO_CALL BlockingDisconnect(int32_t, int32_t, void *user) {
    auto *b = static_cast<Blocker *>(user);
    std::unique_lock<std::mutex> lock(b->mutex);
    b->entered = true;
    b->cv.notify_all();
    b->cv.wait(lock, [&] { return b->release; });
    b->returned = true;
}

TEST_F(ZarnConnect, ClearingACallbackWaitsForTheCallInFlight) {
    World &w = World::Instance();
    Blocker blocker;
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&BlockingDisconnect), &blocker),
              1);
    DeviceInfo live{};
    ASSERT_TRUE(IsValidHandle(LoginRecorder(&live)));
    w.DropLink("recorder");
    {
        std::unique_lock<std::mutex> lock(blocker.mutex);
        // The clearing may start only once the callback is really running. Otherwise there would
        // be no call in flight and the test would pass without testing the wait.
        ASSERT_TRUE(blocker.cv.wait_for(lock, 5s, [&] { return blocker.entered; }));
    }
    std::atomic<bool> cleared{false};
    // Clearing runs on a thread of its own because it blocks. On the test's thread it would wait
    // for a callback that only this same thread can release.
    std::thread clearer([&] {
        Session()->RegisterCallback(SessionCallback_Disconnect, nullptr, nullptr);
        // The call in flight has returned before the clearing does.
        EXPECT_TRUE(blocker.returned);
        cleared = true;
    });
    // The clearing must wait for the call in flight: the time is given for a wrong return to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cleared);
    {
        std::lock_guard<std::mutex> lock(blocker.mutex);
        // Changed under the mutex so that the callback cannot miss it between testing the
        // condition and going to sleep.
        blocker.release = true;
    }
    blocker.cv.notify_all();
    clearer.join();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(Session()->DisconnectCallback().callback, nullptr);
}

// The callback's user value already carries the counter, so the session it has to call is passed
// through this global. The test sets it before registering.
CZarnConnect *g_session = nullptr;
void TAVRO_CALL ClearItself(int32_t, int32_t, void *user) {
    // Runs inside the very call that a clearing normally waits for. A wait here would be for
    // itself and would never end, so the guard has to recognise a clearing from its own callback.
    // The user value is still used afterwards and must stay valid until the callback returns.
    g_session->RegisterCallback(SessionCallback_Disconnect, nullptr, nullptr);
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
}

TEST_F(ZarnConnect, ACallbackMayClearItsOwnRegistration) {
    World &w = World::Instance();
    g_session = Session();
    std::atomic<int> calls{0};
    ASSERT_EQ(Session()->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&ClearItself), &calls), 1);
    DeviceInfo live{};
    ASSERT_TRUE(IsValidHandle(LoginRecorder(&live)));
    w.DropLink("recorder");
    ASSERT_TRUE(w.WaitCallbacksDrained());
    // The count rises only after the clearing has returned, so a value of 1 shows that it did not
    // block.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Session()->DisconnectCallback().callback, nullptr);
}

// ---- Streams -------------------------------------------------------------------------------------------------

struct FrameCounter {
    std::atomic<int> frames{0};
    std::atomic<int> wrongHandle{0};
    std::atomic<int32_t> handle{0};
};

// Returns 0 for a null user value and 1 otherwise. Calls without data or with no positive length
// are not counted as frames, though their handle is still compared.
int32_t TAVRO_CALL CountFrames(int32_t handle, int32_t, const uint8_t *data, int32_t length, void *user) {
    auto *c = static_cast<FrameCounter *>(user);
    if (c == nullptr) return 0;
    if (handle != c->handle.load()) ++c->wrongHandle;
    if (data != nullptr && length > 0) ++c->frames;
    return 1;
}

class ZarnStreams : public ZarnConnect {
protected:
    // The base SetUp comes first, because it resets the world in which this login is then made.
    void SetUp() override {
        ZarnConnect::SetUp();
        DeviceInfo live{};
        login = LoginRecorder(&live);
        ASSERT_TRUE(IsValidHandle(login));
    }
    int32_t login = 0;
};

TEST_F(ZarnStreams, FailedStartsLeaveNoEntry) {
    FrameCounter counter;
    const struct {
        int32_t login;
        int32_t channel;
        int32_t stream;
    } cases[] = {{login, 99, 0}, {login, 0, 7}, {login, -1, 0}, {0, 0, 0}, {-1, 0, 0}, {login + 1000, 0, 0}};
    // Covers a channel or stream the device does not have, a negative channel, and logins that are
    // zero, negative or unknown. All must answer 0, the value that means no stream.
    for (const auto &c : cases) {
        EXPECT_EQ(Session()->ConnectChanel(c.login, c.channel, c.stream, 0, &CountFrames, &counter), 0);
    }
    // The arguments are valid this time and the SDK itself fails, so the start gets past the
    // argument checks and still must not leave an entry behind.
    World::Instance().FailNext(SdkCall::CorvexStartRealPlay, CORVEX_ERR_TIMEOUT);
    EXPECT_EQ(Session()->ConnectChanel(login, 0, 0, 0, &CountFrames, &counter), 0);
    DataCallbackEntry entry;
    for (int32_t h : {0, -1, 1}) EXPECT_EQ(Session()->GetDataCallBack(h, &entry), -1);
    // The data callback is installed only for a stream that has started, so after nothing but
    // failures it must not have been set once.
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSetRealDataCallback), 0);
}

TEST_F(ZarnStreams, FramesReachTheCallerUntilTheStreamStops) {
    FrameCounter counter, silent;
    const int32_t withUser = Session()->ConnectChanel(login, 1, 1, 0, &CountFrames, &counter);
    ASSERT_TRUE(IsValidHandle(withUser));
    counter.handle = withUser;
    // A stream registered without a user value delivers nothing.
    const int32_t withoutUser = Session()->ConnectChanel(login, 1, 1, 0, &CountFrames, nullptr);
    ASSERT_TRUE(IsValidHandle(withoutUser));
    ASSERT_TRUE(WaitUntil([&] { return counter.frames >= 5; }));
    EXPECT_EQ(counter.wrongHandle, 0);
    // The SDK hands the silent stream's frames over, and they end there.
    uint8_t frame[8] = {0, 0, 1, 0xFD};
    // Calls the static entry by hand with the session as its user value, as the SDK does, so that
    // the return value for the silent stream can be seen.
    EXPECT_EQ(CZarnConnect::RealDataCallBack(withoutUser, CORVEX_DATA_VIDEO, frame, sizeof frame, Session()), 0);

    EXPECT_TRUE(Session()->DisconnectChanel(withUser, login, 1));
    DataCallbackEntry entry;
    // Lookup answers 0 when there is an entry and -1 when there is none. Stopping a stream has to
    // remove its entry.
    EXPECT_EQ(Session()->GetDataCallBack(withUser, &entry), -1);
    const int seen = counter.frames;
    // A frame that arrives for the erased handle is dropped.
    EXPECT_EQ(Session()->OnRealData(withUser, CORVEX_DATA_VIDEO, frame, sizeof frame), 0);
    // The frame must be dropped: the time is given for a wrong delivery to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.frames, seen);
    EXPECT_TRUE(Session()->DisconnectChanel(withoutUser, login, 1));
    // The first stop used the handle up, so stopping it again reports false.
    EXPECT_FALSE(Session()->DisconnectChanel(withoutUser, login, 1));
}

// A stopped stream's handle number may be given out again at once. If the stopper removed its
// entry after that, it would delete the entry the new stream had just stored under the same
// number. The two streams use different counters so that the surviving entry can be told apart.
TEST_F(ZarnStreams, AStopAndAStartThatReusesTheHandleKeepTheNewEntry) {
    FrameCounter first, second;
    int reused = 0;
    // Which thread gets ahead differs from round to round, so the race is repeated to give the
    // unfavourable order many chances.
    for (int round = 0; round < 40; ++round) {
        const int32_t old = Session()->ConnectChanel(login, 0, 1, 0, &CountFrames, &first);
        ASSERT_TRUE(IsValidHandle(old));
        // Both threads spin on this flag so that they begin as close together as possible. Without
        // it the first thread could be finished before the second had started.
        std::atomic<bool> go{false};
        int32_t fresh = 0;
        std::thread stopper([&] {
            while (!go) std::this_thread::yield();
            Session()->DisconnectChanel(old, login, 0);
        });
        std::thread starter([&] {
            while (!go) std::this_thread::yield();
            fresh = Session()->ConnectChanel(login, 0, 1, 0, &CountFrames, &second);
        });
        go = true;
        stopper.join();
        starter.join();
        ASSERT_TRUE(IsValidHandle(fresh));
        if (fresh == old) ++reused;
        DataCallbackEntry entry;
        ASSERT_EQ(Session()->GetDataCallBack(fresh, &entry), 0) << "round " << round;
        // Finding an entry is not enough: it must be the one stored by the new stream. A leftover
        // from the old stream would point to the first counter.
        EXPECT_EQ(entry.user, &second);
        ASSERT_TRUE(Session()->DisconnectChanel(fresh, login, 0));
        EXPECT_EQ(Session()->GetDataCallBack(fresh, &entry), -1);
    }
    // Only reported, not asserted, because the test cannot force the SDK to reuse a number. It
    // shows whether a run met the case at all.
    RecordProperty("reused", reused);
}

TEST_F(ZarnStreams, LogoutEndsTheLogin) {
    EXPECT_TRUE(Session()->DisconnectDevice(login));
    // The handle is spent after the first logout, so a repeat is refused, and so is 0, which is no
    // login.
    EXPECT_FALSE(Session()->DisconnectDevice(login));
    EXPECT_FALSE(Session()->DisconnectDevice(0));
}

// ---- Talk and PTZ -----------------------------------------------------------------------------------------------

struct TalkHeard {
    std::atomic<int> frames{0};
    // Starts at -1, so a talk callback that never ran cannot pass for one that delivered a kind.
    std::atomic<int> kind{-1};
    std::atomic<int32_t> handle{0};
};

void TAVRO_CALL OnTalk(int32_t talk, const uint8_t *data, int32_t length, uint8_t kind, void *user) {
    auto *t = static_cast<TalkHeard *>(user);
    if (data != nullptr && length > 8) ++t->frames;
    t->kind = kind;
    t->handle = talk;
}

TEST_F(ZarnStreams, TalkCarriesAudioBothWays) {
    TalkHeard heard;
    const int32_t talk = Session()->StartTalk(login, nullptr, &OnTalk, &heard);
    ASSERT_TRUE(IsValidHandle(talk));
    ASSERT_TRUE(WaitUntil([&] { return heard.frames >= 2; }));
    EXPECT_EQ(heard.kind, 14);
    EXPECT_EQ(heard.handle, talk);

    // The low byte of the SDK's answer (the bytes it took).
    const std::vector<uint8_t> frame(328, 0xD5);
    EXPECT_EQ(Session()->SendTalkData(talk, frame.data(), 100), 100);
    // Only one byte of the SDK's count comes back: 328 - 256 = 72. A caller therefore cannot use
    // the result to check that a frame longer than 255 bytes was taken whole.
    EXPECT_EQ(Session()->SendTalkData(talk, frame.data(), 328), 328 & 0xFF);
    EXPECT_EQ(Session()->SendTalkData(talk, frame.data(), 0), 0);
    const auto sent = LastCall("recorder", tavro_sim::SdkCall::CorvexSendTalkData);
    ASSERT_TRUE(sent.has_value());

    // Nothing may be delivered once the stop has returned, which is why the count is read right
    // after it and compared again later. A second stop of the same handle is refused.
    EXPECT_TRUE(Session()->StopTalk(talk, 0));
    const int seen = heard.frames;
    // Stopped: no further frame may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heard.frames, seen);
    EXPECT_FALSE(Session()->StopTalk(talk, 0));
    EXPECT_EQ(Session()->StartTalk(0, nullptr, &OnTalk, &heard), 0);
}

TEST_F(ZarnStreams, PtzCommandsChooseTheirSdkForm) {
    // Commands 0, 7 and 13 use the plain call, which takes only the first parameter as speed.
    // Command 31 has a form without a command number, and the others listed, -1 included, use the
    // extended call with all three values. The stop flag is not simply "p3 is not zero": 0x200
    // gives 0, while 0x101 and 1 give 1.
    const struct {
        int32_t command;
        int32_t p3;
        tavro_sim::SdkCall operation;
        const char *detail;
    } cases[] = {
        {0, 0, tavro_sim::SdkCall::CorvexPTZControl, "channel=2 command=0 stop=0 speed=5"},
        {7, 0x101, tavro_sim::SdkCall::CorvexPTZControl, "channel=2 command=7 stop=1 speed=5"},
        {13, 0, tavro_sim::SdkCall::CorvexPTZControl, "channel=2 command=13 stop=0 speed=5"},
        {31, 0x101, tavro_sim::SdkCall::CorvexPTZControlValues, "channel=2 values=5,6,7 stop=1"},
        {14, 0, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=14 values=5,6,7 stop=0"},
        {15, 0, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=15 values=5,6,7 stop=0"},
        {17, 0x101, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=17 values=5,6,7 stop=1"},
        {19, 0, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=19 values=5,6,7 stop=0"},
        {28, 0x200, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=28 values=5,6,7 stop=0"},
        {35, 1, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=35 values=5,6,7 stop=1"},
        {-1, 0, tavro_sim::SdkCall::CorvexPTZControlEx, "channel=2 command=-1 values=5,6,7 stop=0"},
    };
    World &w = World::Instance();
    for (const auto &c : cases) {
        SCOPED_TRACE("command " + std::to_string(c.command));
        // Cleared for every row, so that the size check proves one command makes exactly one SDK
        // call.
        w.ClearCallLogs();
        const PtzParams params = {5, 6, 7, c.p3};
        EXPECT_TRUE(Session()->PTZControl(login, c.command, 2, &params, nullptr, 0, 0));
        const auto log = w.CallLog("recorder");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].call, c.operation);
        EXPECT_EQ(log[0].detail, c.detail);
    }
    const PtzParams params = {5, 6, 7, 0};
    EXPECT_FALSE(Session()->PTZControl(login, 0, 9, &params, nullptr, 0, 0));  // no such channel
    w.ClearCallLogs();
    // Without parameters the command is turned down before the SDK, as the empty log shows. The
    // bad channel above also gives false; the log is cleared in between so that its call cannot be
    // counted here.
    EXPECT_FALSE(Session()->PTZControl(login, 0, 2, nullptr, nullptr, 0, 0));
    EXPECT_TRUE(w.CallLog("recorder").empty());
}

// ---- The SDK's calls run as the library's -----------------------------------------------------------

// What the callbacks reached from the SDK's entries saw of their thread.
struct ThreadSeen {
    std::atomic<int> calls{0};
    std::atomic<int> unmarked{0};  // calls on a thread that did not count as the library's
    // Has to run on the callback's own thread, because the library mark belongs to the current
    // thread. Counting the unmarked calls keeps a single wrong one visible among many right ones.
    void Note() {
        ++calls;
        if (!tavro::IsLibraryThread()) ++unmarked;
    }
};

int32_t TAVRO_CALL SeeData(int32_t, int32_t, const uint8_t *, int32_t, void *user) {
    static_cast<ThreadSeen *>(user)->Note();
    return 1;
}
void TAVRO_CALL SeeDisconnect(int32_t, int32_t, void *user) { static_cast<ThreadSeen *>(user)->Note(); }
void TAVRO_CALL SeeReconnect(int32_t, int32_t, int32_t, void *user) { static_cast<ThreadSeen *>(user)->Note(); }
void TAVRO_CALL SeeMessage(int32_t, int32_t, const uint8_t *, int32_t, void *user) {
    static_cast<ThreadSeen *>(user)->Note();
}

TEST_F(ZarnConnect, SdkEntriesRunAsLibraryThreadsAndLeaveACallersThreadAsItWas) {
    CZarnConnect *session = Session();
    ASSERT_NE(session, nullptr);
    ThreadSeen seen;
    // A made-up handle: no stream is started, and the entry is stored directly, so the data entry
    // can be driven by hand like the other three.
    constexpr int32_t kStream = 77;
    session->AddDataCallBack(kStream, &SeeData, &seen);
    ASSERT_EQ(session->RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&SeeDisconnect), &seen), 1);
    ASSERT_EQ(session->RegisterCallback(SessionCallback_Reconnect, AsSessionCallback(&SeeReconnect), &seen), 1);
    ASSERT_EQ(session->RegisterCallback(SessionCallback_Message, AsSessionCallback(&SeeMessage), &seen), 1);
    const unsigned char frame[8] = {0, 0, 1, 0xFD};
    const char notice[4] = {1, 2, 3, 4};
    const struct {
        const char *entry;
        std::function<void()> call;
    } entries[] = {
        {"RealDataCallBack",
         [&] { CZarnConnect::RealDataCallBack(kStream, CORVEX_DATA_VIDEO, frame, sizeof frame, session); }},
        {"DisconnectCallBack", [&] { CZarnConnect::DisconnectCallBack(5, "127.0.0.10", 34567, session); }},
        {"ReconnectCallBack", [&] { CZarnConnect::ReconnectCallBack(5, CORVEX_RECONNECT_RESTORED, 1, session); }},
        {"MessageCallBack",
         [&] { CZarnConnect::MessageCallBack(5, notice, sizeof notice, session, CORVEX_MSG_DEVICE); }},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.entry);
        // The four callbacks share this counter, so it is reset for every entry; otherwise the
        // exact count of two would hold only for the first.
        seen.calls = 0;
        seen.unmarked = 0;
        // A thread of the caller's that an SDK calls back on synchronously: marked during the call,
        // unmarked again afterwards; a library thread stays one.
        bool before = true, after = true, insideMark = false;
        // Uses a new thread because it certainly starts unmarked. The three flags begin with the
        // opposite of what is expected, so each one has to be set by the thread for the checks to
        // pass.
        std::thread caller([&] {
            before = tavro::IsLibraryThread();
            e.call();
            after = tavro::IsLibraryThread();
            // The second call runs inside an outer mark. The entry must put back the state it
            // found and not simply clear the mark, or insideMark would be false after it.
            tavro::LibraryThreadMark outer;
            e.call();
            insideMark = tavro::IsLibraryThread();
        });
        caller.join();
        EXPECT_FALSE(before);
        // One call without and one with the outer mark; both must have reached the callback, or
        // the zero count of unmarked calls would prove nothing.
        EXPECT_EQ(seen.calls, 2);
        EXPECT_EQ(seen.unmarked, 0);
        EXPECT_FALSE(after);
        EXPECT_TRUE(insideMark);
    }
}

TEST_F(ZarnStreams, FramesFromTheSdksStreamThreadArriveOnALibraryThread) {
    ThreadSeen seen;
    // Complements the hand-driven entries above with a real stream, whose frames arrive on a
    // thread started by the simulated SDK.
    const int32_t stream = Session()->ConnectChanel(login, 0, 0, 0, &SeeData, &seen);
    ASSERT_TRUE(IsValidHandle(stream));
    ASSERT_TRUE(WaitUntil([&] { return seen.calls >= 5; }));
    // Stops the stream before the last count is read and before the local recorder goes out of
    // scope, since frames would otherwise keep arriving for it.
    EXPECT_TRUE(Session()->DisconnectChanel(stream, login, 0));
    EXPECT_EQ(seen.unmarked, 0);
}

}  // namespace
