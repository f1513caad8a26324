// The stored form of the passwords the library keeps in its databases, and the keys behind it.
//
// A password of L bytes is stored as P = (L & ~7) + 8 bytes (the password, then zero bytes),
// enciphered block by block with Blowfish in ECB mode under an 8-byte key, written as 2P
// upper-case hexadecimal digits. Key A enciphers device and record-plan passwords, key B is the
// alternative key of the same routines, key C enciphers user passwords.
//
// Every routine takes the size of its output buffer, writes a zero-terminated result, and leaves
// the buffer untouched when it fails. A password is read up to its terminator or 63 bytes, so a
// full 64-byte password field without a terminator is still bounded. Stored texts longer than
// 128 digits are refused. The routines may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// keyFlag 1: key A, 0: key B; any other flag fails.
bool EncryptPassword(const char *text, char *out, size_t outSize, int keyFlag);
// 1 when `storedText` is a valid stored form and the key is usable, else 0.
int DecryptPassword(const char *storedText, char *out, size_t outSize, int keyFlag);

// The same stored form under key C.
bool EncryptUserPassword(const char *text, char *out, size_t outSize);
int DecryptUserPassword(const char *storedText, char *out, size_t outSize);

namespace tavro {

constexpr size_t kPasswordKeyLength = 8;

// The key 'A', 'B' or 'C' from the "Password" group of <application folder>/config.ini
// (PasswordKeyA, PasswordKeyB, PasswordKeyC: 16 hexadecimal digits each). A key that is not set
// yet is made from 8 random bytes and written there once (through WriteSettings, which first
// moves a config.ini that cannot be parsed aside), and config.ini is then made readable by its
// owner only. A malformed value is reported in the error log (by name) and left as it is;
// the key is then unusable. Keys are kept per config.ini path after their first load.
bool LoadPasswordKey(char which, uint8_t out[kPasswordKeyLength]);

// Drops the kept keys, so that the next use reads config.ini again.
void ForgetPasswordKeys();

}  // namespace tavro
