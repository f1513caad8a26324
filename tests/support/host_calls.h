// Host calls that the end-to-end fixtures share: a login that waits for the user's data, the
// logged-in user and the device list as a host reads them through the exports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "TavroClient.h"
#include "support/event_recorder.h"

namespace tavro_test {

// Logs a user in and waits for the user's data to be loaded (one more (3, 21) than before).
inline ::testing::AssertionResult LoginAndLoad(EventRecorder &events, const char *name, const char *password,
                                               int32_t type = UserLogin_Local, const char *server = nullptr,
                                               std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const size_t loads = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
    const int32_t login = Tavro_Client_UserLogin(name, password, type, server);
    if (login != 1) return ::testing::AssertionFailure() << name << ": the login answered " << login;
    if (!events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, loads + 1, wait))
        return ::testing::AssertionFailure() << name << ": the user's data did not load";
    return ::testing::AssertionSuccess();
}

// The logged-in user as Tavro_Client_GetLoginedUser gives it (filled with 0xCC first, so that a
// field the call leaves alone shows).
inline UserInfo LoggedInUser() {
    UserInfo u;
    std::memset(&u, 0xCC, sizeof u);
    EXPECT_EQ(Tavro_Client_GetLoginedUser(&u), 1);
    return u;
}

// Every stored device, walked with the host's device cursor.
inline std::vector<DeviceInfo> AllDevices() {
    std::vector<DeviceInfo> out;
    DeviceInfo d;
    for (int32_t r = Tavro_Client_GetFirstDevice(&d, 0); r == 1; r = Tavro_Client_GetNextDevice(&d, 0))
        out.push_back(d);
    return out;
}

}  // namespace tavro_test
