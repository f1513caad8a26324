// Draws I420 pictures into an X11 window through a device context of the platform layer, scaled
// with libswscale to the window's size. Works on TrueColor visuals of 15, 16, 24 or 32 bits per
// pixel; on any other visual it draws nothing.
//
// Each painter draws through a connection of the player's (draw_connection.h), not the process's
// shared one, and puts its pictures with MIT-SHM shared images (XShmPutImage), or with XPutImage
// when the server has no MIT-SHM or cannot attach our memory (a server on another host). Per picture
// it sends the one drawing request and waits only for the server's answer to it: the window's size
// and mapping are learnt when it binds and again when the window's structure events say they
// changed (and at least once a second, for changes of its ancestors that bring no event of its
// own). The scaler and the image are made again only when the window's or the picture's size
// changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "draw_connection.h"
#include "platform/win_gdi.h"

struct SwsContext;

namespace tavro_player {

struct I420View {
    const uint8_t *data;  // Y, U, V planes packed one after the other without row padding
    int width;
    int height;
};

// A region of the picture in 8192 x 8192 space.
struct CropRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

class CWindowPainter {
public:
    // What the painter did so far, for tests and measurements.
    struct Stats {
        bool sharedMemory = false;  // the current image is a MIT-SHM one
        uint64_t imagesMade = 0;
        uint64_t scalersMade = 0;
        uint64_t windowQueries = 0;  // round trips asking for the window's attributes
    };

    CWindowPainter();
    ~CWindowPainter();
    CWindowPainter(const CWindowPainter &) = delete;
    CWindowPainter &operator=(const CWindowPainter &) = delete;

    // Draws the picture (or its crop, when given) filling the window. True only when the server took
    // the picture: false for window 0, without a display, for a window that is gone or not viewable,
    // and on visuals it cannot serve.
    bool Paint(uintptr_t window, const I420View &picture, const CropRect *crop);
    // The device context the last picture was drawn through (null before).
    tavro_platform::HDC DeviceContext() const { return m_dc; }
    // Frees the device context, the image and the connection.
    void Release();
    Stats GetStats() const { return m_stats; }

    // For tests: false makes the images made from now on plain ones, put with XPutImage.
    static void UseSharedMemory(bool use);

private:
    struct Image;

    bool Bind(uintptr_t window);
    // Brings what is known of the window up to date; false when it cannot be drawn into now.
    bool Current();
    bool Query();
    bool PrepareImage();
    bool MakeSharedImage(int width);
    bool MakePlainImage(int width);
    void FreeImage();
    bool PrepareScaler(int sourceWidth, int sourceHeight);

    std::shared_ptr<CDrawConnection> m_connection;
    CDrawConnection::Watch *m_watch = nullptr;
    uintptr_t m_window = 0;
    tavro_platform::HDC m_dc = nullptr;

    // The window as last asked.
    bool m_known = false;
    bool m_gone = false;
    bool m_viewable = false;
    int m_width = 0;
    int m_height = 0;
    int m_depth = 0;
    unsigned long m_visualId = 0;
    void *m_visual = nullptr;  // Xlib's Visual of the drawing connection
    int m_bitsPerPixel = 0;
    int m_format = -1;  // libswscale's pixel format, -1 when the visual cannot be served
    uint64_t m_seenChanges = 0;
    bool m_recheck = false;
    std::chrono::steady_clock::time_point m_queriedAt{};

    std::unique_ptr<Image> m_image;
    bool m_plainOnly = false;  // a shared put failed on this window: plain images from now on

    SwsContext *m_scaler = nullptr;
    int m_scaleKey[5] = {0, 0, 0, 0, -1};  // source width, height, target width, height, format

    Stats m_stats;
};

}  // namespace tavro_player
