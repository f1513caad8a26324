// The drive-list, user-profile and user-list stores: what a load keeps of each kind of file, the
// profile's devices, the user list's ids and names, the password only in its enciphered form in
// the file, and the files as xmllint reads them and as the golden files have them.

#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <sstream>
#include <string>

#include "common/logic_message.h"
#include "data/password_cipher.h"
#include "data/xml_drives_info.h"
#include "data/xml_store.h"
#include "data/xml_user_list.h"
#include "data/xml_user_profile.h"
#include "support/openssl_shell.h"
#include "support/password_keys.h"
#include "support/temp_home.h"
#include "xml_test_files.h"

namespace {

using namespace tavro::xml;
using xml_test::PathIn;
using xml_test::ReadFile;
using xml_test::WriteFile;
using xml_test::XPath;

// SetUp installs this key for the cipher under test, and the openssl helper is given the same
// text. Both sides must use one key, or the comparison of the stored password would fail for a
// reason that has nothing to do with the store.
const char kKeyC[] = "00112233445566FF";

// ---- drive list --------------------------------------------------------------------------------

std::string Describe(const CXmlDrivesInfo &store) { return store.Drives().join(QLatin1Char('|')).toStdString(); }

// A load that fails early and one that fails late leave different things behind. The base list
// /base is held before each case, so the last column shows whether the old paths survived, were
// dropped, or were partly replaced.
TEST(XmlDrivesLoad, EachFileGivesItsResultAndKeepsWhatItShould) {
    // Columns are the case name, the file text, the expected result and the paths held afterwards.
    // A file that cannot be parsed leaves /base in place, while a wrong root has already emptied
    // the list. A Drive without FilePath ends the load where it stands: /a stays and /c is not
    // reached. Paths compare with regard to case, so /a and /A are both held.
    const xml_test::LoadCase cases[] = {
        {"no file", "", kFileFailed, "/base"},
        {"not well-formed", "<DrivesInfo>", kFileFailed, "/base"},
        {"another root", "<Drives/>", kNoRoot, ""},
        {"a path listed twice is held once",
         R"(<DrivesInfo><Drive FilePath="/a"/><Drive FilePath="/b"/><Drive FilePath="/a"/><Drive FilePath="/A"/></DrivesInfo>)",
         kOk, "/a|/b|/A"},
        {"a Drive without FilePath",
         R"(<DrivesInfo><Drive FilePath="/a"/><Drive Path="/b"/><Drive FilePath="/c"/></DrivesInfo>)",
         kAttributeMissing, "/a"},
        {"local 8-bit texts", R"(<DrivesInfo><Drive FilePath="/média/disque 1"/></DrivesInfo>)", kOk,
         "/média/disque 1"},
    };
    tavro_test::TempHome home;
    // The base path must occur in none of the case files, so that finding it afterwards can only
    // mean that the old content was kept.
    const std::string base =
        WriteFile(PathIn(home, "base.xml"), R"(<DrivesInfo><Drive FilePath="/base"/></DrivesInfo>)");
    xml_test::ExpectEachLoad<CXmlDrivesInfo>(home, base, "/base", Describe, cases);
    // The null path is tried on a new store and answered with a result code of its own, distinct
    // from the one for a file that is not there. AddDrive answers with the number of paths it
    // added: 1 for a new one, 0 for one already held.
    CXmlDrivesInfo store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
    EXPECT_EQ(store.Save(nullptr), kBadPath);
    EXPECT_EQ(store.AddDrive(QStringLiteral("/x")), 1);
    EXPECT_EQ(store.AddDrive(QStringLiteral("/x")), 0);
}

TEST(XmlDrivesSave, WritesOneDrivePerPath) {
    tavro_test::TempHome home;
    CXmlDrivesInfo store;
    store.AddDrive(QStringLiteral("/mnt/record"));
    // The accented letter and the ampersand are the two things a plain byte copy would get wrong:
    // one needs the right encoding in the file, the other has to be written as an entity.
    store.AddDrive(QStringLiteral("/média/disque 1 & 2"));
    const std::string path = PathIn(home, "drives.xml");
    ASSERT_EQ(store.Save(path.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "drives.xml"));
    // XPath counts from 1, so Drive[2] is the second path added. The query gives back the decoded
    // value, so a path escaped twice or not at all would not match.
    EXPECT_EQ(XPath(path, "string(/DrivesInfo/Drive[2]/@FilePath)"), "/média/disque 1 & 2");

    // The description of the store that wrote the file is the expected one here, so a path lost or
    // changed on the way through the file shows as a difference.
    xml_test::ExpectSaveLoadSaveSame<CXmlDrivesInfo>(path, Describe, Describe(store));
}

// ---- user profile ------------------------------------------------------------------------------

// id,name,password,picture,phone,type,power|devices as name/ip/port/type
std::string Describe(const CXmlUserProfile &p) {
    // All fields go into one line so that a single comparison covers the whole profile. A field
    // wrongly changed by a failed load shows up even when the case is about another field.
    std::ostringstream out;
    out << p.GetUserID() << ',' << p.GetUserName() << ',' << p.GetUserPassword() << ',' << p.GetPicturePath() << ','
        << p.GetUserPhone() << ',' << p.GetUserType() << ',' << p.GetUserPower() << '|';
    // Each device is followed by a space, the last one too. That is why expected texts with
    // devices end in a space and those without end in the bar.
    for (const UserDeviceEntry &d : p.Devices())
        out << d.DeviceName << '/' << d.DeviceIP << '/' << d.DevicePort << '/' << d.DeviceType << ' ';
    return out.str();
}

// Needs the key that the fixture's SetUp installs, so call it only from XmlUserProfileTest. The
// cipher takes at most 63 bytes, which fill eight blocks and give 128 hex digits, so 160 leaves
// room for the terminator. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
std::string Cipher(const char *password) {
    char text[160] = {};
    EXPECT_TRUE(EncryptUserPassword(password, text, sizeof text));
    return text;
}

// The attributes are pasted in as they are. Callers escape special characters themselves, and
// leave an attribute out to test what its absence does.
std::string ProfileRoot(const std::string &attributes, const std::string &devices = "") {
    return "<Userinfo " + attributes + ">" + devices + "</Userinfo>";
}

UserDeviceEntry Device(const char *name, const char *ip, int32_t port, int32_t type) {
    UserDeviceEntry d;
    CopyTextField(d.DeviceName, name);
    CopyTextField(d.DeviceIP, ip);
    d.DevicePort = port;
    d.DeviceType = type;
    return d;
}

// The key lives in the test's own home directory, so home has to exist before SetUp runs. It is
// also still there during TearDown, since members are destroyed after it. Forgetting the keys
// there keeps one test's key from reaching the next.
class XmlUserProfileTest : public ::testing::Test {
protected:
    void SetUp() override { tavro_test::UsePasswordKey(home, "Password/PasswordKeyC", kKeyC); }
    void TearDown() override { tavro::ForgetPasswordKeys(); }
    tavro_test::TempHome home;
};

TEST_F(XmlUserProfileTest, EachFileGivesItsResultAndKeepsWhatItShould) {
    // Texts and numbers are kept apart so that a case can give one group whole and leave a single
    // attribute out of the other.
    const std::string texts =
        R"(UserName="bob" PicturePath="/p.png" UserPhone="555" UserPassword=")" + Cipher("s3cret") + R"(")";
    // 4294967295 is 2^32 - 1 and comes back as -1, because the id is held as a signed 32-bit
    // number.
    const std::string numbers = R"( UserID="4294967295" UserType="1" UserPower="255")";
    const std::string device =
        R"(<UserDevice DeviceName="cam" DeviceIP="127.0.0.9" DeviceType="2" DevicePort="34567"/>)";
    // The expected texts fix the order of the load. The root check comes first and drops the old
    // devices. A missing text then stops before a number is stored, so the id stays 7. Numbers are
    // stored one by one, so without UserPower the id is already 9 and the type 1, while the name
    // is still amy. A faulty device keeps the devices before it and ends the reading. Two devices
    // with one address are both kept, which AddDevice would refuse.
    const xml_test::LoadCase cases[] = {
        {"no file", "", kFileFailed, "7,amy,pw,/a.png,123,0,3|old/127.0.0.1/1/0 "},
        {"another root", "<UserList/>", kNoRoot, "7,amy,pw,/a.png,123,0,3|"},
        {"complete", ProfileRoot(texts + numbers, device + device), kOk,
         "-1,bob,s3cret,/p.png,555,1,255|cam/127.0.0.9/34567/2 cam/127.0.0.9/34567/2 "},
        {"no UserPhone: the fields stay, the devices are gone",
         ProfileRoot(R"(UserName="bob" PicturePath="/p.png" UserPassword="00")" + numbers, device), kTextMissing,
         "7,amy,pw,/a.png,123,0,3|"},
        {"no UserPower: UserID and UserType are replaced", ProfileRoot(texts + R"( UserID="9" UserType="1")", device),
         kNumberMissing, "9,amy,pw,/a.png,123,1,3|"},
        {"a device without DeviceIP",
         ProfileRoot(texts + numbers, device + R"(<UserDevice DeviceName="x" DeviceType="1" DevicePort="1"/>)"),
         kTextMissing, "-1,bob,s3cret,/p.png,555,1,255|cam/127.0.0.9/34567/2 "},
        {"a device without DevicePort",
         ProfileRoot(texts + numbers, R"(<UserDevice DeviceName="x" DeviceIP="1" DeviceType="1"/>)" + device),
         kNumberMissing, "-1,bob,s3cret,/p.png,555,1,255|"},
        {"a password that is no stored form reads as empty",
         ProfileRoot(R"(UserName="bob" PicturePath="" UserPhone="" UserPassword="not hex")" + numbers), kOk,
         "-1,bob,,,,1,255|"},
        {"texts beyond their fields are cut",
         ProfileRoot(R"(UserName=")" + std::string(300, 'n') + R"(" PicturePath="" UserPhone=")" +
                     std::string(200, '5') + R"(" UserPassword=")" + Cipher("") + R"(")" + numbers),
         kOk, "-1," + std::string(255, 'n') + ",,," + std::string(127, '5') + ",1,255|"},
    };
    // Each value differs from the ones in the cases, so every field of a description tells whether
    // it comes from this profile or from the file loaded after it.
    const std::string base =
        WriteFile(PathIn(home, "base.xml"),
                  ProfileRoot(R"(UserName="amy" PicturePath="/a.png" UserPhone="123" UserPassword=")" + Cipher("pw") +
                                  R"(" UserID="7" UserType="0" UserPower="3")",
                              R"(<UserDevice DeviceName="old" DeviceIP="127.0.0.1" DeviceType="0" DevicePort="1"/>)"));
    xml_test::ExpectEachLoad<CXmlUserProfile>(home, base, "7,amy,pw,/a.png,123,0,3|old/127.0.0.1/1/0 ", Describe,
                                              cases);
    CXmlUserProfile store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
    EXPECT_EQ(store.Save(nullptr), kBadPath);
}

