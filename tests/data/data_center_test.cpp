// The data centre: the user's folder and login record, the user-data loader and its host event,
// a change of user, the rights test and the host's draw-callback slots.

#include "data/data_center.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <cstring>
#include <string>
#include <vector>

#include "common/logic_message.h"
#include "data/device_info_manager.h"
#include "support/data_center_fixture.h"
#include "support/event_recorder.h"
#include "support/sqlite_shell.h"

namespace {

using tavro_test::HostEvent;

using tavro_test::Sqlite3;

// The struct is zeroed so that a later memcmp of whole records compares no stray bytes. The name
// is copied without adding a terminator, so one that fills the field arrives unterminated. The ID
// is 1 for every user made here; name and account type tell them apart. The default rights set
// bits 0 to 15.
UserInfo MakeUser(const std::string &name, int32_t accountType, int32_t rights = 0xFFFF) {
    UserInfo u;
    std::memset(&u, 0, sizeof u);
    u.ID = 1;
    std::memcpy(u.Name, name.data(), std::min(name.size(), sizeof u.Name));
    CopyTextField(u.Password, "user-pass");
    u.AccountType = accountType;
    u.Type = 1;
    u.Right = rights;
    return u;
}

// ID and GroupID stay 0. The tests read the ID from this struct after AddDevice has filled it in.
DeviceInfo MakeDevice(const char *name) {
    DeviceInfo d;
    std::memset(&d, 0, sizeof d);
    CopyTextField(d.Name, name);
    CopyTextField(d.UserName, "admin");
    CopyTextField(d.Password, "device-pass");
    d.Port = TAVRO_DEFAULT_DEVICE_PORT;
    return d;
}

// Every file below the folder, relative to it.
QStringList FilesBelow(const QString &folder) {
    QStringList files;
    // Folders are listed along with files, so that even an empty folder left behind by a refused
    // name shows up.
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, so the list is sorted to be repeatable.
    files.sort();
    return files;
}

class DataCenterTest : public tavro_test::DataCenterFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base class only returns from its own SetUp; the macro stops this
        // one as well.
        ASSERT_NO_FATAL_FAILURE(DataCenterFixture::SetUp());
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    }

    // This is the folder of a local account and only builds the path. Cloud accounts live under
    // data/cloudusers.
    QString UserFolder(const char *name) const { return home.File(QStringLiteral("data/users/") + name); }
};

// The names cover an empty one, the two dot entries, path separators, 64 characters and control
// characters. Joined to the users' folder, "../escape" would land in data/escape, still below the
// home folder and so visible to the listing at the end.
TEST_F(DataCenterTest, RefusedFolderNamesCreateNothing) {
    const std::vector<std::string> names = {
        "", ".", "..", "a/b", "../escape", std::string(64, 'n'), "tab\there", std::string("del\x7F")};
    for (const std::string &name : names) {
        for (int32_t account : {Account_Local, Account_Cloud}) {
            EXPECT_FALSE(dc->SetLoginUserInfo(MakeUser(name, account))) << name;
            EXPECT_TRUE(dc->GetUserDataDir().isEmpty()) << name;
            // A load with no user folder bound must run through as well and create nothing.
            ASSERT_NO_FATAL_FAILURE(LoadUserData());
        }
    }
    // Only what the library keeps in its own folder: the error log, the settings and the users
    // that every account shares.
    const QStringList shared = {QStringLiteral("config.ini"), QStringLiteral("data"), QStringLiteral("data/users"),
                                QStringLiteral("data/users/users.db")};
    // data/cloudusers is not among the shared names, so a refused cloud user must not leave even
    // the parent folder behind.
    for (const QString &file : FilesBelow(home.Path()))
        EXPECT_TRUE(file.startsWith(QLatin1String("ErrorLog")) || shared.contains(file)) << file.toStdString();
}

