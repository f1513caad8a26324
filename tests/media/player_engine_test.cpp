// The player engine end to end: real H.264 and H.265 clips, encoded here from a colour-bar pattern,
// go through the engine's stream input as plain Annex-B and in the maker's private framing; decoded
// pictures, drawing into real X11 windows (under Xvfb), snapshots, callbacks and their threads, the
// talk port and the microphone capture are checked from the outside.
#include "player_engine.h"

#include <gtest/gtest.h>

#include "platform/win_gdi.h"
#include "player_threads.h"
#include "support/requirement.h"
#include "support/task_ids.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavro_player::CPlayerEngine;
using tavro_player::StreamMode;

constexpr auto kWait = std::chrono::seconds(20);  // only a hang reaches it
// FailNextFailsOneCallAndLogsIt spells this number out in the log text it expects, so the two must
// change together.
constexpr uint32_t kBufferSize = 2048000;
constexpr int kFrames = 12;
// The thread tests also use the two ports after this one, 8 and 9.
constexpr int kPort = 7;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// --- The test pattern and its clips -------------------------------------------------------------

using Rgb = tavro_test::X11TestWindow::Rgb;
// Four vertical bars, left to right.
constexpr std::array<Rgb, 4> kBars = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }
// BT.601 in limited range, so luma runs from 16 to 235. The bars come out as 81 for red, 145 for
// green, 41 for blue and 235 for white, far enough apart to tell them by luma alone.
uint8_t LumaOf(const Rgb &c) { return Clamp(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255); }
// The three weights add up to zero, here and in CrOf, so greys and white land on the neutral 128.
// Red gives a Cb of 90, blue one of 240.
uint8_t CbOf(const Rgb &c) { return Clamp(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255); }
uint8_t CrOf(const Rgb &c) { return Clamp(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255); }

// The bars over the upper three quarters, and a small black square moving along the bottom so that
// the pictures differ.
void DrawPattern(AVFrame *frame, int index) {
    const int w = frame->width;
    const int h = frame->height;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The integer division cuts the width into four equal bars: at 160 pixels, x from 0 to
            // 39 gives bar 0 and x = 159 gives bar 3, so the index stays within kBars.
            const Rgb &bar = kBars[static_cast<size_t>(x * 4 / w)];
            // The square is 16 x 16 and moves 8 pixels per picture. In a 160 x 120 picture it
            // covers rows 90 to 105 and starts at x = 88 in picture 11; the modulo keeps it inside
            // the right edge for longer clips. The checks read the bars at a quarter of the
            // height, which the square does not reach.
            const bool square =
                y >= h * 3 / 4 && y < h * 3 / 4 + 16 && x >= (index * 8) % (w - 16) && x < (index * 8) % (w - 16) + 16;
            // Rows are addressed through linesize because FFmpeg may pad them beyond the picture
            // width.
            frame->data[0][y * frame->linesize[0] + x] = square ? 16 : LumaOf(bar);
            // 4:2:0 keeps one chroma sample for each 2 x 2 block, so chroma is written at even
            // coordinates only and into planes of half the width and height.
            if (y % 2 == 0 && x % 2 == 0) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = square ? 128 : CbOf(bar);
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = square ? 128 : CrOf(bar);
            }
        }
    }
}

// pictures and key run in parallel: key[i] tells whether pictures[i] is a key frame. A clip
// without pictures means that its encoder could not be used, which is what NEED_CLIP tests for.
struct Clip {
    int width = 0;
    int height = 0;
    int fps = 25;
    std::vector<std::vector<uint8_t>> pictures;  // one Annex-B access unit each
    std::vector<bool> key;
};

// Encodes `count` pictures with the named libavcodec encoder; an empty clip when it is missing.
Clip Encode(const char *encoderName, int width, int height, int count) {
    Clip clip;
    const AVCodec *encoder = avcodec_find_encoder_by_name(encoderName);
    if (encoder == nullptr) return clip;
    av_log_set_level(AV_LOG_ERROR);
    AVCodecContext *ctx = avcodec_alloc_context3(encoder);
    ctx->width = width;
    ctx->height = height;
    // One tick lasts one picture, so the picture's index can serve directly as its pts.
    ctx->time_base = AVRational{1, clip.fps};
    ctx->framerate = AVRational{clip.fps, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Places key frames at pictures 0 and 10 of a twelve-picture clip.
    ctx->gop_size = 10;
    // Without B frames the packets leave the encoder in display order, so pictures[i] really is
    // picture i and the tests can compare by index.
    ctx->max_b_frames = 0;
    // One encoder thread, as the simulated devices encode: x265's own thread pool hands work over in
    // ways that the race checker's pass cannot follow.
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // libx265 would otherwise start a worker pool of its own, which the thread count set above
    // does not prevent.
    if (std::strcmp(encoderName, "libx265") == 0)
        av_opt_set(ctx->priv_data, "x265-params", "frame-threads=1:pools=none:log-level=error", 0);
    if (avcodec_open2(ctx, encoder, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return clip;
    }
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket *packet = av_packet_alloc();
    // Takes out whatever is ready. Both "needs more input" and "end of stream" are non-zero
    // results and end the loop. The bytes are copied before the unref, because the packet's buffer
    // is given up there.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            clip.pictures.emplace_back(packet->data, packet->data + packet->size);
            clip.key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(packet);
        }
    };
    for (int i = 0; i < count; ++i) {
        // The encoder may still hold a reference to the buffer of the last picture sent. Drawing
        // into it without this call could change a picture that is still being encoded.
        av_frame_make_writable(frame);
        DrawPattern(frame, i);
        frame->pts = i;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame tells the encoder that no more input follows; the drain after it collects what
    // it still held back.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    clip.width = width;
    clip.height = height;
    return clip;
}

// Encoded on first use and then shared by all tests in the process. The result must stay a
// reference to this one object, since IsH265 tells clips apart by address.
const Clip &H264Clip() {
    static const Clip clip = Encode("libx264", 160, 120, kFrames);
    return clip;
}

const Clip &H265Clip() {
    static const Clip clip = Encode("libx265", 160, 120, kFrames);
    return clip;
}

// Differs from the other clips in size, 176 x 144 against 160 x 120, so a change of stream shows
// in the picture size. Both sides are multiples of 8, as the I-frame header needs.
const Clip &H265OtherSizeClip() {
    static const Clip clip = Encode("libx265", 176, 144, kFrames);
    return clip;
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// 2024-01-02 03:04:05 as the I-frame header writes it.
constexpr uint32_t kTimeWord = (24u << 26) | (1u << 22) | (2u << 17) | (3u << 12) | (4u << 6) | 5u;
// kTimeWord taken as UTC: 1704153600 for the start of 2 January 2024, plus 3 * 3600 + 4 * 60 + 5 =
// 11045 seconds. It matches because the fixture sets the time zone to UTC.
constexpr uint32_t kTimeEpochUtc = 1704164645;

// The clip in the maker's framing: I frames with the 16-byte header, P frames with the 8-byte one.
std::vector<uint8_t> PrivateStream(const Clip &clip) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < clip.pictures.size(); ++i) {
        const std::vector<uint8_t> &payload = clip.pictures[i];
        if (clip.key[i]) {
            // Width and height are stored in eighths, one byte each: 160 x 120 becomes 20 and 15.
            // A clip side must therefore be a multiple of 8 and at most 2040, or the header would
            // name another size.
            out.insert(out.end(), {0x00, 0x00, 0x01, 0xFC, 0x02, static_cast<uint8_t>(clip.fps),
                                   static_cast<uint8_t>(clip.width / 8), static_cast<uint8_t>(clip.height / 8)});
            PutLe32(out, kTimeWord);
        } else {
            out.insert(out.end(), {0x00, 0x00, 0x01, 0xFD});
        }
        // The length counts the payload without its header. The payload is Annex-B and contains
        // start codes of its own, so the length is what marks where the frame ends.
        PutLe32(out, static_cast<uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// Compares addresses, not contents, so a copy of an H.265 clip would be taken for H.264. Asking
// about the H.264 clip calls both H.265 functions and so encodes their clips if no test has done
// so yet.
bool IsH265(const Clip &clip) { return &clip == &H265Clip() || &clip == &H265OtherSizeClip(); }

// The clip as a plain Annex-B stream, closed by an access unit delimiter so that the last picture is
// complete, as the next picture of a live stream would make it.
std::vector<uint8_t> AnnexBStream(const Clip &clip) {
    std::vector<uint8_t> out;
    for (const auto &picture : clip.pictures) out.insert(out.end(), picture.begin(), picture.end());
    // The delimiter's NAL header depends on the codec: H.265 has a two-byte header with type 35
    // (0x46 >> 1), H.264 a single byte with type 9.
    if (IsH265(clip)) {
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50});
    } else {
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    }
    return out;
}

// Feeds the stream in blocks of an awkward size, so that headers and start codes fall across blocks.
void Feed(int32_t port, const std::vector<uint8_t> &stream, size_t block = 777) {
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        // The last block is cut to what is left: 2000 bytes go in as 777, 777 and 446.
        const auto length = static_cast<uint32_t>(std::min(block, stream.size() - pos));
        // A refused block ends this helper but not the test that called it, because a fatal
        // assertion returns from the function it stands in. The failure is still recorded, with
        // the port's last error.
        ASSERT_TRUE(Engine().InputData(port, stream.data() + pos, length)) << Engine().GetLastError(port);
    }
}

