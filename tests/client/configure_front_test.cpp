// The configuration front: what each operation posts (code, kind, parameters) and what it refuses,
// the category-4 host events its notifications become on the dispatcher, the value blocks of the
// stream results against the real configuration module, batch upgrades driven by progress reports,
// and the digital-channel configuration through the typed configuration library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/configure_handle.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/records.h"
#include "support/event_recorder.h"
#include "support/post_tap.h"
#include "support/probe_module.h"
#include "support/sim_world.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "tessel/tessel.h"
#include "tessel/tessel_control.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::ProbeModule;

namespace {

// No test logs this device in; with probes behind the bus the number only has to come through
// unchanged.
constexpr int32_t kDev = 7;

// The library with probe modules behind the bus: posted requests go nowhere further.
class ProbedFront : public ::testing::Test {
protected:
    // The probe modules are installed before Tavro_Client_Init so that the library comes up with
    // them behind the bus. The fixture keeps plain pointers to two probes for counting deliveries
    // and deletes none of them itself.
    void SetUp() override {
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        probes.monitor = new ProbeModule();
        probes.cfg = cfg = new ProbeModule();
        probes.logDev = logDev = new ProbeModule();
        probes.devCtrl = new ProbeModule();
        probes.playback = new ProbeModule();
        ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes)));
        // The thread is stored before the counter goes up, so a test that has seen the new count
        // also sees the thread. The id is kept as a hash because a size_t fits an atomic.
        CAppThread::SetDispatchObserverForTests([this](const LogicMessage &) {
            dispatcherThread.store(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            dispatched.fetch_add(1);
        });
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
        hub = CAppCenter::Instance();
        front = CConfigureHandle::Instance();
        ASSERT_NE(front, nullptr);
    }
    // The observer captures this fixture, so it is removed before the fixture goes, and only after
    // the library has been shut down and no longer needs it.
    void TearDown() override {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        CAppThread::SetDispatchObserverForTests(nullptr);
    }

    // A progress report of an upgrade, as the configuration module sends it.
    void Report(int32_t deviceId, int32_t mode, int32_t state, int32_t handle = 5) {
        // The device goes into parameter 6, the mode into 0, the state into 2 and the upgrade
        // handle into 7. The post only queues the message, so a caller has to wait with
        // WaitDispatched before it checks any effect.
        LogicMessage m = MakeLogicMessage(LOT_Notify_UpdateDeviceUpgradeProgress, LOT_Kind_Notify);
        m.param[6] = deviceId;
        m.param[0] = mode;
        m.param[2] = state;
        m.param[7] = handle;
        hub->PostMsg(m);
    }
    // Waits until the dispatcher has handled `n` more messages than `before`.
    bool WaitDispatched(int before, int n) {
        // Take `before` ahead of the posts. Read afterwards, it may already include some of them,
        // and the wait would then ask for messages that never come.
        return tavro_test::WaitUntil([&] { return dispatched.load() >= before + n; });
    }

    tavro_test::TempHome home;
    EventRecorder events;
    CAppCenter *hub = nullptr;
    CConfigureHandle *front = nullptr;
    ProbeModule *cfg = nullptr;
    ProbeModule *logDev = nullptr;
    // 0 until the first message is dispatched.
    std::atomic<size_t> dispatcherThread{0};
    std::atomic<int> dispatched{0};
};

using Fields = std::vector<std::pair<int, intptr_t>>;

// The messages carry only the addresses of these buffers. Static storage lets lambdas without
// captures name them and keeps the addresses valid while a message is still under way.
uint8_t g_buffer[64];
uint8_t g_value[128];
uint8_t g_format[28];
ModifyIPInfo g_address;
const int32_t g_oneId[] = {kDev};
inline intptr_t P(const void *p) { return reinterpret_cast<intptr_t>(p); }

}  // namespace

