// The AVI writer: header bytes against the layout table, every RIFF size, the index against the
// chunks, real readers (ffprobe, ffmpeg), the edge cases of the frame stream, failing disks and a
// writer killed mid-recording.
#include "media/avi_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "sim/clip.h"
#include "support/error_log.h"
#include "support/private_frames.h"
#include "support/run_tool.h"
#include "support/sim_clips.h"

namespace {

using tavro_test::Bytes;

using tavro_test::AudioFrame;
using tavro_test::IFrame;
using tavro_test::InfoFrame;
using tavro_test::PFrame;
using tavro_test::TimeWord;

// Describes a frame the way the caller of the writer does. The sound fields are filled in for
// video kinds too, and they agree with the defaults of Expect: 8000 samples a second of 16 bits.
AviFrameRecord Record(int kind, int subKind = 0) {
    AviFrameRecord r;
    r.kind = kind;
    r.subKind = subKind;
    r.codec = 2;
    r.audioBits = 16;
    r.audioRate = 8000;
    return r;
}
const AviFrameRecord kI = Record(1, 0);
const AviFrameRecord kP = Record(1, 1);
const AviFrameRecord kAudio = Record(2);
const AviFrameRecord kFurther = Record(3);

// Hands over the frame with its true length and passes on the writer's answer: 0 when the frame
// was taken, -1 when it was refused.
int Put(AviWriter *w, const Bytes &frame, const AviFrameRecord &record) {
    return AviWriterWrite(w, frame.data(), static_cast<uint32_t>(frame.size()), &record);
}

// Repeatable bytes that change from one position to the next, so a shifted or truncated payload
// shows up in a comparison. Seed 1 gives 1, 8, 15 and so on, wrapping at 256; another seed gives a
// payload that can be told apart.
Bytes Filler(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A file that cannot be opened reads as empty, so callers notice it by the size or the content
// they check next.
Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads a little-endian number whatever the byte order of the host. The casts come before the
// shifts because a byte promoted to int could reach the sign bit when shifted by 24. The caller
// must make sure that four bytes exist at the offset.
uint32_t Rd32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
std::string Id(const Bytes &b, size_t at) { return std::string(reinterpret_cast<const char *>(&b[at]), 4); }

std::shared_ptr<const tavro_sim::Clip> H264Clip() { return tavro_test::SimClip("h264", 352, 288); }

// ---- the golden header, written out from the file layout table ----

struct Expect {
    uint32_t rate = 25, width = 352, height = 288, frames = 0;
    bool audio = false;
    // The length is counted in samples, not bytes: a 320-byte A-law frame adds 320 here and 640
    // bytes of PCM to the file.
    uint32_t audioSamples = 0, audioRate = 8000, audioBits = 16;
    // moviEnd is the file offset at which idx1 starts, and indexBytes counts 16 for each index
    // entry without the 8 bytes of the chunk's own header.
    uint32_t moviEnd = 0, indexBytes = 0;
};

// Builds the whole 2048-byte header in file order. The size checks on the way show which block
// slipped when a field is added or lost. Later tests read fields by fixed offsets that follow from
// this order: the data of avih starts at 32, that of the video strh at 108 and that of the audio
// strh at 232.
Bytes GoldenHeader(const Expect &e) {
    Bytes h;
    auto id = [&](const char *s) { h.insert(h.end(), s, s + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint32_t v) {
        h.push_back(static_cast<uint8_t>(v));
        h.push_back(static_cast<uint8_t>(v >> 8));
    };
    // The RIFF size leaves out its own first 8 bytes. The RIFF ends at moviEnd + 8 + indexBytes,
    // so those 8 cancel against the header of idx1 and the plain sum remains.
    id("RIFF"), u32(e.moviEnd + e.indexBytes), id("AVI ");
    // Without sound the list holds its type (4), avih (8 + 56) and the video list (8 + 116), 192
    // in all. The audio list adds 8 + 92 and makes it 292.
    id("LIST"), u32(e.audio ? 292 : 192), id("hdrl");
    // The frame time is in whole microseconds: 40000 for a rate of 25, and 33333 for 30 because
    // the division drops the rest.
    id("avih"), u32(56), u32(1000000 / e.rate), u32(50000), u32(0), u32(0x910), u32(e.frames), u32(0);
    u32(e.audio ? 2 : 1), u32(0x100000), u32(e.width), u32(e.height), u32(0), u32(0), u32(0), u32(0);
    EXPECT_EQ(h.size(), 88u);
    // 116 is the list type (4), the stream header (8 + 56) and the format (8 + 40).
    id("LIST"), u32(116), id("strl");
    id("strh"), u32(56), id("vids"), id("H264"), u32(0), u16(0), u16(0), u32(0), u32(1000);
    // Over the scale of 1000, a rate of 30 is stored as 29970, which is 29.97 frames a second,
    // while 25 is stored as exactly 25000. The frame time in avih does not follow this and stays
    // at 33333.
    u32(e.rate == 30 ? 29970 : e.rate * 1000), u32(0), u32(e.frames), u32(0x100000), u32(0xFFFFFFFF), u32(0);
    u16(0), u16(0), u16(e.width), u16(e.height);
    EXPECT_EQ(h.size(), 164u);
    id("strf"), u32(40), u32(40), u32(e.width), u32(e.height), u16(1), u16(24), id("H264");
    // The image size counts three bytes a pixel to agree with the 24 bits named above, so 352 x
    // 288 gives 304128.
    u32(e.width * e.height * 3), u32(0), u32(0), u32(0), u32(0);
    EXPECT_EQ(h.size(), 212u);
    if (e.audio) {
        id("LIST"), u32(92), id("strl");
        // The rate of 16000 over the scale of 2 gives 8000 samples a second. Both are constants
        // here and do not follow audioRate, unlike the format block below.
        id("strh"), u32(56), id("auds"), u32(1), u32(0), u16(0), u16(0), u32(0), u32(2), u32(16000), u32(0);
        u32(e.audioSamples), u32(960), u32(0xFFFFFFFF), u32(2), u16(0), u16(0), u16(0), u16(0);
        // The bytes per second come from the bits: 16 / 8 x 8000 = 16000, with 2 bytes to a
        // sample.
        id("strf"), u32(16), u16(1), u16(1), u32(e.audioRate), u32(e.audioBits / 8 * e.audioRate);
        u16(e.audioBits / 8), u16(16);
        EXPECT_EQ(h.size(), 312u);
    }
    const uint32_t junk = static_cast<uint32_t>(h.size());
    // JUNK fills the gap up to offset 2036, less its own 8 header bytes. Its size is 1816 when the
    // header ends at 212 and 1716 when the audio list moves that end to 312. The movie list
    // therefore keeps its place with or without sound.
    id("JUNK"), u32(2028 - junk);
    h.resize(2036, 0);
    // The list header takes the last 12 bytes, so the first chunk starts at 2048. The size counts
    // from the movi identifier at 2044.
    id("LIST"), u32(e.moviEnd - 2044), id("movi");
    return h;
}

// ---- a RIFF walker ----

struct Chunk {
    std::string id;
    uint32_t offset;  // from the "movi" identifier
    uint32_t size;
};

// An empty error means that the whole file was walked. After an error the vectors hold only what
// was read up to that point and moviEnd stays 0, so callers check the error first.
struct Walk {
    std::string error;
    std::vector<Chunk> chunks;  // the movie chunks
    std::vector<Chunk> index;   // the idx1 entries
    std::vector<uint32_t> flags;
    uint32_t moviEnd = 0;  // file offset where "idx1" starts
};

// Checks that every size of the file is exact: RIFF covers the file but its 16 trailing zero bytes,
// the two header lists and JUNK fill 2036 bytes, movi's chunks (unpadded) fill movi up to a
// possible pad byte 0x30, and idx1 ends the RIFF.
Walk WalkAvi(const Bytes &f) {
    Walk w;
    auto fail = [&](const std::string &why) {
        w.error = why;
        return w;
    };
    // The least a finished file can hold: the 2048-byte header, the 8 bytes of an empty idx1 and
    // the 16 trailing zeros.
    if (f.size() < 2048 + 24) return fail("short file");
    if (Id(f, 0) != "RIFF" || Id(f, 8) != "AVI ") return fail("no RIFF AVI");
    // Adds the 8 bytes that a RIFF size never counts and the 16 zeros, which lie outside the RIFF.
    if (Rd32(f, 4) + 8 + 16 != f.size()) return fail("RIFF size");
    for (size_t i = f.size() - 16; i < f.size(); ++i)
        if (f[i] != 0) return fail("trailing zeros");
    size_t at = 12;
    if (Id(f, at) != "LIST" || Id(f, at + 8) != "hdrl") return fail("hdrl");
    const size_t hdrlEnd = at + 8 + Rd32(f, at + 4);
    size_t in = at + 12;
    // Each step goes from one header chunk to the next by its stated size. A list is also walked
    // inside, starting 12 bytes in, behind its identifier, size and type; its children must end
    // exactly where the list does.
    while (in < hdrlEnd) {
        const size_t size = Rd32(f, in + 4);
        if (Id(f, in) == "LIST") {
            const size_t end = in + 8 + size;
            size_t sub = in + 12;
            while (sub < end) sub += 8 + Rd32(f, sub + 4);
            if (sub != end) return fail("strl sizes");
        }
        in += 8 + size;
    }
    if (in != hdrlEnd) return fail("hdrl sizes");
    at = hdrlEnd;
    if (Id(f, at) != "JUNK") return fail("JUNK");
    at += 8 + Rd32(f, at + 4);
    if (at != 2036 || Id(f, at) != "LIST" || Id(f, at + 8) != "movi") return fail("movi at 2036");
    const size_t moviEnd = at + 8 + Rd32(f, at + 4);
    if (moviEnd + 8 > f.size()) return fail("movi size");
    size_t c = 2048;
    while (c + 8 <= moviEnd) {
        const uint32_t size = Rd32(f, c + 4);
        // Checked before the step, so a size that is too large is reported instead of carrying the
        // walk into the index.
        if (c + 8 + size > moviEnd) return fail("chunk past movi");
        // Offsets count from the movi identifier at 2044, as the index entries do, so the first
        // chunk at 2048 has offset 4.
        w.chunks.push_back({Id(f, c), static_cast<uint32_t>(c - 2044), size});
        c += 8 + size;
    }
    // The walk may stop one byte short of the end only when the chunks end at an odd offset and
    // that byte is the pad. Rounding sizes up inside the loop would be wrong, since an odd chunk
    // is followed directly by the next one.
    if (c != moviEnd && !(c + 1 == moviEnd && f[c] == 0x30 && (c & 1))) return fail("movi end");
    if (moviEnd & 1) return fail("odd idx1");
    if (Id(f, moviEnd) != "idx1") return fail("idx1");
    const uint32_t indexBytes = Rd32(f, moviEnd + 4);
    if (moviEnd + 8 + indexBytes + 16 != f.size() || indexBytes % 16) return fail("idx1 size");
    // An entry is 16 bytes: identifier, flags, offset, size. The flags go into a vector of their
    // own because a chunk has nothing to compare them with.
    for (size_t e = moviEnd + 8; e < moviEnd + 8 + indexBytes; e += 16) {
        w.index.push_back({Id(f, e), Rd32(f, e + 8), Rd32(f, e + 12)});
        w.flags.push_back(Rd32(f, e + 4));
    }
    w.moviEnd = static_cast<uint32_t>(moviEnd);
    return w;
}

// Chunk i must be described by entry i, so the order counts as well as the content. The first
// difference ends this function only; the calling test runs on after it.
void ExpectIndexMatchesChunks(const Walk &w) {
    ASSERT_EQ(w.index.size(), w.chunks.size());
    for (size_t i = 0; i < w.chunks.size(); ++i) {
        ASSERT_EQ(w.index[i].id, w.chunks[i].id) << i;
        ASSERT_EQ(w.index[i].offset, w.chunks[i].offset) << i;
        ASSERT_EQ(w.index[i].size, w.chunks[i].size) << i;
    }
}

// Every test writes into a temporary directory of its own, which is removed with the fixture.
class AviWriterTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string &name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }
    QTemporaryDir m_dir;
};

// ---- header and readers ----

struct HeaderCase {
    int rate;
    bool audio;
};

class AviHeaderTest : public AviWriterTest, public ::testing::WithParamInterface<HeaderCase> {};

// Records the whole clip, once for each rate and with or without sound, then compares the file
// with three independent views: the header built from the layout table, the chunk walk and what
// ffprobe reads.
TEST_P(AviHeaderTest, HeaderMatchesLayoutAndReadersAgree) {
    const HeaderCase param = GetParam();
    const auto clip = H264Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const std::string path = PathOf("rec.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    // 320 A-law bytes are 320 samples, because each byte decodes to one 16-bit sample.
    const Bytes tone(tavro_sim::AlawTone().begin(), tavro_sim::AlawTone().begin() + 320);
    uint32_t video = 0, audio = 0;
    for (size_t i = 0; i < clip->frames.size(); ++i) {
        const auto &frame = clip->frames[i];
        if (frame.key) {
            ASSERT_EQ(Put(w, IFrame(frame.data, param.rate, 352, 288), kI), 0);
        } else {
            ASSERT_EQ(Put(w, PFrame(frame.data), kP), 0);
        }
        ++video;
        if (param.audio) {
            ASSERT_EQ(Put(w, AudioFrame(tone), kAudio), 0);
            ++audio;
        }
    }
    ASSERT_EQ(AviWriterClose(w), 0);
    EXPECT_FALSE(Exists(path + ".idx"));

    const Bytes file = ReadAll(path);
    const Walk walk = WalkAvi(file);
    ASSERT_EQ(walk.error, "");
    ExpectIndexMatchesChunks(walk);
    Expect e;
    e.rate = static_cast<uint32_t>(param.rate);
    e.frames = video;
    e.audio = param.audio;
    e.audioSamples = audio * 320;
    e.moviEnd = walk.moviEnd;
    e.indexBytes = static_cast<uint32_t>(16 * walk.index.size());
    const Bytes golden = GoldenHeader(e);
    ASSERT_EQ(golden.size(), 2048u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 2048), golden);
    for (size_t i = 0; i < walk.index.size(); ++i) {
        if (walk.index[i].id == "00dc") {
            // With sound the chunks alternate between video and audio, so video entry 4 is clip
            // frame 2; without sound the entry number is the frame number. Flag 16 is the key
            // frame mark of the AVI index.
            EXPECT_EQ(walk.flags[i], clip->frames[i / (param.audio ? 2 : 1)].key ? 16u : 0u);
        }
    }

    // Counting packets makes ffprobe read through the file, so the result rests on the stored
    // chunks and not merely on the frame count in the header.
    tavro_test::ToolRun v =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", path});
    ASSERT_TRUE(v.Ok()) << v.Failure();
    EXPECT_EQ(tavro_test::Trimmed(v.out), "h264,352,288," + std::to_string(video));
    tavro_test::ToolRun a = tavro_test::RunTool(
        "ffprobe", {"-v", "error", "-count_packets", "-select_streams", "a", "-show_entries",
                    "stream=codec_name,sample_rate,channels,nb_read_packets", "-of", "csv=p=0", path});
    ASSERT_TRUE(a.Ok()) << a.Failure();
    // Without sound there must be no audio stream at all, which leaves the output empty.
    EXPECT_EQ(tavro_test::Trimmed(a.out), param.audio ? "pcm_s16le,8000,1," + std::to_string(audio) : "");
}

INSTANTIATE_TEST_SUITE_P(Rates, AviHeaderTest,
                         ::testing::Values(HeaderCase{25, false}, HeaderCase{30, false}, HeaderCase{25, true},
                                           HeaderCase{30, true}));

TEST(AlawToPcm16, AllCodesMatchFfmpeg) {
    QTemporaryDir dir;
    const std::string in = dir.filePath("in.alaw").toStdString();
    const std::string out = dir.filePath("out.s16").toStdString();
    // A-law has only 256 codes, so one file with each code once checks the complete table.
    Bytes codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(codes.data()), 256);
    tavro_test::ToolRun run = tavro_test::RunTool(
        "ffmpeg", {"-v", "error", "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", in, "-f", "s16le", "-y", out});
    ASSERT_TRUE(run.Ok()) << run.Failure();
    const Bytes ref = ReadAll(out);
    ASSERT_EQ(ref.size(), 512u);
    int16_t pcm[256];
    size_t length = 0;
    EXPECT_EQ(AlawToPcm16(codes.data(), pcm, 256, &length), 1);
    // The length comes back in bytes, two for each of the 256 samples.
    EXPECT_EQ(length, 512u);
    for (int i = 0; i < 256; ++i) {
        // The reference file is little-endian and is put together byte by byte, so the comparison
        // is one of sample values.
        const int16_t expected = static_cast<int16_t>(ref[2 * i] | ref[2 * i + 1] << 8);
        EXPECT_EQ(pcm[i], expected) << "code " << i;
    }
}

