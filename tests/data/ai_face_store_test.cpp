// The face-record store through its accessor: records queued by the caller and written by the
// store's thread into aiface.db, one table per local day, checked with the sqlite3 shell.
#include <gtest/gtest.h>

#include <QDateTime>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

#include "common/clock.h"
#include "common/sqlite_db.h"
#include "data/ai_face_info_manager.h"
#include "data/record_data_fixture.h"
#include "support/sqlite_shell.h"
#include "support/wait_until.h"

namespace {

using tavro_test::Sqlite3;

// Zeroing the whole struct first leaves every field not set below at 0, so the points and angles
// satisfy their NOT NULL columns. The negative top and INT32_MIN would show a signed value stored
// as unsigned, and 0.5 and 0.25 have exact binary forms that the shell prints unchanged.
AiFaceInfo MakeRecord(int32_t faceId) {
    AiFaceInfo r;
    std::memset(&r, 0, sizeof r);
    r.CV_Rect_left = 10;
    r.CV_Rect_top = -20;
    r.CV_Rect_right = 30;
    r.CV_Rect_bottom = 40;
    r.CV_Rect_score = 0.5f;
    r.points_count = 74;
    r.FaceID = faceId;
    r.CV_Attribute_age = 31;
    r.CV_Attribute_male_count = INT32_MIN;
    r.score = 0.25f;
    return r;
}

// The day table's CREATE text, spelled out from its column list.
std::string ExpectedCreate(const std::string &table) {
    // SQLite keeps the CREATE text in sqlite_master as it was given, so the comparison is exact
    // down to spaces and commas. A column renamed, moved or added in the store has to be changed
    // here too.
    std::string sql = "CREATE TABLE " + table +
                      " (ID INTEGER PRIMARY KEY AUTOINCREMENT,CV_Rect_left INTEGER NOT NULL,CV_Rect_top INTEGER NOT "
                      "NULL,CV_Rect_right INTEGER NOT NULL,CV_Rect_bottom INTEGER NOT NULL,CV_Rect_score FLOAT NOT "
                      "NULL,points_count INTEGER NOT NULL,yaw INTEGER NOT NULL,pitch INTEGER NOT NULL,roll INTEGER "
                      "NOT NULL,eye_dist INTEGER NOT NULL,FaceID INTEGER NOT NULL,CV_Attribute_glasses INTEGER NOT "
                      "NULL,CV_Attribute_male INTEGER NOT NULL,CV_Attribute_smiling INTEGER NOT NULL,CV_Attribute_hat "
                      "INTEGER NOT NULL,CV_Attribute_age INTEGER NOT NULL,CV_Attribute_glasses_count INTEGER NOT "
                      "NULL,CV_Attribute_male_count INTEGER NOT NULL,";
    // Column numbers start at 1 and array indexes at 0, so points_array[5].Y belongs to
    // CV_Pointf_points_array_Y_6.
    for (int n = 1; n <= 6; ++n)
        sql += "CV_Pointf_points_array_X_" + std::to_string(n) + " FLOAT NOT NULL,CV_Pointf_points_array_Y_" +
               std::to_string(n) + " FLOAT NOT NULL,";
    for (int n = 1; n <= 68; ++n)
        sql += "CV_Pointf_points_wholearray_X_" + std::to_string(n) + " FLOAT NOT NULL,CV_Pointf_points_wholearray_Y_" +
               std::to_string(n) + " FLOAT NOT NULL,";
    return sql + "score FLOAT NOT NULL)";
}

// The exact value of a float as SQL: ieee754(M, E) is M x 2^E.
std::string ExactSql(float value) {
    // frexp gives a fraction whose magnitude is at least 0.5 and below 1; times 2^24 it is a whole
    // number, because a float has 24 significant bits. For 0.25 it gives 0.5 and exponent -1,
    // hence ieee754(8388608,-25), which is 2^23 x 2^-25. Infinity and NaN have no such form and
    // must not be passed in.
    int exponent = 0;
    const float fraction = std::frexp(value, &exponent);
    const auto mantissa = static_cast<int64_t>(std::ldexp(fraction, 24));
    return "ieee754(" + std::to_string(mantissa) + "," + std::to_string(exponent - 24) + ")";
}

class AiFaceStoreTest : public tavro_test::RecordDataTest {
protected:
    // The store goes first, while the pinned day and any fault plan still hold; the base class
    // cleans up last.
    void TearDown() override {
        CAiFaceInfoManager::UnInstance();
        tavro::Clock::UnpinNowForTests();
        tavro::ClearSqliteFaultPlansForTests();
        RecordDataTest::TearDown();
    }
    // Built without a time zone, the QDateTime is local time, matching the local day in the table
    // names. The pin holds until the next PinNow or TearDown.
    static void PinNow(int year, int month, int day, const QTime &time) {
        tavro::Clock::PinNowForTests(QDateTime(QDate(year, month, day), time));
    }
    QString Db(const char *user) const { return UserFolder(user) + QStringLiteral("/aiface.db"); }
    std::string Count(const char *user, const std::string &table) {
        return Sqlite3(Db(user), "SELECT count(*) FROM " + table);
    }
    // The count must match exactly, so a surplus row fails the wait as a missing one does. Rows
    // can still arrive after a successful wait, so a test that expects no more of them has to rule
    // that out itself.
    bool WaitForRows(const char *user, const std::string &table, int rows) {
        return tavro_test::WaitUntil([&] { return Count(user, table) == std::to_string(rows); });
    }
};

// The offsets add up: eighteen 4-byte fields end at 72, six X/Y pairs of 8 bytes reach 120, and
// sixty-eight more pairs reach 664, where score lies.
TEST(AiFaceRecord, LayoutIsTheDetectorsRecord) {
    EXPECT_EQ(sizeof(AiFaceInfo), 4764u);
    EXPECT_EQ(offsetof(AiFaceInfo, CV_Rect_score), 16u);
    EXPECT_EQ(offsetof(AiFaceInfo, CV_Attribute_male_count), 68u);
    EXPECT_EQ(offsetof(AiFaceInfo, points_array), 72u);
    EXPECT_EQ(offsetof(AiFaceInfo, points_wholearray), 120u);
    EXPECT_EQ(offsetof(AiFaceInfo, score), 664u);
    // Month and day carry no leading zeros, so 5 January gives 1_5 and not 01_05.
    EXPECT_EQ(CAiFaceInfoManager::DayTableName(QDate(2024, 1, 5)), QStringLiteral("aifce_2024_1_5"));
    EXPECT_EQ(CAiFaceInfoManager::DayTableName(QDate(2023, 12, 31)), QStringLiteral("aifce_2023_12_31"));
}

TEST_F(AiFaceStoreTest, EachRecordGoesIntoTheTableOfItsDayAlsoAfterMidnight) {
    PinNow(2024, 1, 5, QTime(23, 59, 59));
    Login("alice");
    CAiFaceInfoManager *store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->IsDatabaseOpen());
    // The day's table is there as soon as the database is open, before any record is queued.
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT sql FROM sqlite_master WHERE name='aifce_2024_1_5'"),
              ExpectedCreate("aifce_2024_1_5"));

    const AiFaceInfo first = MakeRecord(1);
    ASSERT_EQ(store->Enqueue(&first), 1);
    ASSERT_TRUE(WaitForRows("alice", "aifce_2024_1_5", 1));
    EXPECT_EQ(Sqlite3(Db("alice"),
                      "SELECT CV_Rect_left||'|'||CV_Rect_top||'|'||CV_Rect_bottom||'|'||FaceID||'|'||"
                      "CV_Attribute_age||'|'||CV_Attribute_male_count||'|'||score FROM aifce_2024_1_5"),
              "10|-20|40|1|31|-2147483648|0.25");

    // The clock moves on only once the first row has been seen; otherwise that record could still
    // be waiting and be dated to the 6th.
    PinNow(2024, 1, 6, QTime(0, 0, 1));
    const AiFaceInfo second = MakeRecord(2);
    ASSERT_EQ(store->Enqueue(&second), 1);
    ASSERT_TRUE(WaitForRows("alice", "aifce_2024_1_6", 1));
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT sql FROM sqlite_master WHERE name='aifce_2024_1_6'"),
              ExpectedCreate("aifce_2024_1_6"));
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT FaceID FROM aifce_2024_1_6"), "2");
    EXPECT_EQ(Count("alice", "aifce_2024_1_5"), "1");
    // The direct insert skips the queue and has written its row when it returns, so the next query
    // needs no wait.
    EXPECT_EQ(store->insertAiFaceInfo(MakeRecord(3)), 1);
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT group_concat(FaceID) FROM aifce_2024_1_6"), "2,3");
}

