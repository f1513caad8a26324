// The simulated world on its own: the default world, world files, the timeline, the controls, the
// encoded clips and the callback building blocks that the SDK stand-ins share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/callback_slot.h"
#include "sim/clip.h"
#include "sim/sdk_call.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/world.h"
#include "support/task_ids.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using namespace std::chrono_literals;

// The qualified call reaches the shared helper rather than this function itself. The 5 s default
// bounds the waits below, so a condition that does not come true fails its assertion instead of
// hanging the test.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5000ms) {
    return tavro_test::WaitUntil(done, timeout);
}

// Records what the world tells its observers, in order.
class RecordingObserver : public tavro_sim::WorldObserver {
public:
    // The texts are a format that the tests compare exactly, such as "down cam" or "alarm recorder
    // 1 4" for channel 1 and code 4, so a changed word here breaks the expected lists.
    void OnLinkDown(const std::string &id) override { Add("down " + id); }
    void OnLinkUp(const std::string &id) override { Add("up " + id); }
    void OnAlarm(const std::string &id, const tavro_sim::AlarmEvent &a) override {
        Add("alarm " + id + " " + std::to_string(a.channel) + " " + std::to_string(a.code));
    }
    void OnDeviceMessage(const std::string &id, int type, const std::vector<uint8_t> &) override {
        Add("message " + id + " " + std::to_string(type));
    }
    void OnDeviceRemoved(const std::string &id) override { Add("removed " + id); }
    // Nothing is queued here, since each callback stores its text before it returns, so there is
    // nothing to wait for.
    bool Drain(int) override { return true; }

    // Returns a copy made under the lock, so a test can compare it while further events may still
    // arrive from another thread.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    void Add(std::string e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset loads the file that this variable names, so it must be unset first for the test to
        // start from the default world.
        unsetenv("TAVRO_SIM_WORLD");
        World::Instance().Reset();
        // Added after the reset, so the removal of an earlier world's devices does not show up in
        // the list.
        World::Instance().AddObserver(&m_observer);
    }
    void TearDown() override {
        // The World outlives the fixture, so it must let go of the observer before m_observer is
        // destroyed.
        World::Instance().RemoveObserver(&m_observer);
        unsetenv("TAVRO_SIM_WORLD");
    }
    World &world() { return World::Instance(); }
    RecordingObserver m_observer;
};

TEST_F(SimWorldTest, DefaultWorldHasEveryVendorFamilyOnLoopback) {
    struct Expected {
        const char *id;
        int vendor;
        const char *address;
        int port;
        const char *password;
        const char *codec;
    };
    const Expected expected[] = {
        {"recorder", 0, "127.0.0.10", 34567, "admin123", "h264"},
        {"gate-camera", 0, "127.0.0.11", 34567, "admin123", "h265"},
        {"fisheye-camera", 10, "127.0.0.12", 34567, "fish1234", "h264"},
        {"network-recorder", 8, "127.0.0.13", 34567, "nvr12345", "h264"},
        {"onvif-camera", 1, "127.0.0.20", 80, "onvif123", "h264"},
        {"hikvision-camera", 2, "127.0.0.30", 8000, "hik12345", "h264"},
        {"dahua-recorder", 3, "127.0.0.40", 37777, "dahua123", "h265"},
    };
    // The count is compared too, so a device added to the default world without a row here fails
    // the test.
    EXPECT_EQ(world().DeviceIds().size(), std::size(expected));
    for (const Expected &e : expected) {
        std::optional<tavro_sim::DeviceProfile> d = world().Device(e.id);
        ASSERT_TRUE(d) << e.id;
        EXPECT_EQ(d->vendor, e.vendor) << e.id;
        EXPECT_EQ(d->address, e.address) << e.id;
        EXPECT_EQ(d->port, e.port) << e.id;
        EXPECT_EQ(d->user, "admin") << e.id;
        EXPECT_EQ(d->password, e.password) << e.id;
        EXPECT_EQ(d->video.codec, e.codec) << e.id;
        EXPECT_EQ(world().FindByAddress(e.address, e.port), e.id);
        EXPECT_TRUE(world().LinkUp(e.id));
    }
    EXPECT_EQ(world().FindBySerial("tvr4a10000000001"), "recorder") << "serials match without regard to case";
    EXPECT_EQ(world().FindByCloudId("CLD4A100001"), "recorder");
    EXPECT_EQ(world().FindByMac("00:12:34:4A:11:02"), "gate-camera");
}

