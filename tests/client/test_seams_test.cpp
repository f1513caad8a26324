// The test seams, reached through their one header (support/test_seams.h): each changes what the
// library takes from the machine, and its reset gives the real answer back.
#include "support/test_seams.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDate>
#include <QFile>
#include <QString>
#include <QTime>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using tavro::Clock;

QString Q(const std::string &text) { return QString::fromStdString(text); }

// The scale, the pinned time and the pinned tick are held by the class and not by an object, so a
// value left set here would reach later tests in the same process.
TEST(TestSeams, ClockScalesLongWaitsAndPinsNowAndTick) {
    // A scale of 10 divides waits from 1000 ms upward: 5000 gives 500, and 1000, the boundary
    // itself, gives 100, while 999 passes unchanged.
    Clock::SetScaleForTests(10);
    EXPECT_EQ(Clock::ScaledMs(5000), 500);
    EXPECT_EQ(Clock::ScaledMs(1000), 100);
    EXPECT_EQ(Clock::ScaledMs(999), 999) << "waits under a second are kept";
    Clock::SetScaleForTests(1);
    EXPECT_EQ(Clock::ScaledMs(5000), 5000);

    // A year in the past lets the check after unpinning tell the real clock from the pinned one
    // without knowing today's date.
    const QDateTime pinned(QDate(2001, 2, 3), QTime(4, 5, 6));
    Clock::PinNowForTests(pinned);
    EXPECT_EQ(Clock::NowLocal(), pinned);
    Clock::UnpinNowForTests();
    EXPECT_GT(Clock::NowLocal().date().year(), 2001);

    Clock::PinTickForTests(1000);
    EXPECT_TRUE(Clock::TickPinned());
    Clock::StepTickForTests(5);
    EXPECT_EQ(Clock::TickMs(), 1005);
    Clock::UnpinTickForTests();
    EXPECT_FALSE(Clock::TickPinned());
}

TEST(TestSeams, DiskSpaceAnswersFailsAndCountsPerFolder) {
    tavro_test::TempDir dir("tavro_seams");
    const QString folder = Q(dir.Path());
    tavro::DiskSpace space;
    tavro::SetDiskSpaceForTests(folder, 7, 9);
    ASSERT_TRUE(tavro::QueryDiskSpace(folder + "/", &space)) << "matched after cleaning the path";
    EXPECT_EQ(space.freeMb, 7);
    EXPECT_EQ(space.totalMb, 9);
    tavro::FailDiskSpaceForTests(folder);
    EXPECT_FALSE(tavro::QueryDiskSpace(folder, &space));
    // The struct still held 9 from the query before, so 0 shows that a failed query clears it and
    // leaves no old figures behind.
    EXPECT_EQ(space.totalMb, 0);
    // The answered query and the failed one both count, and the two spellings of the folder, with
    // and without the slash, share one counter.
    EXPECT_EQ(tavro::DiskSpaceQueriesForTests(folder), 2);
    tavro::ResetDiskSpaceForTests();
    EXPECT_EQ(tavro::DiskSpaceQueriesForTests(folder), 0);
    ASSERT_TRUE(tavro::QueryDiskSpace(folder, &space)) << "the real file system again";
    EXPECT_GT(space.totalMb, 0);
}

