/*
 * Pins down the text helpers at their edges: making folder paths, converting and cutting UTF-8,
 * coding single characters, and building display texts and file-safe names. The folder tests share
 * a fixture with a temporary directory, and the conversion tests run one table of cases under a
 * UTF-8 locale. The remaining tests stand alone and mostly loop over small tables. Throughout,
 * output buffers are filled or sized so that a missing terminator, a half-written character or a
 * touched value shows up.
 */
#include "common/text_utils.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <clocale>
#include <cstring>
#include <ostream>
#include <string>

namespace {

// Each test gets its own object of this class, and with it a new empty folder that QTemporaryDir
// deletes at the end, so no folder made by one test can satisfy another.
class MakeDirPathTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    std::string Under(const std::string &rest) const { return m_tmp.path().toStdString() + "/" + rest; }
    // Hidden entries count as well, so a level left behind under any name makes this false.
    bool IsEmpty() const { return QDir(m_tmp.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }

    // An absolute path of exactly `len` characters below the temporary folder, in levels short
    // enough for any file system.
    std::string PathOfLength(size_t len) const {
        // Each round adds a slash and up to 100 letters. From a 20-character base, four rounds
        // reach 424, and the fifth adds a slash and 73 letters to make 498. When just one
        // character is missing, the slash takes it, the extra letter is cut off by resize, and the
        // final slash becomes 'e', so the path never ends in a separator. The length asked for
        // must exceed that of the temporary folder, or resize would cut into the base.
        std::string p = m_tmp.path().toStdString();
        while (p.size() < len) {
            p.push_back('/');
            const size_t level = std::min<size_t>(100, len - p.size());
            p.append(level == 0 ? 1 : level, 'd');
        }
        p.resize(len);
        if (p.back() == '/') p.back() = 'e';
        return p;
    }

    QTemporaryDir m_tmp;
};

TEST_F(MakeDirPathTest, CreatesThreeNewLevelsOfAnAbsolutePath) {
    const std::string path = Under("one/two/three");
    EXPECT_EQ(MakeDirPath(path.c_str()), 1);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).isDir());
    // Existing levels, and a trailing separator, are fine.
    EXPECT_EQ(MakeDirPath((path + "/").c_str()), 1);
}

TEST_F(MakeDirPathTest, LengthLimitIs498Characters) {
    // The refusal has to come before the first level is made, which the emptiness check proves.
    // 498 is the first length refused, so 497 is the longest that works.
    const std::string tooLong = PathOfLength(498);
    ASSERT_EQ(tooLong.size(), 498u);
    EXPECT_EQ(MakeDirPath(tooLong.c_str()), 0);
    EXPECT_TRUE(IsEmpty());

    const std::string longest = PathOfLength(497);
    ASSERT_EQ(longest.size(), 497u);
    EXPECT_EQ(MakeDirPath(longest.c_str()), 1);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(longest)).isDir());
}

TEST_F(MakeDirPathTest, AFileInThePathIsAFailure) {
    QFile file(QString::fromStdString(Under("plain")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file counts as a failure even as the last part of the path, where something of that
    // name already exists; only a folder satisfies the call.
    EXPECT_EQ(MakeDirPath(Under("plain").c_str()), 0);
    EXPECT_EQ(MakeDirPath(Under("plain/sub").c_str()), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Under("plain/sub"))));
}

TEST(MakeDirPath, RefusesNullAndEmpty) {
    EXPECT_EQ(MakeDirPath(nullptr), 0);
    EXPECT_EQ(MakeDirPath(""), 0);
}

// One conversion: outSize is the room offered, terminator included, and fits is the expected
// return value, which turns false when text had to be cut.
struct LocalCase {
    const char *name;
    const char *input;
    size_t outSize;
    const char *expected;
    bool fits;
};

// GoogleTest finds this by argument type and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const LocalCase &c, std::ostream *os) { *os << c.name; }

class Utf8ToLocalTest : public ::testing::TestWithParam<LocalCase> {
protected:
    // Under C.UTF-8 the local encoding is UTF-8 itself, so valid input must come out byte for byte
    // and the table can state its results in UTF-8.
    static void SetUpTestSuite() { std::setlocale(LC_ALL, "C.UTF-8"); }
};

TEST_P(Utf8ToLocalTest, Converts) {
    const LocalCase &c = GetParam();
    char out[32];
    // The filler makes sure that a terminator found below was written by the call, and memchr
    // looks for it only within the room that was offered.
    std::memset(out, 'X', sizeof out);
    ASSERT_LE(c.outSize, sizeof out);
    EXPECT_EQ(Utf8ToLocal(c.input, out, c.outSize), c.fits);
    ASSERT_NE(std::memchr(out, '\0', c.outSize), nullptr) << "not terminated";
    EXPECT_STREQ(out, c.expected);
}

