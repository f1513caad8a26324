// Reading the chunks of an AVI file: its outline (the header list's streams and where the movie
// list begins) and the walk over the chunks of its movie data. The library's index recovery, the
// repair of a cut file (CAviFile::FinishCutFile) and the player stand-in's file indexer all read
// AVI files through these, so that they agree on what a file holds.
//
// Two layouts of movie data are met: RIFF's, where a chunk of odd size is followed by a pad byte
// (the player's recorder, most other writers), and that of this library's AviWriter, which leaves
// the pad out between chunks. After an odd chunk the walk looks at both offsets and takes the one
// where a chunk of AVI movie data begins whose size fits in the data; when both would do, the one
// whose following chunks continue so, the padded one on a tie.
//
// A file cut while it was written (its recording was killed) keeps the header written at its first
// chunk: the movie list's size is stale. The walk therefore runs to the end of the file, not of the
// list, and ends at the index ("idx1"), at the next RIFF, at a chunk cut off by the end, or at
// anything that is not a chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Reads `size` bytes at `offset` of the file; false when they are not all there.
using AviReadProc = std::function<bool(uint64_t offset, void *data, size_t size)>;

// An id of the chunks that AVI movie data is made of: a stream's data ("00dc", "01wb": the stream's
// number in two digits, then two lower-case letters), an OpenDML stream index ("ix00"), and the
// lists, fill and index around them ("LIST", "JUNK", "idx1", "RIFF").
bool AviIsChunkId(const uint8_t *id);

struct AviStreamHeader {
    char type[4] = {};     // "vids", "auds", ...
    char handler[4] = {};  // the codec's four characters
    uint64_t at = 0;       // file offset of the "strh" data
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t sampleSize = 0;
};

struct AviOutline {
    uint64_t mainHeader = 0;  // file offset of the "avih" data; 0 none
    uint32_t microSecondsPerFrame = 0;
    std::vector<AviStreamHeader> streams;
    int videoStream = -1;   // the first "vids" stream
    uint64_t moviList = 0;  // file offset of the movie list's "LIST"
    uint64_t riffEnd = 0;   // the end the first RIFF declares (the file's end when it declares none or more)
};

// Reads the first RIFF of an AVI file: its header list and where its movie list begins. False when
// the file is no RIFF "AVI " or has no movie list.
bool AviReadOutline(const AviReadProc &read, uint64_t fileSize, AviOutline *outline);

struct AviChunk {
    uint8_t id[4];
    uint64_t offset;  // of the chunk's id
    uint32_t size;    // of its data, which follows the 8 bytes of id and size
};

struct AviWalkEnd {
    uint64_t end = 0;      // where the walk stopped: the end of the last whole chunk (its pad byte included)
    bool atIndex = false;  // an "idx1" chunk begins there
};

// Walks the chunks of movie data from `from` (the first chunk after "movi") toward `fileSize`:
// calls `visit` for every whole chunk that is no list ("rec " lists are walked into); the walk ends
// early when `visit` answers false.
AviWalkEnd AviWalkMovie(const AviReadProc &read, uint64_t from, uint64_t fileSize,
                        const std::function<bool(const AviChunk &)> &visit);
