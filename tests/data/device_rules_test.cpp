// The device management rules of the data centre, on a running library against the simulated
// world: adds and their checks, the window binding, edits and their relogins, removals with the
// logout handshake, purges, groups and the LAN result update.
#include <gtest/gtest.h>
#include <pthread.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle.h"
#include "common/clock.h"
#include "common/logic_message.h"
#include "common/records.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/icmp_ping.h"
#include "device/login_device_mdl.h"
#include "device/relogin_worker.h"
#include "sim/world.h"
#include "support/error_log.h"
#include "support/event_recorder.h"
#include "support/sqlite_shell.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::HostEvent;

// The simulated recorder of the default world.
constexpr char kSimRecorder[] = "recorder";
// The simulated recorder listens here, so tests that need a real session give their device this
// address. It lies outside the range that answers the reachability check, which does not matter to
// them because they log in directly.
constexpr char kRecorderAddress[] = "127.0.0.10";

using tavro_test::Sqlite3;

// The record is zeroed first, which leaves the group at 0, the default group, and the cloud id and
// MAC empty. The default port is the 34567 that the database checks below expect.
DeviceInfo Device(const char *name, const char *address, int32_t port = TAVRO_DEFAULT_DEVICE_PORT) {
    DeviceInfo d;
    std::memset(&d, 0, sizeof d);
    CopyTextField(d.Name, name);
    CopyTextField(d.Address, address);
    CopyTextField(d.UserName, "admin");
    CopyTextField(d.Password, "admin123");
    d.Port = port;
    d.Vendor = VendorType_Maker;
    d.LoginType = LoginType_Address;
    return d;
}

// Each test starts the library in its own temporary home with a local user logged in, and stops it
// again. Pings are answered by the test and queued logins are held, so a device stays in the queue
// where a rule put it until the test looks.
class DeviceRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The world is reset and the overrides are set before the library starts, so no work of
        // its threads runs without them.
        tavro_sim::World::Instance().Reset();
        // Addresses of 127.0.0.20-29 answer the reachability check, every other one is silent.
        tavro::SetPingOverrideForTests([](const std::string &address) -> std::optional<bool> {
            return address.rfind("127.0.0.2", 0) == 0 && address.size() == 10;
        });
        // The queues keep what the rules put there; logins run only where a test asks for them.
        tavro::SetReloginHeldForTests(true);
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        dc = CDataCenter::Instance();
        // The device store has a database only once a usable user is set, so this comes before any
        // test adds a device.
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
        store = CDeviceInfoManager::Instance();
        hub = CAppCenter::Instance();
        login = hub->GetLogicMdl()->LoginDeviceMdl();
        ASSERT_NE(login, nullptr);
    }
    // The clock scale goes back to 1 for the next test, as a test may have raised it. The ping
    // override is dropped only after the library has stopped, so checks still running during the
    // shutdown keep the test's answers.
    void TearDown() override {
        tavro::Clock::SetScaleForTests(1);
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
        tavro::SetPingOverrideForTests(nullptr);
    }

    // Reads the database file by a way of its own, so a test sees what was written and not only
    // the records held in memory.
    std::string Db(const std::string &sql) { return Sqlite3(store->DatabasePath(), sql); }

    // The error log's text so far, waiting up to 5 s for `expected` to appear in it.
    QString ErrorLogWith(const QString &expected) {
        QString text;
        for (int i = 0; i < 500; ++i) {
            text = QString::fromUtf8(tavro_test::ReadErrorLog(home));
            if (text.contains(expected)) break;
            std::this_thread::sleep_for(10ms);
        }
        return text;
    }

    // Takes the record by value, so the ID that AddDevice writes goes into a copy and callers use
    // the returned id. Tests that need the ID or the refusal mark in the record call AddDevice
    // themselves.
    int32_t Add(DeviceInfo d, bool check = true) { return dc->AddDevice(&d, check); }

    // Logs the stored device in as the login module does for a queued device.
    int32_t LogIn(int32_t id) { return login->LoginDevice(id, nullptr); }

    // Waits until every reachability check of the adds has queued its device.
    bool ChecksDone() {
        // An add returns before its ping has ended. A test has to wait here before it looks at the
        // queues, or it may find the device in neither.
        return tavro_test::WaitUntil([&] { return login->PendingReachabilityChecks() == 0; });
    }

    // Searches a copy of the queue, so begin and end belong to one list even if the library
    // changes its own meanwhile.
    bool InLoginQueue(int32_t id) {
        const auto q = login->LoginQueue();
        return std::find(q.begin(), q.end(), id) != q.end();
    }
    bool InRetryQueue(int32_t id) {
        const auto q = login->RetryQueue();
        return std::find(q.begin(), q.end(), id) != q.end();
    }

    // Declared first and so destroyed last: the files stay in place until the recorder below is
    // gone.
    tavro_test::TempHome home;
    EventRecorder events;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CAppCenter *hub = nullptr;
    CLoginDeviceMdl *login = nullptr;
};

}  // namespace

// ---- adding ------------------------------------------------------------------------------------

