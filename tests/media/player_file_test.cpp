// File playback on the playback ports (256-319) through the maker's player and the decode channel,
// as local playback drives it: our own recordings (raw in the maker's private framing, raw Annex-B,
// the AVI writer's files and the player's converted AVI files) are opened, positioned, paused,
// stepped forward and back, played to their end, and timed from their frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avi/avi_file.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "file_source.h"
#include "media/avi_writer.h"
#include "media/decode_channel_manager.h"
#include "media/decode_soft_channel.h"
#include "pivane/pivane.h"
#include "player_engine.h"
#include "support/avi_headers.h"
#include "support/convert_progress.h"
#include "support/private_frames.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/sim_clips.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using tavro_player::Call;
using tavro_player::CPlayerEngine;
using tavro_test::Bytes;
using tavro_test::ConvertProgress;
using tavro_test::WaitUntil;

constexpr int32_t kPort = 256;
constexpr int kFps = 25;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

const tavro_sim::Clip &H264() { return tavro_test::KeptClip("h264", 160, 120, kFps); }
const tavro_sim::Clip &H265() { return tavro_test::KeptClip("h265", 160, 120, kFps); }

// The recordings' first I frame is at 2024-01-02 03:04:05 local time; each I frame carries the time
// of its picture, to the second.
std::tm BaseTm() {
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 3;
    when.tm_min = 4;
    when.tm_sec = 5;
    when.tm_isdst = -1;
    return when;
}
int64_t BaseTime() {
    std::tm when = BaseTm();
    return static_cast<int64_t>(std::mktime(&when));
}
// The time a picture is shown with: its I frame's time (whole seconds) plus the pictures since.
int64_t PictureTime(const tavro_sim::Clip &clip, size_t picture) {
    size_t key = 0;
    for (size_t k : clip.keyIndexes) {
        if (k <= picture) key = k;
    }
    return BaseTime() + static_cast<int64_t>(key) / kFps + static_cast<int64_t>(picture - key) / kFps;
}

// The clip in the maker's framing with A-law audio after every picture, as the raw recorder and a
// device download write it.
Bytes PrivateFile(const tavro_sim::Clip &clip) {
    Bytes out;
    const Bytes &tone = tavro_sim::AlawTone();
    const uint8_t codec = clip.video.codec == "h265" ? 0x05 : 0x02;
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        const auto &frame = clip.frames[i];
        const Bytes framed =
            frame.key ? tavro_test::IFrame(frame.data, kFps, clip.video.width, clip.video.height,
                                           tavro_test::TimeWordAt(BaseTime() + static_cast<int64_t>(i) / kFps), codec)
                      : tavro_test::PFrame(frame.data);
        out.insert(out.end(), framed.begin(), framed.end());
        const Bytes audio = tavro_test::AudioFrame(Bytes(tone.begin(), tone.begin() + 320));
        out.insert(out.end(), audio.begin(), audio.end());
    }
    return out;
}