TEST_F(SimWorldTest, WorldFileNamedByTheEnvironmentIsLoadedWithDefaults) {
    const std::string path = (std::filesystem::temp_directory_path() / "sim_world_test_world.json").string();
    {
        // The inner block closes the stream, so the whole text is written out before Reset reads
        // the file.
        std::ofstream f(path);
        f << R"({"waitScale": 4, "devices": [
            {"vendor": 9, "address": "127.0.5.1", "password": "pw", "channels": 2,
             "video": {"codec": "h265", "width": 640, "height": 360, "fps": 12},
             "timeline": [{"at": 30, "do": "drop"}]},
            {"id": "dahua", "vendor": 3, "address": "127.0.5.2", "port": 37777, "user": "root", "password": "x",
             "config": [{"command": 9, "size": 202, "set": {"170": 1}}]}
        ], "lan": [{"name": "spare", "address": "127.0.5.3", "mac": "00:11:22:33:44:55"}]})";
    }
    setenv("TAVRO_SIM_WORLD", path.c_str(), 1);
    world().Reset();
    std::filesystem::remove(path);

    // The first device has no id, so its address and the default port 34567 form one.
    EXPECT_EQ(world().DeviceIds(), (std::vector<std::string>{"127.0.5.1:34567", "dahua"}));
    const tavro_sim::DeviceProfile maker = *world().Device("127.0.5.1:34567");
    EXPECT_EQ(maker.vendor, 9);
    EXPECT_EQ(maker.user, "admin");
    EXPECT_EQ(maker.port, 34567);
    EXPECT_FALSE(maker.serial.empty());
    EXPECT_FALSE(maker.mac.empty());
    EXPECT_EQ(maker.name, "Device 127.0.5.1");
    EXPECT_EQ(maker.video.width, 640);
    // The second stream takes the codec of the main one and half its size: 640 / 2 is 320, and 360
    // / 2 is 180, which goes down to 22 * 8 = 176.
    EXPECT_EQ(maker.subVideo.codec, "h265");
    EXPECT_EQ(maker.subVideo.width, 320);
    EXPECT_EQ(maker.subVideo.height, 176) << "half the size, in whole units of 8";
    EXPECT_EQ(maker.logs.size(), 150u);
    EXPECT_FALSE(maker.recordings.empty());
    EXPECT_EQ(maker.timeline.size(), 1u);
    // The config entry names just command 9, and -1 fills the second half of the key. Byte 170 of
    // its 202 bytes was set to 1.
    EXPECT_EQ(world().Device("dahua")->config.at({9u, -1})[170], 1);
    // A waitScale of 4 divides the wait: 4000 / 4 = 1000.
    EXPECT_EQ(world().ScaledWaitMs(4000), 1000);

    std::vector<tavro_sim::LanAnswer> lan = world().LanAnswers();
    // A set makes the comparison independent of the answer order; it holds both devices and the
    // address that appears just in the "lan" list.
    std::set<std::string> addresses;
    for (const tavro_sim::LanAnswer &a : lan) addresses.insert(a.address);
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.5.1", "127.0.5.2", "127.0.5.3"}));
}

TEST_F(SimWorldTest, ShippedExampleWorldLoads) {
    std::string error;
    ASSERT_TRUE(world().LoadFile(std::string(TAVRO_SOURCE_DIR) + "/sdk/sim/worlds/example.json", &error)) << error;
    EXPECT_EQ(world().DeviceIds().size(), 5u);
    EXPECT_EQ(world().Device("lobby")->timeline.size(), 4u);
    EXPECT_EQ(world().TakeLoginRefusal("gate"), -11301) << "the refusal at 0 holds at once";
    EXPECT_EQ(world().TakeLoginRefusal("gate"), 0);
}

TEST_F(SimWorldTest, AWorldBasedOnTheDefaultChangesOnlyWhatItNames) {
    std::string error;
    ASSERT_TRUE(world().LoadJson(R"({"base": "default", "waitScale": 4, "devices": [
        {"id": "gate-camera", "name": "Side Gate", "video": {"fps": 5}},
        {"id": "extra", "address": "127.0.9.1", "serial": "EXTRA0000000001", "mac": "00:12:34:09:00:01"}]})",
                                 &error))
        << error;
    // Seven default devices and "extra" make eight; "gate-camera" matches an existing id, so it
    // changes that device instead of adding one.
    EXPECT_EQ(world().DeviceIds().size(), 8u);
    const tavro_sim::DeviceProfile gate = *world().Device("gate-camera");
    EXPECT_EQ(gate.name, "Side Gate");
    EXPECT_EQ(gate.video.fps, 5);
    EXPECT_EQ(gate.video.codec, "h265") << "members the file leaves out stay the default's";
    EXPECT_EQ(gate.password, "admin123");
    EXPECT_EQ(world().Device("recorder")->name, "Lobby Recorder");
    ASSERT_TRUE(world().Device("extra").has_value());
    EXPECT_EQ(world().ScaledWaitMs(400), 100);
    EXPECT_FALSE(world().LoadJson(R"({"base": "example", "devices": []})", &error));
    EXPECT_NE(error.find("\"base\""), std::string::npos) << error;
}

