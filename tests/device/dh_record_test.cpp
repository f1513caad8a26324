// The Dahua device session's record side over the Dahua SDK stand-in: the synchronous file query
// (files, none, failure: the last two with one zeroed entry that carries the channel), the names it
// gives files and parses back, playback of a file by its time span and download of a file by its
// parsed name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "common/records.h"
#include "device/dh_connect.h"
#include "device/record_time.h"
#include "dhnet/dhnet.h"
#include "sim/dahua_script.h"
#include "sim/world.h"
#include "support/record_files.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/temp_home.h"
#include "support/transfer_log.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::DeviceFileOf;
using tavro_test::TimeOf;
using tavro_test::TransferLog;
using tavro_test::Yesterday;
using namespace std::chrono_literals;

// One call of the search callback, copied out so that a test can look at it after the search has
// returned.
struct Report {
    int32_t deviceId = 0;
    // Kept apart from the list of files: it tells whether the callback got a non-null pointer,
    // even when the count is 0 or -1.
    bool entries = false;
    int32_t count = 0;
    std::vector<RecordFileInfo> files;
};

// The user pointer must be a vector of reports that outlives the search. A report is appended per
// call, so the vector's size tells how often the callback ran.
void TAVRO_CALL OnReport(int32_t deviceId, const RecordFileInfo *entries, int32_t count, void *user) {
    auto *reports = static_cast<std::vector<Report> *>(user);
    Report r;
    r.deviceId = deviceId;
    r.entries = entries != nullptr;
    r.count = count;
    // A count of 0 or -1 still comes with one entry, so at least one is copied: 24 gives 24
    // entries, 0 and -1 give one. A non-null pointer must therefore lead to at least one readable
    // entry.
    if (entries != nullptr) r.files.assign(entries, entries + std::max(count, 1));
    reports->push_back(r);
}

// Gives each test a fresh simulated world, the session singleton and a login on the Dahua device.
// A fatal failure in SetUp skips the test body, so tests may use the session and the login handle
// unchecked; TearDown runs all the same.
class DhRecords : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        session = CDHConnect::Instance();
        ASSERT_NE(session, nullptr);
        DHNET_LOGIN_ANSWER answer;
        // Zeroed first, so the channel and alarm input counts checked below must come from the
        // login and not from what was on the stack.
        std::memset(&answer, 0, sizeof answer);
        login = DHNET_Login("127.0.0.40", 37777, "admin", "dahua123", &answer, nullptr);
        ASSERT_GT(login, 0);
        EXPECT_EQ(answer.channels, 4);
        EXPECT_EQ(answer.alarmInputs, 2);
    }
    void TearDown() override {
        // The session comes from a singleton, so it is released through its class and not deleted
        // here. Clearing the scripts keeps a query answer set by one test from reaching the next.
        CDHConnect::UnInstance();
        tavro_sim::ClearDahuaScripts();
    }

    // The condition carries two identities: the login handle, and device id 12, which comes back
    // in the report. The span is 86400 seconds from the start of yesterday.
    RecordSearchCond Cond(int32_t channel, int32_t type = 0) {
        return tavro_test::SearchCond(login, 12, channel, Yesterday(), Yesterday() + 86400, type);
    }
    // Runs the search for channel 0 and hands back its files. The checks here are not fatal and a
    // missing report gives an empty list, so callers must assert the size before they index.
    std::vector<RecordFileInfo> Files() {
        std::vector<Report> reports;
        EXPECT_EQ(session->SearchRecordFile(Cond(0), &OnReport, &reports), 1);
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? std::vector<RecordFileInfo>() : reports[0].files;
    }

    tavro_test::TempHome home;
    CDHConnect *session = nullptr;
    int32_t login = 0;
};

