/*
 * Wraps one captured talk block for the device. The mode picks the header bytes and the payload
 * size, the size is checked before anything is written, then the payload goes in and the header
 * last. TalkFrame runs the same builder over a temporary buffer of the largest size.
 */
#include "device/talk_frame.h"

#include <cstddef>

#include "device/g711.h"

namespace tavro {
namespace {

constexpr uint8_t kMarkPcm = 0xF0;
constexpr uint8_t kMarkALaw = 0xFA;
constexpr uint8_t kCodecPcm8 = 7;
constexpr uint8_t kCodecPcm16 = 12;
constexpr uint8_t kCodecMuLaw = 10;
constexpr uint8_t kCodecALaw = 14;
constexpr int32_t kWideSamples = 16;

}  // namespace

int32_t BuildTalkFrame(int32_t mode, int32_t sampleWidth, const uint8_t *data, int32_t length, uint8_t *out,
                       int32_t outSize) {
    if (data == nullptr || out == nullptr || length <= 0) return 0;
    uint8_t mark = 0;
    uint8_t codec = 0;
    int32_t payload = 0;
    switch (mode) {
        case 0:
        case 1:
            mark = kMarkPcm;
            codec = sampleWidth == kWideSamples ? kCodecPcm16 : kCodecPcm8;
            payload = length;
            break;
        case 2:
            mark = kMarkALaw;
            codec = kCodecALaw;
            // Two captured bytes make one encoded byte: 640 give 320. A single byte gives 0, which
            // the size check below refuses.
            payload = length / 2;
            break;
        case 4:
            mark = kMarkPcm;
            codec = kCodecMuLaw;
            payload = length / 2;
            break;
        default: return 0;
    }
    const int32_t size = kTalkFrameHeaderSize + payload;
    // With the 8-byte header, the payload can be at most 4088 bytes.
    if (payload <= 0 || size > kTalkFrameMaxSize || size > outSize) return 0;

    uint8_t *body = out + kTalkFrameHeaderSize;
    if (mode == 2 || mode == 4) {
        int32_t written = 0;
        const int32_t encoded =
            mode == 2 ? EncodeALaw(data, body, length, &written) : EncodeMuLaw(data, body, length, &written);
        // The encoder may already have filled part of the body here, but the header is still
        // unwritten and the caller gets 0.
        if (encoded != 1 || written != payload) return 0;
    } else {
        // The cast wraps modulo 256: 200 becomes 72, and 0 becomes 128.
        for (int32_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(data[i] - 128);
    }
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = mark;
    out[4] = codec;
    out[5] = 0x02;
    out[6] = static_cast<uint8_t>(payload & 0xFF);
    // Low byte first: a payload of 320 (0x0140) is stored as 40 01.
    out[7] = static_cast<uint8_t>((payload >> 8) & 0xFF);
    return size;
}

std::vector<uint8_t> TalkFrame(int32_t mode, int32_t sampleWidth, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> frame(kTalkFrameMaxSize);
    const int32_t size = BuildTalkFrame(mode, sampleWidth, data.data(), static_cast<int32_t>(data.size()), frame.data(),
                                        kTalkFrameMaxSize);
    // A size of 0 leaves the vector empty, which is how a refused block reaches the caller.
    frame.resize(static_cast<size_t>(size));
    return frame;
}

}  // namespace tavro
