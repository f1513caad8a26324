// A host's standard error stays quiet: a normal run (start, login, a device added, live video in a
// window, stop) writes none of the library's debug lines there, unless the host turns the library's
// logging categories on with Qt's logging rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace {

using tavro_test::EventRecorder;

constexpr int32_t kWindow = 0;
constexpr char kAdminPassword[] = "quiet123";
constexpr char kLifeCycle[] = "Quiet.ShortLifeCycleOfAHost";

// The life cycle that the other tests run in a child copy of this program. On its own it is one
// more end-to-end run of the main road.
TEST(Quiet, ShortLifeCycleOfAHost) {
    auto window = tavro_test::X11TestWindow::Create(352, 288);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    tavro_sim::World::Instance().Reset();
    tavro_test::TempHome home;
    EventRecorder events;
    bool started = false;
    EXPECT_TRUE(tavro_test::StartAsAdministrator(home, events, kAdminPassword, &started));
    if (started) {
        const int32_t id = Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", VendorType_Maker,
                                                      "recorder", 0, 0, 0, 1);
        EXPECT_GT(id, 0);
        EXPECT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
        // The first open of a device that is still offline logs it in; the login event says to open again.
        EXPECT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
        EXPECT_TRUE(tavro_test::WaitUntil([&] {
            for (const auto &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == id && e.v3 == 1) return true;
            return false;
        }));
        EXPECT_EQ(Tavro_Client_StartPreview(id, kWindow, 0, StreamType_Main, 0), 1);
        EXPECT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN, 1, std::chrono::seconds(10)));
        EXPECT_TRUE(tavro_test::WaitUntil([&] { return window->LitPixels() > 0; }));
        EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWindow), 1);
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
    }
}

// What the child copy of this program running the life cycle printed.
struct Child {
    tavro_test::ToolRun run;
    std::vector<std::string> errorLines;
};

// `rules`: the value of QT_LOGGING_RULES, or null for none. Every message that goes through Qt's
// message handler is printed as "<category>: <message>", so that each line says whose it is, and
// no logging configuration file of the user's applies.
Child RunLifeCycle(const char *rules) {
    QTemporaryDir config;
    tavro_test::ToolOptions options;
    options.timeoutMs = 120000;
    options.environment = {"QT_MESSAGE_PATTERN=%{category}: %{message}", "QT_LOGGING_CONF",
                           "XDG_CONFIG_HOME=" + config.path().toStdString(),
                           rules != nullptr ? std::string("QT_LOGGING_RULES=") + rules : "QT_LOGGING_RULES"};
    Child child;
    child.run = tavro_test::RunTool("/proc/self/exe", {std::string("--gtest_filter=") + kLifeCycle}, options);
    std::istringstream lines(child.run.err);
    for (std::string line; std::getline(lines, line);) child.errorLines.push_back(line);
    return child;
}

TEST(Quiet, NothingOfTheLibraryReachesStandardErrorByDefault) {
    TAVRO_REQUIRE(std::getenv("DISPLAY") != nullptr, "an X display (run under xvfb-run)");
    const Child child = RunLifeCycle(nullptr);
    ASSERT_TRUE(child.run.Ok()) << child.run.Failure() << "\n" << child.run.out;
    ASSERT_NE(child.run.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.run.out;
    // Qt's own categories ("qt.") may speak; nothing else may, the library's lines above all.
    for (const std::string &line : child.errorLines)
        EXPECT_EQ(line.rfind("qt.", 0), 0u) << "on standard error: " << line;
}

TEST(Quiet, TheLoggingRulesTurnTheLibrarysLinesOn) {
    TAVRO_REQUIRE(std::getenv("DISPLAY") != nullptr, "an X display (run under xvfb-run)");
    const Child child = RunLifeCycle("tavro.*=true");
    ASSERT_TRUE(child.run.Ok()) << child.run.Failure() << "\n" << child.run.out;
    const std::string &err = child.run.err;
    for (const char *line :
         {"tavro.device: pSocket->ConnectDevice() before 127.0.0.10",
          "tavro.media: CMonitorMdl::HandleOpenVideo() before", "tavro.media: CMonitorMdl::HandleOpenVideo() after",
          "tavro.client: OnOpenVideoResult 0:", "tavro.common: Tavro_Client_UnInit after"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n--- standard error:\n" << err;
}

}  // namespace
