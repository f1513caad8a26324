// Fixed-size text fields of the library's records and the vendors' answer blocks: read no further
// than the field, written cut to fit and always terminated.
#pragma once

#include <QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace tavro {

// The text of a field, up to its first zero byte and never past its end.
inline std::string FieldString(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }
template <size_t N>
std::string FieldString(const char (&field)[N]) {
    return FieldString(field, N);
}
inline QByteArray FieldBytes(const char *field, size_t size) {
    return QByteArray(field, static_cast<int>(strnlen(field, size)));
}
template <size_t N>
QByteArray FieldBytes(const char (&field)[N]) {
    return FieldBytes(field, N);
}

// Copies a text into a field, cut to fit (bytes, not characters) and terminated.
template <size_t N>
void SetField(char (&field)[N], const char *text, size_t length) {
    const size_t n = std::min(length, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}
template <size_t N>
void SetField(char (&field)[N], const std::string &text) {
    SetField(field, text.data(), text.size());
}
template <size_t N>
void SetField(char (&field)[N], const QByteArray &text) {
    SetField(field, text.constData(), static_cast<size_t>(text.size()));
}
template <size_t N>
void SetField(char (&field)[N], const char *text) {
    SetField(field, text, std::strlen(text));
}

}  // namespace tavro
