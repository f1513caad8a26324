#include "media/avi_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/write_log_thread.h"

// The PCM samples go to the file in the host's byte order, which must be the file's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "AVI data is little-endian");

namespace {

constexpr uint32_t kHeaderBytes = 2048;
constexpr uint32_t kMoviListOffset = 2036;
constexpr size_t kIndexBatch = 30000;  // entries held in memory before they go to the spill file
constexpr size_t kSpillCopyPiece = 51200;
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull;
constexpr uint32_t kIndexKeyFrame = 0x10;
// Cutting back a file whose end the disk refused: the first cut frees this much beyond the end's
// own size (two blocks of a common file system), each further cut twice as much.
constexpr uint64_t kFirstCutSlack = 8192;
constexpr int kCutRounds = 10;

struct IndexEntry {
    uint8_t bytes[16];
};

ssize_t SystemPwrite(int fd, const void *data, size_t length, off_t offset) {
    return ::pwrite(fd, data, length, offset);
}
int SystemFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

const AviWriterIo kSystemIo = {SystemPwrite, SystemFtruncate};
AviWriterIo g_io = kSystemIo;

// Writes all `length` bytes at `offset`; false on any error or short write that cannot go on.
bool WriteAll(int fd, const void *data, size_t length, uint64_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const ssize_t n = g_io.pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing taken: the disk has no room
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

void Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutId(uint8_t *p, const char *id) { std::memcpy(p, id, 4); }

int32_t RecordWord(const void *record, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof v);
    return v;
}

int16_t AlawToLinear(uint8_t code) {
    const uint8_t a = code ^ 0x55;
    const int exponent = (a >> 4) & 7;
    const int mantissa = a & 0x0F;
    int value = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<int16_t>((a & 0x80) ? value : -value);
}

}  // namespace

struct AviWriter {
    int fd = -1;
    std::string path;
    std::string spillPath;
    int spillFd = -1;
    uint64_t spillBytes = 0;  // bytes of complete entries in the spill file
    bool spillBroken = false;

    uint32_t frameRate = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t audioRate = 0;
    uint32_t audioBits = 0;
    bool iFrameSeen = false;
    bool hasAudio = false;
    uint32_t videoFrames = 0;
    uint64_t audioSamples = 0;

    uint64_t fileEnd = kHeaderBytes;  // end of the last complete chunk
    bool tailDirty = false;           // a failed chunk could not be cut off again
    bool headerWritten = false;
    bool audioDeclared = false;  // the header in the file names the audio stream
    bool limitLogged = false;
    int error = 0;  // errno of the first failed write of the AVI file

    std::vector<IndexEntry> index;  // entries not yet in the spill file
    uint64_t spilledEntries = 0;
    std::vector<int16_t> pcm;

    uint8_t held[127] = {};
    size_t heldLength = 0;
};

