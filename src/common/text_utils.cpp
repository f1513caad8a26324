#include "common/text_utils.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <QCryptographicHash>
#include <QSemaphore>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxDirPathLen = 498;
constexpr int kDrainWaitMs = 100;
constexpr int kInvalidSequence = 8;

bool IsDirectory(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes sure one level exists as a folder. Another process may create it between the check and
// the mkdir; that still counts as success.
bool EnsureDirectory(const char *path) {
    struct stat st;
    if (::stat(path, &st) == 0) return S_ISDIR(st.st_mode);
    if (::mkdir(path, 0777) == 0) return true;
    return errno == EEXIST && IsDirectory(path);
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not one:
// a bad lead byte, a missing continuation, an overlong form, a surrogate or a value past U+10FFFF.
size_t ValidSequenceLength(const unsigned char *p, size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t len = 0;
    uint32_t value = 0;
    uint32_t minValue = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        value = lead & 0x1F;
        minValue = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        value = lead & 0x0F;
        minValue = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        value = lead & 0x07;
        minValue = 0x10000;
    } else {
        return 0;
    }
    if (len > left) return 0;
    for (size_t i = 1; i < len; ++i) {
        if (!IsContinuation(p[i])) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minValue || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return len;
}

struct PlaybackErrorEntry {
    int32_t code;
    bool anyResult;
    int32_t result;
    const char *text;
};

// First match wins, so each code's catch-all comes after its specific results.
constexpr PlaybackErrorEntry kPlaybackErrors[] = {
    {403, false, 2, "Tip.The channel is opened!"},
    {403, false, 3, "Tip.Open file failed!"},
    {403, false, 4, "Tip.No power!"},
    {403, false, 5, "Tip.The device is removed!"},
    {403, true, 0, "Tip.Unknown error!"},
    {7, true, 0, "Tip.Playback or download error!"},
};

}  // namespace

int MakeDirPath(const char *path) {
    if (path == nullptr || path[0] == '\0') return 0;
    const size_t len = strnlen(path, kMaxDirPathLen);
    if (len >= kMaxDirPathLen) return 0;

    std::string work(path, len);
    if (work.back() != '/') work.push_back('/');
    for (size_t i = 0; i < work.size(); ++i) {
        if (work[i] != '/') continue;
        // The empty prefix before the root of an absolute path, and the empty levels of "a//b",
        // are nothing to create.
        if (i == 0 || work[i - 1] == '/') continue;
        work[i] = '\0';
        const bool ok = EnsureDirectory(work.c_str());
        work[i] = '/';
        if (!ok) return 0;
    }
    return 1;
}

QByteArray TextBeforeColon(const char *text) {
    if (text == nullptr) return QByteArray();
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) return QByteArray();
    return QByteArray(text, static_cast<qsizetype>(colon - text));
}

void DrainSemaphore(QSemaphore *sem) {
    if (sem == nullptr) return;
    const int available = sem->available();
    if (available > 0) (void)sem->tryAcquire(available, kDrainWaitMs);
}

const char *PlaybackErrorText(const LogicMessage &msg) {
    for (const PlaybackErrorEntry &e : kPlaybackErrors) {
        if (e.code == msg.code && (e.anyResult || e.result == msg.result)) return e.text;
    }
    return "";
}

int DecodeUtf8Char(uint16_t *out, const char *seq) {
    if (out == nullptr || seq == nullptr) return -1;
    const unsigned char lead = static_cast<unsigned char>(seq[0]);
    int len = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
        len = 1;
        value = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        len = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        len = 4;
        value = lead & 0x07;
    } else if (lead >= 0xF8 && lead <= 0xFB) {
        len = 5;
        value = lead & 0x03;
    } else if (lead >= 0xFC && lead <= 0xFD) {
        len = 6;
        value = lead & 0x01;
    } else {
        return kInvalidSequence;
    }
    // A zero byte is no continuation, so the walk never passes the end of the text.
    for (int i = 1; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(seq[i]);
        if (!IsContinuation(b)) return kInvalidSequence;
        value = (value << 6) | (b & 0x3F);
    }
    *out = static_cast<uint16_t>(value);
    return len;
}

int EncodeUtf8Char(char *out, uint16_t value) {
    if (out == nullptr || value == 0) return -1;
    if (value < 0x80) {
        out[0] = static_cast<char>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<char>(0xC0 | (value >> 6));
        out[1] = static_cast<char>(0x80 | (value & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (value >> 12));
    out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (value & 0x3F));
    return 3;
}

bool Utf8ToLocal(const char *text, char *out, size_t outSize) {
    if (out == nullptr || outSize == 0) return false;
    if (text == nullptr) {
        out[0] = '\0';
        return false;
    }
    // Keep only well-formed sequences; a byte that starts none is dropped alone and the scan
    // resumes at the next byte. Filtering here, rather than dropping U+FFFD after decoding, keeps
    // a genuine U+FFFD of the input.
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const size_t len = std::strlen(text);
    QByteArray clean;
    clean.reserve(static_cast<qsizetype>(len));
    for (size_t i = 0; i < len;) {
        const size_t n = ValidSequenceLength(p + i, len - i);
        if (n == 0) {
            ++i;
            continue;
        }
        clean.append(text + i, static_cast<qsizetype>(n));
        i += n;
    }
    return QStringToLocalField(QString::fromUtf8(clean), out, outSize);
}

QString LocalToQString(const char *text, size_t maxLen) {
    if (text == nullptr || maxLen == 0) return QString();
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(strnlen(text, maxLen)));
}

bool QStringToLocalField(const QString &s, char *out, size_t outSize) {
    if (out == nullptr || outSize == 0) return false;
    // The local 8-bit encoding of Qt 6 on Linux is UTF-8, so the field's UTF-8 boundary cut is a
    // character-boundary cut.
    const QByteArray local = s.toLocal8Bit();
    return CopyTextField(out, outSize, local.constData());
}

QString FitNamePart(const QString &part, int maxBytes) {
    if (part.toLocal8Bit().size() <= maxBytes) return part;
    if (maxBytes < kShortestNamePart) return QString();
    const QByteArray whole = part.toUtf8();
    const QString tag = QLatin1Char('~') +
                        QString::fromLatin1(QCryptographicHash::hash(whole, QCryptographicHash::Md5).toHex().left(8));
    QString head;
    for (const QChar c : part) {
        if ((head + c).toLocal8Bit().size() + kShortestNamePart > maxBytes) break;
        head += c;
    }
    // A surrogate pair cut in the middle is no character.
    if (!head.isEmpty() && head.back().isHighSurrogate()) head.chop(1);
    return head + tag;
}

QString SafeNamePart(const QString &name) {
    QString safe = name;
    for (QChar &c : safe) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control) {
            c = QLatin1Char('_');
        }
    }
    return safe;
}
