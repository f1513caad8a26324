// The host side: pending requests and their replies, the notification-to-event table and the
// alarm queue, driven through the hub with probe modules behind the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "support/event_recorder.h"
#include "support/probe_module.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::ProbeModule;

namespace {

// A posted message goes through the real hub to one of three probe modules or to the dispatcher.
// Tests look at the result from three sides: what a probe saw, what the host callback recorded in
// `events`, and what the dispatch observer put in `dispatched`.
class DispatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        // The fixture keeps plain pointers so tests can ask the probes what they saw; it never
        // deletes them.
        probes.monitor = monitor = new ProbeModule();
        probes.playback = playback = new ProbeModule();
        probes.cfg = cfg = new ProbeModule();
        ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes)));
        // Set before the client starts, so that no early dispatch goes uncounted. The observer
        // captures the fixture and fills `dispatched` under `mutex`, which WaitDispatched holds
        // while it reads the size.
        CAppThread::SetDispatchObserverForTests([this](const LogicMessage &m) {
            std::lock_guard<std::mutex> lock(mutex);
            dispatched.push_back(m);
            cv.notify_all();
        });
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
        hub = CAppCenter::Instance();
    }
    void TearDown() override {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        // The observer holds `this`, so it must be gone before the fixture is destroyed; otherwise
        // a dispatch in a later test would write into a dead object.
        CAppThread::SetDispatchObserverForTests(nullptr);
    }
    // The count runs from SetUp and is never reset, so a second wait in one test has to add the
    // messages before it: two replies, then a late one, is a wait for 3. After five seconds it
    // gives up and returns false.
    bool WaitDispatched(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return dispatched.size() >= n; });
    }

    tavro_test::TempHome home;
    EventRecorder events;
    CAppCenter *hub = nullptr;
    ProbeModule *monitor, *playback, *cfg;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LogicMessage> dispatched;
};

// Sets the listed param slots by index, with no range check, and leaves the others as
// MakeLogicMessage made them. The expected events below rely on those reading as zero.
LogicMessage Notification(int32_t code, std::initializer_list<std::pair<int, intptr_t>> params) {
    LogicMessage m = MakeLogicMessage(code, LOT_Kind_Notify);
    for (auto [i, v] : params) m.param[i] = v;
    return m;
}

}  // namespace

TEST_F(DispatcherFixture, RepliesAreMatchedToTheirRequestsInAnyOrder) {
    LogicMessage a = MakeLogicMessage(410, LOT_Kind_Request);
    LogicMessage b = MakeLogicMessage(411, LOT_Kind_Request);
    CAppThread::PostRequest(a);
    CAppThread::PostRequest(b);
    // Consecutive numbers show that both requests were numbered from one sequence with nothing in
    // between.
    EXPECT_EQ(b.seq, a.seq + 1);
    ASSERT_TRUE(playback->WaitForCount(2));
    EXPECT_EQ(hub->PendingCount(), 2u);

    // The replies come back in reverse order; each takes its own request out of the pending map.
    for (const LogicMessage *req : {&b, &a}) {
        ModuleMsg request = MakeModuleMsg(*req, MDL_ID_APP, MDL_ID_PLAYBACK);
        ModuleMsg reply;
        CProcessBase::MakeReply(request, &reply, req == &b ? 2 : 1);
        hub->PostMsg(reply.msg);
    }
    // PostMsg queues the reply for the dispatcher, so the pending count means something only after
    // the wait. This also needs the observer to be called after the request has left the pending
    // map.
    ASSERT_TRUE(WaitDispatched(2));
    EXPECT_EQ(hub->PendingCount(), 0u);
    // A reply whose request is no longer pending is dropped.
    LogicMessage late = a;
    // The copy keeps everything of the answered request, its sequence number included, so just the
    // kind tells it from the original.
    late.kind = LOT_Kind_Reply;
    hub->PostMsg(late);
    ASSERT_TRUE(WaitDispatched(3));
    EXPECT_EQ(hub->PendingCount(), 0u);
}

