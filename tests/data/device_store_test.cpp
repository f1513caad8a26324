// The device and group store: devices.db as the sqlite3 shell and openssl see it, the store's id,
// finder and password rules, refused writes, and the lifetime of records handed out by pointer.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "data/device_info_manager.h"
#include "data/password_cipher.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/openssl_shell.h"
#include "support/password_keys.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"

namespace {

// Runs the device store against a real SQLite file and compares what it holds in memory with what
// outside tools read from the same file. The fixture gives each test its own temporary home, key
// file, event recorder and store singleton, and ends the singletons afterwards because they are
// shared by the whole process. Most tests then bind a folder with BindLocal, add records with Add,
// change rows through the store or the shell, and reload with ReadAllDevices before checking.
// Tests that need a cloud account or no folder skip BindLocal and drive the store directly.
const char kKeyA[] = "0123456789ABCDEF";

using tavro_test::Sqlite3;

// openssl's Blowfish ECB without padding under key A.
QByteArray Openssl(bool decrypt, const QByteArray &data) {
    // Without padding, openssl takes only whole 8-byte blocks. Plain text therefore has to go
    // through PaddedBlock before it is enciphered, and deciphered data still carries its padding,
    // so it is compared with a PaddedBlock and not with the bare text.
    return tavro_test::OpensslBlowfishEcb(kKeyA, decrypt, data);
}

using tavro_test::PaddedBlock;

// A device as a host would hand it in: the record's defaults and a few fields.
DeviceInfo MakeDevice(const std::string &name, const std::string &password = "pw") {
    DeviceInfo d;
    // Zeroing the whole struct leaves ID, the handles and StatusBlock empty, so any value found
    // there later was put there by the store or by the test itself.
    std::memset(&d, 0, sizeof d);
    CopyTextField(d.Name, name.c_str());
    CopyTextField(d.Address, "127.0.0.5");
    CopyTextField(d.UserName, "admin");
    CopyTextField(d.Password, password.c_str());
    d.Port = TAVRO_DEFAULT_DEVICE_PORT;
    d.DeviceType = 2;
    // A device handed in starts with one reference, unlike a record loaded from a row, which
    // starts with none. Later tests count from this 1.
    d.RefCount = 1;
    return d;
}

// ID stays 0 here; AddGroup writes the assigned id into the caller's struct, which is where the
// tests read it.
GroupInfo MakeGroup(const char *name) {
    GroupInfo g;
    std::memset(&g, 0, sizeof g);
    CopyTextField(g.Name, name);
    return g;
}

// Holds the per-test environment. SetUp needs the lifecycle open and the key in place before it
// asks for the store, and TearDown undoes this with the store first and the lifecycle last. A test
// may replace the store midway, but must then assign the new Instance() to the store member, as
// the old pointer is no longer valid.
class DeviceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::UsePasswordKey(home, "Password/PasswordKeyA", kKeyA);
        CAppCenter::Instance()->SetHostCallback(&tavro_test::EventRecorder::Callback, &events);
        // Set before the store exists, so the text of an error line raised by any later store call
        // is kept for the tests that inspect text4.
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        store = CDeviceInfoManager::Instance();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override {
        CDeviceInfoManager::UnInstance();
        // Tests that called StopAndReadLog have already ended the log thread, so this call also
        // has to work when it comes a second time.
        CWriteLogThread::UnInstance();
        CAppCenter::UnInstance();
        tavro::ForgetPasswordKeys();
        tavro::Lifecycle::Close();
    }

    QString Folder() const { return home.File(QStringLiteral("data/users/tester")); }
    QString Db() const { return Folder() + QStringLiteral("/devices.db"); }
    // Binds the tester folder as a local account, which opens devices.db, and loads the groups. It
    // returns void because ASSERT macros need that, and a failed ASSERT here leaves only this
    // helper: the calling test goes on running.
    void BindLocal() {
        store->BindUserFolder(Folder(), Account_Local);
        ASSERT_TRUE(store->IsDatabaseOpen());
        ASSERT_EQ(store->ReadAllGroups(), 1);
    }
    // Returns the id that AddDevice wrote into the local copy. As the function returns a value it
    // can only use EXPECT, so after a refused add the caller still gets whatever id the struct
    // holds.
    int32_t Add(const std::string &name, const std::string &password = "pw") {
        DeviceInfo d = MakeDevice(name, password);
        EXPECT_EQ(store->AddDevice(&d, true), 1) << name;
        return d.ID;
    }
    // The error log as written, once the log has been stopped.
    QByteArray StopAndReadLog() {
        // Stopping the thread first makes sure the queued lines are in the file. Call this after
        // the last store action whose log lines matter.
        CWriteLogThread::UnInstance();
        return tavro_test::ReadErrorLog(home);
    }

    // Members are destroyed in reverse order, so the temporary folder goes after the recorder, and
    // both go after TearDown has closed the database and the log inside that folder.
    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    CDeviceInfoManager *store = nullptr;
};

// ---- devices.db as other programs see it ---------------------------------------------------------

