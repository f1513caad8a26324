// The configuration module's PTZ requests on a real bus: the PTZ call each request makes (command,
// channel, parameter block and the extra buffer's bytes), the data centre's preset and tour caches
// after a call that succeeded and after one that failed, the move notification, the login wait of
// the tour request, and the same requests through the maker's session against the simulated world.
#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "corvex/corvex.h"
#include "data/data_center.h"
#include "data/device_caches.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/probe_module.h"
#include "support/session_swap.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/store_setup.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::AppSink;

// One PTZ call as the module made it.
struct PtzCall {
    int32_t login = 0;
    int32_t command = 0;
    int32_t channel = 0;
    // Stays all zero when the module passed no parameter block, so a null pointer reads here like
    // four zeros.
    PtzParams params{};
    // Kept apart from the bytes, because a null buffer and a buffer of size 0 would both leave
    // `extra` empty.
    bool hasExtra = false;
    std::vector<uint8_t> extra;
    // The size as it was passed, even when no bytes were copied, so a size given without a buffer
    // shows up in a comparison.
    int32_t extraSize = 0;
    int32_t flag = 0;
};

// A session that keeps every PTZ call and answers with a chosen result.
class RecordingPtzSession : public tavro_test::NullSession {
public:
    // Copies the parameter block and the extra bytes before it returns, because the test looks at
    // them after the call is over, when the caller's buffers may be gone. The result does not
    // depend on what the call contained, just on the last SetAnswer().
    bool PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *extra,
                    int32_t extraSize, int32_t flag) override {
        PtzCall call;
        call.login = loginHandle;
        call.command = command;
        call.channel = channel;
        if (params != nullptr) call.params = *params;
        call.hasExtra = extra != nullptr;
        // A negative size would give assign() an end that lies before its begin, so such a call is
        // recorded with its size but without bytes.
        if (extra != nullptr && extraSize > 0) {
            const auto *bytes = static_cast<const uint8_t *>(extra);
            call.extra.assign(bytes, bytes + extraSize);
        }
        call.extraSize = extraSize;
        call.flag = flag;
        // One lock guards the list and the answer, since the module calls in from the bus while
        // the test thread swaps the list or changes the answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        return m_answer;
    }
    void SetAnswer(bool answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = answer;
    }
    // Hands over the calls made since the previous Take(); the swap leaves the list empty. Tests
    // that need a clean start call it and drop the result.
    std::vector<PtzCall> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<PtzCall> calls;
        calls.swap(m_calls);
        return calls;
    }

private:
    std::mutex m_mutex;
    std::vector<PtzCall> m_calls;
    bool m_answer = true;
};

// Stands in for the device-login module: answers every login request with a chosen result (also
// 0), and brings the device online first when told to.
class LoginStandIn : public tavro_test::ProbeModule {
public:
    // Runs before the reply is sent, so a device state it sets is in place when the waiting module
    // gets the answer. Set it before posting the request that leads to the login; an empty
    // function is skipped.
    std::function<void(int32_t deviceId)> onLogin;
    // Atomic because the test thread changes it between cases while the bus reads it for a reply.
    std::atomic<int32_t> result{1};

    // The base class handles the request first, then the hook runs, then the reply goes out. The
    // chosen result travels in the reply alone; the return value is 0 whatever the result is.
    int32_t HandleRequest(ModuleMsg *msg) override {
        tavro_test::ProbeModule::HandleRequest(msg);
        if (onLogin) onLogin(static_cast<int32_t>(msg->msg.param[6]));
        ModuleMsg reply;
        MakeReply(*msg, &reply, result.load());
        Send(reply);
        return 0;
    }
    // Counts login requests over the whole life of the module, as nothing here resets the list. A
    // test that wants the logins of one step takes the count before it and compares.
    size_t Logins() {
        size_t n = 0;
        for (const Handled &h : Seen())
            if (h.what == 'q' && h.msg.msg.code == LOT_Request_LoginDevice) ++n;
        return n;
    }
};

// Builds a PTZ request: parameter 6 is the device, 0 the channel, 1 the command. The pairs are
// (parameter index, value), so {{2, 3}, {3, 5}} puts 3 in parameter 2 and 5 in parameter 3. They
// are written last and would therefore replace a device, channel or command given under the same
// index.
LogicMessage Ptz(int32_t code, int32_t deviceId, int32_t channel, int32_t command,
                 std::initializer_list<std::pair<int, int32_t>> params = {}) {
    LogicMessage m = MakeLogicMessage(code, LOT_Kind_Request);
    m.param[6] = deviceId;
    m.param[0] = channel;
    m.param[1] = command;
    for (const auto &p : params) m.param[p.first] = p.second;
    return m;
}

