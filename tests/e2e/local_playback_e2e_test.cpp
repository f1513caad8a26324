// Local recordings as a host sees them through the exports: the index query, a recording made by
// the library's own recorder played back from the index, three files at four times the speed one
// after the other in a host without an event loop, the start positions of the first file, the play
// controls and what reaches the player, local files that replace a device playback, and the H.264
// to AVI conversion.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/playback_handle.h"
#include "common/clock.h"
#include "e2e/playback_host.h"
#include "sdk/format_text.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/sqlite_shell.h"
#include "support/stop_library_on_exit.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::HostEvent;
using tavro_test::LocalFile;
using tavro_test::PlaybackHost;
using tavro_test::ProgressLog;
using tavro_test::WaitUntil;
using tavro_test::WriteRawRecording;

// The engine is one shared instance, so its call logs outlast a single playback. Tests that
// compare calls row by row clear the port's log first.
tavro_player::CPlayerEngine &Engine() { return tavro_player::CPlayerEngine::Instance(); }

// The texts of the player calls of a port since its log was cleared.
std::vector<std::string> PlayerCalls(int32_t port) {
    // Takes the text of each logged call, whether the call succeeded or not. A count of successes
    // has to look at the entry's ok flag, as the three-file test does.
    std::vector<std::string> out;
    for (const auto &r : Engine().GetCallLog(port)) out.push_back(r.text);
    return out;
}

// The fixture adds what a local playback needs on top of the host: rows written straight into the
// library's index, raw files to play and a start call that reports to the shared progress log.
class LocalPlayback : public PlaybackHost {
protected:
    // The library creates this file in its own time, so a test that inserts rows first waits until
    // it exists.
    QString StorageDb() const { return home.File(QStringLiteral("data/users/admin/storage.db")); }
    // A row of the index, as the recorder writes it.
    bool InsertRow(int32_t device, int32_t channel, int64_t start, int64_t end, int32_t type, const QString &path) {
        // Date and StartTime both take the start. Window 3, size 77 and provider 0 are the same in
        // each row, and the index query test expects exactly these values back.
        const std::string sql = tavro_sdk::Format(
            "INSERT INTO ManualRecord (Wnd,DevID,Channel,Date,StartTime,EndTime,Type,FileSize,FileDriver,FilePath,"
            "Provider) VALUES (3,%d,%d,%lld,%lld,%lld,%d,77,'','%s',0);",
            device, channel, static_cast<long long>(start), static_cast<long long>(start), static_cast<long long>(end),
            type, path.toStdString().c_str());
        // An INSERT prints nothing when it succeeds, so any output counts as a failure.
        return tavro_test::Sqlite3(StorageDb(), sql).empty();
    }
    // The seek time is an absolute time in seconds since the epoch, like the start and end times
    // in the descriptors, not an offset into the file.
    int32_t PlayLocal(const std::vector<LocalRecordFile> &files, int32_t seek = 0) {
        return Tavro_Client_PlaybackByFile(kWindow, files.data(), static_cast<int32_t>(files.size()), seek, 0,
                                           &ProgressLog::Proc, &progress);
    }
    // A raw recording of the clip in the home folder.
    QString RawFile(const QString &name, int seconds, int64_t start) {
        const QString path = home.File(name);
        // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
        // return void. After a failed write the path is still returned and the test goes on with
        // the failure recorded.
        EXPECT_TRUE(WriteRawRecording(path, seconds, start)) << path.toStdString();
        return path;
    }
    static int64_t Now() { return QDateTime::currentSecsSinceEpoch(); }
};

