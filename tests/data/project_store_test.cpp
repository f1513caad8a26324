// The view-project and tour stores: view.db and tour.db as the sqlite3 shell sees them, keys and
// their reuse, failed statements (sqlite3 triggers that raise) that leave file and memory as they
// were, rows the stores did not write, concurrent writers and readers, the removal event of a view
// project and the per-user binding at login.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "common/sqlite_db.h"
#include "data/data_center.h"
#include "data/tour_info_manager.h"
#include "data/view_project_info_manager.h"
#include "support/data_center_fixture.h"
#include "support/event_recorder.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"

namespace {

using tavro_test::MakeUser;
using tavro_test::Sqlite3;

// Embedded zeros count, because the string is built from a length and not a terminator. That makes
// an EXPECT_EQ on two results a comparison of whole records, padding and reserved bytes included.
std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// A record whose values all follow from `seed`, with the listed windows valid.
template <class Record>
Record MakeProject(const std::string &name, int32_t seed, const std::vector<int> &valid) {
    Record r;
    // Clears padding, reserved bytes, the key and the rest of the name, so that two records can be
    // compared byte for byte. Without it, stack leftovers would show up as differences.
    std::memset(&r, 0, sizeof r);
    // Copies at most the size of the field, so a name that fills it has no terminator. The
    // round-trip test relies on this to hand the store an unterminated name.
    std::memcpy(r.Name, name.data(), std::min(name.size(), sizeof r.Name));
    r.WindowMode = seed % 17 + 1;
    for (int i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) {
        // With fewer than 100 windows the seed can be read back from any device: seed 3 gives 300
        // for window 0 and 363 for window 63, and both divide to 3. The torn-copy check in the
        // reader test depends on this.
        r.windows[i].DeviceID = seed * 100 + i;
        r.windows[i].Channel = i % 4;
        r.windows[i].Stream = i % 2;
    }
    // The indices must lie in 0 to 63, as nothing checks them here. Windows not listed keep their
    // device, channel and stream with a zero flag, so the tests also see what the stores do with
    // invalid windows.
    for (int i : valid) r.windows[i].isValid = 1;
    return r;
}

// The two stores behind one face, so that every rule they share is tested on both.
struct ViewSide {
    using Record = ViewProjectInfo;
    static constexpr const char *kDb = "view.db";
    // Key columns of the two tables, spliced into the SQL of the shared tests. Here both tables
    // use one name, while the tour side has two different ones, so a query must pick the constant
    // that belongs to its table.
    static constexpr const char *kKey = "ProjectID";
    static constexpr const char *kWindowKey = "ProjectID";
    // Compared as text with the shell's .schema output, so spacing, column order and letter case
    // all count. A change to the store's CREATE statement has to be repeated here.
    static constexpr const char *kCreateProjects =
        "CREATE TABLE Projects (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectID INTEGER,Name VARCHAR(64) NOT "
        "NULL,WindowMode INTEGER NOT NULL,isValid INTEGER NOT NULL);";
    static constexpr const char *kCreateVideo =
        "CREATE TABLE ProjectVideo (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectID INTEGER NOT NULL,WndNo INTEGER "
        "NOT NULL,DeviceID INTEGER NOT NULL,Channel INTEGER NOT NULL,Stream INTEGER NOT NULL,isValid INTEGER);";
    // The Projects values after the key and the name, as the shell prints them.
    static std::string Values(const Record &r) { return std::to_string(r.WindowMode); }

    static CViewProjectInfoManager *Store() { return CViewProjectInfoManager::Instance(); }
    // Returns a reference so that a test can read the key an append left in the record and also
    // overwrite it, as the edit test does.
    static int32_t &Key(Record &r) { return r.ProjectID; }
    static int32_t Append(Record *r) { return Store()->AppendViewProject(r); }
    static bool Edit(int32_t key, const Record &r) { return Store()->EditViewProject(key, r); }
    static bool Remove(int32_t key) { return Store()->RemoveViewProject(key); }
    static bool Get(int32_t key, Record *r) { return Store()->GetViewProject(key, r); }
    static bool First(Record *r) { return Store()->GetFirstViewProject(r); }
    static bool Next(Record *r) { return Store()->GetNextViewProject(r); }
    static bool Reload() { return Store()->ReadAllViewProjects(); }
    static bool Open() { return Store()->IsDatabaseOpen(); }
};

struct TourSide {
    using Record = TourProjectInfo;
    static constexpr const char *kDb = "tour.db";
    static constexpr const char *kKey = "TourIndex";
    static constexpr const char *kWindowKey = "ProjectIndex";
    static constexpr const char *kCreateProjects =
        "CREATE TABLE Projects (ID INTEGER PRIMARY KEY AUTOINCREMENT,TourIndex INTEGER NOT NULL,Name VARCHAR(64) NOT "
        "NULL,StayTime INTEGER NOT NULL,WindowMode INTEGER NOT NULL,isValid INTEGER NOT NULL);";
    static constexpr const char *kCreateVideo =
        "CREATE TABLE ProjectVideo (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectIndex INTEGER NOT NULL,WndNo "
        "INTEGER NOT NULL,DeviceID INTEGER NOT NULL,Channel INTEGER NOT NULL,Stream INTEGER NOT NULL,isValid "
        "INTEGER);";
    // Follows the column order of the table, StayTime before WindowMode. In the record the two are
    // far apart, with the windows between them.
    static std::string Values(const Record &r) {
        return std::to_string(r.StayTime) + "|" + std::to_string(r.WindowMode);
    }