// --- What the callbacks saw ------------------------------------------------------------------------

struct PictureSeen {
    // Filled inside the callback and free of pointers into the player's picture, so the tests can
    // read it long after the call has returned. barLuma holds one luma sample from the middle of
    // each bar.
    int32_t port, size, width, height, kind;
    uint32_t stamp;
    std::thread::id thread;
    std::array<uint8_t, 4> barLuma;
};

struct DrawSeen {
    int32_t port;
    tavro_platform::HDC dc;
    // The window is copied out while the callback runs; the tests compare dc itself with null but
    // do not follow it later.
    unsigned long dcWindow;
    std::thread::id thread;
};

struct InfoSeen {
    int32_t port, length, kind;
    std::vector<uint8_t> data;
};

// The meeting point of the player's thread, which appends through the callbacks, and the test
// thread, which waits and reads. The mutex guards all three lists, and changed is signalled after
// each append. The object is handed to the engine as a plain pointer.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PictureSeen> pictures;
    std::vector<DrawSeen> draws;
    std::vector<InfoSeen> infos;

    // The condition runs with the mutex held, so it must read the lists directly: calling
    // Pictures() or Draws() from it would lock the same mutex twice. Returns false when the
    // condition is still unmet after kWait.
    bool WaitFor(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, done);
    }
    bool WaitPictures(size_t n) {
        return WaitFor([&] { return pictures.size() >= n; });
    }
    bool WaitDraws(size_t n) {
        return WaitFor([&] { return draws.size() >= n; });
    }
    // Takes the lock itself, so it must not be called by a thread that already holds the mutex.
    size_t Pictures() {
        std::lock_guard<std::mutex> lock(mutex);
        return pictures.size();
    }
    size_t Draws() {
        std::lock_guard<std::mutex> lock(mutex);
        return draws.size();
    }
};

void OnPicture(int32_t port, const uint8_t *picture, int32_t size, int32_t width, int32_t height, int32_t kind,
               uint32_t stamp, void *user) {
    auto *seen = static_cast<Seen *>(user);
    PictureSeen p{port, size, width, height, kind, stamp, std::this_thread::get_id(), {}};
    // A quarter of the way down, well above the moving square: row 30 of 120.
    const int row = height / 4;
    // The middle of bar i: columns 20, 60, 100 and 140 at a width of 160. Indexing by row * width
    // takes the luma plane to be packed, with no padding between rows.
    for (int i = 0; i < 4; ++i) p.barLuma[static_cast<size_t>(i)] = picture[row * width + (2 * i + 1) * width / 8];
    // The samples are taken before the lock, so the test thread is kept out just for the append
    // and the signal.
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->pictures.push_back(p);
    seen->changed.notify_all();
}

void OnDraw(int32_t port, tavro_platform::HDC dc, void *user) {
    auto *seen = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    // A null context is recorded with window 0 instead of being followed, so that the test can
    // report it as a failed check.
    seen->draws.push_back(DrawSeen{port, dc, dc != nullptr ? dc->window : 0, std::this_thread::get_id()});
    seen->changed.notify_all();
}

void OnInfo(int32_t port, int32_t length, int32_t kind, const uint8_t *data, void *user) {
    auto *seen = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The bytes are copied, since the test compares them after the callback has returned.
    seen->infos.push_back(InfoSeen{port, length, kind, std::vector<uint8_t>(data, data + length)});
    seen->changed.notify_all();
}

// Opens a port the way the decode channels do and plays it on the window.
void OpenAndPlay(int32_t port, Seen &seen, uintptr_t window, StreamMode mode = StreamMode::RealTime) {
    const uint8_t header[1] = {0};
    ASSERT_TRUE(Engine().OpenStream(port, header, 1, kBufferSize));
    // The mode has to be set between open and play: before open the port refuses it as not open,
    // and while playing as out of order.
    ASSERT_TRUE(Engine().SetStreamMode(port, mode));
    // The callbacks are in place before Play, so the first picture already reaches them. All three
    // get the same Seen.
    ASSERT_TRUE(Engine().SetDecodeCallback(port, OnPicture, &seen));
    ASSERT_TRUE(Engine().SetDrawCallback(port, OnDraw, &seen));
    ASSERT_TRUE(Engine().SetInfoFrameCallback(port, OnInfo, &seen));
    ASSERT_TRUE(Engine().SetPrePlay(port, 8));
    ASSERT_TRUE(Engine().Play(port, window));
}

// --- X11 windows -----------------------------------------------------------------------------------

using tavro_test::X11TestWindow;

#define NEED_DISPLAY(window) TAVRO_REQUIRE((window) != nullptr, "an X display (run under xvfb-run)")
#define NEED_CLIP(clip) TAVRO_REQUIRE(!(clip).pictures.empty(), "the H.264/H.265 encoders of the system's FFmpeg")

// Lossy coding, halved chroma and the way back to RGB all shift the colours, so each channel may
// be 60 off. Any two bars differ by 255 in at least two channels, so the wide margin cannot
// confuse them.
bool Near(const Rgb &seen, const Rgb &want) {
    return std::abs(seen.r - want.r) <= 60 && std::abs(seen.g - want.g) <= 60 && std::abs(seen.b - want.b) <= 60;
}

// Checks that the window shows the four bars side by side over its whole width, or `firstBars` of them
// when only a region of the picture is shown.
void ExpectBars(const X11TestWindow::Pixels &pixels, int firstBars = 4) {
    ASSERT_GT(pixels.width, 0);
    const int y = pixels.height / 4;
    for (int i = 0; i < firstBars; ++i) {
        // The middle of each bar shown: with four bars in 320 pixels x is 40, 120, 200 and 280;
        // with two it is 80 and 240. Sampling there keeps clear of the blurred edges between bars.
        const int x = (2 * i + 1) * pixels.width / (2 * firstBars);
        const Rgb &seen = pixels.At(x, y);
        EXPECT_TRUE(Near(seen, kBars[static_cast<size_t>(i)]))
            << "bar " << i << " at (" << x << ", " << y << ") shows " << seen.r << "," << seen.g << "," << seen.b;
    }
}

// --- Fixture ---------------------------------------------------------------------------------------

// Test cases print as their names.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    // The trailing return type mentions c.name, so this template drops out of overload resolution
    // for types without such a member and leaves their printing alone.
    return os << c.name;
}

class PlayerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The frame time test compares with a UTC epoch, so the result must not depend on the zone
        // of the machine that runs it.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The engine is one instance for the process. Without the reset, ports left open and settings
    // made by one test would carry over into the next.
    void TearDown() override { Engine().ResetAll(); }
};

// A test whose port plays into a mapped window of 320 x 240 at (0, 0), `stream` being the H.264 clip in
// the maker's framing; skipped without the encoders or an X display.
class PlayerWindowTest : public PlayerEngineTest {
protected:
    void SetUp() override {
        PlayerEngineTest::SetUp();
        NEED_CLIP(H264Clip());
        window = X11TestWindow::CreateUnmapped(0, 0, 320, 240);
        NEED_DISPLAY(window);
        ASSERT_TRUE(window->Map());
        // The port is already playing when the test body starts, so a test need only feed the
        // stream, and can first resize the window or pause the port.
        OpenAndPlay(kPort, seen, window->Handle());
        stream = PrivateStream(H264Clip());
    }

    // Being members, seen and the window are destroyed after TearDown has reset the engine, so
    // callbacks and drawing have their targets for as long as the port runs.
    Seen seen;
    std::unique_ptr<X11TestWindow> window;
    std::vector<uint8_t> stream;
};

// Opens the port, plays it without a window with its decoded pictures going to `callback`, and feeds
// it the H.264 clip.
void PlayClipWithDecodeCallback(tavro_player::DecodeCallback callback, void *user) {
    // A failed assertion returns from this helper alone; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that their test ends as well. The stream mode is left at the
    // engine's default.
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kBufferSize));
    ASSERT_TRUE(Engine().SetDecodeCallback(kPort, callback, user));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    Feed(kPort, PrivateStream(H264Clip()));
}

// Waits until a callback sets `flag`; false when it is still clear after kWait.
bool WaitSet(const std::atomic<bool> &flag) {
    // The steady clock keeps the limit right when the system time is changed. The flag is read
    // once more at the end, so one set at the last moment still counts.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return flag;
}

// --- Decoding --------------------------------------------------------------------------------------

struct StreamCase {
    const char *name;
    // A function rather than a clip: the parameter lists are built when the tests are registered,
    // and encoding should wait until a test really runs.
    const Clip &(*clip)();
    bool privateFraming;
};

class PlayerDecodeTest : public PlayerEngineTest, public ::testing::WithParamInterface<StreamCase> {};

