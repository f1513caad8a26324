// The maker's private frame header: the start code 00 00 01, a type byte and the fields of the
// type. Devices send their streams in this form; the host writes its own frames in it through
// AddPrivateHead/AddPrivateHead1, and the recording reads it back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro {

constexpr size_t kPrivateIHeadSize = 16;
constexpr size_t kPrivatePHeadSize = 8;
constexpr size_t kPrivateAudioHeadSize = 8;
constexpr size_t kPrivateHeadMaxSize = kPrivateIHeadSize;

// The header's fields as unsigned values; only an I frame reads the time, rate and size.
struct PrivateHeadFields {
    uint32_t year = 2000;
    uint32_t month = 0;
    uint32_t day = 0;
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;
    uint32_t frameRate = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PrivateHead {
    uint8_t bytes[kPrivateHeadMaxSize] = {};
    size_t size = 0;  // 0 for a type that has no header
};

// The I frame's 32-bit time: second | minute << 6 | hour << 12 | day << 17 | month << 22 |
// (year - 2000) << 26. The fields must fit (see BuildPrivateHead).
uint32_t PackPrivateTime(const PrivateHeadFields &fields);

// Builds the header of `type` (0 I, 1 P, 2 audio, other: none) for a payload of `length` bytes.
// False, leaving `out` as it was, when a value does not fit its field: a rate, width / 8 or
// height / 8 above 255, a year outside 2000-2063, a time field wider than its bits (I frames), or
// an audio payload above 65535 bytes.
bool BuildPrivateHead(int32_t type, const PrivateHeadFields &fields, uint32_t length, PrivateHead *out);

}  // namespace tavro
