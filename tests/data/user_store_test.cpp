// The user store: users.db as the sqlite3 shell and openssl see it, the built-in administrator and
// its password setting, and the store's name, edit, delete, cursor and right rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "common/write_log_thread.h"
#include "data/password_cipher.h"
#include "data/user_info_manager.h"
#include "support/error_log.h"
#include "support/openssl_shell.h"
#include "support/password_keys.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"

namespace {

// One key for both sides: SetUp stores it as Password/PasswordKeyC for the store, and Openssl()
// gives it to the tool, so the cipher texts of the two can be compared.
const char kKeyC[] = "8899AABBCCDDEEFF";

using tavro_test::Sqlite3;

// openssl's Blowfish ECB without padding under key C.
QByteArray Openssl(bool decrypt, const QByteArray &data) {
    // Without padding the data must be a multiple of Blowfish's 8-byte block, which is why callers
    // pass plain text through PaddedBlock. ECB uses no initialization vector, so equal passwords
    // give equal cipher texts and the tests can compare them directly.
    return tavro_test::OpensslBlowfishEcb(kKeyC, decrypt, data);
}

using tavro_test::PaddedBlock;

// The memset leaves ID and AccountType at 0 and clears the rest of the text fields. The tests take
// the real ID from what AddUser returns or from the record that FindUser fills.
UserInfo MakeUser(const char *name, const char *password, int32_t type = 1, int32_t right = 7) {
    UserInfo u;
    std::memset(&u, 0, sizeof u);
    CopyTextField(u.Name, name);
    CopyTextField(u.Password, password);
    u.Type = type;
    u.Right = right;
    return u;
}

// The store and the log are single instances that outlive a test unless they are dropped, so each
// test starts them on a home of its own and TearDown ends them.
class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        // The error log runs before any store, as the data centre starts it. (Started only after a
        // test has run the sqlite3 shell, its thread's first locks escape ThreadSanitizer, which
        // then reports the log's queue as raced.)
        CWriteLogThread::Instance();
        // The key has to be in place before a test opens the store, because a fresh users.db at
        // once gets an administrator whose password is enciphered with it.
        tavro_test::UsePasswordKey(home, "Password/PasswordKeyC", kKeyC);
    }
    // The store goes before the log it reports to, and Lifecycle, opened first, closes last.
    void TearDown() override {
        CUserInfoManager::UnInstance();
        CWriteLogThread::UnInstance();
        tavro::ForgetPasswordKeys();
        tavro::Lifecycle::Close();
    }

    QString Config() const { return home.File(QStringLiteral("config.ini")); }
    QString Db() const { return home.File(QStringLiteral("data/users/users.db")); }
    // The sync() puts the value on disk before the call returns, so a store opened next finds it
    // there.
    void SetSetting(const QString &key, const QString &value) {
        tavro::IniFile settings(Config());
        settings->setValue(key, value);
        settings->sync();
    }
    // A missing key gives an empty string, which the tests use to see that no password was
    // written.
    QString Setting(const QString &key) {
        tavro::IniFile settings(Config());
        return settings->value(key).toString();
    }
    // Without an UnInstance in between, this returns the instance that already exists. The checks
    // are EXPECT, not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns a pointer; the null test therefore guards the call by
    // hand.
    CUserInfoManager *Open() {
        CUserInfoManager *store = CUserInfoManager::Instance();
        EXPECT_NE(store, nullptr);
        if (store != nullptr) {
            EXPECT_TRUE(store->ReadAllUsers());
        }
        return store;
    }
    // Stands for a restart of the program: the records in memory are dropped and read again from
    // users.db. Pointers to the old store are dead afterwards, so callers assign the result to
    // their own variable.
    CUserInfoManager *Reopen() {
        CUserInfoManager::UnInstance();
        return Open();
    }
    // Stopping the thread first lets the read see the lines that were still to be written. Call it
    // as the last step that needs the log.
    QByteArray StopAndReadLog() {
        CWriteLogThread::UnInstance();
        return tavro_test::ReadErrorLog(home);
    }

    tavro_test::TempHome home;
};

// ---- the host record -------------------------------------------------------------------------------