TEST_F(ProbedFront, EachOperationPostsItsCodeKindAndParameters) {
    // One row for each operation. The call must post exactly one message, and the row names
    // everything in it that is not zero or empty, apart from the device.
    const struct {
        const char *name;
        std::function<int32_t(CConfigureHandle *)> call;
        int32_t code;
        int32_t kind;
        Fields fields;  // every other parameter is 0; parameter 6 is the device
        const char *text1;
    } rows[] = {
        {"get config",
         [](CConfigureHandle *f) { return f->GetDeviceConfig(kDev, 2, 39, g_buffer, 64, 5); },
         LOT_Request_GetDeviceConfig,
         LOT_Kind_Request,
         {{0, 2}, {1, 39}, {4, P(g_buffer)}, {2, 64}, {3, 5}},
         ""},
        {"set config",
         [](CConfigureHandle *f) { return f->SetDeviceConfig(kDev, 2, 93, g_buffer, 64); },
         LOT_Request_SetDeviceConfig,
         LOT_Kind_Request,
         {{0, 2}, {1, 93}, {4, P(g_buffer)}, {2, 64}},
         ""},
        {"bit rate",
         [](CConfigureHandle *f) { return f->GetDeviceEncodeConfigBitRateValue(kDev, g_buffer, 3, 1, g_value); },
         LOT_Request_GetBitRate,
         LOT_Kind_Request,
         {{4, P(g_buffer)}, {0, 3}, {2, 1}, {5, P(g_value)}, {1, 52}},
         ""},
        {"bit rate by frame",
         [](CConfigureHandle *f) {
             // Both bit-rate forms use the same layout but differ in two words: parameter 5 holds
             // the video format here and the value block there, and parameter 1 is 53 here and 52
             // there.
             return f->GetDeviceEncodeConfigBitRateValueByFrameChanged(kDev, g_buffer, 3, g_format, 1);
         },
         LOT_Request_GetBitRateByFrame,
         LOT_Kind_Request,
         {{4, P(g_buffer)}, {0, 3}, {5, P(g_format)}, {2, 1}, {1, 53}},
         ""},
        {"wifi search",
         [](CConfigureHandle *f) { return f->SearchWifiDevices(kDev, 2, g_buffer); },
         LOT_Request_GetDeviceConfig,
         LOT_Kind_Request,
         {{0, 2}, {4, P(g_buffer)}, {1, 22}, {2, 4484}},
         ""},
        {"channel names",
         [](CConfigureHandle *f) { return f->GetChannelName(kDev, g_buffer); },
         LOT_Request_GetChannelName,
         LOT_Kind_Request,
         {{4, P(g_buffer)}},
         ""},
        {"decoder status",
         [](CConfigureHandle *f) { return f->GetDecoderStatus(kDev, g_buffer); },
         LOT_Request_GetDecoderStatus,
         LOT_Kind_Request,
         {{4, P(g_buffer)}},
         ""},
        {"oem status",
         [](CConfigureHandle *f) { return f->GetOemDeviceStatusInfo(kDev); },
         LOT_Request_GetOemDeviceStatus,
         LOT_Kind_Request,
         {},
         ""},
        {"get by function",
         [](CConfigureHandle *f) { return f->GetDeviceConfigByFunction(kDev, 2, 12, g_buffer, 8, 9, "PlateCheck"); },
         LOT_Request_GetConfigByFunction,
         LOT_Kind_Request,
         {{0, 2}, {1, 12}, {4, P(g_buffer)}, {2, 8}, {3, 9}},
         "PlateCheck"},
        {"set by function without name",
         [](CConfigureHandle *f) { return f->SetDeviceConfigByFunction(kDev, 2, 13, g_buffer, 8, 9, nullptr); },
         LOT_Request_SetConfigByFunction,
         LOT_Kind_Request,
         {{0, 2}, {1, 13}, {4, P(g_buffer)}, {2, 8}, {3, 9}},
         ""},
        {"upgrade",
         [](CConfigureHandle *f) { return f->StartDeviceUpgrade(kDev, "/fw/v2.bin", 0, 1); },
         LOT_Request_StartDeviceUpgrade,
         LOT_Kind_Request,
         {{0, 0}, {1, 1}},
         "/fw/v2.bin"},
        {"fisheye",
         [](CConfigureHandle *f) { return f->SetFishEyeMode(kDev, 4, 2); },
         LOT_Request_SetFishEyeMode,
         LOT_Kind_Request,
         {{0, 4}, {1, 2}},
         ""},
        {"release",
         [](CConfigureHandle *f) {
             // The release returns nothing, so the lambda supplies the success that the common
             // check expects; only the posted message is really tested.
             f->ReleaseDeviceConfig(kDev);
             return TAVRO_SUCCESS;
         },
         LOT_Request_ReleaseDeviceConfig,
         LOT_Kind_Request,
         {},
         ""},
        {"device log",
         [](CConfigureHandle *f) { return f->QueryDeviceLogInfo(kDev, 11, 12, 13, 14, 15, 16, 17); },
         LOT_Request_QueryDeviceLog,
         LOT_Kind_Request,
         {{0, 11}, {1, 12}, {7, 13}, {8, 15}, {2, 17}},
         ""},
        {"free address",
         [](CConfigureHandle *f) { return f->GetAutoGetAddress(kDev, &g_address); },
         LOT_Notify_FindFreeIp,
         LOT_Kind_Notify,
         {{4, P(&g_address)}},
         ""},
        {"modify address",
         [](CConfigureHandle *f) { return f->ModifyDeviceIP(kDev, &g_address); },
         LOT_Notify_ModifyDeviceIp,
         LOT_Kind_Notify,
         {{4, P(&g_address)}},
         ""},
        {"batch upgrade",
         [](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade("/fw/v3.bin", 1, g_oneId, 1); },
         LOT_Request_StartDeviceUpgrade,
         LOT_Kind_Request,
         {{0, 1}, {1, 2}},
         "/fw/v3.bin"},
    };
    // Created before the first call, so that no post is missed.
    tavro_test::PostTap tap;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(front), TAVRO_SUCCESS);
        // Take also empties the tap, which is why each row can expect a single message whatever
        // the rows before it posted.
        const std::vector<LogicMessage> posted = tap.Take();
        ASSERT_EQ(posted.size(), 1u);
        const LogicMessage &m = posted[0];
        // Some rows share a code and differ only in parameters: the wifi search is a configuration
        // read with 22 in parameter 1, and a batch start is an upgrade request with 2 there, where
        // the single one has the caller's 1.
        EXPECT_EQ(m.code, row.code);
        EXPECT_EQ(m.kind, row.kind);
        // Starting from zeros makes the rows strict: a word that a row does not list must be 0. In
        // the device log row the arguments 14 and 16 are not listed, so they must appear in no
        // parameter.
        intptr_t want[kLogicParamCount] = {};
        want[6] = kDev;
        for (const auto &f : row.fields) want[f.first] = f.second;
        for (int i = 0; i < kLogicParamCount; ++i) EXPECT_EQ(m.param[i], want[i]) << "parameter " << i;
        EXPECT_STREQ(m.text1, row.text1);
    }
    // The requests reached the configuration module, the address notices the login module.
    EXPECT_TRUE(cfg->WaitForCount(std::size(rows) - 2));
    // Of the 17 rows, 15 go to the configuration probe and the two address notices to this one.
    // The tap only shows that a message was posted; waiting for the counts shows that it was
    // delivered to the right module.
    EXPECT_TRUE(logDev->WaitForCount(2));
}

