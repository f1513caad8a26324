// The record-plan store: recordplan.db as the sqlite3 shell and openssl see it, the slot and
// schedule rules, failed writes that leave file and memory as they were, bounded host texts and
// arrays, concurrent frees and writes, and the per-user binding at login.

#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logic_message.h"
#include "common/records.h"
#include "common/sqlite_db.h"
#include "data/data_center.h"
#include "data/record_plan_manager.h"
#include "device/relogin_worker.h"
#include "support/data_center_fixture.h"
#include "support/openssl_shell.h"
#include "support/sqlite_shell.h"
#include "support/store_setup.h"

namespace {

// The key for the cipher texts this file makes with openssl. The store has to decipher them and to
// produce the same ones itself.
const char *const kKeyA = tavro_test::kFixturePasswordKeyA;
// Names the database whose statements are failed or counted. It is the file name that Db() ends
// in.
const QString kDbName = QStringLiteral("recordplan.db");

using tavro_test::MakeUser;
using tavro_test::Sqlite3;

// A complete slot in which a test varies just the id, device, channel, password and stream.
RecordPlanDevice MakeSlot(int32_t id, int32_t deviceId, int32_t channel, const std::string &password = "pw",
                          int32_t stream = 0) {
    RecordPlanDevice s;
    // Zeroed first because the tests compare whole records as bytes: the part of each text field
    // behind its terminator has to be the same in two equal slots.
    std::memset(&s, 0, sizeof s);
    s.ID = id;
    s.DeviceID = deviceId;
    CopyTextField(s.Name, "Gate");
    CopyTextField(s.Address, "127.0.0.5");
    s.Port = TAVRO_DEFAULT_DEVICE_PORT;
    CopyTextField(s.CloudID, "SN-1");
    CopyTextField(s.MAC, "aa:bb:cc:dd:ee:ff");
    CopyTextField(s.UserName, "admin");
    CopyTextField(s.Password, password.c_str());
    s.RecordChannel = channel;
    CopyTextField(s.ChannelName, "CAM1");
    s.StreamType = stream;
    s.DeviceType = 2;
    s.LoginType = LoginType_Address;
    s.VendorType = VendorType_Maker;
    s.RecordLen = 30;
    s.AlarmRecordLen = 10;
    return s;
}

// A week whose values all depend on `seed`, so two weeks never agree by accident.
RecordPlanTime MakeWeek(int32_t deviceId, int32_t channel, int32_t seed) {
    RecordPlanTime t;
    std::memset(&t, 0, sizeof t);
    t.DeviceID = deviceId;
    t.Channel = channel;
    for (int d = 0; d < 7; ++d) {
        // Stays within 0 to 6, the number of periods a day can hold. All six periods are filled in
        // below whatever this count says.
        t.Days[d].PeriodNum = (seed + d) % 7;
        for (int n = 0; n < 6; ++n) {
            t.Days[d].Periods[n].RecordType = (seed + n) % 8;
            // Day and period go into the tens and ones, so a value that lands in the wrong day or
            // period shows. Seed 2, day 6, period 5 starts at 200 + 60 + 5 = 265.
            t.Days[d].Periods[n].StartTime = seed * 100 + d * 10 + n;
            t.Days[d].Periods[n].EndTime = seed * 1000 + d * 10 + n;
        }
    }
    return t;
}

// The length is passed on, so zero bytes inside a record do not end the string and a comparison
// covers the whole record.
std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

class RecordPlanStoreTest : public tavro_test::DataCenterFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base set-up only returns from that function. Without this check
        // the lines below would go on to use a data centre that may not be there.
        ASSERT_NO_FATAL_FAILURE(DataCenterFixture::SetUp());
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("tester")));
        // Fetched once, after the login. The tests keep using this pointer across user switches,
        // so the store object has to outlive a change of user and only bind to another file.
        store = CRecordPlanManager::Existing();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(store->IsDatabaseOpen());
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT may leave its fault plan set. It is cleared before
        // the base class shuts down, so that neither the shutdown nor the next test runs into it.
        tavro::ClearSqliteFaultPlansForTests();
        DataCenterFixture::TearDown();
    }

    // The file of a local user. Cloud accounts have theirs under data/cloudusers, so the cloud
    // test builds its path itself.
    QString Db(const char *user = "tester") const {
        return home.File(QStringLiteral("data/users/%1/recordplan.db").arg(QLatin1String(user)));
    }
    // The planned slots held in memory, as the host gets them.
    std::vector<RecordPlanDevice> Planned() {
        std::vector<RecordPlanDevice> all(TAVRO_RECORD_PLAN_SLOTS);
        const int32_t n = store->GetAllDevices(all.data(), TAVRO_RECORD_PLAN_SLOTS);
        // A negative answer becomes an empty list. A refused read therefore looks like an empty
        // plan here; the answer itself is checked in GetAllDevicesWritesNoMoreThanItIsGiven.
        all.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return all;
    }
    // Both tables as the shell sees them, and everything the store holds in memory for the slots
    // and for the schedule of device 1, channel 0.
    std::string Snapshot() {
        // Sorted by key, so the text depends on the rows alone and not on the order in which they
        // were written. The # lines keep rows of one table from passing for rows of the other.
        std::string s = Sqlite3(Db(), "SELECT * FROM Devices ORDER BY ID") + "\n#\n" +
                        Sqlite3(Db(), "SELECT * FROM Time ORDER BY DeviceID,Channel,WeekDay") + "\n#\n";
        for (const RecordPlanDevice &d : Planned()) s += Bytes(&d, sizeof d);
        RecordPlanTime t;
        // Without the zeroing, two snapshots of the same state could differ by leftover stack
        // bytes alone.
        std::memset(&t, 0, sizeof t);
        s += std::to_string(store->GetTime(&t, 1, 0, CRecordPlanManager::kFromMemory)) + Bytes(&t, sizeof t);
        return s;
    }

    CRecordPlanManager *store = nullptr;
};