// The same checks run for both codecs and both framings, so a difference between the paths shows
// as a failure of one named case. The port plays without a window, which leaves decoding alone to
// be tested.
TEST_P(PlayerDecodeTest, DecodesEveryPictureInOrderOnThePlayersThread) {
    const Clip &clip = GetParam().clip();
    NEED_CLIP(clip);
    ASSERT_EQ(clip.pictures.size(), static_cast<size_t>(kFrames));
    Seen seen;
    OpenAndPlay(kPort, seen, 0);
    Feed(kPort, GetParam().privateFraming ? PrivateStream(clip) : AnnexBStream(clip));
    ASSERT_TRUE(seen.WaitPictures(kFrames));

    std::lock_guard<std::mutex> lock(seen.mutex);
    // Waiting ends at twelve or more pictures; this demands exactly twelve, so a picture delivered
    // twice fails here.
    ASSERT_EQ(seen.pictures.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < seen.pictures.size(); ++i) {
        const PictureSeen &p = seen.pictures[i];
        EXPECT_EQ(p.port, kPort);
        EXPECT_EQ(p.width, clip.width);
        EXPECT_EQ(p.height, clip.height);
        // I420 has full-size luma and two chroma planes of a quarter each: 160 * 120 * 3 / 2 =
        // 28800 bytes.
        EXPECT_EQ(p.size, clip.width * clip.height * 3 / 2);
        EXPECT_EQ(p.kind, tavro_player::kFrameKindI420);
        EXPECT_NE(p.thread, std::this_thread::get_id());
        // Stamps are milliseconds from the start of the stream at 25 pictures a second: 0, 40, 80
        // and so on up to 440. A lost or swapped picture would break the series.
        EXPECT_EQ(p.stamp, static_cast<uint32_t>(i * 1000 / 25)) << "picture " << i;
        // The margin of 12 allows for coding loss and is still far below the smallest gap between
        // two bars, 40 between blue at 41 and red at 81.
        for (size_t bar = 0; bar < 4; ++bar) EXPECT_NEAR(p.barLuma[bar], LumaOf(kBars[bar]), 12) << "bar " << bar;
    }
    int32_t width = 0, height = 0;
    ASSERT_TRUE(Engine().GetPictureSize(kPort, &width, &height));
    EXPECT_EQ(width, clip.width);
    EXPECT_EQ(height, clip.height);
    const tavro_player::PortCounters counters = Engine().GetCounters(kPort);
    EXPECT_EQ(counters.decodedFrames, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(counters.drawnFrames, 0u);
    EXPECT_TRUE(seen.draws.empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerDecodeTest,
                         ::testing::Values(StreamCase{"H264AnnexB", H264Clip, false},
                                           StreamCase{"H264Private", H264Clip, true},
                                           StreamCase{"H265AnnexB", H265Clip, false},
                                           StreamCase{"H265Private", H265Clip, true}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// The port is neither closed nor reopened between the clips. Their I-frame headers differ in the
// size bytes but carry nothing that sets H.264 apart from H.265, so the player has to recognise
// the new codec from the payload.
TEST_F(PlayerEngineTest, FollowsTheStreamWhenItChangesCodecAndSize) {
    const Clip &first = H264Clip();
    const Clip &second = H265OtherSizeClip();
    NEED_CLIP(first);
    NEED_CLIP(second);
    Seen seen;
    OpenAndPlay(kPort, seen, 0);
    Feed(kPort, PrivateStream(first));
    Feed(kPort, PrivateStream(second));
    ASSERT_TRUE(seen.WaitPictures(2 * kFrames));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.pictures.front().width, first.width);
    EXPECT_EQ(seen.pictures.back().width, second.width);
    EXPECT_EQ(seen.pictures.back().height, second.height);
    // The second size in full: 176 * 144 * 3 / 2 = 38016 bytes.
    EXPECT_EQ(seen.pictures.back().size, second.width * second.height * 3 / 2);
}

TEST_F(PlayerEngineTest, ReportsTheTimeOfTheMakersIFrames) {
    NEED_CLIP(H264Clip());
    Seen seen;
    OpenAndPlay(kPort, seen, 0);
    // Before the first picture the time reads 0, the same value that a closed port gives at the
    // end of this test.
    EXPECT_EQ(Engine().GetCurrentFrameTime(kPort), 0u);
    Feed(kPort, PrivateStream(H264Clip()));
    ASSERT_TRUE(seen.WaitPictures(kFrames));
    // The last I frame is picture 10, two pictures before the end: still within its second.
    EXPECT_EQ(Engine().GetCurrentFrameTime(kPort), kTimeEpochUtc);
    // A closed port shows no picture: the next stream's first reading is not this stream's time.
    ASSERT_TRUE(Engine().Stop(kPort));
    ASSERT_TRUE(Engine().CloseStream(kPort));
    EXPECT_EQ(Engine().GetCurrentFrameTime(kPort), 0u);
}

// --- Calls out of order, failures on request -------------------------------------------------------------

struct OrderCase {
    const char *name;
    // open and play bring the port into the state the case needs; call then runs the one operation
    // that must be refused, and error is the reason it must leave behind.
    bool open;
    bool play;
    std::function<bool(int32_t)> call;
    uint32_t error;
};

class PlayerOrderTest : public PlayerEngineTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(PlayerOrderTest, RefusesWithTheReason) {
    const OrderCase &c = GetParam();
    if (c.open) {
        ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kBufferSize));
    }
    if (c.play) {
        ASSERT_TRUE(Engine().Play(kPort, 0));
    }
    EXPECT_FALSE(c.call(kPort));
    // The reason is checked as well as the refusal, so a call turned down for some other cause
    // does not pass.
    EXPECT_EQ(Engine().GetLastError(kPort), c.error);
}

// Kept at namespace scope so that the lambdas below can use it without a capture.
const uint8_t kSomeBytes[4] = {0, 0, 0, 1};

// One call may appear in several states with different reasons: SetStreamMode gives "not open"
// before OpenStream but "order" while the port plays. A changed check in the engine should change
// just the cases it concerns.
INSTANTIATE_TEST_SUITE_P(
    Calls, PlayerOrderTest,
    ::testing::Values(
        OrderCase{"InputBeforeOpen", false, false, [](int32_t p) { return Engine().InputData(p, kSomeBytes, 4); },
                  tavro_player::kErrorNotOpen},
        OrderCase{"PlayBeforeOpen", false, false, [](int32_t p) { return Engine().Play(p, 0); },
                  tavro_player::kErrorNotOpen},
        OrderCase{"ModeBeforeOpen", false, false, [](int32_t p) { return Engine().SetStreamMode(p, StreamMode::File); },
                  tavro_player::kErrorNotOpen},
        OrderCase{"StopBeforeOpen", false, false, [](int32_t p) { return Engine().Stop(p); },
                  tavro_player::kErrorNotOpen},
        OrderCase{"CloseBeforeOpen", false, false, [](int32_t p) { return Engine().CloseStream(p); },
                  tavro_player::kErrorNotOpen},
        OrderCase{"OpenTwice", true, false, [](int32_t p) { return Engine().OpenStream(p, nullptr, 0, kBufferSize); },
                  tavro_player::kErrorAlreadyOpen},
        OrderCase{"OpenWithoutBuffer", false, false, [](int32_t p) { return Engine().OpenStream(p, nullptr, 0, 0); },
                  tavro_player::kErrorBadArgument},
        OrderCase{"PauseBeforePlay", true, false, [](int32_t p) { return Engine().Pause(p, true); },
                  tavro_player::kErrorOrder},
        OrderCase{"StepBeforePlay", true, false, [](int32_t p) { return Engine().NextFrame(p); },
                  tavro_player::kErrorOrder},
        OrderCase{"ModeWhilePlaying", true, true, [](int32_t p) { return Engine().SetStreamMode(p, StreamMode::File); },
                  tavro_player::kErrorOrder},
        OrderCase{"InputBeyondTheBuffer", true, false,
                  [](int32_t p) {
                      // One byte more than the whole buffer holds, so it cannot fit even while the
                      // buffer is empty.
                      std::vector<uint8_t> big(kBufferSize + 1, 0);
                      return Engine().InputData(p, big.data(), static_cast<uint32_t>(big.size()));
                  },
                  tavro_player::kErrorBufferFull},
        OrderCase{"SnapshotBeforeFirstPicture", true, true,
                  [](int32_t p) { return Engine().Snapshot(p, "/tmp/never.bmp", 0); }, tavro_player::kErrorNoPicture},
        OrderCase{"SizeBeforeFirstPicture", true, true,
                  [](int32_t p) {
                      int32_t w = 0, h = 0;
                      return Engine().GetPictureSize(p, &w, &h);
                  },
                  tavro_player::kErrorNoPicture},
        OrderCase{"FifthFasterSpeed", true, true,
                  [](int32_t p) {
                      for (int i = 0; i < 4; ++i) {
                          // Returning true makes the test fail, since it expects a refusal. A port
                          // that already turned down one of the first four steps can therefore not
                          // pass for one that refuses the fifth.
                          if (!Engine().Fast(p)) return true;
                      }
                      return Engine().Fast(p);
                  },
                  tavro_player::kErrorOrder},
        OrderCase{"InfoFrameOfUnknownKind", true, false,
                  [](int32_t p) { return Engine().InjectInfoFrame(p, 5, kSomeBytes, 4); },
                  tavro_player::kErrorBadArgument},
        OrderCase{"MissingFile", false, false,
                  [](int32_t p) { return Engine().OpenFile(p, "/nonexistent/tavro/a.h264"); },
                  tavro_player::kErrorFile},
        OrderCase{"StepBack", true, true, [](int32_t p) { return Engine().PrevFrame(p); },
                  tavro_player::kErrorNotSupported}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

// Takes the values just outside both ends, -1 and kPortCount, and one far beyond. The last error
// can still be asked for with such a number and names the bad port.
TEST_F(PlayerEngineTest, PortsOutsideTheRangeAreRefused) {
    for (int32_t port : {-1, tavro_player::kPortCount, 100000}) {
        EXPECT_FALSE(Engine().OpenStream(port, nullptr, 0, kBufferSize)) << port;
        EXPECT_FALSE(Engine().Play(port, 0)) << port;
        EXPECT_EQ(Engine().GetLastError(port), tavro_player::kErrorBadPort) << port;
    }
}

TEST_F(PlayerEngineTest, FailNextFailsOneCallAndLogsIt) {
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kBufferSize));
    // Arms a failure for the next Play alone: that call fails with the given code 77, and the one
    // after it goes through and sets the last error back to none.
    Engine().FailNext(kPort, tavro_player::Call::Play, 77);
    EXPECT_FALSE(Engine().Play(kPort, 0));
    EXPECT_EQ(Engine().GetLastError(kPort), 77u);
    EXPECT_TRUE(Engine().Play(kPort, 0));
    EXPECT_EQ(Engine().GetLastError(kPort), tavro_player::kErrorNone);
    EXPECT_TRUE(Engine().Stop(kPort));

    const std::vector<tavro_player::CallRecord> log = Engine().GetCallLog(kPort);
    // The log holds the open, the failed play, the good play and the stop. Neither arming the
    // failure nor asking for the last error adds an entry.
    ASSERT_EQ(log.size(), 4u);
    // The zero is the header length passed to OpenStream and the second number is kBufferSize.
    EXPECT_EQ(log[0].text, "OpenStream(0, 2048000)");
    EXPECT_EQ(log[1].call, tavro_player::Call::Play);
    EXPECT_FALSE(log[1].ok);
    EXPECT_TRUE(log[2].ok);
    EXPECT_STREQ(tavro_player::CallName(log[3].call), "Stop");
}

// --- Settings ------------------------------------------------------------------------------------

TEST_F(PlayerEngineTest, SettingsAreStoredReadBackAndDroppedByClose) {
    // Each setting gets a value other than its default, so that reading it back proves it was
    // stored and the checks after the close prove it was dropped.
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kBufferSize));
    ASSERT_TRUE(Engine().SetPlayMode(kPort, 2));
    ASSERT_TRUE(Engine().SetFluency(kPort, 6));
    ASSERT_TRUE(Engine().SetParameter(kPort, tavro_player::kParamStream, 12345));
    ASSERT_TRUE(Engine().SetParameter(kPort, tavro_player::kParamRender, 0));
    const tavro_player::DisplayRect rect{100, 200, 4000, 5000};
    ASSERT_TRUE(Engine().SetDisplayRegion(kPort, 0, &rect, true));
    ASSERT_TRUE(Engine().SetColour(kPort, 0, 10, 20, 30, 40));
    ASSERT_TRUE(Engine().SetVolume(kPort, 0xFFFF));
    ASSERT_TRUE(Engine().SoundOn(kPort));

    EXPECT_EQ(Engine().GetPlayMode(kPort), 2);
    EXPECT_EQ(Engine().GetFluency(kPort), 6);
    int32_t value = 0;
    ASSERT_TRUE(Engine().GetParameter(kPort, tavro_player::kParamStream, &value));
    EXPECT_EQ(value, 12345);
    ASSERT_TRUE(Engine().GetParameter(kPort, tavro_player::kParamRender, &value));
    EXPECT_EQ(value, 0);
    tavro_player::DisplayRect region{};
    bool on = false;
    ASSERT_TRUE(Engine().GetDisplayRegion(kPort, 0, &region, &on));
    EXPECT_TRUE(on);
    EXPECT_EQ(region.left, 100);
    EXPECT_EQ(region.bottom, 5000);
    int32_t b = 0, c = 0, s = 0, h = 0;
    ASSERT_TRUE(Engine().GetColour(kPort, 0, &b, &c, &s, &h));
    EXPECT_EQ((std::array<int32_t, 4>{b, c, s, h}), (std::array<int32_t, 4>{10, 20, 30, 40}));
    EXPECT_EQ(Engine().GetVolume(kPort), 0xFFFF);
    EXPECT_TRUE(Engine().IsSoundOn(kPort));

    ASSERT_TRUE(Engine().CloseStream(kPort));
    // Settings can be read from a closed port, which answers with the defaults: play mode 1,
    // fluency 4, drawing on, 64 for each colour value and the sound off.
    EXPECT_EQ(Engine().GetPlayMode(kPort), 1);
    EXPECT_EQ(Engine().GetFluency(kPort), 4);
    ASSERT_TRUE(Engine().GetParameter(kPort, tavro_player::kParamRender, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(Engine().GetColour(kPort, 0, &b, &c, &s, &h));
    EXPECT_EQ((std::array<int32_t, 4>{b, c, s, h}), (std::array<int32_t, 4>{64, 64, 64, 64}));
    EXPECT_FALSE(Engine().IsSoundOn(kPort));
}

// The calls name kPort themselves, so the test needs nothing but the result and that port's last
// error.
struct BadSetting {
    const char *name;
    std::function<bool()> call;
};

class PlayerBadSettingTest : public PlayerEngineTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(PlayerBadSettingTest, IsRefusedAsABadArgument) {
    // The port is not opened first, yet the answer must be "bad argument": the value is judged
    // before the port's state. A snapshot in format 1, for example, is refused for its format and
    // not for the missing picture.
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(Engine().GetLastError(kPort), tavro_player::kErrorBadArgument);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PlayerBadSettingTest,
    ::testing::Values(BadSetting{"PlayModeThree", [] { return Engine().SetPlayMode(kPort, 3); }},
                      BadSetting{"FluencyZero", [] { return Engine().SetFluency(kPort, 0); }},
                      BadSetting{"FluencyEight", [] { return Engine().SetFluency(kPort, 8); }},
                      BadSetting{"ParameterKindTwo", [] { return Engine().SetParameter(kPort, 2, 0); }},
                      BadSetting{"RenderTwo", [] { return Engine().SetParameter(kPort, 1, 2); }},
                      BadSetting{"RegionOne", [] { return Engine().SetDisplayRegion(kPort, 1, nullptr, false); }},
                      BadSetting{"ColourRegionOne", [] { return Engine().SetColour(kPort, 1, 0, 0, 0, 0); }},
                      BadSetting{"SnapshotFormatOne", [] { return Engine().Snapshot(kPort, "/tmp/x.bmp", 1); }}),
    [](const ::testing::TestParamInfo<BadSetting> &info) { return info.param.name; });

// --- Drawing into windows ----------------------------------------------------------------------------

struct DrawCase {
    const char *name;
    const Clip &(*clip)();
};

class PlayerDrawTest : public PlayerEngineTest, public ::testing::WithParamInterface<DrawCase> {};

// Follows one clip through the whole path, from the framed stream over the decoder into a real
// window, and compares the pixels there with the bars the clip was drawn from.
TEST_P(PlayerDrawTest, DrawsThePictureIntoTheWindowAndReportsTheDeviceContext) {
    const Clip &clip = GetParam().clip();
    NEED_CLIP(clip);
    auto window = X11TestWindow::CreateUnmapped(10, 10, 320, 240);
    NEED_DISPLAY(window);
    ASSERT_TRUE(window->Map());
    const X11TestWindow::Pixels before = window->Grab();
    // The point (40, 60) is the middle of the red bar in a 320 x 240 window. If it were red before
    // playing, finding red there afterwards would prove nothing.
    ASSERT_FALSE(Near(before.At(40, 60), kBars[0]));

    Seen seen;
    OpenAndPlay(kPort, seen, window->Handle());
    Feed(kPort, PrivateStream(clip));
    // The window is read after the twelfth draw has been reported, so it shows the last picture
    // and no drawing goes on during the grab.
    ASSERT_TRUE(seen.WaitDraws(kFrames));
    ExpectBars(window->Grab());

    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.pictures.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(seen.draws.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(Engine().GetCounters(kPort).drawnFrames, static_cast<uint64_t>(kFrames));
    for (const DrawSeen &draw : seen.draws) {
        EXPECT_EQ(draw.port, kPort);
        ASSERT_NE(draw.dc, nullptr);
        // The context handed to the callback must belong to the window given to Play, since the
        // receiver draws on top of the picture through it.
        EXPECT_EQ(draw.dcWindow, window->Handle());
        EXPECT_NE(draw.thread, std::this_thread::get_id());
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PlayerDrawTest,
                         ::testing::Values(DrawCase{"H264", H264Clip}, DrawCase{"H265", H265Clip}),
                         [](const ::testing::TestParamInfo<DrawCase> &info) { return info.param.name; });

TEST_F(PlayerWindowTest, FollowsTheWindowSizeAndTheDisplayRegion) {
    // From 320 x 240 to 200 x 100, another shape than the 4:3 picture. The bars must still span
    // the whole width, so the picture is stretched to the window and not fitted with borders.
    window->Resize(200, 100);
    Feed(kPort, stream);
    ASSERT_TRUE(seen.WaitDraws(kFrames));
    const X11TestWindow::Pixels resized = window->Grab();
    EXPECT_EQ(resized.width, 200);
    ExpectBars(resized);

    // The left half of the picture: the first two bars fill the window.
    const tavro_player::DisplayRect leftHalf{0, 0, 4096, 8192};
    // Region edges count in parts of 8192, so 4096 is the middle of the picture. The setting is
    // made while the port plays and applies to the pictures that follow.
    ASSERT_TRUE(Engine().SetDisplayRegion(kPort, 0, &leftHalf, true));
    Feed(kPort, stream);
    // Seen goes on counting from the first feed, so the second clip ends at 24 draws.
    ASSERT_TRUE(seen.WaitDraws(2 * kFrames));
    // In the window of 200 pixels the two bars are read at x = 50 and x = 150 and must be red and
    // green.
    ExpectBars(window->Grab(), 2);
}

TEST_F(PlayerWindowTest, FollowsAResizeWhilePlaying) {
    Feed(kPort, stream);
    ASSERT_TRUE(seen.WaitDraws(kFrames));

    // The new size reaches the player as an event: the pictures drawn after it fill the window.
    window->Resize(200, 100);
    auto filled = [&] {
        const X11TestWindow::Pixels pixels = window->Grab();
        // A grab of another width is turned down before any pixel is read, as the points below are
        // worked out for 200 x 100: x = 25, 75, 125 and 175 at y = 25.
        if (pixels.width != 200) return false;
        for (int i = 0; i < 4; ++i) {
            if (!Near(pixels.At((2 * i + 1) * 200 / 8, 25), kBars[static_cast<size_t>(i)])) return false;
        }
        return true;
    };
    size_t drawn = kFrames;
    // It is open which picture will be the first after the resize event, so the clip is fed again
    // until the window is filled, at most 50 times. drawn grows with each feed because the draws
    // are counted from the start.
    for (int round = 0; round < 50 && !filled(); ++round) {
        Feed(kPort, stream);
        drawn += kFrames;
        ASSERT_TRUE(seen.WaitDraws(drawn));
    }
    // Reached with the window filled or with the rounds used up; in the second case it reports
    // which bar is wrong and what was seen instead.
    ExpectBars(window->Grab());
}

struct NoDrawCase {
    const char *name;
    // mapped has a meaning only together with window; render is passed on as the engine's drawing
    // parameter.
    bool window;
    bool mapped;
    bool render;
};

class PlayerNoDrawTest : public PlayerEngineTest, public ::testing::WithParamInterface<NoDrawCase> {};

TEST_P(PlayerNoDrawTest, DecodesOnWithoutDrawCallbacks) {
    NEED_CLIP(H264Clip());
    const NoDrawCase &c = GetParam();
    std::unique_ptr<X11TestWindow> window;
    if (c.window) {
        window = X11TestWindow::CreateUnmapped(0, 0, 160, 120);
        NEED_DISPLAY(window);
        if (c.mapped) {
            ASSERT_TRUE(window->Map());
        }
    }
    Seen seen;
    // Set before the port is opened, and it has to survive OpenStream: the DrawingOff case depends
    // on it.
    ASSERT_TRUE(Engine().SetParameter(kPort, tavro_player::kParamRender, c.render ? 1 : 0));
    OpenAndPlay(kPort, seen, window != nullptr ? window->Handle() : 0);
    Feed(kPort, PrivateStream(H264Clip()));
    ASSERT_TRUE(seen.WaitPictures(kFrames));
    // The picture after the last one closes the decode loop for it: no draw is still on its way.
    ASSERT_TRUE(Engine().Stop(kPort));
    // Decoding has delivered all twelve pictures by now, so the missing draws are not due to a
    // stream that did not arrive.
    EXPECT_EQ(seen.Draws(), 0u);
    EXPECT_EQ(Engine().GetCounters(kPort).drawnFrames, 0u);
}

// Each case takes away one thing that drawing needs: a window, its being on the screen, or the
// drawing parameter.
INSTANTIATE_TEST_SUITE_P(Cases, PlayerNoDrawTest,
                         ::testing::Values(NoDrawCase{"NoWindow", false, false, true},
                                           NoDrawCase{"UnmappedWindow", true, false, true},
                                           NoDrawCase{"DrawingOff", true, true, false}),
                         [](const ::testing::TestParamInfo<NoDrawCase> &info) { return info.param.name; });

TEST_F(PlayerWindowTest, TurningDrawingOffStopsDrawCallbacksButNotDecoding) {
    Feed(kPort, stream);
    // All draws of the first clip are in before drawing is turned off, so no picture is left that
    // could fall on either side of the change.
    ASSERT_TRUE(seen.WaitDraws(kFrames));

    ASSERT_TRUE(Engine().SetParameter(kPort, tavro_player::kParamRender, 0));
    Feed(kPort, stream);
    ASSERT_TRUE(seen.WaitPictures(2 * kFrames));
    // Stop returns after the callback in flight, so the counts read next are final: 24 pictures
    // but 12 draws.
    ASSERT_TRUE(Engine().Stop(kPort));
    EXPECT_EQ(seen.Pictures(), static_cast<size_t>(2 * kFrames));
    EXPECT_EQ(seen.Draws(), static_cast<size_t>(kFrames));
}

TEST_F(PlayerWindowTest, ADestroyedWindowEndsDrawingOnly) {
    Feed(kPort, stream);
    ASSERT_TRUE(seen.WaitDraws(kFrames));

    // Drawing to a window that is gone raises an X error, and Xlib's default handler ends the
    // process for it. The test therefore also checks that the player lives through the loss and
    // goes on decoding.
    window->Destroy();
    Feed(kPort, stream);
    ASSERT_TRUE(seen.WaitPictures(2 * kFrames));
    ASSERT_TRUE(Engine().Stop(kPort));
    EXPECT_EQ(seen.Draws(), static_cast<size_t>(kFrames));
}

TEST_F(PlayerWindowTest, PauseHoldsPicturesStepShowsOneAndPlayZeroResumesIntoTheWindow) {
    ASSERT_TRUE(Engine().Pause(kPort, true));
    Feed(kPort, stream);
    // Paused: no picture may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The whole clip is already in the buffer, so nothing but the pause holds the pictures back.
    EXPECT_EQ(seen.Pictures(), 0u);

    ASSERT_TRUE(Engine().NextFrame(kPort));
    ASSERT_TRUE(seen.WaitDraws(1));
    // One step shows one picture and no more: the time is given for a second one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen.Pictures(), 1u);

    // The decode channel's resume: pause off, then play without a window.
    ASSERT_TRUE(Engine().Pause(kPort, false));
    // Window 0 on a port that is already playing resumes it and keeps the window it has; the last
    // check finds the draws still going there.
    ASSERT_TRUE(Engine().Play(kPort, 0));
    // The draw of the single step is part of the count, so eleven more are needed to reach twelve.
    ASSERT_TRUE(seen.WaitDraws(kFrames));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.draws.back().dcWindow, window->Handle());
}

// --- Snapshots -------------------------------------------------------------------------------------

std::string RunCommand(const std::string &command) {
    // Collects what the command writes to its standard output. A command that cannot be started
    // gives an empty string, which then fails the caller's comparison.
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

// The process id keeps test processes that run side by side from writing to the same file.
std::string TempPath(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/tavro_player_" + std::to_string(getpid()) + "_" + name;
}

TEST_F(PlayerEngineTest, SnapshotIsABmpOfTheStreamsSize) {
    const Clip &clip = H265OtherSizeClip();
    NEED_CLIP(clip);
    Seen seen;
    OpenAndPlay(kPort, seen, 0);
    Feed(kPort, PrivateStream(clip));
    // A snapshot needs a decoded picture; without one the engine refuses it, as
    // SnapshotBeforeFirstPicture shows.
    ASSERT_TRUE(seen.WaitPictures(kFrames));

    const std::string path = TempPath("snapshot.bmp");
    ASSERT_TRUE(Engine().Snapshot(kPort, path.c_str(), 0)) << Engine().GetLastError(kPort);
    const std::string probe =
        RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 '" + path + "'");
    // An independent reader must agree on format, size and pixel layout, so the file is not judged
    // by the engine's own idea of a BMP alone.
    EXPECT_EQ(probe, "bmp,176,144,bgr24\n");

    // The bottom-up rows put the picture's top row last; its first pixel is in the red bar.
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // BMP rows are padded to a multiple of 4 bytes. Here 176 * 3 = 528 already is one, so the row
    // size stays 528.
    const size_t rowSize = (176 * 3 + 3) & ~3u;
    // 14 bytes of file header and 40 of info header, then the rows: 54 + 528 * 144 = 76086 bytes.
    ASSERT_EQ(bytes.size(), 54 + rowSize * 144);
    const uint8_t *topLeft = bytes.data() + 54 + rowSize * 143;
    // The file stores blue, green and red in that order, so the red value is taken from index 2.
    EXPECT_TRUE(Near(Rgb{topLeft[2], topLeft[1], topLeft[0]}, kBars[0]));
    std::remove(path.c_str());

    // The port still has its picture, so the path is the one thing left to fail.
    EXPECT_FALSE(Engine().Snapshot(kPort, "/nonexistent-folder/snapshot.bmp", 0));
    EXPECT_EQ(Engine().GetLastError(kPort), tavro_player::kErrorFile);
}

// --- Callbacks and Stop ----------------------------------------------------------------------------

// A decode callback that stays long enough inside for the test to end the port meanwhile.
struct SlowCallback {
    std::atomic<int> calls{0};
    // True just while a call is running, whereas entered stays set after the first call. All three
    // fields are atomic because the player's thread writes them while the test reads.
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
};

void OnPictureSlowly(int32_t, const uint8_t *, int32_t, int32_t, int32_t, int32_t, uint32_t, void *user) {
    auto *slow = static_cast<SlowCallback *>(user);
    // inside is set before entered: a test that has seen entered then knows that the call has
    // begun, and finds inside clear again only once that call has finished.
    slow->inside = true;
    slow->entered = true;
    slow->calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    slow->inside = false;
}

struct EndCase {
    const char *name;
    std::function<bool(int32_t)> end;
};

class PlayerEndTest : public PlayerEngineTest, public ::testing::WithParamInterface<EndCase> {};

// This is the promise a caller needs before it frees what its callback uses: when the ending call
// returns, the callback is not running and will not run again.
TEST_P(PlayerEndTest, ReturnsOnlyAfterTheCallbackInFlightAndNoneFollows) {
    NEED_CLIP(H264Clip());
    SlowCallback slow;
    ASSERT_NO_FATAL_FAILURE(PlayClipWithDecodeCallback(OnPictureSlowly, &slow));
    ASSERT_TRUE(WaitSet(slow.entered));

    ASSERT_TRUE(GetParam().end(kPort));
    // The callback stays inside for 250 ms and the end is asked for during that time. Finding it
    // left shows that the ending call waited.
    EXPECT_FALSE(slow.inside);
    const int calls = slow.calls;
    // Ended: no further call may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // 400 ms is longer than one callback takes, so pictures still in the buffer would have had
    // time to raise the count.
    EXPECT_EQ(slow.calls, calls);
}

INSTANTIATE_TEST_SUITE_P(Ends, PlayerEndTest,
                         ::testing::Values(EndCase{"Stop", [](int32_t p) { return Engine().Stop(p); }},
                                           EndCase{"CloseStream", [](int32_t p) { return Engine().CloseStream(p); }},
                                           EndCase{"ReplacedCallback",
                                                   [](int32_t p) {
                                                       // Taking the callback away while the port plays on
                                                       // must give the same guarantee as stopping the port.
                                                       return Engine().SetDecodeCallback(p, nullptr, nullptr);
                                                   }}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return info.param.name; });

struct StopFromCallback {
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
};

void OnPictureStop(int32_t port, const uint8_t *, int32_t, int32_t, int32_t, int32_t, uint32_t, void *user) {
    auto *state = static_cast<StopFromCallback *>(user);
    // Only the first call stops the port. It does so on the player's own thread, where waiting for
    // the callback in flight would mean waiting for itself, so Stop has to recognise this case and
    // return.
    if (state->calls.fetch_add(1) == 0) state->stopped = CPlayerEngine::Instance().Stop(port);
}

TEST_F(PlayerEngineTest, APortStoppedFromItsOwnCallbackCallsNoMore) {
    NEED_CLIP(H264Clip());
    StopFromCallback state;
    ASSERT_NO_FATAL_FAILURE(PlayClipWithDecodeCallback(OnPictureStop, &state));
    ASSERT_TRUE(WaitSet(state.stopped));
    // Stopped from its own callback: no further call may come; the time is given for one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The rest of the clip had already been fed, or was being fed, when the first picture stopped
    // the port, so one call in all means that the remaining pictures were held back.
    EXPECT_EQ(state.calls, 1);

    // The port plays again afterwards.
    Seen seen;
    // Play works again on the same open port, with another callback and without a new OpenStream.
    ASSERT_TRUE(Engine().SetDecodeCallback(kPort, OnPicture, &seen));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    Feed(kPort, PrivateStream(H264Clip()));
    EXPECT_TRUE(seen.WaitPictures(kFrames));
}

// The kernel's id of the thread that decoded the port's last picture.
void OnPictureThread(int32_t, const uint8_t *, int32_t, int32_t, int32_t, int32_t, uint32_t, void *user) {
    static_cast<std::atomic<pid_t> *>(user)->store(gettid());
}

// Opens and plays the port, feeds it the stream and waits until `tid` names the thread that decoded.
void PlayOnThread(int32_t port, const std::vector<uint8_t> &stream, std::atomic<pid_t> *tid) {
    // Cleared first, so that the wait at the end cannot be satisfied by the thread id of an
    // earlier run on this port.
    tid->store(0);
    ASSERT_TRUE(Engine().OpenStream(port, nullptr, 0, kBufferSize));
    ASSERT_TRUE(Engine().SetDecodeCallback(port, OnPictureThread, tid));
    ASSERT_TRUE(Engine().Play(port, 0));
    Feed(port, stream);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return tid->load() != 0; })) << "port " << port;
}

