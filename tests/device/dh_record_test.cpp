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
#include "sim/world.h"
#include "support/record_files.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/temp_home.h"
#include "support/transfer_log.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::World;
using tavro_test::DeviceFileOf;
using tavro_test::TimeOf;
using tavro_test::TransferLog;
using tavro_test::Yesterday;
using namespace std::chrono_literals;

struct Report {
    int32_t deviceId = 0;
    bool entries = false;
    int32_t count = 0;
    std::vector<RecordFileInfo> files;
};

void TAVRO_CALL OnReport(int32_t deviceId, const RecordFileInfo *entries, int32_t count, void *user) {
    auto *reports = static_cast<std::vector<Report> *>(user);
    Report r;
    r.deviceId = deviceId;
    r.entries = entries != nullptr;
    r.count = count;
    if (entries != nullptr) r.files.assign(entries, entries + std::max(count, 1));
    reports->push_back(r);
}

class DhRecords : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        session = CDHConnect::Instance();
        ASSERT_NE(session, nullptr);
        DHNET_LOGIN_ANSWER answer;
        std::memset(&answer, 0, sizeof answer);
        login = DHNET_Login("127.0.0.40", 37777, "admin", "dahua123", &answer, nullptr);
        ASSERT_GT(login, 0);
        EXPECT_EQ(answer.channels, 4);
        EXPECT_EQ(answer.alarmInputs, 2);
    }
    void TearDown() override { CDHConnect::UnInstance(); }

    RecordSearchCond Cond(int32_t channel, int32_t type = 0) {
        return tavro_test::SearchCond(login, 12, channel, Yesterday(), Yesterday() + 86400, type);
    }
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

TEST_F(DhRecords, TheQueryReportsFilesNoneOrFailureOnceOnTheCallersThread) {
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
        if (c.failSdk) World::Instance().FailNext("DHNET_QueryRecordFile", DHNET_ERR_TIMEOUT, "dahua-recorder");
        std::vector<Report> reports;
        EXPECT_EQ(session->SearchRecordFile(Cond(c.channel, c.type), &OnReport, &reports), 1) << c.what;
        ASSERT_EQ(reports.size(), 1u) << c.what << ": one call, before the search returns";
        EXPECT_EQ(reports[0].deviceId, 12);
        EXPECT_EQ(reports[0].entries, c.entries) << c.what;
        EXPECT_EQ(reports[0].count, c.count) << c.what;
        if (c.count > 0) continue;
        ASSERT_EQ(reports[0].files.size(), 1u) << c.what;
        RecordFileInfo expected{};
        expected.Channel = c.channel;
        EXPECT_EQ(std::memcmp(&reports[0].files[0], &expected, sizeof expected), 0)
            << c.what << ": zeroed but for the channel";
    }
    EXPECT_EQ(session->SearchRecordFile(Cond(0), nullptr, nullptr), TAVRO_FAILED);
}

TEST_F(DhRecords, FilesAreNamedFromTheirDataAndTheNameParsesBack) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_EQ(files.size(), 24u);
    const time_t day = Yesterday();
    for (size_t i = 0; i < files.size(); ++i) {
        const RecordFileInfo &f = files[i];
        const time_t begin = day + 1800 + static_cast<time_t>(i) * 3600;
        EXPECT_EQ(TimeOf(f.Start), begin);
        EXPECT_EQ(TimeOf(f.End), begin + 10);
        EXPECT_EQ(f.Type, 0) << "the kind stays 0";
        EXPECT_GT(f.FileSize, 0);
        const tavro::LocalDateTime b = tavro::LocalDateTimeOf(begin);
        const tavro::LocalDateTime e = tavro::LocalDateTimeOf(begin + 10);
        char expected[128];
        std::snprintf(expected, sizeof expected,
                      "/idea0/%04d-%02d-%02d/000/%02d.%02d.%02d-%02d.%02d.%02d[1 %x][%x 0][0].h264", b.year, b.month,
                      b.day, b.hour, b.minute, b.second, e.hour, e.minute, e.second, static_cast<unsigned>(i + 1),
                      i % 2 ? DHNET_RECORD_ALARM : DHNET_RECORD_TIMED);
        EXPECT_STREQ(f.FileName, expected);
    }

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
        if (!c.ok) continue;
        EXPECT_EQ(record.channel, 2);
        EXPECT_EQ(record.startCluster, c.cluster);
        EXPECT_EQ(record.begin.day, 5);
        EXPECT_EQ(record.end.day, 5 + c.endDayShift);
        EXPECT_EQ(CDHConnect::RecordFileName(record), c.name) << "the name of the parsed record is the name";
    }
}