TEST(UserInfoLayout, MatchesTheHostRecordByteForByte) {
    // The offsets leave no gaps: 4 + 64 = 68, 68 + 64 = 132, then three fields of 4 bytes end at
    // 144, the size of the whole record. A field that is moved, widened or padded breaks at least
    // one row or the total.
    struct Field {
        const char *name;
        size_t offset, expectedOffset, width, expectedWidth;
    } fields[] = {
        {"ID", offsetof(UserInfo, ID), 0, sizeof(UserInfo::ID), 4},
        {"Name", offsetof(UserInfo, Name), 4, sizeof(UserInfo::Name), 64},
        {"Password", offsetof(UserInfo, Password), 68, sizeof(UserInfo::Password), 64},
        {"AccountType", offsetof(UserInfo, AccountType), 132, sizeof(UserInfo::AccountType), 4},
        {"Type", offsetof(UserInfo, Type), 136, sizeof(UserInfo::Type), 4},
        {"Right", offsetof(UserInfo, Right), 140, sizeof(UserInfo::Right), 4},
    };
    EXPECT_EQ(sizeof(UserInfo), 144u);
    for (const Field &f : fields) {
        EXPECT_EQ(f.offset, f.expectedOffset) << f.name;
        EXPECT_EQ(f.width, f.expectedWidth) << f.name;
    }
}

// ---- users.db and the built-in administrator ---------------------------------------------------------

TEST_F(UserStoreTest, FreshFileHoldsTheAdministratorWithThePasswordOfTheSetting) {
    // The setting is written before the store opens, since it is read when the administrator's row
    // is first made.
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("Qw3rt"));
    CUserInfoManager *store = Open();
    ASSERT_TRUE(QFile::exists(Db()));
    // The shell ends the statement it prints with a semicolon, which the constant lacks.
    EXPECT_EQ(Sqlite3(Db(), ".schema Users"), std::string(CUserInfoManager::kCreateUsersSql) + ";");
    EXPECT_EQ(Sqlite3(Db(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");

    // The Password column holds the cipher text of the setting's password under key C.
    const std::string stored = Sqlite3(Db(), "SELECT Password FROM Users");
    // Checked both ways: enciphering the known password gives the stored text, and deciphering the
    // stored text gives back the padded password.
    EXPECT_EQ(stored, Openssl(false, PaddedBlock("Qw3rt")).toHex().toUpper().toStdString());
    EXPECT_EQ(Openssl(true, QByteArray::fromHex(QByteArray::fromStdString(stored))), PaddedBlock("Qw3rt"));

    UserInfo admin;
    // The record in memory holds the plain password, while the column above holds cipher text.
    ASSERT_TRUE(store->FindUser("admin", &admin));
    EXPECT_EQ(admin.ID, 1);
    EXPECT_STREQ(admin.Password, "Qw3rt");
    EXPECT_EQ(admin.Type, 0);
    EXPECT_EQ(admin.Right, 65535);
    EXPECT_EQ(admin.AccountType, Account_Local);
    EXPECT_EQ(store->CheckLogin("admin", "Qw3rt"), 1);

    // A restart, even with another setting, adds no second administrator and keeps the password.
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("other"));
    // The setting now says "other", yet the login below still takes the first password: once the
    // row exists, the row counts and not the setting.
    store = Reopen();
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Users"), "1");
    EXPECT_EQ(store->CheckLogin("admin", "Qw3rt"), 1);
}

// With no setting the store makes up a password, and config.ini is the one place where this test
// can learn it. The login proves that the same text went into users.db.
TEST_F(UserStoreTest, MissingSettingIsMadeUpWrittenPrivatelyAndNeverLogged) {
    CUserInfoManager *store = Open();
    const QString password = Setting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey));
    ASSERT_EQ(password.size(), CUserInfoManager::kDefaultAdminPasswordLength);
    for (const QChar c : password) EXPECT_TRUE(c.isLetterOrNumber()) << password.toStdString();
    EXPECT_EQ(store->CheckLogin("admin", password.toLatin1().constData()), 1);

    struct stat st {};
    ASSERT_EQ(stat(Config().toLocal8Bit().constData(), &st), 0);
    // The file now holds a plain password, so nobody but its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QByteArray log = StopAndReadLog();
    EXPECT_FALSE(log.contains(password.toLatin1())) << log.toStdString();
}

