// Local recording when things go wrong, as a host sees it through the exports: a recording root on
// a real file system that fills up (a 3 MB tmpfs), a manual recording into a full folder, roots
// without room, and device names that are no single path component. Every file left is a finished
// recording in the index with its true size, and the host hears of each failure as event (7, 0).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "TavroClient.h"
#include "avi/avi_file.h"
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
#include "support/small_file_system.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::SmallFileSystem;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

class RecordingFaults : public tavro_test::RecordingClient {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Prepare());
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_NO_FATAL_FAILURE(Start());
    }

    int32_t ShowDevice(const char *name) { return tavro_test::ShowRecorder(events, 10, name); }
    static bool Decodes(uint64_t frames) { return tavro_test::DecodesMore(0, frames); }
    // A window plan of window 0 for the whole day, recording into `root` (1000 MB reserve).
    static void PlanWindowZeroInto(const QString &root) {
        ASSERT_TRUE(tavro_test::SetRecordRoots({root}, 30));
        ASSERT_TRUE(tavro_test::PlanWindow(0));
    }
    // "FilePath|FileSize" of every index row, in ID order.
    QStringList IndexRows() {
        return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                       "SELECT FilePath,FileSize FROM ManualRecord ORDER BY ID");
    }
    std::vector<std::string> ErrorLines() {
        std::vector<std::string> texts;
        for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE))
            texts.push_back(e.text4);
        return texts;
    }
    // Every indexed file: it exists with the size its row gives, and readers decode all of it.
    void ExpectRowsAreWholeRecordings() {
        for (const QString &row : IndexRows()) {
            SCOPED_TRACE(row.toStdString());
            const QString path = row.section(QLatin1Char('|'), 0, 0);
            const QFileInfo info(path);
            ASSERT_TRUE(info.isFile());
            EXPECT_EQ(row.section(QLatin1Char('|'), 1).toLongLong(), info.size() / 1024) << "the row's size";
            const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "stream=codec_name,width,height");
            ASSERT_TRUE(probe.Ok()) << probe.Failure();
            EXPECT_EQ(tavro_test::Trimmed(probe.out), "h264,352,288");
            const tavro_test::ToolRun decode = tavro_test::RunTool(
                "ffmpeg", {"-v", "error", "-i", path.toStdString(), "-f", "null", "-"}, {"", 60000});
            ASSERT_TRUE(decode.Ok()) << decode.Failure();
            EXPECT_EQ(decode.err, "");
        }
    }
};

// The plan's root fills up while the storage thread still counts room (the disk-space seam says
// so, as another program filling the disk between two turns would): the write that fails ends the
// file as a finished AVI, which is indexed with its true size; one error-log line and one (7, 0)
// tell of it.
TEST_F(RecordingFaults, APlanFileOnARootThatFillsUpIsFinishedAndIndexed) {
    const QString root = home.File(QStringLiteral("small"));
    SmallFileSystem disk(root, "3m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "no tmpfs could be mounted (" << disk.Why()
                     << "); the channel recorder's write-seam tests cover the same cases";
    }
    tavro::Clock::SetScaleForTests(10);
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    ShowDevice("Lobby");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/Records/Local Records/Ch1_Lobby")));
    ASSERT_TRUE(disk.Fill(QStringLiteral("filler"), 300 * 1024));
    PlanWindowZeroInto(root);

    ASSERT_TRUE(WaitUntil([&] { return !IndexRows().isEmpty(); }, 60000ms)) << "no file of the full root was indexed";
    // The root is seen full from now on: recording stops.
    tavro::SetDiskSpaceForTests(root, 0, 100000);
    ASSERT_TRUE(WaitUntil([&] { return !CRecordSettingStore::Instance()->IsRecordingEnabled(); }, 20000ms));
    ExpectRowsAreWholeRecordings();
    const QString first = IndexRows().front().section(QLatin1Char('|'), 0, 0);
    EXPECT_TRUE(first.startsWith(root + QStringLiteral("/Records/Local Records/Ch1_Lobby/"))) << first.toStdString();
    EXPECT_GT(QFileInfo(first).size(), 100 * 1024) << "what landed before the disk was full";

    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_GE(log.count("a write to its file failed"), 1) << log.toStdString();
    EXPECT_NE(log.indexOf(first.toLocal8Bit()), -1) << "the line names the file";
    const std::vector<std::string> lines = ErrorLines();
    bool told = false;
    for (const std::string &line : lines) told = told || line.find(first.toStdString()) != std::string::npos;
    EXPECT_TRUE(told) << "the host heard of the file that ended";
}

// A disk of `g_aviRoom` bytes for each AVI file, for the AVI files' write seam: a write that would
// reach past it fails with ENOSPC (-1: every write lands).
std::atomic<int64_t> g_aviRoom{-1};
ssize_t SmallAviDisk(int fd, const void *data, size_t length, off_t offset) {
    const int64_t room = g_aviRoom.load();
    if (room >= 0 && static_cast<int64_t>(offset) + static_cast<int64_t>(length) > room) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, length, offset);
}
int PlainFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
const AviWriterIo kSmallAviDisk = {SmallAviDisk, PlainFtruncate};