// ---- records and file ----------------------------------------------------------------------------

TEST(RecordPlanLayout, HostRecordsKeepTheirOffsets) {
    struct Field {
        const char *name;
        size_t offset, expected;
    };
    // The numbers follow from the field sizes: Name starts at 8 and is 64 bytes long, so Address
    // starts at 72. A day is 4 + 6 * 12 = 76 bytes, a week 8 + 7 * 76 = 540. A changed field size
    // or added padding moves every later offset and fails here by name.
    const Field fields[] = {
        {"ID", offsetof(RecordPlanDevice, ID), 0},
        {"DeviceID", offsetof(RecordPlanDevice, DeviceID), 4},
        {"Name", offsetof(RecordPlanDevice, Name), 8},
        {"Address", offsetof(RecordPlanDevice, Address), 72},
        {"Port", offsetof(RecordPlanDevice, Port), 136},
        {"CloudID", offsetof(RecordPlanDevice, CloudID), 140},
        {"MAC", offsetof(RecordPlanDevice, MAC), 204},
        {"UserName", offsetof(RecordPlanDevice, UserName), 236},
        {"Password", offsetof(RecordPlanDevice, Password), 300},
        {"RecordChannel", offsetof(RecordPlanDevice, RecordChannel), 364},
        {"ChannelName", offsetof(RecordPlanDevice, ChannelName), 368},
        {"StreamType", offsetof(RecordPlanDevice, StreamType), 432},
        {"DeviceType", offsetof(RecordPlanDevice, DeviceType), 436},
        {"LoginType", offsetof(RecordPlanDevice, LoginType), 440},
        {"VendorType", offsetof(RecordPlanDevice, VendorType), 444},
        {"RecordLen", offsetof(RecordPlanDevice, RecordLen), 448},
        {"AlarmRecordLen", offsetof(RecordPlanDevice, AlarmRecordLen), 452},
        {"sizeof RecordPlanDevice", sizeof(RecordPlanDevice), 456},
        {"Time.Channel", offsetof(RecordPlanTime, Channel), 4},
        {"Time.Days", offsetof(RecordPlanTime, Days), 8},
        {"Day.Periods", offsetof(RecordPlanDay, Periods), 4},
        {"Period.StartTime", offsetof(RecordPlanPeriod, StartTime), 4},
        {"Period.EndTime", offsetof(RecordPlanPeriod, EndTime), 8},
        {"sizeof RecordPlanPeriod", sizeof(RecordPlanPeriod), 12},
        {"sizeof RecordPlanDay", sizeof(RecordPlanDay), 76},
        {"sizeof RecordPlanTime", sizeof(RecordPlanTime), 540},
    };
    for (const Field &f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TEST_F(RecordPlanStoreTest, SchemaIsExactlyTheCreateStatements) {
    // SQLite keeps the text of a CREATE statement and the shell prints it with a semicolon at the
    // end. Any change to a column, even to the spacing, therefore shows.
    EXPECT_EQ(Sqlite3(Db(), ".schema Devices"), std::string(CRecordPlanManager::kCreateDevicesSql) + ";");
    EXPECT_EQ(Sqlite3(Db(), ".schema Time"), std::string(CRecordPlanManager::kCreateTimeSql) + ";");
}

TEST_F(RecordPlanStoreTest, RowsWrittenByTheShellLoadByColumnPosition) {
    // Enciphered by openssl and not by the store, so an error made alike in enciphering and
    // deciphering cannot hide.
    const std::string cipher = tavro_test::OpensslBlowfishEcbHex(kKeyA, tavro_test::PaddedBlock("shell-pass"));
    // No column names are given, so the values follow the order of the table's columns: the cipher
    // text is the ninth, RecordChannel the tenth. A column moved in the table or in the loader
    // puts a value into the wrong field below.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Devices VALUES(4,7,'Yard','10.1.2.3',8000,'SN-77','11:22','operator','" +
                                cipher + "',2,'Door',1,5,2,3,45,15)"),
              "");
    // Out of the slot range, and a password text that is no stored form.
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Devices VALUES(37,7,'Far','a',1,'','','u','','3','',0,0,0,0,0,0)"), "");
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Devices VALUES(5,8,'Bad','a',1,'','','u','not-hex',0,'',0,0,0,0,0,0)"), "");
    std::string days;
    // Days has the indexes 0 to 6, so the row for weekday 7 has no place in the week and must not
    // disturb the two valid ones.
    for (int day : {0, 3, 7}) {
        days +=
            "INSERT INTO Time (DeviceID,Channel,WeekDay,PeriodNum,RecordType_0,StartTime_0,EndTime_0,"
            "RecordType_1,StartTime_1,EndTime_1,RecordType_2,StartTime_2,EndTime_2,RecordType_3,StartTime_3,"
            "EndTime_3,RecordType_4,StartTime_4,EndTime_4,RecordType_5,StartTime_5,EndTime_5) VALUES(7,2," +
            std::to_string(day) + ",6,4,100,200,1,300,400,2,500,600,4,700,800,5,900,1000,7,1100,86399);";
    }
    ASSERT_EQ(Sqlite3(Db(), days), "");

    // The rows were written behind the store's back after the login, so memory has to be filled
    // from the file again before it can be checked.
    ASSERT_TRUE(store->readAllDevices());
    ASSERT_TRUE(store->LoadTimes());
    const std::vector<RecordPlanDevice> planned = Planned();
    ASSERT_EQ(planned.size(), 2u);  // slot 37 is not loaded
    const RecordPlanDevice &s = planned[0];
    EXPECT_EQ(s.ID, 4);
    EXPECT_EQ(s.DeviceID, 7);
    EXPECT_STREQ(s.Name, "Yard");
    EXPECT_STREQ(s.Address, "10.1.2.3");
    EXPECT_EQ(s.Port, 8000);
    EXPECT_STREQ(s.CloudID, "SN-77");
    EXPECT_STREQ(s.MAC, "11:22");
    EXPECT_STREQ(s.UserName, "operator");
    EXPECT_STREQ(s.Password, "shell-pass");
    EXPECT_EQ(s.RecordChannel, 2);
    EXPECT_STREQ(s.ChannelName, "Door");
    EXPECT_EQ(s.StreamType, 1);
    EXPECT_EQ(s.DeviceType, 5);
    EXPECT_EQ(s.LoginType, 2);
    EXPECT_EQ(s.VendorType, 3);
    EXPECT_EQ(s.RecordLen, 45);
    EXPECT_EQ(s.AlarmRecordLen, 15);
    // Slot 5 is still planned although its password text cannot be deciphered: it loads with an
    // empty password, while the out-of-range slot 37 is left out as a whole.
    EXPECT_STREQ(planned[1].Password, "");

    RecordPlanTime t;
    std::memset(&t, 0, sizeof t);
    ASSERT_EQ(store->GetTime(&t, 7, 2, CRecordPlanManager::kFromMemory), 1);
    for (int day : {0, 3}) {
        EXPECT_EQ(t.Days[day].PeriodNum, 6) << day;
        EXPECT_EQ(t.Days[day].Periods[0].RecordType, 4);
        EXPECT_EQ(t.Days[day].Periods[0].StartTime, 100);
        EXPECT_EQ(t.Days[day].Periods[5].RecordType, 7);
        EXPECT_EQ(t.Days[day].Periods[5].EndTime, 86399);
    }
    // Weekday 1 has no row in the file, so all 76 bytes of that day have to be zero.
    const RecordPlanDay zero{};
    EXPECT_EQ(Bytes(&t.Days[1], sizeof zero), Bytes(&zero, sizeof zero));

    const QByteArray log = StopAndReadLog();
    EXPECT_TRUE(log.contains("record plan slot 37 is outside 1-36")) << log.toStdString();
    EXPECT_TRUE(log.contains("record plan slot 5 cannot be deciphered")) << log.toStdString();
}

