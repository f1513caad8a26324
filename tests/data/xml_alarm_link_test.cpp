// The alarm-link store (alarmlink.xml): what a load keeps of each kind of file, and the file a save
// writes, as xmllint reads it and as the golden file has it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/logic_message.h"
#include "data/xml_alarm_link_manager.h"
#include "data/xml_store.h"
#include "support/temp_home.h"
#include "xml_test_files.h"

namespace {

using namespace tavro::xml;
using xml_test::PathIn;
using xml_test::XPath;

// The store in one line: each device as key{code:record,before,after,emap,capture,sound[policy]...;}
// with policies as [DevID,Channel,window,Prepoint,stayTime,Decoder,DecoderChanner], then each
// alarm set as S<code>(Enable,Sound,Capture,SoundPath).
std::string Describe(const CXmlAlarmLinkManager &store) {
    // Devices come out in the order of their text keys, which read DevID:Channel:ChannelType, so
    // DevID 7, Channel 2, ChannelType 0 prints as 7:2:0. A device without alarm types prints empty
    // braces, which sets it apart from a device that was not kept at all.
    std::ostringstream out;
    for (const auto &entry : store.Devices()) {
        out << entry.first << '{';
        // The codes stand for the elements as the cases below show: 0 is AlarmSensor, 1
        // MotionDetecet, 2 VideoShelter and 3 VideoLost. A code outside 0 to 3 would not appear in
        // the text.
        for (int16_t code = 0; code < 4; ++code) {
            const CXmlAlarmType *t = entry.second->GetAlarmType(code);
            if (t == nullptr) continue;
            out << code << ':' << t->AlarmRecord << ',' << t->TimeBefore << ',' << t->TimeAfter << ',' << t->Emap << ','
                << t->Capture << ',' << t->Sound;
            // Policies print in the order the type holds them, so a changed order shows up as a
            // changed text.
            for (const CXmlAlarmPolicy &p : t->Policies())
                out << '[' << p.DevID << ',' << p.Channel << ',' << p.window << ',' << p.Prepoint << ',' << p.stayTime
                    << ',' << p.Decoder << ',' << p.DecoderChanner << ']';
            out << ';';
        }
        out << "} ";
    }
    // The sets belong to the store and not to a device, so they follow after the last device,
    // again by code and with absent ones left out.
    for (int16_t code = 0; code < 4; ++code) {
        const CXmlAlarmSet *s = store.GetAlarmSet(code);
        if (s == nullptr) continue;
        out << 'S' << code << '(' << s->Enable << ',' << s->Sound << ',' << s->Capture << ',' << s->SoundPath << ") ";
    }
    std::string text = out.str();
    // Each device and each set ends with a blank, and the last one is dropped so that expected
    // texts need none. The test for empty comes first because pop_back on an empty string is
    // undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

// Describe prints these six values as 1,5,30,1,0,1.
const std::string kType = R"(AlarmRecord="1" TimeBefore="5" TimeAfter="30" Emap="1" Capture="0" Sound="1")";
// DecoderChanner is left out on purpose: this text alone makes a load end with kNumberMissing,
// while kFullPolicy below completes it and prints as [9,1,2,3,4,6,7].
const std::string kPolicy = R"(DevID="9" Channel="1" window="2" Prepoint="3" stayTime="4" Decoder="6")";
const std::string kFullPolicy = kPolicy + R"( DecoderChanner="7")";
// The tag is left open, so a case can end it with "/>" for an empty device or with ">" and
// children.
const std::string kDevice7 = R"(<AlarmDevice DevID="7" Channel="2" ChannelType="0")";
// The content of the store before each case. Its one set has a SoundPath and its one device has no
// types, so a case shows separately whether sets and devices outlive the load.
const std::string kBase =
    R"(<AlarmLink><AlarmSet><MotionDetecet Enable="1" Sound="0" Capture="1" SoundPath="a.wav"/></AlarmSet>)"
    R"(<AlarmDevice DevID="1" Channel="0" ChannelType="0"/></AlarmLink>)";
const std::string kBaseSets = "S1(1,0,1,a.wav)";

// Devices and sets follow different rules. A file that can't be read or parsed leaves both alone.
// Once the file parses, the old devices are gone, even under a wrong root, while a set stays until
// the file brings one of the same type.
TEST(XmlAlarmLinkLoad, EachFileGivesItsResultAndKeepsWhatItShould) {
    const std::string longPath(300, 'p');
    // Each case holds a name, the file text, the expected result and the expected description. A
    // repeated device key replaces the device and does not merge: device 7 loses its MotionDetecet
    // to the empty second element. A missing number in a device ends the load there, so device 8
    // is not read, but what came before stays. A set without Capture still leaves the
    // MotionDetecet after it loaded, and that one's absent SoundPath clears a.wav. By the atoi
    // rule 4294967295 becomes -1, 70000 becomes 70000 - 65536 = 4464 in 16 bits, and " 12abc"
    // becomes 12.
    const xml_test::LoadCase cases[] = {
        {"no file", "", kFileFailed, "1:0:0{} " + kBaseSets},
        {"not well-formed", "<AlarmLink><AlarmDevice", kFileFailed, "1:0:0{} " + kBaseSets},
        {"another root", "<Other/>", kNoRoot, kBaseSets},
        {"no AlarmSet keeps the sets", "<AlarmLink/>", kOk, kBaseSets},
        {"empty AlarmSet keeps the sets", "<AlarmLink><AlarmSet/></AlarmLink>", kOk, kBaseSets},
        {"the second of one key wins",
         "<AlarmLink>" + kDevice7 + "><MotionDetecet " + kType + "/></AlarmDevice>" + kDevice7 + "/></AlarmLink>", kOk,
         "7:2:0{} " + kBaseSets},
        {"only the first type element is read",
         "<AlarmLink>" + kDevice7 + "><MotionDetecet " + kType +
             R"(/><MotionDetecet AlarmRecord="0" TimeBefore="9" TimeAfter="9" Emap="0" Capture="1" Sound="0"/>)"
             "</AlarmDevice></AlarmLink>",
         kOk, "7:2:0{1:1,5,30,1,0,1;} " + kBaseSets},
        {"a policy without DecoderChanner",
         R"(<AlarmLink><AlarmDevice DevID="3" Channel="0" ChannelType="0"/>)" + kDevice7 + "><VideoLost " + kType +
             "><Policy " + kFullPolicy + "/><Policy " + kPolicy + "/></VideoLost><AlarmSensor " + kType +
             R"(/></AlarmDevice><AlarmDevice DevID="8" Channel="0" ChannelType="0"/></AlarmLink>)",
         kNumberMissing, "3:0:0{} 7:2:0{3:1,5,30,1,0,1[9,1,2,3,4,6,7];} " + kBaseSets},
        {"a device without ChannelType",
         R"(<AlarmLink><AlarmDevice DevID="3" Channel="0" ChannelType="0"/><AlarmDevice DevID="4" Channel="0"/>)"
         "</AlarmLink>",
         kNumberMissing, "3:0:0{} " + kBaseSets},
        {"a type without Sound keeps what it read",
         "<AlarmLink>" + kDevice7 +
             R"(><VideoShelter AlarmRecord="1" TimeBefore="5" TimeAfter="30" Emap="1" Capture="1"/>)"
             "</AlarmDevice></AlarmLink>",
         kNumberMissing, "7:2:0{2:1,5,30,1,1,0;} " + kBaseSets},
        {"a set without Capture",
         R"(<AlarmLink><AlarmSet><VideoLost Enable="1" Sound="1"/>)"
         R"(<MotionDetecet Enable="0" Sound="1" Capture="0"/></AlarmSet></AlarmLink>)",
         kNumberMissing, "S1(0,1,0,) S3(1,1,0,)"},
        {"unknown elements and attributes, AlarmSet last",
         R"(<AlarmLink><Note x="1"/><AlarmDevice DevID="5" Channel="1" ChannelType="1" Extra="x"><VideoShelter )" +
             kType + "/><Unknown/><MotionDetecet " + kType + R"( Other="1"><Policy )" + kFullPolicy +
             R"(/><Junk/></MotionDetecet></AlarmDevice><AlarmSet><AlarmSensor Enable="1" Sound="1" Capture="1" )"
             R"(SoundPath="b &amp; c.wav" Volume="3"/></AlarmSet></AlarmLink>)",
         kOk, "5:1:1{1:1,5,30,1,0,1[9,1,2,3,4,6,7];2:1,5,30,1,0,1;} S0(1,1,1,b & c.wav) " + kBaseSets},
        {"numbers by the atoi rule",
         R"(<AlarmLink><AlarmDevice DevID="4294967295" Channel="70000" ChannelType=" 12abc"/></AlarmLink>)", kOk,
         "-1:4464:12{} " + kBaseSets},
        {"a SoundPath beyond 255 bytes is cut",
         R"(<AlarmLink><AlarmSet><VideoLost Enable="1" Sound="1" Capture="1" SoundPath=")" + longPath +
             R"("/></AlarmSet></AlarmLink>)",
         kOk, kBaseSets + " S3(1,1,1," + std::string(255, 'p') + ")"},
    };
    tavro_test::TempHome home;
    const std::string base = xml_test::WriteFile(PathIn(home, "base.xml"), kBase);
    xml_test::ExpectEachLoad<CXmlAlarmLinkManager>(home, base, "1:0:0{} " + kBaseSets, Describe, cases);
    // A null path can't be put as a case, since a case gives the text of a file.
    CXmlAlarmLinkManager store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
}