TEST_F(DeviceStoreTest, SchemaIsExactlyTheCreateStatementsAndSurvivesReopening) {
    BindLocal();
    const int32_t id = Add("kept");
    // SQLite keeps the text of a CREATE TABLE and .schema prints it back with a semicolon, so a
    // changed column, type or even spacing in the constant shows up here.
    EXPECT_EQ(Sqlite3(Db(), ".schema Devices"), std::string(CDeviceInfoManager::kCreateDevicesSql) + ";");
    EXPECT_EQ(Sqlite3(Db(), ".schema Groups"), std::string(CDeviceInfoManager::kCreateGroupsSql) + ";");

    // A second store on the existing file: the CREATEs fail harmlessly and the rows are there.
    CDeviceInfoManager::UnInstance();
    store = CDeviceInfoManager::Instance();
    BindLocal();
    ASSERT_EQ(store->ReadAllDevices(), 1);
    ASSERT_NE(store->GetDeviceInfo(id), nullptr);
    EXPECT_STREQ(store->GetDeviceInfo(id)->Name, "kept");
    EXPECT_EQ(Sqlite3(Db(), ".schema Devices"), std::string(CDeviceInfoManager::kCreateDevicesSql) + ";");
}

TEST_F(DeviceStoreTest, RowsWrittenByTheShellLoadByColumnPosition) {
    BindLocal();
    const std::string cipher = Openssl(false, PaddedBlock("shell-pass")).toHex().toUpper().toStdString();
    // An INSERT without a column list fills the table strictly by position. The last seven
    // numbers, 4, 5, 6, 9, 2, 3 and 8, all differ, so two swapped columns among them would fail an
    // assertion below.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Devices VALUES(7,3,'Shell cam','10.1.2.3',8000,'SN-77','aa:bb','operator','" +
                                cipher + "',4,5,6,9,2,3,8)"),
              "");
    // Nullable columns left NULL, and a password text that is no stored form.
    ASSERT_EQ(Sqlite3(Db(),
                      "INSERT INTO Devices (ID,GroupID,Name,Port,UserName,Password,LoginType) "
                      "VALUES(9,0,'Sparse',1,'u','not-hex',0)"),
              "");
    ASSERT_EQ(store->ReadAllDevices(), 1);
    ASSERT_EQ(store->GetDeviceCount(), 2);

    const DeviceInfo *d = store->GetDeviceInfo(7);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GroupID, 3);
    EXPECT_STREQ(d->Name, "Shell cam");
    EXPECT_STREQ(d->Address, "10.1.2.3");
    EXPECT_EQ(d->Port, 8000);
    EXPECT_STREQ(d->CloudID, "SN-77");
    EXPECT_STREQ(d->MAC, "aa:bb");
    EXPECT_STREQ(d->UserName, "operator");
    EXPECT_STREQ(d->Password, "shell-pass");
    EXPECT_EQ(d->AnalogChan, 4);
    EXPECT_EQ(d->DigitalChan, 5);
    EXPECT_EQ(d->AlarmChan, 6);
    EXPECT_EQ(d->DeviceType, 9);
    EXPECT_EQ(d->LoginType, 2);
    EXPECT_EQ(d->Vendor, 3);
    EXPECT_EQ(d->AlarmInputChan, 8);
    EXPECT_EQ(d->RefCount, 0);  // the store holds no reference to a loaded record
    EXPECT_EQ(d->Removed, 0);

    // A row with gaps still loads: NULL text becomes an empty string, a NULL number becomes 0, and
    // a password that cannot be deciphered becomes empty without the device being dropped.
    const DeviceInfo *sparse = store->GetDeviceInfo(9);
    ASSERT_NE(sparse, nullptr);
    EXPECT_STREQ(sparse->Address, "");
    EXPECT_STREQ(sparse->CloudID, "");
    EXPECT_STREQ(sparse->Password, "");
    EXPECT_EQ(sparse->AnalogChan, 0);
    EXPECT_EQ(sparse->Vendor, 0);
}

TEST_F(DeviceStoreTest, TextsRoundTripUnchangedThroughBoundValues) {
    BindLocal();
    // Each text would upset SQL that was glued together from strings. The last one closes a quoted
    // literal and starts a DELETE, so the device count after the reload also proves that it was
    // stored as plain data.
    const std::vector<std::string> texts = {
        "O'Brien's cam", "say \"hi\"", "100% sure", "under_score", "Grüße 東京 ✓", "'); DELETE FROM Devices; --",
    };
    std::vector<int32_t> ids;
    for (const std::string &t : texts) {
        DeviceInfo d = MakeDevice(t);
        CopyTextField(d.Address, t.c_str());
        CopyTextField(d.UserName, t.c_str());
        ASSERT_EQ(store->AddDevice(&d, true), 1);
        ids.push_back(d.ID);
    }
    // The reload fills the records from their rows again, so the comparisons below cover the way
    // into the file and back, not just the copy in memory.
    ASSERT_EQ(store->ReadAllDevices(), 1);
    ASSERT_EQ(store->GetDeviceCount(), static_cast<int32_t>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &t = texts[i];
        const DeviceInfo *d = store->GetDeviceByName(QString::fromStdString(t));
        ASSERT_NE(d, nullptr) << t;
        EXPECT_EQ(d->ID, ids[i]);
        EXPECT_EQ(std::string(d->Address), t);
        EXPECT_EQ(std::string(d->UserName), t);
        EXPECT_EQ(store->GetDeviceByAddress(QString::fromStdString(t)), d);
        EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Devices WHERE ID=" + std::to_string(ids[i])), t);
    }
    // "%" and "_" are plain characters, not patterns.
    EXPECT_EQ(store->GetDeviceByName(QStringLiteral("100%")), nullptr);
    // With LIKE matching this would find "under_score", and the previous lookup would find "100%
    // sure".
    EXPECT_EQ(store->GetDeviceByName(QStringLiteral("under%")), nullptr);
}