TEST_F(UserStoreTest, UnusableSettingIsReplacedWithoutBeingLogged) {
    // One character too many: the Password field has 64 bytes including the terminating zero, so
    // 63 is the longest password that fits.
    const QString tooLong(64, QLatin1Char('x'));
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), tooLong);
    CUserInfoManager *store = Open();
    const QString password = Setting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey));
    ASSERT_EQ(password.size(), CUserInfoManager::kDefaultAdminPasswordLength);
    EXPECT_EQ(store->CheckLogin("admin", password.toLatin1().constData()), 1);
    const QByteArray log = StopAndReadLog();
    // The log has to name the setting, so that the replacement can be noticed, but show neither
    // the refused value nor the new one.
    EXPECT_TRUE(log.contains("Local/DefaultAdminPassword")) << log.toStdString();
    EXPECT_FALSE(log.contains(password.toLatin1()));
    EXPECT_FALSE(log.contains(tooLong.toLatin1()));
}

// The administrator belongs to the making of the table. Here the table exists without one, and the
// store adds neither a row nor a password setting, so a database that was emptied on purpose gains
// no new account.
TEST_F(UserStoreTest, ExistingTableWithoutAdministratorGetsNone) {
    QDir().mkpath(home.File(QStringLiteral("data/users")));
    ASSERT_EQ(Sqlite3(Db(), std::string(CUserInfoManager::kCreateUsersSql) + ";"), "");
    // Made by openssl alone, so the store has to read a cipher text that it did not write.
    const std::string cipher = Openssl(false, PaddedBlock("shell-pass")).toHex().toUpper().toStdString();
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Users VALUES(5,'operator','" + cipher +
                                "',1,12);"
                                "INSERT INTO Users VALUES(6,'broken','not-hex',1,1)"),
              "");
    CUserInfoManager *store = Open();
    EXPECT_FALSE(store->FindUser("admin"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Users"), "2");
    EXPECT_TRUE(Setting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey)).isEmpty());

    UserInfo op;
    ASSERT_TRUE(store->FindUser("operator", &op));
    EXPECT_EQ(op.ID, 5);
    EXPECT_STREQ(op.Password, "shell-pass");
    EXPECT_EQ(op.Right, 12);
    // A password text that is no cipher text: nobody logs in with it, not even with an empty one.
    ASSERT_TRUE(store->FindUser("broken"));
    for (const char *given : {"", "not-hex"}) EXPECT_EQ(store->CheckLogin("broken", given), TAVRO_WRONG_PASSWORD);
}

// The lengths sit on both sides of the 8-byte block borders, such as 7 and 8 or 47 and 48, and end
// at 63, the most the field can hold.
TEST_F(UserStoreTest, PasswordsOfEveryFieldLengthSurviveARestart) {
    CUserInfoManager *store = Open();
    const size_t lengths[] = {1, 7, 8, 15, 16, 23, 24, 31, 32, 40, 47, 48, 56, 63};
    std::vector<std::pair<std::string, std::string>> users;
    for (const size_t length : lengths) {
        std::string password;
        // Gives printable characters from '!' (33) to 'z' (122), without spaces. For length 8 the
        // first is 33 + 8 = 41, a closing parenthesis, and the second 33 + 15 = 48, the digit 0.
        // Adding the length makes the passwords start differently.
        for (size_t i = 0; i < length; ++i) password += static_cast<char>('!' + (i * 7 + length) % 90);
        users.emplace_back("len" + std::to_string(length), password);
        ASSERT_GT(store->AddUser(MakeUser(users.back().first.c_str(), password.c_str())), 0) << length;
    }

    store = Reopen();
    for (const auto &[name, password] : users) {
        SCOPED_TRACE(name);
        // The length is rounded down to a multiple of 8, one block is added, and each byte takes
        // two hex digits. So 7 characters give 8 bytes and 16 digits, 8 give 16 bytes and 32
        // digits, and 63 give 64 bytes and 128 digits. A password that fills its blocks still gets
        // a further one.
        const size_t digits = 2 * ((password.size() & ~size_t{7}) + 8);
        EXPECT_EQ(Sqlite3(Db(), "SELECT length(Password) FROM Users WHERE Name='" + name + "'"),
                  std::to_string(digits));
        UserInfo back;
        ASSERT_TRUE(store->FindUser(name.c_str(), &back));
        EXPECT_EQ(std::string(back.Password), password);
        // The 1 means success and is not the user's ID: these users come after the administrator,
        // who has ID 1.
        EXPECT_EQ(store->CheckLogin(name.c_str(), password.c_str()), 1);
        EXPECT_EQ(store->CheckLogin(name.c_str(), ""), TAVRO_WRONG_PASSWORD);
        // One character short must fail too, which shows that the whole text is compared and not
        // just a beginning. For length 1 this is the empty password again.
        EXPECT_EQ(store->CheckLogin(name.c_str(), password.substr(0, password.size() - 1).c_str()),
                  TAVRO_WRONG_PASSWORD);
    }
}

