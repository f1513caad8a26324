/*
 * Enciphers and deciphers 64-bit blocks with Blowfish, singly or over a whole buffer. Initialize
 * must succeed first: it folds the key into the P-array and then runs EncipherBlock over the
 * half-built schedule to replace every subkey and S-box entry. The ECB calls share RunEcb, which
 * refuses an unkeyed object; the single-block calls make no such check.
 */
#include "data/password_blowfish.h"

#include <string.h>

#include <cstring>

namespace {

#include "data/password_blowfish_tables.inc"

constexpr int kRounds = 16;

// Shifts give the same word on any host byte order: bytes 01 02 03 04 read as 0x01020304.
uint32_t LoadBigEndian(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void StoreBigEndian(uint32_t v, uint8_t *p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

PasswordBlowfish::PasswordBlowfish() { Wipe(); }

PasswordBlowfish::~PasswordBlowfish() { Wipe(); }

void PasswordBlowfish::Wipe() {
    // The schedule is derived from the key: leave nothing of it behind in freed memory.
    explicit_bzero(m_p, sizeof(m_p));
    explicit_bzero(m_s, sizeof(m_s));
    m_keyed = false;
}

bool PasswordBlowfish::Initialize(const uint8_t *key, size_t keyLength) {
    // Wiping before the checks means that a refused key leaves the object unkeyed, not still
    // holding the previous key.
    Wipe();
    if (key == nullptr || keyLength < kMinKeyLength || keyLength > kMaxKeyLength) return false;

    std::memcpy(m_p, kInitialP, sizeof(m_p));
    std::memcpy(m_s, kInitialS, sizeof(m_s));

    // The key bytes, repeated as often as needed, are folded into the P-array word by word.
    size_t k = 0;
    // The 18 words take 72 key bytes, so an 8-byte key is used nine times over. The modulo relies
    // on the length check above having ruled out zero.
    for (uint32_t &p : m_p) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            word = (word << 8) | key[k];
            k = (k + 1) % keyLength;
        }
        p ^= word;
    }

    // Then every subkey is replaced, in order, by the encipherment of the running block.
    uint32_t left = 0;
    uint32_t right = 0;
    // Each call already uses the subkeys stored by the calls before it, so the order is part of
    // the result: 9 calls fill the P-array, then 512 fill the S-boxes.
    for (size_t i = 0; i < 18; i += 2) {
        EncipherBlock(left, right);
        m_p[i] = left;
        m_p[i + 1] = right;
    }
    for (auto &box : m_s) {
        for (size_t i = 0; i < 256; i += 2) {
            EncipherBlock(left, right);
            box[i] = left;
            box[i + 1] = right;
        }
    }
    m_keyed = true;
    return true;
}

// The four bytes of `x` each pick a word from their own S-box; the additions wrap at 2^32, as the
// cipher requires.
uint32_t PasswordBlowfish::Round(uint32_t x) const {
    const uint32_t a = m_s[0][x >> 24];
    const uint32_t b = m_s[1][(x >> 16) & 0xFF];
    const uint32_t c = m_s[2][(x >> 8) & 0xFF];
    const uint32_t d = m_s[3][x & 0xFF];
    return ((a + b) ^ c) + d;
}

void PasswordBlowfish::EncipherBlock(uint32_t &left, uint32_t &right) const {
    uint32_t l = left;
    uint32_t r = right;
    // Each pass does two rounds with the halves in exchanged roles, which saves swapping them
    // after every round.
    for (int i = 0; i < kRounds; i += 2) {
        l ^= m_p[i];
        r ^= Round(l);
        r ^= m_p[i + 1];
        l ^= Round(r);
    }
    l ^= m_p[kRounds];
    r ^= m_p[kRounds + 1];
    // The last round's halves leave swapped.
    left = r;
    right = l;
}

// The same network with the subkeys taken backwards, 17 down to 0. It undoes EncipherBlock because
// that leaves its halves swapped, just as this one expects them.
void PasswordBlowfish::DecipherBlock(uint32_t &left, uint32_t &right) const {
    uint32_t l = left;
    uint32_t r = right;
    for (int i = kRounds + 1; i > 1; i -= 2) {
        l ^= m_p[i];
        r ^= Round(l);
        r ^= m_p[i - 1];
        l ^= Round(r);
    }
    l ^= m_p[1];
    r ^= m_p[0];
    left = r;
    right = l;
}

bool PasswordBlowfish::EncipherEcb(uint8_t *data, size_t length) const {
    return RunEcb(data, length, &PasswordBlowfish::EncipherBlock);
}

bool PasswordBlowfish::DecipherEcb(uint8_t *data, size_t length) const {
    return RunEcb(data, length, &PasswordBlowfish::DecipherBlock);
}

// Each 8-byte block on its own, read and written as two big-endian words.
bool PasswordBlowfish::RunEcb(uint8_t *data, size_t length, BlockOp op) const {
    // A length of 0 passes and succeeds without touching the buffer.
    if (!m_keyed || data == nullptr || length % kBlockSize != 0) return false;
    for (size_t off = 0; off < length; off += kBlockSize) {
        uint32_t l = LoadBigEndian(data + off);
        uint32_t r = LoadBigEndian(data + off + 4);
        (this->*op)(l, r);
        StoreBigEndian(l, data + off);
        StoreBigEndian(r, data + off + 4);
    }
    return true;
}
