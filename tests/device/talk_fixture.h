// The library running whole (Tavro_Client_Init) over the simulated world with the maker's recorder
// and gate camera stored, for the talk and device-control tests: logins through the bus, talk
// requests through the device-control front, host events recorded, and what the player and the
// maker's stand-in saw of the talk.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "client/app_thread.h"
#include "client/dev_ctrl_handle.h"
#include "common/bus_codes.h"
#include "common/window_ranges.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/event_recorder.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace tavro_test {

class TalkFixture : public ::testing::Test {
protected:
    static constexpr const char *kRecorder = "recorder";
    static constexpr const char *kGate = "gate-camera";
    static constexpr int32_t kTalkPort = tavro::kTalkPort;

    void SetUp() override {
        tavro_sim::World &w = World();
        w.Reset();
        w.SetGeneratedMicrophone(true);
        Engine().ResetAll();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(SetLocalLoginUser("admin"));
    }
    void TearDown() override {
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        Engine().ResetAll();
    }

    static tavro_sim::World &World() { return tavro_sim::World::Instance(); }
    static tavro_player::CPlayerEngine &Engine() { return tavro_player::CPlayerEngine::Instance(); }

    int32_t AddRecorder() { return AddStoredDevice("Lobby Recorder", "127.0.0.10", "admin123", VendorType_Maker, 2); }
    int32_t AddGate() { return AddStoredDevice("Gate", "127.0.0.11", "admin123", VendorType_Maker, 0); }

    // Logs the device in through the bus and waits until it is online.
    bool LogIn(int32_t deviceId) {
        LogicMessage login = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        login.param[6] = deviceId;
        CAppThread::PostRequest(login);
        return WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(deviceId) == DeviceState_Online; });
    }
    // The device of that name in the store, added when the store holds none (a restart reads no
    // devices back, so it is added again then); -1 when it cannot be added.
    int32_t StoredOrAdded(const char *device) {
        const char *const name = device == kRecorder ? "Lobby Recorder" : "Gate";
        {
            CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Instance());
            if (const DeviceInfo *stored = CDeviceInfoManager::Instance()->GetDeviceByName(name)) return stored->ID;
        }
        return device == kRecorder ? AddRecorder() : AddGate();
    }
    // Stops the library and starts it again with the same home and user.
    void Restart() {
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
        events.Clear();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(SetLocalLoginUser("admin"));
    }
    int32_t OnlineRecorder() {
        const int32_t id = AddRecorder();
        EXPECT_GT(id, 0);
        EXPECT_TRUE(LogIn(id));
        return id;
    }

    // Posts request 352 with a talk mode (the front always asks for 2).
    static void StartTalkInMode(int32_t deviceId, int32_t mode) {
        LogicMessage m = MakeLogicMessage(LOT_Request_StartTalk, LOT_Kind_Request);
        m.param[6] = deviceId;
        m.param[0] = mode;
        CAppThread::PostRequest(m);
    }
    // A host message of the bus's own (a notification), such as 101 or 354.
    static void PostNotification(int32_t code, int32_t deviceId) {
        LogicMessage m = MakeLogicMessage(code, LOT_Kind_Notify);
        m.param[6] = deviceId;
        CAppThread::PostRequest(m);
    }

    // The n-th (1-based) talk event's result (value 2) for the device; INT32_MIN when it did not come.
    int32_t TalkResult(int32_t code, int32_t deviceId, size_t n = 1) {
        int32_t result = INT32_MIN;
        WaitUntil([&] {
            size_t seen = 0;
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, code)) {
                if (e.v1 != deviceId || ++seen < n) continue;
                result = e.v2;
                return true;
            }
            return false;
        });
        return result;
    }
    size_t TalkEventCount(int32_t code) { return events.EventsOf(EVENT_DEVICE, code).size(); }

    // Frames the device took, and waits for more of them.
    static std::vector<tavro_sim::World::TalkFrameRecord> Frames(const char *device) {
        return World().TalkFrames(device);
    }
    static bool WaitFrames(const char *device, size_t n) {
        return WaitUntil([&] { return Frames(device).size() >= n; });
    }
    // True when the talk port is open now (a second open fails).
    static bool TalkPortOpen() {
        if (!Engine().OpenStream(kTalkPort, nullptr, 0, 1024)) return true;
        Engine().CloseStream(kTalkPort);
        return false;
    }
    // The talk handle the device's stand-in gave last (the result of its latest talk start).
    static int32_t LastTalkHandle(const char *device) {
        int32_t handle = 0;
        for (const tavro_sim::CallRecord &r : World().CallLog(device))
            if (r.call == tavro_sim::SdkCall::CorvexStartTalk) handle = r.result;
        return handle;
    }

    TempHome home;
    EventRecorder events;
};

}  // namespace tavro_test
