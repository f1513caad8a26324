// The stored password form, its keys in config.ini, and the Blowfish engine underneath, with
// openssl as the outside reference.

#include "data/password_cipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "data/password_blowfish.h"
#include "support/openssl_shell.h"

namespace {

// Each key is 16 hex digits, that is 8 bytes. The three must differ, because tests tell from the
// cipher text which key was used.
const char kKeyA[] = "0123456789ABCDEF";
const char kKeyB[] = "FEDCBA9876543210";
const char kKeyC[] = "A5C3E1F00F1E3C5A";

std::string ToUpperHex(const QByteArray &bytes) { return bytes.toHex().toUpper().toStdString(); }

QByteArray FromHex(const std::string &hex) { return QByteArray::fromHex(QByteArray::fromStdString(hex)); }

using tavro_test::OpensslBlowfishEcbHex;
using tavro_test::PaddedBlock;

// Whole patterns are appended until the text is long enough, then the surplus is cut: "Pa55w0rd!"
// at length 12 gives "Pa55w0rd!Pa5". The pattern must not be empty, or the loop would not end for
// a length above 0.
std::string Repeat(const char *pattern, size_t length) {
    std::string text;
    while (text.size() < length) text += pattern;
    text.resize(length);
    return text;
}

bool SameBytes(const char *buffer, size_t size, char fill) {
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] != fill) return false;
    return true;
}

// The three key routines behind one interface, so tables can run over all of them.
struct Routine {
    const char *name;
    const char *keySetting;
    const char *keyHex;
    // Plain function pointers suffice because the lambdas in the table capture nothing; the key
    // flag is fixed inside each lambda.
    bool (*encrypt)(const char *, char *, size_t);
    int (*decrypt)(const char *, char *, size_t);
};

// Flag 1 stands for key A and flag 0 for key B, while the user routines take no flag and use key
// C.
const Routine kRoutines[] = {
    {"device key A", "PasswordKeyA", kKeyA,
     [](const char *t, char *o, size_t n) { return EncryptPassword(t, o, n, 1); },
     [](const char *s, char *o, size_t n) { return DecryptPassword(s, o, n, 1); }},
    {"device key B", "PasswordKeyB", kKeyB,
     [](const char *t, char *o, size_t n) { return EncryptPassword(t, o, n, 0); },
     [](const char *s, char *o, size_t n) { return DecryptPassword(s, o, n, 0); }},
    {"user key C", "PasswordKeyC", kKeyC, EncryptUserPassword, DecryptUserPassword},
};

// A fresh application folder per test; keys kept from an earlier folder are dropped.
class PasswordCipherTest : public ::testing::Test {
protected:
    // The folder must be set before a test touches a password, since the keys are read from the
    // config.ini inside it. If the temporary folder could not be made, the fatal assertion keeps
    // the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("TAVRO_HOME", QFile::encodeName(m_home.path()));
        tavro::ForgetPasswordKeys();
    }
    // The environment and the loaded keys belong to the whole process, so both are reset here to
    // keep them from leaking into the next test.
    void TearDown() override {
        tavro::ForgetPasswordKeys();
        qunsetenv("TAVRO_HOME");
    }

    QString ConfigPath() const { return m_home.path() + QStringLiteral("/config.ini"); }

    // sync() comes before the status check so that a failed write is noticed here and not later as
    // a puzzling key error. The assertion leaves only this helper; the calling test goes on,
    // marked as failed.
    void SetSetting(const QString &key, const QString &value) {
        tavro::IniFile settings(ConfigPath());
        settings->setValue(key, value);
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }

    // A missing key comes back as an invalid QVariant, which lets tests tell "absent" from
    // "present but empty".
    QVariant Setting(const QString &key) const {
        tavro::IniFile settings(ConfigPath());
        return settings->value(key);
    }

    // Call this before the first encryption or decryption of a test. A key that is still missing
    // at that point would be generated, and the expected openssl results would no longer be known.
    void SetFixedKeys() {
        SetSetting(QStringLiteral("Password/PasswordKeyA"), QLatin1String(kKeyA));
        SetSetting(QStringLiteral("Password/PasswordKeyB"), QLatin1String(kKeyB));
        SetSetting(QStringLiteral("Password/PasswordKeyC"), QLatin1String(kKeyC));
    }

    // The folder is deleted with the fixture object, which happens after TearDown.
    QTemporaryDir m_home;
};

