// Downloads of device recordings as a host sees them through the exports: by file and by time into
// files that ffprobe reads, with their progress events and the end; the names, which never replace
// a file and stay in the download directory; refusals at once and later; busy channels both ways and
// a stop on request; positions past 32 bits of per mille arithmetic.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "e2e/playback_host.h"
#include "media/playback_store.h"
#include "support/run_tool.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::HostEvent;
using tavro_test::PlaybackHost;
using tavro_test::ProgressLog;
using tavro_test::WaitUntil;

tavro_sim::World &world() { return tavro_sim::World::Instance(); }

// -count_frames makes ffprobe decode the stream and count what it really reads, so a cut or
// damaged file gives a smaller number. The result is codec and count, such as "h264,50"; a failed
// run returns its reason with "ffprobe: " in front, which then shows up in the failed comparison.
std::string ProbeFrames(const QString &path) {
    const tavro_test::ToolRun run =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                        "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path.toStdString()});
    return run.Ok() ? tavro_test::Trimmed(run.out) : "ffprobe: " + run.Failure();
}

// One progress event of a download, its texts copied while they were valid.
struct Progress {
    // Filled by position in the hook of SetUp from v1, v2, v3 and v6, so the order of these fields
    // must not change. The value is per mille, 1000 at the end.
    int32_t device, channel, task, value;
    std::string source, target;
};