// ---- edge cases ----

TEST_F(AviWriterTest, NoIFrameLeavesZeroHeaderAndFails) {
    const std::string path = PathOf("none.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Put(w, PFrame(Filler(100)), kP), -1);
    EXPECT_EQ(Put(w, AudioFrame(Filler(320)), kAudio), -1);
    EXPECT_EQ(Put(w, Filler(40), kFurther), -1);
    EXPECT_EQ(Put(w, InfoFrame(40), kFurther), 0) << "held";
    EXPECT_EQ(AviWriterClose(w), -1);
    EXPECT_EQ(ReadAll(path), Bytes(2048, 0));
    EXPECT_FALSE(Exists(path + ".idx"));
}

TEST_F(AviWriterTest, RefusesBadArgumentsAndExistingFiles) {
    const std::string path = PathOf("a.avi");
    EXPECT_EQ(AviWriterOpen(nullptr), nullptr);
    // Seven bytes, so the size check below notices both a truncated and an extended file.
    std::ofstream(path) << "keep me";
    EXPECT_EQ(AviWriterOpen(path.c_str()), nullptr);
    EXPECT_EQ(ReadAll(path).size(), 7u) << "an existing file is never touched";
    EXPECT_EQ(AviWriterOpen(PathOf("missing/dir.avi").c_str()), nullptr);
    EXPECT_EQ(AviWriterClose(nullptr), -1);
    const AviFrameRecord r = kI;
    EXPECT_EQ(AviWriterWrite(nullptr, Filler(40).data(), 40, &r), -1);

    const std::string fresh = PathOf("b.avi");
    // An index file left over under the same name must not leak its entries into the new
    // recording.
    std::ofstream(fresh + ".idx") << "stale";
    AviWriter *w = AviWriterOpen(fresh.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(Exists(fresh + ".idx")) << "stale spill file removed";
    EXPECT_EQ(AviWriterWrite(w, nullptr, 40, &r), -1);
    const Bytes i = IFrame(Filler(1), 25, 352, 288);
    // The length is passed by hand, so the limit is met exactly whatever the frame itself holds.
    EXPECT_EQ(AviWriterWrite(w, i.data(), 16, &r), -1) << "16 bytes or less";
    EXPECT_EQ(Put(w, Filler(40), Record(7)), -1) << "unknown kind";
    EXPECT_EQ(AviWriterClose(w), -1);
}

TEST_F(AviWriterTest, FramesBeforeFirstIFrameAreDropped) {
    const std::string path = PathOf("late.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Put(w, PFrame(Filler(50)), kP), -1);
    EXPECT_EQ(Put(w, AudioFrame(Filler(320)), kAudio), -1);
    // The refused frames left no bytes behind; the file is still just its reserved header.
    EXPECT_EQ(ReadAll(path).size(), 2048u);
    const Bytes payload = Filler(101);
    EXPECT_EQ(Put(w, IFrame(payload, 25, 704, 576), kI), 0);
    EXPECT_EQ(Put(w, PFrame(Filler(30)), kP), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    const Bytes f = ReadAll(path);
    const Walk walk = WalkAvi(f);
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), 2u);
    EXPECT_EQ(walk.chunks[0].size, 101u + 8);
    const uint32_t time = TimeWord(2024, 1, 2, 3, 4, 5);
    // The prefix ends in the frame's time word, low byte first. The chunk header takes 2048 to
    // 2055, the prefix 2056 to 2063, and the picture data starts at 2064.
    const Bytes prefix = {0, 0, 0, 0xFD, uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)};
    EXPECT_EQ(Bytes(f.begin() + 2056, f.begin() + 2064), prefix);
    EXPECT_EQ(Bytes(f.begin() + 2064, f.begin() + 2064 + 101), payload);
    EXPECT_EQ(Rd32(f, 32 + 32), 704u);
    EXPECT_EQ(Rd32(f, 32 + 36), 576u);
    EXPECT_EQ(Rd32(f, 32 + 24), 1u) << "no audio stream: audio before the I frame was dropped";
}

struct InfoCase {
    std::vector<size_t> infos;
    // Up to 127 bytes are held. An information frame that brings the total to 128 or more empties
    // the buffer, itself included: 100 and 27 give 127, 100 and 28 give 0. Holding then starts
    // afresh, so 100, 28 and 20 leave 20.
    size_t held;  // information bytes in front of the next P frame
};

class AviInfoTest : public AviWriterTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(AviInfoTest, InformationFramesGoBeforeTheNextPFrame) {
    const std::string path = PathOf("info.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(40), 25, 352, 288), kI), 0);
    // The writer answers 0 even for a frame that makes it empty the buffer, so the caller does not
    // learn of the loss.
    for (size_t n : GetParam().infos) EXPECT_EQ(Put(w, InfoFrame(n), kFurther), 0);
    const Bytes payload = Filler(60, 9);
    ASSERT_EQ(Put(w, PFrame(payload), kP), 0);
    // The same P frame again, now with nothing in front of it: its 60-byte chunk proves that held
    // bytes are used once.
    ASSERT_EQ(Put(w, PFrame(payload), kP), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    const Bytes f = ReadAll(path);
    const Walk walk = WalkAvi(f);
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), 3u);
    EXPECT_EQ(walk.chunks[1].size, GetParam().held + 60);
    EXPECT_EQ(walk.chunks[2].size, 60u) << "the held buffer was emptied";
    // From the movi offset to the payload: 2044 is the base of the offset and 8 the chunk header.
    const size_t at = 2044 + walk.chunks[1].offset + 8;
    if (GetParam().held > 0) {
        // The held bytes go in with their own start code, so a decoder can tell them from the
        // picture data that follows.
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 4), Bytes({0, 0, 1, 0xF9}));
    }
    EXPECT_EQ(Bytes(f.begin() + at + GetParam().held, f.begin() + at + GetParam().held + 60), payload);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AviInfoTest,
                         ::testing::Values(InfoCase{{127}, 127}, InfoCase{{128}, 0}, InfoCase{{100, 27}, 127},
                                           InfoCase{{100, 28}, 0}, InfoCase{{127, 128}, 0},
                                           InfoCase{{100, 28, 20}, 20}));

