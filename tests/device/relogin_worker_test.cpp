// The login module's background work: the relogin worker's turns and what each login result does
// to the queues, the link check's sorting, the automatic address change of the maker's devices
// before a login, the free-address search (209) and the address change of a LAN device (210).
// Reachability, the PC's interfaces and the session are the tests' own; every address is on
// loopback.
#include "device/relogin_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/icmp_ping.h"
#include "device/login_device_mdl.h"
#include "support/app_sink.h"
#include "support/event_recorder.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro::NetworkInterfaceInfo;
using tavro_test::EventRecorder;
using Turn = CLoginDeviceMdl::ReloginTurn;

// Drives the queues of CLoginDeviceMdl by hand: a test puts ids on the login or retry queue, runs
// ReloginStep, and reads the outcome from the queues, the store, the ping log and the calls that
// ScriptedSession recorded. The fixture holds the worker back, so these turns run in the test's
// own thread; the stop test releases it. Interfaces, ping outcomes, clock scale and sessions are
// process-wide overrides, taken back in TearDown. Notifications 209 and 210 travel over the bus
// and return as host events. The last tests call the interface helpers directly.
constexpr int32_t kVendorWithoutSession = 5;
// The MAC of the simulated network card; address changes are expected to carry it as the local
// MAC.
constexpr const char *kPcMac = "02:00:00:00:00:0b";

using tavro_test::Sqlite3;

// A maker's session whose login results and address changes the test scripts.
class ScriptedSession : public tavro_test::NullSession {
public:
    // The login result for a device at this address (100 logs it in).
    void SetLoginResult(const std::string &address, int32_t result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An address without an entry logs in, so a test scripts the failures and leaves the rest
        // alone.
        m_results[address] = result;
    }
    // Runs inside the next ConnectDevice, before it answers.
    void OnNextLogin(std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onLogin = std::move(action);
    }
    void SetModifyAnswer(int32_t answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modifyAnswer = answer;
    }
    std::vector<std::string> Logins() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy made under the lock, because logins may be recorded from the worker's thread
        // while the test reads.
        return m_logins;
    }
    std::vector<ModifyIPInfo> Modifications() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_modifications;
    }

    // Records the address, takes the scripted result and the one-time action under the lock, and
    // answers after the lock is gone. A failure returns handle 0 with the code in LoginResult; a
    // success returns a new handle with LoginResult 1, which is why a stored 1 and a turn's 100
    // both mean logged in.
    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *live) override {
        std::function<void()> action;
        int32_t result = 100;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The address field is read up to its size, so a text that fills it without a
            // terminator is still read correctly.
            const std::string address(device.Address, strnlen(device.Address, sizeof device.Address));
            m_logins.push_back(address);
            auto it = m_results.find(address);
            if (it != m_results.end()) result = it->second;
            action = std::move(m_onLogin);
            // A moved-from std::function may still hold a target; clearing it makes sure that the
            // action runs for one login only.
            m_onLogin = nullptr;
        }
        // Runs without the lock: the mutex is not recursive, so an action that led back into this
        // session would otherwise block on it.
        if (action) action();
        if (result != 100) {
            live->LoginResult = result;
            return 0;
        }
        live->LoginResult = 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nextHandle++;
    }
    bool DisconnectDevice(int32_t) override { return true; }
    int32_t RegisterCallback(int32_t, SessionAnyCallback, void *) override { return 1; }
    bool SyncDeviceTime(int32_t) override { return true; }
    bool EnableAlarmChan(int32_t, bool) override { return true; }
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the answer is given, so a refused change is listed too and a test can
        // tell a refused change from one that was not tried.
        m_modifications.push_back(*info);
        return m_modifyAnswer;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, int32_t> m_results;
    std::function<void()> m_onLogin;
    std::vector<std::string> m_logins;
    std::vector<ModifyIPInfo> m_modifications;
    // 1 is the device's confirmation; the tests expect other values to leave the stored device
    // where it was.
    int32_t m_modifyAnswer = 1;
    // Handles rise from here and are not given out twice, and 0 stays free to mean a failed login.
    int32_t m_nextHandle = 1001;
};

using tavro_test::AppSink;

// The notifications of that code for a device whose value 7 is `param7`.
size_t NotifyCount(AppSink &sink, int32_t code, int32_t deviceId, intptr_t param7) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so the sum is the number of notifications in which both values
    // match.
    for (const ModuleMsg &m : sink.Of(LOT_Kind_Notify, code))
        n += m.msg.param[6] == deviceId && m.msg.param[7] == param7;
    return n;
}

// Builds one interface from dotted texts. The parse results are not checked, so the literals given
// here have to be valid addresses and masks.
NetworkInterfaceInfo Interface(const char *name, bool up, bool loopback, const char *mac,
                               std::vector<std::pair<const char *, const char *>> ipv4) {
    NetworkInterfaceInfo info;
    info.name = name;
    info.up = up;
    info.loopback = loopback;
    info.mac = mac;
    for (const auto &entry : ipv4) {
        NetworkInterfaceInfo::Ipv4Entry e;
        tavro::ParseIpv4Text(entry.first, &e.address);
        tavro::ParseIpv4Text(entry.second, &e.mask);
        info.ipv4.push_back(e);
    }
    return info;
}

// The PC as the platform lists it: loopback first, then its network card at 127.0.0.<pcOctet>.
std::vector<NetworkInterfaceInfo> PcAt(int pcOctet) {
    // The text must outlive the call below, which receives a pointer to its characters and parses
    // it before returning.
    const std::string address = "127.0.0." + std::to_string(pcOctet);
    return {Interface("lo", true, true, "00:00:00:00:00:00", {{"127.0.0.1", "255.0.0.0"}}),
            Interface("card0", true, false, kPcMac, {{address.c_str(), "255.255.255.0"}})};
}

