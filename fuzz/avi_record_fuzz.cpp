// A maker's stream recorded to an AVI file the way a decode channel records it: the bytes go to the
// frame reader in blocks, and every frame the reader hands out goes to the AVI writer by the
// channel's rules (a frame of length 0 is skipped; a lost frame stops writing until the next I frame;
// only frames of an H.264 stream are written, and the reader is no longer fed once the stream turned
// out to be H.265). The writer is closed at the end.
//
// Input: byte 0 the block size (0: the whole rest as one block), byte 1 the reader's buffer (0: the
// channel's 1,024,000 bytes, else 16 x byte), byte 2 the number of the AVI file write that fails with
// EIO (0: none; the header placeholder is write 1), byte 3 bit 0: the cut-off after that failed write
// fails as well; bits 1-7: at most 4 x value bytes per write (0: no limit), so that writes come back
// short. The stream follows.
//
// The AVI file's writes go to memory through the writer's replaceable file operations (other files,
// such as the index spill file, go to a per-process temporary folder). Checked: each write answers
// what the writer's rules give for the frame, a failed chunk leaves no trace, and a closed recording
// is one whole file: its RIFF and list sizes, stream headers and frame counts agree with the chunks,
// which are exactly the accepted frames in order, and "idx1" lists every chunk.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "media/avi_writer.h"
#include "rivlet/rivlet.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kChannelReaderBuffer = 1024000;
constexpr uint32_t kHeaderBytes = 2048;
constexpr uint32_t kMoviId = 2044;  // where "movi" stands; index offsets count from there

// ---- The AVI file in memory ----

struct MemoryFile {
    int fd = -1;  // the AVI file's descriptor: the first one written, by the placeholder write
    Bytes bytes;
    unsigned writes = 0;
    unsigned failAt = 0;
    bool failCutOff = false;
    size_t maxPiece = 0;
    bool failed = false;        // the chosen write has failed
    uint64_t failedOffset = 0;  // where it was to write
    bool cutOffPending = false;
};

MemoryFile g_file;
std::string g_path;  // the AVI file's path, in the temporary folder

ssize_t MemoryPwrite(int fd, const void *data, size_t length, off_t offset) {
    if (g_file.fd < 0) {
        struct stat byFd, byPath;
        TAVRO_FUZZ_CHECK(::fstat(fd, &byFd) == 0 && ::stat(g_path.c_str(), &byPath) == 0);
        TAVRO_FUZZ_CHECK(byFd.st_ino == byPath.st_ino && byFd.st_dev == byPath.st_dev);
        g_file.fd = fd;
    }
    if (fd != g_file.fd) return ::pwrite(fd, data, length, offset);
    TAVRO_FUZZ_CHECK(offset >= 0);
    if (++g_file.writes == g_file.failAt) {
        g_file.failed = true;
        g_file.failedOffset = static_cast<uint64_t>(offset);
        g_file.cutOffPending = g_file.failCutOff;
        errno = EIO;
        return -1;
    }
    if (g_file.maxPiece != 0 && length > g_file.maxPiece) length = g_file.maxPiece;
    const size_t at = static_cast<size_t>(offset);
    if (g_file.bytes.size() < at + length) g_file.bytes.resize(at + length);
    if (length != 0) std::memcpy(g_file.bytes.data() + at, data, length);
    return static_cast<ssize_t>(length);
}

int MemoryFtruncate(int fd, off_t length) {
    if (fd != g_file.fd) return ::ftruncate(fd, length);
    TAVRO_FUZZ_CHECK(length >= 0);
    if (g_file.cutOffPending) {
        g_file.cutOffPending = false;
        errno = EIO;
        return -1;
    }
    g_file.bytes.resize(static_cast<size_t>(length));
    return 0;
}

const AviWriterIo kMemoryIo = {MemoryPwrite, MemoryFtruncate};