TEST_F(PlayerEngineTest, APortPlayedAfterAnotherClosedRunsOnItsThreadAndNoneOutlivesTheLastPort) {
    NEED_CLIP(H264Clip());
    std::thread([] {}).join();  // a sanitizer starts its own thread with the first thread
    // Taken before any port plays, so whatever turns up later beside these ids was started by the
    // ports.
    const std::set<pid_t> before = tavro_test::TaskIds();
    const std::vector<uint8_t> stream = PrivateStream(H264Clip());
    std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
    auto play = [&](int i) { PlayOnThread(kPort + i, stream, &tids[i]); };
    ASSERT_NO_FATAL_FAILURE(play(0));
    ASSERT_NO_FATAL_FAILURE(play(1));
    ASSERT_TRUE(Engine().CloseStream(kPort));
    // The closed port's thread waits for the next port while the second one plays (it parks after
    // its close has returned).
    ASSERT_TRUE(tavro_test::WaitUntil([] { return tavro_player::PlayerThreads().Parked() >= 1; }));
    ASSERT_NO_FATAL_FAILURE(play(2));
    EXPECT_EQ(tids[2], tids[0]);
    // The second port is still playing, so its thread must not be given to the third.
    EXPECT_NE(tids[2], tids[1]);
    ASSERT_TRUE(Engine().CloseStream(kPort + 1));
    ASSERT_TRUE(Engine().CloseStream(kPort + 2));
    // Every thread the ports started is gone once the last port has closed.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return tavro_test::StartedSince(before).empty(); }))
        << "still running:" << tavro_test::TaskNames(tavro_test::StartedSince(before));
}