// Where the manual recording's disk fills up: a real file system (a 3 MB tmpfs, which needs root),
// or the AVI files' write seam, which every machine runs.
enum class FullDisk { Tmpfs, WriteSeam };
void PrintTo(FullDisk kind, std::ostream *os) { *os << (kind == FullDisk::Tmpfs ? "Tmpfs" : "WriteSeam"); }

class ManualRecordingOnAFullDisk : public RecordingFaults, public ::testing::WithParamInterface<FullDisk> {
protected:
    void TearDown() override {
        AviWriterSetIo(nullptr);
        RecordingFaults::TearDown();
    }
    // "StartTime|EndTime|FilePath|FileSize" of every index row, in ID order.
    QStringList Rows() {
        return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                       "SELECT StartTime,EndTime,FilePath,FileSize FROM ManualRecord ORDER BY ID");
    }
    bool Heard(int32_t code, intptr_t value) {
        for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_WINDOW, code))
            if (e.v1 == device && e.v2 == 0 && e.v3 == 0 && e.v4 == value) return true;
        return false;
    }
    int32_t device = 0;
};

// The player's recorder stops at the first write its disk refuses. The recording ends there and
// then, not at its next three-minute cut: the host hears of the failure as (7, 0) and that window 0
// stopped recording, the file is finished and indexed with its measured length, and the next manual
// start of the window records again.
TEST_P(ManualRecordingOnAFullDisk, EndsAtItsFirstFailedWriteAndTheWindowRecordsAgain) {
    const QString folder = home.File(QStringLiteral("manual"));
    std::unique_ptr<SmallFileSystem> disk;
    if (GetParam() == FullDisk::Tmpfs) {
        disk = std::make_unique<SmallFileSystem>(folder, "3m");
        if (!disk->Mounted()) GTEST_SKIP() << "no tmpfs could be mounted (" << disk->Why() << "); WriteSeam runs";
    } else {
        g_aviRoom.store(200 * 1024);
        AviWriterSetIo(&kSmallAviDisk);
    }
    device = ShowDevice("Lobby");
    if (disk != nullptr) {
        ASSERT_TRUE(disk->Fill(QStringLiteral("filler"), 200 * 1024));
    }
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);

    const std::string failure =
        "manual recording ended, a write to its file failed: " + (folder + QStringLiteral("/1/")).toStdString();
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string &line : ErrorLines())
                if (line.find(failure) != std::string::npos) return true;
            return false;
        },
        60000ms))
        << "no (7, 0) for the file that could not be written";
    ASSERT_TRUE(WaitUntil([&] { return Heard(EVT_WND_RECORD_STOPPED, 1) && Heard(EVT_WND_RECORD_STATE, 0); }))
        << "window 0 was not told that it stopped recording";
    ASSERT_TRUE(WaitUntil([&] { return Rows().size() == 1; })) << "the file of the full disk";
    const QStringList row = Rows().front().split(QLatin1Char('|'));
    const QString path = row[2];
    EXPECT_TRUE(path.startsWith(folder + QStringLiteral("/1/"))) << path.toStdString();
    EXPECT_EQ(row[3].toLongLong(), QFileInfo(path).size() / 1024) << "the row's size";
    EXPECT_GT(QFileInfo(path).size(), 2048);
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "format=duration");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    const double length = std::stod(tavro_test::Trimmed(probe.out));
    EXPECT_NEAR(static_cast<double>(row[1].toLongLong() - row[0].toLongLong()), length, 1.0) << "the row's length";
    const tavro_test::ToolRun decode =
        tavro_test::RunTool("ffmpeg", {"-v", "error", "-i", path.toStdString(), "-f", "null", "-"}, {"", 60000});
    ASSERT_TRUE(decode.Ok()) << decode.Failure();
    EXPECT_EQ(decode.err, "");

    // With room again, the window's next manual start records a new file.
    if (disk != nullptr) {
        ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/filler")));
    } else {
        g_aviRoom.store(-1);
    }
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList files = QDir(folder + QStringLiteral("/1")).entryList({QStringLiteral("*.avi")}, QDir::Files);
        return files.size() == 2 && QFileInfo(folder + QStringLiteral("/1/") + files.back()).size() > 100 * 1024;
    })) << "the second start recorded nothing";
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return Rows().size() == 2; })) << "the second file";
}