// ---- the Blowfish engine -----------------------------------------------------------------------

TEST(PasswordBlowfish, StandardVectors) {
    const struct {
        const char *key;
        const char *plain;
        const char *cipher;
    } vectors[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    };
    for (const auto &v : vectors) {
        const QByteArray key = FromHex(v.key);
        PasswordBlowfish cipher;
        ASSERT_TRUE(cipher.Initialize(reinterpret_cast<const uint8_t *>(key.constData()), 8));
        // Both directions work in place on this one buffer, so the decryption below starts from
        // the cipher text just checked and has to bring back the original block.
        QByteArray block = FromHex(v.plain);
        auto *bytes = reinterpret_cast<uint8_t *>(block.data());
        ASSERT_TRUE(cipher.EncipherEcb(bytes, 8));
        EXPECT_EQ(ToUpperHex(block), v.cipher) << v.key;
        ASSERT_TRUE(cipher.DecipherEcb(bytes, 8));
        EXPECT_EQ(ToUpperHex(block), v.plain) << v.key;
    }
}

TEST(PasswordBlowfish, BlockHalvesAreBigEndianWords) {
    const uint8_t key[8] = {0x30, 0, 0, 0, 0, 0, 0, 0};
    PasswordBlowfish cipher;
    ASSERT_TRUE(cipher.Initialize(key, sizeof(key)));
    // This is the third standard vector split into words: bytes 10 00 00 00 form the left half and
    // 00 00 00 01 the right. The expected halves are likewise the first and last four bytes of
    // 7D856F9A613063F2.
    uint32_t left = 0x10000000;
    uint32_t right = 0x00000001;
    cipher.EncipherBlock(left, right);
    EXPECT_EQ(left, 0x7D856F9Au);
    EXPECT_EQ(right, 0x613063F2u);
    cipher.DecipherBlock(left, right);
    EXPECT_EQ(left, 0x10000000u);
    EXPECT_EQ(right, 0x00000001u);
}

TEST(PasswordBlowfish, KeyLengthsDividingSixteenMatchOpenssl) {
    // openssl's Blowfish takes a 16-byte key; a key of 1, 2, 4 or 16 bytes repeated to 16 bytes
    // schedules identically, which exercises the key cycling of the schedule.
    const char *keys[] = {"A7", "13F0", "DEADBEEF", "00112233445566778899AABBCCDDEEFF"};
    // The 20-character pattern is cut at 32 bytes, which makes four whole blocks; EncipherEcb
    // accepts nothing but multiples of 8.
    const QByteArray plain = QByteArray::fromStdString(Repeat("Blowfish ECB blocks!", 32));
    for (const char *keyHex : keys) {
        const QByteArray key = FromHex(keyHex);
        PasswordBlowfish cipher;
        ASSERT_TRUE(
            cipher.Initialize(reinterpret_cast<const uint8_t *>(key.constData()), static_cast<size_t>(key.size())));
        // EncipherEcb overwrites its input, so each key works on a copy and the plain text stays
        // intact for openssl and for the next key.
        QByteArray data = plain;
        ASSERT_TRUE(cipher.EncipherEcb(reinterpret_cast<uint8_t *>(data.data()), static_cast<size_t>(data.size())));
        EXPECT_EQ(ToUpperHex(data), OpensslBlowfishEcbHex(keyHex, plain)) << keyHex;
    }
}

