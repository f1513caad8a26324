// The record settings and window record plans: the host's setters and getters, the settings files
// they and the data centre read and write (found under any spelling of their name), the record-plan
// client's settings, the schedule checks, and the plan store under concurrent use.

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "common/ini_file.h"
#include "data/record_data_fixture.h"
#include "data/settings_file.h"
#include "data/settings_paths.h"
#include "media/monitor_mdl.h"
#include "support/sqlite_shell.h"

namespace {

using tavro_test::ReadText;
using tavro_test::Sqlite3;
using tavro_test::WriteText;

// Builds a settings record for the tests below. DiskCount is taken from the list length and the
// loop has no bound of its own, so callers must pass at most TAVRO_RECORD_DISK_MAX roots. The
// default 700 and 45 differ from the 0 and 30 that a load without a file gives, so a stored value
// cannot be mistaken for a default.
RecordSettings MakeSettings(const std::vector<std::string> &disks, int32_t leave = 700, int32_t package = 45) {
    RecordSettings s;
    // Zeroing first leaves each root past the count as an empty, terminated string; the tests that
    // want an unterminated root have to spoil one on purpose.
    std::memset(&s, 0, sizeof s);
    s.LeaveSpace = leave;
    s.PackageTime = package;
    s.IsCover = 1;
    s.DiskCount = static_cast<int32_t>(disks.size());
    for (size_t i = 0; i < disks.size(); ++i) CopyTextField(s.Disks[i], disks[i].c_str());
    return s;
}

QStringList FilesIn(const QString &folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

class RecordSettingsTest : public tavro_test::RecordDataTest {
protected:
    // Asks for the instance on each call instead of keeping a pointer, because one test drops the
    // store with UnInstance halfway and must then reach the new one.
    CRecordSettingStore *Store() { return CRecordSettingStore::Instance(); }
};

// Stores one good record, tries four bad ones, then checks that both the store and the file still
// hold the good one.
TEST_F(RecordSettingsTest, SetterRefusesBadSettingsAndChangesNothing) {
    Login("host");
    RecordSettings good = MakeSettings({"/srv/rec"});
    ASSERT_EQ(Store()->SetRecordSettings(&good), TAVRO_SUCCESS);
    // Taken after the good write, so the later comparison is byte for byte and notices a rewrite
    // that a refused call might have caused.
    const QByteArray file = ReadText(UserFolder("host") + "/Config.ini");

    RecordSettings tooMany = MakeSettings({"/a"});
    // One more than the array holds, the smallest count that is too large.
    tooMany.DiskCount = TAVRO_RECORD_DISK_MAX + 1;
    RecordSettings negative = MakeSettings({"/a"});
    negative.DiskCount = -1;
    RecordSettings unterminated = MakeSettings({"/a", "/b"});
    // Fills the whole field, terminator included. The count is 2 here, so root 1 is in use and its
    // missing terminator must make the setter refuse the record.
    std::memset(unterminated.Disks[1], 'x', TAVRO_RECORD_DISK_PATH_SIZE);
    for (const RecordSettings *bad : {&tooMany, &negative, &unterminated, static_cast<RecordSettings *>(nullptr)})
        EXPECT_EQ(Store()->SetRecordSettings(bad), TAVRO_FAILED);
    RecordSettings out = MakeSettings({});
    ASSERT_EQ(Store()->GetRecordSettings(&out), TAVRO_SUCCESS);
    EXPECT_EQ(out.DiskCount, 1);
    EXPECT_STREQ(out.Disks[0], "/srv/rec");
    EXPECT_EQ(out.LeaveSpace, 700);
    EXPECT_EQ(ReadText(UserFolder("host") + "/Config.ini"), file);
    // A null output gives TAVRO_NOTHING, whereas the setter answers a null input with
    // TAVRO_FAILED.
    EXPECT_EQ(Store()->GetRecordSettings(nullptr), TAVRO_NOTHING);
    // An unterminated root past the count is not read.
    RecordSettings countOne = MakeSettings({"/a"});
    std::memset(countOne.Disks[1], 'x', TAVRO_RECORD_DISK_PATH_SIZE);
    EXPECT_EQ(Store()->SetRecordSettings(&countOne), TAVRO_SUCCESS);
}

TEST_F(RecordSettingsTest, SavedSettingsComeBackAfterARestartFromTheFileTheFolderHolds) {
    // A folder made on a case-insensitive system: its file is spelled "config.ini".
    const QString folder = UserFolder("moved");
    // CapturePath and FluencyLevel are never set by this test, so finding them at the end shows
    // that both saves keep the keys they do not own.
    WriteText(folder + "/config.ini", "[Path]\nCapturePath=/cap\n[Local]\nFluencyLevel=6\n");
    Login("moved");
    ASSERT_EQ(dc->LoadSettings(), 1);
    EXPECT_EQ(dc->GetCapturePath(), "/cap");
    // The roots are chosen to strain the list format: one has a space, one has non-ASCII letters
    // and a comma that must not split it, and the last is empty but still counts. A hex escape
    // swallows every hex digit after it, so a letter from a to f must not directly follow one in
    // these literals.
    RecordSettings set = MakeSettings({"/srv/rec one", "/mnt/d\xC3\xA9j\xC3\xA0,2", ""}, 700, 0);
    ASSERT_EQ(Store()->SetRecordSettings(&set), TAVRO_SUCCESS);
    dc->SetRecordPath(QStringLiteral("/rec-host"));
    // The second writer of the same file: the store has already saved its Record group, and this
    // save adds the path without losing it.
    ASSERT_EQ(dc->SavePathSettings(), 1);
    // The match ignores case, so a second file spelled "Config.ini" beside the old one would make
    // the list longer and fail the check.
    EXPECT_EQ(FilesIn(folder).filter(QStringLiteral("config.ini"), Qt::CaseInsensitive), QStringList{"config.ini"});
    {
        // The inner block closes this reader before the restart below loads the same file.
        tavro::IniFile ini(folder + "/config.ini");
        EXPECT_EQ(ini->value("Record/PackageTime").toInt(), kDefaultPackageMinutes);  // 0 means the default
        EXPECT_EQ(ini->value("Record/LeaveSpace").toInt(), 700);
        EXPECT_TRUE(ini->value("Record/IsCover").toBool());
        EXPECT_EQ(ini->value("Record/Disks").toStringList(),
                  (QStringList{"/srv/rec one", QString::fromUtf8("/mnt/d\xC3\xA9j\xC3\xA0,2"), ""}));
        EXPECT_EQ(ini->value("Path/RecordPath").toString(), "/rec-host");
        EXPECT_EQ(ini->value("Path/CapturePath").toString(), "/cap");
    }

    // A restart: a fresh store, loaded from the file.
    CRecordSettingStore::UnInstance();
    // Only the store is new here; dc is the same object, and its load is what fills the store
    // again.
    ASSERT_EQ(dc->LoadSettings(), 1);
    RecordSettings out = MakeSettings({});
    ASSERT_EQ(Store()->GetRecordSettings(&out), TAVRO_SUCCESS);
    EXPECT_EQ(out.DiskCount, 3);
    EXPECT_STREQ(out.Disks[0], "/srv/rec one");
    EXPECT_STREQ(out.Disks[1], "/mnt/d\xC3\xA9j\xC3\xA0,2");
    EXPECT_STREQ(out.Disks[2], "");
    EXPECT_EQ(out.LeaveSpace, 700);
    EXPECT_EQ(out.PackageTime, kDefaultPackageMinutes);
    EXPECT_EQ(out.IsCover, 1);
    EXPECT_EQ(dc->GetCapturePath(), "/cap");
    EXPECT_EQ(dc->GetFluencyLevel(), 6);
}

// Loads first without a file, then with one rewritten for each case, so limits and defaults are
// both seen through the same call.
TEST_F(RecordSettingsTest, LoadingGivesTheDefaultsOfAMissingFileAndLimitsTheFluencyLevel) {
    Login("fresh");
    const QString folder = UserFolder("fresh");
    // A missing file is not an error: the load still returns 1 and gives the defaults checked
    // below.
    ASSERT_EQ(dc->LoadSettings(), 1);
    EXPECT_EQ(dc->GetCapturePath(), folder + "/pictures");
    EXPECT_TRUE(QFileInfo(folder + "/pictures").isDir());
    EXPECT_TRUE(QFileInfo(folder + "/downloads").isDir());
    EXPECT_EQ(dc->GetFluencyLevel(), 4);
    const StoredRecordSettings loaded = Store()->Settings();
    EXPECT_EQ(loaded.LeaveSpace, 0);
    EXPECT_EQ(loaded.PackageTime, 30);
    EXPECT_FALSE(loaded.IsCover);
    EXPECT_TRUE(loaded.Disks.isEmpty());

    struct Case {
        const char *fluency;
        const char *package;
        int32_t wantFluency;
        int32_t wantPackage;
    };
    // The fluency level is held to 1 to 7, so 0 becomes 1 and 9 becomes 7. A package time of 0 or
    // -5 is replaced by 30 minutes, while 1 and 90 are kept as they are.
    const Case cases[] = {{"0", "0", 1, 30}, {"9", "-5", 7, 30}, {"6", "1", 6, 1}, {"7", "90", 7, 90}};
    for (const Case &c : cases) {
        // The first piece has to be a QByteArray, since two plain character pointers cannot be
        // joined with a plus sign.
        WriteText(folder + "/Config.ini",
                  QByteArray("[Local]\nFluencyLevel=") + c.fluency + "\n[Record]\nPackageTime=" + c.package + "\n");
        ASSERT_EQ(dc->LoadSettings(), 1);
        EXPECT_EQ(dc->GetFluencyLevel(), c.wantFluency) << c.fluency;
        EXPECT_EQ(Store()->Settings().PackageTime, c.wantPackage) << c.package;
        EXPECT_EQ(Store()->PlanFileMinutes(TavroClientType_Kelpa), c.wantPackage) << c.package;
    }
}

TEST_F(RecordSettingsTest, TheResolverPrefersTheExactSpellingThenAnyCase) {
    struct Case {
        QStringList files;
        QStringList folders;
        const char *want;
    };
    // With no file at all the standard name comes back, ready for a first save. When only other
    // spellings exist, "CONFIG.INI" is expected over "config.ini", as capitals come first in byte
    // order. The cases with two spellings need a case-sensitive file system, otherwise both writes
    // land in one file.
    const std::vector<Case> cases = {
        {{}, {}, "Config.ini"},
        {{"config.ini"}, {}, "config.ini"},
        {{"CONFIG.INI", "config.ini"}, {}, "CONFIG.INI"},
        {{"Config.ini", "config.ini"}, {}, "Config.ini"},
        {{"Config.ini.bak"}, {"config.ini"}, "Config.ini"},  // a folder of that name is not the file
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets a folder of its own, so files from an earlier case cannot affect the
        // choice.
        const QString folder = home.File(QStringLiteral("resolve%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString &f : c.files) WriteText(folder + "/" + f, "");
        for (const QString &d : c.folders) ASSERT_TRUE(QDir().mkpath(folder + "/" + d));
        EXPECT_EQ(tavro::SettingsFilePath(folder, tavro::kUserSettingsName), folder + "/" + c.want)
            << c.files.join(',').toStdString();
    }
    // The application's file: clock setting after logins, on when the key is missing.
    EXPECT_TRUE(CDataCenter::IsAutoSyncSystemTime());
    // The check just above needs the key to be missing, so this write must stay after it.
    ASSERT_TRUE(tavro::WriteSettings(tavro::AppSettingsPath(), {{"Local/AutoSyncSystemTime", false}}, nullptr));
    EXPECT_FALSE(CDataCenter::IsAutoSyncSystemTime());
}

TEST_F(RecordSettingsTest, RecordPlanSettingsComeFromTheCloudUsersOwnFile) {
    LoginAndLoad("cloudy", Account_Cloud);
    const QString file = UserFolder("cloudy", "cloudusers") + "/config.ini";
    struct Case {
        int32_t clientType;
        QByteArray text;
        QStringList disks;
        int32_t reserve, packet, delay;
        bool overwrite;
    };
    // The order matters: the last case expects the values the third one left behind. Without a
    // DiskNo key the list holds one empty root rather than none, and a packet time of 0 falls back
    // to 60. Both the bare D,E and the quoted "/a,,/b" are split at commas, and the empty middle
    // entry is kept.
    const std::vector<Case> cases = {
        {TavroClientType_RecordPlan, "", {""}, 5, 60, 10, true},
        {TavroClientType_RecordPlan, "[RecordPlan]\nDiskNo=D,E\nFilePacketTime=0\n", {"D", "E"}, 5, 60, 10, true},
        {TavroClientType_RecordPlan,
         "[RecordPlan]\nDiskNo=\"/a,,/b\"\nDiskReserveSpace=3\nFilePacketTime=15\nOverWrite=false\n"
         "AlarmRecordDelayTime=4\n",
         {"/a", "", "/b"},
         3,
         15,
         4,
         false},
        // Another client reads nothing: the previous values stay.
        {TavroClientType_Kelpa, "[RecordPlan]\nDiskNo=X\n", {"/a", "", "/b"}, 3, 15, 4, false},
    };
    for (const Case &c : cases) {
        dc->SetClientType(c.clientType);
        WriteText(file, c.text);
        Store()->ReadRecordPlanConfig();
        const RecordPlanConfig got = Store()->PlanConfig();
        EXPECT_EQ(got.DiskNo, c.disks) << c.text.toStdString();
        EXPECT_EQ(got.DiskReserveSpace, c.reserve) << c.text.toStdString();
        EXPECT_EQ(got.FilePacketTime, c.packet) << c.text.toStdString();
        EXPECT_EQ(got.AlarmRecordDelayTime, c.delay) << c.text.toStdString();
        EXPECT_EQ(got.OverWrite, c.overwrite) << c.text.toStdString();
        // Asks for the record-plan client's roots even in the last case, where another client type
        // is set, so it also shows that the skipped read left them alone.
        EXPECT_EQ(Store()->RecordRoots(TavroClientType_RecordPlan), c.disks);
    }
}

TEST(WndPlanCheckTest, WindowPlansAndSchedulesQualifyAsDefined) {
    // Real dates are needed because the weekday picks the flag or schedule day: the first is a
    // Sunday, the next a Monday.
    const QDate sunday(2024, 6, 2);
    const QDate monday(2024, 6, 3);
    auto at = [](const QDate &day, int h, int m, int s) { return QDateTime(day, QTime(h, m, s)); };
    struct PlanCase {
        const char *what;
        uint8_t enable;
        int32_t begin, end;
        bool everyDay, sundayOnly;
        QDateTime now;
        bool records;
    };
    // Begin and End are seconds since local midnight, and 86399 is 23:59:59. Both ends count: with
    // 3600 to 7200, 02:00:00 is second 7200 and records, 02:00:01 is 7201 and does not. A plan
    // from 79200 (22:00) to 21600 (06:00) does not wrap past midnight, so 23:00 is outside it, yet
    // 0 to 0 means the whole day.
    const std::vector<PlanCase> plans = {
        {"fresh plan", 0, 0, 86399, true, false, at(monday, 12, 0, 0), false},
        {"defaults, first second", 1, 0, 86399, true, false, at(monday, 0, 0, 0), true},
        {"defaults, last second", 1, 0, 86399, true, false, at(monday, 23, 59, 59), true},
        {"0/0 is the whole day", 1, 0, 0, true, false, at(monday, 13, 0, 0), true},
        {"begin after end", 1, 79200, 21600, true, false, at(monday, 23, 0, 0), false},
        {"begin included", 1, 3600, 7200, true, false, at(monday, 1, 0, 0), true},
        {"end included", 1, 3600, 7200, true, false, at(monday, 2, 0, 0), true},
        {"after the end", 1, 3600, 7200, true, false, at(monday, 2, 0, 1), false},
        {"Sunday only, on Sunday", 1, 0, 86399, false, true, at(sunday, 9, 0, 0), true},
        {"Sunday only, on Monday", 1, 0, 86399, false, true, at(monday, 9, 0, 0), false},
    };
    for (const PlanCase &c : plans) {
        StoredWndRecordPlan plan;
        plan.Enable = c.enable;
        plan.Begin = c.begin;
        plan.End = c.end;
        plan.bDaysWeek = c.everyDay ? 1 : 0;
        // Clears the six other days and leaves bSun at its default of 1, so the single flags
        // decide between the Sunday and the Monday case.
        if (c.sundayOnly) plan.bMon = plan.bTue = plan.bWedn = plan.bThur = plan.bFri = plan.bSat = 0;
        EXPECT_EQ(plan.Qualifies(c.now), c.records) << c.what;
    }
    StoredWndRecordPlan days;
    // Days run from 1 for Monday to 7 for Sunday, as in QDate; 0 and 8 lie just outside and must
    // give false instead of reading some flag.
    EXPECT_FALSE(days.IsDayEnabled(0));
    EXPECT_FALSE(days.IsDayEnabled(8));

    struct ScheduleCase {
        const char *what;
        int day;
        int32_t type;
        QDateTime now;
        bool records;
    };
    // The type is a set of bits and a timed recording needs the one worth 4: 7 contains it, 3 (1
    // and 2) does not. Unlike a window plan, a period leaves out its end, so 02:00:00 no longer
    // records. Days count from 0 for Sunday here, not from 1 for Monday.
    const std::vector<ScheduleCase> schedules = {
        {"start included", 1, 4, at(monday, 1, 0, 0), true},
        {"end excluded", 1, 4, at(monday, 2, 0, 0), false},
        {"no timed bit", 1, 3, at(monday, 1, 30, 0), false},
        {"all bits", 1, 7, at(monday, 1, 30, 0), true},
        {"Sunday is day 0", 0, 4, at(sunday, 1, 30, 0), true},
        {"another day's period", 0, 4, at(monday, 1, 30, 0), false},
    };
    for (const ScheduleCase &c : schedules) {
        // Starts with all periods zero, so only the one filled in below can match.
        RecordPlanTime schedule{};
        // The last period of the day, whatever the number of periods in use.
        schedule.Days[c.day].Periods[5] = RecordPlanPeriod{c.type, 3600, 7200};
        EXPECT_EQ(CRecordSettingStore::ScheduleQualifies(schedule, c.now), c.records) << c.what;
    }
}

// The schedules and window plans read the local wall clock: in a zone with summer time the hour
// that the spring change skips never records, and the hour the autumn change repeats records both
// times.
TEST(WndPlanCheckTest, SchedulesFollowTheLocalClockAcrossBothChangesOfSummerTime) {
    const char *saved = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string savedTz = saved != nullptr ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the changed TZ before the first conversion to local time.
    tzset();
    struct Case {
        const char *what;
        qint64 utc;
        bool period;  // 02:00 to 03:00, end excluded
        bool plan;    // 02:00 to 03:00, end included
    };
    // In spring, 1711846799 is 01:59:59 and one second later the clock shows 03:00:00, second
    // 10800: past the period's excluded end but on the plan's included one. In autumn, the two
    // 02:30 entries lie 3600 seconds apart and are both second 9000 of the day, so both record.
    const std::vector<Case> cases = {
        {"spring, 01:59:59 CET", 1711846799, false, false},
        {"spring, the next second is 03:00 CEST", 1711846800, false, true},
        {"autumn, 02:30 CEST", 1729989000, true, true},
        {"autumn, 02:30 CET an hour later", 1729992600, true, true},
        {"autumn, 03:00 CET", 1729994400, false, true},
        {"autumn, 03:00:01 CET", 1729994401, false, false},
    };
    for (const Case &c : cases) {
        // Starts from UTC seconds because a local 02:30 on the autumn day names two different
        // moments.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(c.utc, Qt::UTC).toLocalTime();
        ASSERT_EQ(now.date().dayOfWeek(), 7) << c.what << ": both changes fall on a Sunday";
        RecordPlanTime schedule{};
        // Both bits are set so that one period serves the timed check and the motion check; the
        // alarm bit stays out for the third check.
        schedule.Days[0].Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_TIMED | TAVRO_PLAN_RECORD_MOTION, 7200, 10800};
        EXPECT_EQ(CRecordSettingStore::ScheduleQualifies(schedule, now), c.period) << c.what;
        // CheckSchedule answers 0 inside a period and 1 outside, the reverse of a boolean. Its
        // last argument picks the kind, 2 for motion and 1 for alarm.
        EXPECT_EQ(CMonitorMdl::CheckSchedule(schedule, now, 2), c.period ? 0 : 1) << c.what << " (motion)";
        EXPECT_EQ(CMonitorMdl::CheckSchedule(schedule, now, 1), 1) << c.what << " (no alarm period)";
        StoredWndRecordPlan plan;
        plan.Enable = 1;
        plan.Begin = 7200;
        plan.End = 10800;
        EXPECT_EQ(plan.Qualifies(now), c.plan) << c.what << " (window plan)";
    }
    // A default QDateTime is invalid and has no weekday or time to look up, so the answer must be
    // false.
    EXPECT_FALSE(CRecordSettingStore::ScheduleCovers(RecordPlanTime{}, QDateTime(), TAVRO_PLAN_RECORD_TIMED));
    // A variable that was not set has to be removed again, since an empty TZ is not the same as
    // none.
    if (saved != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(RecordSettingsTest, WindowPlansAreWrittenFirstAndTakeOverEveryChangedField) {
    Login("plans");
    const QString db = UserFolder("plans") + "/storage.db";
    // The stored type supplies the defaults (whole day, all day flags on), so only the fields
    // under test are set by hand.
    WndRecordPlan plan = StoredWndRecordPlan();
    plan.Wnd = 3;
    plan.Enable = 1;
    plan.Begin = 60;
    ASSERT_EQ(Store()->SetWndRecordPlan(&plan), TAVRO_SUCCESS);
    EXPECT_EQ(Sqlite3(db, "SELECT * FROM Plan"), "3|1|1|60|86399|1|1|1|1|1|1|1|1");
    // Only a day flag changes: taken over in memory and in the row.
    plan.bDaysWeek = 0;
    plan.bSun = 0;
    ASSERT_EQ(Store()->SetWndRecordPlan(&plan), TAVRO_SUCCESS);
    // The sixth column is bDaysWeek and the last is bSun. Selecting without a condition also
    // proves that the second save changed the row instead of adding another.
    EXPECT_EQ(Sqlite3(db, "SELECT * FROM Plan"), "3|1|1|60|86399|0|1|1|1|1|1|1|0");
    WndRecordPlan out{};
    ASSERT_EQ(Store()->GetWndRecordPlan(3, &out), TAVRO_SUCCESS);
    // Comparing the whole struct catches any field the store failed to take over, without naming
    // each one.
    EXPECT_EQ(std::memcmp(&out, &plan, sizeof out), 0);
    EXPECT_EQ(Store()->GetWndRecordPlan(4, &out), TAVRO_FAILED);
    EXPECT_EQ(Store()->GetWndRecordPlan(3, nullptr), TAVRO_FAILED);
    for (int32_t wnd : {-1, 448}) {
        WndRecordPlan bad = plan;
        bad.Wnd = wnd;
        EXPECT_EQ(Store()->SetWndRecordPlan(&bad), TAVRO_FAILED) << wnd;
    }
    EXPECT_EQ(Store()->SetWndRecordPlan(nullptr), TAVRO_FAILED);

    // A row of a window this run holds no plan for is updated, not left behind.
    ASSERT_EQ(Sqlite3(db, "INSERT INTO Plan VALUES(7,0,1,0,0,1,1,1,1,1,1,1,1)"), "");
    // The row for window 7 was inserted through the SQLite shell, so the store has no plan in
    // memory for it. Saving must still find the row, and a single line in the result shows that it
    // was replaced.
    WndRecordPlan seven = plan;
    seven.Wnd = 7;
    ASSERT_EQ(Store()->SetWndRecordPlan(&seven), TAVRO_SUCCESS);
    EXPECT_EQ(Sqlite3(db, "SELECT * FROM Plan WHERE Wnd=7"), "7|1|1|60|86399|0|1|1|1|1|1|1|0");

    // A row that cannot be written leaves memory as it was.
    ASSERT_EQ(Sqlite3(db, "DROP TABLE Plan"), "");
    // With the table gone each write fails. A new plan must then not appear in memory, and a
    // changed one must keep its old End of 86399 instead of 100, which holds only if the row is
    // written before memory is touched.
    WndRecordPlan eight = plan;
    eight.Wnd = 8;
    EXPECT_EQ(Store()->SetWndRecordPlan(&eight), TAVRO_FAILED);
    EXPECT_EQ(Store()->GetWndRecordPlan(8, &out), TAVRO_FAILED);
    WndRecordPlan changed = plan;
    changed.End = 100;
    EXPECT_EQ(Store()->SetWndRecordPlan(&changed), TAVRO_FAILED);
    ASSERT_EQ(Store()->GetWndRecordPlan(3, &out), TAVRO_SUCCESS);
    EXPECT_EQ(out.End, 86399);
}

// Runs host writes, which go from the store to the database, against loads of all plans from the
// database, to show that the two paths do not block each other for good.
TEST_F(RecordSettingsTest, PlanLoadsAndHostWritesRunTogetherWithoutDeadlock) {
    Login("busy");
    CStorageManager *index = CStorageManager::Existing();
    ASSERT_NE(index, nullptr);
    // The async policy is required: a deferred task would not start, and wait_for would then never
    // report ready. Failures are returned as a bool and checked on the test's own thread.
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            WndRecordPlan plan = StoredWndRecordPlan();
            // Cycles through windows 0 to 7, 25 writes each, with a new Begin every time so that
            // each save is a real change.
            plan.Wnd = i % 8;
            plan.Enable = 1;
            plan.Begin = i;
            if (Store()->SetWndRecordPlan(&plan) != TAVRO_SUCCESS) return false;
        }
        return true;
    });
    auto loader = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i)
            if (!index->ReadAllPlans()) return false;
        return true;
    });
    // The time limit turns a deadlock into a failed check; get is called only after both tasks are
    // known to have finished.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(loader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(loader.get());
    // Eight windows were written, and the loads running alongside must neither drop one nor add
    // one twice.
    EXPECT_EQ(Store()->WndPlanCount(), 8u);
}

}  // namespace