TEST_F(SimWorldTest, BadWorldFilesAreRefusedAndLeaveTheWorld) {
    struct Case {
        const char *name;
        const char *json;
        const char *says;
    };
    // A row pairs a world that must be refused with a word that the error must contain. Width 350
    // fails since 350 = 43 * 8 + 6, and the "same address" devices clash because both also get the
    // default port.
    const Case cases[] = {
        {"not JSON", "{devices", "world file"},
        {"no devices", R"({"lan": []})", "devices"},
        {"outside loopback", R"({"devices": [{"address": "10.0.0.5"}]})", "127.0.0.0/8"},
        {"host name", R"({"devices": [{"address": "localhost"}]})", "127.0.0.0/8"},
        {"vendor", R"({"devices": [{"address": "127.0.0.5", "vendor": 5}]})", "vendor"},
        {"codec", R"({"devices": [{"address": "127.0.0.5", "video": {"codec": "mjpeg"}}]})", "codec"},
        {"size", R"({"devices": [{"address": "127.0.0.5", "video": {"width": 350}}]})", "multiples of 8"},
        {"fps", R"({"devices": [{"address": "127.0.0.5", "video": {"fps": 60}}]})", "fps"},
        {"channels", R"({"devices": [{"address": "127.0.0.5", "channels": 0}]})", "channels"},
        {"same id", R"({"devices": [{"id": "a", "address": "127.0.0.5"}, {"id": "a", "address": "127.0.0.6"}]})",
         "two devices"},
        {"same address", R"({"devices": [{"address": "127.0.0.5"}, {"id": "b", "address": "127.0.0.5"}]})",
         "two devices"},
        {"timeline action", R"({"devices": [{"address": "127.0.0.5", "timeline": [{"at": 1, "do": "explode"}]}]})",
         "explode"},
        {"refusal code", R"({"devices": [{"address": "127.0.0.5", "timeline": [{"at": 1, "do": "refuse-login"}]}]})",
         "error"},
        {"log time", R"({"devices": [{"address": "127.0.0.5", "logs": [{"type": "Reboot", "time": "yesterday"}]}]})",
         "yyyy-MM-dd"},
        {"LAN answer", R"({"devices": [], "lan": [{"address": "192.168.1.9"}]})", "127.0.0.0/8"},
    };
    const std::vector<std::string> before = world().DeviceIds();
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(world().LoadJson(c.json, &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
    EXPECT_EQ(world().DeviceIds(), before);
    EXPECT_TRUE(m_observer.Events().empty()) << "a refused load tells nobody anything";
}

TEST_F(SimWorldTest, TimelineRunsItsEventsInOrder) {
    // The events are listed out of time order, with "restore" at 0.4 before "drop" at 0.1, so the
    // expected order proves that the time decides and not the place in the list.
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{"id": "cam", "address": "127.0.6.1", "alarmInputs": 1,
        "timeline": [ {"at": 0.4, "do": "restore"}, {"at": 0.1, "do": "drop"},
                      {"at": 0.6, "do": "alarm", "kind": 4, "channel": 0},
                      {"at": 0.7, "do": "refuse-login", "error": -11303, "count": 1} ] }]})"));
    // Drops what the load itself reported. It has to run before the first event is due at 0.1 s.
    m_observer.Clear();
    // The refusal is the last event, at 0.7 s, so once it is seen the three earlier ones have been
    // reported. The poll that sees it also takes it, which is why the next call gives 0.
    ASSERT_TRUE(WaitUntil([&] { return world().TakeLoginRefusal("cam") == -11303; }));
    EXPECT_EQ(world().TakeLoginRefusal("cam"), 0) << "a counted refusal is used up";
    EXPECT_EQ(m_observer.Events(), (std::vector<std::string>{"down cam", "up cam", "alarm cam 0 4"}));
    EXPECT_GE(world().Elapsed(), 0.6);
}

TEST_F(SimWorldTest, ResetDropsPendingEventsAndTellsObserversTheDevicesLeft) {
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{"id": "cam", "address": "127.0.6.2",
        "timeline": [ {"at": 0.3, "do": "drop"} ] }]})"));
    m_observer.Clear();
    world().Reset();
    // The reset dropped the event due at 0.3 s: the world's clock runs past it to show that it does not come.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_observer.Events(), (std::vector<std::string>{"removed cam"}));
    EXPECT_FALSE(world().Device("cam"));
}

TEST_F(SimWorldTest, LinkChangesAndAlarmsReachObservers) {
    world().RaiseAlarm("recorder", 1, 4);
    world().DropLink("recorder");
    world().DropLink("recorder");          // already down: nothing new
    world().RaiseAlarm("recorder", 1, 4);  // a device without a link tells nobody
    // This message is lost, not kept for later: after the restore just the second one shows up in
    // the events.
    world().RaiseMessage("recorder", 2);
    world().RestoreLink("recorder");
    world().RaiseMessage("recorder", 2);
    world().RaiseAlarm("no-such-device", 0, 1);
    EXPECT_TRUE(world().RemoveDevice("recorder"));
    EXPECT_FALSE(world().RemoveDevice("recorder"));
    EXPECT_EQ(m_observer.Events(), (std::vector<std::string>{"alarm recorder 1 4", "down recorder", "up recorder",
                                                             "message recorder 2", "removed recorder"}));
}

