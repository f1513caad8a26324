/*
 * Converts passwords to and from their stored hexadecimal form and manages the keys this needs.
 * The public routines choose a key letter and go through EncryptWithKey or DecryptWithKey, which
 * ask LoadPasswordKey for the key and let PasswordBlowfish do the block work. Keys come from a
 * process-wide cache guarded by a mutex; a miss reads config.ini or makes and stores a new key
 * there. Working copies of keys and passwords sit in buffers that are wiped on every way out.
 */
#include "data/password_cipher.h"

#include <string.h>

#include <QRandomGenerator>
#include <QString>
#include <array>
#include <cstring>
#include <map>

#include "common/deferred_raises.h"
#include "common/ini_file.h"
#include "common/mutex.h"
#include "common/write_log_thread.h"
#include "data/password_blowfish.h"
#include "data/settings_file.h"

namespace {

// Longest password read from a caller's field (fields are 64 bytes and may lack a terminator).
constexpr size_t kMaxPasswordBytes = 63;
// The stored form of the longest password: 64 bytes, 128 digits.
constexpr size_t kMaxCipherBytes = (kMaxPasswordBytes & ~size_t{7}) + 8;
constexpr size_t kMaxStoredDigits = 2 * kMaxCipherBytes;

const char kUpperHex[] = "0123456789ABCDEF";

// ---- keys --------------------------------------------------------------------------------------

struct KeySlot {
    bool loaded = false;  // a load was attempted; `usable` tells how it went
    bool usable = false;
    uint8_t key[tavro::kPasswordKeyLength] = {};
};

using KeySlots = std::array<KeySlot, 3>;

// Slots are grouped by config path, so a change of the application's config path gets its own keys
// and never those of another file.
struct KeyCache {
    tavro::Mutex mutex;
    std::map<QString, KeySlots> byConfigPath GUARDED_BY(mutex);

