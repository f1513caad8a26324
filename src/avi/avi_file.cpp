#include "avi/avi_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "avi/avi_chunks.h"

namespace {

constexpr size_t kIndexBatch = 30000;  // entries held in memory before they go to the spill file
constexpr size_t kSpillCopyPiece = 51200;
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull;
// Cutting back a file whose end the disk refused: the first cut frees this much beyond the end's
// own size (two blocks of a common file system), each further cut twice as much.
constexpr uint64_t kFirstCutSlack = 8192;
constexpr int kCutRounds = 10;

ssize_t SystemPwrite(int fd, const void *data, size_t length, off_t offset) {
    return ::pwrite(fd, data, length, offset);
}
int SystemFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

// The operations in force: a test installs its own while recording threads write.
std::atomic<ssize_t (*)(int, const void *, size_t, off_t)> g_pwrite{SystemPwrite};
std::atomic<int (*)(int, off_t)> g_ftruncate{SystemFtruncate};
// The largest finished file a writer makes (AviSetSizeLimitForTests lowers it).
std::atomic<uint64_t> g_sizeLimit{kMaxFileBytes};

ssize_t IoPwrite(int fd, const void *data, size_t length, off_t offset) {
    return g_pwrite.load(std::memory_order_acquire)(fd, data, length, offset);
}
int IoFtruncate(int fd, off_t length) { return g_ftruncate.load(std::memory_order_acquire)(fd, length); }

// Writes all `length` bytes at `offset`; false on any error or short write that cannot go on.
bool WriteAll(int fd, const void *data, size_t length, uint64_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const ssize_t n = IoPwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;  // nothing taken: the disk has no room
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool IsAudioId(const uint8_t *id) { return id[2] == 'w' && id[3] == 'b'; }

uint32_t EntryWord(const uint8_t *entry, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | entry[at + static_cast<size_t>(i)];
    return v;
}

// Whether a picture's first bytes hold a key picture or a parameter set: H.264 IDR (5) or SPS (7);
// H.265 IRAP (16-21) or VPS, SPS, PPS (32-34).
bool HoldsKeyPicture(const uint8_t *data, size_t size, bool h265) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        if (h265) {
            const int type = (header >> 1) & 0x3F;
            if ((type >= 16 && type <= 21) || (type >= 32 && type <= 34)) return true;
        } else {
            const int type = header & 0x1F;
            if (type == 5 || type == 7) return true;
        }
    }
    return false;
}

bool IsH265Handler(const char *handler) {
    return strncasecmp(handler, "HEVC", 4) == 0 || strncasecmp(handler, "H265", 4) == 0 ||
           strncasecmp(handler, "HVC1", 4) == 0 || strncasecmp(handler, "HEV1", 4) == 0;
}

// Only room is won by cutting; any other failure would just cost the chunks.
bool NoRoom(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

void AviWriterSetIo(const AviWriterIo *io) {
    g_pwrite.store(io != nullptr ? io->pwrite : SystemPwrite, std::memory_order_release);
    g_ftruncate.store(io != nullptr ? io->ftruncate : SystemFtruncate, std::memory_order_release);
}

void AviSetSizeLimitForTests(uint64_t bytes) {
    g_sizeLimit.store(bytes == 0 || bytes > kMaxFileBytes ? kMaxFileBytes : bytes, std::memory_order_relaxed);
}

bool CAviFile::NearSizeLimit() const {
    const uint64_t limit = g_sizeLimit.load(std::memory_order_relaxed);
    // The finished file as it stands: movie data, a pad byte, "idx1" and its entries, 16 zeros.
    const uint64_t finished = m_fileEnd + 1 + 8 + 16 * ChunkCount() + 16;
    return m_limitReached || finished >= limit - limit / kSizeLimitMarginDivisor;
}

void CAviFile::Put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void CAviFile::Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void CAviFile::PutId(uint8_t *p, const char *id) { std::memcpy(p, id, 4); }

CAviFile::CAviFile(const Format &format, const char *path)
    : m_format(format), m_path(path), m_spillPath(m_path + ".idx") {}

std::unique_ptr<CAviFile> CAviFile::Create(const char *path, const Format &format) {
    if (path == nullptr || path[0] == '\0' || format.header == nullptr || format.audioBytesPerSample == 0)
        return nullptr;
    std::unique_ptr<CAviFile> file(new CAviFile(format, path));
    file->m_fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file->m_fd < 0) return nullptr;
    ::unlink(file->m_spillPath.c_str());
    const uint8_t zeros[kHeaderBytes] = {};
    if (format.placeholderAtCreate && !WriteAll(file->m_fd, zeros, sizeof zeros, 0)) {
        ::close(file->m_fd);
        file->m_fd = -1;
        ::unlink(path);
        return nullptr;
    }
    file->m_index.reserve(kIndexBatch);
    return file;
}

