// Draws I420 pictures into an X11 window through a device context of the platform layer: scaled with
// libswscale to the window's current size and put with XPutImage. Works on TrueColor visuals of 15,
// 16, 24 or 32 bits per pixel; on any other visual it draws nothing.
#pragma once

#include <cstdint>
#include <vector>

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
    CWindowPainter() = default;
    ~CWindowPainter();
    CWindowPainter(const CWindowPainter &) = delete;
    CWindowPainter &operator=(const CWindowPainter &) = delete;

    // Draws the picture (or its crop, when given) filling the window. True only when the server took
    // the picture: false for window 0, without a display, for a window that is gone or not viewable,
    // and on visuals it cannot serve.
    bool Paint(uintptr_t window, const I420View &picture, const CropRect *crop);
    // The device context the last picture was drawn through (null before).
    tavro_platform::HDC DeviceContext() const { return m_dc; }
    // Frees the device context.
    void Release();

private:
    bool Bind(uintptr_t window);

    uintptr_t m_window = 0;
    tavro_platform::HDC m_dc = nullptr;
    SwsContext *m_scaler = nullptr;
    std::vector<uint8_t> m_pixels;
};

}  // namespace tavro_player
