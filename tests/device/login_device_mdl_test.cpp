// The device login module on a bus: logins and their answers, logouts and the removal handshake,
// the sessions' disconnect, reconnect and alarm news, and shutdown while sessions still call in.
#include "device/login_device_mdl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/relogin_worker.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/event_recorder.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "support/sqlite_shell.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;

using tavro_test::Sqlite3;

// A vendor session whose logins, logouts and callbacks the test controls.
class FakeSession : public tavro_test::NullSession {
public:
    ~FakeSession() override = default;

    // ---- controls --------------------------------------------------------------------------------
    void FailNextLogin(int32_t loginResult) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Holds for one login: ConnectDevice sets it back to 0 when it uses it. A value of 0 means
        // no failure, so setting 0 is the same as not calling this.
        m_failWith = loginResult;
    }
    void SetReportedChannels(int32_t analog, int32_t digital, int32_t alarm) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_analog = analog;
        m_digital = digital;
        m_alarm = alarm;
    }
    void HoldLogins(bool hold) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hold = hold;
        }
        // Wakes the logins waiting in ConnectDevice. The lock is already released, so they do not
        // wake up merely to wait for it.
        m_cv.notify_all();
    }
    void FailLogouts(bool fail) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failLogouts = fail;
    }
    bool WaitForLoginsStarted(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counts all logins since the session was made, not those running now. A held login counts
        // too, as the counter goes up before the hold; that is how a test knows the login is
        // inside the session. False after 5 s.
        return m_cv.wait_for(lock, 5s, [&] { return m_loginsStarted >= count; });
    }
    int LoginsStarted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loginsStarted;
    }
    std::vector<int32_t> LoggedOut() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_loggedOut;
    }
    int32_t LastHandle() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Handles are given out in sequence from 1001 and only to successful logins, so the last
        // one is one below the next. Before the first success this gives 1000, which no login has.
        return m_nextHandle - 1;
    }
    std::vector<std::pair<int32_t, bool>> Registrations() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registrations;
    }
    // Called on the library's thread each time it lets a callback go.
    void OnRelease(std::function<void()> observer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onRelease = std::move(observer);
    }

    void FireDisconnect(int32_t handle) {
        // Takes a copy under the lock and calls it with the lock released, so the callback may
        // call back into the session. It also means that a callback can still arrive just after it
        // was unregistered, as with the threads of a real SDK; the shutdown tests rely on that.
        Registered r = Get(SessionCallback_Disconnect);
        if (r.fn != nullptr) FromSessionCallback<SessionDisconnectCallback>(r.fn)(0, handle, r.user);
    }
    void FireReconnect(int32_t handle, int32_t event, int32_t value) {
        Registered r = Get(SessionCallback_Reconnect);
        if (r.fn != nullptr) FromSessionCallback<SessionReconnectCallback>(r.fn)(handle, event, value, r.user);
    }
    void FireMessage(int32_t handle, int32_t kind, const uint8_t *data, int32_t length) {
        Registered r = Get(SessionCallback_Message);
        if (r.fn != nullptr) FromSessionCallback<SessionMessageCallback>(r.fn)(handle, kind, data, length, r.user);
    }

    // ---- the interface -----------------------------------------------------------------------------
    int32_t ConnectDevice(DeviceInfo, DeviceInfo *live) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted and announced before the hold, so that a test can wait for the login to be in
        // flight and then change the store under it.
        ++m_loginsStarted;
        m_cv.notify_all();
        // The wait gives up the lock, so the controls stay usable during a held login. What they
        // set meanwhile still counts, as failure and channel counts are read only afterwards.
        m_cv.wait(lock, [&] { return !m_hold; });
        if (m_failWith != 0) {
            // A failed login returns handle 0 and its reason in the live record. It leaves the
            // channel fields untouched and uses up no handle.
            live->LoginResult = m_failWith;
            m_failWith = 0;
            return 0;
        }
        live->AnalogChan = m_analog;
        live->DigitalChan = m_digital;
        live->AlarmChan = m_alarm;
        live->AlarmInputChan = m_alarm;
        // A fixed value that the tests can look for later: it ends the database row "16|2|4|7" in
        // NotificationsOfALogin.
        live->DeviceType = 7;
        CopyTextField(live->DeviceText, "reported text");
        live->LoginResult = 1;
        return m_nextHandle++;
    }
    bool DisconnectDevice(int32_t loginHandle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even when the logout is to be refused, so a test can tell a refused logout from
        // one that was never tried.
        m_loggedOut.push_back(loginHandle);
        return !m_failLogouts;
    }
    int32_t RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) override {
        std::function<void()> released;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The kind is the index into an array of three. An unknown kind is handed back
            // unchanged and leaves no trace in the registrations.
            if (kind < 0 || kind > 2) return kind;
            m_callbacks[kind] = {callback, user};
            m_registrations.emplace_back(kind, callback != nullptr);
            // Copies the observer under the lock and runs it after the unlock, since it may take
            // locks of its own. It runs inside the unregistering call, so it sees the state of the
            // bus at exactly that moment.
            if (callback == nullptr) released = m_onRelease;
        }
        if (released) released();
        return 1;
    }
    bool SyncDeviceTime(int32_t) override { return true; }
    bool EnableAlarmChan(int32_t, bool) override { return true; }

private:
    // Function and user pointer are stored and copied as a pair, so a callback is never called
    // with the pointer of another registration.
    struct Registered {
        SessionAnyCallback fn = nullptr;
        void *user = nullptr;
    };
    Registered Get(int kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_callbacks[kind];
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Registered m_callbacks[3];
    std::vector<std::pair<int32_t, bool>> m_registrations;
    std::function<void()> m_onRelease;
    int32_t m_nextHandle = 1001;
    int32_t m_failWith = 0;
    // What a login reports unless the test says otherwise: 4 analog and 2 alarm channels, which
    // differ from the 0 of a freshly stored device.
    int32_t m_analog = 4, m_digital = 0, m_alarm = 2;
    bool m_hold = false;
    bool m_failLogouts = false;
    int m_loginsStarted = 0;
    std::vector<int32_t> m_loggedOut;
};

using tavro_test::AppSink;

constexpr int32_t kVendorWithoutSession = 5;

class LoginDeviceMdlTest : public ::testing::Test {
protected:
    // The maker's real session over the simulated world instead of the test sessions.
    virtual bool UseSimulatedWorld() const { return false; }

