// The backup stores (backup.xml and backupPeriod.xml): what a load keeps of each kind of file, the
// stored path that the save writes to, and the files as xmllint reads them and the golden files.

#include <gtest/gtest.h>

#include <QDir>
#include <sstream>
#include <string>

#include "data/xml_back_up_manager.h"
#include "data/xml_backup_period_time_manager.h"
#include "data/xml_store.h"
#include "support/temp_home.h"
#include "xml_test_files.h"

namespace {

using namespace tavro::xml;
using xml_test::PathIn;
using xml_test::WriteFile;
using xml_test::XPath;

// name|PacketTime,Cover,Reservetime,Linkpackettime|disks|channels as DevID/ChannelNo/Name/channeltype
std::string Describe(const CXmlBackUpManager &store) {
    // Each disk and channel is followed by a blank that stays in the text, so expected texts end
    // in one when there are channels. Two bars with nothing between them mean no disks:
    // "ab|0,0,0,0||" has neither disks nor channels.
    std::ostringstream out;
    out << store.GetName() << '|' << store.GetPacketTime() << ',' << store.GetCover() << ',' << store.GetReservetime()
        << ',' << store.GetLinkpackettime() << '|';
    for (const auto &disk : store.Disks()) out << disk->Diskid << ' ';
    out << '|';
    for (const auto &c : store.Channels())
        out << c->DevID << '/' << c->ChannelNo << '/' << c->Name << '/' << c->channeltype << ' ';
    return out.str();
}

// Per week: WeekNo(index:Status,StartTime,EndTime ...)
std::string Describe(const CXmlBackupPeriodTimeManager &store) {
    std::ostringstream out;
    // Weeks follow each other without a separator, and a week without periods prints as 2().
    // Entries with the same WeekNo print one by one, as the list holds them.
    for (const auto &week : store.Weeks()) {
        out << week->GetWeekNo() << '(';
        for (const auto &p : week->Periods())
            out << p->index << ':' << p->Status << ',' << p->StartTime << ',' << p->EndTime << ' ';
        out << ')';
    }
    return out.str();
}

// The four numbers 30, 1, 7 and 2 all differ from the 15, 0, 5 and 1 of a new store, so a case can
// tell a kept value from a default. The disk and the channel are there to show that a load frees
// them.
const char kBackupBase[] =
    R"(<BackupManager><Maininfo Name="LongBackupName" PacketTime="30" Cover="1" Reservetime="7" )"
    R"(Linkpackettime="2"><Disk Diskid="4"/></Maininfo><ChannelS><Channel DevID="1" ChannelNo="2" )"
    R"(Name="gate" channeltype="0"/></ChannelS></BackupManager>)";

TEST(XmlBackupLoad, EachFileGivesItsResultAndKeepsWhatItShould) {
    const std::string longName(300, 'n');
    // Every load empties both lists first, even when the file is missing, while the name and the
    // numbers stay until a Maininfo is read. A Maininfo then sets each number it lacks to 0 but
    // leaves the name alone if Name is absent. A Disk without Diskid counts as disk 0. A Channel
    // must have a Name: the one with DevID 5 ends the load, so channel 4 stays and channel 6 is
    // not read.
    const xml_test::LoadCase cases[] = {
        {"no file: the lists are freed", "", kFileFailed, "LongBackupName|30,1,7,2||"},
        {"another root", "<Other/>", kNoRoot, "LongBackupName|30,1,7,2||"},
        {"no Maininfo keeps the values", "<BackupManager/>", kOk, "LongBackupName|30,1,7,2||"},
        {"Maininfo with only a short Name", R"(<BackupManager><Maininfo Name="ab"/></BackupManager>)", kOk,
         "ab|0,0,0,0||"},
        {"Maininfo without Name keeps the name", R"(<BackupManager><Maininfo PacketTime="9"/></BackupManager>)", kOk,
         "LongBackupName|9,0,0,0||"},
        {"Cover 5 loads as 1, disks in order",
         R"(<BackupManager><Maininfo Cover="5"><Disk Diskid="3"/><Disk/><Disk Diskid="1"/></Maininfo></BackupManager>)",
         kOk, "LongBackupName|0,1,0,0|3 0 1 |"},
        {"channels with absent numbers",
         R"(<BackupManager><ChannelS><Channel Name="a"/><Channel DevID="4" ChannelNo="1" Name="b" channeltype="2"/>)"
         R"(</ChannelS></BackupManager>)",
         kOk, "LongBackupName|30,1,7,2||0/0/a/0 4/1/b/2 "},
        {"a Channel without Name",
         R"(<BackupManager><ChannelS><Channel DevID="4" Name="b"/><Channel DevID="5"/><Channel DevID="6" Name="c"/>)"
         R"(</ChannelS></BackupManager>)",
         kAttributeMissing, "LongBackupName|30,1,7,2||4/0/b/0 "},
        {"texts beyond their fields are cut",
         R"(<BackupManager><Maininfo Name=")" + longName + R"("/><ChannelS><Channel Name=")" + longName +
             R"("/></ChannelS></BackupManager>)",
         kOk, std::string(255, 'n') + "|0,0,0,0||0/0/" + std::string(35, 'n') + "/0 "},
    };
    tavro_test::TempHome home;
    const std::string base = WriteFile(PathIn(home, "base.xml"), kBackupBase);
    // Describe has two overloads in this file, and the store type given here settles which one is
    // meant.
    xml_test::ExpectEachLoad<CXmlBackUpManager>(
        home, base, "LongBackupName|30,1,7,2|4 |1/2/gate/0 ", Describe, cases,
        [](const CXmlBackUpManager &store, const auto &, const std::string &path) {
            // Whatever the result, the save goes to the path of this load.
            EXPECT_EQ(store.GetPath(), path);
        });
    CXmlBackUpManager store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
    // The null path changed nothing, so these are the values of a new store: an empty name, 15, 0,
    // 5, 1 and no entries.
    EXPECT_EQ(Describe(store), "|15,0,5,1||");
}