CAviFile::~CAviFile() {
    if (m_spillFd >= 0) ::close(m_spillFd);
    ::unlink(m_spillPath.c_str());
    if (m_fd >= 0) ::close(m_fd);
}

// The header block for a file whose movie data ends at `moviEnd` and whose index holds
// `indexBytes` (0 while recording).
void CAviFile::BuildHeader(uint64_t moviEnd, uint64_t indexBytes, uint8_t *h) const {
    std::memset(h, 0, kHeaderBytes);
    PutId(h + 0, "RIFF");
    Put32(h + 4, static_cast<uint32_t>(moviEnd + indexBytes));
    PutId(h + 8, "AVI ");
    const uint32_t junk = m_format.header(m_format.user, m_counts, h);
    PutId(h + junk, "JUNK");
    Put32(h + junk + 4, kMoviListOffset - 8 - junk);
    PutId(h + kMoviListOffset, "LIST");
    Put32(h + kMoviListOffset + 4, static_cast<uint32_t>(moviEnd - (kMoviListOffset + 8)));
    PutId(h + kMoviListOffset + 8, "movi");
}

bool CAviFile::WriteHeader(uint64_t moviEnd, uint64_t indexBytes) const {
    uint8_t header[kHeaderBytes];
    BuildHeader(moviEnd, indexBytes, header);
    return WriteAll(m_fd, header, sizeof header, 0);
}

void CAviFile::NoteError(int error) {
    if (m_error == 0) m_error = error != 0 ? error : EIO;
}

// The header of a file still being written: it covers the chunks so far and no index, so that a
// reader can open what a crash leaves.
void CAviFile::WriteRecordingHeader() {
    if (WriteHeader(m_fileEnd, 0)) {
        m_headerWritten = true;
        m_audioDeclared = m_counts.hasAudio;
    } else {
        NoteError(errno);
    }
}

// Appends the in-memory entries to the spill file; on failure they stay in memory.
void CAviFile::Spill() {
    if (m_spillBroken) return;
    if (m_spillFd < 0) {
        m_spillFd = ::open(m_spillPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_spillFd < 0) {
            m_spillBroken = true;
            return;
        }
    }
    const size_t bytes = m_index.size() * sizeof(IndexEntry);
    if (WriteAll(m_spillFd, m_index.data(), bytes, m_spillBytes)) {
        m_spillBytes += bytes;
        m_spilledEntries += m_index.size();
        m_index.clear();
        return;
    }
    if (IoFtruncate(m_spillFd, static_cast<off_t>(m_spillBytes)) != 0) m_spillBroken = true;
}

CAviFile::ChunkResult CAviFile::WriteChunk(const char *id, uint32_t flags, const Piece *pieces, size_t count) {
    uint64_t size = 0;
    for (size_t i = 0; i < count; ++i) size += pieces[i].length;
    // The finished file: this chunk, a possible pad byte, "idx1" with one more entry, 16 zeros.
    const uint64_t finished = m_fileEnd + 8 + size + 1 + 8 + 16 * (ChunkCount() + 1) + 16;
    if (finished > g_sizeLimit.load(std::memory_order_relaxed)) {
        m_limitReached = true;
        return ChunkResult::TooLarge;
    }
    const bool audio = IsAudioId(reinterpret_cast<const uint8_t *>(id));
    const bool hadAudio = m_counts.hasAudio;
    // A header written with this chunk names the audio stream it belongs to.
    if (audio) m_counts.hasAudio = true;
    const uint64_t start = m_fileEnd;
    uint8_t head[8];
    PutId(head, id);
    Put32(head + 4, static_cast<uint32_t>(size));
    bool ok = WriteAll(m_fd, head, sizeof head, start);
    uint64_t at = start + 8;
    for (size_t i = 0; ok && i < count; ++i) {
        ok = WriteAll(m_fd, pieces[i].data, pieces[i].length, at);
        at += pieces[i].length;
    }
    if (ok && m_format.padChunks && (size & 1) != 0) {
        const uint8_t pad = 0;
        ok = WriteAll(m_fd, &pad, 1, at);
        ++at;
    }
    if (!ok) {
        NoteError(errno);
        m_counts.hasAudio = hadAudio;
        if (IoFtruncate(m_fd, static_cast<off_t>(start)) != 0) m_tailDirty = true;
        return ChunkResult::Failed;
    }
    IndexEntry entry;
    PutId(entry.bytes, id);
    Put32(entry.bytes + 4, flags);
    Put32(entry.bytes + 8, static_cast<uint32_t>(start - (kMoviListOffset + 8)));
    Put32(entry.bytes + 12, static_cast<uint32_t>(size));
    m_index.push_back(entry);
    m_fileEnd = at;
    if (audio) {
        m_counts.audioSamples += size / m_format.audioBytesPerSample;
    } else {
        ++m_counts.videoFrames;
    }
    if (!m_headerWritten) {
        WriteRecordingHeader();
    } else if (audio && !m_audioDeclared) {
        // The header written so far names no audio stream: a file cut by a crash would lose it.
        WriteRecordingHeader();
    }
    if (m_index.size() >= kIndexBatch && m_index.size() % kIndexBatch == 0) Spill();
    return ChunkResult::Written;
}