TEST_F(UserStoreTest, StoredPasswordsThatDoNotDecipherLetNobodyIn) {
    CUserInfoManager *store = Open();
    const std::string password = "a-password-of-24-bytes!!";
    const std::string cipher = Openssl(false, PaddedBlock(password)).toHex().toUpper().toStdString();
    // 24 bytes fill three blocks, padding adds a fourth, and 32 bytes make 64 hex digits. The cuts
    // below count on this length.
    ASSERT_EQ(cipher.size(), 64u);
    std::string lower = cipher;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Each row breaks the stored form in one way: 63 digits are no whole number of bytes,
    // lower-case digits are not the form the store writes, 24 digits are 12 bytes and so one and a
    // half blocks, and three times the text is 96 bytes, more than the password field holds.
    const struct {
        const char *name;
        std::string stored;  // "NULL": the column is NULL
    } cases[] = {
        {"cut", cipher.substr(0, 63)},
        {"lower", lower},
        {"twelve", cipher.substr(0, 24)},
        {"not-hex", "not-hex"},
        {"empty", ""},
        {"null", "NULL"},
        {"too-long", cipher + cipher + cipher},
    };
    for (const auto &c : cases) {
        // NULL stays without quotes so that SQL reads it as the null value; in quotes it would be
        // a four-letter text.
        const std::string value = c.stored == "NULL" ? c.stored : "'" + c.stored + "'";
        ASSERT_EQ(Sqlite3(Db(), std::string("INSERT INTO Users (Name,Password,Type,Right) VALUES('") + c.name + "'," +
                                    value + ",1,1)"),
                  "");
    }
    // The rows were inserted past the running store, which keeps its users in memory, so it has to
    // load the table again to know them.
    store = Reopen();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UserInfo user;
        // A row with an unusable password is still loaded; its user exists and can be repaired,
        // but cannot log in.
        ASSERT_TRUE(store->FindUser(c.name, &user));
        // Tries the empty password, the one the cipher text was made from, and the stored text
        // itself. If a failed deciphering left an empty or raw password in the record, the first
        // or the last would get in.
        for (const char *given : {"", password.c_str(), c.stored.c_str()}) {
            EXPECT_EQ(store->CheckLogin(c.name, given), TAVRO_WRONG_PASSWORD) << given;
            UserInfo out;
            EXPECT_EQ(store->CheckLocalLogin(c.name, given, &out), TAVRO_WRONG_PASSWORD) << given;
        }
        // Setting the password again lets the user in with it.
        UserInfo change = MakeUser(c.name, "fresh", 1, 1);
        // Needs the ID that FindUser filled in above, because SQLite chose it at the insert.
        EXPECT_EQ(store->ModifyUser(user.ID, &change), 1);
        EXPECT_EQ(store->CheckLogin(c.name, "fresh"), 1);
        EXPECT_EQ(store->CheckLogin(c.name, ""), TAVRO_WRONG_PASSWORD);
    }

    const QByteArray log = StopAndReadLog();
    // One line for each bad row, although each was tried six times, so failed logins do not repeat
    // the message.
    EXPECT_EQ(log.count("cannot be deciphered"), static_cast<qsizetype>(std::size(cases))) << log.toStdString();
    // These 24 digits open the cut, the twelve and the too-long text alike, so one search covers
    // all three.
    EXPECT_FALSE(log.contains(QByteArray::fromStdString(cipher.substr(0, 24))));
}