// Two kinds of loss are told apart: malformed bytes are skipped and still count as a fit, while
// lack of room returns false. "a" plus a three-byte character needs 5 bytes with the terminator;
// given 4, the whole character is dropped and "a" remains. Literals are split after some escapes
// because a following "a" or "b" would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToLocalTest,
    ::testing::Values(LocalCase{"Ascii", "abc", 16, "abc", true}, LocalCase{"ExactFit", "abc", 4, "abc", true},
                      LocalCase{"Chinese", "\xE4\xB8\xAD", 16, "\xE4\xB8\xAD", true},
                      LocalCase{"CutBeforeSplitCharacter", "a\xE4\xB8\xAD", 4, "a", false},
                      LocalCase{"CutAscii", "abcd", 4, "abc", false},
                      LocalCase{"InvalidLeadSkipped",
                                "\x80"
                                "a\xFE"
                                "b",
                                16, "ab", true},
                      LocalCase{"TruncatedSequenceSkipped",
                                "\xE4\xB8"
                                "z",
                                16, "z", true},
                      LocalCase{"OverlongSkipped",
                                "\xC0\xAF"
                                "q",
                                16, "q", true},
                      LocalCase{"GenuineReplacementCharKept", "\xEF\xBF\xBD", 16, "\xEF\xBF\xBD", true},
                      LocalCase{"FourByteCharacter", "\xF0\x9F\x98\x80", 16, "\xF0\x9F\x98\x80", true},
                      LocalCase{"OnlyTerminatorRoom", "a", 1, "", false}),
    [](const ::testing::TestParamInfo<LocalCase> &info) { return std::string(info.param.name); });

TEST(Utf8ToLocal, RefusesNullArguments) {
    char out[4] = {'X', 'X', 'X', 'X'};
    EXPECT_FALSE(Utf8ToLocal(nullptr, out, sizeof out));
    // A null input still leaves an empty string in a usable buffer, so a caller that ignores the
    // result does not read stale text.
    EXPECT_EQ(out[0], '\0');
    EXPECT_FALSE(Utf8ToLocal("a", nullptr, 4));
    EXPECT_FALSE(Utf8ToLocal("a", out, 0));
}

struct DecodeCase {
    const char *bytes;
    int length;
    uint16_t value;
};

// For the three-byte case, E4 B8 AD carries the bits 4, 0x38 and 0x2D, and 0x4000 + 0xE00 + 0x2D
// gives 0x4E2D.
TEST(DecodeUtf8Char, Vectors) {
    const DecodeCase cases[] = {
        {"A", 1, 0x41},
        {"\xC3\xBC", 2, 0x00FC},
        {"\xE4\xB8\xAD", 3, 0x4E2D},
        {"\xF0\x9F\x98\x80", 4, 0xF600},  // U+1F600 kept in 16 bits
    };
    for (const DecodeCase &c : cases) {
        uint16_t v = 0;
        EXPECT_EQ(DecodeUtf8Char(&v, c.bytes), c.length) << c.bytes;
        EXPECT_EQ(v, c.value) << c.bytes;
    }
}

// The error result 8 lies outside the valid lengths 1 to 4, so a caller must test for it before
// advancing by the result. The preset 0x1234 shows that the value is left alone.
TEST(DecodeUtf8Char, InvalidOrTruncatedGivesEightAndNoValue) {
    const char *cases[] = {"\x80",
                           "\xBF",
                           "\xFE",
                           "\xFF",
                           "\xE4\xB8",
                           "\xE4",
                           "\xC3"
                           "A"};
    for (const char *bytes : cases) {
        uint16_t v = 0x1234;
        EXPECT_EQ(DecodeUtf8Char(&v, bytes), 8);
        EXPECT_EQ(v, 0x1234);
    }
}

TEST(DecodeUtf8Char, NullPointers) {
    uint16_t v = 0;
    // Null pointers give -1, distinct from the 8 for malformed bytes.
    EXPECT_EQ(DecodeUtf8Char(nullptr, "a"), -1);
    EXPECT_EQ(DecodeUtf8Char(&v, nullptr), -1);
}

