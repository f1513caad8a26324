// The device-list backup through the C exports: one user's devices saved to devices.backup and
// loaded into another user's list, where they appear only with that user's next login.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "TavroClient.h"
#include "sim/world.h"
#include "skyvale/skyvale_control.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/host_calls.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"

using tavro_test::EventRecorder;

namespace {

constexpr char kAdminPassword[] = "Adm1n";
constexpr auto kWait = std::chrono::seconds(10);

using tavro_test::Sqlite3;

// Runs each test against a fresh simulated world and a temporary home, with the library started in
// SetUp and stopped in TearDown. The events collected by the recorder are the source for the login
// counts, while Db lets a test look at a user's rows directly, past the library.
class DeviceBackup : public ::testing::Test {
protected:
    // The world and the control are shared by the whole process, so they are reset before the
    // library starts. The administrator's password is written into the home before Init as well,
    // ready for the first login.
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        skyvale::Reset();
        ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kAdminPassword));
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    }
    // Runs before the members are destroyed, so the library is shut down while its callback target
    // and its home folder still exist.
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    void LoginAndLoad(const char *name, const char *password) {
        ASSERT_TRUE(tavro_test::LoginAndLoad(events, name, password));
    }
    // Counts successful logins instead of reporting just one, because the same id can log in
    // several times in a test and the events are not cleared by the fixture in between.
    size_t Logins(int32_t deviceId) {
        size_t n = 0;
        for (const auto &ev : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
            if (ev.v1 == deviceId && ev.v3 == 1) ++n;
        return n;
    }
    // Looks every 20 ms for up to ten seconds. The count is a total since the recorder started, so
    // a caller waiting for a new login passes the earlier count plus one.
    bool WaitForLogins(int32_t deviceId, size_t count) {
        for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
            if (Logins(deviceId) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    QString Db(const char *user) const {
        return home.File(QStringLiteral("data/users/") + QLatin1String(user) + QStringLiteral("/devices.db"));
    }

    tavro_test::TempHome home;
    EventRecorder events;
};

}  // namespace

TEST_F(DeviceBackup, ExportedDevicesImportIntoAnotherUserAndAppearWithItsNextLogin) {
    LoginAndLoad("admin", kAdminPassword);
    // The apostrophe in the name is deliberate test data: the backup holds SQL text, where it must
    // appear doubled, and after the import it must be single again.
    const int32_t lobby =
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby's", 0, 0, 0, 1);
    const int32_t gate =
        Tavro_Client_AddDeviceByIP("127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate", 0, 0, 0, 1);
    ASSERT_GT(lobby, 0);
    ASSERT_GT(gate, 0);
    ASSERT_TRUE(WaitForLogins(lobby, 1));
    ASSERT_TRUE(WaitForLogins(gate, 1));

    const QString folder = home.File(QStringLiteral("export"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Kept in a variable because constData points into it, and the pointer is used by the calls
    // that follow.
    const QByteArray local = folder.toLocal8Bit();
    EXPECT_EQ(Tavro_Client_ExportDevicesDB(nullptr), -1);
    EXPECT_EQ(Tavro_Client_ImportDevicesDB(nullptr), -1);
    EXPECT_EQ(Tavro_Client_ImportDevicesDB(local.constData()), -1);  // nothing exported yet
    ASSERT_EQ(Tavro_Client_ExportDevicesDB(local.constData()), 0);
    QFile file(folder + QStringLiteral("/devices.backup"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);  // two rows and the end of the last one
    // The compared prefix ends after the port. It fixes the column order, the kept id, group 0 and
    // the doubled quote, and leaves the later values open.
    EXPECT_TRUE(
        lines[0].startsWith("insert into Devices(ID,GroupID,Name,Address,Port,CloudID,MAC,UserName,Password,"
                            "AnalogChan,DigitalChan,AlarmChan,DeviceType,LoginType,Vendor,AlarmInputChan) "
                            "values(" +
                            QByteArray::number(lobby) + ",0,'Lobby''s','127.0.0.10',34567,"))
        << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("admin123"));  // the password as stored, enciphered
    EXPECT_EQ(lines[2], QByteArray());

    // Back into the same list: every id is there already.
    EXPECT_EQ(Tavro_Client_ImportDevicesDB(local.constData()), 0);
    // Still the two devices added above: rows whose ids exist are neither doubled nor dropped, and
    // the import reports success all the same.
    EXPECT_EQ(Sqlite3(Db("admin"), "SELECT count(*) FROM Devices"), "2");

    ASSERT_GT(Tavro_Client_AddUser("second", "pw2", 0xFFFF), 0);
    LoginAndLoad("second", "pw2");
    ASSERT_EQ(Tavro_Client_ImportDevicesDB(local.constData()), 0);
    // The rows keep the ids they had in the administrator's list. Ordering by id puts the lobby
    // first, since it was added first.
    EXPECT_EQ(Sqlite3(Db("second"), "SELECT ID||'|'||Name||'|'||Address FROM Devices ORDER BY ID"),
              std::to_string(lobby) + "|Lobby's|127.0.0.10\n" + std::to_string(gate) + "|Gate|127.0.0.11");
    // Not in the list before the next login.
    DeviceInfo info;
    // The row is already in the user's database, as the query above shows, but lookups are
    // answered from the list loaded at login.
    EXPECT_EQ(Tavro_Client_GetDeviceInfo(lobby, &info), TAVRO_NOT_FOUND);

    // A login of the user logged in already loads nothing: the next login comes after another user's.
    LoginAndLoad("admin", kAdminPassword);
    LoginAndLoad("second", "pw2");
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(lobby, &info), 1);
    EXPECT_STREQ(info.Name, "Lobby's");
    // The backup holds the password enciphered, yet the second user gets the plain text back, so
    // the stored form is readable outside the account that exported it.
    EXPECT_STREQ(info.Password, "admin123");
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(gate, &info), 1);
    EXPECT_STREQ(info.Name, "Gate");
    // The imported record, password included, logs in.
    const int32_t list[] = {lobby, 0};
    // Earlier logins of this id, among them the administrator's, are still recorded. Waiting for
    // one more than that number proves a login made by the call below.
    const size_t loginsBefore = Logins(lobby);
    ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 1), 1);
    EXPECT_TRUE(WaitForLogins(lobby, loginsBefore + 1));
}

