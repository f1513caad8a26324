// AviWriter: writes the frames cut out of a maker's H.264 stream into an AVI 1.0 file: one video
// stream "H264" and, once audio frames arrive, one 16-bit mono PCM stream expanded from G.711
// A-law. The file itself (chunks behind a 2048-byte header block, the index in memory and spilled
// to "<path>.idx" every 30,000 entries, the header and "idx1" written at close, and what happens
// when writes fail) is a CAviFile (avi_file.h), whose disk seam AviWriterSetIo is.
//
// Every frame begins with the device's private header (start code 00 00 01 and a type byte):
//   I frame, 16 bytes: 00 00 01 FC, 0x02, rate (low 5 bits), width / 8, height / 8, time (4 bytes),
//                      payload length (4 bytes); bits 4-5 and 6-7 of byte 4 extend width and height
//   P frame,  8 bytes: 00 00 01 FD, payload length (4 bytes)
//   audio,    8 bytes: 00 00 01 FA, 0x0E, 0x02, payload length (2 bytes); A-law samples follow
//   information frames start with 00 00 01 F9; they are held and put in front of the next P frame.
//
// Guarantees beyond a plain writer:
//  - a chunk counts (offset, index entry, frame count) only when all its bytes reached the file;
//    a failed chunk is cut off again and Write answers -1;
//  - no size field wraps: a chunk that would take the finished file past 4 GiB - 1 is refused;
//  - the header block is written after the first chunk and again after the first audio chunk, so a
//    file cut by a crash still opens, with its audio stream;
//  - a write that fails is remembered (AviWriterError); Close still finishes the file as a valid
//    AVI of what landed: when the disk has no room for the index, chunks are cut off the end until
//    it fits;
//  - an existing file is never touched: Open refuses a path that exists.
// The functions are not thread safe; the caller serialises access to one writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avi/avi_file.h"

struct AviWriter;

// The frame parser's record of one frame, as far as this writer reads it. The parser hands a
// larger record; only these words, at these byte offsets, are read.
struct AviFrameRecord {
    uint8_t reserved0[16] = {};
    int32_t kind = 0;     // 16: 1 video, 2 audio, 3 further kind
    int32_t subKind = 0;  // 20: video: 0 I frame, otherwise P frame
    int32_t codec = 0;    // 24: 2 H.264, 5 H.265 (not read here)
    uint8_t reserved28[48] = {};
    int32_t audioBits = 0;  // 76: bits per sample of the decoded audio (16)
    int32_t audioRate = 0;  // 80: audio sample rate in Hz
    uint8_t reserved84[12] = {};
};
static_assert(offsetof(AviFrameRecord, kind) == 16, "frame record layout");
static_assert(offsetof(AviFrameRecord, subKind) == 20, "frame record layout");
static_assert(offsetof(AviFrameRecord, audioBits) == 76, "frame record layout");
static_assert(offsetof(AviFrameRecord, audioRate) == 80, "frame record layout");

constexpr int kAviWritten = 0;  // AviWriterWrite: written or held; AviWriterClose: finished
constexpr int kAviRefused = -1;

// Creates `path` (never an existing file) and writes the header placeholder; removes a stale
// "<path>.idx". Null when the path is null, exists or cannot be written.
AviWriter *AviWriterOpen(const char *path);

// Writes one frame. `frameRecord` points at the parser's record (at least 84 bytes, see
// AviFrameRecord). Returns 0 when the frame was written or held, -1 when refused or not written.
int AviWriterWrite(AviWriter *writer, const uint8_t *data, uint32_t length, const void *frameRecord);

// Finishes the file (header, "idx1"), deletes the spill file and frees the writer. Returns 0 when
// the finished file holds every chunk written. Returns -1 for a null writer, for a recording that
// never got an I frame (the file stays 2048 zero bytes), and when the end of the file could not be
// written (errno tells why): on a disk without room the chunks at the end are cut off until the
// index fits, so the file is still a finished AVI of its first chunks (2048 zero bytes when none
// could be kept); after any other failure it keeps its chunks behind a header without an index.
int AviWriterClose(AviWriter *writer);

// The errno of the first write of the AVI file that failed (0: none). A chunk that failed was cut
// off again; the file holds every chunk before it.
int AviWriterError(const AviWriter *writer);

// 1 when the file has come close to the AVI size limit of 4 GiB, or a frame was refused because it
// would pass it (CAviFile::NearSizeLimit): the recording should go on in a new file. 0 otherwise.
int AviWriterNearLimit(const AviWriter *writer);

// The chunks the file holds so far (video and audio); 0 for a null writer. A writer with none has
// recorded nothing a reader could use.
uint64_t AviWriterChunkCount(const AviWriter *writer);

// Expands `count` G.711 A-law codes into 16-bit linear samples; *outLength = 2 x count (bytes).
// Returns 1.
int AlawToPcm16(const uint8_t *input, int16_t *output, size_t count, size_t *outLength);

// Test aid: appends a sparse "JUNK" chunk of `size` bytes to the movie data (no index entry), so
// that a test can bring a file near the 4 GiB limit without writing the data. 0 or -1.
int AviWriterInsertJunkForTest(AviWriter *writer, uint32_t size);
