// Settings files and damaged files: which INI texts QSettings reads whole, the write that moves a
// damaged file aside before it writes, and the names that damaged copies get.
#include "data/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QVariant>
#include <string>

#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "support/error_log.h"
#include "support/temp_home.h"

namespace {

// An unreadable file gives the text "(missing)" and an empty file gives no bytes, so a comparison
// in a test can tell the two apart.
QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Truncate drops what the file held, so a shorter text leaves no old tail behind. The QFile
// closes, and so flushes, when the function returns, before the caller's next step uses the path.
bool WriteAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The mask 07777 drops the file type bits and keeps the permissions with the setuid, setgid and
// sticky bits. A failed stat gives 0, which cannot pass for the 0600 the tests expect.
mode_t FileMode(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A megabyte that is no INI text: lines without "=", as a file overwritten with other data reads.
QByteArray UnparsableMegabyte() {
    // These two lines are sound INI text, so one value can still be read out of the damage; the
    // moved-aside test looks for it in the new file. The loop adds whole lines and so ends at or
    // just past 1 MiB.
    QByteArray text = "[Local]\nDefaultAdminPassword=Adm1n\n";
    while (text.size() < 1024 * 1024) text += "this line of the overwritten file has no equals sign\n";
    return text;
}

// The member home is built before SetUp and destroyed after TearDown, so the log thread has
// stopped before the temporary folder goes away.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override { tavro::Lifecycle::Open(); }
    void TearDown() override {
        CWriteLogThread::UnInstance();
        tavro::Lifecycle::Close();
    }

    QString Path() const { return home.File(QStringLiteral("config.ini")); }
    // Sorted by name, which need not be the order in which the copies were made.
    QStringList Aside() const {
        return QDir(home.Path()).entryList({QStringLiteral("config.ini.damaged-*")}, QDir::Files, QDir::Name);
    }
    QVariant Value(const QString &key) const { return tavro::IniFile(Path())->value(key); }

    tavro_test::TempHome home;
};

TEST(SettingsText, WhatQSettingsReadsWholeIsClean) {
    // The NUL row gives its length because a plain char pointer would end at the NUL and leave
    // clean text: 3 + 1 + 3 + 1 = 8 bytes up to the second line break, and the NUL is the ninth.
    // In the last UTF-8 row, C3 opens a two-byte character whose second byte is absent.
    const struct {
        const char *what;
        QByteArray text;
        bool clean;
    } cases[] = {
        {"empty", "", true},
        {"sections and keys", "[Local]\nA=1\nB = two words \n\n[Password]\nPasswordKeyA=0011\n", true},
        {"CR LF lines", "[Local]\r\nA=1\r\n", true},
        {"comment lines", "; a comment\n  ; indented\n[S]\nk=v\n", true},
        {"quoted value", "[S]\nk=\"a, b; c = d\"\n", true},
        {"escaped quote", "[S]\nk=\"say \\\"hi\\\"\"\n", true},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", true},
        {"UTF-8 value", "[S]\nk=Gr\xC3\xBC\xC3\x9Fx\n", true},
        {"no final line break", "[S]\nk=v", true},
        {"line without =", "[S]\njunk line\nk=v\n", false},
        {"unclosed section", "[Local\nA=1\n", false},
        {"text after a section", "[Local] junk\nA=1\n", false},
        {"empty key", "[S]\n=v\n", false},
        {"quote open at line end", "[S]\nk=\"open\nnext=1\n", false},
        {"continued line", "[S]\nk=one\\\ntwo\n", false},
        {"NUL byte", QByteArray("[S]\nk=v\n\0\n", 9), false},
        {"not UTF-8", "[S]\nk=\xFF\xFE\n", false},
        {"cut inside a character", "[S]\nk=\xC3", false},
        {"the unparsable megabyte", UnparsableMegabyte(), false},
    };
    for (const auto &c : cases) EXPECT_EQ(tavro::SettingsTextIsClean(c.text), c.clean) << c.what;
}

// The counterpart of the table above: if the check refused a form that QSettings itself writes, a
// healthy file would count as damaged.
TEST_F(SettingsFileTest, EveryFileQSettingsWritesIsClean) {
    {
        // The inner block ends the life of this object before the file is read. Write errors show
        // up in status() only once sync() has tried the write, hence that order below.
        tavro::IniFile settings(Path());
        // A key without a slash has no group of its own; QSettings files it under [General].
        settings->setValue(QStringLiteral("top"), QStringLiteral("level"));
        settings->setValue(QStringLiteral("Local/Text"), QStringLiteral("  spaces, commas; \"quotes\" = and \\ "));
        settings->setValue(QStringLiteral("Local/Unicode"), QStringLiteral("Grüße 東京 ✓"));
        settings->setValue(QStringLiteral("Local/Lines"), QStringLiteral("one\ntwo\r\nthree\t"));
        settings->setValue(QStringLiteral("Local/List"), QStringList{QStringLiteral("a"), QStringLiteral("b, c")});
        // The explicit length is needed because the literal starts with a NUL: 00, 01, FF, the
        // quote and the backslash make 5 bytes.
        settings->setValue(QStringLiteral("Local/Bytes"), QByteArray("\x00\x01\xFF\"\\", 5));
        settings->setValue(QStringLiteral("Local/Number"), 42);
        settings->setValue(QStringLiteral("Local/Time"), QDateTime::fromSecsSinceEpoch(86400));
        settings->setValue(QStringLiteral("Local/Empty"), QString());
        settings->setValue(QStringLiteral("Odd Group/key with spaces"), true);
        // Only the first part of the key becomes the section; the other slashes stay in the key
        // name, in escaped form.
        settings->setValue(QStringLiteral("Deep/a/b/c"), QStringLiteral("x"));
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }
    const QByteArray text = ReadAll(Path());
    EXPECT_TRUE(tavro::SettingsTextIsClean(text)) << text.toStdString();
}

// Starts from a file that group and others may read. The write has to keep the old key, add the
// new one, leave no damaged copy and narrow the mode to 0600.
TEST_F(SettingsFileTest, CleanFileIsWrittenInPlaceAndMadePrivate) {
    ASSERT_TRUE(WriteAll(Path(), "[Local]\nLanguage=English\n"));
    ASSERT_TRUE(
        QFile::setPermissions(Path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QString failure;
    ASSERT_TRUE(
        tavro::WriteSettings(Path(), {{QStringLiteral("Password/PasswordKeyA"), QStringLiteral("00FF")}}, &failure))
        << failure.toStdString();
    EXPECT_TRUE(Aside().isEmpty());
    EXPECT_EQ(Value(QStringLiteral("Local/Language")).toString(), QStringLiteral("English"));
    EXPECT_EQ(Value(QStringLiteral("Password/PasswordKeyA")).toString(), QStringLiteral("00FF"));
    EXPECT_EQ(FileMode(Path()), mode_t{0600});

    // A missing file is made, private from the start.
    QFile::remove(Path());
    ASSERT_TRUE(tavro::WriteSettings(Path(), {{QStringLiteral("Local/A"), 1}}, &failure));
    EXPECT_EQ(FileMode(Path()), mode_t{0600});
    EXPECT_TRUE(Aside().isEmpty());
}

TEST_F(SettingsFileTest, DamagedFileIsMovedAsideWholeBeforeTheWrite) {
    const QByteArray damaged = UnparsableMegabyte();
    ASSERT_TRUE(WriteAll(Path(), damaged));
    QString failure;
    ASSERT_TRUE(
        tavro::WriteSettings(Path(), {{QStringLiteral("Password/PasswordKeyC"), QStringLiteral("8899")}}, &failure))
        << failure.toStdString();

    const QStringList aside = Aside();
    // An assertion, not an expectation: front() below needs a non-empty list.
    ASSERT_EQ(aside.size(), 1);
    // config.ini.damaged-yyyyMMdd-hhmmss
    EXPECT_EQ(aside.front().size(), QStringLiteral("config.ini.damaged-20260101-000000").size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(ReadAll(home.File(aside.front())) == damaged) << "the damaged file is kept byte for byte";
    // The new file: what could be read of the old one, and the new value.
    EXPECT_EQ(Value(QStringLiteral("Local/DefaultAdminPassword")).toString(), QStringLiteral("Adm1n"));
    EXPECT_EQ(Value(QStringLiteral("Password/PasswordKeyC")).toString(), QStringLiteral("8899"));
    EXPECT_TRUE(tavro::SettingsTextIsClean(ReadAll(Path())));
    EXPECT_EQ(FileMode(Path()), mode_t{0600});

    // Damaged again in the same second: a second copy beside the first, which stays as it was.
    const QByteArray again = "[Broken\n" + damaged;
    ASSERT_TRUE(WriteAll(Path(), again));
    ASSERT_TRUE(tavro::WriteSettings(Path(), {{QStringLiteral("Local/B"), 2}}, &failure));
    const QStringList both = Aside();
    ASSERT_EQ(both.size(), 2) << both.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(ReadAll(home.File(aside.front())) == damaged);
    // Picks the new copy by exclusion, so it does not matter how the two names sort, nor whether
    // the clock reached the next second between the writes.
    const QString second = both.front() == aside.front() ? both.back() : both.front();
    EXPECT_TRUE(ReadAll(home.File(second)) == again);

    // The log thread is stopped before its file is read, so the lines are counted after the last
    // of them is written. TearDown calls UnInstance again.
    CWriteLogThread::UnInstance();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_EQ(log.count("config.ini cannot be parsed: it was moved aside to config.ini.damaged-"), 2)
        << log.toStdString();
    // The log may name the files, but not the password key value that was being written.
    EXPECT_FALSE(log.contains("8899"));
}

// The rounds follow each other so fast that their time stamps can be equal, so the names need
// something more to differ. The journal has to move with its database: SQLite pairs them by name,
// and a journal left behind could be applied to the next database at that path.
TEST(DamagedFile, MoveAsideNeverReplacesAnEarlierCopy) {
    tavro_test::TempHome home;
    const QString path = home.File(QStringLiteral("store.db"));
    QStringList copies;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteAll(path, QByteArray("copy ") + QByteArray::number(i)));
        ASSERT_TRUE(WriteAll(path + QStringLiteral("-journal"), QByteArray("journal ") + QByteArray::number(i)));
        const QString aside = tavro::MoveDatabaseAside(path);
        ASSERT_FALSE(aside.isEmpty());
        EXPECT_TRUE(aside.startsWith(path + QStringLiteral(".damaged-"))) << aside.toStdString();
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
        EXPECT_TRUE(ReadAll(aside + QStringLiteral("-journal")) == QByteArray("journal ") + QByteArray::number(i));
        copies << aside;
    }
    // Three names left after removing duplicates proves that no round reused a name. The order of
    // the rest is kept, so copies[i] still belongs to round i.
    copies.removeDuplicates();
    ASSERT_EQ(copies.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReadAll(copies[i]) == QByteArray("copy ") + QByteArray::number(i));
    // The last round moved the file away, so there is no source here and the answer is an empty
    // path.
    EXPECT_TRUE(tavro::MoveAside(path).isEmpty()) << "nothing to move";
}

}  // namespace
