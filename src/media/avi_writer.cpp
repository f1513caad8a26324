#include "media/avi_writer.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/write_log_thread.h"

// The PCM samples go to the file in the host's byte order, which must be the file's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "AVI data is little-endian");

namespace {

constexpr uint32_t kIndexKeyFrame = CAviFile::kKeyFrameFlag;

void Put16(uint8_t *p, uint32_t v) { CAviFile::Put16(p, v); }
void Put32(uint8_t *p, uint32_t v) { CAviFile::Put32(p, v); }
void PutId(uint8_t *p, const char *id) { CAviFile::PutId(p, id); }

// Copies the word out with memcpy because the record arrives as an untyped pointer to the parser's
// own, larger struct; only the byte offset has to match AviFrameRecord.
int32_t RecordWord(const void *record, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof v);
    return v;
}

// After the XOR a set top bit means positive. Code 0xD5 becomes 0x80 and gives 8, 0x55 becomes 0
// and gives -8; the largest, 0xAA, becomes 0xFF and gives (240 + 264) << 6 = 32256, so the result
// fits 16 bits.
int16_t AlawToLinear(uint8_t code) {
    const uint8_t a = code ^ 0x55;
    const int exponent = (a >> 4) & 7;
    const int mantissa = a & 0x0F;
    int value = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<int16_t>((a & 0x80) ? value : -value);
}

}  // namespace

struct AviWriter {
    std::unique_ptr<CAviFile> file;

    uint32_t frameRate = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t audioRate = 0;
    uint32_t audioBits = 0;
    bool iFrameSeen = false;
    bool limitLogged = false;

    // Scratch buffer for expanded audio; it only grows, so its size may exceed the current frame.
    std::vector<int16_t> pcm;

    // Information frames waiting for the next P or kind 3 frame, packed one after the other.
    uint8_t held[127] = {};
    size_t heldLength = 0;
};

namespace {

// The stream list: one "H264" video stream and, once audio came, one 16-bit PCM stream.
uint32_t BuildStreamList(const void *user, const CAviFile::Counts &counts, uint8_t *h) {
    const auto *w = static_cast<const AviWriter *>(user);
    const uint32_t rate = w->frameRate == 0 ? 25 : w->frameRate;
    const bool audio = counts.hasAudio;
    PutId(h + 12, "LIST");
    // A list size counts from the byte after the size field: 20 + 192 = 212 and 20 + 292 = 312,
    // the two return values. A field added here changes these sizes, the inner list sizes and the
    // returns together.
    Put32(h + 16, audio ? 292 : 192);
    PutId(h + 20, "hdrl");
    PutId(h + 24, "avih");
    Put32(h + 28, 56);
    uint8_t *a = h + 32;
    Put32(a + 0, 1000000 / rate);
    Put32(a + 4, 50000);
    Put32(a + 8, 0);
    Put32(a + 12, 0x910);
    Put32(a + 16, counts.videoFrames);
    Put32(a + 20, 0);
    Put32(a + 24, audio ? 2 : 1);
    Put32(a + 28, 0x100000);
    Put32(a + 32, w->width);
    Put32(a + 36, w->height);
    PutId(h + 88, "LIST");
    Put32(h + 92, 116);
    PutId(h + 96, "strl");
    PutId(h + 100, "strh");
    Put32(h + 104, 56);
    uint8_t *s = h + 108;
    PutId(s + 0, "vids");
    PutId(s + 4, "H264");
    Put32(s + 20, 1000);
    // Frames per second are this value over the scale of 1000: 25 gives 25000, while 30 is written
    // as 29.97.
    Put32(s + 24, rate == 30 ? 29970 : rate * 1000);
    Put32(s + 32, counts.videoFrames);
    Put32(s + 36, 0x100000);
    Put32(s + 40, 0xFFFFFFFFu);
    Put16(s + 52, w->width);
    Put16(s + 54, w->height);
    PutId(h + 164, "strf");
    Put32(h + 168, 40);
    uint8_t *b = h + 172;
    Put32(b + 0, 40);
    Put32(b + 4, w->width);
    Put32(b + 8, w->height);
    Put16(b + 12, 1);
    Put16(b + 14, 24);
    PutId(b + 16, "H264");
    Put32(b + 20, w->width * w->height * 3);
    if (!audio) return 212;
    PutId(h + 212, "LIST");
    Put32(h + 216, 92);
    PutId(h + 220, "strl");
    PutId(h + 224, "strh");
    Put32(h + 228, 56);
    uint8_t *t = h + 232;
    PutId(t + 0, "auds");
    Put32(t + 4, 1);
    Put32(t + 20, 2);
    Put32(t + 24, 16000);
    Put32(t + 32, static_cast<uint32_t>(counts.audioSamples));
    Put32(t + 36, 960);
    Put32(t + 40, 0xFFFFFFFFu);
    Put32(t + 44, 2);
    PutId(h + 288, "strf");
    Put32(h + 292, 16);
    uint8_t *f = h + 296;
    const uint32_t align = w->audioBits / 8;
    Put16(f + 0, 1);
    Put16(f + 2, 1);
    Put32(f + 4, w->audioRate);
    Put32(f + 8, align * w->audioRate);
    Put16(f + 12, align);
    Put16(f + 14, 16);
    return 312;
}

int WriteChunk(AviWriter *w, const char *id, uint32_t flags, const CAviFile::Piece *pieces, size_t count) {
    switch (w->file->WriteChunk(id, flags, pieces, count)) {
        case CAviFile::ChunkResult::Written: return kAviWritten;
        case CAviFile::ChunkResult::TooLarge:
            // Logged once per writer, since each further frame that does not fit would repeat the
            // message.
            if (!w->limitLogged) {
                w->limitLogged = true;
                CWriteLogThread::Log(
                    QStringLiteral(
                        "AviWriter: %1: file size limit reached, frames are refused until a new file takes over")
                        .arg(QString::fromStdString(w->file->Path())));
            }
            return kAviRefused;
        case CAviFile::ChunkResult::Failed: break;
    }
    return kAviRefused;
}

}  // namespace

