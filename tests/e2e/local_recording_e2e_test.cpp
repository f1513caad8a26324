// Local recording as a host sees it: a manual recording of a live window started and stopped
// through the exports, and a window plan that records by itself once a recording root has room,
// each leaving AVI files that ffprobe reads and storage.db rows that sqlite3 shows; a full root
// ends the recording.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/disk_space.h"
#include "data/data_center.h"
#include "data/device_caches.h"
#include "data/record_setting_store.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/record_setup.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/shown_recorder.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

class LocalRecording : public tavro_test::RecordingClient {
protected:
    // The recorder, logged in and shown in window 0.
    int32_t ShowRecorder() { return tavro_test::ShowRecorder(events, 30); }
    static bool Decodes(uint64_t frames) { return tavro_test::DecodesMore(0, frames); }
    // "Type|FilePath" of every index row, in ID order.
    QStringList IndexRows() {
        return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                       "SELECT Type,FilePath FROM ManualRecord ORDER BY ID");
    }
    static std::string Probe(const QString &path) {
        const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "stream=codec_name,width,height");
        if (!probe.Ok()) return "ffprobe failed: " + probe.Failure();
        return tavro_test::Trimmed(probe.out);
    }

    // A recording root with room, taken by the record settings with files of `packageMinutes`, and
    // an enabled whole-day plan of window `wnd`.
    static QString PlanInto(const QStringList &roots, int32_t wnd, int32_t packageMinutes = 30) {
        EXPECT_TRUE(tavro_test::SetRecordRoots(roots, packageMinutes));
        EXPECT_TRUE(tavro_test::PlanWindow(wnd));
        return roots.front() + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    }
    QString Root(const char *name) const {
        const QString root = home.File(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkpath(root));
        tavro::SetDiskSpaceForTests(root, 50000, 100000);
        return root;
    }
    static QStringList FilesIn(const QString &folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }
};

TEST_F(LocalRecording, AManualRecordingOfAWindowIsAnAviInItsFolderAndARowOfTheIndex) {
    ShowRecorder();
    const QString folder = home.File(QStringLiteral("manual"));
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !QDir(folder + QStringLiteral("/1")).entryList(QDir::Files).isEmpty(); }));
    ASSERT_TRUE(Decodes(40));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 10000ms)) << IndexRows().join('\n').toStdString();

    const QString row = IndexRows().front();
    EXPECT_TRUE(row.startsWith(QStringLiteral("4|"))) << row.toStdString();
    const QString path = row.mid(2);
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder + QStringLiteral("/1")) << "the folder of window 0";
    EXPECT_TRUE(path.endsWith(QStringLiteral(".avi")));
    EXPECT_EQ(Probe(path), "h264,352,288");
}

// A manual recording is cut into files of three minutes of the monotonic clock, whatever the wall
// clock does: the rotation closes and indexes the file and goes on in a new one of the same folder.
TEST_F(LocalRecording, AManualRecordingIsCutEveryThreeMinutesIntoTheSameFolder) {
    ShowRecorder();
    const QString folder = home.File(QStringLiteral("manual"));
    const QString windowFolder = folder + QStringLiteral("/1");
    tavro::Clock::PinTickForTests(1000000);
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return QDir(windowFolder).entryList(QDir::Files).size() == 1; }));
    ASSERT_TRUE(Decodes(30));
    // The wall clock is set back an hour meanwhile: the files' length follows the monotonic clock.
    tavro::Clock::PinNowForTests(QDateTime::currentDateTime().addSecs(-3600));
    tavro::Clock::StepTickForTests(3 * 60 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 10000ms)) << "the rotation indexed nothing";
    EXPECT_TRUE(WaitUntil([&] { return QDir(windowFolder).entryList(QDir::Files).size() == 2; }));
    ASSERT_TRUE(Decodes(30));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 2; }, 10000ms));
    tavro::Clock::UnpinTickForTests();
    tavro::Clock::UnpinNowForTests();
    for (const QString &row : IndexRows()) {
        SCOPED_TRACE(row.toStdString());
        EXPECT_TRUE(row.startsWith(QStringLiteral("4|") + windowFolder + QLatin1Char('/')));
        EXPECT_EQ(Probe(row.mid(2)), "h264,352,288");
    }
}