namespace {

uint64_t TotalEntries(const AviWriter *w) { return w->spilledEntries + w->index.size(); }

// The header block for a file whose movie data ends at `moviEnd` and whose index holds
// `indexBytes` (0 while recording).
void BuildHeader(const AviWriter *w, uint64_t moviEnd, uint64_t indexBytes, uint8_t *h) {
    std::memset(h, 0, kHeaderBytes);
    const uint32_t rate = w->frameRate == 0 ? 25 : w->frameRate;
    const bool audio = w->hasAudio;
    PutId(h + 0, "RIFF");
    Put32(h + 4, static_cast<uint32_t>(moviEnd + indexBytes));
    PutId(h + 8, "AVI ");
    PutId(h + 12, "LIST");
    Put32(h + 16, audio ? 292 : 192);
    PutId(h + 20, "hdrl");
    PutId(h + 24, "avih");
    Put32(h + 28, 56);
    uint8_t *a = h + 32;
    Put32(a + 0, 1000000 / rate);
    Put32(a + 4, 50000);
    Put32(a + 8, 0);
    Put32(a + 12, 0x910);
    Put32(a + 16, w->videoFrames);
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
    Put32(s + 24, rate == 30 ? 29970 : rate * 1000);
    Put32(s + 32, w->videoFrames);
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
    uint32_t junk = 212;
    if (audio) {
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
        Put32(t + 32, static_cast<uint32_t>(w->audioSamples));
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
        junk = 312;
    }
    PutId(h + junk, "JUNK");
    Put32(h + junk + 4, kMoviListOffset - 8 - junk);
    PutId(h + kMoviListOffset, "LIST");
    Put32(h + kMoviListOffset + 4, static_cast<uint32_t>(moviEnd - 2044));
    PutId(h + kMoviListOffset + 8, "movi");
}

bool WriteHeader(const AviWriter *w, uint64_t moviEnd, uint64_t indexBytes) {
    uint8_t header[kHeaderBytes];
    BuildHeader(w, moviEnd, indexBytes, header);
    return WriteAll(w->fd, header, sizeof header, 0);
}

void NoteError(AviWriter *w, int error) {
    if (w->error == 0) w->error = error != 0 ? error : EIO;
}

// The header of a file still being written: it covers the chunks so far and no index, so that a
// reader can open what a crash leaves.
void WriteRecordingHeader(AviWriter *w) {
    if (WriteHeader(w, w->fileEnd, 0)) {
        w->headerWritten = true;
        w->audioDeclared = w->hasAudio;
    } else {
        NoteError(w, errno);
    }
}

void LogOnce(AviWriter *w, const char *what) {
    if (w->limitLogged) return;
    w->limitLogged = true;
    CWriteLogThread::Log(QStringLiteral("AviWriter: %1: %2").arg(QString::fromStdString(w->path), what));
}

// Appends the in-memory entries to the spill file; on failure they stay in memory.
void Spill(AviWriter *w) {
    if (w->spillBroken) return;
    if (w->spillFd < 0) {
        w->spillFd = ::open(w->spillPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (w->spillFd < 0) {
            w->spillBroken = true;
            return;
        }
    }
    const size_t bytes = w->index.size() * sizeof(IndexEntry);
    if (WriteAll(w->spillFd, w->index.data(), bytes, w->spillBytes)) {
        w->spillBytes += bytes;
        w->spilledEntries += w->index.size();
        w->index.clear();
        return;
    }
    if (g_io.ftruncate(w->spillFd, static_cast<off_t>(w->spillBytes)) != 0) w->spillBroken = true;
}

struct Piece {
    const uint8_t *data;
    size_t length;
};

int WriteChunk(AviWriter *w, const char *id, uint32_t flags, const Piece *pieces, size_t count, bool video) {
    uint64_t size = 0;
    for (size_t i = 0; i < count; ++i) size += pieces[i].length;
    // The finished file: this chunk, a possible pad byte, "idx1" with one more entry, 16 zeros.
    const uint64_t finished = w->fileEnd + 8 + size + 1 + 8 + 16 * (TotalEntries(w) + 1) + 16;
    if (finished > kMaxFileBytes) {
        LogOnce(w, "file size limit reached, further frames are not recorded");
        return kAviRefused;
    }
    const uint64_t start = w->fileEnd;
    uint8_t head[8];
    PutId(head, id);
    Put32(head + 4, static_cast<uint32_t>(size));
    bool ok = WriteAll(w->fd, head, sizeof head, start);
    uint64_t at = start + 8;
    for (size_t i = 0; ok && i < count; ++i) {
        ok = WriteAll(w->fd, pieces[i].data, pieces[i].length, at);
        at += pieces[i].length;
    }
    if (!ok) {
        NoteError(w, errno);
        if (g_io.ftruncate(w->fd, static_cast<off_t>(start)) != 0) w->tailDirty = true;
        return kAviRefused;
    }
    IndexEntry entry;
    PutId(entry.bytes, id);
    Put32(entry.bytes + 4, flags);
    Put32(entry.bytes + 8, static_cast<uint32_t>(start - (kMoviListOffset + 8)));
    Put32(entry.bytes + 12, static_cast<uint32_t>(size));
    w->index.push_back(entry);
    w->fileEnd = at;
    if (video) ++w->videoFrames;
    if (!w->headerWritten) WriteRecordingHeader(w);
    if (w->index.size() >= kIndexBatch && w->index.size() % kIndexBatch == 0) Spill(w);
    return kAviWritten;
}

void Release(AviWriter *w) {
    if (w->spillFd >= 0) ::close(w->spillFd);
    ::unlink(w->spillPath.c_str());
    if (w->fd >= 0) ::close(w->fd);
    delete w;
}

// Copies the spill file's entries to the AVI file at `offset`.
bool CopySpill(AviWriter *w, uint64_t offset) {
    if (w->spillBytes == 0) return true;
    const int in = ::open(w->spillPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<uint8_t> piece(kSpillCopyPiece);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < w->spillBytes) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), w->spillBytes - done));
        const ssize_t n = ::pread(in, piece.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = WriteAll(w->fd, piece.data(), static_cast<size_t>(n), offset + done);
        done += static_cast<uint64_t>(n);
    }
    ::close(in);
    return ok;
}

