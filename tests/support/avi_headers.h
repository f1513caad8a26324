// The stream list of a test AVI with one H.264 stream at 25 pictures a second, for
// CAviFile::Format::header (CAviFile::HeaderProc); the picture size is the file's to choose.
#pragma once

#include <cstdint>

#include "avi/avi_file.h"

namespace tavro_test {

inline uint32_t H264StreamList(const CAviFile::Counts &counts, uint8_t *h, uint32_t width, uint32_t height) {
    CAviFile::PutId(h + 12, "LIST");
    CAviFile::Put32(h + 16, 192);
    CAviFile::PutId(h + 20, "hdrl");
    CAviFile::PutId(h + 24, "avih");
    CAviFile::Put32(h + 28, 56);
    CAviFile::Put32(h + 32, 40000);
    CAviFile::Put32(h + 48, counts.videoFrames);
    CAviFile::Put32(h + 56, 1);
    CAviFile::Put32(h + 64, width);
    CAviFile::Put32(h + 68, height);
    CAviFile::PutId(h + 88, "LIST");
    CAviFile::Put32(h + 92, 116);
    CAviFile::PutId(h + 96, "strl");
    CAviFile::PutId(h + 100, "strh");
    CAviFile::Put32(h + 104, 56);
    CAviFile::PutId(h + 108, "vids");
    CAviFile::PutId(h + 112, "H264");
    CAviFile::Put32(h + 128, 1);
    CAviFile::Put32(h + 132, 25);
    CAviFile::Put32(h + 140, counts.videoFrames);
    CAviFile::PutId(h + 164, "strf");
    CAviFile::Put32(h + 168, 40);
    CAviFile::Put32(h + 172, 40);
    CAviFile::Put32(h + 176, width);
    CAviFile::Put32(h + 180, height);
    CAviFile::Put16(h + 184, 1);
    CAviFile::Put16(h + 186, 24);
    CAviFile::PutId(h + 188, "H264");
    return 212;
}

}  // namespace tavro_test