// A cloud account gets a folder but no open device database. The unknown account type 2 gets
// neither, yet its login record is kept and read back whole.
TEST_F(DataCenterTest, FolderFollowsTheAccountType) {
    const struct {
        const char *name;
        int32_t account;
        const char *folder;  // below the application folder; null: none
        bool database;
    } cases[] = {
        {"alice", Account_Local, "data/users/alice", true},
        {"bob", Account_Cloud, "data/cloudusers/bob", false},
        {"carol", 2, nullptr, false},
        {"Zoë Ünïcode", Account_Local, "data/users/Zoë Ünïcode", true},
    };
    for (const auto &c : cases) {
        const UserInfo user = MakeUser(c.name, c.account, 0x5A);
        EXPECT_EQ(dc->SetLoginUserInfo(user), c.folder != nullptr) << c.name;
        const QString expected = c.folder != nullptr ? home.File(QString::fromUtf8(c.folder)) : QString();
        // For the refused account the expected value is a null QString, which Qt treats as equal
        // to an empty one.
        EXPECT_EQ(dc->GetUserDataDir(), expected) << c.name;
        EXPECT_EQ(GetLoginAccountType(), c.account) << c.name;
        UserInfo out;
        EXPECT_EQ(dc->GetLoginUserInfo(&out), &out);
        EXPECT_EQ(std::memcmp(&out, &user, sizeof user), 0) << c.name;
        CDeviceInfoManager *store = CDeviceInfoManager::Existing();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->IsDatabaseOpen(), c.database) << c.name;
        if (c.database) {
            EXPECT_EQ(store->DatabasePath(), expected + QStringLiteral("/devices.db"));
        }
    }
}

TEST_F(DataCenterTest, UserPowerIsOneBitOfTheRightsMaskModulo32) {
    // Bit 31 is the sign bit, so the mask is built from unsigned shifts and then cast.
    const int32_t rights = static_cast<int32_t>((1u << 1) | (1u << 15) | (1u << 31));
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("powers", Account_Local, rights)));
    const struct {
        int32_t n;
        // The number is taken modulo 32: 32 reads bit 0, which is clear, 33 reads bit 1, and -1
        // reads bit 31, both set.
        int32_t expected;
    } cases[] = {{0, 0}, {1, 1}, {15, 1}, {16, 0}, {31, 1}, {32, 0}, {33, 1}, {-1, 1}};
    for (const auto &c : cases) EXPECT_EQ(dc->GetUserPower(c.n), c.expected) << c.n;
}

TEST_F(DataCenterTest, EachLoadRaisesUserDataLoadedOnceAfterItsLastStep) {
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("loader", Account_Local)));
    const QString db = UserFolder("loader") + QStringLiteral("/devices.db");
    // The login has created the tables but loaded nothing yet, so rows put in now are found by the
    // first load.
    ASSERT_EQ(Sqlite3(db,
                      "INSERT INTO Groups VALUES(4,'Yard');"
                      "INSERT INTO Devices (ID,GroupID,Name,Port,UserName,LoginType) VALUES(11,4,'gate',1,'u',0);"
                      "INSERT INTO Devices (ID,GroupID,Name,Port,UserName,LoginType) VALUES(12,4,'door',1,'u',0);"),
              "");
    // What the host can see from inside the event.
    std::vector<int32_t> countsSeen;
    std::vector<bool> groupSeen;
    // The counts are taken inside the event, which shows that devices and groups are complete
    // before the host hears of it and not merely soon afterwards.
    events.SetHook([&](const HostEvent &e) {
        if (e.category != EVENT_WINDOW || e.code != EVT_WND_USER_DATA_LOADED) return;
        countsSeen.push_back(dc->GetDeviceCount());
        groupSeen.push_back(dc->GetGroupInfo(4) != nullptr);
    });

    for (int load = 1; load <= 2; ++load) {
        ASSERT_TRUE(dc->StartLoadUserData());
        // The recorder keeps earlier events, so the second round has to wait for a total of two.
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, static_cast<size_t>(load)));
        ASSERT_TRUE(dc->StopLoadUserData());
    }
    const auto loaded = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED);
    ASSERT_EQ(loaded.size(), 2u);
    for (const HostEvent &e : loaded) {
        EXPECT_EQ(e.v1, -1);
        EXPECT_EQ(e.v2, -1);
        EXPECT_EQ(e.v3, -1);
        EXPECT_EQ(e.v4, 0);
        EXPECT_EQ(e.v5, 0);
        EXPECT_EQ(e.v6, 0);
    }
    // Two devices after the second load as well: a reload replaces the records in memory and does
    // not add to them.
    EXPECT_EQ(countsSeen, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(groupSeen, (std::vector<bool>{true, true}));
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    events.SetHook(nullptr);
}

TEST_F(DataCenterTest, SecondStartDuringALoadStartsNothing) {
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("busy", Account_Local)));
    {
        // Holding the data mutex as the group-list export does keeps the load waiting.
        tavro::MutexLock hold(&dc->DataMutexForTests());
        // The start returns at once although this thread holds the mutex the load needs. While the
        // load waits, a second start is refused, and the stop answers false without cancelling it.
        ASSERT_TRUE(dc->StartLoadUserData());
        EXPECT_FALSE(dc->StartLoadUserData());
        EXPECT_FALSE(dc->StopLoadUserData());
    }
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    ASSERT_TRUE(dc->StopLoadUserData());
    // Two start calls, one event: the refused start was not queued for later either.
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size(), 1u);
}