TEST_F(LocalPlayback, TheIndexQueryCopiesAsManyRowsAsTheHostHasRoomForAndCountsThemAll) {
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(StorageDb()); }));
    const int64_t day = Yesterday();
    std::vector<QString> paths;
    // Five rows of 60 seconds, starting 100 seconds apart: day to day + 60, day + 100 to day +
    // 160, and so on up to day + 460. All lie inside the queried day and are inserted in the order
    // of their start.
    for (int i = 0; i < 5; ++i) {
        paths.push_back(home.File(QStringLiteral("rec/%1.avi").arg(i)));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(paths.back()).path()));
        QFile file(paths.back());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(InsertRow(archive, 0, day + 100 * i, day + 100 * i + 60, 4, paths.back()));
    }
    // A path of 111 bytes fills the descriptor's field but for its terminator.
    const QString longPath = home.File(QString()) + QString(111 - home.File(QString()).toLocal8Bit().size(), 'p');
    // The padding is counted in local 8-bit bytes, the encoding the descriptor holds: a home
    // folder of 40 bytes gets 71 letters. A folder that is itself longer than 111 bytes stops the
    // test here.
    ASSERT_EQ(longPath.toLocal8Bit().size(), 111);
    QFile(longPath).open(QIODevice::WriteOnly);
    ASSERT_TRUE(InsertRow(archive, 1, day, day + 60, 4, longPath));

    LocalRecordFile out[8];
    // A known non-zero fill lets the check after the loop tell an entry the query left alone from
    // one it wrote.
    std::memset(out, 0x7F, sizeof out);
    int32_t count = 3;
    // The count goes in as the room in the array and comes out as the number of rows copied, while
    // the result is the number of rows that match. Here room for 3 and 5 matches give a count of 3
    // and a result of 5.
    EXPECT_EQ(Tavro_Client_QureyLocalRecordByChannel(archive, 0, day, day + 86400, 0, out, &count), 5);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].DevID, archive);
        EXPECT_EQ(out[i].Channel, 0);
        EXPECT_EQ(out[i].Wnd, 3);
        // InsertRow stores no source, so this value does not come from a column the test filled.
        EXPECT_EQ(out[i].Source, 0);
        EXPECT_EQ(out[i].Type, 4);
        EXPECT_EQ(out[i].FileSize, 77);
        EXPECT_EQ(out[i].Provider, 0);
        // The rows come back by rising start time, so the three that fit are the earliest ones.
        EXPECT_EQ(QString::fromLocal8Bit(out[i].FilePath), paths[static_cast<size_t>(i)]);
        EXPECT_EQ(out[i].StartTime, day + 100 * i);
        EXPECT_EQ(out[i].EndTime, day + 100 * i + 60);
    }
    EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<const char *>(&out[3])[0]), 0x7F) << "nothing past three";

    // The first query left 3 in the count, so the room has to be stated again before the next one.
    count = 8;
    EXPECT_EQ(Tavro_Client_QureyLocalRecordByChannel(archive, 1, day, day + 86400, 0, out, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(QString::fromLocal8Bit(out[0].FilePath), longPath);
    // The path's 111 bytes take indexes 0 to 110, which leaves index 111 for the terminator.
    EXPECT_EQ(out[0].FilePath[111], '\0');

    // Bad arguments must fail without touching the host's count.
    struct Refusal {
        const char *name;
        LocalRecordFile *out;
        int32_t *count;
        int32_t countValue;
        int32_t result;
    };
    int32_t kept = 0;
    const Refusal refusals[] = {
        {"a null array", nullptr, &kept, 4, TAVRO_FAILED},
        {"a null count", out, nullptr, 0, TAVRO_FAILED},
        {"a negative count", out, &kept, -1, TAVRO_FAILED},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        // Each row sets the count anew, so the comparison after the call shows that a refusal did
        // not write to it. The row with a null count does not hand this variable over, and there
        // the comparison holds trivially.
        kept = r.countValue;
        EXPECT_EQ(Tavro_Client_QureyLocalRecordByChannel(archive, 0, day, day + 86400, 0, r.out, r.count), r.result);
        EXPECT_EQ(kept, r.countValue);
    }
    kept = 4;
    // The range begins a whole day after the first row, past the last row's end at day + 460, so
    // nothing matches.
    EXPECT_EQ(Tavro_Client_QureyLocalRecordByChannel(archive, 0, day + 86400, day + 90000, 0, out, &kept), 0);
    EXPECT_EQ(kept, 4) << "no row: the count stays";
    // The queries that do nothing.
    EXPECT_EQ(Tavro_Client_QureyLocalRecordByWnd(0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(Tavro_Client_QureyDeviceRecordByWnd(0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(Tavro_Client_QureyDeviceRecordByChannel(0, 0, 0, 0, 0, 0, 0, out, &kept), 0);
    // Even a query that does nothing checks its output array: null fails where a real array gives
    // 0.
    EXPECT_EQ(Tavro_Client_QureyDeviceRecordByChannel(0, 0, 0, 0, 0, 0, 0, nullptr, &kept), TAVRO_FAILED);
}

TEST_F(LocalPlayback, ARecordingOfTheLibrarysRecorderPlaysBackFromTheIndexToItsEnd) {
    auto live = tavro_test::X11TestWindow::CreateUnmapped(400, 0, kWidth, kHeight);
    ASSERT_TRUE(live != nullptr && live->Map());
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, live->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(archive, 0, 0, StreamType_Main, 0), 1);
    // StartPreview returns before the stream is open. The outcome arrives as an event, and
    // recording needs the open stream.
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    const QString folder = home.File(QStringLiteral("manual"));
    // Times are whole seconds, so the range begins one second early to be sure of including a
    // recording that starts at once.
    const int64_t from = Now() - 1;
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    const uint64_t before = Decoded(0);
    // Fifty more decoded pictures give the recording enough content to play back and to show
    // rising progress.
    ASSERT_TRUE(WaitUntil([&] { return Decoded(0) >= before + 50; }));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    LocalRecordFile files[2];
    int32_t count = 2;
    // The row may reach the index some time after the stop call returns, so the query is repeated.
    // The count is set again in each try because the query writes to it.
    ASSERT_TRUE(WaitUntil([&] {
        count = 2;
        return Tavro_Client_QureyLocalRecordByChannel(archive, 0, from, Now() + 60, 0, files, &count) == 1;
    }));
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(QString::fromLocal8Bit(files[0].FilePath).endsWith(QStringLiteral(".avi")));
    Tavro_Client_StopPreviewByWnd(0);

    // Drops the events of the preview and the recording, so that the window states counted below
    // belong to the playback.
    events.Clear();
    ASSERT_EQ(PlayLocal({files[0]}), TAVRO_SUCCESS);
    // The pair is the window's state and the kind of playback: 1 is playing and 3 a local file. An
    // idle window gives (0, 0).
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 3)) << "playing a local file";
    // 1024 stands for normal speed. Faster and slower steps double and halve it.
    EXPECT_EQ(Tavro_Client_GetPlaySpeed(kWindow), 1024);
    EXPECT_TRUE(WaitUntil([&] { return windows[0]->LitPixels() > 0; })) << "pictures in the window";
    ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 1; }, 20000ms));
    ASSERT_TRUE(WaitUntil([&] { return WindowStates(kWindow).size() == 2; }));
    // In this event 0 reports a start and 1 a stop, so one file played to its end gives 0, 1.
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1}));
    for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_STATE)) {
        EXPECT_EQ(e.v1, archive);
        EXPECT_EQ(e.v6, 0) << "a local file";
    }
    const auto values = progress.Values(kWindow);
    // The last value is the end mark -1, which would break the order, so the sorted range stops
    // before it. The list cannot be empty here, as one end has been counted.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end() - 1)) << "rising";
    EXPECT_EQ(values.back(), -1);
    EXPECT_EQ(Status(kWindow), std::make_pair(0, 0));
    EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0);
    EXPECT_FALSE(CPlaybackHandle::Instance()->InWindowList(kWindow));
}