TEST_F(PlayerEngineTest, APortPlayedAgainRunsOnTheThreadItRanOnBefore) {
    NEED_CLIP(H264Clip());
    const std::vector<uint8_t> stream = PrivateStream(H264Clip());
    std::atomic<pid_t> tids[3] = {{0}, {0}, {0}};
    auto play = [&](int i) { PlayOnThread(kPort + i, stream, &tids[i]); };
    // The third port plays throughout, so that the parked threads wait instead of ending.
    ASSERT_NO_FATAL_FAILURE(play(2));
    ASSERT_NO_FATAL_FAILURE(play(0));
    ASSERT_NO_FATAL_FAILURE(play(1));
    const pid_t first = tids[0];
    const pid_t second = tids[1];
    ASSERT_NE(first, second);
    // Both threads park, the second port's last; each port takes its own again.
    ASSERT_TRUE(Engine().CloseStream(kPort));
    ASSERT_TRUE(Engine().CloseStream(kPort + 1));
    ASSERT_TRUE(tavro_test::WaitUntil([] { return tavro_player::PlayerThreads().Parked() >= 2; }));
    ASSERT_NO_FATAL_FAILURE(play(0));
    ASSERT_NO_FATAL_FAILURE(play(1));
    // The ids are compared with the ones noted in the first round, because PlayOnThread has
    // overwritten tids since then.
    EXPECT_EQ(tids[0], first);
    EXPECT_EQ(tids[1], second);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Engine().CloseStream(kPort + i));
}