// The members are public because the case tables below hold lambdas that get the fixture as a
// pointer and call its helpers from outside.
class ReloginWorkerTest : public ::testing::Test {
public:
    void SetUp() override {
        tavro::Lifecycle::Open();
        // The worker is driven turn by turn here, and the checks of a second run fast.
        tavro::SetReloginHeldForTests(true);
        tavro::Clock::SetScaleForTests(1000);
        tavro::SetNetworkInterfacesForTests(PcAt(11));
        // Answers for every address, with the marked outcome or else the default. The lock is
        // needed because the worker threads and the bus may ask while the test changes the marks.
        tavro::SetPingOutcomeOverrideForTests([this](const std::string &address) -> std::optional<PingResult> {
            std::lock_guard<std::mutex> lock(m_pingMutex);
            auto it = m_ping.find(address);
            return it != m_ping.end() ? it->second : m_defaultPing;
        });
        tavro::ClearPingLogForTests();
        // The maker's devices are served by the scripted session; the other families have none.
        sessions.UseForAll(nullptr).Use(VendorType_Maker, &maker);
        CAppCenter::Instance()->SetHostCallback(&EventRecorder::Callback, &events);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        dbPath = home.File(QStringLiteral("data/users/tester"));
        ASSERT_TRUE(tavro_test::BindTestUserStore(dbPath, &store));
        // The module is created after the store is bound and before the bus, which takes it as its
        // login module.
        mdl = new CLoginDeviceMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.logDev = mdl;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    void TearDown() override {
        // The modules go first: taking down the app center waits for the relogin worker, which may
        // still use the session and the overrides that the following lines remove.
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        sessions.Restore();
        tavro::SetPingOutcomeOverrideForTests(nullptr);
        tavro::ClearPingLogForTests();
        tavro::SetNetworkInterfacesForTests(std::nullopt);
        // One test limits the logins to the devices of a record plan; clearing the rule here keeps
        // it out of the next test.
        tavro::SetRecordPlanMembershipForTests(nullptr);
        tavro::SetReloginHeldForTests(false);
        tavro::Clock::SetScaleForTests(1);
        tavro::Lifecycle::Close();
    }

    void MarkPing(const std::string &address, PingResult result) {
        std::lock_guard<std::mutex> lock(m_pingMutex);
        m_ping[address] = result;
    }
    void DefaultPing(PingResult result) {
        std::lock_guard<std::mutex> lock(m_pingMutex);
        m_defaultPing = result;
    }
    // The addresses pinged so far, in order, with their time-outs.
    std::vector<std::pair<std::string, int>> Pinged() {
        std::vector<std::pair<std::string, int>> out;
        // The log is kept in the order of the checks, and several tests rely on that to say what
        // was tried first.
        for (const tavro::PingCheck &c : tavro::PingLogForTests()) out.emplace_back(c.address, c.timeoutMs);
        return out;
    }

    // Stores a device and returns the id that the store wrote into the record. The default serial
    // and MAC are those of the LAN record that SilentDeviceWithLanRecord adds, which is what ties
    // the two together; a test that needs an unrelated device passes others.
    int32_t AddDevice(const char *name, const char *address, const char *cloudId = "SERIAL0001",
                      const char *mac = "00:12:34:56:78:9a", int32_t vendor = VendorType_Maker,
                      const char *user = "operator") {
        DeviceInfo d;
        std::memset(&d, 0, sizeof d);
        CopyTextField(d.Name, name);
        CopyTextField(d.Address, address);
        CopyTextField(d.UserName, user);
        CopyTextField(d.Password, "device-pass");
        CopyTextField(d.CloudID, cloudId);
        CopyTextField(d.MAC, mac);
        d.Port = TAVRO_DEFAULT_DEVICE_PORT;
        d.Vendor = vendor;
        EXPECT_EQ(store->AddDevice(&d, true), 1);
        return d.ID;
    }
    DeviceInfo Stored(int32_t id) {
        DeviceInfo d;
        // Cleared first, so a failed copy gives empty fields for the caller to compare instead of
        // stack contents.
        std::memset(&d, 0, sizeof d);
        EXPECT_TRUE(store->CopyDeviceInfo(id, &d));
        return d;
    }
    // A LAN search result under the key CloudSn_MAC.
    void AddLanRecord(const char *serial, const char *mac, const char *ip) {
        LanDeviceInfo lan = MakeLanDeviceInfo();
        CopyTextField(lan.CloudSn, serial);
        CopyTextField(lan.MAC, mac);
        CopyTextField(lan.IP, ip);
        CopyTextField(lan.Mask, "255.255.255.0");
        CopyTextField(lan.Gateway, "127.0.0.1");
        // A marker: an address change must hand the reply values back to the device, and the sent
        // request is searched for this number.
        lan.ReplyValues[3] = 77;
        // The key is serial, underscore, MAC. Two records at the same address therefore need
        // different serials or MACs to exist side by side.
        dc->Caches().StoreLanDevice(QString::fromLatin1(serial) + QLatin1Char('_') + QString::fromLatin1(mac), lan);
    }
    bool Queued(int32_t id) {
        // Looks in both queues, since an id moves from one to the other when its priority changes.
        const auto a = mdl->LoginQueue(), b = mdl->RetryQueue();
        return std::count(a.begin(), a.end(), id) + std::count(b.begin(), b.end(), id) > 0;
    }
    bool InRetry(int32_t id) {
        const auto b = mdl->RetryQueue();
        // Exactly one, so an id that was queued twice fails as well as one that is missing.
        return std::count(b.begin(), b.end(), id) == 1;
    }
    // The stored device, ready for an address change: flag on, its own LAN record, silent.
    int32_t SilentDeviceWithLanRecord(const char *address = "127.0.0.40") {
        // The order does not matter to the module, because nothing runs until the id is queued and
        // a turn is made.
        mdl->SetAutoModifyIP(true);
        const int32_t id = AddDevice("camera", address);
        AddLanRecord("SERIAL0001", "00:12:34:56:78:9a", address);
        MarkPing(address, PingResult::NoReply);
        return id;
    }

    tavro_test::TempHome home;
    ScriptedSession maker;
    tavro_test::SessionSwap sessions;
    EventRecorder events;
    AppSink sink;
    QString dbPath;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CLoginDeviceMdl *mdl = nullptr;
    CLogicMdl *bus = nullptr;

    std::mutex m_pingMutex;
    std::map<std::string, PingResult> m_ping;
    PingResult m_defaultPing = PingResult::NoReply;
    // The id of the running case, for the setup lambda that edits the device: it receives the
    // fixture and has no other way to the id.
    int32_t m_current = 0;
};

// ---- turns of the relogin worker ---------------------------------------------------------------

TEST_F(ReloginWorkerTest, LoginResultsDecideWhatHappensToTheId) {
    struct Case {
        const char *name;
        int32_t loginResult;  // what the session answers (100 logs in)
        bool online;          // logged in before the turn
        bool noSession;
        bool removedDuringLogin;
        bool retried;         // on the retry queue afterwards
        bool statusNotified;  // notification 1 (id, 0) from the worker
    };
    // The rows fall into three groups. Logged in, already online or removed: the id is finished.
    // Wrong password, unknown user or blacklisted user: it is dropped, as another try with the
    // same account would end the same way. No session, a locked user or an unreachable device: it
    // goes to the retry queue.
    const Case cases[] = {
        {"logged in (100)", 100, false, false, false, false, true},
        {"already online (1)", 100, true, false, false, false, false},
        {"removed during the login (-2)", 100, false, false, true, false, false},
        {"wrong password (-7)", -7, false, false, false, false, false},
        {"unknown user (-8)", -8, false, false, false, false, false},
        {"blacklisted user (-28)", -28, false, false, false, false, false},
        {"no session (0)", 100, false, true, false, true, false},
        {"user locked (-27)", -27, false, false, false, true, false},
        {"unreachable (-3)", -3, false, false, false, true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "127.0.0." + std::to_string(100 + n++);
        const int32_t id = AddDevice(c.name, address.c_str(), "SERIAL0001", "00:12:34:56:78:9a",
                                     c.noSession ? kVendorWithoutSession : VendorType_Maker);
        maker.SetLoginResult(address, c.loginResult);
        // A first turn logs the device in, so the turn under test meets a device that is already
        // online.
        if (c.online) {
            mdl->AddToLoginQueue(id);
            ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
            ASSERT_EQ(dc->GetDeviceState(id), DeviceState_Online);
        }
        // The device disappears from the store between the start of the login and its answer,
        // which is the moment the -2 case is about.
        if (c.removedDuringLogin) maker.OnNextLogin([&] { store->RemoveDevice(id); });
        // The preparing login of the online case may already have notified, so the check below
        // counts from here.
        const size_t statusBefore = NotifyCount(sink, LOT_Notify_DeviceStatus, id, 0);
        mdl->AddToRetryQueue(id);
        EXPECT_EQ(mdl->ReloginStep(), Turn::Handled);
        EXPECT_EQ(InRetry(id), c.retried);
        // A failed id goes to the retry queue and not back to the priority queue, where it would
        // hold up the others.
        EXPECT_TRUE(mdl->LoginQueue().empty());
        if (!c.retried) {
            EXPECT_FALSE(Queued(id));
        }
        // Notifications reach the sink through the bus thread.
        if (c.statusNotified) {
            // Polls for up to two seconds (200 times 10 ms) and stops at the first new
            // notification.
            for (int i = 0; i < 200 && NotifyCount(sink, LOT_Notify_DeviceStatus, id, 0) == statusBefore; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(NotifyCount(sink, LOT_Notify_DeviceStatus, id, 0), statusBefore + 1);
        }
        // Three kinds of case have no failure code to look up: a removed device has no record, a
        // device without a session was not asked, and a login that worked is stored as 1 and not
        // as 100.
        if (!c.removedDuringLogin && !c.noSession && c.loginResult != 100) {
            EXPECT_EQ(Stored(id).LoginResult, c.loginResult);
        }
        if (c.retried) {
            // It fails again and goes back to the retry queue, until its device is gone.
            EXPECT_EQ(mdl->ReloginStep(), Turn::Handled);
            EXPECT_TRUE(InRetry(id));
            // With the device gone, the id that is still queued is skipped at its next turn and
            // not queued again, which empties the queue for the next case.
            store->RemoveDevice(id);
            EXPECT_EQ(mdl->ReloginStep(), Turn::Skipped);
        }
        EXPECT_EQ(mdl->ReloginStep(), Turn::Idle);
        EXPECT_FALSE(Queued(id));
    }
    // An id whose device is gone is dropped without a turn's pause and without a login.
    const size_t logins = maker.Logins().size();
    mdl->AddToLoginQueue(9999);
    EXPECT_EQ(mdl->ReloginStep(), Turn::Skipped);
    // The recorded logins have not grown: the missing device was noticed before a session was
    // asked.
    EXPECT_EQ(maker.Logins().size(), logins);
    EXPECT_EQ(mdl->ReloginStep(), Turn::Idle);
}

TEST_F(ReloginWorkerTest, PriorityQueueComesFirstAndEachIdOnce) {
    const int32_t a = AddDevice("a", "127.0.0.51");
    const int32_t b = AddDevice("b", "127.0.0.52");
    const int32_t c = AddDevice("c", "127.0.0.53");
    const int32_t d = AddDevice("d", "127.0.0.54");
    mdl->AddToRetryQueue(a);
    mdl->AddToRetryQueue(b);
    mdl->AddToLoginQueue(c);
    mdl->AddToRetryQueue(d);
    mdl->AddToLoginQueue(a);  // moves a from the retry queue to the priority queue
    mdl->AddToRetryQueue(d);
    // Trace: the retry queue holds a, b, d and the priority queue c; queueing a for login moves it
    // behind c, and the second d changes nothing. That leaves c, a and b, d.
    EXPECT_EQ(mdl->LoginQueue(), (std::vector<int32_t>{c, a}));
    EXPECT_EQ(mdl->RetryQueue(), (std::vector<int32_t>{b, d}));
    // Each turn takes one id, so the loop ends when both queues are empty; the scripted session
    // lets all four in, and none comes back.
    while (mdl->ReloginStep() != Turn::Idle) {
    }
    // The priority queue c, a (.53, .51) is worked off before the retry queue b, d (.52, .54).
    EXPECT_EQ(maker.Logins(), (std::vector<std::string>{"127.0.0.53", "127.0.0.51", "127.0.0.52", "127.0.0.54"}));
}

TEST_F(ReloginWorkerTest, FailedLoginGoesBehindThePriorityEntries) {
    const int32_t failing = AddDevice("failing", "127.0.0.51");
    const int32_t later = AddDevice("later", "127.0.0.52");
    maker.SetLoginResult("127.0.0.51", -3);
    mdl->AddToLoginQueue(failing);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    // Queued after the failure, yet served before the second try: the failed id waits on the retry
    // queue, and the priority queue is looked at first. The logins are therefore .51, .52, .51.
    mdl->AddToLoginQueue(later);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    EXPECT_EQ(maker.Logins(), (std::vector<std::string>{"127.0.0.51", "127.0.0.52", "127.0.0.51"}));
    EXPECT_EQ(mdl->RetryQueue(), std::vector<int32_t>{failing});
}

TEST_F(ReloginWorkerTest, RecordPlanClientLogsInOnlyPlannedDevices) {
    const int32_t planned = AddDevice("planned", "127.0.0.61");
    const int32_t other = AddDevice("other", "127.0.0.62");
    dc->SetClientType(TavroClientType_RecordPlan);
    // The membership rule is the test's own, so no record plan has to be stored.
    tavro::SetRecordPlanMembershipForTests([planned](int32_t id) { return id == planned; });
    mdl->AddToLoginQueue(other);
    mdl->AddToLoginQueue(planned);
    // The unplanned device was queued first, so this turn meets it, drops it without a login and
    // leaves the next turn to the planned one.
    EXPECT_EQ(mdl->ReloginStep(), Turn::Skipped);
    EXPECT_EQ(mdl->ReloginStep(), Turn::Handled);
    EXPECT_EQ(maker.Logins(), std::vector<std::string>{"127.0.0.61"});
    EXPECT_FALSE(Queued(other));
    EXPECT_FALSE(Queued(planned));
    EXPECT_EQ(dc->GetDeviceState(planned), DeviceState_Online);
}

// ---- the link check ----------------------------------------------------------------------------

TEST_F(ReloginWorkerTest, LinkCheckSortsTheDevicesIntoTheQueues) {
    const int32_t answers = AddDevice("answers", "127.0.0.31");
    const int32_t silent = AddDevice("silent", "127.0.0.32");
    const int32_t unknown = AddDevice("unknown", "127.0.0.33");
    // No address but a cloud id: there is nothing to ping, and the device is still worth a login.
    const int32_t cloud = AddDevice("cloud", "", "CLOUD0042");
    // With neither an address nor a cloud id there is no way to reach the device, and the check
    // puts it on no queue.
    AddDevice("nothing", "", "");
    MarkPing("127.0.0.31", PingResult::Reply);
    MarkPing("127.0.0.33", PingResult::CannotCheck);
    mdl->CheckAllDevLinkStatus();
    // A reply and an outcome that cannot be determined both lead to the priority queue; only the
    // silent device is left for the retry queue. Treating an impossible check as silence would
    // push back devices that may well be there.
    EXPECT_EQ(mdl->LoginQueue(), (std::vector<int32_t>{answers, unknown, cloud}));
    EXPECT_EQ(mdl->RetryQueue(), std::vector<int32_t>{silent});
    // Three pings for five devices, in the order they were stored, with the short time-out of 200
    // ms; the address changes below use 1000 ms.
    EXPECT_EQ(Pinged(), (std::vector<std::pair<std::string, int>>{
                            {"127.0.0.31", 200}, {"127.0.0.32", 200}, {"127.0.0.33", 200}}));
}

TEST_F(ReloginWorkerTest, LinkCheckWorkerRunsOnePassPerStart) {
    const int32_t id = AddDevice("answers", "127.0.0.31");
    MarkPing("127.0.0.31", PingResult::Reply);
    mdl->StartCheckAllDevLinkStatus();
    // The pass runs in a thread of its own, so the test polls for its result for up to five
    // seconds.
    for (int i = 0; i < 500 && mdl->LoginQueue().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mdl->LoginQueue(), std::vector<int32_t>{id});
    // Stopped before the pings are counted, so a second pass could no longer change the number
    // behind the check.
    mdl->StopCheckAllDevLinkStatus();
    EXPECT_EQ(Pinged().size(), 1u);
}

// ---- automatic address change before a login ---------------------------------------------------

TEST_F(ReloginWorkerTest, FirstFreeCandidateDependsOnThePcAddress) {
    struct Case {
        int pcOctet;
        const char *first;
    };
    // The scan begins at .11 and passes over the PC itself. With the PC at .11 the first candidate
    // is .12; with the PC at .20 or .254 it is .11.
    for (const Case &c : {Case{11, "127.0.0.12"}, Case{20, "127.0.0.11"}, Case{254, "127.0.0.11"}}) {
        SCOPED_TRACE(c.pcOctet);
        tavro::SetNetworkInterfacesForTests(PcAt(c.pcOctet));
        tavro::ClearPingLogForTests();
        // The device sits well away from the first candidates: 150 plus the remainder of 50 gives
        // .161, .170 and .154.
        const std::string address = "127.0.0." + std::to_string(150 + c.pcOctet % 50);
        const int32_t id = SilentDeviceWithLanRecord(address.c_str());
        // The session keeps its list over the rounds, so the number before the turn is needed to
        // see that this one added exactly one change.
        const size_t before = maker.Modifications().size();
        mdl->AddToLoginQueue(id);
        ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
        // The device first, then the candidates from the first that is not the PC.
        const auto pinged = Pinged();
        // The move may ping the new address once more, so the number of pings has only a lower
        // bound and the first two are compared by position.
        ASSERT_GE(pinged.size(), 2u);
        EXPECT_EQ(pinged[0], (std::pair<std::string, int>{address, 1000}));
        EXPECT_EQ(pinged[1], (std::pair<std::string, int>{c.first, 1000}));
        ASSERT_EQ(maker.Modifications().size(), before + 1);
        const ModifyIPInfo sent = maker.Modifications().back();
        EXPECT_STREQ(sent.LanDevice.IP, c.first);
        EXPECT_STREQ(sent.LanDevice.Mask, "255.255.255.0");
        EXPECT_STREQ(sent.LanDevice.Gateway, "127.0.0.1");
        EXPECT_STREQ(sent.LanDevice.CloudSn, "SERIAL0001");
        EXPECT_STREQ(sent.LanDevice.MAC, "00:12:34:56:78:9a");
        EXPECT_EQ(sent.LanDevice.ReplyValues[3], 77);  // the reply values go back unchanged
        EXPECT_STREQ(sent.UserName, "operator");       // the stored account, not a built-in one
        EXPECT_STREQ(sent.Password, "device-pass");
        EXPECT_STREQ(sent.LocalMAC, kPcMac);
        EXPECT_EQ(sent.Flag, 1);
        // The confirmed change moved the stored device, and the login went to the new address.
        EXPECT_STREQ(Stored(id).Address, c.first);
        EXPECT_EQ(maker.Logins().back(), c.first);
        LanDeviceInfo lan;
        ASSERT_TRUE(dc->GetLanDeviceInfo(QStringLiteral("SERIAL0001_00:12:34:56:78:9a"), &lan));
        EXPECT_STREQ(lan.IP, c.first);
        // Asks the database file through the command-line tool, so a change that was made in
        // memory and not written would be noticed.
        EXPECT_EQ(Sqlite3(dbPath + QStringLiteral("/devices.db"),
                          "SELECT Address FROM Devices WHERE ID=" + std::to_string(id) + ";"),
                  c.first);
        // The rounds use the same serial and MAC; removing the device leaves the next round with a
        // single match for them.
        store->RemoveDevice(id);
    }
}

TEST_F(ReloginWorkerTest, CandidatesInUseAreSkipped) {
    const int32_t id = SilentDeviceWithLanRecord();
    AddLanRecord("OTHER0001", "00:aa:00:00:00:01", "127.0.0.12");  // held by a LAN result
    MarkPing("127.0.0.13", PingResult::Reply);                     // answers
    // The scan starts at .12, as the PC holds .11. The LAN result rules .12 out without a ping,
    // .13 answers, and .14 is silent and is taken.
    mdl->AddToLoginQueue(id);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    // The device, then the candidates; the move itself checks the new address once more.
    auto pinged = Pinged();
    ASSERT_GE(pinged.size(), 3u);
    // Cut to the part that belongs to the choice of the address before the lists are compared.
    pinged.resize(3);
    EXPECT_EQ(pinged, (std::vector<std::pair<std::string, int>>{
                          {"127.0.0.40", 1000}, {"127.0.0.13", 1000}, {"127.0.0.14", 1000}}));
    ASSERT_EQ(maker.Modifications().size(), 1u);
    EXPECT_STREQ(maker.Modifications()[0].LanDevice.IP, "127.0.0.14");
}

TEST_F(ReloginWorkerTest, TwoLanRecordsAtTheAddressMoveTheDeviceEvenWhenItAnswers) {
    const int32_t id = SilentDeviceWithLanRecord();
    MarkPing("127.0.0.40", PingResult::Reply);
    // The second LAN record makes two devices claim .40. An answer to a ping would say only that
    // one of them is there, so the reply marked above must not keep the device at this address.
    AddLanRecord("OTHER0001", "00:aa:00:00:00:01", "127.0.0.40");
    mdl->AddToLoginQueue(id);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    // No ping of the device: the conflict is known from the LAN results.
    ASSERT_FALSE(Pinged().empty());
    EXPECT_EQ(Pinged()[0].first, "127.0.0.12");
    ASSERT_EQ(maker.Modifications().size(), 1u);
    EXPECT_STREQ(Stored(id).Address, "127.0.0.12");
}

TEST_F(ReloginWorkerTest, NoChangeCases) {
    struct Case {
        const char *name;
        std::function<void(ReloginWorkerTest *)> setup;
        // Whether the device's own address is checked at all. It is false where the flag or the
        // vendor rules a change out before that.
        bool pingsDevice;
    };
    const Case cases[] = {
        {"device answers", [](ReloginWorkerTest *t) { t->MarkPing("127.0.0.40", PingResult::Reply); }, true},
        {"device cannot be checked", [](ReloginWorkerTest *t) { t->MarkPing("127.0.0.40", PingResult::CannotCheck); },
         true},
        {"candidates cannot be checked", [](ReloginWorkerTest *t) { t->DefaultPing(PingResult::CannotCheck); }, true},
        {"every candidate answers", [](ReloginWorkerTest *t) { t->DefaultPing(PingResult::Reply); }, true},
        {"only loopback and unusable interfaces",
         [](ReloginWorkerTest *) {
             // Each of the three interfaces fails for another reason: loopback, down, and no
             // address but 0.0.0.0. With no interface to choose, there is no network to take a
             // candidate from.
             tavro::SetNetworkInterfacesForTests(std::vector<NetworkInterfaceInfo>{
                 Interface("lo", true, true, "00:00:00:00:00:00", {{"127.0.0.1", "255.0.0.0"}}),
                 Interface("down0", false, false, "02:00:00:00:00:01", {{"127.0.0.11", "255.255.255.0"}}),
                 Interface("noipv4", true, false, "02:00:00:00:00:02", {{"0.0.0.0", "0.0.0.0"}})});
         },
         true},
        {"device outside the PC's network",
         [](ReloginWorkerTest *) {
             tavro::SetNetworkInterfacesForTests(std::vector<NetworkInterfaceInfo>{
                 Interface("card0", true, false, kPcMac, {{"127.0.1.11", "255.255.255.0"}})});
         },
         true},
        {"flag off", [](ReloginWorkerTest *t) { t->mdl->SetAutoModifyIP(false); }, false},
        {"another vendor",
         [](ReloginWorkerTest *t) {
             // Edits the stored device, since the module decides by the vendor in the store.
             DeviceInfo d = t->Stored(t->m_current);
             d.Vendor = VendorType_Onvif;
             ASSERT_EQ(t->store->EditDevice(&d), 1);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases change the default ping and the interfaces, so both are set back before each
        // one.
        DefaultPing(PingResult::NoReply);
        tavro::SetNetworkInterfacesForTests(PcAt(11));
        tavro::ClearPingLogForTests();
        const int32_t id = SilentDeviceWithLanRecord();
        m_current = id;
        // Runs after the helper, which turns the flag on and marks the address as silent; the
        // other way round, the helper would undo the case's own settings.
        c.setup(this);
        const size_t logins = maker.Logins().size();
        mdl->AddToLoginQueue(id);
        ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
        EXPECT_TRUE(maker.Modifications().empty());
        EXPECT_STREQ(Stored(id).Address, "127.0.0.40");
        const auto pinged = Pinged();
        // When the device is checked it comes before any candidate, so looking at the first entry
        // is enough.
        EXPECT_EQ(!pinged.empty() && pinged[0].first == "127.0.0.40", c.pingsDevice);
        // The login goes on at the old address (another vendor has no session here).
        if (std::string(c.name) != "another vendor") {
            // No address change is no reason to give up the login: exactly one more is made, at
            // the address that was stored.
            ASSERT_EQ(maker.Logins().size(), logins + 1);
            EXPECT_EQ(maker.Logins().back(), "127.0.0.40");
        }
        store->RemoveDevice(id);
    }
}

TEST_F(ReloginWorkerTest, UnconfirmedChangeLeavesTheDeviceWhereItWas) {
    // Only the answer 1 counts as confirmed. A positive 2 is handled like 0 and the negative
    // codes.
    for (int32_t answer : {0, -1, -7, 2}) {
        SCOPED_TRACE(answer);
        tavro::ClearPingLogForTests();
        maker.SetModifyAnswer(answer);
        const int32_t id = SilentDeviceWithLanRecord();
        const size_t before = maker.Modifications().size();
        mdl->AddToLoginQueue(id);
        ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
        // The change was sent, so what follows checks the handling of the answer and not a change
        // that was given up earlier.
        ASSERT_EQ(maker.Modifications().size(), before + 1);
        EXPECT_STREQ(Stored(id).Address, "127.0.0.40");
        LanDeviceInfo lan;
        ASSERT_TRUE(dc->GetLanDeviceInfo(QStringLiteral("SERIAL0001_00:12:34:56:78:9a"), &lan));
        // The LAN record keeps the old address as well; moving it alone would make the cache and
        // the stored device disagree.
        EXPECT_STREQ(lan.IP, "127.0.0.40");
        EXPECT_EQ(maker.Logins().back(), "127.0.0.40");
        store->RemoveDevice(id);
    }
}

TEST_F(ReloginWorkerTest, WithoutItsOwnLanRecordTheDeviceIsLoggedInAsItIs) {
    mdl->SetAutoModifyIP(true);
    // Two LAN results of other devices at its address, none of its own: no address change can name
    // it, so it is logged in where it is.
    const int32_t id = AddDevice("camera", "127.0.0.40");
    AddLanRecord("OTHER0001", "00:aa:00:00:00:01", "127.0.0.40");
    AddLanRecord("OTHER0002", "00:aa:00:00:00:02", "127.0.0.40");
    mdl->AddToLoginQueue(id);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    EXPECT_TRUE(maker.Modifications().empty());
    EXPECT_EQ(maker.Logins(), std::vector<std::string>{"127.0.0.40"});
    // The login worked, so the missing LAN record has not sent the id round for another try.
    EXPECT_FALSE(Queued(id));
    // A silent device without any LAN result is not even pinged.
    tavro::ClearPingLogForTests();
    // Another serial and MAC, so that none of the records above belongs to this device either.
    const int32_t lonely = AddDevice("lonely", "127.0.0.41", "SERIAL0002", "00:12:34:56:78:9b");
    mdl->AddToLoginQueue(lonely);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    EXPECT_TRUE(Pinged().empty());
    EXPECT_EQ(maker.Logins().back(), "127.0.0.41");
}

TEST_F(ReloginWorkerTest, StopDuringAScanEndsItAtTheNextCandidate) {
    // Back to real time, as this test watches the worker's own thread and its stop.
    tavro::Clock::SetScaleForTests(1);
    mdl->SetAutoModifyIP(true);
    const int32_t id = AddDevice("camera", "127.0.0.40");
    AddLanRecord("SERIAL0001", "00:12:34:56:78:9a", "127.0.0.40");
    AddLanRecord("OTHER0001", "00:aa:00:00:00:01", "127.0.0.40");  // a conflict: no ping of the device
    // The scan parks in its third candidate until the test lets it go on.
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, release = false;
    // Replaces the fixture's outcomes. Every candidate answers, so the scan would go on from
    // address to address and the stop request is what ends it early.
    tavro::SetPingOutcomeOverrideForTests([&](const std::string &address) -> std::optional<PingResult> {
        if (address == "127.0.0.14") {
            std::unique_lock<std::mutex> lock(m);
            reached = true;
            cv.notify_all();
            // The condition is checked again after each wake-up, so neither a spurious wake-up nor
            // the notification sent for `reached` lets the check go on.
            cv.wait(lock, [&] { return release; });
            return PingResult::Reply;
        }
        return PingResult::Reply;
    });
    mdl->AddToLoginQueue(id);
    // The worker may run from here on. The outcome function and the queued id have to be in place
    // before that, or it could start without them.
    tavro::SetReloginHeldForTests(false);
    {
        std::unique_lock<std::mutex> lock(m);
        // A limit of ten seconds, so a worker that does not reach the third candidate fails the
        // test instead of hanging it.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reached; }));
    }
    // Shutdown sets the stop flag and waits for the worker; the parked check then returns.
    std::thread shutdown([] { CAppCenter::UnInstance(); });
    // The worker's stop is asked for before the parked check returns; the module stays until the
    // worker has ended, which the parked check holds back.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return mdl->ReloginStopRequested(); }));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    // Wakes the parked check; the flag was set under the lock, so the wake-up cannot fall between
    // the check's test of the flag and its wait.
    cv.notify_all();
    // After the join the worker has ended, and the ping log and the session's lists no longer
    // change.
    shutdown.join();
    const auto pinged = Pinged();
    ASSERT_FALSE(pinged.empty());
    // Candidates .12 to .14, and at most one more when the stop came late.
    EXPECT_LE(pinged.size(), 5u);
    // A scan that was cut short chooses no address, and the device is not logged in afterwards
    // either.
    EXPECT_TRUE(maker.Modifications().empty());
    EXPECT_TRUE(maker.Logins().empty());
}

// ---- 209: a free address for the host ----------------------------------------------------------

TEST_F(ReloginWorkerTest, FreeAddressSearchTable) {
    struct Case {
        const char *name;
        int pcOctet;
        std::vector<std::pair<const char *, PingResult>> marks;
        const char *lanHeld;
        bool noInterface;
        int32_t result;
        const char *ip;  // nullptr: the request is left as it was
        size_t pings;
    };
    // This search starts just after the PC's own address, unlike the automatic change. From .11 it
    // sees .12 answer, passes over .13, which a LAN result holds, and finds .14 after two pings.
    // From .254 there is no host left: result 0, no ping, and .255 in the request. From .250 the
    // four remaining hosts answer, which gives 0 again, with the first candidate .251 in the
    // request.
    const Case cases[] = {
        {"first silent", 11, {{"127.0.0.12", PingResult::Reply}}, "127.0.0.13", false, 1, "127.0.0.14", 2},
        {"PC at .254", 254, {}, nullptr, false, 0, "127.0.0.255", 0},
        {"all answer",
         250,
         {{"127.0.0.251", PingResult::Reply},
          {"127.0.0.252", PingResult::Reply},
          {"127.0.0.253", PingResult::Reply},
          {"127.0.0.254", PingResult::Reply}},
         nullptr,
         false,
         0,
         "127.0.0.251",
         4},
        {"cannot check", 11, {{"127.0.0.12", PingResult::CannotCheck}}, nullptr, false, -1, nullptr, 1},
        {"no interface", 11, {}, nullptr, true, -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(m_pingMutex);
            // Marks from the case before would otherwise answer for addresses that this case
            // expects to be silent.
            m_ping.clear();
        }
        for (const auto &mark : c.marks) MarkPing(mark.first, mark.second);
        if (c.lanHeld != nullptr) AddLanRecord("OTHER0001", "00:aa:00:00:00:01", c.lanHeld);
        // The first entry of the PC's list is the loopback interface, which cannot be chosen, so
        // the search has no network to work in.
        tavro::SetNetworkInterfacesForTests(c.noInterface ? std::vector<NetworkInterfaceInfo>{PcAt(1)[0]}
                                                          : PcAt(c.pcOctet));
        tavro::ClearPingLogForTests();
        ModifyIPInfo request = MakeModifyIPInfo();
        CopyTextField(request.LanDevice.MAC, "00:12:34:56:78:9a");
        CopyTextField(request.LanDevice.IP, "192.0.2.5");
        // Where the search cannot give an answer (-1), the whole request is compared with this
        // copy byte by byte.
        const ModifyIPInfo before = request;
        const std::atomic<bool> stop{false};
        EXPECT_EQ(CFreeIpSearch::Search(&request, stop), std::optional<int32_t>(c.result));
        EXPECT_EQ(Pinged().size(), c.pings);
        for (const auto &p : Pinged()) EXPECT_EQ(p.second, 1000);
        if (c.ip == nullptr) {
            EXPECT_EQ(std::memcmp(&request, &before, sizeof request), 0);
            continue;
        }
        const std::string pc = "127.0.0." + std::to_string(c.pcOctet);
        EXPECT_STREQ(request.LanDevice.IP, c.ip);
        EXPECT_STREQ(request.LanDevice.Mask, "255.255.255.0");
        EXPECT_STREQ(request.LanDevice.Gateway, "127.0.0.1");
        // The PC's MAC goes into its own field, apart from the device's MAC that the caller filled
        // in.
        EXPECT_STREQ(request.LocalMAC, kPcMac);
        EXPECT_STREQ(request.LanDevice.MAC, "00:12:34:56:78:9a");  // the device's MAC stays
    }
    const std::atomic<bool> stop{false};
    EXPECT_EQ(CFreeIpSearch::Search(nullptr, stop), std::optional<int32_t>(-1));
    const std::atomic<bool> stopped{true};
    ModifyIPInfo request = MakeModifyIPInfo();
    tavro::SetNetworkInterfacesForTests(PcAt(11));
    // A stop has no result code: the empty optional keeps it apart from 0, nothing free, and -1,
    // not possible.
    EXPECT_EQ(CFreeIpSearch::Search(&request, stopped), std::nullopt);
}

TEST_F(ReloginWorkerTest, FreeAddressNotificationAnswersWithEvent15) {
    MarkPing("127.0.0.12", PingResult::Reply);
    ModifyIPInfo request = MakeModifyIPInfo();
    LogicMessage m = MakeLogicMessage(LOT_Notify_FindFreeIp, LOT_Kind_Notify);
    m.param[6] = 42;
    // The message carries a pointer, and the search writes its answer into the caller's object.
    // The request must therefore stay alive until the event has come.
    m.param[4] = reinterpret_cast<intptr_t>(&request);
    bus->PostRequest(m);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_FREE_IP_RESULT));
    const auto ev = events.EventsOf(EVENT_DEVICE, EVT_DEV_FREE_IP_RESULT)[0];
    // The event returns the number from value 6 of the message as v1 and the search result as v3.
    // The address itself is read from the request: .12 answers, so .13 is the free one.
    EXPECT_EQ(ev.v1, 42);
    EXPECT_EQ(ev.v2, 0);
    EXPECT_EQ(ev.v3, 1);
    EXPECT_STREQ(request.LanDevice.IP, "127.0.0.13");

    tavro::SetNetworkInterfacesForTests(std::vector<NetworkInterfaceInfo>{});
    m.param[6] = 43;
    bus->PostRequest(m);
    // Waits for the second event of this kind, since the first is still in the recorder's list.
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_FREE_IP_RESULT, 2));
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_FREE_IP_RESULT)[1].v1, 43);
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_FREE_IP_RESULT)[1].v3, -1);
}