// A rotation whose new file cannot be made (the window's folder is gone and a file stands in its
// place) ends the recording: the channel no longer counts as recording and the error log says why.
TEST_F(LocalRecording, AManualRotationThatCannotGoOnEndsTheRecording) {
    const int32_t id = ShowRecorder();
    const QString folder = home.File(QStringLiteral("manual"));
    const QString windowFolder = folder + QStringLiteral("/1");
    tavro::Clock::PinTickForTests(1000000);
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    const QString key = tavro::DeviceChannelKey(id, 0);
    ASSERT_TRUE(WaitUntil([&] { return CDataCenter::Instance()->GetRecordingFlag(key) == 1; }));
    ASSERT_TRUE(QDir().rename(windowFolder, folder + QStringLiteral("/moved")));
    QFile blocker(windowFolder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    tavro::Clock::StepTickForTests(3 * 60 * 1000);
    EXPECT_TRUE(WaitUntil([&] { return CDataCenter::Instance()->GetRecordingFlag(key) == 0; }, 10000ms));
    tavro::Clock::UnpinTickForTests();
    EXPECT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains("could not go on"); }));
}

// A window plan for the whole day and a recording root with room: the storage thread sets the
// record path, the plan thread starts the window's plan recording there; when the root fills, the
// recording ends and its file is indexed as a plan file of the monitoring client.
TEST_F(LocalRecording, AWindowPlanRecordsIntoTheRootWithRoomUntilTheRootFills) {
    tavro::Clock::SetScaleForTests(10);  // the threads' pauses of 1 s and 5 s take a tenth
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    ShowRecorder();

    ASSERT_TRUE(tavro_test::SetRecordRoots({root}, 30));
    ASSERT_TRUE(tavro_test::PlanWindow(0));

    const QString planFolder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    ASSERT_TRUE(WaitUntil([&] { return !QDir(planFolder).entryList(QDir::Files).isEmpty(); }, 20000ms))
        << "no plan file in " << planFolder.toStdString();
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, 1, 5000ms));
    ASSERT_TRUE(Decodes(30));

    // The root fills: recording stops and the plan file is indexed.
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms)) << IndexRows().join('\n').toStdString();
    const QString row = IndexRows().front();
    EXPECT_TRUE(row.startsWith(QStringLiteral("4|") + planFolder + QLatin1Char('/'))) << row.toStdString();
    EXPECT_EQ(Probe(row.mid(2)), "h264,352,288");
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    EXPECT_TRUE(WaitUntil([&] { return store->RecordPath().isEmpty(); }));
    EXPECT_FALSE(store->IsRecordingEnabled());
}

// Two roots: once the first one runs short the storage thread moves the record path to the second,
// and the plan file cut at its length goes on there, not in the folder it first started in.
TEST_F(LocalRecording, APlanFileCutAtItsLengthGoesOnInTheRootTheStorageThreadChose) {
    tavro::Clock::SetScaleForTests(10);  // the threads' pauses of 1 s and 5 s take a tenth
    const QString first = Root("disk1");
    const QString second = Root("disk2");
    ShowRecorder();
    tavro::Clock::PinTickForTests(1000000);
    const QString firstFolder = PlanInto({first, second}, 0, 1);
    const QString secondFolder = second + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(firstFolder).size() == 1; }, 20000ms));
    ASSERT_TRUE(Decodes(30));

    tavro::SetDiskSpaceForTests(first, 1000 + 500, 100000);  // short: 500 MB above the reserve
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    ASSERT_TRUE(WaitUntil([&] { return store->RecordPath().startsWith(second); }, 20000ms));
    tavro::Clock::StepTickForTests(60 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms)) << "the cut file was not indexed";
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(secondFolder).size() == 1; }, 20000ms))
        << "the next file is not in the second root";
    EXPECT_EQ(FilesIn(firstFolder).size(), 1) << FilesIn(firstFolder).join(' ').toStdString();
    ASSERT_TRUE(Decodes(30));
    tavro::Clock::UnpinTickForTests();
}

// A plan recording that cannot open its file (a file stands where the root's recording folder
// belongs) raises no "started" event and leaves one error-log line, however often the plan thread
// tries; once the folder can be made the start is reported.
TEST_F(LocalRecording, APlanStartIsReportedOnlyOnceItsFileIsOpen) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = Root("disk1");
    QFile blocker(root + QStringLiteral("/Records"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ShowRecorder();
    PlanInto({root}, 0);
    const QByteArray line = "plan recording of device";
    ASSERT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains(line); }, 20000ms));
    // About a dozen more plan turns, each a failed start (the storage thread turns ten times as often).
    const int64_t until = tavro::DiskSpaceQueriesForTests(root) + 60;
    ASSERT_TRUE(WaitUntil([&] { return tavro::DiskSpaceQueriesForTests(root) >= until; }, 60000ms));
    EXPECT_TRUE(events.EventsOf(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED).empty());
    EXPECT_EQ(tavro_test::ReadErrorLog(home).count(line), 1) << tavro_test::ReadErrorLog(home).toStdString();

    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/Records")));
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, 1, 20000ms));
    EXPECT_TRUE(
        WaitUntil([&] { return FilesIn(root + QStringLiteral("/Records/Local Records/Ch1_Lobby")).size() == 1; }));
}