// --- Information frames ----------------------------------------------------------------------------

TEST_F(PlayerEngineTest, InformationFramesReachTheCallbackInStreamOrder) {
    NEED_CLIP(H264Clip());
    Seen seen;
    OpenAndPlay(kPort, seen, 0);
    // The two payloads differ in length and content, 1 to 40 rising against 200 to 137 falling, so
    // frames that were swapped, cut or mixed cannot pass for each other.
    std::vector<uint8_t> lens(40);
    std::vector<uint8_t> rectangles(64);
    for (size_t i = 0; i < lens.size(); ++i) lens[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < rectangles.size(); ++i) rectangles[i] = static_cast<uint8_t>(200 - i);

    const std::vector<uint8_t> stream = PrivateStream(H264Clip());
    // Injected before the first byte of the clip, so it must come out ahead of the frame that the
    // stream carries between the two clips.
    ASSERT_TRUE(Engine().InjectInfoFrame(kPort, tavro_player::kInfoKindLens, lens.data(), 40));
    Feed(kPort, stream);
    // An information frame the device sends itself, within the stream.
    std::vector<uint8_t> sent = {0x00, 0x00, 0x01, 0xF9, 8, 0, 64, 0};
    sent.insert(sent.end(), rectangles.begin(), rectangles.end());
    // Blocks of 5 bytes split the 8-byte header over two calls, so the player must put it together
    // before it can read it.
    Feed(kPort, sent, 5);
    Feed(kPort, stream);
    // The frames are handled in stream order, so once the pictures of the second clip are through,
    // the information frame before them has been delivered too.
    ASSERT_TRUE(seen.WaitPictures(2 * kFrames));

    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.infos.size(), 2u);
    EXPECT_EQ(seen.infos[0].port, kPort);
    EXPECT_EQ(seen.infos[0].kind, tavro_player::kInfoKindLens);
    EXPECT_EQ(seen.infos[0].length, 40);
    EXPECT_EQ(seen.infos[0].data, lens);
    EXPECT_EQ(seen.infos[1].kind, tavro_player::kInfoKindRectangles);
    EXPECT_EQ(seen.infos[1].data, rectangles);
    // Injected frames and frames found in the stream go into the same counter.
    EXPECT_EQ(Engine().GetCounters(kPort).infoFrames, 2u);
}

