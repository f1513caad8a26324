// Starting and stopping the library through its C exports: repeated starts, stops without a
// start, stops from inside the callback, stops while a module is busy or a LAN search runs.
#include "common/lifecycle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/configure_handle.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/probe_module.h"
#include "support/task_ids.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;
using tavro_test::ProbeModule;

namespace {

// The threads started since `before` once those that are ending have gone (a joined thread may
// take a moment to leave the process's task list).
std::vector<pid_t> SettledStartedSince(const std::set<pid_t> &before) {
    tavro_test::WaitUntil([&] { return tavro_test::StartedSince(before).empty(); }, std::chrono::seconds(5));
    return tavro_test::StartedSince(before);
}

void PostReconnect(int32_t device) {
    LogicMessage m = MakeLogicMessage(LOT_Notify_DeviceReconnect, LOT_Kind_Notify);
    m.param[6] = device;
    CAppCenter::Instance()->PostMsg(m);
}

QString ReadErrorLogs(const QString &home) {
    QString all;
    QDir dir(home + QStringLiteral("/ErrorLog"));
    for (const QString &name : dir.entryList(QDir::Files)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
    }
    return all;
}

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        tavro::SetTraceObserverForTests(nullptr);
        tavro::Clock::SetScaleForTests(1);
    }
    tavro_test::TempHome home;
};

}  // namespace

TEST_F(Lifecycle, SecondInitKeepsOneDispatcherAndTakesTheNewCallback) {
    EventRecorder first, second;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &first, 0), 0);
    const std::set<pid_t> threads = tavro_test::TaskIds();
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &second, 1), 0);
    EXPECT_EQ(tavro_test::StartedSince(threads), std::vector<pid_t>{});
    PostReconnect(4);
    ASSERT_TRUE(second.WaitFor(EVENT_VIDEO, EVT_VIDEO_RECONNECTED));
    EXPECT_EQ(second.Events()[0].user, &second);
    EXPECT_TRUE(first.Events().empty());
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
}

TEST_F(Lifecycle, UnInitWithoutInitCreatesNothing) {
    const std::set<pid_t> threads = tavro_test::TaskIds();
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    EXPECT_EQ(SettledStartedSince(threads), std::vector<pid_t>{});
    EXPECT_EQ(CAppCenter::Existing(), nullptr);
    EXPECT_FALSE(QDir(home.File(QStringLiteral("ErrorLog"))).exists());
}

TEST_F(Lifecycle, StartsAndStopsTwiceInOneProcess) {
    // A first thread makes the runtime start its helpers (a sanitizer's background thread), and the
    // simulated devices run a thread of their own that outlives the library: the baseline holds both.
    std::thread([] {}).join();
    tavro_sim::World::Instance();
    const std::set<pid_t> baseline = tavro_test::TaskIds();
    for (int round = 0; round < 2; ++round) {
        EventRecorder events;
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
        EXPECT_FALSE(tavro_test::StartedSince(baseline).empty());
        PostReconnect(round);
        ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_RECONNECTED)) << round;
        EXPECT_EQ(events.Events()[0].v1, round);
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        EXPECT_EQ(CAppCenter::Existing(), nullptr);
        const std::vector<pid_t> left = SettledStartedSince(baseline);
        EXPECT_TRUE(left.empty()) << round << ": still running:" << tavro_test::TaskNames(left);
    }
    // Once stopped, nothing is re-created by the accessors.
    EXPECT_EQ(CAppCenter::Instance(), nullptr);
}

TEST_F(Lifecycle, UnInitFromInsideTheCallbackIsRefused) {
    EventRecorder events;
    std::atomic<int> inner{1};
    events.SetHook([&](const tavro_test::HostEvent &) { inner.store(Tavro_Client_UnInit()); });
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    PostReconnect(1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_RECONNECTED));
    EXPECT_EQ(inner.load(), -1);
    // The library still runs.
    PostReconnect(2);
    EXPECT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_RECONNECTED, 2));
    events.SetHook(nullptr);
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    EXPECT_TRUE(
        ReadErrorLogs(home.Path()).contains(QStringLiteral("Tavro_Client_UnInit called from inside the library")));
}

TEST_F(Lifecycle, StopWaitsForABusyModuleBeforeDeletingIt) {
    tavro::Clock::SetScaleForTests(10);  // module stop waits of 5000 ms take 500 ms
    tavro::Lifecycle::Open();
    CLogicMdl::Probes probes;
    auto *monitor = new ProbeModule();
    auto *logDev = new ProbeModule();
    probes.monitor = monitor;
    probes.logDev = logDev;
    std::atomic<bool> handlerEnded{false};
    std::atomic<bool> handlerStarted{false};
    monitor->SetHandlerHook([&](ModuleMsg *) {
        handlerStarted.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a handler busy for 10 s, scaled
        handlerEnded.store(true);
    });
    ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes)));
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    LogicMessage busy = MakeLogicMessage(170, LOT_Kind_Notify);
    CAppCenter::Instance()->GetLogicMdl()->PostRequest(busy);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return handlerStarted.load(); }));

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    // The module was not deleted under its running handler, and the process did not abort.
    EXPECT_TRUE(handlerEnded.load());
    EXPECT_GE(timer.elapsed(), 1000);
}