TEST_F(SimWorldTest, ArmedFailuresAreConsumedOnceByTheirCall) {
    world().FailNext(SdkCall::CorvexLogin, -11301, "recorder");
    world().FailNext(SdkCall::CorvexLogin, -11307);
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogout, "recorder"), 0) << "another operation";
    // The scoped failure armed first is passed over for "gate-camera", which takes the unscoped
    // -11307 and leaves -11301 for "recorder".
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogin, "gate-camera"), -11307) << "the unscoped one";
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogin, "gate-camera"), 0);
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogin, "recorder"), -11301);
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogin, "recorder"), 0);

    world().DelayNext("recorder", 40);
    EXPECT_EQ(world().TakeDelayMs("gate-camera"), 0);
    EXPECT_EQ(world().TakeDelayMs("recorder"), 40);
    EXPECT_EQ(world().TakeDelayMs("recorder"), 0);

    // With a count of 2 the third login is accepted; without a count, as further below, the
    // refusal stays until AcceptLogins.
    world().RefuseLogins("recorder", -11301, 2);
    EXPECT_EQ(world().TakeLoginRefusal("recorder"), -11301);
    EXPECT_EQ(world().TakeLoginRefusal("recorder"), -11301);
    EXPECT_EQ(world().TakeLoginRefusal("recorder"), 0);
    world().RefuseLogins("recorder", -11304);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(world().TakeLoginRefusal("recorder"), -11304);
    world().AcceptLogins("recorder");
    EXPECT_EQ(world().TakeLoginRefusal("recorder"), 0);
}

TEST_F(SimWorldTest, CallLogKeepsRecordsPerDevice) {
    tavro_sim::CallRecord r;
    r.sdk = "corvex";
    r.call = SdkCall::CorvexGetDevConfig;
    r.operation = "CORVEX_GetDevConfig";
    r.detail = "command=9";
    r.result = 1;
    world().RecordCall("recorder", r);
    world().RecordCall("recorder", r);
    world().RecordCall("", r);  // a call that reached no device counts for the SDK only
    EXPECT_EQ(world().CallCount("recorder", SdkCall::CorvexGetDevConfig), 2);
    EXPECT_EQ(world().CallCount("gate-camera", SdkCall::CorvexGetDevConfig), 0);
    EXPECT_EQ(world().CallLog("recorder").back().detail, "command=9");
    // The SDK total is 3 because it also holds the call without a device: 2 for "recorder" and 1
    // for none.
    EXPECT_EQ(world().Sdk("corvex").calls.at("CORVEX_GetDevConfig"), 3);
    EXPECT_EQ(world().SdkCallCount(SdkCall::CorvexGetDevConfig), 3);
    world().ClearCallLogs();
    EXPECT_TRUE(world().CallLog("recorder").empty());
}

// A run of hours keeps the newest calls of all devices, each device its part of them; a removed
// device's calls go with it.
TEST_F(SimWorldTest, CallLogKeepsTheNewestCallsOfAllDevicesWithinItsBound) {
    constexpr size_t kLimit = tavro_sim::World::kCallLogLimit;
    tavro_sim::CallRecord r;
    r.sdk = "corvex";
    r.call = SdkCall::CorvexGetDevConfig;
    r.operation = "CORVEX_GetDevConfig";
    // Fills the log to its bound with calls of one device, so that the next record has to push out
    // an old one.
    for (size_t i = 0; i < kLimit; ++i) {
        r.detail = "recorder " + std::to_string(i);
        world().RecordCall("recorder", r);
    }
    for (size_t i = 0; i < kLimit / 2; ++i) {
        r.detail = "gate " + std::to_string(i);
        world().RecordCall("gate-camera", r);
    }
    const std::vector<tavro_sim::CallRecord> recorder = world().CallLog("recorder");
    // The kLimit / 2 new records push out as many of the oldest, which are all the recorder's.
    // With a limit of 10 the recorder would keep 5 to 9. Writing kLimit - kLimit / 2 stays right
    // for an odd limit.
    ASSERT_EQ(recorder.size(), kLimit - kLimit / 2);
    EXPECT_EQ(recorder.front().detail, "recorder " + std::to_string(kLimit / 2));
    EXPECT_EQ(recorder.back().detail, "recorder " + std::to_string(kLimit - 1));
    EXPECT_EQ(world().CallLog("gate-camera").size(), kLimit / 2);
    // The counters are kept apart from the log, so calls that fell out of it still count.
    EXPECT_EQ(world().CallCount("recorder", SdkCall::CorvexGetDevConfig), static_cast<int>(kLimit)) << "counts stay";

    ASSERT_TRUE(world().RemoveDevice("gate-camera"));
    EXPECT_TRUE(world().CallLog("gate-camera").empty());
    EXPECT_EQ(world().CallLog("recorder").size(), kLimit - kLimit / 2);
}