// The search returns 1 in all four cases, the failed one included. What happened is told by the
// reported count: the number of files, 0 for none, -1 for a failure.
TEST_F(DhRecords, TheQueryReportsFilesNoneOrFailureOnceOnTheCallersThread) {
    // The recordings of channel 0 alternate between timed and alarm, so type 0 finds 24 files and
    // type 1 finds half of them, 12. Channel 1 has none that day. The failure row searches as the
    // first row does, so its -1 can come only from the failure armed for it.
    struct Case {
        const char *what;
        int32_t channel;
        int32_t type;
        bool failSdk;
        bool entries;
        int32_t count;
    } cases[] = {
        {"files", 0, 0, false, true, 24},
        {"alarm files", 0, 1, false, true, 12},
        {"none", 1, 0, false, true, 0},
        {"failure", 0, 0, true, true, -1},
    };
    for (const Case &c : cases) {
        // Armed right before the search it is meant for, since it applies to the next query call.
        if (c.failSdk) World::Instance().FailNext(SdkCall::DhnetQueryRecordFile, DHNET_ERR_TIMEOUT, "dahua-recorder");
        std::vector<Report> reports;
        EXPECT_EQ(session->SearchRecordFile(Cond(c.channel, c.type), &OnReport, &reports), 1) << c.what;
        ASSERT_EQ(reports.size(), 1u) << c.what << ": one call, before the search returns";
        EXPECT_EQ(reports[0].deviceId, 12);
        EXPECT_EQ(reports[0].entries, c.entries) << c.what;
        EXPECT_EQ(reports[0].count, c.count) << c.what;
        // Rows with files end here. For the others the callback kept the single entry that comes
        // with a count of 0 or -1, and that entry is checked below.
        if (c.count > 0) continue;
        ASSERT_EQ(reports[0].files.size(), 1u) << c.what;
        RecordFileInfo expected{};
        expected.Channel = c.channel;
        // Comparing bytes rather than fields also covers the name and the reserved words, so
        // leftover data anywhere in the entry would show.
        EXPECT_EQ(std::memcmp(&reports[0].files[0], &expected, sizeof expected), 0)
            << c.what << ": zeroed but for the channel";
    }
    // Without a callback there is nowhere to report to, so the search is refused by its return
    // value instead of giving 1.
    EXPECT_EQ(session->SearchRecordFile(Cond(0), nullptr, nullptr), TAVRO_FAILED);
}

// First checks the names the search gives against the simulated recordings, then parses fixed
// names and formats the results again.
TEST_F(DhRecords, FilesAreNamedFromTheirDataAndTheNameParsesBack) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_EQ(files.size(), 24u);
    const time_t day = Yesterday();
    for (size_t i = 0; i < files.size(); ++i) {
        const RecordFileInfo &f = files[i];
        // Recordings start half an hour into the day and then hourly, 10 seconds long. File 2
        // starts at 1800 + 2 * 3600 = 9000 seconds, which is 02:30:00, and ends at 02:30:10.
        const time_t begin = day + 1800 + static_cast<time_t>(i) * 3600;
        EXPECT_EQ(TimeOf(f.Start), begin);
        EXPECT_EQ(TimeOf(f.End), begin + 10);
        // Holds for the alarm files too: whether a file is timed or alarm can be read from the
        // second bracket of its name, not from this field.
        EXPECT_EQ(f.Type, 0) << "the kind stays 0";
        EXPECT_GT(f.FileSize, 0);
        const tavro::LocalDateTime b = tavro::LocalDateTimeOf(begin);
        const tavro::LocalDateTime e = tavro::LocalDateTimeOf(begin + 10);
        char expected[128];
        // The first bracket holds the drive and the start cluster, both in hex. Clusters count
        // from 1, so file 1 has "[1 2]", file 9 has "[1 a]" and file 15 has "[1 10]".
        std::snprintf(expected, sizeof expected,
                      "/idea0/%04d-%02d-%02d/000/%02d.%02d.%02d-%02d.%02d.%02d[1 %x][%x 0][0].h264", b.year, b.month,
                      b.day, b.hour, b.minute, b.second, e.hour, e.minute, e.second, static_cast<unsigned>(i + 1),
                      i % 2 ? DHNET_RECORD_ALARM : DHNET_RECORD_TIMED);
        EXPECT_STREQ(f.FileName, expected);
    }

    // A name carries one date, that of the beginning. If the end's clock time is earlier than the
    // beginning's, the end falls on the next day: 23.59.00-00.01.00 on the 5th ends on the 6th, a
    // shift of 1.
    struct Case {
        const char *name;
        bool ok;
        int32_t cluster;
        int endDayShift;
    } cases[] = {
        {"/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264", true, 0x1f, 0},
        {"/idea0/2024-03-05/002/23.59.00-00.01.00[1 2][0 0][0].h264", true, 2, 1},
        {"/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].dav", false, 0, 0},
        {"/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264x", false, 0, 0},
        {"ch01_20240305070809_20240305071809[R].h264", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        DHNET_FILE_RECORD record{};
        EXPECT_EQ(CDHConnect::ParseRecordFileName(c.name, &record), c.ok) << c.name;
        // A refused name leaves no record to look at.
        if (!c.ok) continue;
        EXPECT_EQ(record.channel, 2);
        EXPECT_EQ(record.startCluster, c.cluster);
        EXPECT_EQ(record.begin.day, 5);
        EXPECT_EQ(record.end.day, 5 + c.endDayShift);
        EXPECT_EQ(CDHConnect::RecordFileName(record), c.name) << "the name of the parsed record is the name";
    }
}