TEST(PasswordBlowfish, RefusesBadKeysAndPartialBlocks) {
    // 57 bytes is one more than the longest key accepted, 56 bytes, which is tried further down.
    // The array is large enough for both lengths.
    const uint8_t key[57] = {1};
    PasswordBlowfish cipher;
    EXPECT_FALSE(cipher.Initialize(key, 0));
    EXPECT_FALSE(cipher.Initialize(key, 57));
    EXPECT_FALSE(cipher.Initialize(nullptr, 8));
    uint8_t data[16] = {};
    EXPECT_FALSE(cipher.EncipherEcb(data, 16));  // not keyed
    ASSERT_TRUE(cipher.Initialize(key, 56));
    EXPECT_FALSE(cipher.EncipherEcb(data, 12));
    EXPECT_FALSE(cipher.DecipherEcb(data, 7));
    // The buffer still holds zeros, so neither the unkeyed call nor the two partial lengths
    // changed a byte. A length of 0 counts as whole blocks and succeeds.
    EXPECT_TRUE(SameBytes(reinterpret_cast<const char *>(data), sizeof(data), 0));
    EXPECT_TRUE(cipher.EncipherEcb(data, 0));
}

// ---- stored form -------------------------------------------------------------------------------

TEST_F(PasswordCipherTest, StoredFormMatchesOpensslAndRoundTrips) {
    SetFixedKeys();
    std::vector<std::string> passwords;
    // The lengths sit on both sides of the 8-byte block edges. 63 is the longest password that
    // fits a 64-byte field with its terminator.
    for (size_t length : {0, 1, 7, 8, 15, 16, 31, 32, 63}) passwords.push_back(Repeat("Pa55w0rd!", length));
    passwords.push_back("\xE5\xAF\x86\xE7\xA0\x81-\xC3\xBC\xC3\xA9-\xF0\x9F\x94\x91");  // UTF-8

    for (const Routine &routine : kRoutines) {
        for (const std::string &password : passwords) {
            SCOPED_TRACE(std::string(routine.name) + ", " + std::to_string(password.size()) + " bytes");
            char stored[256] = {};
            ASSERT_TRUE(routine.encrypt(password.c_str(), stored, sizeof(stored)));
            // Padding always adds at least one byte, so a full block gains another: 7 bytes give
            // 8, 8 give 16 and 63 give 64. Each byte becomes two digits, hence 128 digits at most.
            const size_t blockBytes = (password.size() & ~size_t{7}) + 8;
            EXPECT_EQ(std::strlen(stored), 2 * blockBytes);
            EXPECT_EQ(stored, OpensslBlowfishEcbHex(routine.keyHex, PaddedBlock(password)));

            char back[256];
            // Without zero bytes in the buffer, the string built from it below is right only if
            // the decryption terminates its output.
            std::memset(back, 'x', sizeof(back));
            ASSERT_EQ(routine.decrypt(stored, back, sizeof(back)), 1);
            EXPECT_EQ(std::string(back), password);
        }
    }
}

TEST_F(PasswordCipherTest, KeyFlagSelectsKeyAOrBAndKeysDiffer) {
    SetFixedKeys();
    char a[64], b[64], c[64];
    ASSERT_TRUE(EncryptPassword("admin123", a, sizeof(a), 1));
    ASSERT_TRUE(EncryptPassword("admin123", b, sizeof(b), 0));
    ASSERT_TRUE(EncryptUserPassword("admin123", c, sizeof(c)));
    EXPECT_STRNE(a, b);
    EXPECT_STRNE(a, c);
    EXPECT_STRNE(b, c);
    EXPECT_EQ(a, OpensslBlowfishEcbHex(kKeyA, PaddedBlock("admin123")));
    EXPECT_EQ(b, OpensslBlowfishEcbHex(kKeyB, PaddedBlock("admin123")));

    // A text read with the wrong key is not the password.
    char wrong[64] = {};
    // The return value is ignored on purpose, as garbage may or may not pass as a padded text. The
    // zeroed buffer keeps the comparison valid even if nothing is written.
    DecryptPassword(a, wrong, sizeof(wrong), 0);
    EXPECT_STRNE(wrong, "admin123");

    for (int flag : {2, -1, 100}) {
        char out[64] = "unchanged";
        EXPECT_FALSE(EncryptPassword("admin123", out, sizeof(out), flag)) << flag;
        // The text in a is a valid stored form, so the flag is the only possible reason for this
        // refusal.
        EXPECT_EQ(DecryptPassword(a, out, sizeof(out), flag), 0) << flag;
        EXPECT_STREQ(out, "unchanged") << flag;
    }
}

