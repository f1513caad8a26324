// The recording index when its database cannot take a write, and across kills: a row or journal
// row that storage.db refuses (a full disk, a failing disk) waits in memory and lands once it can,
// once per file, and the host hears (7, 0) once per such episode; a host killed at any statement of
// the recovery of the files an earlier run left open leaves one row per file; the next start
// indexes the recorded files below the recording roots that no row names; a manual recording that
// got no picture leaves no journal row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/disk_space.h"
#include "common/sqlite_db.h"
#include "data/record_journal.h"
#include "data/record_setting_store.h"
#include "media/avi_writer.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/private_frames.h"
#include "support/record_setup.h"
#include "support/requirement.h"
#include "support/shown_recorder.h"
#include "support/sim_clips.h"
#include "support/small_file_system.h"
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
// What the host hears when index writes begin to wait.
constexpr char kWaitingNotice[] = "the recording index cannot be written";
// Set in the environment of the child hosts of the kill test: the storage.db statement run from
// which on the child's writes fail (0: none), after which it is killed.
constexpr char kCutVariable[] = "TAVRO_TEST_INDEX_CUT_AT";

QString Db(const tavro_test::TempHome &home) { return home.File(QStringLiteral("data/users/admin/storage.db")); }

QStringList Rows(const tavro_test::TempHome &home, const char *columns = "FilePath") {
    return tavro_test::Sqlite3Rows(Db(home), std::string("SELECT ") + columns + " FROM ManualRecord ORDER BY ID");
}

std::string JournalCount(const tavro_test::TempHome &home) {
    return tavro_test::Sqlite3(Db(home), "SELECT count(*) FROM RecordJournal");
}

// Paths with more than one row.
QStringList Doubled(const tavro_test::TempHome &home) {
    return tavro_test::Sqlite3Rows(Db(home), "SELECT FilePath FROM ManualRecord GROUP BY FilePath HAVING count(*) > 1");
}

QStringList FilesBelow(const QString &folder) {
    QStringList files;
    for (const QString &sub : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QString &name : QDir(folder + QLatin1Char('/') + sub).entryList(QDir::Files, QDir::Name))
            files << folder + QLatin1Char('/') + sub + QLatin1Char('/') + name;
    return files;
}

// A list as one text, a line each, so that a failed comparison shows it.
std::string Lines(const QStringList &list) { return list.join(QLatin1Char('\n')).toStdString(); }

std::string Sorted(QStringList list) {
    list.sort();
    return Lines(list);
}

// An AVI file as the library's writer records it: `frames` pictures of the simulated recorder's
// H.264 clip at 25 a second.
bool WriteRecording(const QString &path, size_t frames) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    AviWriter *writer = AviWriterOpen(path.toLocal8Bit().constData());
    if (writer == nullptr) return false;
    bool ok = true;
    for (const tavro_test::Bytes &frame : tavro_test::FramedClip(tavro_test::KeptClip("h264", 352, 288), frames)) {
        AviFrameRecord record;
        record.kind = 1;
        record.subKind = frame[3] == 0xFC ? 0 : 1;
        record.codec = 2;
        ok = ok && AviWriterWrite(writer, frame.data(), static_cast<uint32_t>(frame.size()), &record) == kAviWritten;
    }
    return AviWriterClose(writer) == kAviWritten && ok;
}

bool WriteBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Sets the file's modification time to `secondsSince1970`.
void Touch(const QString &path, int64_t secondsSince1970) {
    namespace fs = std::filesystem;
    const auto now = fs::file_time_type::clock::now();
    const auto delta = std::chrono::seconds(secondsSince1970 - QDateTime::currentSecsSinceEpoch());
    fs::last_write_time(path.toStdString(), now + delta);
}

// A recording's file name for a start at `secondsSince1970` (local time).
QString NameAt(int64_t secondsSince1970, const char *extension) {
    return QDateTime::fromSecsSinceEpoch(secondsSince1970).toString(QStringLiteral("yyyyMMddhhmmss")) +
           QStringLiteral("000") + QLatin1String(extension);
}

size_t Notices(EventRecorder &events) {
    size_t n = 0;
    for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE))
        n += e.text4.find(kWaitingNotice) != std::string::npos;
    return n;
}

bool Decodes(uint64_t frames) { return tavro_test::DecodesMore(0, frames); }

// The recorder of the default world logged in as "Lobby" and shown in window 0.
int32_t ShowLobby(EventRecorder &events) { return tavro_test::ShowRecorder(events, 10); }