// RemoveUser refuses the administrator outright, while DeleteUser and DeleteUserById report
// success and change nothing. The rename then shows that the protection does not hang on the name
// "admin".
TEST_F(UserStoreTest, BuiltInAdministratorIsNeverRemoved) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    CUserInfoManager *store = Open();
    ASSERT_GT(store->AddUser(MakeUser("operator", "pw")), 0);

    EXPECT_EQ(store->RemoveUser("admin"), TAVRO_FAILED);
    // The store's own deletes run and leave the administrator's row and record alone.
    EXPECT_TRUE(store->DeleteUser("admin"));
    EXPECT_TRUE(store->DeleteUserById(1));
    EXPECT_TRUE(store->FindUser("admin"));
    // Renamed, it is still the built-in administrator.
    UserInfo renamed = MakeUser("root", "abcde", 1, 65535);
    // The change asks for Type 1, but the row keeps Type 0, as the query further down shows.
    ASSERT_EQ(store->ModifyUser(1, &renamed), 1);
    EXPECT_EQ(store->RemoveUser("root"), TAVRO_FAILED);

    // The rows run in order and depend on it: the first removes the operator, so the second finds
    // nobody.
    const struct {
        const char *name;
        int32_t expected;
    } removals[] = {{"operator", 1}, {"operator", TAVRO_USER_NOT_FOUND}, {nullptr, TAVRO_FAILED}};
    for (const auto &r : removals) EXPECT_EQ(store->RemoveUser(r.name), r.expected) << (r.name ? r.name : "null");
    EXPECT_EQ(Sqlite3(Db(), "SELECT ID,Name,Type,Right FROM Users"), "1|root|0|65535");
    store = Reopen();
    EXPECT_EQ(store->CheckLogin("root", "abcde"), 1);
}

