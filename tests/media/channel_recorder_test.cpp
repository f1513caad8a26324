// Local recording by a decode channel: the record slots' AVI files of the maker's stream (read back
// by ffprobe and ffmpeg), raw files of the other players' streams (byte for byte), the H.265 switch,
// the refused starts, and recording while another thread starts, stops and replaces the parser.
#include "media/channel_recorder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avi/avi_file.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "media/avi_writer.h"
#include "media/decode_soft_channel.h"
#include "sim/clip.h"
#include "support/error_log.h"
#include "support/private_frames.h"
#include "support/run_tool.h"
#include "support/sim_clips.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using tavro_test::Bytes;

std::shared_ptr<const tavro_sim::Clip> ClipOf(const char *codec) { return tavro_test::SimClip(codec, 352, 288); }

Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// "codec,width,height,packets" of the video stream and "codec,rate,channels,packets" of the audio.
std::string Probe(const std::string &path, const char *stream, const char *entries) {
    const tavro_test::ToolRun run = tavro_test::RunTool(
        "ffprobe",
        {"-v", "error", "-count_packets", "-select_streams", stream, "-show_entries", entries, "-of", "csv=p=0", path});
    if (!run.Ok()) return "ffprobe failed: " + run.Failure();
    return tavro_test::Trimmed(run.out);
}
std::string ProbeVideo(const std::string &path) {
    return Probe(path, "v:0", "stream=codec_name,width,height,nb_read_packets");
}
std::string ProbeAudio(const std::string &path) {
    return Probe(path, "a:0", "stream=codec_name,sample_rate,channels,nb_read_packets");
}

// ffmpeg decodes the whole file and reports nothing.
std::string DecodeErrors(const std::string &path, const char *format = nullptr) {
    std::vector<std::string> args = {"-v", "error"};
    if (format != nullptr) args.insert(args.end(), {"-f", format});
    args.insert(args.end(), {"-i", path, "-f", "null", "-"});
    const tavro_test::ToolRun run = tavro_test::RunTool("ffmpeg", args, tavro_test::ToolOptions({}, 60000));
    if (!run.Ok()) return "ffmpeg failed: " + run.Failure();
    return run.err;
}

// A maker's stream: the clip's frames with 320 bytes of A-law audio after each and an information
// frame after each I frame, joined and cut into blocks of varying size (frames split across blocks).
struct Stream {
    std::vector<Bytes> units;  // the frames, one after the other
    Bytes bytes;               // the same, joined
    size_t videoFrames = 0;
    size_t audioFrames = 0;
};

Stream MakerStream(const tavro_sim::Clip &clip, size_t frames, size_t skipFirst = 0) {
    Stream s;
    const std::vector<Bytes> framed = tavro_test::FramedClip(clip, frames + skipFirst);
    const std::vector<uint8_t> &tone = tavro_sim::AlawTone();
    for (size_t i = skipFirst; i < framed.size(); ++i) {
        s.units.push_back(framed[i]);
        ++s.videoFrames;
        if (framed[i][3] == 0xFC) s.units.push_back(tavro_test::InfoFrame(100));
        s.units.push_back(tavro_test::AudioFrame(Bytes(tone.begin(), tone.begin() + 320)));
        ++s.audioFrames;
    }
    for (const Bytes &unit : s.units) s.bytes.insert(s.bytes.end(), unit.begin(), unit.end());
    return s;
}

std::vector<Bytes> Blocks(const Bytes &bytes) {
    static const size_t kSizes[] = {1000, 4096, 77, 20000, 3};
    std::vector<Bytes> out;
    for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(kSizes[i % 5], bytes.size() - at);
        out.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// The paths of the files the slot ended, handed out once.
std::vector<std::string> EndedPaths(CDecodeSoftChannel &channel, int32_t slot) {
    std::vector<std::string> paths;
    for (const EndedRecordFile &file : channel.Recorder().TakeEndedFiles(slot)) paths.push_back(file.path);
    return paths;
}

int64_t WallMs() { return tavro::Clock::NowLocal().toMSecsSinceEpoch(); }

class ChannelRecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    std::string Path(const std::string &name) const { return m_dir.path().toStdString() + "/" + name; }
    static void Feed(CDecodeSoftChannel &channel, const Bytes &bytes) {
        for (const Bytes &block : Blocks(bytes)) {
            channel.InputData(block.data(), static_cast<uint32_t>(block.size()), 0, 0, 0, false);
        }
    }
    static void FeedBlock(CDecodeSoftChannel &channel, const Bytes &block) {
        channel.InputData(block.data(), static_cast<uint32_t>(block.size()), 0, 0, 0, false);
    }
    QTemporaryDir m_dir;
};