// Copies the spill file's entries to the AVI file at `offset`.
bool CAviFile::CopySpill(uint64_t offset) {
    if (m_spillBytes == 0) return true;
    const int in = ::open(m_spillPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<uint8_t> piece(kSpillCopyPiece);
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < m_spillBytes) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), m_spillBytes - done));
        const ssize_t n = ::pread(in, piece.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = WriteAll(m_fd, piece.data(), static_cast<size_t>(n), offset + done);
        done += static_cast<uint64_t>(n);
    }
    ::close(in);
    return ok;
}

// Writes the end of the file for the chunks up to the end of the last one: a pad byte when the
// movie data ends on an odd length, "idx1" with every entry (the spilled ones first), 16 zero
// bytes, and last the header, which claims the index only once the index is in the file. False
// when a write failed.
bool CAviFile::WriteTail() {
    bool ok = true;
    uint64_t end = m_fileEnd;
    if (end & 1) {
        const uint8_t pad = 0x30;
        ok = WriteAll(m_fd, &pad, 1, end);
        ++end;
    }
    const uint64_t entries = ChunkCount();
    const uint64_t indexBytes = 16 * entries;
    uint8_t head[8];
    PutId(head, "idx1");
    Put32(head + 4, static_cast<uint32_t>(indexBytes));
    ok = ok && WriteAll(m_fd, head, sizeof head, end);
    ok = ok && CopySpill(end + 8);
    ok = ok && WriteAll(m_fd, m_index.data(), m_index.size() * sizeof(IndexEntry), end + 8 + m_spillBytes);
    const uint8_t zeros[16] = {};
    const uint64_t tail = end + 8 + indexBytes;
    ok = ok && WriteAll(m_fd, zeros, sizeof zeros, tail);
    if (ok && m_tailDirty) {
        ok = IoFtruncate(m_fd, static_cast<off_t>(tail + 16)) == 0;
        m_tailDirty = !ok;
    }
    ok = ok && WriteHeader(end, indexBytes);
    if (!ok) NoteError(errno);
    return ok;
}

