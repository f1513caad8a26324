#include "media/opengl_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QDebug>
#include <QString>
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/debug_log.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "pivane/pivane.h"
#include "platform/win_gdi.h"

// GL last: its macros must not meet Qt's names.
#include <GL/glew.h>

namespace {

// The lowest shading-language version the renderer's shaders are written for, compared as text on
// its first four characters.
constexpr char kMinShadingVersion[] = "1.50";
constexpr size_t kVersionChars = 4;

constexpr int64_t kStopWaitMs = 100;
// Without a wake descriptor the render thread looks at its queue this often.
constexpr int kNoWakeFdPollMs = 10;

constexpr char kPlatformAttribute[] = "PLATFORM";
constexpr char kPlatformName[] = "Windows";
constexpr char kMakerAttribute[] = "MAKER";

constexpr int32_t kTouchDown = 0;
constexpr int32_t kTouchUp = 1;
constexpr int32_t kTouchMove = 2;
constexpr int32_t kTouchFling = 3;
constexpr int32_t kTouchPinch = 4;
constexpr float kPinchIn = 1.06f;
constexpr float kPinchOut = 0.89f;
constexpr int32_t kMountLimit = 4;

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Copies as much of an information frame as fits into the block, which the caller has zeroed.
void CopyFrame(uint8_t *block, size_t size, const char *data, int32_t length) {
    if (data == nullptr || length <= 0) return;
    std::memcpy(block, data, std::min(static_cast<size_t>(length), size));
}

void LogStep(const char *text) { qCDebug(lcTavroMedia).noquote() << text; }

// The capability tests of the process, one at a time; never destroyed (a test may run while the
// process ends).
tavro::Mutex &ProbeMutex() {
    static auto *mutex = new tavro::Mutex();
    return *mutex;
}

}  // namespace

COpenGLThread::COpenGLThread(int32_t port, HWND_T hwnd, QObject *parent)
    : QThread(parent), m_port(port), m_hwnd(hwnd), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// A thread that rendered had switched the player's drawing off: the port gets it back, so that a
// later stream on the same window is drawn again.
COpenGLThread::~COpenGLThread() {
    const bool rendered = isRunning();
    Stop();
    Reset();
    if (rendered) SetPlayerDrawing(1);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

PIXELFORMATDESCRIPTOR COpenGLThread::PixelFormat() {
    PIXELFORMATDESCRIPTOR pfd;
    std::memset(&pfd, 0, sizeof pfd);
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags =
        tavro_platform::PFD_DRAW_TO_WINDOW | tavro_platform::PFD_SUPPORT_OPENGL | tavro_platform::PFD_DOUBLEBUFFER;
    pfd.iPixelType = tavro_platform::PFD_TYPE_RGBA;
    pfd.cColorBits = 16;
    pfd.cDepthBits = 16;
    pfd.iLayerType = tavro_platform::PFD_MAIN_PLANE;
    return pfd;
}

// --- Control -----------------------------------------------------------------------------------------

int32_t COpenGLThread::Start(int32_t port, HWND_T hwnd) {
    if (isRunning()) return 1;
    m_port.store(port);
    m_hwnd.store(hwnd);
    if (m_dc != nullptr) ReleaseDC(m_dc->window, m_dc);
    m_dc = GetDC(hwnd);
    m_stop.store(false);
    // Named after its port, as the player's threads are: one render thread per fisheye window.
    tavro::NameThread(this, "gl-" + std::to_string(port));
    start(QThread::InheritPriority);
    return 1;
}

int32_t COpenGLThread::Stop() {
    // A thread that does not run has no loop to take the release: queueing it would end the next
    // run at its first turn.
    if (!isRunning()) return 1;
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_queue.push_front(OGC_Release);
    }
    WakeRenderThread();
    if (QThread::currentThread() == this) return 1;
    if (!tavro::WaitThread(this, kStopWaitMs)) {
        CWriteLogThread::Log(
            QStringLiteral("The fisheye render thread of window %1 takes longer to end; waiting for it")
                .arg(m_port.load()));
        tavro::JoinThread(this, QStringLiteral("fisheye render"));
    }
    return 1;
}

