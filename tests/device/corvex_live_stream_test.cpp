// The maker's live stream as the recording code reads it: the blocks that the Corvex stand-in hands
// to the data callback go through the Rivlet stream reader, as the channel's recorder feeds them,
// and what it cuts out is checked frame by frame, with the world's stream controls and block cuts,
// and with ffprobe decoding the video payloads.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "corvex/corvex.h"
#include "rivlet/rivlet.h"
#include "sim/clip.h"
#include "sim/world.h"
#include "support/private_frames.h"
#include "support/run_tool.h"
#include "support/sim_world.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::World;

constexpr unsigned kParserBuffer = 1024000;  // the buffer the channel's recorder gives its reader
// An audio frame is 8 header bytes and then one byte a sample, so a regular frame of 320 samples
// is 328 bytes long.
constexpr size_t kAudioFrameBytes = 8 + CORVEX_AUDIO_FRAME_SAMPLES;

// One frame as the reader handed it out.
struct Frame {
    // The reader sets `valid` to 1 for a frame that follows on from the one before and to 0 for
    // the first whole frame after lost bytes. Rate, size and time are checked on key frames only.
    unsigned valid = 0, kind = 0, videoType = 0, codec = 0, headerSize = 0;
    unsigned rate = 0, width = 0, height = 0, timeWord = 0, infoKind = 0;
    std::vector<uint8_t> bytes;  // header and payload

    bool Video() const { return kind == RIVLET_KIND_VIDEO; }
    bool Key() const { return Video() && videoType == RIVLET_VIDEO_I; }
    bool Info(unsigned k) const { return kind == RIVLET_KIND_OTHER && infoKind == k; }
    // Drops the header, whose length differs between frames, so `headerSize` must not exceed the
    // size of `bytes`.
    std::vector<uint8_t> Payload() const { return {bytes.begin() + headerSize, bytes.end()}; }
    // An information frame has a fixed size whatever its text, so the text ends at the first zero
    // byte, or at the end of the payload if there is none.
    std::string Text() const {
        const std::vector<uint8_t> p = Payload();
        return std::string(p.begin(), std::find(p.begin(), p.end(), 0));
    }
};

// What one call of the data callback delivered: its data type and a copy of its bytes. It may hold
// one frame, part of a frame or several.
struct Block {
    int32_t dataType = 0;
    std::vector<uint8_t> bytes;
};

// A data callback that keeps the blocks and feeds them to a stream reader as they come.
class LiveCapture {
public:
    // Each capture has its own reader, because a reader carries unfinished bytes from one block to
    // the next. One capture should therefore serve one stream only.
    LiveCapture() : m_reader(RIVLET_Create(0, kParserBuffer)) {}
    // The stream must be stopped before this runs, since the callback reaches the reader through a
    // raw pointer to this object.
    ~LiveCapture() { RIVLET_Destroy(m_reader); }
    // A copy would destroy the same reader a second time, and the callback's user pointer would
    // still lead to the first object.
    LiveCapture(const LiveCapture &) = delete;
    LiveCapture &operator=(const LiveCapture &) = delete;

    // Static so that it can be passed as a plain function pointer; the capture itself comes back
    // through `user`.
    static int32_t CORVEX_CALL Callback(int32_t, int32_t dataType, const unsigned char *data, int32_t length,
                                        void *user) {
        auto *self = static_cast<LiveCapture *>(user);
        // Held until the block is stored and all its frames are read out, so a test never sees a
        // block whose finished frames are not listed yet.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_blocks.push_back({dataType, std::vector<uint8_t>(data, data + length)});
        RIVLET_InputData(self->m_reader, data, static_cast<unsigned>(length));
        // One block can complete no frame, one or several, so the reader is drained after every
        // input. A frame left inside would turn up only with a later block and delay the counts
        // that the tests wait for.
        while (const RIVLET_FRAME *f = RIVLET_GetNextFrame(self->m_reader)) {
            Frame out;
            out.valid = f->nValid;
            out.kind = f->nKind;
            out.videoType = f->nVideoType;
            out.codec = f->nCodec;
            out.headerSize = f->nHeaderSize;
            out.rate = f->nFrameRate;
            out.width = f->nWidth;
            out.height = f->nHeight;
            out.timeWord = f->nTimeWord;
            out.infoKind = f->nInfoKind;
            // Copied because the memory behind `pData` belongs to the reader, which goes on to
            // further frames and input.
            out.bytes.assign(f->pData, f->pData + f->nLength);
            if (out.Video()) ++self->m_videoFrames;
            self->m_frames.push_back(std::move(out));
        }
        return 1;
    }

    // Polled by the waiting test while the callback may be adding frames, hence the lock.
    size_t VideoFrames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_videoFrames;
    }
    size_t BlockCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks.size();
    }
    // Returns a copy taken under the lock, so a test can index and iterate it whatever is
    // delivered afterwards.
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::vector<Block> Blocks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }

private:
    // Guards the reader and everything below it.
    std::mutex m_mutex;
    void *m_reader;
    std::vector<Block> m_blocks;
    std::vector<Frame> m_frames;
    // Kept as a running count so that the wait condition need not scan or copy the frames at each
    // poll.
    size_t m_videoFrames = 0;
};