TEST_F(RecordPlanStoreTest, PasswordsAreStoredEncipheredAndSurviveAReload) {
    // The lengths lie around the cipher's limits: Blowfish works on blocks of 8 bytes, so 7 and 8
    // characters fall on either side of a full block, and 63 is the longest text that fits the
    // 64-byte field with its terminator.
    const std::vector<std::string> passwords = {
        "", "a", "seven77", "eight888", std::string(33, 'p'), std::string(63, 'q')};
    for (size_t i = 0; i < passwords.size(); ++i)
        ASSERT_TRUE(
            store->AddOrReplaceDevice(MakeSlot(static_cast<int32_t>(i) + 1, 1, static_cast<int32_t>(i), passwords[i])));
    // A user switch and back: everything comes from the file again.
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("other")));
    // The switch has emptied memory, so the passwords read further down can only have come from
    // the file.
    EXPECT_TRUE(Planned().empty());
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("tester")));
    ASSERT_TRUE(store->readAllDevices());
    const std::vector<RecordPlanDevice> planned = Planned();
    ASSERT_EQ(planned.size(), passwords.size());
    for (size_t i = 0; i < passwords.size(); ++i) {
        EXPECT_EQ(std::string(planned[i].Password), passwords[i]) << i;
        // The stored text is compared as well, since a round trip alone would also succeed with
        // passwords kept in plain text.
        const std::string stored = Sqlite3(Db(), "SELECT Password FROM Devices WHERE ID=" + std::to_string(i + 1));
        EXPECT_EQ(stored, tavro_test::OpensslBlowfishEcbHex(kKeyA, tavro_test::PaddedBlock(passwords[i]))) << i;
    }
}