    static CTourInfoManager *Store() { return CTourInfoManager::Instance(); }
    static int32_t &Key(Record &r) { return r.TourIndex; }
    // The tour store reports success as a bool and leaves the key in the record. Folding this into
    // a key or -1 lets the shared tests treat both sides alike. After a failure the record's own
    // field still shows the tried key.
    static int32_t Append(Record *r) { return Store()->AppendTourProject(r) ? r->TourIndex : -1; }
    static bool Edit(int32_t key, const Record &r) { return Store()->EditTourProject(key, r); }
    static bool Remove(int32_t key) { return Store()->RemoveTourProject(key); }
    static bool Get(int32_t key, Record *r) { return Store()->GetTourProject(key, r); }
    static bool First(Record *r) { return Store()->GetFirstTourProject(r); }
    static bool Next(Record *r) { return Store()->GetNextTourProject(r); }
    static bool Reload() { return Store()->ReadAllTourProjects(); }
    static bool Open() { return Store()->IsDatabaseOpen(); }
};

// A data centre with the local user "tester" logged in (stores bound, nothing loaded).
class ProjectStoreBase : public tavro_test::DataCenterFixture {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function. The wrapper stops
        // this one too, before it uses a data centre that may not exist.
        ASSERT_NO_FATAL_FAILURE(DataCenterFixture::SetUp());
        // Set before the login, because binding the stores can already raise an error line, and
        // the test for unusable files reads the text of that event.
        events.CaptureTextFor(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        ASSERT_TRUE(dc->SetLoginUserInfo(MakeUser("tester")));
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave a fault plan set. Clearing it here, ahead
        // of the base teardown, keeps it from reaching the next test's files.
        tavro::ClearSqliteFaultPlansForTests();
        DataCenterFixture::TearDown();
    }

    QString Db(const char *file, const char *user = "tester") const {
        // For the default user and the view side this gives data/users/tester/view.db under the
        // temporary home.
        return home.File(QStringLiteral("data/users/%1/%2").arg(QLatin1String(user), QLatin1String(file)));
    }
};

template <class Side>
class ProjectStoreTest : public ProjectStoreBase {
protected:
    using Record = typename Side::Record;

    // Reads the file apart from the store's own connection, so it sees what was committed and not
    // what the store merely holds in memory. The user is "tester", whoever is logged in.
    std::string Shell(const std::string &sql) { return Sqlite3(Db(Side::kDb), sql); }
    // Every record the store lists, byte for byte.
    std::string Memory() {
        std::string all;
        Record r;
        // Uses the store's First/Next cursor and leaves it at the end. A test that checks the
        // cursor must not call this, or Snapshot, halfway through its walk. With nothing held the
        // result is an empty string.
        for (bool more = Side::First(&r); more; more = Side::Next(&r)) all += Bytes(&r, sizeof r);
        return all;
    }
    // The file as the shell dumps it and the memory copy.
    std::string Snapshot() { return Shell(".dump") + "\n#\n" + Memory(); }
    // The count comes back as text, so tests compare it with a string such as "192".
    std::string Rows(const std::string &table) { return Shell("SELECT count(*) FROM " + table); }
};

using Sides = ::testing::Types<ViewSide, TourSide>;
// Each TYPED_TEST below runs once per side, in its own fixture and with a fresh home, so keys
// start at 1 again.
TYPED_TEST_SUITE(ProjectStoreTest, Sides);

// ---- records and files --------------------------------------------------------------------------

TEST(ProjectLayout, HostRecordsKeepTheirOffsets) {
    struct Field {
        const char *name;
        size_t offset, expected;
    };
    // The host reads these records as raw memory, so a moved field breaks it without a compile
    // error. The sums agree: 76 + 64 * 16 = 1100 for a view, and 72 + 64 * 16 = 1096 plus a 4-byte
    // WindowMode = 1100 for a tour. Equal sizes do not make the layouts interchangeable.
    const Field fields[] = {
        {"Video.isValid", offsetof(ProjectVideoInfo, isValid), 0},
        {"Video.DeviceID", offsetof(ProjectVideoInfo, DeviceID), 4},
        {"Video.Channel", offsetof(ProjectVideoInfo, Channel), 8},
        {"Video.Stream", offsetof(ProjectVideoInfo, Stream), 12},
        {"sizeof ProjectVideoInfo", sizeof(ProjectVideoInfo), 16},
        {"View.ProjectID", offsetof(ViewProjectInfo, ProjectID), 0},
        {"View.Name", offsetof(ViewProjectInfo, Name), 4},
        {"View.WindowMode", offsetof(ViewProjectInfo, WindowMode), 72},
        {"View.windows", offsetof(ViewProjectInfo, windows), 76},
        {"sizeof ViewProjectInfo", sizeof(ViewProjectInfo), 1100},
        {"Tour.TourIndex", offsetof(TourProjectInfo, TourIndex), 0},
        {"Tour.Name", offsetof(TourProjectInfo, Name), 4},
        {"Tour.StayTime", offsetof(TourProjectInfo, StayTime), 68},
        {"Tour.windows", offsetof(TourProjectInfo, windows), 72},
        {"Tour.WindowMode", offsetof(TourProjectInfo, WindowMode), 1096},
        {"sizeof TourProjectInfo", sizeof(TourProjectInfo), 1100},
    };
    for (const Field &f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

TYPED_TEST(ProjectStoreTest, SchemaIsExactlyTheCreateStatements) {
    // The login in SetUp has already bound the store, and with that the file and its tables exist.
    // Checking this first separates a failed open from a wrong schema.
    ASSERT_TRUE(TypeParam::Open());
    EXPECT_EQ(this->Shell(".schema Projects"), TypeParam::kCreateProjects);
    EXPECT_EQ(this->Shell(".schema ProjectVideo"), TypeParam::kCreateVideo);
}

TYPED_TEST(ProjectStoreTest, RoundTripKeepsEveryRecordAsStored) {
    using Record = typename TypeParam::Record;
    struct Case {
        const char *what;
        std::string name;
        // The name after the store's cut to 63 bytes. It differs from the given name only in the
        // two cases that are too long.
        std::string storedName;
        std::vector<int> valid;
    };
    std::vector<int> all(TAVRO_PROJECT_WINDOWS);
    for (int i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) all[i] = i;
    const std::string name63(63, 'n');
    const std::string twoByte = "\xC3\xA9";  // one character of two bytes
    const std::vector<Case> cases = {
        {"windows 0 and 5 only", "Lobby", "Lobby", {0, 5}},
        {"all 64 windows", "All", "All", all},
        {"no window", "Empty", "Empty", {}},
        {"a name of 63 bytes", name63, name63, {3}},
        // 64 bytes with no terminator in the field: cut to 63 bytes.
        {"a name filling its field", std::string(64, 'x'), std::string(63, 'x'), {1}},
        // The 63rd and 64th bytes are one character: the cut keeps the 62 before it.
        {"a name cut on a character boundary", std::string(62, 'a') + twoByte, std::string(62, 'a'), {2}},
        {"a non-ASCII name", "Caf" + twoByte + " Nord", "Caf" + twoByte + " Nord", {7, 63}},
    };
    std::vector<Record> expected;
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case &c = cases[n];
        // The seed equals the key the store is expected to give, n + 1, so a row that lands under
        // the wrong key also carries the wrong devices.
        Record r = MakeProject<Record>(c.name, static_cast<int32_t>(n) + 1, c.valid);
        // Only the tour record has this field. The condition depends on the type parameter, so the
        // branch is dropped for views and need not compile there. The values 10, 11 and so on tell
        // the records apart.
        if constexpr (std::is_same_v<Record, TourProjectInfo>) r.StayTime = 10 + static_cast<int32_t>(n);
        // Host flags other than 0 and 1, and reserved bytes, are stored as 1 and 0.
        if (!c.valid.empty()) r.windows[c.valid[0]].isValid = 2;
        // Dirties a reserved byte of window 1 in every case, also where that window is not valid.
        r.windows[1].reserved[0] = 0x7F;
        const int32_t key = TypeParam::Append(&r);
        ASSERT_EQ(key, static_cast<int32_t>(n) + 1) << c.what;
        EXPECT_EQ(TypeParam::Key(r), key) << c.what;
        // Taken after the append, so it already carries the key. What follows turns it into the
        // record the store should hand back.
        Record e = r;
        // The whole field is cleared before the shorter name goes in. The store must therefore
        // return zeros after the name, not just a terminator.
        std::memset(e.Name, 0, sizeof e.Name);
        std::memcpy(e.Name, c.storedName.data(), c.storedName.size());
        if (!c.valid.empty()) e.windows[c.valid[0]].isValid = 1;
        e.windows[1].reserved[0] = 0;
        expected.push_back(e);

        const std::string k = std::to_string(key);
        EXPECT_EQ(this->Shell(std::string("SELECT ") + TypeParam::kKey + ",Name,isValid FROM Projects WHERE " +
                              TypeParam::kKey + "=" + k),
                  k + "|" + c.storedName + "|1")
            << c.what;
        // A project has 64 window rows whether its windows are valid or not. The sum also proves
        // the flag was reduced to 1: for windows 0 and 5 it is 2, whereas a stored 2 would make it
        // 3.
        EXPECT_EQ(this->Shell(std::string("SELECT count(*),sum(isValid) FROM ProjectVideo WHERE ") +
                              TypeParam::kWindowKey + "=" + k),
                  "64|" + std::to_string(c.valid.size()))
            << c.what;
    }
    EXPECT_EQ(this->Shell("SELECT count(*) FROM ProjectVideo"), std::to_string(64 * cases.size()));
    // Values of one row by column, as written: key, name, then the record's own values.
    EXPECT_EQ(this->Shell(std::string("SELECT * FROM Projects WHERE ") + TypeParam::kKey + "=1"),
              "1|1|Lobby|" + TypeParam::Values(expected[0]) + "|1");
    // Window 5 of seed 1 has device 105, channel 5 % 4 = 1 and stream 5 % 2 = 1, and is valid.
    // Window 6 is not valid, yet its device 106 and channel 2 are stored all the same.
    EXPECT_EQ(this->Shell(std::string("SELECT WndNo,DeviceID,Channel,Stream,isValid FROM ProjectVideo WHERE ") +
                          TypeParam::kWindowKey + "=1 AND WndNo IN (5,6) ORDER BY WndNo"),
              "5|105|1|1|1\n6|106|2|0|0");

    for (int pass = 0; pass < 2; ++pass) {
        // In memory as appended, then as reloaded from the file.
        for (size_t n = 0; n < cases.size(); ++n) {
            Record got;
            ASSERT_TRUE(TypeParam::Get(static_cast<int32_t>(n) + 1, &got)) << cases[n].what;
            EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&expected[n], sizeof got)) << cases[n].what << " pass " << pass;
        }
        // After the first pass this swaps the memory copy for what the file holds, so the second
        // pass proves that writing and reading agree. The call after the second pass only has to
        // succeed.
        ASSERT_TRUE(TypeParam::Reload());
    }
}

