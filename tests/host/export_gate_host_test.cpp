// A host that knows only the exported functions meets the library's life-cycle gate: every call
// before the start or after the stop answers -1 and does nothing, calls racing the stop on many
// threads neither crash nor reach freed memory, and a stop from inside an export's own event is
// refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "host/host_fixture.h"
#include "support/stop_library_on_exit.h"

namespace {

using tavro_host_test::IgnoreEvents;
using tavro_host_test::IgnoreFrames;

constexpr char kAdminPassword[] = "Gate1";

// A fresh application folder whose config.ini gives the built-in administrator's password.
class GateHome : public tavro_host_test::HostHome {
public:
    GateHome() : HostHome(std::string("[Local]\nDefaultAdminPassword=") + kAdminPassword + "\n") {}
};

// Calls that would each change or read something if they got in.
std::vector<std::pair<const char *, std::function<int32_t()>>> GatedCalls() {
    // Each host thread has buffers of its own.
    thread_local DeviceInfo device;
    thread_local GroupInfo groups[4];
    thread_local int32_t count = 4;
    thread_local UserInfo user;
    return {
        {"AddDeviceByIP",
         [] { return Tavro_Client_AddDeviceByIP("127.0.0.10", 34567, "admin", "admin123", 0, "x", 0, 0, 0, 1); }},
        {"AddDeviceByID", [] { return Tavro_Client_AddDeviceByID("SN1_MAC1", nullptr, nullptr, 0, nullptr, 0); }},
        {"AddDeviceByUUID", [] { return Tavro_Client_AddDeviceByUUID("CLD1", nullptr, nullptr, 0, nullptr, 0); }},
        {"AddGroup", [] { return Tavro_Client_AddGroup("floor"); }},
        {"GetGroupList",
         [] {
             count = 4;
             return Tavro_Client_GetGroupList(groups, &count);
         }},
        {"RemoveDevice", [] { return Tavro_Client_RemoveDevice(1); }},
        {"RemoveAllDevice", [] { return Tavro_Client_RemoveAllDevice(); }},
        {"GetDeviceInfo", [] { return Tavro_Client_GetDeviceInfo(1, &device); }},
        {"RegisterAllCallback",
         [] { return Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&IgnoreFrames), nullptr); }},
        {"GetVendorCap", [] { return Tavro_Client_GetVendorCap(); }},
        {"UserLogin", [] { return Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr); }},
        {"GetLoginedUser", [] { return Tavro_Client_GetLoginedUser(&user); }},
        {"StartPreview", [] { return Tavro_Client_StartPreview(1, 0, 0, 0, 0); }},
        {"SendPTZCommand", [] { return Tavro_Client_SendPTZCommand(0, 0, 1, 0); }},
    };
}

TEST(ExportGate, EveryCallBeforeTheStartAndAfterTheStopAnswersMinusOne) {
    GateHome home;
    for (const auto &call : GatedCalls()) EXPECT_EQ(call.second(), TAVRO_FAILED) << call.first << " before Init";

    ASSERT_EQ(Tavro_Client_Init(nullptr, &IgnoreEvents, nullptr, TavroClientType_Kelpa), 0);
    EXPECT_EQ(Tavro_Client_GetVendorCap(), 143);
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 0, reinterpret_cast<void *>(&IgnoreFrames), nullptr), 1);
    ASSERT_EQ(Tavro_Client_UnInit(), 0);

    for (const auto &call : GatedCalls()) EXPECT_EQ(call.second(), TAVRO_FAILED) << call.first << " after UnInit";
    // Nothing reached the disk: no user was logged in and no device was stored.
    EXPECT_NE(access((home.Path() + "/data/users/admin/devices.db").c_str(), F_OK), 0);
}

// Eight host threads call device, group and user exports in a loop while a ninth stops the library.
// Run under AddressSanitizer this shows that no call reaches an object the stop has freed.
TEST(ExportGate, CallsRacingTheStopAnswerOrAreRefusedAndNothingIsFreedUnderThem) {
    GateHome home;
    tavro_test::StopLibraryOnExit stop;  // a failed assertion stops the library before its home goes
    ASSERT_EQ(Tavro_Client_Init(nullptr, &IgnoreEvents, nullptr, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), 1);

    std::atomic<bool> stopped{false};
    std::atomic<int> callsBeforeStop{0};
    std::atomic<int> callsAfterStop{0};
    std::atomic<int> wrongAfterStop{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t) {
        hosts.emplace_back([&, t] {
            const auto calls = GatedCalls();
            // Bounded in time; each thread goes on until it has made 50 calls after the stop.
            int mineAfterStop = 0;
            for (size_t round = static_cast<size_t>(t); mineAfterStop < 50; ++round) {
                if (std::chrono::steady_clock::now() > deadline) break;
                const auto &call = calls[round % calls.size()];
                const std::string name = call.first;
                if (name == "UserLogin" || name == "StartPreview" || name == "RemoveAllDevice") continue;
                const bool wasStopped = stopped.load();
                const int32_t result = call.second();
                if (!wasStopped) {
                    callsBeforeStop.fetch_add(1);
                    continue;
                }
                ++mineAfterStop;
                callsAfterStop.fetch_add(1);
                if (result != TAVRO_FAILED) wrongAfterStop.fetch_add(1);
            }
        });
    }
    // The stop comes while every thread is busy calling.
    while (callsBeforeStop.load() < 2000 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    stopped.store(true);
    for (std::thread &h : hosts) h.join();
    EXPECT_EQ(callsAfterStop.load(), 8 * 50);
    EXPECT_EQ(wrongAfterStop.load(), 0);
}

// The host's callback runs on the host's own thread for events raised inside an export (a device
// edit raises (1, 1) there); a stop from that callback would wait for the export it is inside.
std::atomic<int> g_stopFromEdit{1};
int32_t TAVRO_CALL StopOnEdit(int32_t category, int32_t code, int32_t, int32_t, int32_t, intptr_t, intptr_t, int32_t,
                              void *user) {
    if (category == EVENT_DEVICE && code == EVT_DEV_EDITED && user != nullptr)
        g_stopFromEdit.store(Tavro_Client_UnInit());
    return 0;
}

TEST(ExportGate, StopFromAnEventRaisedInsideAnExportIsRefused) {
    GateHome home;
    int token = 0;
    tavro_test::StopLibraryOnExit stop;  // a failed assertion stops the library before its home goes
    ASSERT_EQ(Tavro_Client_Init(nullptr, &StopOnEdit, &token, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr), 1);
    const int32_t id = Tavro_Client_AddDeviceByIP("127.0.0.99", 34567, "admin", "x", 0, "spare", 0, 0, 0, 1);
    ASSERT_GT(id, 0);
    DeviceInfo device;
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &device), 1);
    std::strcpy(device.Name, "renamed");
    EXPECT_EQ(Tavro_Client_EditDevice(id, &device), 0);
    EXPECT_EQ(g_stopFromEdit.load(), TAVRO_FAILED);
    // The library still runs and stops normally afterwards.
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(id, &device), 1);
    EXPECT_STREQ(device.Name, "renamed");
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
}

}  // namespace
