// Device recordings as a host sees them through the exports, against the simulated world: the
// record search of a day with its single end where one is due, a playback of three files in window
// 256 file by file with pictures, progress and one end, the play controls and what reaches the
// device and the player, starts that fail and leave the window free, a second window on the same
// channel that never reaches the first one's playback, an end still on its way that leaves the
// window's next playback alone, callbacks that wait for a host thread which calls the exports; and,
// for each vendor that plays back, two quick starts in one window, and a logout or a lost link that
// ends the playbacks and downloads of the login and leaves neither a transfer nor a thread behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "client/app_thread.h"
#include "client/logic_mdl.h"
#include "client/playback_handle.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "device/dh_connect.h"
#include "device/zarn_connect.h"
#include "e2e/playback_host.h"
#include "media/playback_mdl.h"
#include "media/playback_store.h"
#include "sdk/format_text.h"
#include "support/sim_calls.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::HostEvent;
using tavro_test::PlaybackHost;
using tavro_test::ProgressLog;
using tavro_test::WaitUntil;

tavro_sim::World &world() { return tavro_sim::World::Instance(); }

// The playback control calls the device saw ("action=.. value=.."), in order.
std::vector<std::string> PlayControls(const std::string &device) {
    std::vector<std::string> out;
    for (const tavro_sim::CallRecord &r : world().CallLog(device))
        if (r.call == tavro_sim::SdkCall::CorvexPlayBackControl)
            out.push_back(r.detail.substr(0, r.detail.find(" reserved")));
    return out;
}

std::vector<std::string> PlayedFiles(const std::string &device) {
    std::vector<std::string> out;
    for (const tavro_sim::CallRecord &r : world().CallLog(device))
        if (r.call == tavro_sim::SdkCall::CorvexPlayBackByName && r.error == 0) out.push_back(r.detail);
    return out;
}

class DevicePlayback : public PlaybackHost {
protected:
    void TearDown() override {
        CAppThread::SetDispatchObserverForTests(nullptr);
        events.SetHook(nullptr);
        PlaybackHost::TearDown();
    }
    // The replies that reach the host side for the window's requests, in order: their request's code
    // and words (a reply carries the request's words).
    struct Reply {
        int32_t code, p0, p6, p7;
    };
    void WatchReplies() {
        CAppThread::SetDispatchObserverForTests([this](const LogicMessage &m) {
            if (m.kind != LOT_Kind_Reply) return;
            std::lock_guard<std::mutex> lock(replyMutex);
            replies.push_back(Reply{m.code, static_cast<int32_t>(m.param[0]), static_cast<int32_t>(m.param[6]),
                                    static_cast<int32_t>(m.param[7])});
        });
    }
    // The codes of the replies to the starts (403) and stops (404) of that task.
    std::vector<int32_t> StartsAndStops(int32_t taskId) {
        std::lock_guard<std::mutex> lock(replyMutex);
        std::vector<int32_t> out;
        for (const Reply &r : replies)
            if (r.p0 == taskId && (r.code == LOT_Request_StartPlayOrDownload || r.code == LOT_Request_StopDownload))
                out.push_back(r.code);
        return out;
    }
    std::vector<Reply> RepliesOf(int32_t code) {
        std::lock_guard<std::mutex> lock(replyMutex);
        std::vector<Reply> out;
        for (const Reply &r : replies)
            if (r.code == code) out.push_back(r);
        return out;
    }
    int32_t Play(int32_t window, const std::vector<LocalRecordFile> &files, int32_t seek = 0, int32_t first = 0) {
        return Tavro_Client_PlaybackByFile(window, files.data(), static_cast<int32_t>(files.size()), seek, first,
                                           &ProgressLog::Proc, &progress);
    }
    // The archive's 20-second recording, playing in the window with pictures.
    LocalRecordFile PlayLongRecording(int32_t window) {
        const auto found = Search(archive, 1, 2, 1);
        EXPECT_EQ(found.files.size(), 1u);
        if (found.files.empty()) return LocalRecordFile{};
        EXPECT_EQ(Play(window, found.files), TAVRO_SUCCESS);
        const uint64_t before = Decoded(window);
        EXPECT_TRUE(WaitUntil([&] { return Decoded(window) >= before + 10; }));
        return found.files[0];
    }

    std::mutex replyMutex;
    std::vector<Reply> replies;
};

