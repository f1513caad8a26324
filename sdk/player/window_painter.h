// Draws I420 pictures into an X11 window through a device context of the platform layer, scaled
// with libswscale to the window's size. Works on TrueColor visuals of 15, 16, 24 or 32 bits per
// pixel; on any other visual it draws nothing.
//
// Each painter draws through a connection of the player's (draw_connection.h), not the process's
// shared one, and puts its pictures with MIT-SHM shared images (XShmPutImage), or with XPutImage
// when the server has no MIT-SHM or cannot attach our memory (a server on another host). Per picture
// it sends the one drawing request and waits only for the server's answer to it. What it knows of
// the window (size, mapping, visual) its connection learns when the painter binds, from one question
// whose answer the first picture waits for, and from the window's structure events after that; a
// question asked later (after a failed put, a mapping) is never waited for: the pictures go on with
// what is known meanwhile. The scaler and the image are made again only when the window's or the
// picture's size changes.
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
        uint64_t windowQueries = 0;  // questions about the window's attributes sent to the server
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

    // Watches the window, and asks about it, unless it is the one watched already; true when bound.
    bool Bind(uintptr_t window);
    // Brings what is known of the window up to date, without waiting for the server (except for the
    // first answer after a bind); false when it cannot be drawn into now.
    bool Current();
    // Takes what the connection knows of the window; false when nothing is known yet.
    bool TakeFacts();
    bool PrepareImage();
    bool MakeSharedImage(int width);
    bool MakePlainImage(int width);
    void FreeImage();
    bool PrepareScaler(int sourceWidth, int sourceHeight);

    std::shared_ptr<CDrawConnection> m_connection;
    CDrawConnection::Watch *m_watch = nullptr;
    uintptr_t m_window = 0;
    tavro_platform::HDC m_dc = nullptr;

    // The window as last known.
    bool m_fresh = false;  // bound since the last picture: its first answer is waited for
    bool m_viewable = false;
    int m_width = 0;
    int m_height = 0;
    int m_depth = 0;
    unsigned long m_visualId = 0;
    void *m_visual = nullptr;  // Xlib's Visual of the drawing connection
    int m_bitsPerPixel = 0;
    int m_format = -1;  // libswscale's pixel format, -1 when the visual cannot be served
    // Since when the window is gone, if it is; it is watched anew once a second, as its id may come back.
    std::chrono::steady_clock::time_point m_goneSince{};
    bool m_gone = false;
    // A put failed: the answer after which the painter knows whether the window or the image was at fault.
    bool m_putFailed = false;
    bool m_failedShared = false;
    uint64_t m_failureAnswer = 0;
    uint64_t m_answers = 0;  // answers about the window so far

    std::unique_ptr<Image> m_image;
    bool m_plainOnly = false;  // a shared put failed on this window: plain images from now on

    SwsContext *m_scaler = nullptr;
    int m_scaleKey[5] = {0, 0, 0, 0, -1};  // source width, height, target width, height, format

    Stats m_stats;
};

}  // namespace tavro_player
