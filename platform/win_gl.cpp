#include "platform/win_gl.h"

// X11 and GL headers: their macros (None, Bool, Status) must stay out of the header.
#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

struct tavro_platform::RenderingContext {
    Display *display;
    GLXContext context;
};

namespace tavro_platform {
namespace {

std::atomic<int> g_failContexts{0};
std::atomic<int> g_failGlew{0};
std::mutex g_glewMutex;
// The calls that make, bind, unbind and free contexts (SetUpWithoutErrors), and the reads of a
// window's visual, one at a time. The first GLX call of the process sets up the GL library's record
// of the connection and loads its driver, unguarded: threads that make it together each set up a
// record of their own, and then a visual's configuration cannot be read or the connection breaks.
std::mutex g_setupMutex;

std::mutex g_versionMutex;
bool g_versionSet = false;
const char *g_versionText = nullptr;
std::string g_versionStore;

// Takes one armed failure of the counter, if any.
bool TakeFailure(std::atomic<int> &counter) {
    int left = counter.load();
    while (left > 0) {
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

bool Usable(HDC dc) { return dc != nullptr && dc->display != nullptr && dc->window != 0; }

// The OpenGL driver starts worker threads of its own when it first meets a display connection and
// a context, and a new thread takes the name of the thread that starts it. While this object
// lives the calling thread carries the driver's name, so that such workers are not taken for
// threads of the caller (a library thread, say).
class DriverThreadName {
public:
    DriverThreadName() : m_kept(pthread_getname_np(pthread_self(), m_name, sizeof m_name) == 0) {
        if (m_kept) pthread_setname_np(pthread_self(), "gl-driver");
    }
    ~DriverThreadName() {
        if (m_kept) pthread_setname_np(pthread_self(), m_name);
    }
    DriverThreadName(const DriverThreadName &) = delete;
    DriverThreadName &operator=(const DriverThreadName &) = delete;

private:
    char m_name[16] = {0};
    bool m_kept;
};

// The window's visual when it offers what the descriptor asks for; the caller frees it.
XVisualInfo *WindowVisual(HDC dc, const PIXELFORMATDESCRIPTOR *pfd) {
    const DriverThreadName driver;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    Display *display = dc->display;
    if (glXQueryExtension(display, nullptr, nullptr) == False) return nullptr;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, static_cast<Window>(dc->window), &attributes) == 0) return nullptr;
    XVisualInfo wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    if (info == nullptr) return nullptr;
    if (pfd == nullptr) return info;
    int useGl = 0, rgba = 0, doubleBuffer = 0, colourBits = 0, depthBits = 0;
    const bool read = glXGetConfig(display, info, GLX_USE_GL, &useGl) == 0 &&
                      glXGetConfig(display, info, GLX_RGBA, &rgba) == 0 &&
                      glXGetConfig(display, info, GLX_DOUBLEBUFFER, &doubleBuffer) == 0 &&
                      glXGetConfig(display, info, GLX_BUFFER_SIZE, &colourBits) == 0 &&
                      glXGetConfig(display, info, GLX_DEPTH_SIZE, &depthBits) == 0;
    const bool wantsDouble = (pfd->dwFlags & PFD_DOUBLEBUFFER) != 0;
    const bool fits = read && useGl != 0 && (pfd->iPixelType != PFD_TYPE_RGBA || rgba != 0) &&
                      (!wantsDouble || doubleBuffer != 0) && colourBits >= pfd->cColorBits &&
                      depthBits >= pfd->cDepthBits;
    if (!fits) {
        XFree(info);
        return nullptr;
    }
    return info;
}

// The serial the connection gives its next request.
unsigned long NextSerial(Display *display) {
    XLockDisplay(display);
    const unsigned long next = NextRequest(display);
    XUnlockDisplay(display);
    return next;
}

// Makes or binds a context on the device context's connection and tells whether `call` succeeded
// and none of the requests it sent failed. The GL driver takes locks of its own and then the
// connection's, and sends some requests past Xlib: nothing here holds the connection's lock
// (XLockDisplay) across a GL call, or a thread inside the driver and this one would wait for each
// other. So other threads' requests may come between the serials read before and after. The calls
// that make, bind, unbind and free contexts all run under g_setupMutex, so only a failed GLX request
// of this call, or a failed request on its window, counts as its own.
template <typename Call>
bool SetUpWithoutErrors(HDC dc, Call call) {
    Display *display = dc->display;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    int glx = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (XQueryExtension(display, "GLX", &glx, &firstEvent, &firstError) == False) glx = 0;
    const unsigned long first = NextSerial(display);
    const bool done = call();
    XSync(display, False);
    return done && !XRequestsFailed(first, NextSerial(display), dc->window, glx);
}

}  // namespace

int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR *descriptor) {
    if (!Usable(dc) || descriptor == nullptr || descriptor->nSize != sizeof(PIXELFORMATDESCRIPTOR)) return 0;
    if ((descriptor->dwFlags & (PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL)) !=
        (PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL)) {
        return 0;
    }
    XVisualInfo *info = WindowVisual(dc, descriptor);
    if (info == nullptr) return 0;
    const int format = static_cast<int>(info->visualid);
    XFree(info);
    return format;
}