// ---- 210: the address change of a LAN device ---------------------------------------------------

class ModifyIpTest : public ReloginWorkerTest {
protected:
    // Hands over a pointer to the request, so the caller's object has to live until the result
    // event; a null pointer is passed on as it is.
    void PostModify(int32_t deviceId, ModifyIPInfo *request) {
        LogicMessage m = MakeLogicMessage(LOT_Notify_ModifyDeviceIp, LOT_Kind_Notify);
        m.param[6] = deviceId;
        m.param[4] = reinterpret_cast<intptr_t>(request);
        bus->PostRequest(m);
    }
    // The serial and the MAC are those of the default stored device, which is how the change finds
    // it. The local MAC is left to the module to fill in.
    ModifyIPInfo Request(const char *newIp) {
        ModifyIPInfo request = MakeModifyIPInfo();
        CopyTextField(request.LanDevice.CloudSn, "SERIAL0001");
        CopyTextField(request.LanDevice.MAC, "00:12:34:56:78:9a");
        CopyTextField(request.LanDevice.IP, newIp);
        CopyTextField(request.LanDevice.Mask, "255.255.255.0");
        request.LanDevice.Port = 34600;
        CopyTextField(request.UserName, "operator");
        CopyTextField(request.Password, "device-pass");
        return request;
    }
    // Waits for `n` result events and returns the nth, counted from 1. If it does not come, the
    // wait fails the test and an empty event is returned, so the list is not read past its end.
    tavro_test::HostEvent WaitResult(size_t n) {
        EXPECT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_MODIFY_IP_RESULT, n));
        const auto all = events.EventsOf(EVENT_DEVICE, EVT_DEV_MODIFY_IP_RESULT);
        return all.size() >= n ? all[n - 1] : tavro_test::HostEvent{};
    }
};

