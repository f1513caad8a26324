// The three vendor players (the maker's player, PlayCtrl and dhplay) through their C calls, over the
// shared engine: the live sequence on a real X11 window with H.264 and H.265 clips, calls out of
// order, snapshots checked with ffprobe, PlayCtrl's stream header, the display region in picture
// pixels, the talk port and the microphone capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dhplay/dhplay.h"
#include "pivane/pivane.h"
#include "platform/win_gdi.h"
#include "playctrl/playctrl.h"
#include "player_engine.h"
#include "sim/clip.h"
#include "support/requirement.h"
#include "support/sim_clips.h"
#include "support/x11_test_window.h"

namespace {

using tavro_player::CPlayerEngine;

constexpr auto kWait = std::chrono::seconds(20);  // only a hang reaches it
// Shared by the tests that drive a single video stream, so a test must leave the port closed or
// rely on the reset in TearDown before the next one opens it.
constexpr int32_t kPort = 11;
// Both sizes must stay multiples of 8, because PrivateStream writes them divided by 8 into one
// byte each (160 gives 20, 120 gives 15). The region rectangles and the text "bmp,160,120" further
// down are written for this size too.
constexpr int kWidth = 160;
constexpr int kHeight = 120;

// The players run over this one instance, so a test can look behind a C call and check what the
// engine holds.
CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// The PlayCtrl stream header the decode channel opens its streams with.
const std::vector<unsigned char> kHikHeader = {0x34, 0x48, 0x4B, 0x48, 0xFE, 0xB3, 0xD0, 0xD6, 0x08, 0x03,
                                               0x04, 0x20, 0x00, 0x00, 0x00, 0x00, 0x03, 0x10, 0x01, 0x10,
                                               0x01, 0x10, 0x10, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x60, 0x01,
                                               0x20, 0x01, 0x11, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

// --- Streams ------------------------------------------------------------------------------------------

const tavro_sim::Clip &ClipFor(const std::string &codec) { return tavro_test::KeptClip(codec, kWidth, kHeight); }

// Writes the lowest byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00.
void PutLe32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// 2024-01-02 03:04:05 as the maker's I-frame header writes it.
constexpr uint32_t kTimeWord = (24u << 26) | (1u << 22) | (2u << 17) | (3u << 12) | (4u << 6) | 5u;

// Wraps the clip in the maker's framing. A key frame gets 16 bytes of header (4 of start code, 4
// of parameters, 4 of time, 4 of length) and any other frame gets 8 (start code and length).
// PivaneInputFrameTakesWholePrivateFrames walks the stream by these two sizes, so a change here
// must be made there as well.
std::vector<uint8_t> PrivateStream(const tavro_sim::Clip &clip) {
    std::vector<uint8_t> out;
    for (const auto &frame : clip.frames) {
        if (frame.key) {
            out.insert(out.end(), {0x00, 0x00, 0x01, 0xFC, 0x02, 25, kWidth / 8, kHeight / 8});
            // The fields are packed from the top down: years since 2000 from bit 26, month from
            // bit 22, day from bit 17, hour from bit 12, minute from bit 6, second from bit 0. Key
            // frames all carry this same time.
            PutLe32(out, kTimeWord);
        } else {
            out.insert(out.end(), {0x00, 0x00, 0x01, 0xFD});
        }
        // The length counts the payload alone, without the header before it.
        PutLe32(out, static_cast<uint32_t>(frame.data.size()));
        out.insert(out.end(), frame.data.begin(), frame.data.end());
    }
    return out;
}

// Plain Annex-B, closed by an access unit delimiter so that the last picture is complete.
std::vector<uint8_t> AnnexBStream(const tavro_sim::Clip &clip) {
    std::vector<uint8_t> out;
    for (const auto &frame : clip.frames) out.insert(out.end(), frame.data.begin(), frame.data.end());
    if (clip.video.codec == "h265") {
        // An H.265 access unit delimiter has a two-byte NAL header; the type sits above the lowest
        // bit of the first byte, so 0x46 gives 35.
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50});
    } else {
        // In H.264 the type is in the low five bits of a one-byte NAL header, so 0x09 gives 9, the
        // delimiter.
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    }
    return out;
}

// Collects standard output only. If the command can't be run the result is an empty or different
// text, so a comparison with the expected line fails rather than passing by accident.
std::string RunCommand(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

// Gives one line such as "bmp,160,120" with its newline, so the expected text must end in a
// newline too. The path stands in single quotes for the shell and must not contain one itself.
std::string ProbeBmp(const std::string &path) {
    return RunCommand("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'");
}

// The process id keeps test processes that run side by side from writing the same file. An empty
// TMPDIR counts as unset.
std::string TempPath(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/faces-" + std::to_string(getpid()) + "-" +
           name;
}

// --- What the callbacks saw ------------------------------------------------------------------------------

struct Seen {
    // One decoded picture as reported to the callback. The thread is the one the callback ran on,
    // kept so that a test can show it was not its own.
    struct Picture {
        int32_t port, width, height;
        uint32_t stamp;
        std::thread::id thread;
    };
    // One draw callback; the window is taken from the device context and is 0 when there was none.
    struct Draw {
        int32_t port;
        unsigned long window;
        std::thread::id thread;
    };
    // Guards both vectors, which player threads fill while the test thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Picture> pictures;
    std::vector<Draw> draws;

    // The condition is evaluated with the mutex held, so it may read the vectors directly but must
    // not lock the mutex itself. Returns false if the condition still doesn't hold after kWait.
    bool WaitFor(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, done);
    }
    // Common end of the two picture callbacks. The pixel data is not kept, only the values the
    // tests compare.
    void AddPicture(int32_t port, int32_t width, int32_t height, uint32_t stamp) {
        std::lock_guard<std::mutex> lock(mutex);
        pictures.push_back(Picture{port, width, height, stamp, std::this_thread::get_id()});
        changed.notify_all();
    }
};