TEST_F(SimWorldTest, AddDeviceChecksIdentityAndSchedulesItsTimeline) {
    tavro_sim::DeviceProfile profile;
    std::string error;
    ASSERT_TRUE(World::ParseDevice(Json::Value(Json::objectValue), &profile, &error) == false);
    Json::Value json(Json::objectValue);
    json["id"] = "extra";
    json["address"] = "127.0.7.1";
    json["timeline"][0]["at"] = 0.1;
    json["timeline"][0]["do"] = "drop";
    ASSERT_TRUE(World::ParseDevice(json, &profile, &error)) << error;
    ASSERT_TRUE(world().AddDevice(profile, &error)) << error;
    EXPECT_FALSE(world().AddDevice(profile, &error));
    EXPECT_NE(error.find("extra"), std::string::npos);
    // With a new id the address and port are the sole remaining clash, so the next call tests that
    // check alone.
    profile.id = "other";
    EXPECT_FALSE(world().AddDevice(profile, &error)) << "same address and port";
    EXPECT_TRUE(WaitUntil([&] { return !world().LinkUp("extra"); }));
}

// ---- Clips and the stream thread ---------------------------------------------------------------------------

TEST_F(SimWorldTest, ScriptedAnswersAreConsumedOnceAndReadAsFailuresElsewhere) {
    // AnswerNext takes the return value first and the last error second; here both are 0, which
    // would look like nothing armed if it were not for the answered flag.
    world().AnswerNext(SdkCall::CorvexFindDevLog, 0, 0, "recorder");
    world().AnswerNext(SdkCall::CorvexGetDevConfig, 0, -11300);
    World::Armed armed = world().TakeArmed(SdkCall::CorvexFindDevLog, "gate-camera");
    EXPECT_FALSE(armed.answered) << "scoped to another device";
    armed = world().TakeArmed(SdkCall::CorvexFindDevLog, "recorder");
    EXPECT_TRUE(armed.answered);
    EXPECT_EQ(armed.result, 0);
    EXPECT_EQ(armed.lastError, 0);
    EXPECT_FALSE(world().TakeArmed(SdkCall::CorvexFindDevLog, "recorder").answered);
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexGetDevConfig, "recorder"), -11300)
        << "a stand-in that only knows failures fails with the last error";
    world().AnswerNext(SdkCall::CorvexLogin, 1, 0);
    // The scripted answer has a last error of 0, which TakeFailure uses for "no failure", so it
    // gives -1 instead.
    EXPECT_EQ(world().TakeFailure(SdkCall::CorvexLogin, ""), -1);
}

// A C function of a network-SDK stand-in, with an optional step: "CORVEX_PlayBackControl:seek".
bool IsSdkFunctionName(const std::string &name) {
    // Without a colon find gives npos and substr takes the whole name, so function and name have
    // the same length and step stays empty.
    const std::string function = name.substr(0, name.find(':'));
    const std::string step = name.size() > function.size() ? name.substr(function.size() + 1) : "";
    bool prefixed = false;
    for (const char *prefix : {"CORVEX_", "DHNET_", "NET_DVR_", "ONDREL_"}) {
        const std::string p(prefix);
        // The size check refuses a bare prefix such as "CORVEX_" with no function name after it.
        if (function.size() > p.size() && function.compare(0, p.size(), p) == 0) prefixed = true;
    }
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    // A step must be non-empty and lower-case: "CORVEX_PlayBackControl:seek" passes,
    // "CORVEX_PlayBackControl:" fails on the empty step, and a second colon fails the lower-case
    // test.
    return prefixed && std::all_of(function.begin(), function.end(), word) &&
           (name.size() == function.size() || (!step.empty() && std::all_of(step.begin(), step.end(), lower)));
}

TEST_F(SimWorldTest, EveryArmableCallHasItsOwnFunctionName) {
    std::set<std::string> names;
    // Running up to Count takes in entries added later without a change here.
    for (int i = 0; i < static_cast<int>(SdkCall::Count); ++i) {
        const SdkCall call = static_cast<SdkCall>(i);
        const std::string name = tavro_sim::SdkCallName(call);
        EXPECT_TRUE(IsSdkFunctionName(name)) << i << ": " << name;
        EXPECT_TRUE(names.insert(name).second) << name << " stands for two entries";
        std::ostringstream printed;
        printed << call;
        EXPECT_EQ(printed.str(), name);
    }
    EXPECT_STREQ(tavro_sim::SdkCallName(SdkCall::Count), "?");
    EXPECT_STREQ(tavro_sim::SdkCallName(static_cast<SdkCall>(-1)), "?");
}

TEST_F(SimWorldTest, ArmingACallThatNeverAsksTheWorldStopsTheTest) {
    EXPECT_FALSE(tavro_sim::SdkCallArmable(SdkCall::CorvexStopPlayBack));
    EXPECT_STREQ(tavro_sim::SdkOfCall(SdkCall::CorvexStopPlayBack), "corvex");
    EXPECT_STREQ(tavro_sim::SdkOfCall(SdkCall::NetDvrInit), "hcnet");
    // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
    // error, so this test's own world stays as it was.
    EXPECT_DEATH(world().FailNext(SdkCall::CorvexStopPlayBack, -5), "cannot be armed");
    EXPECT_DEATH(world().AnswerNext(SdkCall::DhnetStopDownload, 1, 0), "cannot be armed");
}