TEST_F(ModifyIpTest, RefusedChangeStoresNothing) {
    const int32_t id = AddDevice("127.0.0.40", "127.0.0.40");
    maker.SetModifyAnswer(-7);
    ModifyIPInfo request = Request("127.0.0.45");
    PostModify(id, &request);
    const auto ev = WaitResult(1);
    EXPECT_EQ(ev.v1, id);
    EXPECT_EQ(ev.v3, -7);
    ASSERT_EQ(maker.Modifications().size(), 1u);
    // Taken from the PC's interface by the module, as the request did not name a local MAC.
    EXPECT_STREQ(maker.Modifications()[0].LocalMAC, kPcMac);
    EXPECT_EQ(maker.Modifications()[0].Flag, 1);
    LanDeviceInfo lan;
    // A refused change leaves no trace in the LAN results either: the test stored no record for
    // this key, and none has appeared.
    EXPECT_FALSE(dc->GetLanDeviceInfo(QStringLiteral("SERIAL0001_00:12:34:56:78:9a"), &lan));
    EXPECT_STREQ(Stored(id).Address, "127.0.0.40");
    EXPECT_TRUE(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).empty());
}

TEST_F(ModifyIpTest, ConfirmedChangeMovesTheDeviceAndLogsItInAgain) {
    const int32_t id = AddDevice("127.0.0.40", "127.0.0.40");
    // Logs the device in first, so that the change has a live login to end.
    mdl->AddToLoginQueue(id);
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    ASSERT_EQ(dc->GetDeviceState(id), DeviceState_Online);
    ModifyIPInfo request = Request("127.0.0.45");
    PostModify(id, &request);
    const auto ev = WaitResult(1);
    EXPECT_EQ(ev.v1, id);
    EXPECT_EQ(ev.v3, 1);
    LanDeviceInfo lan;
    ASSERT_TRUE(dc->GetLanDeviceInfo(QStringLiteral("SERIAL0001_00:12:34:56:78:9a"), &lan));
    EXPECT_STREQ(lan.IP, "127.0.0.45");
    const DeviceInfo moved = Stored(id);
    EXPECT_STREQ(moved.Address, "127.0.0.45");
    EXPECT_STREQ(moved.Name, "127.0.0.45");  // named after its address, it keeps being
    EXPECT_EQ(moved.Port, 34600);
    // Name, address and port are read from the database file in one row, so the three must have
    // been written, not just changed in memory.
    EXPECT_EQ(Sqlite3(dbPath + QStringLiteral("/devices.db"),
                      "SELECT Name, Address, Port FROM Devices WHERE ID=" + std::to_string(id) + ";"),
              "127.0.0.45|127.0.0.45|34600");
    // Logged out and queued for a login at the new address.
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Offline);
    // On the priority queue: the device is known to have moved, and its login should not wait
    // behind devices that failed.
    EXPECT_EQ(mdl->LoginQueue(), std::vector<int32_t>{id});
    ASSERT_EQ(mdl->ReloginStep(), Turn::Handled);
    EXPECT_EQ(maker.Logins().back(), "127.0.0.45");
}