// Fixture that gives each test its own download folder, three recordings found on the archive
// device, and a hook that gathers progress events by event code. Starts only return success or
// failure, so the tests learn task numbers, targets and ends from the events.
class Downloads : public PlaybackHost {
protected:
    void SetUp() override {
        PlaybackHost::SetUp();
        // A fatal failure or a skip in the base only returns from the base's SetUp, so without
        // this check the code below would run on a host that is not ready.
        if (HasFatalFailure() || IsSkipped()) return;
        folder = home.File(QStringLiteral("downloads"));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(Tavro_Client_SetDownloadPath(folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
        // The hook is set before any download starts, so no progress event is missed. The texts
        // behind v4 and v5 are copied here, during the event, because the pointers may not be used
        // later.
        events.SetHook([this](const HostEvent &e) {
            if (e.category != EVENT_WINDOW ||
                (e.code != EVT_WND_DOWNLOAD_FILE_PROGRESS && e.code != EVT_WND_DOWNLOAD_TIME_PROGRESS))
                return;
            // Events may arrive on a thread other than the test's; ProgressOf takes the same lock
            // to read.
            std::lock_guard<std::mutex> lock(mutex);
            progressOf[e.code].push_back(Progress{e.v1, e.v2, e.v3, e.v6, reinterpret_cast<const char *>(e.v4),
                                                  reinterpret_cast<const char *>(e.v5)});
        });
        files = Search(archive, 0, 1, 3).files;
        // The tests index files[0] to files[2] without further checks, so fewer than three results
        // must end the test here.
        ASSERT_EQ(files.size(), 3u);
    }
    void TearDown() override {
        // The hook captures this and writes to progressOf, so it goes before the base is torn down
        // and the members are destroyed.
        events.SetHook(nullptr);
        // The pinned time would outlive the test that set it; undoing it here also covers a test
        // that left early at an ASSERT.
        tavro::Clock::UnpinNowForTests();
        PlaybackHost::TearDown();
    }
    // Returns a copy made under the lock, so a caller can walk it while events still come in. A
    // code with no events yet gives an empty list.
    std::vector<Progress> ProgressOf(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        return progressOf[code];
    }
    // The (3, 12) events: value 3 and the path text.
    std::vector<std::pair<int32_t, std::string>> Refusals(int32_t code = EVT_WND_DOWNLOAD_FILE_REFUSED) {
        // In these tests -1 marks a start that was refused and -2 a download that ended or was
        // stopped. With EVT_WND_TIME_TASK_RUNNING the same function reads the refusals of
        // downloads by time.
        std::vector<std::pair<int32_t, std::string>> out;
        for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, code)) out.emplace_back(e.v3, e.text4);
        return out;
    }
    // Waits for the end of the download by file in progress: its 1000 and the stop that follows.
    bool DownloadEnded(size_t stops) {
        // The count runs from the last events.Clear(), so a test with several downloads passes 1,
        // 2, 3 and so on. Settled is needed as well as the event, since the task count is read
        // right after this.
        return WaitUntil([&] { return Refusals().size() >= stops && Settled(); });
    }
    static size_t FileTasks() { return CPlaybackStore::Instance()->FileTaskCount(); }
    static size_t TimeTasks() { return CPlaybackStore::Instance()->TimeTaskCount(); }
    // Hidden ones too: a name may start with a dot.
    QStringList Downloaded() const { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QString folder;
    std::vector<LocalRecordFile> files;
    // Guards progressOf.
    std::mutex mutex;
    std::map<int32_t, std::vector<Progress>> progressOf;
};

TEST_F(Downloads, ByFileAndByTimeTheFilesHoldTheRecordingsFrames) {
    char buffer[512];
    ASSERT_EQ(Tavro_Client_GetDownloadPath(buffer, sizeof buffer), TAVRO_SUCCESS);
    EXPECT_EQ(QString::fromLocal8Bit(buffer), folder);

    ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&files[0], &ProgressLog::Proc, &progress), TAVRO_SUCCESS);
    ASSERT_TRUE(DownloadEnded(1));
    const auto byFile = ProgressOf(EVT_WND_DOWNLOAD_FILE_PROGRESS);
    ASSERT_FALSE(byFile.empty());
    std::vector<int32_t> values;
    for (const Progress &p : byFile) {
        EXPECT_EQ(p.device, archive);
        EXPECT_EQ(p.channel, 0);
        EXPECT_EQ(p.task, byFile.front().task);
        EXPECT_EQ(p.source, files[0].FilePath);
        values.push_back(p.value);
    }
    EXPECT_FALSE(byFile.front().task >= 256 && byFile.front().task <= 319) << "never a playback window's number";
    // Equal neighbours are allowed: 0, 500, 500, 1000 passes, while 0, 1000, 1000 fails the count
    // below and 500, 400, 1000 fails here.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::count(values.begin(), values.end(), 1000), 1) << "one end";
    EXPECT_EQ(values.back(), 1000);
    EXPECT_EQ(Refusals(), (std::vector<std::pair<int32_t, std::string>>{{-2, files[0].FilePath}}))
        << "the end closes the download: stopped on request";
    const QString target = QString::fromLocal8Bit(byFile.back().target.c_str());
    EXPECT_EQ(QFileInfo(target).absolutePath(), folder);
    // The name begins with the device's name and the channel counted from one: channel 0 in the
    // events becomes "_1_" here.
    EXPECT_TRUE(QFileInfo(target).fileName().startsWith(QStringLiteral("Archive_1_")));
    EXPECT_TRUE(target.endsWith(QStringLiteral(".h264")));
    EXPECT_EQ(ProbeFrames(target), "h264,50") << "2 s at 25 frames a second";
    EXPECT_TRUE(progress.Calls().empty()) << "a download's progress procedure is kept, never called";
    EXPECT_EQ(FileTasks(), 0u) << "the task went with the download's stop";

    RecordTimeSpan span;
    std::memset(&span, 0, sizeof span);
    span.DevID = archive;
    span.Channel = 0;
    // The span takes the exact bounds of one recording, so the download by time must give the same
    // 50 frames as a file of its own.
    span.StartTime = files[1].StartTime;
    span.EndTime = files[1].EndTime;
    // A download by time has no source file, so this text comes back as the source in its progress
    // events and as the text of its refusal.
    std::snprintf(span.Text, sizeof span.Text, "%s", "the motion at 10:01");
    ASSERT_EQ(Tavro_Client_DownloadByTime(&span, 7, 8), TAVRO_SUCCESS);
    // DownloadEnded counts the events of downloads by file, so the end by time is read from the
    // progress itself. The empty check must come first, as back() on an empty vector is undefined.
    ASSERT_TRUE(WaitUntil([&] {
        const auto byTime = ProgressOf(EVT_WND_DOWNLOAD_TIME_PROGRESS);
        return !byTime.empty() && byTime.back().value == 1000 && Settled();
    }));
    const auto byTime = ProgressOf(EVT_WND_DOWNLOAD_TIME_PROGRESS);
    for (const Progress &p : byTime) {
        EXPECT_EQ(p.device, archive);
        EXPECT_EQ(p.source, "the motion at 10:01");
        EXPECT_FALSE(p.target.empty());
    }
    // By time the event carries a bare file name, which is joined to the folder here; by file it
    // carries the full path.
    EXPECT_EQ(ProbeFrames(folder + QLatin1Char('/') + QString::fromLocal8Bit(byTime.back().target.c_str())), "h264,50");
    EXPECT_EQ(TimeTasks(), 0u);
    EXPECT_EQ(world().OpenTransfers("archive"), 0);
}