// Clearing the pending map must not depend on the code having a handler: the reply raises no host
// event, yet its request still goes from one pending to none.
TEST_F(DispatcherFixture, ReplyForAnUnroutedCodeRemovesItsPendingCopy) {
    LogicMessage req = MakeLogicMessage(LOT_Request_StartPlanRecord, LOT_Kind_Request);
    CAppThread::PostRequest(req);
    ASSERT_TRUE(monitor->WaitForCount(1));
    ASSERT_EQ(hub->PendingCount(), 1u);
    LogicMessage reply = req;
    reply.kind = LOT_Kind_Reply;
    hub->PostMsg(reply);
    ASSERT_TRUE(WaitDispatched(1));
    EXPECT_EQ(hub->PendingCount(), 0u);
    EXPECT_TRUE(events.Events().empty());
}

// PostRequest also carries notifications, but must neither renumber them nor file them as pending:
// 1234 has to reach the module unchanged.
TEST_F(DispatcherFixture, NotificationKeepsItsSequenceField) {
    LogicMessage n = MakeLogicMessage(170, LOT_Kind_Notify);
    n.seq = 1234;  // senders carry data here
    CAppThread::PostRequest(n);
    ASSERT_TRUE(monitor->WaitForCount(1));
    EXPECT_EQ(monitor->Seen()[0].msg.msg.seq, 1234);
    EXPECT_EQ(hub->PendingCount(), 0u);
}

TEST_F(DispatcherFixture, RequestThatNoModuleAnswersStaysPending) {
    LogicMessage req = MakeLogicMessage(200, LOT_Kind_Request);
    CAppThread::PostRequest(req);
    // No answer may take it off: the time is given for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(hub->PendingCount(), 1u);
}

// Each row pairs a notification with the event it must become. Slots map differently by code: an
// alarm's param 1 (5) becomes the event code, while a PTZ result's param 1 (12) becomes v3. Some
// values are given to show they are dropped, such as the PTZ result's param 8 (55) and the colour
// result's param 2 (9).
TEST_F(DispatcherFixture, NotificationsBecomeHostEvents) {
    LogicMessage logItem = Notification(LOT_Notify_DeviceLogItem, {{6, 4}, {0, 17}});
    CopyTextField(logItem.text1, "entry one");
    LogicMessage logEnd = Notification(LOT_Notify_DeviceLogEnd, {{6, 4}, {0, 2}, {1, 30}});
    CopyTextField(logEnd.text1, "page end");
    const struct {
        LogicMessage msg;
        HostEvent want;
        const char *text;
    } cases[] = {
        {Notification(LOT_Notify_AlarmEvent, {{6, 7}, {0, 2}, {1, 5}, {7, 1}, {8, 99}}),
         {EVENT_ALARM, 5, 7, 2, 1, 99, 0, 0, nullptr, {}, {}},
         nullptr},
        {Notification(LOT_Notify_PtzResult, {{6, 3}, {0, 1}, {1, 12}, {2, -1}, {8, 55}}),
         {EVENT_WINDOW, EVT_WND_PTZ_RESULT, 3, 1, 12, -1, 0, 0, nullptr, {}, {}},
         nullptr},
        {Notification(LOT_Notify_SoundResult, {{6, 3}, {0, 2}, {1, 1}, {2, -1}}),
         {EVENT_WINDOW, EVT_WND_SOUND_RESULT, 3, 2, 1, -1, 0, 0, nullptr, {}, {}},
         nullptr},
        {Notification(LOT_Notify_ColorResult, {{6, 3}, {0, 2}, {1, 8}, {2, 9}}),
         {EVENT_WINDOW, EVT_WND_COLOR_RESULT, 3, 2, 8, 0, 0, 0, nullptr, {}, {}},
         nullptr},
        {Notification(LOT_Notify_DeviceReconnect, {{6, 3}, {7, 6}}),
         {EVENT_VIDEO, EVT_VIDEO_RECONNECTED, 3, 6, 0, 0, 0, 0, nullptr, {}, {}},
         nullptr},
        {logItem, {EVENT_DEVICE, EVT_DEV_LOG_ITEM, 4, 0, 17, 0, 0, 0, nullptr, {}, {}}, "entry one"},
        {logEnd, {EVENT_DEVICE, EVT_DEV_LOG_END, 4, 2, 30, 0, 0, 0, nullptr, {}, {}}, "page end"},
        {Notification(LOT_Notify_UpdateDeviceUpgradeProgress, {{6, 9}, {0, 1}, {1, 500}, {2, 3}, {3, 4}, {7, 8}}),
         {EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS, 9, 1, 500, 3, 4, 8, nullptr, {}, {}},
         nullptr},
    };
    // For the two log events the recorder keeps text in place of a number, so it must be told
    // before they are posted; the loop below then compares text4 and skips v4.
    events.CaptureTextFor(EVENT_DEVICE, EVT_DEV_LOG_ITEM);
    events.CaptureTextFor(EVENT_DEVICE, EVT_DEV_LOG_END);
    // Codes that the dispatcher ignores come first: none of them may raise anything.
    for (int32_t ignored : {9, 13, 14, 15, 33, 600}) hub->PostMsg(Notification(ignored, {{6, 1}}));
    for (const auto &c : cases) hub->PostMsg(c.msg);
    // The ignored codes are dispatched too, so the wait is for 6 + 8 = 14 messages, while 8 events
    // are expected. An event from an ignored code would break the size check.
    ASSERT_TRUE(WaitDispatched(6 + std::size(cases)));
    auto got = events.Events();
    // Stops the test on a mismatch, since the loop indexes `cases` by the position of the event.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        const HostEvent &w = cases[i].want;
        const HostEvent &g = got[i];
        SCOPED_TRACE(::testing::Message() << "notification " << cases[i].msg.code);
        EXPECT_EQ(g.category, w.category);
        EXPECT_EQ(g.code, w.code);
        EXPECT_EQ(g.v1, w.v1);
        EXPECT_EQ(g.v2, w.v2);
        EXPECT_EQ(g.v3, w.v3);
        if (cases[i].text != nullptr)
            EXPECT_EQ(g.text4, cases[i].text);
        else
            EXPECT_EQ(g.v4, w.v4);
        EXPECT_EQ(g.v5, w.v5);
        EXPECT_EQ(g.v6, w.v6);
        // The host's own pointer, given to Tavro_Client_Init, must come back with every event.
        EXPECT_EQ(g.user, &events);
    }
}