TEST_F(DhRecords, PlaybackOfAFilePlaysItsTimeSpan) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_FALSE(files.empty());
    const LocalRecordInfo file = DeviceFileOf(files[0]);
    TransferLog log;
    const int32_t play =
        session->PlaybackByRecordFile(login, 0, &file, &TransferLog::OnPos, &TransferLog::OnData, &log, 0);
    ASSERT_GT(play, 0);
    const std::optional<tavro_sim::CallRecord> call = tavro_test::LastCall("dahua-recorder", "DHNET_PlayBackByTime");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->detail, "channel=0 span=" + std::to_string(file.StartTime) + ".." + std::to_string(file.EndTime));
    ASSERT_TRUE(tavro_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.frames.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        const std::vector<uint8_t> &first = log.frames[0];
        ASSERT_GE(first.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}))
            << "an elementary stream with start codes";
    }
    EXPECT_TRUE(session->PausePlayback(play, 0, 0, 1));
    EXPECT_TRUE(session->PausePlayback(play, 0, 0, 0));
    EXPECT_TRUE(session->SeekPlayback(play, 5, 4096, 0, 0));
    EXPECT_FALSE(session->SeekPlayback(play, 10, 0, 0, 0)) << "beyond the span";
    EXPECT_EQ(tavro_test::LastCall("dahua-recorder", "DHNET_SeekPlayBack")->detail, "seconds=10 bytes=0");
    EXPECT_FALSE(session->StopPlayback(0, 0, 0));
    EXPECT_TRUE(session->StopPlayback(play, 0, 0));
    EXPECT_FALSE(session->StopPlayback(play, 0, 0));
    EXPECT_EQ(World::Instance().OpenTransfers("dahua-recorder"), 0);
    EXPECT_EQ(session->PlaybackByRecordFile(login, 0, nullptr, &TransferLog::OnPos, &TransferLog::OnData, &log, 0), 0);
}

TEST_F(DhRecords, DownloadOfAFileFindsItByItsParsedName) {
    const std::vector<RecordFileInfo> files = Files();
    ASSERT_GE(files.size(), 3u);
    const LocalRecordInfo file = DeviceFileOf(files[2]);
    const std::string path = home.Path().toStdString() + "/dahua.h265";
    TransferLog log;
    const int32_t download = session->DownLoadByRecordFile(login, 0, &file, path.c_str(), &TransferLog::OnPos, &log);
    ASSERT_GT(download, 0);
    EXPECT_NE(tavro_test::LastCall("dahua-recorder", "DHNET_DownloadByRecordFile")->detail.find("cluster=3 "),
              std::string::npos);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return log.Ended(); }));
    EXPECT_TRUE(session->StopDownLoad(download, 0, 0));
    const tavro_test::ToolRun probe = tavro_test::FfprobeCountingFrames(path, "stream=codec_name,nb_read_frames");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "hevc,250") << "10 s at 25 frames a second";
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.positions.front().first, static_cast<int32_t>(std::filesystem::file_size(path)));
    }

    // Names that the search did not give reach no SDK call; a file the device lacks fails there.
    const int before = World::Instance().CallCount("dahua-recorder", "DHNET_DownloadByRecordFile");
    LocalRecordInfo other = file;
    std::strcpy(other.FilePath, "ch01_20240305070809_20240305071809[R].h264");
    EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &other, path.c_str(), &TransferLog::OnPos, &log), 0);
    EXPECT_EQ(World::Instance().CallCount("dahua-recorder", "DHNET_DownloadByRecordFile"), before);
    DHNET_FILE_RECORD record{};
    ASSERT_TRUE(CDHConnect::ParseRecordFileName(file.FilePath, &record));
    record.startCluster = 99;
    const std::string gone = CDHConnect::RecordFileName(record);
    std::memcpy(other.FilePath, gone.c_str(), gone.size() + 1);
    EXPECT_EQ(session->DownLoadByRecordFile(login, 0, &other, path.c_str(), &TransferLog::OnPos, &log), 0);
    EXPECT_EQ(World::Instance().OpenTransfers("dahua-recorder"), 0);
}

}  // namespace