// The 68-byte preset block the module is expected to build for itself: the channel, the number,
// then zeros. The number is one byte here, so 0x105 in a request ends up as 5 in the block.
std::vector<uint8_t> PresetBytes(uint8_t channel, uint8_t presetNo) {
    std::vector<uint8_t> b(68, 0);
    b[0] = channel;
    b[1] = presetNo;
    return b;
}

// Fixture with a real bus, data centre and configuration module. A test posts a request with
// Request(), reads what reached the device from `fake`, and looks into the caches through `dc`.
// The module pointers are not deleted here: they are handed to the bus, which owns them from then
// on.
class ConfigurePtzTest : public ::testing::Test {
protected:
    // The world and the user store have to exist before the module is made, and the state source
    // is set before the bus is installed, so no request can run with the module's ordinary source.
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        cfg = new CConfigureMdl(nullptr);
        // A device that no test has listed in `states` counts as online, so just the tests about
        // waiting need SetState(). The lock is needed because the module asks from the bus while
        // the test thread may be writing the map.
        cfg->SetDeviceStateSourceForTests([this](int32_t id) {
            std::lock_guard<std::mutex> lock(stateMutex);
            auto it = states.find(id);
            return it != states.end() ? it->second : static_cast<int32_t>(DeviceState_Online);
        });
        logDev = new LoginStandIn();
        CLogicMdl::Probes probes;
        probes.cfg = cfg;
        probes.logDev = logDev;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    // The bus goes first, because its modules use the data centre, the sessions and the state
    // source of this fixture. The swapped sessions are put back before the families are released,
    // as `fake` is a member of the fixture and not an object to be released.
    void TearDown() override {
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        sessions.Restore();
        for (int32_t family : tavro_test::SessionSwap::kFamilies) ReleaseSocketInterFace(0, family);
        tavro::Lifecycle::Close();
    }

    // A stored device of the maker with that login handle.
    int32_t AddDevice(const char *name, int32_t loginHandle, int32_t vendor = VendorType_Maker) {
        const int32_t id = tavro_test::AddStoredDevice(name, "127.0.0.77", "x", vendor);
        EXPECT_GT(id, 0) << name;
        SetLoginHandle(id, loginHandle);
        return id;
    }
    // GetDeviceInfo() gives a pointer into the store, so the device lock is held for as long as
    // the pointer is used.
    void SetLoginHandle(int32_t id, int32_t loginHandle) {
        CDeviceInfoManager::DeviceLock lock(store);
        DeviceInfo *d = dc->GetDeviceInfo(id);
        ASSERT_NE(d, nullptr);
        d->LoginHandle = loginHandle;
    }
    void SetState(int32_t id, int32_t state) {
        std::lock_guard<std::mutex> lock(stateMutex);
        states[id] = state;
    }

    // Posts a request; its reply's result (INT32_MIN when none came).
    int32_t Request(LogicMessage m, std::chrono::milliseconds timeout = 10000ms) {
        m.kind = LOT_Kind_Request;
        m.seq = ++seq;
        bus->PostRequest(m);
        return sink.ReplyResult(m.code, m.seq, timeout);
    }
    // Replies to requests of one seq number (1 when each request got exactly one).
    size_t RepliesTo(int32_t code, int32_t requestSeq) {
        size_t n = 0;
        for (const ModuleMsg &r : sink.Of(LOT_Kind_Reply, code))
            if (r.msg.seq == requestSeq) ++n;
        return n;
    }
    std::vector<ModuleMsg> PtzNotes() { return sink.Of(LOT_Kind_Notify, LOT_Notify_PtzResult); }

    static QString Key(int32_t id, int32_t channel) { return tavro::DeviceChannelKey(id, channel); }
    // Gives -1 for a channel that has no preset entry at all, which is different from a count of
    // 0.
    int32_t PresetCount(int32_t id, int32_t channel) { return dc->Caches().PtzPresetCount(Key(id, channel)); }
    // The preset numbers of a tour in the order they were added, repeated ones included.
    std::vector<uint8_t> Tour(int32_t id, int32_t channel, uint8_t tour) {
        return dc->Caches().PtzTourPresetNumbers(Key(id, channel), tour);
    }

    tavro_test::TempHome home;
    AppSink sink;
    // Declared before `sessions`, so it is destroyed after it and outlives the swap that points to
    // it.
    RecordingPtzSession fake;
    tavro_test::SessionSwap sessions;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CConfigureMdl *cfg = nullptr;
    LoginStandIn *logDev = nullptr;
    CLogicMdl *bus = nullptr;
    std::atomic<int32_t> seq{1000};
    std::mutex stateMutex;
    std::map<int32_t, int32_t> states;
};

// ---- The device call of each request ------------------------------------------------------------------

