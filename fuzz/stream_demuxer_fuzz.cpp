// The byte stream a port of the player receives from the SDK's live-data callback. Input: byte 0
// sets the largest frame the demuxer takes (in steps of 64 bytes), byte 1 the size of the blocks
// the rest is fed in, byte 2 after how many units the sink stops a feed (0: never). Every byte fed
// must come out once, as stream data or as a frame with its header, or still be held back; a frame
// is never larger than the limit; a stopped feed holds nothing back.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "stream_demuxer.h"

namespace {

using tavro_player::CStreamDemuxer;

// Where the sum of the bytes read goes, so that the reads are not left out.
volatile unsigned g_byteSum;

size_t HeaderBytes(const CStreamDemuxer::Unit &unit) {
    switch (unit.kind) {
        case CStreamDemuxer::UnitKind::AnnexB: return 0;
        case CStreamDemuxer::UnitKind::VideoFrame: return unit.keyFrame ? 16 : 8;
        case CStreamDemuxer::UnitKind::Audio:
        case CStreamDemuxer::UnitKind::Info: return 8;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t maxFrame = static_cast<size_t>(data[0]) * 64;
    const size_t block = static_cast<size_t>(data[1]) + 1;
    const unsigned stopAfter = data[2];
    data += 3;
    size -= 3;

    CStreamDemuxer demuxer(maxFrame);
    size_t fed = 0;
    size_t accounted = 0;
    unsigned units = 0;
    unsigned sum = 0;
    const CStreamDemuxer::Sink sink = [&](const CStreamDemuxer::Unit &unit) {
        if (unit.kind == CStreamDemuxer::UnitKind::AnnexB) {
            TAVRO_FUZZ_CHECK(unit.size > 0 && !unit.keyFrame);
        } else {
            TAVRO_FUZZ_CHECK(unit.size <= maxFrame);
        }
        // Reads every byte handed over, so that a unit reaching past its data is seen.
        for (size_t i = 0; i < unit.size; ++i) sum += unit.data[i];
        accounted += HeaderBytes(unit) + unit.size;
        return stopAfter == 0 || ++units % stopAfter != 0;
    };
    for (size_t offset = 0; offset < size; offset += block) {
        const size_t n = size - offset < block ? size - offset : block;
        fed += n;
        if (!demuxer.Feed(data + offset, n, sink)) {
            TAVRO_FUZZ_CHECK(demuxer.HeldBytes() == 0);
            // The rest of a stopped feed is dropped.
            accounted = fed;
            continue;
        }
        TAVRO_FUZZ_CHECK(accounted + demuxer.HeldBytes() == fed);
    }
    demuxer.Reset();
    TAVRO_FUZZ_CHECK(demuxer.HeldBytes() == 0);
    g_byteSum = sum;
    return 0;
}
