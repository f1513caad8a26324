#include "window_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tavro_player {
namespace {

constexpr int32_t kRegionSpace = 8192;
// How long a picture may wait for the server to take it (and the first picture after a bind for
// the first answer about the window), and how often a window that is gone is watched anew.
constexpr std::chrono::milliseconds kDrawWait{1000};
constexpr std::chrono::milliseconds kRewatchGoneEvery{1000};

std::atomic<bool> g_useSharedMemory{true};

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

struct CWindowPainter::Image {
    XImage *image = nullptr;
    bool shared = false;
    XShmSegmentInfo segment{};
    unsigned long attachFirst = 0;  // the serials of the attach request
    unsigned long attachEnd = 0;
    bool removed = false;        // the segment is marked for removal
    std::vector<uint8_t> plain;  // the pixels of a plain image
    int width = 0;               // the window size, picture format and visual it was made for
    int height = 0;
    int format = -1;
    int depth = 0;
    void *visual = nullptr;
};

void CWindowPainter::UseSharedMemory(bool use) { g_useSharedMemory.store(use); }

CWindowPainter::CWindowPainter() = default;

CWindowPainter::~CWindowPainter() {
    Release();
    sws_freeContext(m_scaler);
}

void CWindowPainter::Release() {
    if (m_connection != nullptr && m_watch != nullptr) m_connection->Settle(m_watch, kDrawWait);
    FreeImage();
    if (m_dc != nullptr) tavro_platform::ReleaseDC(m_window, m_dc);
    m_dc = nullptr;
    if (m_watch != nullptr) m_connection->RemoveWatch(m_watch);
    m_watch = nullptr;
    m_connection.reset();
    m_window = 0;
    m_fresh = false;
    m_gone = false;
    m_viewable = false;
    m_visual = nullptr;
    m_visualId = 0;
    m_depth = 0;
    m_format = -1;
    m_putFailed = false;
    m_plainOnly = false;
}

bool CWindowPainter::Bind(uintptr_t window) {
    if (window == 0) {
        Release();
        return false;
    }
    if (m_connection != nullptr && m_window == window) return true;
    Release();
    m_connection = CDrawConnection::Acquire();
    if (m_connection == nullptr) return false;
    m_watch = m_connection->AddWatch(window);
    ++m_stats.windowQueries;
    m_window = window;
    m_fresh = true;
    return true;
}

bool CWindowPainter::Current() {
    if (m_fresh) {
        // The one wait for the server outside a put: its answer about the window, on this painter's
        // connection, where no other question waits in front of it.
        m_fresh = false;
        m_connection->AwaitFacts(m_watch, kDrawWait);
    }
    if (m_connection->Refresh(m_watch)) ++m_stats.windowQueries;
    if (!TakeFacts()) return false;
    if (m_gone) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_goneSince < kRewatchGoneEvery) return false;
        // Watched anew without waiting: the answer comes with a later picture.
        const uintptr_t window = m_window;
        Release();
        if (Bind(window)) m_fresh = false;
        m_gone = true;
        m_goneSince = now;
        return false;
    }
    if (m_putFailed) {
        // Known only once the answer asked after the failure came; until then this window skips its
        // pictures (one, as a rule).
        if (m_answers < m_failureAnswer) return false;
        m_putFailed = false;
        if (m_failedShared && m_image != nullptr && m_image->shared) {
            // The window is there: the server refused the shared image.
            if (m_connection->RequestsFailed(m_image->attachFirst, m_image->attachEnd)) {
                m_connection->RefuseSharedMemory();
            }
            m_plainOnly = true;
            FreeImage();
        }
    }
    return m_viewable && m_format != AV_PIX_FMT_NONE && m_dc != nullptr;
}

bool CWindowPainter::TakeFacts() {
    const CDrawConnection::WindowFacts facts = m_connection->Facts(m_watch);
    if (facts.gone) {
        if (!m_gone) m_goneSince = std::chrono::steady_clock::now();
        m_gone = true;
        return true;
    }
    if (!facts.known) return false;
    m_gone = false;
    m_answers = facts.answers;
    m_viewable = facts.viewable && facts.drawable && facts.width > 0 && facts.height > 0;
    m_width = facts.width;
    m_height = facts.height;
    Display *display = m_connection->XDisplay();
    if (facts.visualId != m_visualId || facts.depth != m_depth) {
        m_visualId = facts.visualId;
        m_depth = facts.depth;
        m_visual = nullptr;
        m_format = AV_PIX_FMT_NONE;
        // The same visual as the drawing connection knows it (from its setup data: no round trip).
        XVisualInfo wanted{};
        wanted.visualid = facts.visualId;
        int count = 0;
        XVisualInfo *info = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
        if (info != nullptr && count > 0) {
            Visual *visual = info[0].visual;
            if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
                m_visual = visual;
                m_bitsPerPixel = BitsPerPixelFor(display, facts.depth);
                m_format = PixelFormatFor(m_bitsPerPixel, facts.depth, visual->red_mask, visual->green_mask,
                                          visual->blue_mask);
            }
        }
        if (info != nullptr) XFree(info);
    }
    if (m_dc == nullptr) m_dc = tavro_platform::CreateDC(display, m_window);
    return true;
}