// The session does not play a file by its name: it asks the SDK for playback by time, with the
// start and end times of the file.
TEST_F(DhRecords, PlaybackOfAFilePlaysItsTimeSpan) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_FALSE(files.empty());
    const LocalRecordInfo file = DeviceFileOf(files[0]);
    TransferLog log;
    const int32_t play =
        session->PlaybackByRecordFile(login, 0, &file, &TransferLog::OnPos, &TransferLog::OnData, &log, 0);
    ASSERT_GT(play, 0);
    const std::optional<tavro_sim::CallRecord> call =
        tavro_test::LastCall("dahua-recorder", tavro_sim::SdkCall::DhnetPlayBackByTime);
    // The result is optional, so it must be known to hold a call before its detail is read.
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->detail, "channel=0 span=" + std::to_string(file.StartTime) + ".." + std::to_string(file.EndTime));
    // The data callback fills the log while the test waits, so the frames are read under the log's
    // mutex, here and below.
    ASSERT_TRUE(tavro_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.frames.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        const std::vector<uint8_t> &first = log.frames[0];
        // Four bytes of start code and at least one byte of content. The assertion also guards the
        // reads of the first four bytes.
        ASSERT_GE(first.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}))
            << "an elementary stream with start codes";
    }
    EXPECT_TRUE(session->PausePlayback(play, 0, 0, 1));
    EXPECT_TRUE(session->PausePlayback(play, 0, 0, 0));
    // The file lasts 10 seconds, so 5 lies inside it and 10, its very end, is refused. The
    // recorded call shows that the refused seek did reach the SDK: the session passes on the
    // answer and does not check the range before the call.
    EXPECT_TRUE(session->SeekPlayback(play, 5, 4096, 0, 0));
    EXPECT_FALSE(session->SeekPlayback(play, 10, 0, 0, 0)) << "beyond the span";
    EXPECT_EQ(tavro_test::LastCall("dahua-recorder", tavro_sim::SdkCall::DhnetSeekPlayBack)->detail,
              "seconds=10 bytes=0");
    // Handle 0 is never a playback, and a real handle can be stopped once: the second stop fails
    // because the first one ended it. After that the device must have no transfer open.
    EXPECT_FALSE(session->StopPlayback(0, 0, 0));
    EXPECT_TRUE(session->StopPlayback(play, 0, 0));
    EXPECT_FALSE(session->StopPlayback(play, 0, 0));
    EXPECT_EQ(World::Instance().OpenTransfers("dahua-recorder"), 0);
    // Without a file there is no span to play. A result of 0 means no playback, which is why valid
    // handles are asserted to be above 0.
    EXPECT_EQ(session->PlaybackByRecordFile(login, 0, nullptr, &TransferLog::OnPos, &TransferLog::OnData, &log, 0), 0);
}