TEST_F(DevicePlayback, ADaysSearchArrivesAsHostEventsWithExactlyOneEnd) {
    const int32_t recorder = AddLoggedIn("127.0.0.10", "admin123", "Recorder");
    ASSERT_GT(recorder, 0);
    // A wrong password: the camera never logs in.
    const int32_t onvif = Tavro_Client_AddDeviceByIP("127.0.0.20", 80, "admin", "not-its-password", VendorType_Onvif,
                                                     "Onvif", 0, 1, 0, 1);
    ASSERT_GT(onvif, 0);
    struct Case {
        const char *name;
        int32_t device;
        int32_t channel;
        size_t files;
        size_t ends;  // every search ends with one end event, also one that cannot run
    };
    const Case cases[] = {
        {"128 recordings: two full pages, then the end", recorder, 3, 128, 1},
        {"150 recordings: the short third page ends it", recorder, 2, 150, 1},
        {"no recordings", recorder, 1, 0, 1},
        {"three short ones", archive, 0, 3, 1},
        {"a device that is not logged in", onvif, 0, 0, 1},
        {"a device that is not there", 999, 0, 0, 1},
    };
    int32_t query = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = Search(c.device, c.channel, query++, c.files);
        ASSERT_EQ(found.files.size(), c.files);
        ASSERT_EQ(found.ends.size(), c.ends);
        for (const HostEvent &end : found.ends) {
            EXPECT_EQ(end.v1, c.device);
            EXPECT_EQ(end.v2, c.channel);
            EXPECT_EQ(end.v3, -1);
        }
        for (size_t i = 0; i < found.files.size(); ++i) {
            const LocalRecordFile &f = found.files[i];
            EXPECT_EQ(f.DevID, c.device);
            EXPECT_EQ(f.Channel, c.channel);
            EXPECT_EQ(f.Source, 1);
            EXPECT_GE(f.StartTime, Yesterday());
            EXPECT_GT(f.EndTime, f.StartTime);
            EXPECT_LE(f.EndTime, Yesterday() + 86400);
            EXPECT_NE(strnlen(f.FilePath, sizeof f.FilePath), 0u);
            if (i > 0) {
                EXPECT_GT(f.StartTime, found.files[i - 1].StartTime) << "in start order";
            }
        }
    }
    // The archive's tags give the record kinds: "[R]" timed, "[M]" motion.
    const auto archiveFiles = Search(archive, 0, 99, 3).files;
    ASSERT_EQ(archiveFiles.size(), 3u);
    EXPECT_EQ(archiveFiles[0].Type, 3);
    EXPECT_EQ(archiveFiles[1].Type, 2);
    EXPECT_EQ(archiveFiles[0].StartTime, Yesterday() + 10 * 3600);
    EXPECT_EQ(archiveFiles[0].EndTime, Yesterday() + 10 * 3600 + 2);
    // The condition reaches the device as the host gave it: channel, kind and the day.
    const auto motion = Search(archive, 0, 100, 1, 2).files;
    ASSERT_EQ(motion.size(), 1u);
    EXPECT_EQ(motion[0].Type, 2);
    const auto search = tavro_test::LastCall("archive", tavro_sim::SdkCall::CorvexFindFile);
    ASSERT_TRUE(search.has_value());
    EXPECT_EQ(
        search->detail.rfind(tavro_sdk::Format("channel=0 type=2 span=%lld..%lld", static_cast<long long>(Yesterday()),
                                               static_cast<long long>(Yesterday() + 86400)),
                             0),
        0u)
        << search->detail;
}

TEST_F(DevicePlayback, ThreeFilesPlayInWindow256OneAfterTheOtherUntilTheWindowStopsOnce) {
    const auto found = Search(archive, 0, 1, 3);
    ASSERT_EQ(found.files.size(), 3u);
    WatchReplies();
    ASSERT_EQ(Play(kWindow, found.files), TAVRO_SUCCESS);
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 2)) << "playing, device playback";
    EXPECT_TRUE(WaitUntil([&] { return windows[0]->LitPixels() > 0; })) << "pictures in the window";
    ASSERT_TRUE(WaitUntil([&] { return WindowStates(kWindow).size() == 2; }, 20000ms));
    ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 1; }));

    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1})) << "(3, 15) started, then stopped once";
    const HostEvent stopped = events.Last(EVENT_WINDOW, EVT_WND_PLAYBACK_STATE);
    EXPECT_EQ(stopped.v1, archive) << "device and channel as before the window was reset";
    EXPECT_EQ(stopped.v2, 0);
    EXPECT_EQ(stopped.v6, 1) << "a device playback";
    // The window's end is told by the front as the last file ends; that file's close is told once the
    // logic thread has stopped its device playback, which may come after.
    EXPECT_TRUE(WaitUntil([&] { return events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED).size() >= 3; }));
    for (int32_t code : {EVT_WND_PLAYBACK_OPENED, EVT_WND_PLAYBACK_CLOSED}) {
        const auto per = events.EventsOf(EVENT_WINDOW, code);
        ASSERT_EQ(per.size(), 3u) << "one per file: " << code;
        for (const HostEvent &e : per) EXPECT_EQ(e.v3, kWindow);
    }
    // Each file: its start answered, then its stop; a reset after the last (whose answer may come
    // after the window's end was told).
    EXPECT_TRUE(WaitUntil([&] { return StartsAndStops(kWindow).size() >= 6; }));
    EXPECT_EQ(StartsAndStops(kWindow), (std::vector<int32_t>{403, 404, 403, 404, 403, 404}));
    const std::vector<std::string> played = PlayedFiles("archive");
    ASSERT_EQ(played.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string span = tavro_sdk::Format("span=%lld..%lld", static_cast<long long>(found.files[i].StartTime),
                                                   static_cast<long long>(found.files[i].EndTime));
        EXPECT_NE(played[i].find(span), std::string::npos) << played[i];
    }
    EXPECT_EQ(world().OpenTransfers("archive"), 0);
    EXPECT_EQ(Status(kWindow), std::make_pair(0, 0)) << "the window is free";

    // Progress on the front's progress thread, within 0..1000, the time of the file that plays, one
    // end.
    const auto calls = progress.Calls();
    ASSERT_FALSE(calls.empty());
    for (const auto &c : calls) {
        EXPECT_EQ(c.window, kWindow);
        EXPECT_EQ(c.thread, calls.front().thread);
        EXPECT_NE(c.thread, std::this_thread::get_id());
        EXPECT_TRUE(c.value == -1 || (c.value >= 0 && c.value <= 1000)) << c.value;
        if (c.value < 0 || c.played == 0) continue;
        // The per mille of the file that plays now (0 while the next file's span is shown before its
        // first picture).
        const auto file = std::find_if(found.files.begin(), found.files.end(), [&](const LocalRecordFile &f) {
            return c.played >= f.StartTime && c.played <= f.EndTime;
        });
        ASSERT_NE(file, found.files.end()) << c.played;
        const int32_t inFile =
            static_cast<int32_t>((c.played - file->StartTime) * 1000 / (file->EndTime - file->StartTime));
        EXPECT_TRUE(c.value == inFile || c.value == 0) << c.value << " at " << c.played;
    }
    EXPECT_EQ(calls.back().value, -1);
    // Nothing more once ended: the entry is gone.
    EXPECT_FALSE(CPlaybackHandle::Instance()->HasProgressEntry(kWindow));
    const size_t count = progress.Calls().size();
    const uint64_t passes = CPlaybackHandle::Instance()->ProgressPasses();
    ASSERT_TRUE(WaitUntil([&] { return CPlaybackHandle::Instance()->ProgressPasses() >= passes + 2; }));
    EXPECT_EQ(progress.Calls().size(), count);
}