TEST_F(ModifyIpTest, RequestsThatCannotBeServed) {
    const int32_t id = AddDevice("camera", "127.0.0.40");
    const int32_t noSession =
        AddDevice("other", "127.0.0.41", "SERIAL0002", "00:12:34:56:78:9b", kVendorWithoutSession);
    ModifyIPInfo request = Request("127.0.0.45");
    struct Case {
        int32_t deviceId;
        ModifyIPInfo *request;
        bool interfaces;
        int32_t result;
    };
    // In order: no device id, an unknown id, no request, a vendor without a session, and a PC
    // without interfaces. Each one still gets its event with -1, so a host that waits for the
    // answer is not left waiting.
    const Case cases[] = {
        {0, &request, true, -1},         {9999, &request, true, -1}, {id, nullptr, true, -1},
        {noSession, &request, true, -1}, {id, &request, false, -1},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(n);
        tavro::SetNetworkInterfacesForTests(c.interfaces ? PcAt(11) : std::vector<NetworkInterfaceInfo>{});
        PostModify(c.deviceId, c.request);
        const auto ev = WaitResult(++n);
        EXPECT_EQ(ev.v1, c.deviceId);
        EXPECT_EQ(ev.v3, c.result);
    }
    // None of the five reached the session, so no device was asked to change its address.
    EXPECT_TRUE(maker.Modifications().empty());
    // A change that the device confirms but that names no stored device reports 0.
    tavro::SetNetworkInterfacesForTests(PcAt(11));
    ModifyIPInfo stranger = Request("127.0.0.46");
    // The session confirms the change, but the serial belongs to no stored device. The LAN result
    // is kept under the new key, while the device whose id was sent stays at its address, since
    // the serial and not that id decides.
    CopyTextField(stranger.LanDevice.CloudSn, "STRANGER");
    PostModify(id, &stranger);
    EXPECT_EQ(WaitResult(++n).v3, 0);
    LanDeviceInfo lan;
    EXPECT_TRUE(dc->GetLanDeviceInfo(QStringLiteral("STRANGER_00:12:34:56:78:9a"), &lan));
    EXPECT_STREQ(Stored(id).Address, "127.0.0.40");
}

