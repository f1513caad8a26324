// A top-level X11 window of the test's own display connection, as a host would create it, with its
// pixels read back from the server.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of the tests that do not use Xlib themselves

namespace tavro_test {

class X11TestWindow {
public:
    struct Rgb {
        int r, g, b;
    };
    // The window's pixels as 8-bit RGB, row by row.
    struct Pixels {
        int width = 0;
        int height = 0;
        std::vector<Rgb> rgb;
        const Rgb &At(int x, int y) const { return rgb[static_cast<size_t>(y * width + x)]; }
    };

    // A window at (x, y), not mapped yet; nullptr when there is no X display.
    static std::unique_ptr<X11TestWindow> CreateUnmapped(int x, int y, int width, int height);
    // A window at the origin, mapped and (unless the server hangs) shown; nullptr when there is no X display.
    static std::unique_ptr<X11TestWindow> Create(int width, int height);

    X11TestWindow(const X11TestWindow &) = delete;
    X11TestWindow &operator=(const X11TestWindow &) = delete;
    ~X11TestWindow();

    uintptr_t Handle() const { return m_window; }

    // Maps the window and waits until the server shows it.
    bool Map();
    // Takes the window off the screen; what was drawn into it is gone (the backing store is kept only
    // while it is mapped).
    void Unmap();
    void Resize(int width, int height);
    // Destroys the window before the object goes; Handle() then names a window that is gone.
    void Destroy();

    Pixels Grab();
    Rgb Pixel(int x, int y);
    // The number of pixels, sampled every `step` pixels in both directions, that are not black.
    int LitPixels(int step = 4);

private:
    X11TestWindow(_XDisplay *display, unsigned long window) : m_display(display), m_window(window) {}

    _XDisplay *m_display;
    unsigned long m_window;
    bool m_destroyed = false;
};

}  // namespace tavro_test
