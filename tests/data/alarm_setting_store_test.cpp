// The alarm settings per device channel: alarmSetting.db as the sqlite3 shell sees it, the default
// rows of a channel's first settings, reloads (also of rows the library did not write), channels
// that must stay apart, failed and refused writes, the binding to the logged-in user's folder and
// writers racing readers.
#include "data/alarm_setting_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite_db.h"
#include "data/alarm_manager.h"
#include "data/data_center.h"
#include "support/data_center_fixture.h"
#include "support/sqlite_shell.h"
#include "support/store_setup.h"

namespace {

using tavro_test::MakeUser;
using tavro_test::Sqlite3;
using tavro_test::Sqlite3Rows;

// The host's settings: every value follows from `seed`, and the words the store must not take
// (Type, padding, reserved) hold what a careless host leaves there.
AlarmSettings HostSettings(int32_t seed) {
    AlarmSettings s;
    std::memset(&s, 0x5A, sizeof s);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        AlarmSettingItem &item = s.items[i];
        item.Type = 40 + i;
        item.Enable = static_cast<uint8_t>((seed + i) % 2);
        item.Sound = static_cast<uint8_t>((seed + i + 1) % 2);
        item.MaxWnd = static_cast<uint8_t>((seed / 2 + i) % 2);
        item.Reserved = 77;
        std::memset(item.SoundFile, 0, sizeof item.SoundFile);
        std::snprintf(item.SoundFile, sizeof item.SoundFile, "/sounds/%d/%d.wav", seed, i);
    }
    return s;
}

// What the store keeps of them for a device channel.
AlarmSettings Stored(int32_t devId, int32_t channel, const AlarmSettings &host) {
    AlarmSettings s = StoredAlarmSettings::Defaults(devId, channel);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        s.items[i].Enable = host.items[i].Enable != 0 ? 1 : 0;
        s.items[i].Sound = host.items[i].Sound != 0 ? 1 : 0;
        s.items[i].MaxWnd = host.items[i].MaxWnd != 0 ? 1 : 0;
        std::memcpy(s.items[i].SoundFile, host.items[i].SoundFile, sizeof s.items[i].SoundFile);
    }
    return s;
}

std::string Bytes(const AlarmSettings &s) { return std::string(reinterpret_cast<const char *>(&s), sizeof s); }

class AlarmSettingStoreTest : public tavro_test::DataCenterFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DataCenterFixture::SetUp());
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser("tester")));
        store = CAlarmSettingStore::Instance();
        ASSERT_NE(store, nullptr);
        ASSERT_TRUE(CAlarmManager::Existing() != nullptr && CAlarmManager::Existing()->IsDatabaseOpen());
    }
    void TearDown() override {
        tavro::ClearSqliteFaultPlansForTests();
        DataCenterFixture::TearDown();
    }

    QString Db(const char *user = "tester") const {
        return home.File(QStringLiteral("data/users/%1/alarmSetting.db").arg(QLatin1String(user)));
    }
    QStringList Rows(const char *user = "tester") const {
        return Sqlite3Rows(Db(user), "SELECT DevID,Channel,Type,Enable,Sound,SoundFile,MaxWnd FROM Alarm ORDER BY ID");
    }
    // The nine rows of a channel as the shell prints them.
    static QStringList RowsOf(const AlarmSettings &s) {
        QStringList rows;
        for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
            const AlarmSettingItem &item = s.items[i];
            rows << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                        .arg(s.DevID)
                        .arg(s.Channel)
                        .arg(i)
                        .arg(item.Enable)
                        .arg(item.Sound)
                        .arg(QString::fromUtf8(item.SoundFile))
                        .arg(item.MaxWnd);
        }
        return rows;
    }
    std::string Get(int32_t devId, int32_t channel) {
        AlarmSettings out;
        if (store->GetAlarmSettings(devId, channel, &out) != TAVRO_SUCCESS) return "none";
        return Bytes(out);
    }
    // A new run of the library: the data centre and the stores go and come back, and the user logs
    // in again.
    void Restart(const char *user = "tester") {
        CDataCenter::UnInstance();
        EXPECT_EQ(CAlarmSettingStore::Existing(), nullptr);
        dc = CDataCenter::Instance();
        ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser(user)));
        store = CAlarmSettingStore::Instance();
    }

    CAlarmSettingStore *store = nullptr;
};