TEST(XmlBackupLoad, ChannelNameIsCutOnACharacterBoundary) {
    tavro_test::TempHome home;
    std::string name;
    // This makes 40 bytes. The channel name holds 35, which would split the 18th character, so 17
    // whole ones remain, or 34 bytes.
    for (int i = 0; i < 20; ++i) name += "\xC3\xA9";  // 'é', two bytes each
    const std::string path = WriteFile(PathIn(home, "backup.xml"), R"(<BackupManager><ChannelS><Channel Name=")" +
                                                                       name + R"("/></ChannelS></BackupManager>)");
    CXmlBackUpManager store;
    ASSERT_EQ(store.Load(path.c_str()), kOk);
    ASSERT_EQ(store.Channels().size(), 1u);
    EXPECT_EQ(std::string(store.Channels()[0]->Name), name.substr(0, 34));
}

TEST(XmlBackupSave, WritesToThePathOfTheLastLoad) {
    tavro_test::TempHome home;
    // Save takes no path of its own. Until a load has stored one there is nowhere to write.
    EXPECT_EQ(CXmlBackUpManager().Save(), kBadPath);
    EXPECT_EQ(CXmlBackupPeriodTimeManager().Save(), kBadPath);

    // The stored path is kept whole, however long.
    const std::string folder = std::string(200, 'f');
    // The folder has 200 characters and the file name 104, because a single name is commonly
    // limited to 255. With the slash they make 305, so the path is longer than 255 even without
    // the home folder.
    ASSERT_TRUE(QDir(home.Path()).mkdir(QString::fromStdString(folder)));
    const std::string path = PathIn(home, (folder + "/" + std::string(100, 'b') + ".xml").c_str());
    CXmlBackUpManager store;
    // The file does not exist yet, and the failed load serves to store the path. It has to come
    // before the store is filled, because a load frees the disks and channels.
    EXPECT_EQ(store.Load(path.c_str()), kFileFailed);
    store.SetName("Nightly & weekly <all>");
    // A null name is ignored, and the XPath check of Name below still finds the text set before.
    store.SetName(nullptr);
    store.AddDisk(2);
    store.AddDisk(-1);
    // DevID 10 goes in before DevID 2 and is also written first: channels keep the order in which
    // they were added and are not sorted.
    store.AddChannel(10, 1, "gate \"east\"", 0);
    store.AddChannel(2, 16, "Zoë", 1);
    ASSERT_EQ(store.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "backup.xml"));
    EXPECT_EQ(XPath(path, "string(/BackupManager/Maininfo/@Name)"), "Nightly & weekly <all>");
    EXPECT_EQ(XPath(path, "count(/BackupManager/Maininfo/Disk)"), "2");
    EXPECT_EQ(XPath(path, "string(/BackupManager/ChannelS/Channel[2]/@Name)"), "Zoë");

    // The store still holds what was saved, so its own description is the expected text for the
    // reloaded one.
    xml_test::ExpectSaveLoadSaveSame<CXmlBackUpManager>(path, Describe, Describe(store));

    // Without channels no ChannelS is written.
    const std::string bare =
        WriteFile(PathIn(home, "bare.xml"), R"(<BackupManager><Maininfo Name="x"/></BackupManager>)");
    CXmlBackUpManager noChannels;
    ASSERT_EQ(noChannels.Load(bare.c_str()), kOk);
    // This writes over bare.xml itself, since the load above made it the path of the store.
    ASSERT_EQ(noChannels.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(bare));
    EXPECT_EQ(XPath(bare, "count(/BackupManager/ChannelS)"), "0");
    EXPECT_EQ(XPath(bare, "count(/BackupManager/Maininfo)"), "1");
}