    void SetUp() override {
        // The sessions have to be in place before module and bus are made: by the end of this
        // set-up each fake has received its callbacks, as
        // SessionsGetTheirCallbacksAndLoseThemAtShutdown checks.
        tavro::Lifecycle::Open();
        if (UseSimulatedWorld()) {
            tavro_sim::World::Instance().Reset();
            tavro_sim::World::Instance().SetWaitScale(50);
        } else {
            UseTestSessions();
        }
        CAppCenter::Instance()->SetHostCallback(&EventRecorder::Callback, &events);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        mdl = new CLoginDeviceMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.logDev = mdl;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    void UseTestSessions() {
        // Three vendors get a fake each, so their handles and logouts can be told apart. Hikvision
        // gets none: no session reports for it, and a device of that vendor is there only to be
        // wrongly named.
        sessions.Use(VendorType_Maker, &maker)
            .Use(VendorType_Dahua, &dahua)
            .Use(VendorType_Onvif, &onvif)
            .Use(VendorType_Hikvision, nullptr);
    }
    void TearDown() override {
        CAppCenter::UnInstance();  // stops and deletes the bus and the module
        // The order matters: module and bus go first, while the fakes still stand in, because the
        // module unregisters its callbacks at the sessions on its way out. Only then are sessions,
        // hooks and clock put back.
        CDataCenter::UnInstance();
        sessions.Restore();
        CLoginDeviceMdl::SetAlarmPostHookForTests(nullptr);
        CLoginDeviceMdl::SetSessionCallHookForTests(nullptr);
        tavro::Clock::UnpinNowForTests();
        for (int32_t family : {VendorType_Maker, VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua})
            ReleaseSocketInterFace(0, family);
        tavro::Lifecycle::Close();
    }

    int32_t AddDevice(const char *name, int32_t vendor = VendorType_Maker, const char *address = "127.0.0.21",
                      const char *password = "device-pass") {
        // The default address is a loopback one. A failed insert is reported with the device's
        // name, and the test goes on with the id it got.
        const int32_t id = tavro_test::AddStoredDevice(name, address, password, vendor);
        EXPECT_GT(id, 0) << name;
        return id;
    }

    // Posts request 202 as the host side does.
    void PostLogin(int32_t deviceId, int32_t seq) {
        LogicMessage m = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        m.seq = seq;
        // The device travels in parameter 6, in this request as well as in the notifications that
        // CountFor reads.
        m.param[6] = deviceId;
        bus->PostRequest(m);
    }
    // The result of the reply to the request with that sequence number.
    int32_t ReplyResult(int32_t seq) {
        // Looks up to 500 times at 10 ms, about 5 s, and picks the reply by its sequence number,
        // as the sink also keeps the replies to earlier requests. When none comes, INT32_MIN is
        // returned, which no test expects as a result.
        for (int turn = 0; turn < 500; ++turn) {
            for (const ModuleMsg &m : sink.Of(LOT_Kind_Reply, LOT_Request_LoginDevice))
                if (m.msg.seq == seq) return m.msg.result;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no reply to request " << seq;
        return INT32_MIN;
    }
    int32_t Login(int32_t deviceId) {
        // Starts at 101 and grows through the whole program, so it does not meet the numbers 7, 8
        // and 9 that tests give to PostLogin themselves.
        static std::atomic<int32_t> seq{100};
        const int32_t s = ++seq;
        PostLogin(deviceId, s);
        return ReplyResult(s);
    }
    // The parameters are not passed in index order: device and handle (6 and 7) come first because
    // nearly each caller needs them, and 0 and 1 are optional.
    void PostNotify(int32_t code, int32_t result, intptr_t p6, intptr_t p7, intptr_t p0 = 0, intptr_t p1 = 0) {
        LogicMessage m = MakeLogicMessage(code, LOT_Kind_Notify);
        m.result = result;
        m.param[0] = p0;
        m.param[1] = p1;
        m.param[6] = p6;
        m.param[7] = p7;
        bus->PostRequest(m);
    }
    std::vector<ModuleMsg> Notifications(int32_t code) { return sink.Of(LOT_Kind_Notify, code); }
    size_t CountFor(int32_t code, int32_t deviceId) {
        size_t n = 0;
        // Adds up truth values, one for each notification that names the device. The sink keeps
        // everything since the set-up, so callers compare with an earlier count or know that it
        // was 0.
        for (const ModuleMsg &m : Notifications(code)) n += m.msg.param[6] == deviceId;
        return n;
    }
    size_t LoginEvents() { return events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size(); }
    // Returns once the module thread and the bus have passed on everything posted before: the
    // answer to a login of a device without session comes after them.
    void Barrier() {
        // The helper device is made at the first use and kept. Its login never reaches a fake
        // session, so a barrier changes neither login counts nor handles and does not use up a
        // prepared failure.
        if (probeId == 0) probeId = AddDevice("barrier", kVendorWithoutSession);
        const size_t before = CountFor(LOT_Notify_DeviceStatus, probeId);
        ASSERT_EQ(Login(probeId), 0);
        // The reply alone is not enough: the status notification is waited for as well, so that
        // everything posted ahead of it has reached the sink.
        for (int turn = 0; turn < 500 && CountFor(LOT_Notify_DeviceStatus, probeId) == before; ++turn)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(CountFor(LOT_Notify_DeviceStatus, probeId), before);
    }

    tavro_test::TempHome home;
    FakeSession maker, dahua, onvif;
    tavro_test::SessionSwap sessions;
    EventRecorder events;
    AppSink sink;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    // Module and bus are not owned here; CAppCenter::UnInstance deletes them. A test that calls it
    // early must not use either pointer afterwards.
    CLoginDeviceMdl *mdl = nullptr;
    CLogicMdl *bus = nullptr;
    int32_t probeId = 0;
};

// ---- login -------------------------------------------------------------------------------------

TEST_F(LoginDeviceMdlTest, LoginRequestTable) {
    struct Case {
        const char *name;
        int32_t vendor;
        int32_t clientType;
        bool loggedInBefore;
        int32_t failWith;        // 0: the login succeeds
        int32_t reportedAnalog;  // the store holds 0
        int32_t reply;
        int32_t state;
        bool loginEvent;
        int32_t eventResult;
        bool status;   // notification 1 (device, 0)
        bool changed;  // notification 8
    };
    // The first row's vendor has no session, so the reply is 0 and the device goes offline. A
    // device already online is answered 1 and a status notification, or 100 without one when the
    // client runs as record plan. A new login is answered 100, and only changed channel counts
    // (stored 0, reported 4) add the information-changed notification. A refused login passes on
    // the SDK's number and stays in the logging-in state.
    const Case cases[] = {
        {"no session", kVendorWithoutSession, 0, false, 0, 0, 0, DeviceState_Offline, false, 0, true, false},
        {"already online", VendorType_Maker, 0, true, 0, 0, 1, DeviceState_Online, false, 0, true, false},
        {"already online, record plan", VendorType_Maker, TavroClientType_RecordPlan, true, 0, 0, 100,
         DeviceState_Online, false, 0, false, false},
        {"success, counts changed", VendorType_Maker9, 0, false, 0, 4, 100, DeviceState_Online, true, 1, false, true},
        {"success, counts kept", VendorType_Maker, 0, false, 0, 0, 100, DeviceState_Online, true, 1, false, false},
        {"wrong password", VendorType_Maker, 0, false, -7, 0, -7, DeviceState_LoggingIn, true, -7, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dc->SetClientType(0);
        maker.SetReportedChannels(c.reportedAnalog, 0, 0);
        const int32_t id = AddDevice(c.name, c.vendor);
        if (c.loggedInBefore) {
            ASSERT_EQ(Login(id), 100);
        }
        dc->SetClientType(c.clientType);
        // Set after the preparing login above, which would otherwise use up the failure itself.
        maker.FailNextLogin(c.failWith);
        Barrier();
        // Everything is counted as a difference from here, after the barrier: news of the
        // preparing login that was still on its way would be charged to the login under test.
        const int logins = maker.LoginsStarted();
        const size_t status = CountFor(LOT_Notify_DeviceStatus, id);
        const size_t changed = CountFor(LOT_Notify_DeviceInfoChanged, id);
        events.Clear();

        EXPECT_EQ(Login(id), c.reply);
        Barrier();
        EXPECT_EQ(mdl->GetDeviceState(id), c.state);
        EXPECT_EQ(maker.LoginsStarted() - logins, c.loginEvent ? 1 : 0);
        EXPECT_EQ(CountFor(LOT_Notify_DeviceStatus, id) - status, c.status ? 1u : 0u);
        EXPECT_EQ(CountFor(LOT_Notify_DeviceInfoChanged, id) - changed, c.changed ? 1u : 0u);
        const auto loginEvents = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
        // Stops the test before element 0 of an empty list could be read below.
        ASSERT_EQ(loginEvents.size(), c.loginEvent ? 1u : 0u);
        if (c.loginEvent) {
            EXPECT_EQ(loginEvents[0].v1, id);
            EXPECT_EQ(loginEvents[0].v3, c.eventResult);
        }
        DeviceInfo now;
        ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
        // For a device that was already online the last handle is still that of its first login,
        // so this also shows that a repeated request keeps the handle.
        EXPECT_EQ(now.LoginHandle, c.state == DeviceState_Online ? maker.LastHandle() : 0);
        if (c.failWith != 0) {
            EXPECT_EQ(now.LoginResult, c.failWith);
        }
        store->RemoveDevice(id);
    }
    // An id the store does not know is answered with its own code, unlike a device without
    // session, which gets 0.
    EXPECT_EQ(Login(9999), TAVRO_NOT_FOUND);
}

TEST_F(LoginDeviceMdlTest, NotificationsOfALogin) {
    const int32_t plain = AddDevice("plain", kVendorWithoutSession);
    // All three counts differ from each other and from the stored ones, so a swap of columns on
    // the way to the database would show.
    maker.SetReportedChannels(16, 2, 4);
    const int32_t camera = AddDevice("camera");
    EXPECT_EQ(Login(plain), 0);
    EXPECT_EQ(Login(camera), 100);
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceInfoChanged));
    const auto status = Notifications(LOT_Notify_DeviceStatus);
    // Exactly one status notification, for the device without session: the successful login of the
    // camera sends none.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].msg.param[6], plain);
    EXPECT_EQ(status[0].msg.param[7], 0);
    EXPECT_EQ(status[0].src, MDL_ID_LOGINDEV);
    const auto changed = Notifications(LOT_Notify_DeviceInfoChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].msg.param[6], camera);
    // The counts the device reported are in devices.db.
    EXPECT_EQ(
        Sqlite3(store->DatabasePath(), "SELECT AnalogChan, DigitalChan, AlarmChan, DeviceType FROM Devices WHERE ID=" +
                                           std::to_string(camera)),
        "16|2|4|7");
}