TEST_F(DeviceRulesTest, AddDeviceChecksInOrder) {
    GroupInfo group{};
    CopyTextField(group.Name, "Yard");
    const int32_t yard = dc->AddGroup(&group);
    ASSERT_GT(yard, 0);
    // This group is created and then removed, which gives an id that did exist. The table tests it
    // next to 999, which no group had.
    GroupInfo removed{};
    CopyTextField(removed.Name, "Gone");
    const int32_t gone = dc->AddGroup(&removed);
    ASSERT_TRUE(dc->RemoveGroup(gone));

    auto inGroup = [](DeviceInfo d, int32_t g) {
        d.GroupID = g;
        return d;
    };
    // The rows run in order on one store, so each depends on the devices accepted before it.
    // "cam-b" shares the address of "cam" but not its port and is accepted; "cam-c" then repeats
    // address and port 34568 of "cam-b" and is refused, unless the checks are off. Empty addresses
    // may repeat.
    struct Case {
        const char *what;
        DeviceInfo device;
        bool check;
        int32_t result;   // 1: a new id
        int32_t idAfter;  // the record's ID after a refusal; 0 when not written
    };
    const Case cases[] = {
        {"first", Device("cam", "127.0.0.20", 34567), true, 1, 0},
        {"name used", Device("cam", "127.0.0.21", 34567), true, TAVRO_DEVICE_NAME_USED, -1},
        {"name repeated unchecked", Device("cam", "127.0.0.21", 34567), false, 1, 0},
        {"same address other port", Device("cam-b", "127.0.0.20", 34568), true, 1, 0},
        {"address and port used", Device("cam-c", "127.0.0.20", 34568), true, TAVRO_ADDRESS_USED, -1},
        {"address and port unchecked", Device("cam-c", "127.0.0.20", 34568), false, 1, 0},
        {"empty address", Device("cloud-1", ""), true, 1, 0},
        {"empty address again", Device("cloud-2", ""), true, 1, 0},
        {"own group", inGroup(Device("yard cam", "127.0.0.22"), yard), true, 1, 0},
        {"removed group", inGroup(Device("lost cam", "127.0.0.23"), gone), true, TAVRO_NO_SUCH_GROUP, 0},
        {"unknown group", inGroup(Device("lost cam", "127.0.0.23"), 999), true, TAVRO_NO_SUCH_GROUP, 0},
    };
    int added = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // AddDevice writes the ID into the record, so it works on a copy of the constant row. Name
        // and address refusals write -1, while a group refusal leaves the 0 it had.
        DeviceInfo d = c.device;
        const int32_t r = dc->AddDevice(&d, c.check);
        if (c.result == 1) {
            EXPECT_GT(r, 0);
            EXPECT_EQ(d.ID, r);
            ++added;
        } else {
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(d.ID, c.idAfter);
        }
    }
    // Seven of the eleven rows are accepted. Memory and database have to agree on that count, so a
    // refused device is in neither.
    EXPECT_EQ(dc->GetDeviceCount(), added);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), std::to_string(added));
    EXPECT_EQ(Db("SELECT Name || '|' || Address || '|' || Port FROM Devices WHERE GroupID = " + std::to_string(yard)),
              "yard cam|127.0.0.22|34567");
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices WHERE Name = 'lost cam'"), "0");
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Groups WHERE Name = 'Gone'"), "0");
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Groups WHERE Name = 'Yard'"), "1");

    const QString log = ErrorLogWith(QStringLiteral("TAVRO_CLIENT_ERROR_GROUP_NOTEXIST"));
    // The accepted addresses .20 to .22 all answer, so the line with "false" can only come from
    // the two devices without an address.
    for (const char *line : {"Add device failed: TAVRO_CLIENT_ERROR_DEVICE_NAMEHASEXIST",
                             "Add device failed: TAVRO_CLIENT_ERROR_DEVICE_IPHASEXIST",
                             "Add device failed: TAVRO_CLIENT_ERROR_GROUP_NOTEXIST",
                             "Add device succeed, ping result = true", "Add device succeed, ping result = false"})
        EXPECT_TRUE(log.contains(QString::fromLatin1(line))) << line;
}

TEST_F(DeviceRulesTest, CloudIdAndMacPartsHoldUpTo31Bytes) {
    // The longest serial that fits. With the underscore and a 17 character MAC the key has 31 + 1
    // + 17 = 49 characters, so the limit applies to each part and not to the whole key.
    const std::string serial31(31, 'S');
    DeviceInfo d = Device("long serial", "127.0.0.99");
    CopyTextField(d.CloudID, serial31.c_str());
    CopyTextField(d.MAC, "00:12:34:56:78:9a");
    ASSERT_GT(dc->AddDevice(&d, true), 0);
    const std::string key = serial31 + "_00:12:34:56:78:9a";  // 49 characters
    EXPECT_NE(dc->GetDeviceByCloudIDAndMac(key.c_str()), nullptr);
    // One more byte, 32 in all, is too long for the serial part, and the next line shows the same
    // for the MAC part. The lookup must not cut the text and match the stored device.
    EXPECT_EQ(dc->GetDeviceByCloudIDAndMac((serial31 + "S_00:12:34:56:78:9a").c_str()), nullptr);
    EXPECT_EQ(dc->GetDeviceByCloudIDAndMac((serial31 + "_" + std::string(32, 'M')).c_str()), nullptr);
    // Split at the first "_": a MAC part holding "_" is that device's MAC text.
    EXPECT_EQ(dc->GetDeviceByCloudIDAndMac((serial31 + "_00_12").c_str()), nullptr);
}

TEST_F(DeviceRulesTest, GroupZeroCannotBeRemovedAndAlwaysTakesDevices) {
    EXPECT_FALSE(dc->RemoveGroup(0));
    // Device() leaves the group at 0, so this add needs no group to have been created.
    EXPECT_GT(Add(Device("default group cam", "127.0.0.20")), 0);
    GroupInfo dup{};
    CopyTextField(dup.Name, "Twice");
    ASSERT_GT(dc->AddGroup(&dup), 0);
    GroupInfo again{};
    CopyTextField(again.Name, "Twice");
    // A repeated group name is reported twice over, as the result and as -1 in the record's ID.
    EXPECT_EQ(dc->AddGroup(&again), -1);
    EXPECT_EQ(again.ID, -1);
    EXPECT_FALSE(dc->RemoveGroup(12345));
}