TEST(XmlAlarmLinkLoad, SoundPathIsCutOnACharacterBoundary) {
    tavro_test::TempHome home;
    std::string path;
    // This makes 400 bytes. The limit of 255 falls inside the 128th character, so only 127 whole
    // ones fit, which is 254 bytes. A plain cut at 255 would leave half a character and invalid
    // UTF-8.
    for (int i = 0; i < 200; ++i) path += "\xC3\xA9";  // 'é', two bytes each
    const std::string file = xml_test::WriteFile(
        PathIn(home, "cut.xml"), R"(<AlarmLink><AlarmSet><VideoLost Enable="1" Sound="1" Capture="1" SoundPath=")" +
                                     path + R"("/></AlarmSet></AlarmLink>)");
    CXmlAlarmLinkManager store;
    ASSERT_EQ(store.Load(file.c_str()), kOk);
    // An ASSERT, because the next line reads through this pointer.
    ASSERT_NE(store.GetAlarmSet(3), nullptr);
    EXPECT_EQ(std::string(store.GetAlarmSet(3)->SoundPath), path.substr(0, 254));
}

// Devices 2 and 10, alarm sets of two types, a new alarm type with its defaults, policies with an
// unsigned-written decoder and a text that needs escaping.
CXmlAlarmLinkManager GoldenStore() {
    // Set 2 is made before set 1, device 2 before device 10 and type 0 before type 3. Each pair is
    // saved the other way round, so the save test can tell the store's order from the order of
    // creation.
    CXmlAlarmLinkManager store;
    CXmlAlarmSet *shelter = store.CreateAlarmSet(2);
    shelter->Enable = 1;
    shelter->Capture = 1;
    CopyTextField(shelter->SoundPath, "/sounds/a&b \"shelter\".wav");
    CXmlAlarmSet *motion = store.CreateAlarmSet(1);
    motion->Enable = 1;
    motion->Sound = 1;
    store.CreateDevice(2, 0, 0)->CreateAlarmType(1);
    CXmlAlarmDevice *ten = store.CreateDevice(10, 0, 0);
    CXmlAlarmType *sensor = ten->CreateAlarmType(0);
    sensor->AlarmRecord = 1;
    sensor->Emap = 1;
    CXmlAlarmType *lost = ten->CreateAlarmType(3);
    lost->Sound = 1;
    lost->TimeBefore = 5;
    CXmlAlarmPolicy first;
    first.DevID = 2;
    first.Channel = 1;
    first.Prepoint = 3;
    first.window = 4;
    first.stayTime = 30;
    // Saved as 4294967295, which is -1 read as an unsigned 32-bit number. The atoi rule of the
    // load turns it back into -1.
    first.Decoder = -1;
    first.DecoderChanner = 2;
    lost->AddPolicy(first);
    CXmlAlarmPolicy second;
    // The other fields keep their defaults. The save has to write them all the same, because a
    // policy with a number missing would make the next load fail.
    second.DevID = 5;
    lost->AddPolicy(second);
    return store;
}