TEST_F(LoginDeviceMdlTest, DeviceRemovedDuringALogin) {
    const int32_t id = AddDevice("leaving");
    maker.HoldLogins(true);
    PostLogin(id, 7);
    ASSERT_TRUE(maker.WaitForLoginsStarted(1));
    // The record goes while the SDK call is running, so the module comes back with a valid handle
    // and no device to put it in.
    store->RemoveDevice(id);
    maker.HoldLogins(false);
    EXPECT_EQ(ReplyResult(7), TAVRO_NOT_FOUND);
    // The handle just obtained is given back to the SDK; otherwise the login would stay open with
    // nobody knowing its number. The host gets no login event for a device that is gone.
    EXPECT_EQ(maker.LoggedOut(), std::vector<int32_t>{maker.LastHandle()});
    EXPECT_EQ(LoginEvents(), 0u);
}

TEST_F(LoginDeviceMdlTest, HostEditDuringALoginSurvives) {
    const int32_t id = AddDevice("before edit");
    maker.SetReportedChannels(8, 0, 1);
    maker.HoldLogins(true);
    PostLogin(id, 8);
    ASSERT_TRUE(maker.WaitForLoginsStarted(1));
    DeviceInfo edit;
    // Edits as the host does: copy the record, change fields, hand it back. The login under way
    // started from the old name and address.
    ASSERT_TRUE(store->CopyDeviceInfo(id, &edit));
    CopyTextField(edit.Name, "after edit");
    CopyTextField(edit.Address, "127.0.0.22");
    ASSERT_EQ(store->EditDevice(&edit), 1);
    maker.HoldLogins(false);
    EXPECT_EQ(ReplyResult(8), 100);

    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    // The finished login may add only what it learned, the counts and the handle. Writing back its
    // whole earlier copy would bring "before edit" back. Record and database are both checked, as
    // each could be overwritten on its own.
    EXPECT_STREQ(now.Name, "after edit");
    EXPECT_STREQ(now.Address, "127.0.0.22");
    EXPECT_EQ(now.AnalogChan, 8);
    EXPECT_EQ(now.LoginHandle, maker.LastHandle());
    EXPECT_EQ(
        Sqlite3(store->DatabasePath(), "SELECT Name, Address, AnalogChan FROM Devices WHERE ID=" + std::to_string(id)),
        "after edit|127.0.0.22|8");
}

TEST_F(LoginDeviceMdlTest, OverlappingLoginsOfOneDeviceLogInOnce) {
    const int32_t id = AddDevice("shared");
    maker.HoldLogins(true);
    PostLogin(id, 9);
    ASSERT_TRUE(maker.WaitForLoginsStarted(1));
    std::atomic<int32_t> second{INT32_MIN};
    auto references = [&] {
        // The pointer to the record is valid only under the store's lock, so the count is read
        // before the lock ends. A missing device gives -1, which no real count equals.
        CDeviceInfoManager::DeviceLock lock(store);
        const DeviceInfo *d = store->GetDeviceInfo(id);
        return d != nullptr ? d->RefCount : -1;
    };
    const int32_t before = references();
    // Calls the module directly, because a second request on the bus would merely queue behind the
    // first. Until the join the checks do not leave the test: a thread object destroyed while
    // still joinable ends the program.
    std::thread worker([&] { second = mdl->LoginDevice(id, nullptr); });
    // The second login has taken its reference to the record and waits for the first.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return references() > before; }));
    maker.HoldLogins(false);
    worker.join();
    EXPECT_EQ(ReplyResult(9), 100);
    // The second caller finds the device online once the first is done and gets 1 instead of 100.
    // One login at the session and no logout show that no second handle was opened and dropped.
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(maker.LoginsStarted(), 1);
    EXPECT_TRUE(maker.LoggedOut().empty());
}

