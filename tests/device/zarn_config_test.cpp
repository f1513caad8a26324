// The maker's device session against the simulated world: configuration reads and writes with their
// waits and results, the clock push, the device log, reboot and log clearing, the two LAN searches
// and their conversion into LanDeviceInfo records, and the network change without login.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/records.h"
#include "device/zarn_connect.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/temp_home.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;

using tavro_test::Put;

// Login data for a device addressed directly, on port 34567. The record starts zeroed, so the
// fields not set here are empty.
DeviceInfo Record(const std::string &address, const std::string &user, const std::string &password) {
    DeviceInfo d{};
    d.LoginType = LoginType_Address;
    Put(d.Address, address);
    d.Port = 34567;
    Put(d.UserName, user);
    Put(d.Password, password);
    return d;
}

using tavro_test::LastCall;

int SdkCalls(tavro_sim::SdkCall call) { return tavro_test::SdkCalls(call); }

// Reads a word by byte offset, so tests can check the layout independently of field names. The
// copy avoids alignment and aliasing trouble on raw byte blocks.
int32_t WordAt(const void *record, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof v);
    return v;
}

// Stops at the field's size when there is no terminator, so a completely filled field is not read
// beyond its end.
std::string TextAt(const void *record, size_t offset, size_t size) {
    const char *p = static_cast<const char *>(record) + offset;
    return std::string(p, strnlen(p, size));
}

// The device id of a MAC text as `openssl md5` makes it: digest bytes 4 to 11 of the hexadecimal
// number (colons removed) plus 5, printed with at least 12 lower-case digits.
std::string OpensslMacId(const std::string &mac) {
    std::string digits;
    for (char c : mac) {
        if (c != ':') digits += c;
    }
    // The addition can carry into higher digits, and the width is a minimum, not a limit:
    // 0000fffffffb becomes 000100000000, while fffffffffffd becomes the 13 digits 1000000000002.
    char text[32];
    std::snprintf(text, sizeof text, "%012llx", std::strtoull(digits.c_str(), nullptr, 16) + 5);
    // The shell's printf adds no newline, which would change the digest. With -r the digest is
    // printed first on the line, so fixed character positions can be used.
    const std::string command = std::string("printf %s '") + text + "' | openssl md5 -r";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    // Two characters make one digest byte, so characters 8 to 23 are bytes 4 to 11. An empty
    // result means the tool could not be run or gave too short a line.
    return read && std::strlen(line) >= 24 ? std::string(line + 8, 16) : std::string();
}

// A world with the recorder of the default world and the given LAN-only answers.
std::string LanWorld(const Json::Value &answers, int threads = 1, int extraBytes = 0) {
    // The recorder is kept out of LAN searches, so a search finds exactly the given answers and
    // counts can be compared. The extra bytes lengthen the buffered reply beyond whole answers,
    // and the threads are those that deliver callback answers.
    Json::Value root(Json::objectValue);
    root["waitScale"] = 50;
    Json::Value device(Json::objectValue);
    device["id"] = "recorder";
    device["address"] = "127.0.0.10";
    device["password"] = "admin123";
    device["lan"]["visible"] = false;
    root["devices"].append(device);
    root["lan"] = answers;
    root["lanSearch"]["threads"] = threads;
    root["lanSearch"]["extraBytes"] = extraBytes;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

Json::Value Answer(int n, const std::string &firmware = "V2.0") {
    Json::Value a(Json::objectValue);
    char text[64];
    std::snprintf(text, sizeof text, "Camera %d", n);
    a["name"] = text;
    std::snprintf(text, sizeof text, "127.1.%d.%d", n / 250, n % 250 + 1);
    // Splitting at 250 keeps the last number between 1 and 250, so larger n still give valid and
    // distinct addresses: 519 becomes 127.1.2.20.
    a["address"] = text;
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    a["mac"] = text;
    std::snprintf(text, sizeof text, "SN%05d", n);
    a["serial"] = text;
    a["firmware"] = firmware;
    return a;
}

// An array of LAN records filled with a pattern, to see which bytes a search writes.
std::vector<LanDeviceInfo> Marked(size_t n) {
    // Tests usually ask for more records than the search may fill, so an untouched pattern behind
    // the last entry shows that nothing was written there.
    std::vector<LanDeviceInfo> v(n);
    std::memset(v.data(), 0x5A, n * sizeof(LanDeviceInfo));
    return v;
}
// The fill pattern as WordAt reads it. Its four bytes are equal, so the byte order does not
// matter.
constexpr int32_t kMarkWord = 0x5A5A5A5A;

// Starts each test with a fresh simulated world. Session and clock are process-wide, so TearDown
// has to undo them, or state would leak into the next test.
class ZarnConfig : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        World::Instance().Reset();
        World::Instance().SetWaitScale(50);
    }
    void TearDown() override {
        // Ends the session, and with it any logins the test left open, while the test's home
        // directory still exists.
        CZarnConnect::UnInstance();
        tavro::Clock::UnpinNowForTests();
    }

    // The instance is asked for on each use, so a test needs no pointer that could outlive
    // UnInstance.
    CZarnConnect *Session() {
        CZarnConnect *s = CZarnConnect::Instance();
        EXPECT_NE(s, nullptr);
        return s;
    }
    // Logs in to the recorder of the default world. A positive result is the login handle; the
    // device data returned in live is not needed here.
    int32_t LoginRecorder() {
        DeviceInfo live{};
        return Session()->ConnectDevice(Record("127.0.0.10", "admin", "admin123"), &live);
    }

    // As a member it is built before SetUp and removed after TearDown, so the session has a
    // private home for its whole life.
    tavro_test::TempHome home;
};

