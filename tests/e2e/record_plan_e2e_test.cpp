// The record-plan client as a host runs it: a device of the record plan comes online and its planned
// channel opens by itself; the schedule, read in local time, records the channel into the root with
// room, the file is cut at the plan's file length, and the end of the period closes it, also when
// the period ends in the hour a change to summer time skips. Every file is indexed as a timed
// recording and ffprobe reads it.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/disk_space.h"
#include "common/ini_file.h"
#include "data/data_center.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/run_tool.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;

namespace {

// 2024-03-31, a Sunday: in Berlin the clocks go from 02:00 CET straight to 03:00 CEST (01:00 UTC).
constexpr qint64 kSkipUtc = 1711846800;

class RecordPlanRecording : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        if (tz != nullptr) savedTz = tz;
        hadTz = tz != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        tavro_sim::World::Instance().Reset();
        tavro_player::CPlayerEngine::Instance().ResetAll();
        tavro::ResetDiskSpaceForTests();
        tavro::Clock::SetScaleForTests(10);  // the threads' pauses of 1 s and 5 s take a tenth
        PinUtc(kSkipUtc - 60);               // 01:59 CET
        root = home.File(QStringLiteral("disk1"));
        ASSERT_TRUE(QDir().mkpath(root));
        tavro::SetDiskSpaceForTests(root, 50000, 100000);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &started, TavroClientType_RecordPlan));
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::Clock::SetScaleForTests(1);
        tavro::Clock::UnpinNowForTests();
        tavro::Clock::UnpinTickForTests();
        tavro::ResetDiskSpaceForTests();
        if (hadTz)
            setenv("TZ", savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void PinUtc(qint64 secs) {
        tavro::Clock::PinNowForTests(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toLocalTime());
    }
    // "Type|FilePath" of every index row, in ID order.
    QStringList IndexRows() {
        return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                       "SELECT Type,FilePath FROM ManualRecord ORDER BY ID");
    }
    QFileInfoList Files(const QString &folder) const { return QDir(folder).entryInfoList(QDir::Files, QDir::Name); }
    bool NewestGrowsPast(const QString &folder, qint64 bytes) const {
        return WaitUntil(
            [&] {
                const QFileInfoList files = Files(folder);
                return !files.isEmpty() && QFileInfo(files.back().filePath()).size() > bytes;
            },
            20000ms);
    }

    // The plan of the device the store is about to give id 1 (slot 1, window 0, main stream) and
    // its schedule: Sundays from `from` to `to`, seconds of the local day.
    static void PlanTheLobby(int32_t from, int32_t to) {
        CDataCenter *dc = CDataCenter::Instance();
        ASSERT_TRUE(dc->AddRecordPlanDevice(LobbySlot()));
        RecordPlanTime schedule{};
        schedule.DeviceID = 1;
        schedule.Channel = 0;
        schedule.Days[0].PeriodNum = 1;
        schedule.Days[0].Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_TIMED, from, to};
        ASSERT_EQ(dc->AddRecordPlanTime(schedule), 1);
    }
    static RecordPlanDevice LobbySlot() {
        RecordPlanDevice slot{};
        slot.ID = 1;
        slot.DeviceID = 1;
        std::snprintf(slot.Name, sizeof slot.Name, "Lobby");
        std::snprintf(slot.Address, sizeof slot.Address, "127.0.0.10");
        slot.Port = 34567;
        std::snprintf(slot.UserName, sizeof slot.UserName, "admin");
        std::snprintf(slot.Password, sizeof slot.Password, "admin123");
        slot.VendorType = VendorType_Maker;
        return slot;
    }
    void UseRoot() {
        tavro::IniFile settings(home.File(QStringLiteral("data/users/admin/Config.ini")));
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), root);
        settings->setValue(QStringLiteral("RecordPlan/DiskReserveSpace"), 1);
        settings->setValue(QStringLiteral("RecordPlan/FilePacketTime"), 1);
        settings->sync();
    }
    // Waits until the storage thread has made `turns` more turns (each queries the root's space).
    bool StorageTurnsPass(int64_t turns) const {
        const int64_t until = tavro::DiskSpaceQueriesForTests(root) + turns;
        return WaitUntil([&] { return tavro::DiskSpaceQueriesForTests(root) >= until; }, 60000ms);
    }

    tavro_test::TempHome home;
    EventRecorder events;
    QString root;
    bool started = false;
    bool hadTz = false;
    std::string savedTz;
};