// ---- logout and news ---------------------------------------------------------------------------

TEST_F(LoginDeviceMdlTest, LogoutTable) {
    // The relogin worker leaves the queued ids where the test looks at them.
    tavro::SetReloginHeldForTests(true);
    struct Case {
        const char *name;
        int32_t handle;  // 1: the device's current login handle
        bool failLogout;
        int32_t result;
        int32_t state;
        bool status;  // notification 1
        bool queued;
    };
    // The sink keeps the logout notifications of all rows, so each row waits for one more than the
    // row before.
    size_t logouts = 0;
    // The handle argument states the reason: 0 is the module's own logout (offline), -1 a request
    // (logged out), and a real handle a lost link, which leaves the device disconnected and queued
    // for a new login instead of sending a status notification. A refusal by the SDK changes the
    // result to -1 but neither the new state nor the notifications.
    const Case cases[] = {
        {"own login", 0, false, 1, DeviceState_Offline, true, false},
        {"on request", -1, false, 1, DeviceState_LoggedOut, true, false},
        {"lost link", 1, false, 1, DeviceState_Disconnected, false, true},
        {"own login, SDK refuses", 0, true, -1, DeviceState_Offline, true, false},
        {"lost link, SDK refuses", 1, true, -1, DeviceState_Disconnected, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t id = AddDevice(c.name);
        ASSERT_EQ(Login(id), 100);
        // Read before the logout, because the record's own handle is cleared by it.
        const int32_t handle = maker.LastHandle();
        maker.FailLogouts(c.failLogout);
        EXPECT_EQ(mdl->LogoutDevice(id, c.handle == 1 ? handle : c.handle), c.result);
        maker.FailLogouts(false);
        EXPECT_EQ(maker.LoggedOut().back(), handle);
        EXPECT_EQ(mdl->GetDeviceState(id), c.state);
        DeviceInfo now;
        ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
        EXPECT_EQ(now.LoginHandle, 0);
        ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceLogout, ++logouts));
        const auto logout = Notifications(LOT_Notify_DeviceLogout).back();
        EXPECT_EQ(logout.msg.param[6], id);
        // The login module does the work, but the notification carries the configuration module as
        // its sender, and receivers see it that way.
        EXPECT_EQ(logout.src, MDL_ID_CONFIGURE);
        EXPECT_EQ(logout.dst, MDL_ID_APP);
        EXPECT_EQ(CountFor(LOT_Notify_DeviceStatus, id), c.status ? 1u : 0u);
        const auto queue = mdl->LoginQueue();
        EXPECT_EQ(std::count(queue.begin(), queue.end(), id), c.queued ? 1 : 0);
        // Logged out already: nothing more to do.
        if (c.state != DeviceState_Disconnected) {
            // A device already offline or logged out gives 0 and does not reach the SDK again. A
            // disconnected one is left out, as the row says nothing about a second logout there.
            EXPECT_EQ(mdl->LogoutDevice(id, 0), 0);
        }
        store->RemoveDevice(id);
    }
    // An unknown device gives the general failure code here, whereas a login request for it is
    // answered with TAVRO_NOT_FOUND.
    EXPECT_EQ(mdl->LogoutDevice(9999, 0), TAVRO_FAILED);
}

TEST_F(LoginDeviceMdlTest, LostHandleThatTheDeviceNoLongerHoldsLeavesTheNewLogin) {
    const int32_t id = AddDevice("renewed");
    ASSERT_EQ(Login(id), 100);
    const int32_t current = maker.LastHandle();
    // 555 stands for a handle from before a new login. The SDK is told to drop that one, while the
    // device's current handle, its online state and the queue stay as they are. Treating it as a
    // lost link would throw away the working login.
    EXPECT_EQ(mdl->LogoutDevice(id, 555), 1);
    EXPECT_EQ(maker.LoggedOut(), std::vector<int32_t>{555});
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Online);
    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    EXPECT_EQ(now.LoginHandle, current);
    EXPECT_TRUE(mdl->LoginQueue().empty());
}

TEST_F(LoginDeviceMdlTest, SynchronousLogoutHandsItsResultToTheDataCentre) {
    const int32_t id = AddDevice("removed soon");
    ASSERT_EQ(Login(id), 100);
    struct Case {
        int32_t resultField;
        int32_t removeResult;
        int32_t state;
    };
    // A nonzero result field is passed on as the removal's result and no logout happens: 5 gives 5
    // and the device stays online. With 0 the module logs out and passes on that result: 1 the
    // first time, then 0 because the device is already offline. Hence the single logout at the
    // end.
    for (const Case &c :
         {Case{5, 5, DeviceState_Online}, Case{0, 1, DeviceState_Offline}, Case{0, 0, DeviceState_Offline}}) {
        SCOPED_TRACE(c.resultField);
        // Has to be open before the notification is posted: a completion that finds no removal
        // under way is refused, as the next test shows.
        ASSERT_TRUE(dc->BeginRemoval(id));
        PostNotify(LOT_Notify_LogoutDevice, c.resultField, id, 0);
        EXPECT_EQ(dc->AwaitRemoval(id), c.removeResult);
        dc->EndRemoval(id);
        EXPECT_EQ(mdl->GetDeviceState(id), c.state);
    }
    EXPECT_EQ(maker.LoggedOut().size(), 1u);
}

TEST_F(LoginDeviceMdlTest, AnotherDevicesLogoutDoesNotCompleteARemoval) {
    const int32_t id = AddDevice("being removed");
    const int32_t other = AddDevice("logged out meanwhile");
    ASSERT_EQ(Login(id), 100);
    ASSERT_EQ(Login(other), 100);
    ASSERT_TRUE(dc->BeginRemoval(id));
    EXPECT_FALSE(dc->BeginRemoval(id));  // one removal of a device at a time
    PostNotify(LOT_Notify_LogoutDevice, 0, other, 0);
    // Makes sure the other device's logout is fully handled before the wait is tested; otherwise
    // the wait could run out before the wrong completion had a chance to arrive.
    for (int i = 0; i < 500 && mdl->GetDeviceState(other) != DeviceState_Offline; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(mdl->GetDeviceState(other), DeviceState_Offline);
    tavro::Clock::SetScaleForTests(50);  // the 5000 ms wait ends after 100 ms
    EXPECT_EQ(dc->AwaitRemoval(id), TAVRO_FAILED);
    // Back to normal speed before the second removal, which is to end through its completion and
    // not through a time-out.
    tavro::Clock::SetScaleForTests(1);
    dc->EndRemoval(id);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Online);

    // Its own logout completes it, also when it comes before the wait begins.
    ASSERT_TRUE(dc->BeginRemoval(id));
    PostNotify(LOT_Notify_LogoutDevice, 0, id, 0);
    // Waits for the logout to be through before AwaitRemoval is called, so the result has to be
    // kept for a waiter that comes later.
    for (int i = 0; i < 500 && mdl->GetDeviceState(id) != DeviceState_Offline; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dc->AwaitRemoval(id), 1);
    // Nobody waits any more: a late logout completes nothing.
    EXPECT_FALSE(dc->CompleteRemoval(id, 1));
    dc->EndRemoval(id);
}

