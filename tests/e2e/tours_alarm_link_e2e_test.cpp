// Tours, alarm linkage and alarm upload through the exports, against the simulated world, a
// loopback alarm server and a loopback upload server: the view modes and the window-count events
// of each start and stop, the live windows each closes, an alarm window assigned by serial showing
// the device's video until its link drops, and alarms uploaded for a live window.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "client/monitor_handle.h"
#include "common/clock.h"
#include "data/data_center.h"
#include "data/settings_file.h"
#include "media/alarm_link_process.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/loopback_http_server.h"
#include "support/loopback_upload_server.h"
#include "support/prompt_recorder.h"
#include "support/requirement.h"
#include "support/sim_calls.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

constexpr int32_t kWindows = 4;

class ToursAndAlarms : public ::testing::Test {
protected:
    void SetUp() override {
        for (int32_t i = 0; i < kWindows; ++i) {
            windows.push_back(X11TestWindow::Create(176, 144));
            TAVRO_REQUIRE(windows.back() != nullptr, "an X display (run under xvfb-run)");
        }
        ASSERT_TRUE(alarmServer.Listening());
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42"));
        started = true;
        for (int32_t i = 0; i < kWindows; ++i)
            ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, windows[static_cast<size_t>(i)]->Handle(), 0), 0);
        Set("AlarmGlobal/AlarmAddress", QString::fromStdString(alarmServer.BaseUrl()));
        Set("AlarmGlobal/AlarmID", "7");
        Set("AlarmGlobal/AlarmSet", "2");
        Set("AlarmGlobal/AlarmWndNum", "9");
        tavro::Clock::SetScaleForTests(10);
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::Clock::SetScaleForTests(1);
    }
    static void Set(const char *key, const QString &value) {
        QSettings ini(tavro::AppConfigPath(), QSettings::IniFormat);
        ini.setValue(QString::fromLatin1(key), value);
    }
    int32_t Recorder() {
        const int32_t id =
            Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(
            WaitUntil([id] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }, 15000ms));
        return id;
    }
    ::testing::AssertionResult Plays(int32_t device, int32_t window) {
        Tavro_Client_StartPreview(device, window, 0, StreamType_Main, 0);
        if (!WaitUntil([window] { return tavro_test::OpenPlayerStreams(window) == 1; }, 15000ms))
            return ::testing::AssertionFailure() << "window " << window << " does not play";
        return ::testing::AssertionSuccess();
    }
    std::vector<int32_t> WindowCounts() {
        std::vector<int32_t> counts;
        for (const auto &e : events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT)) {
            counts.push_back(e.v3);
            // Only the window count is told.
            EXPECT_EQ(std::vector<intptr_t>({e.v1, e.v2, e.v4, e.v5, e.v6}), std::vector<intptr_t>(5, 0));
        }
        return counts;
    }

    tavro_test::TempHome home;
    tavro_test::LoopbackHttpServer alarmServer;
    EventRecorder events;
    bool started = false;
    std::vector<std::unique_ptr<X11TestWindow>> windows;
};

