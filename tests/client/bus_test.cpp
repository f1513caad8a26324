// The module thread base and the module bus: replies, pending and parked messages, routing by
// code range and by destination, the offline fan-out, order under concurrent senders and stopping
// a busy module.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "support/probe_module.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::ProbeModule;

namespace {

// A bus over probe modules, with a probe standing in for the host side's callback.
class BusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        probes.monitor = monitor = new ProbeModule();
        probes.logDev = logDev = new ProbeModule();
        probes.cfg = cfg = new ProbeModule();
        probes.devCtrl = devCtrl = new ProbeModule();
        probes.playback = playback = new ProbeModule();
        bus = new CLogicMdl(probes);
        bus->SetAppCallback(&BusFixture::ToHost, this);
    }
    void TearDown() override {
        delete bus;
        tavro::Clock::SetScaleForTests(1);
    }

    static int32_t ToHost(ModuleMsg *msg, void *user) {
        auto *self = static_cast<BusFixture *>(user);
        std::lock_guard<std::mutex> lock(self->hostMutex);
        self->hostSeen.push_back(*msg);
        self->hostCv.notify_all();
        return 0;
    }
    bool WaitHost(size_t n) {
        std::unique_lock<std::mutex> lock(hostMutex);
        return hostCv.wait_for(lock, std::chrono::seconds(5), [&] { return hostSeen.size() >= n; });
    }
    ProbeModule *ProbeFor(int32_t dst) {
        switch (dst) {
            case MDL_ID_MONITOR: return monitor;
            case MDL_ID_LOGINDEV: return logDev;
            case MDL_ID_CONFIGURE: return cfg;
            case MDL_ID_DEVCTRL: return devCtrl;
            case MDL_ID_PLAYBACK: return playback;
            default: return nullptr;
        }
    }

    tavro_test::TempHome home;
    CLogicMdl *bus = nullptr;
    ProbeModule *monitor, *logDev, *cfg, *devCtrl, *playback;
    std::mutex hostMutex;
    std::condition_variable hostCv;
    std::vector<ModuleMsg> hostSeen;
};

LogicMessage HostRequest(int32_t code, int32_t seq) {
    LogicMessage m = MakeLogicMessage(code, LOT_Kind_Request);
    m.seq = seq;
    m.param[6] = 42;
    return m;
}

}  // namespace

TEST_F(BusFixture, HostCodesReachTheModuleOfTheirRange) {
    const struct {
        int32_t code;
        int32_t dst;
    } cases[] = {
        {150, MDL_ID_LOGIC}, {151, MDL_ID_LOGIC}, {152, MDL_ID_MONITOR},   {199, MDL_ID_MONITOR},
        {200, MDL_ID_LOGIC}, {201, MDL_ID_LOGIC}, {202, MDL_ID_LOGINDEV},  {249, MDL_ID_LOGINDEV},
        {250, MDL_ID_LOGIC}, {251, MDL_ID_LOGIC}, {252, MDL_ID_CONFIGURE}, {349, MDL_ID_CONFIGURE},
        {350, MDL_ID_LOGIC}, {351, MDL_ID_LOGIC}, {352, MDL_ID_DEVCTRL},   {399, MDL_ID_DEVCTRL},
        {400, MDL_ID_LOGIC}, {401, MDL_ID_LOGIC}, {402, MDL_ID_PLAYBACK},  {499, MDL_ID_PLAYBACK},
        {500, MDL_ID_LOGIC}, {0, MDL_ID_LOGIC},
    };
    for (const auto &c : cases) EXPECT_EQ(CLogicMdl::DestinationForCode(c.code), c.dst) << c.code;

    for (const auto &c : cases) {
        ProbeModule *probe = ProbeFor(c.dst);
        if (probe == nullptr) continue;
        size_t before = probe->Seen().size();
        LogicMessage m = MakeLogicMessage(c.code, LOT_Kind_Notify);
        bus->PostRequest(m);
        ASSERT_TRUE(probe->WaitForCount(before + 1)) << c.code;
        auto seen = probe->Seen().back();
        EXPECT_EQ(seen.what, 'n');
        EXPECT_EQ(seen.msg.msg.code, c.code);
        EXPECT_EQ(seen.msg.src, MDL_ID_APP);
        EXPECT_EQ(seen.msg.dst, c.dst);
    }
}

