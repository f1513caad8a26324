#include "media/opengl_thread.h"

#include <QDebug>

#include "common/debug_log.h"
#include "platform/win_gdi.h"

// X11 and GL headers last: their macros (None, Bool, Status) clash with Qt's names.
#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace {

// What the window's pixel format must offer: drawn to a window through OpenGL, double buffered,
// RGBA with at least 16 colour bits and a depth buffer of at least 16 bits.
constexpr int kMinColourBits = 16;
constexpr int kMinDepthBits = 16;
// The lowest shading-language version the renderer's shaders are written for, compared as text.
constexpr char kMinShadingVersion[] = "1.50";
constexpr size_t kVersionChars = 4;

// On X11 a window's pixel format is its visual, fixed when the window was made: the check takes the
// window's own visual when it offers what the format asks for. The caller frees the result.
XVisualInfo *WindowPixelFormat(Display *display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return nullptr;
    XVisualInfo wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    if (info == nullptr) return nullptr;
    int useGl = 0, rgba = 0, doubleBuffer = 0, colourBits = 0, depthBits = 0;
    const bool read = glXGetConfig(display, info, GLX_USE_GL, &useGl) == 0 &&
                      glXGetConfig(display, info, GLX_RGBA, &rgba) == 0 &&
                      glXGetConfig(display, info, GLX_DOUBLEBUFFER, &doubleBuffer) == 0 &&
                      glXGetConfig(display, info, GLX_BUFFER_SIZE, &colourBits) == 0 &&
                      glXGetConfig(display, info, GLX_DEPTH_SIZE, &depthBits) == 0;
    if (!read || useGl == 0 || rgba == 0 || doubleBuffer == 0 || colourBits < kMinColourBits ||
        depthBits < kMinDepthBits) {
        XFree(info);
        return nullptr;
    }
    return info;
}

// The capability test proper, on a device context of the window: a context is made current,
// GLEW initialised and the version read; the context is gone again when this returns.
bool ProbeOnContext(HDC dc) {
    Display *display = dc->display;
    const Window window = static_cast<Window>(dc->window);
    if (glXQueryExtension(display, nullptr, nullptr) == False) return false;
    XVisualInfo *format = WindowPixelFormat(display, window);
    if (format == nullptr) {
        qCInfo(lcTavroMedia) << "COpenGLThread::CheckOpenGL no pixel format for the window";
        return false;
    }
    // Errors of these requests arrive asynchronously; the shared connection keeps them by serial.
    XLockDisplay(display);
    const unsigned long first = NextRequest(display);
    GLXContext context = glXCreateContext(display, format, nullptr, True);
    const bool current = context != nullptr && glXMakeCurrent(display, window, context) == True;
    XSync(display, False);
    const unsigned long end = NextRequest(display);
    XUnlockDisplay(display);
    XFree(format);
    bool capable = false;
    if (current && !tavro_platform::XRequestsFailed(first, end)) {
        if (glewInit() == GLEW_OK) {
            const auto *version = reinterpret_cast<const char *>(glGetString(GL_SHADING_LANGUAGE_VERSION));
            if (version != nullptr) {
                char head[kVersionChars + 1] = {0};
                std::strncpy(head, version, kVersionChars);
                capable = std::strcmp(head, kMinShadingVersion) >= 0;
                qCInfo(lcTavroMedia) << "COpenGLThread::CheckOpenGL shading language" << version;
            }
        } else {
            qCInfo(lcTavroMedia) << "glewInit error!";
        }
    }
    if (current) glXMakeCurrent(display, 0, nullptr);
    if (context != nullptr) glXDestroyContext(display, context);
    XSync(display, False);
    return capable;
}

}  // namespace

bool COpenGLThread::CheckOpenGL() {
    if (m_hwnd == 0) return false;
    HDC dc = GetDC(m_hwnd);
    if (dc == nullptr) return false;
    const bool capable = ProbeOnContext(dc);
    ReleaseDC(m_hwnd, dc);
    return capable;
}