TEST(ChannelRecorderPaths, AnAviPathIsOneWhoseLastComponentEndsInDotAvi) {
    const struct {
        const char *path;
        bool avi;
    } kCases[] = {
        {"a.h264", false},
        {"D:/rec/1/20240101120000000.avi", true},
        {".avi", false},
        {"x.avi.h264", false},
        {"/home/u/.avi-rec/Ch1_Davis/20240101.h264", false},
        {"/home/u/.local/avi/x.avi", true},
        {"/rec/.avi", false},
        {"/rec/movie.AVI", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(CChannelRecorder::IsAviPath(c.path), c.avi) << (c.path ? c.path : "(null)");
    }
    EXPECT_EQ(CChannelRecorder::H265PathOf("/rec/1/x.avi"), "/rec/1/x.h265");
}

// The three slots of a maker's channel record the same frames into three AVI files, from the first I
// frame on; ffprobe finds H.264 video of the clip's size and 16-bit PCM audio, one packet per frame.
TEST_F(ChannelRecorderTest, EverySlotOfAMakersChannelWritesAnAviThatReadersPlay) {
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(21);
    ASSERT_TRUE(channel.open(0, true));
    const std::string plan = Path("plan/20240101120000.avi");  // the folder is made
    const std::string motion = Path("motion.avi");
    const std::string alarm = Path("alarm.avi");
    ASSERT_TRUE(channel.StartPlanRecord(plan.c_str()));
    ASSERT_TRUE(channel.StartMotionRecord(motion.c_str()));
    ASSERT_TRUE(channel.StartAlarmRecord(alarm.c_str()));
    EXPECT_TRUE(channel.IsPlanRecording() && channel.IsMotionRecording() && channel.IsAlarmRecording());

    // The stream joins in the middle of a group of pictures: the P frames before the next I frame
    // are not written.
    const size_t gop = static_cast<size_t>(tavro_sim::ClipGopLength(clip->video));
    const Stream lead = MakerStream(*clip, gop - 3, 3);
    const Stream body = MakerStream(*clip, 2 * gop);
    Feed(channel, lead.bytes);
    Feed(channel, body.bytes);

    int32_t h265 = -1;
    EXPECT_TRUE(channel.StopPlanRecord(&h265));
    EXPECT_EQ(h265, 0);
    EXPECT_TRUE(channel.StopMotionRecord(nullptr));
    EXPECT_TRUE(channel.StopAlarmRecord(nullptr));
    EXPECT_FALSE(channel.IsPlanRecording() || channel.IsMotionRecording() || channel.IsAlarmRecording());
    EXPECT_FALSE(channel.StopPlanRecord(&h265)) << "nothing was recording";

    EXPECT_EQ(ProbeVideo(plan), "h264,352,288," + std::to_string(body.videoFrames));
    // Audio that came before the first I frame (with the lead) is not written either.
    EXPECT_EQ(ProbeAudio(plan), "pcm_s16le,8000,1," + std::to_string(body.audioFrames));
    EXPECT_EQ(DecodeErrors(plan), "");
    EXPECT_TRUE(ReadAll(motion) == ReadAll(plan));
    EXPECT_TRUE(ReadAll(alarm) == ReadAll(plan));
    EXPECT_FALSE(Exists(plan + ".idx"));
    channel.close();
}

// A slot file's span runs from its first written picture to its last: the P frames before the
// first I frame write nothing, the pictures fed later move its end, and the stop keeps the span of
// the file it closed. Each time is the wall clock at the file's start plus the monotonic time since:
// the pauses between the feeds show in it whatever the machine's speed (within the 2 ms by which the
// two clocks' milliseconds, each rounded down, can differ).
TEST_F(ChannelRecorderTest, ASlotFilesSpanRunsFromItsFirstWrittenPictureToItsLast) {
    using namespace std::chrono_literals;
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(22);
    ASSERT_TRUE(channel.open(0, true));
    const int64_t opened = WallMs();
    ASSERT_TRUE(channel.StartPlanRecord(Path("span.avi").c_str()));
    const size_t gop = static_cast<size_t>(tavro_sim::ClipGopLength(clip->video));
    Feed(channel, MakerStream(*clip, gop - 3, 3).bytes);
    EXPECT_FALSE(channel.SlotSpan(CChannelRecorder::kPlanSlot).Known()) << "nothing before the first I frame";

    std::this_thread::sleep_for(200ms);
    Feed(channel, MakerStream(*clip, gop).bytes);
    const int64_t afterFirst = WallMs();
    const RecordedSpan first = channel.SlotSpan(CChannelRecorder::kPlanSlot);
    ASSERT_TRUE(first.Known());
    EXPECT_GE(first.firstMs, opened + 200 - 2) << "the first picture came after the pause, not at the opening";
    EXPECT_LE(first.lastMs, afterFirst + 2);

    std::this_thread::sleep_for(200ms);
    Feed(channel, MakerStream(*clip, gop).bytes);
    const int64_t afterLast = WallMs();
    EXPECT_TRUE(channel.StopPlanRecord(nullptr));
    const RecordedSpan span = channel.SlotSpan(CChannelRecorder::kPlanSlot);
    EXPECT_EQ(span.firstMs, first.firstMs);
    EXPECT_GE(span.lastMs, first.lastMs + 200 - 2);
    EXPECT_LE(span.lastMs, afterLast + 2);
    channel.close();
}

// After a frame the parser reports lost, writing resumes at the next I frame.
TEST_F(ChannelRecorderTest, AfterALostFrameTheAviResumesAtTheNextIFrame) {
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(22);
    ASSERT_TRUE(channel.open(1, true));
    const std::string plan = Path("lost.avi");
    ASSERT_TRUE(channel.StartPlanRecord(plan.c_str()));
    const size_t gop = static_cast<size_t>(tavro_sim::ClipGopLength(clip->video));
    const std::vector<Bytes> frames = tavro_test::FramedClip(*clip, 3 * gop);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 2) {
            // Frame 2 is lost on the way: bytes that begin no frame come instead. The parser skips
            // them and reports frame 3 lost.
            FeedBlock(channel, Bytes(40, 0xEE));
            continue;
        }
        FeedBlock(channel, frames[i]);
    }
    ASSERT_TRUE(channel.StopPlanRecord(nullptr));
    // Frames 0 and 1, then nothing until the I frame that opens the second group.
    EXPECT_EQ(ProbeVideo(plan), "h264,352,288," + std::to_string(2 + 2 * gop));
    EXPECT_EQ(DecodeErrors(plan), "");
    channel.close();
}