// A user's folder lies beside users.db under the user's own name, so a name is taken when a file
// has it or when the database may need it. The names of the database and its companion files count
// in the table whatever their case, as with USERS.DB, and the damaged copy counts though the test
// makes none. An existing folder, such as bob's, is no obstacle.
TEST_F(UserStoreTest, NamesWhoseFolderWouldBeAFileAreTaken) {
    CUserInfoManager *store = Open();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("data/users/bob"))));
    QFile notes(home.File(QStringLiteral("data/users/notes.txt")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.close();
    const struct {
        const char *name;
        bool taken;
    } cases[] = {
        {"users.db", true},
        {"USERS.DB", true},
        {"Users.Db", true},
        {"users.db-journal", true},
        {"users.db-wal", true},
        {"users.db-shm", true},
        {"users.db.damaged-20260101-000000", true},
        {"notes.txt", true},
        {"users", false},
        {"users.dbx", false},
        {"my users.db", false},
        {"bob", false},
        {"admin", false},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        // A null name cannot be streamed as text, so the message puts a word in its place.
        EXPECT_EQ(CUserInfoManager::UserFolderNameTaken(c.name), c.taken) << (c.name ? c.name : "null");
    }
}

TEST_F(UserStoreTest, DamagedDatabaseIsMovedAsideAndANewOneHoldsTheAdministrator) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    // A users.db in use, to damage in each way.
    CUserInfoManager *store = Open();
    ASSERT_GT(store->AddUser(MakeUser("operator", "pw")), 0);
    // The store is closed before the file is copied, so the bytes are those of a finished
    // database.
    CUserInfoManager::UnInstance();
    QFile db(Db());
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    const QByteArray good = db.readAll();
    db.close();
    // At least two pages of 4096 bytes: with a single page, the first case below would keep the
    // whole file and damage nothing.
    ASSERT_GE(good.size(), 8192);

    QByteArray random(16384, '\0');
    // A fixed pattern, so every run tests the same bytes: 17, then 148, then 279 % 251 = 28.
    for (qsizetype i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131 + 17) % 251);
    QByteArray header = good;
    // data() detaches the copy from the bytes it shares with good, so good itself keeps its
    // signature.
    std::memset(header.data(), 'X', 16);  // the "SQLite format 3" signature overwritten
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"truncated to one page", good.left(4096)},
        {"truncated mid-page", good.left(good.size() / 2 + 100)},
        {"random bytes", random},
        {"signature overwritten", header},
    };
    const QString folder = home.File(QStringLiteral("data/users"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the round before left, its damaged copy included, so that the count of one
        // further down is for this round alone.
        for (const QString &name : QDir(folder).entryList(QDir::Files)) QFile::remove(QDir(folder).filePath(name));
        ASSERT_TRUE(db.open(QIODevice::WriteOnly));
        ASSERT_EQ(db.write(c.bytes), c.bytes.size());
        // Closing flushes the bytes to disk before the store looks at them.
        db.close();

        store = Open();
        ASSERT_TRUE(store->IsDatabaseOpen());
        EXPECT_EQ(store->CheckLogin("admin", "abcde"), 1);
        // Nothing is carried over from the damaged file: the new database starts with the
        // administrator alone, even where the old page with the operator might still be readable.
        EXPECT_FALSE(store->FindUser("operator"));
        EXPECT_EQ(Sqlite3(Db(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");
        // The store is closed before the folder is listed, which also lets the next round replace
        // the file.
        CUserInfoManager::UnInstance();

        const QStringList aside = QDir(folder).entryList({QStringLiteral("users.db.damaged-*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << aside.join(QLatin1Char(' ')).toStdString();
        QFile kept(QDir(folder).filePath(aside.front()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_TRUE(kept.readAll() == c.bytes) << "the damaged file is kept byte for byte";
    }
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count("users.db is damaged"), static_cast<qsizetype>(std::size(cases))) << log.toStdString();
}

// SQLite takes a file of zero bytes as a database without tables, so it gets its table and
// administrator like a missing file, and no copy is put aside.
TEST_F(UserStoreTest, EmptyDatabaseFileIsANewDatabaseNotADamagedOne) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("data/users"))));
    QFile db(Db());
    ASSERT_TRUE(db.open(QIODevice::WriteOnly));
    db.close();
    CUserInfoManager *store = Open();
    EXPECT_EQ(store->CheckLogin("admin", "abcde"), 1);
    EXPECT_TRUE(QDir(home.File(QStringLiteral("data/users"))).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
}

// ---- the store's rules -----------------------------------------------------------------------------

TEST_F(UserStoreTest, AddCompareNamesCaseSensitivelyAndStoreEncipheredPasswords) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    CUserInfoManager *store = Open();
    const UserInfo bob = MakeUser("bob", "secret", 1, 5);
    const int32_t id = store->AddUser(bob);
    // The administrator holds ID 1, so the first added user gets 2 and the next gets 3. A name
    // already in use is answered with 0, which is no valid ID.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(store->AddUser(MakeUser("Bob", "x")), 3);
    EXPECT_EQ(store->AddUser(MakeUser("bob", "again")), 0);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name,Type,Right FROM Users WHERE ID=2"), "bob|1|5");
    EXPECT_EQ(Sqlite3(Db(), "SELECT Password FROM Users WHERE ID=2"),
              Openssl(false, PaddedBlock("secret")).toHex().toUpper().toStdString());
    EXPECT_TRUE(store->FindUser("Bob"));
    EXPECT_FALSE(store->FindUser("BOB"));

    // What memory holds is what a restart reads back.
    store = Reopen();
    UserInfo back;
    ASSERT_TRUE(store->FindUser("bob", &back));
    // The ID handed out by AddUser has to be the one in the row; a count kept in memory alone
    // could differ after the restart.
    EXPECT_EQ(back.ID, id);
    EXPECT_STREQ(back.Password, "secret");
    EXPECT_EQ(back.Right, 5);
}

TEST_F(UserStoreTest, ModifyKeepsTheTypeAndRefusesAUsedName) {
    CUserInfoManager *store = Open();
    const int32_t carol = store->AddUser(MakeUser("carol", "pw1"));
    ASSERT_GT(store->AddUser(MakeUser("dave", "pw2")), 0);

    UserInfo change = MakeUser("carol2", "pw3", 0, 99);  // asks for Type 0: not granted
    EXPECT_EQ(store->ModifyUser(carol, &change), 1);
    // The caller's record is corrected as well, so it shows the type that was kept and not the one
    // asked for.
    EXPECT_EQ(change.Type, 1);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name,Type,Right FROM Users WHERE ID=" + std::to_string(carol)), "carol2|1|99");
    EXPECT_EQ(store->CheckLogin("carol2", "pw3"), 1);
    EXPECT_FALSE(store->FindUser("carol"));

    UserInfo taken = MakeUser("dave", "x");
    // The name belongs to dave, so the answer is -2 and, as the next two checks show, neither
    // memory nor the row has changed.
    EXPECT_EQ(store->ModifyUser(carol, &taken), -2);
    EXPECT_TRUE(store->FindUser("carol2"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Users WHERE ID=" + std::to_string(carol)), "carol2");

    // A row the map does not hold: written, added as an ordinary user, 0.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Users VALUES(40,'shell','x',0,1)"), "");
    UserInfo shell = MakeUser("shell2", "pw", 0, 3);
    EXPECT_EQ(store->ModifyUser(40, &shell), 0);
    UserInfo held;
    ASSERT_TRUE(store->FindUser("shell2", &held));
    // Both the row and the change said Type 0, yet the user comes out as Type 1: this path cannot
    // create a second administrator.
    EXPECT_EQ(held.Type, 1);
}

TEST_F(UserStoreTest, DeleteCursorAndRightChecks) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    CUserInfoManager *store = Open();
    ASSERT_GT(store->AddUser(MakeUser("erin", "pw")), 0);
    ASSERT_GT(store->AddUser(MakeUser("frank", "pw")), 0);

    UserInfo u;
    // The walk needs GetFirstUser to start it; before that, GetNextUser answers false.
    EXPECT_FALSE(store->GetNextUser(&u));  // no walk started yet
    ASSERT_TRUE(store->GetFirstUser(&u));
    EXPECT_STREQ(u.Name, "admin");
    ASSERT_TRUE(store->GetNextUser(&u));
    EXPECT_STREQ(u.Name, "erin");
    // Removing the record the walk stands on does not derail it.
    EXPECT_TRUE(store->DeleteUser("erin"));
    ASSERT_TRUE(store->GetNextUser(&u));
    EXPECT_STREQ(u.Name, "frank");
    EXPECT_FALSE(store->GetNextUser(&u));
    // Asking again at the end still answers false and does not start over; only GetFirstUser does
    // that.
    EXPECT_FALSE(store->GetNextUser(&u));
    ASSERT_TRUE(store->GetFirstUser(&u));
    EXPECT_STREQ(u.Name, "admin");

    // The delete ran and matched no row, which counts as success here. RemoveUser, in contrast,
    // answers TAVRO_USER_NOT_FOUND for a name it does not know.
    EXPECT_TRUE(store->DeleteUser("nobody"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Users ORDER BY ID"), "admin\nfrank");

    // The answer is the user's rights ANDed with the mask. Frank has 7, so 7 & 4 = 4 and 7 & 8 =
    // 0. The mask 0x8001 is negative as an int16_t, but the answer has to be the positive 32769.
    struct Case {
        const char *name;
        int16_t mask;
        int32_t expected;
    } cases[] = {
        {"admin", 4, 4},
        {"admin", static_cast<int16_t>(0x8001), 0x8001},
        {"frank", 4, 4},
        {"frank", 8, 0},
        {"nobody", 4, TAVRO_USER_NOT_FOUND},
    };
    for (const Case &c : cases) EXPECT_EQ(store->CheckUserRight(c.name, c.mask), c.expected) << c.name;
    // Passwords are compared with regard to case, and a null password is a wrong one, not an error
    // of its own.
    EXPECT_EQ(store->CheckLogin("frank", "PW"), TAVRO_WRONG_PASSWORD);
    EXPECT_EQ(store->CheckLogin("frank", nullptr), TAVRO_WRONG_PASSWORD);
    EXPECT_EQ(store->CheckLogin("nobody", "pw"), TAVRO_USER_NOT_FOUND);
}

TEST_F(UserStoreTest, UnopenableDatabaseLeavesAnEmptyStoreWhoseWritesFail) {
    QDir().mkpath(home.File(QStringLiteral("data/users/users.db")));  // a folder where the file goes
    // Calls Instance() directly because Open() expects ReadAllUsers to succeed, which it cannot do
    // here.
    CUserInfoManager *store = CUserInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsDatabaseOpen());
    EXPECT_FALSE(store->ReadAllUsers());
    EXPECT_EQ(store->AddUser(MakeUser("x", "y")), 0);
    UserInfo change = MakeUser("x", "y");
    // The -1 stands for a failed write. It differs from -2 for a used name and from 0 for a row
    // that was not in memory.
    EXPECT_EQ(store->ModifyUser(1, &change), -1);
    EXPECT_FALSE(store->DeleteUser("x"));
    UserInfo u;
    EXPECT_FALSE(store->GetFirstUser(&u));
}

}  // namespace
