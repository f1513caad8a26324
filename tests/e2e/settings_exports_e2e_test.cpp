// The settings a host keeps in the library, through the C exports against the simulated world: the
// alarm settings of the device channel a live window shows (alarmSetting.db, also across a
// restart), device alarms as host events, view projects made from the playing windows (view.db),
// tour projects, the record settings (Config.ini, across a restart), window record plans and the
// record-plan client's slots and schedules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::Sqlite3;
using tavro_test::Sqlite3Rows;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

// Start() passes this on every start, so the login after Restart() uses the password that the same
// home was first started with.
constexpr char kPassword[] = "adm42";

// Takes the raw bytes, zeros and padding included, so that two records compare as whole memory
// blocks. A record compared this way must have had its unused bytes set first, or stray stack
// content makes equal settings look different.
std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// Builds a pattern in which neighbouring items differ, so a swapped or shifted item shows up. With
// seed 1, item 0 gets Enable 1, Sound 0, MaxWnd 1 and "/opt/sounds/1-0.wav", while item 1 gets
// Enable 0, Sound 1 and MaxWnd 0.
AlarmSettings HostAlarmSettings(int32_t seed) {
    AlarmSettings s;
    // Clears the padding and the tail of each SoundFile, which the byte comparisons in the tests
    // also cover.
    std::memset(&s, 0, sizeof s);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        s.items[i].Type = i;
        s.items[i].Enable = static_cast<uint8_t>((seed + i) % 2);
        s.items[i].Sound = static_cast<uint8_t>((seed + i + 1) % 2);
        s.items[i].MaxWnd = static_cast<uint8_t>(i % 3 == 0);
        // A value other than zero, so the byte comparison also notices when this member is not
        // handed back.
        s.items[i].Reserved = 5;
        std::snprintf(s.items[i].SoundFile, sizeof s.items[i].SoundFile, "/opt/sounds/%d-%d.wav", seed, i);
    }
    return s;
}

class SettingsExports : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulated world and the player engine are put back to their initial state before the
        // library starts, so nothing a previous test left there is met by this one's first login.
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        // A failed ASSERT inside Start() only returns from Start(); the wrapper is what ends
        // SetUp() as well.
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void TearDown() override {
        // Stays false when the start failed or when a restart stopped halfway, so the library is
        // not shut down a second time. The fixture's members are destroyed after this, so the
        // recorder, the X windows and the home outlive the library's shutdown.
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }
    void Start(int32_t clientType = TavroClientType_Kelpa) {
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, kPassword, &started, clientType));
    }
    // Shuts the library down and starts it again on the same home, so whatever a test reads
    // afterwards must have come from the stored files. Play windows have to be set up again with
    // Play(), which reuses the X windows still held in the map.
    void Restart() {
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
        // Cleared before the new start: if that fails, TearDown() must not repeat the shutdown
        // that has just succeeded.
        started = false;
        // The login below waits for a (3, 21) of its own.
        events.Clear();
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    // Path of a file in the administrator's own data directory, where the tests look into the
    // databases and Config.ini directly.
    QString UserFile(const char *name) const {
        return home.File(QStringLiteral("data/users/admin/%1").arg(QLatin1String(name)));
    }

    // The default world's recorder (four channels), logged in.
    int32_t OnlineRecorder() {
        // Adding the device only queues its login, so the wait below polls the device state until
        // it is online. The checks are EXPECTs because a gtest ASSERT cannot be used in a function
        // that returns a value; after a timeout the id is still returned.
        const int32_t id =
            Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(
            WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }, 15000ms));
        return id;
    }
    // The first stored device (the recorder after a restart), logged in.
    static int32_t StoredRecorder() {
        DeviceInfo d;
        // The -1 can match no id from OnlineRecorder(), so the caller's comparison with the
        // earlier id fails if the device list did not survive the restart.
        if (Tavro_Client_GetFirstDevice(&d, 0) != 1) return -1;
        EXPECT_TRUE(
            WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(d.ID) == DeviceState_Online; }, 15000ms));
        return d.ID;
    }
    // Live video of the device channel in a real window until the window plays it.
    void Play(int32_t device, int32_t window, int32_t channel, int32_t stream = StreamType_Main) {
        // The lookup inserts an empty pointer for a window number not seen before; a later call
        // with the same number, such as after a restart, finds the X window already made.
        auto &w = windows[window];
        if (w == nullptr) w = X11TestWindow::Create(176, 144);
        ASSERT_NE(w, nullptr);
        // The play window must be tied to its X window before the preview is started in it.
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(window, w->Handle(), 0), 0);
        ASSERT_EQ(Tavro_Client_StartPreview(device, window, channel, stream, 0), 1);
        // These keep the last answer of the polling below, so the failure message can tell what
        // the window showed instead.
        int32_t d = 0, c = 0;
        ASSERT_TRUE(WaitUntil(
            [&] { return Tavro_Client_GetWndChannelInfo(window, &d, &c) == 1 && d == device && c == channel; },
            15000ms))
            << "window " << window << " shows device " << d << " channel " << c;
    }
    void RequireDisplay() {
        // Kept under window number 0, so a Play() on window 0 would draw into this probe window
        // instead of creating another.
        windows[0] = X11TestWindow::Create(176, 144);
        TAVRO_REQUIRE(windows[0] != nullptr, "an X display (run under xvfb-run)");
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool started = false;
    // Owns the X windows by play window number. The library draws into them through their handles,
    // so they must stay alive until it has been shut down.
    std::map<int32_t, std::unique_ptr<X11TestWindow>> windows;
};

}  // namespace

