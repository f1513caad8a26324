// Small text and file-system helpers shared across the library: directory creation, text
// splitting, semaphore draining, playback error keys and conversions between UTF-8, UTF-16 and
// the local 8-bit encoding (the process locale's character set).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "common/logic_message.h"

class QSemaphore;

// Creates every missing level of a '/'-separated path. 1 when every level exists or was created;
// 0 for a null, empty or too long path (498 characters or more, nothing is created), or when a level
// cannot be created or exists as something other than a folder.
int MakeDirPath(const char *path);

// The characters before the first ':'; empty when the text has none.
QByteArray TextBeforeColon(const char *text);

// Takes the permits available at this moment, waiting at most 100 ms for them.
void DrainSemaphore(QSemaphore *sem);

// The translation key of a playback or download failure reported in `msg`; "" when the code is
// not a playback failure.
const char *PlaybackErrorText(const LogicMessage &msg);

// Decodes one UTF-8 sequence into a 16-bit value (higher bits are dropped). Returns the length of
// the sequence; 8 when the lead byte is invalid or the sequence ends early (a zero byte or a
// byte that is no continuation), with nothing stored; -1 for a null pointer.
int DecodeUtf8Char(uint16_t *out, const char *seq);

// Encodes a 16-bit value as 1 to 3 UTF-8 bytes (not terminated) and returns the count; -1 for the
// value 0 or a null buffer.
int EncodeUtf8Char(char *out, uint16_t value);

// Converts UTF-8 text to the local 8-bit encoding into `out`, skipping invalid input bytes. The
// result is always terminated and cut on a character boundary when it does not fit. Returns true
// when all of it fit; false when it was cut or an argument is null or `outSize` is 0.
bool Utf8ToLocal(const char *text, char *out, size_t outSize);

// Reads a local 8-bit text of at most `maxLen` bytes (less when terminated earlier).
QString LocalToQString(const char *text, size_t maxLen);

// Writes `s` in the local 8-bit encoding into a fixed field: terminated, cut on a character
// boundary. Returns false when it was cut or the field is unusable.
bool QStringToLocalField(const QString &s, char *out, size_t outSize);

// A device's (or any outside) name made fit to be part of one file or folder name: every "/", "\"
// and control character (newline, ESC, ...) becomes "_". Joined behind a fixed prefix, as in
// "Ch1_<name>", the result is one path component that names no other folder.
QString SafeNamePart(const QString &name);

// `part` (a SafeNamePart) cut to at most `maxBytes` bytes of the local 8-bit encoding: a part that
// fits is kept as it is; a longer one keeps as much of its beginning as leaves room for "~" and 8
// hexadecimal digits of a hash of the whole part, so that two names that begin alike still give two
// parts, and the same name always the same one. Empty when `maxBytes` is below kShortestNamePart.
constexpr int kShortestNamePart = 9;
QString FitNamePart(const QString &part, int maxBytes);