bool SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR *descriptor) {
    return format != 0 && ChoosePixelFormat(dc, descriptor) == format;
}

HGLRC wglCreateContext(HDC dc) {
    if (!Usable(dc)) return nullptr;
    if (TakeFailure(g_failContexts)) return nullptr;
    XVisualInfo *info = WindowVisual(dc, nullptr);
    if (info == nullptr) return nullptr;
    Display *display = dc->display;
    GLXContext context = nullptr;
    const bool made = SetUpWithoutErrors(dc, [&] {
        const DriverThreadName driver;
        context = glXCreateContext(display, info, nullptr, True);
        return context != nullptr;
    });
    XFree(info);
    if (!made) {
        if (context != nullptr) {
            std::lock_guard<std::mutex> lock(g_setupMutex);
            glXDestroyContext(display, context);
        }
        return nullptr;
    }
    return new RenderingContext{display, context};
}

bool wglMakeCurrent(HDC dc, HGLRC context) {
    if (context == nullptr) {
        std::lock_guard<std::mutex> lock(g_setupMutex);
        Display *display = glXGetCurrentDisplay();
        if (display == nullptr) return true;
        return glXMakeCurrent(display, 0, nullptr) == True;
    }
    if (!Usable(dc) || dc->display != context->display) return false;
    return SetUpWithoutErrors(dc, [&] {
        const DriverThreadName driver;
        return glXMakeCurrent(dc->display, static_cast<GLXDrawable>(dc->window), context->context) == True;
    });
}

bool wglDeleteContext(HGLRC context) {
    if (context == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(g_setupMutex);
        if (glXGetCurrentContext() == context->context) glXMakeCurrent(context->display, 0, nullptr);
        glXDestroyContext(context->display, context->context);
    }
    XSync(context->display, False);
    delete context;
    return true;
}

bool SwapBuffers(HDC dc) {
    if (!Usable(dc)) return false;
    glXSwapBuffers(dc->display, static_cast<GLXDrawable>(dc->window));
    return true;
}

bool InitGlew() {
    if (TakeFailure(g_failGlew)) return false;
    std::lock_guard<std::mutex> lock(g_glewMutex);
    return glewInit() == GLEW_OK;
}

const char *ShadingLanguageVersion() {
    {
        std::lock_guard<std::mutex> lock(g_versionMutex);
        if (g_versionSet) return g_versionText;
    }
    return reinterpret_cast<const char *>(glGetString(GL_SHADING_LANGUAGE_VERSION));
}

void FailContextCreationForTests(int count) { g_failContexts.store(count > 0 ? count : 0); }

void FailGlewInitForTests(int count) { g_failGlew.store(count > 0 ? count : 0); }

void SetShadingLanguageVersionForTests(const char *text) {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    g_versionSet = true;
    if (text == nullptr) {
        g_versionText = nullptr;
        return;
    }
    g_versionStore = text;
    g_versionText = g_versionStore.c_str();
}

void ClearShadingLanguageVersionForTests() {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    g_versionSet = false;
    g_versionText = nullptr;
    g_versionStore.clear();
}

}  // namespace tavro_platform