TEST(XmlAlarmLinkSave, WritesTheTreeInKeyAndTypeOrder) {
    tavro_test::TempHome home;
    const std::string path = PathIn(home, "alarmlink.xml");
    ASSERT_EQ(GoldenStore().Save(path.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "alarmlink.xml"));

    EXPECT_EQ(XPath(path, "name(/AlarmLink/*[1])"), "AlarmSet");
    EXPECT_EQ(XPath(path, "name(/AlarmLink/AlarmSet/*[1])"), "MotionDetecet");
    EXPECT_EQ(XPath(path, "name(/AlarmLink/AlarmSet/*[2])"), "VideoShelter");
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmSet/VideoShelter/@SoundPath)"), "/sounds/a&b \"shelter\".wav");
    // The key text orders the devices: device 10 before device 2.
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[1]/@DevID)"), "10");
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[2]/@DevID)"), "2");
    // Inside a device VideoLost (code 3) is written before AlarmSensor (code 0), so the order here
    // is not that of the codes, unlike MotionDetecet before VideoShelter in the AlarmSet above.
    EXPECT_EQ(XPath(path, "name(/AlarmLink/AlarmDevice[1]/*[1])"), "VideoLost");
    EXPECT_EQ(XPath(path, "name(/AlarmLink/AlarmDevice[1]/*[2])"), "AlarmSensor");
    // A new alarm type keeps its defaults.
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[2]/MotionDetecet/@TimeBefore)"), "10");
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[2]/MotionDetecet/@TimeAfter)"), "60");
    EXPECT_EQ(XPath(path, "count(/AlarmLink/AlarmDevice[1]/VideoLost/Policy)"), "2");
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[1]/VideoLost/Policy[1]/@Decoder)"), "4294967295");
    EXPECT_EQ(XPath(path, "string(/AlarmLink/AlarmDevice[1]/VideoLost/Policy[2]/@DevID)"), "5");
}