// The stamp is year, month, day, hour, minute and second without leading zeros; a name that is
// taken gets "_1", "_2", ...; the device's name keeps no "/" and stays in the directory.
TEST_F(Downloads, NamesNeverReplaceAFileAndStayInTheDirectory) {
    const int32_t slashed = Tavro_Client_AddDeviceByIP("127.0.0.61", 34567, "admin", "arc12345", VendorType_Maker,
                                                       "../Back/Door", 0, 0, 0, 0);
    ASSERT_GT(slashed, 0);
    // Login finishes after the call returns, so the test waits for this device's own result before
    // it downloads from it.
    ASSERT_TRUE(WaitUntil([&] {
        for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
            if (e.v1 == slashed && e.v3 == 1) return true;
        return false;
    }));
    struct Case {
        const char *name;
        int32_t device;
        QDateTime now;
        QString file;
    };
    const QDate march5(2024, 3, 5);
    // The order matters. 1:23:45 and 12:03:45 both shorten to "12345", so the third case meets the
    // second's file and gets "_1". The fourth has the same stamp but another device name, so it
    // needs no suffix; each "/" in its name has become "_".
    const Case cases[] = {
        {"5 March 07:08:09", archive, QDateTime(march5, QTime(7, 8, 9)), "Archive_1_202435789.h264"},
        {"01:23:45", archive, QDateTime(march5, QTime(1, 23, 45)), "Archive_1_20243512345.h264"},
        {"12:03:45 of the same day", archive, QDateTime(march5, QTime(12, 3, 45)), "Archive_1_20243512345_1.h264"},
        {"a device name with slashes", slashed, QDateTime(march5, QTime(1, 23, 45)), ".._Back_Door_1_20243512345.h264"},
    };
    size_t stops = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stamp in the file name is taken from this clock, so it must be pinned before the
        // start.
        tavro::Clock::PinNowForTests(c.now);
        LocalRecordFile file = files[0];
        file.DevID = c.device;
        ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&file, nullptr, nullptr), TAVRO_SUCCESS);
        ASSERT_TRUE(DownloadEnded(++stops));
        EXPECT_TRUE(Downloaded().contains(c.file)) << Downloaded().join(' ').toStdString();
        EXPECT_EQ(ProbeFrames(folder + QLatin1Char('/') + c.file), "h264,50");
    }
    EXPECT_EQ(Downloaded().size(), 4) << "every file stayed, all in the directory";
}

