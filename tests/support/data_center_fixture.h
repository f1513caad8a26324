// Tests of the data centre and the stores behind it: the library opened over a temporary home with
// password key A, a bus without modules (the loader's direct calls find nothing to start), the
// host's events recorded, and the data centre created, with no user logged in yet.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdint>

#include "TavroClient.h"
#include "data/data_center.h"
#include "support/event_recorder.h"
#include "support/store_setup.h"
#include "support/temp_home.h"

namespace tavro_test {

// The password key the fixture's stores cipher with.
inline constexpr char kFixturePasswordKeyA[] = "0123456789ABCDEF";

class DataCenterFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Destroys the data centre and the hub, and resets the login account type and the keys.
    void TearDown() override;

    // Runs the data centre's user-data load and waits for it to end.
    void LoadUserData();
    // Logs the user in through the data centre (which must take the login), then LoadUserData().
    void LoginAndLoad(const UserInfo &user);
    // The error log as written, once the log has been stopped.
    QByteArray StopAndReadLog();

    TempHome home;
    EventRecorder events;
    CDataCenter *dc = nullptr;
};

}  // namespace tavro_test