Bytes AnnexBFile(const tavro_sim::Clip &clip) {
    Bytes out;
    for (const auto &frame : clip.frames) out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The AVI file the library's recorder writes, frame by frame as the frame parser hands them over.
bool WriteLibraryAvi(const std::string &path, const tavro_sim::Clip &clip) {
    AviWriter *writer = AviWriterOpen(path.c_str());
    if (writer == nullptr) return false;
    const Bytes file = PrivateFile(clip);
    size_t at = 0;
    while (at + 8 <= file.size()) {
        const uint8_t type = file[at + 3];
        const size_t header = type == 0xFC ? 16 : 8;
        uint32_t payload = 0;
        if (type == 0xFC) {
            std::memcpy(&payload, &file[at + 12], 4);
        } else if (type == 0xFD) {
            std::memcpy(&payload, &file[at + 4], 4);
        } else {
            payload = static_cast<uint32_t>(file[at + 6] | file[at + 7] << 8);
        }
        AviFrameRecord record;
        record.kind = type == 0xFA ? 2 : 1;
        record.subKind = type == 0xFC ? 0 : 1;
        record.audioBits = 16;
        record.audioRate = 8000;
        if (AviWriterWrite(writer, &file[at], static_cast<uint32_t>(header + payload), &record) != kAviWritten) {
            AviWriterClose(writer);
            return false;
        }
        at += header + payload;
    }
    return AviWriterClose(writer) == kAviWritten;
}

struct FileEnds {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::thread::id thread;
    int32_t port = -1;
};

void OnFileEnd(int32_t port, void *user) {
    auto *ends = static_cast<FileEnds *>(user);
    {
        std::lock_guard<std::mutex> lock(ends->mutex);
        ends->thread = std::this_thread::get_id();
        ends->port = port;
    }
    ends->count.fetch_add(1);
}

uint64_t Decoded() { return Engine().GetCounters(kPort).decodedFrames; }

class PlayerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE(!H264().Empty() && !H265().Empty(), "the H.264/H.265 encoders of the system's FFmpeg");
        ASSERT_TRUE(m_dir.isValid());
        tavro::Lifecycle::Open();
        ASSERT_NE(CDataCenter::Instance(), nullptr);
        CDataCenter::Instance()->SetOpenGlSupport(0);
        Engine().ResetAll();
    }
    void TearDown() override { Engine().ResetAll(); }
    std::string Path(const std::string &name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }
    // Our recordings of the clip, by kind; the path, or empty when it could not be made.
    std::string Make(const std::string &kind, const tavro_sim::Clip &clip) {
        if (kind == "raw") {
            const std::string path = Path("download_1_2024123456.h264");
            WriteFile(path, PrivateFile(clip));
            return path;
        }
        if (kind == "annexb") {
            // A plan recording's name: its start time.
            const std::string path = Path("20240102030405000.h264");
            WriteFile(path, AnnexBFile(clip));
            return path;
        }
        if (kind == "library-avi") {
            const std::string path = Path("manual.avi");
            return WriteLibraryAvi(path, clip) ? path : std::string();
        }
        if (kind == "converted-avi") {
            const std::string source = Path("source.h264");
            WriteFile(source, PrivateFile(clip));
            const std::string path = Path("20240102030405123.avi");
            return PIVANE_ConvertToAvi(source.c_str(), path.c_str(), PIVANE_CONVERT_AVI, nullptr, nullptr) != 0
                       ? path
                       : std::string();
        }
        return std::string();
    }

    tavro_test::TempHome m_home;
    QTemporaryDir m_dir;
};

// ---- Playing a file to its end ----------------------------------------------------------------------

struct EndCase {
    const char *name;
    const char *kind;
    const tavro_sim::Clip &(*clip)();
};

class PlayerFileEndTest : public PlayerFileTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PlayerFileEndTest, PlaysEveryPictureThenReportsTheEndOnceOnThePlayersThread) {
    const tavro_sim::Clip &clip = GetParam().clip();
    const auto pictures = static_cast<uint64_t>(clip.frames.size());
    const std::string path = Make(GetParam().kind, clip);
    ASSERT_FALSE(path.empty());

    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.OpenFile(0, path.c_str())) << PIVANE_GetLastError(kPort);
    EXPECT_EQ(channel.GetPlayPos(), 0.0f);
    FileEnds ends;
    ASSERT_TRUE(channel.SetFileEndCallBack(OnFileEnd, &ends));
    ASSERT_TRUE(channel.StartPreview());
    // Sixteen times the normal speed: the file's two seconds pass in an eighth.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(channel.FastPlay());

    ASSERT_TRUE(WaitUntil([&] { return ends.count.load() == 1; })) << "pictures " << Decoded();
    EXPECT_EQ(Decoded(), pictures);
    EXPECT_EQ(channel.GetPlayPos(), 1.0f);
    {
        std::lock_guard<std::mutex> lock(ends.mutex);
        EXPECT_EQ(ends.port, kPort);
        EXPECT_NE(ends.thread, std::this_thread::get_id());
    }
    // The time of the last picture: the file's own frame times, or (without them) its name's.
    EXPECT_EQ(static_cast<int64_t>(channel.GetPlayedTime()), PictureTime(clip, clip.frames.size() - 1));

    // Played again from near the end: the last pictures come again, the end is not reported again. The
    // position is set while paused, so that it is read before the next picture (2.5 ms away at this
    // speed) moves it on.
    ASSERT_TRUE(channel.Pause(true));
    ASSERT_TRUE(channel.SetPlayPos(0.9f));
    EXPECT_FLOAT_EQ(channel.GetPlayPos(), 0.9f);
    ASSERT_TRUE(channel.Pause(false));
    const uint64_t again = pictures - pictures * 9 / 10;
    ASSERT_TRUE(WaitUntil([&] { return Decoded() == pictures + again && channel.GetPlayPos() == 1.0f; }));
    channel.StopPreview();
    ASSERT_TRUE(channel.CloseFile());
    EXPECT_EQ(ends.count.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Recordings, PlayerFileEndTest,
                         ::testing::Values(EndCase{"RawH264", "raw", H264}, EndCase{"RawH265", "raw", H265},
                                           EndCase{"AnnexBH264", "annexb", H264}, EndCase{"AnnexBH265", "annexb", H265},
                                           EndCase{"LibraryAvi", "library-avi", H264},
                                           EndCase{"ConvertedAvi", "converted-avi", H264}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return info.param.name; });