TEST(EncodeUtf8Char, VectorsRoundTrip) {
    // The values sit on both sides of the step from one byte to two (0x7F, 0x80) and at the
    // two-byte maximum, 0x7FF, whose eleven set bits fill DF BF.
    const struct {
        uint16_t value;
        const char *bytes;
    } cases[] = {{0x41, "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x4E2D, "\xE4\xB8\xAD"}};
    for (const auto &c : cases) {
        // A 16-bit value needs at most three bytes, so the zeroed fourth keeps the text terminated
        // for the decoder.
        char out[4] = {};
        const int n = EncodeUtf8Char(out, c.value);
        ASSERT_EQ(n, static_cast<int>(std::strlen(c.bytes)));
        EXPECT_EQ(std::memcmp(out, c.bytes, n), 0);
        uint16_t back = 0;
        EXPECT_EQ(DecodeUtf8Char(&back, out), n);
        EXPECT_EQ(back, c.value);
    }
    char out[4] = {};
    EXPECT_EQ(EncodeUtf8Char(out, 0), -1);
}

TEST(TextBeforeColon, DriveAndPlainPath) {
    // No colon, a leading colon and a null pointer all give an empty result, so callers cannot
    // tell these apart.
    EXPECT_EQ(TextBeforeColon("C:\\rec\\a"), QByteArray("C"));
    EXPECT_EQ(TextBeforeColon("/rec/a"), QByteArray());
    EXPECT_EQ(TextBeforeColon(":x"), QByteArray());
    EXPECT_EQ(TextBeforeColon(nullptr), QByteArray());
}

TEST(PlaybackErrorText, Table) {
    // The result field selects the text only under code 403, where values without an entry, 0
    // included, fall back to the unknown error. Code 7 gives one general text although its result
    // is 3, and 402 gives none.
    const struct {
        int32_t code;
        int32_t result;
        const char *text;
    } cases[] = {
        {403, 2, "Tip.The channel is opened!"},
        {403, 3, "Tip.Open file failed!"},
        {403, 4, "Tip.No power!"},
        {403, 5, "Tip.The device is removed!"},
        {403, 9, "Tip.Unknown error!"},
        {403, 0, "Tip.Unknown error!"},
        {7, 3, "Tip.Playback or download error!"},
        {402, 2, ""},
    };
    for (const auto &c : cases) {
        LogicMessage m = MakeLogicMessage(c.code, LOT_Kind_Reply);
        m.result = c.result;
        EXPECT_STREQ(PlaybackErrorText(m), c.text) << c.code << "/" << c.result;
    }
}

TEST(DrainSemaphore, TakesEveryAvailablePermit) {
    // With zero permits the call must return at once; a plain acquire would block here forever.
    for (int permits : {0, 3}) {
        QSemaphore sem(permits);
        DrainSemaphore(&sem);
        EXPECT_EQ(sem.available(), 0) << permits;
    }
    DrainSemaphore(nullptr);
}

TEST(LocalFields, RoundTripAndBoundedRead) {
    char field[5];
    EXPECT_TRUE(QStringToLocalField(QStringLiteral("ab"), field, sizeof field));
    EXPECT_STREQ(field, "ab");
    // "ab", a three-byte character and the terminator need 6 bytes and the field has 5, so the
    // character is dropped whole and the result is false.
    EXPECT_FALSE(QStringToLocalField(QString::fromUtf8("ab\xE4\xB8\xAD"), field, sizeof field));
    EXPECT_STREQ(field, "ab");

    // A field filled to its last byte has no terminator, so the read must stop at the given size;
    // in the next check it stops at the terminator, well before 16.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(LocalToQString(unterminated, sizeof unterminated), QStringLiteral("xyz"));
    EXPECT_EQ(LocalToQString("\xE4\xB8\xAD", 16), QString(QChar(0x4E2D)));
    EXPECT_EQ(LocalToQString(nullptr, 4), QString());
}

// Outside names become one part of a name: separators and control characters turn into "_", and
// behind the "Ch1_" of a plan folder no name makes a path that leaves its folder.
TEST(SafeNamePart, SeparatorsAndControlCharactersBecomeUnderscores) {
    const struct {
        const char *name;
        const char *safe;
    } kCases[] = {
        {"Lobby Recorder", "Lobby Recorder"},
        {"/../../../../../../x/ESCAPED", "_.._.._.._.._.._.._x_ESCAPED"},
        {"two\nlines", "two_lines"},
        {"\x1b[31mred\x1b[0m", "_[31mred_[0m"},
        {"tab\there\r", "tab_here_"},
        {"del\x7f", "del_"},
        {"back\\slash", "back_slash"},
        {"..", ".."},
        {"", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const QString safe = SafeNamePart(QString::fromUtf8(c.name));
        EXPECT_EQ(safe, QString::fromUtf8(c.safe));
        // The prefix is what makes ".." harmless: "Ch1_.." is an ordinary name, whereas ".." alone
        // would step up a level. cleanPath would shorten the path if a dot segment or doubled
        // slash had survived.
        const QString folder = QStringLiteral("/root/Ch1_") + safe;
        EXPECT_EQ(QDir::cleanPath(folder), folder) << "one component, inside /root";
    }
    EXPECT_EQ(SafeNamePart(QString::fromUtf8("Caf\xC3\xA9 \xE4\xB8\xAD")),
              QString::fromUtf8("Caf\xC3\xA9 \xE4\xB8\xAD"))
        << "letters of any script stay";
}

}  // namespace
