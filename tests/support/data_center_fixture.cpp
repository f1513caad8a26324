/*
 * Builds the data centre over a hub that has its own bus and host callback, and takes them down in
 * reverse order. A load is started on the centre, and its end is seen as an event in the recorder.
 */
#include "support/data_center_fixture.h"

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "data/password_cipher.h"
#include "support/error_log.h"
#include "support/password_keys.h"

namespace tavro_test {

void DataCenterFixture::SetUp() {
    tavro::Lifecycle::Open();
    UsePasswordKey(home, "Password/PasswordKeyA", kFixturePasswordKeyA);
    CAppCenter *hub = CAppCenter::Instance();
    ASSERT_TRUE(hub->InstallLogicMdlForTests(new CLogicMdl(CLogicMdl::Probes())));
    hub->SetHostCallback(&EventRecorder::Callback, &events);
    dc = CDataCenter::Instance();
    ASSERT_NE(dc, nullptr);
}

// GoogleTest calls this even when an assertion in SetUp() failed, so it may meet a half-built
// fixture.
void DataCenterFixture::TearDown() {
    CDataCenter::UnInstance();
    CAppCenter::UnInstance();
    SetLoginAccountType(Account_Local);
    tavro::ForgetPasswordKeys();
    tavro::Lifecycle::Close();
}

void DataCenterFixture::LoadUserData() {
    // Counted before the start: the load may end before the start returns.
    const size_t before = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
    ASSERT_TRUE(dc->StartLoadUserData());
    // Waits for a new event: after two earlier loads it needs the third.
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, before + 1));
    ASSERT_TRUE(dc->StopLoadUserData());
}

// A failed assertion leaves only this helper; the calling test goes on.
void DataCenterFixture::LoginAndLoad(const UserInfo &user) {
    ASSERT_TRUE(dc->SetLoginUserInfo(user));
    LoadUserData();
}

QByteArray DataCenterFixture::StopAndReadLog() {
    CWriteLogThread::UnInstance();
    return ReadErrorLog(home);
}

}  // namespace tavro_test