TEST_F(PasswordCipherTest, InvalidStoredTextsAreRefusedAndLeaveOutputUnchanged) {
    SetFixedKeys();
    char valid[256] = {};
    ASSERT_TRUE(EncryptPassword("password", valid, sizeof(valid), 1));  // 32 digits
    const std::string good = valid;

    // A genuine cipher of 72 bytes: its 144 digits exceed the longest stored form.
    const QByteArray keyA = FromHex(kKeyA);
    // The engine is used directly because this text has to be longer than the stored form allows:
    // 72 bytes give 144 digits against a limit of 128. Its digits and block length are all in
    // order, which leaves the length limit as the reason to refuse it.
    PasswordBlowfish cipher;
    ASSERT_TRUE(cipher.Initialize(reinterpret_cast<const uint8_t *>(keyA.constData()), 8));
    QByteArray longBlock(72, 'p');
    ASSERT_TRUE(cipher.EncipherEcb(reinterpret_cast<uint8_t *>(longBlock.data()), 72));
    const std::string tooLong = ToUpperHex(longBlock);

    std::string nonHex = good;
    // The length stays at 32 digits, so the refusal has to come from checking the characters.
    nonHex[5] = 'G';
    std::string withSpace = good;
    withSpace[20] = ' ';
    const struct {
        const char *what;
        std::string text;
        // The size announced to the routine, not the real one: the buffer below is 256 bytes in
        // each case, so a write beyond the announced size lands in memory that is checked
        // afterwards.
        size_t outSize;
    } cases[] = {
        {"lower-case digits", QByteArray::fromStdString(good).toLower().toStdString(), 256},
        {"odd length", good.substr(0, 31), 256},
        {"24 digits", good.substr(0, 24), 256},
        {"non-hex character", nonHex, 256},
        {"space", withSpace, 256},
        {"130 digits", good + good + good + good + "00", 256},
        {"144 digits", tooLong, 256},
        {"empty", "", 256},
        {"output too small", good, 8},  // "password" needs 9 bytes
        {"no output", good, 0},
    };
    for (const auto &c : cases) {
        char out[256];
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(DecryptPassword(c.text.c_str(), out, c.outSize, 1), 0) << c.what;
        EXPECT_EQ(DecryptUserPassword(c.text.c_str(), out, c.outSize), 0) << c.what;
        EXPECT_TRUE(SameBytes(out, sizeof(out), 'x')) << c.what;
    }

    // Eight characters and the terminator fit exactly, the counterpart of the refused size 8 in
    // the table.
    char exact[9];
    ASSERT_EQ(DecryptPassword(valid, exact, sizeof(exact), 1), 1);
    EXPECT_STREQ(exact, "password");
}

TEST_F(PasswordCipherTest, EncryptRefusesShortOutputAndLeavesItUnchanged) {
    SetFixedKeys();
    const struct {
        const char *password;
        // Passwords of up to 7 bytes give 16 digits and need 17 bytes, while 8 bytes already give
        // 32 digits and need 33. The sizes 16 and 32 are thus one byte short, with room for the
        // digits but not for the terminator.
        size_t outSize;
    } cases[] = {{"", 16}, {"seven77", 16}, {"eight888", 32}, {"eight888", 0}};
    for (const auto &c : cases) {
        for (const Routine &routine : kRoutines) {
            char out[64];
            std::memset(out, 'x', sizeof(out));
            EXPECT_FALSE(routine.encrypt(c.password, out, c.outSize)) << routine.name << " " << c.password;
            EXPECT_TRUE(SameBytes(out, sizeof(out), 'x')) << routine.name << " " << c.password;
        }
    }
    char out[33];
    EXPECT_TRUE(EncryptPassword("eight888", out, sizeof(out), 1));
    char untouched[32] = "unchanged";
    EXPECT_FALSE(EncryptPassword(nullptr, untouched, sizeof(untouched), 1));
    EXPECT_STREQ(untouched, "unchanged");
}