// ---- alarms --------------------------------------------------------------------------------------

TEST_F(SettingsExports, AlarmSettingsOfAWindowsChannelComeBackAfterARestartAndAreInTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(RequireDisplay());
    const int32_t id = OnlineRecorder();
    ASSERT_NO_FATAL_FAILURE(Play(id, 3, 1));

    // The 99s are deliberately wrong: the library has to replace them with the device and channel
    // that window 3 shows, and it writes them back into the host's record.
    AlarmSettings host = HostAlarmSettings(1);
    host.DevID = 99;
    host.Channel = 99;
    ASSERT_EQ(Tavro_Client_SetAlarmSettings(3, &host), 1);
    // The record now names the window's device channel.
    EXPECT_EQ(host.DevID, id);
    EXPECT_EQ(host.Channel, 1);
    AlarmSettings out;
    // A fill that is not zero exposes bytes the getter leaves unwritten; with a cleared record
    // they could pass for stored zeros.
    std::memset(&out, 0xCC, sizeof out);
    ASSERT_EQ(Tavro_Client_GetAlarmSettings(3, &out), 1);
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&host, sizeof host));

    ASSERT_NO_FATAL_FAILURE(Restart());
    const int32_t again = StoredRecorder();
    ASSERT_EQ(again, id);
    // Alarm settings are addressed through a window, so window 3 must show channel 1 again before
    // they can be read back.
    ASSERT_NO_FATAL_FAILURE(Play(again, 3, 1));
    std::memset(&out, 0xCC, sizeof out);
    ASSERT_EQ(Tavro_Client_GetAlarmSettings(3, &out), 1);
    // The host's record dates from before the restart, so equality here proves the settings came
    // from storage and not from memory.
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&host, sizeof host));

    const QStringList rows = Sqlite3Rows(
        UserFile("alarmSetting.db"), "SELECT DevID,Channel,Type,Enable,Sound,SoundFile,MaxWnd FROM Alarm ORDER BY ID");
    // One row for each alarm type means that setting the record did not leave duplicates. The size
    // is asserted first because the loop indexes the rows.
    ASSERT_EQ(rows.size(), TAVRO_ALARM_TYPES);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        const AlarmSettingItem &item = host.items[i];
        // With seed 1 the first row reads id|1|0|1|0|/opt/sounds/1-0.wav|1, in the column order of
        // the query.
        EXPECT_EQ(rows[i].toStdString(), std::to_string(id) + "|1|" + std::to_string(i) + "|" +
                                             std::to_string(item.Enable) + "|" + std::to_string(item.Sound) + "|" +
                                             item.SoundFile + "|" + std::to_string(item.MaxWnd));
    }
}