TEST_F(SimWorldTest, AStandInCallTakesWhatIsArmedForItsEntryAndDeviceOnly) {
    // Arms one unscoped -5 for each call up to LastArmable. The checks below then meet this
    // failure before anything armed later.
    for (int i = 0; i <= static_cast<int>(SdkCall::LastArmable); ++i) world().FailNext(static_cast<SdkCall>(i), -5);
    tavro_sim::StandInCall unarmable("corvex", SdkCall::CorvexInit);
    unarmable.SetDevice("recorder");
    EXPECT_EQ(unarmable.TakeArmed().code, 0) << "a call the world never arms finds nothing";
    EXPECT_STREQ(unarmable.Operation(), "CORVEX_Init");

    world().FailNext(SdkCall::CorvexLogout, -11301, "recorder");
    tavro_sim::StandInCall other("corvex", SdkCall::CorvexLogout);
    other.SetDevice("gate-camera");
    // Armed entries are taken in the order of arming: the unscoped -5 goes first, and the later
    // -11301 stays for the recorder.
    EXPECT_EQ(other.TakeArmed().code, -5) << "the unscoped failure, armed first";
    EXPECT_EQ(other.TakeArmed().code, 0) << "the scoped one is not for this device";
    tavro_sim::StandInCall logout("corvex", SdkCall::CorvexLogout);
    logout.SetDevice("recorder");
    EXPECT_STREQ(logout.Operation(), "CORVEX_Logout");
    EXPECT_EQ(logout.TakeArmed().code, -11301);
    EXPECT_EQ(logout.TakeArmed().code, 0);

    // The -5 of the loop is still waiting for this call, so the recorder gets that first, and the
    // answer 7 with last error -3 second.
    world().AnswerNext(SdkCall::CorvexPlayBackControlSeek, 7, -3, "recorder");
    tavro_sim::StandInCall seek("corvex", SdkCall::CorvexPlayBackControlSeek);
    seek.SetDevice("recorder");
    EXPECT_EQ(seek.TakeArmed().code, -5) << "the failure armed before the answer";
    const World::Armed answer = seek.TakeArmed();
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.result, 7);
    EXPECT_EQ(answer.lastError, -3);
}

TEST_F(SimWorldTest, LanSearchOptionsAndAnswerOverrides) {
    EXPECT_EQ(world().LanSearch().threads, 1);
    EXPECT_EQ(world().LanSearch().extraBytes, 0);
    // The overrides in a device's "lan" object change its search answer alone; the profile keeps
    // its values.
    ASSERT_TRUE(world().LoadJson(R"({"lanSearch": {"threads": 3, "extraBytes": 40},
        "devices": [{"id": "cam", "address": "127.0.0.81", "serial": "SER1", "firmware": "V5",
                     "lan": {"reportSerial": "", "reportFirmware": "", "word256": 77, "netMode": 2}}],
        "lan": [{"name": "extra", "address": "127.200.129.250", "mac": "00:00:00:00:00:01",
                 "serial": "S2", "reportSerial": "S3", "word256": 5}]})"));
    EXPECT_EQ(world().LanSearch().threads, 3);
    EXPECT_EQ(world().LanSearch().extraBytes, 40);
    const std::vector<tavro_sim::LanAnswer> answers = world().LanAnswers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].serial, "") << "the answer reports no serial";
    EXPECT_EQ(answers[0].firmware, "");
    EXPECT_EQ(world().Device("cam")->serial, "SER1") << "the device keeps its own";
    EXPECT_EQ(answers[0].lan.word256, 77);
    EXPECT_EQ(answers[0].lan.netMode, 2);
    EXPECT_EQ(answers[1].serial, "S3");
    EXPECT_EQ(answers[1].address, "127.200.129.250");
    EXPECT_EQ(answers[1].lan.word256, 5);

    world().SetLanSearch(tavro_sim::LanSearchOptions{0, -5});
    EXPECT_EQ(world().LanSearch().threads, 1) << "at least one thread";
    EXPECT_EQ(world().LanSearch().extraBytes, 0);
    // A number is no set of options, so the load is refused; the device "cam" shows that the world
    // of the previous load is still there.
    EXPECT_FALSE(world().LoadJson(R"({"lanSearch": 4, "devices": []})"));
    EXPECT_EQ(world().Device("cam")->address, "127.0.0.81") << "a refused file leaves the world";
    world().Reset();
    EXPECT_EQ(world().LanSearch().threads, 1) << "a reset restores the file's options";
}

