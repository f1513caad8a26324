// The library's stored files through the C exports, across restarts: user passwords of every
// length, stored passwords that cannot be deciphered, user names that would collide with the
// store's own files, the built-in administrator, and damaged files in the application folder
// (config.ini, users.db, devices.db), which are kept aside or left as they are and reported to the
// host. Files are read back with the sqlite3 tool and compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/ini_file.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/host_calls.h"
#include "support/openssl_shell.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::Sqlite3;

namespace {

// WriteSettings puts this into config.ini before the first start, so a test knows the
// administrator's password without reading it back. UnparsableMegabyte embeds the same text.
constexpr char kAdminPassword[] = "Adm1n";
// Sixteen hex digits that go both into config.ini and into UserCipher. The two must stay the same
// text, or the rows a test enciphers itself would not decipher in the library.
constexpr char kKeyC[] = "8899AABBCCDDEEFF";
constexpr auto kLoadWait = std::chrono::seconds(10);

// A file that cannot be opened reads as "(missing)" and not as an empty array, so a comparison
// with real content fails visibly.
QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// True only when the file opened and took all the bytes. Truncate matters when the damaged content
// is shorter than the file it replaces: without it the old tail would remain.
bool WriteAll(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Bytes that no reader understands, the same on every run.
QByteArray NoiseBytes(qsizetype size) {
    QByteArray bytes(size, '\0');
    // An xorshift generator: the start value must not be zero, since shifts and exclusive-ors of
    // zero give zero and the noise would be all null bytes.
    uint32_t state = 2463534242u;
    for (char &c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

// The stored text of a user password under the test's key C, as openssl makes it.
std::string UserCipher(const std::string &password) {
    return tavro_test::OpensslBlowfishEcbHex(kKeyC, tavro_test::PaddedBlock(password));
}

// gtest builds a new fixture object for each test, so no test sees another's folder or events.
// Within a test both outlive Stop and Start, which is what lets a restart find the files of the
// run before. TearDown runs before the members are destroyed, so the library is stopped while the
// recorder it calls back still exists.
class StoredFiles : public ::testing::Test {
protected:
    // The simulated world is one object for the whole process; without the reset, changes made by
    // an earlier test would carry over.
    void SetUp() override { tavro_sim::World::Instance().Reset(); }
    void TearDown() override {
        // Stops the library after a test that ended early at a failed ASSERT. The flag keeps a
        // test that already called Stop from uninitializing twice.
        if (m_started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // The settings of an installation whose stored texts the test can make itself.
    void WriteSettings() {
        // Belongs before the first Start: a start that finds no readable administrator's password
        // makes one up, and the login with kAdminPassword would then fail.
        tavro::IniFile settings(Config());
        settings->setValue(QStringLiteral("Local/DefaultAdminPassword"), QLatin1String(kAdminPassword));
        settings->setValue(QStringLiteral("Password/PasswordKeyC"), QLatin1String(kKeyC));
        // QSettings may hold writes back; sync puts them on disk now, and the status read after it
        // covers a failed write as well.
        settings->sync();
        ASSERT_EQ(settings->status(), QSettings::NoError);
    }
    // A failed assertion in this helper, as in Stop and LoginAndLoad, returns from the helper
    // alone; the calling test goes on with its next line.
    void Start() {
        // Set before the library starts, so that the text of an error line raised during start-up
        // is captured too.
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        m_started = true;
    }
    void Stop() {
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
        // Cleared only after a successful stop; if the assertion above fails, TearDown tries once
        // more.
        m_started = false;
    }
    void Restart() {
        Stop();
        Start();
    }
    void LoginAndLoad(const char *name, const char *password) {
        ASSERT_TRUE(tavro_test::LoginAndLoad(events, name, password));
    }
    UserInfo LoggedIn() { return tavro_test::LoggedInUser(); }
    std::vector<DeviceInfo> Devices() { return tavro_test::AllDevices(); }
    // The texts of the (7, 0) events so far.
    std::vector<std::string> ErrorLines() {
        std::vector<std::string> out;
        for (const HostEvent &e : events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE)) out.push_back(e.text4);
        return out;
    }
    // Looks at the lines received so far and does not wait, so the tests let a login run between
    // Start and this check.
    bool RaisedLineWith(const std::string &part) {
        for (const std::string &line : ErrorLines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // The error log as written, once the library has stopped.
    QByteArray StopAndReadLog() {
        // Leaves m_started false, so TearDown has nothing left to stop. Calls into the library
        // belong before this one.
        if (m_started) Stop();
        return tavro_test::ReadErrorLog(home);
    }
    // Files moved aside keep their name and gain ".damaged-" and a suffix, which the pattern
    // leaves open. SQLite's side files, such as users.db-journal, do not match.
    QStringList Aside(const QString &folder, const QString &file) const {
        return QDir(folder).entryList({file + QStringLiteral(".damaged-*")}, QDir::Files, QDir::Name);
    }

    QString Config() const { return home.File(QStringLiteral("config.ini")); }
    QString UsersFolder() const { return home.File(QStringLiteral("data/users")); }
    QString UsersDb() const { return home.File(QStringLiteral("data/users/users.db")); }
    QString AdminDevicesDb() const { return home.File(QStringLiteral("data/users/admin/devices.db")); }

    tavro_test::TempHome home;
    EventRecorder events;
    // True from a successful Init to a successful UnInit.
    bool m_started = false;
};

}  // namespace

// ---- user passwords and names ------------------------------------------------------------------

TEST_F(StoredFiles, UserPasswordsOfEveryLengthLogInAfterARestartAndTheEmptyOneNever) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    std::vector<std::pair<std::string, std::string>> users;
    // The pairs 7/8, 23/24, 31/32 and 55/56 lie on both sides of a multiple of eight, Blowfish's
    // block size in bytes, where the padding changes most.
    for (const size_t length : {1, 7, 8, 23, 24, 31, 32, 40, 55, 56, 63}) {
        std::string password;
        // Gives printable characters from '0' (48) to 'z' (48 + 74), different for each length.
        // Length 7 starts at 48 + 7 = '7' and steps by five: "7<AFKPU".
        for (size_t i = 0; i < length; ++i) password += static_cast<char>('0' + (i * 5 + length) % 75);
        users.emplace_back("user" + std::to_string(length), password);
        ASSERT_GT(Tavro_Client_AddUser(users.back().first.c_str(), password.c_str(), 0xFF), 0) << length;
    }

    // What the first run held in memory is gone, so the logins below depend on the texts stored in
    // users.db.
    Restart();
    for (const auto &[name, password] : users) {
        SCOPED_TRACE(name + " with " + std::to_string(password.size()) + " bytes");
        EXPECT_EQ(Tavro_Client_UserLogin(name.c_str(), "", UserLogin_Local, nullptr), TAVRO_WRONG_PASSWORD);
        // A one-byte password cut by one is the empty password, which was tried just above.
        if (password.size() > 1) {
            // One byte less must not do: this catches a comparison that stops at the shorter text
            // or loses the last byte.
            const std::string shorter = password.substr(0, password.size() - 1);
            EXPECT_EQ(Tavro_Client_UserLogin(name.c_str(), shorter.c_str(), UserLogin_Local, nullptr),
                      TAVRO_WRONG_PASSWORD);
        }
        LoginAndLoad(name.c_str(), password.c_str());
        EXPECT_EQ(std::string(LoggedIn().Name), name);
        // The whole password has to come back, which would show a text cut short on its way
        // through the file.
        EXPECT_EQ(std::string(LoggedIn().Password), password);
    }
}

// The first run exists to create users.db with its table and administrator. The rows are then
// inserted while the library is stopped and read by the second start.
TEST_F(StoredFiles, StoredUserPasswordThatDoesNotDecipherLetsNobodyIn) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    Stop();
    // Rows as another program (or a damaged write) may leave them: the text of a 24-byte password
    // cut to 63 digits, lower-case digits, and no cipher text at all.
    const std::string password = "twenty-four-byte-secret!";
    const std::string cipher = UserCipher(password);
    // 64 hex digits are 32 bytes: the 24 bytes of the password and eight more of padding. Cut to
    // 63 digits, the text no longer holds whole bytes.
    ASSERT_EQ(cipher.size(), 64u);
    std::string lower = cipher;
    // Moves A to F into lower case and leaves the decimal digits alone, so the value is the same
    // and only the spelling differs from what the library accepts.
    for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    const std::pair<const char *, std::string> rows[] = {
        {"cut", cipher.substr(0, 63)}, {"lower", lower}, {"garbage", "not a cipher text"}, {"empty", ""}};
    for (const auto &[name, stored] : rows) {
        // An INSERT prints nothing, so an empty answer from the tool is the expected one.
        ASSERT_EQ(Sqlite3(UsersDb(), std::string("INSERT INTO Users (Name,Password,Type,Right) VALUES('") + name +
                                         "','" + stored + "',1,65535)"),
                  "");
    }

    Start();
    LoginAndLoad("admin", kAdminPassword);
    for (const auto &[name, stored] : rows) {
        SCOPED_TRACE(name);
        // Three guesses per row: nothing, the password the text was made from, and the stored text
        // itself, which would get in if the library fell back to comparing plain text.
        for (const std::string &given : {std::string(), password, stored}) {
            EXPECT_EQ(Tavro_Client_UserLogin(name, given.c_str(), UserLogin_Local, nullptr), TAVRO_WRONG_PASSWORD)
                << given;
            // A refused login does not log out the user who was there before.
            EXPECT_STREQ(LoggedIn().Name, "admin");
        }
        // An edit sets a password that can be read again.
        ASSERT_EQ(Tavro_Client_EditUser(name, name, "new-pass", 0xFF), 1);
        LoginAndLoad(name, "new-pass");
        // Back to the administrator, whom the next row's check expects to find logged in and under
        // whom its edit runs.
        LoginAndLoad("admin", kAdminPassword);
    }
    const QByteArray log = StopAndReadLog();
    // One line for each of the four rows, although three logins were tried on each.
    EXPECT_EQ(log.count("cannot be deciphered; that user cannot log in"), 4) << log.toStdString();
    // These 32 digits begin both the full cipher text and the cut one, so neither may have been
    // copied into the log.
    EXPECT_FALSE(log.contains(QByteArray::fromStdString(cipher.substr(0, 32))));
}

// A user's folder lies in data/users under the user's name, beside users.db itself. A user called
// "users.db" would need a folder at the very path of the database.
TEST_F(StoredFiles, NamesWhoseFolderWouldBeAStoreFileAreRefusedBeforeAnythingChanges) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    // Covers another spelling in capitals, the side files SQLite puts next to a database, and the
    // names given to damaged files moved aside.
    for (const char *name : {"users.db", "USERS.DB", "users.db-journal", "users.db-wal", "users.db.damaged-1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Tavro_Client_AddUser(name, "pw", 0xFF), TAVRO_NAME_USED);
        EXPECT_EQ(Tavro_Client_CheckUserExist(name), 0);
    }
    ASSERT_GT(Tavro_Client_AddUser("operator", "pw", 0xFF), 0);
    // Renaming is held to the same rule as adding, and the refused edit leaves the user under the
    // old name.
    EXPECT_EQ(Tavro_Client_EditUser("operator", "users.db", "pw", 0xFF), TAVRO_NAME_USED);
    EXPECT_EQ(Tavro_Client_CheckUserExist("operator"), 1);
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT Name FROM Users ORDER BY ID"), "admin\noperator");

    // A user of that name written into users.db by other means cannot log in, and the login
    // changes nothing: the administrator stays logged in and nothing is loaded.
    Stop();
    // The row holds a correct cipher text of "pw", so the password is right and the name alone is
    // left as a reason to refuse.
    ASSERT_EQ(Sqlite3(UsersDb(), "INSERT INTO Users (Name,Password,Type,Right) VALUES('users.db','" + UserCipher("pw") +
                                     "',1,65535)"),
              "");
    Start();
    LoginAndLoad("admin", kAdminPassword);
    // Counted before the refused logins, so that a load they set off would show as a difference.
    const size_t loads = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
    EXPECT_EQ(Tavro_Client_UserLogin("users.db", "pw", UserLogin_Local, nullptr), TAVRO_NAME_USED);
    // The password is judged before the name: a wrong one gets the usual answer, and only the
    // right one leads to TAVRO_NAME_USED.
    EXPECT_EQ(Tavro_Client_UserLogin("users.db", "wrong", UserLogin_Local, nullptr), TAVRO_WRONG_PASSWORD);
    const UserInfo still = LoggedIn();
    EXPECT_STREQ(still.Name, "admin");
    EXPECT_EQ(still.Type, 0);
    EXPECT_EQ(Tavro_Client_GetUserPower(0), 1);
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size(), loads);
    // Still a plain file: the login did not put a folder in its place.
    EXPECT_TRUE(QFileInfo(UsersDb()).isFile());
    // The administrator, operator and the row inserted by hand.
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT count(*) FROM Users"), "3");
    // The administrator's devices are still the ones in use.
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 0);
    // The new device landed in the administrator's own database, so the refused login did not
    // switch the store to another folder.
    EXPECT_EQ(Sqlite3(AdminDevicesDb(), "SELECT Name FROM Devices"), "Lobby");
}

TEST_F(StoredFiles, BuiltInAdministratorCannotBeRemoved) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(Tavro_Client_AddUser("operator", "pw", 0xFF), 0);
    EXPECT_EQ(Tavro_Client_RemoveUser("admin"), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_CheckUserExist("admin"), 1);
    // Renamed, it is still the built-in administrator.
    ASSERT_EQ(Tavro_Client_EditUser("admin", "root", kAdminPassword, 0xFFFF), 1);
    EXPECT_EQ(Tavro_Client_RemoveUser("root"), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_RemoveUser("operator"), 1);
    // The rename kept ID 1 and type 0, and 65535 is the 0xFFFF passed to the edit. Operator's row
    // is gone.
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT ID,Name,Type,Right FROM Users"), "1|root|0|65535");

    // Reads the renamed row back from disk; the type, and not the name "admin", has to carry the
    // administrator's standing over.
    Restart();
    LoginAndLoad("root", kAdminPassword);
    EXPECT_EQ(LoggedIn().Type, 0);
    EXPECT_EQ(Tavro_Client_GetUserPower(15), 1);
}

TEST_F(StoredFiles, DevicePasswordThatDoesNotDecipherIsLoggedWithoutTheText) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    Stop();
    // Overwrites the stored text while the library is stopped. The same text is searched for in
    // the log at the end.
    ASSERT_EQ(
        Sqlite3(AdminDevicesDb(), "UPDATE Devices SET Password='0123456789abcdef' WHERE ID=" + std::to_string(id)), "");