// A seek into the last fifth of a recording: progress of the file that plays rises from there to
// the end, which stops the window. The seek is made while the playback is paused and the progress
// loop waits at a pinned tick, so that the first value after it can only come from where the seek
// took the pictures.
TEST_F(DevicePlayback, AfterASeekProgressRisesToTheEndAndTheWindowStops) {
    PlayLongRecording(kWindow);
    CPlaybackHandle *front = CPlaybackHandle::Instance();
    auto &engine = tavro_player::CPlayerEngine::Instance();
    const int64_t pinned = tavro::Clock::TickMs();
    tavro::Clock::PinTickForTests(pinned);
    ASSERT_TRUE(WaitUntil([&] { return front->LastPassTickMs() <= pinned; }));
    const auto reached = [&](const std::string &control) {
        return WaitUntil([&] {
                   const auto controls = PlayControls("archive");
                   return std::find(controls.begin(), controls.end(), control) != controls.end();
               }) &&
               Settled();
    };
    ASSERT_EQ(Tavro_Client_PasuePlayback(kWindow), 1);
    ASSERT_TRUE(reached("action=0 value=0")) << "paused";
    const uint32_t pausedAt = engine.GetCurrentFrameTime(kWindow);
    ASSERT_EQ(Tavro_Client_SeekPlayback(kWindow, 800), 1);
    ASSERT_TRUE(reached("action=2 value=16")) << "16 s into the 20 s";
    ASSERT_EQ(Tavro_Client_PasuePlayback(kWindow), 1);
    ASSERT_TRUE(reached("action=1 value=0")) << "resumed";
    ASSERT_TRUE(WaitUntil([&] { return engine.GetCurrentFrameTime(kWindow) != pausedAt; })) << "pictures again";
    const size_t seekedAt = progress.Values(kWindow).size();
    tavro::Clock::StepTickForTests(CPlaybackHandle::kProgressPassMs);
    ASSERT_TRUE(WaitUntil([&] { return progress.Values(kWindow).size() > seekedAt; }));
    const int32_t first = progress.Values(kWindow)[seekedAt];
    EXPECT_GE(first, 750) << "the first value after the seek: from 15 s on (the key frame before 16 s)";
    EXPECT_LT(first, 1000);
    tavro::Clock::UnpinTickForTests();

    ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 1; }, 20000ms));
    const std::vector<int32_t> values = progress.Values(kWindow);
    const std::vector<int32_t> after(values.begin() + static_cast<long>(seekedAt), values.end());
    ASSERT_GE(after.size(), 3u);
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end() - 1)) << "rising";
    EXPECT_GE(after[after.size() - 2], 900) << "close to the end";
    EXPECT_EQ(after.back(), -1);
    ASSERT_TRUE(WaitUntil([&] { return WindowStates(kWindow).size() == 2; }));
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Status(kWindow), std::make_pair(0, 0));
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
}

// The controls of a device playback: each row is one export on the window, what it answers, the
// window's state afterwards, the speed event it raised (0: none) and what reached the device.
TEST_F(DevicePlayback, ControlsOfADevicePlaybackReachTheDeviceAsTheTableSays) {
    const LocalRecordFile file = PlayLongRecording(kWindow);
    WatchReplies();
    struct Row {
        const char *name;
        std::function<int32_t()> call;
        int32_t result;
        int32_t state;
        int32_t speedEvent;
        std::vector<std::string> device;                    // the playback controls it sent
        std::pair<int32_t, int32_t> pauseWords = {-1, -1};  // words 6 and 7 of a 406 it sent
    };
    const auto fast = [] { return Tavro_Client_FastPlayback(kWindow); };
    const auto slow = [] { return Tavro_Client_SlowPlayback(kWindow); };
    const auto pause = [] { return Tavro_Client_PasuePlayback(kWindow); };
    const Row rows[] = {
        {"faster", fast, 1, 1, 2048, {"action=3 value=1"}},
        {"faster again", fast, 1, 1, 4096, {"action=3 value=2"}},
        {"slower: one step back", slow, 1, 1, 2048, {"action=3 value=1"}},
        {"pause", pause, 1, 2, 0, {"action=0 value=0"}, {1, 0}},
        {"no faster while paused", fast, 0, 2, 0, {}},
        {"resume", pause, 1, 1, 0, {"action=1 value=0"}, {0, 0}},
        {"seek to the middle of the file that plays",
         [] { return Tavro_Client_SeekPlayback(kWindow, 500); },
         1,
         1,
         0,
         {"action=2 value=10"}},
        {"a frame step", [] { return Tavro_Client_PlaybackNextFrame(kWindow); }, 1, 4, 0, {}},
        {"pause while stepping plays on", pause, 1, 1, 0, {"action=1 value=0"}, {0, 1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = PlayControls("archive").size();
        const size_t speeds = events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_SPEED).size();
        const size_t pauses = RepliesOf(LOT_Request_PausePlayback).size();
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(Status(kWindow), std::make_pair(row.state, 2));
        ASSERT_TRUE(WaitUntil([&] { return PlayControls("archive").size() >= before + row.device.size(); }));
        ASSERT_TRUE(Settled());
        const auto controls = PlayControls("archive");
        EXPECT_EQ(std::vector<std::string>(controls.begin() + static_cast<long>(before), controls.end()), row.device);
        const auto speed = events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_SPEED);
        ASSERT_EQ(speed.size(), speeds + (row.speedEvent != 0 ? 1 : 0));
        if (row.speedEvent != 0) {
            EXPECT_EQ(speed.back().v3, row.speedEvent);
            EXPECT_EQ(speed.back().v6, 1) << "a device playback";
        }
        const auto paused = RepliesOf(LOT_Request_PausePlayback);
        ASSERT_EQ(paused.size(), pauses + (row.pauseWords.first >= 0 ? 1 : 0));
        if (row.pauseWords.first >= 0) {
            EXPECT_EQ(std::make_pair(paused.back().p6, paused.back().p7), row.pauseWords) << "406 by play state";
        }
    }
    const auto steps = tavro_player::CPlayerEngine::Instance().GetCallLog(kWindow);
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const auto &r) { return r.text == "NextFrame()"; }));
    // The seek went into this file: pictures of its second half.
    EXPECT_TRUE(WaitUntil([&] {
        return tavro_player::CPlayerEngine::Instance().GetCurrentFrameTime(kWindow) >=
               static_cast<uint32_t>(file.StartTime + 10);
    }));
    EXPECT_EQ(Tavro_Client_GetPlaySpeed(kWindow), TAVRO_WINDOW_NOT_PLAYING) << "only local files have a speed";
    EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1}));
}

