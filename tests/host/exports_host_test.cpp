// A host that knows nothing but the exported functions: capability constants, callback
// registration, argument checks and results of the window, snapshot and recording exports, and what
// the live-window exports that answer without an outcome do to a window showing live video.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"
#include "host/host_fixture.h"
#include "host/host_window.h"
#include "support/free_bytes.h"
#include "support/stop_library_on_exit.h"

namespace {

using tavro_host_test::IgnoreFrames;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

// The library started in a fresh home, every event recorded; nobody is logged in until a test
// logs in itself.
class HostExports : public tavro_host_test::DeviceHost {
protected:
    // Overrides the base start, which also logs in, with the start alone. A test that needs a
    // device must call LogIn itself before AddLoggedIn.
    void SetUp() override { Start(); }
};

// Pictures drawn per live port, counted by the per-port draw callback.
struct DrawCounts {
    // Atomic, since the library can count a draw while the test's thread reads the same counter.
    std::atomic<int64_t> port[64] = {};
    // Static, so that its address fits a plain callback pointer; the counters come back through
    // `user`, which must be the DrawCounts given at registration.
    static void TAVRO_CALL Callback(int32_t p, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
        // A port outside 0 to 63 is dropped before it could index past the array.
        if (p >= 0 && p < 64) static_cast<DrawCounts *>(user)->port[p].fetch_add(1);
    }
};

// The size of the largest file below `folder` (0 when there is none).
int64_t LargestFileBelow(const std::string &folder) {
    int64_t largest = 0;
    DIR *dir = opendir(folder.c_str());
    // A folder that is not there yet counts as 0, so a caller can poll it before the recording has
    // created it.
    if (dir == nullptr) return 0;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Following these two entries would make the recursion walk the same folders again without
        // end.
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // An entry that vanished between the listing and this call is passed over, as recordings
        // may come and go during the walk.
        if (stat(path.c_str(), &st) != 0) continue;
        // A subfolder contributes its own largest file, not a sum: files of 100 and 200 bytes
        // beside a subfolder holding one of 300 give 300.
        largest = std::max<int64_t>(largest, S_ISDIR(st.st_mode) ? LargestFileBelow(path) : st.st_size);
    }
    closedir(dir);
    return largest;
}

TEST_F(HostExports, CapabilitiesAreConstant) {
    // Asked repeatedly, so that an answer that changes from one call to the next would show.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Tavro_Client_GetVendorCap(), 143);
        EXPECT_EQ(Tavro_Client_GetPlatformCap(), 3);
    }
}

TEST_F(HostExports, RegisterAllCallbackAlwaysAnswersOne) {
    int user = 0;
    void *f = reinterpret_cast<void *>(&IgnoreFrames);
    // Negative indexes and differing types are mixed in, because the answer must not depend on
    // them.
    const struct { int32_t type, index; } cases[] = {{0, 0}, {0, 3}, {0, 7}, {0, -1}, {1, 1}, {2, 2}, {9, 0}};
    for (const auto &c : cases) EXPECT_EQ(Tavro_Client_RegisterAllCallback(c.type, c.index, f, &user), 1);
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 0, nullptr, nullptr), 1);
}