// Writes the end of the file for the chunks up to fileEnd: a pad byte when the movie data ends
// on an odd length, "idx1" with every entry (the spilled ones first), 16 zero bytes, and last the
// header, which claims the index only once the index is in the file. False when a write failed.
bool WriteTail(AviWriter *w) {
    bool ok = true;
    uint64_t end = w->fileEnd;
    if (end & 1) {
        const uint8_t pad = 0x30;
        ok = WriteAll(w->fd, &pad, 1, end);
        ++end;
    }
    const uint64_t entries = TotalEntries(w);
    const uint64_t indexBytes = 16 * entries;
    uint8_t head[8];
    PutId(head, "idx1");
    Put32(head + 4, static_cast<uint32_t>(indexBytes));
    ok = ok && WriteAll(w->fd, head, sizeof head, end);
    ok = ok && CopySpill(w, end + 8);
    ok = ok && WriteAll(w->fd, w->index.data(), w->index.size() * sizeof(IndexEntry), end + 8 + w->spillBytes);
    const uint8_t zeros[16] = {};
    const uint64_t tail = end + 8 + indexBytes;
    ok = ok && WriteAll(w->fd, zeros, sizeof zeros, tail);
    if (ok && w->tailDirty) {
        ok = g_io.ftruncate(w->fd, static_cast<off_t>(tail + 16)) == 0;
        w->tailDirty = !ok;
    }
    ok = ok && WriteHeader(w, end, indexBytes);
    if (!ok) NoteError(w, errno);
    return ok;
}

