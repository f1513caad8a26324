// The dewarping renderer stand-in drawing into a real GL context on an X11 window, read back from
// the server: the picture, the mount's turn and the panorama unwrap; its argument checks, failures
// on demand and the overlap check; and the platform's GL calls it is reached through, also on several
// threads at once and as a process's first GL calls.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/opengl_thread.h"
#include "orbisk/orbisk_control.h"
#include "platform/win_gl.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace {

using tavro_test::X11TestWindow;

constexpr int kWidth = 128;
constexpr int kHeight = 96;

// A 4:2:0 picture whose left half is red and right half blue (studio-range BT.601 values).
std::vector<char> RedBluePicture(int width, int height) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t cw = (w + 1) / 2;
    const size_t ch = (h + 1) / 2;
    std::vector<char> picture(w * h + 2 * cw * ch);
    auto *y = reinterpret_cast<uint8_t *>(picture.data());
    uint8_t *u = y + w * h;
    uint8_t *v = u + cw * ch;
    for (size_t row = 0; row < h; ++row) {
        for (size_t col = 0; col < w; ++col) y[row * w + col] = col < w / 2 ? 81 : 41;
    }
    for (size_t row = 0; row < ch; ++row) {
        for (size_t col = 0; col < cw; ++col) {
            const bool left = col < cw / 2;
            u[row * cw + col] = left ? 90 : 240;
            v[row * cw + col] = left ? 240 : 110;
        }
    }
    return picture;
}

bool Red(const X11TestWindow::Rgb &p) { return p.r > 150 && p.b < 100; }
bool Blue(const X11TestWindow::Rgb &p) { return p.b > 150 && p.r < 100; }

class FisheyeRenderer : public ::testing::Test {
protected:
    void SetUp() override { tavro_orbisk::ResetForTests(); }
    void TearDown() override {
        if (m_renderer != nullptr) Orbisk_Release(m_renderer);
        if (m_context != nullptr) wglDeleteContext(m_context);
        if (m_dc != nullptr) ReleaseDC(m_window->Handle(), m_dc);
        tavro_orbisk::ResetForTests();
        tavro_platform::FailContextCreationForTests(0);
    }

    // A current GL context on a fresh window, cleared to black.
    bool MakeContext() {
        m_window = X11TestWindow::Create(kWidth, kHeight);
        if (m_window == nullptr) return false;
        m_dc = GetDC(m_window->Handle());
        const PIXELFORMATDESCRIPTOR pfd = COpenGLThread::PixelFormat();
        const int format = ChoosePixelFormat(m_dc, &pfd);
        if (format == 0 || !SetPixelFormat(m_dc, format, &pfd)) return false;
        m_context = wglCreateContext(m_dc);
        if (m_context == nullptr || !wglMakeCurrent(m_dc, m_context)) return false;
        glClearColor(0, 0, 0, 1);
        return true;
    }

    ORBISK_HANDLE Ready() {
        ORBISK_HANDLE r = Orbisk_Create();
        Orbisk_SetAttribute(r, "PLATFORM", "Windows");
        Orbisk_SetAttribute(r, "MAKER", ORBISK_MAKER_TEXT);
        if (Orbisk_Prepare(r) == 0 || Orbisk_Init(r, kWidth, kHeight) == 0) return nullptr;
        return r;
    }

    X11TestWindow::Pixels DrawAndGrab() {
        EXPECT_EQ(Orbisk_Draw(m_renderer), 1);
        glFinish();
        SwapBuffers(m_dc);
        glFinish();
        return m_window->Grab();
    }

    std::unique_ptr<X11TestWindow> m_window;
    HDC m_dc = nullptr;
    HGLRC m_context = nullptr;
    ORBISK_HANDLE m_renderer = nullptr;
};

