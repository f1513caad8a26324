// Local recording across the library's life as a host meets it: recordings running at
// Tavro_Client_UnInit are indexed before it returns; recordings a killed host left open are found and
// indexed with their real length at the next start, also the ".h265" file a plan recording went on
// in when its stream turned to H.265; manual starts that cannot record are refused or
// reported; record folders whose paths would not fit are refused rather than cut.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/disk_space.h"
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

constexpr char kPassword[] = "adm42";
constexpr int kChildWindows = 6;
// Set in the environment of the child host that the crash test starts and kills: the folder its
// manual recordings go to.
constexpr char kChildFolderVariable[] = "TAVRO_TEST_RECORDING_CHILD_FOLDER";
// The same for the child host whose plan recording turns to H.265: the root its plan records into.
constexpr char kChildPlanRootVariable[] = "TAVRO_TEST_RECORDING_CHILD_PLAN_ROOT";

// A recorder of six channels at the loopback address of the default world's recorder.
constexpr char kSixChannelWorld[] = R"json({"devices": [{
  "vendor": 0, "address": "127.0.0.10", "port": 34567, "user": "admin", "password": "admin123",
  "name": "Six", "serial": "TVR6000000000001", "mac": "00:12:34:60:00:01", "channels": 6,
  "alarmInputs": 0, "video": {"codec": "h264", "width": 352, "height": 288, "fps": 25}}]})json";

QStringList IndexRows(const tavro_test::TempHome &home, const char *columns = "Type,FilePath") {
    return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                   std::string("SELECT ") + columns + " FROM ManualRecord ORDER BY ID");
}

QStringList FilesBelow(const QString &folder) {
    QStringList files;
    for (const QString &sub : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QString &name : QDir(folder + QLatin1Char('/') + sub).entryList(QDir::Files, QDir::Name))
            files << folder + QLatin1Char('/') + sub + QLatin1Char('/') + name;
    return files;
}

bool Decodes(int32_t port, uint64_t frames) { return tavro_test::DecodesMore(port, frames); }

// "codec,frames" of the first video stream, every frame decoded.
std::string CountFrames(const QString &path) {
    const tavro_test::ToolRun probe =
        tavro_test::FfprobeCountingFrames(path.toStdString(), "stream=codec_name,nb_read_frames");
    if (!probe.Ok()) return "ffprobe failed: " + probe.Failure();
    return tavro_test::Trimmed(probe.out);
}

class RecordingLifecycle : public tavro_test::RecordingClient {
protected:
    // The recorder, logged in and shown in window 0.
    int32_t ShowRecorder() { return tavro_test::ShowRecorder(events, 30); }
};

TEST_F(RecordingLifecycle, ARecordingRunningAtUnInitIsIndexedBeforeUnInitReturns) {
    ShowRecorder();
    const QString folder = home.File(QStringLiteral("manual"));
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return FilesBelow(folder).size() == 1; }));
    ASSERT_TRUE(Decodes(0, 40));
    running = false;
    ASSERT_EQ(Tavro_Client_UnInit(), 0);

    const QStringList rows = IndexRows(home);
    ASSERT_EQ(rows.size(), 1) << rows.join('\n').toStdString();
    EXPECT_EQ(rows.front(), QStringLiteral("4|") + FilesBelow(folder).front());
    EXPECT_EQ(CountFrames(rows.front().mid(2)).rfind("h264,", 0), 0u) << CountFrames(rows.front().mid(2));
}