INSTANTIATE_TEST_SUITE_P(Disks, ManualRecordingOnAFullDisk, ::testing::Values(FullDisk::Tmpfs, FullDisk::WriteSeam),
                         [](const ::testing::TestParamInfo<FullDisk> &info) {
                             return std::string(info.param == FullDisk::Tmpfs ? "Tmpfs" : "WriteSeam");
                         });

// A plan file that comes close to the largest size an AVI file can have (lowered here from 4 GiB to
// 600 KB) goes on in the next file, as at the end of the package time: each file is finished and
// indexed when the next takes over, and the next one begins where the last ended.
TEST_F(RecordingFaults, APlanFileAtTheAviSizeLimitGoesOnInTheNextFile) {
    constexpr uint64_t kLimit = 600 * 1024;
    const QString root = home.File(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::Clock::SetScaleForTests(10);
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    AviSetSizeLimitForTests(kLimit);
    ShowDevice("Lobby");
    PlanWindowZeroInto(root);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() >= 2; }, 120000ms))
        << "no plan file went on in a next one: " << IndexRows().join('\n').toStdString();
    AviSetSizeLimitForTests(0);
    ExpectRowsAreWholeRecordings();
    const QStringList rows = tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                                     "SELECT StartTime,EndTime,FilePath FROM ManualRecord ORDER BY ID");
    ASSERT_GE(rows.size(), 2);
    const QStringList first = rows[0].split(QLatin1Char('|'));
    const QStringList second = rows[1].split(QLatin1Char('|'));
    EXPECT_NE(first[2], second[2]);
    EXPECT_LE(static_cast<uint64_t>(QFileInfo(first[2]).size()), kLimit);
    EXPECT_GT(static_cast<uint64_t>(QFileInfo(first[2]).size()), kLimit / 2) << "the file was cut at its size";
    // (The rows' ends are measured from the files, which a loaded machine may feed late.)
    EXPECT_LE(second[0].toLongLong() - first[1].toLongLong(), 5) << "the next file takes the following frames";
    EXPECT_GE(second[0].toLongLong(), first[0].toLongLong());
}