    Start();
    LoginAndLoad("admin", kAdminPassword);
    DeviceInfo d;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &d), 1);
    // The device is still loaded, with an empty password in place of the unreadable one.
    EXPECT_STREQ(d.Password, "");
    const QByteArray log = StopAndReadLog();
    EXPECT_TRUE(
        log.contains("the stored password of device Lobby (id " + QByteArray::number(id) + ") cannot be deciphered"))
        << log.toStdString();
    EXPECT_FALSE(log.contains("0123456789abcdef"));
}

// ---- damaged files in the application folder ----------------------------------------------------

namespace {

// What a damaged file may look like: the kinds every damaged-file test runs through.
struct Damage {
    // The text gtest prints for a case; the suite's name generator also makes the test name from
    // it.
    const char *what;
    // Turns the good file's bytes into the damaged ones. A plain function pointer, so the lambdas
    // assigned to it cannot capture anything.
    QByteArray (*make)(const QByteArray &good);
};

// gtest finds this by the type's namespace and uses it in messages; without it a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.what; }

// The two cut files still begin like a database, while the noise has the old length but no valid
// header.
const Damage kDatabaseDamage[] = {
    {"truncated to half", [](const QByteArray &good) { return good.left(good.size() / 2); }},
    {"truncated to its first page", [](const QByteArray &good) { return good.left(4096); }},
    {"random bytes", [](const QByteArray &good) { return NoiseBytes(good.size()); }},
};

}  // namespace

