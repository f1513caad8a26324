// The fisheye render thread among the threads that reach it: gestures and mount changes from the
// widget's thread while the player hands over pictures and the render thread draws, information
// frames of every length and count, and the gesture table.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/lifecycle.h"
#include "media/fisheye_rig.h"
#include "support/requirement.h"
#include "support/temp_home.h"

namespace {

using tavro_orbisk::OrbiskCall;
using tavro_test::CallCount;
using tavro_test::FisheyeRig;
using tavro_test::WaitUntil;

std::vector<OrbiskCall> CallsOn(std::thread::id thread, size_t from) {
    std::vector<OrbiskCall> out;
    const auto log = tavro_orbisk::CallLog();
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i].thread == thread) out.push_back(log[i].call);
    }
    return out;
}

class FisheyeThreads : public tavro_test::FisheyeFixture {
protected:
    bool StartRendering() {
        if (!m_rig.Open(320, 240, true)) return false;
        m_rig.Lens(2);
        return WaitUntil([&] { return m_rig.Rendering(); });
    }

    // The render thread: the one that created the renderer.
    std::thread::id RenderThread() {
        for (const auto &record : tavro_orbisk::CallLog()) {
            if (record.call == OrbiskCall::Create) return record.thread;
        }
        return {};
    }

    tavro_test::TempHome m_home;
};

// Gestures and mount changes hammer the renderer from the widget's thread while pictures arrive and
// the render thread draws; the preview then stops while the widget goes on. No renderer call may
// overlap another, and everything that draws runs on the render thread.
TEST_F(FisheyeThreads, WidgetGesturesWhileFramesDrawThenStopPreview) {
    TAVRO_REQUIRE(StartRendering(), "an X display (run under xvfb-run)");
    const std::thread::id render = RenderThread();
    ASSERT_NE(render, std::thread::id());
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread::id widgetThread;
    std::thread widget([&] {
        int i = 0;
        while (!stop.load()) {
            m_rig.Widget().EmitMouse(i % 5, 10 + i % 50, 20 + i % 30, i % 3);
            m_rig.Widget().EmitMountAndShape(i % 4, i % 3);
            ++i;
            rounds.store(i);
        }
    });
    widgetThread = widget.get_id();
    const uint64_t draws = m_rig.State().draws;
    const uint64_t pictures = m_rig.State().pictures;
    ASSERT_TRUE(WaitUntil([&] {
        const tavro_orbisk::State s = m_rig.State();
        return s.draws > draws + 10 && s.pictures > pictures + 5 && rounds.load() > 300;
    }));
    EXPECT_TRUE(m_rig.Channel().StopPreview());
    const int after = rounds.load();
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() > after + 100; })) << "the widget goes on after the stop";
    stop.store(true);
    widget.join();

    EXPECT_EQ(tavro_orbisk::Overlaps(), 0);
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
    EXPECT_NE(render, widgetThread);
    std::set<OrbiskCall> widgetCalls;
    const std::set<OrbiskCall> renderCalls = {OrbiskCall::Draw, OrbiskCall::Init, OrbiskCall::Prepare,
                                              OrbiskCall::Release, OrbiskCall::SetLensParams};
    for (const auto &record : tavro_orbisk::CallLog()) {
        if (renderCalls.count(record.call) != 0) {
            EXPECT_EQ(record.thread, render) << CallName(record.call);
        }
        if (record.thread == widgetThread) widgetCalls.insert(record.call);
    }
    // The widget's calls did reach the renderer from its own thread.
    for (const OrbiskCall call : {OrbiskCall::TouchDown, OrbiskCall::TouchMove, OrbiskCall::TouchUp,
                                  OrbiskCall::PinchScale, OrbiskCall::SetCameraMount, OrbiskCall::SetShape}) {
        EXPECT_EQ(widgetCalls.count(call), 1u) << CallName(call);
    }
}