// A maker's stream that is H.265 from the start: the AVI, which holds nothing, is removed, and the
// recording is the raw ".h265" file of every block since the switch, which a reader decodes.
TEST_F(ChannelRecorderTest, AnH265StreamIsRecordedRawBesideNoAvi) {
    auto clip = ClipOf("h265");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(23);
    ASSERT_TRUE(channel.open(0, true));
    const std::string plan = Path("h265.avi");
    const std::string raw = Path("h265.h265");
    ASSERT_TRUE(channel.StartPlanRecord(plan.c_str()));
    // The first block holds a whole I frame: the switch comes with it.
    const Stream stream = MakerStream(*clip, 20);
    for (const Bytes &unit : stream.units) FeedBlock(channel, unit);
    EXPECT_TRUE(channel.IsPlanRecording());

    // A parser made anew (the reconnect of a plan recording) does not change what the slot writes.
    channel.ReleaseFrameParser();
    channel.CreateFrameParser();
    const Stream more = MakerStream(*clip, 10);
    Feed(channel, more.bytes);

    int32_t h265 = 0;
    ASSERT_TRUE(channel.StopPlanRecord(&h265));
    EXPECT_EQ(h265, 1);
    EXPECT_FALSE(Exists(plan));
    EXPECT_TRUE(EndedPaths(channel, CChannelRecorder::kPlanSlot).empty());
    Bytes expected = stream.bytes;
    expected.insert(expected.end(), more.bytes.begin(), more.bytes.end());
    EXPECT_TRUE(ReadAll(raw) == expected) << "every block fed since the switch";
    const tavro_test::ToolRun frames =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-f", "hevc", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0", raw});
    ASSERT_TRUE(frames.Ok()) << frames.Failure();
    EXPECT_EQ(tavro_test::Trimmed(frames.out), "hevc,30");
    channel.close();
}

