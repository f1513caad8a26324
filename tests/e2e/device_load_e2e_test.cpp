// Devices that a host adds, edits and logs in while the user's data loads, as a first-run host does
// right after the user login: the load's device step is held while the host works, and afterwards
// every such device keeps its record and its login, so live video and configuration reads work on it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "data/data_center.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/requirement.h"
#include "support/sim_calls.h"
#include "support/sim_devices.h"
#include "support/stop_library_on_exit.h"
#include "support/temp_home.h"
#include "support/test_seams.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

namespace {

constexpr char kAdminPassword[] = "Load1";
constexpr int32_t kConfigType = 37;  // the record settings block of a channel
constexpr int32_t kConfigSize = 1372;
constexpr int32_t kConfigOk = 1;

// Holds the loader in its device step until opened; opened at the latest when it goes.
class LoaderGate {
public:
    LoaderGate() {
        tavro::SetDeviceLoadHookForTests([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        });
    }
    ~LoaderGate() {
        Open();
        tavro::SetDeviceLoadHookForTests(nullptr);
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this] { return m_entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

using tavro_test::SimDevice;
using namespace tavro_test::default_world;

class DeviceLoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto &world = tavro_sim::World::Instance();
        world.Reset();
        world.SetWaitScale(20);
        ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kAdminPassword));
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        started = true;
    }
    void TearDown() override {
        gate.reset();
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    int32_t Add(const SimDevice &d) {
        return Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.id, 0, 0, 0, 1);
    }
    // The result of the device's last login event, once one came.
    bool LoggedIn(int32_t id) {
        return WaitUntil(
            [&] {
                for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                    if (e.v1 == id && e.v3 == 1) return true;
                return false;
            },
            20000ms);
    }
    // The value 6 of the first event of the kind for the device after the first `before` of its kind
    // (INT32_MIN: none came).
    int32_t ResultAfter(int32_t type, int32_t code, size_t before, int32_t id) {
        int32_t result = INT32_MIN;
        WaitUntil(
            [&] {
                const auto list = events.EventsOf(type, code);
                for (size_t i = before; i < list.size(); ++i) {
                    if (list[i].v1 != id) continue;
                    result = list[i].v6;
                    return true;
                }
                return false;
            },
            20000ms);
        return result;
    }
    // A configuration read of channel 0 and the result its event reports (INT32_MIN: none came).
    int32_t ReadConfig(int32_t id) {
        std::vector<uint8_t> buffer(kConfigSize, 0xEE);
        // A read whose event does not come in time may still write into the buffer.
        tavro_test::StopLibraryOnExit stop;
        const size_t before = events.EventsOf(EVENT_CONFIG, EVT_CFG_READ).size();
        if (Tavro_Client_GetDeviceConfig(id, 0, kConfigType, buffer.data(), kConfigSize, 0) != 1) return INT32_MIN;
        const int32_t result = ResultAfter(EVENT_CONFIG, EVT_CFG_READ, before, id);
        if (result != INT32_MIN) stop.Release();
        return result;
    }
    // Opens channel 0 of the device in the window and waits for the open result; its value 6.
    int32_t OpenLive(int32_t id, int32_t window) {
        auto &w = windows[window];
        w = tavro_test::X11TestWindow::Create(176, 144);
        if (w == nullptr) return INT32_MIN;
        EXPECT_EQ(Tavro_Client_CreatePlayWindow(window, w->Handle(), 0), 0);
        const size_t before = events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT).size();
        EXPECT_EQ(Tavro_Client_StartPreview(id, window, 0, StreamType_Main, 0), 1);
        return ResultAfter(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, before, id);
    }
    static bool Decodes(int32_t port) {
        auto &engine = tavro_player::CPlayerEngine::Instance();
        const uint64_t before = engine.GetCounters(port).decodedFrames;
        return WaitUntil([&] { return engine.GetCounters(port).decodedFrames > before + 2; }, 20000ms);
    }

    tavro_test::TempHome home;
    EventRecorder events;
    std::unique_ptr<LoaderGate> gate = std::make_unique<LoaderGate>();
    std::map<int32_t, std::unique_ptr<tavro_test::X11TestWindow>> windows;
    bool started = false;
};

}  // namespace

TEST_F(DeviceLoad, DevicesAddedEditedAndLoggedInWhileTheDataLoadsKeepTheirRecordsAndLogins) {
    TAVRO_REQUIRE(tavro_test::X11TestWindow::Create(16, 16) != nullptr, "an X display (run under xvfb-run)");
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(gate->WaitEntered());

    // Added and logged in before the devices are read.
    const int32_t recorder = Add(kRecorder);
    const int32_t camera = Add(kGateCamera);
    ASSERT_GT(recorder, 0);
    ASSERT_GT(camera, 0);
    ASSERT_TRUE(LoggedIn(recorder));
    ASSERT_TRUE(LoggedIn(camera));
    // Edited: a new name, no new login.
    DeviceInfo edit;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(camera, &edit), 1);
    std::strcpy(edit.Name, "Gate (renamed)");
    ASSERT_EQ(Tavro_Client_EditDevice(camera, &edit), 0);
    // Added with its login still running when the devices are read.
    tavro_sim::World::Instance().DelayNext(kNetworkRecorder.id, 300);
    const int32_t late = Add(kNetworkRecorder);
    ASSERT_GT(late, 0);

    CDataCenter *dc = CDataCenter::Instance();
    std::map<int32_t, DeviceInfo *> records;
    std::map<int32_t, int32_t> handles;
    for (int32_t id : {recorder, camera, late}) records[id] = dc->GetDeviceInfo(id);
    for (int32_t id : {recorder, camera}) {
        DeviceInfo copy;
        ASSERT_TRUE(dc->CopyDevice(id, &copy));
        ASSERT_GT(copy.LoginHandle, 0);
        handles[id] = copy.LoginHandle;
    }

    gate->Open();
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, 1, 20000ms));
    ASSERT_TRUE(LoggedIn(late));

    for (int32_t id : {recorder, camera, late}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dc->GetDeviceInfo(id), records[id]) << "the device keeps its record";
        EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Online);
        DeviceInfo copy;
        ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &copy), 1);
        EXPECT_GT(copy.LoginHandle, 0);
        if (handles.count(id) != 0) {
            EXPECT_EQ(copy.LoginHandle, handles[id]) << "the login made before the load stays";
        }
        EXPECT_EQ(ReadConfig(id), kConfigOk);
    }
    DeviceInfo renamed;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(camera, &renamed), 1);
    EXPECT_STREQ(renamed.Name, "Gate (renamed)");

    const int32_t windowOf[] = {0, 1, 2};
    const int32_t ids[] = {recorder, camera, late};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(OpenLive(ids[i], windowOf[i]), 0);
        EXPECT_TRUE(Decodes(windowOf[i]));
    }
}