TEST_F(BusFixture, RequestRepliesFollowTheHandlerResult) {
    const struct {
        int32_t result;
        bool replied;
    } cases[] = {{0, false}, {-1, true}, {1, true}, {7, true}};
    int32_t seq = 100;
    for (const auto &c : cases) {
        playback->SetRequestResult(c.result);
        playback->SetHandlerHook([](ModuleMsg *m) {
            // The reply is a copy of the request as the handler left it.
            m->msg.param[3] = 77;
            CopyTextField(m->msg.text2, "changed");
        });
        size_t hostBefore = hostSeen.size();
        size_t seenBefore = playback->Seen().size();
        LogicMessage req = HostRequest(410, ++seq);
        CopyTextField(req.text1, "path");
        req.tag = 9;
        bus->PostRequest(req);
        ASSERT_TRUE(playback->WaitForCount(seenBefore + 1));
        if (!c.replied) {
            // Nothing comes back; give the bus a moment to prove it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(hostMutex);
            EXPECT_EQ(hostSeen.size(), hostBefore);
            continue;
        }
        ASSERT_TRUE(WaitHost(hostBefore + 1));
        std::lock_guard<std::mutex> lock(hostMutex);
        const ModuleMsg &reply = hostSeen.back();
        EXPECT_EQ(reply.msg.kind, LOT_Kind_Reply);
        EXPECT_EQ(reply.msg.result, c.result);
        EXPECT_EQ(reply.msg.code, 410);
        EXPECT_EQ(reply.msg.seq, seq);
        EXPECT_EQ(reply.msg.param[6], 42);
        EXPECT_EQ(reply.msg.param[3], 77);
        EXPECT_STREQ(reply.msg.text1, "path");
        EXPECT_STREQ(reply.msg.text2, "changed");
        EXPECT_EQ(reply.msg.tag, 9);
        EXPECT_EQ(reply.src, MDL_ID_PLAYBACK);
        EXPECT_EQ(reply.dst, MDL_ID_APP);
    }
}

TEST_F(BusFixture, RequestToTheBusItselfIsNeverAnswered) {
    bus->PostRequest(HostRequest(200, 1));
    bus->PostRequest(HostRequest(401, 2));
    // Nothing may come back: the time is given for a wrong answer to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> lock(hostMutex);
    EXPECT_TRUE(hostSeen.empty());
}

TEST_F(BusFixture, ModuleReplyGoesBackToTheAskingModule) {
    logDev->SetRequestResult(5);
    // The live-video module asks the login module to log a device in.
    ModuleMsg ask =
        MakeModuleMsg(MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request), MDL_ID_MONITOR, MDL_ID_LOGINDEV);
    ask.msg.param[6] = 3;
    ask.msg.tag = monitor->ParkMessage(ask);
    ASSERT_EQ(monitor->Send(ask), 0);
    EXPECT_EQ(ask.msg.seq, 1);
    ASSERT_TRUE(monitor->WaitForCount(1));
    auto seen = monitor->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what, 'r');
    EXPECT_EQ(seen[0].msg.msg.result, 5);
    EXPECT_EQ(seen[0].request.msg.code, LOT_Request_LoginDevice);
    EXPECT_EQ(seen[0].request.msg.seq, 1);
    ModuleMsg parked;
    EXPECT_EQ(monitor->TakeParkedMessage(seen[0].msg.msg.tag, &parked), 0);
    EXPECT_EQ(parked.msg.param[6], 3);
    EXPECT_EQ(monitor->TakeParkedMessage(seen[0].msg.msg.tag, &parked), -1);
    std::lock_guard<std::mutex> lock(hostMutex);
    EXPECT_TRUE(hostSeen.empty());
    EXPECT_EQ(monitor->PendingCount(), 0u);
}

TEST_F(BusFixture, SecondReplyWithTheSameNumberAndUnknownRepliesAreDropped) {
    ModuleMsg ask =
        MakeModuleMsg(MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request), MDL_ID_MONITOR, MDL_ID_LOGINDEV);
    monitor->AddPendingRequest([&] {
        ask.msg.seq = monitor->NextSequence();
        return ask;
    }());
    ModuleMsg reply;
    CProcessBase::MakeReply(ask, &reply, 1);
    monitor->Enqueue(reply);
    monitor->Enqueue(reply);
    ModuleMsg stranger = reply;
    stranger.msg.seq = 999;
    monitor->Enqueue(stranger);
    ASSERT_TRUE(monitor->WaitForCount(1));
    // The second copy and the stranger must not follow: the time is given for them to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(monitor->Seen().size(), 1u);
    EXPECT_EQ(monitor->InboxSize(), 0u);
}