// --- Recorder --------------------------------------------------------------------------------------

TEST_F(PlayerEngineTest, RecorderWritesTheStreamFromTheNextKeyFrameOn) {
    const Clip &clip = H264Clip();
    NEED_CLIP(clip);
    // The offsets below hold only for this layout of key frames, so it is checked before they are
    // used.
    ASSERT_TRUE(clip.key[0] && !clip.key[1] && clip.key[10]);
    const std::vector<uint8_t> stream = PrivateStream(clip);
    // Where the frames of pictures 1 and 10 start: 16 + picture 0, then 8 + each P frame.
    size_t second = 16 + clip.pictures[0].size();
    size_t tenth = second;
    // Despite its name, tenth ends as the start of picture 10. With 1000 bytes for picture 0 and
    // 100 for each later one it would be 1016 + 9 * 108 = 1988.
    for (size_t i = 1; i < 10; ++i) tenth += 8 + clip.pictures[i].size();

    // The port is opened but not played: recording takes the stream as it comes in and does not
    // need the decoder.
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kBufferSize));
    const std::string path = TempPath("record.bin");
    ASSERT_TRUE(Engine().StartRecord(kPort, path.c_str(), 0));
    // From a P frame on: the P frames before the next I frame are left out.
    Feed(kPort, std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(second), stream.end()), 100);
    ASSERT_TRUE(Engine().StopRecord(kPort));
    // Fed after the recording has ended, key frames included; none of it may appear in the file.
    Feed(kPort, stream);

    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(tenth), stream.end()));
    std::remove(path.c_str());
    // With no recording running, a second stop is refused as out of order.
    EXPECT_FALSE(Engine().StopRecord(kPort));
    EXPECT_EQ(Engine().GetLastError(kPort), tavro_player::kErrorOrder);
}

// --- A full buffer ---------------------------------------------------------------------------------

constexpr uint32_t kSmallBuffer = 3000;

TEST_F(PlayerEngineTest, ARealTimeStreamRefusesInputWhileItsBufferIsFull) {
    NEED_CLIP(H265Clip());
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kSmallBuffer));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    // A paused port stops taking frames from its buffer, so the input that follows has to fill it
    // up.
    ASSERT_TRUE(Engine().Pause(kPort, true));
    const std::vector<uint8_t> stream = PrivateStream(H265Clip());
    int refused = 0;
    for (int round = 0; round < 2; ++round) {
        for (size_t pos = 0; pos < stream.size(); pos += 300) {
            const auto length = static_cast<uint32_t>(std::min<size_t>(300, stream.size() - pos));
            // InputData is called directly because Feed treats a refusal as a failed test. In this
            // mode a full buffer must refuse at once, since waiting would hold up the thread that
            // receives from the device.
            if (!Engine().InputData(kPort, stream.data() + pos, length)) {
                ++refused;
                EXPECT_EQ(Engine().GetLastError(kPort), tavro_player::kErrorBufferFull);
            }
        }
    }
    // How much fits depends on what the player took before the pause held it, so the test asks for
    // at least one refusal and not for a number.
    EXPECT_GT(refused, 0);
}

TEST_F(PlayerEngineTest, AFileModeStreamWaitsForRoomAndLosesNothing) {
    NEED_CLIP(H265Clip());
    Seen seen;
    const uint8_t header[1] = {0};
    ASSERT_TRUE(Engine().OpenStream(kPort, header, 1, kSmallBuffer));
    ASSERT_TRUE(Engine().SetStreamMode(kPort, StreamMode::File));
    ASSERT_TRUE(Engine().SetDecodeCallback(kPort, OnPicture, &seen));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    const std::vector<uint8_t> stream = PrivateStream(H265Clip());
    // Feed demands that each block is accepted, so with a buffer of 3000 bytes InputData has to
    // wait for the decoder instead of refusing.
    Feed(kPort, stream, 300);
    Feed(kPort, stream, 300);
    ASSERT_TRUE(seen.WaitPictures(2 * kFrames));
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The stamps run on over both feeds, from 0 to 23 * 40 = 920, so a picture lost while the
    // input waited would leave a gap.
    for (size_t i = 0; i < seen.pictures.size(); ++i) EXPECT_EQ(seen.pictures[i].stamp, i * 1000 / 25);
}

TEST_F(PlayerEngineTest, CloseReleasesAnInputThatWaitsForRoom) {
    NEED_CLIP(H265Clip());
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, kSmallBuffer));
    ASSERT_TRUE(Engine().SetStreamMode(kPort, StreamMode::File));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    ASSERT_TRUE(Engine().Pause(kPort, true));
    const std::vector<uint8_t> stream = PrivateStream(H265Clip());
    std::atomic<int> accepted{0};
    std::atomic<uint32_t> error{0};
    std::thread feeder([&] {
        // Goes round the clip until a block is refused. The port is paused, so InputData sooner or
        // later waits inside the call, and closing the port is what ends it.
        for (;;) {
            for (size_t pos = 0; pos < stream.size(); pos += 300) {
                const auto length = static_cast<uint32_t>(std::min<size_t>(300, stream.size() - pos));
                if (!Engine().InputData(kPort, stream.data() + pos, length)) {
                    error = Engine().GetLastError(kPort);
                    return;
                }
                ++accepted;
            }
        }
    });
    // Held by the pause, the port takes one buffer and then lets the feeder wait.
    const auto until = std::chrono::steady_clock::now() + kWait;
    // No count can equal -1, so the loop takes at least one full pause before it compares.
    int last = -1;
    // A count that stands still for 200 ms is taken as the sign that the feeder is waiting inside
    // InputData.
    while (std::chrono::steady_clock::now() < until && accepted != last) {
        last = accepted;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(Engine().CloseStream(kPort));
    // The join returns only if CloseStream has woken the waiting call; if it did not, the test
    // would hang here.
    feeder.join();
    // The woken call must report a port that is no longer open, not a full buffer, so that a
    // feeder knows it should give up.
    EXPECT_EQ(error, tavro_player::kErrorNotOpen);
}

// --- Talk audio ------------------------------------------------------------------------------------

TEST_F(PlayerEngineTest, TalkPortKeepsTheBytesItIsFed) {
    const int32_t port = tavro_player::kTalkPort;
    // Gives the sound output to another port first, so that the talk port has something to take
    // over.
    ASSERT_TRUE(Engine().SoundOn(kPort));
    ASSERT_TRUE(Engine().OpenStream(port, nullptr, 0, 1024000));
    ASSERT_TRUE(Engine().SetStreamMode(port, StreamMode::RealTime));
    ASSERT_TRUE(Engine().Play(port, 0));
    ASSERT_TRUE(Engine().SoundOn(port));
    // One port has the sound output at a time.
    EXPECT_FALSE(Engine().IsSoundOn(kPort));
    std::vector<uint8_t> audio(3 * 320);
    // The value changes with the position, and blocks of 320 bytes do not line up with its period
    // of 256, so a lost or swapped block shows in the comparison.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i ^ 0x5A);
    Feed(port, audio, 320);
    EXPECT_EQ(Engine().GetReceivedAudio(port), audio);
    EXPECT_EQ(Engine().GetCounters(port).audioBytes, audio.size());

    // StopSound takes no port, since just one port can hold the output.
    ASSERT_TRUE(Engine().StopSound());
    EXPECT_FALSE(Engine().IsSoundOn(port));
    ASSERT_TRUE(Engine().Stop(port));
    ASSERT_TRUE(Engine().CloseStream(port));
}