TEST_F(DeviceStoreTest, PasswordColumnDeciphersWithOpensslUnderKeyA) {
    BindLocal();
    const std::string password = "Secret-Pass_42";
    const int32_t id = Add("locked", password);
    const std::string stored = Sqlite3(Db(), "SELECT Password FROM Devices WHERE ID=" + std::to_string(id));
    // The 14 characters are padded to 16 bytes, two Blowfish blocks, and each byte is written as
    // two hex digits, which gives 32.
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(Openssl(true, QByteArray::fromHex(QByteArray::fromStdString(stored))), PaddedBlock(password));
}

TEST_F(DeviceStoreTest, GroupsTableNeverHoldsTheBuiltInGroup) {
    BindLocal();
    const GroupInfo *builtIn = store->GetGroupInfo(0);
    ASSERT_NE(builtIn, nullptr);
    EXPECT_STREQ(builtIn->Name, "Default Group");
    // The built-in group exists in memory only. That leaves the table empty, and the first group
    // added to it gets id 1.
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Groups"), "0");

    GroupInfo g = MakeGroup("Lobby");
    ASSERT_EQ(store->AddGroup(&g), 1);
    EXPECT_EQ(g.ID, 1);
    ASSERT_EQ(store->ReadAllGroups(), 1);
    EXPECT_EQ(Sqlite3(Db(), "SELECT ID||'|'||Name FROM Groups"), "1|Lobby");
    EXPECT_STREQ(store->GetGroupInfo(1)->Name, "Lobby");

    // A row that claims id 0 does not replace the built-in group.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Groups VALUES(0,'Impostor')"), "");
    ASSERT_EQ(store->ReadAllGroups(), 1);
    EXPECT_STREQ(store->GetGroupInfo(0)->Name, "Default Group");
}

// ---- store rules ---------------------------------------------------------------------------------