TEST_F(BusFixture, OfflineNotificationFansOutToVideoAndTalk) {
    LogicMessage off = MakeLogicMessage(LOT_Notify_DeviceOffline, LOT_Kind_Notify);
    off.param[6] = 5;
    off.param[2] = 11;  // not carried over
    CopyTextField(off.text1, "noise");
    bus->PostRequest(off);
    ASSERT_TRUE(monitor->WaitForCount(1));
    ASSERT_TRUE(devCtrl->WaitForCount(1));
    // One copy each and no more: the time is given for a second one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(monitor->Seen().size(), 1u);
    ASSERT_EQ(devCtrl->Seen().size(), 1u);

    for (auto [probe, code, dst] : {std::tuple{monitor, LOT_Notify_CloseDeviceVideo, MDL_ID_MONITOR},
                                    std::tuple{devCtrl, LOT_Notify_StopTalkOnOffline, MDL_ID_DEVCTRL}}) {
        ModuleMsg expected;
        std::memset(&expected, 0, sizeof expected);
        expected.msg.code = code;
        expected.msg.kind = LOT_Kind_Notify;
        expected.msg.param[6] = 5;
        expected.src = MDL_ID_LOGIC;
        expected.dst = dst;
        ModuleMsg got = probe->Seen()[0].msg;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << code;
    }
}

// A host side whose callback holds the bus thread until it is released.
struct StuckHost {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    static int32_t Callback(ModuleMsg *, void *user) {
        auto *self = static_cast<StuckHost *>(user);
        self->entered.store(true);
        while (!self->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    }
};

TEST_F(BusFixture, ModulesAreToldToStopWhileTheBusThreadIsStillBusy) {
    tavro::Clock::SetScaleForTests(10);  // the bus's 5000 ms stop wait takes 500 ms
    StuckHost host;
    bus->SetAppCallback(&StuckHost::Callback, &host);
    bus->Enqueue(MakeModuleMsg(MakeLogicMessage(LOT_Notify_DeviceStatus, LOT_Kind_Notify), MDL_ID_MONITOR, MDL_ID_APP));
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return host.entered.load(); }));

    CLogicMdl *stopping = bus;
    bus = nullptr;
    std::thread deleter([stopping] { delete stopping; });
    // The bus waited its bounded time; every module has its stop flag although the bus thread
    // still runs. The modules are not deleted before the bus thread has ended.
    EXPECT_TRUE(tavro_test::WaitUntil(
        [&] {
            for (ProbeModule *p : {monitor, logDev, cfg, devCtrl, playback})
                if (!p->StopRequested()) return false;
            return true;
        },
        std::chrono::milliseconds(5000)));
    host.release.store(true);
    deleter.join();
}

// A host side that holds the bus thread in its first message, then sends every message it gets
// straight back to the bus (at most kMaxEchoes times): something that keeps posting for as long as
// the bus carries what it posts.
struct EchoHost {
    static constexpr int kMaxEchoes = 1000;
    CLogicMdl *bus = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> echoed{0};
    static int32_t Callback(ModuleMsg *msg, void *user) {
        auto *self = static_cast<EchoHost *>(user);
        if (!self->entered.exchange(true)) {
            while (!self->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return 0;
        }
        if (self->echoed.fetch_add(1) < kMaxEchoes) self->bus->Enqueue(*msg);
        return 0;
    }
};

// The last drain of a stopping bus takes what was queued when it began, and what is posted while
// it runs stays behind: a poster that does not stop cannot keep the stop going.
TEST_F(BusFixture, TheLastDrainTakesOnlyWhatWasQueuedWhenItBegan) {
    tavro::Clock::SetScaleForTests(10);  // the bus's 5000 ms stop wait takes 500 ms
    EchoHost host;
    host.bus = bus;
    bus->SetAppCallback(&EchoHost::Callback, &host);
    const ModuleMsg report =
        MakeModuleMsg(MakeLogicMessage(LOT_Notify_DeviceStatus, LOT_Kind_Notify), MDL_ID_MONITOR, MDL_ID_APP);
    bus->Enqueue(report);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return host.entered.load(); }));
    constexpr int kQueued = 5;
    for (int i = 0; i < kQueued; ++i) bus->Enqueue(report);

    CLogicMdl *stopping = bus;
    bus = nullptr;
    std::thread deleter([stopping] { delete stopping; });
    // Every module has its stop flag, and so has the bus thread, which ends when it is let go.
    EXPECT_TRUE(tavro_test::WaitUntil([&] {
        for (ProbeModule *p : {monitor, logDev, cfg, devCtrl, playback})
            if (!p->StopRequested()) return false;
        return true;
    }));
    host.release.store(true);
    deleter.join();
    EXPECT_EQ(host.echoed.load(), kQueued);
}