// A device of the default world, or one a test adds.
struct Source {
    // The world's controls find the device by `id`, while the login uses `address`. `channel`
    // counts from 0, so channel 0 carries the title "CH01".
    const char *id;
    const char *address;
    const char *password;
    int channel;
    int streamType;
    tavro_sim::VideoProfile video;
    bool audio;
};

const Source kRecorder{"recorder", "127.0.0.10", "admin123", 0, 0, {"h264", 352, 288, 25}, false};
// The same device as above on another channel and stream type, so one login can play both streams
// side by side.
const Source kRecorderSub{"recorder", "127.0.0.10", "admin123", 1, 1, {"h264", 176, 144, 25}, false};
const Source kGateCamera{"gate-camera", "127.0.0.11", "admin123", 0, 0, {"h265", 320, 240, 25}, true};

// Only the codec changes; size and frame rate stay, so the result names the clip that a switched
// stream should continue with.
tavro_sim::VideoProfile OtherCodec(tavro_sim::VideoProfile v) {
    v.codec = v.codec == "h265" ? "h264" : "h265";
    return v;
}

// The video frames among `frames`, in order.
std::vector<Frame> VideoOf(const std::vector<Frame> &frames) {
    std::vector<Frame> out;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(out), [](const Frame &f) { return f.Video(); });
    return out;
}

// Writes the payloads of `video` back to back and has ffprobe decode every frame: "codec,width,height,
// frames", with nothing on the error output.
void ExpectPayloadsDecode(const std::vector<Frame> &video, const tavro_sim::VideoProfile &profile) {
    // A fatal assertion in a helper leaves only the helper. The calling test carries on, already
    // marked as failed.
    ASSERT_FALSE(video.empty());
    tavro_test::TempDir dir;
    // The file is a bare elementary stream without a container, so the extension helps ffprobe to
    // recognise the format.
    const std::string path = dir.File(profile.codec == "h265" ? "payloads.hevc" : "payloads.h264");
    {
        // The inner scope closes the file, and so flushes it, before ffprobe opens it.
        std::ofstream out(path, std::ios::binary);
        for (const Frame &f : video) {
            const std::vector<uint8_t> p = f.Payload();
            out.write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size()));
        }
    }
    // `-count_frames` makes ffprobe decode the whole stream to fill `nb_read_frames`, and `p=0`
    // leaves out the section name. Thirty frames of the recorder's main stream give
    // "h264,352,288,30".
    const tavro_test::ToolRun run =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path});
    ASSERT_TRUE(run.Ok()) << run.Failure();
    // The profile says "h265" where ffprobe reports "hevc".
    const std::string codec = profile.codec == "h265" ? "hevc" : "h264";
    // The frame count equals the number of payloads only if each payload holds exactly one picture
    // and none is dropped.
    EXPECT_EQ(tavro_test::Trimmed(run.out), codec + "," + std::to_string(profile.width) + "," +
                                                std::to_string(profile.height) + "," + std::to_string(video.size()));
    // ffprobe can report decoding errors and still exit with success, so the run's status alone
    // does not settle it.
    EXPECT_EQ(run.err, "") << "every access unit decodes cleanly";
}

// The payloads of `video` are the access units of `profile`'s clip, in clip order from a key frame.
void ExpectClipOrder(const std::vector<Frame> &video, const tavro_sim::VideoProfile &profile) {
    std::shared_ptr<const tavro_sim::Clip> clip = tavro_sim::GetClip(profile);
    ASSERT_FALSE(clip->Empty());
    ASSERT_FALSE(video.empty());
    const std::vector<uint8_t> first = video[0].Payload();
    // The stream may begin at any key frame of the clip, so the starting point is found by
    // comparing bytes.
    auto it = std::find_if(clip->frames.begin(), clip->frames.end(),
                           [&](const tavro_sim::EncodedFrame &f) { return f.key && f.data == first; });
    ASSERT_NE(it, clip->frames.end()) << "the first frame is a key frame of the clip";
    const size_t start = static_cast<size_t>(it - clip->frames.begin());
    for (size_t i = 0; i < video.size(); ++i) {
        // The clip repeats, so the index wraps. In a clip of 24 frames entered at frame 12, video
        // frame 11 is clip frame 23 and video frame 12 is clip frame 0.
        ASSERT_EQ(video[i].Payload(), clip->frames[(start + i) % clip->frames.size()].data) << "video frame " << i;
    }
}

class CorvexLiveStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_test::FreshWorld(50);
        // A fatal failure here makes the test framework skip the test body, but `TearDown` still
        // runs.
        ASSERT_EQ(CORVEX_Init(nullptr, nullptr), 1);
    }
    void TearDown() override {
        // Undoes `SetUp` in reverse: the client library shuts down while the simulated devices
        // still exist, and then the world is reset.
        CORVEX_Cleanup();
        // The world is a single instance for the whole process, so devices and controls set by a
        // test would otherwise outlive it.
        World::Instance().Reset();
    }

    World &world() { return World::Instance(); }

    // A maker's camera at `address` with the given main video: password "pw", name "Camera <id>",
    // serial "SN-<id>", model "SIM-TEST-CAM".
    void AddCamera(const std::string &id, const std::string &address, const tavro_sim::VideoProfile &video,
                   bool audio) {
        // The camera is described as JSON and goes through `ParseDevice`, so its values pass the
        // same parsing as any other device description. Fields not set here are left to the
        // parser.
        Json::Value json;
        json["id"] = id;
        json["address"] = address;
        json["password"] = "pw";
        json["name"] = "Camera " + id;
        json["serial"] = "SN-" + id;
        json["deviceText"] = "SIM-TEST-CAM";
        json["audio"] = audio;
        json["video"]["codec"] = video.codec;
        json["video"]["width"] = video.width;
        json["video"]["height"] = video.height;
        json["video"]["fps"] = video.fps;
        tavro_sim::DeviceProfile profile;
        std::string error;
        ASSERT_TRUE(World::ParseDevice(json, &profile, &error)) << error;
        ASSERT_TRUE(world().AddDevice(profile, &error)) << error;
    }

    // Returns the login handle, which callers require to be above zero. The answer structure is
    // zeroed first and its contents are not used.
    int32_t Login(const Source &s) {
        CORVEX_LOGIN_ANSWER answer;
        std::memset(&answer, 0, sizeof answer);
        return CORVEX_Login(s.address, 34567, "admin", s.password, &answer, nullptr, CORVEX_LOGIN_ADDRESS);
    }

    // Hands `capture` to the library as the user pointer, so it must outlive the stream. The
    // function returns a value, which rules out fatal assertions here; a failed start gets no
    // callback and its result goes back to the caller to judge.
    int32_t Start(int32_t login, const Source &s, LiveCapture *capture) {
        CORVEX_REALPLAY_REQUEST request = {s.channel, s.streamType, {0, 0, 0}};
        const int32_t stream = CORVEX_StartRealPlay(login, &request);
        if (stream > 0) {
            EXPECT_EQ(CORVEX_SetRealDataCallback(stream, &LiveCapture::Callback, capture), 1);
        }
        return stream;
    }

    // Plays the source's stream into `capture` until `done` holds, then stops it.
    void Capture(const Source &s, LiveCapture *capture, const std::function<bool()> &done) {
        const int32_t login = Login(s);
        ASSERT_GT(login, 0);
        const int32_t stream = Start(login, s, capture);
        ASSERT_GT(stream, 0);
        // The result is kept and checked only after the stop. Asserting at once would leave this
        // helper on a timeout with the stream still running, while the test's capture goes out of
        // scope.
        const bool reached = tavro_test::WaitUntil(done, 20000ms);
        ASSERT_EQ(CORVEX_StopRealPlay(stream), 1);
        ASSERT_TRUE(reached) << "the stream did not deliver enough in time";
        CORVEX_Logout(login);
    }
    // `videoFrames` is a minimum: frames keep arriving until the stop takes effect, so tests work
    // with the number they actually got.
    void CaptureVideo(const Source &s, LiveCapture *capture, size_t videoFrames) {
        Capture(s, capture, [&] { return capture->VideoFrames() >= videoFrames; });
    }
};

// ---- The plain stream --------------------------------------------------------------------------------

struct PlainCase {
    // Becomes part of the test's name, where the framework allows only letters, digits and
    // underscores.
    const char *name;
    Source source;
    const char *title;   // the short information frame's text
    const char *serial;  // in the long one
    const char *model;
    size_t videoFrames;  // about 1.2 s: three key frames
};

// Found by the test framework when it prints a parameter; without it a failure would show the
// structure as raw bytes.
void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.name; }

class CorvexLivePlainStream : public CorvexLiveStreamTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(CorvexLivePlainStream, FramesInformationFramesAndAudioAsTheReaderCutsThem) {
    const PlainCase &c = GetParam();
    const Source &s = c.source;
    // An id that starts with "cam" marks a device the default world lacks. Searching backwards
    // from position 0 matches only at the start, so "gate-camera" does not count.
    if (std::string(s.id).rfind("cam", 0) == 0) AddCamera(s.id, s.address, s.video, s.audio);
    LiveCapture capture;
    // The two clock readings enclose the capture, and the time stamped in every key frame has to
    // fall between them.
    const time_t before = time(nullptr);
    CaptureVideo(s, &capture, c.videoFrames);
    const time_t after = time(nullptr);

