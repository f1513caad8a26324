// Devices of four vendors whose SDKs gave them the same login handle, as a host sees them through
// the exports: each SDK counts its handles on its own (the world arms the numbers so that they are
// equal), and a lost link or an alarm that one SDK reports reaches its own device only. Dropping
// the Dahua recorder's link logs out and logs in again the Dahua recorder alone, while the maker's
// recorder of the same login and stream handles goes on showing and recording its channel.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/records.h"
#include "data/data_center.h"
#include "data/device_caches.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/shown_recorder.h"
#include "support/sim_calls.h"
#include "support/sim_devices.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::SdkCall;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

tavro_sim::World &world() { return tavro_sim::World::Instance(); }

// The handle that every SDK gives the next login of each test.
constexpr int32_t kSharedHandle = 7;

using tavro_test::SimDevice;
using namespace tavro_test::default_world;

// The stand-in that logs a device in, and that stand-in's logout.
const char *SdkOf(const SimDevice &d) {
    return IsMakerVendor(d.vendor)            ? "corvex"
           : d.vendor == VendorType_Onvif     ? "ondrel"
           : d.vendor == VendorType_Hikvision ? "hcnet"
                                              : "dhnet";
}
SdkCall LogoutOf(const SimDevice &d) {
    return IsMakerVendor(d.vendor)            ? SdkCall::CorvexLogout
           : d.vendor == VendorType_Onvif     ? SdkCall::OndrelLogout
           : d.vendor == VendorType_Hikvision ? SdkCall::NetDvrLogout
                                              : SdkCall::DhnetLogout;
}

class SharedLoginHandles : public ::testing::Test {
protected:
    void SetUp() override {
        world().Reset();
        // The logins that fail while a link is down wait for the SDK's connect time: run it fast.
        world().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
    }
    void TearDown() override {
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // Adds the device with its login and waits for the login's success; its id, 0 on failure. Its
    // SDK gives the login `handle` (the Hikvision session hands out its SDK's handle plus one).
    int32_t AddLoggedIn(const SimDevice &d, int32_t handle = kSharedHandle) {
        const bool hikvision = d.vendor == VendorType_Hikvision;
        EXPECT_TRUE(world().SetNextLoginHandle(SdkOf(d), hikvision ? handle - 1 : handle));
        const size_t from = events.Events().size();
        const int32_t id =
            Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.id, 0, 0, 0, 1);
        EXPECT_GT(id, 0) << d.id;
        if (id <= 0 || !LoggedInAfter(from, id)) return 0;
        EXPECT_EQ(LoginHandle(id), handle) << d.id << " holds the handle its SDK was given";
        return id;
    }
    // Waits for a successful login result of the device among the events from position `from` on.
    bool LoggedInAfter(size_t from, int32_t id) {
        return WaitUntil(
            [&] {
                const std::vector<HostEvent> all = events.Events();
                for (size_t i = from; i < all.size(); ++i)
                    if (all[i].category == EVENT_DEVICE && all[i].code == EVT_DEV_LOGIN_RESULT && all[i].v1 == id &&
                        all[i].v3 == 1)
                        return true;
                return false;
            },
            15000ms);
    }
    static int32_t LoginHandle(int32_t id) {
        DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        return Tavro_Client_GetDeviceInfo(id, &info) == 1 ? info.LoginHandle : 0;
    }
    static int32_t State(int32_t id) { return CDataCenter::Instance()->GetDeviceState(id); }
    // The events of the device (value 1) of these codes so far.
    size_t EventsFor(int32_t id, int32_t category, int32_t code) {
        size_t n = 0;
        for (const HostEvent &e : events.EventsOf(category, code)) n += e.v1 == id ? 1 : 0;
        return n;
    }
    // The events that tell a host a device left: its status change, a window to reopen or closed.
    size_t LeaveEventsFor(int32_t id) {
        return EventsFor(id, EVENT_DEVICE, EVT_DEV_STATUS_CHANGED) +
               EventsFor(id, EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW) + EventsFor(id, EVENT_WINDOW, EVT_WND_CLOSED);
    }
    // Drops the device's link and brings it back once the host has heard that the device left;
    // waits until the device is logged in again.
    void DropAndRestore(const SimDevice &d, int32_t id) {
        const size_t from = events.Events().size();
        world().DropLink(d.id);
        ASSERT_TRUE(WaitUntil([&] { return EventsFor(id, EVENT_DEVICE, EVT_DEV_STATUS_CHANGED) > 0; }, 15000ms))
            << d.id << ": the host did not hear of the lost link";
        world().RestoreLink(d.id);
        ASSERT_TRUE(LoggedInAfter(from, id)) << d.id << " was not logged in again";
        EXPECT_EQ(world().CallCount(d.id, LogoutOf(d)), 1) << d.id << ": the lost login's logout";
    }

    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    bool initialised = false;
};

// One device of each vendor, all four holding the same handle; the one whose link drops was added
// last, so that a lookup by the number alone would find another vendor's device first. The
// Hikvision session reports no lost links, so its camera is only ever the bystander.
class SharedLoginHandlesByVendor : public SharedLoginHandles, public ::testing::WithParamInterface<SimDevice> {};

