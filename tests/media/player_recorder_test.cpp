// The players' recorders and the file conversion, through the maker's player and dhplay: the simulated
// devices' H.264 and H.265 clips are fed in the maker's private framing (with A-law audio) and as plain
// Annex-B, recorded to ".avi" paths and raw paths, and the files are judged by ffprobe and ffmpeg; an
// AVI recording on a disk that fills up ends as a finished AVI of what fitted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avi/avi_file.h"
#include "dhplay/dhplay.h"
#include "pivane/pivane.h"
#include "player_engine.h"
#include "sim/clip.h"
#include "support/convert_progress.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/sim_clips.h"

namespace {

using tavro_test::ConvertProgress;
using tavro_test::RunTool;
using tavro_test::ToolOptions;

constexpr int32_t kPort = 21;
constexpr uint32_t kBufferSize = 2048000;
// A-law takes one byte per sample, so this number serves both as the length of an audio block in
// the stream and as the count of samples that ffprobe is expected to report per picture.
constexpr size_t kAudioPerFrame = 320;  // 1/25 s of 8000 Hz A-law

using Bytes = std::vector<uint8_t>;

// --- Streams ---------------------------------------------------------------------------------------

const tavro_sim::Clip &ClipFor(const std::string &codec, int width = 160, int height = 120) {
    return tavro_test::KeptClip(codec, width, height);
}

// Appends the low `bytes` bytes of `v`, least significant first: PutLe(out, 320, 2) appends 0x40
// 0x01. `bytes` may be at most 4, as a shift by 32 or more is undefined for a 32-bit value.
void PutLe(Bytes &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Private puts a header with the data's length before each frame, PrivateWithAudio also puts an
// audio block after each, and AnnexB carries the clip's encoded bytes as they are, with one
// delimiter at the very end.
enum class Framing { Private, PrivateWithAudio, AnnexB };

// A stream of the clip's frames from `first` on, and where the bytes of each frame begin in it.
struct Stream {
    Bytes bytes;
    // Indexed from the first frame that went into the stream, not from the clip's start: clip
    // frame k is at frameStart[k - first], which is why the tests that start at 1 subtract 1 from
    // a key index.
    std::vector<size_t> frameStart;
};

// Builds the stream frame by frame: private header if the framing has one, the encoded data, then
// the audio block. A `first` past a key frame gives a stream that begins with pictures no decoder
// can start from.
Stream MakeStream(const tavro_sim::Clip &clip, Framing framing, size_t first = 0) {
    Stream s;
    const Bytes &tone = tavro_sim::AlawTone();
    for (size_t i = first; i < clip.frames.size(); ++i) {
        const tavro_sim::EncodedFrame &frame = clip.frames[i];
        // Noted before the header is appended, so in the private framings the offset points at the
        // header and not at the encoded data behind it.
        s.frameStart.push_back(s.bytes.size());
        if (framing != Framing::AnnexB) {
            if (frame.key) {
                // The size is carried in units of 8 pixels, one byte each: 160x120 becomes 20 and
                // 15, 352x288 becomes 44 and 36. A size that is no multiple of 8 would lose its
                // remainder here. With the four zero bytes and the length that follow, a key
                // frame's header takes 16 bytes.
                s.bytes.insert(s.bytes.end(),
                               {0x00, 0x00, 0x01, 0xFC, 0x02, 25, static_cast<uint8_t>(clip.video.width / 8),
                                static_cast<uint8_t>(clip.video.height / 8)});
                PutLe(s.bytes, 0, 4);
            } else {
                // Other frames carry no picture size, so their header is 8 bytes with the length,
                // and a reader has to have seen a key frame's header first to know the size.
                s.bytes.insert(s.bytes.end(), {0x00, 0x00, 0x01, 0xFD});
            }
            // Counts the encoded data alone; the audio block that may follow has a header and a
            // length of its own.
            PutLe(s.bytes, static_cast<uint32_t>(frame.data.size()), 4);
        }
        s.bytes.insert(s.bytes.end(), frame.data.begin(), frame.data.end());
        if (framing == Framing::PrivateWithAudio) {
            s.bytes.insert(s.bytes.end(), {0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02});
            PutLe(s.bytes, kAudioPerFrame, 2);
            // Each frame takes the next 320 bytes of the tone: frame 1 reads from 320, frame 2
            // from 640. The wrap is at the tone's size less one block, so the copy cannot run past
            // its end; this needs a tone longer than one block.
            const size_t at = (i * kAudioPerFrame) % (tone.size() - kAudioPerFrame);
            s.bytes.insert(s.bytes.end(), tone.begin() + static_cast<ptrdiff_t>(at),
                           tone.begin() + static_cast<ptrdiff_t>(at + kAudioPerFrame));
        }
    }
    if (framing == Framing::AnnexB) {
        // An access unit delimiter ends the last picture, as the next picture of a live stream would.
        if (clip.video.codec == "h265") {
            // One byte longer than the H.264 delimiter below, because an H.265 NAL unit has a
            // two-byte header where H.264 has one byte.
            s.bytes.insert(s.bytes.end(), {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50});
        } else {
            s.bytes.insert(s.bytes.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
        }
    }
    return s;
}

// --- The two players -------------------------------------------------------------------------------

struct Face {
    // The tests call both players through this table of functions, so one test body serves either.
    // The calls are expected to answer 1 on success and 0 on failure, with the reason then read
    // through `lastError`.
    const char *name;
    int32_t (*open)(int32_t port);
    int32_t (*input)(int32_t port, const unsigned char *data, uint32_t length);
    int32_t (*start)(int32_t port, const char *path, int32_t mode);
    int32_t (*stop)(int32_t port);
    int32_t (*close)(int32_t port);
    int32_t (*lastError)(int32_t port);
    // The players number their errors separately, so a test that runs on both compares with these
    // fields and not with one player's constants.
    int32_t errFile, errOrder, errArgument, errNotSupported;
    int32_t (*recordState)(int32_t port);  // null: the player cannot tell
};

// The initialisers are matched to Face's fields by position. Several fields share one type, so two
// swapped entries, such as start's neighbours among the error codes, could still compile.
const Face kPivane{
    "pivane",
    [](int32_t port) { return PIVANE_OpenStream(port, nullptr, 0, kBufferSize); },
    PIVANE_InputData,
    PIVANE_StartRecord,
    PIVANE_StopRecord,
    PIVANE_CloseStream,
    PIVANE_GetLastError,
    PIVANE_ERR_FILE,
    PIVANE_ERR_ORDER,
    PIVANE_ERR_ARGUMENT,
    PIVANE_ERR_NOT_SUPPORTED,
    PIVANE_GetRecordState,
};

const Face kDhplay{
    "dhplay",
    [](int32_t port) {
        // The stream mode has to be set before the stream is opened. If setting it fails, the open
        // is not tried and 0 is returned, so the test sees it as a failed open.
        return PLAY_SetStreamOpenMode(port, PLAY_STREAM_REALTIME) != 0 ? PLAY_OpenStream(port, nullptr, 0, kBufferSize)
                                                                       : 0;
    },
    PLAY_InputData,
    PLAY_StartDataRecord,
    PLAY_StopDataRecord,
    PLAY_CloseStream,
    [](int32_t port) { return static_cast<int32_t>(PLAY_GetLastError(port)); },
    PLAY_ERR_FILE,
    PLAY_ERR_ORDER,
    PLAY_ERR_ARGUMENT,
    PLAY_ERR_NOT_SUPPORTED,
    nullptr,
};

// Feeds in blocks of an awkward size, so that headers and start codes fall across blocks.
void Feed(const Face &face, int32_t port, const Bytes &bytes, size_t block = 777) {
    // The last block is whatever is left: 2000 bytes go in as 777, 777 and 446. An empty stream
    // makes no call at all.
    for (size_t pos = 0; pos < bytes.size(); pos += block) {
        const auto length = static_cast<uint32_t>(std::min(block, bytes.size() - pos));
        // A failed assertion returns from this helper alone; the calling test is marked as failed
        // but carries on with its next statement.
        ASSERT_EQ(face.input(port, bytes.data() + pos, length), 1) << face.lastError(port);
    }
}

// --- Files -----------------------------------------------------------------------------------------

Bytes ReadFile(const std::string &path) {
    // A file that cannot be opened reads as empty rather than failing here, so a comparison with
    // the expected bytes is what reveals a missing file.
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses round the first iterator keep the expression from being parsed as a
    // function declaration.
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Replaces a file that is already there. The stream is closed when the function returns, so a
// player may open the path right after the call.
void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True for a folder as well as for a file, since stat succeeds on both.
bool Exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// ffprobe's "key=value" lines for the entries, of the streams that `select` picks ("" for all).
std::map<std::string, std::string> Probe(const std::string &path, const std::string &select, const std::string &entries,
                                         bool countFrames = false) {
    std::vector<std::string> args = {"-v", "error"};
    if (!select.empty()) args.insert(args.end(), {"-select_streams", select});
    if (countFrames) args.push_back("-count_frames");
    args.insert(args.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1", path});
    const tavro_test::ToolRun run = RunTool("ffprobe", args);
    std::map<std::string, std::string> values;
    // A failed run is recorded against the test, yet the function still returns what could be
    // read; a key that is missing then compares as an empty string in the callers.
    EXPECT_TRUE(run.Ok()) << "ffprobe " << path << ": " << run.Failure();
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // A key that occurs twice keeps its last value, so per-stream entries are asked for with
        // one stream kind selected, "v" or "a". Splitting at the first '=' leaves later ones in
        // the value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// One line per stream in the file's own order, so comparing with "video\naudio" also checks that
// the video stream comes first and that there is no third stream.
std::string StreamTypes(const std::string &path) {
    const tavro_test::ToolRun run =
        RunTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    return tavro_test::Trimmed(run.out);
}

// Decodes the whole file; what ffmpeg complains about, empty when it decodes cleanly.
std::string DecodeErrors(const std::string &path) {
    ToolOptions options;
    // ffmpeg writes its complaints to the error output, while the code below looks at `out`; the
    // two are merged so that the complaints are found there.
    options.mergeErrors = true;
    const tavro_test::ToolRun run = RunTool("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}, options);
    // ffmpeg can report damaged pictures and still exit with success, so both the exit status and
    // the text have to be looked at: an empty result needs a good exit and no output.
    if (!run.Ok()) return run.Failure() + run.out;
    return tavro_test::Trimmed(run.out);
}

bool ToolsPresent() { return RunTool("ffprobe", {"-version"}).Ok() && RunTool("ffmpeg", {"-version"}).Ok(); }

// Lets googletest print a test parameter by its name instead of dumping its bytes. The trailing
// decltype takes the overload out of consideration for types that have no `name` member, so other
// types keep their own printing.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

class PlayerRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE(ToolsPresent(), "ffprobe and ffmpeg");
        // An empty clip is taken to mean that the encoder is missing, so the lack is reported as
        // an unmet requirement and not as a fault of the recorder.
        TAVRO_REQUIRE(!ClipFor("h264").Empty() && !ClipFor("h265").Empty(),
                      "the H.264/H.265 encoders of the system's FFmpeg");
        ASSERT_TRUE(m_dir.isValid());
    }
    // The tests share one port number and one engine instance. The reset also runs after a failed
    // assertion has left a test early, with its port still open or recording, and some tests rely
    // on it instead of closing the port themselves.
    void TearDown() override { tavro_player::CPlayerEngine::Instance().ResetAll(); }

    std::string Path(const std::string &name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // Each test gets a new fixture and so a new empty folder, which is deleted with its recordings
    // when the fixture is destroyed. Fixed file names therefore cannot meet a file left by an
    // earlier test.
    QTemporaryDir m_dir;
};

// --- AVI recordings --------------------------------------------------------------------------------

struct AviCase {
    const char *name;
    const Face *face;
    const char *codec;
    Framing framing;
    const char *file;
    bool endByClose;  // the port is closed without a stop first
};

class PlayerAviRecordTest : public PlayerRecorderTest, public ::testing::WithParamInterface<AviCase> {};

// Feeds a stream that begins just after a key frame and derives the expected picture and sample
// counts from the clip, then compares them with what ffprobe reads back.
TEST_P(PlayerAviRecordTest, WritesThePicturesAndAudioFedSinceTheFirstKeyFrame) {
    const AviCase &c = GetParam();
    const Face &face = *c.face;
    const tavro_sim::Clip &clip = ClipFor(c.codec);
    // The stream leaves out the clip's first frame, so the second key frame is where the recording
    // can begin; with fewer than two there would be nothing to expect.
    ASSERT_GE(clip.keyIndexes.size(), 2u);
    // Fed from the second picture on: the P frames before the next key frame cannot start a file.
    const Stream stream = MakeStream(clip, c.framing, 1);
    // For a clip of 50 frames with its second key frame at index 25, the file should hold 50 - 25
    // = 25 pictures and, with audio, 25 * 320 = 8000 samples.
    const size_t expectedFrames = clip.frames.size() - clip.keyIndexes[1];
    const std::string path = Path(c.file);

    ASSERT_EQ(face.open(kPort), 1);
    ASSERT_EQ(face.start(kPort, path.c_str(), 0), 1) << face.lastError(kPort);
    Feed(face, kPort, stream.bytes);
    if (c.endByClose) {
        // Closing must finish the file just as a stop does, since the same checks follow for both
        // ways. A stop after it has to be refused.
        ASSERT_EQ(face.close(kPort), 1);
        EXPECT_EQ(face.stop(kPort), 0) << "the close ended the recording";
    } else {
        ASSERT_EQ(face.stop(kPort), 1) << face.lastError(kPort);
        ASSERT_EQ(face.close(kPort), 1);
    }

    EXPECT_EQ(Probe(path, "", "format=format_name")["format_name"], "avi");
    const bool audio = c.framing == Framing::PrivateWithAudio;
    EXPECT_EQ(StreamTypes(path), audio ? "video\naudio" : "video");
    // nb_frames is the count stored in the file's header, nb_read_frames the count of pictures
    // ffprobe decodes. Asking for both shows a header that disagrees with the contents.
    auto video = Probe(path, "v", "stream=codec_name,width,height,avg_frame_rate,nb_frames,nb_read_frames", true);
    EXPECT_EQ(video["codec_name"], std::string(c.codec) == "h265" ? "hevc" : "h264");
    EXPECT_EQ(video["avg_frame_rate"], "25/1");
    EXPECT_EQ(video["width"], std::to_string(clip.video.width));
    EXPECT_EQ(video["height"], std::to_string(clip.video.height));
    EXPECT_EQ(video["nb_frames"], std::to_string(expectedFrames));
    EXPECT_EQ(video["nb_read_frames"], std::to_string(expectedFrames));
    if (audio) {
        auto sound = Probe(path, "a", "stream=codec_name,sample_rate,channels,nb_frames");
        EXPECT_EQ(sound["codec_name"], "pcm_alaw");
        EXPECT_EQ(sound["sample_rate"], "8000");
        EXPECT_EQ(sound["channels"], "1");
        // The audio stream's length in samples: one block after each picture.
        EXPECT_EQ(sound["nb_frames"], std::to_string(expectedFrames * kAudioPerFrame));
    }
    EXPECT_EQ(DecodeErrors(path), "");
}

// The case name becomes part of the test's name, so it has to be unique within the suite and made
// of letters, digits and underscores. The file names vary the case of the extension, which must
// make no difference.
INSTANTIATE_TEST_SUITE_P(
    Streams, PlayerAviRecordTest,
    ::testing::Values(AviCase{"PivaneH264PrivateWithAudio", &kPivane, "h264", Framing::PrivateWithAudio, "a.avi",
                              false},
                      AviCase{"PivaneH265Private", &kPivane, "h265", Framing::Private, "b.AVI", false},
                      AviCase{"PivaneClosedWhileRecording", &kPivane, "h264", Framing::PrivateWithAudio, "c.avi", true},
                      AviCase{"DhplayH264AnnexB", &kDhplay, "h264", Framing::AnnexB, "d.avi", false},
                      AviCase{"DhplayH265AnnexB", &kDhplay, "h265", Framing::AnnexB, "e.Avi", false}),
    [](const ::testing::TestParamInfo<AviCase> &info) { return info.param.name; });

// --- The path chooses the file ---------------------------------------------------------------------

struct PathCase {
    const char *name;
    const Face *face;
    Framing framing;
    const char *file;
    bool avi;
};

class PlayerRecordPathTest : public PlayerRecorderTest, public ::testing::WithParamInterface<PathCase> {};

// An AVI is told by its container format; a raw file is compared byte for byte with the tail of
// the stream that was fed.
TEST_P(PlayerRecordPathTest, AnAviNameGetsAnAviFileAnyOtherTheBytesFedFromTheFirstKeyFrame) {
    const PathCase &c = GetParam();
    const Face &face = *c.face;
    const tavro_sim::Clip &clip = ClipFor("h264");
    const Stream stream = MakeStream(clip, c.framing, 1);
    // One case records into a folder whose own name ends in ".avi"; the folder has to be there
    // first, or the start could fail for want of a parent.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("folder.avi"));
    const std::string path = Path(c.file);

    ASSERT_EQ(face.open(kPort), 1);
    ASSERT_EQ(face.start(kPort, path.c_str(), 0), 1) << face.lastError(kPort);
    Feed(face, kPort, stream.bytes);
    ASSERT_EQ(face.stop(kPort), 1) << face.lastError(kPort);

    if (c.avi) {
        EXPECT_EQ(Probe(path, "", "format=format_name")["format_name"], "avi");
        return;
    }
    // From the first key frame fed: its private header, or the start code of its first parameter set.
    const size_t keyFrame = clip.keyIndexes[1] - 1;
    size_t from = stream.frameStart[keyFrame];
    if (c.framing == Framing::AnnexB) {
        const Bytes &data = clip.frames[clip.keyIndexes[1]].data;
        ASSERT_GE(data.size(), 5u);
        // Annex-B has no header to mark the frame, so the expected start is right only if the
        // frame opens with a four-byte start code and a sequence parameter set. The low five bits
        // give the H.264 NAL type: 0x67 & 0x1F is 7.
        ASSERT_TRUE(data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 && (data[4] & 0x1F) == 7)
            << "the clip's key frames begin with their parameter sets";
    }
    // The comparison runs to the stream's end, so audio blocks and the closing delimiter must be
    // in the file too. The port is still open here: the stop alone must have written everything
    // out.
    EXPECT_EQ(ReadFile(path), Bytes(stream.bytes.begin() + static_cast<ptrdiff_t>(from), stream.bytes.end()));
}

// The name must end in ".avi" in any letter case, with something before it: ".avi" alone, a longer
// extension, an earlier ".avi" or one in the folder's name all give raw files.
INSTANTIATE_TEST_SUITE_P(Paths, PlayerRecordPathTest,
                         ::testing::Values(PathCase{"Avi", &kPivane, Framing::Private, "rec.avi", true},
                                           PathCase{"AviAnyCase", &kDhplay, Framing::AnnexB, "rec.aVI", true},
                                           PathCase{"H264", &kPivane, Framing::PrivateWithAudio, "rec.h264", false},
                                           PathCase{"H264AnnexB", &kDhplay, Framing::AnnexB, "rec.h264", false},
                                           PathCase{"OnlyTheExtension", &kPivane, Framing::Private, ".avi", false},
                                           PathCase{"AviNotLast", &kPivane, Framing::Private, "rec.avi.part", false},
                                           PathCase{"LongerExtension", &kPivane, Framing::Private, "rec.avix", false},
                                           PathCase{"AviFolder", &kDhplay, Framing::AnnexB, "folder.avi/rec", false},
                                           PathCase{"NoExtension", &kDhplay, Framing::AnnexB, "recavi", false}),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// --- Refused starts --------------------------------------------------------------------------------

class PlayerRecordRefusalTest : public PlayerRecorderTest, public ::testing::WithParamInterface<Face> {};

// Tries the refused starts before, during and after a real recording, and looks at the disk at the
// end: old files must be unchanged, the refused new path must not exist, and the real recording
// must be complete.
TEST_P(PlayerRecordRefusalTest, RefusedStartsChangeNothing) {
    const Face &face = GetParam();
    const Bytes kept = {'k', 'e', 'e', 'p'};
    const std::string oldRaw = Path("old.h264");
    const std::string oldAvi = Path("old.avi");
    WriteFile(oldRaw, kept);
    WriteFile(oldAvi, kept);
    const std::string fresh = Path("fresh.avi");
    const std::string recording = Path("recording.avi");

    EXPECT_EQ(face.start(kPort, fresh.c_str(), 0), 0) << "the port is not open";
    EXPECT_EQ(face.lastError(kPort), face.errOrder);
    ASSERT_EQ(face.open(kPort), 1);
    struct Refusal {
        const char *name;
        const char *path;
        int32_t mode;
        int32_t error;
    };
    // The rows that fail for another reason than the file use a path that is free, so a file
    // created before the refusal would show up in the check on `fresh`.
    const Refusal refusals[] = {
        {"existing raw file", oldRaw.c_str(), 0, face.errFile},
        {"existing AVI file", oldAvi.c_str(), 0, face.errFile},
        {"unknown mode", fresh.c_str(), 1, face.errArgument},
        {"null path", nullptr, 0, face.errArgument},
        {"empty path", "", 0, face.errArgument},
    };
    for (const Refusal &r : refusals) {
        EXPECT_EQ(face.start(kPort, r.path, r.mode), 0) << r.name;
        EXPECT_EQ(face.lastError(kPort), r.error) << r.name;
    }
    ASSERT_EQ(face.start(kPort, recording.c_str(), 0), 1);
    EXPECT_EQ(face.start(kPort, fresh.c_str(), 0), 0) << "a second start while recording";
    EXPECT_EQ(face.lastError(kPort), face.errOrder);
    // Fed from the clip's first frame, a key frame, so the recording is expected to hold as many
    // pictures as the clip has.
    Feed(face, kPort, MakeStream(ClipFor("h264"), Framing::Private).bytes);
    EXPECT_EQ(face.stop(kPort), 1) << "the recording that runs is not disturbed";
    EXPECT_EQ(face.stop(kPort), 0) << "no recording runs";
    EXPECT_EQ(face.lastError(kPort), face.errOrder);

    EXPECT_EQ(ReadFile(oldRaw), kept);
    EXPECT_EQ(ReadFile(oldAvi), kept);
    EXPECT_FALSE(Exists(fresh));
    EXPECT_EQ(Probe(recording, "v", "stream=nb_frames")["nb_frames"], std::to_string(ClipFor("h264").frames.size()));

    const int32_t talk = tavro_player::kTalkPort;
    ASSERT_EQ(face.open(talk), 1);
    EXPECT_EQ(face.start(talk, fresh.c_str(), 0), 0) << "the talk port's bare audio has no pictures";
    EXPECT_EQ(face.lastError(talk), face.errNotSupported);
    EXPECT_FALSE(Exists(fresh));
}

INSTANTIATE_TEST_SUITE_P(Faces, PlayerRecordRefusalTest, ::testing::Values(kPivane, kDhplay),
                         [](const ::testing::TestParamInfo<Face> &info) { return info.param.name; });

// --- Files that cannot be finished -----------------------------------------------------------------

// Files of this process may not grow past `bytes` while it lives; writes beyond fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The default action of SIGXFSZ ends the process, so it must be ignored before the limit
        // is set; then the write itself fails and the recorder can react.
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Starts from the old limits and changes just the soft one. Lowering the hard limit could
        // not be undone by an ordinary process.
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit is lifted before the signal's handler is put back, so that no write in between can
    // meet the limit with the default action in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    // Has to be checked before a test relies on the limit: without it the disk would not appear
    // full.
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
    bool m_set = false;
};

struct UnfinishedCase {
    const char *name;
    const char *file;
    bool keyFrames;    // the stream fed has key frames
    bool diskFull;     // the file may not grow past 4 KiB
    bool fileRemains;  // what was written stays (no data is thrown away)
};

class PlayerUnfinishedRecordTest : public PlayerRecorderTest, public ::testing::WithParamInterface<UnfinishedCase> {};

TEST_P(PlayerUnfinishedRecordTest, StopFailsWhenTheFileCouldNotBeFinished) {
    const UnfinishedCase &c = GetParam();
    const tavro_sim::Clip &clip = ClipFor("h264");
    Stream stream = MakeStream(clip, Framing::PrivateWithAudio, c.keyFrames ? 0 : 1);
    // For the case without key frames the stream starts at frame 1 and is cut where the next key
    // frame begins, leaving the dependent pictures between the two and their audio.
    if (!c.keyFrames) stream.bytes.resize(stream.frameStart[clip.keyIndexes[1] - 1]);
    const std::string path = Path(c.file);

    ASSERT_EQ(PIVANE_OpenStream(kPort, nullptr, 0, kBufferSize), 1);
    ASSERT_EQ(PIVANE_StartRecord(kPort, path.c_str(), 0), 1);
    {
        // The limit must outlast the stop, which still writes to the file, and end before the
        // checks below. It holds for the whole process and is inherited by programs it starts.
        std::unique_ptr<FileSizeLimit> limit;
        if (c.diskFull) {
            limit = std::make_unique<FileSizeLimit>(4096);
            ASSERT_TRUE(limit->Set());
        }
        // Feed expects each input call to succeed, so a failing disk must not make the player
        // refuse data; the failure is told by the stop.
        Feed(kPivane, kPort, stream.bytes);
        EXPECT_EQ(PIVANE_StopRecord(kPort), 0);
        EXPECT_EQ(PIVANE_GetLastError(kPort), PIVANE_ERR_FILE);
    }
    // A full disk leaves what was written, while a recording that never met a key frame leaves no
    // file.
    EXPECT_EQ(Exists(path), c.fileRemains);
    EXPECT_EQ(PIVANE_StartRecord(kPort, Path("next.avi").c_str(), 0), 1) << "the failed recording has ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayerUnfinishedRecordTest,
                         ::testing::Values(UnfinishedCase{"AviOnAFullDisk", "full.avi", true, true, true},
                                           UnfinishedCase{"RawOnAFullDisk", "full.h264", true, true, true},
                                           UnfinishedCase{"AviWithoutAKeyFrame", "nokey.avi", false, false, false}),
                         [](const ::testing::TestParamInfo<UnfinishedCase> &info) { return info.param.name; });

// --- A disk that fills up while an AVI file records ------------------------------------------------

// A disk that holds `g_capacity` bytes of the file: a write past it takes what fits and then fails
// with ENOSPC; cutting the file gives the room back.
uint64_t g_capacity = 0;
// Follows pwrite's contract of short writes: the caller gets the count that fitted and meets
// ENOSPC when it tries the rest.
ssize_t SmallDiskPwrite(int fd, const void *data, size_t length, off_t offset) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (end <= g_capacity || end <= static_cast<uint64_t>(st.st_size)) return ::pwrite(fd, data, length, offset);
    // This check also guards the subtraction below, which is unsigned and would wrap round for an
    // offset beyond the capacity.
    if (static_cast<uint64_t>(offset) >= g_capacity) {
        errno = ENOSPC;
        return -1;
    }
    // With a capacity of 1000, a write of 200 bytes at offset 900 stores 100 and returns 100; the
    // next one, at 1000, fails.
    return ::pwrite(fd, data, static_cast<size_t>(g_capacity - static_cast<uint64_t>(offset)), offset);
}
int PlainTruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

struct FullDiskCase {
    const char *name;
    const Face *face;
    const char *codec;
    Framing framing;
    bool kernelLimit;  // the process's file size limit (EFBIG from the kernel) instead of the disk seam
};

class PlayerFullDiskRecordTest : public PlayerRecorderTest, public ::testing::WithParamInterface<FullDiskCase> {
protected:
    void TearDown() override {
        // A failed assertion can leave the test while the small disk is still installed; without
        // this, later tests would write through it.
        AviWriterSetIo(nullptr);
        PlayerRecorderTest::TearDown();
    }
    // Records the stream into `file`; the stop's answer. `failsWhileFed`: a write fails before the
    // stream's end, which the record state tells until the stop.
    int32_t Record(const std::string &file, const Bytes &stream, bool failsWhileFed = false) {
        const Face &face = *GetParam().face;
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, so failures are noted here and the recording runs on to its close.
        EXPECT_EQ(face.open(kPort), 1);
        EXPECT_EQ(face.start(kPort, file.c_str(), 0), 1) << face.lastError(kPort);
        // A player that cannot tell answers as one whose recording runs.
        auto state = [&] { return face.recordState != nullptr ? face.recordState(kPort) : -1; };
        const int32_t running = face.recordState != nullptr ? PIVANE_RECORD_RUNNING : -1;
        EXPECT_EQ(state(), running);
        Feed(face, kPort, stream);
        // The state must change while data is still being fed, before the stop is called. For a
        // player without a record state both sides are -1 and the check has no effect.
        EXPECT_EQ(state(), failsWhileFed && face.recordState != nullptr ? PIVANE_RECORD_ENDED : running);
        const int32_t stopped = face.stop(kPort);
        // The stop ends the recording whether it answers success or failure, so the state is back
        // to none in both cases.
        EXPECT_EQ(state(), face.recordState != nullptr ? PIVANE_RECORD_NONE : -1);
        if (stopped != 1) {
            // Read before the close below, so that it is the stop's own error that is compared.
            EXPECT_EQ(face.lastError(kPort), face.errFile);
        }
        EXPECT_EQ(face.close(kPort), 1);
        return stopped;
    }
};

// The recording runs into a full disk at several sizes the disk may have: the maker's player tells
// that the recording ended at the write that failed, the stop answers that the file could not be
// written whole, and the file is a finished AVI of the chunks that fit: its
// header, its index and its chunks agree, readers decode every picture of it cleanly.
TEST_P(PlayerFullDiskRecordTest, AFullDiskLeavesAFinishedAviOfWhatFit) {
    const FullDiskCase &c = GetParam();
    const Bytes stream = MakeStream(ClipFor(c.codec, 352, 288), c.framing).bytes;
    const std::string whole = Path("whole.avi");
    // A recording without a limit shows that the stream itself is good and gives the size from
    // which the tight capacities are derived.
    ASSERT_EQ(Record(whole, stream), 1);
    const uint64_t full = ReadFile(whole).size();
    // Makes the smallest capacity, a quarter, at least 4096 bytes, which leaves room for more than
    // the file's header.
    ASSERT_GT(full, 16384u);
    const bool audio = c.framing == Framing::PrivateWithAudio;

    // For a file of 100000 bytes the capacities are 25000, 50000, 99400 and 99999. The first two
    // must fail while the stream is fed; with the last two the recording must still be running
    // after the feed, so the failure falls to the stop.
    for (const uint64_t capacity : {full / 4, full / 2, full - 600, full - 1}) {
        SCOPED_TRACE("room for " + std::to_string(capacity) + " of " + std::to_string(full) + " bytes");
        const std::string path = Path("full" + std::to_string(capacity) + ".avi");
        int32_t stopped = 0;
        if (c.kernelLimit) {
            // Lives just for this recording, so ffprobe, ffmpeg and the next round run without the
            // limit.
            FileSizeLimit limit(capacity);
            ASSERT_TRUE(limit.Set());
            stopped = Record(path, stream, capacity <= full / 2);
        } else {
            g_capacity = capacity;
            const AviWriterIo io = {SmallDiskPwrite, PlainTruncate};
            AviWriterSetIo(&io);
            stopped = Record(path, stream, capacity <= full / 2);
            AviWriterSetIo(nullptr);
        }
        EXPECT_EQ(stopped, 0) << "the file could not be written whole";
        EXPECT_LE(ReadFile(path).size(), capacity);
        // No side file named after the recording may be left behind, even though the recording
        // failed.
        EXPECT_FALSE(Exists(path + ".idx"));
        EXPECT_EQ(Probe(path, "", "format=format_name")["format_name"], "avi");
        EXPECT_EQ(StreamTypes(path), audio ? "video\naudio" : "video");
        auto video = Probe(path, "v", "stream=codec_name,nb_frames,nb_read_frames", true);
        EXPECT_EQ(video["codec_name"], std::string(c.codec) == "h265" ? "hevc" : "h264");
        EXPECT_GT(std::stoi(video["nb_frames"]), 0);
        EXPECT_EQ(video["nb_read_frames"], video["nb_frames"]) << "the header counts the pictures the file holds";
        EXPECT_EQ(DecodeErrors(path), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PlayerFullDiskRecordTest,
                         ::testing::Values(FullDiskCase{"PivaneH264WithAudio", &kPivane, "h264",
                                                        Framing::PrivateWithAudio, false},
                                           FullDiskCase{"PivaneH265", &kPivane, "h265", Framing::Private, false},
                                           FullDiskCase{"DhplayH264AnnexB", &kDhplay, "h264", Framing::AnnexB, false},
                                           FullDiskCase{"PivaneH264WithAudioFileSizeLimit", &kPivane, "h264",
                                                        Framing::PrivateWithAudio, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase> &info) { return info.param.name; });

// --- Conversion ------------------------------------------------------------------------------------

struct ConvertCase {
    const char *name;
    const char *codec;
    Framing framing;
};

class PlayerConvertTest : public PlayerRecorderTest, public ::testing::WithParamInterface<ConvertCase> {};

// Makes a raw source, converts it, and checks both the sequence of progress calls and the
// resulting file.
TEST_P(PlayerConvertTest, ConvertsARawFileReportingRisingProgressUntilDone) {
    const ConvertCase &c = GetParam();
    // A larger picture, so that the source takes several reads.
    const tavro_sim::Clip &clip = ClipFor(c.codec, 352, 288);
    // SetUp looked at the clips of the default size; this larger one is a separate encoding and
    // needs its own check.
    ASSERT_FALSE(clip.Empty());
    const std::string source = Path("source.bin");
    const std::string destination = Path("converted.avi");
    if (c.framing == Framing::AnnexB) {
        WriteFile(source, MakeStream(clip, c.framing).bytes);
    } else {
        // What the raw recorder writes.
        ASSERT_EQ(PIVANE_OpenStream(kPort, nullptr, 0, kBufferSize), 1);
        ASSERT_EQ(PIVANE_StartRecord(kPort, source.c_str(), 0), 1);
        Feed(kPivane, kPort, MakeStream(clip, c.framing).bytes);
        ASSERT_EQ(PIVANE_StopRecord(kPort), 1);
    }
    const auto sourceSize = static_cast<int32_t>(ReadFile(source).size());

    ConvertProgress progress;
    ASSERT_EQ(
        PIVANE_ConvertToAvi(source.c_str(), destination.c_str(), PIVANE_CONVERT_AVI, &ConvertProgress::On, &progress),
        1)
        << PIVANE_GetLastError(tavro_player::kTalkPort);
    {
        // The calls come from another thread, so the lists are read under the mutex that
        // ConvertProgress provides.
        std::lock_guard<std::mutex> lock(progress.mutex);
        // Reporting 0 at the start and the full size at the end makes two calls; a third shows
        // that progress was also reported in between.
        ASSERT_GE(progress.calls.size(), 3u);
        EXPECT_EQ(progress.calls.front(), std::make_pair(0, sourceSize));
        EXPECT_EQ(progress.calls.back(), std::make_pair(sourceSize, sourceSize));
        for (size_t i = 1; i < progress.calls.size(); ++i) {
            // Strictly greater: a position reported twice fails as well as one that goes back.
            EXPECT_GT(progress.calls[i].first, progress.calls[i - 1].first) << "call " << i;
            EXPECT_EQ(progress.calls[i].second, sourceSize);
            EXPECT_EQ(progress.threads[i], progress.threads[0]);
        }
        EXPECT_NE(progress.threads[0], std::this_thread::get_id()) << "the player's conversion thread";
    }

    EXPECT_EQ(StreamTypes(destination), c.framing == Framing::PrivateWithAudio ? "video\naudio" : "video");
    auto video =
        Probe(destination, "v", "stream=codec_name,width,height,avg_frame_rate,nb_frames,nb_read_frames", true);
    EXPECT_EQ(video["codec_name"], std::string(c.codec) == "h265" ? "hevc" : "h264");
    EXPECT_EQ(video["avg_frame_rate"], "25/1");
    EXPECT_EQ(video["width"], "352");
    EXPECT_EQ(video["height"], "288");
    EXPECT_EQ(video["nb_frames"], std::to_string(clip.frames.size()));
    EXPECT_EQ(video["nb_read_frames"], std::to_string(clip.frames.size()));
    EXPECT_EQ(DecodeErrors(destination), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, PlayerConvertTest,
                         ::testing::Values(ConvertCase{"H264PrivateRecording", "h264", Framing::PrivateWithAudio},
                                           ConvertCase{"H265AnnexB", "h265", Framing::AnnexB}),
                         [](const ::testing::TestParamInfo<ConvertCase> &info) { return info.param.name; });

// Each row departs from a valid conversion in one respect and names the error it must give;
// afterwards neither a new file nor a changed old one may be found.
TEST_F(PlayerRecorderTest, AConversionThatCannotBeMadeFailsAndWritesNothing) {
    const std::string source = Path("source.bin");
    WriteFile(source, MakeStream(ClipFor("h264"), Framing::Private).bytes);
    const std::string empty = Path("empty.bin");
    WriteFile(empty, {});
    const std::string garbage = Path("garbage.bin");
    // A run of one repeated non-zero byte contains no start code, so no key frame can be found
    // however far the converter reads.
    WriteFile(garbage, Bytes(100000, 0x5A));
    const std::string existing = Path("existing.avi");
    const Bytes kept = {'k', 'e', 'e', 'p'};
    WriteFile(existing, kept);
    const std::string destination = Path("out.avi");

    struct Bad {
        const char *name;
        const char *source;
        const char *destination;
        int32_t mode;
        int32_t error;
    };
    const std::string missing = Path("missing.bin");
    const std::string folder = m_dir.path().toStdString();
    const Bad cases[] = {
        {"mode 1", source.c_str(), destination.c_str(), 1, PIVANE_ERR_ARGUMENT},
        {"null source", nullptr, destination.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_ARGUMENT},
        {"null destination", source.c_str(), nullptr, PIVANE_CONVERT_AVI, PIVANE_ERR_ARGUMENT},
        {"missing source", missing.c_str(), destination.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_FILE},
        {"source is a folder", folder.c_str(), destination.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_FILE},
        {"empty source", empty.c_str(), destination.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_FILE},
        {"no key frame in the source", garbage.c_str(), destination.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_FILE},
        {"existing destination", source.c_str(), existing.c_str(), PIVANE_CONVERT_AVI, PIVANE_ERR_FILE},
    };
    for (const Bad &bad : cases) {
        ConvertProgress progress;
        EXPECT_EQ(PIVANE_ConvertToAvi(bad.source, bad.destination, bad.mode, &ConvertProgress::On, &progress), 0)
            << bad.name;
        // A conversion is given no port, so its error is read from the talk port.
        EXPECT_EQ(PIVANE_GetLastError(tavro_player::kTalkPort), bad.error) << bad.name;
        // The rows share this destination, apart from the null and the existing one, so a file
        // left by one bad call would fail the check in that row and those after it.
        EXPECT_FALSE(Exists(destination)) << bad.name;
        std::lock_guard<std::mutex> lock(progress.mutex);
        // A call with both numbers equal would announce completion, so it must not occur in a
        // failed conversion; that includes 0 of 0 for the empty source. Having no calls at all is
        // accepted.
        for (const auto &call : progress.calls) EXPECT_LT(call.first, call.second) << bad.name << ": no end reported";
    }
    EXPECT_EQ(ReadFile(existing), kept);
}

}  // namespace
