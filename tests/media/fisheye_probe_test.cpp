// The one-time OpenGL capability test of the fisheye renderer: Mesa under the X server is capable,
// and the decision on the shading-language version text, through the platform's seam.
#include <gtest/gtest.h>

#include <memory>

#include "media/opengl_thread.h"
#include "platform/win_gl.h"
#include "support/requirement.h"
#include "support/x11_test_window.h"

namespace {

using tavro_test::X11TestWindow;

class FisheyeProbe : public ::testing::Test {
protected:
    void TearDown() override {
        tavro_platform::ClearShadingLanguageVersionForTests();
        tavro_platform::FailContextCreationForTests(0);
        tavro_platform::FailGlewInitForTests(0);
    }
};

TEST_F(FisheyeProbe, MesaUnderTheXServerIsCapable) {
    auto window = X11TestWindow::Create(64, 48);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    EXPECT_TRUE(COpenGLThread(0, window->Handle()).CheckOpenGL());
    // The context is gone again: a second probe on the same window works the same.
    EXPECT_TRUE(COpenGLThread(0, window->Handle()).CheckOpenGL());
}

TEST_F(FisheyeProbe, VersionTexts) {
    auto window = X11TestWindow::Create(64, 48);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    struct Case {
        const char *text;
        bool capable;
    };
    const Case cases[] = {
        {"1.30", false}, {"1.40 NVIDIA", false}, {"1.50", true}, {"4.60", true}, {"1.5", false},
        {"", false},     {nullptr, false},
    };
    for (const Case &c : cases) {
        tavro_platform::SetShadingLanguageVersionForTests(c.text);
        EXPECT_EQ(COpenGLThread(0, window->Handle()).CheckOpenGL(), c.capable) << (c.text ? c.text : "(null)");
    }
}

TEST_F(FisheyeProbe, AFailedContextOrGlewIsNotCapable) {
    auto window = X11TestWindow::Create(64, 48);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    tavro_platform::FailContextCreationForTests(1);
    EXPECT_FALSE(COpenGLThread(0, window->Handle()).CheckOpenGL());
    tavro_platform::FailGlewInitForTests(1);
    EXPECT_FALSE(COpenGLThread(0, window->Handle()).CheckOpenGL());
    // Each failure was used up by one probe.
    EXPECT_TRUE(COpenGLThread(0, window->Handle()).CheckOpenGL());
}

}  // namespace