    const std::vector<Frame> frames = capture.Frames();
    ASSERT_FALSE(frames.empty());
    // The checks on information frames below rely on this: with a key frame at index 0, `frames[i
    // - 1]` always exists there, and at index 1 the test of `frames[i - 2]` is never reached.
    ASSERT_TRUE(frames[0].Key()) << "a live stream starts with a key frame";
    // `videoSeen` counts the video frames before the current one. `videoAtLastAudio` is its value
    // at the latest audio frame, the last point where the amounts of sound and picture can be
    // compared.
    size_t videoSeen = 0, audioFrames = 0, videoAtLastAudio = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(f.valid, 1u);
        if (f.Video()) {
            EXPECT_EQ(f.codec, s.video.codec == "h265" ? RIVLET_CODEC_H265 : RIVLET_CODEC_H264);
            if (f.Key()) {
                EXPECT_EQ(f.rate, static_cast<unsigned>(s.video.fps));
                EXPECT_EQ(f.width, static_cast<unsigned>(s.video.width));
                EXPECT_EQ(f.height, static_cast<unsigned>(s.video.height));
                const time_t stamped = tavro_test::TimeOfWord(f.timeWord);
                EXPECT_GE(stamped, before);
                EXPECT_LE(stamped, after);
                // After each key frame: the long information frame, then the short one.
                if (i + 2 < frames.size()) {
                    // The capture can stop right after a key frame, so the pair is checked only
                    // where both frames arrived.
                    ASSERT_TRUE(frames[i + 1].Info(CORVEX_INFO_DEVICE));
                    ASSERT_TRUE(frames[i + 2].Info(CORVEX_INFO_TITLE));
                    EXPECT_EQ(frames[i + 1].bytes.size(), 8u + CORVEX_INFO_DEVICE_SIZE);
                    EXPECT_EQ(frames[i + 2].bytes.size(), 8u + CORVEX_INFO_TITLE_SIZE);
                    EXPECT_EQ(frames[i + 1].Text(), std::string("serial=") + c.serial + ";model=" + c.model +
                                                        ";firmware=V1.0.0.0;channel=" + std::to_string(s.channel) +
                                                        ";stream=" + std::to_string(s.streamType) +
                                                        ";frame=" + std::to_string(videoSeen));
                    EXPECT_EQ(frames[i + 2].Text(), c.title);
                }
            }
            ++videoSeen;
        } else if (f.kind == RIVLET_KIND_AUDIO) {
            ASSERT_EQ(f.bytes.size(), kAudioFrameBytes);
            // The last two bytes, low byte first, are 0x0140 = 320, the number of samples that
            // follow.
            const uint8_t header[8] = {0, 0, 1, 0xFA, 0x0E, 0x02, 0x40, 0x01};
            EXPECT_EQ(std::memcmp(f.bytes.data(), header, 8), 0);
            ++audioFrames;
            // Video that arrives after the last audio frame may still be waiting for its sound, so
            // it is left out of the comparison below.
            videoAtLastAudio = videoSeen;
        } else {
            ASSERT_TRUE(f.Info(CORVEX_INFO_DEVICE) || f.Info(CORVEX_INFO_TITLE));
            ASSERT_TRUE(frames[i - 1].Key() || frames[i - 2].Key()) << "information frames follow key frames only";
        }
    }
    if (s.audio) {
        // 8000 samples a second of video in whole 320-sample frames: what the video frames so far
        // carried, short of less than one frame (give or take the one sample that a frame rate
        // which does not divide 8000 moves between frames).
        ASSERT_GT(audioFrames, 0u);
        // At 25 fps, 30 video frames make 9600 samples, or 30 audio frames. At 30 fps, two video
        // frames make 533 samples: one audio frame is out, and 320 + 320 is at least 533, so both
        // bounds hold.
        const size_t samples = videoAtLastAudio * 8000 / static_cast<size_t>(s.video.fps);
        EXPECT_LE(audioFrames * CORVEX_AUDIO_FRAME_SAMPLES, samples + 1);
        EXPECT_GE(audioFrames * CORVEX_AUDIO_FRAME_SAMPLES + CORVEX_AUDIO_FRAME_SAMPLES, samples);
    } else {
        // A device without audio must send no audio frame at all.
        EXPECT_EQ(audioFrames, 0u);
    }
    const std::vector<Frame> video = VideoOf(frames);
    // The first check ties the payloads byte for byte to the source clip, and the second shows
    // that a real decoder accepts them.
    ExpectClipOrder(video, s.video);
    ExpectPayloadsDecode(video, s.video);
}

// The three rates with audio differ in how samples fall on frames: 8000 / 25 is exactly one audio
// frame, 8000 / 10 is two and a half, and 8000 / 30 is not a whole number of samples.
INSTANTIATE_TEST_SUITE_P(Devices, CorvexLivePlainStream,
                         ::testing::Values(PlainCase{"h264_main", kRecorder, "Lobby Recorder CH01", "TVR4A10000000001",
                                                     "SIM-NVR-4CH", 30},
                                           PlainCase{"h264_sub_channel2", kRecorderSub, "Lobby Recorder CH02",
                                                     "TVR4A10000000001", "SIM-NVR-4CH", 30},
                                           PlainCase{"h265_audio_25fps", kGateCamera, "Gate Camera CH01",
                                                     "TVR4A11000000002", "SIM-IPC-1CH", 30},
                                           PlainCase{"h264_audio_10fps",
                                                     {"cam10", "127.0.0.61", "pw", 0, 0, {"h264", 176, 144, 10}, true},
                                                     "Camera cam10 CH01",
                                                     "SN-cam10",
                                                     "SIM-TEST-CAM",
                                                     12},
                                           PlainCase{"h265_audio_30fps",
                                                     {"cam30", "127.0.0.62", "pw", 0, 0, {"h265", 176, 144, 30}, true},
                                                     "Camera cam30 CH01",
                                                     "SN-cam30",
                                                     "SIM-TEST-CAM",
                                                     36}),
                         [](const ::testing::TestParamInfo<PlainCase> &info) { return std::string(info.param.name); });