TEST_F(SettingsExports, AlarmSettingsAnswerTheirCodesForBadArgumentsAndEmptyChannels) {
    AlarmSettings host = HostAlarmSettings(2);
    AlarmSettings out;
    // 300 is a playback window number: no live record. Windows 5 and 100 show nothing yet.
    struct Case {
        const char *what;
        int32_t window;
        bool nullRecord;
        // Setting answers -1 in each of these cases, whereas getting tells them apart: -2 for a
        // null record or a window without a live record, -1 for a live window that has no device
        // yet.
        int32_t set, get;
    } cases[] = {
        {"a null record", 5, true, -1, -2},
        {"no live record", 300, false, -1, -2},
        {"a negative window", -1, false, -1, -2},
        {"a live window that has shown no device", 100, false, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Tavro_Client_SetAlarmSettings(c.window, c.nullRecord ? nullptr : &host), c.set);
        EXPECT_EQ(Tavro_Client_GetAlarmSettings(c.window, c.nullRecord ? nullptr : &out), c.get);
    }
    // The same window 5 that answered -2 for a null record answers -1 once the record is valid, so
    // the null check comes ahead of the device check.
    EXPECT_EQ(Tavro_Client_GetAlarmSettings(5, &out), -1);
    AlarmSettings unterminated = host;
    std::memset(unterminated.items[7].SoundFile, 'x', sizeof unterminated.items[7].SoundFile);
    EXPECT_EQ(Tavro_Client_SetAlarmSettings(5, &unterminated), -1);
    EXPECT_EQ(Tavro_Client_GetAlarmSettings(5, &out), -1);
    // Nothing was stored for any of them, not even under device 0.
    EXPECT_EQ(tavro_test::Sqlite3(UserFile("alarmSetting.db"), "SELECT COUNT(*) FROM Alarm"), "0");
    EXPECT_EQ(Tavro_Client_GetAlarmArmConfig(1, 2, 3, 4), 0);
    EXPECT_EQ(Tavro_Client_SetAlarmArmConfig(1, 2, 3, 4), 0);
}

TEST_F(SettingsExports, DeviceAlarmsReachTheHostInTheirOrderWithTheirValues) {
    const int32_t id = OnlineRecorder();
    const std::string serial = "recorder";
    const struct {
        // Each row gives the channel, the code the simulated device raises, its state, and the
        // event code the host must hear: device code 4 arrives as 2, 1 as 1, 6 as 4 and 34 as 7.
        // The channels are out of sequence, so delivery sorted by channel would fail.
        int channel, code, state;
        int32_t type;
    } alarms[] = {{2, 4, 1, 2}, {0, 1, 0, 1}, {3, 6, 1, 4}, {1, 34, 1, 7}};
    for (const auto &a : alarms) tavro_sim::World::Instance().RaiseAlarm(serial, a.channel, a.code, {}, a.state);
    // Events arrive asynchronously, so the test polls until at least four alarms are there. The
    // exact count is asserted afterwards, which also catches a surplus alarm that arrived by then.
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t n = 0;
            for (const auto &e : events.Events()) n += e.category == EVENT_ALARM;
            return n >= std::size(alarms);
        },
        10000ms));
    std::vector<tavro_test::HostEvent> got;
    for (const auto &e : events.Events())
        if (e.category == EVENT_ALARM) got.push_back(e);
    ASSERT_EQ(got.size(), std::size(alarms));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].code, alarms[i].type);
        // The event carries the library's device id, although the alarm was raised under the
        // simulator's name for the device.
        EXPECT_EQ(got[i].v1, id);
        EXPECT_EQ(got[i].v2, alarms[i].channel);
        EXPECT_GT(got[i].v3, 0);  // the alarm's time in seconds
        EXPECT_EQ(got[i].v4, alarms[i].state);
    }
}

