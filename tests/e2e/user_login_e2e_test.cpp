// Users and logins through the C exports: the administrator of a fresh installation with the
// password of its setting, refused logins, the user list and its changes, a switch of users that
// shows each user only their own devices, and a cloud-account login whose devices come from the
// account's list and log in through the cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/ini_file.h"
#include "sim/world.h"
#include "skyvale/skyvale_control.h"
#include "support/admin_login.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/host_calls.h"
#include "support/sqlite_shell.h"
#include "support/stop_library_on_exit.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;

namespace {

constexpr char kAdminPassword[] = "Adm1n";
constexpr char kPasswordKey[] = "Local/DefaultAdminPassword";
constexpr auto kLoadWait = std::chrono::seconds(10);

using tavro_test::Sqlite3;

class UserLogin : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        skyvale::Reset();
    }
    void TearDown() override {
        if (m_started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        skyvale::Reset();
    }

    void SetAdminPassword(const char *password) { ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, password)); }
    void Start() {
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        m_started = true;
    }
    // Logs a user in and waits for its data to be loaded.
    void LoginAndLoad(const char *name, const char *password, int32_t type = UserLogin_Local,
                      const char *server = nullptr) {
        ASSERT_TRUE(tavro_test::LoginAndLoad(events, name, password, type, server));
    }
    UserInfo LoggedIn() { return tavro_test::LoggedInUser(); }
    std::vector<DeviceInfo> Devices() { return tavro_test::AllDevices(); }
    std::vector<std::string> UserNames() {
        std::vector<std::string> out;
        UserInfo u;
        for (int32_t r = Tavro_Client_GetFirstUser(&u); r == 1; r = Tavro_Client_GetNextUser(&u)) out.push_back(u.Name);
        return out;
    }
    QByteArray ErrorLog() { return tavro_test::ReadErrorLog(home); }
    QString UsersDb() const { return home.File(QStringLiteral("data/users/users.db")); }

    tavro_test::TempHome home;
    EventRecorder events;
    bool m_started = false;
};

}  // namespace

TEST_F(UserLogin, AdministratorLogsInWithThePasswordOfTheSetting) {
    SetAdminPassword(kAdminPassword);
    Start();
    UserInfo before = LoggedIn();
    EXPECT_EQ(before.ID, 0);
    EXPECT_STREQ(before.Name, "");

    LoginAndLoad("admin", kAdminPassword);
    const UserInfo admin = LoggedIn();
    EXPECT_EQ(admin.ID, 1);
    EXPECT_STREQ(admin.Name, "admin");
    EXPECT_STREQ(admin.Password, kAdminPassword);
    EXPECT_EQ(admin.AccountType, Account_Local);
    EXPECT_EQ(admin.Type, 0);
    EXPECT_EQ(admin.Right, 65535);
    EXPECT_TRUE(QFileInfo(home.File(QStringLiteral("data/users/admin"))).isDir());
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT ID,Name,Type,Right FROM Users"), "1|admin|0|65535");
    for (int32_t bit : {0, 15, 33}) EXPECT_EQ(Tavro_Client_GetUserPower(bit), 1) << bit;
    EXPECT_EQ(Tavro_Client_GetUserPower(16), 0);

    // The same user again: 1, and nothing is loaded again.
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), 1);
    // No second load may follow: the time is given for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size(), 1u);
}