// ---- the interface choice ----------------------------------------------------------------------

TEST(AddressInterface, FirstUpNonLoopbackInterfaceWithAnIpv4Address) {
    const auto pick = [](std::vector<NetworkInterfaceInfo> list) { return tavro::ChooseAddressInterface(list); };
    EXPECT_FALSE(pick({}));
    EXPECT_FALSE(pick({Interface("lo", true, true, "00:00:00:00:00:00", {{"127.0.0.1", "255.0.0.0"}})}));
    const auto chosen = pick({Interface("lo", true, true, "00:00:00:00:00:00", {{"127.0.0.1", "255.0.0.0"}}),
                              Interface("down0", false, false, "02:00:00:00:00:01", {{"127.0.0.21", "255.255.255.0"}}),
                              Interface("v6only", true, false, "02:00:00:00:00:02", {}),
                              Interface("card0", true, false, "02:00:00:00:00:03:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff",
                                        {{"0.0.0.0", "0.0.0.0"}, {"127.0.0.23", "255.255.0.0"}}),
                              Interface("card1", true, false, "02:00:00:00:00:04", {{"127.0.0.24", "255.255.255.0"}})});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(tavro::Ipv4Text(chosen->address), "127.0.0.23");
    EXPECT_EQ(tavro::Ipv4Text(chosen->mask), "255.255.0.0");
    // The MAC given above has 47 characters (16 pairs and 15 colons) and is cut to 31.
    EXPECT_EQ(chosen->mac.size(), 31u);
}

TEST(AddressInterface, HostsOfANetwork) {
    uint32_t net = 0, mask = 0;
    tavro::ParseIpv4Text("127.0.0.11", &net);
    tavro::ParseIpv4Text("255.255.255.128", &mask);
    const std::pair<const char *, bool> cases[] = {{"127.0.0.1", true},    {"127.0.0.126", true},
                                                   {"127.0.0.0", false},   {"127.0.0.127", false},
                                                   {"127.0.0.128", false}, {"127.0.1.5", false}};
    for (const auto &c : cases) {
        uint32_t a = 0;
        tavro::ParseIpv4Text(c.first, &a);
        EXPECT_EQ(tavro::IsHostOfNetwork(a, net, mask), c.second) << c.first;
    }
}

}  // namespace