TEST_F(ToursAndAlarms, EachStartAndStopSetsItsViewModeAndClosesTheLiveWindows) {
    const int32_t device = Recorder();
    struct Step {
        const char *name;
        int32_t (*call)();
        int32_t touring, linking;
        std::vector<int32_t> counts;  // window-count events so far
    } steps[] = {
        {"StartTour", [] { return Tavro_Client_StartTour(1); }, 1, 0, {}},
        // The settings' count is told before the alarm-link thread starts.
        {"StartAlarmLink", [] { return Tavro_Client_StartAlarmLink(0); }, 0, 1, {9}},
        // A tour and alarm linkage are not stopped against each other.
        {"StartTour again", [] { return Tavro_Client_StartTour(1); }, 1, 0, {9}},
        {"StopAlarmLink", &Tavro_Client_StopAlarmLink, 0, 0, {9, 9}},
        {"StopTour", &Tavro_Client_StopTour, 0, 0, {9, 9}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(Plays(device, 2));
        EXPECT_EQ(s.call(), 1);
        EXPECT_EQ(Tavro_Client_IsTouring(), s.touring);
        EXPECT_EQ(Tavro_Client_IsAlarmLinking(), s.linking);
        EXPECT_EQ(WindowCounts(), s.counts);
        // The windows close on the live-video module's thread.
        EXPECT_TRUE(WaitUntil([] { return Tavro_Client_IsWindowPlaying(2) == 0; }));
        EXPECT_TRUE(WaitUntil([] { return tavro_test::OpenPlayerStreams(2) == 0; }));
        // The thread's first poll reaches the server while it runs (a slow first GET may time out
        // and leave that to the next poll).
        if (s.linking == 1) {
            EXPECT_TRUE(alarmServer.WaitForRequests(1));
        }
    }
    ASSERT_GE(alarmServer.Requests(), 1u);
    EXPECT_EQ(alarmServer.Paths().front(), "/alarm/kelpaMnt/7/2");
}

TEST_F(ToursAndAlarms, AnAlarmWindowShowsItsAssignedSerialUntilTheLinkDrops) {
    const tavro_sim::DeviceProfile recorder = *tavro_sim::World::Instance().Device("recorder");
    constexpr int32_t kBase = 1;
    ASSERT_EQ(Tavro_Client_StartAlarmLink(kBase), 1);
    CAlarmLinkProcess *link = CMonitorHandle::Instance()->AlarmLinkProcess();
    HttpGet::Table table;
    table[1].state = 1;
    table[1].kind = 0;
    table[1].channel = 1;
    table[1].cloudId = QString::fromStdString(recorder.serial);
    table[1].userName = QString::fromStdString(recorder.user);
    table[1].password = QString::fromStdString(recorder.password);
    link->Http()->InjectReplyForTests(table);
    ASSERT_TRUE(WaitUntil([] { return tavro_test::OpenPlayerStreams(kBase + 1) == 1; }, 15000ms));
    // The player's port opens before the device's stream starts.
    EXPECT_TRUE(WaitUntil([] { return tavro_test::LiveStreams("recorder") == 1; }))
        << tavro_test::LiveStreams("recorder");
    EXPECT_TRUE(WaitUntil([&] {
        return tavro_player::CPlayerEngine::Instance().GetCounters(kBase + 1).drawnFrames > 3 &&
               windows[kBase + 1]->LitPixels() > 0;
    }));
    EXPECT_EQ(tavro_test::OpenLogins("recorder"), 1);

    // No device of the library holds the login: its loss reaches the alarm-link thread.
    tavro_sim::World::Instance().DropLink("recorder");
    ASSERT_TRUE(WaitUntil([&] { return link->LoginsForTests().empty(); }));
    EXPECT_EQ(link->ShownLoginForTests(1), 0);

    ASSERT_EQ(Tavro_Client_StopAlarmLink(), 1);
    EXPECT_EQ(tavro_test::OpenPlayerStreams(kBase + 1), 0);
    // Logged out once, by its disconnect; the stop had nothing left to log out.
    EXPECT_EQ(tavro_test::OpenLogins("recorder"), 0);
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexLogout), 1);
}

TEST_F(ToursAndAlarms, AnAlarmIsUploadedForTheDeviceChannelOfALiveWindow) {
    tavro_test::PromptRecorder prompts;
    tavro_test::LoopbackUploadServer upload(
        std::vector<tavro_test::UploadScript>{tavro_test::UploadScript{{tavro_test::UploadReply::Line, "01", {}}}});
    ASSERT_TRUE(upload.Listening());
    const int32_t device = Recorder();
    DeviceInfo info;
    ASSERT_TRUE(CDataCenter::Instance()->CopyDevice(device, &info));
    const std::string serial(info.CloudID);
    ASSERT_FALSE(serial.empty());
    Tavro_Client_StartPreview(device, 3, 0, StreamType_Main, 0);

    // No upload server set: a prompt and nothing sent.
    EXPECT_EQ(Tavro_Client_UploadAlarm(3, 5), 0);
    Set("/Upload/IP", "127.0.0.1");
    EXPECT_EQ(Tavro_Client_UploadAlarm(3, 5), 0);
    ASSERT_EQ(prompts.Prompts().size(), 2u);
    for (const auto &p : prompts.Prompts()) {
        EXPECT_EQ(p.title, QStringLiteral("Prompt"));
        EXPECT_EQ(p.text, QStringLiteral("Please set ip or port !"));
        EXPECT_EQ(p.buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
    }
    // No live record, or a record without a device: 0 without a prompt.
    EXPECT_EQ(Tavro_Client_UploadAlarm(200, 5), 0);
    EXPECT_EQ(Tavro_Client_UploadAlarm(1, 5), 0);
    EXPECT_EQ(prompts.Prompts().size(), 2u);

    Set("/Upload/Port", QString::number(upload.Port()));
    EXPECT_EQ(Tavro_Client_UploadAlarm(3, 5), 1);
    ASSERT_TRUE(upload.WaitForMessages(1));
    EXPECT_EQ(upload.Messages().front(), "{\"uid\":\"" + serial + "\",\"chNo\":1,\"type\":1,\"alarm\":5}");
    EXPECT_EQ(upload.Connections(), 1u);
    EXPECT_EQ(prompts.Prompts().size(), 2u);
}

}  // namespace