TEST_F(UserLogin, RefusedLoginsLeaveTheLoggedInUser) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);
    struct Case {
        const char *name;
        const char *password;
        int32_t type;
        const char *server;
        int32_t expected;
    } cases[] = {
        {"admin", "adm1n", UserLogin_Local, nullptr, TAVRO_WRONG_PASSWORD},
        {"admin", "", UserLogin_Local, nullptr, TAVRO_WRONG_PASSWORD},
        {"admin", nullptr, UserLogin_Local, nullptr, TAVRO_WRONG_PASSWORD},
        {"Admin", kAdminPassword, UserLogin_Local, nullptr, TAVRO_USER_NOT_FOUND},
        {"nobody", "x", UserLogin_Local, nullptr, TAVRO_USER_NOT_FOUND},
        {nullptr, "x", UserLogin_Local, nullptr, TAVRO_FAILED},
        {"admin", kAdminPassword, UserLogin_Other, nullptr, TAVRO_NOT_SUPPORTED},
        {"admin", kAdminPassword, 7, nullptr, TAVRO_NOTHING},
        {"cloud-demo", "cloud123", UserLogin_Cloud, nullptr, TAVRO_FAILED},
        {"cloud-demo", "wrong", UserLogin_Cloud, "127.0.0.1", TAVRO_WRONG_PASSWORD},
        {"nobody", "cloud123", UserLogin_Cloud, "127.0.0.1", TAVRO_USER_NOT_FOUND},
        {"../cloud-demo", "cloud123", UserLogin_Cloud, "127.0.0.1", TAVRO_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " type " + std::to_string(c.type));
        EXPECT_EQ(Tavro_Client_UserLogin(c.name, c.password, c.type, c.server), c.expected);
        const UserInfo u = LoggedIn();
        EXPECT_STREQ(u.Name, "admin");
        EXPECT_EQ(u.AccountType, Account_Local);
    }
    // A cloud service that cannot be reached comes back mapped.
    skyvale::SetInitResult(-9);
    EXPECT_EQ(Tavro_Client_UserLogin("cloud-demo", "cloud123", UserLogin_Cloud, "127.0.0.1"), TAVRO_DEVICE_ERROR_5);
    EXPECT_STREQ(LoggedIn().Name, "admin");
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size(), 1u);
    EXPECT_EQ(Tavro_Client_GetLoginedUser(nullptr), TAVRO_FAILED);
}