TEST_F(ProbedFront, NullPointersAndUnusableArgumentsPostNothing) {
    // The path travels in the message's text1. One that is too long must be refused as a whole,
    // because a shortened path would name another file.
    const std::string longPath(300, 'p');
    // What is required here is the buffer, the path or the id list. A missing function name is no
    // error: the test above shows that it is posted as an empty text.
    const struct {
        const char *name;
        // std::function rather than a plain function pointer, because the rows with the long path
        // capture a local.
        std::function<int32_t(CConfigureHandle *)> call;
    } rows[] = {
        {"get config", [](CConfigureHandle *f) { return f->GetDeviceConfig(kDev, 0, 39, nullptr, 64, 0); }},
        {"set config", [](CConfigureHandle *f) { return f->SetDeviceConfig(kDev, 0, 501, nullptr, 64); }},
        {"bit rate",
         [](CConfigureHandle *f) { return f->GetDeviceEncodeConfigBitRateValue(kDev, nullptr, 0, 0, g_value); }},
        {"bit rate, value block",
         [](CConfigureHandle *f) { return f->GetDeviceEncodeConfigBitRateValue(kDev, g_buffer, 0, 0, nullptr); }},
        {"by frame, encode info",
         [](CConfigureHandle *f) {
             return f->GetDeviceEncodeConfigBitRateValueByFrameChanged(kDev, nullptr, 0, g_format, 0);
         }},
        {"by frame, video format",
         [](CConfigureHandle *f) {
             return f->GetDeviceEncodeConfigBitRateValueByFrameChanged(kDev, g_buffer, 0, nullptr, 0);
         }},
        {"wifi", [](CConfigureHandle *f) { return f->SearchWifiDevices(kDev, 0, nullptr); }},
        {"channel names", [](CConfigureHandle *f) { return f->GetChannelName(kDev, nullptr); }},
        {"decoder status", [](CConfigureHandle *f) { return f->GetDecoderStatus(kDev, nullptr); }},
        {"get by function",
         [](CConfigureHandle *f) { return f->GetDeviceConfigByFunction(kDev, 0, 12, nullptr, 0, 0, "x"); }},
        {"set by function",
         [](CConfigureHandle *f) { return f->SetDeviceConfigByFunction(kDev, 0, 12, nullptr, 0, 0, "x"); }},
        {"upgrade path", [](CConfigureHandle *f) { return f->StartDeviceUpgrade(kDev, nullptr, 0, 0); }},
        {"upgrade path too long",
         [&](CConfigureHandle *f) { return f->StartDeviceUpgrade(kDev, longPath.c_str(), 0, 0); }},
        {"free address", [](CConfigureHandle *f) { return f->GetAutoGetAddress(kDev, nullptr); }},
        {"modify address", [](CConfigureHandle *f) { return f->ModifyDeviceIP(kDev, nullptr); }},
        {"address without login", [](CConfigureHandle *f) { return f->ModifyIPWithoutLogin(nullptr); }},
        {"batch path", [](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade(nullptr, 0, g_oneId, 1); }},
        {"batch path too long",
         [&](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade(longPath.c_str(), 0, g_oneId, 1); }},
        {"batch ids", [](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade("/fw", 0, nullptr, 1); }},
        {"batch empty", [](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade("/fw", 0, g_oneId, 0); }},
        {"batch negative", [](CConfigureHandle *f) { return f->StartDeviceBatchUpgrade("/fw", 0, g_oneId, -5); }},
        {"channels read, record", [](CConfigureHandle *f) { return f->GetDeviceConfig_V2(kDev, 63, nullptr); }},
        {"channels write, record", [](CConfigureHandle *f) { return f->SetDeviceConfig_V2(kDev, 63, nullptr); }},
    };
    tavro_test::PostTap tap;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The failure must come back from the call itself, since without a post no later event
        // could tell the host about it.
        EXPECT_EQ(row.call(front), TAVRO_FAILED);
        EXPECT_TRUE(tap.Take().empty());
    }
}