TEST(XmlAlarmLinkSave, SaveLoadSaveGivesTheSameBytes) {
    tavro_test::TempHome home;
    const std::string first = PathIn(home, "first.xml");
    const std::string second = PathIn(home, "second.xml");
    ASSERT_EQ(GoldenStore().Save(first.c_str()), kOk);
    CXmlAlarmLinkManager loaded;
    ASSERT_EQ(loaded.Load(first.c_str()), kOk);
    // Equal bytes alone would not be enough: a value that the save leaves out would be absent from
    // both files. Comparing with a fresh golden store shows that the values themselves came
    // through.
    EXPECT_EQ(Describe(loaded), Describe(GoldenStore()));
    ASSERT_EQ(loaded.Save(second.c_str()), kOk);
    EXPECT_EQ(xml_test::ReadFile(second), xml_test::ReadFile(first));

    // An empty store still writes its AlarmSet.
    const std::string empty = PathIn(home, "empty.xml");
    ASSERT_EQ(CXmlAlarmLinkManager().Save(empty.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(empty));
    EXPECT_EQ(XPath(empty, "count(/AlarmLink/AlarmSet)"), "1");
    // Together with the count above, this makes AlarmSet the only child of the root.
    EXPECT_EQ(XPath(empty, "count(/AlarmLink/*)"), "1");
}

}  // namespace