    // Clear is declared to need the mutex, so the destructor takes it as well.
    ~KeyCache() {
        tavro::MutexLock lock(&mutex);
        Clear();
    }
    // The key bytes are overwritten before the map lets go of its nodes, since freeing memory does
    // not erase it.
    void Clear() REQUIRES(mutex) {
        for (auto &entry : byConfigPath)
            for (KeySlot &slot : entry.second) explicit_bzero(slot.key, sizeof(slot.key));
        byConfigPath.clear();
    }
};

// Built on first use; C++ guarantees that threads arriving together see one finished cache.
KeyCache &Keys() {
    static KeyCache cache;
    return cache;
}

// Only the upper-case letters name a key; -1 makes LoadPasswordKey fail before it touches the
// cache or the file.
int SlotIndex(char which) {
    switch (which) {
        case 'A': return 0;
        case 'B': return 1;
        case 'C': return 2;
        default: return -1;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes into a local buffer and copies at the end, so a bad digit halfway leaves `out` as it
// was.
bool ParseKeyText(const QString &text, uint8_t out[tavro::kPasswordKeyLength]) {
    if (text.size() != static_cast<qsizetype>(2 * tavro::kPasswordKeyLength)) return false;
    uint8_t key[tavro::kPasswordKeyLength];
    for (size_t i = 0; i < tavro::kPasswordKeyLength; ++i) {
        const QChar hi = text.at(static_cast<qsizetype>(2 * i));
        const QChar lo = text.at(static_cast<qsizetype>(2 * i + 1));
        // The range is checked before narrowing to char: U+0130 would otherwise be cut to 0x30 and
        // pass as the digit 0.
        const int h = hi.unicode() < 0x80 ? HexValue(static_cast<char>(hi.unicode())) : -1;
        const int l = lo.unicode() < 0x80 ? HexValue(static_cast<char>(lo.unicode())) : -1;
        if (h < 0 || l < 0) {
            explicit_bzero(key, sizeof(key));
            return false;
        }
        key[i] = static_cast<uint8_t>(h << 4 | l);
    }
    std::memcpy(out, key, sizeof(key));
    explicit_bzero(key, sizeof(key));
    return true;
}

// Reads (or makes and stores) one key. Returns false with a line for the error log when the
// key cannot be used. Runs under the cache mutex.
bool ReadOrCreateKey(const QString &path, const QString &name, uint8_t out[tavro::kPasswordKeyLength],
                     QString *logLine) {
    const QString setting = QStringLiteral("Password/") + name;
    {
        tavro::IniFile settings(path);
        // A setting that is present but malformed is never replaced by a new key, because
        // passwords stored under the intended key would then be lost for good.
        if (settings->contains(setting)) {
            const QVariant value = settings->value(setting);
            if (value.typeId() == QMetaType::QString && ParseKeyText(value.toString(), out)) return true;
            *logLine = QStringLiteral(
                           "Password key %1 in config.ini is malformed (16 hexadecimal digits "
                           "expected); passwords that need it cannot be enciphered or read")
                           .arg(name);
            return false;
        }
    }

    // Two 32-bit words make the 8 key bytes, drawn from the operating system's random source.
    quint32 words[tavro::kPasswordKeyLength / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    uint8_t key[tavro::kPasswordKeyLength];
    std::memcpy(key, words, sizeof(key));
    explicit_bzero(words, sizeof(words));
    char text[2 * tavro::kPasswordKeyLength + 1];
    for (size_t i = 0; i < sizeof(key); ++i) {
        text[2 * i] = kUpperHex[key[i] >> 4];
        text[2 * i + 1] = kUpperHex[key[i] & 0x0F];
    }
    text[sizeof(text) - 1] = '\0';

    QString failure;
    // The key is written to the file before it is handed out, so no password can be enciphered
    // under a key that exists only in memory.
    const bool stored = tavro::WriteSettings(path, {{setting, QString::fromLatin1(text)}}, &failure);
    explicit_bzero(text, sizeof(text));
    if (!stored) {
        // A key that could not be stored must not encipher anything: nothing could read it back.
        explicit_bzero(key, sizeof(key));
        *logLine = QStringLiteral("Password key %1 could not be stored in config.ini (%2)").arg(name, failure);
        return false;
    }
    std::memcpy(out, key, sizeof(key));
    explicit_bzero(key, sizeof(key));
    return true;
}

// ---- stored form -------------------------------------------------------------------------------

// Wipes a plaintext or key buffer when it goes out of scope.
template <size_t N>
struct SecretBuffer {
    // The zero start value matters beyond hygiene: EncryptWithKey uses it as the padding after the
    // password.
    uint8_t bytes[N] = {};
    ~SecretBuffer() { explicit_bzero(bytes, N); }
};

// `which` is set only on success; callers must not use it after false.
bool KeyForFlag(int keyFlag, char *which) {
    if (keyFlag == 1) {
        *which = 'A';
        return true;
    }
    if (keyFlag == 0) {
        *which = 'B';
        return true;
    }
    return false;
}

// Checks the buffer, loads the key, enciphers a padded copy and writes it as digits. `out` is
// written only after the last step that can fail.
bool EncryptWithKey(const char *text, char *out, size_t outSize, char which) {
    if (text == nullptr || out == nullptr) return false;
    const size_t length = strnlen(text, kMaxPasswordBytes);
    // Rounds down to whole blocks and adds one, so at least one zero byte follows the password:
    // length 0 or 7 gives 8 bytes, 8 gives 16, 63 gives 64.
    const size_t blockBytes = (length & ~size_t{7}) + 8;
    if (outSize < 2 * blockBytes + 1) return false;

    SecretBuffer<tavro::kPasswordKeyLength> key;
    // Comes after the size check, so a call that must fail anyway does not create a key in
    // config.ini.
    if (!tavro::LoadPasswordKey(which, key.bytes)) return false;
    PasswordBlowfish cipher;
    if (!cipher.Initialize(key.bytes, sizeof(key.bytes))) return false;

    SecretBuffer<kMaxCipherBytes> block;
    std::memcpy(block.bytes, text, length);
    if (!cipher.EncipherEcb(block.bytes, blockBytes)) return false;

    for (size_t i = 0; i < blockBytes; ++i) {
        out[2 * i] = kUpperHex[block.bytes[i] >> 4];
        out[2 * i + 1] = kUpperHex[block.bytes[i] & 0x0F];
    }
    out[2 * blockBytes] = '\0';
    return true;
}

// Stricter than HexValue, which reads keys: stored texts are written in upper case, and lower-case
// digits are refused.
int UpperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Validates the whole text before loading the key, then deciphers and cuts at the padding. The
// stored form carries no check value, so 1 means well formed and deciphered, not that the key
// matches the one used to write it.
int DecryptWithKey(const char *storedText, char *out, size_t outSize, char which) {
    if (storedText == nullptr || out == nullptr || outSize == 0) return 0;
    // Looking one character past the limit tells a text of exactly 128 digits from a longer one,
    // which counts as 129 and is refused instead of being cut.
    const size_t digits = strnlen(storedText, kMaxStoredDigits + 1);
    // An empty text is no stored form: even an empty password is stored as one block.
    if (digits == 0 || digits > kMaxStoredDigits || digits % 2 != 0) return 0;
    const size_t blockBytes = digits / 2;
    // 32 digits are 16 bytes, two blocks; 20 digits are 10 bytes and are refused.
    if (blockBytes % PasswordBlowfish::kBlockSize != 0) return 0;

    SecretBuffer<kMaxCipherBytes> block;
    for (size_t i = 0; i < blockBytes; ++i) {
        const int hi = UpperHexValue(storedText[2 * i]);
        const int lo = UpperHexValue(storedText[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        block.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }

    SecretBuffer<tavro::kPasswordKeyLength> key;
    if (!tavro::LoadPasswordKey(which, key.bytes)) return 0;
    PasswordBlowfish cipher;
    if (!cipher.Initialize(key.bytes, sizeof(key.bytes))) return 0;
    if (!cipher.DecipherEcb(block.bytes, blockBytes)) return 0;

    // The password ends at the first zero byte: the padding.
    const void *zero = std::memchr(block.bytes, 0, blockBytes);
    // Without a zero byte the whole buffer is taken as the password; EncryptWithKey always leaves
    // padding, so this is for texts it did not write.
    const size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - block.bytes) : blockBytes;
    // The terminator needs room too: a 5-byte password takes a buffer of 6.
    if (length + 1 > outSize) return 0;
    std::memcpy(out, block.bytes, length);
    out[length] = '\0';
    return 1;
}

}  // namespace

namespace tavro {

// Copies the key out of the cache, filling the slot on first use. `out` is written only when the
// result is true.
bool LoadPasswordKey(char which, uint8_t out[kPasswordKeyLength]) {
    const int index = SlotIndex(which);
    if (index < 0 || out == nullptr) return false;
    const QString path = AppConfigPath();
    const QString name = QStringLiteral("PasswordKey") + QLatin1Char(which);

    QString logLine;
    bool usable = false;
    {
        KeyCache &cache = Keys();
        // A settings file moved aside while the key is stored is told once the cache is let go.
        DeferredRaises raises;
        // Held across the file access, so two threads that both miss a key cannot each make one.
        // It is declared after `raises` and therefore released before it.
        tavro::MutexLock lock(&cache.mutex);
        // The first use of a path creates its three slots, all not yet loaded.
        KeySlot &slot = cache.byConfigPath[path][static_cast<size_t>(index)];
        if (!slot.loaded) {
            // A failed load is kept too, so a bad setting is reported once, not on every password.
            slot.usable = ReadOrCreateKey(path, name, slot.key, &logLine);
            slot.loaded = true;
        }
        usable = slot.usable;
        // Copied while locked, because ForgetPasswordKeys may wipe the slot as soon as the mutex
        // is free.
        if (usable) std::memcpy(out, slot.key, kPasswordKeyLength);
    }
    // Logged outside the lock: the error log may take its time.
    if (!logLine.isEmpty()) CWriteLogThread::Log(logLine);
    return usable;
}

// Failed loads are dropped too, so a corrected config.ini takes effect at the next use.
void ForgetPasswordKeys() {
    KeyCache &cache = Keys();
    tavro::MutexLock lock(&cache.mutex);
    cache.Clear();
}

}  // namespace tavro

bool EncryptPassword(const char *text, char *out, size_t outSize, int keyFlag) {
    char which = 0;
    if (!KeyForFlag(keyFlag, &which)) return false;
    return EncryptWithKey(text, out, outSize, which);
}

// The flag must be the one given to EncryptPassword, since the stored text does not record its
// key.
int DecryptPassword(const char *storedText, char *out, size_t outSize, int keyFlag) {
    char which = 0;
    if (!KeyForFlag(keyFlag, &which)) return 0;
    return DecryptWithKey(storedText, out, outSize, which);
}

bool EncryptUserPassword(const char *text, char *out, size_t outSize) {
    return EncryptWithKey(text, out, outSize, 'C');
}

// Key C is fixed here, so texts from EncryptPassword, which uses A or B, do not belong in this
// call.
int DecryptUserPassword(const char *storedText, char *out, size_t outSize) {
    return DecryptWithKey(storedText, out, outSize, 'C');
}
