/*
 * Reads AVI structure through the caller's read callback and keeps no state between calls.
 * AviReadOutline steps over top-level chunks up to the movie list, and a header list met on the
 * way goes to ReadHeaderList, which fills the same outline. AviWalkMovie is a separate pass that
 * hands chunks to a visitor and leaves the choice of the following offset to NextChunk. Header
 * chunks are stepped over with Padded, while movie chunks of odd size are probed, since their pad
 * byte may be absent.
 */
#include "avi/avi_chunks.h"

#include <algorithm>
#include <cstring>

namespace {

// How many chunks past an odd one are looked at when both offsets after it would do.
constexpr int kChainDepth = 3;

// Built from single bytes, so neither host byte order nor alignment matters: 10 27 00 00 gives
// 10000.
uint32_t Le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
bool Is(const uint8_t *id, const char *name) { return std::memcmp(id, name, 4) == 0; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }

struct Head {
    uint8_t id[4];
    uint32_t size;
};

bool ReadHead(const AviReadProc &read, uint64_t at, Head *head) {
    uint8_t bytes[8];
    if (!read(at, bytes, sizeof bytes)) return false;
    std::memcpy(head->id, bytes, 4);
    head->size = Le32(bytes + 4);
    return true;
}

// Widened before the addition: an odd size of 0xFFFFFFFF becomes 0x100000000 instead of wrapping
// to 0.
uint64_t Padded(uint32_t size) { return uint64_t{size} + (size & 1u); }

// A chunk of movie data begins at `at` and its data fits before `end`.
bool ChunkFits(const AviReadProc &read, uint64_t at, uint64_t end, Head *head) {
    // The room for a head is tested before the read. `head` may be overwritten even when the
    // answer is false, so callers must not rely on it then.
    return at + 8 <= end && ReadHead(read, at, head) && AviIsChunkId(head->id) && at + 8 + uint64_t{head->size} <= end;
}

uint64_t NextChunk(const AviReadProc &read, uint64_t at, uint32_t size, uint64_t end, int depth);

// How many whole chunks follow one another from `at` on, up to `depth`.
int Chain(const AviReadProc &read, uint64_t at, uint64_t end, int depth) {
    int count = 0;
    Head head{};
    while (count < depth && ChunkFits(read, at, end, &head)) {
        ++count;
        if (Is(head.id, "idx1") || Is(head.id, "RIFF")) break;
        const uint64_t next = at + 8 + uint64_t{head.size};
        if (next == end) break;
        at = NextChunk(read, at, head.size, end, depth - count);
    }
    return count;
}

// Where the chunk after the one at `at` (of `size` data bytes) begins.
uint64_t NextChunk(const AviReadProc &read, uint64_t at, uint32_t size, uint64_t end, int depth) {
    // With `at` 100 and size 5, the data ends at 113: the next chunk begins at 113 without a pad
    // byte, at 114 with one.
    const uint64_t unpadded = at + 8 + uint64_t{size};
    if ((size & 1u) == 0) return unpadded;
    const uint64_t padded = unpadded + 1;
    Head head{};
    const bool paddedFits = ChunkFits(read, padded, end, &head);
    const bool unpaddedFits = ChunkFits(read, unpadded, end, &head);
    if (paddedFits != unpaddedFits) return paddedFits ? padded : unpadded;
    if (paddedFits && depth > 0) {
        return Chain(read, unpadded, end, depth) > Chain(read, padded, end, depth) ? unpadded : padded;
    }
    if (paddedFits) return padded;
    // Neither holds a whole chunk: the file ends there, or the next chunk was cut off. The offset
    // where at least a chunk id begins tells which.
    if (padded + 8 <= end && ReadHead(read, padded, &head) && AviIsChunkId(head.id)) return padded;
    if (unpadded + 8 <= end && ReadHead(read, unpadded, &head) && AviIsChunkId(head.id)) return unpadded;
    // Keeps a missing pad byte from being counted past the end: for unpadded 113, an `end` of 113
    // gives 113 and an `end` of 114 or more gives 114.
    return std::min(padded, std::max(unpadded, end));
}

void ReadHeaderList(const AviReadProc &read, uint64_t at, uint64_t end, AviOutline *outline) {
    Head head{};
    while (at + 8 <= end && ReadHead(read, at, &head)) {
        const uint64_t data = at + 8;
        if (Is(head.id, "avih") && head.size >= 4) {
            uint8_t bytes[4];
            if (read(data, bytes, 4)) {
                outline->mainHeader = data;
                outline->microSecondsPerFrame = Le32(bytes);
            }
        } else if (Is(head.id, "LIST") && head.size >= 4) {
            uint8_t type[4];
            Head strh{};
            uint8_t bytes[48];
            // The stream header must come first in its list. For a list at 100, `data` is 108 (the
            // list type), the "strh" head is at 112 and its data at 120, hence the 4 and 12.
            if (read(data, type, 4) && Is(type, "strl") && ReadHead(read, data + 4, &strh) && Is(strh.id, "strh") &&
                strh.size >= sizeof bytes && read(data + 12, bytes, sizeof bytes)) {
                AviStreamHeader stream;
                std::memcpy(stream.type, bytes, 4);
                std::memcpy(stream.handler, bytes + 4, 4);
                stream.at = data + 12;
                stream.scale = Le32(bytes + 20);
                stream.rate = Le32(bytes + 24);
                stream.sampleSize = Le32(bytes + 44);
                // Taken before the push, so the count equals the index this stream is about to
                // get: audio first, then video gives 1.
                if (outline->videoStream < 0 && Is(bytes, "vids"))
                    outline->videoStream = static_cast<int>(outline->streams.size());
                outline->streams.push_back(stream);
            }
        }
        // Moves at least 8 bytes even for size 0, so the loop cannot stall.
        at = data + Padded(head.size);
    }
}

}  // namespace