// ---- Stream controls -----------------------------------------------------------------------------------

struct SwitchCase {
    const char *name;
    Source source;
    // Index of the first video frame in the other codec, counted from 0 at the start of the
    // stream. Only video frames count.
    int64_t at;
};

void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class CorvexLiveCodecSwitch : public CorvexLiveStreamTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(CorvexLiveCodecSwitch, FromFrameNTheOtherCodecStartingWithItsKeyFrame) {
    const SwitchCase &c = GetParam();
    // Set before the stream starts, so that the switch is in place even when it falls on frame 0.
    ASSERT_TRUE(world().SwitchCodecAt(c.source.id, c.at));
    LiveCapture capture;
    // Thirty frames past the switch give the second part enough to be checked; a switch at 17
    // waits for 47 video frames.
    CaptureVideo(c.source, &capture, static_cast<size_t>(c.at) + 30);

    const tavro_sim::VideoProfile other = OtherCodec(c.source.video);
    const unsigned before = c.source.video.codec == "h265" ? RIVLET_CODEC_H265 : RIVLET_CODEC_H264;
    const unsigned after = other.codec == "h265" ? RIVLET_CODEC_H265 : RIVLET_CODEC_H264;
    const std::vector<Frame> video = VideoOf(capture.Frames());
    const size_t at = static_cast<size_t>(c.at);
    // Guards `video[at]` and the iterators that split the list below.
    ASSERT_GT(video.size(), at);
    for (size_t i = 0; i < video.size(); ++i) {
        ASSERT_EQ(video[i].valid, 1u) << "frame " << i;
        ASSERT_EQ(video[i].codec, i < at ? before : after) << "frame " << i;
    }
    // With key frames every 12 frames, index 17 would be an ordinary frame, so a key frame there
    // comes from the switch itself.
    ASSERT_TRUE(video[at].Key()) << "the other codec starts with its key frame";
    EXPECT_EQ(video[at].width, static_cast<unsigned>(other.width));
    EXPECT_EQ(video[at].height, static_cast<unsigned>(other.height));
    EXPECT_EQ(video[at].rate, static_cast<unsigned>(other.fps));
    // The parts are checked separately because each belongs to a different clip, and the file
    // given to ffprobe can hold only one codec.
    const std::vector<Frame> first(video.begin(), video.begin() + c.at);
    const std::vector<Frame> second(video.begin() + c.at, video.end());
    // A switch at frame 0 leaves nothing before it, and both helpers fail on an empty list.
    if (!first.empty()) {
        ExpectClipOrder(first, c.source.video);
        ExpectPayloadsDecode(first, c.source.video);
    }
    ExpectClipOrder(second, other);
    ExpectPayloadsDecode(second, other);
}