// The channel releases its render thread while the widget's gestures keep coming from other
// threads: a gesture on its way holds the thread until it has left it (under AddressSanitizer one
// that reached a deleted thread fails the test). Threads that were never started go in quick
// succession; started ones render and take gestures again after each release.
TEST_F(FisheyeThreads, GesturesRacingTheReleaseOfTheRenderThreadStayOnALiveThread) {
    TAVRO_REQUIRE(StartRendering(), "an X display (run under xvfb-run)");
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> widgets;
    for (int w = 0; w < 3; ++w)
        widgets.emplace_back([&, w] {
            for (int i = w; !stop.load(); ++i) {
                m_rig.Widget().EmitMouse(i % 5, 10 + i % 50, 20 + i % 30, 1 + i % 3);
                m_rig.Widget().EmitMountAndShape(i % 4, i % 3);
                if (w == 0) rounds.store(i);
            }
        });
    struct Joined {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joined() {
            stop.store(true);
            for (std::thread &t : threads) t.join();
        }
    } joined{stop, widgets};

    for (int round = 0; round < 3000; ++round) {
        EXPECT_EQ(m_rig.Channel().ReleaseOpenGLThread(), 1);
        m_rig.Thread();
    }
    for (int round = 0; round < 8; ++round) {
        const int before = rounds.load();
        ASSERT_TRUE(WaitUntil([&] { return rounds.load() > before + 50; })) << round;
        EXPECT_EQ(m_rig.Channel().ReleaseOpenGLThread(), 1);
        // The next thread is made on demand (by the next picture or this call) and starts at the
        // next lens frame.
        ASSERT_TRUE(WaitUntil([&] { return m_rig.Thread() != nullptr; })) << round;
        m_rig.Lens(2);
        ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering(); })) << round;
    }
    // The log keeps the latest calls only: the last renderer's own show that it takes gestures.
    const ORBISK_HANDLE last = m_rig.Renderer();
    const std::thread::id widgetThread = widgets[0].get_id();
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto &record : tavro_orbisk::CallLog())
            if (record.handle == last && record.thread == widgetThread && record.call == OrbiskCall::TouchDown)
                return true;
        return false;
    })) << "the last thread takes gestures";
    EXPECT_EQ(tavro_orbisk::Overlaps(), 0);
}

// Information frames as short or as full as a device may send them, with every count byte: the
// copies stay inside the frame and inside the blocks, and at most seven rectangles are applied.
struct InfoCase {
    const char *name;
    int kind;
    std::vector<uint8_t> data;  // the frame's bytes, exactly as long as the frame
    int rects;                  // rectangles applied
};

std::vector<uint8_t> Cut(std::vector<uint8_t> block, size_t length) {
    block.resize(length);
    return block;
}

TEST_F(FisheyeThreads, InformationFramesStayInsideTheirBlocks) {
    TAVRO_REQUIRE(StartRendering(), "an X display (run under xvfb-run)");
    using tavro_test::RectBlock;
    const InfoCase cases[] = {
        {"CountMinusOne", 8, RectBlock(-1, 7), 0},
        {"CountZero", 8, RectBlock(0, 7), 0},
        {"CountSeven", 8, RectBlock(7, 7), 7},
        {"CountEight", 8, RectBlock(8, 7), 7},
        {"Count127", 8, RectBlock(127, 7), 7},
        {"ShortRectangleFrame", 8, Cut(RectBlock(3, 3), 12), 3},
        {"RectangleFrameOfTwoBytes", 8, Cut(RectBlock(5, 5), 2), 5},
        {"LongRectangleFrame", 8, Cut(RectBlock(2, 2), 200), 2},
        {"LensFrameOfTwoBytes", 4, {0, 2}, -1},
        {"LongLensFrame", 4, Cut(tavro_test::LensBlock(2, {1, 2, 3, 4, 5}), 300), -1},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.name);
        const tavro_orbisk::State before = m_rig.State();
        const int applied = CallCount(OrbiskCall::SetDisplayRect);
        const int lensApplied = CallCount(OrbiskCall::SetLensParams);
        // A heap copy of exactly the frame's length: reading past it is caught under ASan.
        std::unique_ptr<char[]> frame(new char[c.data.size()]);
        std::memcpy(frame.get(), c.data.data(), c.data.size());
        m_rig.Thread()->OnInfoFrame(FisheyeRig::kPort, 0, c.kind, frame.get(), static_cast<int32_t>(c.data.size()));
        frame.reset();
        if (c.kind == 8) {
            // A lens apply queued after the rectangles tells when they were handled.
            const std::vector<uint8_t> lens = tavro_test::LensBlock(2);
            m_rig.Thread()->OnInfoFrame(FisheyeRig::kPort, 0, 4, reinterpret_cast<const char *>(lens.data()), 40);
        }
        ASSERT_TRUE(WaitUntil([&] { return CallCount(OrbiskCall::SetLensParams) > lensApplied; }));
        if (c.kind == 8) {
            EXPECT_EQ(CallCount(OrbiskCall::SetDisplayRect) - applied, c.rects);
            const tavro_orbisk::State after = m_rig.State();
            if (c.rects > 0 && c.data.size() >= 12) {
                EXPECT_EQ(after.rects.back().spaceWidth, 8192);
                EXPECT_EQ(after.rects[after.rects.size() - static_cast<size_t>(c.rects)].left, 100);
            }
            if (c.rects > 0 && c.data.size() < 12) {
                EXPECT_EQ(after.rects.back().right, 0) << "zeroed beyond the frame";
            }
        } else {
            const tavro_orbisk::State after = m_rig.State();
            const int expected = c.data.size() >= 12 ? 1 : 0;
            EXPECT_EQ(after.lens[0], expected) << "values beyond a short frame are zero";
            EXPECT_TRUE(m_rig.Running());
        }
        (void)before;
    }
    // A lens frame without data tells of lens type 0: rendering stops.
    m_rig.Thread()->OnInfoFrame(FisheyeRig::kPort, 0, 4, nullptr, 40);
    EXPECT_FALSE(m_rig.Running());
    EXPECT_EQ(m_rig.PlayerDrawing(), 1);
}

