// openssl as the outside reference for the stored password form (Blowfish in ECB mode).
#pragma once

#include <QByteArray>
#include <string>

namespace tavro_test {

// `data` enciphered (or deciphered) by openssl's Blowfish in ECB mode without padding under the
// key given in hex, or "openssl failed: " and its error text. A shorter key is repeated to the
// 16 bytes openssl takes; Blowfish's key schedule repeats the key, so a repeated key whose length
// divides 16 schedules exactly like the key itself.
QByteArray OpensslBlowfishEcb(const std::string &keyHex, bool decrypt, const QByteArray &data);

// `data` enciphered as above, as upper-case hex (the stored form's text), or the failure text.
std::string OpensslBlowfishEcbHex(const std::string &keyHex, const QByteArray &data);

// The password zero-padded to the stored form's block size (always at least one zero byte).
QByteArray PaddedBlock(const std::string &password);

}  // namespace tavro_test
