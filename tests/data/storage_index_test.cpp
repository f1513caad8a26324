// The recording index in storage.db: the tables as the sqlite3 shell sees them, rows written and
// read back, the overlap query, the disk keeper's oldest rows below recording roots and its removal
// pass, failures reported, the binding to the logged-in user, and the files a crash left in the
// journal indexed once each.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "data/record_data_fixture.h"
#include "data/record_journal.h"
#include "support/run_tool.h"
#include "support/sqlite_shell.h"

namespace {

using tavro_test::Sqlite3;

LocalRecordInfo MakeRecord(const QString &path, int64_t start, int64_t end, int32_t type = 4, int32_t dev = 7,
                           int32_t channel = 1) {
    LocalRecordInfo r{};
    r.DevID = static_cast<uint32_t>(dev);
    r.Channel = static_cast<uint16_t>(channel);
    r.Wnd = 2;
    r.Type = static_cast<uint8_t>(type);
    r.StartTime = start;
    r.EndTime = end;
    r.FileSize = 42;
    r.Provider = VendorType_Maker;
    const QByteArray local = path.toLocal8Bit();
    std::memcpy(r.FilePath, local.constData(), std::min<size_t>(local.size(), sizeof r.FilePath - 1));
    return r;
}

class StorageIndexTest : public tavro_test::RecordDataTest {
protected:
    void SetUp() override {
        RecordDataTest::SetUp();
        Login("rec");
        index = CStorageManager::Existing();
        ASSERT_NE(index, nullptr);
        ASSERT_TRUE(index->IsDatabaseOpen());
        db = UserFolder("rec") + QStringLiteral("/storage.db");
    }
    // A recording file of a few bytes below the temporary home.
    QString MakeFile(const QString &relative) {
        const QString path = home.File(relative);
        tavro_test::WriteText(path, "avi");
        return path;
    }
    std::vector<std::string> Paths(const std::vector<LocalRecordInfo> &records) {
        std::vector<std::string> paths;
        for (const auto &r : records) paths.emplace_back(r.FilePath);
        return paths;
    }