// ---- Layouts ----------------------------------------------------------------------------------------

TEST(ZarnConfigRecords, LayoutsOfTheRecordsAndBlocks) {
    // These records are exchanged as raw memory, so a moved field would be misread without any
    // compile error. The offsets fit together: seven reply words from 212 end at 240, and the user
    // name at 424 starts right behind the embedded LanDeviceInfo.
    EXPECT_EQ(sizeof(LanDeviceInfo), 424u);
    EXPECT_EQ(sizeof(ModifyIPInfo), 588u);
    EXPECT_EQ(sizeof(CORVEX_NET_BLOCK), 400u);
    EXPECT_EQ(sizeof(CORVEX_LAN_ANSWER), 560u);
    EXPECT_EQ(offsetof(LanDeviceInfo, Port), 208u);
    EXPECT_EQ(offsetof(LanDeviceInfo, ReplyValues), 212u);
    EXPECT_EQ(offsetof(LanDeviceInfo, ReplyFlag), 240u);
    EXPECT_EQ(offsetof(LanDeviceInfo, VendorType), 244u);
    EXPECT_EQ(offsetof(LanDeviceInfo, SearchText1), 256u);
    EXPECT_EQ(offsetof(ModifyIPInfo, UserName), 424u);
    EXPECT_EQ(offsetof(ModifyIPInfo, LocalMAC), 552u);
    EXPECT_EQ(offsetof(ModifyIPInfo, Flag), 584u);

    const LanDeviceInfo fresh = MakeLanDeviceInfo();
    const auto *bytes = reinterpret_cast<const uint8_t *>(&fresh);
    for (size_t i = 0; i < sizeof fresh; ++i) {
        // The port is the one field with a non-zero default. Its four bytes are skipped here and
        // checked after the loop.
        if (i >= offsetof(LanDeviceInfo, Port) && i < offsetof(LanDeviceInfo, Port) + 4) continue;
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    EXPECT_EQ(fresh.Port, TAVRO_DEFAULT_DEVICE_PORT);
}

// ---- Configuration ---------------------------------------------------------------------------------

TEST_F(ZarnConfig, EachCommandUsesItsOperationAndWait) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    struct Case {
        int32_t command;
        tavro_sim::SdkCall operation;
        const char *detail;  // what the stand-in records of the call
    };
    // Config reads use three waits: 15000, 10000 and, for commands without a special rule such as
    // 77 and 300, 3000. The three commands from 0xFFFE to 0x10000 are no config reads at all but
    // go out as state queries with sub codes 1, 7 and 2.
    const Case reads[] = {
        {134, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=15000"},
        {192, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=15000"},
        {51, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=10000"},
        {129, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=10000"},
        {77, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=3000"},
        {300, tavro_sim::SdkCall::CorvexGetDevConfig, "wait=3000"},
        {0xFFFE, tavro_sim::SdkCall::CorvexQueryDevState, "subCode=1 wait=10000"},
        {0xFFFF, tavro_sim::SdkCall::CorvexQueryDevState, "subCode=7 wait=30000"},
        {0x10000, tavro_sim::SdkCall::CorvexQueryDevState, "subCode=2 wait=30000"},
    };
    for (const Case &c : reads) {
        uint8_t buffer[256] = {};
        // Starts at -1 so that the 0 expected after a state query is known to have been written.
        int32_t bytes = -1;
        EXPECT_EQ(Session()->GetDevConfig(login, 99, c.command, -1, buffer, sizeof buffer, &bytes, false), 1)
            << c.command;
        const auto call = LastCall("recorder", c.operation);
        ASSERT_TRUE(call) << c.command;
        EXPECT_NE(call->detail.find(c.detail), std::string::npos) << c.command << ": " << call->detail;
        const bool query = c.operation == tavro_sim::SdkCall::CorvexQueryDevState;
        // A config read reports the full 256 bytes. A state query on this world reports 0 and
        // still counts as success in mapped form.
        EXPECT_EQ(bytes, query ? 0 : 256) << c.command;
    }
    // Writes have their own waits: 224 uses 5000, the other three 15000. For 134 this equals the
    // wait of its read.
    const Case writes[] = {
        {52, tavro_sim::SdkCall::CorvexSetDevConfig, "wait=15000"},
        {134, tavro_sim::SdkCall::CorvexSetDevConfig, "wait=15000"},
        {161, tavro_sim::SdkCall::CorvexSetDevConfig, "wait=15000"},
        {224, tavro_sim::SdkCall::CorvexSetDevConfig, "wait=5000"},
    };
    for (const Case &c : writes) {
        const uint8_t block[64] = {1, 2, 3};
        EXPECT_EQ(Session()->SetDevConfig(login, 99, c.command, -1, block, sizeof block, false), 1) << c.command;
        const auto call = LastCall("recorder", c.operation);
        ASSERT_TRUE(call);
        EXPECT_NE(call->detail.find(c.detail), std::string::npos) << c.command << ": " << call->detail;
        uint8_t back[64] = {};
        // The simulated device keeps what was written under the command and channel, so reading it
        // back proves that the block arrived unchanged.
        EXPECT_EQ(Session()->GetDevConfig(login, 0, c.command, -1, back, sizeof back, nullptr, true), 1)
            << "a null bytes-returned pointer is accepted";
        EXPECT_EQ(std::memcmp(block, back, sizeof block), 0);
    }
}

TEST_F(ZarnConfig, RawAndMappedResults) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    World &world = World::Instance();
    // One device answer with both forms of the result. Raw returns the answer itself. Mapped
    // returns 1 for any positive answer, a code from the table for a known failure, and 0 for an
    // unknown one. When the answer is 0, the last error decides: -11300 gives -15, and none gives
    // -1.
    struct Case {
        const char *name;
        bool script;  // an answer scripted with AnswerNext, else a failure armed with FailNext
        int32_t answer;
        int32_t lastError;
        int32_t raw;
        int32_t mapped;
    };
    const Case cases[] = {
        {"success", false, 0, 0, 1, 1},
        {"positive answer", true, 5, 0, 5, 1},
        {"negative answer", false, -11301, 0, -11301, -7},
        {"unknown negative answer", false, -12345, 0, -12345, 0},
        {"0 with a last error", true, 0, -11300, 0, -15},
        {"0 without a last error", true, 0, 0, 0, -1},
    };
    for (SdkCall operation : {SdkCall::CorvexGetDevConfig, SdkCall::CorvexSetDevConfig}) {
        const bool get = operation == SdkCall::CorvexGetDevConfig;
        for (const Case &c : cases) {
            // The answer is armed again for each form, because the raw and the mapped result come
            // from two separate calls.
            for (bool raw : {true, false}) {
                if (c.script) world.AnswerNext(operation, c.answer, c.lastError, "recorder");
                // The success case arms nothing and relies on the world's normal behaviour.
                if (!c.script && c.answer < 0) world.FailNext(operation, c.answer, "recorder");
                uint8_t block[32] = {};
                int32_t bytes = 0;
                const int32_t result =
                    get ? Session()->GetDevConfig(login, 0, 300, -1, block, sizeof block, &bytes, raw)
                        : Session()->SetDevConfig(login, 0, 300, -1, block, sizeof block, raw);
                EXPECT_EQ(result, raw ? c.raw : c.mapped) << operation << " " << c.name << (raw ? " raw" : " mapped");
            }
        }
    }
}

TEST_F(ZarnConfig, StateQueriesAnswerOneMappedAndTheirWordRaw) {
    // The keys are the sub codes behind the three commands: 1 for 0xFFFE, 7 for 0xFFFF and 2 for
    // 0x10000. The expected raw results below follow this mapping.
    ASSERT_TRUE(World::Instance().LoadJson(R"({"devices": [{"id": "cam", "address": "127.0.0.81",
        "password": "pw", "queries": {"1": 0, "7": 1, "2": 0}}]})"));
    DeviceInfo live{};
    const int32_t login = Session()->ConnectDevice(Record("127.0.0.81", "admin", "pw"), &live);
    ASSERT_GT(login, 0);
    const struct {
        int32_t command;
        int32_t raw;
    } cases[] = {{0xFFFE, 0}, {0xFFFF, 1}, {0x10000, 0}};
    for (const auto &c : cases) {
        int32_t word = -1;
        // In raw form the state word itself is returned, so 0 is a valid state and not a failure.
        // In mapped form success is 1 whatever the word is, and the state has to be read from the
        // buffer.
        EXPECT_EQ(Session()->GetDevConfig(login, 0, c.command, -1, &word, sizeof word, nullptr, true), c.raw);
        EXPECT_EQ(word, c.raw);
        EXPECT_EQ(Session()->GetDevConfig(login, 0, c.command, -1, &word, sizeof word, nullptr, false), 1);
    }
}

TEST_F(ZarnConfig, BadBuffersAreRefusedWithoutACall) {
    const int32_t login = LoginRecorder();
    // Both operations are counted together, since the command decides which one a read would use.
    const int reads =
        SdkCalls(tavro_sim::SdkCall::CorvexGetDevConfig) + SdkCalls(tavro_sim::SdkCall::CorvexQueryDevState);
    const int writes = SdkCalls(tavro_sim::SdkCall::CorvexSetDevConfig);
    uint8_t block[8] = {};
    int32_t bytes = 77;
    EXPECT_EQ(Session()->GetDevConfig(login, 0, 9, -1, nullptr, 8, &bytes, false), -1);
    EXPECT_EQ(Session()->GetDevConfig(login, 0, 9, -1, block, 0, &bytes, false), -1);
    EXPECT_EQ(Session()->GetDevConfig(login, 0, 9, -1, block, -8, &bytes, true), -1);
    // The block is valid but too small: a state query delivers a 4-byte word, so 2 bytes are
    // refused.
    EXPECT_EQ(Session()->GetDevConfig(login, 0, 0xFFFE, -1, block, 2, &bytes, false), -1);
    // A refused read leaves the caller's byte count alone.
    EXPECT_EQ(bytes, 77);
    EXPECT_EQ(Session()->SetDevConfig(login, 0, 9, -1, nullptr, 8, false), -1);
    EXPECT_EQ(Session()->SetDevConfig(login, 0, 9, -1, block, -1, false), -1);
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexGetDevConfig) + SdkCalls(tavro_sim::SdkCall::CorvexQueryDevState),
              reads);
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSetDevConfig), writes);
}