// One manual recording of window 0 into `folder` with a second of pictures; returns its file once
// the host side has handled its close (its row written, or its write refused and kept).
QString RecordOnce(const tavro_test::TempHome &home, const QString &folder) {
    const QStringList before = FilesBelow(folder);
    if (Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()) != TAVRO_SUCCESS) return QString();
    QString file;
    const bool opened = WaitUntil([&] {
        for (const QString &f : FilesBelow(folder))
            if (!before.contains(f)) file = f;
        return !file.isEmpty();
    });
    if (!opened || !Decodes(25) || Tavro_Client_StopManualRecord(0) != TAVRO_SUCCESS) return QString();
    const QByteArray refused = "Recording file not indexed, path = " + file.toLocal8Bit();
    const bool handled = WaitUntil(
        [&] { return Rows(home).contains(file) || tavro_test::ReadErrorLog(home).contains(refused); }, 20000ms);
    return handled ? file : QString();
}

// The window plan of window 0 records a file of a second of pictures into `root` (1000 MB reserve,
// room told through the disk-space seam); then the root is short and the plan ends. Returns the
// file once its row is written.
QString RecordOnePlanFile(const tavro_test::TempHome &home, const QString &root) {
    if (!tavro_test::RecordInto(root, 30) || !tavro_test::PlanWindow(0)) return QString();
    const QStringList before = Rows(home);
    const bool recorded =
        Decodes(25) &&
        WaitUntil([&] { return tavro_test::Sqlite3(Db(home), "SELECT count(*) FROM RecordJournal") == "1"; },
                  20000ms) &&
        Decodes(25);
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    QString file;
    const bool indexed = WaitUntil(
        [&] {
            for (const QString &row : Rows(home))
                if (!before.contains(row)) file = row;
            return !file.isEmpty();
        },
        20000ms);
    return recorded && indexed ? file : QString();
}

// Each test starts the library (Start) when it wants, as often as it wants.
class RecordingIndex : public tavro_test::RecordingClient {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Prepare());
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    }
    void TearDown() override {
        tavro::ClearSqliteFaultPlansForTests();
        RecordingClient::TearDown();
    }
};

// storage.db refuses every statement for a while (the fault seam, as a full or failing disk does)
// while windows record: the journal rows and index rows of the files wait; once the database takes
// writes again, every file gets exactly one row and leaves the journal. The host hears (7, 0) once
// per episode, however many writes wait in it.
TEST_F(RecordingIndex, WritesTheDatabaseRefusedLandOnceWithOneNoticePerEpisode) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ShowLobby(events);
    const QString folder = home.File(QStringLiteral("manual"));
    QStringList files;
    for (size_t episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        const QStringList rowsBefore = Rows(home);
        tavro::SetSqliteFaultPlanForTests(QStringLiteral("storage.db"), {1, -1, false});
        for (int i = 0; i < 2; ++i) {
            const QString file = RecordOnce(home, folder);
            ASSERT_FALSE(file.isEmpty()) << tavro_test::ReadErrorLog(home).toStdString();
            files << file;
        }
        EXPECT_EQ(Lines(Rows(home)), Lines(rowsBefore)) << "nothing could be written";
        ASSERT_TRUE(WaitUntil([&] { return Notices(events) == episode; }));
        tavro::ClearSqliteFaultPlansForTests();
        ASSERT_TRUE(WaitUntil([&] { return Rows(home).size() == files.size() && JournalCount(home) == "0"; }, 20000ms))
            << Lines(Rows(home)) << "\n"
            << tavro_test::ReadErrorLog(home).toStdString();
        EXPECT_EQ(Sorted(Rows(home)), Sorted(files));
        EXPECT_EQ(Notices(events), episode) << "one notice per episode";
    }
    EXPECT_EQ(Sorted(files), Lines(FilesBelow(folder)));
    EXPECT_TRUE(tavro_test::ReadErrorLog(home).contains("Recording file not journaled"));
}