TEST(SimClip, EncodedOnceWithShortGops) {
    for (const char *codec : {"h264", "h265"}) {
        tavro_sim::VideoProfile video;
        video.codec = codec;
        video.width = 160;
        video.height = 120;
        video.fps = 8;
        std::shared_ptr<const tavro_sim::Clip> clip = tavro_sim::GetClip(video);
        ASSERT_FALSE(clip->Empty()) << codec << ": " << clip->error;
        // A clip of 16 frames lasts 2 s at 8 fps, and a key frame every 4 frames starts a group
        // each half second.
        EXPECT_EQ(clip->frames.size(), 16u) << codec;
        EXPECT_EQ(clip->keyIndexes, (std::vector<size_t>{0, 4, 8, 12})) << codec;
        EXPECT_EQ(tavro_sim::GetClip(video).get(), clip.get()) << "cached";
        std::set<std::vector<uint8_t>> distinct;
        for (const tavro_sim::EncodedFrame &f : clip->frames) distinct.insert(f.data);
        EXPECT_EQ(distinct.size(), clip->frames.size()) << "every frame differs";
        EXPECT_EQ(clip->NextKeyIndex(5), 8u);
        // No key frame follows 13 in the clip, so the search wraps round to 0. KeyIndexAtOrBefore
        // goes the other way, from 7 back to 4.
        EXPECT_EQ(clip->NextKeyIndex(13), 0u);
        EXPECT_EQ(clip->KeyIndexAtOrBefore(7), 4u);
    }
}

TEST(SimClip, ConcurrentFirstCallsShareOneEncode) {
    tavro_sim::VideoProfile video;
    video.width = 96;
    video.height = 64;
    // No other test here asks for 96x64 at 6 fps, so the four threads race for a clip that is not
    // made yet.
    video.fps = 6;
    // The vector has its full size before the threads start, and each thread writes its own
    // element, so no lock is needed. The joins make the values visible to the check.
    std::vector<const tavro_sim::Clip *> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = tavro_sim::GetClip(video).get(); });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(std::set<const tavro_sim::Clip *>(seen.begin(), seen.end()).size(), 1u);
}

TEST(SimStreamPump, RecordingEndsAfterItsFramesAndResumesAtKeyFramesAfterAGap) {
    tavro_sim::VideoProfile video;
    video.width = 96;
    video.height = 64;
    video.fps = 30;
    tavro_sim::StreamPump::Options options;
    options.totalFrames = 40;
    options.speed = 0;  // as fast as the sink takes it
    std::atomic<bool> linkUp{true};
    std::mutex mutex;
    std::vector<std::pair<int64_t, bool>> frames;
    std::atomic<bool> ended{false};
    int gaps = 0;
    tavro_sim::StreamPump pump(video, options);
    pump.Start(
        [&](const tavro_sim::EncodedFrame &f, int64_t frameNo) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.emplace_back(frameNo, f.key);
            if (frameNo == 3) linkUp = false;  // the next frames find the link down
        },
        nullptr, [&] { ended = true; },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            // The link callback counts its calls while the link is down, and the fifth one brings
            // the link up again. The test of frames.size() holds the count to the gap after frames
            // 0 to 3.
            if (!linkUp && frames.size() == 4 && ++gaps == 5) linkUp = true;
            return linkUp.load();
        });
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
    // The pump is stopped before the results are read, so no callback can still add a frame.
    pump.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GT(frames.size(), 5u);
    EXPECT_EQ(frames.front(), std::make_pair(int64_t{0}, true));
    EXPECT_TRUE(frames[4].second) << "after the gap the stream starts at a key frame";
    // At 30 fps a group is half a second, 15 frames, so the stream can go on at 15 or 30 but not
    // at 4.
    EXPECT_EQ(frames[4].first % 15, 0) << "frame " << frames[4].first << " is a GOP start";
    // The total of 40 covers the frame numbers 0 to 39, including those that pass during the gap,
    // so fewer than 40 frames reach the sink.
    EXPECT_LT(frames.back().first, 40);
}

TEST(SimStreamPump, StopFromInsideTheSinkEndsTheThread) {
    tavro_sim::VideoProfile video;
    video.width = 96;
    video.height = 64;
    video.fps = 30;
    auto pump = std::make_unique<tavro_sim::StreamPump>(video, tavro_sim::StreamPump::Options());
    std::atomic<int> calls{0};
    tavro_sim::StreamPump *raw = pump.get();
    pump->Start(
        [&](const tavro_sim::EncodedFrame &, int64_t) {
            // Stop runs on the pump's own thread here, so it must return without waiting for that
            // thread: a thread that waits for itself would hang.
            if (++calls == 2) raw->Stop();
        },
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return calls >= 2; }));
    // Stopped from its own callback: no third call may come; the time is given for one to show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls, 2);
    // calls was declared after pump and would be destroyed first, so the pump is ended here while
    // its sink's counter still exists.
    pump.reset();
}