// What a manual start answers when it cannot record: a folder whose paths would not fit is refused
// at once (nothing is made, an error-log line says why); a folder that cannot be made answers 1, as
// the start is carried out later, and is then told as (3, 3) with 0 and an error-log line; a second
// start on a window whose first start is under way is refused.
TEST_F(RecordingLifecycle, ManualStartsThatCannotRecordAreRefusedOrReported) {
    ShowRecorder();
    // "<folder>/1/<17 digits>.h265" must fit the 111 bytes of the host's LocalRecordFile path.
    const QString base = home.File(QStringLiteral("deep"));
    const int room = 111 - static_cast<int>(base.toLocal8Bit().size()) - 1 - 25;
    const QString fits = base + QLatin1Char('/') + QString(room, QLatin1Char('f'));
    const QString tooLong = base + QLatin1Char('/') + QString(room + 1, QLatin1Char('l'));
    const QString deep = base + QLatin1Char('/') + QString(281, QLatin1Char('d'));

    for (const QString &refused : {tooLong, deep}) {
        SCOPED_TRACE(refused.size());
        EXPECT_EQ(Tavro_Client_StartManualRecord(0, 0, refused.toLocal8Bit().constData()), TAVRO_FAILED);
        EXPECT_EQ(Tavro_Client_StartManualRecord(-1, 0, refused.toLocal8Bit().constData()), TAVRO_FAILED);
    }
    EXPECT_FALSE(QFileInfo::exists(base)) << "nothing was made for a refused folder";
    EXPECT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains("would be longer than 111 bytes"); }));

    const char unwritable[] = "/proc/nope/x";
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, unwritable), TAVRO_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_RECORD_STATE, 1, 10000ms));
    const tavro_test::HostEvent failed = events.EventsOf(EVENT_WINDOW, EVT_WND_RECORD_STATE).back();
    EXPECT_EQ(failed.v3, 0) << "window 0";
    EXPECT_EQ(failed.v4, 0) << "not started";
    EXPECT_TRUE(
        WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains("not started, folder = /proc/nope/x"); }));

    // The folder that just fits records; a second start right after the first is refused.
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, fits.toLocal8Bit().constData()), TAVRO_SUCCESS);
    EXPECT_EQ(Tavro_Client_StartManualRecord(0, 0, fits.toLocal8Bit().constData()), TAVRO_FAILED);
    ASSERT_TRUE(WaitUntil([&] { return FilesBelow(fits).size() == 1; }));
    ASSERT_TRUE(Decodes(0, 30));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows(home).size() == 1; }, 10000ms));
    const QString path = IndexRows(home).front().mid(2);
    EXPECT_EQ(path, FilesBelow(fits).front()) << "the whole path is indexed";
    EXPECT_LE(path.toLocal8Bit().size(), 111);
    EXPECT_EQ(FilesBelow(fits).size(), 1) << "one file: the second start made none";
}

// A second Init in the same process starts from nothing of the first: the window plan that recorded
// before UnInit records again after the next Init and login.
TEST_F(RecordingLifecycle, AWindowPlanRecordsAgainAfterUnInitAndInit) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    const QString folder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const qsizetype before = QDir(folder).entryList(QDir::Files).size();
        if (run == 1) {
            ASSERT_NO_FATAL_FAILURE(Start());
        }
        const int32_t id = ShowRecorder();
        ASSERT_TRUE(tavro_test::SetRecordRoots({root}, 30));
        ASSERT_TRUE(tavro_test::PlanWindow(0));
        ASSERT_TRUE(WaitUntil([&] { return QDir(folder).entryList(QDir::Files).size() == before + 1; }, 30000ms))
            << "no plan file in " << folder.toStdString();
        ASSERT_TRUE(Decodes(0, 30));
        ASSERT_EQ(Tavro_Client_RemoveDevice(id), 1);
        running = false;
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
    }
    tavro::Clock::SetScaleForTests(1);
}

// Runs this test program as a child host that runs only `test`, with `variable` ("NAME=value") set.
pid_t StartChildHost(const char *test, const std::string &variable) {
    const std::string self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toStdString();
    const std::string filter = std::string("--gtest_filter=") + test;
    const pid_t child = fork();
    if (child == 0) {
        putenv(const_cast<char *>(variable.c_str()));
        execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

// The host that the crash test kills: records six windows of a six-channel recorder into the folder
// its parent names, then waits to be killed. Skipped when run on its own.
TEST(RecordingChildHost, RecordsSixWindowsUntilKilled) {
    const char *folder = std::getenv(kChildFolderVariable);
    if (folder == nullptr) GTEST_SKIP() << "only run by the crash test";
    std::vector<std::unique_ptr<X11TestWindow>> windows;
    for (int i = 0; i < kChildWindows; ++i) {
        windows.push_back(X11TestWindow::Create(352, 288));
        ASSERT_NE(windows.back(), nullptr);
    }
    ASSERT_TRUE(tavro_sim::World::Instance().LoadJson(kSixChannelWorld));
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Six", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
    for (int i = 0; i < kChildWindows; ++i) {
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, windows[static_cast<size_t>(i)]->Handle(), 0), 0);
        ASSERT_EQ(Tavro_Client_StartPreview(id, i, i, StreamType_Main, 0), 1);
    }
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, kChildWindows, 20000ms));
    for (int i = 0; i < kChildWindows; ++i) ASSERT_TRUE(Decodes(i, 10));
    for (int i = 0; i < kChildWindows; ++i) ASSERT_EQ(Tavro_Client_StartManualRecord(i, 0, folder), TAVRO_SUCCESS);
    // Recording until the parent kills this process.
    for (;;) pause();
}