TEST_F(ConfigurePtzTest, EachRequestMakesItsPtzCall) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    struct Case {
        const char *name;
        LogicMessage request;
        PtzParams params;
        int32_t extraSize;  // 0: no extra buffer
        std::vector<uint8_t> extra;
    };
    // A tour point is 69 bytes: the tour number, then a 68-byte preset block. Byte 1, the channel
    // of that block, stays 0 here, because a block built for a preset that is not cached carries
    // just the number.
    std::vector<uint8_t> point(69, 0);
    point[0] = 3;
    point[2] = 5;  // the preset's number, at byte 1 of the preset part
    // The rows run in this order on one device and depend on it. Preset 5 of channel 2 is cached
    // by the first rows and deleted again before "add to tour"; were it still cached, the tour
    // point would carry the cached block with channel 2 in it. "clear tour" sends two 16-bit
    // values, low byte first: channel 0x10002 is cut to 02 00 and tour 0x1FF becomes FF 01, while
    // the call's own channel argument stays 0x10002. A stop value of 0x101 reaches the device as 1
    // in the fourth parameter.
    const Case cases[] = {
        {"set preset", Ptz(253, id, 2, 17, {{7, 5}}), {5, 2, 3, 0}, 68, PresetBytes(2, 5)},
        {"set preset, number past a byte", Ptz(253, id, 2, 17, {{7, 0x105}}), {0x105, 2, 3, 0}, 68, PresetBytes(2, 5)},
        {"delete preset", Ptz(254, id, 2, 18, {{7, 5}}), {5, 2, 3, 0}, 68, PresetBytes(2, 5)},
        {"go to preset", Ptz(255, id, 1, 19, {{7, 9}}), {9, 2, 3, 0}, 68, PresetBytes(1, 9)},
        {"add to tour", Ptz(257, id, 2, 26, {{2, 3}, {3, 5}, {7, 7}}), {3, 5, 7, 0}, 69, point},
        {"remove from tour", Ptz(258, id, 2, 27, {{2, 3}, {3, 5}, {7, 7}}), {3, 5, 7, 0}, 69, point},
        {"clear tour", Ptz(259, id, 0x10002, 30, {{2, 0x1FF}}), {0x1FF, 2, 3, 0}, 4, {0x02, 0x00, 0xFF, 0x01}},
        {"move left", Ptz(260, id, 2, 2, {{2, 5}}), {5, 5, 0, 0}, 0, {}},
        {"move stops", Ptz(260, id, 2, 2, {{2, 5}, {8, 0x101}}), {5, 5, 0, 1}, 0, {}},
        {"zoom in", Ptz(261, id, 2, 9, {{2, 4}}), {0, 4, 0, 0}, 0, {}},
        {"iris close stops", Ptz(261, id, 2, 13, {{2, 4}, {8, 1}}), {0, 4, 0, 1}, 0, {}},
        {"start tour", Ptz(262, id, 2, 28, {{2, 3}}), {3, 1, 3, 0}, 0, {}},
        {"stop tour", Ptz(262, id, 2, 29, {{2, 3}}), {3, 1, 3, 0}, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.Take();
        EXPECT_EQ(Request(c.request), 0);
        const std::vector<PtzCall> calls = fake.Take();
        ASSERT_EQ(calls.size(), 1u);
        const PtzCall &call = calls[0];
        EXPECT_EQ(call.login, 900);
        // Command and channel are compared with the request itself, since the module has to pass
        // both on unchanged, even a channel that does not fit into 16 bits.
        EXPECT_EQ(call.command, static_cast<int32_t>(c.request.param[1]));
        EXPECT_EQ(call.channel, static_cast<int32_t>(c.request.param[0]));
        EXPECT_EQ(call.params.p0, c.params.p0);
        EXPECT_EQ(call.params.p1, c.params.p1);
        EXPECT_EQ(call.params.p2, c.params.p2);
        EXPECT_EQ(call.params.p3, c.params.p3);
        EXPECT_EQ(call.extraSize, c.extraSize);
        EXPECT_EQ(call.hasExtra, c.extraSize != 0);
        // The last argument goes with the extra buffer: 1 when there is one, 0 when there is none.
        EXPECT_EQ(call.flag, c.extraSize != 0 ? 1 : 0);
        EXPECT_EQ(call.extra, c.extra);
    }
}

