// The simulated fisheye camera: its lens in the world file, the lens and rectangle information
// frames its live streams carry every period, and the lens type changed by a control and by the
// timeline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "corvex/corvex.h"
#include "sim/world.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::World;
using tavro_test::WaitUntil;
using namespace std::chrono_literals;

// Drives the simulated camera from both ends: a world is loaded from JSON, a client logs in and
// plays a stream through the CORVEX calls, and the stream's callback sorts what arrives into an
// InfoSink that the test polls. The fixture loads the shared world before it opens the library,
// and sets the wait scale only after the load. Two tests do without a client and ask World
// directly for the frames, the period or the load error. Dividing waits by kWaitScale keeps the
// periods short enough for a test.
constexpr int kWaitScale = 20;
const char kFisheyeId[] = "fisheye-camera";
const char kPlainCameraId[] = "gate-camera";

// The fisheye information frames (kind 4 and 8) one live stream delivered, as (kind, payload).
struct InfoSink {
    // Guards the list and both counters. Callback and Of take it themselves; a test that reads a
    // counter directly has to lock it first.
    std::mutex mutex;
    std::vector<std::pair<int, std::vector<uint8_t>>> frames;
    int videoBeforeFirst = -1;  // video frames delivered before the first lens frame
    int video = 0;

    // Static, so that it can be passed as a plain function pointer; the sink comes back through
    // `user`. An information frame has its kind in byte 4, its payload length in bytes 6 and 7,
    // low byte first, and the payload from byte 8: 0x28 0x00 gives the 40 bytes of a lens block.
    static int32_t CORVEX_CALL Callback(int32_t, int32_t type, const unsigned char *data, int32_t length, void *user) {
        auto *self = static_cast<InfoSink *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (type == CORVEX_DATA_VIDEO) ++self->video;
        // The eight header bytes have to be there before the kind and the length are read from
        // them.
        if (type != CORVEX_DATA_INFO || length < 8) return 1;
        const int kind = data[4];
        if (kind != CORVEX_INFO_LENS && kind != CORVEX_INFO_RECTANGLES) return 1;
        const size_t payload = static_cast<size_t>(data[6] | data[7] << 8);
        // A negative count means that no lens frame has come yet, so later ones leave the first
        // value alone.
        if (kind == CORVEX_INFO_LENS && self->videoBeforeFirst < 0) self->videoBeforeFirst = self->video;
        self->frames.emplace_back(kind, std::vector<uint8_t>(data + 8, data + 8 + payload));
        return 1;
    }
    // Returns copies in order of arrival, so a test can look through them while the callback goes
    // on appending.
    std::vector<std::vector<uint8_t>> Of(int kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : frames) {
            if (f.first == kind) out.push_back(f.second);
        }
        return out;
    }
};

// Reads two bytes, low byte first: 0x00 0x08 gives 0 | 8 << 8 = 2048. Both `at` and `at + 1` must
// lie inside the block.
uint16_t Le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A fisheye camera with its lens, and a camera without one.
const char kWorld[] = R"({"devices": [
    {"id": "fisheye-camera", "vendor": 10, "address": "127.0.0.12", "port": 34567, "password": "fish1234",
     "fisheye": true,
     "video": {"codec": "h264", "width": 320, "height": 320, "fps": 15,
               "fisheye": {"lens": 2, "params": [160, 160, 160, 0, 0], "rectangles": [[2048, 2048, 6144, 6144]]}}},
    {"id": "gate-camera", "vendor": 0, "address": "127.0.0.11", "port": 34567, "password": "admin123",
     "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25}}]})";

class FisheyeSim : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVRO_SIM_WORLD");
        // World is one instance for the whole process, so it is reset before and after each test
        // to keep devices from carrying over.
        World::Instance().Reset();
        std::string error;
        ASSERT_TRUE(World::Instance().LoadJson(kWorld, &error)) << error;
        World::Instance().SetWaitScale(kWaitScale);
        ASSERT_EQ(CORVEX_Init(nullptr, nullptr), 1);
    }
    void TearDown() override {
        CORVEX_Cleanup();
        World::Instance().Reset();
    }

    // Gives 0 when the login fails and otherwise the result of the start, so a single check for a
    // positive value covers both steps. The sink is handed over as a bare pointer and must outlive
    // the stream.
    int32_t Stream(const char *address, const char *password, InfoSink *sink) {
        CORVEX_LOGIN_ANSWER answer;
        std::memset(&answer, 0, sizeof answer);
        int32_t error = 0;
        const int32_t login = CORVEX_Login(address, 34567, "admin", password, &answer, &error, CORVEX_LOGIN_ADDRESS);
        if (login <= 0) return 0;
        CORVEX_REALPLAY_REQUEST request = {0, 0, {0, 0, 0}};
        const int32_t stream = CORVEX_StartRealPlay(login, &request);
        if (stream > 0) CORVEX_SetRealDataCallback(stream, &InfoSink::Callback, sink);
        return stream;
    }
};

TEST_F(FisheyeSim, TheCameraAnnouncesItsLensEveryPeriod) {
    InfoSink sink;
    const int32_t stream = Stream("127.0.0.12", "fish1234", &sink);
    ASSERT_GT(stream, 0);
    // 3000 ms scaled by 20: a lens frame every 150 ms.
    ASSERT_TRUE(WaitUntil([&] { return sink.Of(CORVEX_INFO_LENS).size() >= 3; }, 10000ms));
    CORVEX_StopRealPlay(stream);
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.videoBeforeFirst, 2) << "after the stream's second picture";
    }
    const auto lens = sink.Of(CORVEX_INFO_LENS);
    ASSERT_EQ(lens[0].size(), 40u);
    EXPECT_EQ(lens[0][1], 2);
    EXPECT_EQ(Le16(lens[0], 2), 160);
    EXPECT_EQ(Le16(lens[0], 4), 160);
    EXPECT_EQ(Le16(lens[0], 6), 160);
    const auto rects = sink.Of(CORVEX_INFO_RECTANGLES);
    ASSERT_FALSE(rects.empty());
    ASSERT_EQ(rects[0].size(), 64u);
    EXPECT_EQ(rects[0][1], 1);
    EXPECT_EQ(Le16(rects[0], 4), 2048);
    // The rectangle's four numbers take two bytes each from byte 4, so the fourth is at 4 + 3 * 2
    // = 10.
    EXPECT_EQ(Le16(rects[0], 10), 6144);
}