// Two recorders raise alarms on their own threads at once: every alarm arrives, and each device's
// alarms keep the order it raised them in (its channels cycle 0, 1, 2, ...).
TEST_F(SettingsExports, AlarmsRaisedAtOnceByTwoDevicesAllArriveInEachDevicesOrder) {
    const int32_t recorder = OnlineRecorder();
    const int32_t yard =
        Tavro_Client_AddDeviceByIP("127.0.0.13", 34567, "admin", "nvr12345", VendorType_Maker8, "Yard", 0, 0, 0, 1);
    ASSERT_GT(yard, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(yard) == DeviceState_Online; }, 15000ms));
    constexpr int kAlarms = 40;
    // Pairs the simulator's name, used for raising alarms, with the library's id, used for finding
    // them among the events. Forty alarms make ten full channel cycles on the recorder and five on
    // the eight-channel device.
    const struct {
        const char *simId;
        int32_t deviceId;
        int channels;
    } sources[] = {{"recorder", recorder, 4}, {"network-recorder", yard, 8}};
    std::vector<std::thread> threads;
    for (const auto &source : sources) {
        threads.emplace_back([source] {
            for (int i = 0; i < kAlarms; ++i)
                tavro_sim::World::Instance().RaiseAlarm(source.simId, i % source.channels, 1, {}, 1);
        });
    }
    // After the joins every alarm has been raised, so the polling below waits only for delivery.
    for (std::thread &t : threads) t.join();
    // Picks out one device's alarms in arrival order. How the two devices interleave is left open,
    // since their threads run freely.
    auto alarmsOf = [&](int32_t deviceId) {
        std::vector<int32_t> channels;
        for (const auto &e : events.Events())
            if (e.category == EVENT_ALARM && e.v1 == deviceId) channels.push_back(e.v2);
        return channels;
    };
    ASSERT_TRUE(
        WaitUntil([&] { return alarmsOf(recorder).size() >= kAlarms && alarmsOf(yard).size() >= kAlarms; }, 10000ms));
    for (const auto &source : sources) {
        SCOPED_TRACE(source.simId);
        std::vector<int32_t> expected;
        // The recorder must give 0, 1, 2, 3, 0 and so on, the other device 0 to 7 and then 0
        // again. Comparing the whole sequence catches a lost, doubled or swapped alarm.
        for (int i = 0; i < kAlarms; ++i) expected.push_back(i % source.channels);
        EXPECT_EQ(alarmsOf(source.deviceId), expected);
    }
}

// ---- view and tour projects --------------------------------------------------------------------

TEST_F(SettingsExports, AViewProjectHoldsThePlayingWindowsAndIsInViewDb) {
    ASSERT_NO_FATAL_FAILURE(RequireDisplay());
    const int32_t id = OnlineRecorder();
    ASSERT_NO_FATAL_FAILURE(Play(id, 4, 2));
    ASSERT_NO_FATAL_FAILURE(Play(id, 6, 3, StreamType_Sub));

    // Covers windows 4 to 7. A window's slot in the project is its number minus the first window,
    // so window 4 lands in slot 0 and window 6 in slot 2.
    const int32_t project = Tavro_Client_CreateViewProject("Lobby", 4, 4);
    ASSERT_EQ(project, 1);
    ViewProjectInfo v;
    std::memset(&v, 0xCC, sizeof v);
    ASSERT_EQ(Tavro_Client_GetViewProject(project, &v), 1);
    EXPECT_STREQ(v.Name, "Lobby");
    EXPECT_EQ(v.WindowMode, 4);
    EXPECT_EQ(v.windows[0].isValid, 1);
    EXPECT_EQ(v.windows[0].DeviceID, id);
    EXPECT_EQ(v.windows[0].Channel, 2);
    EXPECT_EQ(v.windows[0].Stream, StreamType_Main);
    EXPECT_EQ(v.windows[2].isValid, 1);
    EXPECT_EQ(v.windows[2].Channel, 3);
    EXPECT_EQ(v.windows[2].Stream, StreamType_Sub);
    // Slots 1 and 3 belong to windows 5 and 7, which play nothing; 4 and 63 lie beyond the four
    // windows asked for.
    for (int i : {1, 3, 4, 63}) EXPECT_EQ(v.windows[i].isValid, 0) << i;
    EXPECT_EQ(Sqlite3(UserFile("view.db"), "SELECT ProjectID,Name,WindowMode FROM Projects"), "1|Lobby|4");
    EXPECT_EQ(Sqlite3(UserFile("view.db"),
                      "SELECT group_concat(WndNo||':'||Channel||':'||Stream) FROM ProjectVideo WHERE isValid=1"),
              "0:2:0,2:3:1");

    const std::string longName(70, 'n');
    struct Case {
        const char *what;
        const char *name;
        // The rows run in order and build on each other. Refused calls use up no project number,
        // so the long name still becomes project 2. The last row covers window 6, which is
        // playing, so its -33 can only come from the repeated name.
        int32_t first, count, result;
    } cases[] = {
        {"windows up to 500", "Far", 490, 10, -1},  {"a negative first window", "Neg", -1, 4, -1},
        {"a negative count", "Neg", 4, -4, -1},     {"a null name", nullptr, 4, 4, -1},
        {"the name used", "Lobby", 4, 4, -33},      {"no window playing", "Quiet", 10, 3, -23},
        {"a long name", longName.c_str(), 4, 3, 2}, {"the same long name again", longName.c_str(), 5, 2, -33},
    };
    for (const Case &c : cases) EXPECT_EQ(Tavro_Client_CreateViewProject(c.name, c.first, c.count), c.result) << c.what;
    ASSERT_EQ(Tavro_Client_GetViewProject(2, &v), 1);
    // The 70-character name was cut to 63 characters, and a second project with the same long name
    // was still refused above.
    EXPECT_EQ(std::string(v.Name), std::string(63, 'n'));

    // The walk, then a removal raised as (3, 22) with the removed project.
    events.CaptureBytesFor(EVENT_WINDOW, EVT_WND_VIEW_REMOVED, sizeof(ViewProjectInfo));
    std::vector<int32_t> listed;
    for (int32_t r = Tavro_Client_GetFirstViewProject(&v); r == 1; r = Tavro_Client_GetNextViewProject(&v))
        listed.push_back(v.ProjectID);
    EXPECT_EQ(listed, (std::vector<int32_t>{1, 2}));
    // Asking again past the end keeps answering -2; the walk does not start over by itself.
    EXPECT_EQ(Tavro_Client_GetNextViewProject(&v), -2);
    EXPECT_EQ(Tavro_Client_GetFirstViewProject(nullptr), -1);
    EXPECT_EQ(Tavro_Client_GetViewProject(1, nullptr), -1);
    EXPECT_EQ(Tavro_Client_GetViewProject(9, &v), 0);
    // Read before the removal, because the project cannot be fetched afterwards; the event must
    // carry the same bytes.
    ViewProjectInfo first;
    ASSERT_EQ(Tavro_Client_GetViewProject(1, &first), 1);
    ASSERT_EQ(Tavro_Client_RemoveViewProject(1), 1);
    // There is no wait here: the event has to be with the host by the time the remove call
    // returns.
    const auto removed = events.EventsOf(EVENT_WINDOW, EVT_WND_VIEW_REMOVED);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].bytes4, Bytes(&first, sizeof first));
    EXPECT_EQ(Tavro_Client_GetViewProject(1, &v), 0);
    // Removing a project must also delete its window rows, or a later project with the same number
    // could pick them up.
    EXPECT_EQ(Sqlite3(UserFile("view.db"), "SELECT count(*) FROM ProjectVideo WHERE ProjectID=1"), "0");
}