bool CWindowPainter::PrepareImage() {
    Display *display = m_connection->XDisplay();
    // Shared images carry the server's byte order, which must be the one libswscale writes.
    const int hostOrder = HostIsLittleEndian() ? LSBFirst : MSBFirst;
    const bool orderFits = ImageByteOrder(display) == (m_bitsPerPixel == 24 ? LSBFirst : hostOrder);
    const bool wantShared = g_useSharedMemory.load() && !m_plainOnly && orderFits && m_connection->SharedMemory();
    if (m_image != nullptr && m_image->width == m_width && m_image->height == m_height && m_image->format == m_format &&
        m_image->depth == m_depth && m_image->visual == m_visual && m_image->shared == wantShared) {
        return true;
    }
    FreeImage();
    // Rows of whole 16-pixel groups keep libswscale on its aligned paths; only the window's width is put.
    const int paddedWidth = (m_width + 15) & ~15;
    // Shared memory this painter cannot get (the system's segments run out) is not asked for again.
    if (wantShared && !MakeSharedImage(paddedWidth)) m_plainOnly = true;
    if (m_image == nullptr && !MakePlainImage(paddedWidth)) return false;
    m_image->width = m_width;
    m_image->height = m_height;
    m_image->format = m_format;
    m_image->depth = m_depth;
    m_image->visual = m_visual;
    ++m_stats.imagesMade;
    m_stats.sharedMemory = m_image->shared;
    return true;
}

bool CWindowPainter::MakeSharedImage(int width) {
    Display *display = m_connection->XDisplay();
    auto image = std::make_unique<Image>();
    XImage *x =
        XShmCreateImage(display, static_cast<Visual *>(m_visual), static_cast<unsigned>(m_depth), ZPixmap, nullptr,
                        &image->segment, static_cast<unsigned>(width), static_cast<unsigned>(m_height));
    if (x == nullptr) return false;
    const size_t bytes = static_cast<size_t>(x->bytes_per_line) * static_cast<size_t>(x->height);
    image->segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (image->segment.shmid < 0) {
        XDestroyImage(x);
        return false;
    }
    void *address = shmat(image->segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        shmctl(image->segment.shmid, IPC_RMID, nullptr);
        XDestroyImage(x);
        return false;
    }
    image->segment.shmaddr = static_cast<char *>(address);
    image->segment.readOnly = False;
    x->data = image->segment.shmaddr;
    // Not waited for: a server that cannot reach our memory (one on another host) refuses the attach,
    // and then the first put; that put's failure turns this painter, and the connection, to plain
    // images (see Paint).
    XLockDisplay(display);
    const bool sent = XShmAttach(display, &image->segment) == True;
    // Read after the request: Xlib's count is right once it has sent one of its own.
    image->attachEnd = NextRequest(display);
    image->attachFirst = image->attachEnd - 1;
    XUnlockDisplay(display);
    XFlush(display);
    if (!sent) {
        shmctl(image->segment.shmid, IPC_RMID, nullptr);
        shmdt(address);
        x->data = nullptr;
        XDestroyImage(x);
        return false;
    }
    image->image = x;
    image->shared = true;
    m_image = std::move(image);
    return true;
}

bool CWindowPainter::MakePlainImage(int width) {
    Display *display = m_connection->XDisplay();
    auto image = std::make_unique<Image>();
    const int stride = ((width * m_bitsPerPixel / 8) + 3) & ~3;
    image->plain.resize(static_cast<size_t>(stride) * static_cast<size_t>(m_height));
    XImage *x = XCreateImage(display, static_cast<Visual *>(m_visual), static_cast<unsigned>(m_depth), ZPixmap, 0,
                             reinterpret_cast<char *>(image->plain.data()), static_cast<unsigned>(width),
                             static_cast<unsigned>(m_height), 32, stride);
    if (x == nullptr) return false;
    // Xlib turns the pixels into the server's order where that differs.
    x->byte_order = (m_bitsPerPixel == 24 || HostIsLittleEndian()) ? LSBFirst : MSBFirst;
    XInitImage(x);
    image->image = x;
    m_image = std::move(image);
    return true;
}