bool AviIsChunkId(const uint8_t *id) {
    if (IsDigit(id[0]) && IsDigit(id[1]) && IsLower(id[2]) && IsLower(id[3])) return true;
    if (id[0] == 'i' && id[1] == 'x' && IsDigit(id[2]) && IsDigit(id[3])) return true;
    return Is(id, "LIST") || Is(id, "JUNK") || Is(id, "idx1") || Is(id, "RIFF");
}

bool AviReadOutline(const AviReadProc &read, uint64_t fileSize, AviOutline *outline) {
    *outline = AviOutline{};
    uint8_t riff[12];
    if (fileSize < 12 || !read(0, riff, sizeof riff) || !Is(riff, "RIFF") || !Is(riff + 8, "AVI ")) return false;
    const uint32_t declared = Le32(riff + 4);
    // The declared size leaves out the first 8 bytes: in a file of 1000 bytes, 892 gives 900,
    // while 0 or 1992 gives 1000.
    outline->riffEnd = declared == 0 || 8 + uint64_t{declared} > fileSize ? fileSize : 8 + uint64_t{declared};
    uint64_t at = 12;
    Head head{};
    while (at + 12 <= fileSize && ReadHead(read, at, &head)) {
        uint8_t type[4];
        if (Is(head.id, "LIST") && read(at + 8, type, 4)) {
            if (Is(type, "hdrl")) {
                // A list's size includes its 4-byte type, so the end counts from `at + 8` though
                // the contents begin at `at + 12`.
                ReadHeaderList(read, at + 12, std::min(fileSize, at + 8 + uint64_t{head.size}), outline);
            } else if (Is(type, "movi")) {
                // Ends the search at once, so streams are known only from header lists before this
                // point. Success does not promise a video stream.
                outline->moviList = at;
                return true;
            }
        }
        at += 8 + Padded(head.size);
    }
    return false;
}

AviWalkEnd AviWalkMovie(const AviReadProc &read, uint64_t from, uint64_t fileSize,
                        const std::function<bool(const AviChunk &)> &visit) {
    AviWalkEnd walk;
    uint64_t at = from;
    Head head{};
    while (at + 8 <= fileSize && ReadHead(read, at, &head)) {
        // Set before the checks, so each early return below reports the start of the chunk that
        // was not accepted.
        walk.end = at;
        if (!AviIsChunkId(head.id) || Is(head.id, "RIFF")) return walk;
        if (Is(head.id, "idx1")) {
            walk.atIndex = true;
            return walk;
        }
        if (at + 8 + uint64_t{head.size} > fileSize) return walk;  // cut off by the end
        if (Is(head.id, "LIST") && head.size >= 4) {
            uint8_t type[4];
            if (!read(at + 8, type, 4)) return walk;
            if (Is(type, "rec ")) {
                at += 12;  // a group of chunks: they follow
                continue;
            }
        } else if (!Is(head.id, "LIST") && !Is(head.id, "JUNK")) {
            // OpenDML index chunks such as "ix00" arrive here too, so a visitor that wants stream
            // data must check the id.
            AviChunk chunk;
            std::memcpy(chunk.id, head.id, 4);
            chunk.offset = at;
            chunk.size = head.size;
            if (!visit(chunk)) {
                // The chunk that made the visitor stop is whole, so the reported end lies after
                // it.
                walk.end = NextChunk(read, at, head.size, fileSize, kChainDepth);
                return walk;
            }
        }
        at = NextChunk(read, at, head.size, fileSize, kChainDepth);
    }
    // The clamp matters when `from` is already past the file's end and the loop never runs.
    walk.end = std::min(at, fileSize);
    return walk;
}