// A stream that turns to H.265 during a recording keeps the AVI recorded so far, finished.
TEST_F(ChannelRecorderTest, ASwitchToH265DuringARecordingKeepsTheAvi) {
    auto h264 = ClipOf("h264");
    auto h265 = ClipOf("h265");
    ASSERT_FALSE(h264->Empty() || h265->Empty());
    CDecodeSoftChannel channel(24);
    ASSERT_TRUE(channel.open(0, true));
    const std::string alarm = Path("switch.avi");
    ASSERT_TRUE(channel.StartAlarmRecord(alarm.c_str()));
    for (const Bytes &frame : tavro_test::FramedClip(*h264, 12)) FeedBlock(channel, frame);
    Bytes raw;
    for (const Bytes &frame : tavro_test::FramedClip(*h265, 12)) {
        FeedBlock(channel, frame);
        raw.insert(raw.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(EndedPaths(channel, CChannelRecorder::kAlarmSlot), std::vector<std::string>{alarm});
    int32_t flag = 0;
    ASSERT_TRUE(channel.StopAlarmRecord(&flag));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ProbeVideo(alarm), "h264,352,288,12");
    EXPECT_EQ(DecodeErrors(alarm), "");
    EXPECT_TRUE(ReadAll(Path("switch.h265")) == raw) << "from the block of the first H.265 frame on";
    channel.close();
}

// The other players' streams are recorded raw: each closed file holds exactly the blocks fed while
// it was open (the last one too, and a block above 1 MiB whole), and nothing carries into the next.
TEST_F(ChannelRecorderTest, RawRecordingsHoldExactlyTheBlocksFedWhileOpen) {
    const Bytes big(1024 * 1024 + 4099, 0x3C);
    for (const int32_t type : {2, 3, 5, 7}) {
        SCOPED_TRACE("decoder type " + std::to_string(type));
        CDecodeSoftChannel channel(30 + type);
        ASSERT_TRUE(channel.open(type, true));
        const std::string tag = std::to_string(type);
        ASSERT_TRUE(channel.StartPlanRecord(Path("plan" + tag + ".h264").c_str()));
        ASSERT_TRUE(channel.StartMotionRecord(Path("motion" + tag + ".h264").c_str()));
        ASSERT_TRUE(channel.StartAlarmRecord(Path("alarm" + tag + ".h264").c_str()));
        if (type == 5) {
            ASSERT_TRUE(channel.StartManualRecord(Path("manual5.h264").c_str(), 0));
        }

        Bytes fed;
        for (const Bytes &block : {Bytes{1, 2, 3}, big, Bytes(700, 0x11)}) {
            FeedBlock(channel, block);
            fed.insert(fed.end(), block.begin(), block.end());
        }
        EXPECT_TRUE(channel.StopPlanRecord(nullptr));
        EXPECT_TRUE(ReadAll(Path("plan" + tag + ".h264")) == fed);
        // The plan slot's next file starts empty.
        ASSERT_TRUE(channel.StartPlanRecord(Path("plan" + tag + "-next.h264").c_str()));
        FeedBlock(channel, Bytes{9, 9});
        fed.insert(fed.end(), {9, 9});
        EXPECT_TRUE(channel.StopPlanRecord(nullptr));
        EXPECT_TRUE(ReadAll(Path("plan" + tag + "-next.h264")) == (Bytes{9, 9}));
        EXPECT_TRUE(channel.StopMotionRecord(nullptr));
        EXPECT_TRUE(channel.StopAlarmRecord(nullptr));
        EXPECT_TRUE(ReadAll(Path("motion" + tag + ".h264")) == fed);
        EXPECT_TRUE(ReadAll(Path("alarm" + tag + ".h264")) == fed);
        if (type == 5) {
            EXPECT_TRUE(channel.StopManualRecord());
            EXPECT_TRUE(ReadAll(Path("manual5.h264")) == fed);
        }
        channel.close();
    }
}

// Starts that cannot record answer false and leave the slot idle; an existing file is never touched.
TEST_F(ChannelRecorderTest, StartsThatCannotRecordAreRefused) {
    CDecodeSoftChannel channel(25);
    ASSERT_TRUE(channel.open(0, true));
    const std::string existing = Path("existing.avi");
    { std::ofstream(existing) << "earlier recording"; }
    const std::string existingRaw = Path("existing.h264");
    { std::ofstream(existingRaw) << "earlier raw"; }

    EXPECT_FALSE(channel.StartPlanRecord(existing.c_str()));
    EXPECT_FALSE(channel.StartMotionRecord(existingRaw.c_str()));
    EXPECT_FALSE(channel.StartAlarmRecord(Path("no/such/folder/x.avi").c_str())) << "one folder level only";
    EXPECT_FALSE(channel.StartPlanRecord(""));
    EXPECT_FALSE(channel.StartPlanRecord(nullptr));
    EXPECT_FALSE(channel.IsPlanRecording() || channel.IsMotionRecording() || channel.IsAlarmRecording());
    EXPECT_EQ(ReadAll(existing).size(), 17u);
    EXPECT_EQ(ReadAll(existingRaw).size(), 11u);
    EXPECT_FALSE(Exists(Path("no/such")));

    // A writer that cannot write its header: no recording is reported.
    static const AviWriterIo kFailing = {
        [](int, const void *, size_t, off_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        },
        [](int, off_t) { return 0; },
    };
    AviWriterSetIo(&kFailing);
    EXPECT_FALSE(channel.StartPlanRecord(Path("full.avi").c_str()));
    AviWriterSetIo(nullptr);
    EXPECT_FALSE(channel.IsPlanRecording());

    // A start on a slot that records stops it and answers false.
    ASSERT_TRUE(channel.StartPlanRecord(Path("first.avi").c_str()));
    EXPECT_FALSE(channel.StartPlanRecord(Path("second.avi").c_str()));
    EXPECT_FALSE(channel.IsPlanRecording());
    EXPECT_FALSE(Exists(Path("second.avi")));
    channel.close();
}

// One thread feeds the stream (the SDK's stream thread) while another starts and stops recordings
// and replaces the parser; every finished AVI reads in ffprobe.
TEST_F(ChannelRecorderTest, RecordingWhileAnotherThreadStartsStopsAndReplacesTheParser) {
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(26);
    ASSERT_TRUE(channel.open(0, true));
    const Stream stream = MakerStream(*clip, 50);
    const std::vector<Bytes> blocks = Blocks(stream.bytes);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread feeder([&] {
        while (!stop.load()) {
            for (const Bytes &block : blocks) FeedBlock(channel, block);
            ++passes;
        }
    });
    // Two whole passes over the stream hold I frames whatever block the feeder was at.
    auto twoPasses = [&] {
        const int from = passes.load();
        return tavro_test::WaitUntil([&] { return passes.load() >= from + 2; });
    };
    std::vector<std::string> finished;
    for (int i = 0; i < 12; ++i) {
        const std::string path = Path("loop" + std::to_string(i) + ".avi");
        ASSERT_TRUE(channel.StartPlanRecord(path.c_str()));
        ASSERT_TRUE(twoPasses());
        if (i % 3 == 0) {
            channel.ReleaseFrameParser();
            channel.CreateFrameParser();
            ASSERT_TRUE(twoPasses());
        }
        ASSERT_TRUE(channel.StopPlanRecord(nullptr));
        finished.push_back(path);
    }
    stop.store(true);
    feeder.join();
    for (const std::string &path : finished) {
        SCOPED_TRACE(path);
        const std::string video = ProbeVideo(path);
        EXPECT_EQ(video.rfind("h264,352,288,", 0), 0u) << video;
        EXPECT_EQ(DecodeErrors(path), "") << "every recording begins with a whole frame";
    }
    channel.close();
}

Bytes Joined(const std::vector<Bytes> &units, size_t from, size_t to) {
    Bytes out;
    for (size_t i = from; i < to; ++i) out.insert(out.end(), units[i].begin(), units[i].end());
    return out;
}
Bytes Head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }
Bytes Tail(const Bytes &b, size_t n) { return Bytes(b.begin() + static_cast<ptrdiff_t>(n), b.end()); }