TEST_F(FisheyeRenderer, DrawsThePictureTurnedByTheMountAndUnwrappedByTheShape) {
    TAVRO_REQUIRE(MakeContext(), "an X display with GLX (run under xvfb-run)");
    m_renderer = Ready();
    ASSERT_NE(m_renderer, nullptr);
    const std::vector<char> picture = RedBluePicture(64, 48);
    ASSERT_EQ(Orbisk_SetTextureYUV420(m_renderer, picture.data(), static_cast<int32_t>(picture.size()), 64, 48), 1);

    auto pixels = DrawAndGrab();
    EXPECT_TRUE(Red(pixels.At(16, 48)));
    EXPECT_TRUE(Blue(pixels.At(112, 48)));

    ASSERT_EQ(Orbisk_SetCameraMount(m_renderer, ORBISK_MOUNT_FLOOR), 1);
    pixels = DrawAndGrab();
    EXPECT_TRUE(Blue(pixels.At(16, 48))) << "a floor mount turns the picture by half a turn";
    EXPECT_TRUE(Red(pixels.At(112, 48)));

    ASSERT_EQ(Orbisk_SetCameraMount(m_renderer, ORBISK_MOUNT_WALL), 1);
    pixels = DrawAndGrab();
    EXPECT_TRUE(Red(pixels.At(64, 8))) << "a wall mount turns it a quarter clockwise";
    EXPECT_TRUE(Blue(pixels.At(64, 88)));

    // The unwrap starts at the circle's right (blue) and passes its left (red) half-way.
    ASSERT_EQ(Orbisk_SetCameraMount(m_renderer, ORBISK_MOUNT_CEILING), 1);
    ASSERT_EQ(Orbisk_SetShape(m_renderer, ORBISK_SHAPE_PANORAMA), 1);
    pixels = DrawAndGrab();
    EXPECT_TRUE(Blue(pixels.At(3, 10)));
    EXPECT_TRUE(Red(pixels.At(64, 10)));
    EXPECT_TRUE(Blue(pixels.At(124, 10)));

    tavro_orbisk::State state;
    ASSERT_TRUE(tavro_orbisk::StateOf(m_renderer, &state));
    EXPECT_EQ(state.draws, 4u);
    EXPECT_EQ(state.pictureWidth, 64);
    EXPECT_EQ(state.initWidth, kWidth);
}

TEST_F(FisheyeRenderer, BeforeAPictureTheWindowShowsTheClearColour) {
    TAVRO_REQUIRE(MakeContext(), "an X display with GLX (run under xvfb-run)");
    m_renderer = Ready();
    ASSERT_NE(m_renderer, nullptr);
    glClearColor(0.6f, 0.2f, 0.0f, 0.5f);
    const auto pixels = DrawAndGrab();
    EXPECT_GT(pixels.At(10, 10).r, 140);
    EXPECT_LT(pixels.At(10, 10).b, 20);
    tavro_orbisk::State state;
    tavro_orbisk::StateOf(m_renderer, &state);
    EXPECT_EQ(state.draws, 0u);
}

TEST_F(FisheyeRenderer, RefusesWhatItCannotTake) {
    TAVRO_REQUIRE(MakeContext(), "an X display with GLX (run under xvfb-run)");
    // Without the maker text a renderer does not prepare, and without a prepare it does not start.
    ORBISK_HANDLE bare = Orbisk_Create();
    EXPECT_EQ(Orbisk_Prepare(bare), 0);
    EXPECT_EQ(Orbisk_Init(bare, kWidth, kHeight), 0);
    EXPECT_EQ(Orbisk_Draw(bare), 0);
    Orbisk_Release(bare);
    EXPECT_FALSE(tavro_orbisk::StateOf(bare, nullptr));
    EXPECT_EQ(Orbisk_SetShape(bare, 0), 0) << "a released handle";

    m_renderer = Ready();
    ASSERT_NE(m_renderer, nullptr);
    const std::vector<char> picture = RedBluePicture(64, 48);
    const auto size = static_cast<int32_t>(picture.size());
    EXPECT_EQ(Orbisk_SetTextureYUV420(m_renderer, picture.data(), size - 1, 64, 48), 0);
    EXPECT_EQ(Orbisk_SetTextureYUV420(m_renderer, picture.data(), size, 0, 48), 0);
    EXPECT_EQ(Orbisk_SetTextureYUV420(m_renderer, picture.data(), size, 8193, 1), 0);
    EXPECT_EQ(Orbisk_SetTextureYUV420(m_renderer, nullptr, size, 64, 48), 0);
    EXPECT_EQ(Orbisk_Init(m_renderer, 0, 10), 0);
    EXPECT_EQ(Orbisk_SetCameraMount(m_renderer, 4), 0);
    EXPECT_EQ(Orbisk_SetShape(m_renderer, -1), 0);
    EXPECT_EQ(Orbisk_SetType(m_renderer, 2), 0);
    EXPECT_EQ(Orbisk_SetLensParams(m_renderer, 0x10000, 0, 0, 0, 0), 0);
    EXPECT_EQ(Orbisk_SetDisplayRect(m_renderer, 0, 0, 1, 1, 0, 8192), 0);
    EXPECT_EQ(Orbisk_PinchScale(m_renderer, 0), 0);
    EXPECT_EQ(Orbisk_GetShape(nullptr), -1);
    EXPECT_EQ(Orbisk_TouchDown(nullptr, 1, 1), 0);
    tavro_orbisk::State state;
    ASSERT_TRUE(tavro_orbisk::StateOf(m_renderer, &state));
    EXPECT_EQ(state.pictures, 0u);
    EXPECT_EQ(state.mount, ORBISK_MOUNT_CEILING);
}