TEST(XmlBackupPeriodLoad, EachFileGivesItsResultAndKeepsWhatItShould) {
    // A period gets its index from its place in the week, counted from 0. A Week without WeekNo
    // becomes week 0, and the next Week with number 0 does not replace it, unlike a repeated
    // device key in the alarm-link store. An unknown element such as Junk is skipped without an
    // error.
    const xml_test::LoadCase cases[] = {
        {"no file: the weeks are freed", "", kFileFailed, ""},
        {"another root", "<Weeks/>", kNoRoot, ""},
        {"no Weeks", "<BackupManager/>", kOk, ""},
        {"two periods are numbered 0 and 1",
         R"(<BackupManager><Weeks><Week WeekNo="3"><Period Status="1" StartTime="60" EndTime="120"/>)"
         R"(<Period Status="0" StartTime="600" EndTime="700"/></Week></Weeks></BackupManager>)",
         kOk, "3(0:1,60,120 1:0,600,700 )"},
        {"absent numbers read as 0, a repeated week is a second entry",
         R"(<BackupManager><Weeks><Week><Period/></Week><Week WeekNo="0"/><Junk/></Weeks></BackupManager>)", kOk,
         "0(0:0,0,0 )0()"},
    };
    tavro_test::TempHome home;
    const std::string base =
        WriteFile(PathIn(home, "base.xml"),
                  R"(<BackupManager><Weeks><Week WeekNo="1"><Period Status="1"/></Week></Weeks></BackupManager>)");
    // The base holds one week, so the empty descriptions in the first three cases prove that the
    // old weeks go, whether the file is missing, has another root or has no Weeks.
    xml_test::ExpectEachLoad<CXmlBackupPeriodTimeManager>(
        home, base, "1(0:1,0,0 )", Describe, cases,
        [](const CXmlBackupPeriodTimeManager &store, const auto &, const std::string &path) {
            EXPECT_EQ(store.GetPath(), path);
        });
    EXPECT_EQ(CXmlBackupPeriodTimeManager().Load(nullptr), kBadPath);
}

TEST(XmlBackupPeriodSave, WritesWeeksAndTheirPeriods) {
    tavro_test::TempHome home;
    const std::string path = PathIn(home, "backupPeriod.xml");
    CXmlBackupPeriodTimeManager store;
    // Stores the path for the save below, although there is no file to read.
    EXPECT_EQ(store.Load(path.c_str()), kFileFailed);
    CXmlBackupWeek *monday = store.AddWeek(1);
    // The arguments are index, Status, StartTime and EndTime, so this period prints as 0:1,0,3600.
    monday->AddPeriod(0, 1, 0, 3600);
    // The -1 checks that a negative time comes back from the file unchanged.
    monday->AddPeriod(1, 0, 7200, -1);
    store.AddWeek(2);  // no periods
    store.AddWeek(1);  // a second entry of the same day
    ASSERT_EQ(store.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "backupPeriod.xml"));
    EXPECT_EQ(XPath(path, "count(/BackupManager/Weeks/Week)"), "3");
    // The second Week is the one without periods, so an empty week is still written and keeps its
    // place.
    EXPECT_EQ(XPath(path, "count(/BackupManager/Weeks/Week[2]/Period)"), "0");
    // The index is not saved. The load numbers the periods again by position, so the indexes 0 and
    // 1 come back only because they were given in that order.
    EXPECT_EQ(XPath(path, "count(//Period/@index)"), "0");

    xml_test::ExpectSaveLoadSaveSame<CXmlBackupPeriodTimeManager>(path, Describe, "1(0:1,0,3600 1:0,7200,-1 )2()1()");

    // Without weeks no Weeks element is written.
    CXmlBackupPeriodTimeManager empty;
    // Again the load fails but leaves the path that Save needs.
    EXPECT_EQ(empty.Load(PathIn(home, "empty.xml").c_str()), kFileFailed);
    ASSERT_EQ(empty.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(PathIn(home, "empty.xml")));
    // The root is still written, only without children.
    EXPECT_EQ(XPath(PathIn(home, "empty.xml"), "count(/BackupManager/*)"), "0");
}

}  // namespace
