// A host whose callbacks throw: the event callback (a login event, an alarm, the picture-size event),
// the draw callback and the playback progress procedure. The library catches each exception where
// it called the host, writes one line to its error log for the first one of each kind, and goes on
// serving: later events, drawn frames and progress calls still come, and the process lives on.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "TavroClient.h"
#include "playback_host.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;

namespace {

constexpr int32_t kWindow = 0;

// Records every event, then throws.
struct ThrowingHost {
    EventRecorder events;
    std::atomic<int> draws{0};

    static int32_t TAVRO_CALL Event(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4,
                                    intptr_t v5, int32_t v6, void *user) {
        auto *self = static_cast<ThrowingHost *>(user);
        EventRecorder::Callback(category, code, v1, v2, v3, v4, v5, v6, &self->events);
        throw std::runtime_error("host event fault");
    }
    static void TAVRO_CALL Draw(int32_t, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
        static_cast<ThrowingHost *>(user)->draws.fetch_add(1);
        throw 7;  // not even a std::exception
    }
};

class ThrowingCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        window = tavro_test::X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &ThrowingHost::Event, &host, TavroClientType_Kelpa), 0);
        started = true;
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        deviceId = tavro_test::AddStoredDevice("recorder", "127.0.0.10", "admin123", VendorType_Maker, 2);
        ASSERT_GT(deviceId, 0);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // The first open logs the device in (its login event throws), the second shows the stream.
    void OpenLive() {
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(host.events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms));
        ASSERT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(host.events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, 10000ms));
    }
    static bool Decodes() {
        auto &engine = tavro_player::CPlayerEngine::Instance();
        const uint64_t before = engine.GetCounters(kWindow).decodedFrames;
        return WaitUntil([&] { return engine.GetCounters(kWindow).decodedFrames > before + 5; });
    }
    QByteArray StopAndReadLog() {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        started = false;
        return tavro_test::ReadErrorLog(home);
    }

    tavro_test::TempHome home;
    ThrowingHost host;
    std::unique_ptr<tavro_test::X11TestWindow> window;
    int32_t deviceId = 0;
    bool started = false;
};

TEST_F(ThrowingCallbacks, EventsThatThrowLeaveTheLibraryServing) {
    OpenLive();
    ASSERT_TRUE(host.events.WaitFor(EVENT_WINDOW, EVT_WND_PICTURE_SIZE, 1, 10000ms));
    EXPECT_TRUE(Decodes());
    // Alarms keep coming after one threw.
    for (size_t n = 1; n <= 2; ++n) {
        tavro_sim::World::Instance().RaiseAlarm("recorder", 1, 1);
        EXPECT_TRUE(host.events.WaitFor(EVENT_ALARM, 1, n, 10000ms)) << n;
    }
    EXPECT_EQ(Tavro_Client_IsWindowPlaying(kWindow), 1);
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count("The host's event callback threw (host event fault)"), 1) << log.toStdString();
}

TEST_F(ThrowingCallbacks, ADrawCallbackThatThrowsIsCalledForTheNextFramesToo) {
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&ThrowingHost::Draw), &host), 1);
    OpenLive();
    ASSERT_TRUE(WaitUntil([&] { return host.draws.load() >= 1; }));
    const int after = host.draws.load();
    EXPECT_TRUE(WaitUntil([&] { return host.draws.load() > after + 5; }));
    EXPECT_TRUE(Decodes());
    const QByteArray log = StopAndReadLog();
    EXPECT_EQ(log.count("The host's draw callback threw (not a std::exception)"), 1) << log.toStdString();
}

// The progress procedure of a local playback throws at every call, its end call too; the next
// playback of the window plays and ends as well.
class ThrowingProgress : public tavro_test::PlaybackHost {
protected:
    static void TAVRO_CALL Proc(int32_t window, int32_t value, int32_t low, int32_t high, void *user) {
        tavro_test::ProgressLog::Proc(window, value, low, high, user);
        throw std::runtime_error("host progress fault");
    }
};

TEST_F(ThrowingProgress, AProgressProcedureThatThrowsGetsTheNextPlaybacksCallsToo) {
    const int64_t start = Yesterday() + 8 * 3600;
    const QString path = home.File(QStringLiteral("part.h264"));
    ASSERT_TRUE(tavro_test::WriteRawRecording(path, 2, start));
    const LocalRecordFile file = tavro_test::LocalFile(path, start, start + 2, 3, archive);
    for (size_t n = 1; n <= 2; ++n) {
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &file, 1, 0, 0, &Proc, &progress), TAVRO_SUCCESS) << n;
        ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kWindow) == n && Status(kWindow).first == 0; }, 20000ms)) << n;
    }
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    started = false;
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_EQ(log.count("The host's playback progress procedure threw (host progress fault)"), 1) << log.toStdString();
}

}  // namespace
