#include "host/host_window.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tavro_host_test {

HostWindow::HostWindow() {
    // Test programs connect to the one server at once, and a burst of connections can be refused for
    // a moment: a display that is set is asked again for up to a second.
    m_display = XOpenDisplay(nullptr);
    for (int attempt = 0; m_display == nullptr && std::getenv("DISPLAY") != nullptr && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_display = XOpenDisplay(nullptr);
    }
    if (m_display == nullptr) return;
    const int screen = DefaultScreen(m_display);
    m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, 352, 288, 0,
                                   BlackPixel(m_display, screen), BlackPixel(m_display, screen));
    XMapWindow(m_display, m_window);
    XSync(m_display, False);
}

HostWindow::~HostWindow() {
    if (m_display == nullptr) return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

std::vector<std::unique_ptr<HostWindow>> MakeHostWindows(size_t count) {
    std::vector<std::unique_ptr<HostWindow>> windows;
    for (size_t i = 0; i < count; ++i) {
        windows.push_back(std::make_unique<HostWindow>());
        if (windows.back()->Handle() == 0) return {};
    }
    return windows;
}

}  // namespace tavro_host_test