class DamagedDatabase : public StoredFiles, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDatabase, UsersDbIsMovedAsideAndTheAdministratorCanLogInAgain) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    // This user tells a new database from a repaired one: after the damage the name must be
    // unknown.
    ASSERT_GT(Tavro_Client_AddUser("operator", "op-pass", 0xFF), 0);
    Stop();
    // Read after Stop, so the library no longer has the file in use when it is copied and
    // replaced.
    const QByteArray damaged = GetParam().make(ReadAll(UsersDb()));
    ASSERT_TRUE(WriteAll(UsersDb(), damaged));

    Start();
    EXPECT_EQ(Tavro_Client_UserLogin("operator", "op-pass", UserLogin_Local, nullptr), TAVRO_USER_NOT_FOUND);
    ASSERT_TRUE(RaisedLineWith("users.db is damaged")) << ::testing::PrintToString(ErrorLines());
    // config.ini was not harmed, so the new users.db gets the same administrator's password as
    // before.
    LoginAndLoad("admin", kAdminPassword);
    EXPECT_EQ(LoggedIn().Type, 0);

    const QStringList aside = Aside(UsersFolder(), QStringLiteral("users.db"));
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(RaisedLineWith(aside.front().toStdString()));
    // Compared inside EXPECT_TRUE, so a failure prints the short note and not two whole databases.
    EXPECT_TRUE(ReadAll(QDir(UsersFolder()).filePath(aside.front())) == damaged) << "kept byte for byte";
    EXPECT_EQ(Sqlite3(UsersDb(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");

    const QByteArray log = StopAndReadLog();
    // Reported once, although two logins followed the start.
    EXPECT_EQ(log.count("users.db is damaged"), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(aside.front().toUtf8()));
}

// Unlike users.db, a damaged devices.db is not replaced by a new one: the login succeeds with an
// empty device list, and adding a device fails, so the damaged bytes stay untouched.
TEST_P(DamagedDatabase, DevicesDbIsReportedAndLeftAsItIs) {
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 0);
    Stop();
    const QByteArray damaged = GetParam().make(ReadAll(AdminDevicesDb()));
    ASSERT_TRUE(WriteAll(AdminDevicesDb(), damaged));

    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_TRUE(RaisedLineWith("database devices is damaged and left unchanged"))
        << ::testing::PrintToString(ErrorLines());
    EXPECT_TRUE(Devices().empty());
    // Ids of added devices are positive; zero or less means that nothing was added.
    EXPECT_LE(
        Tavro_Client_AddDeviceByIP("127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate", 0, 0, 0, 1), 0);
    const QByteArray log = StopAndReadLog();
    // Compared after the stop, so a write made while shutting down would be noticed too.
    EXPECT_TRUE(ReadAll(AdminDevicesDb()) == damaged) << "devices.db is left byte for byte";
    EXPECT_TRUE(Aside(home.File(QStringLiteral("data/users/admin")), QStringLiteral("devices.db")).isEmpty());
    EXPECT_TRUE(log.contains("database devices is damaged and left unchanged")) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedDatabase, ::testing::ValuesIn(kDatabaseDamage),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // so the spaces are dropped: "random bytes" becomes "randombytes".
                             // The cast is needed because isalnum is undefined for negative char
                             // values.
                             std::string name;
                             for (const char *c = info.param.what; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

namespace {

// Unlike Damage this holds finished bytes, since the file is written before the library has ever
// run and there is no good one to start from.
struct ConfigDamage {
    const char *what;
    QByteArray text;
    // The administrator's password that can still be read from the file; null when none can,
    // and a new one is made up.
    const char *readablePassword;
};

void PrintTo(const ConfigDamage &damage, std::ostream *out) { *out << damage.what; }

// A megabyte with the administrator's password on top and lines no INI reader takes below.
QByteArray UnparsableMegabyte() {
    // The password stands in a well-formed line, so it can be recovered although the file as a
    // whole is rejected. The loop stops at the first line that reaches 1,048,576 bytes.
    QByteArray text = QByteArray("[Local]\nDefaultAdminPassword=") + kAdminPassword + "\n";
    while (text.size() < 1024 * 1024) text += "a line of something else that has no equals sign in it\n";
    return text;
}

}  // namespace

class DamagedConfig : public StoredFiles, public ::testing::WithParamInterface<ConfigDamage> {};

TEST_P(DamagedConfig, IsMovedAsideBeforeAnythingIsWrittenAndTheHostIsTold) {
    const QByteArray damaged = GetParam().text;
    // No WriteSettings here: the damaged file is the one config.ini the first start finds.
    ASSERT_TRUE(WriteAll(Config(), damaged));

    Start();
    // The fresh users.db needs the administrator's password and key C: both are written to a new
    // config.ini, after the damaged one was moved aside.
    const QString password = tavro::IniFile(Config())->value(QStringLiteral("Local/DefaultAdminPassword")).toString();
    if (GetParam().readablePassword != nullptr) {
        EXPECT_EQ(password, QLatin1String(GetParam().readablePassword));
    } else {
        // A password made up by the library has five characters.
        EXPECT_EQ(password.size(), 5);
    }
    // The answer is "wrong password" and not "user not found", so the administrator exists
    // already.
    EXPECT_EQ(Tavro_Client_UserLogin("admin", "wrong", UserLogin_Local, nullptr), TAVRO_WRONG_PASSWORD);
    ASSERT_TRUE(RaisedLineWith("config.ini cannot be parsed")) << ::testing::PrintToString(ErrorLines());
    LoginAndLoad("admin", password.toLatin1().constData());

    const QStringList aside = Aside(home.Path(), QStringLiteral("config.ini"));
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(RaisedLineWith(aside.front().toStdString()));
    EXPECT_TRUE(ReadAll(home.File(aside.front())) == damaged) << "kept byte for byte";
    {
        // The block ends this reader before the library writes to config.ini again further down.
        tavro::IniFile fresh(Config());
        EXPECT_EQ(fresh->value(QStringLiteral("Local/DefaultAdminPassword")).toString(), password);
        EXPECT_EQ(fresh->value(QStringLiteral("Password/PasswordKeyC")).toString().size(), 16);
    }
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");

    // Later writes find a clean file: nothing more is moved aside.
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 0);
    // Key A belongs to the later write: it is expected in the file once a device has been added.
    EXPECT_EQ(tavro::IniFile(Config())->value(QStringLiteral("Password/PasswordKeyA")).toString().size(), 16);
    EXPECT_EQ(Aside(home.Path(), QStringLiteral("config.ini")).size(), 1);
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count("config.ini cannot be parsed"), 1) << log.toStdString();
    // Holds for a recovered password as well as for a made-up one.
    EXPECT_FALSE(log.contains(password.toLatin1()));
}

// The third case lacks the bracket that closes the section name, yet "pass1" must still be found.
// The texts of `what` have no spaces and serve directly as test names.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedConfig,
    ::testing::Values(ConfigDamage{"UnparsableMegabyte", UnparsableMegabyte(), kAdminPassword},
                      ConfigDamage{"RandomMegabyte", NoiseBytes(1024 * 1024), nullptr},
                      ConfigDamage{"UnclosedSection", "[Local\nDefaultAdminPassword=pass1\n", "pass1"}),
    [](const ::testing::TestParamInfo<ConfigDamage> &info) { return std::string(info.param.what); });