// The next file starts by itself (this host has no Qt event loop) at the speed the window had.
TEST_F(LocalPlayback, ThreeFilesAtFourTimesTheSpeedPlayOneAfterTheOther) {
    const int64_t start = Yesterday() + 8 * 3600;
    std::vector<LocalRecordFile> files;
    for (int i = 0; i < 3; ++i) {
        // Each part holds 2 seconds but the starts lie 10 seconds apart, so the files are
        // separated by gaps of 8 seconds in recorded time.
        const QString path = RawFile(QStringLiteral("part%1.h264").arg(i), 2, start + 10 * i);
        files.push_back(LocalFile(path, start + 10 * i, start + 10 * i + 2, 3, archive));
    }
    ASSERT_EQ(PlayLocal(files), TAVRO_SUCCESS);
    // Two steps take the first file from 1024 to 2048 and 4096. The test makes no further speed
    // call, so the steps seen for the later files come from the library.
    ASSERT_EQ(Tavro_Client_FastPlayback(kWindow), 1);
    ASSERT_EQ(Tavro_Client_FastPlayback(kWindow), 1);
    EXPECT_EQ(Tavro_Client_GetPlaySpeed(kWindow), 4096);
    // The third end alone does not show that the window is free, and the checks below also look at
    // the window's entries and streams.
    ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 3 && Status(kWindow).first == 0; }, 20000ms));

    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1, 0, 1, 0, 1})) << "each file starts and stops";
    std::vector<int32_t> speeds;
    for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_SPEED)) {
        speeds.push_back(e.v3);
        EXPECT_EQ(e.v6, 0);
    }
    // A new file begins at normal speed and is stepped up again rather than set to 4096 directly.
    // Three files with two steps make six events and six Fast() calls.
    EXPECT_EQ(speeds, (std::vector<int32_t>{2048, 4096, 2048, 4096, 2048, 4096})) << "two fast steps per file";
    int fast = 0;
    for (const std::string &call : PlayerCalls(kWindow)) fast += call == "Fast()" ? 1 : 0;
    EXPECT_EQ(fast, 6);
    int opened = 0;
    // Counts the opens that succeeded. A refused open is in the log too and must not pass for a
    // played file.
    for (const auto &r : Engine().GetCallLog(kWindow)) opened += r.call == tavro_player::Call::OpenFile && r.ok;
    EXPECT_EQ(opened, 3);
    // The ends came once per file, not on the host's thread.
    for (const auto &c : progress.Calls()) EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_EQ(progress.Ends(kWindow), 3u);
    EXPECT_FALSE(CPlaybackHandle::Instance()->InWindowList(kWindow));
    EXPECT_FALSE(CPlaybackHandle::Instance()->HasProgressEntry(kWindow));
    EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0);
}