// A frame step holds the player while the device goes on sending: once the window's buffer is full
// the device's data callback waits in it, and a stop must still come through.
TEST_F(DevicePlayback, AStopWhileFrameSteppingWithAFullBufferComesThrough) {
    const char *json = R"({"id": "large", "vendor": 0, "address": "127.0.0.62", "port": 34567,
            "user": "admin", "password": "lrg12345", "name": "Large", "channels": 1,
            "video": {"codec": "h264", "width": 1280, "height": 720, "fps": 25},
            "recordings": [{"channel": 0, "count": 1, "first": "12:00:00", "seconds": 600}]})";
    ASSERT_TRUE(AddToWorld(json));
    const int32_t large = AddLoggedIn("127.0.0.62", "lrg12345", "Large");
    ASSERT_GT(large, 0);
    const auto found = Search(large, 0, 3, 1);
    ASSERT_EQ(found.files.size(), 1u);
    ASSERT_EQ(Play(kWindow, found.files), 1);
    ASSERT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= 5; }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Tavro_Client_FastPlayback(kWindow), 1) << "the device sends faster";
    ASSERT_EQ(Tavro_Client_PlaybackNextFrame(kWindow), 1);
    // The player's stream buffer (2 MB) fills and stays full.
    auto &engine = tavro_player::CPlayerEngine::Instance();
    uint64_t taken = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const uint64_t before = engine.GetCounters(kWindow).inputBytes;
            std::this_thread::sleep_for(300ms);
            taken = engine.GetCounters(kWindow).inputBytes;
            return taken >= 1000000 && taken == before;
        },
        30000ms));
    ASSERT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("large") == 0; }));
    EXPECT_TRUE(Settled());
    EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0);
}

// Starts that fail: each is answered 1 (the outcome comes later), then the window is reset with one
// (3, 15) stopped, its progress procedure gets -1 once, and nothing stays open.
TEST_F(DevicePlayback, StartsThatFailFreeTheWindowWithOneStoppedEvent) {
    const auto found = Search(archive, 0, 1, 3);
    ASSERT_EQ(found.files.size(), 3u);
    // A wrong password: the camera never logs in.
    const int32_t onvif = Tavro_Client_AddDeviceByIP("127.0.0.20", 80, "admin", "not-its-password", VendorType_Onvif,
                                                     "Onvif", 0, 1, 0, 1);
    const int32_t hikvision =
        Tavro_Client_AddDeviceByIP("127.0.0.30", 8000, "admin", "hik12345", VendorType_Hikvision, "Hik", 0, 0, 0, 1);
    // A maker's device whose address nobody answers: stored, never logged in.
    const int32_t offline =
        Tavro_Client_AddDeviceByIP("127.0.0.99", 34567, "admin", "x", VendorType_Maker, "Gone", 0, 0, 0, 1);
    ASSERT_GT(onvif, 0);
    ASSERT_GT(hikvision, 0);
    ASSERT_GT(offline, 0);
    struct Case {
        const char *name;
        int32_t device;
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"an ONVIF device", onvif, nullptr},
        {"a Hikvision device", hikvision, nullptr},
        {"an offline device", offline, nullptr},
        {"refused by the device", archive,
         [] { world().FailNext(tavro_sim::SdkCall::CorvexPlayBackByName, -100, "archive"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        progress.Clear();
        if (c.arm) c.arm();
        LocalRecordFile file = found.files[0];
        file.DevID = c.device;
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &file, 1, 0, 0, &ProgressLog::Proc, &progress), 1);
        ASSERT_TRUE(WaitUntil([&] { return WindowStates(kWindow).size() == 2; }));
        EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(Status(kWindow), std::make_pair(0, 0));
        ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 1; }));
        EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED).empty());
        EXPECT_EQ(world().OpenTransfers("archive"), 0);
        EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0) << "the window's player port is idle";
        EXPECT_FALSE(CPlaybackHandle::Instance()->HasProgressEntry(kWindow));
    }
    EXPECT_EQ(progress.Ends(kWindow), 1u) << "no -1 repeats";
}