// ---- permissions -------------------------------------------------------------------------------

// The databases (they hold enciphered passwords) and the folders of the users are the running
// user's alone, whatever the umask lets others have.
TEST_F(StoredFiles, DatabasesAndUserFoldersAreOwnerOnlyUnderAnOpenUmask) {
    // With 022 a file created as 0666 ends up 0644 and a folder created as 0777 ends up 0755, so
    // modes left to the umask would fail below. The umask belongs to the whole process and is put
    // back after Stop, which keeps shutdown writes under it too.
    const mode_t previous = ::umask(022);
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 0);
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFF), 0);
    Stop();
    ::umask(previous);

    for (const char *db : {"data/users/users.db", "data/users/admin/devices.db", "data/users/admin/recordplan.db",
                           "data/users/admin/alarmSetting.db"})
        EXPECT_TRUE(QFileInfo::exists(home.File(QLatin1String(db)))) << db;
    // The iterator yields what is inside data but not data itself, so that folder is put in first.
    std::vector<QString> entries = {home.File(QStringLiteral("data"))};
    QDirIterator it(home.File(QStringLiteral("data")), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries.push_back(it.next());
    int databases = 0;
    for (const QString &path : entries) {
        struct stat st {};
        // lstat looks at an entry itself; stat would follow a symbolic link and report its target.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
        // stray special bit fails the comparison as well.
        const mode_t mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(mode, 0700u) << path.toStdString();
        } else if (path.contains(QStringLiteral(".db"))) {
            // Counted so that a walk that found no database cannot pass. The ".db" test also takes
            // in side files such as a journal, hence at least four and not exactly four.
            ++databases;
            EXPECT_EQ(mode, 0600u) << path.toStdString();
        }
    }
    EXPECT_GE(databases, 4);
}