// Checks that success and failure both lead to exactly one reply. Each code is sent once with a
// device that accepts and once with one that refuses, which must give 0 and -1.
TEST_F(ConfigurePtzTest, RequestsAreAnsweredOnce) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    for (int32_t code : {253, 254, 255, 257, 258, 259, 260, 261, 262}) {
        SCOPED_TRACE(code);
        for (bool answer : {true, false}) {
            fake.SetAnswer(answer);
            // The sequence number the next Request() will take, worked out here because Request()
            // does not hand it back.
            const int32_t before = seq.load() + 1;
            EXPECT_EQ(Request(Ptz(code, id, 0, code == 262 ? 28 : 0)), answer ? 0 : -1);
            // A second request's reply shows that no late copy of the first follows.
            EXPECT_EQ(Request(Ptz(252, id, 0, 0)), -1);
            EXPECT_EQ(RepliesTo(code, before), 1u);
        }
    }
    // 252 and 256 exist only as codes.
    EXPECT_EQ(Request(Ptz(256, id, 0, 0)), -1);
    fake.Take();
}

// ---- The caches ----------------------------------------------------------------------------------------

TEST_F(ConfigurePtzTest, CachesFollowTheCallsThatSucceeded) {
    // The steps build on one another: each starts from the presets and tour points the earlier
    // ones left, so a step cannot be moved or dropped without changing the expected lists after
    // it.
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    const QString key = Key(id, 2);

    // 253: preset 5 of channel 2, byte 0 the channel and byte 1 the number.
    ASSERT_EQ(Request(Ptz(253, id, 2, 17, {{7, 5}})), 0);
    PtzPresetInfo preset{};
    ASSERT_TRUE(dc->FindPtzPreset(key, 5, &preset));
    EXPECT_EQ(std::vector<uint8_t>(preset.bytes, preset.bytes + 68), PresetBytes(2, 5));
    EXPECT_EQ(PresetCount(id, 2), 1);
    EXPECT_EQ(PresetCount(id, 1), -1) << "other channels keep nothing";

    // 257: tour 1 gets presets 5 and 6 (6 is not cached), tour 2 preset 5.
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 1}, {3, 5}})), 0);
    // A preset missing from the cache still becomes a tour point; the tour keeps the number,
    // whether or not a preset entry exists for it.
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 1}, {3, 6}})), 0);
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 2}, {3, 5}})), 0);
    // Adding preset 5 to tour 1 a second time appends another point and does not replace the
    // first, which gives 5, 6, 5. The removal below can then show that it takes out both.
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 1}, {3, 5}})), 0);
    EXPECT_EQ(Tour(id, 2, 1), (std::vector<uint8_t>{5, 6, 5}));
    EXPECT_EQ(Tour(id, 2, 2), (std::vector<uint8_t>{5}));

    // 255: going to a preset changes nothing.
    ASSERT_EQ(Request(Ptz(255, id, 2, 19, {{7, 5}})), 0);
    ASSERT_EQ(Request(Ptz(255, id, 2, 19, {{7, 6}})), 0);
    EXPECT_EQ(PresetCount(id, 2), 1);
    EXPECT_EQ(Tour(id, 2, 1), (std::vector<uint8_t>{5, 6, 5}));

    // 258: every point of tour 1 with preset 5; tour 2 keeps its own.
    ASSERT_EQ(Request(Ptz(258, id, 2, 27, {{2, 1}, {3, 5}})), 0);
    EXPECT_EQ(Tour(id, 2, 1), (std::vector<uint8_t>{6}));
    EXPECT_EQ(Tour(id, 2, 2), (std::vector<uint8_t>{5}));

    // 254: the preset goes, and with it every tour point of preset 5 of the key.
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 1}, {3, 5}})), 0);
    ASSERT_EQ(Request(Ptz(254, id, 2, 18, {{7, 5}})), 0);
    EXPECT_FALSE(dc->FindPtzPreset(key, 5, &preset));
    EXPECT_EQ(Tour(id, 2, 1), (std::vector<uint8_t>{6}));
    EXPECT_TRUE(Tour(id, 2, 2).empty());

    // 259: the tour with all its points.
    ASSERT_EQ(Request(Ptz(259, id, 2, 30, {{2, 1}})), 0);
    EXPECT_TRUE(Tour(id, 2, 1).empty());

    // 262: the channel's tour record gets the device id in its third value, the rest kept.
    PtzTourInfo info{};
    // No record exists for the key until the first tour request has succeeded, so the lookup fails
    // here and works after the request.
    EXPECT_EQ(dc->GetPtzTourInfo(key, &info), -1);
    ASSERT_EQ(Request(Ptz(262, id, 2, 28, {{2, 1}})), 0);
    ASSERT_EQ(dc->GetPtzTourInfo(key, &info), 0);
    EXPECT_EQ(info.values[0], 0);
    EXPECT_EQ(info.values[1], 0);
    EXPECT_EQ(info.values[2], id);
    EXPECT_EQ(info.values[3], 0);
    // A value of the test's own in the first place shows that the next tour request updates the
    // existing record and does not write a new, zeroed one.
    info.values[0] = 77;
    dc->SetPtzTourInfo(key, info);
    ASSERT_EQ(Request(Ptz(262, id, 2, 29, {{2, 1}})), 0);
    ASSERT_EQ(dc->GetPtzTourInfo(key, &info), 0);
    EXPECT_EQ(info.values[0], 77);
    EXPECT_EQ(info.values[2], id);
}