// PlayCtrl and dhplay share this signature. The user pointer is the Seen given at registration, so
// that object has to outlive the callbacks.
void OnPictureU8(int32_t port, const unsigned char *, int32_t, int32_t width, int32_t height, int32_t, uint32_t stamp,
                 void *user) {
    static_cast<Seen *>(user)->AddPicture(port, width, height, stamp);
}

// The maker's player reports the stamp as signed and the data as plain char; the cast brings the
// stamp into the same form as the other two players, so one set of checks serves all three.
void OnPivanePicture(int32_t port, const char *, int32_t, int32_t width, int32_t height, int32_t, int32_t stamp,
                     void *user) {
    static_cast<Seen *>(user)->AddPicture(port, width, height, static_cast<uint32_t>(stamp));
}

// The context comes as an untyped pointer and may be null. The window is read inside the callback,
// and the context itself is not kept.
void OnDraw(int32_t port, void *dc, void *user) {
    auto *seen = static_cast<Seen *>(user);
    const auto *context = static_cast<tavro_platform::HDC>(dc);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->draws.push_back(Seen::Draw{port, context != nullptr ? context->window : 0, std::this_thread::get_id()});
    seen->changed.notify_all();
}

// --- The three players behind one table -------------------------------------------------------------------

struct Face {
    // Becomes part of gtest's test names and of snapshot file names, so it may hold only letters,
    // digits and underscores.
    const char *name;
    bool privateFraming;  // the maker's player is fed the maker's framing, the others plain Annex-B
    // The player's own code for a call made in the wrong state, held as unsigned so that it
    // compares directly with what lastError returns.
    uint32_t orderError;
    uint32_t (*lastError)(int32_t port);
    // Open and stream mode, in the order the decode channel makes them.
    bool (*open)(int32_t port);
    // Called after open and before play, so that no picture can be decoded before the callbacks
    // are in place.
    bool (*callbacks)(int32_t port, Seen *seen);
    // A window of 0 plays without drawing to a window, which lets a test decode without an X
    // display.
    bool (*play)(int32_t port, uintptr_t window);
    bool (*input)(int32_t port, const uint8_t *data, uint32_t length);
    bool (*stop)(int32_t port);
    bool (*close)(int32_t port);
    // A snapshot of the picture shown, as a BMP file at the path.
    bool (*snapshot)(int32_t port, const std::string &path);
};

// The initialisers are positional and must keep the order of Face's members. Lambdas without
// captures convert to the plain function pointers, and each turns the C call's nonzero result into
// true.
const Face kPivane = {
    "Pivane",
    true,
    PIVANE_ERR_ORDER,
    [](int32_t port) { return static_cast<uint32_t>(PIVANE_GetLastError(port)); },
    [](int32_t port) {
        const unsigned char header[1] = {0};
        // The && stops at the first call that fails, so the second call can't replace the error
        // the test is about to print.
        return PIVANE_OpenStream(port, header, 1, 2048000) != 0 &&
               PIVANE_SetStreamOpenMode(port, PIVANE_STREAM_REALTIME) != 0;
    },
    [](int32_t port, Seen *seen) {
        // This entry also sets the number of display buffers, which the other two players' entries
        // leave alone.
        return PIVANE_SetDecodeCallBack(port, OnPivanePicture, seen) != 0 &&
               PIVANE_SetDrawCallBack(port, OnDraw, seen) != 0 && PIVANE_SetDisplayBuffers(port, 8) != 0;
    },
    [](int32_t port, uintptr_t window) { return PIVANE_Play(port, window) != 0; },
    [](int32_t port, const uint8_t *data, uint32_t length) { return PIVANE_InputData(port, data, length) != 0; },
    [](int32_t port) { return PIVANE_Stop(port) != 0; },
    [](int32_t port) { return PIVANE_CloseStream(port) != 0; },
    [](int32_t port, const std::string &path) { return PIVANE_Snapshot(port, path.c_str(), PIVANE_SNAPSHOT_BMP) != 0; },
};