// A plan file cut at its length whose next file cannot be made (a file stands where the channel's
// folder was) ends the plan recording with one error-log line; the plan thread's later tries are
// neither reported as starts nor logged again.
TEST_F(LocalRecording, APlanRotationThatCannotGoOnIsLoggedOnce) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = Root("disk1");
    ShowRecorder();
    tavro::Clock::PinTickForTests(1000000);
    const QString folder = PlanInto({root}, 0, 1);
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder).size() == 1; }, 20000ms));
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, 1, 5000ms));
    ASSERT_TRUE(Decodes(30));
    ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".moved")));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    tavro::Clock::StepTickForTests(60 * 1000);
    const QByteArray line = "plan recording of device";
    ASSERT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains(line); }, 20000ms));
    const int64_t until = tavro::DiskSpaceQueriesForTests(root) + 60;
    ASSERT_TRUE(WaitUntil([&] { return tavro::DiskSpaceQueriesForTests(root) >= until; }, 60000ms));
    EXPECT_EQ(tavro_test::ReadErrorLog(home).count(line), 1) << tavro_test::ReadErrorLog(home).toStdString();
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED).size(), 1u);
    tavro::Clock::UnpinTickForTests();
}

// Window 330 shows the channel over the device's second login: its plan recording starts there, and
// the end of its plan stops it, reports (1, 14) and indexes its file.
TEST_F(LocalRecording, APlanOfAWindowOverASecondLoginStopsWithItsPlan) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = Root("disk1");
    const int32_t id = ShowRecorder();
    auto extra = X11TestWindow::Create(352, 288);
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(330, extra->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, 330, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return Tavro_Client_IsWindowPlaying(330) == 1; }, 20000ms));
    const QString folder = PlanInto({root}, 330);
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder).size() == 1; }, 20000ms)) << "window 330 records no plan";
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, 1, 5000ms));
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED)[0].v3, 330);
    ASSERT_TRUE(WaitUntil(
        [&] { return QFileInfo(folder + QLatin1Char('/') + FilesIn(folder).front()).size() > 16 * 1024; }, 20000ms));

    WndRecordPlan plan{};
    ASSERT_EQ(Tavro_Client_GetRecordPlan(330, &plan), 1);
    plan.Enable = 0;
    ASSERT_EQ(Tavro_Client_SetRecordPlan(&plan), 1);
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STOPPED, 1, 20000ms));
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms)) << "the plan file was not indexed";
    EXPECT_TRUE(IndexRows().front().startsWith(QStringLiteral("4|") + folder + QLatin1Char('/')));
    EXPECT_EQ(FilesIn(folder).size(), 1);
}

// A row holds the span its file was recorded in, which takes in what the file plays (as ffprobe
// reads it), on the monotonic clock: not the span between the wall-clock times of the start and the
// stop request, as here the wall clock jumps three minutes between them.
TEST_F(LocalRecording, ARowSpansWhatItsFilePlays) {
    ShowRecorder();
    const QDateTime start = QDateTime::currentDateTime();
    tavro::Clock::PinNowForTests(start);
    const QString folder = home.File(QStringLiteral("manual"));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !QDir(folder + QStringLiteral("/1")).entryList(QDir::Files).isEmpty(); }));
    ASSERT_TRUE(Decodes(60));
    tavro::Clock::PinNowForTests(start.addSecs(180));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 10000ms));
    tavro::Clock::UnpinNowForTests();
    const QStringList span = tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                                     "SELECT EndTime-StartTime,FilePath FROM ManualRecord");
    ASSERT_EQ(span.size(), 1);
    const tavro_test::ToolRun probe =
        tavro_test::Ffprobe(span.front().section(QLatin1Char('|'), 1).toStdString(), "format=duration");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    const double plays = std::stod(tavro_test::Trimmed(probe.out));
    // Whole seconds: from the second of the start to the end of the stop's second.
    const double seconds = span.front().section(QLatin1Char('|'), 0, 0).toDouble();
    EXPECT_GE(seconds, plays - 1.0) << span.front().toStdString();
    EXPECT_LE(seconds, recorded + 2.0) << span.front().toStdString();
}

