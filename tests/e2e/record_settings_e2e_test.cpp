// The record settings through the export: before any user is logged in there is no file to keep
// them in, so they are refused and the application's config.ini (which holds the password keys) is
// left as it was; a logged-in user's settings that would switch a recording guard off or point at
// no fixed folder are refused and change nothing, while the bounds themselves are taken.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TavroClient.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/temp_home.h"

namespace {

using tavro_test::EventRecorder;

// A file that cannot be opened reads the same as an empty one, so two equal results alone do not
// prove that the file exists.
QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The struct is zeroed first, so the entries of Disks past the given roots are empty strings.
// DiskCount is the number of roots, empty ones included: {"/srv/rec", ""} gives 2. The roots must
// fit in Disks, as the loop has no bound of its own, and a root longer than its entry is cut.
RecordSettings Settings(int32_t leaveSpace, int32_t packageTime, const std::vector<const char *> &roots) {
    RecordSettings s;
    std::memset(&s, 0, sizeof s);
    s.LeaveSpace = leaveSpace;
    s.PackageTime = packageTime;
    s.IsCover = 1;
    s.DiskCount = static_cast<int32_t>(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) std::snprintf(s.Disks[i], sizeof s.Disks[i], "%s", roots[i]);
    return s;
}

class RecordSettingsExport : public ::testing::Test {
protected:
    // Runs also after a failed ASSERT, and before the members are destroyed: the library is shut
    // down while the recorder that its callback was given and the home folder still exist.
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }
    QString AppConfig() const { return home.File(QStringLiteral("config.ini")); }
    QString UserConfig() const { return home.File(QStringLiteral("data/users/admin/Config.ini")); }

    tavro_test::TempHome home;
    EventRecorder events;
    // Set only once the library is up, so that a test that fails before then does not shut down
    // what never started.
    bool started = false;
};

TEST_F(RecordSettingsExport, BeforeAnyLoginTheSettingsAreRefusedAndTheApplicationsFileIsKept) {
    ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, "adm42"));
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    started = true;
    // Read after the start, so that anything the start itself writes to the file does not count as
    // a change.
    const QByteArray before = ReadAll(AppConfig());
    ASSERT_FALSE(before.isEmpty());

    // The same values are taken after the login below, so the refusal here can only come from the
    // missing user.
    const RecordSettings s = Settings(2048, 15, {"/srv/rec"});
    EXPECT_EQ(Tavro_Client_SetRecordSettings(&s), -1);
    EXPECT_EQ(ReadAll(AppConfig()), before);
    EXPECT_FALSE(before.contains("[Record]"));

    // Once a user is logged in the same settings are taken, into the user's own file.
    ASSERT_EQ(Tavro_Client_UserLogin("admin", "adm42", UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    EXPECT_EQ(Tavro_Client_SetRecordSettings(&s), 1);
    EXPECT_TRUE(ReadAll(UserConfig()).contains("[Record]"));
    EXPECT_FALSE(ReadAll(AppConfig()).contains("[Record]"));
}

TEST_F(RecordSettingsExport, SettingsThatWouldSwitchAGuardOffAreRefusedAndTheBoundsTaken) {
    ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &started));
    // The refused cases each depart from these settings in one respect, so a refusal points at
    // that value alone.
    const RecordSettings kept = Settings(700, 45, {"/srv/rec"});
    ASSERT_EQ(Tavro_Client_SetRecordSettings(&kept), 1);
    const QByteArray file = ReadAll(UserConfig());

    struct Case {
        const char *what;
        RecordSettings settings;
    };
    // The bound is a day of 1440 minutes: 1441 is refused here and 1440 is taken below. In the
    // case with two roots the first is good, so one bad root is enough to refuse the whole call.
    const Case refused[] = {
        {"a negative reserve", Settings(-1, 45, {"/srv/rec"})},
        {"the lowest reserve", Settings(INT_MIN, 45, {"/srv/rec"})},
        {"a file a minute longer than a day", Settings(700, 24 * 60 + 1, {"/srv/rec"})},
        {"the longest package time", Settings(700, INT_MAX, {"/srv/rec"})},
        {"a relative root", Settings(700, 45, {"/srv/rec", "rec"})},
        {"a root below the working folder", Settings(700, 45, {"./rec"})},
        {"a root beside the working folder", Settings(700, 45, {"../rec"})},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Tavro_Client_SetRecordSettings(&c.settings), -1);
        EXPECT_EQ(ReadAll(UserConfig()), file) << "nothing written";
        RecordSettings out;
        // Zeroed so that the 700, 45 and 1 expected below must come from the call and not from
        // leftover memory.
        std::memset(&out, 0, sizeof out);
        ASSERT_EQ(Tavro_Client_GetRecordSettings(&out), 1);
        EXPECT_EQ(out.LeaveSpace, 700);
        EXPECT_EQ(out.PackageTime, 45);
        EXPECT_EQ(out.DiskCount, 1);
        EXPECT_STREQ(out.Disks[0], "/srv/rec");
    }

    struct Taken {
        const char *what;
        RecordSettings settings;
        // Kept apart from the settings because -5 goes in and 30 comes back.
        int32_t packageTime;  // as read back
    };
    const Taken taken[] = {
        {"no reserve and files of a day", Settings(0, 24 * 60, {"/srv/rec"}), 24 * 60},
        {"a package time below 1 means the default", Settings(700, -5, {"/srv/rec"}), 30},
        {"an unused empty root", Settings(700, 45, {"/srv/rec", ""}), 45},
    };
    // Nothing is reset between the cases: the first leaves a reserve of 0 and 1440 minutes, so the
    // second has to change both to read back 700 and 30.
    for (const Taken &c : taken) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Tavro_Client_SetRecordSettings(&c.settings), 1);
        RecordSettings out;
        std::memset(&out, 0, sizeof out);
        ASSERT_EQ(Tavro_Client_GetRecordSettings(&out), 1);
        EXPECT_EQ(out.LeaveSpace, c.settings.LeaveSpace);
        EXPECT_EQ(out.PackageTime, c.packageTime);
        // The empty root still counts: the last case reads back 2.
        EXPECT_EQ(out.DiskCount, c.settings.DiskCount);
    }
}

}  // namespace