// An event raised under a library lock is a fault of the library, which would let the host call back
// into a lock it holds: the debug and sanitizer builds stop at it, whether or not the host has a
// callback set; a release build raises it as ever (and tells it in its debug output).
TEST_F(DispatcherFixture, AnEventRaisedUnderALibraryLockStopsTheDebugBuild) {
    // The lock is a local one, still held when NotifyHost runs, so the check has to react to any
    // library lock, not to one of the hub's own.
    const auto raiseUnderLock = [this] {
        tavro::Mutex mutex;
        tavro::MutexLock lock(&mutex);
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_PTZ_RESULT, 3, 1, 12);
    };
#ifdef TAVRO_DEBUG_CHECKS
    // This style runs the death test in a freshly started process instead of a bare fork, which
    // matters when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(raiseUnderLock(), "raised under a library lock");
    // With no callback left nothing could reach the host, yet the second call must stop as well.
    hub->ClearHostCallback();
    EXPECT_DEATH(raiseUnderLock(), "raised under a library lock");
#else
    raiseUnderLock();
    // Read without a wait: NotifyHost makes the callback on the calling thread before it returns.
    const std::vector<HostEvent> got = events.Events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, EVT_WND_PTZ_RESULT);
#endif
}

TEST_F(DispatcherFixture, RecordFileFoundCarriesTheRecordOrTheFailure) {
    events.CaptureBytesFor(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, 160);
    // On failure v3 carries the result (-2) and v4 is zero; on success v3 carries param 0 (11) and
    // v4 leads to the record. Param 7 goes to v2 in both, and is left out of the second message,
    // hence its zero.
    LogicMessage failed = Notification(LOT_Notify_RecordFileFound, {{6, 2}, {7, 3}});
    failed.result = -2;
    LogicMessage found = Notification(LOT_Notify_RecordFileFound, {{6, 2}, {0, 11}});
    // The step of 7 gives 160 different byte values. At i = 73 the value is 512, which wraps to a
    // zero byte, so a copy that stops at a terminator would lose the rest and fail the comparison.
    for (int i = 0; i < 160; ++i) found.text1[i] = static_cast<char>(i * 7 + 1);
    hub->PostMsg(failed);
    hub->PostMsg(found);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, 2));
    auto got = events.Events();
    EXPECT_EQ(got[0].v1, 2);
    EXPECT_EQ(got[0].v2, 3);
    EXPECT_EQ(got[0].v3, -2);
    EXPECT_EQ(got[0].v4, 0);
    EXPECT_EQ(got[1].v2, 0);
    EXPECT_EQ(got[1].v3, 11);
    // Must hold before the memcmp, which reads 160 bytes from the captured buffer.
    ASSERT_EQ(got[1].bytes4.size(), 160u);
    EXPECT_EQ(std::memcmp(got[1].bytes4.data(), found.text1, 160), 0);
}