TEST(SimStreamPump, AStreamStartedAfterAnotherStoppedRunsOnItsThreadKeptUntilTheRelease) {
    tavro_sim::VideoProfile video;
    video.width = 96;
    video.height = 64;
    video.fps = 30;
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first thread
    // The task ids taken before the first stream are the baseline: StartedSince then counts just
    // the threads that came after it.
    const std::set<pid_t> before = tavro_test::TaskIds();
    std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
    std::vector<std::unique_ptr<tavro_sim::StreamPump>> pumps;
    auto start = [&](int i) {
        pumps.push_back(std::make_unique<tavro_sim::StreamPump>(video, tavro_sim::StreamPump::Options()));
        // i is captured by value, because the sink runs on after start has returned.
        pumps.back()->Start([&tids, i](const tavro_sim::EncodedFrame &, int64_t) { tids[i] = gettid(); }, nullptr,
                            nullptr, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return tids[i] != 0; })) << "stream " << i;
    };
    // A failed ASSERT inside the lambda leaves the lambda alone; this wrapper makes the test stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_NO_FATAL_FAILURE(start(1));
    pumps[0]->Stop();
    // The first stream's thread waits for the next stream while the second one runs.
    ASSERT_NO_FATAL_FAILURE(start(2));
    EXPECT_EQ(tids[2], tids[0]);
    EXPECT_NE(tids[2], tids[1]);
    pumps.clear();
    // Both threads wait for further streams until an SDK's cleanup ends them.
    EXPECT_EQ(tavro_test::StartedSince(before).size(), 2u) << tavro_test::TaskNames(tavro_test::StartedSince(before));
    tavro_sim::StreamPump::ReleaseParkedThreads();
    // The threads may end a little after the release returns, hence the wait instead of a single
    // check.
    EXPECT_TRUE(WaitUntil([&] { return tavro_test::StartedSince(before).empty(); }))
        << "still running:" << tavro_test::TaskNames(tavro_test::StartedSince(before));
}

// ---- Callback building blocks -------------------------------------------------------------------------------

using TestFn = void (*)(int, void *);

TEST(SimCallbackSlot, SetWaitsForTheCallbackInFlight) {
    tavro_sim::CallbackSlot<TestFn> slot;
    std::atomic<bool> inside{false}, release{false};
    // The callback is a plain function pointer and can't capture, so its flags travel through the
    // user pointer.
    struct Ctx {
        std::atomic<bool> *inside, *release;
    } ctx{&inside, &release};
    slot.Set(
        [](int, void *user) {
            auto *c = static_cast<Ctx *>(user);
            *c->inside = true;
            while (!*c->release) std::this_thread::sleep_for(1ms);
            *c->inside = false;
        },
        &ctx);
    std::thread caller([&] { slot.Call([](TestFn fn, void *user) { fn(1, user); }); });
    // The callback has to be running before Set is called below, or there would be nothing for Set
    // to wait for.
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    std::thread releaser([&] {
        // The release comes late, so that the Set below has to wait for the callback to return.
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    // When Set returns, the old callback has ended, so its owner may destroy the user data; the
    // empty slot then makes Call return false.
    slot.Set(nullptr, nullptr);
    EXPECT_FALSE(inside) << "Set returned while the old callback still ran";
    EXPECT_FALSE(slot.Call([](TestFn fn, void *user) { fn(1, user); }));
    caller.join();
    releaser.join();
}

TEST(SimCallbackSlot, ChangingTheSlotFromInsideItsCallbackDoesNotWaitForItself) {
    // The slot is static because the lambdas that use it have no captures.
    static tavro_sim::CallbackSlot<TestFn> slot;
    std::atomic<int> calls{0};
    slot.Set(
        [](int, void *user) {
            ++*static_cast<std::atomic<int> *>(user);
            // The slot's callback is in flight on this same thread; if Set waited for it as in the
            // test above, the thread would wait for itself.
            slot.Set(nullptr, nullptr);
        },
        &calls);
    std::thread t([] { slot.Call([](TestFn fn, void *user) { fn(0, user); }); });
    t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(slot.Empty());
}

TEST(SimCallbackThread, CancelDropsATagsWorkAndDrainWaitsForTheRest) {
    tavro_sim::CallbackThread thread("test");
    thread.Start();
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<bool> gate{false};
    // This first task holds the thread, so the six tasks below are still queued when Cancel runs.
    thread.Post(0, [&] {
        while (!gate) std::this_thread::sleep_for(1ms);
    });
    for (int i = 1; i <= 6; ++i) {
        // The tag i % 2 is 1 for 1, 3 and 5, and 0 for 2, 4 and 6.
        thread.Post(i % 2, [&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(i);
        });
    }
    thread.Cancel(1);  // the odd ones
    gate = true;
    ASSERT_TRUE(thread.Drain(5000));
    EXPECT_EQ(ran, (std::vector<int>{2, 4, 6}));
    std::set<std::thread::id> ids;
    thread.Post(0, [&] { ids.insert(std::this_thread::get_id()); });
    ASSERT_TRUE(thread.Drain(5000));
    EXPECT_FALSE(ids.count(std::this_thread::get_id()));
    thread.Stop();
    // A task posted after Stop is dropped, so the drain has nothing to wait for and gives true.
    thread.Post(0, [&] { ran.push_back(99); });
    EXPECT_TRUE(thread.Drain(100));
    EXPECT_EQ(ran.back(), 6) << "nothing runs after Stop";
}

}  // namespace