TEST_F(AviWriterTest, FurtherKindCountsAsVideoFrame) {
    const std::string path = PathOf("k3.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(40), 25, 352, 288), kI), 0);
    // Unlike the payload of a P frame, which is stored without its frame header, these 33 bytes go
    // in as they are. The frame count in avih rises to 2 with it.
    ASSERT_EQ(Put(w, Filler(33), kFurther), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    const Bytes f = ReadAll(path);
    const Walk walk = WalkAvi(f);
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), 2u);
    EXPECT_EQ(walk.chunks[1].size, 33u) << "the whole frame is the payload";
    EXPECT_EQ(Rd32(f, 32 + 16), 2u);
}

TEST_F(AviWriterTest, OddEndGetsPadByte) {
    const std::string path = PathOf("odd.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(41), 25, 352, 288), kI), 0);  // chunk of 8 + 49 bytes
    ASSERT_EQ(AviWriterClose(w), 0);
    const Bytes f = ReadAll(path);
    const Walk walk = WalkAvi(f);
    ASSERT_EQ(walk.error, "");
    // The chunk takes 8 + 8 + 41 = 57 bytes and ends at the odd offset 2105. One pad byte moves
    // idx1 to 2106, and the movie list's size of 62 includes that byte.
    EXPECT_EQ(walk.moviEnd, 2048u + 57 + 1);
    EXPECT_EQ(f[2048 + 57], 0x30);
    EXPECT_EQ(Rd32(f, 2040), 2048u + 58 - 2044);
}

TEST_F(AviWriterTest, LateIFrameWithoutRateKeepsRate) {
    const std::string path = PathOf("rate.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(40), 30, 352, 288), kI), 0);
    // A rate of 0 means not stated. The picture size of this frame replaces the earlier one, while
    // the rate of 30 stays.
    ASSERT_EQ(Put(w, IFrame(Filler(40), 0, 704, 576), kI), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    Bytes f = ReadAll(path);
    EXPECT_EQ(Rd32(f, 32), 33333u);
    EXPECT_EQ(Rd32(f, 108 + 24), 29970u);
    EXPECT_EQ(Rd32(f, 32 + 32), 704u) << "size from the latest I frame";

    const std::string other = PathOf("rate0.avi");
    w = AviWriterOpen(other.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(40), 0, 352, 288), kI), 0);
    ASSERT_EQ(AviWriterClose(w), 0) << "an I frame was seen";
    f = ReadAll(other);
    EXPECT_EQ(Rd32(f, 32), 40000u);
    EXPECT_EQ(Rd32(f, 108 + 24), 25000u);
}

TEST_F(AviWriterTest, LongAudioFrameKeepsEverySample) {
    const std::string path = PathOf("audio.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(40), 25, 352, 288), kI), 0);
    // Much longer than the 320-byte frames of the other tests, to show that a frame is converted
    // whole and lands in a single chunk: 2000 codes become 4000 bytes.
    const Bytes alaw = Filler(2000, 3);
    ASSERT_EQ(Put(w, AudioFrame(alaw), kAudio), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    const Bytes f = ReadAll(path);
    const Walk walk = WalkAvi(f);
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), 2u);
    EXPECT_EQ(walk.chunks[1].id, "01wb");
    EXPECT_EQ(walk.chunks[1].size, 4000u);
    std::vector<int16_t> pcm(2000);
    size_t length = 0;
    AlawToPcm16(alaw.data(), pcm.data(), 2000, &length);
    const size_t at = 2044 + walk.chunks[1].offset + 8;
    EXPECT_EQ(std::memcmp(&f[at], pcm.data(), 4000), 0);
    // The header counts 2000 samples although the chunk holds 4000 bytes; a byte count here would
    // double the apparent length.
    EXPECT_EQ(Rd32(f, 232 + 32), 2000u) << "audio length in samples";
}

class AviIndexTest : public AviWriterTest, public ::testing::WithParamInterface<int> {};

// The index moves to a file beside the recording once 30000 entries have gathered. A count of
// 30000 ends exactly at the spill; 30001 leaves one entry in memory that the close must append
// after the spilled ones.
TEST_P(AviIndexTest, SpilledIndexIsCompleteAndInOrder) {
    const int count = GetParam();
    const std::string path = PathOf("many.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(20), 25, 352, 288), kI), 0);
    // Sizes run from 9 to 21 and differ between neighbours, so a swapped or missing entry shows up
    // in the comparison with the chunks.
    for (int i = 1; i < count; ++i) ASSERT_EQ(Put(w, PFrame(Filler(9 + i % 13)), kP), 0) << i;
    if (count == 30000) {
        struct stat st;
        ASSERT_EQ(::stat((path + ".idx").c_str(), &st), 0);
        // 30000 entries of 16 bytes, written before the close, since the close removes this file.
        EXPECT_EQ(st.st_size, 480000);
    }
    ASSERT_EQ(AviWriterClose(w), 0);
    EXPECT_FALSE(Exists(path + ".idx"));
    const Walk walk = WalkAvi(ReadAll(path));
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), static_cast<size_t>(count));
    ExpectIndexMatchesChunks(walk);
    EXPECT_EQ(walk.flags[0], 16u);
}