TEST_F(AiFaceStoreTest, FloatsAndInfinitiesAreStoredExactly) {
    PinNow(2024, 1, 5, QTime(12, 0));
    Login("alice");
    CAiFaceInfoManager *store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    struct Value {
        const char *column;
        float value;
    };
    // The values cover a fraction with no exact binary form, the smallest subnormal, the largest
    // float and the smallest normal one. The assignments below pick them by index, so the order
    // here must match the columns those fields are stored in.
    const Value values[] = {
        {"CV_Rect_score", 0.1f},
        {"CV_Pointf_points_array_X_1", -3.3333333f},
        {"CV_Pointf_points_array_Y_6", 123456.789f},
        {"CV_Pointf_points_wholearray_X_1", std::numeric_limits<float>::denorm_min()},
        {"CV_Pointf_points_wholearray_Y_68", FLT_MAX},
        {"score", -FLT_MIN},
    };
    AiFaceInfo record = MakeRecord(1);
    record.CV_Rect_score = values[0].value;
    record.points_array[0].X = values[1].value;
    record.points_array[5].Y = values[2].value;
    record.points_wholearray[0].X = values[3].value;
    record.points_wholearray[67].Y = values[4].value;
    record.score = values[5].value;
    record.points_array[2].X = std::numeric_limits<float>::infinity();
    record.points_wholearray[30].Y = -std::numeric_limits<float>::infinity();
    // SQLite holds no NaN: it is bound as NULL, which the NOT NULL columns refuse, so that record is
    // lost and the next one is stored.
    AiFaceInfo nan = MakeRecord(2);
    nan.yaw = 1;
    nan.points_wholearray[3].X = std::numeric_limits<float>::quiet_NaN();
    // The refused record is queued first on purpose: once the other one's row appears, this one
    // has already been tried. In the reverse order the count could reach 1 before the thread got
    // to it.
    ASSERT_EQ(store->Enqueue(&nan), 1);
    ASSERT_EQ(store->Enqueue(&record), 1);
    ASSERT_TRUE(WaitForRows("alice", "aifce_2024_1_5", 1));
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT FaceID FROM aifce_2024_1_5"), "1");

    for (const Value &v : values) {
        SCOPED_TRACE(v.column);
        // The comparison is made inside SQLite on the stored number, not on printed digits. A
        // value that had been rounded on its way through decimal text would give real|0.
        EXPECT_EQ(Sqlite3(Db("alice"), std::string("SELECT typeof(") + v.column + ")||'|'||(" + v.column + "=" +
                                           ExactSql(v.value) + ") FROM aifce_2024_1_5"),
                  "real|1");
    }
    EXPECT_EQ(Sqlite3(Db("alice"),
                      "SELECT CV_Pointf_points_array_X_3||'|'||CV_Pointf_points_wholearray_Y_31 FROM "
                      "aifce_2024_1_5"),
              "Inf|-Inf");
}