TEST_F(UserLogin, MissingPasswordSettingIsMadeUpAndWrittenForTheHost) {
    Start();
    const QString config = home.File(QStringLiteral("config.ini"));
    QString password;
    {
        tavro::IniFile settings(config);
        password = settings->value(QLatin1String(kPasswordKey)).toString();
    }
    ASSERT_EQ(password.size(), 5);
    struct stat st {};
    ASSERT_EQ(stat(config.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LoginAndLoad("admin", password.toLatin1().constData());

    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    m_started = false;
    EXPECT_FALSE(ErrorLog().contains(password.toLatin1()));
}

TEST_F(UserLogin, UsersAreAddedEditedAndRemoved) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);

    const int32_t id = Tavro_Client_AddUser("operator", "op-pass", 0x5);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(Tavro_Client_AddUser("operator", "again", 1), TAVRO_USER_EXISTS);
    const std::string name64(64, 'n');
    const std::string password64(64, 'p');
    struct Refused {
        const char *name;
        const char *password;
    } refused[] = {
        {nullptr, "x"},
        {"x", nullptr},
        {"", "x"},
        {"..", "x"},
        {"a/b", "x"},
        {"tab\there", "x"},
        {name64.c_str(), "x"},
        {"long-password", password64.c_str()},
    };
    for (const Refused &r : refused) EXPECT_EQ(Tavro_Client_AddUser(r.name, r.password, 1), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_CheckUserExist("operator"), 1);
    EXPECT_EQ(Tavro_Client_CheckUserExist("Operator"), 0);
    EXPECT_EQ(Tavro_Client_CheckUserExist(nullptr), 0);
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"admin", "operator"}));
    UserInfo u;
    EXPECT_EQ(Tavro_Client_GetFirstUser(nullptr), 0);
    ASSERT_EQ(Tavro_Client_GetFirstUser(&u), 1);
    ASSERT_EQ(Tavro_Client_GetNextUser(&u), 1);
    EXPECT_EQ(u.ID, id);
    EXPECT_STREQ(u.Password, "op-pass");
    EXPECT_EQ(u.Type, 1);
    EXPECT_EQ(u.Right, 0x5);
    EXPECT_EQ(Tavro_Client_GetNextUser(&u), 0);

    EXPECT_EQ(Tavro_Client_EditUser("operator", "admin", "x", 1), TAVRO_USER_EXISTS);
    EXPECT_EQ(Tavro_Client_EditUser("nobody", "nobody2", "x", 1), TAVRO_USER_NOT_FOUND);
    EXPECT_EQ(Tavro_Client_EditUser("operator", nullptr, "x", 1), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_EditUser("operator", "../up", "x", 1), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_EditUser("operator", "viewer", "view-pass", 0x2), 1);
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT ID,Name,Type,Right FROM Users ORDER BY ID"), "1|admin|0|65535\n2|viewer|1|2");
    EXPECT_EQ(Tavro_Client_UserLogin("operator", "op-pass", UserLogin_Local, nullptr), TAVRO_USER_NOT_FOUND);

    // The edited user logs in with its new password and has its new rights.
    LoginAndLoad("viewer", "view-pass");
    EXPECT_EQ(Tavro_Client_GetUserPower(1), 1);
    EXPECT_EQ(Tavro_Client_GetUserPower(0), 0);
    EXPECT_EQ(Tavro_Client_GetUserPower(33), 1);
    EXPECT_EQ(LoggedIn().Type, 1);

    EXPECT_EQ(Tavro_Client_AddDeviceToUser(1, 2), TAVRO_NOT_SUPPORTED);
    EXPECT_EQ(Tavro_Client_RemoveDeviceFromUser(1, 2), TAVRO_NOT_SUPPORTED);

    EXPECT_EQ(Tavro_Client_RemoveUser(nullptr), TAVRO_FAILED);
    EXPECT_EQ(Tavro_Client_RemoveUser("viewer"), 1);
    EXPECT_EQ(Tavro_Client_RemoveUser("viewer"), TAVRO_USER_NOT_FOUND);
    EXPECT_EQ(Sqlite3(UsersDb(), "SELECT Name FROM Users"), "admin");
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"admin"}));
}

TEST_F(UserLogin, SwitchedUserSeesOnlyItsOwnDevices) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);
    const int32_t recorder =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1);
    ASSERT_GT(recorder, 0);
    ASSERT_EQ(Devices().size(), 1u);
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);

    LoginAndLoad("second", "pw2");
    EXPECT_STREQ(LoggedIn().Name, "second");
    EXPECT_TRUE(Devices().empty());
    const int32_t camera =
        Tavro_Client_AddDeviceByIP("127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate", 0, 0, 0, 1);
    ASSERT_GT(camera, 0);
    ASSERT_EQ(Devices().size(), 1u);
    EXPECT_STREQ(Devices()[0].Name, "Gate");
    // The users themselves belong to the installation: every login sees the same list.
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"admin", "second"}));

    LoginAndLoad("admin", kAdminPassword);
    const std::vector<DeviceInfo> back = Devices();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_STREQ(back[0].Name, "Lobby");
    EXPECT_EQ(Sqlite3(home.File(QStringLiteral("data/users/second/devices.db")), "SELECT Name FROM Devices"), "Gate");
    EXPECT_EQ(Sqlite3(home.File(QStringLiteral("data/users/admin/devices.db")), "SELECT Name FROM Devices"), "Lobby");
}