// Unlike playback, download goes through the name: the session parses it back into the SDK's file
// record, whose start cluster then shows up in the recorded call.
TEST_F(DhRecords, DownloadOfAFileFindsItByItsParsedName) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_GE(files.size(), 3u);
    const LocalRecordInfo file = DeviceFileOf(files[2]);
    const std::string path = home.Path().toStdString() + "/dahua.h265";
    TransferLog log;
    const int32_t download = session->DownLoadByRecordFile(login, 0, &file, path.c_str(), &TransferLog::OnPos, &log);
    ASSERT_GT(download, 0);
    // Index 2 has cluster 3, as clusters count from 1. The space after the number keeps
    // "cluster=30" from matching.
    EXPECT_NE(tavro_test::LastCall("dahua-recorder", tavro_sim::SdkCall::DhnetDownloadByRecordFile)
                  ->detail.find("cluster=3 "),
              std::string::npos);
    // Stopping before the end was reported could leave a part of the file, and the frame count
    // below needs the whole of it.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return log.Ended(); }));
    EXPECT_TRUE(session->StopDownLoad(download, 0, 0));
    const tavro_test::ToolRun probe = tavro_test::FfprobeCountingFrames(path, "stream=codec_name,nb_read_frames");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    // The stream is HEVC although the device's file names end in .h264, so that ending says
    // nothing about the codec.
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "hevc,250") << "10 s at 25 frames a second";
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // The first value of the first position report is the size of the whole file in bytes, so
        // it can be compared with the finished file.
        EXPECT_EQ(log.positions.front().first, static_cast<int32_t>(std::filesystem::file_size(path)));
    }

    // Names that the search did not give reach no SDK call; a file the device lacks fails there.
    const int before = World::Instance().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetDownloadByRecordFile);
    LocalRecordInfo other = file;
    std::strcpy(other.FilePath, "ch01_20240305070809_20240305071809[R].h264");
    EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &other, path.c_str(), &TransferLog::OnPos, &log), 0);
    EXPECT_EQ(World::Instance().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetDownloadByRecordFile), before);
    DHNET_FILE_RECORD record{};
    ASSERT_TRUE(CDHConnect::ParseRecordFileName(file.FilePath, &record));
    // The clusters of the day's files run from 1 to 24, so 99 belongs to none of them. The name
    // stays well formed and gets past the parser; the lookup on the device is what fails.
    record.startCluster = 99;
    const std::string gone = CDHConnect::RecordFileName(record);
    // The extra byte copies the terminating zero. Without it the rest of the longer or older name
    // could stay attached.
    std::memcpy(other.FilePath, gone.c_str(), gone.size() + 1);
    EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &other, path.c_str(), &TransferLog::OnPos, &log), 0);
    EXPECT_EQ(World::Instance().OpenTransfers("dahua-recorder"), 0);
}

// ---- Names: format and strict parse ------------------------------------------------------------------

DHNET_FILE_RECORD Record(int32_t channel, DHNET_TIME begin, DHNET_TIME end, int32_t drive, int32_t cluster,
                         uint8_t type, uint8_t importance, uint8_t hint) {
    // Zeroed so that the fields not set here, such as the size and the reserved words, are 0. The
    // byte comparison after parsing relies on this.
    DHNET_FILE_RECORD r{};
    r.channel = channel;
    r.begin = begin;
    r.end = end;
    r.drive = drive;
    r.startCluster = cluster;
    r.recordType = type;
    r.importance = importance;
    r.hint = hint;
    return r;
}

// The bytes of a record as they lie in memory, the form in which a scripted query takes its
// records.
std::vector<uint8_t> RawRecord(const DHNET_FILE_RECORD &r) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(bytes, bytes + sizeof r);
}

