// Live video through the C exports against the simulated world, in real X11 windows: an offline
// device is logged in first and the window opened again after the login event, pictures appear in
// the window, the window is captured and closed, and a lost link asks the host to reopen it.
#include <gtest/gtest.h>

#include <QFile>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "TavroClient.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/user_info.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

using tavro_test::EventRecorder;

namespace {

// The window number the tests bind, open, capture and close; the draw callback test also expects
// it back as the port.
constexpr int32_t kWindow = 0;

// Every test starts on a reset world with the library running, one stored recorder still offline,
// and window 0 bound to a real X window. The library reports to the recorder in events, which the
// test then polls with WaitFor and reads with Nth.
class LiveVideo : public ::testing::Test {
protected:
    void SetUp() override {
        window = tavro_test::X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        deviceId = AddRecorder();
        ASSERT_GT(deviceId, 0);
        events.CaptureTextFor(EVENT_WINDOW, EVT_WND_SNAPSHOT);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failed SetUp, so a null window is the sign that
        // there is no library to close.
        if (window != nullptr) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    static int32_t AddRecorder() {
        return tavro_test::AddStoredDevice("recorder", "127.0.0.10", "admin123", VendorType_Maker, 2);
    }

    // The host's road for an offline device: the first open logs it in, the login event says to
    // open again.
    void OpenLive() {
        // Both opens answer 1, whether the device is offline or online, so the return value does
        // not tell whether video is coming; the events do.
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, std::chrono::seconds(10)));
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, std::chrono::seconds(10)));
    }

    // Polls 200 times, 25 ms apart, so about five seconds; a single lit pixel is enough.
    bool WaitForPicture() {
        for (int i = 0; i < 200; ++i) {
            if (window->LitPixels() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // TearDown's UnInit runs before these members are destroyed, so the library is closed while
    // its recorder, window and home folder still exist.
    tavro_test::TempHome home;
    EventRecorder events;
    std::unique_ptr<tavro_test::X11TestWindow> window;
    int32_t deviceId = 0;
};

}  // namespace

TEST_F(LiveVideo, OfflineDeviceIsLoggedInAndItsPicturesReachTheWindow) {
    // An ASSERT inside OpenLive returns from OpenLive alone; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(OpenLive());
    auto open = events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 0);
    EXPECT_EQ(open.v1, deviceId);
    EXPECT_EQ(open.v2, 0);
    // Value 6 is the result of the open: 0 here, -1 when the connect fails.
    EXPECT_EQ(open.v6, 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN));
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(kWindow), 1);
    EXPECT_TRUE(WaitForPicture());

    int32_t width = 0, height = 0;
    // The size is not known at once after the open: the loop asks up to 100 times, 20 ms apart,
    // and ends at the first width that is not zero.
    for (int i = 0; i < 100 && width == 0; ++i) {
        Tavro_Client_GetVideoSize(kWindow, &width, &height);
        if (width == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 288);
}

TEST_F(LiveVideo, SnapshotOfTheWindowIsABitmapOfTheStream) {
    ASSERT_NO_FATAL_FAILURE(OpenLive());
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN));
    ASSERT_TRUE(WaitForPicture());
    const QString path = home.File(QStringLiteral("shot.bmp"));
    ASSERT_EQ(Tavro_Client_CaptureByWnd(kWindow, 0, path.toLocal8Bit().constData()), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_SNAPSHOT, 1, std::chrono::seconds(10)));
    EXPECT_EQ(events.Nth(EVENT_WINDOW, EVT_WND_SNAPSHOT, 0).text4, path.toStdString());

    const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "stream=codec_name,width,height");
    // The picture is judged by reading the written file with ffprobe: codec name, width and
    // height, here the stream's own 352 by 288.
    ASSERT_TRUE(probe.started && probe.finished) << "ffprobe failed: " << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "bmp,352,288");
}

TEST_F(LiveVideo, ClosingTheWindowReportsItClosed) {
    ASSERT_NO_FATAL_FAILURE(OpenLive());
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN));
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWindow), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, std::chrono::seconds(10)));
    auto closed = events.Nth(EVENT_VIDEO, EVT_VIDEO_CLOSED, 0);
    EXPECT_EQ(closed.v1, deviceId);
    EXPECT_EQ(closed.v3, kWindow);
}

// Filled by the drawing side and read by the test, both under the mutex. The port starts at -1
// because 0 is the value the test expects to arrive.
struct DrawRecord {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    int32_t port = -1, frameRate = 0, bitRate = 0;
    uintptr_t window = 0;
};

void TAVRO_CALL OnDrawn(int32_t port, void *, uintptr_t window, int32_t, int32_t, int32_t frameRate,
                        int32_t bitRateKbps, void *user) {
    auto *record = static_cast<DrawRecord *>(user);
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->calls;
    record->port = port;
    record->window = window;
    record->frameRate = frameRate;
    record->bitRate = bitRateKbps;
    record->cv.notify_all();
}

TEST_F(LiveVideo, DrawCallbackOfThePortGroupSeesFramesWithSaneRates) {
    // Outlives the test body: the window draws, and calls back, until TearDown's UnInit closes it.
    static DrawRecord drawn;
    // Registered before the open, so that the first drawn frame already reports. Group 0 holds
    // window 0's port.
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&OnDrawn), &drawn), 1);
    ASSERT_NO_FATAL_FAILURE(OpenLive());
    // Held until the test body ends, so the values compared below belong to one call. It must be
    // released before TearDown, since a draw callback waits for the same mutex.
    std::unique_lock<std::mutex> lock(drawn.mutex);
    // Rates are reported once a full second has passed; the recorder streams 25 frames a second.
    ASSERT_TRUE(drawn.cv.wait_for(lock, std::chrono::seconds(10), [&] { return drawn.frameRate > 0; }));
    EXPECT_EQ(drawn.port, kWindow);
    EXPECT_EQ(drawn.window, window->Handle());
    EXPECT_GE(drawn.frameRate, 15);
    EXPECT_LE(drawn.frameRate, 35);
    EXPECT_GT(drawn.bitRate, 0);
    EXPECT_LT(drawn.bitRate, 20000);
}

TEST_F(LiveVideo, LostLinkAsksTheHostToReopenTheWindow) {
    ASSERT_NO_FATAL_FAILURE(OpenLive());
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_LIVE_SHOWN));
    // The link is dropped after the window shows live video, so there is a running stream to lose.
    tavro_sim::World::Instance().DropLink("recorder");
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 1, std::chrono::seconds(10)));
    auto reopen = events.Nth(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 0);
    EXPECT_EQ(reopen.v1, deviceId);
    EXPECT_EQ(reopen.v3, kWindow);
}