// One camera shown in window 0 and then in window 1, both with whole-day plans: the module shows a
// channel in one window, so window 0 is told it was closed; the plan recording stays in one file
// whichever window's plan asks.
TEST_F(LocalRecording, OneCameraInTwoPlannedWindowsRecordsOneFile) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = Root("disk1");
    const int32_t id = ShowRecorder();
    auto second = X11TestWindow::Create(352, 288);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(1, second->Handle(), 0), 0);
    const QString folder = PlanInto({root}, 0);
    PlanInto({root}, 1);
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder).size() == 1; }, 20000ms));
    ASSERT_TRUE(WaitUntil(
        [&] { return QFileInfo(folder + QLatin1Char('/') + FilesIn(folder).front()).size() > 16 * 1024; }, 20000ms));
    ASSERT_EQ(Tavro_Client_StartPreview(id, 1, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_CLOSED, 1, 10000ms)) << "window 0 heard nothing";
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_CLOSED).front().v3, 0);
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(0), 0);
    // The file of window 0 ended with the move and is indexed; window 1's plan records a new one.
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder).size() == 2 && IndexRows().size() == 1; }, 20000ms))
        << "window 1 records no plan: " << FilesIn(folder).join(' ').toStdString();
    // Ten plan turns (the storage thread turns ten times as often): the file of window 1 goes on.
    const int64_t until = tavro::DiskSpaceQueriesForTests(root) + 100;
    ASSERT_TRUE(WaitUntil([&] { return tavro::DiskSpaceQueriesForTests(root) >= until; }, 60000ms));
    EXPECT_EQ(FilesIn(folder).size(), 2) << FilesIn(folder).join(' ').toStdString();
    EXPECT_EQ(IndexRows().size(), 1);
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED).size(), 2u);
}

// Every file recorded has a path the host's LocalRecordFile holds (111 bytes): a root that leaves no
// room is refused; under a root that does, a long device name is cut to fit, with a tag that keeps
// two such devices apart, and the host's query hands the file out whole.
TEST_F(LocalRecording, EveryRecordedPathFitsTheHostsRecord) {
    tavro::Clock::SetScaleForTests(10);
    const QString base = home.File(QStringLiteral("r"));
    const int baseBytes = static_cast<int>(base.toLocal8Bit().size());
    ASSERT_LT(baseBytes, 49) << "the temporary folder leaves no room for this test";
    const QString longest = base + QString(50 - baseBytes, QLatin1Char('x'));  // 50 bytes: the longest
    const QString tooLong = longest + QLatin1Char('x');
    ASSERT_TRUE(QDir().mkpath(longest));
    tavro::SetDiskSpaceForTests(longest, 50000, 100000);
    RecordSettings settings{};
    settings.LeaveSpace = 1000;
    settings.DiskCount = 1;
    std::snprintf(settings.Disks[0], sizeof settings.Disks[0], "%s", tooLong.toLocal8Bit().constData());
    EXPECT_EQ(Tavro_Client_SetRecordSettings(&settings), TAVRO_FAILED);

    const std::string name(60, 'N');
    const int32_t id = Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker,
                                                  name.c_str(), 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
    ASSERT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    ASSERT_TRUE(Decodes(10));
    PlanInto({longest}, 0);
    const QString records = longest + QStringLiteral("/Records/Local Records");
    ASSERT_TRUE(
        WaitUntil([&] { return QDir(records).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1; }, 20000ms));
    const QString folder = records + QLatin1Char('/') + QDir(records).entryList(QDir::Dirs | QDir::NoDotAndDotDot)[0];
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(QStringLiteral("Ch1_N"))) << folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder).fileName().contains(QLatin1Char('~'))) << "cut, with its tag";
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(folder).size() == 1; }, 20000ms));
    ASSERT_TRUE(Decodes(30));
    tavro::SetDiskSpaceForTests(longest, 500, 100000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms));
    const QString path = IndexRows().front().mid(2);
    EXPECT_LE(path.toLocal8Bit().size(), 111) << path.toStdString();
    EXPECT_GE(path.toLocal8Bit().size(), 105) << "the name takes what is left";

    LocalRecordFile found[4]{};
    int32_t count = 4;
    EXPECT_EQ(Tavro_Client_QureyLocalRecordByChannel(id, 0, 0, INT32_MAX, 0, found, &count), 1);
    ASSERT_EQ(count, 1) << "the file reaches the host";
    EXPECT_EQ(QString::fromLocal8Bit(found[0].FilePath), path);

    // A manual folder that leaves no room for "/1/<name>" is refused, logged and told once.
    const QString manual = base + QString(90 - baseBytes, QLatin1Char('m'));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Tavro_Client_StartManualRecord(0, 0, manual.toLocal8Bit().constData()), -1);
    ASSERT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains("longer than 111 bytes"); }));
    EXPECT_EQ(tavro_test::ReadErrorLog(home).count(manual.toLocal8Bit()), 1);
}

}  // namespace
