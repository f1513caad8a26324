// A device removed and added back while its live video opens and closes: three host threads, one
// starting live video in four windows, one stopping it by camera, and one removing the device and
// adding it again, for a minute. The removals meet the opens, so that a device's record leaves the
// store while its sessions still stream; every such session must stop its own stream before it goes,
// and no stream may call a session that has gone (the sanitizer builds watch the stream threads).
// The windows are bound without a native window: the sessions decode what their streams send and
// draw nothing, which is all the fault needs, and no drawing connection opens or closes meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/sim_calls.h"
#include "support/sim_devices.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;

constexpr auto kStorm = 60s;
constexpr int32_t kWindows = 4;
constexpr auto kLoginWait = 20000ms;

// A device of each of the two routes that met the fault (the maker's and ONVIF), with the channel
// count its windows show: ONVIF devices are added with theirs (the add's value), and all four
// windows then show the camera's one channel through one session that moves between them.
struct StormDevice {
    tavro_test::SimDevice device;
    int32_t value;
    int32_t channels;
};
const StormDevice kDevices[] = {
    {tavro_test::default_world::kRecorder, 0, 4},
    {tavro_test::default_world::kOnvifCamera, 1, 1},
};

void PrintTo(const StormDevice &storm, std::ostream *out) { tavro_test::PrintTo(storm.device, out); }

class LiveRemoval : public ::testing::TestWithParam<StormDevice> {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &started));
        for (int32_t i = 0; i < kWindows; ++i) ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, 0, 0), 0);
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    int32_t Add() const {
        const StormDevice &storm = GetParam();
        const tavro_test::SimDevice &d = storm.device;
        return Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.id, 0, storm.value, 0, 1);
    }
    // Waits for the device's first login result; true when it brought the device online.
    bool LoggedIn(int32_t id, const std::atomic<bool> &stop) {
        bool online = false;
        tavro_test::WaitUntil(
            [&] {
                for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT)) {
                    if (e.v1 != id) continue;
                    online = e.v3 == 1;
                    return true;
                }
                return stop.load();
            },
            kLoginWait);
        return online;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    bool started = false;
};

}  // namespace

TEST_P(LiveRemoval, OpensStopsAndRemovalsFromThreeThreadsLeaveNoStreamBehind) {
    const StormDevice &d = GetParam();
    std::atomic<int32_t> current{Add()};
    ASSERT_GT(current.load(), 0);
    std::atomic<bool> stop{false};
    ASSERT_TRUE(LoggedIn(current.load(), stop));

    std::atomic<int> removals{0};
    std::thread opener([&] {
        while (!stop.load()) {
            const int32_t id = current.load();
            for (int32_t w = 0; w < kWindows; ++w) Tavro_Client_StartPreview(id, w, w % d.channels, StreamType_Main, 0);
            std::this_thread::sleep_for(30ms);
        }
    });
    std::thread stopper([&] {
        while (!stop.load()) {
            const int32_t id = current.load();
            for (int32_t channel = 0; channel < d.channels; ++channel) Tavro_Client_StopPreview(id, channel);
            std::this_thread::sleep_for(45ms);
        }
    });
    std::thread remover([&] {
        while (!stop.load()) {
            const int32_t removed = Tavro_Client_RemoveDevice(current.load());
            if (removed == TAVRO_NOT_FOUND) {
                ADD_FAILURE() << "the device went without its removal";
                return;
            }
            // A removal whose logout did not come in time leaves the device: it is asked again.
            if (removed < 0) continue;
            ++removals;
            const int32_t id = Add();
            if (id <= 0) {
                ADD_FAILURE() << "the device could not be added back: " << id;
                return;
            }
            current.store(id);
            LoggedIn(id, stop);
            std::this_thread::sleep_for(300ms);
        }
    });
    std::this_thread::sleep_for(kStorm);
    stop.store(true);
    opener.join();
    stopper.join();
    remover.join();

    EXPECT_GT(removals.load(), 3);
    size_t shown = 0;
    for (const HostEvent &e : events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT)) shown += e.v6 == 0 ? 1 : 0;
    EXPECT_GT(shown, 10u) << "the storm opened too little video to meet the removals";

    // Every window closes what it shows, and the last removal closes the rest of the device's video:
    // no stream the library started is left running, also none that an open during one of the
    // storm's removals would have started over the login that removal dropped.
    for (int32_t w = 0; w < kWindows; ++w) Tavro_Client_StopPreviewByWnd(w);
    EXPECT_GE(Tavro_Client_RemoveDevice(current.load()), 0);
    EXPECT_EQ(tavro_test::LiveStreams(d.device.id), 0);
}

INSTANTIATE_TEST_SUITE_P(Vendors, LiveRemoval, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<StormDevice> &info) {
                             return info.param.device.vendor == VendorType_Onvif ? "Onvif" : "Maker";
                         });
