#include "media/private_head.h"

namespace tavro {

namespace {

constexpr int32_t kTypeI = 0;
constexpr int32_t kTypeP = 1;
constexpr int32_t kTypeAudio = 2;

constexpr uint32_t kFirstYear = 2000;
constexpr uint32_t kLastYear = 2063;  // six bits of years
constexpr uint32_t kByteMax = 0xFF;
constexpr uint32_t kAudioLengthMax = 0xFFFF;

// Bits of each time field in the packed word, from the second up.
constexpr uint32_t kSecondBits = 6;
constexpr uint32_t kMinuteBits = 6;
constexpr uint32_t kHourBits = 5;
constexpr uint32_t kDayBits = 5;
constexpr uint32_t kMonthBits = 4;

// Six bits accept 0 to 63; bits must stay below 32 for the shift to be defined.
constexpr bool Fits(uint32_t value, uint32_t bits) { return value < (1u << bits); }

// Sizes are tested after the division, so up to 2047 passes.
bool IFieldsFit(const PrivateHeadFields &f) {
    return f.frameRate <= kByteMax && f.width / 8 <= kByteMax && f.height / 8 <= kByteMax && f.year >= kFirstYear &&
           f.year <= kLastYear && Fits(f.second, kSecondBits) && Fits(f.minute, kMinuteBits) &&
           Fits(f.hour, kHourBits) && Fits(f.day, kDayBits) && Fits(f.month, kMonthBits);
}

// Shifts make the byte order independent of the host: 0x12345678 is stored as 78 56 34 12.
void StoreLe32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[2] = static_cast<uint8_t>((value >> 16) & 0xFF);
    at[3] = static_cast<uint8_t>((value >> 24) & 0xFF);
}

void StoreStartCode(uint8_t *at, uint8_t kind) {
    at[0] = 0x00;
    at[1] = 0x00;
    at[2] = 0x01;
    at[3] = kind;
}

}  // namespace

// The shifts come to 6, 12, 17, 22 and 26, which leaves six bits for the year. Nothing is masked:
// an oversized field would spill into the next, so check the ranges first.
uint32_t PackPrivateTime(const PrivateHeadFields &f) {
    constexpr uint32_t minuteShift = kSecondBits;
    constexpr uint32_t hourShift = minuteShift + kMinuteBits;
    constexpr uint32_t dayShift = hourShift + kHourBits;
    constexpr uint32_t monthShift = dayShift + kDayBits;
    constexpr uint32_t yearShift = monthShift + kMonthBits;
    return f.second | f.minute << minuteShift | f.hour << hourShift | f.day << dayShift | f.month << monthShift |
           (f.year - kFirstYear) << yearShift;
}

// Writes to out only on success; a false result leaves it untouched.
bool BuildPrivateHead(int32_t type, const PrivateHeadFields &fields, uint32_t length, PrivateHead *out) {
    PrivateHead head;
    switch (type) {
        case kTypeI:
            if (!IFieldsFit(fields)) return false;
            StoreStartCode(head.bytes, 0xFC);
            head.bytes[4] = 0x02;
            head.bytes[5] = static_cast<uint8_t>(fields.frameRate);
            // Stored in units of 8 pixels: 1920 x 1080 becomes 240 and 135.
            head.bytes[6] = static_cast<uint8_t>(fields.width / 8);
            head.bytes[7] = static_cast<uint8_t>(fields.height / 8);
            StoreLe32(head.bytes + 8, PackPrivateTime(fields));
            StoreLe32(head.bytes + 12, length);
            head.size = kPrivateIHeadSize;
            break;
        case kTypeP:
            StoreStartCode(head.bytes, 0xFD);
            StoreLe32(head.bytes + 4, length);
            head.size = kPrivatePHeadSize;
            break;
        case kTypeAudio:
            // The audio head has two bytes for the length, the others four.
            if (length > kAudioLengthMax) return false;
            StoreStartCode(head.bytes, 0xFA);
            head.bytes[4] = 0x0E;
            head.bytes[5] = 0x02;
            head.bytes[6] = static_cast<uint8_t>(length & 0xFF);
            head.bytes[7] = static_cast<uint8_t>((length >> 8) & 0xFF);
            head.size = kPrivateAudioHeadSize;
            break;
        default: break;
    }
    *out = head;
    return true;
}

}  // namespace tavro