TEST_F(DeviceRulesTest, NewDeviceIsQueuedByItsPingAndLoggedAsSuch) {
    // Of the two addresses only .21 lies in the answering range, so this device goes to the login
    // queue and the one at .99 to the retry queue.
    const int32_t answering = Add(Device("answers", "127.0.0.21"));
    const int32_t silent = Add(Device("silent", "127.0.0.99"));
    ASSERT_GT(answering, 0);
    ASSERT_GT(silent, 0);
    ASSERT_TRUE(ChecksDone());
    EXPECT_TRUE(InLoginQueue(answering));
    EXPECT_FALSE(InRetryQueue(answering));
    EXPECT_TRUE(InRetryQueue(silent));
    EXPECT_FALSE(InLoginQueue(silent));
    // Being queued is not being logged in: the queues are held, so the state has not changed.
    EXPECT_EQ(dc->GetDeviceState(answering), DeviceState_Offline);
}

TEST_F(DeviceRulesTest, AddReturnsBeforeTheReachabilityCheckOfTheNewDeviceEnds) {
    // The check of 127.0.0.98 holds until the test lets it go (or 10 s have passed); then it answers.
    std::mutex mutex;
    // Guards the three flags below, which the pinging thread and the test thread share; both touch
    // them only under the mutex.
    std::condition_variable cv;
    bool released = false;
    bool held = false;
    bool answered = false;
    tavro::SetPingOutcomeOverrideForTests([&](const std::string &address) -> std::optional<PingResult> {
        // No value means that this override does not decide, so only the device under test is held
        // up.
        if (address != "127.0.0.98") return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        // The wait gives the mutex back while it sleeps, so the test thread can look at the flags.
        // The limit keeps the check from hanging if the test fails to release it.
        cv.wait_for(lock, 10s, [&] { return released; });
        answered = true;
        return PingResult::Reply;
    });
    const int32_t id = Add(Device("held", "127.0.0.98"));
    // Noted now and judged after the release, so that a failed expectation does not leave the
    // check waiting.
    bool checkStillHeld = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The add has returned while its check has not answered yet.
        checkStillHeld = cv.wait_for(lock, 10s, [&] { return held; }) && !answered;
        // Set under the mutex, so the waiting check cannot miss the change between testing the
        // flag and going to sleep.
        released = true;
    }
    cv.notify_all();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(checkStillHeld);
    EXPECT_GT(dc->GetDeviceCount(), 0);
    // The override refers to locals of this test, so the check has to finish before the override
    // is taken away and the test returns.
    ASSERT_TRUE(ChecksDone());
    tavro::SetPingOutcomeOverrideForTests(nullptr);
    // The fixture would call .98 silent. The login queue therefore shows that the late reply made
    // the choice.
    EXPECT_TRUE(InLoginQueue(id));
    EXPECT_FALSE(InRetryQueue(id));
    EXPECT_TRUE(ErrorLogWith(QStringLiteral("Add device succeed, ping result = true"))
                    .contains(QStringLiteral("Add device succeed, ping result = true")));
}

TEST_F(DeviceRulesTest, ReachabilityCheckOfARemovedOrClearedDeviceQueuesNothing) {
    // Checks still inside the test's ping answers below: the test ends only once none is, since the
    // answers use this test's locals (a cleared check no longer counts as pending while its ping
    // still runs).
    std::atomic<int> answering{0};
    // Counts the pings inside an answer by its own lifetime, so every way out of the answer lowers
    // the count.
    struct Inside {
        std::atomic<int> &count;
        explicit Inside(std::atomic<int> &c) : count(c) { ++count; }
        ~Inside() { --count; }
    };
    // The checks hold until released, so that the removal and the clearing come first.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    tavro::SetPingOutcomeOverrideForTests([&](const std::string &address) -> std::optional<PingResult> {
        if (address.rfind("127.0.0.9", 0) != 0) return std::nullopt;
        // Declared before the lock and so destroyed after it. Once the count is 0, no answer uses
        // the mutex or the condition variable any more.
        const Inside inside(answering);
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, 10s, [&] { return released; });
        return PingResult::Reply;
    });
    const int32_t removed = Add(Device("removed", "127.0.0.95"));
    const int32_t cleared = Add(Device("cleared", "127.0.0.96"));
    const int32_t kept = Add(Device("kept", "127.0.0.97"));
    ASSERT_GT(removed, 0);
    ASSERT_GT(cleared, 0);
    ASSERT_GT(kept, 0);
    // All three checks are still held here. The removal has to make the later reply for this id
    // count for nothing, while the same reply still queues "kept".
    EXPECT_EQ(dc->RemoveDevice(removed), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ChecksDone());
    tavro::SetPingOutcomeOverrideForTests(nullptr);
    EXPECT_FALSE(InLoginQueue(removed));
    EXPECT_FALSE(InRetryQueue(removed));
    EXPECT_TRUE(InLoginQueue(kept));

    // A user's logout clears the queues and the checks that have not queued their device yet.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool holding = false, letGo = false;
    tavro::SetPingOutcomeOverrideForTests([&](const std::string &address) -> std::optional<PingResult> {
        if (address != "127.0.0.96") return std::nullopt;
        const Inside inside(answering);
        std::unique_lock<std::mutex> lock(holdMutex);
        holding = true;
        holdCv.notify_all();
        holdCv.wait_for(lock, 10s, [&] { return letGo; });
        return PingResult::Reply;
    });
    // Only the stored address is needed, to start another check by hand for a device that is
    // already known.
    DeviceInfo moved;
    ASSERT_TRUE(store->CopyDeviceInfo(cleared, &moved));
    login->QueueLoginByPing(cleared, moved.Address);
    {
        std::unique_lock<std::mutex> lock(holdMutex);
        // The clearing must meet a check whose ping is already running; without this wait it might
        // come before the ping began.
        ASSERT_TRUE(holdCv.wait_for(lock, 10s, [&] { return holding; }));
    }
    // Empties both queues, including the devices the first round left there, and cancels the check
    // in progress. Its reply, let go below, must not put the device back.
    login->ClearLoginQueues();
    {
        std::lock_guard<std::mutex> lock(holdMutex);
        letGo = true;
    }
    holdCv.notify_all();
    EXPECT_TRUE(ChecksDone());
    tavro::SetPingOutcomeOverrideForTests(nullptr);
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return answering.load() == 0; }));
    EXPECT_TRUE(login->LoginQueue().empty());
    EXPECT_TRUE(login->RetryQueue().empty());
}