TYPED_TEST(ProjectStoreTest, KeysCountFromOneAndTheLargestIsReused) {
    using Record = typename TypeParam::Record;
    for (int32_t n = 1; n <= 3; ++n) {
        Record r = MakeProject<Record>("p", n, {0});
        ASSERT_EQ(TypeParam::Append(&r), n);
    }
    // The next key is the largest one held plus one. With 3 gone the largest is 2, so the next
    // append gets 3 again.
    ASSERT_TRUE(TypeParam::Remove(3));
    Record r = MakeProject<Record>("again", 9, {0});
    EXPECT_EQ(TypeParam::Append(&r), 3);
    // A gap below the largest key is not filled.
    ASSERT_TRUE(TypeParam::Remove(2));
    // Keys 1 and 3 are held, so the next is 4 and the gap at 2 stays. The record still carries key
    // 3 from the append before, which the store replaces.
    EXPECT_EQ(TypeParam::Append(&r), 4);
    EXPECT_EQ(this->Shell(std::string("SELECT group_concat(") + TypeParam::kKey + ") FROM Projects"), "1,3,4");
    // Three projects of 64 rows each. The window rows of removed projects have gone with them, or
    // a reused key would pick up old windows.
    EXPECT_EQ(this->Rows("ProjectVideo"), "192");
    // Removing what is not held still succeeds and changes nothing.
    const std::string before = this->Snapshot();
    EXPECT_TRUE(TypeParam::Remove(77));
    EXPECT_EQ(this->Snapshot(), before);
}

