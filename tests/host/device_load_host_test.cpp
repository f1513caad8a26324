// A first-run host: it logs the user in and adds its cameras at once, without waiting for the user's
// data to be loaded, then opens a live window for each and reads a configuration of each. Every
// window must draw and every read must answer, however the adds and logins met the load.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"
#include "host/host_window.h"
#include "support/stop_library_on_exit.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

constexpr int kCameras = 16;
constexpr char kCameraPassword[] = "load123";
constexpr int32_t kConfigType = 37;  // the record settings block of a channel
constexpr int32_t kConfigSize = 1372;
constexpr int32_t kConfigOk = 1;
constexpr int32_t kLoggedIn = 1;
constexpr int32_t kAlreadyOnline = 100;
constexpr auto kLongWait = 60000ms;

std::string CameraAddress(int i) { return "127.3.0." + std::to_string(1 + i); }

std::array<std::atomic<uint64_t>, kCameras> g_draws{};

void TAVRO_CALL CountDraw(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {
    if (port >= 0 && port < kCameras) g_draws[static_cast<size_t>(port)].fetch_add(1, std::memory_order_relaxed);
}

class HostDeviceLoad : public tavro_host_test::DeviceHost {
protected:
    void SetUp() override {
        // The world of this host: small one-channel cameras of the maker's family.
        const std::string world = home.Path() + "/world.json";
        {
            std::ofstream out(world);
            out << "{\"waitScale\": 20, \"devices\": [";
            for (int i = 0; i < kCameras; ++i) {
                out << (i == 0 ? "" : ",") << "{\"id\": \"cam-" << i << "\", \"address\": \"" << CameraAddress(i)
                    << "\", \"password\": \"" << kCameraPassword << "\", \"serial\": \"LOAD" << 100000 + i
                    << "\", \"video\": {\"codec\": \"h264\", \"width\": 176, \"height\": 144, \"fps\": 10}}";
            }
            out << "]}";
        }
        setenv("TAVRO_SIM_WORLD", world.c_str(), 1);
        Start();
    }
    void TearDown() override {
        DeviceHost::TearDown();
        unsetenv("TAVRO_SIM_WORLD");
    }

    // Waits until every device has a login event that brought it online; the logins that a loaded
    // machine let time out are asked again, as a host does. The devices not online at the end.
    std::set<int32_t> AwaitLogins(const std::vector<int32_t> &ids) {
        std::set<int32_t> offline(ids.begin(), ids.end());
        size_t seen = 0;
        for (int attempt = 0; attempt < 3 && !offline.empty(); ++attempt) {
            if (attempt > 0) {
                std::vector<int32_t> again(offline.begin(), offline.end());
                again.push_back(0);
                Tavro_Client_DeviceLoginOrLogout(again.data(), 1);
            }
            std::set<int32_t> answered;
            WaitUntil(
                [&] {
                    const auto results = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
                    for (; seen < results.size(); ++seen) {
                        answered.insert(results[seen].v1);
                        if (results[seen].v3 == kLoggedIn || results[seen].v3 == kAlreadyOnline)
                            offline.erase(results[seen].v1);
                    }
                    for (int32_t id : offline)
                        if (answered.count(id) == 0) return false;
                    return true;
                },
                kLongWait);
        }
        return offline;
    }

    // A configuration read of channel 0 and the result its event reports (INT32_MIN: none came).
    int32_t ReadConfig(int32_t id, std::vector<uint8_t> &buffer) {
        const size_t mark = Mark(EVENT_CONFIG, EVT_CFG_READ);
        if (Tavro_Client_GetDeviceConfig(id, 0, kConfigType, buffer.data(), kConfigSize, 0) != 1) return INT32_MIN;
        const auto read = NextEvent(
            EVENT_CONFIG, EVT_CFG_READ, mark, [id](const HostEvent &e) { return e.v1 == id; }, kLongWait);
        return read ? read->v6 : INT32_MIN;
    }

    // True once every window drew again after `before`.
    static bool AllDrawAgain(const std::array<uint64_t, kCameras> &before) {
        return WaitUntil(
            [&] {
                for (size_t i = 0; i < before.size(); ++i)
                    if (g_draws[i].load() <= before[i]) return false;
                return true;
            },
            kLongWait);
    }
    static std::array<uint64_t, kCameras> Draws() {
        std::array<uint64_t, kCameras> now{};
        for (size_t i = 0; i < now.size(); ++i) now[i] = g_draws[i].load();
        return now;
    }
};

}  // namespace

TEST_F(HostDeviceLoad, CamerasAddedRightAfterTheLoginAllDrawAndAnswer) {
    std::vector<std::unique_ptr<tavro_host_test::HostWindow>> windows;
    for (int i = 0; i < kCameras; ++i) {
        windows.push_back(std::make_unique<tavro_host_test::HostWindow>());
        if (windows.back()->Handle() == 0) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    }
    ASSERT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&CountDraw), nullptr), 1);

    ASSERT_EQ(Tavro_Client_UserLogin("admin", tavro_host_test::kDeviceHostAdminPassword, UserLogin_Local, nullptr), 1);
    std::vector<int32_t> ids;
    for (int i = 0; i < kCameras; ++i) {
        const std::string name = "cam-" + std::to_string(i);
        ids.push_back(Tavro_Client_AddDeviceByIP(CameraAddress(i).c_str(), 34567, "admin", kCameraPassword,
                                                 VendorType_Maker, name.c_str(), 0, 0, 0, 1));
        ASSERT_GT(ids.back(), 0) << name;
    }
    const std::set<int32_t> offline = AwaitLogins(ids);
    ASSERT_TRUE(offline.empty()) << offline.size() << " cameras did not log in";

    for (int i = 0; i < kCameras; ++i) {
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(i, windows[static_cast<size_t>(i)]->Handle(), 0), 0);
        ASSERT_EQ(Tavro_Client_StartPreview(ids[static_cast<size_t>(i)], i, 0, StreamType_Main, 0), 1);
    }
    std::map<int32_t, int32_t> opened;  // window -> open result
    WaitUntil(
        [&] {
            for (const HostEvent &e : events.EventsOf(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT)) {
                for (int i = 0; i < kCameras; ++i)
                    if (e.v1 == ids[static_cast<size_t>(i)]) opened[i] = e.v6;
            }
            return opened.size() == static_cast<size_t>(kCameras);
        },
        kLongWait);
    for (int i = 0; i < kCameras; ++i) {
        ASSERT_EQ(opened.count(i), 1u) << "window " << i << " got no open result";
        EXPECT_EQ(opened[i], 0) << "window " << i;
    }
    EXPECT_TRUE(AllDrawAgain({})) << "a window never drew";

    // Whenever the user's data finished loading, the cameras are still logged in and answer.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, 1, kLongWait));
    std::vector<uint8_t> buffer(kConfigSize);
    tavro_test::StopLibraryOnExit stop;  // a read that did not answer in time still writes into it
    for (int i = 0; i < kCameras; ++i)
        EXPECT_EQ(ReadConfig(ids[static_cast<size_t>(i)], buffer), kConfigOk) << "camera " << i;
    EXPECT_TRUE(AllDrawAgain(Draws())) << "a window stopped drawing";
}