TEST_F(HostExports, NullPointersAndUnknownWindows) {
    // The start values differ from what the calls should write, so the checks after the table can
    // tell a written variable from an untouched one.
    int32_t dev = 5, ch = 5, values[4] = {9, 9, 9, 9};
    char buffer[16];
    const struct {
        const char *name;
        // `got` is filled while the table is built, so the calls run in row order, before the
        // first comparison. The row with window 400 and null pointers wants -1, not -37: the
        // pointer check comes before the window lookup.
        int32_t got, want;
    } cases[] = {
        {"channel info null device", Tavro_Client_GetWndChannelInfo(1, nullptr, &ch), -1},
        {"channel info null channel", Tavro_Client_GetWndChannelInfo(1, &dev, nullptr), -1},
        {"channel info null before unknown", Tavro_Client_GetWndChannelInfo(400, nullptr, nullptr), -1},
        {"channel info unknown window", Tavro_Client_GetWndChannelInfo(400, &dev, &ch), -37},
        {"channel info live 256 does not exist", Tavro_Client_GetWndChannelInfo(256, &dev, &ch), -37},
        {"channel info idle window", Tavro_Client_GetWndChannelInfo(1, &dev, &ch), 0},
        {"colour get null", Tavro_Client_GetColorInfo(1, nullptr), 0},
        {"colour set null", Tavro_Client_SetColorInfo(1, nullptr), 0},
        {"colour get idle", Tavro_Client_GetColorInfo(1, values), 0},
        {"video size null", Tavro_Client_GetVideoSize(1, nullptr, &ch), 0},
        {"capture path set null", Tavro_Client_SetCapturePath(nullptr), -1},
        {"capture path get null", Tavro_Client_GetCapturePath(nullptr, 8), -1},
        {"capture path get zero length", Tavro_Client_GetCapturePath(buffer, 0), -1},
        {"capture path get negative length", Tavro_Client_GetCapturePath(buffer, -4), -1},
        {"record path null", Tavro_Client_RecordPath(nullptr, 0), 0},
        {"save capture info", Tavro_Client_SaveCaptureInfo(1), -25},
        {"query capture info", Tavro_Client_QueryCaptureInfo(1, 2, 3, 4, 5, 6), -25},
        {"update check null", Tavro_Client_CheckAppUpdate(nullptr), -1},
        {"alarm draw", Tavro_Client_AlarmDraw(1), 0},
        {"idle window not playing", Tavro_Client_IsWindowPlaying(1), 0},
        {"unknown window not playing", Tavro_Client_IsWindowPlaying(400), 0},
        {"unknown window not sounding", Tavro_Client_isSounding(400), 0},
        {"unknown window not recording", Tavro_Client_isRecording(400), 0},
        {"capture of an idle window", Tavro_Client_CaptureByWnd(1, 0, "/tmp/never.bmp"), 0},
        {"manual record of an unknown window", Tavro_Client_StartManualRecord(400, 0, "/tmp/rec"), -1},
        {"opengl without window 0", Tavro_Client_IsSupportOpenGL(), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(dev, 0);  // copied from the idle window
    // Reading the colours of an idle window answered 0 and must leave the host's four values as
    // they were.
    EXPECT_EQ(std::vector<int32_t>(values, values + 4), (std::vector<int32_t>{9, 9, 9, 9}));
}

TEST_F(HostExports, CapturePathIsAlwaysTerminated) {
    const std::string path = "/tmp/snapshots/caméra";  // a two-byte character near the end
    ASSERT_EQ(Tavro_Client_SetCapturePath(path.c_str()), 1);
    // The path has 22 bytes. Length 19 has room for 18 of them, up to the "é"; length 20 has room
    // for 19, which would split it, so 18 are expected again; 21 fits the whole character, and 23
    // is the first that holds the full path with its terminator.
    for (int32_t length : {1, 2, 5, 19, 20, 21, 22, 23, 64}) {
        // Four bytes more than the export is told about, filled with a marker that shows a write
        // past `length`.
        std::vector<char> buffer(static_cast<size_t>(length) + 4, '#');
        ASSERT_EQ(Tavro_Client_GetCapturePath(buffer.data(), length), 1) << length;
        // Bounded by the real buffer, so a missing terminator gives a length that fails the next
        // check instead of a read past the end.
        const size_t len = strnlen(buffer.data(), buffer.size());
        EXPECT_LT(len, static_cast<size_t>(length)) << length;
        EXPECT_EQ(std::string(buffer.data(), len), path.substr(0, len)) << length;
        // Never half a character: "é" is the two bytes at 18 and 19.
        EXPECT_NE(len, 19u) << length;
        EXPECT_EQ(buffer[static_cast<size_t>(length)], '#') << length;
    }
}

TEST_F(HostExports, RecordPathSetAndGet) {
    char empty[4] = "";
    EXPECT_EQ(Tavro_Client_RecordPath(empty, 1), 0);
    // With its terminator this is one byte more than the limit, while `longest` below fills the
    // limit exactly: TAVRO_RECORD_PATH_SIZE - 1 characters and the terminator.
    std::string tooLong(TAVRO_RECORD_PATH_SIZE, 'r');
    // Both long paths start with a slash, so they differ only in length and that alone decides
    // between 0 and 1.
    tooLong[0] = '/';
    EXPECT_EQ(Tavro_Client_RecordPath(&tooLong[0], 1), 0);
    std::string longest = "/" + std::string(TAVRO_RECORD_PATH_SIZE - 2, 'r');
    EXPECT_EQ(Tavro_Client_RecordPath(&longest[0], 1), 1);
    // Filled with a marker and no zero byte, so the comparison below depends on the export writing
    // the terminator itself.
    std::vector<char> out(TAVRO_RECORD_PATH_SIZE, '#');
    EXPECT_EQ(Tavro_Client_RecordPath(out.data(), 0), 1);
    EXPECT_EQ(std::string(out.data()), longest);
}

TEST_F(HostExports, CreatePlayWindowAcceptsItsRangesOnly) {
    const struct {
        int32_t window, type;
        bool liveExists;
    } cases[] = {
        {330, 0, true},  {447, 0, true},  {448, 0, false}, {490, 0, false}, {256, 0, false},
        {300, 1, false}, {320, 1, false}, {460, 2, false}, {-1, 0, false},
    };
    int32_t dev = 0, ch = 0;
    for (const auto &c : cases) {
        // The answer is 0 for refused windows too, so it tells nothing about the outcome; the
        // channel query after it does, with 0 for a live window that exists and -37 for one that
        // does not.
        EXPECT_EQ(Tavro_Client_CreatePlayWindow(c.window, 0x42, c.type), 0);
        EXPECT_EQ(Tavro_Client_GetWndChannelInfo(c.window, &dev, &ch), c.liveExists ? 0 : -37)
            << c.window << " type " << c.type;
    }
}

TEST_F(HostExports, ExportsWithoutOutcomeAnswerOne) {
    // Without a window that shows video there is nothing to do, and the answer is still 1.
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(3), 1);
    // No device has been added at this point, so id 99 is unknown.
    EXPECT_EQ(Tavro_Client_StopPreview(99, 0), 1);
    EXPECT_EQ(Tavro_Client_SetPlayRenderStatus(3, 1, 5), 1);
    EXPECT_EQ(Tavro_Client_SetFluencylevel(0), 1);
    EXPECT_EQ(Tavro_Client_SendPTZCommand(3, 40, 0, 0), 1);
    EXPECT_EQ(Tavro_Client_OpenSound(-1), 1);
    EXPECT_EQ(Tavro_Client_CloseSound(-1), 1);
    EXPECT_EQ(Tavro_Client_StopManualRecord(-1), 1);
    EXPECT_EQ(Tavro_Client_StopAllRecord(), 1);
    LocalLogInfo info;
    std::memset(&info, 0, sizeof info);
    // The struct crosses the library's boundary by value, so its size is pinned: a changed field
    // would break hosts built with the former layout.
    EXPECT_EQ(sizeof info, 376u);
    EXPECT_EQ(Tavro_Client_WriteLocalLogInfo(info), 0);

    // With live video in window 3, each does its work.
    LogIn();
    // A failed ASSERT inside a helper only leaves that helper; without this check the test would
    // go on without a login.
    ASSERT_FALSE(HasFatalFailure());
    const int32_t recorder = AddLoggedIn(tavro_host_test::kRecorder);
    ASSERT_GT(recorder, 0);
    tavro_host_test::HostWindow window;
    // Locals are destroyed in reverse order, so `window` and `draws` must be declared before
    // `stop` to outlive the running library.
    DrawCounts draws;
    // The library draws into the window and counts into `draws` until it stops.
    tavro_test::StopLibraryOnExit stop;
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&DrawCounts::Callback), &draws), 1);
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(3, window.Handle(), 0), 0);
    auto showLive = [&] {
        // Taken before the call, so that the event of an earlier showing is not mistaken for this
        // one. On the second use one such event is already recorded, and only a later one counts.
        const size_t mark = Mark(EVENT_WINDOW, EVT_WND_LIVE_SHOWN);
        ASSERT_EQ(Tavro_Client_StartPreview(recorder, 3, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(NextEvent(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, mark, [](const HostEvent &e) { return e.v3 == 3; }));
        ASSERT_EQ(Tavro_Client_IsWindowPlaying(3), 1);
    };
    showLive();
    ASSERT_FALSE(HasFatalFailure());
    // The handle is 0 without an X display; the checks that need no drawing still run then.
    const bool drawn = window.Handle() != 0;
    auto drawsGoOn = [&] {
        // Counted from the moment of the call: with 40 pictures drawn so far, it succeeds at 45.
        const int64_t before = draws.port[3].load();
        return WaitUntil([&] { return draws.port[3].load() >= before + 5; }, tavro_host_test::kOutcomeWait);
    };
    // Pictures stop being drawn for as long as the window's own drawing is off.
    auto drawsStopped = [&] {
        // Pictures already under way may still arrive after the switch, so a single unchanged
        // count proves nothing. Each new draw restarts a one-second quiet period: if the last one
        // comes after 0.3 seconds, the wait succeeds at about 1.3.
        int64_t last = draws.port[3].load();
        auto since = std::chrono::steady_clock::now();
        return WaitUntil(
            [&] {
                const int64_t now = draws.port[3].load();
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= std::chrono::seconds(1);
            },
            tavro_host_test::kOutcomeWait);
    };
    if (drawn) {
        // Drawing is proved first; otherwise the check for stopped drawing would also pass on a
        // window that never drew.
        EXPECT_TRUE(drawsGoOn());
        EXPECT_EQ(Tavro_Client_SetPlayRenderStatus(3, -1, 0), 1);
        EXPECT_TRUE(drawsStopped()) << "window 3 is still drawn";
        EXPECT_EQ(Tavro_Client_SetPlayRenderStatus(3, -1, 1), 1);
        EXPECT_TRUE(drawsGoOn()) << "window 3 is not drawn again";
        // Any level is taken (brought into 1 to 7) and the video goes on.
        EXPECT_EQ(Tavro_Client_SetFluencylevel(0), 1);
        EXPECT_TRUE(drawsGoOn());
    } else {
        // Reported as a failure rather than a skip, yet not a fatal one, so the remaining exports
        // are still checked.
        ADD_FAILURE() << "no X display: the drawing exports went unchecked";
    }

    size_t mark = Mark(EVENT_WINDOW, EVT_WND_PTZ_RESULT);
    EXPECT_EQ(Tavro_Client_SendPTZCommand(3, PtzCommand_Up, 4, 0), 1);
    // The call answers 1 before its outcome is known; the event carries that. The command named
    // only window 3, so the device in v1 shows that the library found what the window is showing.
    auto ptz = NextEvent(EVENT_WINDOW, EVT_WND_PTZ_RESULT, mark);
    ASSERT_TRUE(ptz.has_value());
    EXPECT_EQ(ptz->v1, recorder);
    EXPECT_EQ(ptz->v2, 0);
    EXPECT_EQ(ptz->v3, PtzCommand_Up);

    // Opening comes first, so that the close has a sounding window to act on. Neither call names
    // window 3, yet its state must follow.
    for (const bool on : {true, false}) {
        mark = Mark(EVENT_WINDOW, EVT_WND_SOUND_RESULT);
        EXPECT_EQ(on ? Tavro_Client_OpenSound(-1) : Tavro_Client_CloseSound(-1), 1);
        auto sound = NextEvent(EVENT_WINDOW, EVT_WND_SOUND_RESULT, mark);
        ASSERT_TRUE(sound.has_value()) << on;
        EXPECT_EQ(sound->v1, recorder);
        EXPECT_EQ(sound->v3, on ? 1 : 0);
        EXPECT_EQ(Tavro_Client_isSounding(3), on ? 1 : 0);
    }

    // A manual recording is closed into a file of the recording index by either stop.
    auto indexed = [&](std::vector<LocalRecordFile> *rows) {
        // Refilled on every call because the lambda is polled. `count` goes in as the room for
        // rows and comes back as the number filled.
        rows->assign(64, LocalRecordFile{});
        int32_t count = static_cast<int32_t>(rows->size());
        const int32_t found =
            Tavro_Client_QureyLocalRecordByChannel(recorder, 0, 0, INT64_C(4102444800), 0, rows->data(), &count);
        // When nothing is found, `count` may still hold the capacity of 64, so it is used only
        // after a positive answer.
        rows->resize(found > 0 ? static_cast<size_t>(count) : 0);
        return rows->size();
    };
    {
        const std::string folder = home.Path() + "/manual";
        std::vector<LocalRecordFile> rows;
        const size_t before = indexed(&rows);
        ASSERT_EQ(Tavro_Client_StartManualRecord(3, 0, folder.c_str()), 1);
        // The recording must have written something before the stop, or there might be no file to
        // index.
        ASSERT_TRUE(WaitUntil([&] { return LargestFileBelow(folder) > 0; }, tavro_host_test::kOutcomeWait));
        EXPECT_EQ(Tavro_Client_StopManualRecord(-1), 1);
        // Polled, because the stop can answer before the closed file appears in the index. The
        // last successful poll leaves its rows in `rows` for the search below.
        ASSERT_TRUE(WaitUntil([&] { return indexed(&rows) == before + 1; }, tavro_host_test::kOutcomeWait));
        // The path must begin with the folder and a slash, so a sibling such as "manual2" would
        // not match.
        bool listed = false;
        for (const LocalRecordFile &row : rows)
            listed = listed || (row.Type == 4 && std::string(row.FilePath).rfind(folder + "/", 0) == 0);
        EXPECT_TRUE(listed) << "no manual recording of " << folder << " in the index";
        EXPECT_GT(LargestFileBelow(folder), 2048);
    }

    // The stop of all recording ends the window's plan recording (which its plan then starts again).
    RecordSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.LeaveSpace = 1;
    settings.PackageTime = 30;
    settings.DiskCount = 1;
    const std::string root = home.Path() + "/disk";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // Plan recording needs a root with more than 1 GB free above the reserve; a machine short of
    // that is told apart from a plan that does not start.
    const int64_t freeMb = static_cast<int64_t>(tavro_test::FreeBytesAt(root.c_str()) / (1024 * 1024));
    // In megabytes: 1024 + 1 + 64 is 1089, so at least 1090 must be free. The 64 is a margin for
    // what else is written meanwhile.
    ASSERT_GT(freeMb, 1024 + settings.LeaveSpace + 64)
        << "the file system of " << root << " has " << freeMb << " MB free: too little to record on";
    std::snprintf(settings.Disks[0], sizeof settings.Disks[0], "%s", root.c_str());
    ASSERT_EQ(Tavro_Client_SetRecordSettings(&settings), 1);
    WndRecordPlan plan;
    std::memset(&plan, 0, sizeof plan);
    plan.Wnd = 3;
    plan.Enable = 1;
    plan.bDaysWeek = 1;
    mark = Mark(EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED);
    ASSERT_EQ(Tavro_Client_SetRecordPlan(&plan), 1);
    // Waits up to 60 seconds instead of the usual 20 for the plan to start recording in window 3.
    ASSERT_TRUE(NextEvent(
        EVENT_DEVICE, EVT_DEV_PLAN_RECORD_STARTED, mark, [](const HostEvent &e) { return e.v3 == 3; },
        std::chrono::seconds(60)));
    // The started event alone is not enough: data on the disk shows that the stop below ends a
    // real recording.
    ASSERT_TRUE(WaitUntil([&] { return LargestFileBelow(root) > 0; }, tavro_host_test::kOutcomeWait));
    // Marked right before the stop, so that the end of the manual recording above cannot stand in
    // for this one.
    mark = Mark(EVENT_WINDOW, EVT_WND_RECORD_STOPPED);
    EXPECT_EQ(Tavro_Client_StopAllRecord(), 1);
    auto stopped = NextEvent(EVENT_WINDOW, EVT_WND_RECORD_STOPPED, mark);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->v1, recorder);
    EXPECT_EQ(stopped->v3, 3);

    // Both stops of live video close the window.
    mark = Mark(EVENT_VIDEO, EVT_VIDEO_CLOSED);
    // This stop names the device and channel rather than the window; the event must still report
    // window 3.
    EXPECT_EQ(Tavro_Client_StopPreview(recorder, 0), 1);
    auto closed = NextEvent(EVENT_VIDEO, EVT_VIDEO_CLOSED, mark, [](const HostEvent &e) { return e.v3 == 3; });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->v1, recorder);
    EXPECT_EQ(closed->v2, 0);
    // Polled, as the window may still count as playing for a moment after the event.
    EXPECT_TRUE(WaitUntil([] { return Tavro_Client_IsWindowPlaying(3) == 0; }));

    // The first stop closed the window's video, so the second needs it live again.
    showLive();
    ASSERT_FALSE(HasFatalFailure());
    mark = Mark(EVENT_VIDEO, EVT_VIDEO_CLOSED);
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(3), 1);
    // Checked at once and without polling: after a stop by window, the window must no longer be
    // playing when the call returns, even before the closed event is seen.
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(3), 0);
    closed = NextEvent(EVENT_VIDEO, EVT_VIDEO_CLOSED, mark, [](const HostEvent &e) { return e.v3 == 3; });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->v1, recorder);
}

}  // namespace
