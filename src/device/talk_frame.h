// The frame in which one captured talk block goes to the device: an 8-byte header, then the payload.
//
//   bytes 0-2  00 00 01
//   byte 3     F0 for talk modes 0, 1 and 4; FA for mode 2
//   byte 4     audio codec: 14 G.711 A-law (mode 2), 10 G.711 mu-law (mode 4), 7 raw PCM (modes 0
//              and 1; 12 instead when the sample width is 16)
//   byte 5     2
//   bytes 6-7  payload length in bytes, little-endian
//   payload    modes 0 and 1: the captured bytes, each minus 128 (modulo 256); mode 2: one A-law
//              byte per 16-bit sample; mode 4: one mu-law byte per 16-bit sample
//
// Mode 3, modes above 4 and negative modes give an empty frame. A 640-byte block of 16-bit samples
// gives a 328-byte frame in modes 2 and 4 and a 648-byte frame in modes 0 and 1.
#pragma once

#include <cstdint>
#include <vector>

namespace tavro {

// The largest frame the talk sends.
constexpr int32_t kTalkFrameMaxSize = 4096;
constexpr int32_t kTalkFrameHeaderSize = 8;

// Builds the frame of `length` captured bytes into `out` (outSize bytes) without allocating, and
// returns its size. 0 means that nothing is to be sent: an empty frame (mode 3, above 4, below 0), a
// length of 0 or less, a null pointer, or a frame that would be larger than kTalkFrameMaxSize or
// than outSize (nothing is written then).
int32_t BuildTalkFrame(int32_t mode, int32_t sampleWidth, const uint8_t *data, int32_t length, uint8_t *out,
                       int32_t outSize);

// The same as a byte string: empty when nothing is to be sent.
std::vector<uint8_t> TalkFrame(int32_t mode, int32_t sampleWidth, const std::vector<uint8_t> &data);

}  // namespace tavro