TEST_F(SettingsExports, TourProjectsAreKeptListedEditedAndRemoved) {
    TourProjectInfo t;
    // Zeroed because the record is compared byte by byte later; the empty braces in the window
    // entry below likewise zero its second member.
    std::memset(&t, 0, sizeof t);
    CopyTextField(t.Name, "Morning");
    t.StayTime = 30;
    t.WindowMode = 4;
    t.windows[1] = {1, {}, 7, 2, StreamType_Sub};
    ASSERT_EQ(Tavro_Client_AppendTourProject(&t), 1);
    EXPECT_EQ(t.TourIndex, 1);
    CopyTextField(t.Name, "Evening");
    // The record still holds index 1 from the first call, yet it is stored as 2: appending assigns
    // the index itself and writes it back to the host's record.
    ASSERT_EQ(Tavro_Client_AppendTourProject(&t), 1);
    EXPECT_EQ(t.TourIndex, 2);
    EXPECT_EQ(Tavro_Client_GetTourProjectsCount(), 2);

    t.StayTime = 45;
    ASSERT_EQ(Tavro_Client_EditTourProject(2, &t), 1);
    // An unknown index answers 0 and adds nothing, as the two rows read from tour.db below
    // confirm.
    EXPECT_EQ(Tavro_Client_EditTourProject(9, &t), 0);
    TourProjectInfo out;
    ASSERT_EQ(Tavro_Client_GetTourProject(2, &out), 1);
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&t, sizeof t));
    // Morning keeps its 30 although Evening was changed to 45, so the edit touched only the
    // project with the given index.
    EXPECT_EQ(Sqlite3(UserFile("tour.db"), "SELECT TourIndex||Name||StayTime FROM Projects ORDER BY TourIndex"),
              "1Morning30\n2Evening45");

    std::vector<std::string> names;
    for (int32_t r = Tavro_Client_GetFirstTourProject(&out); r == 1; r = Tavro_Client_GetNextTourProject(&out))
        names.push_back(out.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Morning", "Evening"}));
    EXPECT_EQ(Tavro_Client_GetNextTourProject(&out), -2);

    struct NullCase {
        const char *what;
        int32_t result, expected;
    } nulls[] = {
        {"append", Tavro_Client_AppendTourProject(nullptr), -1},
        {"edit", Tavro_Client_EditTourProject(1, nullptr), -1},
        {"get", Tavro_Client_GetTourProject(1, nullptr), -1},
        {"first", Tavro_Client_GetFirstTourProject(nullptr), -1},
        {"next", Tavro_Client_GetNextTourProject(nullptr), -1},
    };
    for (const NullCase &c : nulls) EXPECT_EQ(c.result, c.expected) << c.what;

    ASSERT_EQ(Tavro_Client_RemoveTourProject(1), 1);
    EXPECT_EQ(Tavro_Client_GetTourProject(1, &out), 0);
    // Evening remains under its own index 2; indexes are not the same as positions in the list.
    EXPECT_EQ(Tavro_Client_GetTourProjectsCount(), 1);
    // Unlike a view project, a removed tour project raises no view-removed event.
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_VIEW_REMOVED).empty());
}