// A folder of this process's own for the files that do not go to memory; removed at exit.
char g_folder[4096];

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

const char *TempFolder() {
    if (g_folder[0] == '\0') {
        const char *tmp = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavro-avi-record-XXXXXX";
        TAVRO_FUZZ_CHECK(pattern.size() < sizeof g_folder);
        std::memcpy(g_folder, pattern.c_str(), pattern.size() + 1);
        TAVRO_FUZZ_CHECK(::mkdtemp(g_folder) != nullptr);
        std::atexit(RemoveFolder);
    }
    return g_folder;
}

// ---- What the writer must make of the frames it is given ----

void Put32(Bytes *out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutId(Bytes *out, const char *id) { out->insert(out->end(), id, id + 4); }
uint32_t Get32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t Get16(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}
bool IdAt(const Bytes &b, size_t at, const char *id) { return std::memcmp(b.data() + at, id, 4) == 0; }

struct Recording {
    bool iFrameSeen = false;
    bool hasAudio = false;
    uint32_t frameRate = 0, width = 0, height = 0;
    uint32_t audioBits = 0, audioRate = 0;
    uint32_t videoFrames = 0;
    uint64_t audioSamples = 0;
    Bytes held;   // information frames waiting for the next P frame
    Bytes movi;   // the chunks, from offset 2048 on
    Bytes index;  // the "idx1" entries

    void AddChunk(const char *id, uint32_t flags, const Bytes &payload) {
        PutId(&index, id);
        Put32(&index, flags);
        Put32(&index, static_cast<uint32_t>(kHeaderBytes + movi.size() - kMoviId));
        Put32(&index, static_cast<uint32_t>(payload.size()));
        PutId(&movi, id);
        Put32(&movi, static_cast<uint32_t>(payload.size()));
        movi.insert(movi.end(), payload.begin(), payload.end());
    }

    // The answer the writer must give for `frame`; `chunkFailed`: the chunk's file write failed.
    int Write(const RIVLET_FRAME &frame, bool chunkFailed) {
        const uint8_t *d = frame.pData;
        const uint32_t length = frame.nLength;
        if (length <= 16) return kAviRefused;
        if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xF9) {
            if (held.size() + length < 128) {
                held.insert(held.end(), d, d + length);
            } else {
                held.clear();
            }
            return kAviWritten;
        }
        if (frame.nKind == RIVLET_KIND_VIDEO && frame.nVideoType == RIVLET_VIDEO_I) {
            iFrameSeen = true;
            if ((d[5] & 0x1F) != 0) {
                frameRate = d[5] & 0x1Fu;
            } else if (frameRate == 0) {
                frameRate = 25;
            }
            width = ((((d[4] >> 4) & 3u) << 8) | d[6]) * 8;
            height = ((((d[4] >> 6) & 3u) << 8) | d[7]) * 8;
            if (chunkFailed) return kAviRefused;
            Bytes payload = {0, 0, 0, 0xFD, d[8], d[9], d[10], d[11]};
            payload.insert(payload.end(), d + 16, d + length);
            AddChunk("00dc", 0x10, payload);
            ++videoFrames;
            return kAviWritten;
        }
        if (!iFrameSeen || chunkFailed) return kAviRefused;
        if (frame.nKind == RIVLET_KIND_AUDIO) {
            std::vector<int16_t> pcm(length - 8u);
            size_t bytes = 0;
            AlawToPcm16(d + 8, pcm.data(), pcm.size(), &bytes);
            TAVRO_FUZZ_CHECK(bytes == 2 * pcm.size());
            const auto *p = reinterpret_cast<const uint8_t *>(pcm.data());
            AddChunk("01wb", 0, Bytes(p, p + bytes));
            hasAudio = true;
            audioBits = frame.nAudioBits;
            audioRate = frame.nSampleRate;
            audioSamples += pcm.size();
            return kAviWritten;
        }
        // A P frame gives its payload after its 8-byte header, a further kind the whole frame; the
        // held information frames go in front.
        Bytes payload = held;
        payload.insert(payload.end(), d + (frame.nKind == RIVLET_KIND_VIDEO ? 8 : 0), d + length);
        AddChunk("00dc", 0, payload);
        held.clear();
        ++videoFrames;
        return kAviWritten;
    }
};