AviWriter *AviWriterOpen(const char *path) {
    auto w = std::make_unique<AviWriter>();
    CAviFile::Format format;
    format.header = &BuildStreamList;
    // The callback keeps this raw pointer, so the writer must stay at its address for as long as
    // the file may build a header.
    format.user = w.get();
    format.audioBytesPerSample = 2;
    w->file = CAviFile::Create(path, format);
    if (w->file == nullptr) return nullptr;
    return w.release();
}

int AviWriterWrite(AviWriter *w, const uint8_t *data, uint32_t length, const void *record) {
    // More than 16 bytes guarantees that the fixed header reads below stay inside the data and
    // that length - 16 and length - 8 cannot wrap.
    if (w == nullptr || data == nullptr || length <= 16 || record == nullptr) return kAviRefused;
    const uint32_t start = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                           static_cast<uint32_t>(data[2]) << 8 | data[3];
    if (start == 0x000001F9u) {
        // At most 127 bytes are held: 100 + 27 fits, 100 + 28 drops the held frames and the new
        // one. Both cases report success.
        if (w->heldLength + length < 128) {
            std::memcpy(w->held + w->heldLength, data, length);
            w->heldLength += length;
        } else {
            w->heldLength = 0;
        }
        return kAviWritten;
    }
    const int32_t kind = RecordWord(record, offsetof(AviFrameRecord, kind));
    if (kind == 1) {
        const bool iFrame = RecordWord(record, offsetof(AviFrameRecord, subKind)) == 0;
        if (iFrame) {
            w->iFrameSeen = true;
            const uint32_t rate = data[5] & 0x1Fu;
            if (rate != 0) {
                w->frameRate = rate;
            } else if (w->frameRate == 0) {
                w->frameRate = 25;
            }
            // Two bits of byte 4 extend each size to 10 bits, in units of 8 pixels: bits 4-5 equal
            // to 1 with byte 6 equal to 0x40 give (256 + 64) * 8 = 2560.
            w->width = ((((data[4] >> 4) & 3u) << 8) | data[6]) * 8;
            w->height = ((((data[4] >> 6) & 3u) << 8) | data[7]) * 8;
            // Eight bytes replace the 16-byte private header, keeping only its bytes 8 to 11. Held
            // information frames are not used here; they wait on.
            const uint8_t prefix[8] = {0, 0, 0, 0xFD, data[8], data[9], data[10], data[11]};
            const CAviFile::Piece pieces[] = {{prefix, sizeof prefix}, {data + 16, length - 16u}};
            return WriteChunk(w, "00dc", kIndexKeyFrame, pieces, 2);
        }
        if (!w->iFrameSeen) return kAviRefused;
        const CAviFile::Piece pieces[] = {{w->held, w->heldLength}, {data + 8, length - 8u}};
        const int result = WriteChunk(w, "00dc", 0, pieces, 2);
        // Cleared only once written, so after a refused chunk the held frames go in front of the
        // next one.
        if (result == kAviWritten) w->heldLength = 0;
        return result;
    }
    if (kind == 2) {
        if (!w->iFrameSeen) return kAviRefused;
        // One A-law byte is one sample: a frame of 168 bytes gives 160 samples and 320 bytes of
        // PCM.
        const size_t samples = length - 8u;
        if (w->pcm.size() < samples) w->pcm.resize(samples);
        size_t bytes = 0;
        AlawToPcm16(data + 8, w->pcm.data(), samples, &bytes);
        const CAviFile::Piece pieces[] = {{reinterpret_cast<const uint8_t *>(w->pcm.data()), bytes}};
        // The header the chunk may bring with it names the format of this frame.
        const uint32_t bits = w->audioBits;
        const uint32_t rate = w->audioRate;
        w->audioBits = static_cast<uint32_t>(RecordWord(record, offsetof(AviFrameRecord, audioBits)));
        w->audioRate = static_cast<uint32_t>(RecordWord(record, offsetof(AviFrameRecord, audioRate)));
        const int result = WriteChunk(w, "01wb", 0, pieces, 1);
        if (result != kAviWritten) {
            // Nothing of this frame landed, so later headers must go on describing the audio
            // format that was set before it.
            w->audioBits = bits;
            w->audioRate = rate;
        }
        return result;
    }
    if (kind == 3) {
        if (!w->iFrameSeen) return kAviRefused;
        // Unlike a P frame, this kind is stored with its first 8 bytes.
        const CAviFile::Piece pieces[] = {{w->held, w->heldLength}, {data, length}};
        const int result = WriteChunk(w, "00dc", 0, pieces, 2);
        if (result == kAviWritten) w->heldLength = 0;
        return result;
    }
    return kAviRefused;
}