const Face kPlayCtrl = {
    "PlayCtrl",
    false,
    PLAYM4_ERR_ORDER,
    PlayM4_GetLastError,
    [](int32_t port) {
        // Opening passes the full stream header; PlayCtrlRefusesABadStreamHeader shows that a
        // spoilt one is refused.
        return PlayM4_OpenStream(port, kHikHeader.data(), static_cast<uint32_t>(kHikHeader.size()), 4096000) != 0 &&
               PlayM4_SetStreamOpenMode(port, PLAYM4_STREAM_REALTIME) != 0;
    },
    [](int32_t port, Seen *seen) {
        return PlayM4_SetDecCallBack(port, OnPictureU8, seen) != 0 &&
               PlayM4_SetDisplayCallBack(port, OnDraw, seen) != 0;
    },
    [](int32_t port, uintptr_t window) { return PlayM4_Play(port, window) != 0; },
    [](int32_t port, const uint8_t *data, uint32_t length) { return PlayM4_InputData(port, data, length) != 0; },
    [](int32_t port) { return PlayM4_Stop(port) != 0; },
    [](int32_t port) { return PlayM4_CloseStream(port) != 0; },
    // The way the decode channel takes PlayCtrl snapshots: the BMP image into memory, then to the file.
    [](int32_t port, const std::string &path) {
        // 4 MiB is far more than the test picture needs: a 160 by 120 BMP with 24 bits a pixel
        // takes 57654 bytes.
        std::vector<unsigned char> buffer(4 << 20);
        uint32_t length = 0;
        if (PlayM4_GetBMP(port, buffer.data(), static_cast<uint32_t>(buffer.size()), &length) == 0) return false;
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char *>(buffer.data()), length);
        // An image of no bytes or a failed write counts as a failed snapshot, even though the
        // player's call succeeded.
        return length > 0 && static_cast<bool>(file);
    },
};

const Face kDhplay = {
    "dhplay",
    false,
    PLAY_ERR_ORDER,
    PLAY_GetLastError,
    [](int32_t port) {
        // Here the stream mode is set before the stream is opened, the reverse of the other two
        // entries, and a null header of length 0 is accepted.
        return PLAY_SetStreamOpenMode(port, PLAY_STREAM_REALTIME) != 0 &&
               PLAY_OpenStream(port, nullptr, 0, 4096000) != 0;
    },
    [](int32_t port, Seen *seen) {
        return PLAY_SetDecodeCallBack(port, OnPictureU8, seen) != 0 && PLAY_SetDrawCallBack(port, OnDraw, seen) != 0;
    },
    [](int32_t port, uintptr_t window) { return PLAY_Play(port, window) != 0; },
    [](int32_t port, const uint8_t *data, uint32_t length) { return PLAY_InputData(port, data, length) != 0; },
    [](int32_t port) { return PLAY_Stop(port) != 0; },
    [](int32_t port) { return PLAY_CloseStream(port) != 0; },
    [](int32_t port, const std::string &path) { return PLAY_Snapshot(port, path.c_str()) != 0; },
};

// Cuts the stream into blocks that ignore frame boundaries, so the player has to find the frames
// by itself; 2000 bytes go in as 777, 777 and 446. It returns void because ASSERT_TRUE needs that,
// and a failed assertion leaves this function, not its caller.
void Feed(const Face &face, int32_t port, const std::vector<uint8_t> &stream, size_t block = 777) {
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        const auto length = static_cast<uint32_t>(std::min(block, stream.size() - pos));
        ASSERT_TRUE(face.input(port, stream.data() + pos, length)) << face.lastError(port);
    }
}

// --- An X11 window of the test's own connection, as a host would create it -------------------------------

using tavro_test::X11TestWindow;

// Base of all the fixtures here; it fixes the time zone before a test and clears the shared engine
// after it.
class PlayerFacesTest : public ::testing::Test {
protected:
    // Keeps conversions between calendar time and seconds independent of the machine's zone. tzset
    // makes the C library read the changed variable.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Runs even when a failed assertion ended the test before its own close call, so an open port
    // does not carry over into the next test.
    void TearDown() override { Engine().ResetAll(); }
};

// --- The live sequence --------------------------------------------------------------------------------------

struct LiveCase {
    const Face *face;
    const char *codec;
};

// Joins the common set-up with one pair of player and codec per run.
class PlayerFaceLiveTest : public PlayerFacesTest, public ::testing::WithParamInterface<LiveCase> {};

