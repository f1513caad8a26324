// Window handles, device contexts and window rectangles on X11.
//
// A window handle is an X11 window id, as QWidget::winId() gives it on Linux. A device context is a
// small object for one such window: an X connection, the window id and a graphics context of its
// own. GetDC makes it on the process's shared connection; CreateDC on a connection the caller opened
// with OpenXConnection (the player's painters draw through connections of their own, so that no
// drawing thread waits for another's requests). GetWindowRect asks the X server where the window is
// on its screen. Without an X display (DISPLAY unset or unreachable) or for handle 0, GetDC gives
// null and GetWindowRect false, so callers skip drawing and go on with everything else.
//
// This header includes no X11 header (whose macros clash with Qt's names); the X types appear only as
// the incomplete structs behind Xlib's Display and GC typedefs.
#pragma once

#include <cstdint>

struct _XDisplay;
struct _XGC;

namespace tavro_platform {

using HWND = uintptr_t;

struct DeviceContext {
    _XDisplay *display;    // the connection it was made on (GetDC: SharedXDisplay); never closed by ReleaseDC
    unsigned long window;  // the X window id the context was made for
    _XGC *gc;              // owned by the context, freed by ReleaseDC
};
using HDC = DeviceContext *;

// A window's rectangle in screen coordinates; right and bottom are exclusive.
struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// Makes Xlib safe for use from several threads. Runs XInitThreads once per process and installs an
// error handler that keeps the errors of the shared connection (a window the host destroyed while we
// draw into it) and hands those of the connections made by OpenXConnection to their sinks, instead of
// ending the process; errors of other connections go on to the handler that was installed before.
// Call it before any other Xlib call; every function here calls it first.
void InitXThreads();

// Where the errors of a connection made by OpenXConnection go: the serial of the failed request and
// the X error code, on whichever thread read the error, while Xlib holds that connection's lock (so
// a sink must not call Xlib on it, nor wait for a thread that does).
using XErrorSink = void (*)(void *user, unsigned long serial, int errorCode);
// A connection of the caller's own to the display DISPLAY names, beside the shared one (which opens
// first); null when there is no display or the server takes no more clients. Close it with
// CloseXConnection.
//
// Xlib's extension library keeps one process-wide record of the connections on which an extension
// was set up and frees it when the last of them closes, without a lock, while another thread may be
// setting one up. So the shared connection, which stays open for the life of the process, sets an
// extension up as it opens, and the extension set-ups and the closes of these connections run one at
// a time: set an extension up on such a connection only through SetUpSharedMemory.
_XDisplay *OpenXConnection(XErrorSink sink, void *user);
// Closes a connection made by OpenXConnection; its sink is not called any more once this returns,
// and errors that arrive while it closes are dropped.
void CloseXConnection(_XDisplay *display);
// Sets MIT-SHM up on a connection made by OpenXConnection: true when the server offers it. Its later
// calls (images, attaches, puts) find it set up and need no lock.
bool SetUpSharedMemory(_XDisplay *display);
// A device context for the window on the given connection, made without a round trip: the caller
// has made sure the window exists. Null for handle 0 or no connection. Release it with ReleaseDC
// (which leaves the connection open).
HDC CreateDC(_XDisplay *display, HWND window);

// The one X connection the library draws through, opened on first use from DISPLAY and never closed;
// null when there is no display. A failed open is not retried.
_XDisplay *SharedXDisplay();

// A device context for the window; null for handle 0, without a display, or when the server knows no
// such window. Release it with ReleaseDC.
HDC GetDC(HWND window);
// Frees a context made by GetDC for the same window: 1; 0 (and nothing freed) for a null context or a
// context of another window.
int ReleaseDC(HWND window, HDC dc);
// The window's rectangle on its screen; false for handle 0, a null rect, no display or an unknown
// window (the rect is then left as it was).
bool GetWindowRect(HWND window, RECT *rect);

// Whether a request on the shared connection with a serial in [first, end) failed that named the
// window or was one of the extension with the major opcode given (0: none). The caller reads
// NextRequest before its requests and again after XSync, which collects their errors; other threads
// may send requests in between, and their failures count only when they are of the same window or
// extension.
bool XRequestsFailed(unsigned long first, unsigned long end, unsigned long window, int majorOpcode);

}  // namespace tavro_platform

// The Win32 spellings the library's code uses.
using HWND = tavro_platform::HWND;
using HDC = tavro_platform::HDC;
using RECT = tavro_platform::RECT;
using tavro_platform::GetDC;
using tavro_platform::GetWindowRect;
using tavro_platform::ReleaseDC;