// Takes the spilled entries back into memory and removes the spill file (which frees its room).
bool CAviFile::LoadSpill() {
    if (m_spillBytes == 0) return true;
    const int in = ::open(m_spillPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<IndexEntry> all(static_cast<size_t>(m_spillBytes / sizeof(IndexEntry)));
    uint8_t *to = reinterpret_cast<uint8_t *>(all.data());
    uint64_t done = 0;
    while (done < m_spillBytes) {
        const ssize_t n = ::pread(in, to + done, static_cast<size_t>(m_spillBytes - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(in);
    if (done < m_spillBytes) return false;
    all.insert(all.end(), m_index.begin(), m_index.end());
    m_index.swap(all);
    m_spilledEntries = 0;
    m_spillBytes = 0;
    if (m_spillFd >= 0) ::close(m_spillFd);
    m_spillFd = -1;
    ::unlink(m_spillPath.c_str());
    return true;
}

// Cuts whole chunks off the end of the movie data until at least `bytes` are gone, and the file
// with them; the counts in the header follow. False when no chunk would be left or the file
// could not be cut.
bool CAviFile::CutChunks(uint64_t bytes) {
    uint64_t cut = 0;
    while (!m_index.empty() && cut < bytes) {
        const uint8_t *last = m_index.back().bytes;
        const uint64_t start = uint64_t{EntryWord(last, 8)} + kMoviListOffset + 8;
        if (IsAudioId(last)) {
            m_counts.audioSamples -=
                std::min<uint64_t>(m_counts.audioSamples, EntryWord(last, 12) / m_format.audioBytesPerSample);
        } else if (m_counts.videoFrames > 0) {
            --m_counts.videoFrames;
        }
        cut += m_fileEnd - std::min(m_fileEnd, start);
        m_fileEnd = std::min(m_fileEnd, start);
        m_index.pop_back();
    }
    m_counts.hasAudio =
        std::any_of(m_index.begin(), m_index.end(), [](const IndexEntry &e) { return IsAudioId(e.bytes); });
    if (m_index.empty()) return false;
    if (IoFtruncate(m_fd, static_cast<off_t>(m_fileEnd)) != 0) return false;
    m_tailDirty = false;
    return true;
}

// The disk had no room for the end of the file (`error`): chunks are cut off the end, more at
// each round, until the index and the header fit. A file left without chunks goes back to 2048
// zero bytes, as a recording that never started. False when no shorter file could be finished.
bool CAviFile::FinishShorter(int error) {
    if (!NoRoom(error)) return false;
    if (!LoadSpill()) return false;
    for (int round = 0; round < kCutRounds; ++round) {
        const uint64_t endBytes = 1 + 8 + 16 * ChunkCount() + 16;
        if (!CutChunks(endBytes + (kFirstCutSlack << round))) {
            if (!m_index.empty()) return false;
            const uint8_t zeros[kHeaderBytes] = {};
            if (IoFtruncate(m_fd, kHeaderBytes) == 0) WriteAll(m_fd, zeros, sizeof zeros, 0);
            return false;
        }
        if (WriteTail()) return true;
        if (!NoRoom(errno)) return false;
    }
    return false;
}

bool CAviFile::Finish() {
    if (m_fd < 0) return false;
    // Without a chunk the file stays as it was made.
    if (ChunkCount() == 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // A failure that passes (a write the disk takes on the second try) costs nothing; a full disk
    // takes the end of the file only after chunks made room for it.
    bool whole = WriteTail();
    int failure = whole ? 0 : errno;
    if (!whole) {
        whole = WriteTail();
        failure = whole ? 0 : errno;
    }
    if (!whole && !FinishShorter(failure) && ChunkCount() > 0) {
        // Not even a shorter file could be finished: the file keeps its chunks and a header that
        // covers them without an index, as a crash would leave it.
        if (IoFtruncate(m_fd, static_cast<off_t>(m_fileEnd)) == 0) WriteHeader(m_fileEnd, 0);
    }
    ::close(m_fd);
    m_fd = -1;
    if (whole) return true;
    errno = m_error;
    return false;
}

// A cut file as FinishCutFile finds it: its outline, the whole chunks of its movie data as index
// entries, what each stream holds, and where the last whole chunk ends.
struct CAviFile::CutFile {
    int fd = -1;
    uint64_t size = 0;
    AviOutline outline;
    bool h265 = false;
    std::vector<IndexEntry> entries;
    std::vector<uint64_t> chunksOf;  // chunks per stream
    std::vector<uint64_t> bytesOf;   // data bytes per stream
    uint64_t end = 0;                // end of the last whole chunk
    bool atIndex = false;            // the movie data ends in an index: the file was finished

    uint64_t MoviId() const { return outline.moviList + 8; }  // index offsets count from "movi"
    bool Read(uint64_t offset, void *data, size_t length) const {
        auto *p = static_cast<uint8_t *>(data);
        while (length > 0) {
            const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            length -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }
};

bool CAviFile::FinishCutFile(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    CutFile cut;
    cut.fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (cut.fd < 0) return false;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{cut.fd};
    struct stat info {};
    if (::fstat(cut.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    cut.size = static_cast<uint64_t>(info.st_size);
    if (!ReadCutChunks(&cut)) return false;
    // A file that ends in its index was finished.
    if (cut.atIndex) return true;
    if (cut.entries.empty()) return false;
    ::unlink((std::string(path) + ".idx").c_str());
    return WriteCutIndex(&cut) && WriteCutHeader(cut);
}

bool CAviFile::ReadCutChunks(CutFile *cut) {
    const AviReadProc read = [cut](uint64_t offset, void *data, size_t size) { return cut->Read(offset, data, size); };
    AviOutline &outline = cut->outline;
    if (!AviReadOutline(read, cut->size, &outline) || outline.videoStream < 0) return false;
    cut->h265 = IsH265Handler(outline.streams[static_cast<size_t>(outline.videoStream)].handler);

    // The whole chunks, as the index lists them, and what each stream holds.
    const uint64_t moviId = cut->MoviId();
    cut->chunksOf.assign(outline.streams.size(), 0);
    cut->bytesOf.assign(outline.streams.size(), 0);
    std::vector<uint8_t> probe;
    bool readable = true;
    const AviWalkEnd walk = AviWalkMovie(read, outline.moviList + 12, cut->size, [&](const AviChunk &chunk) {
        if (chunk.offset - moviId > kMaxFileBytes) return false;
        uint32_t flags = 0;
        const bool streamData = chunk.id[0] >= '0' && chunk.id[0] <= '9' && chunk.id[1] >= '0' && chunk.id[1] <= '9';
        const size_t stream = streamData ? static_cast<size_t>((chunk.id[0] - '0') * 10 + (chunk.id[1] - '0')) : 0;
        if (streamData && stream < outline.streams.size()) {
            ++cut->chunksOf[stream];
            cut->bytesOf[stream] += chunk.size;
            if (static_cast<int>(stream) == outline.videoStream) {
                probe.resize(std::min<size_t>(chunk.size, 2560));
                if (!read(chunk.offset + 8, probe.data(), probe.size())) {
                    readable = false;
                    return false;
                }
                if (HoldsKeyPicture(probe.data(), probe.size(), cut->h265)) flags = kKeyFrameFlag;
            }
        }
        IndexEntry entry;
        std::memcpy(entry.bytes, chunk.id, 4);
        Put32(entry.bytes + 4, flags);
        Put32(entry.bytes + 8, static_cast<uint32_t>(chunk.offset - moviId));
        Put32(entry.bytes + 12, chunk.size);
        cut->entries.push_back(entry);
        return true;
    });
    cut->end = walk.end;
    cut->atIndex = walk.atIndex;
    return readable;
}

bool CAviFile::WriteCutIndex(CutFile *cut) {
    // The end as Finish writes it: a pad byte after movie data of odd length, "idx1" with the
    // entries, 16 zero bytes.
    const int fd = cut->fd;
    uint64_t &end = cut->end;
    const uint64_t indexBytes = 16 * uint64_t{cut->entries.size()};
    if ((end | 1) + 8 + indexBytes + 16 > kMaxFileBytes) return false;
    if (IoFtruncate(fd, static_cast<off_t>(end)) != 0) return false;
    bool ok = true;
    if (end & 1) {
        const uint8_t pad = 0x30;
        ok = WriteAll(fd, &pad, 1, end);
        ++end;
    }
    uint8_t head[8];
    PutId(head, "idx1");
    Put32(head + 4, static_cast<uint32_t>(indexBytes));
    const uint8_t zeros[16] = {};
    return ok && WriteAll(fd, head, sizeof head, end) &&
           WriteAll(fd, cut->entries.data(), cut->entries.size() * sizeof(IndexEntry), end + 8) &&
           WriteAll(fd, zeros, sizeof zeros, end + 8 + indexBytes);
}

bool CAviFile::WriteCutHeader(const CutFile &cut) {
    // The header claims the index only once it is there: sizes, the frame count and every
    // stream's length.
    const AviOutline &outline = cut.outline;
    const uint64_t indexBytes = 16 * uint64_t{cut.entries.size()};
    uint8_t word[4];
    const auto putWord = [&](uint64_t at, uint64_t value) {
        Put32(word, static_cast<uint32_t>(value));
        return WriteAll(cut.fd, word, sizeof word, at);
    };
    const uint64_t videoFrames = cut.chunksOf[static_cast<size_t>(outline.videoStream)];
    bool ok = putWord(4, cut.end + indexBytes) && putWord(outline.moviList + 4, cut.end - cut.MoviId());
    if (outline.mainHeader != 0) ok = ok && putWord(outline.mainHeader + 16, videoFrames);
    for (size_t i = 0; ok && i < outline.streams.size(); ++i) {
        const AviStreamHeader &stream = outline.streams[i];
        const uint32_t sampleSize = stream.sampleSize != 0 ? stream.sampleSize : 1;
        const uint64_t length =
            std::memcmp(stream.type, "auds", 4) == 0 ? cut.bytesOf[i] / sampleSize : cut.chunksOf[i];
        ok = putWord(stream.at + 32, length);
    }
    return ok;
}

bool CAviFile::InsertJunkForTest(uint32_t size) {
    uint8_t head[8];
    PutId(head, "JUNK");
    Put32(head + 4, size);
    if (!WriteAll(m_fd, head, sizeof head, m_fileEnd)) return false;
    const uint64_t end = m_fileEnd + 8 + size;
    if (IoFtruncate(m_fd, static_cast<off_t>(end)) != 0) return false;
    m_fileEnd = end;
    return true;
}