TEST_F(DataCenterTest, SecondUserSeesOnlyTheirOwnDevices) {
    LoginAndLoad(MakeUser("first", Account_Local));
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    ASSERT_NE(store, nullptr);
    DeviceInfo a = MakeDevice("first-cam");
    DeviceInfo b = MakeDevice("first-nvr");
    ASSERT_EQ(store->AddDevice(&a, true), 1);
    ASSERT_EQ(store->AddDevice(&b, true), 1);
    // This pointer is kept across the change of user on purpose, to check below what becomes of a
    // record the host still holds.
    DeviceInfo *firstsRecord = dc->GetDeviceInfo(a.ID);
    ASSERT_NE(firstsRecord, nullptr);
    const QString firstDb = UserFolder("first") + QStringLiteral("/devices.db");
    // The dump is the whole database as text, so comparing it later shows any change to the first
    // user's file.
    const std::string firstDump = Sqlite3(firstDb, ".dump");

    // The second user's own database, written before they log in.
    const QString secondDb = UserFolder("second") + QStringLiteral("/devices.db");
    // SQLite creates a missing file but not a missing folder.
    ASSERT_TRUE(QDir().mkpath(UserFolder("second")));
    // The tables are made from the store's own CREATE texts, so the file looks to it like one it
    // wrote itself.
    ASSERT_EQ(Sqlite3(secondDb, std::string(CDeviceInfoManager::kCreateDevicesSql) + ";" +
                                    CDeviceInfoManager::kCreateGroupsSql +
                                    ";INSERT INTO Devices (ID,GroupID,Name,Port,UserName,LoginType) "
                                    "VALUES(1,0,'second-cam',1,'u',0);"),
              "");
    LoginAndLoad(MakeUser("second", Account_Local));

    EXPECT_EQ(dc->GetDeviceCount(), 1);
    EXPECT_NE(dc->GetDeviceByName("second-cam"), nullptr);
    EXPECT_EQ(dc->GetDeviceByName("first-cam"), nullptr);
    EXPECT_EQ(dc->GetDeviceByName("first-nvr"), nullptr);
    // IDs belong to one user's database, so looking up ID 1 now must give the second user's
    // camera, whatever the first user had under that number.
    EXPECT_STREQ(dc->GetDeviceInfo(1)->Name, "second-cam");
    std::vector<std::string> walked;
    for (DeviceInfo *d = dc->GetFirstDevice(); d != nullptr; d = dc->GetNextDevice()) walked.emplace_back(d->Name);
    EXPECT_EQ(walked, (std::vector<std::string>{"second-cam"}));
    // A record handed out to the first user's session is still readable, and marked gone.
    EXPECT_STREQ(firstsRecord->Name, "first-cam");
    EXPECT_EQ(firstsRecord->Removed, 1);

    DeviceInfo c = MakeDevice("second-nvr");
    ASSERT_EQ(store->AddDevice(&c, true), 1);
    EXPECT_EQ(Sqlite3(secondDb, "SELECT group_concat(Name) FROM Devices"), "second-cam,second-nvr");
    // Adding a device after the switch must not touch the file of the user who left.
    EXPECT_EQ(Sqlite3(firstDb, ".dump"), firstDump);

    // Back to the first user: their devices, from their file.
    LoginAndLoad(MakeUser("first", Account_Local));
    EXPECT_EQ(dc->GetDeviceCount(), 2);
    EXPECT_NE(dc->GetDeviceByName("first-nvr"), nullptr);
    EXPECT_EQ(dc->GetDeviceByName("second-nvr"), nullptr);
}