// ---- Clock --------------------------------------------------------------------------------------------

class ZarnClock : public ZarnConfig {
protected:
    // Runs the clock tests in a fixed time zone far from UTC, so that sending local time by
    // mistake gives clearly different fields on any machine.
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        // Copied at once, because the pointer from getenv need not stay valid when the variable is
        // changed.
        if (tz != nullptr) m_tz = tz;
        // Five and a half hours east of UTC: the local date is a day and a year ahead at 02:30.
        setenv("TZ", "XST-5:30", 1);
        // The C library takes up the changed variable here; local-time conversions depend on it.
        tzset();
        ZarnConfig::SetUp();
    }
    void TearDown() override {
        // The session is closed first, while the test's zone still applies. The variable is then
        // restored, or removed if it was not set before.
        ZarnConfig::TearDown();
        if (m_tz) {
            setenv("TZ", m_tz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Returns the eight words the recorder stored for the clock command on channel -1, or nothing
    // when no block of 32 bytes was stored. Tests use the empty result as proof that a push was
    // not accepted.
    std::vector<int32_t> ClockBlock() {
        const auto d = World::Instance().Device("recorder");
        auto it = d->config.find(std::make_pair(static_cast<uint32_t>(CORVEX_CMD_CLOCK), -1));
        if (it == d->config.end() || it->second.size() != 32) return {};
        std::vector<int32_t> words(8);
        std::memcpy(words.data(), it->second.data(), 32);
        return words;
    }
    std::optional<std::string> m_tz;
};

TEST_F(ZarnClock, SendsTheUtcFields) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    // 02:30:15 on 1 January 2026 less five and a half hours is 21:00:15 on 31 December 2025. Day,
    // month, year, hour and minute all differ from the local time, so no field can be right by
    // chance.
    tavro::Clock::PinNowForTests(QDateTime(QDate(2026, 1, 1), QTime(2, 30, 15), Qt::LocalTime));
    ASSERT_TRUE(Session()->SyncDeviceTime(login));
    // The order is year, month, day, 0, hour, minute, second, 0. The fourth and eighth words stay
    // 0.
    EXPECT_EQ(ClockBlock(), (std::vector<int32_t>{2025, 12, 31, 0, 21, 0, 15, 0}));
    const auto call = LastCall("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    ASSERT_TRUE(call);
    EXPECT_NE(call->detail.find("command=244 channel=-1 size=32 wait=5000"), std::string::npos) << call->detail;
}

// The caller gets a plain yes or no, so each kind of refusal has to end as false, including those
// whose answer is 0 and not negative.
TEST_F(ZarnClock, AnyRefusalIsFalse) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    World &world = World::Instance();
    tavro::Clock::PinNowForTests(QDateTime(QDate(2026, 6, 1), QTime(12, 0, 0), Qt::LocalTime));
    world.FailNext(SdkCall::CorvexSetDevConfig, -11300, "recorder");
    EXPECT_FALSE(Session()->SyncDeviceTime(login)) << "refused with a code";
    world.AnswerNext(SdkCall::CorvexSetDevConfig, 0, 0, "recorder");
    EXPECT_FALSE(Session()->SyncDeviceTime(login)) << "answered 0 without a last error";
    world.AnswerNext(SdkCall::CorvexSetDevConfig, 0, -11301, "recorder");
    EXPECT_FALSE(Session()->SyncDeviceTime(login)) << "answered 0 with a last error";
    // Config calls map such an unknown code to 0 and not to a negative result, so testing for
    // negative values alone would take it for success.
    world.FailNext(SdkCall::CorvexSetDevConfig, -12345, "recorder");
    EXPECT_FALSE(Session()->SyncDeviceTime(login)) << "a code outside the table";
    tavro::Clock::PinNowForTests(QDateTime(QDate(1999, 6, 1), QTime(12, 0, 0), Qt::LocalTime));
    EXPECT_FALSE(Session()->SyncDeviceTime(login)) << "a date the device does not take";
    // None of the refused pushes changed the device's clock block.
    EXPECT_TRUE(ClockBlock().empty());
    EXPECT_FALSE(Session()->SyncDeviceTime(login + 100)) << "no such login";
}

// ---- Device log, reboot, log clearing, alarm listening ------------------------------------------------------

TEST_F(ZarnConfig, DeviceLogQueryAndItsFailures) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    CORVEX_LOG_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    // The result goes on the heap; the record is large, as the 20484 bytes in the recorded call
    // show.
    auto result = std::make_unique<CORVEX_LOG_RESULT>();
    ASSERT_EQ(Session()->QueryDeviceLog(login, &condition, result.get(), 0, 0), 1);
    EXPECT_EQ(result->count, 128);
    const auto call = LastCall("recorder", tavro_sim::SdkCall::CorvexFindDevLog);
    ASSERT_TRUE(call);
    EXPECT_NE(call->detail.find("size=20484 wait=4000"), std::string::npos) << call->detail;

    World &world = World::Instance();
    // Answer 0 with no last error must become -1. Passing the 0 on would look like a log query
    // that found nothing.
    world.AnswerNext(SdkCall::CorvexFindDevLog, 0, 0, "recorder");
    EXPECT_EQ(Session()->QueryDeviceLog(login, &condition, result.get(), 0, 0), -1)
        << "a failure without a last error is not an empty log";
    world.FailNext(SdkCall::CorvexFindDevLog, -11300, "recorder");
    EXPECT_EQ(Session()->QueryDeviceLog(login, &condition, result.get(), 0, 0), -15);
    // An unknown login and missing pointers also give -1, the same value as a failure without a
    // code.
    EXPECT_EQ(Session()->QueryDeviceLog(login + 100, &condition, result.get(), 0, 0), -1);
    EXPECT_EQ(Session()->QueryDeviceLog(login, nullptr, result.get(), 0, 0), -1);
    EXPECT_EQ(Session()->QueryDeviceLog(login, &condition, nullptr, 0, 0), -1);
}