TEST_F(FisheyeRenderer, FailsCreateAndPrepareOnDemand) {
    TAVRO_REQUIRE(MakeContext(), "an X display with GLX (run under xvfb-run)");
    tavro_orbisk::FailCreate(1);
    EXPECT_EQ(Orbisk_Create(), nullptr);
    tavro_orbisk::FailPrepare(1);
    ORBISK_HANDLE r = Orbisk_Create();
    ASSERT_NE(r, nullptr);
    Orbisk_SetAttribute(r, "MAKER", ORBISK_MAKER_TEXT);
    EXPECT_EQ(Orbisk_Prepare(r), 0);
    EXPECT_EQ(Orbisk_Prepare(r), 1);
    Orbisk_Release(r);
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
}

// Two threads on one renderer at once are seen by the overlap check.
TEST_F(FisheyeRenderer, TheOverlapCheckSeesCallsAtOnce) {
    ORBISK_HANDLE r = Orbisk_Create();
    std::atomic<bool> go{false};
    auto hammer = [&] {
        while (!go.load()) std::this_thread::yield();
        // Until the check has seen the two threads inside a call at once: on a loaded machine that
        // can take many calls, never a fixed number. A check that never sees one fails the test at
        // the deadline instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (uint32_t i = 0; tavro_orbisk::Overlaps() == 0 && std::chrono::steady_clock::now() < deadline; ++i)
            Orbisk_SetShape(r, static_cast<int32_t>(i % 3));
    };
    std::thread a(hammer);
    std::thread b(hammer);
    go.store(true);
    a.join();
    b.join();
    EXPECT_GT(tavro_orbisk::Overlaps(), 0);
    Orbisk_Release(r);
}

TEST_F(FisheyeRenderer, PlatformGlCallsRefuseWhatTheyCannotServe) {
    TAVRO_REQUIRE(MakeContext(), "an X display with GLX (run under xvfb-run)");
    PIXELFORMATDESCRIPTOR pfd;
    std::memset(&pfd, 0, sizeof pfd);
    pfd.nSize = sizeof pfd;
    pfd.dwFlags = tavro_platform::PFD_DRAW_TO_WINDOW | tavro_platform::PFD_SUPPORT_OPENGL;
    EXPECT_EQ(ChoosePixelFormat(nullptr, &pfd), 0);
    EXPECT_EQ(ChoosePixelFormat(m_dc, nullptr), 0);
    const int format = ChoosePixelFormat(m_dc, &pfd);
    EXPECT_NE(format, 0);
    EXPECT_FALSE(SetPixelFormat(m_dc, format + 1, &pfd)) << "a window's visual cannot change";
    pfd.nSize = 39;
    EXPECT_EQ(ChoosePixelFormat(m_dc, &pfd), 0);
    pfd.nSize = sizeof pfd;
    pfd.cDepthBits = 200;
    EXPECT_EQ(ChoosePixelFormat(m_dc, &pfd), 0) << "more depth than the visual has";
    EXPECT_EQ(wglCreateContext(nullptr), nullptr);
    tavro_platform::FailContextCreationForTests(1);
    EXPECT_EQ(wglCreateContext(m_dc), nullptr);
    HGLRC second = wglCreateContext(m_dc);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(wglDeleteContext(second));
    EXPECT_FALSE(wglDeleteContext(nullptr));
    EXPECT_FALSE(SwapBuffers(nullptr));
    EXPECT_FALSE(wglMakeCurrent(nullptr, m_context));
    EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr));
    EXPECT_TRUE(wglMakeCurrent(nullptr, nullptr)) << "with nothing current";

    // A window that went after its context was made.
    HGLRC orphan = wglCreateContext(m_dc);
    ASSERT_NE(orphan, nullptr);
    m_window->Destroy();
    EXPECT_FALSE(wglMakeCurrent(m_dc, orphan));
    EXPECT_EQ(wglCreateContext(m_dc), nullptr);
    EXPECT_TRUE(wglDeleteContext(orphan));
}