    CStorageManager *index = nullptr;
    QString db;
};

TEST_F(StorageIndexTest, TablesAreTheCreateStatementsAndReopeningKeepsTheRows) {
    EXPECT_EQ(Sqlite3(db, "SELECT sql FROM sqlite_master WHERE name='ManualRecord'"),
              CStorageManager::kCreateManualRecordSql);
    EXPECT_EQ(Sqlite3(db, ".schema Plan"), std::string(CStorageManager::kCreatePlanSql) + ";");
    // Beside the table only the two indexes of its queries.
    EXPECT_EQ(
        Sqlite3(db, "SELECT group_concat(name) FROM sqlite_master WHERE tbl_name='ManualRecord' AND type='index'"),
        "ManualRecordByChannel,ManualRecordByPath");
    ASSERT_TRUE(index->InsertRecord(MakeRecord(QStringLiteral("/r/a.avi"), 10, 20)));
    CStorageManager::UnInstance();
    index = CStorageManager::Instance();
    ASSERT_TRUE(index->IsDatabaseOpen());
    EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM ManualRecord"), "1");
    EXPECT_EQ(Sqlite3(db, "SELECT sql FROM sqlite_master WHERE name='ManualRecord'"),
              CStorageManager::kCreateManualRecordSql);
}

TEST_F(StorageIndexTest, RowsHoldWholePathsWideValuesAndTheLocalDate) {
    // Noon UTC is already the next day at UTC+14: Date is the local day.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    const int64_t start = 4102488000;  // 2100-01-01 12:00 UTC, past the 32-bit range
    const QString longPath = home.File(QStringLiteral("Records/") + QString(200, QLatin1Char('p')) + ".avi");
    ASSERT_GT(longPath.toLocal8Bit().size(), 200);
    tavro_test::WriteText(longPath, "avi");
    LocalRecordInfo record = MakeRecord(longPath, start, start + 180, 4, 9, 300);
    record.Wnd = 440;
    ASSERT_TRUE(index->InsertRecord(record));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(QStringLiteral("D:/Records/x.avi"), 100, 200, 3)));

    // The local day as `date` gives it in the same zone (in 1970 that zone was still behind UTC).
    auto localDay = [](int64_t t) {
        const tavro_test::ToolRun run = tavro_test::RunTool("date", {"-d", "@" + std::to_string(t), "+%Y%m%d"});
        EXPECT_TRUE(run.Ok()) << run.Failure();
        return tavro_test::Trimmed(run.out);
    };
    EXPECT_EQ(localDay(start), "21000102");
    EXPECT_EQ(Sqlite3(db,
                      "SELECT Wnd,DevID,Channel,Date,StartTime,EndTime,Type,FileSize,FileDriver,length(FilePath),"
                      "Provider FROM ManualRecord ORDER BY ID"),
              "440|9|300|" + localDay(start) + "|4102488000|4102488180|4|42||" +
                  std::to_string(longPath.toLocal8Bit().size()) + "|0\n2|7|1|" + localDay(100) +
                  "|100|200|3|42|D|16|0");
    setenv("TZ", "UTC", 1);
    tzset();

    // Read back whole; the host's 112-byte descriptor refuses it rather than cut it.
    std::vector<LocalRecordInfo> found;
    ASSERT_EQ(index->QueryRecordByChannel(9, 300, start, start + 1, &found, 0), 1);
    EXPECT_EQ(QString::fromLocal8Bit(found[0].FilePath), longPath);
    EXPECT_EQ(found[0].Wnd, 440);
    EXPECT_EQ(found[0].EndTime, start + 180);
    LocalRecordFile file;
    EXPECT_FALSE(tavro::ToLocalRecordFile(found[0], &file));
    const LocalRecordInfo shortOne = MakeRecord(QStringLiteral("/r/a.avi"), 10, 20, 2, 3, 4);
    ASSERT_TRUE(tavro::ToLocalRecordFile(shortOne, &file));
    EXPECT_STREQ(file.FilePath, "/r/a.avi");
    EXPECT_EQ(file.DevID, 3);
    EXPECT_EQ(file.Channel, 4);
    EXPECT_EQ(file.Source, 0);
    EXPECT_EQ(file.StartTime, 10);
    EXPECT_TRUE(StopAndReadLog().contains(longPath.toLocal8Bit()));
}

TEST_F(StorageIndexTest, ChannelQueryFindsOverlappingSpansOfTheTypeWithTheirFiles) {
    const QString manual = MakeFile(QStringLiteral("r/manual.avi"));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(manual, 10, 20, 4)));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(home.File(QStringLiteral("r/gone-timed.avi")), 10, 20, 3)));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(home.File(QStringLiteral("r/gone-motion.avi")), 10, 20, 2)));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(MakeFile(QStringLiteral("r/other.avi")), 10, 20, 4, 7, 2)));
    struct Case {
        int64_t start, end;
        int32_t type;
        std::vector<std::string> paths;
    };
    const std::string m = manual.toStdString();
    const std::string motion = home.File(QStringLiteral("r/gone-motion.avi")).toStdString();
    const std::vector<Case> cases = {
        {20, 30, 0, {m, motion}},  // bounds included; a missing motion file is still answered
        {0, 10, 0, {m, motion}},  {21, 30, 0, {}}, {0, 100, 4, {m}},
        {0, 100, 2, {motion}},    {0, 100, 3, {}},  // its file is gone
        {0, 100, 1, {}},
    };
    for (const Case &c : cases) {
        std::vector<LocalRecordInfo> found{MakeRecord(QStringLiteral("stale"), 0, 0)};
        EXPECT_EQ(index->QueryRecordByChannel(7, 1, c.start, c.end, &found, c.type),
                  static_cast<int32_t>(c.paths.size()));
        EXPECT_EQ(Paths(found), c.paths) << c.start << "-" << c.end << " type " << c.type;
    }
    // A missing file is left out of the answers only.
    EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM ManualRecord"), "4");

    int64_t s = -1, e = -1;
    EXPECT_TRUE(index->GetRecordTimeSpan(7, 1, 10, &s, &e));
    EXPECT_EQ(s, 10);
    EXPECT_EQ(e, 20);
    ASSERT_TRUE(index->InsertRecord(MakeRecord(manual, 50, 50)));
    s = e = -1;
    EXPECT_FALSE(index->GetRecordTimeSpan(7, 1, 50, &s, &e));
    EXPECT_FALSE(index->GetRecordTimeSpan(7, 1, 11, &s, &e));
    EXPECT_EQ(s, -1);
    EXPECT_EQ(e, -1);
}