// Where the first file starts: the seek time inside it, or, for a motion recording, the seek time
// in the span the index keeps for the file named after its start.
TEST_F(LocalPlayback, TheFirstFileStartsAtTheSeekTimeOrWhereTheIndexPutsIt) {
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(StorageDb()); }));
    // The motion file's name spells this local time followed by 000, that is 20240305070809000,
    // and t0 is the same moment in seconds.
    const QDateTime named(QDate(2024, 3, 5), QTime(7, 8, 9));
    const int64_t t0 = named.toSecsSinceEpoch();
    const QString motion =
        RawFile(named.toString(QStringLiteral("yyyyMMddhhmmss")) + QStringLiteral("000.h264"), 2, t0);
    const QString other = RawFile(QStringLiteral("20240305090000000.h264"), 2, t0 + 7200);
    const QString empty = RawFile(QStringLiteral("20240305100000000.h264"), 2, t0 + 10800);
    // The stored span of 200 seconds differs from the spans in the descriptors, 100 and 10
    // seconds, so the resulting position shows which one was used.
    ASSERT_TRUE(InsertRow(archive, 0, t0, t0 + 200, 2, motion));
    // Start and end are equal, so there is no length of which the seek time could be a fraction.
    ASSERT_TRUE(InsertRow(archive, 0, t0 + 10800, t0 + 10800, 2, empty));
    struct Case {
        const char *name;
        LocalRecordFile file;
        int64_t seek;
        std::string position;  // the player call, "" for none
    };
    // Type 3 uses the descriptor's span: 25 of 100 seconds is 0.25. Type 2 uses the index: t0 + 50
    // is 50 of 200 stored seconds, again 0.25, although it lies far outside the descriptor's own
    // span. Past the stored span, at t0 + 400, the position stops at 1. Without a usable span no
    // position is set and the file plays from its start.
    const Case cases[] = {
        {"a seek time inside the file", LocalFile(motion, t0, t0 + 100, 3, archive), t0 + 25, "SetPlayPos(0.2500)"},
        {"a seek time outside it", LocalFile(motion, t0, t0 + 100, 3, archive), t0 + 300, ""},
        {"a motion file: the stored span", LocalFile(motion, t0 - 50, t0 - 40, 2, archive), t0 + 50,
         "SetPlayPos(0.2500)"},
        {"a motion file past its stored span", LocalFile(motion, t0 - 50, t0 - 40, 2, archive), t0 + 400,
         "SetPlayPos(1.0000)"},
        {"a motion file without a stored span", LocalFile(other, t0 - 50, t0 - 40, 2, archive), t0 + 7250, ""},
        {"a motion file whose stored span is empty", LocalFile(empty, t0 - 50, t0 - 40, 2, archive), t0 + 10850, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine().ClearCallLog(kWindow);
        // The log is read right after this call with no waiting, so the start position has to be
        // set before the call returns.
        ASSERT_EQ(PlayLocal({c.file}, static_cast<int32_t>(c.seek)), TAVRO_SUCCESS);
        std::vector<std::string> positions;
        for (const std::string &call : PlayerCalls(kWindow))
            if (call.rfind("SetPlayPos", 0) == 0) positions.push_back(call);
        EXPECT_EQ(positions, c.position.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.position});
        // Stopping here lets the next case begin from a free window.
        EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    }
}