TEST_F(AlarmSettingStoreTest, TheTableIsTheSystemsOwn) {
    EXPECT_EQ(Sqlite3(Db(), ".schema Alarm"), std::string(CAlarmManager::kCreateTableSql) + ";");
}

TEST_F(AlarmSettingStoreTest, AFirstSetWritesTheDefaultRowsThenTheHostsValuesWhichAReloadGivesBack) {
    const AlarmSettings host = HostSettings(3);
    // Every statement after the nine default rows' transaction (BEGIN, nine INSERTs, COMMIT) fails.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("alarmSetting.db"), tavro::SqliteFaultPlan{12, -1, false});
    EXPECT_EQ(store->SetAlarmSettings(3, 1, host), TAVRO_FAILED);
    EXPECT_EQ(Rows(), RowsOf(StoredAlarmSettings::Defaults(3, 1)));
    // The host's values are kept for this run, and the error log says they were not saved.
    EXPECT_EQ(Get(3, 1), Bytes(Stored(3, 1, host)));

    tavro::ClearSqliteFaultPlansForTests();
    EXPECT_EQ(store->SetAlarmSettings(3, 1, host), TAVRO_SUCCESS);
    EXPECT_EQ(Rows(), RowsOf(Stored(3, 1, host)));
    EXPECT_EQ(StopAndReadLog().count("Alarm settings of device 3 channel 1 not saved"), 1);

    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(store->Count(), 1u);
    EXPECT_EQ(Get(3, 1), Bytes(Stored(3, 1, host)));
}

TEST_F(AlarmSettingStoreTest, ChannelsStayApartInMemoryOnDiskAndAfterAReload) {
    struct Channel {
        int32_t devId, channel, seed;
    };
    // Pairs that a key of device x 100 + channel would merge, and channels beyond 99.
    const std::vector<Channel> channels = {{1, 100, 1}, {2, 0, 2}, {3, 1, 3}, {0, 301, 4}, {7, 255, 5}, {-1, 0, 6}};
    for (const Channel &c : channels)
        ASSERT_EQ(store->SetAlarmSettings(c.devId, c.channel, HostSettings(c.seed)), TAVRO_SUCCESS);
    QStringList expectedRows;
    for (const Channel &c : channels) expectedRows << RowsOf(Stored(c.devId, c.channel, HostSettings(c.seed)));
    EXPECT_EQ(Rows(), expectedRows);

    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(store->Count(), channels.size());
    for (const Channel &c : channels) {
        SCOPED_TRACE(testing::Message() << c.devId << "/" << c.channel);
        EXPECT_EQ(Get(c.devId, c.channel), Bytes(Stored(c.devId, c.channel, HostSettings(c.seed))));
    }
    EXPECT_EQ(Get(1, 0), "none");
    EXPECT_EQ(Get(3, 100), "none");
}

TEST_F(AlarmSettingStoreTest, FlagsAreStoredAsOneAndTypeAndReservedAreTheStoresOwn) {
    AlarmSettings host = HostSettings(0);
    for (AlarmSettingItem &item : host.items) item.Enable = item.Sound = item.MaxWnd = 2;
    ASSERT_EQ(store->SetAlarmSettings(4, 0, host), TAVRO_SUCCESS);
    AlarmSettings out;
    ASSERT_EQ(store->GetAlarmSettings(4, 0, &out), TAVRO_SUCCESS);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        EXPECT_EQ(out.items[i].Type, i);
        EXPECT_EQ(out.items[i].Enable, 1);
        EXPECT_EQ(out.items[i].Sound, 1);
        EXPECT_EQ(out.items[i].MaxWnd, 1);
        EXPECT_EQ(out.items[i].Reserved, kAlarmItemReserved);
    }
    EXPECT_EQ(Sqlite3(Db(), "SELECT DISTINCT Enable||Sound||MaxWnd FROM Alarm"), "111");
}