// A host with six windows recording is killed (SIGKILL): nothing of it runs to close, finish or
// index its files. The next start of the same user finds every one of them through the journal,
// indexes it with the length its pictures play for, and the files play; a journaled file that
// holds nothing playable is logged and left as it is.
TEST(CrashedRecordingHost, FilesAKilledHostLeftOpenAreIndexedAtTheNextStartAndPlay) {
    auto display = X11TestWindow::Create(16, 16);
    TAVRO_REQUIRE(display != nullptr, "an X display (run under xvfb-run)");
    display.reset();
    tavro_test::TempHome home;
    ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kPassword));
    const QString folder = home.File(QStringLiteral("manual"));
    const QString db = home.File(QStringLiteral("data/users/admin/storage.db"));

    const pid_t child = StartChildHost("RecordingChildHost.RecordsSixWindowsUntilKilled",
                                       std::string(kChildFolderVariable) + "=" + folder.toStdString());
    ASSERT_GE(child, 0);
    // Every window's file is journaled and holds a good second of pictures.
    const bool recording = WaitUntil(
        [&] {
            const QStringList files = FilesBelow(folder);
            if (files.size() != kChildWindows) return false;
            for (const QString &file : files)
                if (QFileInfo(file).size() < 64 * 1024) return false;
            return tavro_test::Sqlite3Rows(db, "SELECT count(*) FROM RecordJournal") == QStringList{"6"};
        },
        120000ms);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(recording) << FilesBelow(folder).join('\n').toStdString();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(IndexRows(home).isEmpty()) << "no file was closed before the kill";

    // A journaled file of the same run that holds no picture.
    const QString empty = folder + QStringLiteral("/9/20260101000000000.avi");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(empty).absolutePath()));
    QFile blank(empty);
    ASSERT_TRUE(blank.open(QIODevice::WriteOnly));
    blank.write(QByteArray(4096, '\0'));
    blank.close();
    ASSERT_EQ(tavro_test::Sqlite3Rows(db, "INSERT INTO RecordJournal VALUES('" + empty.toStdString() +
                                              "',8,1,0,4,1767225600); SELECT changes()"),
              QStringList{"1"});

    EventRecorder events;
    bool started = false;
    const ::testing::AssertionResult restarted = tavro_test::StartAsAdministrator(home, events, kPassword, &started);
    const QStringList rows = IndexRows(home, "FilePath,EndTime-StartTime");
    if (started) {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
    }
    ASSERT_TRUE(restarted);
    const QByteArray log = tavro_test::ReadErrorLog(home);

    ASSERT_EQ(rows.size(), kChildWindows) << rows.join('\n').toStdString();
    QStringList indexed;
    for (const QString &row : rows) {
        SCOPED_TRACE(row.toStdString());
        const QString path = row.section(QLatin1Char('|'), 0, 0);
        const int seconds = row.section(QLatin1Char('|'), 1, 1).toInt();
        indexed << path;
        const std::string probe = CountFrames(path);
        ASSERT_EQ(probe.rfind("h264,", 0), 0u) << probe;
        // 25 pictures a second: the row's length is that of the pictures the file holds.
        const int frames = std::stoi(probe.substr(5));
        EXPECT_GT(frames, 0);
        EXPECT_NEAR(seconds, frames / 25.0, 1.0);
    }
    indexed.sort();
    QStringList onDisk = FilesBelow(folder);
    onDisk.removeAll(empty);
    EXPECT_EQ(indexed, onDisk);
    EXPECT_TRUE(QFile::exists(empty)) << "left as it is";
    EXPECT_TRUE(log.contains("holds nothing playable, left as it is: " + empty.toLocal8Bit())) << log.toStdString();
    EXPECT_EQ(tavro_test::Sqlite3Rows(db, "SELECT count(*) FROM RecordJournal"), QStringList{"0"});
}