TEST_F(RecordPlanRecording, APlannedChannelRecordsByItsScheduleInLocalTimeAcrossTheSkippedHour) {
    {
        tavro::IniFile settings(home.File(QStringLiteral("data/users/admin/Config.ini")));
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), root);
        settings->setValue(QStringLiteral("RecordPlan/DiskReserveSpace"), 1);
        settings->setValue(QStringLiteral("RecordPlan/FilePacketTime"), 1);
        settings->sync();
    }
    CDataCenter *dc = CDataCenter::Instance();
    // The plan of the device the store is about to give id 1: slot 1 (window 0), main stream.
    RecordPlanDevice slot{};
    slot.ID = 1;
    slot.DeviceID = 1;
    std::snprintf(slot.Name, sizeof slot.Name, "Lobby");
    std::snprintf(slot.Address, sizeof slot.Address, "127.0.0.10");
    slot.Port = 34567;
    std::snprintf(slot.UserName, sizeof slot.UserName, "admin");
    std::snprintf(slot.Password, sizeof slot.Password, "admin123");
    slot.VendorType = VendorType_Maker;
    ASSERT_TRUE(dc->AddRecordPlanDevice(slot));
    // Sundays from 01:00 to 02:30 local time; the half hour after 02:00 never comes that night.
    RecordPlanTime schedule{};
    schedule.DeviceID = 1;
    schedule.Channel = 0;
    schedule.Days[0].PeriodNum = 1;
    schedule.Days[0].Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_TIMED, 3600, 9000};
    ASSERT_EQ(dc->AddRecordPlanTime(schedule), 1);

    tavro::Clock::PinTickForTests(1000000);
    ASSERT_EQ(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 1);
    const QString folder = root + QStringLiteral("/Records/Record Plan/Ch1_Lobby");
    ASSERT_TRUE(NewestGrowsPast(folder, 64 * 1024)) << "nothing recorded in " << folder.toStdString();
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, 1, 5000ms));

    // The plan's file length of one minute: the file is indexed and the next one goes on at once.
    tavro::Clock::StepTickForTests(60 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms)) << IndexRows().join('\n').toStdString();
    ASSERT_TRUE(WaitUntil([&] { return Files(folder).size() == 2; }));
    ASSERT_TRUE(NewestGrowsPast(folder, 64 * 1024));

    // 02:00 CET becomes 03:00 CEST: the period is over and the plan recording ends.
    PinUtc(kSkipUtc);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 2; }, 20000ms)) << IndexRows().join('\n').toStdString();
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STOPPED, 1, 5000ms));
    for (const QString &row : IndexRows()) {
        SCOPED_TRACE(row.toStdString());
        EXPECT_TRUE(row.startsWith(QStringLiteral("3|") + folder + QLatin1Char('/')));
        const tavro_test::ToolRun probe =
            tavro_test::Ffprobe(row.mid(2).toStdString(), "stream=codec_name,width,height");
        ASSERT_TRUE(probe.Ok()) << probe.Failure();
        EXPECT_EQ(tavro_test::Trimmed(probe.out), "h264,352,288");
    }
    EXPECT_EQ(Files(folder).size(), 2u) << "no file opens outside the period";
}

// A channel whose schedule is removed, or whose plan slot is freed, stops recording at the plan
// thread's next turn: its file is indexed, the host hears (1, 14), and no new file opens.
TEST_F(RecordPlanRecording, ARemovedScheduleOrAFreedSlotStopsThePlanRecording) {
    struct Case {
        const char *what;
        bool freeSlot;
    };
    tavro::Clock::PinTickForTests(1000000);  // no file reaches its length meanwhile
    for (const Case &c : {Case{"the schedule removed", false}, Case{"the slot freed", true}}) {
        SCOPED_TRACE(c.what);
        UseRoot();
        ASSERT_NO_FATAL_FAILURE(PlanTheLobby(0, 86400));
        const size_t stops = events.EventsOf(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STOPPED).size();
        const qsizetype rows = IndexRows().size();
        int32_t id = 0;
        if (!c.freeSlot) {
            id = Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0,
                                            0, 1);
            ASSERT_EQ(id, 1);
        } else {
            id = 1;
        }
        const QString folder = root + QStringLiteral("/Records/Record Plan/Ch1_Lobby");
        ASSERT_TRUE(WaitUntil([&] { return static_cast<qsizetype>(Files(folder).size()) > rows; }, 20000ms))
            << "nothing recorded in " << folder.toStdString();
        ASSERT_TRUE(NewestGrowsPast(folder, 16 * 1024));

        if (c.freeSlot) {
            RecordPlanDevice freed = LobbySlot();
            freed.DeviceID = -1;
            freed.RecordChannel = -1;
            ASSERT_EQ(Tavro_Client_AddRecordPlanDevice(freed), 1);
        } else {
            ASSERT_EQ(Tavro_Client_RemoveRecordPlanTime(id, 0), 1);
        }
        EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STOPPED, stops + 1, 20000ms));
        ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == rows + 1; }, 20000ms))
            << IndexRows().join('\n').toStdString();
        const qsizetype files = Files(folder).size();
        ASSERT_TRUE(StorageTurnsPass(60));  // about a dozen plan turns
        EXPECT_EQ(Files(folder).size(), files) << "no file opens once the plan is gone";
        EXPECT_EQ(IndexRows().size(), rows + 1);
    }
}

}  // namespace
