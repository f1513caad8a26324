// The player's window painter against real X11 windows (under Xvfb): what it puts on the screen, the
// requests it sends per picture, the connections it draws through, when it makes its scaler and image
// again, plain images instead of shared memory, windows that are not shown yet or are gone.
#include "window_painter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/win_gdi.h"
#include "support/requirement.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using tavro_player::CDrawConnection;
using tavro_player::CropRect;
using tavro_player::CWindowPainter;
using tavro_player::I420View;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;
using Rgb = X11TestWindow::Rgb;

// Four vertical bars, left to right.
constexpr std::array<Rgb, 4> kBars = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }
uint8_t LumaOf(const Rgb &c) { return Clamp(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255); }
uint8_t CbOf(const Rgb &c) { return Clamp(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255); }
uint8_t CrOf(const Rgb &c) { return Clamp(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255); }

// An I420 picture of the four bars, planes packed without padding.
struct Picture {
    int width;
    int height;
    std::vector<uint8_t> planes;
    I420View View() const { return I420View{planes.data(), width, height}; }
};

Picture Bars(int width, int height) {
    Picture p{width, height, {}};
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    p.planes.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t *y = p.planes.data();
    uint8_t *u = y + static_cast<size_t>(width) * height;
    uint8_t *v = u + static_cast<size_t>(cw) * ch;
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) y[row * width + x] = LumaOf(kBars[static_cast<size_t>(x * 4 / width)]);
    }
    for (int row = 0; row < ch; ++row) {
        for (int x = 0; x < cw; ++x) {
            const Rgb &bar = kBars[static_cast<size_t>(x * 2 * 4 / width)];
            u[row * cw + x] = CbOf(bar);
            v[row * cw + x] = CrOf(bar);
        }
    }
    return p;
}

bool Near(const Rgb &seen, const Rgb &want) {
    return std::abs(seen.r - want.r) <= 60 && std::abs(seen.g - want.g) <= 60 && std::abs(seen.b - want.b) <= 60;
}

// Whether the window shows the first `bars` bars side by side over its whole width.
bool ShowsBars(X11TestWindow &window, int bars = 4) {
    const X11TestWindow::Pixels pixels = window.Grab();
    if (pixels.width <= 0) return false;
    for (int i = 0; i < bars; ++i) {
        const int x = (2 * i + 1) * pixels.width / (2 * bars);
        if (!Near(pixels.At(x, pixels.height / 2), kBars[static_cast<size_t>(i)])) return false;
    }
    return true;
}

// The serial the painter's connection gives its next request.
unsigned long NextSerial(const CWindowPainter &painter) { return NextRequest(painter.DeviceContext()->display); }

#define NEED_DISPLAY(window) TAVRO_REQUIRE((window) != nullptr, "an X display (run under xvfb-run)")

class WindowPainterTest : public ::testing::Test {
protected:
    void TearDown() override { CWindowPainter::UseSharedMemory(true); }
};

TEST_F(WindowPainterTest, SendsOnlyTheDrawingRequestPerPictureOnAConnectionOfItsOwn) {
    auto window = X11TestWindow::Create(160, 120);
    NEED_DISPLAY(window);
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    ASSERT_NE(painter.DeviceContext(), nullptr);
    EXPECT_EQ(painter.DeviceContext()->window, window->Handle());
    EXPECT_NE(painter.DeviceContext()->display, tavro_platform::SharedXDisplay());
    EXPECT_TRUE(ShowsBars(*window));

    // No question to the server per picture (a window's attributes, a sync): the put alone.
    constexpr int kPictures = 20;
    const unsigned long before = NextSerial(painter);
    for (int i = 0; i < kPictures; ++i) ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    EXPECT_EQ(NextSerial(painter) - before, static_cast<unsigned long>(kPictures));
    EXPECT_TRUE(painter.GetStats().sharedMemory) << "Xvfb offers MIT-SHM";
    EXPECT_TRUE(ShowsBars(*window));
}

