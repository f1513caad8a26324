// The XML settings in the user-data load: alarmlink.xml, backup.xml and backupPeriod.xml come from
// the logged-in user's folder; another user starts from empty stores, while a reload of the same
// user keeps what a partial file leaves.

#include <gtest/gtest.h>

#include <QDir>
#include <mutex>
#include <string>

#include "common/logic_message.h"
#include "data/data_center.h"
#include "support/data_center_fixture.h"
#include "xml_test_files.h"

namespace {

using tavro_test::MakeUser;

class XmlSettingsLoadTest : public tavro_test::DataCenterFixture {
protected:
    std::string UserFile(const char *user, const char *name) {
        const QString folder = home.File(QStringLiteral("data/users/") + QString::fromUtf8(user));
        QDir().mkpath(folder);
        return (folder + QLatin1Char('/') + QString::fromUtf8(name)).toLocal8Bit().toStdString();
    }
    // What the loaded stores hold, read as the load leaves them.
    struct Held {
        std::string alarmKeys;  // device keys, then "S<code>" per alarm set
        std::string backup;     // name, PacketTime, channel count, stored path
        size_t weeks = 0;
        std::string periodPath;
    };
    Held Read() {
        tavro::MutexLock hold(&dc->DataMutexForTests());
        Held held;
        const CXmlAlarmLinkManager &links = dc->AlarmLinkConfigForTests();
        for (const auto &entry : links.Devices()) held.alarmKeys += entry.first + " ";
        for (int16_t code = 0; code < 4; ++code)
            if (links.GetAlarmSet(code) != nullptr) held.alarmKeys += "S" + std::to_string(code) + " ";
        const CXmlBackUpManager &backup = dc->BackupConfigForTests();
        held.backup = std::string(backup.GetName()) + "," + std::to_string(backup.GetPacketTime()) + "," +
                      std::to_string(backup.Channels().size()) + "," + backup.GetPath();
        held.weeks = dc->BackupPeriodConfigForTests().Weeks().size();
        held.periodPath = dc->BackupPeriodConfigForTests().GetPath();
        return held;
    }
};

TEST_F(XmlSettingsLoadTest, EachUserGetsTheirOwnFilesAndNothingOfAnother) {
    xml_test::WriteFile(UserFile("alice", "alarmlink.xml"),
                        R"(<AlarmLink><AlarmSet><VideoLost Enable="1" Sound="1" Capture="1"/></AlarmSet>)"
                        R"(<AlarmDevice DevID="3" Channel="1" ChannelType="0"/></AlarmLink>)");
    xml_test::WriteFile(UserFile("alice", "backup.xml"),
                        R"(<BackupManager><Maininfo Name="alice-backup" PacketTime="30"/>)"
                        R"(<ChannelS><Channel DevID="3" Name="gate"/></ChannelS></BackupManager>)");
    xml_test::WriteFile(UserFile("alice", "backupPeriod.xml"),
                        R"(<BackupManager><Weeks><Week WeekNo="1"/><Week WeekNo="2"/></Weeks></BackupManager>)");
    const std::string aliceBackup = UserFile("alice", "backup.xml");
    const std::string alicePeriods = UserFile("alice", "backupPeriod.xml");

    LoginAndLoad(MakeUser("alice"));
    Held held = Read();
    EXPECT_EQ(held.alarmKeys, "3:1:0 S3 ");
    EXPECT_EQ(held.backup, "alice-backup,30,1," + aliceBackup);
    EXPECT_EQ(held.weeks, 2u);
    EXPECT_EQ(held.periodPath, alicePeriods);

    // The same user again, with files that say less: within one user the stores keep what the
    // files leave out.
    xml_test::WriteFile(UserFile("alice", "alarmlink.xml"),
                        R"(<AlarmLink><AlarmDevice DevID="4" Channel="0" ChannelType="0"/></AlarmLink>)");
    xml_test::WriteFile(aliceBackup, "<BackupManager/>");
    LoginAndLoad(MakeUser("alice"));
    held = Read();
    EXPECT_EQ(held.alarmKeys, "4:0:0 S3 ");
    EXPECT_EQ(held.backup, "alice-backup,30,0," + aliceBackup);

    // Another user without files starts from empty stores.
    LoginAndLoad(MakeUser("bob"));
    held = Read();
    EXPECT_EQ(held.alarmKeys, "");
    EXPECT_EQ(held.backup, ",15,0," + UserFile("bob", "backup.xml"));
    EXPECT_EQ(held.weeks, 0u);
    EXPECT_EQ(held.periodPath, UserFile("bob", "backupPeriod.xml"));

    // Back to the first user: their files again.
    LoginAndLoad(MakeUser("alice"));
    held = Read();
    EXPECT_EQ(held.alarmKeys, "4:0:0 ");
    EXPECT_EQ(held.backup, ",15,0," + aliceBackup);
    EXPECT_EQ(held.weeks, 2u);

    // A login without a folder loads nothing and leaves nothing of the previous user.
    EXPECT_FALSE(dc->SetLoginUserInfo(MakeUser("carol", 2)));
    LoadUserData();
    held = Read();
    EXPECT_EQ(held.alarmKeys, "");
    EXPECT_EQ(held.backup, ",15,0,");
    EXPECT_EQ(held.weeks, 0u);
    EXPECT_EQ(held.periodPath, "");
}

// A file that is there but does not load is ignored as a missing one is, and the error log says so
// once; a missing or sound file writes nothing.
TEST_F(XmlSettingsLoadTest, ADamagedAlarmLinkOrBackupFileWritesOneErrorLogLine) {
    struct Case {
        const char *user, *file, *contents;  // null contents: no file
        bool logged;
    } cases[] = {
        {"alice", "alarmlink.xml", R"(<AlarmLink><AlarmDevice DevID="3" Chan)", true},
        {"alice", "backup.xml", R"(<BackupManager><Maininfo Name="b"/></BackupManager>)", false},
        {"bob", "backup.xml", "<SomethingElse/>", true},
        {"bob", "alarmlink.xml", nullptr, false},
        {"carol", "alarmlink.xml", "<AlarmLink/>", false},
        {"carol", "backup.xml", "\xff\xfe not xml at all", true},
    };
    for (const Case &c : cases)
        if (c.contents != nullptr) xml_test::WriteFile(UserFile(c.user, c.file), c.contents);
    for (const char *user : {"alice", "bob", "carol"}) LoginAndLoad(MakeUser(user));
    const std::string log = StopAndReadLog().toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.file);
        const std::string line = "settings file is damaged and ignored, path = " + UserFile(c.user, c.file) + ",";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        EXPECT_EQ(count, c.logged ? 1u : 0u) << log;
    }
}

}  // namespace
