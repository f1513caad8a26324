// A host with the library started, the local administrator logged in and devices of the built-in
// simulated world added through the exports; every host event is recorded. Helpers wait for the
// event that tells a call's outcome.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "TavroClient.h"
#include "host/host_fixture.h"
#include "support/event_recorder.h"
#include "support/wait_until.h"

namespace tavro_host_test {

constexpr char kDeviceHostAdminPassword[] = "Host1";
constexpr std::chrono::milliseconds kOutcomeWait{20000};

// Devices of the built-in world (README.md lists them).
struct WorldDevice {
    const char *address;
    int32_t port;
    const char *user;
    const char *password;
    int32_t vendor;
    const char *name;
};
constexpr WorldDevice kRecorder{"127.0.0.10", 34567, "admin", "admin123", VendorType_Maker, "Lobby Recorder"};
constexpr WorldDevice kGateCamera{"127.0.0.11", 34567, "admin", "admin123", VendorType_Maker, "Gate Camera"};
constexpr WorldDevice kFisheyeCamera{"127.0.0.12", 34567, "admin", "fish1234", VendorType_Maker10, "Fisheye"};

class DeviceHost : public ::testing::Test {
protected:
    DeviceHost() : home(std::string("[Local]\nDefaultAdminPassword=") + kDeviceHostAdminPassword + "\n") {}

    void SetUp() override {
        Start();
        if (HasFatalFailure()) return;
        LogIn();
    }
    void Start() {
        ASSERT_EQ(Tavro_Client_Init(nullptr, &tavro_test::EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        started = true;
    }
    // The local administrator, with the user's data loaded.
    void LogIn() {
        ASSERT_EQ(Tavro_Client_UserLogin("admin", kDeviceHostAdminPassword, UserLogin_Local, nullptr), 1);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, 1, kOutcomeWait));
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // Adds the device and waits until its login succeeded; its id, or 0.
    int32_t AddLoggedIn(const WorldDevice &d) {
        const int32_t id =
            Tavro_Client_AddDeviceByIP(d.address, d.port, d.user, d.password, d.vendor, d.name, 0, 0, 0, 1);
        EXPECT_GT(id, 0) << d.name;
        if (id <= 0) return 0;
        const bool online = tavro_test::WaitUntil(
            [&] {
                for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                    if (e.v1 == id && e.v3 == 1) return true;
                return false;
            },
            kOutcomeWait);
        EXPECT_TRUE(online) << d.name;
        return online ? id : 0;
    }

    // How many events of (category, code) came so far: pass it to NextEvent to wait for a later one.
    size_t Mark(int32_t category, int32_t code) { return events.EventsOf(category, code).size(); }

    // The first event of (category, code) after the first `after` that `match` accepts.
    std::optional<tavro_test::HostEvent> NextEvent(
        int32_t category, int32_t code, size_t after,
        const std::function<bool(const tavro_test::HostEvent &)> &match = nullptr,
        std::chrono::milliseconds timeout = kOutcomeWait) {
        std::optional<tavro_test::HostEvent> found;
        tavro_test::WaitUntil(
            [&] {
                const auto list = events.EventsOf(category, code);
                for (size_t i = after; i < list.size(); ++i) {
                    if (!match || match(list[i])) {
                        found = list[i];
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    HostHome home;
    tavro_test::EventRecorder events;
    bool started = false;
};

}  // namespace tavro_host_test