TEST_F(WindowPainterTest, PlainImagesWhenSharedMemoryIsOff) {
    auto window = X11TestWindow::Create(160, 120);
    NEED_DISPLAY(window);
    CWindowPainter::UseSharedMemory(false);
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    EXPECT_FALSE(painter.GetStats().sharedMemory);
    EXPECT_TRUE(ShowsBars(*window));
    // The put and the message that tells it was handled.
    const unsigned long before = NextSerial(painter);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    EXPECT_EQ(NextSerial(painter) - before, 20u);
    EXPECT_TRUE(ShowsBars(*window));
}

TEST_F(WindowPainterTest, MakesItsScalerAndImageAgainOnlyWhenASizeChanges) {
    auto window = X11TestWindow::Create(160, 120);
    NEED_DISPLAY(window);
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    CWindowPainter::Stats stats = painter.GetStats();
    EXPECT_EQ(stats.imagesMade, 1u);
    EXPECT_EQ(stats.scalersMade, 1u);
    EXPECT_LE(stats.windowQueries, 2u) << "asked when bound, and once a second at most";

    // The window's new size arrives as an event; the pictures after it fill the new size.
    window->Resize(200, 100);
    ASSERT_TRUE(WaitUntil([&] {
        return painter.Paint(window->Handle(), picture.View(), nullptr) && painter.GetStats().imagesMade == 2;
    }));
    EXPECT_TRUE(ShowsBars(*window));
    stats = painter.GetStats();
    EXPECT_EQ(stats.scalersMade, 2u);

    // Another picture size, and a region of the picture: a new scaler each, the same image.
    const Picture other = Bars(352, 288);
    ASSERT_TRUE(painter.Paint(window->Handle(), other.View(), nullptr));
    ASSERT_TRUE(painter.Paint(window->Handle(), other.View(), nullptr));
    const CropRect leftHalf{0, 0, 4096, 8192};
    ASSERT_TRUE(painter.Paint(window->Handle(), other.View(), &leftHalf));
    EXPECT_TRUE(ShowsBars(*window, 2));
    stats = painter.GetStats();
    EXPECT_EQ(stats.scalersMade, 4u);
    EXPECT_EQ(stats.imagesMade, 2u);
}

TEST_F(WindowPainterTest, AWindowShownLaterIsDrawnOnceItIsShown) {
    auto window = X11TestWindow::CreateUnmapped(0, 0, 160, 120);
    NEED_DISPLAY(window);
    window->Resize(160, 120);  // syncs: the window exists on the server, still unmapped
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(painter.Paint(window->Handle(), picture.View(), nullptr));
    EXPECT_EQ(painter.GetStats().imagesMade, 0u);
    ASSERT_TRUE(window->Map());
    ASSERT_TRUE(WaitUntil([&] { return painter.Paint(window->Handle(), picture.View(), nullptr); }));
    EXPECT_TRUE(ShowsBars(*window));
}

TEST_F(WindowPainterTest, AsksTheSharedConnectionNothingAndTheServerOnceForAWindowThatStaysAsItIs) {
    auto window = X11TestWindow::Create(160, 120);
    NEED_DISPLAY(window);
    Display *shared = tavro_platform::SharedXDisplay();
    ASSERT_NE(shared, nullptr);
    const unsigned long sharedBefore = NextRequest(shared);
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    // A second and a half of pictures at a camera's rate: a painter that asked again once a second,
    // or on the connection that every painter shares, would have done so by then.
    for (int i = 0; i < 38; ++i) {
        ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr)) << "picture " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(NextRequest(shared), sharedBefore);
    EXPECT_EQ(painter.GetStats().windowQueries, 1u) << "asked when bound only";
    EXPECT_TRUE(ShowsBars(*window));
}