TEST(DhRecordNames, FormatThenParseGivesTheRecordBack) {
    // Drive and cluster are written as unsigned hex, so -1 becomes ffffffff and INT32_MIN becomes
    // 80000000. The channel is padded to three digits but may be longer. Even the "maximum width"
    // name has 81 characters and fits the room of 107. Where beginning and end are the same
    // second, as in "extreme numbers", the end stays on the same day; it moves on only when its
    // clock time is earlier.
    struct Case {
        const char *what;
        DHNET_FILE_RECORD record;
        const char *name;
    } cases[] = {
        {"ordinary", Record(2, {2024, 3, 5, 7, 8, 9}, {2024, 3, 5, 7, 18, 9}, 1, 0x1f, 2, 0, 0),
         "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264"},
        {"byte fields 0", Record(0, {2000, 1, 1, 0, 0, 0}, {2000, 1, 1, 0, 0, 1}, 0, 0, 0, 0, 0),
         "/idea0/2000-01-01/000/00.00.00-00.00.01[0 0][0 0][0].h264"},
        {"byte fields 255", Record(999, {2024, 2, 29, 12, 0, 0}, {2024, 2, 29, 13, 0, 0}, 1, 1, 255, 255, 255),
         "/idea0/2024-02-29/999/12.00.00-13.00.00[1 1][ff ff][ff].h264"},
        {"maximum width",
         Record(INT32_MAX, {9999, 12, 31, 23, 59, 59}, {9999, 12, 31, 23, 59, 59}, -1, INT32_MIN, 255, 255, 255),
         "/idea0/9999-12-31/2147483647/23.59.59-23.59.59[ffffffff 80000000][ff ff][ff].h264"},
        {"extreme numbers", Record(1000, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, INT32_MAX, -1, 1, 2, 3),
         "/idea0/0001-01-01/1000/00.00.00-00.00.00[7fffffff ffffffff][1 2][3].h264"},
        {"over midnight", Record(3, {2023, 12, 31, 23, 59, 50}, {2024, 1, 1, 0, 0, 10}, 1, 7, 0, 0, 0),
         "/idea0/2023-12-31/003/23.59.50-00.00.10[1 7][0 0][0].h264"},
        {"over the end of February", Record(3, {2023, 2, 28, 23, 0, 0}, {2023, 3, 1, 1, 0, 0}, 1, 7, 0, 0, 0),
         "/idea0/2023-02-28/003/23.00.00-01.00.00[1 7][0 0][0].h264"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = CDHConnect::RecordFileName(c.record);
        EXPECT_EQ(name, c.name);
        DHNET_FILE_RECORD parsed;
        // Filled with a pattern, so any byte the parser fails to set, a reserved word for
        // instance, would break the comparison below.
        std::memset(&parsed, 0xEE, sizeof parsed);
        ASSERT_TRUE(CDHConnect::ParseRecordFileName(name.c_str(), &parsed));
        EXPECT_EQ(std::memcmp(&parsed, &c.record, sizeof parsed), 0) << "the same record, zeroed beyond its fields";
    }
}

// The parser accepts one spelling per record. If it also took upper-case hex, a leading zero or an
// unpadded month, formatting the parsed record would no longer give back the name it came from.
TEST(DhRecordNames, OnlyNamesOfTheFormParse) {
    const std::string good = "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264";
    // A record whose numbers need more than the name's room: its name is cut.
    const DHNET_FILE_RECORD wide = Record(INT32_MIN, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
                                          {INT32_MIN, INT32_MIN, INT32_MIN, 0, 0, 0}, -1, -1, 255, 255, 255);
    const std::string cut = CDHConnect::RecordFileName(wide);
    // The cut name fills the room exactly. It has lost its tail, which is why it stands among the
    // refused names below.
    EXPECT_EQ(cut.size(), CDHConnect::kRecordNameMax);
    const std::string names[] = {
        "",
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2][0].h264",           // a field missing
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].dav",          // another tail
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264x",        // text after it
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264 ",        // a space after it
        good.substr(0, good.size() - 1),                                      // cut short
        cut,                                                                  // cut at 107
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][100 0][0].h264",       // type over 255
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 100][0].h264",       // importance over 255
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][100].h264",       // hint over 255
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1F][2 0][0].h264",         // upper-case hex
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 01f][2 0][0].h264",        // a leading zero
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 100000000][2 0][0].h264",  // nine hex digits
        "/idea0/2024-3-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264",          // month unpadded
        "/idea0/2024-13-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264",         // no such month
        "/idea0/2023-02-29/002/07.08.09-07.18.09[1 1f][2 0][0].h264",         // no such day
        "/idea0/2024-03-05/002/24.08.09-07.18.09[1 1f][2 0][0].h264",         // no such hour
        "/idea0/2024-03-05/002/07.08.09-07.60.09[1 1f][2 0][0].h264",         // no such minute
        "/idea0/2024-03-05/-01/07.08.09-07.18.09[1 1f][2 0][0].h264",         // negative channel
        "/idea0/2024-03-05/ 02/07.08.09-07.18.09[1 1f][2 0][0].h264",         // a space in a number
        "/idea0/2024-03-05/+02/07.08.09-07.18.09[1 1f][2 0][0].h264",         // a sign
        "/idea1/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264",         // another root
        "ch01_20240305070809_20240305071809[R].h264",
    };
    for (const std::string &name : names) {
        DHNET_FILE_RECORD record;
        std::memset(&record, 0xEE, sizeof record);
        // A copy of the pattern, to show that a refused name leaves the caller's record as it was,
        // even when the fault comes late in the name and the earlier fields were readable.
        const DHNET_FILE_RECORD before = record;
        EXPECT_FALSE(CDHConnect::ParseRecordFileName(name.c_str(), &record)) << name;
        EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << name << ": nothing written";
    }
    DHNET_FILE_RECORD record{};
    // The unaltered name parses, so the refusals above come from the alterations made to it. A
    // null name or a null record is refused as well.
    EXPECT_TRUE(CDHConnect::ParseRecordFileName(good.c_str(), &record));
    EXPECT_FALSE(CDHConnect::ParseRecordFileName(nullptr, &record));
    EXPECT_FALSE(CDHConnect::ParseRecordFileName(good.c_str(), nullptr));
}