// The positions cover a switch between key frames, one at 12, where a group of pictures ends
// anyway, and one before any frame of the first codec.
INSTANTIATE_TEST_SUITE_P(Controls, CorvexLiveCodecSwitch,
                         ::testing::Values(SwitchCase{"h264_to_h265_inside_a_gop", kRecorder, 17},
                                           SwitchCase{"h265_to_h264", kGateCamera, 12},
                                           SwitchCase{"from_the_first_frame", kRecorder, 0}),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

TEST_F(CorvexLiveStreamTest, LostFrameSendsHalfItsBytesAndTheReaderMarksTheNextWholeFrameLost) {
    constexpr int64_t kLost = 8;
    ASSERT_TRUE(world().LoseFrameAt("recorder", kLost));
    LiveCapture capture;
    CaptureVideo(kRecorder, &capture, 30);

    // The blocks (one frame each) up to the cut one, and the cut one: half of what its header announces.
    const std::vector<Block> blocks = capture.Blocks();
    // Finds the block of video frame 8. The counter moves only on video blocks, while `cut` counts
    // every block: after the first key frame come two information blocks, so video frame 8 is
    // block 10. If it is not found, `cut` ends at `blocks.size()`.
    size_t cut = 0;
    for (int64_t video = 0; cut < blocks.size(); ++cut) {
        if (blocks[cut].dataType == CORVEX_DATA_VIDEO && video++ == kLost) break;
    }
    ASSERT_LT(cut, blocks.size());
    const std::vector<uint8_t> &half = blocks[cut].bytes;
    // The longest header is 16 bytes, and the whole of it must have survived the cut for the
    // length to be read.
    ASSERT_GE(half.size(), 16u);
    // A fourth byte of 0xFC marks the 16-byte header. In both forms the last four bytes hold the
    // payload length, low byte first.
    const size_t header = half[3] == 0xFC ? 16 : 8;
    // With an 8-byte header whose length bytes are 10 27 00 00 in hex, the payload is 10000 bytes,
    // the frame 10008, and the cut block 5004. The top byte is widened before its shift because a
    // shift by 24 could overflow an int.
    const size_t announced = header + (half[header - 4] | half[header - 3] << 8 | half[header - 2] << 16 |
                                       static_cast<size_t>(half[header - 1]) << 24);
    EXPECT_EQ(half.size(), announced / 2);

    // The reader: the frames before the cut one as sent; then the cut frame's header, which takes
    // the bytes after it for its payload; then garbage, skipped; then every later frame whole, the
    // first of them marked lost.
    const std::vector<Frame> frames = capture.Frames();
    // Makes sure that the frame marked lost and at least one frame after it were captured.
    ASSERT_GT(frames.size(), cut + 2);
    for (size_t i = 0; i < cut; ++i) {
        ASSERT_EQ(frames[i].bytes, blocks[i].bytes) << "frame " << i;
        ASSERT_EQ(frames[i].valid, 1u);
    }
    // Only the first part can match the block; the remainder of this frame is made of bytes from
    // the blocks that followed.
    EXPECT_EQ(std::vector<uint8_t>(frames[cut].bytes.begin(), frames[cut].bytes.begin() + half.size()), half);
    const size_t lost = cut + 1;
    ASSERT_EQ(frames[lost].valid, 0u);
    // How many blocks the cut frame swallowed depends on the frame sizes, so the place where the
    // reader picks up again is found by content.
    auto resumed = std::find_if(blocks.begin() + static_cast<std::ptrdiff_t>(cut) + 1, blocks.end(),
                                [&](const Block &b) { return b.bytes == frames[lost].bytes; });
    ASSERT_NE(resumed, blocks.end()) << "the frame marked lost is a whole frame as sent";
    const size_t from = static_cast<size_t>(resumed - blocks.begin());
    // Keeps `from + i - lost` inside `blocks` in the loop below.
    ASSERT_LE(frames.size() - lost, blocks.size() - from);
    for (size_t i = lost; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].bytes, blocks[from + i - lost].bytes) << "frame " << i;
        // Only the first frame after the gap carries the mark.
        if (i > lost) {
            ASSERT_EQ(frames[i].valid, 1u) << "frame " << i;
        }
    }
}

TEST_F(CorvexLiveStreamTest, ZeroRateGoesToTheFirstKeyFrameAtOrAfterFrameN) {
    constexpr size_t kAt = 5;  // inside the first group of pictures (key frames every 12 frames at 25 fps)
    ASSERT_TRUE(world().ZeroRateKeyFrameAt("recorder", kAt));
    LiveCapture capture;
    // At least 37 video frames reach index 36, which gives key frames at 0, 12, 24 and 36.
    CaptureVideo(kRecorder, &capture, 37);
    const std::vector<Frame> video = VideoOf(capture.Frames());
    size_t keys = 0;
    bool zeroSeen = false;
    for (size_t i = 0; i < video.size(); ++i) {
        if (!video[i].Key()) continue;
        ++keys;
        // True once only: index 0 comes before frame 5 and keeps 25, index 12 is the first key
        // frame at or after it and gets 0, and index 24 is back to 25.
        const bool zero = i >= kAt && !zeroSeen;
        zeroSeen = zeroSeen || zero;
        EXPECT_EQ(video[i].rate, zero ? 0u : 25u) << "key frame at " << i;
    }
    // Without this the loop would also pass if no key frame had come at or after frame 5.
    EXPECT_TRUE(zeroSeen);
    EXPECT_GE(keys, 3u);
}

TEST_F(CorvexLiveStreamTest, OversizedAudioFrameReplacesOneRegularFrameAtFrameN) {
    constexpr int64_t kAt = 6;
    ASSERT_TRUE(world().OversizedAudioAt("gate-camera", kAt, 2000));
    LiveCapture capture;
    CaptureVideo(kGateCamera, &capture, 20);
    size_t video = 0;
    std::vector<std::pair<size_t, size_t>> audio;  // (video frames before it, samples)
    for (const Frame &f : capture.Frames()) {
        ASSERT_EQ(f.valid, 1u);
        // Counted before the audio check, so an audio frame is paired with a number that includes
        // the video frame it follows.
        if (f.Video()) ++video;
        if (f.kind == RIVLET_KIND_AUDIO) audio.emplace_back(video, f.bytes.size() - 8);
    }
    // Takes the list well past the oversized frame, which is the seventh.
    ASSERT_GT(audio.size(), 10u);
    for (size_t i = 0; i < audio.size(); ++i) {
        // At 25 fps one audio frame follows each video frame: the one after frame N is the big one.
        EXPECT_EQ(audio[i].first, i + 1);
        // `kAt` counts from 0 and the pair holds a count, so frame 6 matches a count of 7, at
        // `audio[6]`. The big frame replaces a regular one; an extra frame would break the pairing
        // checked above.
        EXPECT_EQ(audio[i].second, audio[i].first == kAt + 1 ? 2000u : CORVEX_AUDIO_FRAME_SAMPLES) << "audio " << i;
    }
}