TEST_F(StorageIndexTest, OldestRowsAreThoseBelowARootOfTheClientsKind) {
    const char *paths[] = {"/r/a/1.avi", "/r/ab/2.avi", "/r/a/3.avi", "D:/x/4.avi", "/r/a", "/r/%/5.avi"};
    const int32_t types[] = {4, 4, 3, 4, 4, 4};
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(index->InsertRecord(MakeRecord(QString::fromLatin1(paths[i]), i, i, types[i])));
    struct Case {
        int32_t clientType;
        QStringList roots;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {TavroClientType_Kelpa, {"/r/a"}, {"/r/a/1.avi"}},
        {TavroClientType_Kelpa, {"/r/a/"}, {"/r/a/1.avi"}},
        {TavroClientType_Kelpa, {"/r/a", "/r/ab"}, {"/r/a/1.avi", "/r/ab/2.avi"}},
        {TavroClientType_Kelpa, {"/r/_"}, {}},  // no wildcards
        {TavroClientType_Kelpa, {"/r/%"}, {"/r/%/5.avi"}},
        {TavroClientType_Kelpa, {""}, {}},  // an empty root matches nothing, not the paths without ':'
        {TavroClientType_Kelpa, {"D:"}, {"D:/x/4.avi"}},
        {TavroClientType_Kelpa, {}, {}},
        {TavroClientType_RecordPlan, {"/r"}, {"/r/a/3.avi"}},
    };
    for (const Case &c : cases) {
        dc->SetClientType(c.clientType);
        std::vector<LocalRecordInfo> found;
        EXPECT_EQ(index->QueryOldestRecords(&found, c.roots), static_cast<int32_t>(c.paths.size()));
        EXPECT_EQ(Paths(found), c.paths) << c.roots.join(QLatin1Char(',')).toStdString();
    }
}

TEST_F(StorageIndexTest, RemovalDeletesTheTenOldestAndSkipsFilesThatCannotBeDeleted) {
    const QString root = home.File(QStringLiteral("disk1"));
    StoredRecordSettings settings;
    settings.Disks = {root};
    CRecordSettingStore::Instance()->LoadRecordSettings(settings);
    std::vector<QString> files;
    for (int i = 1; i <= 13; ++i) {
        files.push_back(MakeFile(QStringLiteral("disk1/Records/Local Records/%1.avi").arg(i)));
        ASSERT_TRUE(index->InsertRecord(MakeRecord(files.back(), i, i + 1)));
    }
    // A row of another root is never offered.
    ASSERT_TRUE(index->InsertRecord(MakeRecord(MakeFile(QStringLiteral("disk2/old.avi")), 0, 1)));
    tavro::FailRemovalForTests(files[0]);
    tavro::FailRemovalForTests(files[1]);
    ASSERT_TRUE(QFile::remove(files[2]));

    // Rows 1-10: two kept, one without its file, seven deleted; then the three newer ones.
    EXPECT_EQ(index->RemoveFile(), 8);
    EXPECT_EQ(index->RemoveFile(), 3);
    EXPECT_EQ(index->RemoveFile(), 0);
    EXPECT_EQ(Sqlite3(db, "SELECT group_concat(ID) FROM (SELECT ID FROM ManualRecord ORDER BY ID)"), "1,2,14");
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(QFileInfo::exists(files[i]), i < 2) << i;
    EXPECT_TRUE(QFileInfo::exists(home.File(QStringLiteral("disk2/old.avi"))));
    const QByteArray log = StopAndReadLog();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(log.count(files[i].toLocal8Bit() + "\r\n"), 1) << i;
}

