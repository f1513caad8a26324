// COpenGLThread: the fisheye render thread of one window. A fisheye camera's pictures must be
// dewarped before they are shown; for such a window the decode channel hands every decoded picture
// and information frame to its render thread, which draws into the host window through an OpenGL
// context and the dewarping renderer (orbisk.h), while the player's own drawing is off.
//
// The camera's lens information frames (kind 4) start and stop rendering: a lens type above 0 on a
// thread that does not run switches the player's drawing off and starts the thread, which makes the
// context and the renderer; a lens type of 0 on a running thread stops it and gives the drawing back
// to the player. Rectangle frames (kind 8) set the renderer's display rectangles.
//
// The thread works off a queue of commands and sleeps while it is empty. It draws only when there is
// something new to show: a picture, a gesture, a change of mount, shape, lens or rectangles, a new
// window size, or an exposure of the window (uncovered or mapped again), which it hears of through
// an X connection of its own (window_event_watch.h). A redraw or a new-picture draw is not queued
// while one already waits, and a new apply of the lens parameters or rectangles replaces one still
// waiting, so the queue stays short whatever the picture rate.
//
// Threads: pictures and information frames arrive on the player's threads, touch and mount/shape
// changes on the window widget's thread through direct connections, drawing runs on the render
// thread. One renderer mutex serialises every renderer call (and its creation and release); the
// command queue and the lens and rectangle blocks share the queue mutex.
//
// The same class serves the one-time OpenGL capability test (CheckOpenGL, ProbeSupport) on a
// temporary object.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>

#include "common/mutex.h"
#include "media/window_event_watch.h"
#include "orbisk/orbisk.h"
#include "platform/win_gl.h"
#include "platform/win_types.h"

enum OpenGLCommand : int32_t {
    OGC_Create = 0,       // make the context and the renderer
    OGC_Reinit = 1,       // initialise the renderer with the window's size
    OGC_Draw = 2,         // draw a new picture
    OGC_Redraw = 3,       // draw again
    OGC_FecParams = 4,    // apply the lens parameters
    OGC_DisplayRect = 5,  // apply the display rectangles
    OGC_Release = 6,      // release everything and end the loop
};

class COpenGLThread : public QThread {
    Q_OBJECT

public:
    // The lens block of a lens information frame: byte 1 the lens type (signed), 16-bit lens
    // parameters at bytes 2, 4, 6, 8 and 10.
    static constexpr size_t kFecBlockSize = 40;
    // The rectangle block: byte 1 the rectangle count (signed), from byte 4 rectangles of four
    // 16-bit values in 8192 x 8192 window space; the block holds at most seven.
    static constexpr size_t kRectBlockSize = 64;
    static constexpr int32_t kMaxRects = 7;
    static constexpr int32_t kRectSpace = 8192;
    static constexpr int32_t kInfoKindLens = 4;
    static constexpr int32_t kInfoKindRectangles = 8;

    COpenGLThread(int32_t port, HWND_T hwnd, QObject *parent = nullptr);
    // Stops the thread (waiting for it), then releases what is left.
    ~COpenGLThread() override;
    COpenGLThread(const COpenGLThread &) = delete;
    COpenGLThread &operator=(const COpenGLThread &) = delete;

    // Takes the window's device context and starts the loop; 1.
    int32_t Start(int32_t port, HWND_T hwnd);
    // On a running thread: queues the release at the head and waits for the loop to end (after
    // 100 ms it logs and goes on waiting, since a running thread must not be destroyed). A thread
    // that does not run is left alone. 1.
    int32_t Stop();
    // Empties the queue, zeroes the lens block, forgets the renderer and releases the GL context and
    // the device context. For a thread that does not run. 1.
    int32_t Reset();

    void PostCommand(int32_t command);
    // Copies the block (40 bytes) and queues its apply.
    void PostFecParams(const uint8_t *block);

    // An information frame of the port (player's thread): the reserved value, the kind, its data and
    // its length in bytes.
    void OnInfoFrame(int32_t port, int32_t reserved, int32_t kind, const char *data, int32_t length);
    // A decoded 4:2:0 picture of the port (player's thread), valid only during the call: handed to
    // the renderer, and a draw queued.
    void SetYuvFrame(int32_t port, const char *buffer, int32_t size, int32_t width, int32_t height, int32_t frameKind,
                     int32_t timeStamp);
    // A touch or mouse gesture of the window widget: kind 0 down, 1 up, 2 move, 3 fling (z the
    // gesture's duration in ms), 4 pinch (z above 0 zooms in).
    void OnTouch(int32_t kind, int32_t x, int32_t y, int32_t z);