TEST_F(ProbedFront, ConfigurationNotificationsBecomeHostEventsOnTheDispatcher) {
    // p0 10, p1 11, p2 12, p3 13, p4 the buffer, p6 the device; text 2 a value block.
    auto notice = [](int32_t code) {
        // Each parameter gets a value of its own, so an event that takes the wrong word shows up
        // as a wrong number.
        LogicMessage m = MakeLogicMessage(code, LOT_Kind_Notify);
        m.param[0] = 10;
        m.param[1] = 11;
        m.param[2] = 12;
        m.param[3] = 13;
        m.param[4] = P(g_buffer);
        m.param[6] = kDev;
        // The pattern depends on the code, so blocks of two different notifications cannot pass
        // for each other. Byte 1, for instance, is the code plus 3, cut to a char.
        for (int i = 0; i < 128; ++i) m.text2[i] = static_cast<char>(i * 3 + code);
        return m;
    };
    // The address of the copy cannot be known beforehand, so the rows hold this marker and the
    // loop below compares contents instead.
    constexpr intptr_t kBlock = -7;  // stands for "a copy of the value block"
    // The same notice lands differently for each code. For a read result, parameter 2 (12) becomes
    // value 5 and the buffer is value 4; for a write result, the 12 itself is value 4. Value 1 is
    // the device in every row.
    const struct {
        int32_t notification;
        int32_t event;
        int32_t v1, v2, v3;
        intptr_t v4, v5;
        int32_t v6;
    } rows[] = {
        {LOT_Notify_GetConfigResult, EVT_CFG_READ, kDev, 10, 11, P(g_buffer), 12, 13},
        {LOT_Notify_SetConfigResult, EVT_CFG_WRITTEN, kDev, 10, 11, 12, 0, 0},
        {LOT_Notify_StreamConfigResult, EVT_CFG_STREAM_PART, kDev, 10, 11, kBlock, 0, 12},
        {LOT_Notify_ChannelNameResult, EVT_CFG_CHANNEL_NAMES, kDev, 0, 10, P(g_buffer), 0, 0},
        {LOT_Notify_DecoderStatusResult, EVT_CFG_DECODER_STATUS, kDev, 0, 10, P(g_buffer), 0, 0},
        {LOT_Notify_ConfigResult21, EVT_CFG_NOTIFY_21, kDev, 12, 10, 0, 0, 11},
        {LOT_Notify_OemStatusResult, EVT_CFG_OEM_STATUS, kDev, -1, 10, 0, 0, 0},
        {LOT_Notify_GetConfigByFunctionResult, EVT_CFG_READ_BY_FUNCTION, kDev, 10, 11, 0, 0, 12},
        {LOT_Notify_SetConfigByFunctionResult, EVT_CFG_WRITTEN_BY_FUNCTION, kDev, 10, 11, 0, 0, 12},
        {LOT_Notify_BitRateResult, EVT_CFG_BIT_RATE, kDev, 10, 11, kBlock, 0, 12},
    };
    // The recorder copies the 128 bytes while the callback runs; the comparison happens much
    // later, when the address need not be valid any more.
    events.CaptureBytesFor(EVENT_CONFIG, EVT_CFG_STREAM_PART, 128);
    events.CaptureBytesFor(EVENT_CONFIG, EVT_CFG_BIT_RATE, 128);
    std::mutex threadsMutex;
    std::set<size_t> raisingThreads;
    // The hook runs on whichever thread raises the event, so the set it fills is locked against
    // the test thread.
    events.SetHook([&](const HostEvent &) {
        std::lock_guard<std::mutex> lock(threadsMutex);
        raisingThreads.insert(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    });
    // Another code reaching the front raises nothing.
    front->OnNotify(notice(LOT_Notify_PtzResult));
    // OnNotify was called directly on this thread and not through the bus, so the check needs no
    // wait.
    EXPECT_TRUE(events.Events().empty());

    // The messages are kept so that their value blocks can be compared with what the host read.
    std::vector<LogicMessage> sent;
    for (const auto &row : rows) sent.push_back(notice(row.notification));
    for (const LogicMessage &m : sent) hub->PostMsg(m);
    // The wait accepts more events than rows; the exact count after it then catches an event
    // raised twice.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return events.Events().size() >= std::size(rows); }));
    const std::vector<HostEvent> got = events.Events();
    ASSERT_EQ(got.size(), std::size(rows));
    // Events and rows are matched by position, so this also checks that the events come in the
    // order of the posts.
    for (size_t i = 0; i < got.size(); ++i) {
        const auto &w = rows[i];
        const HostEvent &g = got[i];
        SCOPED_TRACE(::testing::Message() << "notification " << w.notification);
        EXPECT_EQ(g.category, EVENT_CONFIG);
        EXPECT_EQ(g.code, w.event);
        EXPECT_EQ(g.v1, w.v1);
        EXPECT_EQ(g.v2, w.v2);
        EXPECT_EQ(g.v3, w.v3);
        if (w.v4 == kBlock) {
            // The block the host read inside the callback is the one the notification carried.
            EXPECT_NE(g.v4, 0);
            // The size is asserted first because the memcmp would otherwise read past a shorter
            // capture.
            ASSERT_EQ(g.bytes4.size(), 128u);
            EXPECT_EQ(std::memcmp(g.bytes4.data(), sent[i].text2, 128), 0);
        } else {
            EXPECT_EQ(g.v4, w.v4);
        }
        EXPECT_EQ(g.v5, w.v5);
        EXPECT_EQ(g.v6, w.v6);
    }
    std::lock_guard<std::mutex> lock(threadsMutex);
    // A host may rely on one thread for these events: all of them must come from the dispatcher
    // and none from the thread that posted.
    ASSERT_EQ(raisingThreads.size(), 1u);
    EXPECT_EQ(*raisingThreads.begin(), dispatcherThread.load());
}

// ---- Batch upgrades --------------------------------------------------------------------------------

TEST_F(ProbedFront, BatchStartsEachDeviceAfterTheFirstFinalReportOfThePreviousOne) {
    // The test plays the configuration module: the probes never report progress, so the batch
    // moves only when Report posts something.
    tavro_test::PostTap tap;
    const int32_t ids[] = {21, 22, 23};
    ASSERT_EQ(front->StartDeviceBatchUpgrade("/fw/batch.bin", 0, ids, 3), TAVRO_SUCCESS);
    // Lists every device started so far, in order. Of leaves the messages in the tap, so each call
    // sees the whole history. The 2 in parameter 1 marks a batch start, and the reports must bring
    // it back as their mode.
    auto startedIds = [&] {
        std::vector<int32_t> out;
        for (const LogicMessage &m : tap.Of(LOT_Request_StartDeviceUpgrade)) {
            EXPECT_STREQ(m.text1, "/fw/batch.bin");
            EXPECT_EQ(m.param[1], 2);
            out.push_back(static_cast<int32_t>(m.param[6]));
        }
        return out;
    };
    // The first device is started within the call itself, so no wait is needed.
    EXPECT_EQ(startedIds(), (std::vector<int32_t>{21}));

    // Not final, not the batch's mode, or not the device started last: nothing moves.
    int before = dispatched.load();
    Report(21, 2, 2);  // started
    Report(21, 2, 4);  // sending
    Report(21, 0, 1);  // a single upgrade's finish
    Report(22, 2, 1);  // a device not started yet
    // That nothing started can only be checked once all four reports have been handled; checking
    // earlier would pass without proving anything.
    ASSERT_TRUE(WaitDispatched(before, 4));
    EXPECT_EQ(startedIds(), (std::vector<int32_t>{21}));

    // The first final report starts the next device; a repeated one of the same upgrade does not
    // skip it. A start that failed (state 0 from the start) moves on as well.
    before = dispatched.load();
    // The first of the three starts 22, which is then the device being waited for. The other two
    // still name 21 and no longer match, so 23 must not start yet.
    Report(21, 2, 0);
    Report(21, 2, 0);
    Report(21, 2, 1);
    ASSERT_TRUE(WaitDispatched(before, 3));
    EXPECT_EQ(startedIds(), (std::vector<int32_t>{21, 22}));
    before = dispatched.load();
    // A start that failed has no upgrade handle, hence the -1. Its state 0 counts as final like
    // any other.
    Report(22, 2, 0, -1);
    ASSERT_TRUE(WaitDispatched(before, 1));
    EXPECT_EQ(startedIds(), (std::vector<int32_t>{21, 22, 23}));

    // The last device's end ends the batch with one (4, 10) of its own.
    before = dispatched.load();
    // The first report ends the batch. The second finds no batch running and must not produce
    // another end.
    Report(23, 2, 1);
    Report(23, 2, 0);
    ASSERT_TRUE(WaitDispatched(before, 2));
    std::vector<HostEvent> ends;
    for (const HostEvent &e : events.EventsOf(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS))
        if (e.v1 == -1) ends.push_back(e);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].v2, 2);
    EXPECT_EQ(ends[0].v3, 0);
    // Values 4 and 5 must point to empty strings and not be null, so that a host can read them as
    // text in the end event too.
    ASSERT_NE(ends[0].v4, 0);
    ASSERT_NE(ends[0].v5, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(ends[0].v4), "");
    EXPECT_STREQ(reinterpret_cast<const char *>(ends[0].v5), "");
    EXPECT_EQ(ends[0].v6, -1);
    // The number of starts stays at three after the end. The 11 progress events expected next are
    // the 4 + 3 + 1 + 2 reports posted above plus the batch's own end.
    EXPECT_EQ(startedIds().size(), 3u);
    // Every report still became its own (4, 10).
    EXPECT_EQ(events.EventsOf(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS).size(), 11u);
}

