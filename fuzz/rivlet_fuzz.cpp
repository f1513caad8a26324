// The maker's stream as the recorder's frame reader receives it. Input: byte 0 sets the reader's
// buffer size (16 + 16 x byte), byte 1 the size of the blocks the rest is fed in. Every frame handed
// out must be a run of the bytes fed, after the previous frame, with the length its header announces
// and no larger than the buffer; a frame marked valid follows the previous one without a gap; the
// frames' lengths never add up to more than was fed.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "player/private_frame.h"
#include "rivlet/rivlet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const unsigned bufferSize = 16u + 16u * data[0];
    const size_t block = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;

    void *reader = RIVLET_Create(0, bufferSize);
    TAVRO_FUZZ_CHECK(reader != nullptr);
    size_t fed = 0;
    size_t lastEnd = 0;  // where the previous frame ended in the stream
    size_t total = 0;
    for (size_t offset = 0; offset < size; offset += block) {
        const size_t n = std::min(block, size - offset);
        TAVRO_FUZZ_CHECK(RIVLET_InputData(reader, data + offset, static_cast<unsigned>(n)) == RIVLET_OK);
        fed += n;
        while (const RIVLET_FRAME *f = RIVLET_GetNextFrame(reader)) {
            TAVRO_FUZZ_CHECK(f->nLength >= 8 && f->nLength <= bufferSize);
            TAVRO_FUZZ_CHECK(f->nLength == f->nHeaderSize + tavro_private_frame::PayloadLength(f->pData));
            TAVRO_FUZZ_CHECK(f->nHeaderSize == tavro_private_frame::HeaderSize(f->pData[3]));
            const uint8_t *at = std::search(data + lastEnd, data + fed, f->pData, f->pData + f->nLength);
            TAVRO_FUZZ_CHECK(at != data + fed);
            const size_t pos = static_cast<size_t>(at - data);
            if (f->nValid != 0) TAVRO_FUZZ_CHECK(pos == lastEnd);
            lastEnd = pos + f->nLength;
            total += f->nLength;
            TAVRO_FUZZ_CHECK(lastEnd <= fed && total <= fed);
        }
    }
    RIVLET_Destroy(reader);
    return 0;
}