TEST_F(DevicePlayback, ImmediateRefusalsAnswerAtOnceAndChangeNothing) {
    const auto found = Search(archive, 0, 1, 3);
    ASSERT_EQ(found.files.size(), 3u);
    struct Case {
        const char *name;
        int32_t window;
        const LocalRecordFile *files;
        int32_t count;
        int32_t first;
        int32_t result;
    };
    const Case cases[] = {
        {"a null array", kWindow, nullptr, 3, 0, TAVRO_FAILED},
        {"no files", kWindow, found.files.data(), 0, 0, TAVRO_FAILED},
        {"a first index outside the list", kWindow, found.files.data(), 3, 3, TAVRO_FAILED},
        {"a negative first index", kWindow, found.files.data(), 3, -1, TAVRO_FAILED},
        {"a playback window the host did not create", 300, found.files.data(), 3, 0, TAVRO_NO_SUCH_WINDOW},
        {"a live window", 5, found.files.data(), 3, 0, TAVRO_NO_SUCH_WINDOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tavro_Client_PlaybackByFile(c.window, c.files, c.count, 0, c.first, nullptr, nullptr), c.result);
    }
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_STATE).empty());
    EXPECT_EQ(world().CallCount("archive", tavro_sim::SdkCall::CorvexPlayBackByName), 0);
    int32_t type = 0;
    EXPECT_EQ(Tavro_Client_GetPlayStatus(kWindow, &type), TAVRO_WINDOW_NOT_PLAYING) << "no live record 256";
    EXPECT_EQ(Tavro_Client_GetPlayStatus(kWindow, nullptr), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_GetPlaybackStatus(kWindow, nullptr), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_PasuePlayback(kWindow), 0) << "nothing plays there";
}

TEST_F(DevicePlayback, ASecondWindowOnTheChannelIsRefusedAndClosingItLeavesTheFirstPlaying) {
    const LocalRecordFile file = PlayLongRecording(kWindow);
    ASSERT_EQ(Tavro_Client_PlaybackByFile(kSecondWindow, &file, 1, 0, 0, &ProgressLog::Proc, &progress), 1);
    // The channel plays already: the second window is refused and freed...
    ASSERT_TRUE(WaitUntil([&] { return WindowStates(kSecondWindow).size() == 2; }));
    EXPECT_EQ(Status(kSecondWindow), std::make_pair(0, 0));
    // ... and closing it, as a host does, stops nothing of the first.
    EXPECT_EQ(Tavro_Client_StopPlayback(kSecondWindow), 1);
    const uint64_t before = Decoded(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= before + 25; })) << "window 256 goes on";
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 2));
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED).empty());
    EXPECT_EQ(world().OpenTransfers("archive"), 1);
    EXPECT_EQ(Tavro_Client_StopAllPlayback(), 1);
    EXPECT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED));
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1}));
}

// Playback A, a 2-second recording, ends while the host is busy with the files of a search (its
// handler holds the dispatcher until the test lets it go), so A's end is still on its way when the
// host starts playback B in the same window. Both are by-file tasks of window 256: the end belongs
// to A's start and leaves B playing.
TEST_F(DevicePlayback, AnEndStillOnItsWayLeavesTheWindowsNextPlaybackPlaying) {
    const auto shortOnes = Search(archive, 0, 1, 3);
    ASSERT_EQ(shortOnes.files.size(), 3u);
    const auto longOne = Search(archive, 1, 2, 1);
    ASSERT_EQ(longOne.files.size(), 1u);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool open = false;
    };
    // Shared with the hook, which the dispatcher may still run when a failed check ends the test.
    const auto gate = std::make_shared<Gate>();
    events.SetHook([gate](const HostEvent &e) {
        if (e.category != EVENT_DEVICE || e.code != EVT_DEV_RECORD_FILE_FOUND) return;
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->held = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, 30s, [&] { return gate->open; });
    });
    const auto letGo = [gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    events.Clear();
    ASSERT_EQ(Tavro_Client_QueryDeviceRecord(archive, 0, Yesterday(), Yesterday() + 86400, 0, 3), 0);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->held; })) << "the dispatcher is with the host";
    }
    ASSERT_EQ(Play(kWindow, {shortOnes.files[0]}), 1);
    CPlayBackMdl *module = CAppCenter::Instance()->ExistingLogicMdl()->PlayBackMdl();
    ASSERT_NE(module, nullptr);
    const bool endSent =
        WaitUntil([&] { return module->ViewSession(archive, 0, PlaybackMode_PlayByFile).endSent; }, 20000ms);
    if (!endSent) letGo();
    ASSERT_TRUE(endSent) << "A's end went to the host side";
    ASSERT_EQ(Play(kWindow, longOne.files), 1);
    letGo();

    ASSERT_TRUE(WaitUntil([&] {
        const auto found = events.EventsOf(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND);
        return found.size() == 4 && found.back().v3 < 0 && Settled();
    })) << "the search's three files and its end, and every reply, reached the host side";
    const uint64_t before = Decoded(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= before + 25; })) << "B goes on";
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 2)) << "B plays";
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1, 0})) << "A started and stopped for B, B started";
    EXPECT_EQ(world().OpenTransfers("archive"), 1);
    EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
}

