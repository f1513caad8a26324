// A first-run host whose first live open and first playback open come at the same moment from two
// of its threads, right after the start, through the exports only; many starts and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"
#include "host/host_fixture.h"
#include "host/host_window.h"

namespace {

using tavro_host_test::HostWindow;
using tavro_host_test::kOutcomeWait;
using tavro_host_test::kRecorder;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

constexpr int32_t kPlaybackWindow = 256;

// Runs the stop of the library; a stop that does not return leaves nothing to clean up, so the
// program ends there with the failure.
void UnInitOrEnd(const char *when) {
    std::packaged_task<int32_t()> stop(&Tavro_Client_UnInit);
    std::future<int32_t> stopped = stop.get_future();
    std::thread stopper(std::move(stop));
    if (stopped.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: Tavro_Client_UnInit did not return %s\n", when);
        std::fflush(stderr);
        std::_Exit(1);
    }
    stopper.join();
    EXPECT_EQ(stopped.get(), 0) << when;
}

// One start of a first-run host: it logs in, adds the recorder, searches its recordings of the last
// two days and then opens live video in window 0 and the first recording found in window 256 from
// two threads at the same moment, the first opens of the start. Both open, and the stop returns.
void FirstOpensOfAStart(int start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const tavro_host_test::HostHome home(std::string("[Local]\nDefaultAdminPassword=") +
                                         tavro_host_test::kDeviceHostAdminPassword + "\n");
    const std::vector<std::unique_ptr<HostWindow>> windows = tavro_host_test::MakeHostWindows(2);
    ASSERT_FALSE(windows.empty());
    tavro_test::EventRecorder events;
    events.CaptureBytesFor(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, sizeof(LocalRecordFile));
    ASSERT_EQ(Tavro_Client_Init(nullptr, &tavro_test::EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    // Every way out below stops the library again.
    struct Stop {
        ~Stop() { UnInitOrEnd("after the first opens"); }
    } stop;
    ASSERT_EQ(Tavro_Client_UserLogin("admin", tavro_host_test::kDeviceHostAdminPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, 1, kOutcomeWait));
    const int32_t recorder =
        Tavro_Client_AddDeviceByIP(kRecorder.address, kRecorder.port, kRecorder.user, kRecorder.password,
                                   kRecorder.vendor, kRecorder.name, 0, 0, 0, 1);
    ASSERT_GT(recorder, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == recorder && e.v3 == 1) return true;
            return false;
        },
        kOutcomeWait));

    // The recordings of channel 0 over the last two days (the world recorded them yesterday).
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(Tavro_Client_QueryDeviceRecord(recorder, 0, now - 2 * 86400, now, 0, 1), 0);
    std::optional<LocalRecordFile> first;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND)) {
                if (e.v3 < 0) return true;
                if (!first && e.bytes4.size() == sizeof(LocalRecordFile)) {
                    first.emplace();
                    std::memcpy(&*first, e.bytes4.data(), sizeof(LocalRecordFile));
                }
            }
            return false;
        },
        kOutcomeWait));
    ASSERT_TRUE(first.has_value()) << "the recorder's channel 0 has recordings";

    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, windows[0]->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kPlaybackWindow, windows[1]->Handle(), 1), 0);
    std::mutex mutex;
    std::condition_variable go;
    int ready = 0;
    auto together = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        go.notify_all();
        go.wait(lock, [&] { return ready == 2; });
    };
    std::atomic<int32_t> live{0};
    std::atomic<int32_t> playback{0};
    std::thread liveOpener([&] {
        together();
        live = Tavro_Client_StartPreview(recorder, 0, 0, StreamType_Main, 0);
    });
    std::thread playbackOpener([&] {
        together();
        playback = Tavro_Client_PlaybackByFile(kPlaybackWindow, &*first, 1, 0, 0, nullptr, nullptr);
    });
    liveOpener.join();
    playbackOpener.join();
    EXPECT_EQ(live.load(), 1);
    EXPECT_EQ(playback.load(), 1);
    const bool shown = WaitUntil(
        [&] {
            for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_LIVE_SHOWN))
                if (e.v3 == 0) return true;
            return false;
        },
        kOutcomeWait);
    EXPECT_TRUE(shown) << "window 0 shows no live video";
    const bool playing = WaitUntil(
        [&] {
            for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED))
                if (e.v3 == kPlaybackWindow) return true;
            return false;
        },
        kOutcomeWait);
    EXPECT_TRUE(playing) << "window 256 does not play the recording";
}

// The GL driver sets itself up at the first OpenGL probe of a process, on the shared X connection,
// and that is where the two first opens met. Each instance runs in a process of its own under ctest,
// as every test does, and makes its starts one after the other in it.
class HostFirstOpens : public ::testing::TestWithParam<int> {};

TEST_P(HostFirstOpens, LiveAndPlaybackOpenedAtOnceRightAfterTheStart) {
    if (tavro_host_test::MakeHostWindows(1).empty()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    constexpr int kStarts = 4;
    for (int start = 0; start < kStarts && !HasFailure(); ++start) FirstOpensOfAStart(start);
}

INSTANTIATE_TEST_SUITE_P(Processes, HostFirstOpens, ::testing::Range(0, 8));

}  // namespace