TEST_F(StorageIndexTest, FailedWritesAreLoggedAndAnswered) {
    const QString path = home.File(QStringLiteral("r/lost.avi"));
    ASSERT_EQ(Sqlite3(db, "DROP TABLE ManualRecord"), "");
    EXPECT_FALSE(index->InsertRecord(MakeRecord(path, 1, 2)));
    EXPECT_EQ(index->DeleteRecordByPath(path), 0);
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count(path.toLocal8Bit()), 2) << log.toStdString();
}

// A disk that fails every write of storage.db: each write is answered as failed and logged, the
// file and the window plans in memory stay as they were, and writes work again once the disk does.
TEST_F(StorageIndexTest, WritesTheDiskRefusesLeaveTheIndexAndThePlansAsTheyWere) {
    CRecordSettingStore *store = CRecordSettingStore::Instance();
    WndRecordPlan plan = StoredWndRecordPlan();
    plan.Wnd = 3;
    plan.Enable = 1;
    ASSERT_EQ(store->SetWndRecordPlan(&plan), TAVRO_SUCCESS);
    const QString kept = home.File(QStringLiteral("r/kept.avi"));
    ASSERT_TRUE(index->InsertRecord(MakeRecord(kept, 1, 2)));
    const std::string dump = Sqlite3(db, ".dump");

    tavro::SetSqliteFaultPlanForTests(QStringLiteral("storage.db"), tavro::SqliteFaultPlan{1, -1, false});
    const QString lost = home.File(QStringLiteral("r/lost.avi"));
    EXPECT_FALSE(index->InsertRecord(MakeRecord(lost, 3, 4)));
    EXPECT_EQ(index->DeleteRecordByPath(kept), 0);
    WndRecordPlan changed = plan;
    changed.Begin = 600;
    EXPECT_EQ(store->SetWndRecordPlan(&changed), TAVRO_FAILED);
    WndRecordPlan out{};
    ASSERT_EQ(store->GetWndRecordPlan(3, &out), TAVRO_SUCCESS);
    EXPECT_EQ(out.Begin, plan.Begin) << "memory follows the file only after a write";
    EXPECT_GT(tavro::SqliteStatementRunsForTests(QStringLiteral("storage.db")), 0);
    tavro::ClearSqliteFaultPlansForTests();
    EXPECT_EQ(Sqlite3(db, ".dump"), dump);

    EXPECT_EQ(store->SetWndRecordPlan(&changed), TAVRO_SUCCESS);
    EXPECT_TRUE(index->InsertRecord(MakeRecord(lost, 3, 4)));
    EXPECT_EQ(Sqlite3(db, "SELECT Begin FROM Plan WHERE Wnd = 3"), "600");
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count(lost.toLocal8Bit()), 1) << log.toStdString();
    EXPECT_EQ(log.count(kept.toLocal8Bit()), 1) << log.toStdString();
}

TEST_F(StorageIndexTest, AUserSwitchMovesTheIndexAndReplacesTheWindowPlans) {
    WndRecordPlan plan = StoredWndRecordPlan();
    plan.Wnd = 3;
    plan.Enable = 1;
    ASSERT_EQ(CRecordSettingStore::Instance()->SetWndRecordPlan(&plan), TAVRO_SUCCESS);
    ASSERT_TRUE(index->InsertRecord(MakeRecord(QStringLiteral("/r/a.avi"), 1, 2)));
    const std::string firstDump = Sqlite3(db, ".dump");

    const QString second = UserFolder("second") + QStringLiteral("/storage.db");
    ASSERT_TRUE(QDir().mkpath(UserFolder("second")));
    ASSERT_EQ(Sqlite3(second, std::string(CStorageManager::kCreatePlanSql) +
                                  ";INSERT INTO Plan VALUES(5,1,6,100,200,0,1,0,0,0,0,0,1);"),
              "");
    LoginAndLoad("second");
    EXPECT_EQ(index->DatabasePath(), second);
    WndRecordPlan out{};
    EXPECT_EQ(CRecordSettingStore::Instance()->GetWndRecordPlan(3, &out), TAVRO_FAILED);
    ASSERT_EQ(CRecordSettingStore::Instance()->GetWndRecordPlan(5, &out), TAVRO_SUCCESS);
    EXPECT_EQ(out.Enable, 1);
    EXPECT_EQ(out.DaysOfWeek, 1);  // loaded plans carry 1
    EXPECT_EQ(out.Begin, 100);
    EXPECT_EQ(out.End, 200);
    EXPECT_EQ(std::vector<int>({out.bDaysWeek, out.bMon, out.bTue, out.bSun}), std::vector<int>({0, 1, 0, 1}));
    EXPECT_EQ(Sqlite3(second, "SELECT count(*) FROM ManualRecord"), "0");
    EXPECT_EQ(Sqlite3(db, ".dump"), firstDump);
}