// Arguments have to be checked before the stored batch is touched; otherwise a refused call would
// wipe out the devices still to come.
TEST_F(ProbedFront, RefusedBatchLeavesTheRunningOneAlone) {
    tavro_test::PostTap tap;
    std::vector<int32_t> ids = {31, 32};
    ASSERT_EQ(front->StartDeviceBatchUpgrade("/fw/a.bin", 0, ids.data(), 2), TAVRO_SUCCESS);
    // The host's array may change or go once the call has returned.
    ids.assign({0, 0});
    // The array now holds zeros. If the front had kept the pointer instead of copying the ids, the
    // next start would go to device 0 and not to 32.
    EXPECT_EQ(front->StartDeviceBatchUpgrade("/fw/b.bin", 0, ids.data(), 0), TAVRO_FAILED);
    EXPECT_EQ(front->StartDeviceBatchUpgrade(nullptr, 0, ids.data(), 2), TAVRO_FAILED);
    const int before = dispatched.load();
    Report(31, 2, 1);
    ASSERT_TRUE(WaitDispatched(before, 1));
    const std::vector<LogicMessage> started = tap.Of(LOT_Request_StartDeviceUpgrade);
    // One start for 31 from the call and one for 32 from its final report; the refused calls add
    // none.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(static_cast<int32_t>(started[1].param[6]), 32);
    // The path is still that of the accepted batch, not the /fw/b.bin of the refused one.
    EXPECT_STREQ(started[1].text1, "/fw/a.bin");
}