// A recording stopped in the middle of an I frame, and the next one started in the middle of a P
// frame while the stream ran on: the second file begins at the next whole I frame, never with the
// first half of the old I frame completed by later bytes.
TEST_F(ChannelRecorderTest, ARecordingStartedAfterAPauseBeginsWithAWholeFrame) {
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const size_t gop = static_cast<size_t>(tavro_sim::ClipGopLength(clip->video));
    ASSERT_GE(gop, 4u);
    const std::vector<Bytes> frames = tavro_test::FramedClip(*clip, 4 * gop);
    CDecodeSoftChannel channel(27);
    ASSERT_TRUE(channel.open(0, true));
    const std::string first = Path("first.avi");
    const std::string second = Path("second.avi");
    ASSERT_TRUE(channel.StartPlanRecord(first.c_str()));
    for (size_t i = 0; i < gop; ++i) FeedBlock(channel, frames[i]);
    const Bytes &iFrame = frames[gop];
    FeedBlock(channel, Head(iFrame, iFrame.size() / 2));
    ASSERT_TRUE(channel.StopPlanRecord(nullptr));
    // The stream goes on while nothing records.
    FeedBlock(channel, Tail(iFrame, iFrame.size() / 2));
    for (size_t i = gop + 1; i < gop + 2; ++i) FeedBlock(channel, frames[i]);
    const Bytes &pFrame = frames[gop + 2];
    FeedBlock(channel, Head(pFrame, 20));
    ASSERT_TRUE(channel.StartPlanRecord(second.c_str()));
    FeedBlock(channel, Tail(pFrame, 20));
    for (size_t i = gop + 3; i < frames.size(); ++i) FeedBlock(channel, frames[i]);
    ASSERT_TRUE(channel.StopPlanRecord(nullptr));

    EXPECT_EQ(ProbeVideo(first), "h264,352,288," + std::to_string(gop));
    EXPECT_EQ(ProbeVideo(second), "h264,352,288," + std::to_string(2 * gop)) << "from the third I frame on";
    EXPECT_EQ(DecodeErrors(second), "");
    channel.close();
}

