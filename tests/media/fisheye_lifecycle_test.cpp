// The life of a window's fisheye rendering under a real X server and real GL contexts: lens frames
// start and stop the render thread, the renderer draws the pictures into the window, a resize
// re-initialises it, and a start that fails gives the window back to the player.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "media/fisheye_rig.h"
#include "platform/win_gl.h"
#include "support/error_log.h"
#include "support/requirement.h"
#include "support/temp_home.h"

namespace {

using tavro_orbisk::OrbiskCall;
using tavro_test::CallCount;
using tavro_test::FisheyeRig;
using tavro_test::WaitUntil;

class FisheyeLifecycle : public tavro_test::FisheyeFixture {
protected:
    // The error log's text once every queued line is written.
    QByteArray ErrorLog() {
        CWriteLogThread::UnInstance();
        return tavro_test::ReadErrorLog(m_home);
    }

    tavro_test::TempHome m_home;
};

TEST_F(FisheyeLifecycle, ALensFrameForAnotherPortChangesNothing) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    const std::vector<uint8_t> lens = tavro_test::LensBlock(2);
    m_rig.Thread()->OnInfoFrame(FisheyeRig::kPort + 1, 0, PIVANE_INFO_LENS, reinterpret_cast<const char *>(lens.data()),
                                static_cast<int32_t>(lens.size()));
    m_rig.Thread()->OnInfoFrame(-1, 0, PIVANE_INFO_LENS, reinterpret_cast<const char *>(lens.data()),
                                static_cast<int32_t>(lens.size()));
    EXPECT_FALSE(m_rig.Running());
    EXPECT_EQ(m_rig.PlayerDrawing(), 1);
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
}

// The window was never drawn by the player: what lights it is the renderer's drawing. A thread that
// takes a leftover release as its first command would end at once and draw nothing.
TEST_F(FisheyeLifecycle, ALensFrameOnAStoppedThreadStartsRenderingAndThePictureAppears) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, false), "an X display (run under xvfb-run)");
    ASSERT_EQ(m_rig.Window().LitPixels(), 0);
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering() && m_rig.State().pictures > 0; }));
    EXPECT_EQ(m_rig.PlayerDrawing(), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_rig.Window().LitPixels() > 0; }));
    const tavro_orbisk::State state = m_rig.State();
    EXPECT_EQ(state.attributes.at("PLATFORM"), "Windows");
    EXPECT_EQ(state.initWidth, 320);
    EXPECT_EQ(state.initHeight, 240);
    EXPECT_EQ(state.lens[0], 160);
    EXPECT_EQ(state.lens[2], 110);
    EXPECT_EQ(state.pictureWidth, 320);
    // The widget hears the lens type with the renderer's mount and shape.
    EXPECT_TRUE(WaitUntil([&] {
        const auto types = m_rig.Types();
        return !types.empty() && types.back().type == 2 && types.back().mount == 0 && types.back().shape == 0;
    }));
}

TEST_F(FisheyeLifecycle, TwoLensFramesStartOnceAndTheSecondOnlyAppliesAgain) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering() && CallCount(OrbiskCall::SetLensParams) >= 1; }));
    m_rig.Inject(PIVANE_INFO_LENS, tavro_test::LensBlock(2, {100, 100, 90, 45, 0}));
    ASSERT_TRUE(WaitUntil([&] { return m_rig.State().lens[3] == 45; }));
    EXPECT_EQ(CallCount(OrbiskCall::Create), 1);
    EXPECT_EQ(CallCount(OrbiskCall::Prepare), 1);
    EXPECT_EQ(CallCount(OrbiskCall::SetLensParams), 2);
    EXPECT_EQ(m_rig.State().lens[0], 100);
}

TEST_F(FisheyeLifecycle, LensTypeZeroStopsRenderingAndThePlayerDrawsAgain) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering(); }));
    ASSERT_EQ(m_rig.PlayerDrawing(), 0);
    m_rig.Lens(0);
    // The drawing goes back to the player right after the thread ended.
    ASSERT_TRUE(WaitUntil([&] { return !m_rig.Running() && m_rig.PlayerDrawing() == 1; }));
    EXPECT_EQ(m_rig.Thread()->Renderer(), nullptr);
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
    const uint64_t drawn = m_rig.PlayerDrawn();
    EXPECT_TRUE(WaitUntil([&] { return m_rig.PlayerDrawn() > drawn + 2; }));
    // And a later lens frame starts it again.
    m_rig.Lens(3);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering(); }));
    EXPECT_TRUE(WaitUntil([&] { return m_rig.State().type == ORBISK_TYPE_PANORAMIC_LENS; }));
    EXPECT_EQ(CallCount(OrbiskCall::Create), 2);
}

TEST_F(FisheyeLifecycle, StopBeforeAnyRendererEndsCleanly) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    // A thread that was never started: Stop returns at once and queues nothing.
    EXPECT_EQ(m_rig.Thread()->Stop(), 1);
    EXPECT_FALSE(m_rig.Running());
    // A started thread whose renderer was never made (GLEW failed) ends with the preview.
    tavro_platform::FailGlewInitForTests(1);
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(m_home).contains("did not start"); }));
    ASSERT_TRUE(m_rig.Running());
    EXPECT_TRUE(m_rig.Channel().StopPreview());
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
    EXPECT_EQ(m_rig.PlayerDrawing(), 1);
}