// The user's folder, and so storage.db, on a 3 MB tmpfs that fills up while the recordings go to
// another disk: the rows the full disk refused land once there is room again, one per file, and
// the host heard (7, 0) once.
TEST_F(RecordingIndex, RowsAFullDiskOfTheIndexRefusedLandOnceThereIsRoomAgain) {
    tavro_test::SmallFileSystem disk(home.File(QStringLiteral("data/users/admin")), "3m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "no tmpfs could be mounted (" << disk.Why()
                     << "); WritesTheDatabaseRefusedLandOnceWithOneNoticePerEpisode covers the same through the "
                        "database fault seam";
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ShowLobby(events);
    const QString filler = home.File(QStringLiteral("data/users/admin/filler"));
    ASSERT_TRUE(disk.Fill(QStringLiteral("filler"), 0));
    ASSERT_EQ(disk.FreeBytes(), 0u);
    const QString folder = home.File(QStringLiteral("manual"));
    QStringList files;
    // Until the full disk refused a write, then one file more.
    for (int i = 0; i < 6 && (files.size() < 2 || Notices(events) == 0); ++i) {
        const QString file = RecordOnce(home, folder);
        ASSERT_FALSE(file.isEmpty()) << tavro_test::ReadErrorLog(home).toStdString();
        files << file;
        if (Notices(events) == 0) WaitUntil([&] { return Notices(events) > 0; }, 1000ms);
    }
    ASSERT_EQ(Notices(events), 1u) << "the full disk never refused a write";
    EXPECT_LT(static_cast<size_t>(Rows(home).size()), static_cast<size_t>(files.size()));
    EXPECT_TRUE(tavro_test::ReadErrorLog(home).contains("database or disk is full"));
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(WaitUntil([&] { return Rows(home).size() == files.size() && JournalCount(home) == "0"; }, 20000ms))
        << Rows(home).join('\n').toStdString();
    EXPECT_EQ(Sorted(Rows(home)), Sorted(files));
    EXPECT_EQ(Notices(events), 1u);
    ASSERT_NO_FATAL_FAILURE(Stop());
}

// Files below the recording root that no row names (their rows and journal rows were refused and
// the run ended before they landed) are indexed at the next start, however recently they were
// written: only files named as recordings in the folders the library records into, that this user's
// recordings marked as theirs, of a device the folder names, measured by their pictures; a
// placeholder without a picture is deleted; nothing is indexed twice.
TEST_F(RecordingIndex, TheNextStartIndexesRecordedFilesThatNoRowNames) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const int32_t id = ShowLobby(events);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    ASSERT_TRUE(tavro_test::SetRecordRoots({root}, 30));

    const QString records = root + QStringLiteral("/Records/Local Records");
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const auto file = [&](const char *folder, int64_t ago, const char *extension) {
        return records + QLatin1String(folder) + QLatin1Char('/') + NameAt(now - ago, extension);
    };
    const QString plan = file("/Ch1_Lobby", 7200, ".avi");           // 50 pictures: 2 s
    const QString motion = file("/Motion/Ch2_Lobby", 7100, ".avi");  // 75 pictures: 3 s
    const QString raw = file("/Ch1_Lobby", 7000, ".h264");           // written for 30 s
    const QString placeholder = file("/Ch1_Lobby", 6900, ".avi");
    const QString unplayable = file("/Ch1_Lobby", 6800, ".avi");
    const QString indexed = file("/Ch1_Lobby", 6700, ".avi");
    const QString unknownDevice = file("/Ch1_Nobody", 6600, ".avi");
    const QString fresh = file("/Ch1_Lobby", 10, ".avi");
    const QString otherName = records + QStringLiteral("/Ch1_Lobby/copy of a recording.avi");
    const QString manual = home.File(QStringLiteral("manual/1/")) + NameAt(now - 6500, ".avi");
    const QString notMarked = file("/Ch1_Lobby", 6400, ".avi");  // another home's recording
    for (const QString &path : {plan, indexed, unknownDevice, fresh, otherName, manual, notMarked})
        ASSERT_TRUE(WriteRecording(path, 50)) << path.toStdString();
    ASSERT_TRUE(WriteRecording(motion, 75));
    QByteArray annexB;
    for (const auto &frame : tavro_test::KeptClip("h264", 352, 288).frames)
        annexB.append(reinterpret_cast<const char *>(frame.data.data()), static_cast<qsizetype>(frame.data.size()));
    ASSERT_TRUE(WriteBytes(raw, annexB));
    ASSERT_TRUE(WriteBytes(placeholder, QByteArray(2048, '\0')));
    ASSERT_TRUE(WriteBytes(unplayable, QByteArray(4096, '\0')));
    for (const QString &path : {plan, motion, placeholder, unplayable, indexed, unknownDevice, otherName, manual})
        Touch(path, now - 3600);
    Touch(raw, now - 7000 + 30);
    // What this user's recordings would have marked as theirs when they opened the files.
    for (const QString &path : {plan, motion, raw, placeholder, unplayable, indexed, unknownDevice, fresh, otherName})
        tavro::RecordJournal::MarkRecorded(path);
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_EQ(tavro_test::Sqlite3Rows(Db(home),
                                      "INSERT INTO ManualRecord (Wnd,DevID,Channel,Date,StartTime,EndTime,"
                                      "Type,FileSize,FileDriver,FilePath,Provider) VALUES(0," +
                                          std::to_string(id) + ",0,0,1,2,4,1,'','" + indexed.toStdString() +
                                          "',0); SELECT changes()"),
              QStringList{"1"});

    const std::string columns = "DevID,Channel,Type,EndTime-StartTime,FilePath";
    const auto row = [&](int channel, int type, int seconds, const QString &path) {
        return QStringLiteral("%1|%2|%3|%4|%5").arg(id).arg(channel).arg(type).arg(seconds).arg(path);
    };
    const QStringList expected{row(0, 4, 1, indexed), row(0, 4, 2, plan), row(0, 4, 30, raw), row(0, 4, 2, fresh),
                               row(1, 2, 3, motion)};
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Lines(Rows(home, columns.c_str())), Lines(expected)) << tavro_test::ReadErrorLog(home).toStdString();
    EXPECT_FALSE(QFile::exists(placeholder));
    for (const QString &path : {unplayable, unknownDevice, otherName, manual, notMarked})
        EXPECT_TRUE(QFile::exists(path)) << "left as it is: " << path.toStdString();

    // None of them a second time.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Lines(Rows(home, columns.c_str())), Lines(expected));
}