// ---- slots ---------------------------------------------------------------------------------------

TEST_F(RecordPlanStoreTest, SlotsAreWrittenUnderTheCallersIdAndOutOfRangeIdsAreRefused) {
    struct Step {
        RecordPlanDevice slot;
        bool accepted;
        const char *rows;  // Devices as the shell shows ID, DeviceID, RecordChannel, StreamType after the step
    };
    // The steps build on each other: `rows` is the whole table after all steps so far. A refused
    // step therefore repeats the rows of the step before it.
    const Step steps[] = {
        {MakeSlot(5, 1, 0), true, "5|1|0|0"},                    // a fresh file: slot 5 is slot 5
        {MakeSlot(2, 1, 0, "pw", 1), true, "2|1|0|1\n5|1|0|0"},  // a second slot of the same channel
        {MakeSlot(5, 1, 0, "pw", 2), true, "2|1|0|1\n5|1|0|2"},  // updated in place
        {MakeSlot(0, 1, 3), false, "2|1|0|1\n5|1|0|2"},          // refused ids change nothing
        {MakeSlot(37, 1, 3), false, "2|1|0|1\n5|1|0|2"},
        {MakeSlot(-1, 1, 3), false, "2|1|0|1\n5|1|0|2"},
        {MakeSlot(36, 9, 4), true, "2|1|0|1\n5|1|0|2\n36|9|4|0"},
        {MakeSlot(36, -1, -1), true, "2|1|0|1\n5|1|0|2\n36|-1|-1|0"},  // freed, the row stays
    };
    for (const Step &step : steps) {
        EXPECT_EQ(store->AddOrReplaceDevice(step.slot), step.accepted) << step.slot.ID;
        EXPECT_EQ(Sqlite3(Db(), "SELECT ID,DeviceID,RecordChannel,StreamType FROM Devices ORDER BY ID"), step.rows)
            << step.slot.ID;
    }
    // Memory holds both copies of device 1's channel 0; the freed slot is not handed out.
    const std::vector<RecordPlanDevice> planned = Planned();
    // The file has three rows but memory hands out two slots, because slot 36 was freed by writing
    // device -1 to it.
    ASSERT_EQ(planned.size(), 2u);
    EXPECT_EQ(planned[0].ID, 2);
    EXPECT_EQ(planned[1].ID, 5);
    // Each question is asked of the file and of memory, which have to agree after the mix of
    // inserts, updates, refusals and a freed slot.
    for (int32_t mode : {CRecordPlanManager::kFromDatabase, CRecordPlanManager::kFromMemory}) {
        EXPECT_EQ(store->GetSlot(1, 0, mode), 2) << mode;  // the smallest
        EXPECT_EQ(store->GetSlot(9, 4, mode), 0) << mode;
        EXPECT_TRUE(store->HasDevice(1, mode)) << mode;
        EXPECT_FALSE(store->HasDevice(9, mode)) << mode;
    }
    EXPECT_EQ(store->GetStream(1, 0), 1);                  // slot 5 decides: StreamType 2
    EXPECT_FALSE(store->UpdateDevice(MakeSlot(7, 1, 1)));  // no row to update
    // Unlike AddOrReplaceDevice, UpdateDevice does not insert: the refused slot 7 has left the
    // count at 3.
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Devices"), "3");
}

TEST_F(RecordPlanStoreTest, GetAllDevicesWritesNoMoreThanItIsGiven) {
    // The planned slots are 3, 6, 9, 12 and 15. The gaps show that the answer is packed from the
    // start of the array in ascending order and not placed by slot number.
    for (int32_t id = 1; id <= 5; ++id) ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(id * 3, id, 0)));
    struct Case {
        int32_t count;
        int32_t answer;
    };
    // For a count of 0 the array still gets one element, because an empty vector may give a null
    // pointer, and null is a refused argument and not an empty request.
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{5, 5}, Case{36, 5}, Case{100, 5}}) {
        // Exactly `count` records (at most 36 are touched), so a write past them is an ASan finding.
        std::vector<RecordPlanDevice> out(static_cast<size_t>(std::min(c.count, 36)) + (c.count == 0 ? 1 : 0));
        EXPECT_EQ(store->GetAllDevices(out.data(), c.count), c.answer) << c.count;
        for (int32_t i = 0; i < c.answer; ++i) EXPECT_EQ(out[i].ID, (i + 1) * 3) << c.count;
    }
    RecordPlanDevice one;
    // Null and a negative count answer -1, which keeps a wrong call apart from the 0 of a request
    // that yields no slots.
    EXPECT_EQ(store->GetAllDevices(nullptr, 3), -1);
    EXPECT_EQ(store->GetAllDevices(&one, -1), -1);
}