// ---- record settings and plans -------------------------------------------------------------------

TEST_F(SettingsExports, RecordSettingsWithThreeRootsSurviveARestart) {
    RecordSettings s;
    // The zeroes also end the disk paths, since the memcpy below copies each path without a
    // terminator.
    std::memset(&s, 0, sizeof s);
    s.LeaveSpace = 2048;
    s.PackageTime = 15;
    s.IsCover = 1;
    s.DiskCount = 3;
    for (int i = 0; i < 3; ++i) {
        const QByteArray root = home.File(QStringLiteral("disk%1").arg(i)).toLocal8Bit();
        std::memcpy(s.Disks[i], root.constData(), static_cast<size_t>(root.size()));
    }
    ASSERT_EQ(Tavro_Client_SetRecordSettings(&s), 1);

    RecordSettings bad = s;
    // One root more than the record can hold. This refusal must leave the stored settings alone,
    // which the comparison after the restart shows.
    bad.DiskCount = TAVRO_RECORD_DISK_MAX + 1;
    EXPECT_EQ(Tavro_Client_SetRecordSettings(&bad), -1);
    EXPECT_EQ(Tavro_Client_SetRecordSettings(nullptr), -1);
    // A null record answers 0 here, while setting one answers -1.
    EXPECT_EQ(Tavro_Client_GetRecordSettings(nullptr), 0);

    ASSERT_NO_FATAL_FAILURE(Restart());
    RecordSettings out;
    std::memset(&out, 0xCC, sizeof out);
    ASSERT_EQ(Tavro_Client_GetRecordSettings(&out), 1);
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&s, sizeof s));
    const std::string ini = UserFile("Config.ini").toStdString();
    FILE *f = std::fopen(ini.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Reads at most the first 8192 bytes, then shrinks the string to what fread delivered so the
    // search does not run over filler zeros.
    std::string text(8192, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
    EXPECT_NE(text.find("LeaveSpace=2048"), std::string::npos) << text;
    EXPECT_NE(text.find("PackageTime=15"), std::string::npos) << text;
}

TEST_F(SettingsExports, WindowRecordPlansAnswerTheirCodes) {
    WndRecordPlan plan{};
    plan.Wnd = 5;
    plan.Enable = 1;
    plan.DaysOfWeek = 1;
    plan.Begin = 3600;
    plan.End = 7200;
    plan.bDaysWeek = 1;
    ASSERT_EQ(Tavro_Client_SetRecordPlan(&plan), 1);
    WndRecordPlan out;
    ASSERT_EQ(Tavro_Client_GetRecordPlan(5, &out), 1);
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&plan, sizeof plan));
    // Differs from the accepted plan only in its window number, so the -1 must be due to window
    // 500.
    WndRecordPlan far = plan;
    far.Wnd = 500;
    const struct {
        const char *what;
        int32_t result, expected;
    } cases[] = {
        {"set null", Tavro_Client_SetRecordPlan(nullptr), -1},
        {"set window 500", Tavro_Client_SetRecordPlan(&far), -1},
        {"get a window without a plan", Tavro_Client_GetRecordPlan(6, &out), -1},
        {"get null", Tavro_Client_GetRecordPlan(5, nullptr), -1},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // END is an SQL keyword, so the column name has to be quoted. The single row shows that the
    // refused plans left nothing in the table.
    EXPECT_EQ(Sqlite3(UserFile("storage.db"), "SELECT Wnd,Enable,Begin,\"End\" FROM Plan"), "5|1|3600|7200");
}

