/*
 * Turns one I420 picture into a complete BMP image in memory and writes it to disk in a single
 * call. The headers are filled first, then swscale converts the planes to BGR rows, which are
 * copied in reverse order behind the headers. The path is opened only after all that, so a
 * rejected picture or a missing scaler leaves an existing file there untouched.
 */
#include "bmp_file.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tavro_player {
namespace {

// Stores the low 16 bits, low byte first whatever the host's byte order; higher bits are dropped,
// which PutLe32 relies on when it passes its whole value.
void PutLe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t *p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

}  // namespace

bool WriteBmp24(const char *path, const I420View &picture) {
    if (path == nullptr || picture.data == nullptr || picture.width <= 0 || picture.height <= 0) return false;
    const int width = picture.width;
    const int height = picture.height;
    // Rounds up to a multiple of 4: width 5 gives 15 bytes of pixels, (15 + 3) & ~3 = 16.
    const uint32_t rowSize = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    const uint32_t imageSize = rowSize * static_cast<uint32_t>(height);

    // The zero fill matters: header fields not set below (reserved, compression, palette counts)
    // and the row padding must read as 0.
    std::vector<uint8_t> file(kFileHeaderSize + kInfoHeaderSize + imageSize, 0);
    uint8_t *header = file.data();
    header[0] = 'B';
    header[1] = 'M';
    PutLe32(header + 2, static_cast<uint32_t>(file.size()));
    PutLe32(header + 10, kFileHeaderSize + kInfoHeaderSize);
    uint8_t *info = header + kFileHeaderSize;
    PutLe32(info + 0, kInfoHeaderSize);
    PutLe32(info + 4, static_cast<uint32_t>(width));
    PutLe32(info + 8, static_cast<uint32_t>(height));  // positive: rows bottom-up
    PutLe16(info + 12, 1);                             // planes
    PutLe16(info + 14, 24);                            // bits per pixel
    PutLe32(info + 20, imageSize);
    PutLe32(info + 24, 2835);  // 72 dpi
    PutLe32(info + 28, 2835);

    SwsContext *scaler = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGR24,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) return false;
    // The planes lie back to back without row padding, chroma halves rounded up: for 5x3, cb
    // starts at 15 and cr at 15 + 3 * 2 = 21.
    const int chromaStride = (width + 1) / 2;
    const uint8_t *luma = picture.data;
    const uint8_t *cb = luma + static_cast<size_t>(width) * height;
    const uint8_t *cr = cb + static_cast<size_t>(chromaStride) * ((height + 1) / 2);
    const uint8_t *const source[4] = {luma, cb, cr, nullptr};
    const int sourceStrides[4] = {width, chromaStride, chromaStride, 0};
    // Converted top-down with some slack (the converter may write a little past a row), then stored
    // bottom-up as BMP wants it.
    std::vector<uint8_t> converted(static_cast<size_t>(rowSize) * height + 64);
    uint8_t *const target[4] = {converted.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(rowSize), 0, 0, 0};
    sws_scale(scaler, source, sourceStrides, 0, height, target, targetStrides);
    uint8_t *pixels = header + kFileHeaderSize + kInfoHeaderSize;
    for (int row = 0; row < height; ++row) {
        // With height 3, row 0 lands in slot 2; only the pixel bytes are copied, so the padding
        // stays zero.
        std::memcpy(pixels + static_cast<size_t>(rowSize) * (height - 1 - row),
                    converted.data() + static_cast<size_t>(rowSize) * row, static_cast<size_t>(width) * 3);
    }
    sws_freeContext(scaler);

    std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(path, "wb"), &std::fclose);
    if (!out) return false;
    if (std::fwrite(file.data(), 1, file.size(), out.get()) != file.size()) return false;
    // Buffered bytes may reach the disk only here, so the result of closing counts; release()
    // keeps the deleter from closing a second time.
    return std::fclose(out.release()) == 0;
}

}  // namespace tavro_player