TEST_F(RecordPlanStoreTest, HostTextsAreReadNoFurtherThanTheirField) {
    struct Case {
        const char *field;
        size_t offset, size;
        bool accepted;  // false: a login text that a cut would change
    };
    // The display texts are cut to their field and accepted. The texts needed to reach the device
    // or log in to it are refused, since a shortened one would name another address or another
    // password.
    const Case cases[] = {
        {"Name", offsetof(RecordPlanDevice, Name), 64, true},
        {"ChannelName", offsetof(RecordPlanDevice, ChannelName), 64, true},
        {"Address", offsetof(RecordPlanDevice, Address), 64, false},
        {"CloudID", offsetof(RecordPlanDevice, CloudID), 64, false},
        {"MAC", offsetof(RecordPlanDevice, MAC), 32, false},
        {"UserName", offsetof(RecordPlanDevice, UserName), 64, false},
        {"Password", offsetof(RecordPlanDevice, Password), 64, false},
    };
    int32_t id = 0;
    for (const Case &c : cases) {
        ++id;
        // The channel equals the id, so each case can be looked up on its own with GetSlot.
        RecordPlanDevice slot = MakeSlot(id, 1, id);
        // Fills the field to its last byte. For Name, a read up to the next zero byte would run on
        // into Address and give 64 times x followed by 127.0.0.5.
        std::memset(reinterpret_cast<char *>(&slot) + c.offset, 'x', c.size);  // no terminator
        EXPECT_EQ(store->AddOrReplaceDevice(slot), c.accepted) << c.field;
        const std::string where = " FROM Devices WHERE ID=" + std::to_string(id);
        if (!c.accepted) {
            // A refused slot must have reached neither the file nor memory.
            EXPECT_EQ(Sqlite3(Db(), "SELECT count(*)" + where), "0") << c.field;
            EXPECT_EQ(store->GetSlot(1, id, CRecordPlanManager::kFromMemory), 0) << c.field;
            continue;
        }
        EXPECT_EQ(Sqlite3(Db(), std::string("SELECT ") + c.field + where), std::string(c.size - 1, 'x')) << c.field;
        // The ids rise from case to case and Planned() is sorted by id, so the slot just written
        // is the last one. The ASSERT below guards that assumption.
        RecordPlanDevice held = Planned().back();
        ASSERT_EQ(held.ID, id);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&held) + c.offset), std::string(c.size - 1, 'x'))
            << c.field;
    }
}

TEST_F(RecordPlanStoreTest, ClearDeviceFreesItsSlotsAndSchedulesInFileAndMemory) {
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(1, 4, 0)));
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(2, 4, 1)));
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(3, 5, 0)));
    for (int32_t device : {4, 5})
        for (int32_t channel : {0, 1}) ASSERT_TRUE(store->SaveWeek(MakeWeek(device, channel, device + channel)));

    EXPECT_TRUE(store->ClearDevice(4));
    // Slots and schedules are cleared differently: the slot rows stay, with device and channel set
    // to -1, while the rows of the Time table are deleted.
    EXPECT_EQ(Sqlite3(Db(), "SELECT ID,DeviceID,RecordChannel FROM Devices ORDER BY ID"), "1|-1|-1\n2|-1|-1\n3|5|0");
    // Each saved week is seven rows; DISTINCT reduces them to one line for each channel that still
    // has a schedule.
    EXPECT_EQ(Sqlite3(Db(), "SELECT DISTINCT DeviceID,Channel FROM Time ORDER BY 1,2"), "5|0\n5|1");
    EXPECT_FALSE(store->HasDevice(4, CRecordPlanManager::kFromMemory));
    RecordPlanTime t;
    EXPECT_EQ(store->GetTime(&t, 4, 0, CRecordPlanManager::kFromMemory), 0);
    EXPECT_EQ(store->GetTime(&t, 5, 1, CRecordPlanManager::kFromMemory), 1);
    EXPECT_EQ(Planned().size(), 1u);
}

// Removing a device frees its slots; the relogin worker asks the plan held in memory whether a
// device belongs to it.
TEST_F(RecordPlanStoreTest, ARemovedDeviceLeavesThePlanAndTheReloginCheckAsksThePlan) {
    const int32_t id = tavro_test::AddStoredDevice("planned", "127.0.3.9", "x");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(4, id, 0)));
    // This test stores no device with the number id + 1. The slot only shows that the removal
    // below frees by device number and leaves its neighbour alone.
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(5, id + 1, 0)));
    EXPECT_TRUE(tavro::IsInRecordPlan(id));
    // No slot names id + 2, so the answer has to be false even while the plan is not empty.
    EXPECT_FALSE(tavro::IsInRecordPlan(id + 2));
    EXPECT_EQ(dc->RemoveDevice(id), 0);
    EXPECT_FALSE(tavro::IsInRecordPlan(id));
    EXPECT_EQ(store->GetSlot(id, 0, CRecordPlanManager::kFromMemory), 0);
    EXPECT_EQ(store->GetSlot(id + 1, 0, CRecordPlanManager::kFromMemory), 5) << "another device's slot stays";
}