TEST_F(DeviceBackup, CloudAccountExportsAndImportsNothingAndKeepsTheEarlierBackup) {
    LoginAndLoad("admin", kAdminPassword);
    ASSERT_GT(
        Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby", 0, 0, 0, 1), 0);
    const QString folder = home.File(QStringLiteral("export"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray local = folder.toLocal8Bit();
    ASSERT_EQ(Tavro_Client_ExportDevicesDB(local.constData()), 0);
    QFile file(folder + QStringLiteral("/devices.backup"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray earlier = file.readAll();
    // The same QFile is opened again after the refused export, and opening one that is still open
    // would fail.
    file.close();
    // Makes sure the saved bytes hold a real row; without it, the later comparison could pass on
    // two empty files.
    ASSERT_TRUE(earlier.contains("'Lobby'"));

    ASSERT_TRUE(tavro_test::LoginAndLoad(events, "cloud-demo", "cloud123", UserLogin_Cloud, "127.0.0.1"));
    // Walks the device list with the first and next calls until one returns something other than
    // 1, and counts the steps.
    const auto listed = [] {
        int n = 0;
        DeviceInfo info;
        for (int32_t r = Tavro_Client_GetFirstDevice(&info, 0); r == 1; r = Tavro_Client_GetNextDevice(&info, 0)) ++n;
        return n;
    };
    // Taken before the refused calls, so the last check can show that the import added nothing to
    // the account's list.
    const int accountDevices = listed();
    // The account keeps no device database: nothing to write, nothing to read into.
    EXPECT_EQ(Tavro_Client_ExportDevicesDB(local.constData()), -1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A refused export must leave the existing backup byte for byte as it was, neither emptied nor
    // rewritten.
    EXPECT_EQ(file.readAll(), earlier);
    file.close();
    EXPECT_EQ(Tavro_Client_ImportDevicesDB(local.constData()), -1);
    EXPECT_EQ(listed(), accountDevices);
}
