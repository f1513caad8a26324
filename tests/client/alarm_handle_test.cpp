// The alarm queue between the dispatcher and the host: device alarms become (8, type) events with
// their values mapped, nothing else passes, and a burst from several threads keeps every alarm and
// the order of each device's alarms.
#include "client/alarm_handle.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "support/event_recorder.h"
#include "support/probe_module.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;
using tavro_test::ProbeModule;

namespace {

class AlarmQueue : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        probes.monitor = new ProbeModule();
        probes.playback = new ProbeModule();
        probes.cfg = new ProbeModule();
        ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes)));
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
        hub = CAppCenter::Instance();
    }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    // A device alarm as the login module posts it: channel, kind, value, device and time.
    static LogicMessage DeviceAlarm(int32_t device, int32_t channel, int32_t kind, int32_t value, int32_t time) {
        LogicMessage m = MakeLogicMessage(LOT_Notify_DeviceAlarm, LOT_Kind_Notify);
        m.param[0] = channel;
        m.param[1] = kind;
        m.param[2] = value;
        m.param[6] = device;
        m.param[7] = time;
        return m;
    }
    std::vector<tavro_test::HostEvent> Alarms() {
        std::vector<tavro_test::HostEvent> out;
        for (const auto &e : events.Events())
            if (e.category == EVENT_ALARM) out.push_back(e);
        return out;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    CAppCenter *hub = nullptr;
};

TEST_F(AlarmQueue, OnlyDeviceAlarmsBecomeAlarmEventsWithTheirValuesMapped) {
    CAlarmHandle *queue = CAlarmHandle::Instance();
    ASSERT_NE(queue, nullptr);
    // Straight into the queue: anything but a device alarm is dropped there.
    for (int32_t code : {LOT_Notify_OpenVideoResult, LOT_Notify_DeviceStatus, LOT_Notify_AlarmEvent}) {
        LogicMessage other = DeviceAlarm(9, 1, 2, 3, 4);
        other.code = code;
        queue->PushAlarm(other);
    }
    queue->PushAlarm(DeviceAlarm(7, 3, 6, 250, 1700000000));
    // The queue keeps its order: once the alarm is through, what came before it was dropped.
    ASSERT_TRUE(events.WaitFor(EVENT_ALARM, 6));
    const auto got = Alarms();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 6);
    EXPECT_EQ(got[0].v1, 7);
    EXPECT_EQ(got[0].v2, 3);
    EXPECT_EQ(got[0].v3, 1700000000);
    EXPECT_EQ(got[0].v4, 250);
    EXPECT_EQ(got[0].v5, 0);
    EXPECT_EQ(got[0].v6, 0);
}

TEST_F(AlarmQueue, ABurstFromSeveralThreadsKeepsEveryAlarmInEachDevicesOrder) {
    constexpr int kDevices = 6;
    constexpr int kEach = 300;
    std::vector<std::thread> senders;
    for (int d = 1; d <= kDevices; ++d)
        senders.emplace_back([this, d] {
            for (int i = 0; i < kEach; ++i) hub->PostMsg(DeviceAlarm(d, i % 4, i % 9, i, d * 1000 + i));
        });
    for (auto &t : senders) t.join();
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return Alarms().size() >= size_t{kDevices * kEach}; }));
    EXPECT_EQ(Alarms().size(), size_t{kDevices * kEach});
    std::map<int32_t, int32_t> next;  // device -> the value its next alarm must carry
    for (const auto &e : Alarms()) {
        ASSERT_EQ(e.v4, next[e.v1]) << "device " << e.v1;
        EXPECT_EQ(e.code, e.v4 % 9);
        EXPECT_EQ(e.v2, e.v4 % 4);
        EXPECT_EQ(e.v3, e.v1 * 1000 + e.v4);
        ++next[e.v1];
    }
    for (int d = 1; d <= kDevices; ++d) EXPECT_EQ(next[d], kEach) << "device " << d;
}

}  // namespace