INSTANTIATE_TEST_SUITE_P(Counts, AviIndexTest, ::testing::Values(30000, 30001));

TEST_F(AviWriterTest, SizeLimitRefusesChunkAndFileStaysValid) {
    // The error log is part of what is checked, so this test needs a home of its own and an open
    // lifecycle.
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    const std::string path = PathOf("big.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(20), 25, 352, 288), kI), 0);  // 2048 + 36
    // Finished size = end + chunk + pad + 8 + 16 x entries + 16; leave room for one 100-byte chunk.
    const uint64_t end = 2048 + 36;
    // Taken off in order: the end so far, the junk chunk's header, the last P chunk, a pad byte,
    // the idx1 header, two entries and the trailing zeros. That leaves 4294965038. With a 100-byte
    // frame the file ends at 4294967294; one of 101 bytes needs the pad as well and would reach
    // 4294967296, one more than 32 bits can hold.
    const uint64_t room = 0xFFFFFFFFull - end - 8 - (8 + 100) - 1 - 8 - 16 * 2 - 16;
    // The junk chunk takes the file close to its limit without 4 GB of data being written. It gets
    // no index entry, which is why idx1 holds 32 bytes for two frames below.
    ASSERT_EQ(AviWriterInsertJunkForTest(w, static_cast<uint32_t>(room)), 0);
    EXPECT_EQ(Put(w, PFrame(Filler(101)), kP), -1) << "one byte too many";
    EXPECT_EQ(Put(w, PFrame(Filler(100)), kP), 0);
    // Once the room is used up even a small frame is refused, and the close must still succeed
    // because a refusal leaves no remains in the file.
    EXPECT_EQ(Put(w, PFrame(Filler(20)), kP), -1);
    ASSERT_EQ(AviWriterClose(w), 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), 0xFFFFFFFFull);
    // The sizes, read without loading the sparse file.
    std::ifstream in(path, std::ios::binary);
    Bytes head(2048);
    in.read(reinterpret_cast<char *>(head.data()), 2048);
    EXPECT_EQ(static_cast<uint64_t>(Rd32(head, 4)) + 8 + 16, static_cast<uint64_t>(st.st_size));
    // Computed in 64 bits, as the offset lies just below the 32-bit limit.
    const uint64_t moviEnd = 2044 + static_cast<uint64_t>(Rd32(head, 2040));
    Bytes idx(8 + 32);
    in.seekg(static_cast<std::streamoff>(moviEnd));
    in.read(reinterpret_cast<char *>(idx.data()), static_cast<std::streamsize>(idx.size()));
    EXPECT_EQ(Id(idx, 0), "idx1");
    EXPECT_EQ(Rd32(idx, 4), 32u);
    EXPECT_EQ(Rd32(head, 32 + 16), 2u);
    ::unlink(path.c_str());
    // The log thread is ended before the log is read, so that no line is still on its way.
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    // Two frames were refused for their size, yet the log names the limit once.
    EXPECT_EQ(log.count("file size limit"), 1) << log.toStdString();
}

