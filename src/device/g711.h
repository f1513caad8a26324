// G.711 encoding of talk audio: signed 16-bit samples to one A-law or mu-law byte each.
//
// A sample of 0 or more gets the standard G.711 code (A-law with its even bits inverted; mu-law with
// its bias of 33 on the 14-bit magnitude). A negative sample gets the code of its magnitude with the
// sign bit (bit 7) cleared, so code(-x) is code(x) without bit 7; -32768, whose magnitude does not fit,
// is encoded as -32767. At step boundaries this can differ by one step from encoders that quantise
// negative samples on their own scale. All functions are safe on any number of threads at once.
#pragma once

#include <cstdint>

namespace tavro {

// The A-law and mu-law codes of one sample.
uint8_t LinearToALaw(int16_t sample);
uint8_t LinearToMuLaw(int16_t sample);

// Encode `length` bytes of little-endian 16-bit samples (any alignment) into `out`, one byte per
// sample, and set *outLength to the number of bytes written: length / 2, so an odd last byte is
// ignored. `out` must hold length / 2 bytes. Return 1; -1 when a pointer is null or `length` is
// negative, and then nothing is written (*outLength included).
int32_t EncodeALaw(const uint8_t *samples, uint8_t *out, int32_t length, int32_t *outLength);
int32_t EncodeMuLaw(const uint8_t *samples, uint8_t *out, int32_t length, int32_t *outLength);

}  // namespace tavro