TEST_F(DataCenterTest, OpenFailureEventLetsTheHostCallBackIn) {
    // A folder is created where the database file should be, so SQLite cannot open it.
    ASSERT_TRUE(QDir().mkpath(UserFolder("broken") + QStringLiteral("/devices.db")));
    int32_t countInCallback = -1;
    QString folderInCallback;
    // The event is raised before SetLoginUserInfo returns. If it came while the library held a
    // lock these calls need, the test could hang here. The count starts at -1 so that a hook that
    // never ran differs from one that saw 0 devices.
    events.SetHook([&](const HostEvent &e) {
        if (e.category != EVENT_TEXT) return;
        // As a host might: list the groups (which holds the data mutex) and read the folder.
        tavro::MutexLock hold(&dc->DataMutexForTests());
        countInCallback = dc->GetDeviceCount();
        dc->GetFirstGroup();
        folderInCallback = dc->GetUserDataDir();
    });
    UserInfo user = MakeUser("broken", Account_Local);
    // The login itself succeeds: the user's folder is bound even though the device database in it
    // cannot be opened.
    EXPECT_TRUE(dc->SetLoginUserInfo(user));
    const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].text4, "unable to open database file");
    EXPECT_EQ(countInCallback, 0);
    EXPECT_EQ(folderInCallback, UserFolder("broken"));

    // The load still runs to its end and reports it.
    ASSERT_TRUE(dc->StartLoadUserData());
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    EXPECT_EQ(dc->GetDeviceCount(), 0);
    events.SetHook(nullptr);
}

TEST_F(DataCenterTest, SaveDeviceWritesTheStoredRecordsRow) {
    LoginAndLoad(MakeUser("saver", Account_Local));
    DeviceInfo d = MakeDevice("cam");
    ASSERT_EQ(CDeviceInfoManager::Existing()->AddDevice(&d, true), 1);
    DeviceInfo *stored = dc->GetDeviceInfo(d.ID);
    {
        // The stored record is shared, so its fields are changed under the store's lock, which is
        // released at the end of the block before SaveDevice is called.
        CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
        stored->DigitalChan = 32;
        stored->LoginHandle = 5;
    }
    dc->SaveDevice(d.ID);
    dc->SaveDevice(12345);  // unknown: nothing
    // A single line of output also shows that the unknown ID added no row.
    EXPECT_EQ(Sqlite3(UserFolder("saver") + QStringLiteral("/devices.db"), "SELECT DigitalChan FROM Devices"), "32");
    // Saving writes the row from the record in memory and leaves that record where it is, with its
    // login handle intact.
    EXPECT_EQ(dc->GetDeviceInfo(d.ID), stored);
    EXPECT_EQ(stored->LoginHandle, 5);
}

TEST_F(DataCenterTest, ShutdownWaitsForARunningLoad) {
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("leaving", Account_Local)));
    ASSERT_TRUE(dc->StartLoadUserData());
    // There is no StopLoadUserData before this, so the load may still be running. The dc pointer
    // is not used afterwards; the checks go through the static accessors, and the device store
    // must be gone too.
    CDataCenter::UnInstance();
    EXPECT_EQ(CDataCenter::Existing(), nullptr);
    EXPECT_EQ(CDeviceInfoManager::Existing(), nullptr);
    // The load may have finished or been ended before its event, so none or one is accepted.
    EXPECT_LE(events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size(), 1u);
}

void TAVRO_CALL DrawA(int32_t, void *, HWND_T, int32_t, int32_t, int32_t, int32_t, void *) {}
void TAVRO_CALL DrawB(int32_t, void *, HWND_T, int32_t, int32_t, int32_t, int32_t, void *) {}

// Ports map to a slot by division by 64: 128 and 191 give index 2, 192 and 255 give index 3, and
// 127 gives index 1, which stays empty.
TEST_F(DataCenterTest, DrawCallbacksArePairsPerGroupOf64Ports) {
    int userA = 0, userB = 0, userType1 = 0;
    dc->RegisterCallback(0, 2, reinterpret_cast<void *>(&DrawA), &userA);
    dc->RegisterCallback(0, 3, reinterpret_cast<void *>(&DrawB), &userB);
    dc->RegisterCallback(0, 7, reinterpret_cast<void *>(&DrawB), &userB);      // index outside 0-3
    dc->RegisterCallback(5, 1, reinterpret_cast<void *>(&DrawB), &userB);      // unknown type
    // Type 1 replaces the slot's user value and ignores the function passed with it, so index 3
    // keeps DrawB but now has userType1.
    dc->RegisterCallback(1, 3, reinterpret_cast<void *>(&DrawA), &userType1);  // user value only
    const struct {
        int32_t port;
        DrawFrameCallback callback;
        void *user;
    } cases[] = {
        {127, nullptr, nullptr},   {128, &DrawA, &userA},  {191, &DrawA, &userA},  {192, &DrawB, &userType1},
        {255, &DrawB, &userType1}, {64, nullptr, nullptr}, {-1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const DrawCallbackSlot slot = dc->GetDrawCallbackForPort(c.port);
        EXPECT_EQ(slot.callback, c.callback) << c.port;
        EXPECT_EQ(slot.user, c.user) << c.port;
    }
}

}  // namespace
