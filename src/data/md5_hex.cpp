/*
 * Turns text into MD5 hexadecimal digits, and a MAC address into an id made of the same kind of
 * digits. MacToDeviceId reads the address as a number, formats it again and passes that text to
 * Md5Hex, which takes its byte range and letter case from a table. Nothing is kept between calls,
 * and the output buffer is first written after every check has passed.
 */
#include "data/md5_hex.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Md5Layout {
    int firstByte;
    int byteCount;
    const char *digits;
};

// Indexed by type.
const Md5Layout kMd5Layouts[] = {
    {4, 8, "0123456789abcdef"},
    {4, 8, "0123456789ABCDEF"},
    {0, 16, "0123456789abcdef"},
    {0, 16, "0123456789ABCDEF"},
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool Md5Hex(char *out, size_t outSize, const char *text, int type) {
    if (out == nullptr || text == nullptr) return false;
    if (type < 0 || type >= static_cast<int>(sizeof(kMd5Layouts) / sizeof(kMd5Layouts[0]))) return false;
    const Md5Layout &layout = kMd5Layouts[type];
    const size_t digitCount = 2 * static_cast<size_t>(layout.byteCount);
    // The extra byte is for the terminator: type 0 needs 2 * 8 + 1 = 17 bytes, type 2 needs 33.
    if (outSize < digitCount + 1) return false;

    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(text, static_cast<qsizetype>(std::strlen(text))),
                                                       QCryptographicHash::Md5);
    for (int i = 0; i < layout.byteCount; ++i) {
        const auto byte = static_cast<unsigned char>(digest.at(layout.firstByte + i));
        out[2 * i] = layout.digits[byte >> 4];
        out[2 * i + 1] = layout.digits[byte & 0x0F];
    }
    out[digitCount] = '\0';
    return true;
}

bool MacToDeviceId(const char *macText, char *out, size_t outSize) {
    if (macText == nullptr || out == nullptr) return false;
    uint64_t value = 0;
    int digits = 0;
    for (const char *p = macText; *p != '\0'; ++p) {
        if (*p == ':') continue;
        const int v = HexValue(*p);
        // Leading zeros count as digits too. Sixteen digits fill the 64 bits exactly, so the shift
        // below never drops one.
        if (v < 0 || ++digits > 16) return false;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    if (digits == 0) return false;

    // Wraps at 2^64 like the unsigned 64-bit sum it models; a 12-digit MAC never gets there.
    char number[24];
    // "00:12:34:56:78:9A" becomes "00123456789f"; the padding keeps the leading zeros, which are
    // part of the hashed text.
    std::snprintf(number, sizeof(number), "%012llx", static_cast<unsigned long long>(value + 5));
    return Md5Hex(out, outSize, number, 0);
}