TEST_F(PasswordCipherTest, UserCipherWithZeroByteRoundTrips) {
    SetFixedKeys();
    // Search for a password whose stored text holds a 00 byte: the byte count comes from the
    // number of digit pairs, not from where a zero byte falls.
    for (int i = 0; i < 20000; ++i) {
        // The keys are fixed, so the search takes the same course on each run and stops at the
        // first match. The longest candidate, "user19999", has 9 bytes and gives 32 digits, well
        // within the 64-byte buffers.
        const std::string password = "user" + std::to_string(i);
        char stored[64];
        ASSERT_TRUE(EncryptUserPassword(password.c_str(), stored, sizeof(stored)));
        const QByteArray bytes = FromHex(stored);
        if (!bytes.contains('\0')) continue;

        char back[64] = {};
        ASSERT_EQ(DecryptUserPassword(stored, back, sizeof(back)), 1) << stored;
        EXPECT_EQ(std::string(back), password) << stored;
        return;
    }
    // Running out of candidates is a failure, because otherwise the test would pass without having
    // tried a zero byte.
    FAIL() << "no cipher text with a zero byte found";
}

TEST_F(PasswordCipherTest, UnterminatedFieldIsReadAsSixtyThreeBytes) {
    SetFixedKeys();
    struct {
        char password[64];
        char next[16];
    } record;
    // The password field is filled to its last byte and has no terminator; the neighbouring text
    // follows it directly. A routine that looked for the end of the string would run on into that
    // text and give a longer result.
    std::memset(record.password, 'p', sizeof(record.password));
    std::memcpy(record.next, "neighbouringtxt", sizeof(record.next));

    char stored[256] = {};
    ASSERT_TRUE(EncryptPassword(record.password, stored, sizeof(stored), 1));
    // 63 bytes are read and padded to 64, which gives 128 digits, the longest stored form.
    ASSERT_EQ(std::strlen(stored), 128u);
    EXPECT_EQ(stored, OpensslBlowfishEcbHex(kKeyA, PaddedBlock(std::string(63, 'p'))));

    char back[64];
    ASSERT_EQ(DecryptPassword(stored, back, sizeof(back), 1), 1);
    EXPECT_EQ(std::string(back), std::string(63, 'p'));

    // The 63 characters need 64 bytes with the terminator, so this buffer is one byte short.
    char tooSmall[63] = "unchanged";
    EXPECT_EQ(DecryptPassword(stored, tooSmall, sizeof(tooSmall), 1), 0);
    EXPECT_STREQ(tooSmall, "unchanged");
}

// ---- keys in config.ini ------------------------------------------------------------------------

mode_t FileMode(const QString &path) {
    struct stat st {};
    // 0 stands for "no such file" and cannot be mistaken for the expected 0600.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    return st.st_mode & 07777;
}

