// A host that moves live video between the two halves of its windows, as a layout switch does,
// through the exports only.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"
#include "host/host_window.h"
#include "support/stop_library_on_exit.h"

namespace {

using tavro_host_test::HostWindow;
using tavro_test::WaitUntil;

constexpr int32_t kHalf = 4;  // the recorder's channels: one per window of a half

// Pictures drawn per live port, counted by the per-port draw callback.
struct DrawCounts {
    std::array<std::atomic<int64_t>, 2 * kHalf> port{};
    static void TAVRO_CALL Callback(int32_t p, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
        auto *self = static_cast<DrawCounts *>(user);
        if (p >= 0 && p < static_cast<int32_t>(self->port.size())) self->port[static_cast<size_t>(p)].fetch_add(1);
    }
};

using HostLiveMoves = tavro_host_test::DeviceHost;

// The recorder's four channels move from one half of the windows to the other and back: each move
// opens them in the other half and closes them in this one, so that the drawing connections of one
// half close while those of the other open. Every move ends with each channel drawn in its new
// window. (A connection that set its extension up while the last one closed wrote into freed memory
// of Xlib's: the process aborted within a few hundred moves.)
TEST_F(HostLiveMoves, VideoMovesBetweenTheHalvesOfTheWindows) {
    const std::vector<std::unique_ptr<HostWindow>> windows = tavro_host_test::MakeHostWindows(2 * kHalf);
    if (windows.empty()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    DrawCounts draws;
    // The windows draw, and call back into `draws`, until the library stops.
    tavro_test::StopLibraryOnExit stopLibrary;
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&DrawCounts::Callback), &draws), 1);
    const int32_t recorder = AddLoggedIn(tavro_host_test::kRecorder);
    ASSERT_GT(recorder, 0);
    for (int32_t i = 0; i < 2 * kHalf; ++i) {
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, windows[static_cast<size_t>(i)]->Handle(), 0), 0);
    }
    constexpr int kMoves = 400;
    for (int move = 0; move <= kMoves; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        const int32_t to = (move % 2) * kHalf;
        const int32_t from = kHalf - to;
        std::array<int64_t, kHalf> before{};
        for (int32_t c = 0; c < kHalf; ++c) {
            before[static_cast<size_t>(c)] = draws.port[static_cast<size_t>(to + c)].load();
            ASSERT_EQ(Tavro_Client_StartPreview(recorder, to + c, c, StreamType_Main, 0), 1);
            if (move > 0) {
                ASSERT_EQ(Tavro_Client_StopPreviewByWnd(from + c), 1);
            }
        }
        const bool drawn = WaitUntil(
            [&] {
                for (int32_t c = 0; c < kHalf; ++c)
                    if (draws.port[static_cast<size_t>(to + c)].load() <= before[static_cast<size_t>(c)]) return false;
                return true;
            },
            tavro_host_test::kOutcomeWait);
        ASSERT_TRUE(drawn) << "a channel was not drawn in its new window (" << to << " to " << to + kHalf - 1 << ")";
    }
    // The last move went to the first half.
    for (int32_t c = 0; c < kHalf; ++c) {
        int32_t device = 0;
        int32_t channel = -1;
        EXPECT_EQ(Tavro_Client_GetWndChannelInfo(c, &device, &channel), 1) << "window " << c;
        EXPECT_EQ(device, recorder);
        EXPECT_EQ(channel, c);
        EXPECT_EQ(Tavro_Client_IsWindowPlaying(kHalf + c), 0) << "window " << kHalf + c;
    }
}

}  // namespace
