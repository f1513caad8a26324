// A batch firmware upgrade through the configuration front against logged-in maker's devices of the
// simulated world: each device is started after the first final report of the one before, a
// device whose start fails moves the batch on, and the batch ends with one event of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_thread.h"
#include "client/configure_handle.h"
#include "common/bus_codes.h"
#include "common/records.h"
#include "data/data_center.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;

namespace {

using namespace std::chrono_literals;

class BatchUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
        CAppThread::SetPostObserverForTests([this](const LogicMessage &m) {
            if (m.code != LOT_Request_StartDeviceUpgrade) return;
            std::lock_guard<std::mutex> lock(mutex);
            started.push_back(static_cast<int32_t>(m.param[6]));
        });
    }
    void TearDown() override {
        CAppThread::SetPostObserverForTests(nullptr);
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    // A maker's device of the world, stored and logged in.
    int32_t LoggedIn(const char *simId, int32_t vendor, const char *password) {
        const std::optional<tavro_sim::DeviceProfile> sim = tavro_sim::World::Instance().Device(simId);
        EXPECT_TRUE(sim) << simId;
        if (!sim) return 0;
        DeviceInfo device;
        std::memset(&device, 0, sizeof device);
        CopyTextField(device.Name, simId);
        CopyTextField(device.Address, sim->address.c_str());
        CopyTextField(device.UserName, "admin");
        CopyTextField(device.Password, password);
        CopyTextField(device.CloudID, sim->serial.c_str());
        CopyTextField(device.MAC, sim->mac.c_str());
        device.Port = sim->port;
        device.RefCount = 1;
        device.Vendor = vendor;
        device.LoginType = LoginType_Address;
        const int32_t id = CDataCenter::Instance()->AddDevice(&device, true);
        EXPECT_GT(id, 0);
        const int32_t ids[] = {id, 0};
        EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(ids, 1), TAVRO_SUCCESS);
        EXPECT_TRUE(tavro_test::WaitUntil([&] {
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == id && e.v3 == 1) return true;
            return false;
        })) << simId;
        return id;
    }
    std::vector<int32_t> Started() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    std::vector<HostEvent> Reports() { return events.EventsOf(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS); }
    // Position of the first report of the device matching `state` (-1: any), or -1.
    static int FirstReport(const std::vector<HostEvent> &all, int32_t device,
                           const std::function<bool(intptr_t)> &state) {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].v1 == device && state(all[i].v4)) return static_cast<int>(i);
        return -1;
    }

    tavro_test::TempHome home;
    tavro_test::TempDir dir;
    EventRecorder events;
    bool initialised = false;
    std::mutex mutex;
    std::vector<int32_t> started;
};

}  // namespace

TEST_F(BatchUpgrade, DevicesFollowOneAnotherAndTheBatchEndsOnce) {
    const int32_t recorder = LoggedIn("recorder", VendorType_Maker, "admin123");
    const int32_t nvr = LoggedIn("network-recorder", VendorType_Maker8, "nvr12345");
    const int32_t gate = LoggedIn("gate-camera", VendorType_Maker, "admin123");
    ASSERT_TRUE(recorder > 0 && nvr > 0 && gate > 0);
    tavro_sim::World &world = tavro_sim::World::Instance();
    ASSERT_TRUE(world.ScriptUpgrade("recorder", {{2, 1000, 500, 0}, {1, 1000, 1000, 0}}));
    // The recorder in the middle refuses the start; the gate camera's upgrade ends unfinished.
    world.FailNext(tavro_sim::SdkCall::CorvexUpgrade, -12345, "network-recorder");
    ASSERT_TRUE(world.ScriptUpgrade("gate-camera", {{2, 1000, 400, 0}, {3, 1000, -2, 0}}));
    const std::string firmware = dir.File("firmware.bin");
    std::ofstream(firmware, std::ios::binary) << std::string(4096, 'f');

    const int32_t ids[] = {recorder, nvr, gate};
    ASSERT_EQ(CConfigureHandle::Instance()->StartDeviceBatchUpgrade(firmware.c_str(), 0, ids, 3), TAVRO_SUCCESS);
    auto batchEnds = [&] {
        std::vector<HostEvent> out;
        for (const HostEvent &e : Reports())
            if (e.v1 == -1) out.push_back(e);
        return out;
    };
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return !batchEnds().empty(); }, 20000ms));
    // Nothing more starts once the batch has ended.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Started(), (std::vector<int32_t>{recorder, nvr, gate}));
    const std::vector<HostEvent> ends = batchEnds();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].v2, 2);
    EXPECT_EQ(ends[0].v3, 0);
    EXPECT_EQ(ends[0].v6, -1);

    // Each device's first report comes after the first final report of the one before.
    const std::vector<HostEvent> all = Reports();
    auto final = [](intptr_t state) { return state == 0 || state == 1; };
    auto any = [](intptr_t) { return true; };
    const int recorderEnd = FirstReport(all, recorder, final);
    const int nvrFirst = FirstReport(all, nvr, any);
    const int nvrEnd = FirstReport(all, nvr, final);
    const int gateFirst = FirstReport(all, gate, any);
    ASSERT_GE(recorderEnd, 0);
    EXPECT_EQ(all[static_cast<size_t>(recorderEnd)].v4, 1);
    EXPECT_GT(nvrFirst, recorderEnd);
    EXPECT_EQ(nvrEnd, nvrFirst);  // the refused start is the device's only report
    EXPECT_GT(gateFirst, nvrEnd);
    // Every report carries the batch's start form as its mode.
    for (const HostEvent &e : all) EXPECT_EQ(e.v2, 2);
}
