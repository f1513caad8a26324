// PasswordBlowfish: the Blowfish block cipher (16 rounds, 18-word P-array, four 256-word S-boxes
// seeded from the digits of pi, the standard key schedule) as the password store uses it: one
// 64-bit block at a time, or a whole buffer in ECB mode.
//
// An object holds one key's schedule and is not shared between threads; callers build one per use.
#pragma once

#include <cstddef>
#include <cstdint>

class PasswordBlowfish {
public:
    static constexpr size_t kBlockSize = 8;
    static constexpr size_t kMinKeyLength = 1;
    static constexpr size_t kMaxKeyLength = 56;

    PasswordBlowfish();
    ~PasswordBlowfish();
    PasswordBlowfish(const PasswordBlowfish &) = delete;
    PasswordBlowfish &operator=(const PasswordBlowfish &) = delete;

    // Runs the key schedule. False (and the object stays unkeyed) for a null key or a length
    // outside 1-56 bytes.
    bool Initialize(const uint8_t *key, size_t keyLength);

    // One block as its two 32-bit halves, in place.
    void EncipherBlock(uint32_t &left, uint32_t &right) const;
    void DecipherBlock(uint32_t &left, uint32_t &right) const;

    // A buffer of whole blocks in ECB mode, in place. Each block is read as two big-endian words
    // (first byte most significant). False, with the buffer untouched, when the object is unkeyed,
    // the buffer is null or the length is not a multiple of 8.
    bool EncipherEcb(uint8_t *data, size_t length) const;
    bool DecipherEcb(uint8_t *data, size_t length) const;

private:
    using BlockOp = void (PasswordBlowfish::*)(uint32_t &, uint32_t &) const;
    bool RunEcb(uint8_t *data, size_t length, BlockOp op) const;
    uint32_t Round(uint32_t x) const;
    void Wipe();

    uint32_t m_p[18];
    uint32_t m_s[4][256];
    bool m_keyed = false;
};
