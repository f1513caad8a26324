#include "media/window_event_watch.h"

#include "platform/win_gdi.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

CWindowEventWatch::~CWindowEventWatch() { Close(); }

// A window the host destroys while it is watched makes the next request fail; nothing is to be done
// then but stop hearing of it, which the destruction brings by itself.
void CWindowEventWatch::OnError(void *, unsigned long, int) {}

bool CWindowEventWatch::Open(uintptr_t window) {
    Close();
    if (window == 0) return false;
    m_display = tavro_platform::OpenXConnection(&CWindowEventWatch::OnError, this);
    if (m_display == nullptr) return false;
    m_window = window;
    XSelectInput(m_display, static_cast<Window>(window), ExposureMask | StructureNotifyMask);
    XFlush(m_display);
    return true;
}

void CWindowEventWatch::Close() {
    if (m_display == nullptr) return;
    tavro_platform::CloseXConnection(m_display);
    m_display = nullptr;
    m_window = 0;
}

int CWindowEventWatch::Fd() const { return m_display != nullptr ? ConnectionNumber(m_display) : -1; }

bool CWindowEventWatch::TakeRepaint() {
    if (m_display == nullptr) return false;
    bool repaint = false;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.xany.window != static_cast<Window>(m_window)) continue;
        switch (event.type) {
            // The last of a run of exposures stands for the run.
            case Expose: repaint = repaint || event.xexpose.count == 0; break;
            case ConfigureNotify:
            case MapNotify: repaint = true; break;
            default: break;
        }
    }
    return repaint;
}