// The stream turns to H.265 in the middle of a block: the AVI keeps every H.264 frame, and the raw
// file holds every byte from the first H.265 frame on, the frame the turn cut across included.
TEST_F(ChannelRecorderTest, ATurnToH265InsideABlockLosesNothing) {
    auto h264 = ClipOf("h264");
    auto h265 = ClipOf("h265");
    ASSERT_FALSE(h264->Empty() || h265->Empty());
    const std::vector<Bytes> before = tavro_test::FramedClip(*h264, 12);
    const std::vector<Bytes> after = tavro_test::FramedClip(*h265, 12);
    CDecodeSoftChannel channel(28);
    ASSERT_TRUE(channel.open(0, true));
    const std::string plan = Path("turn.avi");
    ASSERT_TRUE(channel.StartPlanRecord(plan.c_str()));
    for (size_t i = 0; i + 1 < before.size(); ++i) FeedBlock(channel, before[i]);
    // One block: the last H.264 frame, the first H.265 frame (an I frame) and half of the next.
    Bytes turn = before.back();
    turn.insert(turn.end(), after[0].begin(), after[0].end());
    const Bytes half = Head(after[1], after[1].size() / 2);
    turn.insert(turn.end(), half.begin(), half.end());
    FeedBlock(channel, turn);
    FeedBlock(channel, Tail(after[1], after[1].size() / 2));
    for (size_t i = 2; i < after.size(); ++i) FeedBlock(channel, after[i]);
    int32_t flag = 0;
    ASSERT_TRUE(channel.StopPlanRecord(&flag));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(EndedPaths(channel, CChannelRecorder::kPlanSlot), std::vector<std::string>{plan});
    EXPECT_EQ(ProbeVideo(plan), "h264,352,288,12");
    EXPECT_EQ(DecodeErrors(plan), "");
    const Bytes raw = ReadAll(Path("turn.h265"));
    EXPECT_TRUE(raw == Joined(after, 0, after.size())) << raw.size() << " bytes of " << Joined(after, 0, 12).size();
    const tavro_test::ToolRun count =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-f", "hevc", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", Path("turn.h265")});
    ASSERT_TRUE(count.Ok()) << count.Failure();
    EXPECT_EQ(tavro_test::Trimmed(count.out), "12");
    channel.close();
}

// A stream that turns to H.265 when the raw file's name is taken: the recording ends there, and the
// AVI recorded so far is handed out as an ended file, finished; the error log says why.
TEST_F(ChannelRecorderTest, AnH265FileThatCannotBeMadeEndsTheRecordingAndKeepsTheAvi) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    auto h264 = ClipOf("h264");
    auto h265 = ClipOf("h265");
    ASSERT_FALSE(h264->Empty() || h265->Empty());
    CDecodeSoftChannel channel(29);
    ASSERT_TRUE(channel.open(0, true));
    const std::string motion = Path("blocked.avi");
    { std::ofstream(Path("blocked.h265")) << "taken"; }
    ASSERT_TRUE(channel.StartMotionRecord(motion.c_str()));
    for (const Bytes &frame : tavro_test::FramedClip(*h264, 12)) FeedBlock(channel, frame);
    for (const Bytes &frame : tavro_test::FramedClip(*h265, 4)) FeedBlock(channel, frame);
    EXPECT_FALSE(channel.IsMotionRecording());
    EXPECT_EQ(EndedPaths(channel, CChannelRecorder::kMotionSlot), std::vector<std::string>{motion});
    EXPECT_TRUE(EndedPaths(channel, CChannelRecorder::kMotionSlot).empty()) << "handed out once";
    EXPECT_FALSE(channel.StopMotionRecord(nullptr));
    EXPECT_EQ(ProbeVideo(motion), "h264,352,288,12");
    EXPECT_EQ(ReadAll(Path("blocked.h265")).size(), 5u) << "the file in the way is left alone";
    channel.close();
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_EQ(log.count("H.265 file could not be made"), 1) << log.toStdString();
}