TEST_F(PlayerFileTest, AFileThatEndedBeforeTheCallbackWasSetReportsItsEndToIt) {
    const std::string path = Make("raw", H264());
    ASSERT_TRUE(Engine().OpenFile(kPort, path.c_str()));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Engine().Fast(kPort));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetPlayPos(kPort) == 1.0f; }));
    FileEnds ends;
    ASSERT_TRUE(Engine().SetFileEndCallback(kPort, OnFileEnd, &ends));
    ASSERT_TRUE(WaitUntil([&] { return ends.count.load() == 1; }));
    FileEnds later;
    ASSERT_TRUE(Engine().SetFileEndCallback(kPort, OnFileEnd, &later));
    ASSERT_TRUE(Engine().CloseFile(kPort));
    EXPECT_EQ(ends.count.load(), 1);
    EXPECT_EQ(later.count.load(), 0);
}

// ---- Position, time, pause and steps ------------------------------------------------------------------

TEST_F(PlayerFileTest, PositionPauseAndStepsCountPicturesAndTheTimeFollowsThem) {
    const tavro_sim::Clip &clip = H264();
    const auto pictures = static_cast<uint32_t>(clip.frames.size());
    const std::string path = Make("raw", clip);
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.OpenFile(0, path.c_str()));

    // A position set before the start is where the playback starts.
    ASSERT_TRUE(channel.SetPlayPos(0.5f));
    EXPECT_FLOAT_EQ(channel.GetPlayPos(), 0.5f);
    ASSERT_TRUE(channel.StartPreview());
    ASSERT_TRUE(WaitUntil([&] { return Decoded() >= 1; }));
    ASSERT_TRUE(channel.Pause(true));
    // Set while paused: nothing is shown until a step shows the picture at the position.
    ASSERT_TRUE(channel.SetPlayPos(0.25f));
    const uint32_t at = pictures / 4;
    EXPECT_FLOAT_EQ(channel.GetPlayPos(), static_cast<float>(at) / pictures);

    auto expectShown = [&](uint32_t picture) {
        SCOPED_TRACE("picture " + std::to_string(picture));
        ASSERT_TRUE(WaitUntil([&] { return channel.GetPlayPos() == static_cast<float>(picture + 1) / pictures; }));
        EXPECT_EQ(static_cast<int64_t>(channel.GetPlayedTime()), PictureTime(clip, picture));
        // The frame-time query gives the same time as six integers of the local date and time.
        char buffer[24] = {};
        int32_t length = 0;
        ASSERT_TRUE(channel.QueryInfo(1, buffer, sizeof buffer, &length));
        int32_t fields[6];
        std::memcpy(fields, buffer, sizeof fields);
        const time_t t = static_cast<time_t>(PictureTime(clip, picture));
        std::tm local{};
        localtime_r(&t, &local);
        EXPECT_EQ(std::vector<int32_t>(fields, fields + 6),
                  (std::vector<int32_t>{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec}));
    };
    ASSERT_TRUE(channel.NextFrame());
    expectShown(at);
    ASSERT_TRUE(channel.NextFrame());
    expectShown(at + 1);
    // A step back shows the picture before the one shown, decoded from its key picture.
    ASSERT_TRUE(channel.PreFrame());
    expectShown(at);
    ASSERT_TRUE(channel.PreFrame());
    expectShown(at - 1);

    // Resumed, it plays on to the end.
    FileEnds ends;
    ASSERT_TRUE(channel.SetFileEndCallBack(OnFileEnd, &ends));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(channel.FastPlay());
    ASSERT_TRUE(channel.Pause(false));
    ASSERT_TRUE(WaitUntil([&] { return ends.count.load() == 1; }));
    EXPECT_EQ(channel.GetPlayPos(), 1.0f);
    EXPECT_EQ(static_cast<int64_t>(channel.GetPlayedTime()), PictureTime(clip, pictures - 1));
    channel.StopPreview();
    channel.CloseFile();

    // Each call reached the player, with its value.
    std::vector<std::string> log;
    for (const auto &record : Engine().GetCallLog(kPort)) log.push_back(record.text);
    for (const char *want : {"SetPlayPos(0.5000)", "SetPlayPos(0.2500)", "Pause(1)", "NextFrame()", "PrevFrame()",
                             "Fast()", "Pause(0)", "CloseFile()"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << want;
    }
}