TEST_F(XmlUserProfileTest, DevicesAreKeptByTheirAddress) {
    CXmlUserProfile store;
    EXPECT_EQ(store.AddDevice(Device("cam", "127.0.0.2", 1, 0)), 0);
    EXPECT_EQ(store.AddDevice(Device("nvr", "127.0.0.3", 2, 1)), 0);
    EXPECT_EQ(store.AddDevice(Device("again", "127.0.0.2", 9, 9)), -1);
    EXPECT_TRUE(store.HasDevice("127.0.0.2"));
    EXPECT_FALSE(store.HasDevice("127.0.0.4"));
    EXPECT_FALSE(store.HasDevice(nullptr));
    // An update overwrites name, port and type in place. The renamed device therefore stays first
    // in the list, ahead of nvr, and an address that is not held is answered with -1 instead of
    // being added.
    EXPECT_EQ(store.UpdateDevice(Device("renamed", "127.0.0.2", 5, 3)), 0);
    EXPECT_EQ(store.UpdateDevice(Device("x", "127.0.0.4", 5, 3)), -1);
    EXPECT_EQ(Describe(store), "0,,,,,0,0|renamed/127.0.0.2/5/3 nvr/127.0.0.3/2/1 ");
    EXPECT_EQ(store.RemoveDevice("127.0.0.2"), 0);
    EXPECT_EQ(store.RemoveDevice("127.0.0.2"), -1);
    EXPECT_EQ(store.RemoveDevice(nullptr), -1);
    EXPECT_EQ(Describe(store), "0,,,,,0,0|nvr/127.0.0.3/2/1 ");

    // Host texts without a terminator are kept terminated and compared as kept.
    UserDeviceEntry full;
    // Both arrays are filled to the last byte, with no terminator anywhere. The copy that is held
    // ends after 255 bytes.
    std::memset(full.DeviceName, 'n', sizeof full.DeviceName);
    std::memset(full.DeviceIP, 'i', sizeof full.DeviceIP);
    EXPECT_EQ(store.AddDevice(full), 0);
    // The second add is a duplicate only if the new address is cut to 255 bytes before it is
    // compared with the held one.
    EXPECT_EQ(store.AddDevice(full), -1);
    // The searched text is cut as well: 300 letters become the same 255 that are held. Without
    // that cut a caller could not find a device by the text it was added with.
    EXPECT_TRUE(store.HasDevice(std::string(300, 'i').c_str()));
    EXPECT_EQ(std::strlen(store.Devices().back().DeviceIP), 255u);
    EXPECT_EQ(store.RemoveDevice(std::string(255, 'i').c_str()), 0);
}