int32_t COpenGLThread::Reset() {
    LogStep("COpenGLThread::Reset before");
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_queue.clear();
        std::memset(m_fecBlock, 0, sizeof m_fecBlock);
    }
    {
        tavro::MutexLock lock(&m_rendererMutex);
        m_renderer = nullptr;
    }
    ReleaseGl();
    LogStep("COpenGLThread::Reset after");
    return 1;
}

void COpenGLThread::ReleaseGl() {
    wglMakeCurrent(nullptr, nullptr);
    if (m_glrc != nullptr) {
        wglDeleteContext(m_glrc);
        m_glrc = nullptr;
    }
    if (m_dc != nullptr) {
        ReleaseDC(m_dc->window, m_dc);
        m_dc = nullptr;
    }
}

ORBISK_HANDLE COpenGLThread::Renderer() {
    tavro::MutexLock lock(&m_rendererMutex);
    return m_renderer;
}

// --- Commands ---------------------------------------------------------------------------------------

void COpenGLThread::PostCommand(int32_t command) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        PostLocked(command);
    }
    WakeRenderThread();
}

// A draw waiting already shows the newest picture, and an apply reads its block when it runs: one
// of each in the queue is enough. An apply moves to the end so that it still follows a creation
// queued before it.
void COpenGLThread::PostLocked(int32_t command) {
    if (m_observer) m_observer(command);
    if (command == OGC_Draw || command == OGC_Redraw) {
        for (int32_t queued : m_queue) {
            if (queued == OGC_Draw || queued == OGC_Redraw) return;
        }
    } else if (command == OGC_FecParams || command == OGC_DisplayRect) {
        m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), command), m_queue.end());
    }
    m_queue.push_back(command);
}

void COpenGLThread::PostFecParams(const uint8_t *block) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        if (block != m_fecBlock) std::memcpy(m_fecBlock, block, kFecBlockSize);
        PostLocked(OGC_FecParams);
    }
    WakeRenderThread();
}

void COpenGLThread::SetCommandObserverForTests(CommandObserver observer) {
    tavro::MutexLock lock(&m_queueMutex);
    m_observer = std::move(observer);
}

void COpenGLThread::WakeRenderThread() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the thread, so a write that cannot be made loses nothing.
    (void)!write(m_wakeFd, &one, sizeof one);
}

int32_t COpenGLThread::TakeCommand() {
    for (;;) {
        {
            tavro::MutexLock lock(&m_queueMutex);
            if (!m_queue.empty()) {
                const int32_t command = m_queue.front();
                m_queue.pop_front();
                return command;
            }
        }
        // Events Xlib has read already wake no poll: they are taken before the wait.
        if (m_windowEvents.TakeRepaint()) {
            PostCommand(OGC_Redraw);
            continue;
        }
        // A post between the look at the queue and the poll has counted the descriptor up, so the
        // poll returns at once.
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_windowEvents.Fd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        if (poll(fds, count, m_wakeFd >= 0 ? -1 : kNoWakeFdPollMs) < 0) return -1;
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t posts = 0;
            (void)!read(m_wakeFd, &posts, sizeof posts);
        }
    }
}

// --- Player side -----------------------------------------------------------------------------------

void COpenGLThread::OnInfoFrame(int32_t port, int32_t, int32_t kind, const char *data, int32_t length) {
    if (port < 0 || port != m_port.load()) return;
    if (kind == kInfoKindRectangles) {
        {
            tavro::MutexLock lock(&m_queueMutex);
            std::memset(m_rectBlock, 0, sizeof m_rectBlock);
            CopyFrame(m_rectBlock, sizeof m_rectBlock, data, length);
        }
        if (isRunning()) PostCommand(OGC_DisplayRect);
        return;
    }
    if (kind != kInfoKindLens) return;
    uint8_t block[kFecBlockSize] = {};
    CopyFrame(block, sizeof block, data, length);
    {
        tavro::MutexLock lock(&m_queueMutex);
        std::memcpy(m_fecBlock, block, sizeof block);
    }
    const int8_t lensType = static_cast<int8_t>(block[1]);
    if (lensType > 0 && !isRunning()) {
        SetPlayerDrawing(0);
        Stop();
        Start(m_port.load(), m_hwnd.load());
        PostCommand(OGC_Create);
        PostCommand(OGC_Reinit);
    } else if (lensType == 0 && isRunning()) {
        Stop();
        Reset();
        SetPlayerDrawing(1);
    }
    PostFecParams(block);
}