// Two homes record the same camera into one shared root, a name so long that its channel folder is
// cut and tagged; then the first home's rows are lost. Its next start indexes again its own file,
// written moments ago, under its device, and leaves the other home's file in the same folder to
// the index that knows it.
TEST_F(RecordingIndex, TheNextStartIndexesOnlyWhatThisHomeRecordedIntoASharedRoot) {
    const std::string name(60, 'N');
    const QString root = home.File(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro_test::TempHome other;
    QString files[2];
    int32_t devices[2] = {};
    const tavro_test::TempHome *homes[2] = {&home, &other};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        homes[i]->Use();
        events.Clear();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(*homes[i], events, kPassword, &running));
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, window->Handle(), 0), 0);
        devices[i] = tavro_test::ShowRecorder(events, 10, name.c_str());
        files[i] = RecordOnePlanFile(*homes[i], root);
        ASSERT_FALSE(files[i].isEmpty());
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
    EXPECT_EQ(QFileInfo(files[0]).absolutePath(), QFileInfo(files[1]).absolutePath()) << "one channel folder";
    EXPECT_NE(QFileInfo(files[0]).absolutePath(),
              root + QStringLiteral("/Records/Local Records/Ch1_") + QString::fromStdString(name))
        << "the folder holds the device's name cut";
    ASSERT_EQ(tavro_test::Sqlite3(Db(home), "DELETE FROM ManualRecord; SELECT count(*) FROM ManualRecord"), "0");

    home.Use();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Lines(Rows(home, "DevID,Type,FilePath")),
              QStringLiteral("%1|4|%2").arg(devices[0]).arg(files[0]).toStdString())
        << tavro_test::ReadErrorLog(home).toStdString();
    EXPECT_EQ(Lines(Rows(other)), files[1].toStdString()) << "the other home's index as it was";
    for (const QString &file : files) EXPECT_TRUE(QFile::exists(file));
}

// A manual recording that got no picture before its stop (the stream delivers nothing): the
// recorder removes its file, and the file leaves the journal all the same.
TEST_F(RecordingIndex, AManualRecordingThatGotNoPictureLeavesNoJournalRow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ShowLobby(events);
    // From now on the stream's bytes go out in blocks of 64 MiB: none arrives for the test's life.
    ASSERT_TRUE(tavro_sim::World::Instance().SetStreamBlockSize("recorder", 64u << 20));
    auto &engine = tavro_player::CPlayerEngine::Instance();
    uint64_t shown = engine.GetCounters(0).decodedFrames;
    ASSERT_TRUE(WaitUntil([&] {
        const uint64_t before = shown;
        std::this_thread::sleep_for(200ms);
        shown = engine.GetCounters(0).decodedFrames;
        return shown == before;
    }));
    const QString folder = home.File(QStringLiteral("manual"));
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return JournalCount(home) == "1"; }));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return JournalCount(home) == "0"; }, 10000ms)) << "the journal row stayed";
    EXPECT_TRUE(FilesBelow(folder).isEmpty()) << FilesBelow(folder).join(' ').toStdString();
    EXPECT_TRUE(Rows(home).isEmpty());
}