// What the painter learns from the window's structure events: whether it draws, and how many more
// questions it sent the server for it. Each drawn picture after the change is one request.
TEST_F(WindowPainterTest, FollowsTheWindowsChangesFromItsEvents) {
    struct Case {
        const char *change;
        std::function<void(X11TestWindow &)> apply;
        bool draws;
        uint64_t questions;
    };
    const std::vector<Case> cases = {
        {"resized", [](X11TestWindow &w) { w.Resize(200, 100); }, true, 0},
        {"unmapped", [](X11TestWindow &w) { w.Unmap(); }, false, 0},
        // Mapped, a window may still be hidden by an ancestor: asked once.
        {"unmapped and mapped again",
         [](X11TestWindow &w) {
             w.Unmap();
             w.Map();
         },
         true, 1},
    };
    const Picture picture = Bars(176, 144);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        auto window = X11TestWindow::Create(160, 120);
        NEED_DISPLAY(window);
        CWindowPainter painter;
        ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
        const uint64_t asked = painter.GetStats().windowQueries;
        c.apply(*window);
        if (c.draws) {
            // The window's events reach the painter on its connection's own thread: the pictures are
            // counted once the change and the question it brings have been taken in.
            ASSERT_TRUE(WaitUntil([&] {
                return painter.Paint(window->Handle(), picture.View(), nullptr) && ShowsBars(*window) &&
                       painter.GetStats().windowQueries - asked >= c.questions;
            }));
            const unsigned long before = NextSerial(painter);
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
            EXPECT_EQ(NextSerial(painter) - before, 10u);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !painter.Paint(window->Handle(), picture.View(), nullptr); }));
            for (int i = 0; i < 10; ++i) EXPECT_FALSE(painter.Paint(window->Handle(), picture.View(), nullptr));
        }
        EXPECT_EQ(painter.GetStats().windowQueries - asked, c.questions);
    }
}

TEST_F(WindowPainterTest, AWindowThatIsGoneIsNotDrawnAndNotAskedAboutPerPicture) {
    auto window = X11TestWindow::Create(160, 120);
    NEED_DISPLAY(window);
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    ASSERT_TRUE(painter.Paint(window->Handle(), picture.View(), nullptr));
    const uintptr_t gone = window->Handle();
    window->Destroy();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(painter.Paint(gone, picture.View(), nullptr)) << "picture " << i;
    // One question when the put failed; after that one a second at most.
    EXPECT_LE(painter.GetStats().windowQueries, 4u);
}

TEST_F(WindowPainterTest, ManyPaintersShareTheConnectionsAndEachDraws) {
    const int painters = CDrawConnection::MaxConnections() + 3;
    std::vector<std::unique_ptr<X11TestWindow>> windows;
    std::vector<std::unique_ptr<CWindowPainter>> drawers;
    const Picture picture = Bars(176, 144);
    std::set<_XDisplay *> connections;
    for (int i = 0; i < painters; ++i) {
        windows.push_back(X11TestWindow::CreateUnmapped((i % 8) * 40, (i / 8) * 30, 40, 30));
        NEED_DISPLAY(windows.back());
        ASSERT_TRUE(windows.back()->Map());
        drawers.push_back(std::make_unique<CWindowPainter>());
        ASSERT_TRUE(drawers.back()->Paint(windows.back()->Handle(), picture.View(), nullptr)) << "painter " << i;
        connections.insert(drawers.back()->DeviceContext()->display);
    }
    // A connection each until there are as many as may be open, then shared.
    EXPECT_GT(connections.size(), 1u);
    EXPECT_LE(static_cast<int>(connections.size()), CDrawConnection::MaxConnections());
    EXPECT_EQ(connections.count(tavro_platform::SharedXDisplay()), 0u);
    for (int i = 0; i < painters; ++i) {
        ASSERT_TRUE(
            drawers[static_cast<size_t>(i)]->Paint(windows[static_cast<size_t>(i)]->Handle(), picture.View(), nullptr));
        EXPECT_TRUE(ShowsBars(*windows[static_cast<size_t>(i)])) << "window " << i;
    }
}