// The host's callbacks hand work to its main thread and wait for it, while that thread calls the
// playback exports (here the stop of the window). The library holds none of its locks while it
// calls the host, so the stop comes through, the callback gets its answer, and the window ends as
// after any other stop. A callback that does not get its answer gives up after a while, so that a
// library that holds a lock fails this test instead of hanging it.
TEST_F(DevicePlayback, ACallbackThatWaitsForTheHostsMainThreadWhileThatThreadStopsTheWindowGetsItsAnswer) {
    struct MainThread {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool waiting = false;
        bool served = false;
        bool answered = false;
        bool returned = false;

        // In a library callback: the first call after Arm hands work to the main thread and waits.
        void HandOver() {
            std::unique_lock<std::mutex> lock(mutex);
            if (!armed) return;
            armed = false;
            waiting = true;
            changed.notify_all();
            answered = changed.wait_for(lock, 10s, [this] { return served; });
            returned = true;
            changed.notify_all();
        }
        void Arm() {
            std::lock_guard<std::mutex> lock(mutex);
            armed = true;
            waiting = served = answered = returned = false;
        }
        bool AwaitWork() {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, 20s, [this] { return waiting; });
        }
        void Serve() {
            std::lock_guard<std::mutex> lock(mutex);
            served = true;
            changed.notify_all();
        }
        bool AnsweredInTime() {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 20s, [this] { return returned; });
            return answered;
        }
        static void TAVRO_CALL Progress(int32_t, int32_t value, int32_t, int32_t, void *user) {
            if (value >= 0) static_cast<MainThread *>(user)->HandOver();
        }
    };
    // For the life of the process: the tasks keep it as their user value.
    static MainThread mainThread;
    const auto shortOnes = Search(archive, 0, 1, 3);
    ASSERT_EQ(shortOnes.files.size(), 3u);
    const auto longOne = Search(archive, 1, 2, 1);
    ASSERT_EQ(longOne.files.size(), 1u);
    const int64_t start = Yesterday() + 12 * 3600;
    const QString path = home.File(QStringLiteral("local.h264"));
    ASSERT_TRUE(tavro_test::WriteRawRecording(path, 20, start));
    const LocalRecordFile local = tavro_test::LocalFile(path, start, start + 20, 3, archive);

    struct Row {
        const char *name;
        LocalRecordFile file;
        bool endEvent;  // the end event of the playback waits, else its first progress value
    };
    const Row rows[] = {
        {"a progress value of a device playback", longOne.files[0], false},
        {"a progress value of a local file", local, false},
        {"the end event of a device playback, raised on the dispatcher", shortOnes.files[0], true},
    };
    events.SetHook([](const HostEvent &e) {
        if (e.category == EVENT_WINDOW && e.code == EVT_WND_PLAYBACK_STATE && e.v3 == 1 && e.v5 == kWindow) {
            mainThread.HandOver();
        }
    });
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        events.Clear();
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &row.file, 1, 0, 0,
                                              row.endEvent ? nullptr : &MainThread::Progress, &mainThread),
                  1);
        mainThread.Arm();
        ASSERT_TRUE(mainThread.AwaitWork()) << "the callback came";
        EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
        mainThread.Serve();
        EXPECT_TRUE(mainThread.AnsweredInTime()) << "the stop came through while the callback waited";
        EXPECT_TRUE(WaitUntil([&] { return Status(kWindow) == std::make_pair(0, 0) && Settled(); }));
        EXPECT_TRUE(WaitUntil([&] {
            return WindowStates(kWindow) == std::vector<int32_t>{0, 1};
        })) << "started, then stopped once";
        EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("archive") == 0; }));
    }
}

// ---- The vendors that play back: the maker's and Dahua's recorders --------------------------------

struct Vendor {
    const char *name;
    int32_t vendor;
    const char *simId;
    const char *address;
    int32_t port;
    const char *password;
    size_t (*routes)();  // the transfers whose callbacks the library's device session keeps
};

void PrintTo(const Vendor &v, std::ostream *out) { *out << v.name; }

size_t MakerRoutes() { return CZarnConnect::Instance()->OpenTransfers(); }
size_t DahuaRoutes() { return CDHConnect::Instance()->OpenTransfers(); }

const Vendor kVendors[] = {
    {"Maker", VendorType_Maker, "maker-long", "127.0.0.66", 34567, "mklong1", &MakerRoutes},
    {"Dahua", VendorType_Dahua, "dahua-long", "127.0.0.45", 37777, "dhlong1", &DahuaRoutes},
};

// A recorder of the vendor with four channels and long recordings yesterday from 09:00: 3600 s on
// channel 1, 600 s on each other channel.
std::string LongRecorder(const Vendor &v) {
    return tavro_sdk::Format(R"({"id": "%s", "vendor": %d, "address": "%s", "port": %d, "user": "admin", )", v.simId,
                             v.vendor, v.address, v.port) +
           tavro_sdk::Format(R"("password": "%s", "name": "Long Recorder", "channels": 4, )", v.password) +
           R"("video": {"codec": "h264", "width": 176, "height": 144, "fps": 25}, "recordings": [
                {"channel": 0, "count": 1, "first": "09:00:00", "seconds": 600},
                {"channel": 1, "count": 1, "first": "09:00:00", "seconds": 3600},
                {"channel": 2, "count": 1, "first": "09:00:00", "seconds": 600},
                {"channel": 3, "count": 1, "first": "09:00:00", "seconds": 600}]})";
}