// A stored form whose eight blocks hold 64 password bytes and no zero byte loads whole; a save
// enciphers the 63 bytes the cipher takes, so that a load and save never empty it.
TEST_F(XmlUserProfileTest, AStoredPasswordOfSixtyFourBytesLoadsWhole) {
    // The 64 bytes fill eight Blowfish blocks of 8 exactly, so the deciphered text has no zero
    // byte to end it. The stored form comes from openssl because Cipher takes no more than 63
    // bytes.
    const std::string password(64, 'p');
    const std::string stored = tavro_test::OpensslBlowfishEcbHex(kKeyC, QByteArray::fromStdString(password));
    // Two hex digits for each of the 64 bytes make 128. Printing the text on failure shows what
    // the openssl command gave instead.
    ASSERT_EQ(stored.size(), 128u) << stored;
    const std::string source =
        WriteFile(PathIn(home, "long.xml"), ProfileRoot(R"(UserName="bob" PicturePath="" UserPhone="" UserPassword=")" +
                                                        stored + R"(" UserID="1" UserType="0" UserPower="0")"));
    CXmlUserProfile store;
    ASSERT_EQ(store.Load(source.c_str()), kOk);
    EXPECT_EQ(std::string(store.GetUserPassword()), password);

    const std::string saved = PathIn(home, "saved.xml");
    ASSERT_EQ(store.Save(saved.c_str()), kOk);
    CXmlUserProfile again;
    ASSERT_EQ(again.Load(saved.c_str()), kOk);
    EXPECT_EQ(std::string(again.GetUserPassword()), password.substr(0, 63));
}