// The controls of a local playback: each row is one export on the window, what it answers, the
// window's state and speed afterwards and the player call it made ("" none).
TEST_F(LocalPlayback, ControlsOfALocalPlaybackReachThePlayerAsTheTableSays) {
    const int64_t start = Yesterday() + 9 * 3600;
    // A minute of pictures keeps the file from ending while the table runs.
    const QString path = RawFile(QStringLiteral("long.h264"), 60, start);
    ASSERT_EQ(PlayLocal({LocalFile(path, start, start + 60, 3, archive)}), TAVRO_SUCCESS);
    // The controls are to act on a file that is really being decoded, not on one that has just
    // been opened.
    ASSERT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= 5; }));
    struct Row {
        const char *name;
        std::function<int32_t()> call;
        int32_t result;
        int32_t state;
        int32_t speed;
        std::string player;
        int32_t pauseEvent;  // value 3 of a (3, 14) it raised, -1 none
    };
    const auto fast = [] { return Tavro_Client_FastPlayback(kWindow); };
    const auto slow = [] { return Tavro_Client_SlowPlayback(kWindow); };
    const auto pause = [] { return Tavro_Client_PasuePlayback(kWindow); };
    // The rows run in order on one playback, and each starts from the state and speed the previous
    // one left. Speed doubles or halves between 8192, eight times normal, and 128, an eighth.
    // Pausing at 4096 drops it to 1024, so the three slower steps after resuming give 512, 256 and
    // 128. The seek value counts thousandths: 250 becomes 0.25.
    const Row rows[] = {
        {"faster", fast, 1, 1, 2048, "Fast()", -1},
        {"faster", fast, 1, 1, 4096, "Fast()", -1},
        {"faster: the fastest", fast, 1, 1, 8192, "Fast()", -1},
        {"no faster than 8192", fast, 0, 1, 8192, "", -1},
        {"slower", slow, 1, 1, 4096, "Slow()", -1},
        {"pause: normal speed", pause, 1, 2, 1024, "Pause(1)", 1},
        {"no faster while paused", fast, 0, 2, 1024, "", -1},
        {"a frame forward", [] { return Tavro_Client_PlaybackNextFrame(kWindow); }, 1, 2, 1024, "NextFrame()", -1},
        {"a frame back", [] { return Tavro_Client_PlaybackPreFrame(kWindow); }, 1, 2, 1024, "PrevFrame()", -1},
        {"resume", pause, 1, 1, 1024, "Pause(0)", 0},
        {"slower", slow, 1, 1, 512, "Slow()", -1},
        {"slower", slow, 1, 1, 256, "Slow()", -1},
        {"slower: the slowest", slow, 1, 1, 128, "Slow()", -1},
        {"no slower than 128", slow, 0, 1, 128, "", -1},
        {"seek to a quarter", [] { return Tavro_Client_SeekPlayback(kWindow, 250); }, 1, 1, 128, "SetPlayPos(0.2500)",
         -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Engine().ClearCallLog(kWindow);
        // Earlier rows may have raised pause events, so the row's own event is found by comparing
        // the count before and after the call.
        const size_t pauses = events.EventsOf(EVENT_WINDOW, EVT_WND_LOCAL_PAUSED).size();
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(Status(kWindow), std::make_pair(row.state, 3));
        EXPECT_EQ(Tavro_Client_GetPlaySpeed(kWindow), row.speed);
        const auto calls = PlayerCalls(kWindow);
        // Only the first player call is compared. Further calls that the same control makes are
        // not checked here.
        EXPECT_EQ(calls.empty() ? std::string() : calls.front(), row.player);
        const auto paused = events.EventsOf(EVENT_WINDOW, EVT_WND_LOCAL_PAUSED);
        // This has to be an ASSERT, because the checks below read the last event and need the list
        // to hold one.
        ASSERT_EQ(paused.size(), pauses + (row.pauseEvent >= 0 ? 1 : 0));
        if (row.pauseEvent >= 0) {
            EXPECT_EQ(paused.back().v1, archive);
            EXPECT_EQ(paused.back().v3, row.pauseEvent);
        }
    }
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(Tavro_Client_GetVideoSize(kWindow, &width, &height), 1);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(176, 144));
    EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    EXPECT_EQ(Tavro_Client_GetVideoSize(kWindow, &width, &height), 0) << "nothing plays";
}