// ---- failing disks ----

struct FaultState {
    // Counts every pwrite the writer makes, the one for the header at the open included, so a test
    // can aim at a single call. It must be reset before each recording.
    int calls = 0;
    int failAt = 0;  // 1-based pwrite call that fails; 0 none
    int failErrno = ENOSPC;
    // A header write is told by its place and length, 2048 bytes at offset 0. It matters because a
    // frame is still taken when only the header could not be refreshed.
    bool failedHeader = false;  // the failed call was an early header write
    bool failed = false;
};
FaultState g_fault;

ssize_t FaultyPwrite(int fd, const void *data, size_t length, off_t offset) {
    // The count rises before the comparison, so a failAt of 0 matches no call. Just one call
    // fails; a second try at the same write gets through.
    if (++g_fault.calls == g_fault.failAt) {
        g_fault.failed = true;
        g_fault.failedHeader = offset == 0 && length == 2048;
        errno = g_fault.failErrno;
        return -1;
    }
    return ::pwrite(fd, data, length, offset);
}
int PlainTruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

// The replaced write and truncate functions hold for the writer as a whole. The destructor puts
// the default ones back even when an ASSERT leaves the test early, so the next test does not
// inherit a failing disk.
struct IoGuard {
    explicit IoGuard(const AviWriterIo &io) { AviWriterSetIo(&io); }
    ~IoGuard() { AviWriterSetIo(nullptr); }
};