TEST(ProcessBase, SendWithoutTargetOrOwnerFails) {
    ProbeModule lonely;
    ModuleMsg m = MakeModuleMsg(MakeLogicMessage(1, LOT_Kind_Request), MDL_ID_MONITOR, MDL_ID_LOGINDEV);
    EXPECT_EQ(lonely.Send(m), -1);
    EXPECT_EQ(lonely.PendingCount(), 0u);
    ProbeModule target;
    EXPECT_EQ(lonely.Send(m, &target), 0);
    EXPECT_EQ(target.InboxSize(), 1u);
    EXPECT_EQ(lonely.PendingCount(), 1u);
}

TEST(ProcessBase, ParkedAndPendingIdsCountFromOne) {
    ProbeModule module;
    ModuleMsg m = MakeModuleMsg(MakeLogicMessage(7, LOT_Kind_Notify), 1, 2);
    EXPECT_EQ(module.ParkMessage(m), 1);
    EXPECT_EQ(module.ParkMessage(m), 2);
    EXPECT_EQ(module.NextSequence(), 1);
    ModuleMsg out;
    EXPECT_EQ(module.TakeParkedMessage(3, &out), -1);
    EXPECT_FALSE(module.TakePendingRequest(1, &out));
    EXPECT_EQ(module.TakeParkedMessage(2, &out), 0);
    EXPECT_EQ(out.msg.code, 7);
}

TEST(ProcessBase, ConcurrentSendersAreDeliveredOnceInOrder) {
    tavro::Lifecycle::Open();
    ProbeModule module;
    module.StartThread(7);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                LogicMessage m = MakeLogicMessage(t, LOT_Kind_Notify);
                m.param[0] = i;
                module.Enqueue(MakeModuleMsg(m, 0, 1));
            }
        });
    }
    for (auto &s : senders) s.join();
    ASSERT_TRUE(module.WaitForCount(kThreads * kPerThread, std::chrono::seconds(20)));
    std::vector<int> next(kThreads, 0);
    for (const auto &h : module.Seen()) {
        int t = h.msg.msg.code;
        ASSERT_EQ(h.msg.msg.param[0], next[t]) << "sender " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
    module.StopThread(-1);
}

// An idle module sleeps until a message or its stop arrives, with no time-out: a stop that came
// between its look at the flag and its sleep would leave it asleep for good. Stopped again and
// again, right after a post and once it has gone idle, it ends every time.
TEST(ProcessBase, AnIdleModuleEndsAtEveryStop) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    tavro::Clock::SetScaleForTests(10);  // a stop that is not heard gives up after 500 ms
    ProbeModule module;
    for (int round = 0; round < 200; ++round) {
        const size_t handled = module.Seen().size();
        module.StartThread(7);
        module.Enqueue(MakeModuleMsg(MakeLogicMessage(1, LOT_Kind_Notify), 0, 1));
        if (round % 2 == 1) {
            ASSERT_TRUE(module.WaitForCount(handled + 1));
        }
        module.StopThread(-1);
        ASSERT_FALSE(module.isRunning()) << "round " << round;
    }
    tavro::Clock::SetScaleForTests(1);
}

TEST(ProcessBase, StopThreadReturnsWhileAHandlerIsBusy) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    tavro::Clock::SetScaleForTests(10);  // 5000 ms waits take 500 ms
    ProbeModule module;
    std::atomic<bool> release{false};
    std::atomic<bool> handlerDone{false};
    module.SetHandlerHook([&](ModuleMsg *) {
        tavro_test::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
        handlerDone.store(true);
    });
    module.StartThread(7);
    module.Enqueue(MakeModuleMsg(MakeLogicMessage(1, LOT_Kind_Notify), 0, 1));
    module.Enqueue(MakeModuleMsg(MakeLogicMessage(2, LOT_Kind_Notify), 0, 1));
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return module.InboxSize() == 1; }));

    QElapsedTimer timer;
    timer.start();
    module.StopThread(-1);
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_TRUE(module.isRunning());
    EXPECT_FALSE(handlerDone.load());

    release.store(true);
    EXPECT_TRUE(module.wait(5000));
    // The message still queued at the stop is not handled.
    EXPECT_EQ(module.Seen().size(), 1u);
    tavro::Clock::SetScaleForTests(1);
}