TEST_F(SettingsExports, PlanSlotsAreCopiedNoFurtherThanTheHostsCount) {
    for (int32_t i = 1; i <= TAVRO_RECORD_PLAN_SLOTS; ++i) {
        RecordPlanDevice slot{};
        slot.ID = i;
        // Numbers tied to the slot let each copied entry be recognised: slot 1 holds device 101
        // and password "pw1", slot 36 holds device 136.
        slot.DeviceID = 100 + i;
        slot.RecordChannel = i % 4;
        std::snprintf(slot.Name, sizeof slot.Name, "cam %d", i);
        std::snprintf(slot.Password, sizeof slot.Password, "pw%d", i);
        ASSERT_EQ(Tavro_Client_AddRecordPlanDevice(slot), 1);
    }
    // Heap buffers of exactly the room each count promises: the sanitizer sees any write past them.
    const struct {
        int32_t count;
        size_t room;
        // Counts from 1 to 36 limit the copy, but 0, -5 and 100 all copy the full 36. A host that
        // passes zero or a negative count must therefore provide room for all slots.
        int32_t copied;
    } cases[] = {{2, 2, 2}, {1, 1, 1}, {35, 35, 35}, {36, 36, 36}, {0, 36, 36}, {-5, 36, 36}, {100, 36, 36}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        auto buffer = std::make_unique<RecordPlanDevice[]>(c.room);
        ASSERT_EQ(Tavro_Client_GetAllRecordPlanDevices(buffer.get(), c.count), c.copied);
        for (int32_t i = 0; i < c.copied; ++i) {
            // Buffer positions start at 0 and slot numbers at 1, so position 0 must hold device
            // 101.
            EXPECT_EQ(buffer[static_cast<size_t>(i)].DeviceID, 101 + i);
            EXPECT_STREQ(buffer[static_cast<size_t>(i)].Password, ("pw" + std::to_string(i + 1)).c_str());
        }
    }
    EXPECT_EQ(Tavro_Client_GetAllRecordPlanDevices(nullptr, 2), -1);
}

TEST_F(SettingsExports, AScheduleIsStoredReadAndRemoved) {
    RecordPlanTime week{};
    week.DeviceID = 3;
    week.Channel = 1;
    for (int d = 0; d < 7; ++d) {
        week.Days[d].PeriodNum = 1;
        // Each day gets its own period, 0 to 1800 on day 0 and 7200 to 9000 on day 2, so days
        // stored in the wrong order would break the byte comparison.
        week.Days[d].Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_TIMED, 3600 * d, 3600 * d + 1800};
    }
    ASSERT_EQ(Tavro_Client_AddRecordPlanTime(&week), 1);
    RecordPlanTime out{};
    ASSERT_EQ(Tavro_Client_GetRecordPlanTimeByIDandChannel(&out, 3, 1), 1);
    EXPECT_EQ(Bytes(&out, sizeof out), Bytes(&week, sizeof week));
    // Seven days with one period each give seven rows.
    EXPECT_EQ(Sqlite3(UserFile("recordplan.db"), "SELECT count(*) FROM Time WHERE DeviceID=3 AND Channel=1"), "7");

    ASSERT_EQ(Tavro_Client_RemoveRecordPlanTime(3, 1), 1);
    RecordPlanTime after{};
    EXPECT_EQ(Tavro_Client_GetRecordPlanTimeByIDandChannel(&after, 3, 1), 0);
    // The record was zeroed beforehand, and after a miss its device number must still be 0, so a
    // host does not mistake it for a found schedule.
    EXPECT_EQ(after.DeviceID, 0);
    EXPECT_EQ(Tavro_Client_AddRecordPlanTime(nullptr), -1);
    EXPECT_EQ(Tavro_Client_GetRecordPlanTimeByIDandChannel(nullptr, 3, 1), -1);
}