void CWindowPainter::FreeImage() {
    if (m_image == nullptr) return;
    Display *display = m_connection->XDisplay();
    if (m_image->shared) {
        // The server handles the detach after any put before it; our mapping can go at once.
        XShmDetach(display, &m_image->segment);
        XFlush(display);
        shmdt(m_image->segment.shmaddr);
        if (!m_image->removed) shmctl(m_image->segment.shmid, IPC_RMID, nullptr);
    }
    m_image->image->data = nullptr;  // the pixels are not Xlib's to free
    XDestroyImage(m_image->image);
    m_image.reset();
    m_stats.sharedMemory = false;
}

bool CWindowPainter::PrepareScaler(int sourceWidth, int sourceHeight) {
    const int key[5] = {sourceWidth, sourceHeight, m_width, m_height, m_format};
    if (m_scaler != nullptr && std::equal(key, key + 5, m_scaleKey)) return true;
    sws_freeContext(m_scaler);
    m_scaler = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_YUV420P, m_width, m_height,
                              static_cast<AVPixelFormat>(m_format), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (m_scaler == nullptr) return false;
    std::copy(key, key + 5, m_scaleKey);
    ++m_stats.scalersMade;
    return true;
}

bool CWindowPainter::Paint(uintptr_t window, const I420View &picture, const CropRect *crop) {
    if (picture.data == nullptr || picture.width <= 0 || picture.height <= 0 || !Bind(window)) return false;
    if (!Current() || !PrepareImage()) return false;

    int srcX = 0, srcY = 0, srcWidth = 0, srcHeight = 0;
    SourceRect(picture, crop, &srcX, &srcY, &srcWidth, &srcHeight);
    if (!PrepareScaler(srcWidth, srcHeight)) return false;
    const int lumaStride = picture.width;
    const int chromaStride = (picture.width + 1) / 2;
    const uint8_t *luma = picture.data;
    const uint8_t *cb = luma + static_cast<size_t>(lumaStride) * picture.height;
    const uint8_t *cr = cb + static_cast<size_t>(chromaStride) * ((picture.height + 1) / 2);
    const uint8_t *const source[4] = {luma + static_cast<size_t>(srcY) * lumaStride + srcX,
                                      cb + static_cast<size_t>(srcY / 2) * chromaStride + srcX / 2,
                                      cr + static_cast<size_t>(srcY / 2) * chromaStride + srcX / 2, nullptr};
    const int sourceStrides[4] = {lumaStride, chromaStride, chromaStride, 0};
    XImage *image = m_image->image;
    uint8_t *const target[4] = {reinterpret_cast<uint8_t *>(image->data), nullptr, nullptr, nullptr};
    const int targetStrides[4] = {image->bytes_per_line, 0, 0, 0};
    sws_scale(m_scaler, source, sourceStrides, 0, srcHeight, target, targetStrides);

    Display *display = m_connection->XDisplay();
    const Window drawable = static_cast<Window>(m_window);
    GC gc = m_dc->gc;
    const bool shared = m_image->shared;
    const auto width = static_cast<unsigned>(m_width);
    const auto height = static_cast<unsigned>(m_height);
    const auto send = [&] {
        if (shared) {
            XShmPutImage(display, drawable, gc, image, 0, 0, 0, 0, width, height, True);
        } else {
            XPutImage(display, drawable, gc, image, 0, 0, 0, 0, width, height);
        }
    };
    switch (m_connection->Draw(m_watch, send, !shared, kDrawWait)) {
        case CDrawConnection::Outcome::Drawn:
            // The server has attached the segment by now: marked for removal, it goes when both
            // sides let it go, even if the process ends abruptly.
            if (shared && !m_image->removed) {
                shmctl(m_image->segment.shmid, IPC_RMID, nullptr);
                m_image->removed = true;
            }
            return true;
        case CDrawConnection::Outcome::Failed: {
            // The window may be gone; if it is not, the shared image was what the server refused. An
            // answer asked now comes after every event the server sent before the failure, its
            // destruction included, and tells which (see Current).
            m_putFailed = true;
            m_failedShared = shared;
            bool asked = false;
            m_failureAnswer = m_connection->Ask(m_watch, &asked);
            if (asked) ++m_stats.windowQueries;
            return false;
        }
        case CDrawConnection::Outcome::TimedOut: return false;
    }
    return false;
}

}  // namespace tavro_player