TEST_F(XmlUserProfileTest, SaveWritesThePasswordEnciphered) {
    // The file is read from disk first, so the password goes through both directions: deciphered
    // by Load, enciphered again by Save.
    const std::string source = WriteFile(
        PathIn(home, "source.xml"),
        ProfileRoot(R"(UserName="Zoë" PicturePath="/pictures/zoë &amp; co.png" UserPhone="+33 1 23" UserPassword=")" +
                        Cipher("open sesame") + R"(" UserID="12" UserType="1" UserPower="-1")",
                    R"(<UserDevice DeviceName="gate" DeviceIP="127.0.0.5" DeviceType="0" DevicePort="34567"/>)"
                    R"(<UserDevice DeviceName="yard" DeviceIP="127.0.0.6" DeviceType="3" DevicePort="80"/>)"));
    CXmlUserProfile store;
    ASSERT_EQ(store.Load(source.c_str()), kOk);
    EXPECT_STREQ(store.GetUserPassword(), "open sesame");
    const std::string path = PathIn(home, "profile.xml");
    ASSERT_EQ(store.Save(path.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "userProfile.xml"));
    // The whole file is searched, not just the password attribute, so the plain text must not turn
    // up in any other place either.
    EXPECT_EQ(ReadFile(path).find("open sesame"), std::string::npos);
    // openssl as the outside reader of the stored form.
    EXPECT_EQ(XPath(path, "string(/Userinfo/@UserPassword)"),
              tavro_test::OpensslBlowfishEcbHex(kKeyC, tavro_test::PaddedBlock("open sesame")));
    // A negative power is written with its sign. The user list differs here: it writes the id -1
    // as 4294967295.
    EXPECT_EQ(XPath(path, "string(/Userinfo/@UserPower)"), "-1");
    EXPECT_EQ(XPath(path, "count(/Userinfo/UserDevice)"), "2");

    xml_test::ExpectSaveLoadSaveSame<CXmlUserProfile>(path, Describe, Describe(store));
}