// Both functions go through one control operation and differ in its action number: 1 clears the
// log and 0 reboots, each with a wait of 4000.
TEST_F(ZarnConfig, RebootAndLogClearingAreDeviceControls) {
    ASSERT_TRUE(World::Instance().LoadJson(R"({"devices": [{"id": "cam", "address": "127.0.0.81",
        "password": "pw", "rebootMs": 100}]})"));
    DeviceInfo live{};
    const int32_t login = Session()->ConnectDevice(Record("127.0.0.81", "admin", "pw"), &live);
    ASSERT_GT(login, 0);
    ASSERT_TRUE(Session()->ClearDevLog(login));
    auto call = LastCall("cam", tavro_sim::SdkCall::CorvexControlDevice);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->detail, "action=1 wait=4000");
    // After the clearing the log holds one entry, the one that records the clearing itself.
    ASSERT_EQ(World::Instance().Device("cam")->logs.size(), 1u);
    EXPECT_EQ(World::Instance().Device("cam")->logs[0].type, "ClearLog");
    ASSERT_TRUE(Session()->RebootDevice(login));
    call = LastCall("cam", tavro_sim::SdkCall::CorvexControlDevice);
    EXPECT_EQ(call->detail, "action=0 wait=4000");
    EXPECT_FALSE(Session()->RebootDevice(login + 100));
}