// The progress loop runs one pass per second of the clock seam's tick: a test that pins the tick
// steps it, and each step gives each playing window one call of its procedure.
TEST_F(LocalPlayback, TheProgressLoopRunsOnePassPerSecondOfTheSteppedTick) {
    const int64_t start = Yesterday() + 9 * 3600;
    const QString path = RawFile(QStringLiteral("ticks.h264"), 60, start);
    ASSERT_EQ(PlayLocal({LocalFile(path, start, start + 60, 3, archive)}), TAVRO_SUCCESS);
    CPlaybackHandle *front = CPlaybackHandle::Instance();
    // Pinning at the current tick keeps the clock from jumping, and from here on it moves only by
    // the steps below.
    const int64_t pinned = tavro::Clock::TickMs();
    tavro::Clock::PinTickForTests(pinned);
    // A pass may have begun just before the pin: the loop then waits at the pinned tick.
    ASSERT_TRUE(WaitUntil([&] { return front->LastPassTickMs() <= pinned; }));
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        // Both counts are read before the step. Once the tick has moved, the pass may run at any
        // moment.
        const uint64_t passes = front->ProgressPasses();
        const size_t calls = progress.Values(kWindow).size();
        tavro::Clock::StepTickForTests(CPlaybackHandle::kProgressPassMs);
        ASSERT_TRUE(WaitUntil([&] { return front->ProgressPasses() == passes + 1; }));
        // The pass must carry the stepped tick exactly, with no drift. With a pass length of 1000
        // and a pin at 5000, the two steps give 6000 and 7000.
        EXPECT_EQ(front->LastPassTickMs(), pinned + step * CPlaybackHandle::kProgressPassMs);
        // This is read as soon as the pass is counted, so it relies on a pass being counted after
        // it has made its calls.
        EXPECT_EQ(progress.Values(kWindow).size(), calls + 1);
    }
    // The pinned tick is global to the process, so the clock must run again for whatever follows.
    tavro::Clock::UnpinTickForTests();
}