// A disk of `g_diskBytes` for each AVI file, for the writer's write seam: a write past it takes what
// fits and then fails with ENOSPC; a cut gives the room back.
uint64_t g_diskBytes = 0;
ssize_t SmallDisk(int fd, const void *data, size_t length, off_t offset) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (end <= g_diskBytes || end <= static_cast<uint64_t>(st.st_size)) return ::pwrite(fd, data, length, offset);
    if (static_cast<uint64_t>(offset) >= g_diskBytes) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, static_cast<size_t>(g_diskBytes - static_cast<uint64_t>(offset)), offset);
}

// What a recording of every slot leaves when its writes fail: each file that holds a frame is a
// finished AVI that readers decode, handed out as ended; the slots no longer record; one error-log
// line per file.
void ExpectEndedFilesAreFinishedAvis(CDecodeSoftChannel &channel, const std::vector<std::string> &paths) {
    for (int32_t slot = 0; slot < CChannelRecorder::kSlotCount; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        EXPECT_FALSE(channel.Recorder().IsRecording(slot));
        const std::vector<std::string> ended = EndedPaths(channel, slot);
        ASSERT_EQ(ended, std::vector<std::string>{paths[static_cast<size_t>(slot)]});
        const std::string video = ProbeVideo(ended[0]);
        EXPECT_EQ(video.rfind("h264,352,288,", 0), 0u) << video;
        EXPECT_EQ(DecodeErrors(ended[0]), "");
        EXPECT_FALSE(Exists(ended[0] + ".idx"));
    }
}

// The writer's write seam makes each slot's disk full at a different size; the slots end one by
// one and the others go on until theirs is full too.
TEST_F(ChannelRecorderTest, AFailedWriteEndsTheSlotsFileAsAFinishedAvi) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(30);
    ASSERT_TRUE(channel.open(0, true));
    const std::vector<std::string> paths = {Path("plan.avi"), Path("motion.avi"), Path("alarm.avi")};
    ASSERT_TRUE(channel.StartPlanRecord(paths[0].c_str()));
    ASSERT_TRUE(channel.StartMotionRecord(paths[1].c_str()));
    ASSERT_TRUE(channel.StartAlarmRecord(paths[2].c_str()));
    const Stream stream = MakerStream(*clip, 40);
    static const AviWriterIo kSmallDisk = {SmallDisk, [](int fd, off_t length) { return ::ftruncate(fd, length); }};
    AviWriterSetIo(&kSmallDisk);
    g_diskBytes = stream.bytes.size() / 3;
    Feed(channel, Head(stream.bytes, stream.bytes.size() / 2));
    EXPECT_FALSE(channel.IsPlanRecording() || channel.IsMotionRecording() || channel.IsAlarmRecording());
    AviWriterSetIo(nullptr);
    ExpectEndedFilesAreFinishedAvis(channel, paths);
    for (const std::string &path : paths) EXPECT_LE(ReadAll(path).size(), g_diskBytes);
    channel.close();
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_EQ(log.count("a write to its file failed"), 3) << log.toStdString();
}

