/*
 * Brings a simulated recorder to a playing picture through the client's exports, each step waiting
 * for its event before the next, and judges playback by the player engine's count of decoded
 * frames.
 */
#include "support/shown_recorder.h"

#include <gtest/gtest.h>

#include "TavroClient.h"
#include "player_engine.h"
#include "support/wait_until.h"

namespace tavro_test {

bool DecodesMore(int32_t port, uint64_t frames, std::chrono::milliseconds timeout) {
    auto &engine = tavro_player::CPlayerEngine::Instance();
    // The count is cumulative, so progress is measured from here: at 100 with 5 frames asked, the
    // wait ends at 105.
    const uint64_t before = engine.GetCounters(port).decodedFrames;
    return WaitUntil([&] { return engine.GetCounters(port).decodedFrames >= before + frames; }, timeout);
}

int32_t ShowRecorder(EventRecorder &events, uint64_t frames, const char *name) {
    using namespace std::chrono_literals;
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, name, 0, 0, 0, 1);
    EXPECT_GT(id, 0);
    EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
    EXPECT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Main, 0), 1);
    EXPECT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    EXPECT_TRUE(DecodesMore(0, frames));
    return id;
}

}  // namespace tavro_test