TEST_F(FisheyeSim, TheLensTypeFollowsTheControl) {
    InfoSink sink;
    const int32_t stream = Stream("127.0.0.12", "fish1234", &sink);
    ASSERT_GT(stream, 0);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Of(CORVEX_INFO_LENS).empty(); }, 10000ms));
    ASSERT_TRUE(World::Instance().SetFisheyeLensType(kFisheyeId, 0));
    // Frames from before the change stay in the sink, so only the latest one tells. The wait above
    // has made sure that there is one for back() to return.
    EXPECT_TRUE(WaitUntil([&] { return sink.Of(CORVEX_INFO_LENS).back()[1] == 0; }, 10000ms));
    CORVEX_StopRealPlay(stream);
    EXPECT_FALSE(World::Instance().SetFisheyeLensType(kPlainCameraId, 1)) << "a device without a lens";
    EXPECT_FALSE(World::Instance().SetFisheyeLensType("nobody", 1));
}

TEST_F(FisheyeSim, TheWorldFileGivesTheLensAndTheTimelineChangesIt) {
    const char *world = R"({"devices": [{
        "id": "fish", "vendor": 0, "address": "127.0.0.60", "port": 34567, "password": "pw",
        "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25,
                  "fisheye": {"lens": 1, "params": [88, 72, 70, 90, 0], "rectangles": [[1, 2, 3, 4], [5, 6, 7, 8]],
                              "periodMs": 1000}},
        "timeline": [{"at": 0.3, "do": "lens", "lens": 3}]}]})";
    std::string error;
    ASSERT_TRUE(World::Instance().LoadJson(world, &error)) << error;
    World::Instance().SetWaitScale(kWaitScale);  // a load restores the file's scale
    const auto device = World::Instance().Device("fish");
    ASSERT_TRUE(device && device->lens);
    EXPECT_EQ(device->lens->params[3], 90);
    // 1000 ms divided by the scale of 20 is 50 ms.
    EXPECT_EQ(World::Instance().FisheyeInfoPeriodMs("fish"), 1000 / kWaitScale);
    const auto frames = World::Instance().FisheyeInfoFrames("fish");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data[1], 1);
    // The parameters start at byte 2, so params[3] is at 2 + 2 * 3 = 8.
    EXPECT_EQ(Le16(frames[0].data, 8), 90);
    EXPECT_EQ(frames[1].data[1], 2);
    // A rectangle takes eight bytes, so the second starts at 4 + 8 = 12 with its first number, 5.
    EXPECT_EQ(Le16(frames[1].data, 12), 5);
    EXPECT_TRUE(WaitUntil([] { return World::Instance().FisheyeInfoFrames("fish")[0].data[1] == 3; }, 5000ms));
    EXPECT_TRUE(World::Instance().FisheyeInfoFrames("nobody").empty());
    EXPECT_EQ(World::Instance().FisheyeInfoPeriodMs("nobody"), 0);
}

TEST_F(FisheyeSim, MalformedLensesAreRefused) {
    struct Case {
        const char *name;
        const char *fisheye;
    };
    // Some cases sit just past what the blocks can hold: 65536 is one more than two bytes can
    // carry, and eight rectangles would end at byte 4 + 8 * 8 = 68 of a 64-byte block, where seven
    // end at 60.
    const Case cases[] = {
        {"NotAnObject", R"(2)"},
        {"FourParams", R"({"params": [1, 2, 3, 4]})"},
        {"ParamOutOfRange", R"({"params": [1, 2, 3, 4, 65536]})"},
        {"LensOutOfRange", R"({"lens": 200})"},
        {"ShortRectangle", R"({"rectangles": [[1, 2, 3]]})"},
        {"EightRectangles",
         R"({"rectangles": [[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1],[0,0,1,1]]})"},
        {"ShortPeriod", R"({"periodMs": 10})"},
    };
    for (const Case &c : cases) {
        const std::string world = std::string(R"({"devices": [{"id": "fish", "vendor": 0, "address": "127.0.0.60",
            "port": 34567, "password": "pw", "video": {"fisheye": )") +
                                  c.fisheye + "}}]}";
        std::string error;
        EXPECT_FALSE(World::Instance().LoadJson(world, &error)) << c.name;
        // The error has to mention the fisheye part, so a world refused for some other reason does
        // not pass.
        EXPECT_NE(error.find("fisheye"), std::string::npos) << c.name << ": " << error;
    }
}

TEST_F(FisheyeSim, ACameraWithoutALensAnnouncesNone) {
    InfoSink sink;
    const int32_t stream = Stream("127.0.0.11", "admin123", &sink);
    ASSERT_GT(stream, 0);
    // Absence cannot be waited for, so 15 pictures are let through first; the fisheye camera's
    // first lens frame comes after only two.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            return sink.video >= 15;
        },
        10000ms));
    CORVEX_StopRealPlay(stream);
    EXPECT_TRUE(sink.Of(CORVEX_INFO_LENS).empty());
    EXPECT_TRUE(sink.Of(CORVEX_INFO_RECTANGLES).empty());
}

}  // namespace
