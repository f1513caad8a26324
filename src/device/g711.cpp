#include "device/g711.h"

#include <cstring>

#include "TavroClient.h"

namespace tavro {
namespace {

// Number of significant bits of v (0 for 0).
constexpr int32_t BitLength(int32_t v) {
    int32_t bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// A-law code of a non-negative sample whose magnitude / 16 is `step` (0-2047): segment 0 takes
// steps 0-15 one by one, segment s >= 1 covers steps [8 << s, 16 << s) in 16 equal parts.
constexpr uint8_t ALawOfStep(int32_t step) {
    int32_t segment = 0;
    int32_t mantissa = step;
    if (step >= 16) {
        segment = BitLength(step) - 4;
        mantissa = (step >> (segment - 1)) & 0x0F;
    }
    return static_cast<uint8_t>(((segment << 4) | mantissa | 0x80) ^ 0x55);
}

// Mu-law code of a non-negative sample of magnitude `magnitude` (0-32767): the 14-bit magnitude plus
// the bias of 33, limited to 13 bits, falls into segment s when it lies in [32 << s, 64 << s), which
// is cut into 16 equal parts; the code is the segment and part, inverted.
constexpr uint8_t MuLawOfMagnitude(int32_t magnitude) {
    int32_t biased = (magnitude >> 2) + 33;
    if (biased > 0x1FFF) biased = 0x1FFF;
    const int32_t segment = BitLength(biased) - 6;
    const int32_t mantissa = (biased >> (segment + 1)) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ 0xFF);
}

constexpr int32_t kALawEntries = 2048;   // magnitude / 16
constexpr int32_t kMuLawEntries = 4096;  // (magnitude - 4) / 8

// Codes of non-negative samples by magnitude, built at compile time.
struct Tables {
    uint8_t alaw[kALawEntries] = {};
    uint8_t mulaw[kMuLawEntries] = {};

    constexpr Tables() {
        for (int32_t i = 0; i < kALawEntries; ++i) alaw[i] = ALawOfStep(i);
        // Every magnitude of [8 i + 4, 8 i + 11] has the same mu-law code.
        for (int32_t i = 0; i < kMuLawEntries; ++i) mulaw[i] = MuLawOfMagnitude(8 * i + 4);
    }
};

constexpr Tables kTables;

static_assert(ALawOfStep(0) == 0xD5 && ALawOfStep(1000 / 16) == 0xFA, "A-law codes");
static_assert(MuLawOfMagnitude(0) == 0xFF && MuLawOfMagnitude(1000) == 0xCE, "mu-law codes");

// Magnitude of a sample, with -32768 taken as -32767.
inline int32_t Magnitude(int16_t sample) {
    if (sample >= 0) return sample;
    return sample == INT16_MIN ? 32767 : -static_cast<int32_t>(sample);
}

inline uint8_t Signed(uint8_t positiveCode, int16_t sample) {
    return sample < 0 ? static_cast<uint8_t>(positiveCode & 0x7F) : positiveCode;
}

template <uint8_t (*Encode)(int16_t)>
int32_t EncodeBuffer(const uint8_t *samples, uint8_t *out, int32_t length, int32_t *outLength) {
    if (samples == nullptr || out == nullptr || outLength == nullptr || length < 0) return TAVRO_FAILED;
    const int32_t count = length / 2;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *bytes = samples + 2 * i;
        const uint16_t bits = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
        int16_t sample = 0;
        std::memcpy(&sample, &bits, sizeof sample);
        out[i] = Encode(sample);
    }
    *outLength = count;
    return 1;
}

}  // namespace

uint8_t LinearToALaw(int16_t sample) { return Signed(kTables.alaw[Magnitude(sample) >> 4], sample); }

uint8_t LinearToMuLaw(int16_t sample) {
    const int32_t magnitude = Magnitude(sample);
    const uint8_t code = magnitude < 4 ? uint8_t{0xFF} : kTables.mulaw[(magnitude - 4) >> 3];
    return Signed(code, sample);
}

int32_t EncodeALaw(const uint8_t *samples, uint8_t *out, int32_t length, int32_t *outLength) {
    return EncodeBuffer<LinearToALaw>(samples, out, length, outLength);
}

int32_t EncodeMuLaw(const uint8_t *samples, uint8_t *out, int32_t length, int32_t *outLength) {
    return EncodeBuffer<LinearToMuLaw>(samples, out, length, outLength);
}

}  // namespace tavro