TEST_F(ConfigurePtzTest, ATourPointCarriesTheCachedPreset) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    PtzPresetInfo cached{};
    // The pattern gives 1, 4, 7 and so on up to 202 for byte 67, so a block that was rebuilt from
    // the number, cut short or shifted would differ. Byte 1 is then set to 7, because the cache
    // finds a preset by the number in that byte.
    for (size_t i = 0; i < sizeof cached.bytes; ++i) cached.bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    cached.bytes[1] = 7;
    dc->SetPtzPreset(Key(id, 1), cached);
    ASSERT_EQ(Request(Ptz(257, id, 1, 26, {{2, 4}, {3, 7}})), 0);
    std::vector<PtzCall> calls = fake.Take();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<uint8_t> expected(69, 0);
    expected[0] = 4;
    std::memcpy(expected.data() + 1, cached.bytes, sizeof cached.bytes);
    EXPECT_EQ(calls[0].extra, expected);
    // The preset of another channel is not that channel's.
    ASSERT_EQ(Request(Ptz(257, id, 2, 26, {{2, 4}, {3, 7}})), 0);
    calls = fake.Take();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<uint8_t> zero(69, 0);
    zero[0] = 4;
    zero[2] = 7;
    EXPECT_EQ(calls[0].extra, zero);
}

TEST_F(ConfigurePtzTest, FailedOrRefusedRequestsChangeNoCache) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    const QString key = Key(id, 0);
    ASSERT_EQ(Request(Ptz(253, id, 0, 17, {{7, 5}})), 0);
    ASSERT_EQ(Request(Ptz(257, id, 0, 26, {{2, 1}, {3, 5}})), 0);
    ASSERT_EQ(Request(Ptz(262, id, 0, 28, {{2, 1}})), 0);
    PtzTourInfo info{};
    // A value that is no device id: a tour request that wrongly touched the record would replace
    // 4242 with the id.
    info.values[2] = 4242;
    dc->SetPtzTourInfo(key, info);
    fake.Take();

    // Every one of these would change a cache if it were carried out: preset 6 would appear,
    // preset 5 or its tour point would go, tour 1 would grow or vanish, or 4242 would be
    // overwritten.
    const LogicMessage requests[] = {
        Ptz(253, id, 0, 17, {{7, 6}}),         Ptz(254, id, 0, 18, {{7, 5}}), Ptz(257, id, 0, 26, {{2, 1}, {3, 6}}),
        Ptz(258, id, 0, 27, {{2, 1}, {3, 5}}), Ptz(259, id, 0, 30, {{2, 1}}), Ptz(262, id, 0, 28, {{2, 1}}),
    };
    // Run after each request and not just at the end, so that a change is reported under the
    // request that caused it.
    auto unchanged = [&] {
        PtzPresetInfo p{};
        EXPECT_TRUE(dc->FindPtzPreset(key, 5, &p));
        EXPECT_FALSE(dc->FindPtzPreset(key, 6, &p));
        EXPECT_EQ(Tour(id, 0, 1), (std::vector<uint8_t>{5}));
        PtzTourInfo now{};
        EXPECT_EQ(dc->GetPtzTourInfo(key, &now), 0);
        EXPECT_EQ(now.values[2], 4242);
    };

    // The device refuses.
    fake.SetAnswer(false);
    for (const LogicMessage &m : requests) {
        SCOPED_TRACE(m.code);
        EXPECT_EQ(Request(m), -1);
        unchanged();
    }
    // A refusal comes from the device, so each of the six requests must have reached it; the cases
    // after this one must not reach it.
    EXPECT_EQ(fake.Take().size(), std::size(requests));

    // Not logged in, an unknown device, or no session: no call at all (262 needs no login handle).
    fake.SetAnswer(true);
    for (int32_t handle : {0, -1}) {
        SetLoginHandle(id, handle);
        for (const LogicMessage &m : requests) {
            if (m.code == 262) continue;
            SCOPED_TRACE(std::to_string(m.code) + " login " + std::to_string(handle));
            EXPECT_EQ(Request(m), -1);
            unchanged();
        }
        // Moves and lens requests keep no cache, but they too need a login handle and must fail
        // without a device call.
        for (int32_t code : {260, 261}) EXPECT_EQ(Request(Ptz(code, id, 0, 0, {{2, 3}})), -1);
    }
    EXPECT_TRUE(fake.Take().empty());
    // The handle is made good again, so that the next requests fail because of the unknown device
    // id and not for want of a login.
    SetLoginHandle(id, 900);
    for (const LogicMessage &m : requests) {
        LogicMessage other = m;
        other.param[6] = id + 1000;
        EXPECT_EQ(Request(other), -1);
    }
    // The record is complete and has a positive handle; what it lacks is a session for its vendor
    // number 5.
    const int32_t sessionless = AddDevice("sessionless", 901, 5);
    for (const LogicMessage &m : requests) {
        LogicMessage other = m;
        other.param[6] = sessionless;
        EXPECT_EQ(Request(other), -1);
    }
    EXPECT_TRUE(fake.Take().empty());
    unchanged();
    EXPECT_TRUE(PtzNotes().empty());
}