TEST_F(RecordPlanStoreTest, ClearDeviceWhileOtherThreadsWriteSlotsKeepsMemoryAsTheFile) {
    // Device 1 holds slots 19-36 and is cleared and planned again while device 2's slots 1-18 are
    // rewritten from another thread and the plan is read from a third.
    for (int32_t id = 19; id <= 36; ++id) ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(id, 1, id)));
    // Set by the writer when it has finished and read by the reader as the end of its loop, hence
    // atomic.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The round number is written as the stream type, so after the last round all 18 slots of
        // device 2 must show 3. A lost or overtaken write leaves a smaller number.
        for (int round = 0; round < 4; ++round)
            for (int32_t id = 1; id <= 18; ++id)
                EXPECT_TRUE(store->AddOrReplaceDevice(MakeSlot(id, 2, id, "w", round)));
        stop = true;
    });
    // The answers are thrown away: this thread only makes reads of the memory copy overlap with
    // the writes and the clearing.
    std::thread reader([&] {
        while (!stop) {
            (void)Planned();
            (void)store->GetStream(2, 3);
        }
    });
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(store->ClearDevice(1));
        // Only 19, 25 and 31 are planned again. The other fifteen slots of device 1 stay freed, so
        // a slot that comes back after the clearing is noticed at the end.
        for (int32_t id = 19; id <= 36; id += 6) EXPECT_TRUE(store->AddOrReplaceDevice(MakeSlot(id, 1, id)));
    }
    // Both threads have to be finished before file and memory are compared, or a write between the
    // two readings would make them differ.
    writer.join();
    reader.join();

    std::string fromMemory;
    for (const RecordPlanDevice &d : Planned())
        fromMemory +=
            std::to_string(d.ID) + "|" + std::to_string(d.DeviceID) + "|" + std::to_string(d.StreamType) + "\n";
    // Takes off the last newline, which the shell output it is compared with does not have. The
    // string is not empty here: 18 slots of device 2 and 3 of device 1 are planned.
    fromMemory.pop_back();
    // Freed slots keep their row with device -1 but are missing from memory, so the query has to
    // leave them out too.
    EXPECT_EQ(fromMemory, Sqlite3(Db(), "SELECT ID,DeviceID,StreamType FROM Devices WHERE DeviceID>0 ORDER BY ID"));
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Devices WHERE DeviceID=2 AND StreamType=3"), "18");
    EXPECT_EQ(Sqlite3(Db(), "SELECT group_concat(ID) FROM Devices WHERE DeviceID=1"), "19,25,31");
}

// ---- schedules -----------------------------------------------------------------------------------

TEST_F(RecordPlanStoreTest, ScheduleChangesTakeEffectInMemoryAtOnce) {
    RecordPlanTime got;
    const RecordPlanTime first = MakeWeek(1, 0, 1);
    const RecordPlanTime second = MakeWeek(1, 0, 2);
    ASSERT_TRUE(store->SaveWeek(first));
    ASSERT_EQ(store->GetTime(&got, 1, 0, CRecordPlanManager::kFromMemory), 1);
    // `got` was not cleared before the call, so equal bytes mean that GetTime fills the whole
    // record, device and channel included.
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&first, sizeof first));
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Time"), "7");

    ASSERT_TRUE(store->SaveWeek(second));  // the same rows are updated
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Time"), "7");
    // From MakeWeek with seed 2 and day 6: period 5 starts at 200 + 60 + 5 = 265 and period 0 ends
    // at 2000 + 60 + 0 = 2060.
    EXPECT_EQ(Sqlite3(Db(), "SELECT StartTime_5,EndTime_0 FROM Time WHERE WeekDay=6"), "265|2060");
    for (int32_t mode : {CRecordPlanManager::kFromDatabase, CRecordPlanManager::kFromMemory}) {
        std::memset(&got, 0, sizeof got);
        ASSERT_EQ(store->GetTime(&got, 1, 0, mode), 1) << mode;
        EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&second, sizeof second)) << mode;
    }

    // One day changed on its own; a channel without rows gains none.
    RecordPlanTime third = MakeWeek(1, 0, 3);
    // The third week differs from the second on all days, yet only day 4 may be taken from it. Day
    // 3 is compared below to show that the neighbours keep their values.
    ASSERT_TRUE(store->UpdateDay(third, 4));
    // Having no rows to change is not an error: the call answers true, and GetTime below still
    // finds nothing for that channel.
    ASSERT_TRUE(store->UpdateDay(MakeWeek(9, 9, 3), -1));
    // Days are counted from 0, so 7 is the first value past the end of the week.
    EXPECT_FALSE(store->UpdateDay(third, 7));
    ASSERT_EQ(store->GetTime(&got, 1, 0, CRecordPlanManager::kFromMemory), 1);
    EXPECT_EQ(Bytes(&got.Days[4], sizeof got.Days[4]), Bytes(&third.Days[4], sizeof third.Days[4]));
    EXPECT_EQ(Bytes(&got.Days[3], sizeof got.Days[3]), Bytes(&second.Days[3], sizeof second.Days[3]));
    EXPECT_EQ(store->GetTime(&got, 9, 9, CRecordPlanManager::kFromMemory), 0);

    ASSERT_TRUE(store->DeleteTimes(1, 0));
    EXPECT_EQ(Sqlite3(Db(), "SELECT count(*) FROM Time"), "0");
    for (int32_t mode : {CRecordPlanManager::kFromDatabase, CRecordPlanManager::kFromMemory})
        EXPECT_EQ(store->GetTime(&got, 1, 0, mode), 0) << mode;
}