TEST_F(AlarmSettingStoreTest, RowsTheLibraryDidNotWriteLoadAsTheTableSays) {
    const std::string longPath(300, 'a');
    const std::string rows =
        "(5,0,9,1,0,'ignored',1),"  // a Type beyond the nine
        "(6,2,2,2,0,'x.wav',7),"    // flags other than 0 and 1
        "(6,2,-1,1,1,'',1),"        // a Type below 0
        "(6,2,0,0,5,'" +
        longPath +
        "',0),"
        "(4294967296,0,0,1,1,'',1),"    // a device id of no 32-bit number
        "(7,0,'high',1,0,'t.wav',1),"   // a Type that is a text
        "(7,0,2.5,1,0,'r.wav',1),"      // a Type that is a real
        "('seven',0,0,1,0,'d.wav',1)";  // a device id that is a text
    ASSERT_EQ(Sqlite3(Db(), "INSERT INTO Alarm (DevID,Channel,Type,Enable,Sound,SoundFile,MaxWnd) VALUES " + rows), "");
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(store->Count(), 3u);
    // A Type outside 0-8, or no integer, makes the channel's entry and changes nothing else.
    EXPECT_EQ(Get(5, 0), Bytes(StoredAlarmSettings::Defaults(5, 0)));
    EXPECT_EQ(Get(7, 0), Bytes(StoredAlarmSettings::Defaults(7, 0)));
    EXPECT_EQ(Get(0, 0), "none") << "a device id that is a text is no device 0";
    AlarmSettings expected = StoredAlarmSettings::Defaults(6, 2);
    expected.items[2].Enable = 1;
    expected.items[2].Sound = 0;
    expected.items[2].MaxWnd = 1;
    std::strcpy(expected.items[2].SoundFile, "x.wav");
    // A path longer than the field is cut to it.
    std::memset(expected.items[0].SoundFile, 'a', TAVRO_ALARM_SOUND_FILE_SIZE - 1);
    EXPECT_EQ(Get(6, 2), Bytes(expected));
}

// A channel whose file holds only some of its nine rows (none of Types 0-8, or a few) gets the
// missing ones at its next set, and a reload gives the host's values.
TEST_F(AlarmSettingStoreTest, ASetFillsInTheRowsAChannelLacksOnFile) {
    ASSERT_EQ(Sqlite3(Db(),
                      "INSERT INTO Alarm (DevID,Channel,Type,Enable,Sound,SoundFile,MaxWnd) VALUES "
                      "(5,0,9,1,0,'beyond.wav',1),(6,1,0,1,1,'a.wav',1),(6,1,4,0,0,'b.wav',1)"),
              "");
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_EQ(store->SetAlarmSettings(5, 0, HostSettings(1)), TAVRO_SUCCESS);
    ASSERT_EQ(store->SetAlarmSettings(6, 1, HostSettings(2)), TAVRO_SUCCESS);
    EXPECT_EQ(Sqlite3(Db(), "SELECT Type FROM Alarm WHERE DevID=5 ORDER BY Type"), "0\n1\n2\n3\n4\n5\n6\n7\n8\n9");
    EXPECT_EQ(Sqlite3(Db(), "SELECT COUNT(*), COUNT(DISTINCT Type) FROM Alarm WHERE DevID=6"), "9|9");

    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(Get(5, 0), Bytes(Stored(5, 0, HostSettings(1))));
    EXPECT_EQ(Get(6, 1), Bytes(Stored(6, 1, HostSettings(2))));
}