// A progress pass that comes while the file end is being reported waits for it: no progress value
// of a playback follows its -1. The host's procedure holds the end call until a pass has been due.
TEST_F(LocalPlayback, NoProgressValueFollowsTheEndOfAPlayback) {
    // The host's side of the test: a progress procedure that records each value and stays inside
    // the end call until the test releases it. The mutex guards all the other fields, as the
    // library's threads and the test both use them.
    struct HeldEnd {
        std::mutex mutex;
        std::condition_variable changed;
        bool inEnd = false;
        bool released = false;
        std::vector<int32_t> values;
        size_t returned = 0;  // calls that are done with this record
        static void TAVRO_CALL Proc(int32_t, int32_t value, int32_t, int32_t, void *user) {
            auto *self = static_cast<HeldEnd *>(user);
            std::unique_lock<std::mutex> lock(self->mutex);
            self->values.push_back(value);
            if (value == -1) {
                self->inEnd = true;
                self->changed.notify_all();
                // Waiting gives up the mutex, so a progress call that wrongly came during the end
                // could still add its value and be found. The time limit keeps a failing test from
                // blocking the library's thread for good.
                self->changed.wait_for(lock, 10s, [self] { return self->released; });
            }
            ++self->returned;
            self->changed.notify_all();
        }
    } held;
    // The playback calls into `held` until the library stops.
    tavro_test::StopLibraryOnExit stop;
    const int64_t start = Yesterday() + 10 * 3600;
    const QString path = RawFile(QStringLiteral("short.h264"), 2, start);
    const LocalRecordFile file = LocalFile(path, start, start + 2, 3, archive);
    ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &file, 1, 0, 0, &HeldEnd::Proc, &held), TAVRO_SUCCESS);
    CPlaybackHandle *front = CPlaybackHandle::Instance();
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, 20s, [&] { return held.inEnd; }));
    }
    // The end is being reported and the window's entry is still there: a pass is due now.
    const int64_t pinned = tavro::Clock::TickMs();
    tavro::Clock::PinTickForTests(pinned);
    const uint64_t passes = front->ProgressPasses();
    // One full pass length makes a pass due while the end call is still held.
    tavro::Clock::StepTickForTests(CPlaybackHandle::kProgressPassMs);
    // There is no event to wait for, since the point is that nothing happens. The pause gives a
    // pass that does not wait the time to add a value after the -1.
    std::this_thread::sleep_for(300ms);
    {
        // Set under the mutex, so the held call cannot check the flag and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(held.mutex);
        held.released = true;
    }
    held.changed.notify_all();
    // After the release the pass that was due must still go through, so it was delayed and not
    // lost.
    EXPECT_TRUE(WaitUntil([&] { return front->ProgressPasses() > passes; }));
    tavro::Clock::UnpinTickForTests();
    ASSERT_TRUE(WaitUntil([&] { return Status(kWindow).first == 0; }));
    // The window is free before its end call returns: the record outlives the call.
    std::unique_lock<std::mutex> lock(held.mutex);
    // Each call adds its value on entry and raises this counter last, so equal numbers mean that
    // no call is still using the record.
    ASSERT_TRUE(held.changed.wait_for(lock, 20s, [&] { return held.returned == held.values.size(); }));
    ASSERT_FALSE(held.values.empty());
    EXPECT_EQ(held.values.back(), -1);
    // Together with the check of the last value: the end is reported once, and nothing comes after
    // it.
    EXPECT_EQ(std::count(held.values.begin(), held.values.end(), -1), 1);
}

TEST_F(LocalPlayback, LocalFilesReplaceADevicePlaybackAndPlayOnWhenOtherRepliesCameMeanwhile) {
    const auto found = Search(archive, 1, 1, 1);
    ASSERT_EQ(found.files.size(), 1u);
    ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, found.files.data(), 1, 0, 0, nullptr, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED));
    const int64_t start = Yesterday() + 9 * 3600;
    const QString path = RawFile(QStringLiteral("after.h264"), 20, start);
    // Replies of other requests reach the front while it waits for the device playback's stop.
    for (int32_t query = 10; query < 14; ++query)
        Tavro_Client_QueryDeviceRecord(archive, 0, Yesterday(), Yesterday() + 86400, 0, query);
    // The device playback is still open, so this call has to end it before the file can start,
    // with the four query replies arriving in between.
    ASSERT_EQ(PlayLocal({LocalFile(path, start, start + 20, 3, archive)}), TAVRO_SUCCESS);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED));
    ASSERT_TRUE(Settled());
    // Counted after the device playback has closed and things have settled. Twenty-five further
    // pictures then show that no late reply stopped the local file.
    const uint64_t before = Decoded(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= before + 25; })) << "the local file plays on";
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 3));
    // The device playback starts and stops, then the local file starts and has not stopped yet: 0,
    // 1, 0.
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1, 0}));
    // Replacing the playback must also end its transfer on the simulated device.
    EXPECT_EQ(tavro_sim::World::Instance().OpenTransfers("archive"), 0);
}