TEST_F(DeviceRulesTest, StoreFailureAddsNothing) {
    UserInfo nobody;
    std::memset(&nobody, 0, sizeof nobody);
    nobody.AccountType = Account_Local;  // no usable name: the store has no database
    EXPECT_FALSE(dc->SetLoginUserInfo(nobody));
    DeviceInfo d = Device("no store", "127.0.0.20");
    // Ids are positive, so 0 says that nothing was stored. The memory and the login queue must be
    // untouched as well.
    EXPECT_EQ(dc->AddDevice(&d, true), 0);
    EXPECT_EQ(dc->GetDeviceCount(), 0);
    EXPECT_TRUE(login->LoginQueue().empty());
}

TEST_F(DeviceRulesTest, NewDeviceTakesTheFirstFreeLiveWindow) {
    // Window 0 shows something, window 1 is bound, window 2 waits for a reopen: 3 is the first free.
    hub->GetLiveWindow(0)->SetWndType(PlayWndType_Live);
    hub->GetLiveWindow(1)->SetBound(true);
    hub->GetLiveWindow(2)->SetNeedReopen(true);
    const int32_t id = Add(Device("bound", "127.0.0.20"));
    ASSERT_GT(id, 0);
    // The window takes the device's channel 0 with stream type 1 and is marked for a reopen. It is
    // now both bound and waiting, which are the two marks that made the add pass over windows 1
    // and 2.
    CPlayWindow *w = hub->GetLiveWindow(3);
    EXPECT_TRUE(w->IsBound());
    EXPECT_TRUE(w->NeedReopen());
    EXPECT_EQ(w->GetDeviceId(), id);
    EXPECT_EQ(w->GetChannel(), 0);
    EXPECT_EQ(w->GetStreamType(), 1);
    EXPECT_EQ(hub->GetLiveWindow(0)->GetDeviceId(), 0);

    // With every live window bound the add still succeeds; the device just gets no window.
    for (int32_t n = 0; n < CPlayWindowRegistry::kLiveWindowCount; ++n) hub->GetLiveWindow(n)->SetBound(true);
    const int32_t unbound = Add(Device("no window", "127.0.0.21"));
    EXPECT_GT(unbound, 0);
    for (int32_t n = 0; n < CPlayWindowRegistry::kLiveWindowCount; ++n)
        ASSERT_NE(hub->GetLiveWindow(n)->GetDeviceId(), unbound) << n;
}

TEST_F(DeviceRulesTest, ConcurrentAddsOfOneNameLetOneThrough) {
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // The addresses run from .100 to .107, so the name is the only thing that can collide.
            DeviceInfo d = Device("race", ("127.0.0." + std::to_string(100 + i)).c_str());
            // The name check and the insertion have to be one step. If another add could come
            // between them, two threads could both find the name free.
            const int32_t r = dc->AddDevice(&d, true);
            (r > 0 ? ok : refused)++;
            EXPECT_TRUE(r > 0 || r == TAVRO_DEVICE_NAME_USED) << r;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices WHERE Name = 'race'"), "1");
}

// ---- editing -----------------------------------------------------------------------------------

TEST_F(DeviceRulesTest, EditRelogsInOnlyForLoginFields) {
    const int32_t id = Add(Device("edited", "127.0.0.99"));  // silent: it waits in the retry queue
    const int32_t other = Add(Device("other", "127.0.0.98"));
    ASSERT_GT(id, 0);
    ASSERT_GT(other, 0);

    // The rows build on each other: every change is made to the record the former edit left, so
    // port 35000 from the second row appears in all later ones. The last row takes the name of the
    // other device, is refused and leaves the row as it was.
    struct Case {
        const char *what;
        void (*change)(DeviceInfo &);
        int32_t result;
        bool relogin;
        const char *row;  // Name|Address|Port|UserName|LoginType|Vendor afterwards
    };
    const Case cases[] = {
        {"name only", [](DeviceInfo &d) { CopyTextField(d.Name, "renamed"); }, 0, false,
         "renamed|127.0.0.99|34567|admin|0|0"},
        {"port", [](DeviceInfo &d) { d.Port = 35000; }, 0, true, "renamed|127.0.0.99|35000|admin|0|0"},
        {"user", [](DeviceInfo &d) { CopyTextField(d.UserName, "viewer"); }, 0, true,
         "renamed|127.0.0.99|35000|viewer|0|0"},
        {"password", [](DeviceInfo &d) { CopyTextField(d.Password, "other-secret"); }, 0, true,
         "renamed|127.0.0.99|35000|viewer|0|0"},
        {"address", [](DeviceInfo &d) { CopyTextField(d.Address, "127.0.0.97"); }, 0, true,
         "renamed|127.0.0.97|35000|viewer|0|0"},
        {"cloud id", [](DeviceInfo &d) { CopyTextField(d.CloudID, "SN-1"); }, 0, true,
         "renamed|127.0.0.97|35000|viewer|0|0"},
        {"login type", [](DeviceInfo &d) { d.LoginType = LoginType_Literal; }, 0, true,
         "renamed|127.0.0.97|35000|viewer|5|0"},
        {"vendor", [](DeviceInfo &d) { d.Vendor = VendorType_Maker10; }, 0, true,
         "renamed|127.0.0.97|35000|viewer|5|10"},
        {"name of another device", [](DeviceInfo &d) { CopyTextField(d.Name, "other"); }, TAVRO_FAILED, false,
         "renamed|127.0.0.97|35000|viewer|5|10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the device back where it started. This has to take it out of the login queue too,
        // since the refused last edit follows one that queued it and expects not to find it there.
        login->AddToRetryQueue(id);
        // The events of earlier rows would otherwise count as edits of this one.
        events.Clear();
        DeviceInfo d;
        ASSERT_TRUE(store->CopyDeviceInfo(id, &d));
        c.change(d);
        EXPECT_EQ(dc->EditDevice(id, &d), c.result);
        EXPECT_EQ(InLoginQueue(id), c.relogin);
        EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).size(), c.result == 0 ? 1u : 0u);
        if (c.result == 0) {
            const HostEvent ev = events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED)[0];
            EXPECT_EQ(ev.v1, id);
            EXPECT_EQ(ev.v3, 1);
        }
        // The password is not part of this text, so its row shows the same values as the one
        // before and only the new login tells of the change.
        EXPECT_EQ(Db("SELECT Name||'|'||Address||'|'||Port||'|'||UserName||'|'||LoginType||'|'||Vendor FROM Devices "
                     "WHERE ID = " +
                     std::to_string(id)),
                  c.row);
    }
    DeviceInfo d;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &d));
    EXPECT_EQ(dc->EditDevice(9999, &d), TAVRO_NOT_FOUND);
    // A null record gets the same result as an unknown id.
    EXPECT_EQ(dc->EditDevice(id, nullptr), TAVRO_NOT_FOUND);
}

