// CAviFile: the container side of an AVI 1.0 file written while it records, shared by the library's
// AviWriter (avi_writer.h) and the player stand-ins' recorder, which differ only in the streams the
// header names. The chunks are streamed out behind a 2048-byte header block; the index is kept in
// memory and spilled to "<path>.idx" every 30,000 entries; the header and "idx1" are written at the
// end.
//
// The header block: "RIFF" size "AVI " at 0; the stream list ("LIST" size "hdrl" ...) at 12, which
// the file's HeaderProc writes; "JUNK" from the end of that list to 2036; "LIST" size "movi" at
// 2036; the chunks from 2048 on. Chunk ids are those of AVI: "00dc" a picture of stream 0, "01wb"
// audio of stream 1.
//
// Guarantees beyond a plain writer:
//  - a chunk counts (offset, index entry, counts) only when all its bytes reached the file; a
//    failed chunk is cut off again;
//  - no size field wraps: a chunk that would take the finished file past 4 GiB - 1 is refused;
//  - the header is written after the first chunk and again after the first audio chunk, so a file
//    cut by a crash still opens, with its audio stream;
//  - a write that fails is remembered (Error); Finish still makes the file a valid AVI of what
//    landed: it tries the end of the file twice, and when the disk has no room for the index, chunks
//    are cut off the end until it fits;
//  - an existing file is never touched: Create refuses a path that exists.
// Not thread safe; the owner serialises access.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The file operations of every AVI file, replaceable so that a test can make the disk fail.
struct AviWriterIo {
    ssize_t (*pwrite)(int fd, const void *data, size_t length, off_t offset);
    int (*ftruncate)(int fd, off_t length);
};
// Installs the operations of `io` for every AVI file (null restores the system calls); `io` itself
// need not outlive the call. Tests only; files being written meanwhile take each operation as it
// stands at their next call.
void AviWriterSetIo(const AviWriterIo *io);
// Test aid: the largest finished AVI file any writer makes from now on, in bytes, in place of
// 4 GiB - 1 (0 restores that). Safe to call while files are written.
void AviSetSizeLimitForTests(uint64_t bytes);

class CAviFile {
public:
    static constexpr uint32_t kHeaderBytes = 2048;
    static constexpr uint32_t kMoviListOffset = 2036;
    static constexpr uint32_t kKeyFrameFlag = 0x10;  // index flag of a picture that decodes on its own

    // What the file holds so far, as its header tells it.
    struct Counts {
        uint32_t videoFrames = 0;
        uint64_t audioSamples = 0;
        bool hasAudio = false;  // an audio chunk is in the file (or being written)
    };
    // Writes the stream list into the zeroed header block, beginning at offset 12, and returns the
    // offset where it ends (at most kMoviListOffset - 8).
    using HeaderProc = uint32_t (*)(const void *user, const Counts &counts, uint8_t *block);
    struct Format {
        HeaderProc header = nullptr;
        const void *user = nullptr;
        uint32_t audioBytesPerSample = 1;  // bytes of one sample in an audio chunk
        bool padChunks = false;            // a chunk of odd size is followed by a pad byte
        // The 2048 zero bytes of the header block are written at Create; without them the file
        // stays empty until its first chunk (a file without chunks then ends empty).
        bool placeholderAtCreate = true;
    };
    struct Piece {
        const uint8_t *data;
        size_t length;
    };
    enum class ChunkResult { Written, TooLarge, Failed };

    // Creates `path` (never an existing file) and writes the header placeholder when the format
    // says so; removes a stale "<path>.idx". Null when the path is null, exists or cannot be
    // written.
    static std::unique_ptr<CAviFile> Create(const char *path, const Format &format);
    // Closes the file as it stands (without finishing it) and removes the spill file.
    ~CAviFile();
    CAviFile(const CAviFile &) = delete;
    CAviFile &operator=(const CAviFile &) = delete;