// ---- a host killed during the recovery -------------------------------------------------------------

// The child host of the kill test: logs the administrator in, so that the files the journal names
// are recovered; with a cut set, storage.db takes no statement from that run on, as if the process
// had died there, and the child is killed once the load is over. Exits 3 when the cut came after
// the whole recovery. Skipped when run on its own.
TEST(RecordingIndexChild, RecoversAndIsKilledAtItsCut) {
    const char *cut = std::getenv(kCutVariable);
    if (cut == nullptr) GTEST_SKIP() << "only run by the kill test";
    const int cutAt = std::atoi(cut);
    if (cutAt > 0) tavro::SetSqliteFaultPlanForTests(QStringLiteral("storage.db"), {cutAt, -1, false});
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, 1, 30000ms));
    if (cutAt > 0) {
        if (tavro::SqliteStatementRunsForTests(QStringLiteral("storage.db")) < cutAt) _exit(3);
        raise(SIGKILL);
    }
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
}

// Runs the child host with the cut given and waits for it; returns its wait status.
int RunChild(int cutAt) {
    const std::string self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toStdString();
    const std::string variable = std::string(kCutVariable) + "=" + std::to_string(cutAt);
    const pid_t child = fork();
    if (child == 0) {
        putenv(const_cast<char *>(variable.c_str()));
        execl(self.c_str(), self.c_str(), "--gtest_filter=RecordingIndexChild.RecoversAndIsKilledAtItsCut",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

// Files an earlier run left open, named by the journal: the host that recovers them is killed after
// each statement run on storage.db in turn, from the first to past the last of the recovery, and
// started again. Every time, each file ends with one row, the journal is empty, and a placeholder
// without a picture is gone.
TEST(RecordingIndexKills, AHostKilledAtAnyStatementOfTheRecoveryLeavesOneRowPerFile) {
    tavro_test::TempHome home;
    ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kPassword));
    ASSERT_TRUE(WIFEXITED(RunChild(0))) << "a first start makes storage.db";
    const QString folder = home.File(QStringLiteral("manual"));
    QStringList files;
    std::string journal;
    const int64_t start = QDateTime::currentSecsSinceEpoch() - 3600;
    for (int i = 0; i < 3; ++i) {
        files << folder + QStringLiteral("/%1/").arg(i + 1) + NameAt(start + i, ".avi");
        ASSERT_TRUE(WriteRecording(files.back(), 25));
    }
    const QString placeholder = folder + QStringLiteral("/4/") + NameAt(start + 3, ".avi");
    ASSERT_TRUE(WriteBytes(placeholder, QByteArray(2048, '\0')));
    for (const QString &path : files + QStringList{placeholder}) {
        journal +=
            "INSERT INTO RecordJournal VALUES('" + path.toStdString() + "',0,1,0,4," + std::to_string(start) + ");";
    }
    ASSERT_EQ(tavro_test::Sqlite3(Db(home), journal + "SELECT count(*) FROM RecordJournal"), "4");
    const QString pristine = home.File(QStringLiteral("storage.pristine"));
    ASSERT_TRUE(QFile::copy(Db(home), pristine));
    const QByteArray placeholderBytes(2048, '\0');

    bool sweptPastTheRecovery = false;
    int placeholderKept = 0;
    for (int cutAt = 1; cutAt <= 200 && !sweptPastTheRecovery; ++cutAt) {
        SCOPED_TRACE(cutAt);
        for (const char *suffix : {"", "-wal", "-shm"}) QFile::remove(Db(home) + QLatin1String(suffix));
        ASSERT_TRUE(QFile::copy(pristine, Db(home)));
        if (!QFile::exists(placeholder)) {
            ASSERT_TRUE(WriteBytes(placeholder, placeholderBytes));
        }

        const int killed = RunChild(cutAt);
        sweptPastTheRecovery = WIFEXITED(killed) && WEXITSTATUS(killed) == 3;
        ASSERT_TRUE(sweptPastTheRecovery || (WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)) << killed;
        EXPECT_EQ(Lines(Doubled(home)), "");
        if (!sweptPastTheRecovery) {
            const int again = RunChild(0);
            ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
        }
        EXPECT_EQ(Sorted(Rows(home)), Lines(files));
        EXPECT_EQ(JournalCount(home), "0");
        placeholderKept += QFile::exists(placeholder) ? 1 : 0;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(sweptPastTheRecovery);
    EXPECT_EQ(placeholderKept, 0) << "the placeholder without a picture is deleted";
}

}  // namespace