TEST_F(AiFaceStoreTest, OpenFailureRaisesTheErrorEventAndTheStoreGoesOn) {
    events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    // With no user logged in there is no database to open, and nothing to report.
    CAiFaceInfoManager *store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsDatabaseOpen());
    EXPECT_TRUE(events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE).empty());
    CAiFaceInfoManager::UnInstance();

    // A missing file opened read-only cannot be opened.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("aiface.db"), tavro::SqliteFaultPlan{0, 0, true});
    // The fault plan has to be in place before the login and the new instance, since it must
    // already apply when the file is opened.
    Login("alice");
    store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->IsDatabaseOpen());
    const auto raised = events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].v1, 0);
    EXPECT_FALSE(raised[0].text4.empty());
    // Records are taken and lost; the thread runs on.
    const AiFaceInfo record = MakeRecord(1);
    EXPECT_EQ(store->Enqueue(&record), 1);
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return store->QueuedRecordsForTests() == 0; }));
    // The result is 1 even with no database open, so it does not prove that a row was written.
    EXPECT_EQ(store->insertAiFaceInfo(record), 1);
    EXPECT_FALSE(QFile::exists(Db("alice")));
    EXPECT_EQ(store->Enqueue(nullptr), 0);
}

TEST_F(AiFaceStoreTest, RecordsQueuedBeforeAUserSwitchStayWithThatUser) {
    PinNow(2024, 1, 5, QTime(12, 0));
    Login("alice");
    CAiFaceInfoManager *store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    for (int32_t id = 1; id <= 20; ++id) {
        const AiFaceInfo record = MakeRecord(id);
        ASSERT_EQ(store->Enqueue(&record), 1);
    }
    // There is no wait before the switch, so some of the twenty records may still be queued when
    // bob logs in. The same store object serves both users.
    Login("bob");
    const AiFaceInfo record = MakeRecord(21);
    ASSERT_EQ(store->Enqueue(&record), 1);
    ASSERT_TRUE(WaitForRows("bob", "aifce_2024_1_5", 1));
    EXPECT_EQ(Sqlite3(Db("bob"), "SELECT FaceID FROM aifce_2024_1_5"), "21");
    // No wait is needed here: bob's row came last through the queue, so alice's twenty have been
    // dealt with by then.
    EXPECT_EQ(Count("alice", "aifce_2024_1_5"), "20");
}

