// The framing rules of the maker's private stream, shared by the player's demuxer and the frame
// parser: every frame begins with 00 00 01 and a type byte, then a header whose size and length
// field depend on the type (numbers little-endian):
//   FC  I frame, 16 bytes: byte 4 codec (low nibble) and size bits, 5 frame rate, 6 width / 8,
//       7 height / 8, 8-11 time word, 12-15 payload length
//   FD  P frame, 8 bytes: 4-7 payload length
//   FA  audio frame, 8 bytes: 4 0x0E, 5 0x02, 6-7 payload length
//   F9  information frame, 8 bytes: 4 kind, 6-7 payload length
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro_private_frame {

constexpr uint8_t kTypeInfo = 0xF9;
constexpr uint8_t kTypeAudio = 0xFA;
constexpr uint8_t kTypeIFrame = 0xFC;
constexpr uint8_t kTypePFrame = 0xFD;
constexpr size_t kLongestHeader = 16;

inline bool IsPrivateType(uint8_t type) {
    return type == kTypeInfo || type == kTypeAudio || type == kTypeIFrame || type == kTypePFrame;
}

inline size_t HeaderSize(uint8_t type) { return type == kTypeIFrame ? 16 : 8; }

inline uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t Le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// The first position at or after `from` where a private header starts, or where the end of the data
// might be the beginning of one (00, 00 00 or 00 00 01 at the very end); `size` when there is none.
inline size_t FindPrivateStart(const uint8_t *data, size_t size, size_t from) {
    for (size_t i = from; i < size; ++i) {
        if (data[i] != 0) continue;
        const size_t left = size - i;
        if (left == 1) return i;
        if (data[i + 1] != 0) continue;
        if (left == 2) return i;
        if (data[i + 2] != 1) continue;
        if (left == 3 || IsPrivateType(data[i + 3])) return i;
    }
    return size;
}

// The payload length a complete private header announces.
inline uint32_t PayloadLength(const uint8_t *header) {
    switch (header[3]) {
        case kTypeIFrame: return Le32(header + 12);
        case kTypePFrame: return Le32(header + 4);
        default: return Le16(header + 6);
    }
}

}  // namespace tavro_private_frame