// A raw file converted into an AVI file that ffprobe reads, with one (3, 26); refusals answer -1
// and raise nothing.
TEST_F(LocalPlayback, ARawFileBecomesAnAviFileWithOneEvent) {
    const QString raw = RawFile(QStringLiteral("raw.h264"), 2, Yesterday() + 3600);
    const QString avi = home.File(QStringLiteral("raw.avi"));
    ASSERT_EQ(
        Tavro_Client_ChangedRecordFormatFromH264ToAVI(raw.toLocal8Bit().constData(), avi.toLocal8Bit().constData()),
        TAVRO_SUCCESS);
    // Checked without waiting, so the event has to be raised before the conversion call returns.
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_AVI_CONVERTED).size(), 1u);
    const tavro_test::ToolRun probe = tavro_test::RunTool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,nb_read_frames:format=duration", "-of", "csv=p=0", avi.toStdString()});
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    // Two seconds of the clip at 25 pictures per second make 50 frames. The frames are counted by
    // decoding them, not taken from the file's header.
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "h264,50\n2.000000");
    struct Refusal {
        const char *name;
        QString source;
        QString target;
    };
    // The second row reuses the file converted above, so an existing target must be refused rather
    // than overwritten.
    const Refusal refusals[] = {
        {"a missing source", home.File(QStringLiteral("none.h264")), home.File(QStringLiteral("none.avi"))},
        {"an existing target", raw, avi},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Tavro_Client_ChangedRecordFormatFromH264ToAVI(r.source.toLocal8Bit().constData(),
                                                                r.target.toLocal8Bit().constData()),
                  TAVRO_FAILED);
    }
    // A refused conversion must not leave an empty target behind.
    EXPECT_FALSE(QFileInfo::exists(home.File(QStringLiteral("none.avi"))));
    EXPECT_EQ(Tavro_Client_ChangedRecordFormatFromH264ToAVI(nullptr, "x.avi"), TAVRO_FAILED);
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_AVI_CONVERTED).size(), 1u);
}

// A host may fill the descriptor's path field to its end without a terminator: the library reads
// no further than the field.
TEST_F(LocalPlayback, APathThatFillsItsFieldWithoutATerminatorStillPlays) {
    const QString folder = home.File(QString());
    // One byte more than the longest path with a terminator: 112 bytes fill the field completely.
    const QString path = folder + QString(112 - folder.toLocal8Bit().size(), 'q');
    ASSERT_EQ(path.toLocal8Bit().size(), 112);
    ASSERT_TRUE(WriteRawRecording(path, 1, Yesterday()));
    // The bytes behind the record are set to a known non-zero letter, so a read that runs past the
    // record finds no terminator there by chance.
    struct Padded {
        LocalRecordFile file;
        char after[8];
    } padded;
    std::memset(&padded, 'x', sizeof padded);
    // Fills the other fields. The assignment covers the record alone, so the letters behind it
    // stay, and the path set here is replaced next.
    padded.file = LocalFile(home.File(QStringLiteral("unused")), Yesterday(), Yesterday() + 1, 3, archive);
    // Copies exactly the field's size, which leaves out the terminator of the source.
    std::memcpy(padded.file.FilePath, path.toLocal8Bit().constData(), sizeof padded.file.FilePath);
    ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &padded.file, 1, 0, 0, nullptr, nullptr), TAVRO_SUCCESS);
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 3));
    const QString missing = home.File(QStringLiteral("missing.h264"));
    const LocalRecordFile gone = LocalFile(missing, Yesterday(), Yesterday() + 1, 3, archive);
    EXPECT_EQ(Tavro_Client_PlaybackByFile(kWindow, &gone, 1, 0, 0, nullptr, nullptr), TAVRO_FAILED)
        << "a local file that does not open";
    // The failed start does not leave the earlier playback running: the window is idle afterwards.
    EXPECT_EQ(Status(kWindow), std::make_pair(0, 0));
}

}  // namespace