TEST_F(FisheyeLifecycle, AResizedWindowGetsAReinitialisedRendererAtTheNextDraw) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, false), "an X display (run under xvfb-run)");
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering(); }));
    ASSERT_EQ(m_rig.State().initWidth, 320);
    const int inits = m_rig.State().inits;
    m_rig.Window().Resize(400, 300);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.State().initWidth == 400 && m_rig.State().initHeight == 300; }));
    EXPECT_GT(m_rig.State().inits, inits);
    // The drawing fills the new size.
    EXPECT_TRUE(WaitUntil([&] {
        const auto pixels = m_rig.Window().Grab();
        return pixels.width == 400 && pixels.height == 300 && pixels.At(390, 290).r + pixels.At(390, 290).g > 0;
    }));
}

// A window whose pictures have stopped is drawn only when something asks for it: each of these
// brings a draw of the last picture, and a window shown again (whose content the server dropped
// while it was off the screen, and so exposes) shows the picture again.
struct RepaintCase {
    const char *name;
    std::function<void(FisheyeRig &)> act;
};

void PrintTo(const RepaintCase &c, std::ostream *os) { *os << c.name; }

class FisheyeRepaint : public FisheyeLifecycle, public ::testing::WithParamInterface<RepaintCase> {};

TEST_P(FisheyeRepaint, AnIdleWindowIsDrawnAgain) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, false), "an X display (run under xvfb-run)");
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return m_rig.Rendering() && m_rig.State().pictures > 0; }));
    m_rig.StopFeeding();
    // Pictures fed already are decoded and drawn first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t draws = m_rig.State().draws;
    GetParam().act(m_rig);
    EXPECT_TRUE(WaitUntil([&] { return m_rig.State().draws > draws; }));
    EXPECT_TRUE(WaitUntil([&] { return m_rig.Window().LitPixels() > 0; }));
}

const RepaintCase kRepaints[] = {
    {"ShownAgain",
     [](FisheyeRig &rig) {
         rig.Window().Unmap();
         ASSERT_TRUE(rig.Window().Map());
     }},
    {"MountAndShape", [](FisheyeRig &rig) { rig.Widget().EmitMountAndShape(1, 2); }},
    {"Gesture", [](FisheyeRig &rig) { rig.Widget().EmitMouse(2, 40, 30, 0); }},
    {"LensParameters", [](FisheyeRig &rig) { rig.Lens(2); }},
    {"Rectangles", [](FisheyeRig &rig) { rig.Inject(PIVANE_INFO_RECTANGLE, tavro_test::RectBlock(2, 2)); }},
    {"Resized", [](FisheyeRig &rig) { rig.Window().Resize(300, 200); }},
};

INSTANTIATE_TEST_SUITE_P(Triggers, FisheyeRepaint, ::testing::ValuesIn(kRepaints),
                         [](const ::testing::TestParamInfo<RepaintCase> &info) { return info.param.name; });

// A start that fails at any step: the player draws the window again, one error-log line tells why,
// the thread stays idle without a renderer, and a lens type of 0 still stops it.
struct FailureCase {
    const char *name;
    std::function<void()> arm;
    int creates;  // renderer creations the failed start makes
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FisheyeFailedStart : public FisheyeLifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FisheyeFailedStart, GivesTheWindowBackToThePlayer) {
    TAVRO_REQUIRE(m_rig.Open(320, 240, true), "an X display (run under xvfb-run)");
    GetParam().arm();
    m_rig.Lens(2);
    ASSERT_TRUE(WaitUntil([&] { return tavro_test::ReadErrorLog(m_home).contains("did not start"); }));
    EXPECT_TRUE(m_rig.Running());
    EXPECT_EQ(m_rig.Thread()->Renderer(), nullptr);
    EXPECT_EQ(m_rig.PlayerDrawing(), 1);
    EXPECT_EQ(CallCount(OrbiskCall::Create), GetParam().creates);
    EXPECT_EQ(tavro_orbisk::LiveRenderers(), 0);
    const uint64_t drawn = m_rig.PlayerDrawn();
    EXPECT_TRUE(WaitUntil([&] { return m_rig.PlayerDrawn() > drawn + 2; }));
    m_rig.Lens(0);
    EXPECT_TRUE(WaitUntil([&] { return !m_rig.Running(); }));
    m_rig.Close();
    const QByteArray log = ErrorLog();
    EXPECT_EQ(log.count("Fisheye rendering of window 7 did not start"), 1) << log.toStdString();
}

const FailureCase kFailures[] = {
    {"Context", [] { tavro_platform::FailContextCreationForTests(1); }, 0},
    {"Glew", [] { tavro_platform::FailGlewInitForTests(1); }, 0},
    {"RendererCreate", [] { tavro_orbisk::FailCreate(1); }, 0},
    {"RendererPrepare", [] { tavro_orbisk::FailPrepare(1); }, 1},
};

INSTANTIATE_TEST_SUITE_P(Steps, FisheyeFailedStart, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

}  // namespace
