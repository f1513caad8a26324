// The user store: users.db as the sqlite3 shell and openssl see it, the built-in administrator and
// its password setting, and the store's name, edit, delete, cursor and right rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <cstddef>
#include <cstring>
#include <string>

#include "client/write_log_thread.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "data/password_cipher.h"
#include "data/user_info_manager.h"
#include "support/error_log.h"
#include "support/openssl_shell.h"
#include "support/password_keys.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"

namespace {

const char kKeyC[] = "8899AABBCCDDEEFF";

using tavro_test::Sqlite3;

// openssl's Blowfish ECB without padding under key C.
QByteArray Openssl(bool decrypt, const QByteArray &data) {
    return tavro_test::OpensslBlowfishEcb(kKeyC, decrypt, data);
}

using tavro_test::PaddedBlock;

UserInfo MakeUser(const char *name, const char *password, int32_t type = 1, int32_t right = 7) {
    UserInfo u;
    std::memset(&u, 0, sizeof u);
    CopyTextField(u.Name, name);
    CopyTextField(u.Password, password);
    u.Type = type;
    u.Right = right;
    return u;
}

class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::UsePasswordKey(home, "Password/PasswordKeyC", kKeyC);
    }
    void TearDown() override {
        CUserInfoManager::UnInstance();
        CWriteLogThread::UnInstance();
        tavro::ForgetPasswordKeys();
        tavro::Lifecycle::Close();
    }

    QString Config() const { return home.File(QStringLiteral("config.ini")); }
    QString Db() const { return home.File(QStringLiteral("data/users/users.db")); }
    void SetSetting(const QString &key, const QString &value) {
        QSettings settings(Config(), QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
    }
    QString Setting(const QString &key) {
        QSettings settings(Config(), QSettings::IniFormat);
        return settings.value(key).toString();
    }
    CUserInfoManager *Open() {
        CUserInfoManager *store = CUserInfoManager::Instance();
        EXPECT_NE(store, nullptr);
        if (store != nullptr) {
            EXPECT_TRUE(store->ReadAllUsers());
        }
        return store;
    }
    CUserInfoManager *Reopen() {
        CUserInfoManager::UnInstance();
        return Open();
    }
    QByteArray StopAndReadLog() {
        CWriteLogThread::UnInstance();
        return tavro_test::ReadErrorLog(home);
    }

    tavro_test::TempHome home;
};

// ---- the host record -------------------------------------------------------------------------------

TEST(UserInfoLayout, MatchesTheHostRecordByteForByte) {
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
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("Qw3rt"));
    CUserInfoManager *store = Open();
    ASSERT_TRUE(QFile::exists(Db()));
    EXPECT_EQ(Sqlite3(Db(), ".schema Users"), std::string(CUserInfoManager::kCreateUsersSql) + ";");
    EXPECT_EQ(Sqlite3(Db(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");

    // The Password column holds the cipher text of the setting's password under key C.
    const std::string stored = Sqlite3(Db(), "SELECT Password FROM Users");
    EXPECT_EQ(stored, Openssl(false, PaddedBlock("Qw3rt")).toHex().toUpper().toStdString());
    EXPECT_EQ(Openssl(true, QByteArray::fromHex(QByteArray::fromStdString(stored))), PaddedBlock("Qw3rt"));

    UserInfo admin;
    ASSERT_TRUE(store->FindUser("admin", &admin));
    EXPECT_EQ(admin.ID, 1);
    EXPECT_STREQ(admin.Password, "Qw3rt");
    EXPECT_EQ(admin.Type, 0);
    EXPECT_EQ(admin.Right, 65535);
    EXPECT_EQ(admin.AccountType, Account_Local);
    EXPECT_EQ(store->CheckLogin("admin", "Qw3rt"), 1);

    // A restart, even with another setting, adds no second administrator and keeps the password.
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("other"));
    store = Reopen();
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Users"), "1");
    EXPECT_EQ(store->CheckLogin("admin", "Qw3rt"), 1);
}

TEST_F(UserStoreTest, MissingSettingIsMadeUpWrittenPrivatelyAndNeverLogged) {
    CUserInfoManager *store = Open();
    const QString password = Setting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey));
    ASSERT_EQ(password.size(), CUserInfoManager::kDefaultAdminPasswordLength);
    for (const QChar c : password) EXPECT_TRUE(c.isLetterOrNumber()) << password.toStdString();
    EXPECT_EQ(store->CheckLogin("admin", password.toLatin1().constData()), 1);

    struct stat st {};
    ASSERT_EQ(stat(Config().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QByteArray log = StopAndReadLog();
    EXPECT_FALSE(log.contains(password.toLatin1())) << log.toStdString();
}

TEST_F(UserStoreTest, UnusableSettingIsReplacedWithoutBeingLogged) {
    const QString tooLong(64, QLatin1Char('x'));
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), tooLong);
    CUserInfoManager *store = Open();
    const QString password = Setting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey));
    ASSERT_EQ(password.size(), CUserInfoManager::kDefaultAdminPasswordLength);
    EXPECT_EQ(store->CheckLogin("admin", password.toLatin1().constData()), 1);
    const QByteArray log = StopAndReadLog();
    EXPECT_TRUE(log.contains("Local/DefaultAdminPassword")) << log.toStdString();
    EXPECT_FALSE(log.contains(password.toLatin1()));
    EXPECT_FALSE(log.contains(tooLong.toLatin1()));
}

