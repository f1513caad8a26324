// Stopping while devices misbehave, through the C exports against the simulated world: one device
// is silent for good and the background worker keeps logging in to it, another's link flaps every
// 10 ms. Tavro_Client_UnInit must not wait for the login in flight to run out: the maker's SDK is
// cleaned up, which ends it, and no thread of the library is left when the call returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/task_ids.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::WaitUntil;

// Failed logins of the simulated device so far.
int FailedLogins(const std::string &device) {
    int failed = 0;
    for (const tavro_sim::CallRecord &r : tavro_sim::World::Instance().CallLog(device))
        failed += r.call == tavro_sim::SdkCall::CorvexLogin && r.error != 0;
    return failed;
}

class UninitStop : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        // The flapping link's and the silent device's ordinary logins run fast; the armed delay
        // below is not scaled.
        tavro_sim::World::Instance().SetWaitScale(50);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
    }
    void TearDown() override {
        StopFlapping();
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro_sim::World::Instance().Reset();
    }

    int32_t AddOnline(const char *address, const char *password) {
        const size_t before = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size();
        const int32_t id =
            Tavro_Client_AddDeviceByIP(address, 34567, "admin", password, VendorType_Maker, address, 0, 0, 0, 1);
        if (id <= 0) return 0;
        const bool online = WaitUntil([&] {
            const auto logins = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
            for (size_t i = before; i < logins.size(); ++i)
                if (logins[i].v1 == id && logins[i].v3 == 1) return true;
            return false;
        });
        return online ? id : 0;
    }

    // The device's link goes down and up every 10 ms until StopFlapping.
    void StartFlapping(const std::string &device) {
        flapper = std::thread([this, device] {
            tavro_sim::World &world = tavro_sim::World::Instance();
            while (!stopFlapping.load()) {
                world.DropLink(device);
                std::this_thread::sleep_for(10ms);
                world.RestoreLink(device);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void StopFlapping() {
        stopFlapping.store(true);
        if (flapper.joinable()) flapper.join();
    }

    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    bool initialised = false;
    std::thread flapper;
    std::atomic<bool> stopFlapping{false};
};

TEST_F(UninitStop, UnInitEndsALoginInFlightToASilentDeviceWhileAnotherLinkFlaps) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    ASSERT_NE(AddOnline("127.0.0.10", "admin123"), 0);
    ASSERT_NE(AddOnline("127.0.0.11", "admin123"), 0);

    // The recorder goes silent for good; the worker's logins to it time out, over and over.
    world.DropLink("recorder");
    StartFlapping("gate-camera");
    ASSERT_TRUE(WaitUntil([&] { return FailedLogins("recorder") >= 1; }, 20000ms));

    // The next login to it waits two hours, far longer than the test may run: taken by the worker,
    // it is in flight when the library stops.
    world.DelayNext("recorder", 2 * 3600 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return !world.DelayArmed("recorder"); }, 20000ms));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    initialised = false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Tavro_Client_UnInit with a login in flight and a flapping link: %.2f s\n", seconds);
    StopFlapping();

    EXPECT_TRUE(WaitUntil([] { return tavro_test::LibraryThreadNames().empty(); }))
        << "left running:" << ::testing::PrintToString(tavro_test::LibraryThreadNames());
    // The login in flight ended as one that timed out.
    EXPECT_GE(FailedLogins("recorder"), 2);
}

}  // namespace