TEST_F(DeviceRulesTest, DevicesSharingANameCanStillBeSaved) {
    // The unchecked add is what lets two devices share a name.
    const int32_t first = Add(Device("twin", "127.0.0.95"), false);
    const int32_t second = Add(Device("twin", "127.0.0.96"), false);
    ASSERT_GT(second, first);
    DeviceInfo d;
    ASSERT_TRUE(store->CopyDeviceInfo(second, &d));
    // Only the port changes. The edit passes although the name is still taken, since the name
    // check concerns a name the edit brings in, not one the device already had.
    d.Port = 36000;
    EXPECT_EQ(dc->EditDevice(second, &d), 0);
    EXPECT_EQ(Db("SELECT Port FROM Devices WHERE ID = " + std::to_string(second)), "36000");
}

TEST_F(DeviceRulesTest, VendorChangeLogsOutThroughTheOldSession) {
    const int32_t id = Add(Device("vendor change", kRecorderAddress));
    // Opens a real session on the simulated recorder, so the edit has something to log out.
    ASSERT_EQ(LogIn(id), CLoginDeviceMdl::kLoginSucceeded);
    DeviceInfo d;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &d));
    // The open session belongs to the old vendor, so the logout has to go through it before the
    // new vendor counts. Afterwards the handle is 0 and the device waits for a login as the new
    // vendor.
    d.Vendor = VendorType_Dahua;
    EXPECT_EQ(dc->EditDevice(id, &d), 0);
    DeviceInfo after;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &after));
    EXPECT_EQ(after.LoginHandle, 0);
    EXPECT_EQ(after.Vendor, VendorType_Dahua);
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Offline);
    EXPECT_TRUE(InLoginQueue(id));
}

// ---- removal -----------------------------------------------------------------------------------

TEST_F(DeviceRulesTest, RemovingADeviceThatIsNotLoggedIn) {
    const int32_t id = Add(Device("offline", "127.0.0.99"));
    ASSERT_GT(id, 0);
    // Without a session there is no logout to wait for, and success is 0. A removed id and one
    // that never existed then give the same result.
    EXPECT_EQ(dc->RemoveDevice(id), 0);
    EXPECT_EQ(dc->GetDeviceInfo(id), nullptr);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), "0");
    EXPECT_EQ(dc->RemoveDevice(id), TAVRO_NOT_FOUND);
    EXPECT_EQ(dc->RemoveDevice(4242), TAVRO_NOT_FOUND);
}

TEST_F(DeviceRulesTest, RemovingALoggedInDeviceLogsItOutThenPurgesIt) {
    const int32_t id = Add(Device("online", kRecorderAddress));
    ASSERT_EQ(LogIn(id), CLoginDeviceMdl::kLoginSucceeded);
    // Leaves something in the channel caches, so that the checks after the removal show the purge
    // reached them.
    dc->SetChannelVideoState(tavro::DeviceChannelKey(id, 0), ChannelVideoState{1, 0});
    dc->SetRecordingFlag(tavro::DeviceChannelKey(id, 0), 1);
    EXPECT_EQ(dc->RemoveDevice(id), 1);  // the logout's own result
    EXPECT_EQ(dc->GetDeviceInfo(id), nullptr);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), "0");
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Offline);
    // A null output only asks whether an entry exists.
    EXPECT_FALSE(dc->GetChannelVideoState(tavro::DeviceChannelKey(id, 0), nullptr));
    EXPECT_EQ(dc->GetRecordingFlag(tavro::DeviceChannelKey(id, 0)), 0);
    EXPECT_EQ(dc->RemoveDevice(id), TAVRO_NOT_FOUND);
}

TEST_F(DeviceRulesTest, FailedLogoutKeepsTheDevice) {
    const int32_t id = Add(Device("logout fails", kRecorderAddress));
    ASSERT_EQ(LogIn(id), CLoginDeviceMdl::kLoginSucceeded);
    // Makes the next logout at the recorder fail with -1. The removal may delete the device only
    // after a logout that worked, so the record stays in memory and in the database although the
    // session state is gone.
    tavro_sim::World::Instance().FailNext(tavro_sim::SdkCall::CorvexLogout, -1, kSimRecorder);
    EXPECT_EQ(dc->RemoveDevice(id), TAVRO_FAILED);
    EXPECT_NE(dc->GetDeviceInfo(id), nullptr);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), "1");
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Offline);  // the logout ran and failed
}