TEST_F(PasswordCipherTest, MissingKeyIsGeneratedOnceStoredPrivatelyAndStable) {
    const struct {
        const char *what;
        bool existingFile;
    } cases[] = {{"no config.ini", false}, {"config.ini with other settings", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both the file and the loaded keys have to go; a key kept in memory from the previous
        // case would otherwise be used and nothing would be generated.
        QFile::remove(ConfigPath());
        tavro::ForgetPasswordKeys();
        if (c.existingFile) {
            SetSetting(QStringLiteral("Local/RecordPath"), QStringLiteral("/srv/records"));
            SetSetting(QStringLiteral("Password/Unrelated"), QStringLiteral("7"));
            // The file starts out readable by group and others (0644), so finding 0600 later
            // proves that storing a key tightens an existing file too.
            ASSERT_TRUE(QFile::setPermissions(
                ConfigPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }

        char first[64] = {};
        ASSERT_TRUE(EncryptUserPassword("secret", first, sizeof(first)));

        const QString key = Setting(QStringLiteral("Password/PasswordKeyC")).toString();
        ASSERT_EQ(key.size(), 16);
        EXPECT_EQ(key, key.toUpper());
        // fromHex skips characters that are not hex digits, so 16 characters give 8 bytes only if
        // every one of them is a digit.
        EXPECT_EQ(QByteArray::fromHex(key.toLatin1()).size(), 8) << key.toStdString();
        // This ties the file to the cipher: the key written to config.ini must be the one that was
        // used for this very first call.
        EXPECT_EQ(first, OpensslBlowfishEcbHex(key.toStdString(), PaddedBlock("secret")));
        EXPECT_EQ(FileMode(ConfigPath()), mode_t{0600});
        // Only the key that was needed is made.
        EXPECT_FALSE(Setting(QStringLiteral("Password/PasswordKeyA")).isValid());
        EXPECT_FALSE(Setting(QStringLiteral("Password/PasswordKeyB")).isValid());
        if (c.existingFile) {
            EXPECT_EQ(Setting(QStringLiteral("Local/RecordPath")).toString(), QStringLiteral("/srv/records"));
            EXPECT_EQ(Setting(QStringLiteral("Password/Unrelated")).toString(), QStringLiteral("7"));
        }

        // Read again from the file: the same key, not a new one.
        tavro::ForgetPasswordKeys();
        char second[64] = {};
        ASSERT_TRUE(EncryptUserPassword("secret", second, sizeof(second)));
        EXPECT_STREQ(first, second);
        EXPECT_EQ(Setting(QStringLiteral("Password/PasswordKeyC")).toString(), key);
        char back[64] = {};
        ASSERT_EQ(DecryptUserPassword(first, back, sizeof(back)), 1);
        EXPECT_STREQ(back, "secret");
    }
}

TEST_F(PasswordCipherTest, ConcurrentFirstUseMakesOneKey) {
    constexpr int kThreads = 8;
    // The vector has its full size before the threads start, so each thread writes only its own
    // element and no lock is needed. A thread whose encryption fails leaves an empty string, which
    // the comparison below reports.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop variable changes while the threads run.
        threads.emplace_back([&results, i] {
            char out[64] = {};
            if (EncryptPassword("shared", out, sizeof(out), 1)) results[static_cast<size_t>(i)] = out;
        });
    }
    for (std::thread &t : threads) t.join();

    const std::string key = Setting(QStringLiteral("Password/PasswordKeyA")).toString().toStdString();
    ASSERT_EQ(key.size(), 16u);
    // The expected text is computed from the key in the file. It is not enough for the threads to
    // agree with each other; they must all have used the key that was finally stored.
    const std::string expected = OpensslBlowfishEcbHex(key, PaddedBlock("shared"));
    for (const std::string &r : results) EXPECT_EQ(r, expected);
}

TEST_F(PasswordCipherTest, KeysFollowTheApplicationFolder) {
    SetFixedKeys();
    char here[64] = {};
    ASSERT_TRUE(EncryptPassword("moved", here, sizeof(here), 1));

    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    {
        tavro::IniFile settings(other.path() + QStringLiteral("/config.ini"));
        // The other folder holds key B's digits under key A's name, so going on with the old key A
        // would give a visibly different text.
        settings->setValue(QStringLiteral("Password/PasswordKeyA"), QLatin1String(kKeyB));
    }
    // ForgetPasswordKeys is deliberately not called in this test: changing the folder alone must
    // lead to the new folder's keys, and changing it back to the old ones.
    qputenv("TAVRO_HOME", QFile::encodeName(other.path()));
    char there[64] = {};
    ASSERT_TRUE(EncryptPassword("moved", there, sizeof(there), 1));
    EXPECT_EQ(there, OpensslBlowfishEcbHex(kKeyB, PaddedBlock("moved")));

    qputenv("TAVRO_HOME", QFile::encodeName(m_home.path()));
    char back[64] = {};
    ASSERT_TRUE(EncryptPassword("moved", back, sizeof(back), 1));
    EXPECT_STREQ(back, here);
}

// All error-log lines written so far, once `marker` (logged after everything of interest) is in.
QStringList ErrorLogLinesUpTo(const QString &home, const QString &marker) {
    QElapsedTimer timer;
    timer.start();
    // The log is polled because its lines may reach the file some time after the call that logged
    // them. After 15 seconds the result is an empty list, which the caller treats as a failure.
    while (timer.elapsed() < 15000) {
        // The list starts afresh on each pass because the files are read again from the beginning;
        // keeping it would count lines twice.
        QStringList lines;
        const QDir dir(home + QStringLiteral("/ErrorLog"));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                lines += QString::fromLocal8Bit(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        }
        // The marker has to be a whole line by itself, as contains() on a list compares complete
        // entries.
        if (lines.contains(marker)) return lines;
        QThread::msleep(50);
    }
    return {};
}

TEST_F(PasswordCipherTest, MalformedKeyFailsIsLoggedOnceAndKeptAsItIs) {
    tavro::Lifecycle::Open();
    // An empty value counts as malformed, not as missing, so it must not be replaced by a
    // generated key either.
    const QString values[] = {
        QStringLiteral("0123"),                // too short
        QStringLiteral("0123456789ABCDEF00"),  // too long
        QStringLiteral("0123456789ABCDEG"),    // not hex
        QStringLiteral("01 23 45 67 89 AB"),
        QStringLiteral(""),
    };
    int round = 0;
    for (const QString &value : values) {
        SCOPED_TRACE(value.toStdString());
        // Dropping the keys makes each round load the new value from the file, and each such load
        // accounts for one log line.
        tavro::ForgetPasswordKeys();
        SetFixedKeys();
        SetSetting(QStringLiteral("Password/PasswordKeyB"), value);

        char stored[64] = {};
        ASSERT_TRUE(EncryptPassword("fine", stored, sizeof(stored), 1));  // key A is unaffected
        // Three attempts in both directions make six refused calls, yet they may add only a single
        // line to the log.
        for (int attempt = 0; attempt < 3; ++attempt) {
            char out[64];
            std::memset(out, 'x', sizeof(out));
            EXPECT_FALSE(EncryptPassword("fine", out, sizeof(out), 0));
            EXPECT_EQ(DecryptPassword(stored, out, sizeof(out), 0), 0);
            EXPECT_TRUE(SameBytes(out, sizeof(out), 'x'));
        }
        // The bad value must survive: replacing it with a fresh key would make passwords stored
        // under the intended key unreadable.
        EXPECT_EQ(Setting(QStringLiteral("Password/PasswordKeyB")).toString(), value);

        // The number makes each marker unique, so a marker from an earlier round cannot end the
        // wait too soon. It is also the expected line count below, as the log keeps growing: in
        // round 3 there must be three lines naming the key.
        const QString marker = QStringLiteral("password key test marker %1").arg(++round);
        CWriteLogThread::Log(marker);
        const QStringList lines = ErrorLogLinesUpTo(m_home.path(), marker);
        ASSERT_FALSE(lines.isEmpty()) << "error log never showed the marker";
        const QStringList named = lines.filter(QStringLiteral("PasswordKeyB"));
        EXPECT_EQ(named.size(), round);  // one more line for this round's load, none per attempt
        // The key's value must not reach the log (too short a value could match by chance).
        if (value.size() >= 4) {
            // Only the empty value is skipped, since an empty string is found in every line.
            for (const QString &line : lines) EXPECT_FALSE(line.contains(value)) << line.toStdString();
        }
    }
}

}  // namespace
