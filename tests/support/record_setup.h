// The monitoring client's local recording set up through the exports, as a host sets it up, and
// the fixture of the recording suites: the library started with its administrator and an X window
// as window 0.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/disk_space.h"
#include "data/record_setting_store.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

namespace tavro_test {

// Record settings of the roots, in order (1000 MB reserve), with files of `packageMinutes`. True
// when the export took them.
inline bool SetRecordRoots(const QStringList &roots, int32_t packageMinutes) {
    RecordSettings settings{};
    settings.LeaveSpace = 1000;
    settings.PackageTime = packageMinutes;
    settings.DiskCount = static_cast<int32_t>(roots.size());
    for (int i = 0; i < roots.size() && i < TAVRO_RECORD_DISK_MAX; ++i)
        std::snprintf(settings.Disks[i], sizeof settings.Disks[i], "%s", roots[i].toLocal8Bit().constData());
    return Tavro_Client_SetRecordSettings(&settings) == 1;
}

// One recording root with room (the disk-space seam tells 50 GB free), files of `packageMinutes`.
// True when the export took the settings.
inline bool RecordInto(const QString &root, int32_t packageMinutes) {
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    return SetRecordRoots({root}, packageMinutes);
}

// An enabled whole-day plan of the window. True when the export took it.
inline bool PlanWindow(int32_t window) {
    WndRecordPlan plan = StoredWndRecordPlan();
    plan.Wnd = window;
    plan.Enable = 1;
    return Tavro_Client_SetRecordPlan(&plan) == 1;
}

// The recording suites' fixture. SetUp makes the X window, resets the simulated world, the player
// engine and the disk-space seam, and starts the library with the administrator logged in and the
// window as window 0 (a suite that starts the library itself calls Prepare in its SetUp and Start
// when it wants). TearDown stops a library that runs and sets the clock seam and the disk-space
// seam back.
class RecordingClient : public ::testing::Test {
protected:
    static constexpr char kPassword[] = "adm42";

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Prepare());
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    void TearDown() override {
        if (running) {
            running = false;
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::Clock::SetScaleForTests(1);
        tavro::Clock::UnpinTickForTests();
        tavro::ResetDiskSpaceForTests();
    }
    void Prepare() {
        window = X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_player::CPlayerEngine::Instance().ResetAll();
        tavro::ResetDiskSpaceForTests();
    }
    // Starts the library in `home`; the events of an earlier start are cleared first.
    void Start() {
        events.Clear();
        ASSERT_TRUE(StartAsAdministrator(home, events, kPassword, &running));
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(0, window->Handle(), 0), 0);
    }
    void Stop() {
        running = false;
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
    }

    TempHome home;
    EventRecorder events;
    std::unique_ptr<X11TestWindow> window;
    bool running = false;
};

}  // namespace tavro_test