// Sends malformed names through the download itself: the result must be 0, the SDK's call count
// must not move and no target file may appear.
TEST_F(DhRecords, RefusedNamesReachNoSdkCall) {
    const std::string path = home.Path().toStdString() + "/refused.h265";
    const char *names[] = {
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2][0].h264",
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].dav",
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][2 0][0].h264.bak",
        "/idea0/2024-03-05/002/07.08.09-07.18.09[1 1f][1ff 0][0].h264",
    };
    TransferLog log;
    for (const char *name : names) {
        LocalRecordInfo file{};
        // Copies at most one byte less than the field holds. As the structure starts zeroed, the
        // last byte stays the terminator.
        std::strncpy(file.FilePath, name, sizeof file.FilePath - 1);
        const int before = World::Instance().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetDownloadByRecordFile);
        EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &file, path.c_str(), &TransferLog::OnPos, &log), 0) << name;
        EXPECT_EQ(World::Instance().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetDownloadByRecordFile), before)
            << name;
    }
    // A file path that fills its field without a terminating zero is read no further.
    LocalRecordInfo full{};
    std::memset(full.FilePath, '7', sizeof full.FilePath);
    EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &full, path.c_str(), &TransferLog::OnPos, &log), 0);
    // All the refused downloads above named this same path, so one check at the end covers them.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Scripts the SDK's answer to a query, so that the number of records it claims can differ from the
