// G.711 talk encoders: every 16-bit input against encoders written here from the standard's segment
// rules, the buffer forms (odd lengths, unaligned input, bad arguments), and a round trip through
// ffmpeg's decoder.
#include "device/g711.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/requirement.h"
#include "support/run_tool.h"

namespace {

using tavro::EncodeALaw;
using tavro::EncodeMuLaw;
using tavro::LinearToALaw;
using tavro::LinearToMuLaw;

// The standard's A-law quantiser on a 12-bit magnitude q: segment 0 is [0, 32) in steps of 2,
// segment s of 1-7 is [16 << s, 32 << s) in steps of 1 << s. The code is sign (1 for positive),
// segment and step, with the even bits inverted.
uint8_t StandardALaw(int32_t q, bool positive) {
    int32_t segment = 0;
    int32_t step = q / 2;
    for (int32_t s = 1; s <= 7; ++s) {
        if (q >= (16 << s) && q < (32 << s)) {
            segment = s;
            step = (q - (16 << s)) / (1 << s);
        }
    }
    return static_cast<uint8_t>(((positive ? 0x80 : 0) | (segment << 4) | step) ^ 0x55);
}

// The standard's mu-law quantiser on a 14-bit magnitude q: q + 33, at most 0x1FFF, lies in segment s
// of 0-7 when it is in [32 << s, 64 << s), in steps of 2 << s. The code is sign (1 for positive) and
// the inverted segment and step.
uint8_t StandardMuLaw(int32_t q, bool positive) {
    int32_t biased = q + 33;
    if (biased > 0x1FFF) biased = 0x1FFF;
    int32_t segment = -1;
    int32_t step = 0;
    for (int32_t s = 0; s <= 7; ++s) {
        if (biased >= (32 << s) && biased < (64 << s)) {
            segment = s;
            step = (biased - (32 << s)) / (2 << s);
        }
    }
    EXPECT_GE(segment, 0) << q;
    return static_cast<uint8_t>((positive ? 0x80 : 0) | (0x7F ^ ((segment << 4) | step)));
}

// The usual reference encoders: a negative sample is quantised on its one's complement.
uint8_t ReferenceALaw(int32_t x) { return x < 0 ? StandardALaw((~x) >> 3, false) : StandardALaw(x >> 3, true); }
uint8_t ReferenceMuLaw(int32_t x) { return x < 0 ? StandardMuLaw((~x) >> 2, false) : StandardMuLaw(x >> 2, true); }

// What the talk encoders must give: the reference for x >= 0; for x < 0 the code of -x (-32768 taken
// as -32767) with bit 7 cleared.
int32_t MagnitudeOf(int32_t x) { return x == -32768 ? 32767 : -x; }
uint8_t ExpectedALaw(int32_t x) { return x >= 0 ? ReferenceALaw(x) : ReferenceALaw(MagnitudeOf(x)) & 0x7F; }
uint8_t ExpectedMuLaw(int32_t x) { return x >= 0 ? ReferenceMuLaw(x) : ReferenceMuLaw(MagnitudeOf(x)) & 0x7F; }

std::vector<uint8_t> LittleEndian(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> bytes;
    for (const int16_t s : samples) {
        const uint16_t u = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return bytes;
}

struct Vector {
    int16_t sample;
    uint8_t alaw;
    uint8_t mulaw;
};

const Vector kVectors[] = {
    {0, 0xD5, 0xFF},     {1000, 0xFA, 0xCE},   {-1000, 0x7A, 0x4E},
    {-1, 0x55, 0x7F},    {-4, 0x55, 0x7E},  // mu-law step boundary: the reference gives 0x7F
    {-16, 0x54, 0x7D},                      // A-law step boundary: the reference gives 0x55
    {32767, 0xAA, 0x80}, {-32767, 0x2A, 0x00}, {-32768, 0x2A, 0x00},
};

TEST(G711Test, KnownSamples) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.sample);
        EXPECT_EQ(LinearToALaw(v.sample), v.alaw);
        EXPECT_EQ(LinearToMuLaw(v.sample), v.mulaw);
        EXPECT_EQ(ExpectedALaw(v.sample), v.alaw);
        EXPECT_EQ(ExpectedMuLaw(v.sample), v.mulaw);
    }
    // The three samples as one buffer.
    const std::vector<uint8_t> in = LittleEndian({0, 1000, -1000});
    uint8_t out[3] = {};
    int32_t outLength = -1;
    ASSERT_EQ(EncodeALaw(in.data(), out, 6, &outLength), 1);
    EXPECT_EQ(outLength, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xD5, 0xFA, 0x7A}));
    ASSERT_EQ(EncodeMuLaw(in.data(), out, 6, &outLength), 1);
    EXPECT_EQ(outLength, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xFF, 0xCE, 0x4E}));
}