// Every statement of each write is failed in turn: the write answers false and file and memory stay
// as they were; once the failure lies past the write's last statement it succeeds.
TEST_F(RecordPlanStoreTest, EachFailedStatementIsReportedAndChangesNothing) {
    struct Write {
        const char *name;
        std::function<bool(CRecordPlanManager *)> run;
    };
    // Each write changes something compared with the common start, or the check after a success
    // would fail. The insert comes first because the row of slot 9 stays in the file once it is
    // freed: later in the list the same call would be an update.
    const Write writes[] = {
        {"insert slot", [](CRecordPlanManager *s) { return s->AddOrReplaceDevice(MakeSlot(9, 1, 3)); }},
        {"update slot", [](CRecordPlanManager *s) { return s->AddOrReplaceDevice(MakeSlot(1, 1, 0, "new", 1)); }},
        {"save week", [](CRecordPlanManager *s) { return s->SaveWeek(MakeWeek(1, 0, 5)); }},
        {"update day", [](CRecordPlanManager *s) { return s->UpdateDay(MakeWeek(1, 0, 6), 2); }},
        {"delete times", [](CRecordPlanManager *s) { return s->DeleteTimes(1, 0); }},
        {"clear device", [](CRecordPlanManager *s) { return s->ClearDevice(1); }},
    };
    for (const Write &w : writes) {
        tavro::ClearSqliteFaultPlansForTests();
        ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(1, 1, 0)));
        ASSERT_TRUE(store->SaveWeek(MakeWeek(1, 0, 4)));
        const std::string before = Snapshot();
        int failed = 0;
        // Run n fails the n-th statement, and the loop ends with the first run whose failure is
        // never reached. The limit of 60 only keeps a write that goes on failing from looping
        // forever.
        for (int run = 1; run < 60; ++run) {
            tavro::SetSqliteFaultPlanForTests(kDbName, tavro::SqliteFaultPlan{run, 1, false});
            const bool ok = w.run(store);
            const int runs = tavro::SqliteStatementRunsForTests(kDbName);
            // Cleared before the snapshot is taken and before the next write is prepared, so the
            // planned failure can hit nothing but the write under test.
            tavro::ClearSqliteFaultPlansForTests();
            if (!ok) {
                ++failed;
                ASSERT_EQ(Snapshot(), before) << w.name << ", statement " << run;
                continue;
            }
            // A write of four statements first succeeds in run 5, with 4 < 5. A success with as
            // many statements as the run number or more means that a failed statement was passed
            // over.
            EXPECT_LT(runs, run) << w.name << ": succeeded although statement " << run << " failed";
            EXPECT_NE(Snapshot(), before) << w.name;
            break;
        }
        // Guards the loop itself: if the fault plan had no effect, the first run would succeed and
        // nothing would have been tested.
        EXPECT_GE(failed, 3) << w.name;
        // Back to the common start for the next write.
        ASSERT_TRUE(store->DeleteTimes(1, 0));
        // Frees slot 9, which the insert case planned. For the other cases this leaves a freed row
        // that is the same in both of their snapshots.
        ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(9, -1, -1)));
    }
}

TEST_F(RecordPlanStoreTest, ReadOnlyFileKeepsItsPlanAndRefusesChanges) {
    ASSERT_TRUE(store->AddOrReplaceDevice(MakeSlot(1, 1, 0)));
    ASSERT_TRUE(store->SaveWeek(MakeWeek(1, 0, 1)));
    // Switching to another user makes the store leave this file, so that the next login opens it
    // anew and under the read-only plan set below.
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("other")));
    tavro::SetSqliteFaultPlanForTests(kDbName, tavro::SqliteFaultPlan{0, 0, true});
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("tester")));
    ASSERT_TRUE(store->readAllDevices());
    ASSERT_TRUE(store->LoadTimes());
    const std::string before = Snapshot();

    // A new slot, a change to an existing one, a schedule, a deletion and a clearing: none may
    // alter memory when the file has refused it.
    EXPECT_FALSE(store->AddOrReplaceDevice(MakeSlot(2, 1, 1)));
    EXPECT_FALSE(store->AddOrReplaceDevice(MakeSlot(1, 3, 3)));
    EXPECT_FALSE(store->SaveWeek(MakeWeek(1, 0, 2)));
    EXPECT_FALSE(store->DeleteTimes(1, 0));
    EXPECT_FALSE(store->ClearDevice(1));
    EXPECT_EQ(Snapshot(), before);
    // Reading from the file still works; only the changes are refused.
    EXPECT_EQ(store->GetSlot(1, 0, CRecordPlanManager::kFromDatabase), 1);
}