int AviWriterClose(AviWriter *w) {
    if (w == nullptr) return kAviRefused;
    // Frees the writer on every return below, so the caller's pointer is dead even after a
    // refusal.
    const std::unique_ptr<AviWriter> owned(w);
    // Without a chunk (no I frame came, or its chunk did not land) the file stays 2048 zero bytes.
    if (!w->iFrameSeen || w->file->ChunkCount() == 0) return kAviRefused;
    const bool whole = w->file->Finish();
    // Saved before the file is released, because closing it may overwrite errno, which the caller
    // reads for the reason.
    const int error = errno;
    w->file.reset();
    if (whole) return kAviWritten;
    errno = error;
    return kAviRefused;
}

int AviWriterError(const AviWriter *w) { return w == nullptr ? 0 : w->file->Error(); }

// The output needs room for count samples; outLength is in bytes and may be null.
int AlawToPcm16(const uint8_t *input, int16_t *output, size_t count, size_t *outLength) {
    for (size_t i = 0; i < count; ++i) output[i] = AlawToLinear(input[i]);
    if (outLength != nullptr) *outLength = 2 * count;
    return 1;
}

int AviWriterNearLimit(const AviWriter *w) { return w != nullptr && w->file->NearSizeLimit() ? 1 : 0; }

uint64_t AviWriterChunkCount(const AviWriter *w) { return w == nullptr ? 0 : w->file->ChunkCount(); }

int AviWriterInsertJunkForTest(AviWriter *w, uint32_t size) {
    if (w == nullptr) return kAviRefused;
    return w->file->InsertJunkForTest(size) ? kAviWritten : kAviRefused;
}