TEST(TestSeams, RemovalFailsForMarkedPathsUntilReset) {
    tavro_test::TempDir dir("tavro_seams");
    const QString path = Q(dir.File("kept.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    tavro::FailRemovalForTests(path);
    EXPECT_FALSE(tavro::RemoveFileAt(path));
    EXPECT_TRUE(QFile::exists(path));
    tavro::ResetRemovalForTests();
    EXPECT_TRUE(tavro::RemoveFileAt(path));
    EXPECT_FALSE(QFile::exists(path));
}

TEST(TestSeams, DatabaseRunsFailAndOpensReadOnlyByPlan) {
    tavro_test::TempDir dir("tavro_seams");
    const QString path = Q(dir.File("seams.db"));
    tavro::SqliteDatabase db;
    ASSERT_TRUE(db.Open(path));
    ASSERT_TRUE(db.Exec("CREATE TABLE t (v INTEGER)"));
    // This plan lets the first run pass, fails the second and lets the third pass again. Counting
    // starts with the plan, so the CREATE above is left out, while the failed INSERT is included:
    // 3 runs.
    tavro::SetSqliteFaultPlanForTests("seams.db", tavro::SqliteFaultPlan{2, 1, false});
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(db.Exec("INSERT INTO t VALUES (2)")) << "the second run fails";
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (3)"));
    EXPECT_EQ(tavro::SqliteStatementRunsForTests("seams.db"), 3);
    db.Close();

    // The plan is now keyed by the full path, where the one above used the bare file name; both
    // forms reach the same database. It is set while the database is closed because the read-only
    // flag acts on opening.
    tavro::SetSqliteFaultPlanForTests(path, tavro::SqliteFaultPlan{0, 0, true});
    ASSERT_TRUE(db.Open(path));
    EXPECT_FALSE(db.Exec("INSERT INTO t VALUES (4)")) << "opened read-only";
    tavro::SqliteStatement count = db.Prepare("SELECT COUNT(*) FROM t");
    ASSERT_EQ(count.Step(), SQLITE_ROW);
    // Only values 1 and 3 were stored: 2 met the planned failure and 4 the read-only connection.
    EXPECT_EQ(count.ColumnInt(0), 2);
    // SQLite cannot fully close a connection while a prepared statement on it is left, so the
    // statement goes first.
    count.Finalize();
    db.Close();
    tavro::SetSqliteFaultPlanForTests("none.db", tavro::SqliteFaultPlan{0, 0, true});
    EXPECT_FALSE(db.Open(Q(dir.File("none.db")))) << "a missing file does not open read-only";
    EXPECT_FALSE(QFile::exists(Q(dir.File("none.db"))));

    tavro::ClearSqliteFaultPlansForTests();
    ASSERT_TRUE(db.Open(path));
    EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (5)"));
}

TEST(TestSeams, PingAnswersFromTheOverrideAndLogsEveryCheck) {
    tavro::ClearPingLogForTests();
    // An override that returns nullopt leaves the address undecided. This one can give any
    // PingResult, while the next gives a bool whose true becomes Reply; each claims a different
    // address, so the result does not depend on which is asked first.
    tavro::SetPingOutcomeOverrideForTests([](const std::string &address) -> std::optional<PingResult> {
        if (address == "127.0.0.61") return PingResult::CannotCheck;
        return std::nullopt;
    });
    tavro::SetPingOverrideForTests([](const std::string &address) -> std::optional<bool> {
        if (address == "127.0.0.62") return true;
        return std::nullopt;
    });
    EXPECT_EQ(PingHost("127.0.0.61", 3000), PingResult::CannotCheck);
    EXPECT_EQ(PingHost("127.0.0.62", 3000), PingResult::Reply);
    EXPECT_EQ(PingHost("192.0.2.1", 50), PingResult::NoReply) << "outside loopback: silent, nothing sent";
    // Checks answered by an override are logged too, in call order and with the timeout the caller
    // passed.
    const std::vector<tavro::PingCheck> log = tavro::PingLogForTests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, "127.0.0.61");
    EXPECT_EQ(log[0].timeoutMs, 3000);
    EXPECT_EQ(log[2].address, "192.0.2.1");
    tavro::SetPingOutcomeOverrideForTests({});
    tavro::SetPingOverrideForTests({});
}

TEST(TestSeams, ResolverTableReplacesTheSystemResolver) {
    char out[16] = {};
    // An empty string from the table means the name is unknown, which makes ResolveIPv4 return
    // false and leave the buffer as it was.
    tavro::SetResolverForTests([](const std::string &name) { return name == "camera.test" ? "127.0.0.5" : ""; });
    ASSERT_TRUE(tavro::ResolveIPv4("camera.test", out, sizeof out));
    EXPECT_STREQ(out, "127.0.0.5");
    EXPECT_FALSE(tavro::ResolveIPv4("other.test", out, sizeof out)) << "not in the table";
    EXPECT_STREQ(out, "127.0.0.5") << "untouched";
    tavro::SetResolverForTests({});
    ASSERT_TRUE(tavro::ResolveIPv4("localhost", out, sizeof out)) << "the system resolver again";
    // rfind with position 0 is a prefix test, so any 127.x address for localhost is accepted.
    EXPECT_EQ(std::string(out).rfind("127.", 0), 0u);
}

}  // namespace