TEST_F(DeviceStoreTest, MemoryStoreIdsFillFromCountPlusOne) {
    // A cloud account keeps its devices in memory even when a folder is given, so no database is
    // opened and the store has to pick the ids itself.
    store->BindUserFolder(home.File(QStringLiteral("data/cloudusers/c")), Account_Cloud);
    EXPECT_FALSE(store->IsDatabaseOpen());

    GroupInfo g = MakeGroup("Cloud group");
    ASSERT_EQ(store->AddGroup(&g), 1);
    EXPECT_EQ(g.ID, 2);  // group 0 is held from the start

    // The search for an id starts at the count plus one and moves up past ids in use. After device
    // 2 is removed, 1 and 3 remain: the count is 2, 3 is taken, so the next device gets 4. Then
    // the count is 3, 4 is taken, and the one after gets 5. The freed id 2 is not handed out again
    // here.
    const struct {
        const char *step;
        int32_t remove;  // 0: add
        int32_t expectedId;
    } steps[] = {
        {"first device", 0, 1}, {"second", 0, 2},        {"third", 0, 3},
        {"remove 2", 2, 0},     {"after removal", 0, 4}, {"next", 0, 5},
    };
    for (const auto &s : steps) {
        if (s.remove != 0) {
            EXPECT_EQ(store->RemoveDevice(s.remove), 1);
            continue;
        }
        EXPECT_EQ(Add(s.step), s.expectedId) << s.step;
    }
    EXPECT_EQ(store->ReadAllDevices(), 0);  // nothing to read: the devices stay
    EXPECT_EQ(store->GetDeviceCount(), 4);
    // Searches the whole temporary home, so a database created in some other folder would be
    // noticed too.
    QDirIterator it(home.Path(), {QStringLiteral("devices.db")}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(it.hasNext());
}

// The finder takes CloudID and MAC joined by "_" and applies two separate limits: the joined text
// may have at most 35 characters and each part at most 31 bytes. The devices sit on both sides of
// each limit, and a text beyond a limit finds nothing although a device with those values was
// added.
TEST_F(DeviceStoreTest, CloudIdAndMacFinder) {
    store->BindUserFolder(QString(), Account_Cloud);
    const struct {
        const char *cloudId;
        const char *mac;
    } devices[] = {
        {"SN0001", "00:11:22:33:44:55"},
        {"ABCDEFGHIJKLMNOPQ", "00:11:22:33:44:5"},    // joined: 34 characters
        {"ABCDEFGHIJKLMNOPQR", "00:11:22:33:44:5"},   // joined: 35
        {"ABCDEFGHIJKLMNOPQRS", "00:11:22:33:44:5"},  // joined: 36
        {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", "M1"},    // 31-byte CloudID
        {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", "M2"},   // 32-byte CloudID
    };
    std::vector<int32_t> ids;
    for (const auto &dev : devices) {
        DeviceInfo d = MakeDevice(dev.cloudId);
        CopyTextField(d.CloudID, dev.cloudId);
        CopyTextField(d.MAC, dev.mac);
        ASSERT_EQ(store->AddDevice(&d, true), 1);
        ids.push_back(d.ID);
    }
    // The 36-character case has parts of 19 and 16, so only the total rules it out. The 32-byte
    // CloudID with "_M2" has a total of 35, so only the part limit rules it out.
    const struct {
        const char *text;
        int found;  // index into devices, -1 none
    } cases[] = {
        {"SN0001_00:11:22:33:44:55", 0},
        {"SN000100:11:22:33:44:55", -1},  // no "_"
        {"_00:11:22:33:44:55", -1},       // empty CloudID part
        {"SN0001_", -1},                  // empty MAC part
        {"SN0001_00:11:22:33:44", -1},    // MAC differs
        {"ABCDEFGHIJKLMNOPQ_00:11:22:33:44:5", 1},
        {"ABCDEFGHIJKLMNOPQR_00:11:22:33:44:5", 2},    // 35 characters
        {"ABCDEFGHIJKLMNOPQRS_00:11:22:33:44:5", -1},  // 36 characters
        {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC_M1", 4},     // 31-byte part
        {"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC_M2", -1},   // 32-byte part
        {"M1_CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", -1},   // MAC part over 31 bytes
        {"", -1},
    };
    for (const auto &c : cases) {
        // Compares record addresses, which shows that the finder returns the store's own record
        // and not a copy or another device with similar fields.
        DeviceInfo *expected = c.found < 0 ? nullptr : store->GetDeviceInfo(ids[static_cast<size_t>(c.found)]);
        EXPECT_EQ(store->GetDeviceByCloudIDAndMac(c.text), expected) << c.text;
    }
    EXPECT_EQ(store->GetDeviceByCloudIDAndMac(nullptr), nullptr);
}

TEST_F(DeviceStoreTest, PasswordsOfEveryFieldLengthSurviveAReload) {
    BindLocal();
    // The lengths cover an empty password, both sides of a block boundary (31 and 32), a further
    // multiple of eight, and 63.
    for (size_t length : {0u, 31u, 32u, 40u, 63u}) {
        std::string password;
        // Yields characters from '!' (33) up to at most 'z' (122), so there is never a zero byte
        // to cut the text short. As 7 and 90 share no factor, no character repeats within 63
        // places, and swapped or lost blocks would be visible.
        for (size_t i = 0; i < length; ++i) password += static_cast<char>('!' + (i * 7) % 90);
        const int32_t id = Add("pw" + std::to_string(length), password);
        ASSERT_EQ(store->ReadAllDevices(), 1);
        const DeviceInfo *d = store->GetDeviceInfo(id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->Password), password) << length;
        // Padding always adds 1 to 8 bytes, so a full last block brings another one. Length 31
        // gives 24 + 8 = 32 bytes and 64 hex digits; length 32 gives 32 + 8 = 40 bytes and 80
        // digits; an empty password still takes 16 digits.
        EXPECT_EQ(Sqlite3(Db(), "SELECT length(Password) FROM Devices WHERE ID=" + std::to_string(id)),
                  std::to_string(2 * ((length & ~size_t{7}) + 8)));
    }
}

TEST_F(DeviceStoreTest, RefusedWritesLeaveMemoryUnchanged) {
    BindLocal();
    const int32_t id = Add("original");
    // The database refuses every further change of Devices, as a read-only file would.
    ASSERT_EQ(
        Sqlite3(Db(),
                "CREATE TRIGGER refuse_update BEFORE UPDATE ON Devices BEGIN SELECT RAISE(ABORT,'read-only'); END;"
                "CREATE TRIGGER refuse_insert BEFORE INSERT ON Devices BEGIN SELECT RAISE(ABORT,'read-only'); END;"),
        "");

    // A copy by value, so changing its fields does not touch the stored record before EditDevice
    // decides.
    DeviceInfo edit = *store->GetDeviceInfo(id);
    CopyTextField(edit.Name, "renamed");
    edit.Port = 1;
    EXPECT_EQ(store->EditDevice(&edit), 0);
    EXPECT_STREQ(store->GetDeviceInfo(id)->Name, "original");
    EXPECT_EQ(store->GetDeviceInfo(id)->Port, TAVRO_DEFAULT_DEVICE_PORT);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name FROM Devices"), "original");

    DeviceInfo fresh = MakeDevice("never stored");
    // A marker value: a refused add must not write an id into the caller's struct, and -5 could
    // not be mistaken for an assigned one.
    fresh.ID = -5;
    EXPECT_EQ(store->AddDevice(&fresh, true), 0);
    EXPECT_EQ(fresh.ID, -5);
    EXPECT_EQ(store->GetDeviceCount(), 1);
    EXPECT_EQ(store->GetDeviceByName(QStringLiteral("never stored")), nullptr);

    DeviceInfo unknown = MakeDevice("ghost");
    // No row has this id, and an SQLite trigger fires only for rows that are actually updated. The
    // 0 therefore comes from the store itself and not from refuse_update.
    unknown.ID = 999;
    EXPECT_EQ(store->EditDevice(&unknown), 0);
}

// An edit takes the host's settings but keeps what belongs to the running session: login result
// and handles, reference count, reply text and status block. Otherwise a rename by the host would
// lose the handles of a device that is logged in.
TEST_F(DeviceStoreTest, EditKeepsTheStoredRunTimeFields) {
    BindLocal();
    const int32_t id = Add("cam");
    DeviceInfo *stored = store->GetDeviceInfo(id);
    void *block = stored->StatusBlock;
    {
        // What the login module writes in place.
        CDeviceInfoManager::DeviceLock lock(store);
        stored->LoginResult = 1;
        stored->LoginHandle = 77;
        stored->SecondLoginHandle = 78;
        stored->UpgradeHandle = 79;
        stored->RefCount = 2;
        CopyTextField(stored->DeviceText, "reply text");
    }
    // A host's copy: run-time fields empty, a status-block value from another process.
    DeviceInfo host = MakeDevice("cam renamed", "new-pass");
    host.ID = id;
    host.Port = 8001;
    // An address that means nothing in this process. It must neither be followed nor replace the
    // record's own block.
    host.StatusBlock = reinterpret_cast<void *>(0x1234);
    ASSERT_EQ(store->EditDevice(&host), 1);

    // The edit happens in place, so pointers handed out earlier see the new name and port.
    EXPECT_EQ(store->GetDeviceInfo(id), stored);
    EXPECT_STREQ(stored->Name, "cam renamed");
    EXPECT_STREQ(stored->Password, "new-pass");
    EXPECT_EQ(stored->Port, 8001);
    EXPECT_EQ(stored->LoginResult, 1);
    EXPECT_EQ(stored->LoginHandle, 77);
    EXPECT_EQ(stored->SecondLoginHandle, 78);
    EXPECT_EQ(stored->UpgradeHandle, 79);
    EXPECT_EQ(stored->RefCount, 2);
    EXPECT_STREQ(stored->DeviceText, "reply text");
    EXPECT_EQ(stored->StatusBlock, block);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Name||'|'||Port FROM Devices"), "cam renamed|8001");

    // Handed the stored record itself, the edit writes its row.
    {
        // The inner braces release the lock before EditDevice is called below.
        CDeviceInfoManager::DeviceLock lock(store);
        stored->AnalogChan = 16;
    }
    // Source and target are the same record here, so memory already holds 16. The store must still
    // write the row, and must not clear fields it is about to read.
    ASSERT_EQ(store->EditDevice(stored), 1);
    EXPECT_EQ(Sqlite3(Db(), "SELECT AnalogChan FROM Devices"), "16");
    EXPECT_EQ(stored->LoginHandle, 77);
}

TEST_F(DeviceStoreTest, EveryRecordGetsItsOwnZeroedStatusBlock) {
    BindLocal();
    DeviceInfo host = MakeDevice("one");
    host.StatusBlock = reinterpret_cast<void *>(0x1234);
    ASSERT_EQ(store->AddDevice(&host, true), 1);
    const int32_t second = Add("two");

    const DeviceStatusInfo zero = {};
    // The first round checks records made by AddDevice, the second checks the same ids loaded from
    // the file by a new store.
    for (int round = 0; round < 2; ++round) {
        // Blocks are compared within one round only, because a new store may be given the same
        // addresses that the old one released.
        std::set<void *> blocks;
        for (int32_t id : {host.ID, second}) {
            const DeviceInfo *d = store->GetDeviceInfo(id);
            ASSERT_NE(d, nullptr);
            ASSERT_NE(d->StatusBlock, nullptr);
            EXPECT_NE(d->StatusBlock, reinterpret_cast<void *>(0x1234));
            EXPECT_EQ(std::memcmp(d->StatusBlock, &zero, sizeof zero), 0);
            EXPECT_TRUE(blocks.insert(d->StatusBlock).second);
        }
        // Records loaded by a new store get fresh blocks too.
        CDeviceInfoManager::UnInstance();
        store = CDeviceInfoManager::Instance();
        BindLocal();
        ASSERT_EQ(store->ReadAllDevices(), 1);
    }
}

// A reload merges rows into the existing records. The idle device takes everything from its row,
// the logged-in one keeps its session and the values learned at login, and a device whose row is
// gone disappears from lookups.
TEST_F(DeviceStoreTest, AReloadKeepsTheRecordsOfStoredDevicesWithTheirRunTimeFields) {
    BindLocal();
    const int32_t idle = Add("idle");
    const int32_t online = Add("online");
    const int32_t gone = Add("gone");
    DeviceInfo *idleRecord = store->GetDeviceInfo(idle);
    DeviceInfo *onlineRecord = store->GetDeviceInfo(online);
    DeviceInfo *goneRecord = store->GetDeviceInfo(gone);
    {
        // What a login leaves in a record before its save has written the row.
        CDeviceInfoManager::DeviceLock lock(store);
        onlineRecord->LoginHandle = 41;
        onlineRecord->SecondLoginHandle = 42;
        onlineRecord->LoginResult = 1;
        // The channel count and device type differ from those the UPDATE writes (8 against 3, 5
        // against 4), so the checks can tell which side won.
        onlineRecord->AnalogChan = 8;
        onlineRecord->DeviceType = 5;
        CopyTextField(onlineRecord->CloudID, "FROM-LOGIN");
        CopyTextField(onlineRecord->DeviceText, "reply text");
        static_cast<DeviceStatusInfo *>(onlineRecord->StatusBlock)->bytes[7] = 9;
        // Add left the count at 1, so this makes it 2, and the reload must not reset it as it
        // would for a newly loaded record.
        ++onlineRecord->RefCount;
    }
    // Rows changed and removed by another program.
    ASSERT_EQ(Sqlite3(Db(), "UPDATE Devices SET Name=Name||' (row)',Port=9000,AnalogChan=3,DeviceType=4"), "");
    ASSERT_EQ(Sqlite3(Db(), "DELETE FROM Devices WHERE ID=" + std::to_string(gone)), "");

    ASSERT_EQ(store->ReadAllDevices(), 1);
    EXPECT_EQ(store->GetDeviceInfo(idle), idleRecord);
    EXPECT_EQ(store->GetDeviceInfo(online), onlineRecord);
    // The device can no longer be looked up, but a caller that still holds the pointer can go on
    // reading the record.
    EXPECT_EQ(store->GetDeviceInfo(gone), nullptr);
    EXPECT_STREQ(goneRecord->Name, "gone");

    EXPECT_STREQ(idleRecord->Name, "idle (row)");
    EXPECT_EQ(idleRecord->Port, 9000);
    EXPECT_EQ(idleRecord->AnalogChan, 3);
    EXPECT_EQ(idleRecord->DeviceType, 4);
    EXPECT_EQ(idleRecord->LoginHandle, 0);

    // The stored fields come from the row, but what the login answered is newer than the row.
    EXPECT_STREQ(onlineRecord->Name, "online (row)");
    EXPECT_EQ(onlineRecord->Port, 9000);
    EXPECT_EQ(onlineRecord->AnalogChan, 8);
    EXPECT_EQ(onlineRecord->DeviceType, 5);
    EXPECT_STREQ(onlineRecord->CloudID, "FROM-LOGIN");
    EXPECT_EQ(onlineRecord->LoginHandle, 41);
    EXPECT_EQ(onlineRecord->SecondLoginHandle, 42);
    EXPECT_EQ(onlineRecord->LoginResult, 1);
    EXPECT_STREQ(onlineRecord->DeviceText, "reply text");
    EXPECT_EQ(static_cast<DeviceStatusInfo *>(onlineRecord->StatusBlock)->bytes[7], 9);
    EXPECT_EQ(onlineRecord->RefCount, 2);
    EXPECT_EQ(onlineRecord->Removed, 0);
    EXPECT_EQ(store->FindDeviceWhere([](const DeviceInfo &d) { return d.LoginHandle == 41; }), onlineRecord);
}

// ---- lifetime and threads --------------------------------------------------------------------------

TEST_F(DeviceStoreTest, PointersStayReadableAfterRemovalReloadAndGroupRemoval) {
    BindLocal();
    const int32_t removedId = Add("removed");
    const int32_t reloadedId = Add("reloaded");
    GroupInfo g = MakeGroup("gone");
    ASSERT_EQ(store->AddGroup(&g), 1);
    DeviceInfo *removed = store->GetDeviceInfo(removedId);
    DeviceInfo *beforeReload = store->GetDeviceInfo(reloadedId);
    GroupInfo *group = store->GetGroupInfo(g.ID);
    GroupInfo *builtIn = store->GetGroupInfo(0);
    void *block = removed->StatusBlock;

    EXPECT_EQ(store->RemoveDevice(removedId), 1);
    ASSERT_EQ(store->ReadAllDevices(), 1);
    EXPECT_EQ(store->RemoveGroup(g.ID), 1);
    ASSERT_EQ(store->ReadAllGroups(), 1);

    EXPECT_EQ(store->GetDeviceInfo(removedId), nullptr);
    EXPECT_STREQ(removed->Name, "removed");
    EXPECT_EQ(removed->Removed, 1);
    // The device was added with one reference, and the removal drops it.
    EXPECT_EQ(removed->RefCount, 0);
    EXPECT_EQ(removed->StatusBlock, block);
    EXPECT_EQ(static_cast<DeviceStatusInfo *>(block)->bytes[231], 0);
    EXPECT_STREQ(beforeReload->Name, "reloaded");
    EXPECT_EQ(store->GetDeviceInfo(reloadedId), beforeReload) << "a device that stays keeps its record";
    EXPECT_STREQ(group->Name, "gone");
    EXPECT_STREQ(builtIn->Name, "Default Group");
    EXPECT_EQ(store->GetGroupInfo(g.ID), nullptr);
    // A second removal finds nothing and reports 0, so the result tells whether a group was really
    // removed.
    EXPECT_EQ(store->RemoveGroup(g.ID), 0);
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Devices WHERE ID=" + std::to_string(removedId)), "0");
}

// One thread walks the list while another keeps removing, adding and reloading. GetNextDevice
// takes no argument, so the position of the walk is kept by the store and has to survive the
// record it points at being removed.
TEST_F(DeviceStoreTest, WalkWhileAnotherThreadRemovesAndReloadsNeitherBreaksNorRepeats) {
    BindLocal();
    for (int i = 0; i < 20; ++i) Add("walk" + std::to_string(i));

    std::atomic<bool> stop{false};
    std::thread mutator([&] {
        for (int round = 0; round < 40; ++round) {
            // The index stays within 0 to 4, so removals hit the front of the list. Every round
            // also adds a device, which keeps about 20 in the list.
            DeviceInfo *first = store->GetDeviceByIndex(round % 5);
            if (first != nullptr) store->RemoveDevice(first->ID);
            Add("added" + std::to_string(round));
            store->ReadAllDevices();
        }
        stop.store(true);
    });
    int walks = 0;
    // The second condition forces at least one walk even if the mutator finishes before this loop
    // starts.
    while (!stop.load() || walks == 0) {
        int64_t last = -1;
        for (DeviceInfo *d = store->GetFirstDevice(); d != nullptr; d = store->GetNextDevice()) {
            // Ids must rise strictly, which rules out both repeats and steps backwards.
            EXPECT_GT(d->ID, last);
            last = d->ID;
            // An empty name would mean that the walk had reached a record that was not filled in
            // yet or was already cleared.
            EXPECT_NE(std::strlen(d->Name), 0u);
        }
        ++walks;
    }
    mutator.join();
}

TEST_F(DeviceStoreTest, ParallelAddsGetDistinctIds) {
    const struct {
        const char *name;
        int32_t account;
        int perThread;
    } modes[] = {{"memory", Account_Cloud, 50}, {"database", Account_Local, 10}};
    for (const auto &mode : modes) {
        // The mode name is appended to the folder, so each mode has a binding of its own. The
        // count checked below also shows that binding the second folder drops the devices of the
        // first.
        store->BindUserFolder(Folder() + QLatin1String(mode.name), mode.account);
        std::vector<std::thread> threads;
        // Sized before the threads start, so the outer vector never moves and each thread can
        // append to its own list without a lock. The index t is captured by value because the loop
        // goes on changing it.
        std::vector<std::vector<int32_t>> ids(6);
        for (size_t t = 0; t < ids.size(); ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < mode.perThread; ++i) {
                    DeviceInfo d = MakeDevice("parallel");
                    if (store->AddDevice(&d, false) == 1) ids[t].push_back(d.ID);
                }
            });
        for (auto &th : threads) th.join();
        std::set<int32_t> all;
        for (const auto &v : ids) all.insert(v.begin(), v.end());
        // Six threads give 300 ids in memory and 60 in the database. Both a duplicate id and a
        // failed add make the set smaller, so this one check catches either.
        EXPECT_EQ(all.size(), ids.size() * static_cast<size_t>(mode.perThread)) << mode.name;
        EXPECT_EQ(store->GetDeviceCount(), static_cast<int32_t>(all.size())) << mode.name;
        for (int32_t id : all) EXPECT_NE(store->GetDeviceInfo(id), nullptr) << mode.name;
    }
}

// ---- binding and reporting ---------------------------------------------------------------------

TEST_F(DeviceStoreTest, StoreWithoutAFolderOpensNothingAndFailsItsWrites) {
    EXPECT_FALSE(store->IsDatabaseOpen());
    DeviceInfo d = MakeDevice("early");
    EXPECT_EQ(store->AddDevice(&d, true), 0);
    GroupInfo g = MakeGroup("early");
    EXPECT_EQ(store->AddGroup(&g), 0);
    EXPECT_EQ(store->ReadAllDevices(), 0);
    EXPECT_EQ(store->ReadAllGroups(), 0);
    EXPECT_EQ(store->GetDeviceCount(), 0);
    QDirIterator it(home.Path(), {QStringLiteral("devices.db")}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(it.hasNext());
    // An empty folder joined with the file name would point at the root of the file system.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/devices.db")));
    EXPECT_TRUE(events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE).empty());
}

TEST_F(DeviceStoreTest, OpenFailureIsLoggedAndRaisedOnceAndNoLineCarriesAPassword) {
    const std::string password = "Pw-Never-Logged-9";
    BindLocal();
    const int32_t id = Add("cam", password);
    DeviceInfo edit = *store->GetDeviceInfo(id);
    CopyTextField(edit.Password, (password + "x").c_str());
    // This edit succeeds and the same one is refused below, so the log covers both outcomes for a
    // record with a password.
    ASSERT_EQ(store->EditDevice(&edit), 1);
    ASSERT_EQ(Sqlite3(Db(), "CREATE TRIGGER refuse BEFORE UPDATE ON Devices BEGIN SELECT RAISE(ABORT,'refused'); END;"),
              "");
    EXPECT_EQ(store->EditDevice(&edit), 0);
    ASSERT_EQ(store->ReadAllDevices(), 1);
    store->RemoveDevice(id);

    // A folder whose devices.db is a directory cannot be opened.
    const QString broken = home.File(QStringLiteral("data/users/broken"));
    ASSERT_TRUE(QDir().mkpath(broken + QStringLiteral("/devices.db")));
    store->BindUserFolder(broken, Account_Local);
    EXPECT_FALSE(store->IsDatabaseOpen());
    store->BindUserFolder(broken, Account_Local);  // unchanged binding: nothing reopened or raised

    const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    // The refused edit above is not raised as an error line; only the failed open is, and only
    // once despite the two bind calls.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].text4, "unable to open database file");
    EXPECT_EQ(raised[0].v1, 0);

    const QByteArray log = StopAndReadLog();
    EXPECT_TRUE(log.contains("database devices open failed, last error = unable to open database file"));
    EXPECT_TRUE(log.contains("real all devices from db, query size = -1"));
    EXPECT_TRUE(log.contains("account local: database insert device, result = 1"));
    // The edited password is the original with "x" added, so searching for the original finds
    // either of them.
    EXPECT_FALSE(log.contains(QByteArray::fromStdString(password)));
}

// Three of the four rows hold a password text that is not in the stored form. Each must load with
// an empty password and be logged by name and id, without the stored text itself.
TEST_F(DeviceStoreTest, StoredPasswordThatDoesNotDecipherIsLoggedWithoutItsText) {
    BindLocal();
    const std::string cipher = Openssl(false, PaddedBlock("pass-of-sixteen!")).toHex().toUpper().toStdString();
    std::string lower = cipher;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The cut text has 30 hex digits, or 15 bytes, which is not a whole number of 8-byte blocks.
    // The lower-case text stands for the same bytes as the good one, so its refusal shows that
    // only upper-case hex counts as the stored form.
    const struct {
        int32_t id;
        const char *name;
        std::string stored;
    } rows[] = {
        {21, "Cut", cipher.substr(0, 30)}, {22, "Lower", lower}, {23, "Text", "not-hex-at-all"}, {24, "Good", cipher}};
    for (const auto &r : rows) {
        ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Devices (ID,GroupID,Name,Port,UserName,Password,LoginType) VALUES(" +
                                    std::to_string(r.id) + ",0,'" + r.name + "',1,'u','" + r.stored + "',0)"),
                  "");
    }
    ASSERT_EQ(store->ReadAllDevices(), 1);
    for (const auto &r : rows) {
        const DeviceInfo *d = store->GetDeviceInfo(r.id);
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_STREQ(d->Password, r.id == 24 ? "pass-of-sixteen!" : "") << r.name;
    }

    const QByteArray log = StopAndReadLog();
    for (const auto &r : rows) {
        const QByteArray line = "the stored password of device " + QByteArray(r.name) + " (id " +
                                QByteArray::number(r.id) + ") cannot be deciphered";
        // The line must appear for ids 21, 22 and 23 and must be absent for 24, so a message
        // logged for every row would fail too.
        EXPECT_EQ(log.contains(line), r.id != 24) << log.toStdString();
        EXPECT_FALSE(log.contains(QByteArray::fromStdString(r.stored))) << r.name;
    }
}