// The same on a real file system that fills up: a 3 MB tmpfs. Mounting needs root; without it
// the write-seam test above covers the same cases.
TEST_F(ChannelRecorderTest, AFullFileSystemEndsEverySlotsFileAsAFinishedAvi) {
    const std::string mountPoint = Path("tmpfs");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=3m") != 0) {
        GTEST_SKIP() << "no tmpfs could be mounted (" << std::strerror(errno)
                     << "); AFailedWriteEndsTheSlotsFileAsAFinishedAvi covers the same cases";
    }
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(31);
    ASSERT_TRUE(channel.open(0, true));
    const std::vector<std::string> paths = {mountPoint + "/plan.avi", mountPoint + "/motion.avi",
                                            mountPoint + "/alarm.avi"};
    ASSERT_TRUE(channel.StartPlanRecord(paths[0].c_str()));
    ASSERT_TRUE(channel.StartMotionRecord(paths[1].c_str()));
    ASSERT_TRUE(channel.StartAlarmRecord(paths[2].c_str()));
    const Stream stream = MakerStream(*clip, 100);
    for (int pass = 0; pass < 200; ++pass) {
        Feed(channel, stream.bytes);
        if (!channel.IsPlanRecording() && !channel.IsMotionRecording() && !channel.IsAlarmRecording()) break;
    }
    ExpectEndedFilesAreFinishedAvis(channel, paths);
    channel.close();
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_EQ(log.count("a write to its file failed"), 3) << log.toStdString();
}

// Decoder type 5's plain manual file: the write its disk refuses (here the process's file size
// limit) ends the recording. The channel says so until the stop, which finds the file closed with
// what landed before, and nothing after it is written.
TEST_F(ChannelRecorderTest, APlainManualFileThatCannotBeWrittenEndsTheRecording) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    CDecodeSoftChannel channel(32);
    ASSERT_TRUE(channel.open(5, true));
    const std::string path = Path("manual5.h264");
    ASSERT_TRUE(channel.StartManualRecord(path.c_str(), 0));
    const Bytes block(64 * 1024, 0x3C);
    FeedBlock(channel, block);
    EXPECT_FALSE(channel.ManualRecordEnded());
    {
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 100 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        FeedBlock(channel, block);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_TRUE(channel.ManualRecordEnded());
    FeedBlock(channel, Bytes(100, 0x11));
    EXPECT_TRUE(channel.StopManualRecord()) << "the stop ends the recording";
    EXPECT_FALSE(channel.ManualRecordEnded());
    const Bytes written = ReadAll(path);
    EXPECT_GE(written.size(), block.size());
    EXPECT_LE(written.size(), 100u * 1024);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0x11), 0) << "nothing after the failed write";
    EXPECT_FALSE(channel.StopManualRecord()) << "no recording is left";
    channel.close();
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    EXPECT_EQ(tavro_test::ReadErrorLog(home).count("recording ended, a write to its file failed"), 1);
}

// An AVI slot whose file comes close to the AVI size limit (lowered here from 4 GiB) asks for the
// next file while its frames still fit; until its owner starts that one, the file stays below the
// limit and finishes as an AVI that readers play. A new file starts with room again.
TEST_F(ChannelRecorderTest, AnAviCloseToTheSizeLimitAsksForTheNextFile) {
    auto clip = ClipOf("h264");
    ASSERT_FALSE(clip->Empty()) << clip->error;
    CDecodeSoftChannel channel(33);
    ASSERT_TRUE(channel.open(0, true));
    const Stream stream = MakerStream(*clip, 100);
    const uint64_t limit = stream.bytes.size() / 2;
    AviSetSizeLimitForTests(limit);
    const std::string path = Path("limit.avi");
    ASSERT_TRUE(channel.StartPlanRecord(path.c_str()));
    EXPECT_FALSE(channel.RecordFileFull(CChannelRecorder::kPlanSlot));
    size_t fed = 0;
    for (const Bytes &block : Blocks(stream.bytes)) {
        FeedBlock(channel, block);
        fed += block.size();
        if (channel.RecordFileFull(CChannelRecorder::kPlanSlot)) break;
    }
    EXPECT_TRUE(channel.RecordFileFull(CChannelRecorder::kPlanSlot)) << "after " << fed << " bytes";
    EXPECT_LT(fed, stream.bytes.size()) << "asked before the stream was through";
    EXPECT_TRUE(channel.IsPlanRecording()) << "the recording goes on until its owner starts the next file";
    Feed(channel, stream.bytes);
    EXPECT_TRUE(channel.StopPlanRecord(nullptr));
    EXPECT_LE(ReadAll(path).size(), limit);
    EXPECT_EQ(ProbeVideo(path).rfind("h264,352,288,", 0), 0u) << ProbeVideo(path);
    EXPECT_EQ(DecodeErrors(path), "");

    ASSERT_TRUE(channel.StartPlanRecord(Path("next.avi").c_str()));
    EXPECT_FALSE(channel.RecordFileFull(CChannelRecorder::kPlanSlot));
    AviSetSizeLimitForTests(0);
    EXPECT_TRUE(channel.StopPlanRecord(nullptr));
    channel.close();
}

}  // namespace