void COpenGLThread::SetYuvFrame(int32_t port, const char *buffer, int32_t size, int32_t width, int32_t height, int32_t,
                                int32_t) {
    if (port < 0) return;
    {
        tavro::MutexLock lock(&m_rendererMutex);
        if (m_renderer == nullptr) return;
        // The planes are valid only during the player's call: the renderer copies them now.
        Orbisk_SetTextureYUV420(m_renderer, buffer, size, width, height);
    }
    PostCommand(OGC_Draw);
}

void COpenGLThread::SetPlayerDrawing(int32_t on) { PIVANE_SetParam(m_port.load(), PIVANE_PARAM_OWN_DRAW, &on); }

// --- Widget side -------------------------------------------------------------------------------------

void COpenGLThread::onVRMouseEventType(int nKind, int nX, int nY, int nZ) { OnTouch(nKind, nX, nY, nZ); }

// The redraw is queued under the renderer mutex, so that a release that has taken it knows no touch
// is still inside.
void COpenGLThread::OnTouch(int32_t kind, int32_t x, int32_t y, int32_t z) {
    tavro::MutexLock lock(&m_rendererMutex);
    if (m_renderer == nullptr) return;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    switch (kind) {
        case kTouchDown: Orbisk_TouchDown(m_renderer, fx, fy); break;
        case kTouchUp:
            Orbisk_TouchUp(m_renderer, fx, fy);
            Orbisk_AutoAdjust(m_renderer);
            break;
        case kTouchMove: Orbisk_TouchMove(m_renderer, fx, fy); break;
        case kTouchFling:
            // A gesture without a duration has no velocity.
            if (z <= 0) return;
            Orbisk_TouchUp(m_renderer, fx, fy);
            Orbisk_Fling(m_renderer, fx * 1000 / static_cast<float>(z), fy * 1000 / static_cast<float>(z));
            break;
        case kTouchPinch:
            Orbisk_TouchDown(m_renderer, fx, fy);
            Orbisk_PinchScale(m_renderer, z > 0 ? kPinchIn : kPinchOut);
            break;
        default: break;
    }
    PostCommand(OGC_Redraw);
}

void COpenGLThread::onSetVRMountAndShapeType(int nMount, int nShape) {
    tavro::MutexLock lock(&m_rendererMutex);
    if (m_renderer == nullptr) return;
    if (nMount < kMountLimit) Orbisk_SetCameraMount(m_renderer, nMount);
    Orbisk_SetShape(m_renderer, nShape);
    PostCommand(OGC_Redraw);
}

// --- Render thread -----------------------------------------------------------------------------------

void COpenGLThread::run() {
    tavro::LibraryThreadScope scope(this);
    m_windowEvents.Open(m_hwnd.load());
    while (!m_stop.load()) {
        switch (TakeCommand()) {
            case OGC_Create: CreateRenderer(); break;
            case OGC_Reinit: ReinitRenderer(); break;
            case OGC_Draw:
            case OGC_Redraw: DrawCommand(); break;
            case OGC_FecParams: ApplyFecParams(); break;
            case OGC_DisplayRect: ApplyDisplayRects(); break;
            case OGC_Release: ReleaseRenderer(); break;
            default: break;
        }
    }
    m_windowEvents.Close();
}

bool COpenGLThread::EnbleOpenGL() {
    LogStep("DisplayView EnbleOpenGL  PIXELFORMATDESCRIPTOR before");
    const PIXELFORMATDESCRIPTOR pfd = PixelFormat();
    LogStep("DisplayView EnbleOpenGL  ChoosePixelFormat before");
    const int format = ChoosePixelFormat(m_dc, &pfd);
    LogStep("DisplayView EnbleOpenGL  SetPixelFormat before");
    if (!SetPixelFormat(m_dc, format, &pfd)) return false;
    LogStep("DisplayView EnbleOpenGL  wglCreateContext before");
    m_glrc = wglCreateContext(m_dc);
    if (m_glrc == nullptr) return false;
    LogStep("DisplayView EnbleOpenGL  wglMakeCurrent before");
    const bool current = wglMakeCurrent(m_dc, m_glrc);
    LogStep("DisplayView EnbleOpenGL  wglMakeCurrent after");
    return current;
}