TEST_F(DeviceRulesTest, LogoutThatComesTooLateKeepsTheDevice) {
    const int32_t id = Add(Device("slow logout", kRecorderAddress));
    ASSERT_EQ(LogIn(id), CLoginDeviceMdl::kLoginSucceeded);
    tavro::Clock::SetScaleForTests(50);  // the removal waits 100 ms
    // The reply comes after 1500 ms, far beyond the 100 ms the removal waits at this scale, so the
    // removal gives up while the logout is still on its way.
    tavro_sim::World::Instance().DelayNext(kSimRecorder, 1500);
    EXPECT_EQ(dc->RemoveDevice(id), TAVRO_FAILED);
    EXPECT_NE(dc->GetDeviceInfo(id), nullptr);
    // The late logout finds no removal waiting and leaves the device stored.
    for (int i = 0; i < 300 && dc->GetDeviceState(id) == DeviceState_Online; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Offline);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), "1");
}

TEST_F(DeviceRulesTest, RemovalFromAHostEventOnALibraryThreadFailsAtOnce) {
    const int32_t id = Add(Device("event remover", kRecorderAddress));
    // 99 shows that the hook never got to the removal. The -1 below marks that it has not
    // finished, and also serves to let it run only once.
    std::atomic<int32_t> fromEvent{99};
    std::atomic<int64_t> tookMs{-1};
    // The dispatcher raises the login's result once more from the login's reply: the logout needs
    // its thread. (The login's own result comes on the login's worker, which the logout does not
    // need.)
    events.SetHook([&](const HostEvent &ev) {
        if (ev.category != EVENT_DEVICE || ev.code != EVT_DEV_LOGIN_RESULT) return;
        // Linux thread names take at most 16 bytes with the ending zero, so "tavro-dispatch" with
        // its 14 characters fits.
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        // The hook runs on whichever thread raised the event, so it leaves the worker's result
        // alone and acts on the dispatcher's.
        if (std::strcmp(thread, "tavro-dispatch") != 0 || tookMs.load() >= 0) return;
        const int64_t start = tavro::MonotonicMs();
        // Waiting here would block the very thread that has to deliver the logout. The removal
        // must notice this and refuse.
        fromEvent = CDataCenter::Instance()->RemoveDevice(ev.v1);
        tookMs = tavro::MonotonicMs() - start;
    });
    CMonitorHandle::Instance()->LoginDevice(id);
    // Two results are expected, one from the login's worker and one from the dispatcher.
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, 2, 10s));
    // The event may be recorded before its hook has returned, so the test waits up to 2 s more for
    // the time taken to be set.
    for (int i = 0; i < 200 && tookMs.load() < 0; ++i) std::this_thread::sleep_for(10ms);
    // The hook refers to locals of this test and must be gone before they are.
    events.SetHook(nullptr);
    EXPECT_EQ(fromEvent.load(), TAVRO_FAILED);
    // The full wait is 5 s, by the 100 ms it becomes at scale 50 in the test above, so anything
    // below 4 s means that it was not sat out.
    EXPECT_LT(tookMs.load(), 4000);  // refused, not timed out
    EXPECT_NE(dc->GetDeviceInfo(id), nullptr);
    EXPECT_EQ(dc->GetDeviceState(id), DeviceState_Online);
    // From a host thread the same removal goes through.
    EXPECT_EQ(dc->RemoveDevice(id), 1);
}

TEST_F(DeviceRulesTest, RemoveByCloudIdAndMac) {
    DeviceInfo d = Device("keyed", "127.0.0.99");
    CopyTextField(d.CloudID, "SN0123456789");
    CopyTextField(d.MAC, "00:12:34:56:78:9a");
    ASSERT_GT(dc->AddDevice(&d, true), 0);
    // In turn: an empty key, no underscore, no serial, no MAC, another serial, and a MAC that
    // differs in its last digit. Both parts have to be present and equal.
    for (const char *bad : {"", "SN0123456789", "_00:12:34:56:78:9a", "SN0123456789_", "other_00:12:34:56:78:9a",
                            "SN0123456789_00:12:34:56:78:9b"}) {
        EXPECT_FALSE(dc->RemoveDeviceByCloudIDAndMac(bad)) << bad;
    }
    EXPECT_FALSE(dc->RemoveDeviceByCloudIDAndMac(nullptr));
    EXPECT_TRUE(dc->RemoveDeviceByCloudIDAndMac("SN0123456789_00:12:34:56:78:9a"));
    EXPECT_EQ(dc->GetDeviceCount(), 0);

    // A logged-in device goes only after its logout. The login stores the serial it reports.
    DeviceInfo online = Device("keyed online", kRecorderAddress);
    // The MAC is set by hand because the key needs both parts; the serial comes from the login.
    CopyTextField(online.MAC, "00:00:00:00:00:10");
    ASSERT_GT(dc->AddDevice(&online, true), 0);
    ASSERT_EQ(LogIn(online.ID), CLoginDeviceMdl::kLoginSucceeded);
    DeviceInfo stored;
    ASSERT_TRUE(store->CopyDeviceInfo(online.ID, &stored));
    // With an empty serial the key would start with the underscore and be refused like the bad
    // keys above, and the failed logout would not be what is tested.
    ASSERT_NE(stored.CloudID[0], '\0');
    const std::string key = std::string(stored.CloudID) + "_" + stored.MAC;
    tavro_sim::World::Instance().FailNext(tavro_sim::SdkCall::CorvexLogout, -1, kSimRecorder);
    EXPECT_FALSE(dc->RemoveDeviceByCloudIDAndMac(key.c_str()));
    EXPECT_NE(dc->GetDeviceInfo(online.ID), nullptr);
    // The failed logout left the device offline, so it needs a new session for the second removal
    // to go through a logout as well. The failure applied to one call only.
    ASSERT_EQ(LogIn(online.ID), CLoginDeviceMdl::kLoginSucceeded);
    EXPECT_TRUE(dc->RemoveDeviceByCloudIDAndMac(key.c_str()));
    EXPECT_EQ(dc->GetDeviceInfo(online.ID), nullptr);
}