TEST_F(AiFaceStoreTest, StopFreesTheRecordsStillQueued) {
    PinNow(2024, 1, 5, QTime(12, 0));
    Login("alice");
    CAiFaceInfoManager *store = CAiFaceInfoManager::Instance();
    ASSERT_NE(store, nullptr);
    // Another connection holds the file, so that the store's thread waits in its first insert while
    // the others stay queued.
    tavro::SqliteDatabase holder;
    ASSERT_TRUE(holder.Open(Db("alice")));
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    constexpr size_t kRecords = 50;
    for (size_t i = 0; i < kRecords; ++i) {
        const AiFaceInfo record = MakeRecord(static_cast<int32_t>(i));
        ASSERT_EQ(store->Enqueue(&record), 1);
    }
    // Of the 50 records the thread has taken one and is held up inserting it, which leaves 49 in
    // the queue.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return store->QueuedRecordsForTests() == kRecords - 1; }));

    // The exclusive lock is still held during Stop, so neither the record in the thread's hands
    // nor a queued one can reach the table. Committing earlier would let rows in and spoil the
    // final count of 0.
    store->Stop();
    // Freed, not written (LeakSanitizer checks the heap at the end of the run).
    EXPECT_EQ(store->QueuedRecordsForTests(), 0u);
    const AiFaceInfo late = MakeRecord(99);
    EXPECT_EQ(store->Enqueue(&late), 0);
    EXPECT_EQ(store->QueuedRecordsForTests(), 0u);
    // The lock must be released before the shell can read the file.
    ASSERT_TRUE(holder.Exec("COMMIT"));
    holder.Close();
    EXPECT_EQ(Count("alice", "aifce_2024_1_5"), "0");
}

}  // namespace