// A set after a login and before the user's data has been loaded writes the rows on file, not a
// second set beside them; the load then gives the host's values.
TEST_F(AlarmSettingStoreTest, ASetBeforeTheLoadWritesTheRowsOnFile) {
    ASSERT_EQ(store->SetAlarmSettings(7, 1, HostSettings(1)), TAVRO_SUCCESS);
    CDataCenter::UnInstance();
    dc = CDataCenter::Instance();
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("tester")));
    store = CAlarmSettingStore::Instance();
    ASSERT_EQ(store->Count(), 0u);
    ASSERT_EQ(store->SetAlarmSettings(7, 1, HostSettings(2)), TAVRO_SUCCESS);
    EXPECT_EQ(Rows(), RowsOf(Stored(7, 1, HostSettings(2))));
    ASSERT_NO_FATAL_FAILURE(LoadUserData());
    EXPECT_EQ(Get(7, 1), Bytes(Stored(7, 1, HostSettings(2))));
}

TEST_F(AlarmSettingStoreTest, ANonAsciiPathOfTheFullFieldSurvivesAndAnUnterminatedOneIsRefused) {
    AlarmSettings host = HostSettings(1);
    // 85 three-byte characters: 255 bytes of UTF-8 and the terminator.
    std::string path;
    while (path.size() < TAVRO_ALARM_SOUND_FILE_SIZE - 1) path += "\xE9\x9F\xB3";
    ASSERT_EQ(path.size(), 255u);
    std::memcpy(host.items[8].SoundFile, path.c_str(), path.size() + 1);
    ASSERT_EQ(store->SetAlarmSettings(2, 3, host), TAVRO_SUCCESS);
    const std::string before = Get(2, 3);

    AlarmSettings unterminated = HostSettings(2);
    std::memset(unterminated.items[4].SoundFile, 'b', sizeof unterminated.items[4].SoundFile);
    EXPECT_EQ(store->SetAlarmSettings(2, 3, unterminated), TAVRO_FAILED);
    EXPECT_EQ(store->SetAlarmSettings(9, 9, unterminated), TAVRO_FAILED);
    EXPECT_EQ(Get(2, 3), before);
    EXPECT_EQ(Get(9, 9), "none");

    ASSERT_NO_FATAL_FAILURE(Restart());
    AlarmSettings out;
    ASSERT_EQ(store->GetAlarmSettings(2, 3, &out), TAVRO_SUCCESS);
    EXPECT_EQ(std::string(out.items[8].SoundFile), path);
    EXPECT_EQ(Get(2, 3), before);
}

TEST_F(AlarmSettingStoreTest, AReadOnlyFileAnswersFailedAndKeepsTheHostsValuesInMemory) {
    ASSERT_EQ(store->SetAlarmSettings(1, 0, HostSettings(1)), TAVRO_SUCCESS);
    ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("other")));
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("alarmSetting.db"), tavro::SqliteFaultPlan{0, 0, true});
    ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser("tester")));
    ASSERT_EQ(Get(1, 0), Bytes(Stored(1, 0, HostSettings(1))));

    // A channel held already and a new one: neither reaches the file.
    EXPECT_EQ(store->SetAlarmSettings(1, 0, HostSettings(2)), TAVRO_FAILED);
    EXPECT_EQ(store->SetAlarmSettings(8, 0, HostSettings(3)), TAVRO_FAILED);
    EXPECT_EQ(Get(1, 0), Bytes(Stored(1, 0, HostSettings(2))));
    EXPECT_EQ(Get(8, 0), Bytes(Stored(8, 0, HostSettings(3))));
    EXPECT_EQ(Rows(), RowsOf(Stored(1, 0, HostSettings(1))));
}