TEST_F(LoginDeviceMdlTest, LogoutOfAHandleWithoutSessionStillReleasesTheWaiter) {
    // No such device is stored. The logout goes by vendor and handle alone, and the id only tells
    // whose removal is waiting.
    constexpr int32_t kWaitingDevice = 9;
    ASSERT_TRUE(dc->BeginRemoval(kWaitingDevice));
    // Parameter 1 is the vendor and parameter 7 the handle. The first vendor has no session to
    // ask; the second has one, which receives exactly handle 78. The waiter gets a result both
    // times.
    PostNotify(LOT_Notify_LogoutHandle, 0, kWaitingDevice, 77, 0, kVendorWithoutSession);
    EXPECT_EQ(dc->AwaitRemoval(kWaitingDevice), TAVRO_FAILED);
    dc->EndRemoval(kWaitingDevice);
    ASSERT_TRUE(dc->BeginRemoval(kWaitingDevice));
    PostNotify(LOT_Notify_LogoutHandle, 0, kWaitingDevice, 78, 0, VendorType_Dahua);
    EXPECT_EQ(dc->AwaitRemoval(kWaitingDevice), 0);
    dc->EndRemoval(kWaitingDevice);
    EXPECT_EQ(dahua.LoggedOut(), std::vector<int32_t>{78});
}

// An alarm block: channel, a value, date and time words.
std::vector<uint8_t> AlarmBlock(int32_t channel, int32_t value, int y, int mo, int d, int h, int mi, int s,
                                size_t size = 172) {
    std::vector<uint8_t> block(size, 0);
    // Word 0 is the channel, word 2 the value, words 3 to 5 the date and 7 to 9 the time; words 1
    // and 6 stay 0. The ten words take 40 bytes, so a block of 39 lacks the last byte of the
    // seconds.
    const int32_t words[10] = {channel, 0, value, y, mo, d, 0, h, mi, s};
    std::memcpy(block.data(), words, std::min(sizeof words, size));
    return block;
}

// Devices of four vendors that all hold handle 7 are told apart by the vendor whose session reports
// the handle, the maker's types being one SDK.
TEST_F(LoginDeviceMdlTest, ALoginHandleNamesTheDeviceOfItsVendorsSdkOnly) {
    std::map<int32_t, int32_t> idOf;  // by vendor type
    const int32_t vendors[] = {VendorType_Dahua, VendorType_Hikvision, VendorType_Onvif, VendorType_Maker8,
                               kVendorWithoutSession};
    for (int32_t vendor : vendors) {
        const int32_t id = AddDevice(("vendor " + std::to_string(vendor)).c_str(), vendor);
        CDeviceInfoManager::DeviceLock lock(store);
        // Written straight into the record, because no series of real logins would give the same
        // number to a vendor without a session. The lock covers pointer and write.
        store->GetDeviceInfo(id)->LoginHandle = 7;
        idOf[vendor] = id;
    }
    struct Case {
        // In the rows below, Maker and Maker10 both find the Maker8 device, as the maker's types
        // count as one SDK. The vendor without session finds nothing although its device holds 7
        // too, and neither do the handles 8 and 0.
        tavro::SdkLogin login;
        int32_t found;  // the vendor whose device it names, -1 for none
    } cases[] = {
        {{VendorType_Maker, 7}, VendorType_Maker8},
        {{VendorType_Maker10, 7}, VendorType_Maker8},
        {{VendorType_Onvif, 7}, VendorType_Onvif},
        {{VendorType_Hikvision, 7}, VendorType_Hikvision},
        {{VendorType_Dahua, 7}, VendorType_Dahua},
        {{kVendorWithoutSession, 7}, -1},
        {{VendorType_Dahua, 8}, -1},
        {{VendorType_Dahua, 0}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.login.vendor) + "/" + std::to_string(c.login.handle));
        // Id 0 is the answer for no device; stored devices have ids above 0.
        EXPECT_EQ(tavro::DeviceOfLogin(c.login), c.found < 0 ? 0 : idOf[c.found]);
    }
}

// Every session hands out its login handles from 1001 here, as SDKs count their handles each on its
// own: four devices of four vendors hold the same number. A session's news names its own vendor's
// device only; the Hikvision device, stored first and reported by no session, is never named.
TEST_F(LoginDeviceMdlTest, NewsOfAHandleNamesTheDeviceOfTheReportingVendorOnly) {
    const int32_t hikDevice = AddDevice("hikvision device", VendorType_Hikvision);
    const int32_t makerDevice = AddDevice("maker device", VendorType_Maker8);
    const int32_t dahuaDevice = AddDevice("dahua device", VendorType_Dahua);
    const int32_t onvifDevice = AddDevice("onvif device", VendorType_Onvif);
    for (int32_t id : {makerDevice, dahuaDevice, onvifDevice}) ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    // The whole test rests on equal numbers: each fake has made exactly one login and so gave out
    // 1001. If this fails, the later checks would prove nothing.
    ASSERT_EQ(dahua.LastHandle(), handle);
    ASSERT_EQ(onvif.LastHandle(), handle);
    {
        CDeviceInfoManager::DeviceLock lock(store);
        // Stored first and set online by hand, this device is what a search by number alone would
        // find. Its state is set after the lock has ended.
        store->GetDeviceInfo(hikDevice)->LoginHandle = handle;
    }
    mdl->SetDeviceState(hikDevice, DeviceState_Online);
    Barrier();

    struct Reporter {
        FakeSession *session;
        int32_t deviceId;
    };
    const Reporter reporters[] = {{&maker, makerDevice}, {&dahua, dahuaDevice}, {&onvif, onvifDevice}};

    // A restored link (only the maker's session reports one) and messages.
    maker.FireReconnect(handle, 1, 77);
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceReconnect));
    // The channel carries the reporter's index, so each alarm can be matched to its sender
    // whatever the order of arrival.
    for (int32_t i = 0; i < 3; ++i) {
        const auto block = AlarmBlock(i, 0, 2026, 12, 18, 10, 20, 30);
        reporters[i].session->FireMessage(handle, 1, block.data(), static_cast<int32_t>(block.size()));
    }
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceAlarm, 3));
    const auto alarms = Notifications(LOT_Notify_DeviceAlarm);
    ASSERT_EQ(alarms.size(), 3u);
    for (const ModuleMsg &m : alarms) EXPECT_EQ(m.msg.param[6], reporters[m.msg.param[0]].deviceId) << m.msg.param[0];
    ASSERT_EQ(Notifications(LOT_Notify_DeviceReconnect).size(), 1u);
    EXPECT_EQ(Notifications(LOT_Notify_DeviceReconnect)[0].msg.param[6], makerDevice);

    // Lost links, each reported by its own session: the status news carries the lost handle.
    auto lostNews = [&](int32_t deviceId) {
        // Counts notifications that name both device and lost handle; other status news of the
        // device does not match.
        size_t n = 0;
        for (const ModuleMsg &m : Notifications(LOT_Notify_DeviceStatus))
            n += m.msg.param[6] == deviceId && m.msg.param[7] == handle ? 1 : 0;
        return n;
    };
    for (const Reporter &r : reporters) {
        SCOPED_TRACE(r.deviceId);
        r.session->FireDisconnect(handle);
        // One lost link at a time, each fully passed on before the next. The counts are then
        // checked again after all three, which shows that no later session's news was added to an
        // earlier device.
        ASSERT_TRUE(tavro_test::WaitUntil([&] { return lostNews(r.deviceId) == 1; }));
        EXPECT_EQ(mdl->GetDeviceState(r.deviceId), DeviceState_Disconnected);
    }
    for (const Reporter &r : reporters) EXPECT_EQ(lostNews(r.deviceId), 1u) << r.deviceId;
    EXPECT_EQ(lostNews(hikDevice), 0u);
    EXPECT_EQ(mdl->GetDeviceState(hikDevice), DeviceState_Online);
    // A disconnect neither logs out nor queues.
    EXPECT_TRUE(maker.LoggedOut().empty());
    EXPECT_TRUE(dahua.LoggedOut().empty());
    EXPECT_TRUE(mdl->LoginQueue().empty());

    // A handle that no device of the reporting vendor holds is news of its vendor and number, also
    // when the bus's direct call brings it.
    dahua.FireDisconnect(4242);
    // Waits for the first unknown handle before the second is reported, which fixes their order
    // for the two index checks.
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_UnknownHandleDisconnect));
    mdl->HandleDisconnected({VendorType_Onvif, 3003});
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_UnknownHandleDisconnect, 2));
    const auto unknown = Notifications(LOT_Notify_UnknownHandleDisconnect);
    EXPECT_EQ(unknown[0].msg.param[1], VendorType_Dahua);
    EXPECT_EQ(unknown[0].msg.param[7], 4242);
    EXPECT_EQ(unknown[1].msg.param[1], VendorType_Onvif);
    EXPECT_EQ(unknown[1].msg.param[7], 3003);
}