// The closed file against the recording: header fields, chunks, padding and index.
void CheckClosedFile(const Recording &r, const Bytes &file) {
    const bool pad = (r.movi.size() & 1) != 0;
    const uint64_t end = kHeaderBytes + r.movi.size() + (pad ? 1 : 0);
    TAVRO_FUZZ_CHECK(file.size() == end + 8 + r.index.size() + 16);

    TAVRO_FUZZ_CHECK(IdAt(file, 0, "RIFF") && Get32(file, 4) == file.size() - 24);
    TAVRO_FUZZ_CHECK(IdAt(file, 8, "AVI ") && IdAt(file, 12, "LIST") && IdAt(file, 20, "hdrl"));
    TAVRO_FUZZ_CHECK(Get32(file, 16) == (r.hasAudio ? 292u : 192u));
    TAVRO_FUZZ_CHECK(IdAt(file, 24, "avih") && Get32(file, 28) == 56);
    const uint32_t rate = r.frameRate;
    TAVRO_FUZZ_CHECK(rate != 0 && Get32(file, 32) == 1000000 / rate);
    TAVRO_FUZZ_CHECK(Get32(file, 44) == 0x910 && Get32(file, 48) == r.videoFrames);
    TAVRO_FUZZ_CHECK(Get32(file, 56) == (r.hasAudio ? 2u : 1u));
    TAVRO_FUZZ_CHECK(Get32(file, 64) == r.width && Get32(file, 68) == r.height);
    TAVRO_FUZZ_CHECK(IdAt(file, 100, "strh") && IdAt(file, 108, "vids") && IdAt(file, 112, "H264"));
    TAVRO_FUZZ_CHECK(Get32(file, 128) == 1000 && Get32(file, 132) == (rate == 30 ? 29970 : rate * 1000));
    TAVRO_FUZZ_CHECK(Get32(file, 140) == r.videoFrames);
    TAVRO_FUZZ_CHECK(Get16(file, 160) == (r.width & 0xFFFF) && Get16(file, 162) == (r.height & 0xFFFF));
    TAVRO_FUZZ_CHECK(IdAt(file, 164, "strf") && Get32(file, 176) == r.width && Get32(file, 180) == r.height);
    uint32_t junk = 212;
    if (r.hasAudio) {
        TAVRO_FUZZ_CHECK(IdAt(file, 212, "LIST") && IdAt(file, 220, "strl") && IdAt(file, 232, "auds"));
        TAVRO_FUZZ_CHECK(Get32(file, 264) == static_cast<uint32_t>(r.audioSamples));
        TAVRO_FUZZ_CHECK(IdAt(file, 288, "strf") && Get16(file, 296) == 1 && Get16(file, 298) == 1);
        TAVRO_FUZZ_CHECK(Get32(file, 300) == r.audioRate && Get16(file, 308) == ((r.audioBits / 8) & 0xFFFF));
        junk = 312;
    }
    TAVRO_FUZZ_CHECK(IdAt(file, junk, "JUNK") && Get32(file, junk + 4) == 2028 - junk);
    TAVRO_FUZZ_CHECK(IdAt(file, 2036, "LIST") && Get32(file, 2040) == end - kMoviId && IdAt(file, kMoviId, "movi"));

    Bytes tail = r.movi;
    if (pad) tail.push_back(0x30);
    PutId(&tail, "idx1");
    Put32(&tail, static_cast<uint32_t>(r.index.size()));
    tail.insert(tail.end(), r.index.begin(), r.index.end());
    tail.insert(tail.end(), 16, 0);
    TAVRO_FUZZ_CHECK(std::memcmp(file.data() + kHeaderBytes, tail.data(), tail.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const size_t block = data[0] != 0 ? data[0] : size - 4;
    const unsigned readerBuffer = data[1] != 0 ? 16u * data[1] : kChannelReaderBuffer;
    g_file = MemoryFile();
    g_file.failAt = data[2];
    g_file.failCutOff = (data[3] & 1) != 0;
    g_file.maxPiece = 4u * (data[3] >> 1);
    data += 4;
    size -= 4;

    g_path = std::string(TempFolder()) + "/record.avi";
    AviWriterSetIo(&kMemoryIo);
    AviWriter *writer = AviWriterOpen(g_path.c_str());
    if (writer == nullptr) {
        // Only a failed placeholder write may refuse the path, and it leaves no file behind.
        TAVRO_FUZZ_CHECK(g_file.failed && g_file.failedOffset < kHeaderBytes);
        TAVRO_FUZZ_CHECK(::access(g_path.c_str(), F_OK) != 0);
        AviWriterSetIo(nullptr);
        return 0;
    }
    TAVRO_FUZZ_CHECK(::unlink(g_path.c_str()) == 0);  // the writer keeps its descriptor
    TAVRO_FUZZ_CHECK(g_file.bytes == Bytes(kHeaderBytes, 0));

    void *reader = RIVLET_Create(0, readerBuffer);
    TAVRO_FUZZ_CHECK(reader != nullptr);
    Recording expected;
    int codec = -1;  // the stream's codec: unknown until the first video frame
    bool writing = false;
    for (size_t offset = 0; block != 0 && offset < size && (codec == -1 || codec == RIVLET_CODEC_H264);
         offset += block) {
        const size_t n = std::min(block, size - offset);
        TAVRO_FUZZ_CHECK(RIVLET_InputData(reader, data + offset, static_cast<unsigned>(n)) == RIVLET_OK);
        while (const RIVLET_FRAME *frame = RIVLET_GetNextFrame(reader)) {
            if (frame->nLength == 0) continue;
            if (frame->nValid == 0) {
                writing = false;
                continue;
            }
            if (frame->nKind == RIVLET_KIND_VIDEO) {
                codec = static_cast<int>(frame->nCodec);
                if (frame->nVideoType == RIVLET_VIDEO_I) writing = true;
            }
            if (!writing || codec != RIVLET_CODEC_H264) continue;
            const bool failedBefore = g_file.failed;
            const size_t fileBefore = g_file.bytes.size();
            const int result = AviWriterWrite(writer, frame->pData, frame->nLength, frame);
            const bool chunkFailed = g_file.failed && !failedBefore && g_file.failedOffset >= kHeaderBytes;
            TAVRO_FUZZ_CHECK(result == expected.Write(*frame, chunkFailed));
            // A failed chunk is cut off again, unless the cut-off failed too.
            if (chunkFailed && !g_file.failCutOff) TAVRO_FUZZ_CHECK(g_file.bytes.size() == fileBefore);
        }
    }
    RIVLET_Destroy(reader);

    const unsigned writesBeforeClose = g_file.writes;
    const int closed = AviWriterClose(writer);
    AviWriterSetIo(nullptr);
    if (!expected.iFrameSeen) {
        // Nothing recorded: the file stays the zero placeholder.
        TAVRO_FUZZ_CHECK(closed == kAviRefused && g_file.writes == writesBeforeClose);
        TAVRO_FUZZ_CHECK(g_file.bytes == Bytes(kHeaderBytes, 0));
    } else {
        // Only one write ever fails: one that fails while the file is finished passes when the
        // writer tries the end of the file again, so every recording closes whole.
        TAVRO_FUZZ_CHECK(closed == kAviWritten);
        CheckClosedFile(expected, g_file.bytes);
    }
    return 0;
}
