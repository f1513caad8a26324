#include "support/x11_test_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/win_gdi.h"

namespace tavro_test {

namespace {

constexpr auto kMapWait = std::chrono::seconds(20);  // only a hang reaches it

// One colour channel of a pixel, scaled to 0..255.
int Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

X11TestWindow::Rgb RgbOf(XImage *image, int x, int y) {
    const unsigned long pixel = XGetPixel(image, x, y);
    return X11TestWindow::Rgb{Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                              Channel(pixel, image->blue_mask)};
}

}  // namespace

std::unique_ptr<X11TestWindow> X11TestWindow::CreateUnmapped(int x, int y, int width, int height) {
    tavro_platform::InitXThreads();
    // Many test programs connect to the one server at once, and a burst of connections can be
    // refused for a moment: a display that is set is asked again for up to a second.
    Display *display = XOpenDisplay(nullptr);
    for (int attempt = 0; display == nullptr && std::getenv("DISPLAY") != nullptr && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        display = XOpenDisplay(nullptr);
    }
    if (display == nullptr) return nullptr;
    const int screen = DefaultScreen(display);
    // Tests run in parallel against one server, and their windows overlap: backing store keeps what
    // is drawn into a covered area, and reads it back from there.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, screen);
    attributes.border_pixel = BlackPixel(display, screen);
    attributes.backing_store = WhenMapped;
    const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWBorderPixel | CWBackingStore, &attributes);
    return std::unique_ptr<X11TestWindow>(new X11TestWindow(display, window));
}

std::unique_ptr<X11TestWindow> X11TestWindow::Create(int width, int height) {
    auto window = CreateUnmapped(0, 0, width, height);
    // A window the server does not show reads back nothing, which the test's own checks then report.
    if (window != nullptr) window->Map();
    return window;
}

X11TestWindow::~X11TestWindow() {
    if (!m_destroyed) XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

bool X11TestWindow::Map() {
    XMapWindow(m_display, m_window);
    XSync(m_display, False);
    const auto until = std::chrono::steady_clock::now() + kMapWait;
    while (std::chrono::steady_clock::now() < until) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, m_window, &attributes) != 0 && attributes.map_state == IsViewable) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void X11TestWindow::Unmap() {
    XUnmapWindow(m_display, m_window);
    XSync(m_display, False);
}

void X11TestWindow::Resize(int width, int height) {
    XResizeWindow(m_display, m_window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(m_display, False);
}

void X11TestWindow::Destroy() {
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
    m_destroyed = true;
}

X11TestWindow::Pixels X11TestWindow::Grab() {
    Pixels out;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(m_display, m_window, &attributes) == 0) return out;
    XImage *image = XGetImage(m_display, m_window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.width = attributes.width;
    out.height = attributes.height;
    out.rgb.reserve(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) out.rgb.push_back(RgbOf(image, x, y));
    }
    XDestroyImage(image);
    return out;
}

X11TestWindow::Rgb X11TestWindow::Pixel(int x, int y) {
    XImage *image = XGetImage(m_display, m_window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return Rgb{0, 0, 0};
    const Rgb rgb = RgbOf(image, 0, 0);
    XDestroyImage(image);
    return rgb;
}

int X11TestWindow::LitPixels(int step) {
    const Pixels pixels = Grab();
    int lit = 0;
    for (int y = 0; y < pixels.height; y += step) {
        for (int x = 0; x < pixels.width; x += step) {
            const Rgb &rgb = pixels.At(x, y);
            if (rgb.r != 0 || rgb.g != 0 || rgb.b != 0) ++lit;
        }
    }
    return lit;
}

}  // namespace tavro_test