TEST_F(DeviceRulesTest, RemoveAllWhileAHostThreadWalksTheDevices) {
    // Empty addresses may repeat, so only the names have to differ.
    for (int i = 0; i < 40; ++i) ASSERT_GT(Add(Device(("all-" + std::to_string(i)).c_str(), "")), 0);
    std::atomic<bool> stop{false};
    std::thread walker([&] {
        while (!stop.load()) {
            // The walk reads each record after the call that returned it, while the other thread
            // may be removing that very device. A record handed out must stay readable then.
            for (DeviceInfo *d = dc->GetFirstDevice(); d != nullptr; d = dc->GetNextDevice()) (void)d->ID;
        }
    });
    EXPECT_TRUE(dc->RemoveAllDevices());
    stop = true;
    walker.join();
    EXPECT_EQ(dc->GetDeviceCount(), 0);
    EXPECT_EQ(Db("SELECT COUNT(*) FROM Devices"), "0");
}

TEST_F(DeviceRulesTest, RemoveAllReportsADeviceThatStayed) {
    ASSERT_GT(Add(Device("goes", "127.0.0.99")), 0);
    const int32_t stays = Add(Device("stays", kRecorderAddress));
    ASSERT_EQ(LogIn(stays), CLoginDeviceMdl::kLoginSucceeded);
    tavro_sim::World::Instance().FailNext(tavro_sim::SdkCall::CorvexLogout, -1, kSimRecorder);
    // One device that stays makes the result false, but it does not stop the others from being
    // removed: "goes" is gone and the count is 1.
    EXPECT_FALSE(dc->RemoveAllDevices());
    EXPECT_EQ(dc->GetDeviceCount(), 1);
    EXPECT_NE(dc->GetDeviceInfo(stays), nullptr);
}

TEST_F(DeviceRulesTest, PurgeErasesOnlyTheKeysOfItsDevice) {
    const int32_t id = Add(Device("first", "127.0.0.99"));
    ASSERT_EQ(id, 1);  // a fresh store numbers from 1
    // Keys of devices 10 and 12 start with the digit 1 as well, so they show whether the purge
    // compares the whole number before the colon.
    for (const char *key : {"1:0", "1:5", "10:0", "12:3"}) {
        const QString k = QString::fromLatin1(key);
        dc->SetChannelVideoState(k, ChannelVideoState{1, 1});
        dc->SetRecordingFlag(k, 1);
        PtzPresetInfo p{};
        // Byte 1 holds the preset number, so the lookups below ask for preset 4.
        p.bytes[1] = 4;
        dc->SetPtzPreset(k, p);
        dc->AddPtzTourPoint(k, PtzTourPoint{2, p});
        dc->SetPtzTourInfo(k, PtzTourInfo{{1, 1, 1, 1}});
    }
    std::vector<uint8_t> block(CDeviceCaches::kDeviceConfigBlockSize, 1);
    dc->SetDeviceConfigBlock(1, block.data());
    dc->SetDeviceState(1, DeviceState_Disconnected);
    // Called directly, without a removal and its logout, so only the erasing itself is tested.
    // Record, state and config block go by id, the other tables by the keys that name the device.
    dc->PurgeDevice(1);

    EXPECT_EQ(dc->GetDeviceInfo(1), nullptr);
    EXPECT_EQ(dc->GetDeviceState(1), DeviceState_Offline);
    EXPECT_FALSE(dc->Caches().HasDeviceConfigBlock(1));
    struct Case {
        const char *key;
        bool kept;
    };
    // Device 1 loses both its channels in every table, and the others keep all their entries.
    for (const Case c : {Case{"1:0", false}, Case{"1:5", false}, Case{"10:0", true}, Case{"12:3", true}}) {
        SCOPED_TRACE(c.key);
        const QString k = QString::fromLatin1(c.key);
        PtzPresetInfo out{};
        PtzTourInfo info{};
        EXPECT_EQ(dc->GetChannelVideoState(k, nullptr), c.kept);
        EXPECT_EQ(dc->GetRecordingFlag(k), c.kept ? 1 : 0);
        EXPECT_EQ(dc->FindPtzPreset(k, 4, &out), c.kept);
        EXPECT_EQ(dc->Caches().PtzTourPresetNumbers(k, 2).size(), c.kept ? 1u : 0u);
        EXPECT_EQ(dc->GetPtzTourInfo(k, &info), c.kept ? 0 : -1);
    }
}

// ---- LAN results -------------------------------------------------------------------------------

namespace {

// Serial and MAC are fixed to the two parts of kLanKey. The tests below give their devices the
// same pair, which is how a result finds its stored device.
LanDeviceInfo LanAnswer(const char *ip, int32_t port, int32_t vendorType) {
    LanDeviceInfo lan = MakeLanDeviceInfo();
    CopyTextField(lan.IP, ip);
    CopyTextField(lan.CloudSn, "SNLAN");
    CopyTextField(lan.MAC, "00:aa:bb:cc:dd:ee");
    lan.Port = port;
    lan.VendorType = vendorType;
    return lan;
}

const QString kLanKey = QStringLiteral("SNLAN_00:aa:bb:cc:dd:ee");

}  // namespace