// ---- Blocks ----------------------------------------------------------------------------------------------------

struct BlockCase {
    const char *name;
    Source source;
    // Bytes in every callback once the stream is cut into blocks, regardless of where frames begin
    // and end.
    size_t blockSize;
    size_t blocks;  // how many to take
};

void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

class CorvexLiveBlocks : public CorvexLiveStreamTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(CorvexLiveBlocks, StreamCutIntoBlocksOfExactlyBReadsAsTheSameFrames) {
    const BlockCase &c = GetParam();
    if (std::string(c.source.id).rfind("cam", 0) == 0) AddCamera(c.source.id, c.source.address, c.source.video, false);
    ASSERT_TRUE(world().SetStreamBlockSize(c.source.id, c.blockSize));
    LiveCapture capture;
    // Waits for blocks and not for frames, since one large block can bring many frames at once.
    Capture(c.source, &capture, [&] { return capture.BlockCount() >= c.blocks; });

    const std::vector<Block> blocks = capture.Blocks();
    for (const Block &b : blocks) {
        // Also holds for the last block: what remains when the stream stops is not delivered as a
        // short one.
        ASSERT_EQ(b.bytes.size(), c.blockSize);
        ASSERT_EQ(b.dataType, CORVEX_DATA_BLOCK);
    }
    const std::vector<Frame> frames = capture.Frames();
    ASSERT_FALSE(frames.empty());
    ASSERT_TRUE(frames[0].Key());
    // Where each frame starts and ends in the stream: the reader lost nothing, so they follow on.
    size_t offset = 0, split = 0, sharing = 0;
    // Counts the frames that begin in each block, indexed by offset divided by block size.
    std::vector<size_t> startsPerBlock(blocks.size() + 1, 0);
    for (const Frame &f : frames) {
        ASSERT_EQ(f.valid, 1u);
        ++startsPerBlock[offset / c.blockSize];
        const size_t end = offset + f.bytes.size();
        // `end - 1` is the frame's last byte. With blocks of 1000, a frame of 250 bytes at offset
        // 900 ends in block 1 and is split, while one that ends exactly at offset 1000 stays whole
        // in block 0.
        if (offset / c.blockSize != (end - 1) / c.blockSize) ++split;
        offset = end;
    }
    // Adds one for every block in which two or more frames begin.
    for (size_t n : startsPerBlock) sharing += n >= 2;
    EXPECT_GT(split, 0u) << "frames are split across blocks";
    // Applies to the sizes 1000 and 16384; for the largest one only the splitting is required.
    if (c.blockSize < 100000) {
        EXPECT_GT(sharing, 0u) << "several frames share a block";
    }
    const std::vector<Frame> video = VideoOf(frames);
    ExpectClipOrder(video, c.source.video);
    ExpectPayloadsDecode(video, c.source.video);
}

// The last size is 1052675 bytes, more than the 1024000 the reader is created with, so a single
// input exceeds the reader's buffer and must still lose nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, CorvexLiveBlocks,
                         ::testing::Values(BlockCase{"smaller_than_most_frames", kGateCamera, 1000, 40},
                                           BlockCase{"several_frames_a_block", kRecorder, 16384, 3},
                                           BlockCase{
                                               "above_one_mebibyte",
                                               {"cam1080", "127.0.0.63", "pw", 0, 0, {"h264", 1920, 1080, 30}, false},
                                               (size_t{1} << 20) + 4099,
                                               2}),
                         [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// The parameter is the block size, where 0 stands for one frame per block.
class CorvexLiveBlockLog : public CorvexLiveStreamTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CorvexLiveBlockLog, LogHoldsExactlyTheBlocksEachStreamDelivered) {
    ASSERT_TRUE(world().SetStreamBlockSize("recorder", GetParam()));
    ASSERT_TRUE(world().StartBlockLog("recorder"));
    const int32_t login = Login(kRecorder);
    // One capture for each stream, because the two streams arrive side by side and each needs its
    // own reader.
    LiveCapture main, sub;
    const int32_t mainStream = Start(login, kRecorder, &main);
    const int32_t subStream = Start(login, kRecorderSub, &sub);
    ASSERT_GT(mainStream, 0);
    ASSERT_GT(subStream, 0);
    // Not fatal, so that after a timeout both streams are still stopped before their captures go
    // out of scope.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return main.BlockCount() >= 8 && sub.BlockCount() >= 8; }));
    ASSERT_EQ(CORVEX_StopRealPlay(mainStream), 1);
    ASSERT_EQ(CORVEX_StopRealPlay(subStream), 1);

