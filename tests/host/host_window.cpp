#include "host/host_window.h"

#include <X11/Xlib.h>

namespace tavro_host_test {

HostWindow::HostWindow() {
    m_display = XOpenDisplay(nullptr);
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

}  // namespace tavro_host_test