void COpenGLThread::InitGL() {
    glShadeModel(GL_SMOOTH);
    glClearColor(0.6f, 0.2f, 0.0f, 0.5f);
    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
}

// A start that fails gives the window back to the player: without it nothing would draw for the
// rest of the stream. The thread stays idle without a renderer until it is stopped.
void COpenGLThread::CreateRenderer() {
    QString failure;
    {
        tavro::MutexLock lock(&m_rendererMutex);
        if (m_renderer != nullptr) return;
        LogStep("COpenGLThread::run OrbiskType_Create before");
        if (!EnbleOpenGL()) {
            failure = QStringLiteral("no OpenGL context on the window");
        } else if (!tavro_platform::InitGlew()) {
            LogStep("glewInit error!");
            failure = QStringLiteral("GLEW could not be initialised");
        } else {
            InitGL();
            ORBISK_HANDLE renderer = Orbisk_Create();
            if (renderer == nullptr) {
                failure = QStringLiteral("the renderer could not be created");
            } else {
                Orbisk_SetAttribute(renderer, kPlatformAttribute, kPlatformName);
                Orbisk_SetAttribute(renderer, kMakerAttribute, ORBISK_MAKER_TEXT);
                if (Orbisk_Prepare(renderer) == 0) {
                    Orbisk_Release(renderer);
                    failure = QStringLiteral("the renderer could not be prepared");
                } else {
                    RECT rect{0, 0, 0, 0};
                    GetWindowRect(m_hwnd.load(), &rect);
                    m_lastRect = rect;
                    Orbisk_Init(renderer, rect.right - rect.left, rect.bottom - rect.top);
                    m_renderer = renderer;
                }
            }
        }
    }
    if (!failure.isEmpty()) {
        wglMakeCurrent(nullptr, nullptr);
        if (m_glrc != nullptr) {
            wglDeleteContext(m_glrc);
            m_glrc = nullptr;
        }
        SetPlayerDrawing(1);
        CWriteLogThread::Log(QStringLiteral("Fisheye rendering of window %1 did not start: %2; the player draws it")
                                 .arg(m_port.load())
                                 .arg(failure));
        return;
    }
    LogStep("CDisplayView::StartDrawOpenGL OrbiskType_Create after");
}

void COpenGLThread::ReinitRenderer() {
    tavro::MutexLock lock(&m_rendererMutex);
    if (m_renderer == nullptr) return;
    LogStep("COpenGLThread OrbiskType_Create before");
    RECT rect{0, 0, 0, 0};
    GetWindowRect(m_hwnd.load(), &rect);
    Orbisk_Init(m_renderer, rect.right - rect.left, rect.bottom - rect.top);
    LogStep("COpenGLThread OrbiskType_Create after");
    // The picture at the new size.
    PostCommand(OGC_Redraw);
}

void COpenGLThread::DrawCommand() {
    if (Renderer() == nullptr) return;
    CheckWindowRect();
    DrawFrame();
}

void COpenGLThread::CheckWindowRect() {
    RECT rect{0, 0, 0, 0};
    if (!GetWindowRect(m_hwnd.load(), &rect)) return;
    if (rect.left == m_lastRect.left && rect.top == m_lastRect.top && rect.right == m_lastRect.right &&
        rect.bottom == m_lastRect.bottom) {
        return;
    }
    m_lastRect = rect;
    PostCommand(OGC_Reinit);
}

void COpenGLThread::DrawFrame() {
    {
        tavro::MutexLock lock(&m_rendererMutex);
        if (m_renderer == nullptr) return;
        Orbisk_Draw(m_renderer);
    }
    glFlush();
    SwapBuffers(m_dc);
}