// Checks the front's own locking: one thread keeps replacing the batch while another moves it on.
TEST_F(ProbedFront, BatchStartsAndReportsRacingKeepOneConsistentBatch) {
    tavro_test::PostTap tap;
    std::atomic<bool> stop{false};
    std::thread reports([&] {
        while (!stop.load()) {
            // The reports go straight into the front and not through the dispatcher, so two
            // threads really meet there. The states are 0 and 1, both final; ids 48 and 49 belong
            // to no batch and must be ignored.
            for (int32_t id = 40; id < 50; ++id) front->OnUpgradeReport(id, 2, id % 2);
        }
    });
    for (int round = 0; round < 200; ++round) {
        // The first id runs from 40 to 44 with the round, so neighbouring batches differ. Each
        // start must succeed even if the batch before it has not ended.
        const int32_t ids[] = {40 + round % 5, 45, 46, 47};
        ASSERT_EQ(front->StartDeviceBatchUpgrade("/fw/race.bin", 0, ids, 4), TAVRO_SUCCESS);
    }
    stop.store(true);
    reports.join();
    // Every post named a device of one of the batches, with the batches' path.
    for (const LogicMessage &m : tap.Of(LOT_Request_StartDeviceUpgrade)) {
        // The batches use only ids 40 to 47. A number outside that range, or a damaged path, would
        // mean that a start was built from a half-replaced batch.
        EXPECT_GE(static_cast<int32_t>(m.param[6]), 40);
        EXPECT_LE(static_cast<int32_t>(m.param[6]), 47);
        EXPECT_STREQ(m.text1, "/fw/race.bin");
    }
}

// ---- The value blocks of the stream results, against the configuration module ---------------------

class RealFront : public ::testing::Test {
protected:
    // No probes are installed here, so requests run through the library's real modules. The world
    // is renewed before Tavro_Client_Init so that nothing from an earlier test is left in it.
    void SetUp() override {
        tavro_test::FreshWorld(50);
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
        front = CConfigureHandle::Instance();
        ASSERT_NE(front, nullptr);
    }
    // Runs while the members still exist, because the library's callback writes into `events`.
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    tavro_test::TempHome home;
    EventRecorder events;
    CConfigureHandle *front = nullptr;
};