TYPED_TEST(ProjectStoreTest, EditReplacesEveryWindowAndTheName) {
    using Record = typename TypeParam::Record;
    // Windows 0 to 2 are valid before the edit and only window 40 after it, so an edit that merely
    // set the new flags and left the old ones would fail the comparison.
    Record r = MakeProject<Record>("before", 1, {0, 1, 2});
    ASSERT_EQ(TypeParam::Append(&r), 1);
    Record changed = MakeProject<Record>("after", 5, {40});
    changed.WindowMode = 16;
    TypeParam::Key(changed) = 99;  // the key comes from the argument
    ASSERT_TRUE(TypeParam::Edit(1, changed));
    // The expected record carries the key the edit was called with. The 99 must not reach memory
    // or file.
    TypeParam::Key(changed) = 1;
    Record got;
    ASSERT_TRUE(TypeParam::Get(1, &got));
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&changed, sizeof got));
    ASSERT_TRUE(TypeParam::Reload());
    ASSERT_TRUE(TypeParam::Get(1, &got));
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&changed, sizeof got));
    // Still one set of rows: the edit changes the rows of the project in place and adds none.
    EXPECT_EQ(this->Rows("ProjectVideo"), "64");
    // A project that is not held is not written.
    EXPECT_FALSE(TypeParam::Edit(2, changed));
    EXPECT_EQ(this->Rows("Projects"), "1");
}

// ---- failing statements -------------------------------------------------------------------------

TYPED_TEST(ProjectStoreTest, FailedStatementsChangeNeitherFileNorMemory) {
    using Record = typename TypeParam::Record;
    enum Op { kAppend, kEdit, kRemove };
    struct Case {
        const char *what;
        // The text between CREATE TRIGGER and BEGIN. Its WHEN clause picks the statement of the
        // write that fails, so that others of the same write may already have succeeded.
        std::string trigger;  // what the trigger runs on and when
        Op op;
    };
    // Each kind of write is made to fail in both tables. Whichever table a store writes first, one
    // case fails after some rows have changed, and these must be taken back.
    const std::vector<Case> cases = {
        {"the 6th window INSERT", "BEFORE INSERT ON ProjectVideo WHEN NEW.WndNo = 5", kAppend},
        {"the Projects INSERT", "BEFORE INSERT ON Projects", kAppend},
        {"an edit's 3rd UPDATE", "BEFORE UPDATE ON ProjectVideo WHEN NEW.WndNo = 2", kEdit},
        {"an edit's Projects UPDATE", "BEFORE UPDATE ON Projects", kEdit},
        {"the first DELETE", "BEFORE DELETE ON Projects", kRemove},
        {"the second DELETE", "BEFORE DELETE ON ProjectVideo", kRemove},
    };
    Record held = MakeProject<Record>("held", 1, {0, 5});
    ASSERT_EQ(TypeParam::Append(&held), 1);
    for (const Case &c : cases) {
        // In SQLite, RAISE(ABORT) undoes only the statement that fired the trigger and keeps the
        // transaction open with its earlier changes. The store has to roll back the rest itself.
        // Empty output means the shell reported no error.
        ASSERT_EQ(this->Shell("CREATE TRIGGER fail " + c.trigger + " BEGIN SELECT RAISE(ABORT,'x'); END"), "")
            << c.what;
        // The dump includes the trigger, so the snapshot is taken after it is created and compared
        // before it is dropped.
        const std::string before = this->Snapshot();
        Record r = MakeProject<Record>("tried", 7, {0, 5, 63});
        switch (c.op) {
            case kAppend:
                EXPECT_EQ(TypeParam::Append(&r), -1) << c.what;
                // Project 1 is the only one held, so the tried key is 2. Both append cases try 2,
                // since the first failure does not use it up.
                EXPECT_EQ(TypeParam::Key(r), 2) << c.what << ": the tried key reaches the caller";
                break;
            case kEdit: EXPECT_FALSE(TypeParam::Edit(1, r)) << c.what; break;
            case kRemove: EXPECT_FALSE(TypeParam::Remove(1)) << c.what; break;
        }
        EXPECT_EQ(this->Snapshot(), before) << c.what;
        ASSERT_EQ(this->Shell("DROP TRIGGER fail"), "") << c.what;
    }
    // The tried key is free, and a reload shows no rows of the failed writes.
    Record later = MakeProject<Record>("later", 3, {1});
    // Gets 2, the key that failed twice above. Rows left behind by those attempts would make the
    // window count below more than 2 * 64 = 128.
    ASSERT_EQ(TypeParam::Append(&later), 2);
    ASSERT_TRUE(TypeParam::Reload());
    EXPECT_EQ(this->Rows("ProjectVideo"), "128");
    Record got;
    ASSERT_TRUE(TypeParam::Get(1, &got));
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&held, sizeof got));
    ASSERT_TRUE(TypeParam::Get(2, &got));
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&later, sizeof got));
}

TYPED_TEST(ProjectStoreTest, AnUnreadableTableKeepsWhatIsHeld) {
    using Record = typename TypeParam::Record;
    Record r = MakeProject<Record>("held", 1, {0});
    ASSERT_EQ(TypeParam::Append(&r), 1);
    // Projects can still be read and ProjectVideo cannot, so the reload fails partway. A store
    // that emptied its memory before it had read both tables would lose the project here.
    ASSERT_EQ(this->Shell("ALTER TABLE ProjectVideo RENAME TO Gone"), "");
    const std::string before = this->Memory();
    EXPECT_FALSE(TypeParam::Reload());
    EXPECT_EQ(this->Memory(), before);
}

// ---- rows the stores did not write ------------------------------------------------------------

