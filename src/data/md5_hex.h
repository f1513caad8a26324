// MD5 digests (RFC 1321) written as hexadecimal text, and the device id the LAN searches derive
// from a MAC address when a found device reports no serial.
#pragma once

#include <cstddef>

// MD5 of the zero-terminated `text`, zero-terminated into `out`:
//   type 0: digest bytes 4-11, lower-case (16 digits)   type 1: the same, upper-case
//   type 2: all 16 bytes, lower-case (32 digits)        type 3: the same, upper-case
// False, with `out` untouched, for any other type, a null argument or a buffer too small.
bool Md5Hex(char *out, size_t outSize, const char *text, int type);

// The MAC text ("00:12:34:56:78:9A", ':' separators optional, either case) read as one
// hexadecimal number, plus 5, written as "%012llx", through Md5Hex type 0: 16 lower-case digits.
// False, with `out` untouched, when the text holds no hex digits, anything but hex digits and
// ':', more than 16 digits, or `out` is smaller than 17 bytes.
bool MacToDeviceId(const char *macText, char *out, size_t outSize);