TEST(DiskSpaceTest, FolderQueriesAnswerFromStatvfsOrTheSeam) {
    tavro_test::TempHome home;
    tavro::DiskSpace space;
    ASSERT_TRUE(tavro::QueryDiskSpace(home.Path(), &space));
    EXPECT_GT(space.totalMb, 0);
    EXPECT_LE(space.freeMb, space.totalMb);
    EXPECT_FALSE(tavro::QueryDiskSpace(home.File(QStringLiteral("missing")), &space));
    EXPECT_EQ(space.freeMb, 0);

    tavro::ResetDiskSpaceForTests();
    tavro::SetDiskSpaceForTests(home.File(QStringLiteral("a")), 900, 2000);
    tavro::FailDiskSpaceForTests(home.Path());
    ASSERT_TRUE(tavro::QueryDiskSpace(home.File(QStringLiteral("a/")), &space));
    EXPECT_EQ(space.freeMb, 900);
    EXPECT_EQ(space.totalMb, 2000);
    EXPECT_FALSE(tavro::QueryDiskSpace(home.Path(), &space));
    EXPECT_EQ(tavro::DiskSpaceQueriesForTests(home.File(QStringLiteral("a"))), 1);
    EXPECT_EQ(tavro::DiskSpaceQueriesForTests(home.Path()), 1);
    tavro::ResetDiskSpaceForTests();
}

// The journal rows a crash leaves around a turn to H.265: the AVI's row (its file kept, or removed
// at the turn when it held nothing) stands also for the ".h265" file of its name, which may have a
// row of its own. Each file on disk is indexed once, and the journal is empty afterwards.
TEST_F(StorageIndexTest, FilesLeftInTheJournalAreIndexedOnceEach) {
    const int64_t start = std::time(nullptr) - 60;
    const struct Row {
        const char *journaled;  // rows of the journal, ";" between them
        const char *files;      // files on disk (raw streams of 4 KiB)
    } rows[] = {
        {"a.avi;a.h265", "a.h265"},  // the AVI was removed at the turn, the .h265 file journaled
        {"b.h265;b.avi", "b.h265"},  // the same rows the other way round
        {"c.avi", "c.h265"},         // the crash came before the .h265 file was journaled
        {"d.h265", "d.h265"},        // the AVI was indexed before the crash
    };
    QStringList expected;
    for (const Row &row : rows) {
        for (const QString &name : QString::fromLatin1(row.journaled).split(QLatin1Char(';')))
            ASSERT_TRUE(index->JournalAdd(MakeRecord(home.File(QStringLiteral("rec/") + name), start, 0)));
        const QString file = home.File(QStringLiteral("rec/") + QLatin1String(row.files));
        tavro_test::WriteText(file, QByteArray(4096, 'x'));
        expected << file;
    }
    EXPECT_EQ(tavro::RecordJournal::RecoverLeftFiles(), 4);
    EXPECT_EQ(
        Sqlite3(db, "SELECT group_concat(FilePath, ' ') FROM (SELECT FilePath FROM ManualRecord ORDER BY FilePath)"),
        expected.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM RecordJournal"), "0");
}

}  // namespace