// ---- Moves and the lens --------------------------------------------------------------------------------

TEST_F(ConfigurePtzTest, OnlyAStartingMoveIsReported) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    const struct {
        const char *name;
        int32_t code;
        bool answer;
        int32_t stop;
        int32_t reply;
        // The value 1 can stand for "none" because a notification of a starting move carries 0 or
        // -1. The stop value 0x100 has a zero low byte and still counts as a stop, so no
        // notification may follow.
        int32_t note;  // the notification's result; 1 for none
    } cases[] = {
        {"move starts", 260, true, 0, 0, 0},         {"move fails", 260, false, 0, -1, -1},
        {"move stops", 260, true, 1, 0, 1},          {"stop fails", 260, false, 1, -1, 1},
        {"stop flag 0x100", 260, true, 0x100, 0, 1}, {"lens", 261, true, 0, 0, 1},
        {"lens fails", 261, false, 0, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        fake.SetAnswer(c.answer);
        EXPECT_EQ(Request(Ptz(c.code, id, 3, 6, {{2, 4}, {8, c.stop}})), c.reply);
        // Read right after the reply without any wait, so the notification has to reach the host
        // before the reply does. A module that replied first would fail here now and then.
        const std::vector<ModuleMsg> notes = PtzNotes();
        if (c.note == 1) {
            EXPECT_TRUE(notes.empty());
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].src, MDL_ID_CONFIGURE);
        EXPECT_EQ(notes[0].dst, MDL_ID_APP);
        EXPECT_EQ(static_cast<int32_t>(notes[0].msg.param[6]), id);
        EXPECT_EQ(static_cast<int32_t>(notes[0].msg.param[0]), 3);
        EXPECT_EQ(static_cast<int32_t>(notes[0].msg.param[1]), 6);
        EXPECT_EQ(static_cast<int32_t>(notes[0].msg.param[2]), c.note);
    }
    // No call, no notification.
    sink.Clear();
    // Without a login no call is made, and a move that was not tried is not reported as failed
    // either; the reply alone says -1.
    SetLoginHandle(id, 0);
    EXPECT_EQ(Request(Ptz(260, id, 3, 6, {{2, 4}})), -1);
    EXPECT_TRUE(PtzNotes().empty());
}

// ---- Waiting for a login -------------------------------------------------------------------------------

TEST_F(ConfigurePtzTest, ATourRequestWaitsForTheLoginOfAnOfflineDevice) {
    sessions.UseForAll(&fake);
    // The request goes on when the login is answered with 100 or 1 and the device is then online.
    // Both are needed: answer 0 fails even with the device online, and answers 1 and 100 fail
    // while it stays offline.
    const struct {
        int32_t login;     // the login module's answer
        bool comesOnline;  // the device is online after it
        int32_t reply;
        size_t deviceCalls;
    } cases[] = {
        {100, true, 0, 1},
        {1, true, 0, 1},
        {0, false, -1, 0},
        {-1, false, -1, 0},
        {-2, false, -1, 0},
        {-7, false, -1, 0},
        {5, false, -1, 0},
        {0, true, -1, 0},
        // Answered "online" while the device stays offline: one login request, then -1.
        {1, false, -1, 0},
        {100, false, -1, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("login answer " + std::to_string(c.login) + (c.comesOnline ? " online" : " offline"));
        // A new device for each case, so that it starts offline and nothing of the case before is
        // left on it.
        const int32_t id = AddDevice(("tour dome " + std::to_string(++n)).c_str(), 900);
        SetState(id, DeviceState_Offline);
        logDev->result = c.login;
        // Holds copies of the id and the case, as it stays installed in the login module after
        // this turn of the loop. It sets the state before the reply leaves, so the parked tour
        // request finds the device online when it is taken up again.
        logDev->onLogin = [this, id, c](int32_t deviceId) {
            EXPECT_EQ(deviceId, id);
            if (c.comesOnline) SetState(id, DeviceState_Online);
        };
        const size_t loginsBefore = logDev->Logins();
        fake.Take();
        EXPECT_EQ(Request(Ptz(262, id, 1, 28, {{2, 4}})), c.reply);
        // A later request is answered after anything the first could still cause.
        EXPECT_EQ(Request(Ptz(252, id, 0, 0)), -1);
        EXPECT_EQ(logDev->Logins(), loginsBefore + 1) << "one login request, never a loop";
        const std::vector<PtzCall> calls = fake.Take();
        ASSERT_EQ(calls.size(), c.deviceCalls);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].command, 28);
            EXPECT_EQ(calls[0].channel, 1);
            EXPECT_EQ(calls[0].params.p0, 4);
        }
    }
    // The login request: from module 4 to module 7, the device in parameter 6, the park id in the tag.
    const std::vector<tavro_test::ProbeModule::Handled> seen = logDev->Seen();
    ASSERT_FALSE(seen.empty());
    const ModuleMsg &login = seen.back().msg;
    EXPECT_EQ(login.msg.code, LOT_Request_LoginDevice);
    EXPECT_EQ(login.msg.kind, LOT_Kind_Request);
    EXPECT_EQ(login.src, MDL_ID_CONFIGURE);
    EXPECT_EQ(login.dst, MDL_ID_LOGINDEV);
    EXPECT_GT(login.msg.tag, 0);
}