TEST_F(UserStoreTest, ExistingTableWithoutAdministratorGetsNone) {
    QDir().mkpath(home.File(QStringLiteral("data/users")));
    ASSERT_EQ(Sqlite3(Db(), std::string(CUserInfoManager::kCreateUsersSql) + ";"), "");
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
    UserInfo broken;
    ASSERT_TRUE(store->FindUser("broken", &broken));
    EXPECT_STREQ(broken.Password, "");
}

// ---- the store's rules -----------------------------------------------------------------------------

TEST_F(UserStoreTest, AddCompareNamesCaseSensitivelyAndStoreEncipheredPasswords) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    CUserInfoManager *store = Open();
    const UserInfo bob = MakeUser("bob", "secret", 1, 5);
    const int32_t id = store->AddUser(bob);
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
    EXPECT_EQ(change.Type, 1);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name,Type,Right FROM Users WHERE ID=" + std::to_string(carol)), "carol2|1|99");
    EXPECT_EQ(store->CheckLogin("carol2", "pw3"), 1);
    EXPECT_FALSE(store->FindUser("carol"));

    UserInfo taken = MakeUser("dave", "x");
    EXPECT_EQ(store->ModifyUser(carol, &taken), -2);
    EXPECT_TRUE(store->FindUser("carol2"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Users WHERE ID=" + std::to_string(carol)), "carol2");

    // A row the map does not hold: written, added as an ordinary user, 0.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Users VALUES(40,'shell','x',0,1)"), "");
    UserInfo shell = MakeUser("shell2", "pw", 0, 3);
    EXPECT_EQ(store->ModifyUser(40, &shell), 0);
    UserInfo held;
    ASSERT_TRUE(store->FindUser("shell2", &held));
    EXPECT_EQ(held.Type, 1);
}

TEST_F(UserStoreTest, DeleteCursorAndRightChecks) {
    SetSetting(QLatin1String(CUserInfoManager::kDefaultAdminPasswordKey), QStringLiteral("abcde"));
    CUserInfoManager *store = Open();
    ASSERT_GT(store->AddUser(MakeUser("erin", "pw")), 0);
    ASSERT_GT(store->AddUser(MakeUser("frank", "pw")), 0);

    UserInfo u;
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
    EXPECT_FALSE(store->GetNextUser(&u));
    ASSERT_TRUE(store->GetFirstUser(&u));
    EXPECT_STREQ(u.Name, "admin");

    EXPECT_TRUE(store->DeleteUser("nobody"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Users ORDER BY ID"), "admin\nfrank");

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
    EXPECT_EQ(store->CheckLogin("frank", "PW"), TAVRO_WRONG_PASSWORD);
    EXPECT_EQ(store->CheckLogin("frank", nullptr), TAVRO_WRONG_PASSWORD);
    EXPECT_EQ(store->CheckLogin("nobody", "pw"), TAVRO_USER_NOT_FOUND);
}

TEST_F(UserStoreTest, UnopenableDatabaseLeavesAnEmptyStoreWhoseWritesFail) {
    QDir().mkpath(home.File(QStringLiteral("data/users/users.db")));  // a folder where the file goes
    CUserInfoManager *store = CUserInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsDatabaseOpen());
    EXPECT_FALSE(store->ReadAllUsers());
    EXPECT_EQ(store->AddUser(MakeUser("x", "y")), 0);
    UserInfo change = MakeUser("x", "y");
    EXPECT_EQ(store->ModifyUser(1, &change), -1);
    EXPECT_FALSE(store->DeleteUser("x"));
    UserInfo u;
    EXPECT_FALSE(store->GetFirstUser(&u));
}

}  // namespace