// A talk of many minutes: the port keeps the newest of it, up to its bound, and nothing once closed.
TEST_F(PlayerEngineTest, TalkPortKeepsTheNewestAudioOfALongTalkWithinItsBound) {
    const int32_t port = tavro_player::kTalkPort;
    ASSERT_TRUE(Engine().OpenStream(port, nullptr, 0, 1024000));
    ASSERT_TRUE(Engine().SetStreamMode(port, StreamMode::RealTime));
    ASSERT_TRUE(Engine().Play(port, 0));
    // Four minutes of talk at 8000 bytes a second, no two blocks alike.
    std::vector<uint8_t> talk(4 * 60 * 8000);
    for (size_t i = 0; i < talk.size(); ++i) talk[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
    Feed(port, talk, 320);
    const std::vector<uint8_t> kept = Engine().GetReceivedAudio(port);
    // A range and not an exact size, from 131072 to 262144 bytes, which leaves the port free to
    // drop old audio in large pieces.
    EXPECT_GE(kept.size(), 128u << 10);
    EXPECT_LE(kept.size(), 256u << 10);
    ASSERT_LE(kept.size(), talk.size());
    // Compares with the tail of the talk, so what was dropped must be the oldest part and what was
    // kept must have no hole.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), talk.end() - static_cast<ptrdiff_t>(kept.size())))
        << "the newest bytes, in order";
    // The counter covers all that was received, including the bytes dropped since.
    EXPECT_EQ(Engine().GetCounters(port).audioBytes, talk.size());
    ASSERT_TRUE(Engine().Stop(port));
    ASSERT_TRUE(Engine().CloseStream(port));
    EXPECT_TRUE(Engine().GetReceivedAudio(port).empty());
}

// A live stream's audio frames are counted; no port but the talk port keeps their bytes.
TEST_F(PlayerEngineTest, StreamPortCountsItsAudioFramesAndKeepsNone) {
    ASSERT_TRUE(Engine().OpenStream(kPort, nullptr, 0, 1024000));
    ASSERT_TRUE(Engine().SetStreamMode(kPort, StreamMode::RealTime));
    ASSERT_TRUE(Engine().Play(kPort, 0));
    // Hides the file's kFrames within this test: here it counts audio frames, 200 of them.
    constexpr int kFrames = 200;
    constexpr uint8_t kSamples = 160;
    std::vector<uint8_t> stream;
    for (int i = 0; i < kFrames; ++i) {
        // The payload length stands low byte first in the last two header bytes: 160, then 0.
        stream.insert(stream.end(), {0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02, kSamples, 0x00});
        stream.insert(stream.end(), kSamples, static_cast<uint8_t>(i));
    }
    Feed(kPort, stream);
    // The frames are counted as the player works through the stream, some time after Feed has
    // returned, so the count has to be waited for.
    ASSERT_TRUE(tavro_test::WaitUntil([] { return Engine().GetCounters(kPort).audioFrames == kFrames; }))
        << Engine().GetCounters(kPort).audioFrames;
    // 200 * 160 = 32000: the payloads alone, without the 8-byte headers.
    EXPECT_EQ(Engine().GetCounters(kPort).audioBytes, static_cast<uint64_t>(kFrames) * kSamples);
    EXPECT_TRUE(Engine().GetReceivedAudio(kPort).empty());
    ASSERT_TRUE(Engine().Stop(kPort));
    ASSERT_TRUE(Engine().CloseStream(kPort));
}

// blocks and threads grow together under the mutex, so threads[i] is the thread that delivered
// blocks[i].
struct Captured {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::thread::id> threads;
};

void OnCaptured(const uint8_t *block, int32_t length, void *user) {
    auto *captured = static_cast<Captured *>(user);
    std::lock_guard<std::mutex> lock(captured->mutex);
    captured->blocks.emplace_back(block, block + length);
    captured->threads.push_back(std::this_thread::get_id());
    captured->changed.notify_all();
}

TEST_F(PlayerEngineTest, CaptureDeliversBlocksOnItsOwnThreadAndStopsCleanly) {
    Captured captured;
    // 640 bytes at 16 bits are 320 samples, which is 40 ms of sound at 8000 samples a second.
    ASSERT_TRUE(Engine().StartCapture(OnCaptured, 16, 8000, 640, &captured));
    EXPECT_TRUE(Engine().IsCapturing());
    EXPECT_FALSE(Engine().StartCapture(OnCaptured, 16, 8000, 640, &captured));
    // Capture belongs to no port of its own, so its errors are read through the talk port.
    EXPECT_EQ(Engine().GetLastError(tavro_player::kTalkPort), tavro_player::kErrorOrder);
    {
        std::unique_lock<std::mutex> lock(captured.mutex);
        ASSERT_TRUE(captured.changed.wait_for(lock, kWait, [&] { return captured.blocks.size() >= 5; }));
    }
    ASSERT_TRUE(Engine().StopCapture());
    EXPECT_FALSE(Engine().IsCapturing());
    size_t blocks = 0;
    {
        std::lock_guard<std::mutex> lock(captured.mutex);
        // Noted after StopCapture has returned; the check after the pause compares with this
        // number.
        blocks = captured.blocks.size();
        for (size_t i = 0; i < blocks; ++i) {
            ASSERT_EQ(captured.blocks[i].size(), 640u);
            EXPECT_NE(captured.threads[i], std::this_thread::get_id());
            EXPECT_EQ(captured.threads[i], captured.threads[0]);
        }
        // A tone, not silence.
        int peak = 0;
        for (size_t i = 0; i + 1 < 640; i += 2) {
            // Puts a sample together from its low and its high byte: 0x10 and 0x27 give 0x2710,
            // which is 10000. The cast to 16 bits brings back the sign.
            const auto sample = static_cast<int16_t>(captured.blocks[0][i] | captured.blocks[0][i + 1] << 8);
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        EXPECT_GT(peak, 1000);
    }
    // Stopped: no further block may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> lock(captured.mutex);
        EXPECT_EQ(captured.blocks.size(), blocks);
    }
    // Stopping twice is an error of order, just like starting twice.
    EXPECT_FALSE(Engine().StopCapture());
    EXPECT_EQ(Engine().GetLastError(tavro_player::kTalkPort), tavro_player::kErrorOrder);
}

struct BadCapture {
    const char *name;
    tavro_player::CaptureCallback callback;
    int32_t bits, rate, block;
};

class PlayerBadCaptureTest : public PlayerEngineTest, public ::testing::WithParamInterface<BadCapture> {};

TEST_P(PlayerBadCaptureTest, IsRefused) {
    const BadCapture &c = GetParam();
    EXPECT_FALSE(Engine().StartCapture(c.callback, c.bits, c.rate, c.block, nullptr));
    EXPECT_EQ(Engine().GetLastError(tavro_player::kTalkPort), tavro_player::kErrorBadArgument);
    // A refused start must leave nothing running behind.
    EXPECT_FALSE(Engine().IsCapturing());
}

// Each case changes one argument of a call that is otherwise accepted with 16 bits, 8000 samples a
// second and 640 bytes. 641 bytes fail because a 16-bit sample cannot be split between two blocks.
INSTANTIATE_TEST_SUITE_P(Arguments, PlayerBadCaptureTest,
                         ::testing::Values(BadCapture{"NoCallback", nullptr, 16, 8000, 640},
                                           BadCapture{"TwelveBits", OnCaptured, 12, 8000, 640},
                                           BadCapture{"NoRate", OnCaptured, 16, 0, 640},
                                           BadCapture{"HalfASample", OnCaptured, 16, 8000, 641},
                                           BadCapture{"EmptyBlock", OnCaptured, 16, 8000, 0}),
                         [](const ::testing::TestParamInfo<BadCapture> &info) { return info.param.name; });

// --- The platform layer ----------------------------------------------------------------------------

TEST(PlatformGdiTest, HandleZeroGivesNoContextAndNoRect) {
    tavro_platform::RECT rect{1, 2, 3, 4};
    EXPECT_EQ(tavro_platform::GetDC(0), nullptr);
    EXPECT_FALSE(tavro_platform::GetWindowRect(0, &rect));
    // A failed look-up leaves the caller's rectangle as it was.
    EXPECT_EQ(rect.left, 1);
    EXPECT_EQ(tavro_platform::ReleaseDC(0, nullptr), 0);
}

TEST(PlatformGdiTest, ContextAndRectOfARealWindow) {
    auto window = X11TestWindow::CreateUnmapped(30, 40, 200, 100);
    NEED_DISPLAY(window);
    ASSERT_TRUE(window->Map());
    tavro_platform::RECT rect{};
    ASSERT_TRUE(tavro_platform::GetWindowRect(window->Handle(), &rect));
    // The rectangle holds edges, not a size: a window of 200 x 100 at (30, 40) has its right edge
    // at 230 and its bottom edge at 140.
    EXPECT_EQ(rect.right - rect.left, 200);
    EXPECT_EQ(rect.bottom - rect.top, 100);
    EXPECT_EQ(rect.left, 30);
    EXPECT_EQ(rect.top, 40);

    HDC dc = GetDC(window->Handle());
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->window, window->Handle());
    EXPECT_EQ(dc->display, tavro_platform::SharedXDisplay());
    // A context is given back only with the window it was taken from. The mismatch returns 0 and
    // leaves the context valid, so the release after it still succeeds.
    EXPECT_EQ(ReleaseDC(window->Handle() + 1, dc), 0);
    EXPECT_EQ(ReleaseDC(window->Handle(), dc), 1);

    // A window the host destroyed: no context, no rect, and the process goes on.
    const uintptr_t gone = window->Handle();
    window->Destroy();
    EXPECT_EQ(GetDC(gone), nullptr);
    EXPECT_FALSE(GetWindowRect(gone, &rect));
}

// Without a display everything but drawing goes on. Runs in a fresh process, since a process opens its
// display connection once.
TEST(PlatformGdiDeathTest, WithoutADisplayDecodingGoesOnAndNothingIsDrawn) {
    NEED_CLIP(H264Clip());
    // The "threadsafe" style runs the binary afresh for the child instead of going on in a forked
    // copy, so a display connection opened by an earlier test is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child gathers its checks in ok and reports them through the exit code, 0 when all held.
    // The window handle in it is not zero, so it is the missing display that must stop the drawing
    // and not a missing window.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            const uintptr_t someWindow = 0x200001;
            bool ok = GetDC(someWindow) == nullptr && !GetWindowRect(someWindow, nullptr);
            tavro_platform::RECT rect{};
            ok = ok && !GetWindowRect(someWindow, &rect);
            Seen seen;
            OpenAndPlay(kPort, seen, someWindow);
            Feed(kPort, PrivateStream(H264Clip()));
            ok = ok && seen.WaitPictures(kFrames) && Engine().Stop(kPort);
            ok = ok && seen.Draws() == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
