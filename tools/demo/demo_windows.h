// The demo's native windows: plain X11 top-level windows whose ids the library draws into, and
// their screenshots as PNG files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QImage;

namespace tavro_demo {

class DemoWindow {
public:
    // One display connection for all windows of the demo.
    static bool OpenDisplay();
    static void CloseDisplay();

    // A mapped window at (x, y) with a title; null when it cannot be made or shown.
    static std::unique_ptr<DemoWindow> Create(int x, int y, int width, int height, const std::string &title);
    // A window made by someone else (a Qt widget's native window), for its screenshots, once it is
    // viewable; `pump` runs while waiting (the owner's event processing). Not destroyed here.
    static std::unique_ptr<DemoWindow> Adopt(unsigned long window, const std::function<void()> &pump);
    ~DemoWindow();
    DemoWindow(const DemoWindow &) = delete;
    DemoWindow &operator=(const DemoWindow &) = delete;

    uintptr_t Handle() const { return m_window; }
    // Reads the window's contents back from the server and writes them as a PNG file. Returns the
    // share of pixels that are not black, in percent (at least 1 when any is); -1 when the picture
    // could not be read or written.
    int SaveScreenshot(const std::string &path) const;
    // The share of the window's pixels that are not black, as SaveScreenshot gives it, without
    // writing a file.
    int LitPercent() const;

private:
    // Writes the window's contents into `picture`; false when they could not be read.
    bool Grab(QImage *picture) const;
    DemoWindow(unsigned long window, bool owned) : m_window(window), m_owned(owned) {}
    unsigned long m_window;
    bool m_owned;
};

}  // namespace tavro_demo