// After a busy run (a login, a device shown live, an export of the device list, a recording and a
// snapshot) every file of the application folder that holds a secret (a database, a text that a
// stored password or key is part of) is the running user's alone.
TEST_F(StoredFiles, EveryFileWithASecretIsOwnerOnlyAfterABusyRun) {
    const std::unique_ptr<tavro_test::X11TestWindow> window = tavro_test::X11TestWindow::Create(352, 288);
    // Skipped before the library is started, so TearDown has nothing to stop.
    if (window == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    // The engine is one object for the process; frames counted by an earlier test would otherwise
    // satisfy the wait for ten decoded frames.
    tavro_player::CPlayerEngine::Instance().ResetAll();
    const mode_t previous = ::umask(022);
    WriteSettings();
    Start();
    LoginAndLoad("admin", kAdminPassword);
    const int32_t id =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, std::chrono::seconds(10)));
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, 0, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(
        tavro_test::WaitUntil([] { return tavro_player::CPlayerEngine::Instance().GetCounters(0).decodedFrames >= 10; },
                              std::chrono::seconds(20)));
    ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("export"))));
    ASSERT_EQ(Tavro_Client_ExportDevicesDB(home.File(QStringLiteral("export")).toLocal8Bit().constData()), 0);
    const QString records = home.File(QStringLiteral("records"));
    ASSERT_EQ(Tavro_Client_StartManualRecord(0, 0, records.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return !QDir(records + QStringLiteral("/1")).isEmpty(QDir::Files); }));
    const QString picture = home.File(QStringLiteral("snapshot.bmp"));
    ASSERT_EQ(Tavro_Client_CaptureByWnd(0, 0, picture.toLocal8Bit().constData()), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_SNAPSHOT, 1, std::chrono::seconds(10)));
    ASSERT_EQ(Tavro_Client_StopManualRecord(0), TAVRO_SUCCESS);
    Stop();
    ::umask(previous);
    ASSERT_TRUE(QFileInfo::exists(picture));

    // The secrets: the stored texts of the passwords and the keys, and the passwords themselves.
    std::vector<QByteArray> secrets = {"admin123", kAdminPassword, kKeyC};
    // Empty texts are left out, because an empty byte array is found in any content and would mark
    // each file as secret.
    for (const QString &row : tavro_test::Sqlite3Rows(AdminDevicesDb(), "SELECT Password FROM Devices"))
        if (!row.isEmpty()) secrets.push_back(row.toLatin1());
    for (const QString &row : tavro_test::Sqlite3Rows(UsersDb(), "SELECT Password FROM Users"))
        if (!row.isEmpty()) secrets.push_back(row.toLatin1());
    tavro::IniFile settings(Config());
    for (const QString &key : settings->allKeys())
        if (key.startsWith(QStringLiteral("Password/"))) secrets.push_back(settings->value(key).toString().toLatin1());
    // Three fixed texts and at least one stored password from each of the two databases.
    ASSERT_GE(secrets.size(), 5u);

    std::string listed;
    bool backupListed = false;
    QDirIterator it(home.Path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray bytes = ReadAll(path);
        // A database counts by its name alone; any other file counts when one of the secrets
        // stands in its bytes.
        bool secret = path.contains(QStringLiteral(".db"));
        for (const QByteArray &text : secrets) secret = secret || bytes.contains(text);
        if (!secret) continue;
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        const mode_t mode = st.st_mode & 07777;
        char line[32];
        std::snprintf(line, sizeof line, " %04o\n", static_cast<unsigned>(mode));
        listed += QDir(home.Path()).relativeFilePath(path).toStdString() + line;
        // The export has no ".db" in its name, so it is listed only if a secret was found inside.
        // Requiring it shows that the search by content works.
        backupListed = backupListed || path.endsWith(QStringLiteral("export/devices.backup"));
        EXPECT_EQ(mode, 0600u) << path.toStdString();
    }
    EXPECT_TRUE(backupListed) << listed;
    std::printf("files holding a secret:\n%s", listed.c_str());
}