class VendorPlayback : public DevicePlayback, public ::testing::WithParamInterface<Vendor> {
protected:
    int32_t AddLongRecorder() {
        const Vendor &v = GetParam();
        if (!AddToWorld(LongRecorder(v).c_str())) return 0;
        return AddLoggedIn(v.address, v.password, "Long", v.port, v.vendor);
    }
    size_t LoginsOf(int32_t id) {
        size_t logins = 0;
        for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
            logins += e.v1 == id && e.v3 == 1;
        return logins;
    }
    // The (3, 12) events: value 3 and the path text.
    std::vector<std::pair<int32_t, std::string>> Refusals() {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED))
            out.emplace_back(e.v3, e.text4);
        return out;
    }
    static CPlayBackMdl *Module() { return CAppCenter::Instance()->ExistingLogicMdl()->PlayBackMdl(); }
};

INSTANTIATE_TEST_SUITE_P(Vendors, VendorPlayback, ::testing::ValuesIn(kVendors),
                         [](const ::testing::TestParamInfo<Vendor> &info) { return std::string(info.param.name); });

// Two starts in one window right after each other, of two channels of the recorder. Both wait
// behind a start of window 257 that its device holds, so that the module takes up the first only
// after the host has made the second. Each start plays what it was given: the first's channel is
// opened and closed again, the second's plays, and nothing of the first stays open.
TEST_P(VendorPlayback, TwoQuickStartsInOneWindowPlayTheSecondAndLeaveNothingOfTheFirstOpen) {
    const Vendor &v = GetParam();
    const int32_t id = AddLongRecorder();
    ASSERT_GT(id, 0);
    const auto first = Search(id, 0, 1, 1).files;
    const auto second = Search(id, 1, 2, 1).files;
    const auto held = Search(archive, 1, 3, 1).files;
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(held.size(), 1u);
    world().DelayNext("archive", 1500);
    ASSERT_EQ(Play(kSecondWindow, held), 1);
    ASSERT_EQ(Play(kWindow, first), 1);
    ASSERT_EQ(Play(kWindow, second), 1);
    ASSERT_TRUE(Settled());

    const uint64_t before = Decoded(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= before + 10; })) << "pictures in the window";
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 2)) << "the second start plays";
    EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1, 0}))
        << "the first started and stopped, the second started";
    EXPECT_EQ(Module()->ViewSession(id, 0, PlaybackMode_PlayByFile).handle, 0) << "nothing of the first is open";
    const CPlayBackMdl::SessionView playing = Module()->ViewSession(id, 1, PlaybackMode_PlayByFile);
    EXPECT_NE(playing.handle, 0) << "the second's channel plays";
    EXPECT_EQ(playing.taskId, kWindow);
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers(v.simId) == 1; }));

    // The first one's channel is free: it plays in the window now.
    ASSERT_EQ(Play(kWindow, first), 1);
    ASSERT_TRUE(Settled());
    const uint64_t again = Decoded(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= again + 10; }));
    EXPECT_EQ(Status(kWindow), std::make_pair(1, 2));
    EXPECT_NE(Module()->ViewSession(id, 0, PlaybackMode_PlayByFile).handle, 0);
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers(v.simId) == 1; }));
    EXPECT_EQ(Tavro_Client_StopAllPlayback(), 1);
    EXPECT_TRUE(
        WaitUntil([&] { return world().OpenTransfers(v.simId) == 0 && world().OpenTransfers("archive") == 0; }));
}

// A logout, and a link that drops, each end the login's playback and download: the window stops and
// says so once (its progress procedure gets -1 once), the download ends with (3, 12) -1 and its
// partial file goes, and nothing keeps their channels: the host's stops afterwards change nothing,
// and after the next login the same playback and download run again.
TEST_P(VendorPlayback, ALogoutOrALostLinkEndsItsPlaybackAndDownloadAndFreesTheirChannels) {
    const Vendor &v = GetParam();
    // Logins while the link is down fail after milliseconds.
    world().SetWaitScale(50);
    const int32_t id = AddLongRecorder();
    ASSERT_GT(id, 0);
    const auto played = Search(id, 0, 1, 1).files;
    const auto fetched = Search(id, 1, 2, 1).files;
    ASSERT_EQ(played.size(), 1u);
    ASSERT_EQ(fetched.size(), 1u);
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(Tavro_Client_SetDownloadPath(folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    const auto downloaded = [&] { return QDir(folder).entryList(QDir::Files | QDir::Hidden); };
    const size_t routes = v.routes();
    const int32_t list[] = {id, 0};
    struct Case {
        const char *name;
        std::function<void()> cut;
        std::function<void()> back;
    };
    const Case cases[] = {
        {"a logout", [&] { EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1); },
         [&] { EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 1), 1); }},
        {"a lost link", [&] { world().DropLink(v.simId); }, [&] { world().RestoreLink(v.simId); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events.Clear();
        progress.Clear();
        const uint64_t before = Decoded(kWindow);
        ASSERT_EQ(Play(kWindow, played), 1);
        ASSERT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= before + 5; })) << "the playback runs";
        ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&fetched[0], nullptr, nullptr), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_PROGRESS, 1, 10000ms)) << "the download runs";
        const int32_t task = events.Nth(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_PROGRESS, 0).v3;
        ASSERT_EQ(world().OpenTransfers(v.simId), 2);
        ASSERT_EQ(downloaded().size(), 1);

        c.cut();
        ASSERT_TRUE(WaitUntil([&] { return WindowStates(kWindow).size() == 2 && !Refusals().empty(); }, 20000ms))
            << "both ended";
        ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == 1 && Settled(); }));
        EXPECT_EQ(WindowStates(kWindow), (std::vector<int32_t>{0, 1})) << "(3, 15) started, then stopped once";
        EXPECT_EQ(Status(kWindow), std::make_pair(0, 0)) << "the window is free";
        EXPECT_EQ(Refusals(), (std::vector<std::pair<int32_t, std::string>>{{-1, fetched[0].FilePath}}))
            << "the download failed, once";
        EXPECT_EQ(CPlaybackStore::Instance()->GetFileTask(task), nullptr) << "its task went";
        EXPECT_TRUE(downloaded().isEmpty()) << "and its partial file";
        EXPECT_EQ(Module()->ViewSession(id, 0, PlaybackMode_PlayByFile).handle, 0);
        EXPECT_EQ(Module()->ViewSession(id, 1, PlaybackMode_DownloadByFile).handle, 0);
        EXPECT_EQ(world().OpenTransfers(v.simId), 0);
        EXPECT_EQ(v.routes(), routes) << "no callback route is left";
        EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0) << "the window's player port is idle";

        // The host stops what it had, as after any logout: nothing more happens.
        EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
        EXPECT_EQ(Tavro_Client_StopDownloadRecordFile(task), 1);
        ASSERT_TRUE(Settled());
        EXPECT_EQ(WindowStates(kWindow).size(), 2u);
        EXPECT_EQ(Refusals().size(), 1u);
        EXPECT_EQ(v.routes(), routes);

        const size_t logins = LoginsOf(id);
        c.back();
        ASSERT_TRUE(WaitUntil([&] { return LoginsOf(id) > logins; }, 30000ms)) << "logged in again";
        events.Clear();
        const uint64_t resumed = Decoded(kWindow);
        ASSERT_EQ(Play(kWindow, played), 1);
        EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= resumed + 10; })) << "the channel plays again";
        EXPECT_EQ(Status(kWindow), std::make_pair(1, 2));
        ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&fetched[0], nullptr, nullptr), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_PROGRESS, 1, 10000ms))
            << "the channel downloads again";
        EXPECT_TRUE(Refusals().empty());
        EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
        EXPECT_EQ(Tavro_Client_StopDownloadRecordFile(events.Nth(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_PROGRESS, 0).v3),
                  1);
        EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers(v.simId) == 0 && Settled(); }));
        // A download stopped on request keeps its file; the next case starts without it.
        for (const QString &name : downloaded()) QFile::remove(folder + QLatin1Char('/') + name);
    }
}