    // What the window's pixel format must offer: drawn to a window through OpenGL, double buffered,
    // RGBA with at least 16 colour bits and a depth buffer of at least 16 bits.
    static PIXELFORMATDESCRIPTOR PixelFormat();
    // The capability test: a context on the window, GLEW and a shading-language version of at least
    // "1.50". The context is gone again when this returns; false without a window or display.
    bool CheckOpenGL();
    // Runs the capability test on the window into the data centre's OpenGL support while that is
    // unknown (-1). One test at a time: a caller that comes while another tests waits for it and
    // keeps its answer, so a run tests once however many windows open at once.
    static void ProbeSupport(int32_t port, HWND_T hwnd);

    int32_t Port() const { return m_port.load(); }
    // The renderer now (null when there is none); for tests and the read-out.
    ORBISK_HANDLE Renderer();
    bool Running() const { return isRunning(); }
    // Test seam: told of every command posted, on the posting thread, before the queue decides
    // whether it needs it. An empty function removes the observer.
    using CommandObserver = std::function<void(int32_t command)>;
    void SetCommandObserverForTests(CommandObserver observer);

signals:
    void setVRFishType(int nType, int nMount, int nShape);
    void sig_setVRMountAndShapeType(int nMount, int nShape);

public slots:
    void onSetVRMountAndShapeType(int nMount, int nShape);
    void onVRMouseEventType(int nKind, int nX, int nY, int nZ);

protected:
    void run() override;

private:
    // Takes the next command; with none queued, sleeps until one is posted or the window asks to be
    // painted again (which queues a redraw). -1 when the wait failed.
    int32_t TakeCommand();
    void PostLocked(int32_t command) REQUIRES(m_queueMutex);
    // Wakes the render thread's wait; after a post.
    void WakeRenderThread();
    // The command handlers of the render thread.
    void CreateRenderer();
    void ReinitRenderer();
    void DrawCommand();
    void ApplyFecParams();
    void ApplyDisplayRects();
    void ReleaseRenderer();
    // Switches the player's own drawing on the port on (1) or off (0).
    void SetPlayerDrawing(int32_t on);
    bool EnbleOpenGL();
    void InitGL();
    void CheckWindowRect();
    void DrawFrame();
    // Releases the GL context and the device context.
    void ReleaseGl();

    std::atomic<int32_t> m_port;
    std::atomic<HWND_T> m_hwnd;
    std::atomic<bool> m_stop{true};

    // Every renderer call, and the renderer's creation and release, under this mutex.
    tavro::Mutex m_rendererMutex;
    ORBISK_HANDLE m_renderer GUARDED_BY(m_rendererMutex) = nullptr;

    // The last window rectangle, the device context and the GL context: the render thread's, and
    // Reset's once the thread has ended.
    RECT m_lastRect OWNED_BY_THREAD("tavro-gl-<port>"){0, 0, 0, 0};
    HDC m_dc OWNED_BY_THREAD("tavro-gl-<port>") = nullptr;
    HGLRC m_glrc OWNED_BY_THREAD("tavro-gl-<port>") = nullptr;

    // The window's exposures and size changes; the render thread's only.
    CWindowEventWatch m_windowEvents OWNED_BY_THREAD("tavro-gl-<port>");

    // The command queue and the two blocks. A post also counts up the wake descriptor (an eventfd,
    // -1 when none could be made), on which the render thread sleeps. A command posted under the
    // renderer mutex takes the queue mutex inside it.
    tavro::Mutex m_queueMutex ACQUIRED_AFTER(m_rendererMutex);
    std::deque<int32_t> m_queue GUARDED_BY(m_queueMutex);
    int m_wakeFd = -1;
    uint8_t m_fecBlock[kFecBlockSize] GUARDED_BY(m_queueMutex) = {};
    uint8_t m_rectBlock[kRectBlockSize] GUARDED_BY(m_queueMutex) = {};
    CommandObserver m_observer GUARDED_BY(m_queueMutex);
};