    // Taken after both stops, so neither the log nor the captures can grow during the comparison.
    // The device has one log for all its streams, and the stream handle tells their blocks apart.
    const std::vector<tavro_sim::StreamBlock> log = world().TakeBlockLog("recorder");
    struct Expected {
        int32_t stream;
        int channel, streamType;
        LiveCapture *capture;
    };
    for (const Expected &e : {Expected{mainStream, 0, 0, &main}, Expected{subStream, 1, 1, &sub}}) {
        std::vector<Block> logged;
        for (const tavro_sim::StreamBlock &b : log) {
            if (b.stream != e.stream) continue;
            EXPECT_EQ(b.channel, e.channel);
            EXPECT_EQ(b.streamType, e.streamType);
            logged.push_back({b.dataType, b.bytes});
        }
        const std::vector<Block> delivered = e.capture->Blocks();
        // Equal counts rule out missing and extra blocks, and make the shared index below valid.
        ASSERT_EQ(logged.size(), delivered.size()) << "stream " << e.stream;
        for (size_t i = 0; i < logged.size(); ++i) {
            ASSERT_EQ(logged[i].dataType, delivered[i].dataType) << "block " << i;
            ASSERT_EQ(logged[i].bytes, delivered[i].bytes) << "block " << i;
        }
    }
    EXPECT_TRUE(world().TakeBlockLog("recorder").empty()) << "a take empties the log";

    // Clearing also ends the logging: the stream played next must leave no trace in the log.
    world().ClearBlockLog("recorder");
    LiveCapture after;
    const int32_t again = Start(login, kRecorder, &after);
    // Waits until blocks have really been delivered, since an empty log would otherwise show
    // nothing.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return after.BlockCount() >= 3; }));
    ASSERT_EQ(CORVEX_StopRealPlay(again), 1);
    EXPECT_TRUE(world().TakeBlockLog("recorder").empty()) << "a cleared log logs nothing";
}

INSTANTIATE_TEST_SUITE_P(Modes, CorvexLiveBlockLog, ::testing::Values(size_t{0}, size_t{2048}),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return info.param == 0 ? std::string("frame_per_block") : "blocks_of_2048";
                         });

TEST_F(CorvexLiveStreamTest, ControlsRefuseBadValuesAndGoWithAReset) {
    struct Refused {
        const char *name;
        // Stored as a function so that each control is called in the loop, where a failure can be
        // reported with its name.
        std::function<bool()> call;
    };
    // Several values lie just past a limit: 65536 samples is one more than 16 bits can hold, and
    // the block size is one byte above 64 MiB.
    const Refused refused[] = {
        {"unknown device", [&] { return world().SwitchCodecAt("nobody", 1); }},
        {"negative frame", [&] { return world().LoseFrameAt("recorder", -1); }},
        {"negative key frame", [&] { return world().ZeroRateKeyFrameAt("recorder", -2); }},
        {"no samples", [&] { return world().OversizedAudioAt("gate-camera", 1, 0); }},
        {"more samples than a header holds", [&] { return world().OversizedAudioAt("gate-camera", 1, 65536); }},
        {"block above 64 MiB", [&] { return world().SetStreamBlockSize("recorder", (size_t{64} << 20) + 1); }},
        {"log of an unknown device", [&] { return world().StartBlockLog("nobody"); }},
    };
    for (const Refused &r : refused) EXPECT_FALSE(r.call()) << r.name;
    // A control that is off reads -1, as frame 0 is a valid position.
    EXPECT_EQ(world().StreamControlsOf("recorder").loseFrameAt, -1) << "a refused value changes nothing";

    // Every control gets a different number, so a value stored in the wrong field would show up
    // below.
    ASSERT_TRUE(world().SwitchCodecAt("recorder", 3));
    ASSERT_TRUE(world().LoseFrameAt("recorder", 4));
    ASSERT_TRUE(world().ZeroRateKeyFrameAt("recorder", 5));
    // 65535 is the largest sample count accepted, the counterpart of the refused 65536.
    ASSERT_TRUE(world().OversizedAudioAt("recorder", 6, 65535));
    ASSERT_TRUE(world().SetStreamBlockSize("recorder", 7));
    ASSERT_TRUE(world().StartBlockLog("recorder"));
    // A snapshot, which has to be fetched again to see later changes.
    tavro_sim::StreamControls c = world().StreamControlsOf("recorder");
    EXPECT_EQ(c.switchCodecAt, 3);
    EXPECT_EQ(c.loseFrameAt, 4);
    EXPECT_EQ(c.zeroRateAt, 5);
    EXPECT_EQ(c.bigAudioAt, 6);
    EXPECT_EQ(c.bigAudioSamples, 65535);
    EXPECT_EQ(c.blockSize, 7u);
    world().ClearStreamControls("recorder");
    EXPECT_EQ(world().StreamControlsOf("recorder").switchCodecAt, -1);

    // Set again because the clear above removed it; the reset needs something to undo.
    ASSERT_TRUE(world().SetStreamBlockSize("recorder", 7));
    world().Reset();
    c = world().StreamControlsOf("recorder");
    EXPECT_EQ(c.blockSize, 0u);
    EXPECT_EQ(c.switchCodecAt, -1);
    LiveCapture capture;
    // The default recorder can be played right after the reset, without another `CORVEX_Init`.
    CaptureVideo(kRecorder, &capture, 2);
    EXPECT_TRUE(world().TakeBlockLog("recorder").empty()) << "a reset stops the log";
    EXPECT_EQ(capture.Blocks()[0].dataType, CORVEX_DATA_VIDEO) << "one frame per callback again";
}

}  // namespace