TEST_F(ZarnConfig, AlarmListeningOnAndOff) {
    const int32_t login = LoginRecorder();
    EXPECT_TRUE(Session()->EnableAlarmChan(login, true));
    EXPECT_TRUE(Session()->EnableAlarmChan(login, false));
    // Switching listening off must reach the device as exactly one stop call; a true result alone
    // would not show that.
    EXPECT_EQ(World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexStopAlarmListen), 1);
    EXPECT_FALSE(Session()->EnableAlarmChan(login + 100, true));
}

// ---- LAN search: the conversion ---------------------------------------------------------------------------

TEST_F(ZarnConfig, SearchAnswerConversion) {
    Json::Value answers(Json::arrayValue);
    Json::Value a(Json::objectValue);
    // The escapes are the UTF-8 bytes of one letter, and the hexadecimal escape ends at the u,
    // which is no hexadecimal digit. The bytes must reach the record's name unchanged.
    a["name"] = "Kamera \xC3\x84ußen";
    a["address"] = "127.200.129.255";
    a["mask"] = "255.255.255.128";
    a["gateway"] = "127.200.129.129";
    a["port"] = 40001;
    a["mac"] = "00:12:34:56:78:9a";
    a["serial"] = "";
    // Consecutive numbers, so that the offset table below shows which answer field ended up in
    // which word.
    a["httpPort"] = 1001;
    a["sslPort"] = 1002;
    a["udpPort"] = 1003;
    a["maxConnections"] = 1004;
    a["word256"] = 1005;
    a["netMode"] = 1006;
    a["deviceKind"] = 1007;
    a["dhcp"] = true;
    a["model"] = "MODEL-X";
    a["firmware"] = "V9.8.7";
    a["buildDate"] = "2025-02-03";
    answers.append(a);
    Json::Value b = Answer(2);
    b["serial"] = "SERIAL-0123456789-ABCDEFGHIJKLM";  // 31 characters, the field's most
    answers.append(b);
    // MACs that test the derived id: the first carries into higher digits when 5 is added, the
    // second grows to 13 digits, and the third has upper-case letters that must become lower case
    // before the digest is made.
    for (const char *mac : {"00:00:ff:ff:ff:fb", "ff:ff:ff:ff:ff:fd", "AA:BB:CC:DD:EE:01"}) {
        Json::Value c = Answer(static_cast<int>(answers.size()) + 1);
        c["mac"] = mac;
        // An empty serial makes the conversion derive CloudSn from the MAC. A serial that is
        // present is copied as it is, as the second answer shows.
        c["serial"] = "";
        answers.append(c);
    }
    ASSERT_TRUE(World::Instance().LoadJson(LanWorld(answers)));

    std::vector<LanDeviceInfo> found = Marked(8);
    int32_t count = -1;
    ASSERT_TRUE(Session()->SearchDevice(found.data(), 8, &count, 1000));
    ASSERT_EQ(count, 5);
    const LanDeviceInfo &e = found[0];
    EXPECT_STREQ(e.Name, "Kamera \xC3\x84ußen");
    EXPECT_STREQ(e.IP, "127.200.129.255");
    EXPECT_STREQ(e.Mask, "255.255.255.128");
    EXPECT_STREQ(e.Gateway, "127.200.129.129");
    EXPECT_STREQ(e.MAC, "00:12:34:56:78:9a");
    EXPECT_STREQ(e.CloudSn, "7b6ecbf6732ba646") << "the id made from 00123456789f";
    EXPECT_EQ(e.CloudSn, OpensslMacId("00:12:34:56:78:9a"));
    const struct {
        size_t offset;
        // The answer's udpPort comes first at 212, before httpPort and sslPort at 216 and 220. The
        // word at 228 is not written, and the value 1005 given as word256 appears in none of these
        // words. 244 and 248 are set to 0.
        int32_t value;
    } words[] = {{208, 40001}, {212, 1003}, {216, 1001}, {220, 1002}, {224, 1004},     {228, kMarkWord},
                 {232, 1006},  {236, 1007}, {244, 0},    {248, 0},    {252, kMarkWord}};
    for (const auto &w : words) EXPECT_EQ(WordAt(&e, w.offset), w.value) << "offset " << w.offset;
    EXPECT_EQ(e.ReplyFlag, 1);
    EXPECT_EQ(e.Padding[0], 0x5A) << "the padding is not written";
    EXPECT_EQ(WordAt(&e, 256), kMarkWord) << "the buffered search leaves the search texts";
    EXPECT_EQ(WordAt(&e, 416), kMarkWord);

    EXPECT_STREQ(found[1].CloudSn, "SERIAL-0123456789-ABCDEFGHIJKLM");
    EXPECT_STREQ(found[1].MAC, "02:00:00:00:00:02");
    for (int i = 2; i < 5; ++i) {
        const std::string expected = OpensslMacId(found[i].MAC);
        // Checked first so that a failed run of the tool is reported as such and not as a wrong
        // id.
        ASSERT_EQ(expected.size(), 16u) << "openssl md5";
        EXPECT_EQ(std::string(found[i].CloudSn), expected) << found[i].MAC;
    }
    EXPECT_EQ(WordAt(&found[5], 0), kMarkWord) << "no entry beyond the count";
}