TEST_F(LoginDeviceMdlTest, ReconnectNews) {
    const int32_t id = AddDevice("flaky");
    ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    // An unknown handle first: had it been posted, it would come first.
    maker.FireReconnect(9999, 1, 79);
    maker.FireReconnect(handle, 1, 77);
    maker.FireReconnect(handle, 2, 78);
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceReconnect, 2));
    const auto news = Notifications(LOT_Notify_DeviceReconnect);
    ASSERT_EQ(news.size(), 2u);
    // Events 1 and 2 both lead to a notification. Parameter 7 takes the last argument of the
    // callback, 77 and 78, and the order of the calls is kept.
    EXPECT_EQ(news[0].msg.param[6], id);
    EXPECT_EQ(news[0].msg.param[7], 77);
    EXPECT_EQ(news[1].msg.param[6], id);
    EXPECT_EQ(news[1].msg.param[7], 78);
}

TEST_F(LoginDeviceMdlTest, SessionsGetTheirCallbacksAndLoseThemAtShutdown) {
    using Reg = std::vector<std::pair<int32_t, bool>>;
    // True stands for a callback set, false for one taken back. The maker's session gets all three
    // kinds, the other two go without kind 2. At shutdown each session loses exactly the kinds it
    // was given, in the same order.
    EXPECT_EQ(maker.Registrations(), (Reg{{1, true}, {2, true}, {0, true}}));
    EXPECT_EQ(dahua.Registrations(), (Reg{{1, true}, {0, true}}));
    EXPECT_EQ(onvif.Registrations(), (Reg{{1, true}, {0, true}}));
    // The fakes belong to the fixture and outlive the module, so what it did on its way out can
    // still be read.
    CAppCenter::UnInstance();
    EXPECT_EQ(maker.Registrations(), (Reg{{1, true}, {2, true}, {0, true}, {1, false}, {2, false}, {0, false}}));
    EXPECT_EQ(dahua.Registrations(), (Reg{{1, true}, {0, true}, {1, false}, {0, false}}));
    EXPECT_EQ(onvif.Registrations(), (Reg{{1, true}, {0, true}, {1, false}, {0, false}}));
}

TEST_F(LoginDeviceMdlTest, QueuesHoldADeviceOnce) {
    // The relogin worker takes nothing while the test looks at the queues.
    tavro::SetReloginHeldForTests(true);
    // A device is in one place at a time, and the latest call decides. Login queue: 501, 502; 501
    // moves to the retry queue, leaving 502; 503 is added; 502, added again, goes to the end: 503,
    // 502. The retry queue holds 501 and then 504.
    mdl->AddToLoginQueue(501);
    mdl->AddToLoginQueue(502);
    mdl->AddToRetryQueue(501);
    mdl->AddToLoginQueue(503);
    mdl->AddToLoginQueue(502);
    mdl->AddToRetryQueue(504);
    EXPECT_EQ(mdl->LoginQueue(), (std::vector<int32_t>{503, 502}));
    EXPECT_EQ(mdl->RetryQueue(), (std::vector<int32_t>{501, 504}));

    const int32_t id = AddDevice("edited");
    ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    mdl->AddToRetryQueue(id);
    // A relogin takes the device out of the retry queue, logs it out and puts it at the end of the
    // login queue. The login itself is left to the worker, held here, so the device stays offline.
    mdl->Relogin(id);
    EXPECT_EQ(maker.LoggedOut(), std::vector<int32_t>{handle});
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Offline);
    EXPECT_EQ(mdl->LoginQueue(), (std::vector<int32_t>{503, 502, id}));
    EXPECT_EQ(mdl->RetryQueue(), (std::vector<int32_t>{501, 504}));
}

// ---- alarms ------------------------------------------------------------------------------------

TEST_F(LoginDeviceMdlTest, AlarmsArePostedInOrder) {
    const int32_t id = AddDevice("alarming");
    ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    // An unknown handle first: had it been queued, it would come first.
    const auto unknown = AlarmBlock(99, 0, 2026, 12, 18, 10, 20, 30);
    maker.FireMessage(4242, 1, unknown.data(), static_cast<int32_t>(unknown.size()));
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) {
        const auto block = AlarmBlock(i, 100 + i, 2026, 12, 18, 10, 20, 30);
        // Kinds run from 0 to 8 and the value is 100 + i, so alarm 11 has kind 2 and value 111.
        // Each field differs in its pattern, and a mix-up between two alarms or two fields would
        // show.
        maker.FireMessage(handle, i % 9, block.data(), static_cast<int32_t>(block.size()));
    }
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceAlarm, kCount));
    const auto alarms = Notifications(LOT_Notify_DeviceAlarm);
    ASSERT_EQ(alarms.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(alarms[i].msg.param[0], i);
        EXPECT_EQ(alarms[i].msg.param[1], i % 9);
        EXPECT_EQ(alarms[i].msg.param[2], 100 + i);
        EXPECT_EQ(alarms[i].msg.param[6], id);
    }
}