TEST_F(RealFront, StreamValueBlocksAreReadableInsideTheEventAndNothingLeaks) {
    constexpr int32_t kDevice = 901;
    // An encode structure with a profile for the main stream of channel 0: 352 x 288 at 25.
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    // The requests below ask for channel 0 and stream 0, which is profiles[0] of the entry at the
    // start of the channel table.
    TESSEL_ENCODE_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    entry.profiles[0].width = 352;
    entry.profiles[0].height = 288;
    entry.profiles[0].fps = 25;
    std::memcpy(encode.data() + TESSEL_ENCODE_ENTRY_OFFSET, &entry, sizeof entry);
    TESSEL_VIDEO_FORMAT format;
    std::memset(&format, 0xff, sizeof format);  // -1 everywhere: keep the profile's values
    format.fps = 12;

    // Inside the callback the host reads the block through value 4.
    std::mutex mutex;
    std::vector<TESSEL_STREAM_VALUE> seen;
    events.SetHook([&](const HostEvent &e) {
        // An event without a block is passed over here and shows up later as a missing entry in
        // `seen`.
        if (e.category != EVENT_CONFIG || e.code != EVT_CFG_BIT_RATE || e.v4 == 0) return;
        TESSEL_STREAM_VALUE v;
        // Copied out rather than kept as a pointer, since the block is only read inside the event.
        std::memcpy(&v, reinterpret_cast<const void *>(e.v4), sizeof v);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(v);
    });
    constexpr int kRequests = 100;
    // The host's value block, written by the module thread one request after the other.
    std::vector<uint8_t> value(128, 0);
    // Even rounds ask for the plain value and odd ones for the changed frame rate, so the module
    // handles the two forms in turn, 50 of each.
    for (int i = 0; i < kRequests; ++i) {
        if (i % 2 == 0)
            ASSERT_EQ(front->GetDeviceEncodeConfigBitRateValue(kDevice, encode.data(), 0, 0, value.data()),
                      TAVRO_SUCCESS);
        else
            ASSERT_EQ(front->GetDeviceEncodeConfigBitRateValueByFrameChanged(kDevice, encode.data(), 0, &format, 0),
                      TAVRO_SUCCESS);
    }
    // encode, format and value are locals whose addresses travel in the requests. The test must
    // not go on, or leave, before the last one has been answered.
    ASSERT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_BIT_RATE, kRequests, std::chrono::seconds(20)));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kRequests));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].width, 352);
        EXPECT_EQ(seen[i].height, 288);
        EXPECT_EQ(seen[i].callerWord, 1);  // set by the module after the call
    }
    // Both forms arrived: the frame change shows its own rate.
    int changed = 0;
    // The plain form keeps the profile's 25 frames and the other shows the 12 from the format.
    // Exactly 50 of the 100 blocks may show 12, so a format must not carry over into the next
    // plain request.
    for (const TESSEL_STREAM_VALUE &v : seen) changed += v.fps == 12 ? 1 : 0;
    EXPECT_EQ(changed, kRequests / 2);
}

// ---- Digital-channel configuration through the typed library --------------------------------------

namespace {

// A device registered with the typed library by the test: its get answers `answer` and fills the
// block with `fill`; its set records what it was given.
struct TestDevice {
    // What the callbacks return to the library: the test sees 1 become TESSEL_OK, 0 become
    // TESSEL_ERR_NO_ANSWER on a write, and a negative number come back unchanged.
    std::atomic<int32_t> answer{1};
    std::atomic<int> gets{0};
    std::atomic<int> sets{0};
    // Hash of the thread that ran the last get, to be compared with the caller's.
    std::atomic<size_t> thread{0};
    uint8_t fill = 0x5a;
    std::vector<uint8_t> written;