TEST_F(ZarnConfig, BufferedSearchCountsWholeAnswersWithinTheCapacity) {
    struct Case {
        const char *name;
        int answers;
        int extraBytes;
        int32_t capacity;
        int32_t count;
    };
    // The reply is one block of 560-byte answers, and the count is the number of whole ones: 560 +
    // 40 bytes give 1, and 3 x 560 + 559 = 2239 still give 3. The capacity limits the count
    // further. With 520 answers and room for 600, the search's own buffer sets the limit of 500.
    const Case cases[] = {
        {"600 bytes", 1, 40, 10, 1},
        {"a part of an answer at the end", 3, 559, 10, 3},
        {"more than the capacity", 6, 0, 4, 4},
        {"capacity 0", 2, 0, 0, 0},
        {"more than the buffer holds", 520, 0, 600, 500},
    };
    for (const Case &c : cases) {
        Json::Value answers(Json::arrayValue);
        for (int i = 0; i < c.answers; ++i) answers.append(Answer(i));
        ASSERT_TRUE(World::Instance().LoadJson(LanWorld(answers, 1, c.extraBytes)));
        // One record more than the capacity serves as a guard behind the array. It also gives
        // capacity 0 a valid pointer, since null would be refused.
        std::vector<LanDeviceInfo> found = Marked(static_cast<size_t>(c.capacity) + 1);
        int32_t count = -1;
        ASSERT_TRUE(Session()->SearchDevice(found.data(), c.capacity, &count, 500)) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        if (c.count > 0) {
            // Answers are numbered from 0 and keep their order, so the last entry must carry the
            // number count - 1.
            const std::string last = "Camera " + std::to_string(c.count - 1);
            EXPECT_STREQ(found[static_cast<size_t>(c.count) - 1].Name, last.c_str()) << c.name;
        }
        EXPECT_EQ(WordAt(&found[static_cast<size_t>(c.capacity)], 0), kMarkWord) << c.name;
    }
}

TEST_F(ZarnConfig, BufferedSearchFailuresLeaveTheCount) {
    // Without an answer the buffered search fails and does not report a count of 0. The callback
    // search below differs here: it succeeds with 0.
    ASSERT_TRUE(World::Instance().LoadJson(LanWorld(Json::Value(Json::arrayValue))));
    std::vector<LanDeviceInfo> found = Marked(2);
    int32_t count = 7;
    EXPECT_FALSE(Session()->SearchDevice(found.data(), 2, &count, 100)) << "no answer at all";
    EXPECT_EQ(count, 7);
    World::Instance().FailNext(SdkCall::CorvexSearchDevice, -10005);
    EXPECT_FALSE(Session()->SearchDevice(found.data(), 2, &count, 100));
    EXPECT_EQ(count, 7);
    // Taken after the two searches that did reach the SDK. The three calls below have unusable
    // arguments and must not add to it.
    const int calls = SdkCalls(tavro_sim::SdkCall::CorvexSearchDevice);
    EXPECT_FALSE(Session()->SearchDevice(nullptr, 2, &count, 100));
    EXPECT_FALSE(Session()->SearchDevice(found.data(), 2, nullptr, 100));
    EXPECT_FALSE(Session()->SearchDevice(found.data(), -1, &count, 100));
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSearchDevice), calls);
}

// ---- LAN search by callback ----------------------------------------------------------------------------------

TEST_F(ZarnConfig, CallbackSearchModesAndCapacity) {
    // Four answers, of which the second has no firmware text and the third no serial. In mode 0
    // all four are listed; mode 1 drops the second and also fills the three search texts with
    // model, firmware and build date.
    Json::Value answers(Json::arrayValue);
    answers.append(Answer(0));
    answers.append(Answer(1, ""));  // reports no firmware text
    Json::Value noSerial = Answer(2);
    noSerial["serial"] = "";
    noSerial["mac"] = "00:12:34:56:78:9a";
    noSerial["model"] = "MODEL-2";
    noSerial["buildDate"] = "2025-02-03";
    answers.append(noSerial);
    answers.append(Answer(3));
    ASSERT_TRUE(World::Instance().LoadJson(LanWorld(answers)));

    std::vector<LanDeviceInfo> found = Marked(5);
    int32_t count = -1;
    ASSERT_TRUE(Session()->SearchDeviceByCallback(found.data(), 5, &count, 500, 0));
    ASSERT_EQ(count, 4) << "mode 0 lists every answer";
    EXPECT_EQ(WordAt(&found[2], 256), kMarkWord) << "mode 0 leaves the search texts";
    EXPECT_STREQ(found[2].CloudSn, "7b6ecbf6732ba646");

    found = Marked(5);
    ASSERT_TRUE(Session()->SearchDeviceByCallback(found.data(), 5, &count, 500, 1));
    ASSERT_EQ(count, 3) << "mode 1 skips the answer without the text at 108";
    EXPECT_STREQ(found[0].Name, "Camera 0");
    EXPECT_STREQ(found[1].Name, "Camera 2") << "the skipped answer used no entry";
    EXPECT_STREQ(found[1].SearchText1, "MODEL-2");
    EXPECT_STREQ(found[1].SearchText2, "V2.0");
    EXPECT_STREQ(found[1].SearchText3, "2025-02-03");
    EXPECT_STREQ(found[1].CloudSn, "7b6ecbf6732ba646");
    EXPECT_STREQ(found[2].Name, "Camera 3");
    EXPECT_EQ(WordAt(&found[3], 0), kMarkWord);

    // Three records but a stated capacity of 2, so the third shows whether the remaining answers
    // are dropped.
    found = Marked(3);
    ASSERT_TRUE(Session()->SearchDeviceByCallback(found.data(), 2, &count, 500, 0));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(WordAt(&found[2], 0), kMarkWord) << "nothing beyond the capacity";

    World::Instance().FailNext(SdkCall::CorvexSearchDeviceByCallback, -10005);
    // As in the buffered search, a refused start leaves the caller's count unchanged.
    count = 9;
    EXPECT_FALSE(Session()->SearchDeviceByCallback(found.data(), 2, &count, 500, 0));
    EXPECT_EQ(count, 9);
    EXPECT_FALSE(Session()->SearchDeviceByCallback(nullptr, 2, &count, 500, 0));
    EXPECT_FALSE(Session()->SearchDeviceByCallback(found.data(), 2, nullptr, 500, 0));
}