// Runs the same eight frames again and again, with the first write failing, then the second and so
// on, until a run ends without reaching the failing call. Every write of a recording has then
// failed once. The bound of 200 only stops a loop that would not end.
TEST_F(AviWriterTest, FailedWritesNeverLeaveBrokenChunks) {
    const AviWriterIo io = {FaultyPwrite, PlainTruncate};
    IoGuard guard(io);
    struct Step {
        Bytes frame;
        AviFrameRecord record;
    };
    const std::vector<Step> steps = {
        {IFrame(Filler(300), 25, 352, 288), kI},
        {PFrame(Filler(120)), kP},
        {AudioFrame(Filler(320)), kAudio},
        {InfoFrame(30), kFurther},
        {PFrame(Filler(77)), kP},
        {IFrame(Filler(250), 25, 352, 288), kI},
        {PFrame(Filler(61)), kP},
        {AudioFrame(Filler(160)), kAudio},
    };
    bool completed = false;
    for (int n = 1; n < 200 && !completed; ++n) {
        SCOPED_TRACE("failing write " + std::to_string(n));
        g_fault = FaultState{};
        g_fault.failAt = n;
        // Odd runs fail with a full disk and even ones with an I/O error, so both kinds of errno
        // must come back unchanged.
        g_fault.failErrno = n % 2 ? ENOSPC : EIO;
        const std::string path = PathOf("fault" + std::to_string(n) + ".avi");
        AviWriter *w = AviWriterOpen(path.c_str());
        // Only the failure of a write during the open leads here, and the new file must be gone
        // again.
        if (w == nullptr) {
            EXPECT_TRUE(g_fault.failed);
            EXPECT_FALSE(Exists(path));
            continue;
        }
        uint32_t video = 0, samples = 0, refused = 0;
        for (const Step &s : steps) {
            const bool before = g_fault.failed;
            const int r = Put(w, s.frame, s.record);
            const bool failedHere = !before && g_fault.failed;
            // A chunk that failed refuses its frame. A header refresh that failed refuses nothing,
            // as the header is written again at the close.
            if (failedHere && !g_fault.failedHeader) {
                EXPECT_EQ(r, -1);
            } else {
                EXPECT_EQ(r, 0);
            }
            if (r != 0) {
                ++refused;
                continue;
            }
            if (s.record.kind == 1) ++video;
            // The test's sound frames have 8 bytes in front of the A-law data, and each byte after
            // them is one sample.
            if (s.record.kind == 2) samples += static_cast<uint32_t>(s.frame.size() - 8);
        }
        const bool failedBeforeClose = g_fault.failed;
        EXPECT_EQ(AviWriterError(w), failedBeforeClose ? g_fault.failErrno : 0) << "the failure is remembered";
        // A write that fails once is taken on the second try: every file is finished whole.
        EXPECT_EQ(AviWriterClose(w), 0);
        EXPECT_FALSE(Exists(path + ".idx"));
        EXPECT_LE(refused, 1u);
        const Bytes f = ReadAll(path);
        const Walk walk = WalkAvi(f);
        ASSERT_EQ(walk.error, "");
        ExpectIndexMatchesChunks(walk);
        EXPECT_EQ(Rd32(f, 32 + 16), video);
        EXPECT_EQ(Rd32(f, 108 + 32), video);
        if (samples > 0) {
            EXPECT_EQ(Rd32(f, 232 + 32), samples);
        }
        size_t chunks = 0;
        // The information frame has no chunk of its own but travels with the next P frame, so
        // eight steps make seven chunks, less the one that may have been refused.
        for (const Step &s : steps) chunks += s.record.kind != 3;
        EXPECT_EQ(walk.chunks.size(), chunks - refused);
        completed = !g_fault.failed;
    }
    EXPECT_TRUE(completed);
}

ssize_t FailingSpill(int fd, const void *data, size_t length, off_t offset) {
    // Recognises the spill by its size, 30000 entries of 16 bytes, and fails it at every try,
    // while other writes go through.
    if (length == 480000) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, length, offset);
}