// No root with room above its reserve: the storage thread stops recording and says so every turn;
// the host is told once per such episode.
TEST_F(RecordingFaults, TheHostIsToldOncePerEpisodeThatNoRootHasRoom) {
    tavro::Clock::SetScaleForTests(10);
    tavro::Clock::PinTickForTests(1000000);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    PlanWindowZeroInto(root);
    const char *kFull = "no recording root has room";
    auto notices = [&] {
        size_t n = 0;
        for (const std::string &line : ErrorLines()) n += line.find(kFull) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return notices() == 1; }, 20000ms));
    // The storage thread repeats its notice every turn, about 0.2 s here: ten more turns, no more.
    tavro::Clock::SleepMs(20000);
    EXPECT_EQ(notices(), 1u);
    // A notice long after the last one (the root had room meanwhile, or not: the host needs to
    // hear it again) begins a new episode.
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    tavro::Clock::SleepMs(20000);
    tavro::Clock::StepTickForTests(60000);
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    ASSERT_TRUE(WaitUntil([&] { return notices() == 2; }, 20000ms)) << notices();
}

// A recording root whose folder is not there (a drive that is not mounted): the host hears that it
// is missing, once while it stays so, and nothing says that a root lacks room; once the folder is
// there the window's plan records into it.
TEST_F(RecordingFaults, AMissingRootIsToldAsMissingNotAsShortOfRoom) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = home.File(QStringLiteral("unmounted"));
    ShowDevice("Lobby");
    PlanWindowZeroInto(root);
    const std::string missing = "Recording root " + root.toStdString() + " does not exist";
    auto told = [&] {
        size_t n = 0;
        for (const std::string &line : ErrorLines()) n += line.find(missing) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return told() == 1; }, 20000ms)) << ::testing::PrintToString(ErrorLines());
    // The storage thread looks every turn, about 0.1 s here: twenty more turns, no more lines.
    tavro::Clock::SleepMs(20000);
    EXPECT_EQ(told(), 1u);
    for (const std::string &line : ErrorLines()) EXPECT_EQ(line.find("room"), std::string::npos) << line;
    EXPECT_TRUE(tavro_test::ReadErrorLog(home).contains(QByteArray::fromStdString(missing)));

    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    const QString folder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    EXPECT_TRUE(WaitUntil([&] { return !QDir(folder).entryList(QDir::Files).isEmpty(); }, 20000ms))
        << "nothing recorded once the root was there";
}

// The first file of `folder` whose name matches `pattern`, by name; empty when there is none.
QString FirstFileIn(const QString &folder, const QString &pattern) {
    const QStringList files = QDir(folder).entryList({pattern}, QDir::Files, QDir::Name);
    return files.isEmpty() ? QString() : folder + QLatin1Char('/') + files.front();
}

// Makes the recorder's live stream turn to H.265 about four seconds (100 frames) from now.
bool TurnToH265Soon() {
    const uint64_t sent = tavro_player::CPlayerEngine::Instance().GetCounters(0).decodedFrames;
    return tavro_sim::World::Instance().SwitchCodecAt("recorder", static_cast<int64_t>(sent) + 100);
}

// The recorder's stream turns to H.265 in the middle of a network block while its plan records:
// the AVI recorded before the turn and the ".h265" file after it are both indexed, and the raw file
// begins with the key frame the stream turned with.
TEST_F(RecordingFaults, ATurnToH265InsideABlockKeepsTheTurnsKeyFrame) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    ASSERT_TRUE(world.SetStreamBlockSize("recorder", 3001));
    tavro::Clock::SetScaleForTests(10);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    ShowDevice("Lobby");
    PlanWindowZeroInto(root);
    const QString folder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    ASSERT_TRUE(WaitUntil([&] { return !FirstFileIn(folder, QStringLiteral("*.avi")).isEmpty(); }, 20000ms));
    ASSERT_TRUE(TurnToH265Soon());
    ASSERT_TRUE(
        WaitUntil([&] { return QFileInfo(FirstFileIn(folder, QStringLiteral("*.h265"))).size() > 20000; }, 30000ms))
        << "no H.265 file grew in " << folder.toStdString();
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 2; }, 20000ms)) << IndexRows().join('\n').toStdString();
    const QString avi = IndexRows()[0].section(QLatin1Char('|'), 0, 0);
    const QString raw = IndexRows()[1].section(QLatin1Char('|'), 0, 0);
    EXPECT_TRUE(avi.endsWith(QStringLiteral(".avi"))) << avi.toStdString();
    EXPECT_EQ(raw, avi.chopped(3) + QStringLiteral("h265"));
    QFile file(raw);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(8);
    ASSERT_EQ(head.size(), 8);
    EXPECT_EQ(head.left(4), QByteArray("\x00\x00\x01\xFC", 4)) << "the file begins with an I frame";
    EXPECT_EQ(static_cast<uint8_t>(head[4]) & 0x0F, 5) << "of H.265";
    const tavro_test::ToolRun decode =
        tavro_test::RunTool("ffmpeg", {"-v", "error", "-i", avi.toStdString(), "-f", "null", "-"}, {"", 60000});
    ASSERT_TRUE(decode.Ok()) << decode.Failure();
    EXPECT_EQ(decode.err, "");
}