void COpenGLThread::ApplyFecParams() {
    uint8_t block[kFecBlockSize];
    {
        tavro::MutexLock lock(&m_queueMutex);
        std::memcpy(block, m_fecBlock, sizeof block);
    }
    const int8_t lensType = static_cast<int8_t>(block[1]);
    int32_t mount = 0;
    int32_t shape = 0;
    {
        tavro::MutexLock lock(&m_rendererMutex);
        if (m_renderer == nullptr) return;
        const int32_t type = Orbisk_GetType(m_renderer);
        if ((lensType == 1 || lensType == 2) && type != ORBISK_TYPE_FISHEYE) {
            Orbisk_SetType(m_renderer, ORBISK_TYPE_FISHEYE);
        } else if (lensType == 3 && type != ORBISK_TYPE_PANORAMIC_LENS) {
            Orbisk_SetType(m_renderer, ORBISK_TYPE_PANORAMIC_LENS);
        }
        mount = Orbisk_GetCameraMount(m_renderer);
        shape = Orbisk_GetShape(m_renderer);
        Orbisk_SetLensParams(m_renderer, Le16(block + 2), Le16(block + 4), Le16(block + 6), Le16(block + 8),
                             Le16(block + 10));
    }
    // Outside the lock: a receiver on this thread may call the mount and shape slot.
    emit setVRFishType(lensType, mount, shape);
    PostCommand(OGC_Redraw);
}

void COpenGLThread::ApplyDisplayRects() {
    uint8_t block[kRectBlockSize];
    {
        tavro::MutexLock lock(&m_queueMutex);
        std::memcpy(block, m_rectBlock, sizeof block);
    }
    // The count is a signed byte of the device's: the block holds no more than seven.
    const int32_t count = std::clamp<int32_t>(static_cast<int8_t>(block[1]), 0, kMaxRects);
    tavro::MutexLock lock(&m_rendererMutex);
    if (m_renderer == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *r = block + 4 + 8 * i;
        Orbisk_SetDisplayRect(m_renderer, Le16(r), Le16(r + 2), Le16(r + 4), Le16(r + 6), kRectSpace, kRectSpace);
    }
    PostCommand(OGC_Redraw);
}

void COpenGLThread::ReleaseRenderer() {
    {
        tavro::MutexLock lock(&m_rendererMutex);
        if (m_renderer != nullptr) Orbisk_Release(m_renderer);
        m_renderer = nullptr;
    }
    Reset();
    m_stop.store(true);
}

// --- Capability test -----------------------------------------------------------------------------------

bool COpenGLThread::CheckOpenGL() {
    const HWND_T hwnd = m_hwnd.load();
    if (hwnd == 0) return false;
    HDC dc = GetDC(hwnd);
    if (dc == nullptr) return false;
    const PIXELFORMATDESCRIPTOR pfd = PixelFormat();
    const int format = ChoosePixelFormat(dc, &pfd);
    HGLRC context = SetPixelFormat(dc, format, &pfd) ? wglCreateContext(dc) : nullptr;
    const bool current = context != nullptr && wglMakeCurrent(dc, context);
    bool capable = false;
    if (!current) {
        qCInfo(lcTavroMedia) << "COpenGLThread::CheckOpenGL no OpenGL context for the window";
    } else if (!tavro_platform::InitGlew()) {
        qCInfo(lcTavroMedia) << "glewInit error!";
    } else {
        // A missing text, or one too short to hold a version, tells of no usable shading language.
        const char *version = tavro_platform::ShadingLanguageVersion();
        if (version != nullptr && std::strlen(version) >= kVersionChars) {
            char head[kVersionChars + 1] = {0};
            std::memcpy(head, version, kVersionChars);
            capable = std::strcmp(head, kMinShadingVersion) >= 0;
        }
        qCInfo(lcTavroMedia) << "COpenGLThread::CheckOpenGL shading language"
                             << (version != nullptr ? version : "none");
    }
    if (current) wglMakeCurrent(nullptr, nullptr);
    if (context != nullptr) wglDeleteContext(context);
    ReleaseDC(hwnd, dc);
    return capable;
}

void COpenGLThread::ProbeSupport(int32_t port, HWND_T hwnd) {
    CDataCenter *data = CDataCenter::Instance();
    if (data == nullptr || data->GetOpenGlSupport() != -1) return;
    tavro::MutexLock lock(&ProbeMutex());
    if (data->GetOpenGlSupport() != -1) return;
    COpenGLThread probe(port, hwnd);
    data->SetOpenGlSupport(probe.CheckOpenGL() ? 1 : 0);
}