TEST_F(UserLogin, UserSwitchedFromInsideTheLoadedEventGetsItsDataLoaded) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);
    LoginAndLoad("second", "pw2");
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate", 0, 0, 0, 1), 0);

    // The host switches users as soon as the administrator's data is loaded, from that event, and
    // reads the new user's groups there, before that user's data is loaded.
    std::atomic<int> switched{0};
    int32_t groupCount = -99;
    GroupInfo groups[4];
    tavro_test::StopLibraryOnExit stop;  // the hook reaches the locals above until the library stops
    events.SetHook([&](const HostEvent &e) {
        if (e.category == EVENT_WINDOW && e.code == EVT_WND_USER_DATA_LOADED && switched.exchange(1) == 0) {
            Tavro_Client_UserLogin("second", "pw2", UserLogin_Local, nullptr);
            int32_t count = 4;
            groupCount = Tavro_Client_GetGroupList(groups, &count);
        }
    });
    const size_t loads = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), 1);
    // One load for the administrator, one more for the user the host switched to.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, loads + 2, kLoadWait));
    events.SetHook(nullptr);
    EXPECT_STREQ(LoggedIn().Name, "second");
    const std::vector<DeviceInfo> devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0].Name, "Gate");
    // The built-in group comes first whenever a user is logged in.
    ASSERT_EQ(groupCount, 1);
    EXPECT_EQ(groups[0].ID, 0);
    EXPECT_STREQ(groups[0].Name, "Default Group");
}

// A login whose devices.db cannot be opened tells the host (7, 0) on the logging-in thread once the
// login has let its locks go: from that event the host logs another user in, and that login holds.
TEST_F(UserLogin, HostLogsInAgainFromTheErrorLineOfALogin) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(Tavro_Client_AddUser("broken", "pw2", 0xFFFF), 0);
    // A folder where the file goes.
    ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("data/users/broken/devices.db"))));

    const std::thread::id hostThread = std::this_thread::get_id();
    std::atomic<int32_t> again{99};
    events.SetHook([&](const HostEvent &e) {
        if (e.category != EVENT_TEXT || e.code != EVT_TEXT_ERROR_LINE) return;
        if (std::this_thread::get_id() != hostThread || again.load() != 99) return;
        again = Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr);
    });
    EXPECT_EQ(Tavro_Client_UserLogin("broken", "pw2", UserLogin_Local, nullptr), 1);
    events.SetHook(nullptr);
    EXPECT_EQ(again.load(), 1);
    EXPECT_STREQ(LoggedIn().Name, "admin");
}

TEST_F(UserLogin, CloudAccountBringsItsDevicesWhichLogInThroughTheCloud) {
    SetAdminPassword(kAdminPassword);
    Start();
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(Tavro_Client_AddDeviceByIP("127.0.0.12", 34567, "admin", "fish1234", VendorType_Maker10, "Local only", 0,
                                         0, 0, 1),
              0);
    // The local device's own login result comes first, so that only the account's results follow.
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, std::chrono::seconds(15)));
    const size_t localResults = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();

    LoginAndLoad("cloud-demo", "cloud123", UserLogin_Cloud, "127.0.0.1");
    const UserInfo cloud = LoggedIn();
    EXPECT_EQ(cloud.ID, 2);
    EXPECT_STREQ(cloud.Name, "cloud-demo");
    EXPECT_STREQ(cloud.Password, "cloud123");
    EXPECT_EQ(cloud.AccountType, Account_Cloud);
    EXPECT_EQ(cloud.Type, 1);
    EXPECT_EQ(cloud.Right, 0xFFFF);
    EXPECT_TRUE(QFileInfo(home.File(QStringLiteral("data/cloudusers/cloud-demo"))).isDir());
    const auto inits = skyvale::InitCalls();
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.back().server, "127.0.0.1");
    EXPECT_EQ(inits.back().port, 15010);
    EXPECT_EQ(inits.back().timeoutMs, 5000);

    // The account's list, not the local user's devices.
    const std::vector<DeviceInfo> devices = Devices();
    ASSERT_EQ(devices.size(), 2u);
    const std::map<std::string, std::string> expected = {{"TVR4A10000000001", "Lobby Recorder"},
                                                         {"TVR4A11000000002", "Gate Camera"}};
    for (const DeviceInfo &d : devices) {
        SCOPED_TRACE(d.CloudID);
        ASSERT_EQ(expected.count(d.CloudID), 1u);
        EXPECT_EQ(expected.at(d.CloudID), d.Name);
        EXPECT_EQ(d.LoginType, LoginType_CloudSerial);
        EXPECT_EQ(d.CloudListFlag, 1);
        EXPECT_EQ(d.GroupID, 0);
        EXPECT_STREQ(d.UserName, "admin");
        EXPECT_STREQ(d.Password, "admin123");
        EXPECT_STREQ(d.Address, "");
    }
    // Kept in memory only: no devices.db for the cloud account.
    EXPECT_FALSE(QFile::exists(home.File(QStringLiteral("data/cloudusers/cloud-demo/devices.db"))));

    // Both log in through the cloud by serial.
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, localResults + 2, std::chrono::seconds(15)));
    std::map<int32_t, int32_t> results;
    const auto logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
    for (size_t i = localResults; i < logins.size(); ++i) results[logins[i].v1] = logins[i].v3;
    for (const DeviceInfo &d : devices) {
        ASSERT_EQ(results.count(d.ID), 1u) << d.Name;
        EXPECT_GT(results[d.ID], 0) << d.Name;
    }
    EXPECT_GT(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexLogin), 0);
    // The list's device type (2) gives way to the one the recorder answers at its login.
    for (const DeviceInfo &d : Devices())
        if (std::string(d.CloudID) == "TVR4A10000000001") {
            EXPECT_EQ(d.DeviceType, 1);
        }

    // Back to the local administrator: the local device again, none of the account's.
    LoginAndLoad("admin", kAdminPassword);
    const std::vector<DeviceInfo> local = Devices();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_STREQ(local[0].Name, "Local only");
}