TYPED_TEST(ProjectStoreTest, ForeignRowsLoadInBoundsAndTheNewestWins) {
    using Record = typename TypeParam::Record;
    Record r = MakeProject<Record>("mine", 1, {0, 5});
    ASSERT_EQ(TypeParam::Append(&r), 1);
    const std::string video =
        std::string("INSERT INTO ProjectVideo (") + TypeParam::kWindowKey + ",WndNo,DeviceID,Channel,Stream,isValid) ";
    // The tour table needs a StayTime, which is NOT NULL and has no default, so column and value
    // are added for that side only. This row is a second one for key 1 and must win over the
    // stored one.
    const std::string projects = std::string("INSERT INTO Projects (") + TypeParam::kKey + ",Name," +
                                 (std::is_same_v<Record, TourProjectInfo> ? "StayTime," : "") +
                                 "WindowMode,isValid) VALUES (1,'newer'," +
                                 (std::is_same_v<Record, TourProjectInfo> ? "44," : "") + "12,1)";
    // Window numbers -1, 64 and 1000 lie outside the array. 4294967296 is 2^32 and would become
    // window 0 if cut to 32 bits, and the key 4294967297 would likewise become 1 and replace
    // project 1 with "far".
    ASSERT_EQ(this->Shell(video + "VALUES (1,-1,9,9,9,1);" + video + "VALUES (1,64,9,9,9,1);" + video +
                          "VALUES (1,1000,9,9,9,1);" + video + "VALUES (1,4294967296,9,9,9,1);" + video +
                          "VALUES (1,5,777,3,1,2);" + video + "VALUES (1,6,888,2,0,0);" + projects + ";" +
                          // a key that is no 32-bit number
                          "INSERT INTO Projects (" + TypeParam::kKey + ",Name," +
                          (std::is_same_v<Record, TourProjectInfo> ? "StayTime," : "") + "WindowMode,isValid) VALUES " +
                          "(4294967297,'far'," + (std::is_same_v<Record, TourProjectInfo> ? "1," : "") + "1,1)"),
              "");
    ASSERT_TRUE(TypeParam::Reload());
    Record got;
    ASSERT_TRUE(TypeParam::Get(1, &got));
    EXPECT_STREQ(got.Name, "newer");
    EXPECT_EQ(got.WindowMode, 12);
    if constexpr (std::is_same_v<Record, TourProjectInfo>) {
        EXPECT_EQ(got.StayTime, 44);
    }
    // The added row for window 5 comes after the store's own and replaces it. Its flag of 2 loads
    // as 1.
    EXPECT_EQ(got.windows[5].DeviceID, 777);
    EXPECT_EQ(got.windows[5].Channel, 3);
    EXPECT_EQ(got.windows[5].isValid, 1);
    EXPECT_EQ(got.windows[6].DeviceID, 888);
    // A newer row takes over even when its window is not valid: the device is now 888 and the flag
    // 0.
    EXPECT_EQ(got.windows[6].isValid, 0);
    // Windows 0 and 63 keep the devices of seed 1, 100 and 163, so no out-of-range row was wrapped
    // or clamped to either end of the array.
    EXPECT_EQ(got.windows[0].DeviceID, 100);
    EXPECT_EQ(got.windows[63].DeviceID, 163);
    EXPECT_EQ(Bytes(got.windows[0].reserved, 3), std::string(3, '\0'));
}

// ---- concurrency --------------------------------------------------------------------------------