// What a fisheye window's render thread does as it starts and stops: chooses the window's pixel
// format, makes a context, binds it, draws and shows one picture, unbinds and frees it. Whether the
// picture was shown.
bool DrawInANewContext(HDC dc, const PIXELFORMATDESCRIPTOR &pfd) {
    const int format = ChoosePixelFormat(dc, &pfd);
    HGLRC context = SetPixelFormat(dc, format, &pfd) ? wglCreateContext(dc) : nullptr;
    bool shown = false;
    if (context != nullptr && wglMakeCurrent(dc, context)) {
        glClearColor(0, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        shown = SwapBuffers(dc);
        wglMakeCurrent(nullptr, nullptr);
    }
    if (context != nullptr) wglDeleteContext(context);
    return shown;
}

// Fisheye windows that start and stop at once: contexts made, bound, drawn with and freed on several
// threads together, all on the shared connection, while another thread's requests there fail (a
// device context asked for a window that is gone). The GL driver takes its own locks and then the
// connection's, and sends some requests past Xlib: a thread that held the connection's lock while it
// made or bound a context waited for another inside the driver, which waited for that lock. Another
// window's failures are not taken for a context's own.
TEST(GlContexts, AreMadeBoundAndFreedOnSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<X11TestWindow>> windows;
    for (int t = 0; t < kThreads; ++t) {
        windows.push_back(X11TestWindow::CreateUnmapped(t * 40, 0, 32, 32));
        TAVRO_REQUIRE(windows.back() != nullptr && windows.back()->Map(), "an X display with GLX (run under xvfb-run)");
    }
    auto gone = X11TestWindow::Create(8, 8);
    ASSERT_NE(gone, nullptr);
    gone->Destroy();
    std::atomic<int> drawn{0};
    std::atomic<int> ended{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const uintptr_t window = windows[static_cast<size_t>(t)]->Handle();
        threads.emplace_back([&, window] {
            const PIXELFORMATDESCRIPTOR pfd = COpenGLThread::PixelFormat();
            for (int round = 0; round < kRounds; ++round) {
                HDC dc = GetDC(window);
                drawn += DrawInANewContext(dc, pfd) ? 1 : 0;
                ReleaseDC(window, dc);
            }
            ++ended;
        });
    }
    threads.emplace_back([&] {
        while (ended.load() < kThreads) refused += GetDC(gone->Handle()) == nullptr ? 1 : 0;
    });
    // Threads that wait for each other for ever cannot be joined: the program ends with the failure.
    if (!tavro_test::WaitUntil([&] { return ended.load() == kThreads; }, std::chrono::seconds(300))) {
        std::fprintf(stderr, "FAILED: the GL threads still wait for each other\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(drawn.load(), kThreads * kRounds);
    EXPECT_GT(refused.load(), 0);
}

// The first GLX calls of a process make the GL library's record of the connection and load its
// driver; threads that made them together each made a record of their own, and then one of them
// found no visual for its window (the window's configuration could not be read), or the connection
// broke ("fatal IO error 11"). A fisheye window's render thread and the first OpenGL player can be
// the first users at the same moment. It happens once per process, so the test below runs the child
// as many processes.
constexpr char kFirstUseChild[] = "TAVRO_GL_FIRST_USE_CHILD";

// The child: four threads that make, bind, draw with and free their first contexts together.
TEST(GlFirstUseChild, MakesItsFirstContextsOnSeveralThreadsAtOnce) {
    if (std::getenv(kFirstUseChild) == nullptr) GTEST_SKIP() << "only run by the first-use test";
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<X11TestWindow>> windows;
    for (int t = 0; t < kThreads; ++t) {
        windows.push_back(X11TestWindow::CreateUnmapped(t * 40, 0, 32, 32));
        ASSERT_TRUE(windows.back() != nullptr && windows.back()->Map());
    }
    std::atomic<int> ready{0};
    std::atomic<int> drawn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const uintptr_t window = windows[static_cast<size_t>(t)]->Handle();
        threads.emplace_back([&, window] {
            const PIXELFORMATDESCRIPTOR pfd = COpenGLThread::PixelFormat();
            HDC dc = GetDC(window);
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            drawn += DrawInANewContext(dc, pfd) ? 1 : 0;
            ReleaseDC(window, dc);
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(drawn.load(), kThreads);
}

TEST(GlContexts, EveryProcessMakesItsFirstContextsOnSeveralThreadsAtOnce) {
    auto probe = X11TestWindow::Create(8, 8);
    TAVRO_REQUIRE(probe != nullptr, "an X display with GLX (run under xvfb-run)");
    constexpr int kRunners = 8;
    constexpr int kProcessesEach = 25;
    const std::string self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toStdString();
    tavro_test::ToolOptions options({}, 60000);
    options.mergeErrors = true;
    options.environment = {std::string(kFirstUseChild) + "=1"};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> runners;
    for (int r = 0; r < kRunners; ++r) {
        runners.emplace_back([&] {
            for (int p = 0; p < kProcessesEach; ++p) {
                const tavro_test::ToolRun run =
                    tavro_test::RunTool(self, {"--gtest_filter=GlFirstUseChild.*"}, options);
                if (run.Ok()) continue;
                std::lock_guard<std::mutex> lock(failureMutex);
                failures.push_back(run.Failure() + "\n" + run.out);
            }
        });
    }
    for (std::thread &runner : runners) runner.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRunners * kProcessesEach
                                  << " processes failed; the first:\n"
                                  << (failures.empty() ? std::string() : failures.front());
}

}  // namespace