// Goes through the full sequence of open, callbacks, play, input, snapshot, stop and close, then
// judges the recorded callbacks once the stream is closed.
TEST_P(PlayerFaceLiveTest, DecodesAndDrawsIntoTheWindowWithOrderedCallbacksOnPlayerThreads) {
    const Face &face = *GetParam().face;
    const tavro_sim::Clip &clip = ClipFor(GetParam().codec);
    TAVRO_REQUIRE(!clip.Empty(), "an encoder of the system's FFmpeg (" << clip.error << ")");
    std::unique_ptr<X11TestWindow> window = X11TestWindow::Create(kWidth, kHeight);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");

    Seen seen;
    ASSERT_TRUE(face.open(kPort)) << face.lastError(kPort);
    ASSERT_TRUE(face.callbacks(kPort, &seen)) << face.lastError(kPort);
    ASSERT_TRUE(face.play(kPort, window->Handle())) << face.lastError(kPort);
    Feed(face, kPort, face.privateFraming ? PrivateStream(clip) : AnnexBStream(clip));
    const size_t frames = clip.frames.size();
    // Waits for all the pictures but for just one draw, since a player may draw fewer pictures
    // than it decodes. At least one draw is needed before the window's content is checked.
    ASSERT_TRUE(seen.WaitFor([&] { return seen.pictures.size() >= frames && !seen.draws.empty(); }))
        << seen.pictures.size() << " of " << frames << " pictures";

    // Player and codec are both in the name, so the six cases never share a file.
    const std::string path = TempPath((std::string(face.name) + "-" + GetParam().codec + ".bmp").c_str());
    ASSERT_TRUE(face.snapshot(kPort, path)) << face.lastError(kPort);
    // ffprobe reads the file independently of the code that wrote it, so a wrong header or size
    // shows up here.
    EXPECT_EQ(ProbeBmp(path), "bmp," + std::to_string(kWidth) + "," + std::to_string(kHeight) + "\n");
    std::remove(path.c_str());

    // The window shows the clip's first bar (red) in its upper left area, not the black background.
    const X11TestWindow::Rgb pixel = window->Pixel(kWidth / 16, kHeight / 8);
    // The pixel is at (10, 15), well inside the first bar. Black adds up to 0, and the low limit
    // of 60 leaves room for the colour shifts of encoding and conversion.
    EXPECT_GT(pixel.r + pixel.g + pixel.b, 60) << pixel.r << "," << pixel.g << "," << pixel.b;

    EXPECT_TRUE(face.stop(kPort)) << face.lastError(kPort);
    EXPECT_TRUE(face.close(kPort)) << face.lastError(kPort);

    std::lock_guard<std::mutex> lock(seen.mutex);
    // The wait above accepts more pictures than the clip has; after stop and close the count must
    // match exactly, so a picture delivered twice fails here.
    EXPECT_EQ(seen.pictures.size(), frames);
    for (size_t i = 0; i < seen.pictures.size(); ++i) {
        const Seen::Picture &p = seen.pictures[i];
        EXPECT_EQ(p.port, kPort);
        EXPECT_EQ(p.width, kWidth);
        EXPECT_EQ(p.height, kHeight);
        // The callback must not run inside the input call, which would put it on the test's
        // thread.
        EXPECT_NE(p.thread, std::this_thread::get_id());
        // The first picture has nothing before it to compare with. Strictly rising stamps rule out
        // both swapped and repeated pictures.
        if (i > 0) {
            EXPECT_GT(p.stamp, seen.pictures[i - 1].stamp) << "picture " << i;
        }
    }
    // Pictures may be dropped on the way to the window, but none may be drawn more often than it
    // was decoded.
    EXPECT_LE(seen.draws.size(), seen.pictures.size());
    for (const Seen::Draw &d : seen.draws) {
        EXPECT_EQ(d.port, kPort);
        EXPECT_EQ(d.window, window->Handle());
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
}

// Each player runs with both codecs, which gives names such as Pivane_h264.
INSTANTIATE_TEST_SUITE_P(Faces, PlayerFaceLiveTest,
                         ::testing::Values(LiveCase{&kPivane, "h264"}, LiveCase{&kPivane, "h265"},
                                           LiveCase{&kPlayCtrl, "h264"}, LiveCase{&kPlayCtrl, "h265"},
                                           LiveCase{&kDhplay, "h264"}, LiveCase{&kDhplay, "h265"}),
                         [](const ::testing::TestParamInfo<LiveCase> &info) {
                             return std::string(info.param.face->name) + "_" + info.param.codec;
                         });

// --- Calls out of order ----------------------------------------------------------------------------------------

class PlayerFaceOrderTest : public PlayerFacesTest, public ::testing::WithParamInterface<const Face *> {};

// Follows one port from never opened to closed twice. Each refusal is checked both by its result
// and by the port's last error, read before another call can change it.
TEST_P(PlayerFaceOrderTest, RefusesCallsOutOfOrderWithThePortsLastError) {
    const Face &face = *GetParam();
    const uint8_t data[4] = {0, 0, 1, 0x65};
    struct Step {
        const char *what;
        std::function<bool()> call;
    };
    // None of these calls changes the port's state, so their order in the list doesn't matter. The
    // lambdas refer to the locals above and must not outlive the test body.
    const std::vector<Step> beforeOpen = {
        {"input before open", [&] { return face.input(kPort, data, sizeof data); }},
        {"play before open", [&] { return face.play(kPort, 0); }},
        {"stop before open", [&] { return face.stop(kPort); }},
        {"snapshot before open", [&] { return face.snapshot(kPort, TempPath("never.bmp")); }},
    };
    for (const Step &step : beforeOpen) {
        EXPECT_FALSE(step.call()) << step.what;
        EXPECT_EQ(face.lastError(kPort), face.orderError) << step.what;
    }
    ASSERT_TRUE(face.open(kPort)) << face.lastError(kPort);
    // A successful open also clears the error left by the refused calls before it.
    EXPECT_EQ(face.lastError(kPort), 0u);
    // For dhplay the refusal may come from setting the mode, which its open function does first;
    // the expected code is the same either way.
    EXPECT_FALSE(face.open(kPort));
    EXPECT_EQ(face.lastError(kPort), face.orderError) << "second open";
    // The stream is open but nothing has been fed, so there is no picture to save.
    EXPECT_FALSE(face.snapshot(kPort, TempPath("never.bmp")));
    EXPECT_EQ(face.lastError(kPort), face.orderError) << "snapshot before the first picture";
    ASSERT_TRUE(face.play(kPort, 0));
    // Closing straight from playing, without a stop in between, has to work.
    EXPECT_TRUE(face.close(kPort));
    EXPECT_FALSE(face.close(kPort));
    EXPECT_EQ(face.lastError(kPort), face.orderError) << "second close";
}

INSTANTIATE_TEST_SUITE_P(Faces, PlayerFaceOrderTest, ::testing::Values(&kPivane, &kPlayCtrl, &kDhplay),
                         [](const ::testing::TestParamInfo<const Face *> &info) { return info.param->name; });

// --- PlayCtrl's stream header and in-memory BMP --------------------------------------------------------------------

TEST_F(PlayerFacesTest, PlayCtrlRefusesABadStreamHeader) {
    // Describes one way to damage a header. With nullHeader set, the bytes stay intact and a null
    // pointer goes in with the full length.
    struct HeaderCase {
        const char *name;
        std::function<void(std::vector<unsigned char> &)> spoil;
        bool nullHeader;
    };
    // Every entry spoils one property of an otherwise good header, so a refusal can be traced to
    // that property. The short one has 39 bytes, one less than the header that is accepted below.
    const std::vector<HeaderCase> cases = {
        {"missing", [](std::vector<unsigned char> &) {}, true},
        {"short", [](std::vector<unsigned char> &h) { h.resize(39); }, false},
        {"magic", [](std::vector<unsigned char> &h) { h[3] = 'X'; }, false},
        {"container", [](std::vector<unsigned char> &h) { h[16] = 0x04; }, false},
        {"video codec", [](std::vector<unsigned char> &h) { h[18] = 0x77; }, false},
        {"zero width", [](std::vector<unsigned char> &h) { h[28] = h[29] = 0; }, false},
        {"height too large", [](std::vector<unsigned char> &h) { h[31] = 0x20; }, false},
        {"no sample rate", [](std::vector<unsigned char> &h) { h[24] = h[25] = 0; }, false},
    };
    for (const HeaderCase &c : cases) {
        // Starts from a fresh copy, so damage from one case doesn't reach the next.
        std::vector<unsigned char> header = kHikHeader;
        c.spoil(header);
        EXPECT_EQ(PlayM4_OpenStream(kPort, c.nullHeader ? nullptr : header.data(), static_cast<uint32_t>(header.size()),
                                    4096000),
                  0)
            << c.name;
        EXPECT_EQ(PlayM4_GetLastError(kPort), static_cast<uint32_t>(PLAYM4_ERR_HEADER)) << c.name;
    }
    // None of them reached the engine; the channel's own header opens the stream.
    for (const auto &record : Engine().GetCallLog(kPort)) EXPECT_NE(record.call, tavro_player::Call::OpenStream);
    EXPECT_EQ(PlayM4_OpenStream(kPort, kHikHeader.data(), 40, 4096000), 1);
    // The success must also replace the header error the refused calls left on the port.
    EXPECT_EQ(PlayM4_GetLastError(kPort), static_cast<uint32_t>(PLAYM4_ERR_NONE));
    EXPECT_EQ(PlayM4_CloseStream(kPort), 1);
}

// Opens the port on the face, plays it without a window and feeds it the whole H.264 clip.
void DecodeClip(const Face &face, Seen &seen) {
    // The port stays open and playing on return, so the caller closes it. Seen belongs to the
    // caller because the player keeps a pointer to it after this function ends.
    const tavro_sim::Clip &clip = ClipFor("h264");
    ASSERT_FALSE(clip.Empty()) << clip.error;
    ASSERT_TRUE(face.open(kPort));
    ASSERT_TRUE(face.callbacks(kPort, &seen));
    ASSERT_TRUE(face.play(kPort, 0));
    Feed(face, kPort, face.privateFraming ? PrivateStream(clip) : AnnexBStream(clip));
    ASSERT_TRUE(seen.WaitFor([&] { return seen.pictures.size() >= clip.frames.size(); }));
}

// Checks three outcomes on the same picture: a buffer too small, one of exactly the right size,
// and none at all.
TEST_F(PlayerFacesTest, PlayCtrlGetBmpGivesTheWholeBmpOrTheSizeItNeeds) {
    Seen seen;
    // An assertion that fails inside DecodeClip ends only that function; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(DecodeClip(kPlayCtrl, seen));
    // BMP rows are padded to a multiple of 4 bytes. 160 pixels take 480, which already fits; 161
    // would take 483 and be rounded up to 484.
    const uint32_t rowSize = (kWidth * 3 + 3) & ~3u;
    // 54 is the 14-byte file header plus the 40-byte info header, so the whole file is 54 + 480 *
    // 120 = 57654 bytes.
    const uint32_t bmpSize = 54 + rowSize * kHeight;

    std::vector<unsigned char> small(100);
    uint32_t length = 0;
    EXPECT_EQ(PlayM4_GetBMP(kPort, small.data(), static_cast<uint32_t>(small.size()), &length), 0);
    EXPECT_EQ(PlayM4_GetLastError(kPort), static_cast<uint32_t>(PLAYM4_ERR_BUFFER_SMALL));
    // The needed size is reported although the call failed, so a caller can allocate that much and
    // try again.
    EXPECT_EQ(length, bmpSize);

    // Exactly the reported size, to show that no spare byte is needed.
    std::vector<unsigned char> buffer(bmpSize);
    ASSERT_EQ(PlayM4_GetBMP(kPort, buffer.data(), bmpSize, &length), 1);
    ASSERT_EQ(length, bmpSize);
    EXPECT_EQ(buffer[0], 'B');
    EXPECT_EQ(buffer[1], 'M');
    const std::string path = TempPath("getbmp.bmp");
    {
        // The inner block closes the file, which flushes it before ffprobe opens it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char *>(buffer.data()), length);
    }
    EXPECT_EQ(ProbeBmp(path), "bmp,160,120\n");
    std::remove(path.c_str());
    // The size given is large enough, so the refusal must be for the null pointer and not for a
    // small buffer.
    EXPECT_EQ(PlayM4_GetBMP(kPort, nullptr, bmpSize, &length), 0);
    EXPECT_EQ(PlayM4_GetLastError(kPort), static_cast<uint32_t>(PLAYM4_ERR_ARGUMENT));
    EXPECT_TRUE(kPlayCtrl.close(kPort));
}

// --- The display region in picture pixels ---------------------------------------------------------------------------

struct RegionFace {
    // The table pairs a player with its region call; PlayCtrl has no entry in it.
    const Face *face;
    int32_t (*set)(int32_t port, const int32_t rect[4], int32_t enable);  // null rect: none
    uint32_t argumentError;
};

const RegionFace kRegionFaces[] = {
    {&kPivane,
     [](int32_t port, const int32_t r[4], int32_t enable) {
         // The rectangle is filled only when there is one to read. A null goes on to the player as
         // a null, since that has a meaning of its own, tested at the end of the region test.
         const PIVANE_RECT rect = r != nullptr ? PIVANE_RECT{r[0], r[1], r[2], r[3]} : PIVANE_RECT{};
         return PIVANE_SetDisplayRegion(port, 0, r != nullptr ? &rect : nullptr, 0, enable);
     },
     PIVANE_ERR_ARGUMENT},
    {&kDhplay,
     [](int32_t port, const int32_t r[4], int32_t enable) {
         const PLAY_RECT rect = r != nullptr ? PLAY_RECT{r[0], r[1], r[2], r[3]} : PLAY_RECT{};
         return PLAY_SetDisplayRegion(port, 0, r != nullptr ? &rect : nullptr, 0, enable);
     },
     PLAY_ERR_ARGUMENT},
};

class PlayerFaceRegionTest : public PlayerFacesTest, public ::testing::WithParamInterface<RegionFace> {};

// Sets regions through the player in picture pixels and reads them back from the engine, whose
// space runs from 0 to 8192 on both axes whatever the picture's size.
TEST_P(PlayerFaceRegionTest, ConvertsPicturePixelsToTheEnginesSpace) {
    const RegionFace &rf = GetParam();
    // A valid rectangle for this picture size, so the refusal below comes from the missing
    // picture: without its size the pixels can't be converted.
    const int32_t quarter[4] = {40, 30, 80, 60};
    ASSERT_TRUE(rf.face->open(kPort));
    EXPECT_EQ(rf.set(kPort, quarter, 1), 0) << "no picture yet";
    EXPECT_EQ(rf.face->lastError(kPort), rf.face->orderError);
    // DecodeClip opens the same port again, and a second open without a close would be refused.
    ASSERT_TRUE(rf.face->close(kPort));

    Seen seen;
    ASSERT_NO_FATAL_FAILURE(DecodeClip(*rf.face, seen));
    struct RegionCase {
        const char *name;
        std::array<int32_t, 4> pixels;
        int32_t enable;
        bool on;
        tavro_player::DisplayRect space;
    };
    // A coordinate is scaled by 8192 over the picture's size on its axis: x = 40 gives 40 * 8192 /
    // 160 = 2048 and y = 90 gives 90 * 8192 / 120 = 6144. Swapped corners must come out in
    // ascending order.
    const RegionCase cases[] = {
        {"whole picture", {{0, 0, kWidth, kHeight}}, 1, true, {0, 0, 8192, 8192}},
        {"centre quarter", {{40, 30, 120, 90}}, 1, true, {2048, 2048, 6144, 6144}},
        {"left half", {{0, 0, 80, 120}}, 1, true, {0, 0, 4096, 8192}},
        {"corners swapped", {{120, 90, 40, 30}}, 1, true, {2048, 2048, 6144, 6144}},
        {"off", {{40, 30, 120, 90}}, 0, false, {0, 0, 0, 0}},
    };
    for (const RegionCase &c : cases) {
        ASSERT_EQ(rf.set(kPort, c.pixels.data(), c.enable), 1) << c.name;
        tavro_player::DisplayRect space{};
        bool on = false;
        // Asks the engine directly, so an error in the conversion can't be hidden by a matching
        // error on the way back.
        ASSERT_TRUE(Engine().GetDisplayRegion(kPort, 0, &space, &on)) << c.name;
        EXPECT_EQ(on, c.on) << c.name;
        // With the region off the coordinates are not compared, so the zeros in the "off" row are
        // mere fillers.
        if (c.on) {
            EXPECT_EQ(space.left, c.space.left) << c.name;
            EXPECT_EQ(space.top, c.space.top) << c.name;
            EXPECT_EQ(space.right, c.space.right) << c.name;
            EXPECT_EQ(space.bottom, c.space.bottom) << c.name;
        }
    }
    // One pixel beyond the right edge, the smallest overshoot, must be refused and not clipped.
    const int32_t outside[4] = {0, 0, kWidth + 1, kHeight};
    // Left and right are both 40, so the rectangle has no width.
    const int32_t empty[4] = {40, 30, 40, 90};
    for (const int32_t *bad : {outside, empty}) {
        EXPECT_EQ(rf.set(kPort, bad, 1), 0);
        EXPECT_EQ(rf.face->lastError(kPort), rf.argumentError);
    }
    EXPECT_EQ(rf.set(kPort, nullptr, 1), 1) << "a null rectangle shows the whole picture";
    // Starts as true, so that the false expected below can only have come from the engine.
    bool on = true;
    tavro_player::DisplayRect space{};
    ASSERT_TRUE(Engine().GetDisplayRegion(kPort, 0, &space, &on));
    EXPECT_FALSE(on);
    EXPECT_TRUE(rf.face->close(kPort));
}

INSTANTIATE_TEST_SUITE_P(Faces, PlayerFaceRegionTest, ::testing::ValuesIn(kRegionFaces),
                         [](const ::testing::TestParamInfo<RegionFace> &info) { return info.param.face->name; });

TEST_F(PlayerFacesTest, DhplayKeepsTheRegionAsGiven) {
    // The whole-window rectangle switched on, then a zero rectangle switched off, as the decode
    // channel passes them.
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(DecodeClip(kDhplay, seen));
    const PLAY_RECT whole{0, 0, kWidth, kHeight};
    ASSERT_EQ(PLAY_SetDisplayRegion(kPort, 0, &whole, 0, 1), 1);
    PLAY_RECT kept{};
    int32_t enable = 0;
    // The getter must return the caller's own pixels and flag, not the engine's scaled values.
    ASSERT_EQ(PLAY_GetDisplayRegion(kPort, 0, &kept, &enable), 1);
    EXPECT_EQ(std::make_tuple(kept.left, kept.top, kept.right, kept.bottom, enable),
              std::make_tuple(0, 0, kWidth, kHeight, 1));
    const PLAY_RECT zero{0, 0, 0, 0};
    // An empty rectangle is accepted here because the region is being switched off; the region
    // test shows one being refused when it is switched on.
    ASSERT_EQ(PLAY_SetDisplayRegion(kPort, 0, &zero, 0, 0), 1);
    ASSERT_EQ(PLAY_GetDisplayRegion(kPort, 0, &kept, &enable), 1);
    EXPECT_EQ(std::make_tuple(kept.left, kept.top, kept.right, kept.bottom, enable), std::make_tuple(0, 0, 0, 0, 0));
    EXPECT_TRUE(kDhplay.close(kPort));
}

TEST_F(PlayerFacesTest, DhplayQueryInfoGivesTheFrameTimeInSixIntegers) {
    // The maker's framing carries the time; dhplay's engine reads it as well.
    const tavro_sim::Clip &clip = ClipFor("h264");
    ASSERT_FALSE(clip.Empty()) << clip.error;
    Seen seen;
    // The steps of DecodeClip are repeated here because it would feed this player plain Annex-B,
    // which carries no frame time.
    ASSERT_TRUE(kDhplay.open(kPort));
    ASSERT_TRUE(kDhplay.callbacks(kPort, &seen));
    ASSERT_TRUE(kDhplay.play(kPort, 0));
    Feed(kDhplay, kPort, PrivateStream(clip));
    ASSERT_TRUE(seen.WaitFor([&] { return seen.pictures.size() >= clip.frames.size(); }));

    // Six 32-bit integers take 24 bytes: year, month, day, hour, minute and second.
    int32_t fields[6] = {};
    int32_t returned = 0;
    // 23 is one byte short, so the call fails but still reports the 24 bytes it needs.
    EXPECT_EQ(PLAY_QueryInfo(kPort, PLAY_QUERY_TIME, reinterpret_cast<char *>(fields), 23, &returned), 0);
    EXPECT_EQ(returned, 24);
    EXPECT_EQ(PLAY_GetLastError(kPort), static_cast<uint32_t>(PLAY_ERR_BUFFER_SMALL));
    ASSERT_EQ(PLAY_QueryInfo(kPort, PLAY_QUERY_TIME, reinterpret_cast<char *>(fields), 24, &returned), 1);
    // These are the fields packed into kTimeWord, with the year back in full: 24 becomes 2024.
    EXPECT_EQ(std::vector<int32_t>(fields, fields + 6), (std::vector<int32_t>{2024, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(kDhplay.close(kPort));
}

// --- The maker's player: frame input, talk port and microphone -----------------------------------------------------

TEST_F(PlayerFacesTest, PivaneInputFrameTakesWholePrivateFrames) {
    const tavro_sim::Clip &clip = ClipFor("h264");
    ASSERT_FALSE(clip.Empty()) << clip.error;
    Seen seen;
    ASSERT_TRUE(kPivane.open(kPort));
    ASSERT_TRUE(kPivane.callbacks(kPort, &seen));
    ASSERT_TRUE(kPivane.play(kPort, 0));
    const std::vector<uint8_t> stream = PrivateStream(clip);
    // Frame by frame: each call takes exactly one frame, found from its header.
    size_t pos = 0;
    while (pos < stream.size()) {
        ASSERT_EQ(PIVANE_InputFrame(kPort, stream.data() + pos, 0, 0), 1) << PIVANE_GetLastError(kPort);
        const uint8_t *h = stream.data() + pos;
        // The fourth byte tells the frame kinds apart: 0xFC starts a key frame's 16-byte header,
        // 0xFD the 8-byte one, as PrivateStream writes them.
        const size_t headerSize = h[3] == 0xFC ? 16 : 8;
        // The last four header bytes hold the payload length, lowest byte first: 34 12 00 00 gives
        // 4660. The top byte is widened to unsigned before the shift, because shifting it as an
        // int could reach the sign bit.
        const uint32_t payload = h[headerSize - 4] | h[headerSize - 3] << 8 | h[headerSize - 2] << 16 |
                                 static_cast<uint32_t>(h[headerSize - 1]) << 24;
        pos += headerSize + payload;
    }
    // The count includes the headers and must equal the whole stream, which shows that no call
    // took more or less than its own frame.
    EXPECT_EQ(Engine().GetCounters(kPort).inputBytes, stream.size());
    ASSERT_TRUE(seen.WaitFor([&] { return seen.pictures.size() >= clip.frames.size(); }));
    // A plain Annex-B start code has 0x00 as its third byte where the maker's framing has 0x01, so
    // this is no private frame and must be refused.
    const unsigned char plain[8] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x80, 0x00};
    EXPECT_EQ(PIVANE_InputFrame(kPort, plain, 0, 0), 0);
    EXPECT_EQ(PIVANE_GetLastError(kPort), PIVANE_ERR_ARGUMENT);
    EXPECT_TRUE(kPivane.close(kPort));
}

// Feeds three blocks of audio to the talk port and expects the engine to hold them byte for byte,
// in order.
TEST_F(PlayerFacesTest, PivaneTalkPortRecordsTheBytesItReceives) {
    const int32_t talk = tavro_player::kTalkPort;
    ASSERT_EQ(PIVANE_OpenStream(talk, nullptr, 0, 1024000), 1);
    ASSERT_EQ(PIVANE_SetStreamOpenMode(talk, PIVANE_STREAM_REALTIME), 1);
    ASSERT_EQ(PIVANE_Play(talk, 0), 1);
    ASSERT_EQ(PIVANE_OpenSound(talk), 1);
    std::vector<uint8_t> sent;
    for (int block = 0; block < 3; ++block) {
        std::vector<unsigned char> audio(320);
        // Blocks start at 0, 7 and 14, so one that is lost, repeated or out of order changes the
        // result. The cast wraps the value at 256, which the 320 bytes of a block pass.
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<unsigned char>(block * 7 + i);
        ASSERT_EQ(PIVANE_InputData(talk, audio.data(), static_cast<uint32_t>(audio.size())), 1);
        sent.insert(sent.end(), audio.begin(), audio.end());
    }
    // Compared without waiting, so the bytes must be recorded by the time the input call returns.
    EXPECT_EQ(Engine().GetReceivedAudio(talk), sent);
    // Takes no port, unlike the call that opened the sound.
    EXPECT_EQ(PIVANE_StopSound(), 1);
    EXPECT_EQ(PIVANE_Stop(talk), 1);
    EXPECT_EQ(PIVANE_CloseStream(talk), 1);
}

// The two vectors grow together: entry i of both describes the same delivered block.
struct Captured {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> lengths;
    std::vector<std::thread::id> threads;
};

// Notes the size and the thread; the samples themselves are not looked at. The user pointer is the
// Captured passed when the capture was started.
void OnCapture(const char *, uint32_t length, void *user) {
    auto *c = static_cast<Captured *>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->lengths.push_back(length);
    c->threads.push_back(std::this_thread::get_id());
    c->changed.notify_all();
}

TEST_F(PlayerFacesTest, PivaneCaptureDelivers640ByteBlocksOnItsOwnThread) {
    Captured captured;
    ASSERT_EQ(PIVANE_StartAudioCapture(OnCapture, 16, 8000, 640, &captured), 1);
    // The refused second start must leave the first capture running, as the wait for three blocks
    // then shows.
    EXPECT_EQ(PIVANE_StartAudioCapture(OnCapture, 16, 8000, 640, &captured), 0) << "one capture at a time";
    {
        // The lock is released at the end of this block, before the capture is stopped. The
        // callback takes the same mutex, so a stop that waits for the capture thread could not
        // finish while the test held it.
        std::unique_lock<std::mutex> lock(captured.mutex);
        ASSERT_TRUE(captured.changed.wait_for(lock, kWait, [&] { return captured.lengths.size() >= 3; }));
    }
    ASSERT_EQ(PIVANE_StopAudioCapture(), 1);
    std::lock_guard<std::mutex> lock(captured.mutex);
    // Three or more: blocks may still have arrived between the end of the wait and the stop.
    const size_t blocks = captured.lengths.size();
    for (size_t i = 0; i < blocks; ++i) {
        EXPECT_EQ(captured.lengths[i], 640u);
        EXPECT_NE(captured.threads[i], std::this_thread::get_id());
    }
    EXPECT_FALSE(Engine().IsCapturing());
}

}  // namespace