// The names of the process's threads, as /proc shows them.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (comm.open(QIODevice::ReadOnly)) names.push_back(comm.readAll().trimmed().toStdString());
    }
    return names;
}

size_t OpenDescriptors() {
    return static_cast<size_t>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Threads of device playbacks: the sessions' progress threads and the playback windows' players.
// The player threads of the playback windows (the playback module's one progress thread stands
// from the first playback to UnInit and is not counted).
size_t PlaybackThreads() {
    size_t count = 0;
    for (const std::string &name : ThreadNames()) {
        count += name.rfind("player-2", 0) == 0 || name.rfind("player-3", 0) == 0;
    }
    return count;
}

// Every device logged out while eight playbacks of two vendors run: every window stops and says so,
// and the playbacks' threads end with them. The process's threads and descriptors are printed before
// the playbacks, while they run and after the logout.
TEST_F(DevicePlayback, LoggingEveryDeviceOutWhilePlaybacksRunEndsThemAndTheirThreads) {
    std::vector<std::unique_ptr<tavro_test::X11TestWindow>> more;
    for (int i = 0; i < 6; ++i) {
        more.push_back(tavro_test::X11TestWindow::CreateUnmapped(i * 40, 200, 32, 32));
        ASSERT_TRUE(more.back() != nullptr && more.back()->Map());
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kSecondWindow + 1 + i, more.back()->Handle(), 1), 0);
    }
    std::vector<LocalRecordFile> files;
    std::vector<int32_t> devices;
    int32_t query = 1;
    for (const Vendor &v : kVendors) {
        ASSERT_TRUE(AddToWorld(LongRecorder(v).c_str()));
        const int32_t id = AddLoggedIn(v.address, v.password, v.name, v.port, v.vendor);
        ASSERT_GT(id, 0);
        devices.push_back(id);
        for (int32_t channel = 0; channel < 4; ++channel) {
            const auto found = Search(id, channel, query++, 1).files;
            ASSERT_EQ(found.size(), 1u);
            files.push_back(found[0]);
        }
    }
    const size_t idleThreads = ThreadNames().size();
    const size_t idleFds = OpenDescriptors();
    events.Clear();
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow + static_cast<int32_t>(i), &files[i], 1, 0, 0, nullptr, nullptr),
                  1);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(WaitUntil([&] { return Decoded(kWindow + static_cast<int32_t>(i)) >= 5; })) << "window " << i;
    }
    const size_t playingThreads = ThreadNames().size();
    const size_t playingFds = OpenDescriptors();
    EXPECT_GT(PlaybackThreads(), 0u);

    devices.push_back(0);
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(devices.data(), 0), 1);
    const auto allStopped = [&] {
        for (size_t i = 0; i < files.size(); ++i) {
            const int32_t window = kWindow + static_cast<int32_t>(i);
            if (WindowStates(window) != std::vector<int32_t>{0, 1} || Status(window) != std::make_pair(0, 0))
                return false;
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(allStopped, 20000ms)) << "every window stopped, and said so once";
    EXPECT_TRUE(WaitUntil([] { return PlaybackThreads() == 0; }, 20000ms)) << "no playback thread is left";
    std::printf("[ threads ] idle %zu, 8 playbacks %zu, all logged out %zu; descriptors %zu, %zu, %zu\n", idleThreads,
                playingThreads, ThreadNames().size(), idleFds, playingFds, OpenDescriptors());
    EXPECT_EQ(world().OpenTransfers(kVendors[0].simId) + world().OpenTransfers(kVendors[1].simId), 0);
}

}  // namespace