TEST_F(DeviceRulesTest, LanResultMovesAnOfflineMakerDeviceAndQueuesIt) {
    DeviceInfo d = Device("127.0.0.90", "127.0.0.90");  // named after its address
    d.Vendor = VendorType_Maker10;                      // the maker's search reports 0
    CopyTextField(d.CloudID, "SNLAN");
    CopyTextField(d.MAC, "00:aa:bb:cc:dd:ee");
    const int32_t id = dc->AddDevice(&d, true);
    ASSERT_GT(id, 0);
    // Starts the device among those waiting for a retry; the update has to bring it from there to
    // the login queue.
    login->AddToRetryQueue(id);

    // The host reads the LAN results again from the (1, 1) event.
    std::atomic<int32_t> lookup{99};
    events.SetHook([&](const HostEvent &ev) {
        if (ev.category != EVENT_DEVICE || ev.code != EVT_DEV_EDITED) return;
        LanDeviceInfo seen = MakeLanDeviceInfo();
        // The lookup runs inside the event raised by the update. It can return only if the update
        // holds no lock there that the lookup needs.
        lookup = CDataCenter::Instance()->GetLanDeviceInfo(kLanKey, &seen);
    });
    const LanDeviceInfo lan = LanAnswer("127.0.0.24", 35001, VendorType_Maker);
    dc->UpdateLanDevice(kLanKey, &lan);
    events.SetHook(nullptr);

    EXPECT_EQ(lookup.load(), 1);
    EXPECT_EQ(Db("SELECT Name||'|'||Address||'|'||Port FROM Devices WHERE ID = " + std::to_string(id)),
              "127.0.0.24|127.0.0.24|35001");
    // One result makes one edit event, though name, address and port all changed. The name moved
    // too because it was equal to the old address.
    ASSERT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).size(), 1u);
    ASSERT_TRUE(ChecksDone());
    EXPECT_TRUE(InLoginQueue(id));  // the new address answers
    LanDeviceInfo out = MakeLanDeviceInfo();
    // The result itself is also pending for a take, under its new address.
    EXPECT_TRUE(dc->TakeLanDeviceByAddress(QStringLiteral("127.0.0.24"), &out));
    EXPECT_EQ(out.Port, 35001);
}

// A LAN result edits the stored record itself, while a login that ends meanwhile writes what it
// learnt (the cloud id among them) into that record under the device lock: the edit reads the record
// under the same lock (the race checker's pass sees it otherwise).
TEST_F(DeviceRulesTest, LanResultsWhileALoginWritesTheRecordReadItUnderTheDeviceLock) {
    DeviceInfo d = Device("127.0.0.90", "127.0.0.90");
    CopyTextField(d.CloudID, "SNLAN");
    CopyTextField(d.MAC, "00:aa:bb:cc:dd:ee");
    const int32_t id = dc->AddDevice(&d, true);
    ASSERT_GT(id, 0);
    std::atomic<bool> stop{false};
    // Stands in for a login that is ending. It writes the serial the record already has, so the
    // results go on matching the device.
    std::thread finishingLogin([&] {
        while (!stop.load()) {
            {
                CDeviceInfoManager::DeviceLock lock(store);
                // The pointer leads into the store's own record, so it is used only while the lock
                // is held. The block ends before the yield to let the updates in.
                if (DeviceInfo *stored = store->GetDeviceInfo(id)) CopyTextField(stored->CloudID, "SNLAN");
            }
            std::this_thread::yield();
        }
    });
    // Address and port change with every result, so each of the 20 makes its own edit event. The
    // last one has i = 19, an odd number, which gives address .25 and port 35001 + 19 = 35020.
    constexpr int kResults = 20;
    for (int i = 0; i < kResults; ++i) {
        const LanDeviceInfo lan = LanAnswer(i % 2 == 0 ? "127.0.0.24" : "127.0.0.25", 35001 + i, VendorType_Maker);
        dc->UpdateLanDevice(kLanKey, &lan);
    }
    stop = true;
    finishingLogin.join();
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).size(), static_cast<size_t>(kResults));
    EXPECT_EQ(Db("SELECT Address||'|'||Port FROM Devices WHERE ID = " + std::to_string(id)),
              "127.0.0.25|" + std::to_string(35001 + kResults - 1));
}

TEST_F(DeviceRulesTest, LanResultOfAnotherVendorChangesNoDevice) {
    DeviceInfo d = Device("dahua", "127.0.0.91");
    // Serial and MAC match the result, so the vendor is the only reason for the device to stay as
    // it is.
    d.Vendor = VendorType_Dahua;
    CopyTextField(d.CloudID, "SNLAN");
    CopyTextField(d.MAC, "00:aa:bb:cc:dd:ee");
    const int32_t id = dc->AddDevice(&d, true);
    ASSERT_GT(id, 0);
    events.Clear();
    const LanDeviceInfo lan = LanAnswer("127.0.0.25", 35002, VendorType_Maker);
    dc->UpdateLanDevice(kLanKey, &lan);
    EXPECT_EQ(Db("SELECT Name||'|'||Address||'|'||Port FROM Devices WHERE ID = " + std::to_string(id)),
              "dahua|127.0.0.91|34567");
    EXPECT_TRUE(events.EventsOf(EVENT_DEVICE, EVT_DEV_EDITED).empty());
    LanDeviceInfo out = MakeLanDeviceInfo();
    EXPECT_TRUE(dc->GetLanDeviceInfo(kLanKey, &out));  // the result itself is kept
    dc->UpdateLanDevice(kLanKey, nullptr);             // nothing to store
}

TEST_F(DeviceRulesTest, LanResultKeepsTheNameOfADeviceNamedOtherwise) {
    // The name differs from the address, so the update changes the address alone.
    DeviceInfo d = Device("lobby", "127.0.0.92");
    CopyTextField(d.CloudID, "SNLAN");
    CopyTextField(d.MAC, "00:aa:bb:cc:dd:ee");
    const int32_t id = dc->AddDevice(&d, true);
    ASSERT_GT(id, 0);
    // Address .93 is outside the answering range, so the check after the update sends the device
    // to the retry queue.
    const LanDeviceInfo lan = LanAnswer("127.0.0.93", 34567, VendorType_Maker);
    dc->UpdateLanDevice(kLanKey, &lan);
    EXPECT_EQ(Db("SELECT Name||'|'||Address FROM Devices WHERE ID = " + std::to_string(id)), "lobby|127.0.0.93");
    ASSERT_TRUE(ChecksDone());
    EXPECT_TRUE(InRetryQueue(id));  // the new address is silent
}