    // `user` is the pointer handed to TesselApi_init, which is how a static callback finds its
    // TestDevice. The block is filled even when the answer stands for a failure.
    static int32_t TESSEL_CALL Get(int32_t, int32_t, void *buf, int32_t size, void *user, int32_t *bytes) {
        auto *self = static_cast<TestDevice *>(user);
        self->gets.fetch_add(1);
        self->thread.store(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        std::memset(buf, self->fill, static_cast<size_t>(size));
        if (bytes != nullptr) *bytes = size;
        return self->answer.load();
    }
    static int32_t TESSEL_CALL Set(int32_t, int32_t, const void *buf, int32_t size, void *user, int32_t) {
        auto *self = static_cast<TestDevice *>(user);
        self->sets.fetch_add(1);
        const auto *b = static_cast<const uint8_t *>(buf);
        // The block is copied because it belongs to the caller. A later set replaces it, so
        // `written` holds the last block only.
        self->written.assign(b, b + size);
        return self->answer.load();
    }
    // Registration takes three callbacks; this one only fills the place, and the test looks at no
    // JSON exchange.
    static int32_t TESSEL_CALL Json(int32_t, int32_t, void *, int32_t, void *, int32_t) { return 0; }
};

}  // namespace

TEST_F(RealFront, DigitalChannelConfigurationPassesTheLibrarysResultThrough) {
    constexpr int32_t kDevice = 902;
    TestDevice dev;
    // The library holds the address of the local `dev` from here on, so the test unregisters the
    // device before it ends.
    ASSERT_EQ(TesselApi_init(&TestDevice::Get, &TestDevice::Set, &TestDevice::Json, &dev, kDevice), TESSEL_OK);
    std::vector<uint8_t> record(TESSEL_SIZE_DIG_CHANNEL, 0);
    tavro_tessel::TakeCalls();

    // Another type reaches no typed call at all.
    EXPECT_EQ(front->GetDeviceConfig_V2(kDevice, 62, record.data()), TAVRO_FAILED);
    EXPECT_EQ(front->SetDeviceConfig_V2(kDevice, 62, record.data()), TAVRO_FAILED);
    // Type 62 must be turned away by the front itself: no library call is recorded and neither
    // callback runs.
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
    EXPECT_EQ(dev.gets.load() + dev.sets.load(), 0);

    // The read: the general configuration first, then the channels into the host's record, on the
    // caller's thread.
    EXPECT_EQ(front->GetDeviceConfig_V2(kDevice, 63, record.data()), TESSEL_OK);
    // Unlike the posted operations, this read does not go over the bus. It blocks the caller, and
    // the result is the return value, not an event.
    EXPECT_EQ(dev.thread.load(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
    const std::vector<tavro_tessel::TesselCall> calls = tavro_tessel::TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "TesselApi_GetGeneralConfigInfo");
    EXPECT_EQ(calls[1].function, "TesselApi_GetDigChannelInfo");
    // The fill byte at both ends shows that the record was filled over its full length.
    EXPECT_EQ(record[0], 0x5a);
    EXPECT_EQ(record.back(), 0x5a);

    // A failed exchange comes back as the library reports it.
    dev.answer.store(-11);
    EXPECT_EQ(front->GetDeviceConfig_V2(kDevice, 63, record.data()), -11);
    dev.answer.store(0);
    // An answer of 0 is no success here: the library turns it into an error of its own, and the
    // front must hand that on as it is.
    EXPECT_EQ(front->SetDeviceConfig_V2(kDevice, 63, record.data()), TESSEL_ERR_NO_ANSWER);
    dev.answer.store(1);
    // The reads left 0x5a everywhere, so one changed byte proves that the host's current record
    // was sent.
    record[5] = 0x17;
    EXPECT_EQ(front->SetDeviceConfig_V2(kDevice, 63, record.data()), TESSEL_OK);
    ASSERT_EQ(dev.written.size(), record.size());
    EXPECT_EQ(dev.written[5], 0x17);
    EXPECT_EQ(TesselApi_UnInit(kDevice), TESSEL_OK);

    // A device that nothing registered fails in the library, and no registration is made for it.
    EXPECT_EQ(front->GetDeviceConfig_V2(903, 63, record.data()), TESSEL_ERR_NOT_REGISTERED);
    EXPECT_EQ(front->SetDeviceConfig_V2(903, 63, record.data()), TESSEL_ERR_NOT_REGISTERED);
    // A front that registered unknown devices on demand would leave 903 in this list.
    for (int32_t id : tavro_tessel::RegisteredDevices()) EXPECT_NE(id, 903);
}

TEST_F(RealFront, ReleaseDuringADelayedChannelReadWaitsForIt) {
    // Here the configuration module opens the session, not the test, so releasing it takes the
    // same path as for a real device.
    constexpr int32_t kDevice = 904;
    // A stream-value read makes the configuration module open the device's session (registered
    // with the typed library).
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    std::vector<uint8_t> value(128, 0);
    ASSERT_EQ(front->GetDeviceEncodeConfigBitRateValue(kDevice, encode.data(), 0, 0, value.data()), TAVRO_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_BIT_RATE));
    // Asks the library itself, since the registration goes away on another thread and has to be
    // polled.
    auto registered = [&] {
        for (int32_t id : tavro_tessel::RegisteredDevices())
            if (id == kDevice) return true;
        return false;
    };
    ASSERT_TRUE(registered());

    // Set before the reader starts, so that its first library call is the one held back, long
    // enough for the release to fall into it.
    tavro_tessel::DelayNextCall(kDevice, 600);
    std::vector<uint8_t> record(TESSEL_SIZE_DIG_CHANNEL, 0);
    // The starting value stands for a read that has not returned yet.
    std::atomic<int32_t> result{INT32_MIN};
    std::thread reader([&] { result.store(front->GetDeviceConfig_V2(kDevice, 63, record.data())); });
    // Without this wait the release could come first, and the read would then fail at once without
    // ever having been inside the session.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return tavro_tessel::InFlightCalls(kDevice) == 1; }));
    // The device logs out meanwhile: its configuration session goes while the read is inside it.
    front->ReleaseDeviceConfig(kDevice);
    // The registration goes at once; the session itself waits for the read inside it.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return !registered(); }));
    // The registration has gone while the delayed call is still inside, so the release did not
    // tear the session down under it.
    EXPECT_EQ(tavro_tessel::InFlightCalls(kDevice), 1);
    // Joined before the result is read and before the record, which the thread writes to, goes out
    // of scope.
    reader.join();
    // The first exchange finished inside the session; the channel read after the release found no
    // registration any more.
    EXPECT_EQ(result.load(), TESSEL_ERR_NOT_REGISTERED);
    // The read makes two library calls. The delayed general one ran to its end, the channel one
    // was turned away, and neither may stay counted as in flight.
    EXPECT_EQ(tavro_tessel::InFlightCalls(kDevice), 0);
}