// A painter bound anew draws from the first picture after the bind, asks about the window once, and
// follows the window's changes from its events from then on: also on a connection it shares with
// another painter of the same window, which lets the window go meanwhile.
TEST_F(WindowPainterTest, DrawsAndFollowsTheWindowAfterEachRebind) {
    auto first = X11TestWindow::CreateUnmapped(0, 0, 160, 120);
    NEED_DISPLAY(first);
    auto second = X11TestWindow::CreateUnmapped(0, 300, 160, 120);
    NEED_DISPLAY(second);
    ASSERT_TRUE(first->Map());
    ASSERT_TRUE(second->Map());
    const Picture picture = Bars(176, 144);
    CWindowPainter painter;
    ASSERT_TRUE(painter.Paint(first->Handle(), picture.View(), nullptr));

    std::unique_ptr<CWindowPainter> other;
    std::vector<std::unique_ptr<CWindowPainter>> fillers;
    struct Case {
        const char *rebind;
        X11TestWindow *window;
        std::function<void()> before;
        std::function<void()> after;  // between two changes of the window
    };
    const std::function<void()> nothing = [] {};
    const std::vector<Case> cases = {
        {"released and bound to the same window", first.get(), [&] { painter.Release(); }, nothing},
        {"bound to another window", second.get(), nothing, nothing},
        {"bound back to the first window", first.get(), nothing, nothing},
        {"bound beside another painter of the window, which then lets it go", second.get(),
         [&] {
             // The other painter's connection opens first and every other one is taken: the painter
             // shares that one.
             painter.Release();
             other = std::make_unique<CWindowPainter>();
             EXPECT_TRUE(other->Paint(second->Handle(), picture.View(), nullptr));
             while (static_cast<int>(fillers.size()) + 1 < CDrawConnection::MaxConnections()) {
                 fillers.push_back(std::make_unique<CWindowPainter>());
                 EXPECT_TRUE(fillers.back()->Paint(first->Handle(), picture.View(), nullptr));
             }
         },
         [&] {
             EXPECT_EQ(painter.DeviceContext()->display, other->DeviceContext()->display);
             other.reset();
         }},
    };
    int width = 160;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rebind);
        c.before();
        const uint64_t asked = painter.GetStats().windowQueries;
        ASSERT_TRUE(painter.Paint(c.window->Handle(), picture.View(), nullptr));
        ASSERT_NE(painter.DeviceContext(), nullptr);
        EXPECT_EQ(painter.DeviceContext()->window, c.window->Handle());
        EXPECT_EQ(painter.GetStats().windowQueries - asked, 1u);
        // Twice or half as wide each time: a picture put at the size known before leaves half of the
        // window black, or shows only its first bars.
        for (const auto &step : {nothing, c.after}) {
            step();
            width = width == 160 ? 320 : 160;
            c.window->Resize(width, 100);
            ASSERT_TRUE(WaitUntil(
                [&] { return painter.Paint(c.window->Handle(), picture.View(), nullptr) && ShowsBars(*c.window); }));
        }
    }
}

// Drawing connections that open and close on many threads at once, as windows' videos come and go:
// each new connection sets MIT-SHM up and the release of its last painter closes it. Xlib's
// extension library keeps one record of the connections that set an extension up for the whole
// process and frees it when the last of them closes; a connection that sets up at that moment
// writes into the freed block, and the process aborts in the allocator within a few hundred rounds.
TEST(DrawConnectionPoolTest, ConnectionsOpenAndCloseOnManyThreadsAtOnce) {
    auto window = X11TestWindow::Create(16, 16);
    NEED_DISPLAY(window);
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> acquired{0};
    std::atomic<int> offered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const std::shared_ptr<CDrawConnection> connection = CDrawConnection::Acquire();
                if (connection == nullptr) continue;
                ++acquired;
                if (connection->SharedMemory()) ++offered;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(acquired.load(), kThreads * kRounds);
    EXPECT_EQ(offered.load(), acquired.load()) << "Xvfb offers MIT-SHM on every connection";
}

TEST(WindowPainterNoWindowTest, WindowZeroAndEmptyPicturesDrawNothing) {
    const Picture picture = Bars(16, 16);
    CWindowPainter painter;
    EXPECT_FALSE(painter.Paint(0, picture.View(), nullptr));
    EXPECT_FALSE(painter.Paint(0x200001, I420View{nullptr, 16, 16}, nullptr));
    EXPECT_FALSE(painter.Paint(0x200001, I420View{picture.planes.data(), 0, 16}, nullptr));
    EXPECT_EQ(painter.DeviceContext(), nullptr);
}

}  // namespace