// The SDK may call back when no search is running, and the array of a finished search belongs to
// its caller again. Such answers, like a null answer or a null session, must be dropped without
// touching any record.
TEST_F(ZarnConfig, AnswersOutsideASearchAreIgnored) {
    std::vector<LanDeviceInfo> found = Marked(2);
    CORVEX_LAN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    std::strcpy(answer.name, "late");
    CZarnConnect::SearchDeviceCallBack(&answer, Session());
    CZarnConnect::SearchDeviceCallBack(nullptr, Session());
    CZarnConnect::SearchDeviceCallBack(&answer, nullptr);

    ASSERT_TRUE(World::Instance().LoadJson(LanWorld(Json::Value(Json::arrayValue))));
    int32_t count = -1;
    ASSERT_TRUE(Session()->SearchDeviceByCallback(found.data(), 2, &count, 100, 0));
    EXPECT_EQ(count, 0);
    // The dangerous moment: the session has just seen this array and may not write to it any
    // longer.
    CZarnConnect::SearchDeviceCallBack(&answer, Session());  // after the search returned
    EXPECT_EQ(WordAt(&found[0], 0), kMarkWord);
}

// Many answers from several SDK threads at once into a smaller array: each entry is written once, whole.
TEST_F(ZarnConfig, ZarnLanSearchCallbackAnswersFromSeveralThreads) {
    // 60 answers from 4 threads compete for 40 entries, so the threads collide both in claiming
    // entries and at the limit. Three rounds give a wrong interleaving more chances to appear.
    Json::Value answers(Json::arrayValue);
    for (int i = 0; i < 60; ++i) answers.append(Answer(i));
    ASSERT_TRUE(World::Instance().LoadJson(LanWorld(answers, 4)));
    for (int round = 0; round < 3; ++round) {
        std::vector<LanDeviceInfo> found = Marked(41);
        int32_t count = -1;
        ASSERT_TRUE(Session()->SearchDeviceByCallback(found.data(), 40, &count, 200, 0));
        ASSERT_EQ(count, 40);
        std::set<std::string> macs;
        for (int i = 0; i < 40; ++i) {
            const LanDeviceInfo &e = found[static_cast<size_t>(i)];
            macs.insert(e.MAC);
            // Skips the 7 characters of "Camera " to get the answer's number.
            const int n = std::atoi(e.Name + 7);
            char serial[16];
            std::snprintf(serial, sizeof serial, "SN%05d", n);
            // Name and serial come from the same number, so a mismatch would mean that two threads
            // wrote into one entry.
            EXPECT_STREQ(e.CloudSn, serial) << "entry " << i << " holds one answer";
        }
        // The answers have distinct MACs, so 40 different ones prove that no answer was stored
        // twice.
        EXPECT_EQ(macs.size(), 40u);
        EXPECT_EQ(WordAt(&found[40], 0), kMarkWord);
    }
}

// ---- Network change without login -------------------------------------------------------------------------

ModifyIPInfo GateCameraChange(const std::string &ip) {
    // A complete change request for the camera of the default world; tests alter one field at a
    // time.
    ModifyIPInfo info = MakeModifyIPInfo();
    LanDeviceInfo &lan = info.LanDevice;
    Put(lan.Name, "Gate Camera");
    Put(lan.IP, ip);
    Put(lan.Mask, "255.255.255.128");
    Put(lan.Gateway, "127.0.0.129");
    Put(lan.MAC, "00:12:34:4a:11:02");
    Put(lan.CloudSn, "TVR4A11000000002");
    lan.Port = 34567;
    // Each word gets a value of its own, so the block sent to the device shows where each one
    // went. The words at 212, 216 and 220 hold 2000, 2004 and 2008.
    for (int i = 0; i < 7; ++i) lan.ReplyValues[i] = 2000 + 4 * i;  // the word at 212 + 4i
    lan.ReplyFlag = 1;
    Put(info.UserName, "admin");
    Put(info.Password, "admin123");
    Put(info.LocalMAC, "02:00:00:00:00:01");
    info.Flag = 1;
    return info;
}