// Takes the spilled entries back into memory and removes the spill file (which frees its room).
bool LoadSpill(AviWriter *w) {
    if (w->spillBytes == 0) return true;
    const int in = ::open(w->spillPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<IndexEntry> all(static_cast<size_t>(w->spillBytes / sizeof(IndexEntry)));
    uint8_t *to = reinterpret_cast<uint8_t *>(all.data());
    uint64_t done = 0;
    while (done < w->spillBytes) {
        const ssize_t n = ::pread(in, to + done, static_cast<size_t>(w->spillBytes - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(in);
    if (done < w->spillBytes) return false;
    all.insert(all.end(), w->index.begin(), w->index.end());
    w->index.swap(all);
    w->spilledEntries = 0;
    w->spillBytes = 0;
    if (w->spillFd >= 0) ::close(w->spillFd);
    w->spillFd = -1;
    ::unlink(w->spillPath.c_str());
    return true;
}

uint32_t EntryWord(const IndexEntry &e, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | e.bytes[at + static_cast<size_t>(i)];
    return v;
}

// Cuts whole chunks off the end of the movie data until at least `bytes` are gone, and the file
// with them; the counts in the header follow. False when no chunk would be left or the file
// could not be cut.
bool CutChunks(AviWriter *w, uint64_t bytes) {
    uint64_t cut = 0;
    while (!w->index.empty() && cut < bytes) {
        const IndexEntry &last = w->index.back();
        const uint64_t start = uint64_t{EntryWord(last, 8)} + kMoviListOffset + 8;
        if (std::memcmp(last.bytes, "00dc", 4) == 0 && w->videoFrames > 0) --w->videoFrames;
        if (std::memcmp(last.bytes, "01wb", 4) == 0)
            w->audioSamples -= std::min<uint64_t>(w->audioSamples, EntryWord(last, 12) / 2);
        cut += w->fileEnd - std::min(w->fileEnd, start);
        w->fileEnd = std::min(w->fileEnd, start);
        w->index.pop_back();
    }
    w->hasAudio = std::any_of(w->index.begin(), w->index.end(),
                              [](const IndexEntry &e) { return std::memcmp(e.bytes, "01wb", 4) == 0; });
    if (w->index.empty()) return false;
    if (g_io.ftruncate(w->fd, static_cast<off_t>(w->fileEnd)) != 0) return false;
    w->tailDirty = false;
    return true;
}

// The disk had no room for the end of the file (`error`): chunks are cut off the end, more at
// each round, until the index and the header fit. A file left without chunks goes back to 2048 zero bytes, as a
// recording that never started. False when no shorter file could be finished.
bool NoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool FinishShorter(AviWriter *w, int error) {
    // Only room is won by cutting; any other failure would just cost the chunks.
    if (!NoRoom(error)) return false;
    if (!LoadSpill(w)) return false;
    for (int round = 0; round < kCutRounds; ++round) {
        const uint64_t endBytes = 1 + 8 + 16 * TotalEntries(w) + 16;
        if (!CutChunks(w, endBytes + (kFirstCutSlack << round))) {
            if (!w->index.empty()) return false;
            const uint8_t zeros[kHeaderBytes] = {};
            if (g_io.ftruncate(w->fd, kHeaderBytes) == 0) WriteAll(w->fd, zeros, sizeof zeros, 0);
            return false;
        }
        if (WriteTail(w)) return true;
        if (!NoRoom(errno)) return false;
    }
    return false;
}

}  // namespace

AviWriter *AviWriterOpen(const char *path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    auto *w = new AviWriter;
    w->path = path;
    w->spillPath = w->path + ".idx";
    w->fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (w->fd < 0) {
        delete w;
        return nullptr;
    }
    ::unlink(w->spillPath.c_str());
    const uint8_t zeros[kHeaderBytes] = {};
    if (!WriteAll(w->fd, zeros, sizeof zeros, 0)) {
        ::close(w->fd);
        ::unlink(path);
        delete w;
        return nullptr;
    }
    w->index.reserve(kIndexBatch);
    return w;
}

int AviWriterWrite(AviWriter *w, const uint8_t *data, uint32_t length, const void *record) {
    if (w == nullptr || data == nullptr || length <= 16 || record == nullptr) return kAviRefused;
    const uint32_t start = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                           static_cast<uint32_t>(data[2]) << 8 | data[3];
    if (start == 0x000001F9u) {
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
            w->width = ((((data[4] >> 4) & 3u) << 8) | data[6]) * 8;
            w->height = ((((data[4] >> 6) & 3u) << 8) | data[7]) * 8;
            const uint8_t prefix[8] = {0, 0, 0, 0xFD, data[8], data[9], data[10], data[11]};
            const Piece pieces[] = {{prefix, sizeof prefix}, {data + 16, length - 16u}};
            return WriteChunk(w, "00dc", kIndexKeyFrame, pieces, 2, true);
        }
        if (!w->iFrameSeen) return kAviRefused;
        const Piece pieces[] = {{w->held, w->heldLength}, {data + 8, length - 8u}};
        const int result = WriteChunk(w, "00dc", 0, pieces, 2, true);
        if (result == kAviWritten) w->heldLength = 0;
        return result;
    }
    if (kind == 2) {
        if (!w->iFrameSeen) return kAviRefused;
        const size_t samples = length - 8u;
        if (w->pcm.size() < samples) w->pcm.resize(samples);
        size_t bytes = 0;
        AlawToPcm16(data + 8, w->pcm.data(), samples, &bytes);
        const Piece pieces[] = {{reinterpret_cast<const uint8_t *>(w->pcm.data()), bytes}};
        const uint32_t bits = static_cast<uint32_t>(RecordWord(record, offsetof(AviFrameRecord, audioBits)));
        const uint32_t rate = static_cast<uint32_t>(RecordWord(record, offsetof(AviFrameRecord, audioRate)));
        const bool hadAudio = w->hasAudio;
        w->hasAudio = true;
        const int result = WriteChunk(w, "01wb", 0, pieces, 1, false);
        if (result != kAviWritten) {
            w->hasAudio = hadAudio;
            return result;
        }
        w->audioBits = bits;
        w->audioRate = rate;
        w->audioSamples += samples;
        // The header written so far names no audio stream: a file cut by a crash would lose it.
        if (!w->audioDeclared) WriteRecordingHeader(w);
        return result;
    }
    if (kind == 3) {
        if (!w->iFrameSeen) return kAviRefused;
        const Piece pieces[] = {{w->held, w->heldLength}, {data, length}};
        const int result = WriteChunk(w, "00dc", 0, pieces, 2, true);
        if (result == kAviWritten) w->heldLength = 0;
        return result;
    }
    return kAviRefused;
}

int AviWriterClose(AviWriter *w) {
    if (w == nullptr) return kAviRefused;
    // Without a chunk (no I frame came, or its chunk did not land) the file stays 2048 zero bytes.
    if (!w->iFrameSeen || TotalEntries(w) == 0) {
        Release(w);
        return kAviRefused;
    }
    // A failure that passes (a write the disk takes on the second try) costs nothing; a full disk
    // takes the end of the file only after chunks made room for it.
    bool whole = WriteTail(w);
    int failure = whole ? 0 : errno;
    if (!whole) {
        whole = WriteTail(w);
        failure = whole ? 0 : errno;
    }
    if (!whole && !FinishShorter(w, failure) && TotalEntries(w) > 0) {
        // Not even a shorter file could be finished: the file keeps its chunks and a header that
        // covers them without an index, as a crash would leave it.
        if (g_io.ftruncate(w->fd, static_cast<off_t>(w->fileEnd)) == 0) WriteHeader(w, w->fileEnd, 0);
    }
    const int error = w->error;
    Release(w);
    if (whole) return kAviWritten;
    errno = error;
    return kAviRefused;
}

int AviWriterError(const AviWriter *w) { return w == nullptr ? 0 : w->error; }

int AlawToPcm16(const uint8_t *input, int16_t *output, size_t count, size_t *outLength) {
    for (size_t i = 0; i < count; ++i) output[i] = AlawToLinear(input[i]);
    if (outLength != nullptr) *outLength = 2 * count;
    return 1;
}

void AviWriterSetIo(const AviWriterIo *io) { g_io = io != nullptr ? *io : kSystemIo; }

uint64_t AviWriterChunkCount(const AviWriter *w) { return w == nullptr ? 0 : TotalEntries(w); }

int AviWriterInsertJunkForTest(AviWriter *w, uint32_t size) {
    if (w == nullptr) return kAviRefused;
    uint8_t head[8];
    PutId(head, "JUNK");
    Put32(head + 4, size);
    if (!WriteAll(w->fd, head, sizeof head, w->fileEnd)) return kAviRefused;
    const uint64_t end = w->fileEnd + 8 + size;
    if (g_io.ftruncate(w->fd, static_cast<off_t>(end)) != 0) return kAviRefused;
    w->fileEnd = end;
    return kAviWritten;
}