TEST_F(Lifecycle, StopWaitsForALanSearchThatOutlastsTenSeconds) {
    tavro::Clock::SetScaleForTests(10);  // the 10 s wait takes 1 s
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    CConfigureHandle *cfg = CConfigureHandle::Instance();
    cfg->BeginSearch();
    std::atomic<bool> searchEnded{false};
    std::thread search([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a 15 s search, scaled
        searchEnded.store(true);
        cfg->EndSearch();
    });
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    EXPECT_TRUE(searchEnded.load());
    search.join();
    EXPECT_TRUE(ReadErrorLogs(home.Path()).contains(QStringLiteral("LAN device search still in progress")));
}

TEST_F(Lifecycle, StopWithAlarmsStillQueuedIsClean) {
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    for (int i = 0; i < 2000; ++i) {
        LogicMessage alarm = MakeLogicMessage(LOT_Notify_DeviceAlarm, LOT_Kind_Notify);
        alarm.param[1] = 1;
        alarm.param[6] = i;
        CAppCenter::Instance()->PostMsg(alarm);
    }
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    EXPECT_EQ(CAppCenter::Existing(), nullptr);
}

TEST_F(Lifecycle, StopEndsTheUserDataLoaderBeforeTheBusGoes) {
    ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, "pw"));
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    CDataCenter *dc = CDataCenter::Instance();
    ASSERT_NE(dc, nullptr);

    std::mutex stepsMutex;
    std::vector<std::string> steps;
    std::atomic<int> loadingWhenTheBusGoes{-1};
    // The loader is held at the start of its load, as behind a host that lists its groups, until
    // the gate opens.
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    tavro::SetTraceObserverForTests([&](const char *step) {
        if (std::strcmp(step, "CAppCenter::DeleteLogicMdl before") == 0) loadingWhenTheBusGoes.store(dc->IsLoading());
        {
            std::lock_guard<std::mutex> lock(stepsMutex);
            steps.emplace_back(step);
        }
        if (std::strcmp(step, "CDataCenter::LoadUserData before") == 0) {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateOpened.wait(lock, [&] { return gateOpen; });
        }
    });
    auto stepSeen = [&](const char *name) {
        std::lock_guard<std::mutex> lock(stepsMutex);
        return std::find(steps.begin(), steps.end(), name) != steps.end();
    };

    std::thread stopper;
    {
        EXPECT_EQ(Tavro_Client_UserLogin("admin", "pw", UserLogin_Local, nullptr), 1);
        EXPECT_TRUE(dc->IsLoading());
        stopper = std::thread([] { Tavro_Client_UnInit(); });
        // The stop is under way before the loader goes on.
        EXPECT_TRUE(tavro_test::WaitUntil([&] {
            return stepSeen("CDataCenter::StopLoader before") || stepSeen("CAppCenter::DeleteLogicMdl before");
        }));
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateOpened.notify_all();
    stopper.join();
    EXPECT_EQ(loadingWhenTheBusGoes.load(), 0);
    // The stopped load ended before its first step; it reports no loaded data.
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).empty());
    EXPECT_EQ(CAppCenter::Existing(), nullptr);
}

// Whatever a start or a stop step throws stays inside the library: the export answers -1 and writes
// an error-log line, and the next call finds the life cycle usable.
TEST_F(Lifecycle, AThrowingStartOrStopStepAnswersMinusOne) {
    EventRecorder events;
    // Steps are traced on the library's threads too.
    std::atomic<const char *> throwAt{"Tavro_Client_Init ExportGate::Open() before"};
    tavro::SetTraceObserverForTests([&](const char *step) {
        const char *at = throwAt.load();
        if (at != nullptr && std::strcmp(step, at) == 0) throw std::runtime_error("step failed");
    });
    EXPECT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), -1);
    throwAt = nullptr;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    PostReconnect(3);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_RECONNECTED));

    throwAt = "Tavro_Client_UnInit m_appThread->Stop() before";
    EXPECT_EQ(Tavro_Client_UnInit(), -1);
    EXPECT_NE(CAppCenter::Existing(), nullptr);
    throwAt = nullptr;
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    EXPECT_EQ(CAppCenter::Existing(), nullptr);
    // The error log is complete once the library has stopped.
    const QString log = ReadErrorLogs(home.Path());
    for (const char *line : {"Tavro_Client_Init failed: step failed", "Tavro_Client_UnInit failed: step failed"})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
}

TEST_F(Lifecycle, ErrorLogLinesOfTheLastStopStepsAreWritten) {
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, 0), 0);
    // The steps that come after the data centre has stopped the error log.
    tavro::SetTraceObserverForTests([](const char *step) {
        for (const char *late : {"CDecodeChannelManager::Shutdown before", "ReleaseSocketInterFace before"})
            if (std::strcmp(step, late) == 0) CWriteLogThread::Log(QStringLiteral("line of step %1").arg(late));
    });
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    const QString log = ReadErrorLogs(home.Path());
    EXPECT_TRUE(log.contains(QStringLiteral("line of step CDecodeChannelManager::Shutdown before\r\n")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("line of step ReleaseSocketInterFace before\r\n"))) << log.toStdString();
}