TEST_F(ZarnConfig, NetworkChangeSendsTheBlockAndMovesTheDevice) {
    const ModifyIPInfo info = GateCameraChange("127.0.0.200");
    ASSERT_EQ(Session()->ModifyIPWithoutLogin(&info), 1);

    // The simulated SDK keeps the last block it received, so the layout is checked as raw bytes
    // and not through the struct that built it.
    const std::vector<uint8_t> block = World::Instance().Sdk("corvex").lastBlocks["CORVEX_SetConfigNoLogin"];
    ASSERT_EQ(block.size(), 400u);
    const uint8_t *b = block.data();
    EXPECT_EQ(TextAt(b, 0, 64), "Gate Camera");
    const uint8_t address[4] = {127, 0, 0, 200}, mask[4] = {255, 255, 255, 128}, gateway[4] = {127, 0, 0, 129};
    EXPECT_EQ(std::memcmp(b + 64, address, 4), 0) << "network order";
    EXPECT_EQ(std::memcmp(b + 68, mask, 4), 0);
    EXPECT_EQ(std::memcmp(b + 72, gateway, 4), 0);
    const struct {
        size_t offset;
        // The reply words are not sent in their original order: ReplyValues[1] goes to 76, the
        // port to 80, ReplyValues[2] to 84 and ReplyValues[0] to 88. The next three follow from 92
        // to 100, while 104 is 0 although ReplyValues[6] holds 2024.
        int32_t value;
    } words[] = {{76, 2004}, {80, 34567}, {84, 2008}, {88, 2000}, {92, 2012},
                 {96, 2016}, {100, 2020}, {104, 0},   {304, 1}};
    for (const auto &w : words) EXPECT_EQ(WordAt(b, w.offset), w.value) << "offset " << w.offset;
    EXPECT_EQ(b[108], 1);
    EXPECT_EQ(TextAt(b, 109, 32), "00:12:34:4a:11:02");
    EXPECT_EQ(TextAt(b, 141, 64), "admin");
    EXPECT_EQ(TextAt(b, 205, 64), "admin123");
    EXPECT_EQ(TextAt(b, 269, 32), "02:00:00:00:00:01");
    // The remainder of the block has to be cleared, otherwise stray memory would be sent to the
    // device.
    for (size_t i = 308; i < 400; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;

    const auto call = LastCall("gate-camera", tavro_sim::SdkCall::CorvexSetConfigNoLogin);
    ASSERT_TRUE(call);
    EXPECT_EQ(World::Instance().Device("gate-camera")->address, "127.0.0.200");
    DeviceInfo live{};
    // The camera can be logged in to at its new address, so the change took effect and was not
    // merely recorded.
    EXPECT_GT(Session()->ConnectDevice(Record("127.0.0.200", "admin", "admin123"), &live), 0);
}

TEST_F(ZarnConfig, NetworkChangeResults) {
    World &world = World::Instance();
    ModifyIPInfo wrong = GateCameraChange("127.0.0.201");
    Put(wrong.Password, "nope");
    // A wrong password gives -7. The scripted answer 0 with last error -11404 gives the same
    // result, so callers need not care how the refusal was reported.
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(&wrong), -7) << "refused credentials";
    world.AnswerNext(SdkCall::CorvexSetConfigNoLogin, 0, -11404, "gate-camera");
    const ModifyIPInfo info = GateCameraChange("127.0.0.201");
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(&info), -7) << "answer 0 with the refusal as last error";
    world.AnswerNext(SdkCall::CorvexSetConfigNoLogin, 0, 0, "gate-camera");
    // Without a last error there is no code to map, and the answer 0 becomes -1 and not success.
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(&info), -1) << "answer 0 is no success";
    world.FailNext(SdkCall::CorvexSetConfigNoLogin, -10005, "gate-camera");
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(&info), -4);
    // Also holds after the scripted answers: none of the failed attempts changed the camera's
    // address.
    EXPECT_EQ(world.Device("gate-camera")->address, "127.0.0.11") << "nothing moved";
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(nullptr), -1);
}

TEST_F(ZarnConfig, InvalidDottedTextsAreRefusedWithoutACall) {
    // Four decimal numbers from 0 to 255 are required, with nothing before or after them. Leading
    // zeros and hexadecimal forms are refused as well; some parsers accept them, and read 01 as
    // octal.
    const char *bad[] = {"",           "127.0.0",    "127.0.0.1.5", "127.0.0.256", " 127.0.0.1", "127.0.0.1 ",
                         "127.0.0.1x", "0x7f.0.0.1", "127.0.0.01",  "localhost",   "::1",        "127.0.0.-1"};
    const int calls = SdkCalls(tavro_sim::SdkCall::CorvexSetConfigNoLogin);
    for (const char *text : bad) {
        for (int field = 0; field < 3; ++field) {
            ModifyIPInfo info = GateCameraChange("127.0.0.202");
            char *target = field == 0 ? info.LanDevice.IP : field == 1 ? info.LanDevice.Mask : info.LanDevice.Gateway;
            // Clears all 16 bytes first, since the valid address from GateCameraChange may be
            // longer than the bad text and would leave characters behind it. The longest text here
            // has 11 characters, so a terminator remains.
            std::memset(target, 0, 16);
            std::memcpy(target, text, std::strlen(text));
            EXPECT_EQ(Session()->ModifyIPWithoutLogin(&info), -1) << "'" << text << "' in field " << field;
        }
    }
    ModifyIPInfo unterminated = GateCameraChange("127.0.0.202");
    // All 16 bytes are digits without a terminator, so the check has to stop at the field's end
    // and refuse it, not read on into the next field.
    std::memset(unterminated.LanDevice.IP, '1', 16);
    EXPECT_EQ(Session()->ModifyIPWithoutLogin(&unterminated), -1);
    // 36 bad texts and the unterminated one, and still no call: the texts are checked before
    // anything is sent.
    EXPECT_EQ(SdkCalls(tavro_sim::SdkCall::CorvexSetConfigNoLogin), calls);
    EXPECT_EQ(World::Instance().Device("gate-camera")->address, "127.0.0.11");
}

}  // namespace