TEST_F(Downloads, RefusalsComeAtOnceOrAsOneEventAndLeaveNothing) {
    const QString tooLong = folder + QLatin1Char('/') + QString(300, QLatin1Char('d'));
    // The directory comes to 241 characters. A "/", "Archive_1_" and ".h264" add 16, which makes
    // 257 before the stamp is counted, so the target passes 255 while the directory alone still
    // fits.
    const QString nearlyTooLong = folder + QLatin1Char('/') + QString(240 - folder.size(), QLatin1Char('d'));
    // The directory must exist, so that the length of the target is the only reason left for the
    // refusal.
    ASSERT_TRUE(QDir().mkpath(nearlyTooLong));
    RecordTimeSpan missingSpan;
    std::memset(&missingSpan, 0, sizeof missingSpan);
    missingSpan.DevID = 999;
    missingSpan.StartTime = files[0].StartTime;
    missingSpan.EndTime = files[0].EndTime;
    std::snprintf(missingSpan.Text, sizeof missingSpan.Text, "%s", "nobody");
    LocalRecordFile missing = files[0];
    missing.DevID = 999;
    struct Case {
        const char *name;
        QString directory;
        // Kept as a function so that the start runs inside the loop, after the case's directory is
        // set and the old events are cleared.
        std::function<int32_t()> start;
        // TAVRO_FAILED is a refusal at once and expects no event; TAVRO_SUCCESS only means the
        // request was taken, and the refusal follows as one event with -1.
        int32_t result;
        std::vector<std::pair<int32_t, std::string>> fileRefusals;  // (3, 12)
        std::vector<std::pair<int32_t, std::string>> timeRefusals;  // (3, 13)
    };
    const Case cases[] = {
        {"a null descriptor",
         folder,
         [] { return Tavro_Client_StartDownloadRecordFile(nullptr, nullptr, nullptr); },
         TAVRO_FAILED,
         {},
         {}},
        {"a null span", folder, [] { return Tavro_Client_DownloadByTime(nullptr, 0, 0); }, TAVRO_FAILED, {}, {}},
        {"a directory the request cannot hold",
         tooLong,
         [this] { return Tavro_Client_StartDownloadRecordFile(&files[0], nullptr, nullptr); },
         TAVRO_FAILED,
         {},
         {}},
        {"a target path past 255 bytes",
         nearlyTooLong,
         [this] { return Tavro_Client_StartDownloadRecordFile(&files[0], nullptr, nullptr); },
         TAVRO_SUCCESS,
         {{-1, files[0].FilePath}},
         {}},
        {"a device that is not there",
         folder,
         [&] { return Tavro_Client_StartDownloadRecordFile(&missing, nullptr, nullptr); },
         TAVRO_SUCCESS,
         {{-1, files[0].FilePath}},
         {}},
        {"a device that is not there, by time",
         folder,
         [&] { return Tavro_Client_DownloadByTime(&missingSpan, 0, 0); },
         TAVRO_SUCCESS,
         {},
         {{-1, "nobody"}}},
    };
    // A slow host: each refusal keeps the thread that raised it a while. The task of a refused start
    // goes right after its event, and the start counts as answered only once that is done.
    events.SetHook([](const HostEvent &e) {
        if (e.category == EVENT_WINDOW &&
            (e.code == EVT_WND_DOWNLOAD_FILE_REFUSED || e.code == EVT_WND_TIME_TASK_RUNNING))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        // Setting the path succeeds even for the directory that is too long; the refusal is
        // expected only from the start.
        ASSERT_EQ(Tavro_Client_SetDownloadPath(c.directory.toLocal8Bit().constData()), TAVRO_SUCCESS);
        EXPECT_EQ(c.start(), c.result);
        // Without this wait an expected empty list would prove nothing, because a late event could
        // still arrive after the comparison.
        ASSERT_TRUE(Settled());
        EXPECT_EQ(Refusals(), c.fileRefusals);
        EXPECT_EQ(Refusals(EVT_WND_TIME_TASK_RUNNING), c.timeRefusals);
        EXPECT_EQ(FileTasks(), 0u);
        EXPECT_EQ(TimeTasks(), 0u);
    }
    EXPECT_TRUE(Downloaded().isEmpty());
    EXPECT_TRUE(QDir(nearlyTooLong).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(world().OpenTransfers("archive"), 0);
}

// A download that the device keeps open (it stalls halfway) keeps the channel busy for the other
// kind; a stop on request ends it with (3, 12) -2.
TEST_F(Downloads, ABusyChannelRefusesTheOtherKindBothWaysAndAStopEndsADownload) {
    ASSERT_TRUE(world().StallTransfersAt("archive", 500));
    RecordTimeSpan span;
    std::memset(&span, 0, sizeof span);
    // Channel stays 0 from the memset, the same channel as files[0]; the refusal below depends on
    // both downloads wanting one channel.
    span.DevID = archive;
    span.StartTime = files[1].StartTime;
    span.EndTime = files[1].EndTime;
    std::snprintf(span.Text, sizeof span.Text, "%s", "busy one");

    ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&files[0], nullptr, nullptr), TAVRO_SUCCESS);
    // The first progress event shows that the transfer holds the channel, and it is the only place
    // here where the task number needed for the stop can be read.
    ASSERT_TRUE(WaitUntil([&] { return !ProgressOf(EVT_WND_DOWNLOAD_FILE_PROGRESS).empty() && Settled(); }));
    const int32_t byFileTask = ProgressOf(EVT_WND_DOWNLOAD_FILE_PROGRESS).front().task;
    ASSERT_EQ(Tavro_Client_DownloadByTime(&span, 0, 0), TAVRO_SUCCESS);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Refusals(EVT_WND_TIME_TASK_RUNNING), (std::vector<std::pair<int32_t, std::string>>{{-1, "busy one"}}));
    EXPECT_EQ(TimeTasks(), 0u);
    EXPECT_EQ(Tavro_Client_StopDownloadRecordFile(byFileTask), TAVRO_SUCCESS);
    ASSERT_TRUE(Settled());
    // A finished download also reports -2, but the stalled transfer cannot finish, so this one
    // comes from the stop.
    EXPECT_EQ(Refusals(), (std::vector<std::pair<int32_t, std::string>>{{-2, files[0].FilePath}}));
    EXPECT_EQ(FileTasks(), 0u);

    // This empties the event log but not progressOf, which is a separate list; the wait below
    // reads the by-time code, not the by-file progress gathered above.
    events.Clear();
    ASSERT_EQ(Tavro_Client_DownloadByTime(&span, 0, 0), TAVRO_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return !ProgressOf(EVT_WND_DOWNLOAD_TIME_PROGRESS).empty() && Settled(); }));
    const int32_t byTimeTask = ProgressOf(EVT_WND_DOWNLOAD_TIME_PROGRESS).front().task;
    ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&files[2], nullptr, nullptr), TAVRO_SUCCESS);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Refusals(), (std::vector<std::pair<int32_t, std::string>>{{-1, files[2].FilePath}}));
    EXPECT_EQ(Tavro_Client_StopDownloadRecordByTime(byTimeTask), TAVRO_SUCCESS);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(TimeTasks(), 0u);
    EXPECT_EQ(FileTasks(), 0u);
    // The device may notice the closed transfer a little after the host has settled, so this is
    // waited for and not compared once.
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
}

// Positions a million times the bytes sent: the per mille rises and ends at 1000 once.
TEST_F(Downloads, PositionsPastThirtyTwoBitsOfPerMilleGiveARisingProgressToOneThousand) {
    // Five bytes sent already count as position 5,000,000, and times 1000 that is 5,000,000,000,
    // more than the 4,294,967,295 an unsigned 32-bit number holds.
    ASSERT_TRUE(world().ScaleTransferPositions("archive", 1000000));
    ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&files[2], nullptr, nullptr), TAVRO_SUCCESS);
    ASSERT_TRUE(DownloadEnded(1));
    std::vector<int32_t> values;
    for (const Progress &p : ProgressOf(EVT_WND_DOWNLOAD_FILE_PROGRESS)) values.push_back(p.value);
    // Guards the index below: with fewer than two values, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(values.size(), 2u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // A progress that stays at 0 and then jumps to 1000 would pass the other checks; this one
    // catches it.
    EXPECT_GT(values[values.size() - 2], 0) << "past zero before the end";
    EXPECT_EQ(std::count(values.begin(), values.end(), 1000), 1);
    EXPECT_EQ(values.back(), 1000);
}

}  // namespace
