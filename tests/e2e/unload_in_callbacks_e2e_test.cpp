// Tavro_Client_UnInit called by the host from inside callbacks that the library makes on threads of
// the vendor SDK and the player (the picture-size event on the stream thread, the draw callback on
// the player's draw thread) and on its own threads (the reopen request after a lost link): every
// such call is refused with -1 and changes nothing, the library goes on serving, and the host's
// own UnInit afterwards stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

namespace {

constexpr int32_t kWindow = 0;
// Each path tries a few times: a refusal must hold for every call, not only the first.
constexpr int kTriesPerPath = 3;

// What the UnInit calls made inside the callbacks answered, and on which threads they ran.
struct UnloadTries {
    std::mutex mutex;
    std::vector<int32_t> results;
    std::set<std::thread::id> threads;
    std::atomic<int> started{0};

    void TryUnload() {
        if (started.fetch_add(1) >= kTriesPerPath) return;
        const int32_t result = Tavro_Client_UnInit();
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
        threads.insert(std::this_thread::get_id());
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

void TAVRO_CALL UnloadOnDraw(int32_t, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
    static_cast<UnloadTries *>(user)->TryUnload();
}

class UnloadInCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        window = tavro_test::X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        // The logins that a lost link makes fail wait for the SDK's connect time: run it fast.
        tavro_sim::World::Instance().SetWaitScale(50);
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        deviceId = tavro_test::AddStoredDevice("recorder", "127.0.0.10", "admin123", VendorType_Maker, 2);
        ASSERT_GT(deviceId, 0);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, window->Handle(), 0), 0);
    }
    void TearDown() override {
        if (window == nullptr) return;
        // The host's own stop, after the refused ones, stops the library.
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
    }

    // The host's road for an offline device: the first open logs it in, the login event says to
    // open again. Answers the open result's value 6.
    int32_t OpenLive() {
        const size_t logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
        const size_t opens = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size();
        if (logins == 0) {
            EXPECT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
            if (!events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 1, 10000ms)) return INT32_MIN;
        }
        EXPECT_EQ(Tavro_Client_StartPreview(deviceId, kWindow, 0, StreamType_Main, 0), 1);
        if (!events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, opens + 1, 10000ms)) return INT32_MIN;
        return events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, opens).v6;
    }

    static bool Decodes() {
        auto &engine = tavro_player::CPlayerEngine::Instance();
        const uint64_t before = engine.GetCounters(kWindow).decodedFrames;
        return WaitUntil([&] { return engine.GetCounters(kWindow).decodedFrames > before + 2; });
    }

    // Every UnInit inside a callback was refused, none ran on the host's thread, and the library
    // still shows the stream, closes the window and opens it again.
    void ExpectRefusedAndStillServing() {
        {
            std::lock_guard<std::mutex> lock(tries.mutex);
            ASSERT_FALSE(tries.results.empty());
            for (int32_t result : tries.results) EXPECT_EQ(result, TAVRO_FAILED);
            EXPECT_EQ(tries.threads.count(host), 0u) << "the callback ran on the host's thread";
        }
        EXPECT_EQ(Tavro_Client_IsWindowPlaying(kWindow), 1);
        EXPECT_TRUE(Decodes());
        const size_t closed = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_CLOSED).size();
        EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kWindow), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, closed + 1, 10000ms));
        EXPECT_EQ(OpenLive(), 0);
        EXPECT_TRUE(Decodes());
    }

    tavro_test::TempHome home;
    EventRecorder events;
    // Reached by callbacks until the host's UnInit in TearDown.
    UnloadTries tries;
    std::unique_ptr<tavro_test::X11TestWindow> window;
    int32_t deviceId = 0;
    const std::thread::id host = std::this_thread::get_id();
};

}  // namespace

TEST_F(UnloadInCallbacks, PictureSizeEventOnTheStreamThreadCannotUnload) {
    events.SetHook([this](const HostEvent &e) {
        if (e.category == EVENT_WINDOW && e.code == EVT_WND_PICTURE_SIZE) tries.TryUnload();
    });
    ASSERT_EQ(OpenLive(), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PICTURE_SIZE, 1, 10000ms));
    ASSERT_TRUE(WaitUntil([&] { return tries.Count() >= 1; }));
    ExpectRefusedAndStillServing();
}

TEST_F(UnloadInCallbacks, DrawCallbackOnThePlayersThreadCannotUnload) {
    // Registered before the window opens: the channel reads its group's pair when it opens.
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&UnloadOnDraw), &tries), 1);
    ASSERT_EQ(OpenLive(), 0);
    ASSERT_TRUE(WaitUntil([&] { return tries.Count() >= 1; }));
    // Frames keep being drawn while the library runs: every try is made.
    EXPECT_TRUE(WaitUntil([&] { return tries.Count() >= static_cast<size_t>(kTriesPerPath); }));
    ExpectRefusedAndStillServing();
}

TEST_F(UnloadInCallbacks, ReopenRequestAfterALostLinkCannotUnload) {
    events.SetHook([this](const HostEvent &e) {
        if (e.category == EVENT_VIDEO && e.code == EVT_VIDEO_REOPEN_WINDOW) tries.TryUnload();
    });
    ASSERT_EQ(OpenLive(), 0);
    ASSERT_TRUE(Decodes());
    tavro_sim::World::Instance().DropLink("recorder");
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 1, 10000ms));
    ASSERT_TRUE(WaitUntil([&] { return tries.Count() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(tries.mutex);
        for (int32_t result : tries.results) EXPECT_EQ(result, TAVRO_FAILED);
        EXPECT_EQ(tries.threads.count(host), 0u);
    }
    // The link comes back, the relogin worker logs the device in again, and the host reopens the
    // window as it was asked to.
    const size_t logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
    tavro_sim::World::Instance().RestoreLink("recorder");
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<HostEvent> results = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
            for (size_t i = logins; i < results.size(); ++i)
                if (results[i].v1 == deviceId && results[i].v3 == 1) return true;
            return false;
        },
        20000ms));
    EXPECT_EQ(OpenLive(), 0);
    EXPECT_TRUE(Decodes());
}