TEST_F(AlarmSettingStoreTest, AnUnopenableFileIsRaisedAndNothingIsWrittenAnywhere) {
    // A missing file opened read-only cannot be opened.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("alarmSetting.db"), tavro::SqliteFaultPlan{0, 0, true});
    ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser("nobody")));
    const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_FALSE(raised[0].text4.empty());
    EXPECT_FALSE(CAlarmManager::Existing()->IsDatabaseOpen());
    EXPECT_EQ(store->SetAlarmSettings(1, 0, HostSettings(1)), TAVRO_FAILED);
    EXPECT_EQ(Get(1, 0), Bytes(Stored(1, 0, HostSettings(1))));
    EXPECT_FALSE(QFile::exists(Db("nobody")));
}

TEST_F(AlarmSettingStoreTest, EachUserHasTheirOwnSettingsAndNoneAreKeptWithoutAUser) {
    ASSERT_EQ(store->SetAlarmSettings(1, 0, HostSettings(1)), TAVRO_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser("second")));
    EXPECT_EQ(store->Count(), 0u);
    ASSERT_EQ(store->SetAlarmSettings(1, 0, HostSettings(2)), TAVRO_SUCCESS);
    EXPECT_EQ(Rows("second"), RowsOf(Stored(1, 0, HostSettings(2))));
    EXPECT_EQ(Rows("tester"), RowsOf(Stored(1, 0, HostSettings(1))));

    ASSERT_NO_FATAL_FAILURE(LoginAndLoad(MakeUser("tester")));
    EXPECT_EQ(Get(1, 0), Bytes(Stored(1, 0, HostSettings(1))));

    // A user whose name cannot be a folder leaves no folder bound: no file is opened anywhere.
    EXPECT_FALSE(dc->SetLoginUserInfo(MakeUser("..")));
    EXPECT_EQ(store->Count(), 0u);
    EXPECT_FALSE(CAlarmManager::Existing()->IsDatabaseOpen());
    EXPECT_EQ(store->SetAlarmSettings(1, 0, HostSettings(3)), TAVRO_FAILED);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/alarmSetting.db")));
    EXPECT_EQ(Rows("tester"), RowsOf(Stored(1, 0, HostSettings(1))));
}

TEST_F(AlarmSettingStoreTest, WritersAndReadersOfOneChannelNeverSeeATornRecordAndDiskMatchesMemory) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 25;
    std::vector<std::string> legal;
    for (int w = 0; w < kWriters; ++w) legal.push_back(Bytes(Stored(1, 1, HostSettings(w))));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string got = Get(1, 1);
            if (got != "none" && std::find(legal.begin(), legal.end(), got) == legal.end()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) EXPECT_EQ(store->SetAlarmSettings(1, 1, HostSettings(w)), TAVRO_SUCCESS);
        });
    for (auto &t : writers) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    AlarmSettings last;
    ASSERT_EQ(store->GetAlarmSettings(1, 1, &last), TAVRO_SUCCESS);
    EXPECT_EQ(Rows(), RowsOf(last));
}

// A reload while the host sets a channel never puts the rows' older values over the new ones: once a
// set has returned, memory holds what it set (a reload after it reads the same from the rows).
TEST_F(AlarmSettingStoreTest, AReloadDuringASetLeavesTheSetsValuesInMemory) {
    constexpr int kRounds = 200;
    ASSERT_EQ(store->SetAlarmSettings(1, 1, HostSettings(0)), TAVRO_SUCCESS);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        const auto fill = [&](const std::vector<AlarmSettingRow> &rows) { store->LoadRows(rows); };
        while (!done.load()) CAlarmManager::Existing()->ReadAllAlarmSettings(fill);
    });
    int stale = 0;
    for (int r = 1; r <= kRounds; ++r) {
        ASSERT_EQ(store->SetAlarmSettings(1, 1, HostSettings(r % 4)), TAVRO_SUCCESS);
        if (Get(1, 1) != Bytes(Stored(1, 1, HostSettings(r % 4)))) ++stale;
    }
    done.store(true);
    loader.join();
    EXPECT_EQ(stale, 0) << "sets whose values a reload had replaced by older ones";
}

}  // namespace