TYPED_TEST(ProjectStoreTest, ConcurrentAppendsGetUniqueKeys) {
    using Record = typename TypeParam::Record;
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread then appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<int32_t>> keys(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &keys] {
            for (int n = 0; n < kEach; ++n) {
                // Seeds run from 1 to 48 without repeats, as t * 8 + n + 1.
                Record r = MakeProject<Record>("t" + std::to_string(t), t * kEach + n + 1, {n});
                keys[t].push_back(TypeParam::Append(&r));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::vector<int32_t> all;
    for (const auto &k : keys) all.insert(all.end(), k.begin(), k.end());
    std::sort(all.begin(), all.end());
    std::vector<int32_t> expected(kThreads * kEach);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int32_t>(i) + 1;
    // The sorted keys must be exactly 1 to 48. A repeated key, a gap or a -1 from a failed append
    // would each break the equality.
    EXPECT_EQ(all, expected);
    const std::string n = std::to_string(kThreads * kEach);
    EXPECT_EQ(this->Shell(std::string("SELECT count(DISTINCT ") + TypeParam::kKey + "),count(*) FROM Projects"),
              n + "|" + n);
    // Counts the projects that have exactly 64 window rows. Two appends that shared a key, or one
    // written in part, would leave fewer than 48 such groups.
    EXPECT_EQ(this->Shell(std::string("SELECT count(*) FROM (SELECT ") + TypeParam::kWindowKey +
                          " FROM ProjectVideo GROUP BY " + TypeParam::kWindowKey + " HAVING count(*) = 64)"),
              n);
}

TYPED_TEST(ProjectStoreTest, AnAppendBeforeTheLoadTakesTheNextKeyOfTheFile) {
    using Record = typename TypeParam::Record;
    for (int32_t n = 1; n <= 3; ++n) {
        Record r = MakeProject<Record>("earlier", n, {0});
        ASSERT_EQ(TypeParam::Append(&r), n);
    }
    // Another user and back: the store is bound again and holds nothing until the load.
    ASSERT_TRUE(this->dc->SetLoginUserInfo(MakeUser("other")));
    ASSERT_TRUE(this->dc->SetLoginUserInfo(MakeUser("tester")));
    Record first;
    ASSERT_FALSE(TypeParam::First(&first));
    Record r = MakeProject<Record>("right after login", 4, {0});
    // Memory is empty at this point, so a key counted from memory alone would be 1 and collide
    // with the first row. The store has to take the largest key of the file into account.
    EXPECT_EQ(TypeParam::Append(&r), 4);

    // Appends racing the login load: every key unique, memory as the file.
    ASSERT_TRUE(this->dc->SetLoginUserInfo(MakeUser("other")));
    // Counted before the load starts, so the wait below asks for one event more than there were
    // and an earlier load cannot satisfy it.
    const size_t loaded = this->events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
    ASSERT_TRUE(this->dc->SetLoginUserInfo(MakeUser("tester")));
    std::thread appender([] {
        for (int n = 0; n < 6; ++n) {
            Record a = MakeProject<Record>("racing", 10 + n, {1});
            // Keys 1 to 4 are in the file already, so the six racing appends must land above them,
            // whether the load has finished or not.
            EXPECT_GT(TypeParam::Append(&a), 4);
        }
    });
    ASSERT_TRUE(this->dc->StartLoadUserData());
    appender.join();
    ASSERT_TRUE(this->events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, loaded + 1));
    ASSERT_TRUE(this->dc->StopLoadUserData());
    // Four projects from before and six from the race.
    EXPECT_EQ(this->Shell(std::string("SELECT count(DISTINCT ") + TypeParam::kKey + "),count(*) FROM Projects"),
              "10|10");
    // Taken before the reload, so it shows what the race left behind. A load that read the file
    // before an append and replaced memory after it would have lost that record, and the two walks
    // would differ.
    const std::string inMemory = this->Memory();
    ASSERT_TRUE(TypeParam::Reload());
    EXPECT_EQ(this->Memory(), inMemory);
    EXPECT_EQ(inMemory.size(), 10 * sizeof(Record));
}

TYPED_TEST(ProjectStoreTest, ReadersCopyWholeRecordsWhileOthersRemoveAndReload) {
    using Record = typename TypeParam::Record;
    // Every record is self-describing: its name and every window's device follow from its key.
    auto make = [](int32_t key) {
        Record r = MakeProject<Record>("p" + std::to_string(key), key, {0, 1});
        return r;
    };
    for (int32_t key = 1; key <= 8; ++key) {
        Record r = make(key);
        ASSERT_EQ(TypeParam::Append(&r), key);
    }
    // A copy is whole when its name and its first and last windows come from one record.
    auto whole = [](const Record &r) {
        // Recovers the seed from the last window and tests the front of the record against it:
        // device 363 means seed 3, so the name must be "p3" and window 0 must hold device 300. The
        // key is not compared, because a record appended under a new key keeps its old name until
        // the edit.
        const int32_t seed = r.windows[63].DeviceID / 100;
        return r.Name == "p" + std::to_string(seed) && r.windows[0].DeviceID == seed * 100 && r.windows[1].isValid == 1;
    };
    std::atomic<bool> stop{false};
    // The readers only count. The check is made once, after they have been joined.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            Record r;
            while (!stop.load()) {
                for (bool more = TypeParam::First(&r); more; more = TypeParam::Next(&r))
                    if (!whole(r)) ++torn;
                // A key may be missing because the writer has removed it, and that is no error.
                // Only a copy that was handed out must be whole.
                for (int32_t key = 1; key <= 8; ++key)
                    if (TypeParam::Get(key, &r) && !whole(r)) ++torn;
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        const int32_t key = round % 8 + 1;
        EXPECT_TRUE(TypeParam::Remove(key));
        // The freed key is not reused while larger ones are held. Round 0 removes 1 and appends
        // "p1" under key 9, and the edit then turns it into "p9".
        Record r = make(key);
        ASSERT_GT(TypeParam::Append(&r), 0);
        EXPECT_TRUE(TypeParam::Edit(TypeParam::Key(r), make(TypeParam::Key(r))));
        // Reloads in rounds 0, 5, 10 and so on replace the whole memory copy while the readers are
        // inside their walks.
        if (round % 5 == 0) {
            EXPECT_TRUE(TypeParam::Reload());
        }
    }
    // The readers loop until this is set, so it must come before the joins.
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TYPED_TEST(ProjectStoreTest, TheCursorSurvivesRemovalAndReload) {
    using Record = typename TypeParam::Record;
    for (int32_t key = 1; key <= 4; ++key) {
        Record r = MakeProject<Record>("p", key, {0});
        ASSERT_EQ(TypeParam::Append(&r), key);
    }
    Record r;
    // The cursor starts at the end.
    EXPECT_FALSE(TypeParam::Next(&r));
    ASSERT_TRUE(TypeParam::First(&r));
    EXPECT_EQ(TypeParam::Key(r), 1);
    // The record the cursor stands on goes: the next one follows.
    ASSERT_TRUE(TypeParam::Remove(2));
    ASSERT_TRUE(TypeParam::Next(&r));
    EXPECT_EQ(TypeParam::Key(r), 3);
    // The reload builds the list anew, but the walk goes on at 4 and does not start over or end
    // early.
    ASSERT_TRUE(TypeParam::Reload());
    ASSERT_TRUE(TypeParam::Next(&r));
    EXPECT_EQ(TypeParam::Key(r), 4);
    EXPECT_FALSE(TypeParam::Next(&r));
    // Asked twice: the cursor stays at the end and does not wrap around to the first project.
    EXPECT_FALSE(TypeParam::Next(&r));
}

// ---- binding ------------------------------------------------------------------------------------

TYPED_TEST(ProjectStoreTest, EachUserHasTheirOwnFileAndARestartLoadsIt) {
    using Record = typename TypeParam::Record;
    Record mine = MakeProject<Record>("tester's", 1, {0, 3});
    ASSERT_EQ(TypeParam::Append(&mine), 1);
    this->LoginAndLoad(MakeUser("other"));
    Record r;
    // An empty walk after the other user's load shows that the first user's project was dropped
    // from memory.
    EXPECT_FALSE(TypeParam::First(&r));
    Record theirs = MakeProject<Record>("other's", 2, {4});
    // Key 1 again, since keys are counted per user file.
    ASSERT_EQ(TypeParam::Append(&theirs), 1);
    EXPECT_EQ(Sqlite3(this->Db(TypeParam::kDb, "other"), "SELECT Name FROM Projects"), "other's");

    // A restart of the data centre: the login load reads the file.
    CDataCenter::UnInstance();
    // The fixture's pointer has to follow the new instance, because the old one is gone and the
    // login below goes through it.
    this->dc = CDataCenter::Instance();
    ASSERT_NE(this->dc, nullptr);
    this->LoginAndLoad(MakeUser("tester"));
    ASSERT_TRUE(TypeParam::Get(1, &r));
    EXPECT_EQ(Bytes(&r, sizeof r), Bytes(&mine, sizeof r));
    // The other user's project must not have crossed over either.
    EXPECT_FALSE(TypeParam::Get(2, &r));
}

TYPED_TEST(ProjectStoreTest, AFileThatCannotBeUsedIsReportedAndLeftAsItIs) {
    using Record = typename TypeParam::Record;
    // Filler that lacks the SQLite file header. SQLite opens a file without reading it, so such
    // damage shows only at the first statement, and the binding has to handle failure there too.
    const QByteArray garbage(4096, '\x5a');
    // This user has not logged in yet, so the directory does not exist and the file could not be
    // created.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(this->Db(TypeParam::kDb, "damaged")).path()));
    {
        QFile file(this->Db(TypeParam::kDb, "damaged"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(garbage), garbage.size());
    }
    struct Case {
        const char *user;
        bool readOnly;  // the fault seam opens the missing file read-only: the open fails
    } cases[] = {{"nobody", true}, {"damaged", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        tavro::SetSqliteFaultPlanForTests(QString::fromLatin1(TypeParam::kDb),
                                          tavro::SqliteFaultPlan{0, 0, c.readOnly});
        // Drops the events of earlier logins, so that the count below belongs to this one.
        this->events.Clear();
        // The login itself succeeds even though one of its stores cannot be bound.
        ASSERT_TRUE(this->dc->SetLoginUserInfo(MakeUser(c.user)));
        // Cleared right after the binding. The refusals below then come from the store's unbound
        // state and not from the plan.
        tavro::ClearSqliteFaultPlansForTests();
        const auto notes = this->events.EventsOf(EVENT_TEXT, EVT_TEXT_ERROR_LINE);
        // Exactly one line: the plan and the damage concern only this side's file, and the later
        // refused calls are made after the events were fetched.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_FALSE(notes[0].text4.empty());
        EXPECT_FALSE(TypeParam::Open());
        Record r = MakeProject<Record>("x", 1, {0});
        EXPECT_EQ(TypeParam::Append(&r), -1);
        EXPECT_FALSE(TypeParam::Edit(1, r));
        EXPECT_FALSE(TypeParam::Remove(1));
        EXPECT_FALSE(TypeParam::Reload());
        EXPECT_FALSE(TypeParam::First(&r));
    }
    QFile file(this->Db(TypeParam::kDb, "damaged"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The login and the refused writes must not have repaired, emptied or replaced the file.
    EXPECT_TRUE(file.readAll() == garbage);
}

TEST(ProjectStoreBeforeLogin, NoUserMeansNoFileAndNoEvent) {
    // This test does without the fixture, which would log a user in, so it opens and closes the
    // lifecycle itself.
    tavro::Lifecycle::Open();
    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    // The recorder is passed as a raw pointer. It is declared earlier in this function, so it
    // outlives the app centre that is torn down at the end.
    CAppCenter::Instance()->SetHostCallback(&tavro_test::EventRecorder::Callback, &events);
    ViewProjectInfo view = MakeProject<ViewProjectInfo>("v", 1, {0});
    TourProjectInfo tour = MakeProject<TourProjectInfo>("t", 1, {0});
    EXPECT_EQ(CViewProjectInfoManager::Instance()->AppendViewProject(&view), -1);
    EXPECT_FALSE(CTourInfoManager::Instance()->AppendTourProject(&tour));
    EXPECT_FALSE(CViewProjectInfoManager::Instance()->ReadAllViewProjects());
    EXPECT_FALSE(CTourInfoManager::Instance()->ReadAllTourProjects());
    // Unlike a file that fails to open, a missing login is refused silently through the return
    // value alone.
    EXPECT_TRUE(events.Events().empty());
    EXPECT_TRUE(QDir(home.Path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // The stores go before the app centre, and the lifecycle closes last, once no singleton used
    // here is left.
    CViewProjectInfoManager::UnInstance();
    CTourInfoManager::UnInstance();
    CAppCenter::UnInstance();
    tavro::Lifecycle::Close();
}

// ---- view projects: names and the removal event --------------------------------------------------

using ViewStoreTest = ProjectStoreTest<ViewSide>;

TEST_F(ViewStoreTest, NamesAreComparedAsTheStoreKeepsThem) {
    // The 70 letters are longer than the name field, so the helper fills it without a terminator
    // and the store cuts the name to 63 bytes.
    ViewProjectInfo a = MakeProject<ViewProjectInfo>(std::string(70, 'L'), 1, {0});
    ASSERT_EQ(dc->AppendViewProject(&a), 1);
    ViewProjectInfo b = MakeProject<ViewProjectInfo>("same", 2, {0});
    ViewProjectInfo c = MakeProject<ViewProjectInfo>("same", 3, {0});
    ASSERT_EQ(dc->AppendViewProject(&b), 2);
    ASSERT_EQ(dc->AppendViewProject(&c), 3);  // the store itself takes a repeated name
    ViewProjectInfo found;
    // The searched name is cut by the same rule, so 80 letters find the stored 63. A plain
    // comparison of the two strings would miss.
    ASSERT_TRUE(dc->CopyViewProjectByName(std::string(80, 'L').c_str(), &found));
    EXPECT_EQ(found.ProjectID, 1);
    ASSERT_TRUE(dc->CopyViewProjectByName("same", &found));
    // Of two projects with the same name, the one with the lower key is found.
    EXPECT_EQ(found.ProjectID, 2);
    // A null target asks only whether the name exists. A null name, two calls further down, is
    // simply not found.
    EXPECT_TRUE(dc->CopyViewProjectByName("same", nullptr));
    EXPECT_FALSE(dc->CopyViewProjectByName("sam", nullptr));
    EXPECT_FALSE(dc->CopyViewProjectByName(nullptr, &found));
}

TEST_F(ViewStoreTest, RemovalRaisesOneEventWithTheRecordWhileItIsStillListed) {
    ViewProjectInfo p = MakeProject<ViewProjectInfo>("gone", 1, {0, 5});
    ASSERT_EQ(dc->AppendViewProject(&p), 1);
    ViewProjectInfo other = MakeProject<ViewProjectInfo>("stays", 2, {1});
    ASSERT_EQ(dc->AppendViewProject(&other), 2);
    // Has the recorder copy the payload as raw bytes, so the record can be compared after the
    // project is gone.
    events.CaptureBytesFor(EVENT_WINDOW, EVT_WND_VIEW_REMOVED, sizeof(ViewProjectInfo));

    std::atomic<int> listed{0};
    std::atomic<bool> stillHeld{false};
    std::atomic<bool> exportOk{false};
    std::atomic<bool> againOk{false};
    std::thread::id raisingThread;
    // Runs inside the host callback, while the removal of project 1 is still in progress. It tests
    // what a host may do there: walk the list, copy the project, wait for another thread's writes
    // and remove the project again.
    events.SetHook([&](const tavro_test::HostEvent &e) {
        if (e.category != EVENT_WINDOW || e.code != EVT_WND_VIEW_REMOVED) return;
        ViewProjectInfo gone;
        std::memcpy(&gone, e.bytes4.data(), std::min(e.bytes4.size(), sizeof gone));
        // The writer's removal of project 2 raises an event of its own and comes through this hook
        // on the writer's thread. Without the early return it would start a further writer.
        if (gone.ProjectID != 1) return;
        raisingThread = std::this_thread::get_id();
        ViewProjectInfo r;
        // Must find both projects, since the event comes before the record leaves the list.
        for (bool more = dc->CopyFirstViewProject(&r); more; more = dc->CopyNextViewProject(&r)) ++listed;
        stillHeld = dc->CopyViewProject(1, &r);
        // Another thread that writes to the store while the callback waits for it.
        std::promise<bool> done;
        std::future<bool> result = done.get_future();
        std::thread writer([&] {
            ViewProjectInfo n = MakeProject<ViewProjectInfo>("written meanwhile", 3, {2});
            done.set_value(dc->AppendViewProject(&n) == 3 && dc->RemoveViewProject(2));
        });
        // A store that held its lock while raising the event would block the writer for good. The
        // time limit turns that deadlock into a reported failure.
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            writer.detach();
            ADD_FAILURE() << "the store was locked during its removal event";
            return;
        }
        writer.join();
        exportOk = result.get();
        // The same project removed again from inside its own event.
        againOk = dc->RemoveViewProject(1);
    });
    // Succeeds although the hook has already removed project 1 by the time the outer call goes on.
    ASSERT_TRUE(dc->RemoveViewProject(1));
    // The hook refers to locals of this test, so it is taken away before they go out of scope.
    events.SetHook(nullptr);

    const auto removed = events.EventsOf(EVENT_WINDOW, EVT_WND_VIEW_REMOVED);
    ASSERT_EQ(removed.size(), 2u);                    // project 1 once, and project 2 from the writer
    const tavro_test::HostEvent &first = removed[1];  // the outer event is recorded after its hook
    EXPECT_EQ(first.v1, -1);
    EXPECT_EQ(first.v2, -1);
    EXPECT_EQ(first.v3, -1);
    // The payload equals the record as appended, key 1 included, because the append wrote the key
    // into it.
    EXPECT_EQ(first.bytes4, Bytes(&p, sizeof p));
    // The event is raised within the removing call and on its thread, so a slow host callback
    // holds up that call.
    EXPECT_EQ(raisingThread, std::this_thread::get_id());
    EXPECT_EQ(listed.load(), 2);
    EXPECT_TRUE(stillHeld.load());
    EXPECT_TRUE(exportOk.load());
    EXPECT_TRUE(againOk.load());
    ViewProjectInfo r;
    EXPECT_FALSE(dc->CopyViewProject(1, &r));
    EXPECT_FALSE(dc->CopyViewProject(2, &r));
    ASSERT_TRUE(dc->CopyFirstViewProject(&r));
    // Only the project written during the event is left, in memory and in the file.
    EXPECT_EQ(r.ProjectID, 3);
    EXPECT_FALSE(dc->CopyNextViewProject(&r));
    EXPECT_EQ(Sqlite3(Db("view.db"), "SELECT group_concat(ProjectID) FROM Projects"), "3");
}

// ---- tour projects ------------------------------------------------------------------------------

using TourStoreTest = ProjectStoreTest<TourSide>;

TEST_F(TourStoreTest, TheDataCentreCountsAndRemovesWithoutAnEvent) {
    for (int32_t n = 1; n <= 3; ++n) {
        TourProjectInfo t = MakeProject<TourProjectInfo>("step", n, {0, 1, 2, 3});
        t.StayTime = n * 5;
        ASSERT_TRUE(dc->AppendTourProject(&t));
        EXPECT_EQ(t.TourIndex, n);
    }
    EXPECT_EQ(dc->GetTourProjectCount(), 3);
    // From here on only the removal could add an event. Removing a tour project raises none,
    // unlike a view project.
    events.Clear();
    EXPECT_TRUE(dc->RemoveTourProject(2));
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(dc->GetTourProjectCount(), 2);
    TourProjectInfo t;
    ASSERT_TRUE(dc->CopyFirstTourProject(&t));
    // Each StayTime is five times the key given at the append, so 5 and 15 show that the records
    // of 1 and 3 stayed with their keys when 2 was removed.
    EXPECT_EQ(t.StayTime, 5);
    ASSERT_TRUE(dc->CopyNextTourProject(&t));
    EXPECT_EQ(t.TourIndex, 3);
    EXPECT_EQ(t.StayTime, 15);
    EXPECT_FALSE(dc->CopyNextTourProject(&t));
    // The tour's own walk wraps around and leaves the host's cursor at the end.
    CTourInfoManager *tours = CTourInfoManager::Existing();
    // Without a starting key the walk begins at the first project.
    ASSERT_TRUE(tours->GetTourProjectAfter(std::nullopt, &t));
    EXPECT_EQ(t.TourIndex, 1);
    // The walk works from a key and not from a position, so after 1 comes 3 now that 2 is gone.
    // After 3, the largest, it is back at 1.
    ASSERT_TRUE(tours->GetTourProjectAfter(1, &t));
    EXPECT_EQ(t.TourIndex, 3);
    ASSERT_TRUE(tours->GetTourProjectAfter(3, &t));
    EXPECT_EQ(t.TourIndex, 1);
    EXPECT_FALSE(dc->CopyNextTourProject(&t));
}

}  // namespace