// ---- Conversion through the channel pool -------------------------------------------------------------------

TEST_F(PlayerFileTest, ConversionOfARawRecordingReportsItsProgressAndAFailedOneNothing) {
    TAVRO_REQUIRE(tavro_test::RunTool("ffprobe", {"-version"}).Ok(), "ffprobe");
    const tavro_sim::Clip &clip = H264();
    const std::string source = Path("download_1_2024123456.h264");
    WriteFile(source, PrivateFile(clip));
    const std::string destination = Path("converted.avi");
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();

    // A conversion the player fails writes nothing and reports nothing.
    Engine().FailNext(tavro_player::kTalkPort, Call::ConvertToAvi);
    ConvertProgress failed;
    EXPECT_FALSE(pool->ConvertH264ToAvi(source.c_str(), destination.c_str(), 2, &ConvertProgress::On, &failed));
    EXPECT_TRUE(failed.calls.empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(destination)));

    ConvertProgress progress;
    ASSERT_TRUE(pool->ConvertH264ToAvi(source.c_str(), destination.c_str(), 2, &ConvertProgress::On, &progress));
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ASSERT_GE(progress.calls.size(), 2u);
        const int32_t total = progress.calls.front().second;
        EXPECT_EQ(progress.calls.front().first, 0);
        EXPECT_EQ(progress.calls.back(), std::make_pair(total, total));
        for (size_t i = 0; i + 1 < progress.calls.size(); ++i) EXPECT_LT(progress.calls[i].first, total);
        for (const auto &thread : progress.threads) EXPECT_NE(thread, std::this_thread::get_id());
    }
    const tavro_test::ToolRun probe =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
                                        "stream=codec_name,nb_read_frames:format=duration", "-of",
                                        "default=noprint_wrappers=1", destination});
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=" + std::to_string(clip.frames.size())), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("duration=2.0"), std::string::npos) << probe.out;

    // The converted file plays like the recording it came from.
    ASSERT_TRUE(Engine().OpenFile(kPort, destination.c_str()));
    EXPECT_EQ(Engine().GetPlayPos(kPort), 0.0f);
    ASSERT_TRUE(Engine().CloseFile(kPort));
}

// ---- Refusals -------------------------------------------------------------------------------------------

TEST_F(PlayerFileTest, CallsThatDoNotFitAFileOrAStreamAreRefusedWithTheReason) {
    const std::string raw = Make("raw", H264());
    const std::string garbage = Path("garbage.h264");
    WriteFile(garbage, Bytes(100000, 0x5A));
    const std::string empty = Path("empty.avi");
    WriteFile(empty, {});
    const std::string missing = Path("missing.avi");

    struct Refusal {
        const char *name;
        std::function<bool()> call;
        uint32_t error;
    };
    const Refusal refusals[] = {
        {"missing file", [&] { return Engine().OpenFile(kPort, missing.c_str()); }, tavro_player::kErrorFile},
        {"empty file", [&] { return Engine().OpenFile(kPort, empty.c_str()); }, tavro_player::kErrorFile},
        {"no picture", [&] { return Engine().OpenFile(kPort, garbage.c_str()); }, tavro_player::kErrorFile},
        {"file on an open stream",
         [&] {
             Engine().OpenStream(kPort, nullptr, 0, 100000);
             return Engine().OpenFile(kPort, raw.c_str());
         },
         tavro_player::kErrorAlreadyOpen},
        {"position of a stream",
         [&] {
             Engine().OpenStream(kPort, nullptr, 0, 100000);
             return Engine().SetPlayPos(kPort, 0.5f);
         },
         tavro_player::kErrorNotSupported},
        {"step back on a stream",
         [&] {
             Engine().OpenStream(kPort, nullptr, 0, 100000);
             Engine().Play(kPort, 0);
             return Engine().PrevFrame(kPort);
         },
         tavro_player::kErrorNotSupported},
        {"close file of a stream",
         [&] {
             Engine().OpenStream(kPort, nullptr, 0, 100000);
             return Engine().CloseFile(kPort);
         },
         tavro_player::kErrorOrder},
        {"input to a file",
         [&] {
             Engine().OpenFile(kPort, raw.c_str());
             const uint8_t bytes[4] = {0, 0, 0, 1};
             return Engine().InputData(kPort, bytes, 4);
         },
         tavro_player::kErrorOrder},
        {"position past the end",
         [&] {
             Engine().OpenFile(kPort, raw.c_str());
             return Engine().SetPlayPos(kPort, 1.5f);
         },
         tavro_player::kErrorBadArgument},
        {"step back before the start",
         [&] {
             Engine().OpenFile(kPort, raw.c_str());
             return Engine().PrevFrame(kPort);
         },
         tavro_player::kErrorOrder},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(Engine().GetLastError(kPort), r.error);
        Engine().CloseStream(kPort);
    }
    EXPECT_EQ(Engine().GetPlayPos(kPort), -1.0f);
}

