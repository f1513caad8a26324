// The maker's stream reader: frames cut from the private framing whatever the block boundaries,
// resync after garbage with the next frame marked lost, frames over the buffer size dropped.
#include "rivlet/rivlet.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/clip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifts the low byte out first, so the result doesn't depend on the host's byte order: 0x12345678
// is stored as 78 56 34 12.
void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A frame in the private framing: type 0xFC, 0xFD, 0xFA or 0xF9 and its payload.
Bytes Frame(uint8_t type, const Bytes &payload, uint8_t byte4 = 0x02) {
    // The three-byte start code 00 00 01 comes first, then the type; the resize calls below keep
    // these four bytes and zero the rest of the header.
    Bytes out = {0, 0, 1, type};
    const uint32_t n = static_cast<uint32_t>(payload.size());
    if (type == 0xFC) {
        out.resize(16);
        out[4] = byte4;
        out[5] = 25;
        // Sizes are stored in units of 8 pixels so that they fit a byte: 352 becomes 44 and 288
        // becomes 36.
        out[6] = 352 / 8;
        out[7] = 288 / 8;
        PutLe32(&out[8], 0x12345678);
        PutLe32(&out[12], n);
    } else if (type == 0xFD) {
        // This short header has no room for a codec, so the codec expected of such a frame comes
        // from the 0xFC frame before it.
        out.resize(8);
        PutLe32(&out[4], n);
    } else {
        out.resize(8);
        // An 0xFA frame ignores the byte4 argument.
        out[4] = type == 0xFA ? 0x0E : byte4;
        out[5] = 0x02;
        // The length has 16 bits here, so a payload over 65535 bytes would get a wrong length; the
        // tests stay at 32 or below.
        out[6] = static_cast<uint8_t>(n);
        out[7] = static_cast<uint8_t>(n >> 8);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Payload(size_t n, uint8_t seed) {
    Bytes p(n);
    // Values stay within 0x40 to 0x7E, so a payload can't contain a start code and cause a resync
    // of its own. The seed shifts the pattern, which tells frames apart.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(0x40 + (seed + i) % 0x3F);
    return p;
}

Bytes Join(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A copy of what the reader reported, with the validity flag part of the comparison: a loss marked
// on the wrong frame fails a test even when the bytes match.
struct Got {
    unsigned kind, videoType, codec, valid, bits, rate;
    Bytes data;
    bool operator==(const Got &o) const {
        return kind == o.kind && videoType == o.videoType && codec == o.codec && valid == o.valid && bits == o.bits &&
               rate == o.rate && data == o.data;
    }
};

// Returns void because ASSERT_GT leaves the function with a plain return. The bytes are copied at
// once, so the results outlive both the reader and the input block.
void Drain(void *reader, std::vector<Got> *out) {
    while (const RIVLET_FRAME *f = RIVLET_GetNextFrame(reader)) {
        ASSERT_GT(f->nLength, 0u);
        out->push_back(Got{f->nKind, f->nVideoType, f->nCodec, f->nValid, f->nAudioBits, f->nSampleRate,
                           Bytes(f->pData, f->pData + f->nLength)});
    }
}

// Feeds `stream` in blocks cut at `cuts` (ascending offsets) and returns every frame handed out.
std::vector<Got> Read(const Bytes &stream, const std::vector<size_t> &cuts, unsigned bufferSize) {
    void *reader = RIVLET_Create(0, bufferSize);
    EXPECT_NE(reader, nullptr);
    std::vector<Got> got;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the stream closes the last block; with no cuts the whole stream goes in as one.
    ends.push_back(stream.size());
    for (size_t end : ends) {
        // Each block in its own allocation, so that a read past it is seen by the sanitizers.
        Bytes block(stream.begin() + static_cast<std::ptrdiff_t>(from),
                    stream.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_EQ(RIVLET_InputData(reader, block.data(), static_cast<unsigned>(block.size())), RIVLET_OK);
        // Must run before the next input, which would discard frames still waiting, and before the
        // block is freed at the end of this pass.
        Drain(reader, &got);
        from = end;
    }
    RIVLET_Destroy(reader);
    return got;
}

// n must be above zero or the loop never ends. The total itself is left out, since Read adds it:
// 10 bytes by 4 give cuts at 4 and 8.
std::vector<size_t> EveryN(size_t total, size_t n) {
    std::vector<size_t> cuts;
    for (size_t at = n; at < total; at += n) cuts.push_back(at);
    return cuts;
}

// The expected data is the complete frame, header included, not just its payload.
Got Video(const Bytes &frame, unsigned type, unsigned codec, unsigned valid = 1) {
    return Got{RIVLET_KIND_VIDEO, type, codec, valid, 0, 0, frame};
}
Got Audio(const Bytes &frame, unsigned valid = 1) {
    return Got{RIVLET_KIND_AUDIO, 0, 0, valid, RIVLET_AUDIO_BITS, RIVLET_AUDIO_RATE, frame};
}
Got Info(const Bytes &frame, unsigned valid = 1) { return Got{RIVLET_KIND_OTHER, 0, 0, valid, 0, 0, frame}; }

TEST(RivletTest, EveryBlockSplitGivesTheSameFrames) {
    const Bytes i = Frame(0xFC, Payload(40, 1));
    const Bytes p1 = Frame(0xFD, Payload(25, 2));
    const Bytes a = Frame(0xFA, Payload(32, 3));
    const Bytes info = Frame(0xF9, Payload(12, 4), 4);
    // An empty payload still makes a frame: the 8 header bytes alone must be handed out.
    const Bytes p2 = Frame(0xFD, Payload(0, 5));
    const Bytes stream = Join({i, p1, a, info, p2});
    const std::vector<Got> want = {Video(i, RIVLET_VIDEO_I, RIVLET_CODEC_H264),
                                   Video(p1, RIVLET_VIDEO_P, RIVLET_CODEC_H264), Audio(a), Info(info),
                                   Video(p2, RIVLET_VIDEO_P, RIVLET_CODEC_H264)};
    ASSERT_EQ(Read(stream, {}, 1024), want);
    for (size_t n = 1; n <= stream.size(); ++n) ASSERT_EQ(Read(stream, EveryN(stream.size(), n), 1024), want) << n;
    for (size_t a1 = 1; a1 < stream.size(); ++a1) {
        // Starting at a1 makes the middle block empty the first time, which the reader must accept
        // without losing its place. Steps of 7 keep the number of pairs down.
        for (size_t a2 = a1; a2 < stream.size(); a2 += 7) ASSERT_EQ(Read(stream, {a1, a2}, 1024), want) << a1 << a2;
    }
}

TEST(RivletTest, RealClipInBlocksFromOneByteToOverOneMebibyte) {
    const auto clip = tavro_sim::GetClip(tavro_sim::VideoProfile{});
    ASSERT_FALSE(clip->Empty()) << clip->error;
    std::vector<Bytes> frames;
    std::vector<Got> want;
    // Enough frames (with a padded P frame) for the whole stream to exceed one block of 1 MiB.
    for (int round = 0; round < 3; ++round) {
        for (const tavro_sim::EncodedFrame &f : clip->frames) {
            frames.push_back(Frame(f.key ? 0xFC : 0xFD, f.data));
            want.push_back(Video(frames.back(), f.key ? RIVLET_VIDEO_I : RIVLET_VIDEO_P, RIVLET_CODEC_H264));
        }
        Bytes big = clip->frames[1].data;
        // The filler 0x41 can't form a start code. Three such frames alone give 1.2 million bytes,
        // enough for the size check below.
        big.resize(400000, 0x41);
        frames.push_back(Frame(0xFD, big));
        want.push_back(Video(frames.back(), RIVLET_VIDEO_P, RIVLET_CODEC_H264));
    }
    const Bytes stream = Join(frames);
    ASSERT_GT(stream.size(), 1100000u);
    for (size_t n : {size_t{1}, size_t{3}, size_t{1000}, size_t{65536}, size_t{1100000}, stream.size()}) {
        // The buffer must hold the largest frame whole, here at least 400008 bytes with the
        // header.
        EXPECT_EQ(Read(stream, EveryN(stream.size(), n), 1024000), want) << n;
    }
}

struct DamageCase {
    std::string name;
    unsigned bufferSize;
    std::vector<Bytes> parts;
    std::vector<Got> want;
};

TEST(RivletTest, GarbageAndOversizedFramesResyncWithALostFrame) {
    const Bytes i = Frame(0xFC, Payload(40, 1));
    const Bytes i265 = Frame(0xFC, Payload(40, 1), 0x05);
    const Bytes p = Frame(0xFD, Payload(30, 2));
    const Bytes a = Frame(0xFA, Payload(20, 3));
    const Bytes big = Frame(0xFD, Payload(300, 4));
    // Holds a start code with a type outside the framing, and ends in two zeros that run into the
    // next frame's own start code, so a search must find 00 00 01 after extra zeros.
    const Bytes garbage = {0x11, 0x00, 0x00, 0x01, 0x65, 0x22, 0x00, 0x00};
    // Claims a payload of 0x7FFFFFFF bytes. The reader must reject the length and search on, not
    // wait for the data or skip over the real frame behind it.
    const Bytes fakeHeader = {0x00, 0x00, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0x7F};
    // In Video the numbers are type, codec and validity. The loss mark falls on the first frame
    // after the gap and is then cleared. The buffer limit counts the header: a 300-byte payload
    // makes 308 bytes, which fits a buffer of 308 but not 256. A frame cut off at the end is never
    // handed out.
    const std::vector<DamageCase> cases = {
        {"clean", 256, {i, p, a}, {Video(i, 0, 2), Video(p, 1, 2), Audio(a)}},
        {"garbage first", 256, {garbage, i, p}, {Video(i, 0, 2, 0), Video(p, 1, 2)}},
        {"garbage between", 256, {i, garbage, p, a}, {Video(i, 0, 2), Video(p, 1, 2, 0), Audio(a)}},
        {"garbage after audio", 256, {a, garbage, a}, {Audio(a), Audio(a, 0)}},
        {"frame over the buffer", 256, {i, big, p, a}, {Video(i, 0, 2), Video(p, 1, 2, 0), Audio(a)}},
        {"huge length", 256, {i, fakeHeader, p}, {Video(i, 0, 2), Video(p, 1, 2, 0)}},
        {"frame exactly the buffer", static_cast<unsigned>(big.size()), {big, p}, {Video(big, 1, 2), Video(p, 1, 2)}},
        {"H.265", 256, {i265, p, i, p}, {Video(i265, 0, 5), Video(p, 1, 5), Video(i, 0, 2), Video(p, 1, 2)}},
        {"cut off at the end", 256, {i, Bytes(p.begin(), p.begin() + 12)}, {Video(i, 0, 2)}},
    };
    for (const DamageCase &c : cases) {
        const Bytes stream = Join(c.parts);
        for (size_t n : {size_t{1}, size_t{5}, stream.size()}) {
            EXPECT_EQ(Read(stream, EveryN(stream.size(), n), c.bufferSize), c.want) << c.name << " blocks of " << n;
        }
    }
}

TEST(RivletTest, RecordLayoutAndBadArguments) {
    // Offsets are pinned as numbers because tests that use field names would still pass after a
    // field was moved or resized.
    EXPECT_EQ(offsetof(RIVLET_FRAME, nLength), 8u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nValid), 12u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nKind), 16u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nVideoType), 20u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nCodec), 24u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nAudioBits), 76u);
    EXPECT_EQ(offsetof(RIVLET_FRAME, nSampleRate), 80u);

    EXPECT_EQ(RIVLET_Create(1, 1024), nullptr);
    EXPECT_EQ(RIVLET_Create(0, RIVLET_MIN_BUFFER - 1), nullptr);
    EXPECT_EQ(RIVLET_InputData(nullptr, nullptr, 0), RIVLET_ERROR);
    EXPECT_EQ(RIVLET_GetNextFrame(nullptr), nullptr);
    RIVLET_Destroy(nullptr);

    void *reader = RIVLET_Create(0, 1024);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(RIVLET_InputData(reader, nullptr, 5), RIVLET_ERROR);
    // A null pointer is fine with length zero, as an empty vector may give one.
    EXPECT_EQ(RIVLET_InputData(reader, nullptr, 0), RIVLET_OK);
    EXPECT_EQ(RIVLET_GetNextFrame(reader), nullptr);

    // An I frame's header fields; a block given before the last was read drops the rest of it.
    const Bytes i = Frame(0xFC, Payload(10, 1));
    const Bytes twoFrames = Join({i, i});
    ASSERT_EQ(RIVLET_InputData(reader, twoFrames.data(), static_cast<unsigned>(twoFrames.size())), RIVLET_OK);
    // Takes just the first of the two frames, leaving the second waiting when the next block
    // arrives.
    const RIVLET_FRAME *f = RIVLET_GetNextFrame(reader);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nHeaderSize, 16u);
    EXPECT_EQ(f->nFrameRate, 25u);
    EXPECT_EQ(f->nWidth, 352u);
    EXPECT_EQ(f->nHeight, 288u);
    EXPECT_EQ(f->nTimeWord, 0x12345678u);
    ASSERT_EQ(RIVLET_InputData(reader, i.data(), static_cast<unsigned>(i.size())), RIVLET_OK);
    f = RIVLET_GetNextFrame(reader);
    ASSERT_NE(f, nullptr);
    // The discarded second frame counts as a loss, so the new block's frame carries the mark
    // although its own bytes are intact.
    EXPECT_EQ(f->nValid, 0u);
    EXPECT_EQ(Bytes(f->pData, f->pData + f->nLength), i);
    // Shows that the discarded frame doesn't turn up later.
    EXPECT_EQ(RIVLET_GetNextFrame(reader), nullptr);
    RIVLET_Destroy(reader);
}

}  // namespace