// The logout is a notification to the hub, which turns it into a request of its own to the
// configuration module, with the device number in param 6 carried over.
TEST_F(DispatcherFixture, DeviceLogoutReleasesTheConfigurationSession) {
    hub->PostMsg(Notification(LOT_Notify_DeviceLogout, {{6, 12}}));
    ASSERT_TRUE(cfg->WaitForCount(1));
    auto seen = cfg->Seen()[0];
    EXPECT_EQ(seen.msg.msg.code, LOT_Request_ReleaseDeviceConfig);
    EXPECT_EQ(seen.msg.msg.kind, LOT_Kind_Request);
    EXPECT_EQ(seen.msg.msg.param[6], 12);
}

TEST_F(DispatcherFixture, AlarmsPassThroughTheAlarmQueueInOrder) {
    // The types are out of numeric order on purpose: a queue that sorted by type would give 1, 3,
    // 5. Param 2 is tied to the type (45, 41, 43), so values swapped between alarms would show as
    // well.
    for (int type : {5, 1, 3}) {
        LogicMessage alarm = Notification(LOT_Notify_DeviceAlarm, {{6, 7}, {0, 2}, {1, type}, {2, 40 + type}, {7, 1}});
        hub->PostMsg(alarm);
    }
    ASSERT_TRUE(events.WaitFor(EVENT_ALARM, 3));
    auto got = events.Events();
    ASSERT_EQ(got.size(), 3u);
    int i = 0;
    for (int type : {5, 1, 3}) {
        EXPECT_EQ(got[i].category, EVENT_ALARM);
        EXPECT_EQ(got[i].code, type);
        EXPECT_EQ(got[i].v1, 7);
        EXPECT_EQ(got[i].v2, 2);
        EXPECT_EQ(got[i].v3, 1);
        EXPECT_EQ(got[i].v4, 40 + type);
        ++i;
    }
}

// Uses a hub of its own with no dispatcher started, so the messages stay queued until this thread
// takes them. Four writers post at once, and the ids PostMsg returned then tell the order in which
// they must come out.
TEST(AppCenter, DispatcherTakesTheLowestIdFirst) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    CAppCenter hub;
    constexpr int kWriters = 4;
    constexpr int kEach = 500;
    // Sized before the threads start, and each writer appends to its own entry, so the writers
    // need no lock here.
    std::vector<std::vector<std::pair<int32_t, int32_t>>> idsByWriter(kWriters);  // (id, marker)
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                LogicMessage m = MakeLogicMessage(1, LOT_Kind_Notify);
                // A marker unique across writers, from 0 to 1999, that ties a taken message to the
                // id its post returned.
                m.param[0] = w * kEach + i;
                idsByWriter[w].emplace_back(hub.PostMsg(m), static_cast<int32_t>(m.param[0]));
            }
        });
    for (auto &t : writers) t.join();
    std::vector<std::pair<int32_t, int32_t>> all;
    for (auto &v : idsByWriter) all.insert(all.end(), v.begin(), v.end());
    // Pairs sort by id first, which gives the expected order whatever way the writers interleaved.
    std::sort(all.begin(), all.end());
    LogicMessage m;
    for (const auto &[id, marker] : all) {
        ASSERT_EQ(hub.TakeFirstMsg(&m), 0);
        ASSERT_EQ(m.param[0], marker) << "id " << id;
    }
    // All 2000 messages are out, so the empty queue answers -1 at once instead of waiting.
    EXPECT_EQ(hub.TakeFirstMsg(&m), -1);
}