// The host that the H.265 crash test kills: window 0 of the default world's recorder records by its
// window plan into the root its parent names, and the recorder's stream turns to H.265 once the
// plan's AVI file is there; then it waits to be killed. Skipped when run on its own.
TEST(RecordingChildHost, RecordsAPlanThatTurnsToH265UntilKilled) {
    const char *root = std::getenv(kChildPlanRootVariable);
    if (root == nullptr) GTEST_SKIP() << "only run by the crash test";
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    tavro::Clock::SetScaleForTests(10);
    tavro::SetDiskSpaceForTests(QString::fromLocal8Bit(root), 50000, 100000);
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    ASSERT_TRUE(Decodes(0, 10));

    ASSERT_TRUE(tavro_test::SetRecordRoots({QString::fromLocal8Bit(root)}, 30));
    ASSERT_TRUE(tavro_test::PlanWindow(0));
    const QString folder = QString::fromLocal8Bit(root) + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    ASSERT_TRUE(
        WaitUntil([&] { return !QDir(folder).entryList({QStringLiteral("*.avi")}, QDir::Files).isEmpty(); }, 20000ms));
    // About four seconds (100 pictures) on, the stream turns to H.265.
    const uint64_t shown = tavro_player::CPlayerEngine::Instance().GetCounters(0).decodedFrames;
    ASSERT_TRUE(tavro_sim::World::Instance().SwitchCodecAt("recorder", static_cast<int64_t>(shown) + 100));
    for (;;) pause();
}

// A host whose plan recording turned to H.265 is killed once the AVI recorded before the turn is
// indexed and the ".h265" file after it has grown: the next start finds the ".h265" file through
// the journal and indexes it beside the AVI, once, and it plays as H.265.
TEST(CrashedRecordingHost, AnH265FileAKilledHostLeftOpenIsIndexedAtTheNextStart) {
    auto display = X11TestWindow::Create(16, 16);
    TAVRO_REQUIRE(display != nullptr, "an X display (run under xvfb-run)");
    display.reset();
    tavro_test::TempHome home;
    ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kPassword));
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    const QString folder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    const QString db = home.File(QStringLiteral("data/users/admin/storage.db"));
    const auto files = [&](const char *pattern) {
        QStringList out;
        for (const QString &name : QDir(folder).entryList({QString::fromLatin1(pattern)}, QDir::Files, QDir::Name))
            out << folder + QLatin1Char('/') + name;
        return out;
    };

    const pid_t child = StartChildHost("RecordingChildHost.RecordsAPlanThatTurnsToH265UntilKilled",
                                       std::string(kChildPlanRootVariable) + "=" + root.toStdString());
    ASSERT_GE(child, 0);
    QStringList before;
    const bool turned = WaitUntil(
        [&] {
            const QStringList raw = files("*.h265");
            if (raw.size() != 1 || QFileInfo(raw.front()).size() < 64 * 1024 || !QFileInfo::exists(db)) return false;
            before = IndexRows(home, "FilePath");
            return before.size() == 1 && before.front().endsWith(QLatin1String(".avi"));
        },
        120000ms);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(turned) << "files: " << files("*").join(' ').toStdString()
                        << "; rows: " << before.join(' ').toStdString();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const QString raw = files("*.h265").front();
    ASSERT_EQ(before.front(), raw.chopped(4) + QStringLiteral("avi")) << "the AVI the turn kept is indexed";

    EventRecorder events;
    bool started = false;
    const ::testing::AssertionResult restarted = tavro_test::StartAsAdministrator(home, events, kPassword, &started);
    const QStringList rows = IndexRows(home, "FilePath,EndTime>StartTime");
    if (started) {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
    }
    ASSERT_TRUE(restarted);
    EXPECT_EQ(rows.join(QLatin1Char('\n')).toStdString(),
              (before.front() + QStringLiteral("|1\n") + raw + QStringLiteral("|1")).toStdString());
    const std::string probe = CountFrames(raw);
    ASSERT_EQ(probe.rfind("hevc,", 0), 0u) << probe;
    EXPECT_GT(std::stoi(probe.substr(5)), 0);
    EXPECT_EQ(tavro_test::Sqlite3Rows(db, "SELECT count(*) FROM RecordJournal"), QStringList{"0"});
}

}  // namespace
