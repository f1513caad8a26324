// Frames in the maker's private framing, as the devices send them, for tests that feed a stream:
// I frames (16-byte header), P frames, A-law audio and information frames (8-byte headers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "sim/clip.h"
#include "sim/device.h"

namespace tavro_test {

using Bytes = std::vector<uint8_t>;

// The header's time word: seconds, minutes, hours, day, month and year - 2000 in 6/6/5/5/4/6 bits.
inline uint32_t TimeWord(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<uint32_t>(second | minute << 6 | hour << 12 | day << 17 | month << 22 | (year - 2000) << 26);
}

// The time word of a local time given in seconds since 1970.
inline uint32_t TimeWordAt(int64_t seconds) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(static_cast<time_t>(seconds));
    return TimeWord(l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// The local time that a time word names, in seconds since 1970.
inline time_t TimeOfWord(uint32_t w) {
    tavro_sim::LocalTime t;
    t.second = static_cast<int>(w & 0x3F);
    t.minute = static_cast<int>((w >> 6) & 0x3F);
    t.hour = static_cast<int>((w >> 12) & 0x1F);
    t.day = static_cast<int>((w >> 17) & 0x1F);
    t.month = static_cast<int>((w >> 22) & 0x0F);
    t.year = static_cast<int>(w >> 26) + 2000;
    return tavro_sim::ToTime(t);
}

inline void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// `codec` is header byte 4: 0x02 for H.264, 0x05 for H.265 (the frame parser's rule).
inline Bytes IFrame(const Bytes &payload, int rate, int width, int height,
                    uint32_t time = TimeWord(2024, 1, 2, 3, 4, 5), uint8_t codec = 0x02) {
    // Sized once and filled in place (growing a vector from a fixed size trips a false array-bounds
    // warning of the compiler in sanitizer builds).
    Bytes f(16 + payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 16);
    f[2] = 1;
    f[3] = 0xFC;
    f[4] = codec;
    f[5] = static_cast<uint8_t>(rate);
    f[6] = static_cast<uint8_t>(width / 8);
    f[7] = static_cast<uint8_t>(height / 8);
    PutLe32(&f[8], time);
    PutLe32(&f[12], static_cast<uint32_t>(payload.size()));
    return f;
}

inline Bytes PFrame(const Bytes &payload) {
    Bytes f(8 + payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    f[2] = 1;
    f[3] = 0xFD;
    PutLe32(&f[4], static_cast<uint32_t>(payload.size()));
    return f;
}

inline Bytes AudioFrame(const Bytes &alaw) {
    Bytes f(8 + alaw.size());
    std::copy(alaw.begin(), alaw.end(), f.begin() + 8);
    const uint8_t header[8] = {
        0, 0, 1, 0xFA, 0x0E, 0x02, static_cast<uint8_t>(alaw.size()), static_cast<uint8_t>(alaw.size() >> 8)};
    std::copy(header, header + 8, f.begin());
    return f;
}

// An information frame of `length` bytes in all (at least 8), its header included: kind byte 4,
// payload length in bytes 6-7.
inline Bytes InfoFrame(size_t length, uint8_t kind = 0x01) {
    Bytes f(length, 0x5A);
    f[0] = 0;
    f[1] = 0;
    f[2] = 1;
    f[3] = 0xF9;
    f[4] = kind;
    f[5] = 0;
    f[6] = static_cast<uint8_t>(length - 8);
    f[7] = static_cast<uint8_t>((length - 8) >> 8);
    return f;
}

// The first `count` frames of a clip (looping), each framed as the clip's codec.
inline std::vector<Bytes> FramedClip(const tavro_sim::Clip &clip, size_t count) {
    std::vector<Bytes> out;
    const uint8_t codec = clip.video.codec == "h265" ? 0x05 : 0x02;
    for (size_t i = 0; i < count && !clip.frames.empty(); ++i) {
        const tavro_sim::EncodedFrame &frame = clip.frames[i % clip.frames.size()];
        out.push_back(frame.key ? IFrame(frame.data, clip.video.fps, clip.video.width, clip.video.height,
                                         TimeWord(2024, 1, 2, 3, 4, 5), codec)
                                : PFrame(frame.data));
    }
    return out;
}

}  // namespace tavro_test