TEST_P(SharedLoginHandlesByVendor, OnlyTheDeviceOfTheReportingSdkHearsItsNews) {
    const SimDevice dropped = GetParam();
    std::vector<SimDevice> others;
    for (const SimDevice &d : {kHikvisionCamera, kRecorder, kOnvifCamera, kDahuaRecorder})
        if (std::strcmp(d.id, dropped.id) != 0) others.push_back(d);
    std::vector<int32_t> otherIds;
    for (const SimDevice &d : others) {
        otherIds.push_back(AddLoggedIn(d));
        ASSERT_GT(otherIds.back(), 0) << d.id;
    }
    const int32_t id = AddLoggedIn(dropped);
    ASSERT_GT(id, 0);

    if (dropped.vendor == VendorType_Maker) {
        // Alarms come from the maker's devices only: the alarm is the recorder's.
        world().RaiseAlarm(dropped.id, 2, 1);
        ASSERT_TRUE(events.WaitFor(EVENT_ALARM, 1, 1, 10000ms));
        EXPECT_EQ(events.EventsOf(EVENT_ALARM, 1)[0].v1, id);
    }
    DropAndRestore(dropped, id);
    EXPECT_EQ(State(id), DeviceState_Online);

    for (size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(others[i].id);
        EXPECT_EQ(LeaveEventsFor(otherIds[i]), 0u);
        EXPECT_EQ(State(otherIds[i]), DeviceState_Online);
        EXPECT_EQ(LoginHandle(otherIds[i]), kSharedHandle);
        EXPECT_EQ(world().CallCount(others[i].id, LogoutOf(others[i])), 0);
        EXPECT_EQ(EventsFor(otherIds[i], EVENT_ALARM, 1), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Dropped, SharedLoginHandlesByVendor,
                         ::testing::Values(kRecorder, kOnvifCamera, kDahuaRecorder),
                         [](const ::testing::TestParamInfo<SimDevice> &info) {
                             std::string name = info.param.id;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// The host's day of the fault: the maker's network recorder shows and records its first channel in
// window 0, the Dahua recorder of the same handle shows its own in window 1, and only the Dahua
// recorder's link drops.
TEST_F(SharedLoginHandles, ADahuaLinkLossLeavesTheMakersRecorderOfTheSameHandleShowingAndRecording) {
    std::unique_ptr<tavro_test::X11TestWindow> windows[2];
    for (int i = 0; i < 2; ++i) windows[i] = tavro_test::X11TestWindow::CreateUnmapped(i * 360, 0, 352, 288);
    TAVRO_REQUIRE(windows[0] != nullptr && windows[1] != nullptr && windows[0]->Map() && windows[1]->Map(),
                  "an X display (run under xvfb-run)");
    for (int32_t i = 0; i < 2; ++i) ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, windows[i]->Handle(), 0), 0);

    const int32_t maker = AddLoggedIn(kNetworkRecorder);
    ASSERT_GT(maker, 0);
    const int32_t dahua = AddLoggedIn(kDahuaRecorder);
    ASSERT_GT(dahua, 0);
    for (int32_t window : {0, 1}) {
        const int32_t device = window == 0 ? maker : dahua;
        ASSERT_EQ(Tavro_Client_StartPreview(device, window, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(WaitUntil([&] { return EventsFor(device, EVENT_WINDOW, EVT_WND_LIVE_SHOWN) == 1; }));
        ASSERT_TRUE(tavro_test::DecodesMore(window, 10)) << "window " << window;
    }
    // Their SDKs count stream handles on their own as well: both streams hold the first one.
    const auto makerStream = tavro_test::LastCall(kNetworkRecorder.id, SdkCall::CorvexStartRealPlay);
    const auto dahuaStream = tavro_test::LastCall(kDahuaRecorder.id, SdkCall::DhnetRealPlay);
    ASSERT_TRUE(makerStream && dahuaStream);
    EXPECT_EQ(makerStream->result, dahuaStream->result);
    const QString folder = home.File(QStringLiteral("manual"));
    const QString windowFolder = folder + QStringLiteral("/1");
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    const QString recording = tavro::DeviceChannelKey(maker, 0);
    ASSERT_TRUE(WaitUntil([&] { return CDataCenter::Instance()->GetRecordingFlag(recording) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return QDir(windowFolder).entryList(QDir::Files).size() == 1; }));
    const QString file = windowFolder + QLatin1Char('/') + QDir(windowFolder).entryList(QDir::Files).front();

    DropAndRestore(kDahuaRecorder, dahua);
    EXPECT_EQ(EventsFor(dahua, EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW), 1u) << "the Dahua recorder's window";

    // The maker's recorder heard nothing, kept its login and goes on showing and recording in the
    // one file it opened.
    EXPECT_EQ(LeaveEventsFor(maker), 0u);
    EXPECT_EQ(State(maker), DeviceState_Online);
    EXPECT_EQ(LoginHandle(maker), kSharedHandle);
    EXPECT_EQ(world().CallCount(kNetworkRecorder.id, SdkCall::CorvexLogout), 0);
    const qint64 sizeAfterDrop = QFileInfo(file).size();
    ASSERT_TRUE(tavro_test::DecodesMore(0, 20)) << "the maker's window stopped";
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo(file).size() > sizeAfterDrop; })) << "the recording stalled";
    EXPECT_EQ(CDataCenter::Instance()->GetRecordingFlag(recording), 1);
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 1);

    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    const QString storage = home.File(QStringLiteral("data/users/admin/storage.db"));
    ASSERT_TRUE(WaitUntil(
        [&] { return tavro_test::Sqlite3Rows(storage, "SELECT FilePath FROM ManualRecord").size() == 1; }, 10000ms));
    EXPECT_EQ(tavro_test::Sqlite3Rows(storage, "SELECT FilePath FROM ManualRecord"), QStringList{file})
        << "one file, never cut";
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(file.toStdString(), "stream=codec_name,width,height");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "h264,176,144");
}

}  // namespace