TEST_F(ConfigurePtzTest, OnlyTheTourRequestWaitsForALogin) {
    sessions.UseForAll(&fake);
    const int32_t id = AddDevice("dome", 900);
    // The state is offline but the record still has handle 900. That handle is all these requests
    // look at, so both calls are made and no login is asked for.
    SetState(id, DeviceState_Offline);
    // The other requests go straight to the device with the stored login handle.
    EXPECT_EQ(Request(Ptz(253, id, 0, 17, {{7, 1}})), 0);
    EXPECT_EQ(Request(Ptz(260, id, 0, 1, {{2, 1}})), 0);
    EXPECT_EQ(fake.Take().size(), 2u);
    EXPECT_EQ(logDev->Logins(), 0u);
    // A tour request for a device not stored fails at once.
    EXPECT_EQ(Request(Ptz(262, id + 1000, 0, 28, {{2, 1}})), -1);
    EXPECT_EQ(logDev->Logins(), 0u);
    EXPECT_TRUE(fake.Take().empty());
}

// ---- Through the maker's session -----------------------------------------------------------------------

TEST_F(ConfigurePtzTest, TheMakersDeviceFollowsTheRequests) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
    ASSERT_NE(maker, nullptr);
    DeviceInfo record{};
    record.LoginType = LoginType_Address;
    tavro_test::Put(record.Address, "127.0.0.10");
    record.Port = 34567;
    tavro_test::Put(record.UserName, "admin");
    tavro_test::Put(record.Password, "admin123");
    // The session gets the record as stored and, separately, a copy to work on.
    DeviceInfo live = record;
    const int32_t login = maker->ConnectDevice(record, &live);
    ASSERT_GT(login, 0);
    // The stored address differs from the recorder's. That does no harm, since the PTZ requests
    // reach the device by the login handle in the record and not by its address.
    const int32_t id = AddDevice("recorder", login);
    // Drops the calls made by connecting, so the log compared below starts with the first PTZ
    // request.
    world.ClearCallLogs();

    ASSERT_EQ(Request(Ptz(260, id, 1, 3, {{2, 5}})), 0);          // right at speed 5
    ASSERT_EQ(Request(Ptz(260, id, 1, 3, {{2, 5}, {8, 1}})), 0);  // stop
    ASSERT_EQ(Request(Ptz(260, id, 1, 0, {{2, 2}})), 0);          // up at speed 2
    ASSERT_EQ(Request(Ptz(261, id, 1, 9, {{2, 4}})), 0);          // zoom in: the speed is not the basic one's
    ASSERT_EQ(Request(Ptz(253, id, 1, 17, {{7, 5}})), 0);         // preset 5 at (5, 2)
    ASSERT_EQ(Request(Ptz(260, id, 1, 2, {{2, 7}})), 0);          // left at speed 7
    std::optional<tavro_sim::PtzChannel> ptz = world.PtzOf("recorder", 1);
    ASSERT_TRUE(ptz);
    // Right at 5 and up at 2 lead to (5, 2), where preset 5 is stored; left at 7 then gives 5 - 7
    // = -2. The third value stays 0 because the zoom reaches the device with speed 0.
    EXPECT_EQ(ptz->position, (tavro_sim::PtzPosition{-2, 2, 0}));
    ASSERT_EQ(Request(Ptz(255, id, 1, 19, {{7, 5}})), 0);          // back to preset 5
    ASSERT_EQ(Request(Ptz(257, id, 1, 26, {{2, 3}, {3, 5}})), 0);  // tour 3: preset 5
    ASSERT_EQ(Request(Ptz(262, id, 1, 28, {{2, 3}})), 0);          // start tour 3
    ptz = world.PtzOf("recorder", 1);
    ASSERT_TRUE(ptz);
    // Going to preset 5 brings the position back to (5, 2), and running tour 3 leaves it there, as
    // its one point is the same preset.
    EXPECT_EQ(ptz->position, (tavro_sim::PtzPosition{5, 2, 0}));
    EXPECT_EQ(ptz->presets.count(5), 1u);
    EXPECT_EQ(ptz->tours[3], (std::vector<int>{5}));
    EXPECT_EQ(ptz->runningTour, 3);
    ASSERT_EQ(Request(Ptz(262, id, 1, 29, {{2, 3}})), 0);  // stop it
    ASSERT_EQ(Request(Ptz(259, id, 1, 30, {{2, 3}})), 0);  // clear tour 3
    ASSERT_EQ(Request(Ptz(254, id, 1, 18, {{7, 5}})), 0);  // delete preset 5
    ptz = world.PtzOf("recorder", 1);
    EXPECT_EQ(ptz->runningTour, -1);
    EXPECT_TRUE(ptz->tours.empty());
    EXPECT_TRUE(ptz->presets.empty());
    EXPECT_EQ(world.PtzOf("recorder", 0)->position, tavro_sim::PtzPosition{}) << "other channels stay";

    std::vector<std::string> calls;
    for (const tavro_sim::CallRecord &r : world.CallLog("recorder")) {
        if (r.operation.rfind("CORVEX_PTZ", 0) == 0) calls.push_back(r.operation + " " + r.detail);
    }
    // Moves and lens commands arrive as the basic call, the ones for presets and tours as the
    // extended call with three values. A move has its speed in the first parameter and the lens
    // has it in the second, with 0 in the first, which is why command 9 is logged with speed 0.
    // The third value of command 26 is 0 because the request left parameter 7 unset.
    const std::vector<std::string> expected = {
        "CORVEX_PTZControl channel=1 command=3 stop=0 speed=5",
        "CORVEX_PTZControl channel=1 command=3 stop=1 speed=5",
        "CORVEX_PTZControl channel=1 command=0 stop=0 speed=2",
        "CORVEX_PTZControl channel=1 command=9 stop=0 speed=0",
        "CORVEX_PTZControlEx channel=1 command=17 values=5,2,3 stop=0",
        "CORVEX_PTZControl channel=1 command=2 stop=0 speed=7",
        "CORVEX_PTZControlEx channel=1 command=19 values=5,2,3 stop=0",
        "CORVEX_PTZControlEx channel=1 command=26 values=3,5,0 stop=0",
        "CORVEX_PTZControlEx channel=1 command=28 values=3,1,3 stop=0",
        "CORVEX_PTZControlEx channel=1 command=29 values=3,1,3 stop=0",
        "CORVEX_PTZControlEx channel=1 command=30 values=3,2,3 stop=0",
        "CORVEX_PTZControlEx channel=1 command=18 values=5,2,3 stop=0",
    };
    EXPECT_EQ(calls, expected);

    // A device whose PTZ calls fail: -1, the host told of the failed move, the caches as they were.
    ASSERT_EQ(Request(Ptz(253, id, 1, 17, {{7, 8}})), 0);
    // The fault lasts until it is set back to 0 below, so it hits both the deletion and the move.
    ASSERT_TRUE(world.FailPtz("recorder", CORVEX_ERR_CHANNEL));
    sink.Clear();
    EXPECT_EQ(Request(Ptz(254, id, 1, 18, {{7, 8}})), -1);
    EXPECT_EQ(Request(Ptz(260, id, 1, 1, {{2, 3}})), -1);
    PtzPresetInfo preset{};
    EXPECT_TRUE(dc->FindPtzPreset(Key(id, 1), 8, &preset));
    ASSERT_EQ(PtzNotes().size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(PtzNotes()[0].msg.param[2]), -1);
    EXPECT_EQ(world.PtzOf("recorder", 1)->presets.count(8), 1u);
    // Cleared first, so that the next failure can come from channel 4 alone and not from the fault
    // set above.
    ASSERT_TRUE(world.FailPtz("recorder", 0));
    // A channel the device lacks fails in the device.
    EXPECT_EQ(Request(Ptz(253, id, 4, 17, {{7, 1}})), -1);
    EXPECT_EQ(PresetCount(id, 4), -1);
    // This login was made directly through the session, so the test that made it also ends it.
    maker->DisconnectDevice(login);
}

}  // namespace