TEST_F(DeviceStoreTest, DamagedDatabaseIsReportedAndLeftAsItIs) {
    BindLocal();
    Add("kept");
    store->BindUserFolder(QString(), Account_Local);  // closes devices.db
    QFile db(Db());
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    const QByteArray good = db.readAll();
    db.close();
    // Guarantees that the half used for the truncated case is at least 4096 bytes. An empty file
    // would not do, since SQLite accepts one as a new database.
    ASSERT_GE(good.size(), 8192);
    QByteArray random(12288, '\0');
    // A fixed formula makes each run use the same bytes. They start with 11, 48 and 85, which is
    // not the header of an SQLite file.
    for (qsizetype i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 37 + 11) % 253);
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {{"truncated", good.left(good.size() / 2)}, {"random bytes", random}};

    // The recorder keeps events across both cases, so each case checks for exactly one more than
    // before.
    size_t raisedBefore = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(db.write(c.bytes), c.bytes.size());
        db.close();

        store->BindUserFolder(Folder(), Account_Local);
        EXPECT_FALSE(store->IsDatabaseOpen());
        EXPECT_EQ(store->ReadAllDevices(), 0);
        DeviceInfo d = MakeDevice("new");
        EXPECT_EQ(store->AddDevice(&d, true), 0);
        const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_EQ(raised.size(), raisedBefore + 1);
        raisedBefore = raised.size();
        EXPECT_NE(raised.back().text4.find("database devices is damaged and left unchanged"), std::string::npos)
            << raised.back().text4;
        EXPECT_NE(raised.back().text4.find(Db().toStdString()), std::string::npos) << raised.back().text4;
        // Unbinding closes the file before it is compared. It also makes the next case a real
        // change of binding, as binding the same folder twice in a row would reopen nothing.
        store->BindUserFolder(QString(), Account_Local);

        ASSERT_TRUE(db.open(QIODevice::ReadOnly));
        EXPECT_TRUE(db.readAll() == c.bytes) << "devices.db is left byte for byte";
        db.close();
        // No renamed copy may be left beside the database either.
        EXPECT_TRUE(QDir(Folder()).entryList({QStringLiteral("*.damaged-*")}).isEmpty());
    }
    const QByteArray log = StopAndReadLog();
    // One line for each case: the reads and adds that follow a failed open do not log the damage
    // again.
    EXPECT_EQ(log.count("database devices is damaged and left unchanged"), 2) << log.toStdString();
}

}  // namespace