TEST_F(AviWriterTest, FailedSpillKeepsEntriesInMemory) {
    const AviWriterIo io = {FailingSpill, PlainTruncate};
    IoGuard guard(io);
    const std::string path = PathOf("spill.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(20), 25, 352, 288), kI), 0);
    // Goes five entries past the point of the spill: frames are still taken after it has failed,
    // and the close must write all 30005 entries from memory.
    for (int i = 1; i < 30005; ++i) ASSERT_EQ(Put(w, PFrame(Filler(9 + i % 5)), kP), 0) << i;
    ASSERT_EQ(AviWriterClose(w), 0);
    EXPECT_FALSE(Exists(path + ".idx"));
    const Walk walk = WalkAvi(ReadAll(path));
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.chunks.size(), 30005u);
    ExpectIndexMatchesChunks(walk);
}

int g_truncateCalls = 0;
int FailingTruncate(int fd, off_t length) {
    (void)fd, (void)length;
    ++g_truncateCalls;
    errno = EIO;
    return -1;
}

TEST_F(AviWriterTest, FailedCutIsRepairedAtClose) {
    // The chunk write fails and so does cutting it off: the next chunk overwrites the remains and
    // close cuts the file to its real end.
    const AviWriterIo io = {FaultyPwrite, FailingTruncate};
    IoGuard guard(io);
    g_fault = FaultState{};
    const std::string path = PathOf("cut.avi");
    AviWriter *w = AviWriterOpen(path.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Put(w, IFrame(Filler(30), 25, 352, 288), kI), 0);
    // The next call writes the 8-byte chunk header and the one after it the payload. Aiming at the
    // second leaves a header without data at the end of the file.
    g_fault.failAt = g_fault.calls + 2;  // the payload of the next P frame, after its chunk header
    EXPECT_EQ(Put(w, PFrame(Filler(5000)), kP), -1);
    EXPECT_GE(g_truncateCalls, 1);
    // From here the real calls are used, so the close is able to cut the file. The guard sets them
    // once more at its end, which changes nothing.
    AviWriterSetIo(nullptr);
    ASSERT_EQ(Put(w, PFrame(Filler(10)), kP), 0);
    ASSERT_EQ(AviWriterClose(w), 0);
    const Walk walk = WalkAvi(ReadAll(path));
    ASSERT_EQ(walk.error, "");
    ExpectIndexMatchesChunks(walk);
    EXPECT_EQ(walk.chunks.size(), 2u);
}

// A disk that holds `capacity` bytes of the file: a write past it takes what fits and then fails
// with ENOSPC; cutting the file gives the room back.
uint64_t g_capacity = 0;
ssize_t SmallDiskPwrite(int fd, const void *data, size_t length, off_t offset) {
    const uint64_t end = static_cast<uint64_t>(offset) + length;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    // Bytes that already exist can be rewritten without new room, so the header can be updated on
    // a full disk.
    if (end <= g_capacity || end <= static_cast<uint64_t>(st.st_size)) return ::pwrite(fd, data, length, offset);
    if (static_cast<uint64_t>(offset) >= g_capacity) {
        errno = ENOSPC;
        return -1;
    }
    // A short write, as a real disk gives it. With a capacity of 2100, 100 bytes at offset 2056
    // store 44 and return 44; the next try starts at 2100 and fails with ENOSPC.
    return ::pwrite(fd, data, static_cast<size_t>(g_capacity - static_cast<uint64_t>(offset)), offset);
}

// A recording that runs into a full disk, at every size the disk may have: writing stops at the
// first failed write (as the channel recorder does), and the closed file is a finished AVI of the
// chunks that fit: every size field exact, the index and the header's counts those of the chunks
// kept, readers decode it cleanly. Close answers 0 only when nothing had to be cut off.
TEST_F(AviWriterTest, AFullDiskLeavesAFinishedAviOfWhatFit) {
    const auto clip = H264Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const Bytes tone(tavro_sim::AlawTone().begin(), tavro_sim::AlawTone().begin() + 320);
    std::vector<std::pair<Bytes, AviFrameRecord>> frames;
    for (size_t i = 0; i < 60; ++i) {
        const auto &frame = clip->frames[i % clip->frames.size()];
        frames.emplace_back(frame.key ? IFrame(frame.data, 25, 352, 288) : PFrame(frame.data), frame.key ? kI : kP);
        frames.emplace_back(AudioFrame(tone), kAudio);
    }
    struct Result {
        // -2 stands for a recording that could not be opened, which keeps it apart from the 0 and
        // -1 of the close.
        int closed = -2;
        int error = 0;
        uint64_t chunks = 0;  // written before the close
    };
    auto record = [&](const std::string &path) {
        Result r;
        AviWriter *w = AviWriterOpen(path.c_str());
        if (w == nullptr) return r;
        for (const auto &f : frames) {
            Put(w, f.first, f.second);
            if (AviWriterError(w) != 0) break;
        }
        // Read before the close, which ends the writer and may cut chunks off again to make room
        // for the index.
        r.chunks = AviWriterChunkCount(w);
        const int before = AviWriterError(w);
        r.closed = AviWriterClose(w);
        // An error met while recording comes first. If every frame fitted and only the close
        // failed, its errno is the reason, so nothing may be called between the close and this
        // line.
        r.error = before != 0 ? before : r.closed != 0 ? errno : 0;
        return r;
    };
    const std::string whole = PathOf("whole.avi");
    ASSERT_EQ(record(whole).closed, 0);
    // The size of the same recording on an unlimited disk; the capacities below are derived from
    // it.
    const uint64_t full = ReadAll(whole).size();

    const AviWriterIo io = {SmallDiskPwrite, PlainTruncate};
    IoGuard guard(io);
    // The sizes cover each stage: room for the bare header, a first chunk that does not fit, a
    // disk that fills up on the way, and one that takes the chunks but not all of the index. At
    // full - 1 only the last trailing zero is missing, and at full nothing fails.
    for (const uint64_t capacity : {uint64_t{2048}, uint64_t{2100}, uint64_t{9000}, full / 4, full / 2, full - 4000,
                                    full - 600, full - 1, full}) {
        SCOPED_TRACE("disk of " + std::to_string(capacity) + " bytes");
        g_capacity = capacity;
        const std::string path = PathOf("full" + std::to_string(capacity) + ".avi");
        const Result result = record(path);
        EXPECT_FALSE(Exists(path + ".idx"));
        if (capacity == full) {
            EXPECT_EQ(result.closed, 0);
            EXPECT_EQ(result.error, 0);
            continue;
        }
        EXPECT_EQ(result.error, ENOSPC);
        const Bytes f = ReadAll(path);
        EXPECT_LE(f.size(), capacity);
        if (f.size() <= 2048) {
            EXPECT_EQ(f, Bytes(f.size(), 0)) << "no chunk fit: nothing a reader could take for a recording";
            EXPECT_EQ(result.closed, -1);
            continue;
        }
        const Walk walk = WalkAvi(f);
        ASSERT_EQ(walk.error, "");
        ExpectIndexMatchesChunks(walk);
        // Both counts agree when the close kept every chunk written before it, and only then may
        // it answer 0. A chunk given up for the index makes it -1 although the file is complete in
        // itself.
        EXPECT_EQ(result.closed, walk.chunks.size() == result.chunks ? 0 : -1);
        EXPECT_LE(walk.chunks.size(), result.chunks);
        uint32_t video = 0, samples = 0;
        for (const Chunk &c : walk.chunks) {
            if (c.id == "00dc") ++video;
            // Two bytes to a PCM sample, so half the chunk size is what the header has to count.
            if (c.id == "01wb") samples += c.size / 2;
        }
        EXPECT_EQ(Rd32(f, 32 + 16), video) << "frames in the header";
        EXPECT_EQ(Rd32(f, 108 + 32), video);
        if (samples > 0) {
            EXPECT_EQ(Rd32(f, 232 + 32), samples);
        }
        const tavro_test::ToolRun decode =
            tavro_test::RunTool("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"}, {"", 60000});
        ASSERT_TRUE(decode.Ok()) << decode.Failure();
        // With the level set to error, ffmpeg prints nothing for a file it decodes without
        // complaint. The exit status alone could miss a damaged chunk that it skipped.
        EXPECT_EQ(decode.err, "");
    }
}