// ---- user list ---------------------------------------------------------------------------------

// next id|users as id:name
std::string Describe(const CXmlUserList &list) {
    // Users are keyed by id and come out in ascending signed order, whatever their order in the
    // file, so a user with id -1 stands before one with id 2.
    std::ostringstream out;
    out << list.GetGlobalID() << '|';
    for (const auto &entry : list.Users()) out << entry.first << ':' << entry.second.UserName << ' ';
    return out.str();
}

// The id 99 set here occurs in none of the expected texts, so an AddUser that took over the
// caller's id would be noticed at once.
UserListEntry Named(const char *name) {
    UserListEntry entry;
    CopyTextField(entry.UserName, name);
    entry.UserID = 99;  // what the caller sets is replaced
    return entry;
}

TEST(XmlUserListLoad, EachFileGivesItsResultAndKeepsWhatItShould) {
    // The users of the base list go as soon as the root element is looked at, but its next id, 5,
    // stays until a GlobalID replaces it. Load does not raise that number for the ids it reads:
    // with user 8 in the file it is still 5. A faulty User ends the load and keeps the users
    // before it.
    const xml_test::LoadCase cases[] = {
        {"no file", "", kFileFailed, "5|3:amy "},
        {"another root", "<Users/>", kNoRoot, "5|"},
        {"no GlobalID keeps the next id",
         R"(<Userinfo><User UserID="1" UserName="bob"/><User UserID="8" UserName="cy"/></Userinfo>)", kOk,
         "5|1:bob 8:cy "},
        {"GlobalID without ID", R"(<Userinfo><GlobalID/><User UserID="1" UserName="bob"/></Userinfo>)", kNumberMissing,
         "5|"},
        {"an id read twice keeps the second",
         R"(<Userinfo><GlobalID ID="4294967295"/><User UserID="2" UserName="a"/><User UserID="2" UserName="b"/></Userinfo>)",
         kOk, "-1|2:b "},
        {"a User without UserID", R"(<Userinfo><User UserID="1" UserName="bob"/><User UserName="x"/></Userinfo>)",
         kNumberMissing, "5|1:bob "},
        {"a User without UserName", R"(<Userinfo><User UserID="1" UserName="bob"/><User UserID="2"/></Userinfo>)",
         kTextMissing, "5|1:bob "},
        {"a name beyond 255 bytes is cut",
         R"(<Userinfo><User UserID="1" UserName=")" + std::string(300, 'u') + R"("/></Userinfo>)", kOk,
         "5|1:" + std::string(255, 'u') + " "},
    };
    tavro_test::TempHome home;
    const std::string base = WriteFile(PathIn(home, "base.xml"),
                                       R"(<Userinfo><GlobalID ID="5"/><User UserID="3" UserName="amy"/></Userinfo>)");
    xml_test::ExpectEachLoad<CXmlUserList>(home, base, "5|3:amy ", Describe, cases);
    CXmlUserList store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
    EXPECT_EQ(store.Save(nullptr), kBadPath);
}

