// What the XML settings stores share: numbers read by the atoi rule without undefined behaviour
// (the sanitizer build runs this table), unsigned-written values that read back as they were, and
// saves that replace a file whole or leave it as it was.

#include "data/xml_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <cstdint>
#include <limits>
#include <string>

#include "data/xml_alarm_link_manager.h"
#include "support/temp_home.h"
#include "xml_test_files.h"

namespace {

using namespace tavro::xml;
using xml_test::PathIn;
using xml_test::ReadFile;
using xml_test::WriteFile;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

TEST(XmlNumbers, AtoiRuleSaturatesAndKeepsTheLowBits) {
    const struct {
        const char *text;
        int64_t value;
        int32_t low32;
        int16_t low16;
    } cases[] = {
        {"4294967295", 4294967295LL, -1, -1},
        {"70000", 70000, 70000, 4464},
        {" 12abc", 12, 12, 12},
        {"abc", 0, 0, 0},
        {"+5", 5, 5, 5},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"\t\n\v\f\r -7", -7, -7, -7},
        {"0x10", 0, 0, 0},
        {"1e3", 1, 1, 1},
        {"65535", 65535, 65535, -1},
        {"2147483648", 2147483648LL, std::numeric_limits<int32_t>::min(), 0},
        {"-2147483649", -2147483649LL, std::numeric_limits<int32_t>::max(), -1},
        {"9223372036854775807", kMax64, -1, -1},
        {"9223372036854775808", kMax64, -1, -1},
        {"-9223372036854775808", kMin64, 0, 0},
        {"-9223372036854775809", kMin64, 0, 0},
        {"123456789012345678901234567890", kMax64, -1, -1},
        {"-123456789012345678901234567890", kMin64, 0, 0},
        {"000000000000000000000000000042", 42, 42, 42},
    };
    for (const auto &c : cases) {
        const int64_t value = ParseDecimal(c.text);
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        EXPECT_EQ(LowInt32(value), c.low32) << '"' << c.text << '"';
        EXPECT_EQ(LowInt16(value), c.low16) << '"' << c.text << '"';
    }
    EXPECT_EQ(ParseDecimal(nullptr), 0);
}

TEST(XmlNumbers, UnsignedWrittenValuesReadBackAsTheyWere) {
    tavro_test::TempHome home;
    const std::string path = PathIn(home, "alarmlink.xml");
    CXmlAlarmLinkManager store;
    CXmlAlarmType *type = store.CreateDevice(-1, 0, 0)->CreateAlarmType(1);
    CXmlAlarmPolicy policy;
    policy.DevID = std::numeric_limits<int32_t>::min();
    policy.Decoder = -2;
    type->AddPolicy(policy);
    ASSERT_EQ(store.Save(path.c_str()), kOk);
    EXPECT_EQ(xml_test::XPath(path, "string(/AlarmLink/AlarmDevice/@DevID)"), "4294967295");
    EXPECT_EQ(xml_test::XPath(path, "string(//Policy/@DevID)"), "2147483648");
    EXPECT_EQ(xml_test::XPath(path, "string(//Policy/@Decoder)"), "4294967294");

    CXmlAlarmLinkManager loaded;
    ASSERT_EQ(loaded.Load(path.c_str()), kOk);
    ASSERT_EQ(loaded.Devices().size(), 1u);
    const CXmlAlarmDevice &device = *loaded.Devices().begin()->second;
    EXPECT_EQ(loaded.Devices().begin()->first, "-1:0:0");
    EXPECT_EQ(device.GetDevID(), -1);
    ASSERT_NE(device.GetAlarmType(1), nullptr);
    ASSERT_EQ(device.GetAlarmType(1)->Policies().size(), 1u);
    EXPECT_EQ(device.GetAlarmType(1)->Policies()[0].DevID, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(device.GetAlarmType(1)->Policies()[0].Decoder, -2);
}

// A store with enough in it that its file takes a few kilobytes.
CXmlAlarmLinkManager LargeStore() {
    CXmlAlarmLinkManager store;
    for (int32_t id = 1; id <= 50; ++id) store.CreateDevice(id, 0, 0)->CreateAlarmType(0);
    return store;
}

// The names in the folder, so that a left-over temporary file shows.
QStringList FolderEntries(const tavro_test::TempHome &home) {
    return QDir(home.Path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(XmlSave, FailedWritesLeaveTheEarlierFileAndNoTemporaryFile) {
    tavro_test::TempHome home;
    const std::string path = PathIn(home, "alarmlink.xml");
    WriteFile(path, "<AlarmLink/>\n");

    // Short writes: the file-size limit stops the write part-way (in a child, which the limit
    // would otherwise end).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {256, 256};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(LargeStore().Save(path.c_str()) == kFileFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), "<AlarmLink/>\n");
    EXPECT_EQ(FolderEntries(home), QStringList{QStringLiteral("alarmlink.xml")});

    // A target that is a folder, and a folder that does not exist.
    ASSERT_TRUE(QDir(home.Path()).mkdir(QStringLiteral("taken.xml")));
    EXPECT_EQ(LargeStore().Save(PathIn(home, "taken.xml").c_str()), kFileFailed);
    EXPECT_TRUE(QDir(home.File(QStringLiteral("taken.xml"))).exists());
    EXPECT_EQ(LargeStore().Save(PathIn(home, "missing/alarmlink.xml").c_str()), kFileFailed);
    EXPECT_EQ(LargeStore().Save(""), kFileFailed);
    EXPECT_EQ(LargeStore().Save(nullptr), kBadPath);
    EXPECT_EQ(FolderEntries(home), (QStringList{QStringLiteral("alarmlink.xml"), QStringLiteral("taken.xml")}));

    // A save that succeeds replaces the file whole.
    ASSERT_EQ(LargeStore().Save(path.c_str()), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_EQ(xml_test::XPath(path, "count(/AlarmLink/AlarmDevice)"), "50");
}

}  // namespace