TEST_F(UserLogin, UpdateCheckHandsTheCloudClientBackToTheAccountServer) {
    {
        tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
        settings->setValue(QStringLiteral("Server/UpdateServer"), QStringLiteral("127.0.0.9"));
    }
    SetAdminPassword(kAdminPassword);
    Start();
    std::vector<char> buffer(TAVRO_UPDATE_BUFFER_SIZE, 0);

    // A local user: the client stays with the update server.
    LoginAndLoad("admin", kAdminPassword);
    Tavro_Client_CheckAppUpdate(buffer.data());
    ASSERT_FALSE(skyvale::InitCalls().empty());
    EXPECT_EQ(skyvale::InitCalls().back().server, "127.0.0.9");

    // A cloud account: the check asks the update server, then the account's server is set again,
    // whatever the check answered.
    LoginAndLoad("cloud-demo", "cloud123", UserLogin_Cloud, "127.0.0.1");
    for (int32_t scripted : {0, -5}) {
        SCOPED_TRACE(scripted);
        skyvale::UpdateAnswer answer;
        answer.result = scripted;
        skyvale::SetUpdateAnswer(answer);
        const size_t before = skyvale::InitCalls().size();
        Tavro_Client_CheckAppUpdate(buffer.data());
        const auto inits = skyvale::InitCalls();
        ASSERT_EQ(inits.size(), before + 2);
        EXPECT_EQ(inits[before].server, "127.0.0.9");
        EXPECT_EQ(inits[before + 1].server, "127.0.0.1");
    }
}

TEST_F(UserLogin, UsersDatabaseThatCannotBeOpenedIsReportedToTheHost) {
    QDir().mkpath(home.File(QStringLiteral("data/users/users.db")));  // a folder where the file goes
    Start();
    EXPECT_EQ(Tavro_Client_CheckUserExist("admin"), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE));
    EXPECT_FALSE(events.Nth(EVENT_TEXT, EVT_TEXT_ERROR_LINE, 0).text4.empty());
    EXPECT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), TAVRO_USER_NOT_FOUND);
    EXPECT_EQ(Tavro_Client_AddUser("new", "pw", 1), 0);
}