TEST(XmlUserList, AddedUsersNeverReplaceAHeldOne) {
    tavro_test::TempHome home;
    // A file without GlobalID whose user has id 1: the next id would be 1 again.
    const std::string path =
        WriteFile(PathIn(home, "users.xml"), R"(<Userinfo><User UserID="1" UserName="Amy"/></Userinfo>)");
    CXmlUserList list;
    ASSERT_EQ(list.Load(path.c_str()), kOk);
    // A new list begins with 1, and the file has no GlobalID to change it. AddUser therefore has
    // to step past the held id 1 and gives 2.
    EXPECT_EQ(list.GetGlobalID(), 1);
    EXPECT_EQ(list.AddUser(Named("bob")), 2);
    EXPECT_EQ(Describe(list), "3|1:Amy 2:bob ");
    // Names are unique without regard to case; removal compares exactly.
    EXPECT_TRUE(list.HasUserName("AMY"));
    EXPECT_FALSE(list.HasUserName(nullptr));
    EXPECT_EQ(list.AddUser(Named("amy")), -1);
    EXPECT_EQ(list.RemoveUserByName("amy"), -1);
    EXPECT_EQ(list.RemoveUserByName(nullptr), -1);
    EXPECT_EQ(list.RemoveUserByName("Amy"), 0);
    EXPECT_EQ(list.RemoveUserByName("Amy"), -1);
    // The id 1 that Amy had is free again but is not given out a second time; the counter has
    // moved on to 3. The name amy is accepted now because no held name equals it without regard to
    // case.
    EXPECT_EQ(list.AddUser(Named("amy")), 3);
    EXPECT_EQ(Describe(list), "4|2:bob 3:amy ");
    // A name without a terminator is kept cut, and compared as kept.
    UserListEntry full;
    // The name has no terminator and is held as 255 letters. The 400 and the 256 letters searched
    // for below are cut to the same length before they are compared.
    std::memset(full.UserName, 'z', sizeof full.UserName);
    EXPECT_EQ(list.AddUser(full), 4);
    EXPECT_TRUE(list.HasUserName(std::string(400, 'Z').c_str()));
    EXPECT_EQ(list.RemoveUserByName(std::string(256, 'z').c_str()), 0);

    // A new id is at least 1 and lies above the held ones, so counters of 0 and -7 both lead to 1.
    // The largest 32-bit id can still be given out, but the counter then stays there, since adding
    // 1 would overflow. When a user already holds it, nothing higher is left: AddUser answers -1
    // and the counter stays at 1.
    const struct {
        const char *file;
        int32_t id;  // -1: none left
        int32_t next;
    } counters[] = {
        {R"(<Userinfo><GlobalID ID="0"/></Userinfo>)", 1, 2},
        {R"(<Userinfo><GlobalID ID="-7"/><User UserID="-3" UserName="a"/></Userinfo>)", 1, 2},
        {R"(<Userinfo><GlobalID ID="2147483647"/></Userinfo>)", 2147483647, 2147483647},
        {R"(<Userinfo><User UserID="2147483647" UserName="a"/></Userinfo>)", -1, 1},
    };
    for (const auto &c : counters) {
        SCOPED_TRACE(c.file);
        CXmlUserList fresh;
        // WriteFile replaces the file of the case before and returns its path. The list is new for
        // each case, so no counter carries over.
        ASSERT_EQ(fresh.Load(WriteFile(path, c.file).c_str()), kOk);
        EXPECT_EQ(fresh.AddUser(Named("new")), c.id);
        EXPECT_EQ(fresh.GetGlobalID(), c.next);
    }
}

TEST(XmlUserListSave, WritesTheNextIdAndTheUsersInIdOrder) {
    tavro_test::TempHome home;
    // GlobalID stands last and the ids are out of order on purpose: the save has to put both
    // right, and the load has to find GlobalID behind the users.
    const std::string path =
        WriteFile(PathIn(home, "users.xml"),
                  R"(<Userinfo><User UserID="10" UserName="Zoë"/><User UserID="2" UserName="a &amp; b"/>)"
                  R"(<User UserID="-1" UserName="root"/><GlobalID ID="3"/></Userinfo>)");
    CXmlUserList list;
    ASSERT_EQ(list.Load(path.c_str()), kOk);
    // Saving goes to the very file that was loaded, so the checks below see the new content in
    // place of the source.
    ASSERT_EQ(list.Save(path.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "userList.xml"));
    EXPECT_EQ(XPath(path, "name(/Userinfo/*[1])"), "GlobalID");
    // The signed id -1 sorts first but is written as the unsigned 4294967295. That puts id 2
    // second and id 10, Zoë, third.
    EXPECT_EQ(XPath(path, "string(/Userinfo/User[1]/@UserID)"), "4294967295");
    EXPECT_EQ(XPath(path, "string(/Userinfo/User[3]/@UserName)"), "Zoë");

    xml_test::ExpectSaveLoadSaveSame<CXmlUserList>(path, Describe, "3|-1:root 2:a & b 10:Zoë ");

    // A new list still writes its next id.
    const std::string empty = PathIn(home, "empty.xml");
    // The list is never loaded and holds no user, so the 1 read back below is the starting value
    // of the counter.
    ASSERT_EQ(CXmlUserList().Save(empty.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(empty));
    EXPECT_EQ(XPath(empty, "string(/Userinfo/GlobalID/@ID)"), "1");
}

}  // namespace