TEST_F(RecordPlanStoreTest, UnopenableFileIsLoggedRaisedAndAnswersEmpty) {
    // A missing file opened read-only cannot be opened.
    tavro::SetSqliteFaultPlanForTests(kDbName, tavro::SqliteFaultPlan{0, 0, true});
    // The login itself succeeds: a plan file that cannot be opened must not keep the user out.
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("nobody")));
    EXPECT_FALSE(store->IsDatabaseOpen());
    EXPECT_FALSE(store->AddOrReplaceDevice(MakeSlot(1, 1, 0)));
    EXPECT_FALSE(store->SaveWeek(MakeWeek(1, 0, 1)));
    EXPECT_FALSE(store->DeleteTimes(1, 0));
    EXPECT_FALSE(store->readAllDevices());
    EXPECT_FALSE(store->LoadTimes());
    RecordPlanTime t;
    EXPECT_EQ(store->GetTime(&t, 1, 0, CRecordPlanManager::kFromDatabase), 0);
    EXPECT_EQ(store->GetSlot(1, 0, CRecordPlanManager::kFromDatabase), 0);
    EXPECT_TRUE(Planned().empty());
    const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    // One event for the failed open. The refused calls above raise no further ones, or the host
    // would be told of the same trouble again and again.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_FALSE(raised[0].text4.empty());
    EXPECT_TRUE(StopAndReadLog().contains("database recordplan open failed, last error = "));
}

// ---- binding -------------------------------------------------------------------------------------

TEST_F(RecordPlanStoreTest, EachUsersPlanIsLoadedAtTheirLogin) {
    // Set before the first login. This test never calls readAllDevices or LoadTimes, so what
    // memory holds after a login has to come from the login itself.
    dc->SetClientType(TavroClientType_RecordPlan);
    const std::string longPassword(63, 'k');
    LoginAndLoad(MakeUser("alice"));
    ASSERT_TRUE(dc->AddRecordPlanDevice(MakeSlot(3, 11, 2, longPassword, 1)));
    ASSERT_EQ(dc->AddRecordPlanTime(MakeWeek(11, 2, 7)), 1);

    LoginAndLoad(MakeUser("bob"));
    RecordPlanTime t;
    // Nothing of the first user's plan may remain in memory once the second has logged in.
    EXPECT_EQ(dc->HasRecordPlanDevice(11, CRecordPlanManager::kFromMemory), 0);
    EXPECT_EQ(dc->GetRecordPlanSlot(11, 2, CRecordPlanManager::kFromMemory), 0);
    EXPECT_EQ(dc->GetRecordPlanTime(&t, 11, 2, CRecordPlanManager::kFromMemory), 0);
    EXPECT_EQ(Sqlite3(Db("bob"), "SELECT count(*) FROM Devices"), "0");

    LoginAndLoad(MakeUser("alice"));
    std::vector<RecordPlanDevice> planned(1);
    ASSERT_EQ(dc->GetAllRecordPlanDevices(planned.data(), 1), 1);
    EXPECT_EQ(planned[0].ID, 3);
    // The longest password the field can hold has been enciphered, stored and read back without
    // losing a character.
    EXPECT_EQ(std::string(planned[0].Password), longPassword);
    EXPECT_EQ(dc->GetRecordPlanStream(11, 2), 1);
    ASSERT_EQ(dc->GetRecordPlanTime(&t, 11, 2, CRecordPlanManager::kFromMemory), 1);
    const RecordPlanTime week = MakeWeek(11, 2, 7);
    EXPECT_EQ(Bytes(&t, sizeof t), Bytes(&week, sizeof week));
}

TEST_F(RecordPlanStoreTest, CloudAccountGetsAFileWithoutTables) {
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("cloudy", Account_Cloud)));
    const QString db = home.File(QStringLiteral("data/cloudusers/cloudy/recordplan.db"));
    // The file is created even though its tables are not, so the refusals below come from an
    // existing database without tables and not from a missing file.
    ASSERT_TRUE(QFile::exists(db));
    EXPECT_EQ(Sqlite3(db, ".tables"), "");
    EXPECT_FALSE(store->AddOrReplaceDevice(MakeSlot(1, 1, 0)));
    EXPECT_FALSE(store->SaveWeek(MakeWeek(1, 0, 1)));
    EXPECT_FALSE(store->HasDevice(1, CRecordPlanManager::kFromDatabase));
    EXPECT_TRUE(Planned().empty());
    EXPECT_EQ(StopAndReadLog().count("Create recordplan table failed, account type is not Account_Local"), 2);
}

}  // namespace