// ---- The AVI indexer on the two layouts of movie data and on cut files -----------------------------

// A header of one H.264 stream at 25 pictures a second (CAviFile::HeaderProc).
uint32_t TestStreamList(const void *, const CAviFile::Counts &counts, uint8_t *h) {
    return tavro_test::H264StreamList(counts, h, 160, 120);
}

// Each picture of the clip in a chunk of odd size whose low size byte is a capital letter (the
// picture followed by zero bytes, which a decoder passes over): after each chunk the byte at the
// padded offset of an unpadded file is then "0dc" and a letter, which looks like a chunk id to a
// reader that allows any letters.
Bytes OddPicture(const Bytes &picture) {
    Bytes out = picture;
    while ((out.size() & 1) == 0 || (out.size() & 0xFF) < 'A' || (out.size() & 0xFF) > 'Z') out.push_back(0);
    return out;
}

struct LayoutCase {
    const char *name;
    bool padded;  // RIFF's pad byte after each odd chunk
    bool cut;     // the writer was killed: no end written, the last chunk half there
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class AviLayoutTest : public PlayerFileTest, public ::testing::WithParamInterface<LayoutCase> {};

// Every whole picture of the file is found, whichever layout it has and whether it was finished;
// a cut file that FinishCutFile finished is read whole by ffprobe too, and by the indexer again.
TEST_P(AviLayoutTest, TheIndexerFindsEveryWholePicture) {
    const LayoutCase &c = GetParam();
    const tavro_sim::Clip &clip = H264();
    const std::string path = Path(std::string(c.name) + ".avi");
    CAviFile::Format format;
    format.header = &TestStreamList;
    format.padChunks = c.padded;
    std::unique_ptr<CAviFile> file = CAviFile::Create(path.c_str(), format);
    ASSERT_NE(file, nullptr);
    uint64_t lastChunk = 0;
    for (const auto &frame : clip.frames) {
        const Bytes picture = OddPicture(frame.data);
        const CAviFile::Piece piece{picture.data(), picture.size()};
        lastChunk = QFile(QString::fromStdString(path)).size();
        ASSERT_EQ(file->WriteChunk("00dc", frame.key ? CAviFile::kKeyFrameFlag : 0, &piece, 1),
                  CAviFile::ChunkResult::Written);
    }
    size_t whole = clip.frames.size();
    if (c.cut) {
        file.reset();  // closed as it stands: the header is the one written at the first chunk
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(lastChunk + 20)), 0);
        --whole;
    } else {
        ASSERT_TRUE(file->Finish());
    }
    auto pictures = [&] {
        std::shared_ptr<const tavro_player::CFileSource> source;
        EXPECT_EQ(tavro_player::CFileSource::Open(path.c_str(), &source), tavro_player::kErrorNone);
        return source == nullptr ? 0u : source->PictureCount();
    };
    EXPECT_EQ(pictures(), whole);
    if (!c.cut) return;

    ASSERT_TRUE(CAviFile::FinishCutFile(path.c_str()));
    EXPECT_EQ(pictures(), whole) << "after the finish";
    const tavro_test::ToolRun probe = tavro_test::FfprobeCountingFrames(path, "stream=nb_frames,nb_read_frames");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), std::to_string(whole) + "," + std::to_string(whole))
        << "the header's count and the frames read";
    const auto size = QFile(QString::fromStdString(path)).size();
    EXPECT_TRUE(CAviFile::FinishCutFile(path.c_str())) << "a finished file";
    EXPECT_EQ(QFile(QString::fromStdString(path)).size(), size) << "is left as it is";
}

INSTANTIATE_TEST_SUITE_P(Layouts, AviLayoutTest,
                         ::testing::Values(LayoutCase{"Unpadded", false, false}, LayoutCase{"Padded", true, false},
                                           LayoutCase{"UnpaddedCut", false, true}, LayoutCase{"PaddedCut", true, true}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

}  // namespace