// number it hands over and from the limit of the search.
TEST_F(DhRecords, FileCountsBeyondTheLimitAndEntriesZeroedBeyondTheirData) {
    std::vector<std::vector<uint8_t>> records;
    // Record i starts at minute i, has cluster i + 1 and size 100 + i, so the checks below can
    // tell from an entry's index which record it must have come from.
    for (int i = 0; i < 5; ++i) {
        DHNET_FILE_RECORD r =
            Record(0, {2024, 3, 5, 1, i, 0}, {2024, 3, 5, 1, i, 30}, 1, i + 1, static_cast<uint8_t>(i), 0, 0);
        r.size = 100 + i;
        std::memset(r.reserved4, 'x', sizeof r.reserved4);  // the SDK's words the session does not read
        r.reserved128 = -1;
        records.push_back(RawRecord(r));
    }
    // An extreme record whose name does not fit: it is cut and cannot be downloaded.
    records.push_back(
        RawRecord(Record(INT32_MIN, {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
                         {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, -1, -1, 255, 255, 255)));
    // A count above what was handed over reaches the buffer's zeroed records, never beyond them.
    struct Case {
        int32_t limit;
        int32_t reported;
        int32_t count;
    } cases[] = {{3, 1000, 3}, {3, 2, 2}, {10, 6, 6}, {10, 1000, 10}, {10, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", reported " + std::to_string(c.reported));
        tavro_sim::ScriptDahuaQuery({records, c.reported});
        RecordSearchCond cond = Cond(0);
        cond.MaxCount = c.limit;
        std::vector<Report> reports;
        EXPECT_EQ(session->SearchRecordFile(cond, &OnReport, &reports), 1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].count, c.count);
        // With a count of 0 the report still holds one placeholder entry, which is not a file, so
        // the loop skips it.
        for (size_t i = 0; i < reports[0].files.size() && c.count > 0; ++i) {
            const RecordFileInfo &f = reports[0].files[i];
            EXPECT_EQ(f.Type, 0);
            // The scripted records have nonzero reserved words and different types. Zeros here
            // show that none of that leaks into the host's entry.
            EXPECT_EQ(f.VendorWord1, 0);
            EXPECT_EQ(f.VendorWord2, 0);
            EXPECT_EQ(f.Provider, 0) << "provider 0 reaches the host";
            EXPECT_EQ(f.Start.Reserved, 0);
            EXPECT_EQ(f.End.Reserved2, 0);
            const size_t length = strnlen(f.FileName, sizeof f.FileName);
            // The name must end inside its field, because the parser below reads it as a
            // zero-terminated string.
            ASSERT_LT(length, sizeof f.FileName);
            for (size_t b = length; b < sizeof f.FileName; ++b) EXPECT_EQ(f.FileName[b], 0) << "name tail " << b;
            // Entries 0 to 4 are the ordinary records and entry 5 is the extreme one. Later
            // entries come from the zeroed part of the buffer and get the general checks alone.
            if (i < 5) {
                EXPECT_EQ(f.FileSize, 100 + static_cast<int32_t>(i));
                DHNET_FILE_RECORD parsed{};
                EXPECT_TRUE(CDHConnect::ParseRecordFileName(f.FileName, &parsed));
                EXPECT_EQ(parsed.startCluster, static_cast<int32_t>(i) + 1);
            } else if (i == 5) {
                EXPECT_EQ(length, CDHConnect::kRecordNameMax) << "the extreme record's name is cut";
                DHNET_FILE_RECORD parsed{};
                EXPECT_FALSE(CDHConnect::ParseRecordFileName(f.FileName, &parsed));
            }
        }
    }
}

// The name holds just the date of the beginning, so the end date has to be worked out when it is
// parsed. A wrong day there would give the device a span that matches no file.
TEST_F(DhRecords, AFileAcrossMidnightIsDownloadedWithTheNextDayAsItsEnd) {
    const time_t midnight = Yesterday();
    // Channel 1 has no recording in the searched minutes, so the one added here is the only hit.
    // Sorting by beginning puts it in its place in time among the others.
    ASSERT_TRUE(World::Instance().EditDevice("dahua-recorder", [&](tavro_sim::DeviceProfile &d) {
        tavro_sim::Recording r;
        r.channel = 1;
        r.begin = midnight - 5;
        r.end = midnight + 5;
        d.recordings.push_back(r);
        std::sort(d.recordings.begin(), d.recordings.end(),
                  [](const tavro_sim::Recording &a, const tavro_sim::Recording &b) { return a.begin < b.begin; });
    }));
    std::vector<Report> reports;
    // Searches a minute to either side of midnight. The fixture's own condition starts at midnight
    // and so would not span the beginning of this file.
    EXPECT_EQ(session->SearchRecordFile(tavro_test::SearchCond(login, 12, 1, midnight - 60, midnight + 60, 0),
                                        &OnReport, &reports),
              1);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].count, 1);
    const RecordFileInfo &f = reports[0].files[0];
    EXPECT_EQ(TimeOf(f.End), midnight + 5);
    DHNET_FILE_RECORD parsed{};
    ASSERT_TRUE(CDHConnect::ParseRecordFileName(f.FileName, &parsed));
    const tavro::LocalDateTime end = tavro::LocalDateTimeOf(midnight + 5);
    EXPECT_EQ(parsed.end.year, end.year);
    EXPECT_EQ(parsed.end.month, end.month);
    // The clock times in the name run from 23.59.55 to 00.00.05. The end is the earlier of the
    // two, so the parser moves it one day on.
    EXPECT_EQ(parsed.end.day, end.day) << "the end date is the next day";

    const LocalRecordInfo file = DeviceFileOf(f);
    const std::string path = home.Path().toStdString() + "/midnight.h265";
    TransferLog log;
    const int32_t download = session->DownLoadByRecordFile(login, 1, &file, path.c_str(), &TransferLog::OnPos, &log);
    ASSERT_GT(download, 0) << "the device finds the file by its span";
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return log.Ended(); }));
    EXPECT_TRUE(session->StopDownLoad(download, 0, 0));
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}

}  // namespace
