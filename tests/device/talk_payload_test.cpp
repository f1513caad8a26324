// What a talk sends, decoded by an outside decoder: the payloads of the frames that the maker's
// device took, in A-law (the mode the front asks for) and mu-law, decoded by ffmpeg, lie within half
// a quantisation step of the capture's generated signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "talk_capture.h"
#include "talk_fixture.h"

namespace {

using tavro_player::CTalkCapture;

constexpr int32_t kRate = 8000;
constexpr int32_t kSamplesPerBlock = 320;
// The generated tone repeats its blocks every five of them (5 * 320 samples hold 88 periods).
constexpr int kBlockPhases = 5;

int BitLength(int32_t v) {
    int bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

// Half the width of the quantisation interval that holds the sample, in 16-bit units.
int32_t HalfStepALaw(int32_t x) {
    const int32_t m = std::abs(x);
    return m < 512 ? 16 : 16 << (BitLength(m) - 10);
}
int32_t HalfStepMuLaw(int32_t x) {
    const int32_t biased = std::min(std::abs(x) + 132, 32767);
    return 4 << (BitLength(biased) - 8);
}

class TalkPayload : public tavro_test::TalkFixture {
protected:
    // Runs a talk in the mode until `frames` frames went out; their payloads, frame by frame.
    std::vector<std::vector<uint8_t>> Payloads(int32_t mode, size_t frames) {
        const int32_t id = OnlineRecorder();
        StartTalkInMode(id, mode);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), 0);
        EXPECT_TRUE(WaitFrames(kRecorder, frames));
        CDevCtrlHandle::Instance()->StopTalk(id);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id), 1);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &f : Frames(kRecorder)) {
            if (f.bytes.size() > 8) out.emplace_back(f.bytes.begin() + 8, f.bytes.end());
        }
        return out;
    }

    // Decodes the payloads with ffmpeg and checks each frame against the generated blocks.
    void CheckAgainstSignal(const std::vector<std::vector<uint8_t>> &payloads, const char *format,
                            int32_t (*halfStep)(int32_t)) {
        ASSERT_FALSE(payloads.empty());
        std::string raw;
        for (const auto &p : payloads) raw.append(p.begin(), p.end());
        const tavro_test::ToolRun run =
            tavro_test::RunTool("ffmpeg",
                                {"-hide_banner", "-loglevel", "error", "-f", format, "-ar", "8000", "-ac", "1", "-i",
                                 "pipe:0", "-f", "s16le", "pipe:1"},
                                tavro_test::ToolOptions(raw));
        ASSERT_TRUE(run.Ok()) << run.Failure();
        ASSERT_EQ(run.out.size(), raw.size() * 2);
        const auto *decoded = reinterpret_cast<const uint8_t *>(run.out.data());
        for (size_t f = 0; f < payloads.size(); ++f) {
            ASSERT_EQ(payloads[f].size(), static_cast<size_t>(kSamplesPerBlock)) << "frame " << f;
            // The frame is one captured block; which one is not known, so it must match one of the
            // five block phases of the signal sample by sample.
            bool matched = false;
            for (int phase = 0; phase < kBlockPhases && !matched; ++phase) {
                matched = true;
                for (int32_t i = 0; i < kSamplesPerBlock && matched; ++i) {
                    const size_t at = (f * kSamplesPerBlock + static_cast<size_t>(i)) * 2;
                    const auto value = static_cast<int16_t>(decoded[at] | (decoded[at + 1] << 8));
                    const int32_t expected =
                        CTalkCapture::GeneratedSample(static_cast<uint64_t>(phase * kSamplesPerBlock + i), kRate);
                    matched = std::abs(value - expected) <= halfStep(expected);
                }
            }
            EXPECT_TRUE(matched) << "frame " << f << " is no block of the generated signal";
        }
    }
};

TEST_F(TalkPayload, ALawFramesDecodeToTheGeneratedSignal) { CheckAgainstSignal(Payloads(2, 8), "alaw", &HalfStepALaw); }

TEST_F(TalkPayload, MuLawFramesDecodeToTheGeneratedSignal) {
    CheckAgainstSignal(Payloads(4, 8), "mulaw", &HalfStepMuLaw);
}

// Without an audio input device, asking for the default input still captures the generated signal.
TEST(TalkCaptureSource, ChoiceAndFallback) {
    EXPECT_EQ(CTalkCapture::ChooseSource(true, true), CTalkCapture::Source::Generated);
    EXPECT_EQ(CTalkCapture::ChooseSource(true, false), CTalkCapture::Source::Generated);
    EXPECT_EQ(CTalkCapture::ChooseSource(false, false), CTalkCapture::Source::Generated);
    EXPECT_EQ(CTalkCapture::ChooseSource(false, true), CTalkCapture::Source::DefaultInput);

    tavro_sim::World &world = tavro_sim::World::Instance();
    world.SetGeneratedMicrophone(false);
    CTalkCapture capture;
    struct Seen {
        std::mutex mutex;
        std::vector<uint8_t> first;
    } seen;
    auto onBlock = [](const uint8_t *block, int32_t length, void *user) {
        auto *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->first.empty()) s->first.assign(block, block + length);
    };
    ASSERT_EQ(capture.Start(onBlock, 16, kRate, 640, &seen), tavro_player::kErrorNone);
    // A test program has no application object of Qt, so the default input is never opened here.
    EXPECT_EQ(capture.ActiveSource(), CTalkCapture::Source::Generated);
    ASSERT_TRUE(tavro_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.first.empty();
    }));
    EXPECT_EQ(capture.Stop(), tavro_player::kErrorNone);
    ASSERT_EQ(seen.first.size(), 640u);
    for (int i = 0; i < kSamplesPerBlock; ++i) {
        const auto value = static_cast<int16_t>(seen.first[2 * i] | (seen.first[2 * i + 1] << 8));
        ASSERT_EQ(value, CTalkCapture::GeneratedSample(static_cast<uint64_t>(i), kRate)) << i;
    }
    world.Reset();
}

// The world file's microphone choice; without the key the test programs' environment asks for the
// generated signal.
TEST(TalkCaptureSource, WorldFileMicrophoneKey) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    struct Row {
        const char *json;
        bool loads;
        bool generated;
    };
    const Row rows[] = {
        {R"({"devices": [], "microphone": "default"})", true, false},
        {R"({"devices": [], "microphone": "generated"})", true, true},
        {R"({"devices": []})", true, true},
        {R"({"devices": [], "microphone": "loud"})", false, true},
        {R"({"devices": [], "microphone": 1})", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        world.SetGeneratedMicrophone(true);
        std::string error;
        EXPECT_EQ(world.LoadJson(row.json, &error), row.loads) << error;
        EXPECT_EQ(world.GeneratedMicrophone(), row.generated);
    }
    world.Reset();
}

}  // namespace