TEST_F(LoginDeviceMdlTest, AlarmPayloadAndTime) {
    const int32_t id = AddDevice("alarm kinds");
    ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    tavro::Clock::PinNowForTests(QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5), Qt::LocalTime));
    const int64_t posted = 1798859045;   // 2027-01-02 03:04:05 UTC
    const int64_t stamped = 1797589230;  // 2026-12-18 10:20:30 UTC

    std::mutex mutex;
    std::vector<CLoginDeviceMdl::AlarmRecord> seen;
    // The hook runs on the thread that posts the alarms, so the list needs a lock. The record is
    // copied, as the reference is good only during the call.
    CLoginDeviceMdl::SetAlarmPostHookForTests([&](const CLoginDeviceMdl::AlarmRecord &r) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(r);
    });
    struct Case {
        const char *name;
        int32_t kind;
        std::vector<uint8_t> payload;
        int32_t length;
        int64_t time;
    };
    // A block with a usable date and time keeps its own time. The time of posting takes over for
    // month 13, hour 24, the type-2 kind, a block of 39 bytes, where the seconds are incomplete,
    // and a message without data. Rejecting the time does not drop the alarm: every row still
    // arrives.
    const std::vector<Case> cases = {
        {"alarm block", 1, AlarmBlock(3, 5, 2026, 12, 18, 10, 20, 30), 172, stamped},
        {"400 bytes", 2, AlarmBlock(3, 5, 2026, 12, 18, 10, 20, 30, 400), 400, stamped},
        {"month 13", 1, AlarmBlock(3, 5, 2026, 13, 18, 10, 20, 30), 172, posted},
        {"hour 24", 1, AlarmBlock(3, 5, 2026, 12, 18, 24, 0, 0), 172, posted},
        {"type-2 message", CLoginDeviceMdl::kAlarmKindTypeTwoMessage, AlarmBlock(3, 5, 2026, 12, 18, 10, 20, 30), 172,
         posted},
        {"too short for a time", 1, AlarmBlock(3, 5, 2026, 12, 18, 10, 20, 30, 39), 39, posted},
        {"no data", 1, {}, 0, posted},
    };
    for (const Case &c : cases) {
        // An exactly sized heap copy, so that reading past the reported length is caught.
        std::unique_ptr<uint8_t[]> data;
        if (!c.payload.empty()) {
            data.reset(new uint8_t[c.payload.size()]);
            std::memcpy(data.get(), c.payload.data(), c.payload.size());
        }
        // The copy is freed at the end of this turn, right after the call returns, so the module
        // must have taken its own copy by then. The last row passes null with length 0.
        maker.FireMessage(handle, c.kind, data.get(), c.length);
    }
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceAlarm, cases.size()));
    const auto alarms = Notifications(LOT_Notify_DeviceAlarm);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const CLoginDeviceMdl::AlarmRecord &r = seen[i];
        EXPECT_EQ(r.deviceId, id);
        EXPECT_EQ(r.loginHandle, handle);
        EXPECT_EQ(r.alarmKind, c.kind);
        EXPECT_EQ(r.length, c.length);
        // Data beyond the record's fixed size is cut, while the length field keeps the reported
        // number, 400 in the second row. It can therefore not serve as the count of valid bytes in
        // the record.
        const size_t kept = std::min<size_t>(c.payload.size(), CLoginDeviceMdl::kAlarmDataSize);
        if (kept > 0) {
            EXPECT_EQ(std::memcmp(r.data, c.payload.data(), kept), 0);
        }
        // The unused rest has to be zero, so a short alarm does not carry remains of an earlier
        // one.
        for (size_t b = kept; b < sizeof r.data; ++b) ASSERT_EQ(r.data[b], 0) << b;
        const LogicMessage &m = alarms[i].msg;
        EXPECT_EQ(m.param[0], c.payload.empty() ? 0 : 3);
        EXPECT_EQ(m.param[1], c.kind);
        // The value is bytes 8 to 11, so it takes 12 bytes to be read: the block of 39 still gives
        // 5, the empty message 0.
        EXPECT_EQ(m.param[2], c.payload.size() >= 12 ? 5 : 0);
        EXPECT_EQ(m.param[6], id);
        EXPECT_EQ(m.param[7], c.time);
        EXPECT_EQ(alarms[i].src, MDL_ID_LOGINDEV);
    }
}

// ---- shutdown ----------------------------------------------------------------------------------