    // Appends one chunk made of the pieces. "..wb" ids count as audio, any other as a picture.
    // Failed: the chunk did not land whole and was cut off again (Error tells why); TooLarge: it
    // would take the file past the AVI size limit.
    ChunkResult WriteChunk(const char *id, uint32_t flags, const Piece *pieces, size_t count);

    // Finishes the file (header, "idx1") and deletes the spill file. True when the finished file
    // holds every chunk written. False for a file without chunks (it stays as it was made), and
    // when the end of the file could not be written (errno tells why): on a disk without room the
    // chunks at the end are cut off until the index fits, so the file is still a finished AVI of
    // its first chunks (2048 zero bytes when none could be kept); after any other failure it keeps
    // its chunks behind a header without an index. Call once; the file is closed afterwards.
    bool Finish();

    // The errno of the first write of the AVI file that failed (0: none).
    int Error() const { return m_error; }
    // The file has come within the last 1/64 of the AVI size limit (64 MiB of 4 GiB), or a chunk was
    // refused as too large: a recording should go on in a new file while its frames still fit.
    bool NearSizeLimit() const;
    static constexpr uint64_t kSizeLimitMarginDivisor = 64;
    // The chunks the file holds so far.
    uint64_t ChunkCount() const { return m_spilledEntries + m_index.size(); }
    const Counts &Totals() const { return m_counts; }
    const std::string &Path() const { return m_path; }

    // Finishes a file that its writer left cut off (killed before Finish): its whole chunks stay,
    // what follows the last one is cut off, and the header's frame count and stream lengths, the
    // RIFF and movie-list sizes and an "idx1" of those chunks are written as Finish writes them
    // (video chunks that hold a key picture are marked so). A file that already ends in its index is
    // left as it is, and so is one without a whole chunk. A spill file of the cut writer is removed.
    // True when the file is a finished AVI afterwards.
    static bool FinishCutFile(const char *path);

    // Test aid: appends a sparse "JUNK" chunk of `size` bytes to the movie data (no index entry).
    bool InsertJunkForTest(uint32_t size);

    // Little-endian fields of the header block.
    static void Put16(uint8_t *p, uint32_t v);
    static void Put32(uint8_t *p, uint32_t v);
    static void PutId(uint8_t *p, const char *id);

private:
    struct IndexEntry {
        uint8_t bytes[16];
    };

    CAviFile(const Format &format, const char *path);
    void BuildHeader(uint64_t moviEnd, uint64_t indexBytes, uint8_t *block) const;
    bool WriteHeader(uint64_t moviEnd, uint64_t indexBytes) const;
    void NoteError(int error);
    void WriteRecordingHeader();
    void Spill();
    bool CopySpill(uint64_t offset);
    bool WriteTail();
    bool LoadSpill();
    bool CutChunks(uint64_t bytes);
    bool FinishShorter(int error);
    // The steps of FinishCutFile: find the whole chunks, write their index, then the header.
    struct CutFile;
    static bool ReadCutChunks(CutFile *cut);
    static bool WriteCutIndex(CutFile *cut);
    static bool WriteCutHeader(const CutFile &cut);

    Format m_format;
    int m_fd = -1;
    std::string m_path;
    std::string m_spillPath;
    int m_spillFd = -1;
    uint64_t m_spillBytes = 0;  // bytes of complete entries in the spill file
    bool m_spillBroken = false;

    Counts m_counts;
    uint64_t m_fileEnd = kHeaderBytes;  // end of the last complete chunk
    bool m_tailDirty = false;           // a failed chunk could not be cut off again
    bool m_headerWritten = false;
    bool m_audioDeclared = false;  // the header in the file names the audio stream
    bool m_limitReached = false;   // a chunk was refused: the file would pass the size limit
    int m_error = 0;

    std::vector<IndexEntry> m_index;  // entries not yet in the spill file
    uint64_t m_spilledEntries = 0;
};
