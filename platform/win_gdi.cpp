#include "platform/win_gdi.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace tavro_platform {
namespace {

std::once_flag g_threadsOnce;
std::once_flag g_displayOnce;
Display *g_display = nullptr;

// The last errors of the shared connection, kept so that a thread can tell whether its own requests
// failed. A short ring is enough: a thread looks only at errors since its requests began.
struct XErrorRecord {
    unsigned long serial = 0;
    unsigned long resource = 0;  // the window, context or other resource the request named
    int request = 0;             // the major opcode of the failed request
    bool used = false;
};
std::mutex g_errorMutex;
std::array<XErrorRecord, 64> g_errors;
size_t g_nextError = 0;
XErrorHandler g_previousHandler = nullptr;

// The connections made by OpenXConnection and where their errors go; a null sink drops them (the
// connection is being closed).
struct OwnConnection {
    Display *display;
    XErrorSink sink;
    void *user;
};
std::mutex g_ownMutex;
std::vector<OwnConnection> g_own;

// The extension set-ups and the closes of the connections made by OpenXConnection, one at a time
// (win_gdi.h says why). Taken under the player's pool lock; under it only Xlib's locks and the error
// handler's (a close collects the connection's last errors) follow.
std::mutex g_extensionMutex;

int OnXError(Display *display, XErrorEvent *event) {
    if (display != nullptr && display == g_display) {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        g_errors[g_nextError] = XErrorRecord{event->serial, event->resourceid, event->request_code, true};
        g_nextError = (g_nextError + 1) % g_errors.size();
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_ownMutex);
        for (const OwnConnection &own : g_own) {
            if (own.display != display) continue;
            if (own.sink != nullptr) own.sink(own.user, event->serial, event->error_code);
            return 0;
        }
    }
    return g_previousHandler != nullptr ? g_previousHandler(display, event) : 0;
}

}  // namespace

void InitXThreads() {
    std::call_once(g_threadsOnce, [] {
        XInitThreads();
        g_previousHandler = XSetErrorHandler(OnXError);
    });
}

_XDisplay *SharedXDisplay() {
    InitXThreads();
    std::call_once(g_displayOnce, [] {
        g_display = XOpenDisplay(nullptr);
        // Keeps the process's record of the connections with an extension set up for good.
        if (g_display != nullptr) XShmQueryExtension(g_display);
    });
    return g_display;
}

_XDisplay *OpenXConnection(XErrorSink sink, void *user) {
    // The shared connection opens first, with its extension set up (above).
    if (SharedXDisplay() == nullptr) return nullptr;
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    // Opening sends no request that can fail; the requests that can come only after this returns.
    std::lock_guard<std::mutex> lock(g_ownMutex);
    g_own.push_back(OwnConnection{display, sink, user});
    return display;
}

void CloseXConnection(_XDisplay *display) {
    if (display == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_ownMutex);
        for (OwnConnection &own : g_own) {
            if (own.display == display) own.sink = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> closing(g_extensionMutex);
        XCloseDisplay(display);
    }
    std::lock_guard<std::mutex> lock(g_ownMutex);
    g_own.erase(
        std::remove_if(g_own.begin(), g_own.end(), [&](const OwnConnection &own) { return own.display == display; }),
        g_own.end());
}

bool SetUpSharedMemory(_XDisplay *display) {
    if (display == nullptr) return false;
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    std::lock_guard<std::mutex> lock(g_extensionMutex);
    return XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
}

HDC CreateDC(_XDisplay *display, HWND window) {
    if (display == nullptr || window == 0) return nullptr;
    GC gc = XCreateGC(display, static_cast<Window>(window), 0, nullptr);
    if (gc == nullptr) return nullptr;
    return new DeviceContext{display, static_cast<unsigned long>(window), gc};
}

HDC GetDC(HWND window) {
    if (window == 0) return nullptr;
    Display *display = SharedXDisplay();
    if (display == nullptr) return nullptr;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, static_cast<Window>(window), &attributes) == 0) return nullptr;
    GC gc = XCreateGC(display, static_cast<Window>(window), 0, nullptr);
    if (gc == nullptr) return nullptr;
    return new DeviceContext{display, static_cast<unsigned long>(window), gc};
}

int ReleaseDC(HWND window, HDC dc) {
    if (dc == nullptr || dc->window != window) return 0;
    XFreeGC(dc->display, dc->gc);
    XFlush(dc->display);
    delete dc;
    return 1;
}

bool GetWindowRect(HWND window, RECT *rect) {
    if (window == 0 || rect == nullptr) return false;
    Display *display = SharedXDisplay();
    if (display == nullptr) return false;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, static_cast<Window>(window), &attributes) == 0) return false;
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, static_cast<Window>(window), attributes.root, 0, 0, &x, &y, &child)) {
        return false;
    }
    *rect = RECT{x, y, x + attributes.width, y + attributes.height};
    return true;
}

bool XRequestsFailed(unsigned long first, unsigned long end, unsigned long window, int majorOpcode) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    for (const XErrorRecord &error : g_errors) {
        // Serials wrap around; differences keep their order either way.
        if (!error.used || error.serial - first >= end - first) continue;
        if (error.resource == window || (majorOpcode != 0 && error.request == majorOpcode)) return true;
    }
    return false;
}

}  // namespace tavro_platform