// What the sessions post while the stop runs is carried by the bus into its last drain, which lasts
// as long as they keep posting: their news stops before the bus does. Seen by when the sessions'
// callbacks are let go and when the alarm worker posts, not by how long the stop takes.
TEST_F(LoginDeviceMdlTest, ShutdownWhileSessionsCallIn) {
    const int32_t id = AddDevice("busy");
    ASSERT_EQ(Login(id), 100);
    const int32_t handle = maker.LastHandle();
    std::mutex mutex;
    std::vector<bool> releasedAfterStop;
    std::atomic<int> alarmsAfterStop{0};
    for (FakeSession *session : {&maker, &dahua, &onvif}) {
        session->OnRelease([&] {
            std::lock_guard<std::mutex> lock(mutex);
            // Notes for each callback let go whether the bus had already been told to stop. It
            // runs inside the unregistering call, while the bus still exists.
            releasedAfterStop.push_back(bus->StopRequested());
        });
    }
    CLoginDeviceMdl::SetAlarmPostHookForTests([&](const CLoginDeviceMdl::AlarmRecord &) {
        if (bus->StopRequested()) ++alarmsAfterStop;
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> firing;
    for (FakeSession *session : {&maker, &dahua, &onvif}) {
        // The session pointer is captured by value, since the loop variable is gone by the time
        // the thread runs. The other names live until the join.
        firing.emplace_back([&, session] {
            const auto block = AlarmBlock(1, 2, 2026, 12, 18, 10, 20, 30);
            while (!stop.load()) {
                session->FireMessage(handle, 1, block.data(), static_cast<int32_t>(block.size()));
                session->FireDisconnect(handle);
                // A handle no device holds, so the path for unknown handles is busy during the
                // stop as well.
                session->FireDisconnect(31337);
                session->FireReconnect(handle, 1, 5);
            }
        });
    }
    // Shuts down only after at least 10 alarms have come through, so the stop begins under real
    // load and not before the threads have started.
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceAlarm, 10));
    CAppCenter::UnInstance();
    // Callbacks keep firing after the shutdown, as an SDK's threads may: the time is given for them to do
    // harm.
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (std::thread &t : firing) t.join();
    // The observers refer to local variables of this test, while the fakes live on in the fixture,
    // so they are taken back before the variables end.
    for (FakeSession *session : {&maker, &dahua, &onvif}) session->OnRelease(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    // Every session's callbacks went while the bus still ran, and no alarm was posted after it began
    // to stop.
    ASSERT_FALSE(releasedAfterStop.empty());
    // A list of the same length filled with false: the comparison fails if even one callback was
    // let go after the stop began.
    EXPECT_EQ(releasedAfterStop, std::vector<bool>(releasedAfterStop.size(), false));
    EXPECT_EQ(alarmsAfterStop.load(), 0);
}

// The stop of the sessions' news waits for the calls in flight when it begins and turns away those
// that come later: calls that keep overlapping, each coming in while the one before is still in,
// cannot keep it waiting.
TEST_F(LoginDeviceMdlTest, EndingTheNewsWaitsOnlyForTheCallsInFlight) {
    // Each call has a thread of its own, so the flag starts false for each call and is set only
    // when the hook was reached on that thread. A call that returns with the flag still false was
    // turned away at the door.
    static thread_local bool t_entered = false;
    std::mutex mutex;
    std::condition_variable cv;
    int entered = 0;
    int letGo = 0;
    CLoginDeviceMdl::SetSessionCallHookForTests([&] {
        t_entered = true;
        std::unique_lock<std::mutex> lock(mutex);
        // Calls are numbered as they come in and stay inside until the test raises the limit to
        // their number. This lets the test decide which call leaves and when.
        const int me = ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return letGo >= me; });
    });
    auto enteredSoFar = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    };
    auto letGoUpTo = [&](int n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            letGo = n;
        }
        cv.notify_all();
    };
    std::atomic<int> turnedAway{0};
    std::vector<std::thread> calls;
    auto call = [&] {
        // Each call needs a new thread because it may block inside the hook for a while, and a
        // used thread would keep its flag.
        calls.emplace_back([&] {
            maker.FireDisconnect(31337);
            if (!t_entered) ++turnedAway;
        });
    };

    // One call must be inside before the ending starts, or there would be nothing for it to wait
    // for.
    call();
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return enteredSoFar() == 1; }));
    std::atomic<bool> ended{false};
    std::thread ending([&] {
        mdl->EndOutsideNews();
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        const int before = enteredSoFar();
        const int away = turnedAway.load();
        call();
        // The new call must be in, or turned away, before the previous ones may leave. With call 1
        // inside, call 2 comes first and only then is the limit raised to 1. If all calls were let
        // in, there would be no moment without one, and an ending that waits for that moment would
        // run into the 10 s limit.
        ASSERT_TRUE(tavro_test::WaitUntil([&] { return enteredSoFar() > before || turnedAway.load() > away; }));
        letGoUpTo(before);
    }
    EXPECT_TRUE(ended.load()) << "the stop of the news still waited after " << calls.size() << " overlapping calls";
    // The last call inside is let out only after a further one has come, so the ending can finish
    // only if at least one call was refused.
    EXPECT_GT(turnedAway.load(), 0);
    // Lets out everyone still inside the hook; the joins below would otherwise wait forever.
    letGoUpTo(INT_MAX);
    ending.join();
    for (std::thread &t : calls) t.join();
}

// ---- against the simulated world -----------------------------------------------------------------

class LoginDeviceMdlSimTest : public LoginDeviceMdlTest {
protected:
    // Read by the base class in SetUp, where the virtual call reaches this version because the
    // object is already complete.
    bool UseSimulatedWorld() const override { return true; }
    // The default world's recorder: 4 channels and a link that the test drops and restores.
    int32_t AddRecorder(const char *password = "admin123") {
        return AddDevice("Lobby Recorder", VendorType_Maker, "127.0.0.10", password);
    }
};

TEST_F(LoginDeviceMdlSimTest, LoginAndNewsOfARecorder) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Online);
    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    ASSERT_TRUE(IsValidHandle(now.LoginHandle));
    EXPECT_EQ(now.LoginResult, 1);
    // The sum is checked, not the two parts: how the recorder splits its 4 channels is left to the
    // simulated world.
    EXPECT_EQ(now.AnalogChan + now.DigitalChan, 4);
    const auto loginEvents = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
    ASSERT_EQ(loginEvents.size(), 1u);
    EXPECT_EQ(loginEvents[0].v3, 1);
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceInfoChanged));
    EXPECT_EQ(Sqlite3(store->DatabasePath(),
                      "SELECT AnalogChan + DigitalChan, AlarmChan FROM Devices WHERE ID=" + std::to_string(id)),
              "4|" + std::to_string(now.AlarmChan));

    world.DropLink("recorder");
    // The link's callbacks come from the world's own thread. Waiting for them first makes sure
    // that the news has been handed to the module, and the sink is then waited for separately.
    ASSERT_TRUE(world.WaitCallbacksDrained());
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceStatus));
    const ModuleMsg lost = Notifications(LOT_Notify_DeviceStatus)[0];
    EXPECT_EQ(lost.msg.param[6], id);
    // The status news carries the handle that was lost, taken from the copy made before the drop.
    // A successful login sends no status news, so the first one in the list is this.
    EXPECT_EQ(lost.msg.param[7], now.LoginHandle);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Disconnected);

    world.RestoreLink("recorder");
    ASSERT_TRUE(world.WaitCallbacksDrained());
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceReconnect));
    EXPECT_EQ(Notifications(LOT_Notify_DeviceReconnect)[0].msg.param[6], id);
}

TEST_F(LoginDeviceMdlSimTest, WrongPasswordLeavesTheDeviceLoggingIn) {
    const int32_t id = AddRecorder("wrong");
    EXPECT_EQ(Login(id), -7);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_LoggingIn);
    const auto loginEvents = events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
    ASSERT_EQ(loginEvents.size(), 1u);
    EXPECT_EQ(loginEvents[0].v3, -7);
    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    // The failed login leaves no handle, but the record keeps the reason, -7, the same number as
    // in the reply and the event.
    EXPECT_EQ(now.LoginHandle, 0);
    EXPECT_EQ(now.LoginResult, -7);
}

TEST_F(LoginDeviceMdlSimTest, ShutdownWhileTheWorldCallsIn) {
    tavro_sim::World &world = tavro_sim::World::Instance();
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    std::atomic<bool> stop{false};
    // Alarms, messages and link changes come in quick turns, so the shutdown meets each kind of
    // callback. The short pause keeps the world's queue from growing faster than it is emptied.
    std::thread noise([&] {
        while (!stop.load()) {
            world.RaiseAlarm("recorder", 1, 1);
            world.RaiseMessage("recorder", 2, {1, 2, 3});
            world.DropLink("recorder");
            world.RestoreLink("recorder");
            std::this_thread::sleep_for(1ms);
        }
    });
    // Five lost links must have been passed on before the shutdown starts, which shows that the
    // noise really reaches the module.
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceStatus, 5));
    CAppCenter::UnInstance();
    // News keeps coming after the shutdown, as an SDK's threads may: the time is given for it to do harm.
    std::this_thread::sleep_for(50ms);
    stop = true;
    noise.join();
    // After the noise has ended, the world must still be able to finish its callbacks: none may
    // hang in a module that no longer exists.
    EXPECT_TRUE(world.WaitCallbacksDrained());
}

}  // namespace
