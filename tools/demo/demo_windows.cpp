/*
 * Keeps one X11 connection for the demo's windows, creates or adopts windows on it, and reads
 * their pixels back as a picture or as a share of lit pixels. OpenDisplay has to come first, since
 * Create, Adopt and Grab give up while there is no connection. The connection and its mutex are
 * shared by the whole file, and the lock is held around the window calls but not while waiting.
 * LitPercent and SaveScreenshot both start from Grab and measure its picture with LitShare.
 */
#include "demo_windows.h"

#include <chrono>
#include <mutex>
#include <thread>

// Qt before Xlib: Xlib's macros (Status, None, ...) break Qt's headers.
// clang-format off
#include <QImage>
#include <QString>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace tavro_demo {

namespace {

// Guards g_display and the calls made on it. It is not recursive, so a method must let go of it
// before calling another that locks it.
std::mutex g_displayMutex;
Display *g_display = nullptr;

constexpr auto kMapWait = std::chrono::seconds(10);

// One colour channel of a pixel, scaled to 0..255.
int Channel(unsigned long pixel, unsigned long mask) {
    // A zero mask has no set bit for the loop below to stop at.
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    // With mask 0xF800 the shift is 11 and max is 31, so a channel value of 16 becomes 16 * 255 /
    // 31 = 131.
    const unsigned long max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

// Polls every 5 ms until the server reports the window viewable or kMapWait runs out. The pump
// runs before each check and outside the lock, so it may call code here that takes the mutex.
bool WaitViewable(Window window, const std::function<void()> &pump = {}) {
    const auto until = std::chrono::steady_clock::now() + kMapWait;
    while (std::chrono::steady_clock::now() < until) {
        if (pump) pump();
        {
            std::lock_guard<std::mutex> lock(g_displayMutex);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(g_display, window, &attributes) != 0 && attributes.map_state == IsViewable)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

bool DemoWindow::OpenDisplay() {
    // The library draws into the same windows from threads of its own connection.
    XInitThreads();
    std::lock_guard<std::mutex> lock(g_displayMutex);
    if (g_display == nullptr) g_display = XOpenDisplay(nullptr);
    return g_display != nullptr;
}

void DemoWindow::CloseDisplay() {
    std::lock_guard<std::mutex> lock(g_displayMutex);
    if (g_display != nullptr) XCloseDisplay(g_display);
    g_display = nullptr;
}

std::unique_ptr<DemoWindow> DemoWindow::Create(int x, int y, int width, int height, const std::string &title) {
    Window window = 0;
    {
        std::lock_guard<std::mutex> lock(g_displayMutex);
        if (g_display == nullptr) return nullptr;
        const int screen = DefaultScreen(g_display);
        // Backing store keeps what the library draws when windows overlap, so the screenshot reads
        // the picture and not what covered it.
        XSetWindowAttributes attributes{};
        attributes.background_pixel = BlackPixel(g_display, screen);
        attributes.border_pixel = BlackPixel(g_display, screen);
        attributes.backing_store = WhenMapped;
        window = XCreateWindow(g_display, RootWindow(g_display, screen), x, y, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWBorderPixel | CWBackingStore, &attributes);
        XStoreName(g_display, window, title.c_str());
        XMapWindow(g_display, window);
        XSync(g_display, False);
    }
    // Owning the window before the wait means a time-out destroys it through the destructor.
    std::unique_ptr<DemoWindow> made(new DemoWindow(window, true));
    if (!WaitViewable(window)) return nullptr;
    return made;
}

std::unique_ptr<DemoWindow> DemoWindow::Adopt(unsigned long window, const std::function<void()> &pump) {
    {
        // This lock ends with the block because WaitViewable takes the same mutex.
        std::lock_guard<std::mutex> lock(g_displayMutex);
        if (g_display == nullptr || window == 0) return nullptr;
    }
    if (!WaitViewable(window, pump)) return nullptr;
    return std::unique_ptr<DemoWindow>(new DemoWindow(window, false));
}

DemoWindow::~DemoWindow() {
    std::lock_guard<std::mutex> lock(g_displayMutex);
    // An adopted window belongs to its creator and is left alone. After CloseDisplay there is
    // nothing to destroy, as the server removes a connection's windows when it closes.
    if (g_display == nullptr || !m_owned) return;
    XDestroyWindow(g_display, m_window);
    XSync(g_display, False);
}

bool DemoWindow::Grab(QImage *out) const {
    {
        std::lock_guard<std::mutex> lock(g_displayMutex);
        if (g_display == nullptr) return false;
        XWindowAttributes attributes;
        // The size is asked for on each grab, so the picture follows a window that was resized.
        if (XGetWindowAttributes(g_display, m_window, &attributes) == 0) return false;
        XImage *image = XGetImage(g_display, m_window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        *out = QImage(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                out->setPixel(x, y,
                              qRgb(Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                                   Channel(pixel, image->blue_mask)));
            }
        }
        XDestroyImage(image);
    }
    return true;
}

namespace {

// The share of pixels that are not black, in percent (at least 1 when any is).
int LitShare(const QImage &picture) {
    long lit = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if ((picture.pixel(x, y) & 0xFFFFFFu) != 0) ++lit;
    const long total = static_cast<long>(picture.width()) * picture.height();
    if (lit == 0 || total == 0) return 0;
    // Of 307200 pixels, 153600 lit give 50, while 100 lit divide down to 0 and are reported as 1,
    // so 0 means wholly black.
    const long percent = lit * 100 / total;
    return percent > 0 ? static_cast<int>(percent) : 1;
}

}  // namespace

int DemoWindow::LitPercent() const {
    QImage picture;
    // A failed grab gives -1, which keeps it apart from the 0 of a black window.
    return Grab(&picture) ? LitShare(picture) : -1;
}

int DemoWindow::SaveScreenshot(const std::string &path) const {
    QImage picture;
    if (!Grab(&picture)) return -1;
    if (!picture.save(QString::fromLocal8Bit(path.c_str()), "PNG")) return -1;
    return LitShare(picture);
}

}  // namespace tavro_demo
