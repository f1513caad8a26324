// The talk framer: header, length and payload of each talk mode, the empty modes and the size limit.
#include "device/talk_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/g711.h"

namespace {

// 16-bit little-endian samples as bytes.
std::vector<uint8_t> Samples(const std::vector<int16_t> &values) {
    // The low byte goes first; the shift keeps the sign, so the mask is what leaves just the upper
    // eight bits: -32768 becomes 0x00, 0x80.
    std::vector<uint8_t> out;
    for (int16_t v : values) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return out;
}

// A 640-byte block: 320 samples sweeping the whole range.
std::vector<uint8_t> Block() {
    std::vector<int16_t> values;
    // The last sample is -32768 + 319 * 205 = 32627, so the sweep reaches both signs without
    // overflowing 16 bits.
    for (int i = 0; i < 320; ++i) values.push_back(static_cast<int16_t>(-32768 + i * 205));
    return Samples(values);
}

// A frame shorter than eight bytes gives a shorter header, so the comparison fails instead of
// reading past the end.
std::vector<uint8_t> Header(const std::vector<uint8_t> &frame) {
    return std::vector<uint8_t>(frame.begin(), frame.begin() + std::min<size_t>(frame.size(), 8));
}

TEST(TalkFrame, ModesTable) {
    const std::vector<uint8_t> block = Block();
    // Each 16-bit sample encodes to one byte, so the 640-byte block fills exactly 320.
    std::vector<uint8_t> alaw(320), mulaw(320);
    int32_t n = 0;
    ASSERT_EQ(tavro::EncodeALaw(block.data(), alaw.data(), 640, &n), 1);
    ASSERT_EQ(tavro::EncodeMuLaw(block.data(), mulaw.data(), 640, &n), 1);
    std::vector<uint8_t> minus128;
    for (uint8_t b : block) minus128.push_back(static_cast<uint8_t>(b - 128));

    struct Row {
        int32_t mode;
        int32_t width;
        std::vector<uint8_t> header;  // empty: an empty frame
        std::vector<uint8_t> payload;
    };
    // The last two header bytes hold the payload length, low byte first: 0x80, 0x02 is 640 and
    // 0x40, 0x01 is 320. Width 16 changes the fifth byte in mode 0 but nothing in mode 2.
    const Row rows[] = {
        {0, 0, {0x00, 0x00, 0x01, 0xF0, 0x07, 0x02, 0x80, 0x02}, minus128},
        {1, 0, {0x00, 0x00, 0x01, 0xF0, 0x07, 0x02, 0x80, 0x02}, minus128},
        {0, 16, {0x00, 0x00, 0x01, 0xF0, 0x0C, 0x02, 0x80, 0x02}, minus128},
        {1, 8, {0x00, 0x00, 0x01, 0xF0, 0x07, 0x02, 0x80, 0x02}, minus128},
        {2, 0, {0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02, 0x40, 0x01}, alaw},
        {2, 16, {0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02, 0x40, 0x01}, alaw},
        {4, 0, {0x00, 0x00, 0x01, 0xF0, 0x0A, 0x02, 0x40, 0x01}, mulaw},
        {3, 0, {}, {}},
        {5, 0, {}, {}},
        {9, 16, {}, {}},
        {-1, 0, {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " width " << row.width);
        const std::vector<uint8_t> frame = tavro::TalkFrame(row.mode, row.width, block);
        if (row.header.empty()) {
            EXPECT_TRUE(frame.empty());
            continue;
        }
        // This must stop the test on a mismatch, because the payload comparison below starts at
        // offset 8.
        ASSERT_EQ(frame.size(), 8 + row.payload.size());
        EXPECT_EQ(Header(frame), row.header);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 8, frame.end()), row.payload);
    }
}

TEST(TalkFrame, RawModesSubtract128ModuloByte) {
    // The values sit on both sides of the wrap: 0x7F - 128 is -1, stored as 0xFF, while 0x80 gives
    // 0x00.
    const std::vector<uint8_t> raw = {0x00, 0x7F, 0x80, 0xFF, 0x01};
    const std::vector<uint8_t> frame = tavro::TalkFrame(0, 0, raw);
    ASSERT_EQ(frame.size(), 13u);
    EXPECT_EQ(frame[6], 5);
    EXPECT_EQ(frame[7], 0);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 8, frame.end()),
              (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F, 0x81}));
}

TEST(TalkFrame, SizeLimitAndBadLengths) {
    struct Row {
        int32_t mode;
        int32_t length;
        size_t frame;  // 0: nothing to send
    };
    // The limit of 4096 includes the header: 4088 + 8 just fits in mode 0. Modes 2 and 4 halve the
    // input, so 8176 bytes also reach it, and the odd byte of 8177 is dropped. A single byte holds
    // no whole sample.
    const Row rows[] = {
        {0, 4088, 4096}, {0, 4089, 0}, {2, 8176, 4096}, {2, 8178, 0}, {4, 8177, 4096},
        {2, 1, 0},       {0, 0, 0},    {2, 0, 0},       {4, -640, 0},
    };
    const std::vector<uint8_t> input(9000, 0x40);
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " length " << row.length);
        // The buffer is larger than 4096, so the frame limit decides and not the capacity; the
        // fill value reveals any write on refusal.
        std::vector<uint8_t> out(5000, 0xEE);
        const int32_t size = tavro::BuildTalkFrame(row.mode, 0, input.data(), row.length, out.data(), 5000);
        EXPECT_EQ(static_cast<size_t>(size), row.frame);
        if (row.frame == 0) {
            EXPECT_EQ(out, std::vector<uint8_t>(5000, 0xEE)) << "nothing written";
        }
    }
    // A buffer too small for the frame, and null pointers.
    std::vector<uint8_t> small(100);
    // This frame would need 320 + 8 = 328 bytes.
    EXPECT_EQ(tavro::BuildTalkFrame(2, 0, input.data(), 640, small.data(), 100), 0);
    EXPECT_EQ(tavro::BuildTalkFrame(2, 0, nullptr, 640, small.data(), 100), 0);
    // 64 input bytes would need just 40, so the null output alone causes the refusal.
    EXPECT_EQ(tavro::BuildTalkFrame(2, 0, input.data(), 64, nullptr, 100), 0);
}

}  // namespace