TEST(G711Test, EveryInputMatchesTheRules) {
    for (int32_t x = -32768; x <= 32767; ++x) {
        const int16_t s = static_cast<int16_t>(x);
        ASSERT_EQ(LinearToALaw(s), ExpectedALaw(x)) << x;
        ASSERT_EQ(LinearToMuLaw(s), ExpectedMuLaw(x)) << x;
    }
}

// The rule for negative samples departs from the reference exactly where -x begins a new step (the
// reference puts -x into the step of -x - 1), and nowhere for x >= 0.
TEST(G711Test, RuleDiffersFromTheReferenceOnlyAtNegativeStepStarts) {
    int32_t alawDiffers = 0;
    int32_t mulawDiffers = 0;
    for (int32_t x = -32768; x <= 32767; ++x) {
        const bool stepStartA = x < 0 && x > -32768 && ReferenceALaw(-x) != ReferenceALaw(-x - 1);
        const bool stepStartMu = x < 0 && x > -32768 && ReferenceMuLaw(-x) != ReferenceMuLaw(-x - 1);
        ASSERT_EQ(ExpectedALaw(x) != ReferenceALaw(x), stepStartA) << x;
        ASSERT_EQ(ExpectedMuLaw(x) != ReferenceMuLaw(x), stepStartMu) << x;
        alawDiffers += stepStartA ? 1 : 0;
        mulawDiffers += stepStartMu ? 1 : 0;
    }
    // Each law has 128 codes of one sign, so 127 step starts above 0.
    EXPECT_EQ(alawDiffers, 127);
    EXPECT_EQ(mulawDiffers, 127);
}

TEST(G711Test, BuffersMatchSamplesAtAnyLengthAndAlignment) {
    std::vector<int16_t> samples;
    for (int32_t x = -32768; x <= 32767; x += 7) samples.push_back(static_cast<int16_t>(x));
    samples.push_back(-32768);
    samples.push_back(32767);
    const std::vector<uint8_t> bytes = LittleEndian(samples);
    // One byte in front, so that every sample starts at an odd address.
    std::vector<uint8_t> shifted(bytes.size() + 2, 0xEE);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());

    struct Case {
        const char *name;
        int32_t (*encode)(const uint8_t *, uint8_t *, int32_t, int32_t *);
        uint8_t (*sample)(int16_t);
    };
    const Case cases[] = {{"A-law", EncodeALaw, LinearToALaw}, {"mu-law", EncodeMuLaw, LinearToMuLaw}};
    const int32_t full = static_cast<int32_t>(bytes.size());
    for (const Case &c : cases) {
        for (const int32_t length : {0, 1, 2, 3, 641, full - 1, full}) {
            SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(length));
            const size_t count = static_cast<size_t>(length / 2);
            std::vector<uint8_t> out(count + 1, 0xEE);
            int32_t outLength = -1;
            ASSERT_EQ(c.encode(shifted.data() + 1, out.data(), length, &outLength), 1);
            ASSERT_EQ(outLength, length / 2);
            for (size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], c.sample(samples[i])) << i;
            EXPECT_EQ(out[count], 0xEE);  // nothing past length / 2
        }
    }
}