// ---- a writer killed mid-recording ----

TEST_F(AviWriterTest, KilledRecordingStillOpensAsAvi) {
    // The clip is loaded before the fork, so the child inherits it and only has to write.
    const auto clip = H264Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const std::string path = PathOf("crash.avi");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        AviWriter *w = AviWriterOpen(path.c_str());
        // The child leaves with _exit: a normal return would run the rest of the test, its cleanup
        // and the exit handlers a second time, and remove the directory the parent still reads
        // from. The codes 2, 3 and 4 tell a failed open, frame and signal apart.
        if (w == nullptr) ::_exit(2);
        for (size_t i = 0;; ++i) {
            const auto &frame = clip->frames[i % clip->frames.size()];
            const Bytes f = frame.key ? IFrame(frame.data, 25, 352, 288) : PFrame(frame.data);
            if (Put(w, f, frame.key ? kI : kP) != 0) ::_exit(3);
            // Eleven frames have been taken when the byte goes out. The loop then goes on without
            // end, so the kill can strike in the middle of a write.
            if (i == 10) {
                const char c = 1;
                if (::write(ready[1], &c, 1) != 1) ::_exit(4);
            }
        }
    }
    ::close(ready[1]);
    char c = 0;
    // Returns 1 once the child has recorded enough. If the child ends early, its end of the pipe
    // closes and, with the parent's copy closed above, the read returns 0 instead of blocking.
    const ssize_t got = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child was killed and waited for, so a failure here leaves no process
    // behind.
    ASSERT_EQ(got, 1) << "the child did not record";
    tavro_test::ToolRun run = tavro_test::RunTool(
        "ffprobe", {"-v", "error", "-show_entries", "format=format_name:stream=codec_name,width,height", "-of",
                    "default=nw=1", path});
    ASSERT_TRUE(run.Ok()) << run.Failure();
    EXPECT_NE(run.out.find("format_name=avi"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("codec_name=h264"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("width=352"), std::string::npos) << run.out;
}

// A recording killed after 100 video and 100 audio frames: the header written while recording
// names the audio stream, and readers find every frame of both streams.
TEST_F(AviWriterTest, AKilledRecordingKeepsItsFramesAndItsAudio) {
    const auto clip = H264Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const std::string path = PathOf("killed.avi");
    const Bytes tone(tavro_sim::AlawTone().begin(), tavro_sim::AlawTone().begin() + 320);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        AviWriter *w = AviWriterOpen(path.c_str());
        if (w == nullptr) ::_exit(2);
        for (size_t i = 0; i < 100; ++i) {
            const auto &frame = clip->frames[i % clip->frames.size()];
            const Bytes f = frame.key ? IFrame(frame.data, 25, 352, 288) : PFrame(frame.data);
            if (Put(w, f, frame.key ? kI : kP) != 0) ::_exit(3);
            if (Put(w, AudioFrame(tone), kAudio) != 0) ::_exit(3);
        }
        // Sent after all 200 frames were accepted, so the packet counts below can be exact.
        const char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        // The child stays alive without closing the writer until the kill. The loop is there
        // because pause returns after a handled signal.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const ssize_t got = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 1) << "the child did not record";
    tavro_test::ToolRun v =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_packets", "-of", "csv=p=0", path});
    ASSERT_TRUE(v.Ok()) << v.Failure();
    // The close never ran, so no idx1 was written; the reader has to find all 100 frames from the
    // chunks themselves.
    EXPECT_EQ(tavro_test::Trimmed(v.out), "h264,352,288,100");
    tavro_test::ToolRun a = tavro_test::RunTool(
        "ffprobe", {"-v", "error", "-count_packets", "-select_streams", "a", "-show_entries",
                    "stream=codec_name,sample_rate,channels,nb_read_packets", "-of", "csv=p=0", path});
    ASSERT_TRUE(a.Ok()) << a.Failure();
    EXPECT_EQ(tavro_test::Trimmed(a.out), "pcm_s16le,8000,1,100");
}

}  // namespace
