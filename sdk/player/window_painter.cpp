#include "window_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tavro_player {
namespace {

constexpr int32_t kRegionSpace = 8192;

bool HostIsLittleEndian() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t *>(&probe) == 1;
}

// The libswscale layout of a TrueColor pixel; AV_PIX_FMT_NONE when we cannot serve the visual.
// 15, 16 and 32-bit pixels are written in the host's byte order, 24-bit ones least significant first.
AVPixelFormat PixelFormatFor(int bitsPerPixel, int depth, unsigned long red, unsigned long green, unsigned long blue) {
    if (bitsPerPixel == 32 && depth >= 24 && green == 0xFF00) {
        if (red == 0xFF0000 && blue == 0xFF) return AV_PIX_FMT_0RGB32;
        if (red == 0xFF && blue == 0xFF0000) return AV_PIX_FMT_0BGR32;
    }
    if (bitsPerPixel == 24 && green == 0xFF00) {
        if (red == 0xFF0000 && blue == 0xFF) return AV_PIX_FMT_BGR24;
        if (red == 0xFF && blue == 0xFF0000) return AV_PIX_FMT_RGB24;
    }
    if (bitsPerPixel == 16 && depth == 16 && green == 0x07E0) {
        if (red == 0xF800 && blue == 0x1F) return AV_PIX_FMT_RGB565;
        if (red == 0x1F && blue == 0xF800) return AV_PIX_FMT_BGR565;
    }
    if (bitsPerPixel == 16 && depth == 15 && green == 0x03E0) {
        if (red == 0x7C00 && blue == 0x1F) return AV_PIX_FMT_RGB555;
        if (red == 0x1F && blue == 0x7C00) return AV_PIX_FMT_BGR555;
    }
    return AV_PIX_FMT_NONE;
}

int BitsPerPixelFor(Display *display, int depth) {
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(display, &count);
    int bits = 0;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
    }
    if (formats != nullptr) XFree(formats);
    return bits;
}

// The region of the picture to show: the crop in picture pixels, on even positions so that the chroma
// planes start on a whole sample; the whole picture for no crop or a crop that makes no sense.
void SourceRect(const I420View &picture, const CropRect *crop, int *x, int *y, int *width, int *height) {
    *x = 0;
    *y = 0;
    *width = picture.width;
    *height = picture.height;
    if (crop == nullptr) return;
    if (crop->left < 0 || crop->top < 0 || crop->right > kRegionSpace || crop->bottom > kRegionSpace ||
        crop->left >= crop->right || crop->top >= crop->bottom) {
        return;
    }
    const int x0 = static_cast<int>(int64_t{crop->left} * picture.width / kRegionSpace) & ~1;
    const int y0 = static_cast<int>(int64_t{crop->top} * picture.height / kRegionSpace) & ~1;
    const int x1 = static_cast<int>(int64_t{crop->right} * picture.width / kRegionSpace);
    const int y1 = static_cast<int>(int64_t{crop->bottom} * picture.height / kRegionSpace);
    if (x1 - x0 < 2 || y1 - y0 < 2) return;
    *x = x0;
    *y = y0;
    *width = x1 - x0;
    *height = y1 - y0;
}

}  // namespace

CWindowPainter::~CWindowPainter() {
    Release();
    sws_freeContext(m_scaler);
}

void CWindowPainter::Release() {
    if (m_dc != nullptr) tavro_platform::ReleaseDC(m_window, m_dc);
    m_dc = nullptr;
    m_window = 0;
}

bool CWindowPainter::Bind(uintptr_t window) {
    if (window == 0) {
        Release();
        return false;
    }
    if (m_dc != nullptr && m_window == window) return true;
    Release();
    m_dc = tavro_platform::GetDC(window);
    if (m_dc == nullptr) return false;
    m_window = window;
    return true;
}

bool CWindowPainter::Paint(uintptr_t window, const I420View &picture, const CropRect *crop) {
    if (picture.width <= 0 || picture.height <= 0 || !Bind(window)) return false;
    Display *display = m_dc->display;
    const Window target = static_cast<Window>(m_dc->window);

    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, target, &attributes) == 0) return false;
    if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) return false;
    Visual *visual = attributes.visual;
    if (visual == nullptr || (visual->c_class != TrueColor && visual->c_class != DirectColor)) return false;
    const int bitsPerPixel = BitsPerPixelFor(display, attributes.depth);
    const AVPixelFormat format =
        PixelFormatFor(bitsPerPixel, attributes.depth, visual->red_mask, visual->green_mask, visual->blue_mask);
    if (format == AV_PIX_FMT_NONE) return false;

    int srcX = 0, srcY = 0, srcWidth = 0, srcHeight = 0;
    SourceRect(picture, crop, &srcX, &srcY, &srcWidth, &srcHeight);
    const int lumaStride = picture.width;
    const int chromaStride = (picture.width + 1) / 2;
    const uint8_t *luma = picture.data;
    const uint8_t *cb = luma + static_cast<size_t>(lumaStride) * picture.height;
    const uint8_t *cr = cb + static_cast<size_t>(chromaStride) * ((picture.height + 1) / 2);
    const uint8_t *const source[4] = {luma + static_cast<size_t>(srcY) * lumaStride + srcX,
                                      cb + static_cast<size_t>(srcY / 2) * chromaStride + srcX / 2,
                                      cr + static_cast<size_t>(srcY / 2) * chromaStride + srcX / 2, nullptr};
    const int sourceStrides[4] = {lumaStride, chromaStride, chromaStride, 0};

    const int width = attributes.width;
    const int height = attributes.height;
    const int stride = ((width * bitsPerPixel / 8) + 3) & ~3;
    m_pixels.resize(static_cast<size_t>(stride) * height);
    m_scaler = sws_getCachedContext(m_scaler, srcWidth, srcHeight, AV_PIX_FMT_YUV420P, width, height, format,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (m_scaler == nullptr) return false;
    uint8_t *const target4[4] = {m_pixels.data(), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {stride, 0, 0, 0};
    sws_scale(m_scaler, source, sourceStrides, 0, srcHeight, target4, targetStrides);

    XImage *image = XCreateImage(display, visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0,
                                 reinterpret_cast<char *>(m_pixels.data()), static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, stride);
    if (image == nullptr) return false;
    image->byte_order = (bitsPerPixel == 24 || HostIsLittleEndian()) ? LSBFirst : MSBFirst;
    XInitImage(image);

    // The display lock keeps other threads' requests out of the serial range checked below.
    XLockDisplay(display);
    const unsigned long first = NextRequest(display);
    XPutImage(display, target, m_dc->gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    const unsigned long end = NextRequest(display);
    XUnlockDisplay(display);
    image->data = nullptr;  // the pixels are ours
    XDestroyImage(image);
    XSync(display, False);
    return !tavro_platform::XRequestsFailed(first, end);
}

}  // namespace tavro_player