TEST(G711Test, BadArgumentsWriteNothing) {
    const uint8_t in[4] = {1, 2, 3, 4};
    struct Case {
        const char *name;
        bool nullIn;
        bool nullOut;
        bool nullLength;
        int32_t length;
    };
    const Case cases[] = {
        {"null samples", true, false, false, 4},
        {"null out", false, true, false, 4},
        {"null out length", false, false, true, 4},
        {"negative length", false, false, false, -2},
    };
    for (const Case &c : cases) {
        for (const auto encode : {EncodeALaw, EncodeMuLaw}) {
            SCOPED_TRACE(c.name);
            uint8_t out[2] = {0xEE, 0xEE};
            int32_t outLength = 77;
            EXPECT_EQ(encode(c.nullIn ? nullptr : in, c.nullOut ? nullptr : out, c.length,
                             c.nullLength ? nullptr : &outLength),
                      -1);
            EXPECT_EQ(out[0], 0xEE);
            EXPECT_EQ(out[1], 0xEE);
            EXPECT_EQ(outLength, 77);
        }
    }
}

// ffmpeg's decoder reconstructs each code at the middle of its step, so every decoded sample lies
// within half a step of the encoded signal.
TEST(G711Test, FfmpegDecodesWithinHalfAStep) {
    TAVRO_REQUIRE(tavro_test::RunTool("ffmpeg", {"-version"}).Ok(), "ffmpeg");
    std::vector<int16_t> signal;
    const double pi = std::acos(-1.0);
    for (int32_t i = 0; i < 8000; ++i) {
        // A 440 Hz tone whose amplitude rises from 0 to 30000, so every segment is crossed.
        const double amplitude = 30000.0 * i / 7999.0;
        signal.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * pi * 440.0 * i / 8000.0))));
    }
    const std::vector<uint8_t> pcm = LittleEndian(signal);

    struct Case {
        const char *format;
        int32_t (*encode)(const uint8_t *, uint8_t *, int32_t, int32_t *);
        int32_t (*halfStep)(uint8_t code);
    };
    const Case cases[] = {
        {"alaw", EncodeALaw,
         [](uint8_t code) {
             const int32_t segment = ((code ^ 0x55) >> 4) & 7;
             return segment <= 1 ? 8 : 8 << (segment - 1);
         }},
        {"mulaw", EncodeMuLaw, [](uint8_t code) { return 4 << (((code ^ 0xFF) >> 4) & 7); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        std::string encoded(signal.size(), '\0');
        int32_t outLength = 0;
        ASSERT_EQ(c.encode(pcm.data(), reinterpret_cast<uint8_t *>(&encoded[0]), static_cast<int32_t>(pcm.size()),
                           &outLength),
                  1);
        const tavro_test::ToolRun run = tavro_test::RunTool(
            "ffmpeg",
            {"-v", "error", "-f", c.format, "-ar", "8000", "-ac", "1", "-i", "pipe:0", "-f", "s16le", "pipe:1"},
            tavro_test::ToolOptions(encoded));
        ASSERT_TRUE(run.Ok()) << run.Failure();
        ASSERT_EQ(run.out.size(), pcm.size());
        for (size_t i = 0; i < signal.size(); ++i) {
            const uint16_t bits = static_cast<uint16_t>(static_cast<uint8_t>(run.out[2 * i]) |
                                                        (static_cast<uint8_t>(run.out[2 * i + 1]) << 8));
            const int32_t decoded = static_cast<int16_t>(bits);
            const uint8_t code = static_cast<uint8_t>(encoded[i]);
            ASSERT_LE(std::abs(decoded - signal[i]), c.halfStep(code))
                << "sample " << i << " value " << signal[i] << " code " << static_cast<int>(code);
        }
    }
}

}  // namespace