// Each gesture of the widget: the renderer calls it makes (on the widget's thread) and whether a
// redraw is queued afterwards.
struct TouchCase {
    const char *name;
    int kind, x, y, z;
    std::vector<OrbiskCall> calls;
    bool redraw;
};

TEST_F(FisheyeThreads, GestureTable) {
    TAVRO_REQUIRE(StartRendering(), "an X display (run under xvfb-run)");
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, int32_t>> posted;
    m_rig.Thread()->SetCommandObserverForTests([&](int32_t command) {
        std::lock_guard<std::mutex> lock(mutex);
        posted.emplace_back(std::this_thread::get_id(), command);
    });
    const TouchCase cases[] = {
        {"Down", 0, 10, 20, 0, {OrbiskCall::TouchDown}, true},
        {"Move", 2, 30, 45, 0, {OrbiskCall::TouchMove}, true},
        {"UpAdjusts", 1, 30, 45, 0, {OrbiskCall::TouchUp, OrbiskCall::AutoAdjust}, true},
        {"Fling", 3, 50, -20, 250, {OrbiskCall::TouchUp, OrbiskCall::Fling}, true},
        {"FlingWithoutDuration", 3, 50, 20, 0, {}, false},
        {"FlingOfNegativeDuration", 3, 50, 20, -5, {}, false},
        {"PinchIn", 4, 5, 5, 1, {OrbiskCall::TouchDown, OrbiskCall::PinchScale}, true},
        {"PinchOut", 4, 5, 5, 0, {OrbiskCall::TouchDown, OrbiskCall::PinchScale}, true},
        {"UnknownKind", 9, 1, 1, 1, {}, true},
    };
    for (const TouchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = tavro_orbisk::CallLog().size();
        {
            std::lock_guard<std::mutex> lock(mutex);
            posted.clear();
        }
        std::thread widget([&] { m_rig.Widget().EmitMouse(c.kind, c.x, c.y, c.z); });
        const std::thread::id id = widget.get_id();
        widget.join();
        EXPECT_EQ(CallsOn(id, from), c.calls);
        int redraws = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &p : posted) redraws += p.first == id && p.second == OGC_Redraw ? 1 : 0;
        }
        EXPECT_EQ(redraws, c.redraw ? 1 : 0);
        const tavro_orbisk::State s = m_rig.State();
        if (std::string(c.name) == "Fling") {
            EXPECT_FLOAT_EQ(s.lastFlingX, 200.0f);
            EXPECT_FLOAT_EQ(s.lastFlingY, -80.0f);
        }
        if (std::string(c.name) == "PinchIn") {
            EXPECT_FLOAT_EQ(s.lastPinch, 1.06f);
        }
        if (std::string(c.name) == "PinchOut") {
            EXPECT_FLOAT_EQ(s.lastPinch, 0.89f);
        }
    }
    // Mount and shape: a mount of 4 or more is not set, the shape is.
    m_rig.Widget().EmitMountAndShape(2, 1);
    EXPECT_EQ(m_rig.State().mount, 2);
    EXPECT_EQ(m_rig.State().shape, 1);
    m_rig.Widget().EmitMountAndShape(4, 2);
    EXPECT_EQ(m_rig.State().mount, 2);
    EXPECT_EQ(m_rig.State().shape, 2);
    // The next lens apply tells the widget the renderer's mount and shape.
    m_rig.Lens(2);
    EXPECT_TRUE(WaitUntil([&] {
        const auto types = m_rig.Types();
        return !types.empty() && types.back().mount == 2 && types.back().shape == 2;
    }));
    m_rig.Thread()->SetCommandObserverForTests(nullptr);
}

// Without a renderer a gesture reaches nothing and queues nothing.
TEST_F(FisheyeThreads, GesturesBeforeTheRendererDoNothing) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    std::atomic<int> posted{0};
    m_rig.Thread()->SetCommandObserverForTests([&](int32_t) { posted.fetch_add(1); });
    for (int kind = 0; kind <= 4; ++kind) m_rig.Widget().EmitMouse(kind, 1, 1, 1);
    m_rig.Widget().EmitMountAndShape(1, 1);
    EXPECT_EQ(posted.load(), 0);
    EXPECT_TRUE(tavro_orbisk::CallLog().empty());
    m_rig.Thread()->SetCommandObserverForTests(nullptr);
}

}  // namespace