// The turn to H.265 comes when the ".h265" name is taken: the recording ends there, and the AVI
// recorded before the turn is indexed, finished, without waiting for a stop.
TEST_F(RecordingFaults, AnAviKeptAtATurnToH265IsIndexedWhenItsH265FileCannotBeMade) {
    tavro::Clock::SetScaleForTests(10);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    ShowDevice("Lobby");
    PlanWindowZeroInto(root);
    const QString folder = root + QStringLiteral("/Records/Local Records/Ch1_Lobby");
    QString avi;
    ASSERT_TRUE(WaitUntil([&] { return !(avi = FirstFileIn(folder, QStringLiteral("*.avi"))).isEmpty(); }, 20000ms));
    QFile blocker(avi.chopped(3) + QStringLiteral("h265"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_TRUE(TurnToH265Soon());
    ASSERT_TRUE(WaitUntil([&] { return !IndexRows().isEmpty(); }, 30000ms)) << "the AVI was never indexed";
    EXPECT_EQ(IndexRows().front().section(QLatin1Char('|'), 0, 0), avi);
    ExpectRowsAreWholeRecordings();
    EXPECT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(home).contains("H.265 file could not be made"); }));
}

// Device names that are no single path component: the plan folder takes the name with every "/",
// "\" and control character made "_", one folder inside the root, and the row holds that path.
struct NameCase {
    const char *label;
    const char *name;
    const char *folder;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class DeviceNamesInPaths : public RecordingFaults, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNamesInPaths, APlanFolderStaysOneFolderInsideTheRoot) {
    const char *name = GetParam().name;
    const char *folderName = GetParam().folder;
    tavro::Clock::SetScaleForTests(10);
    const QString root = home.File(QStringLiteral("disk1"));
    ASSERT_TRUE(QDir().mkpath(root));
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    ShowDevice(name);
    PlanWindowZeroInto(root);
    const QString records = root + QStringLiteral("/Records/Local Records");
    const QString expected = records + QLatin1Char('/') + QString::fromUtf8(folderName);
    ASSERT_TRUE(WaitUntil([&] { return !QDir(expected).entryList(QDir::Files).isEmpty(); }, 20000ms))
        << "no plan file in " << expected.toStdString();
    EXPECT_EQ(QDir(records).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QString::fromUtf8(folderName)});
    ASSERT_TRUE(Decodes(30));
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    ASSERT_TRUE(WaitUntil([&] { return IndexRows().size() == 1; }, 20000ms));
    EXPECT_TRUE(IndexRows().front().startsWith(expected + QLatin1Char('/'))) << IndexRows().front().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/x/ESCAPED")));
    EXPECT_FALSE(QFileInfo::exists(home.File(QStringLiteral("x"))));
}

INSTANTIATE_TEST_SUITE_P(Names, DeviceNamesInPaths,
                         ::testing::Values(NameCase{"Climbing", "/../../../../../../x/ESCAPED",
                                                    "Ch1__.._.._.._.._.._.._x_ESCAPED"},
                                           NameCase{"Newline", "two\nlines", "Ch1_two_lines"},
                                           NameCase{"Escape", "\x1b[31mred", "Ch1__[31mred"},
                                           NameCase{"Backslash", "back\\slash", "Ch1_back_slash"}),
                         [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

}  // namespace
