// The alarm-link thread against an HTTP server on loopback and a scripted maker's session: the URL
// of the poll, the pause between polls and the stop that ends it, the GET's time-out, the window
// count from the settings and its bounds, and the window assignments (filled through the reply
// seam) with their logins, opens, releases and logouts.
#include <gtest/gtest.h>

#include <QSettings>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "data/settings_file.h"
#include "media/alarm_link_process.h"
#include "media/decode_channel_manager.h"
#include "support/event_recorder.h"
#include "support/loopback_http_server.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::WaitUntil;

// A maker's session that logs in by serial and by address and streams nothing.
class LinkSession : public tavro_test::NullSession {
public:
    struct Login {
        std::string id;  // serial or address
        int32_t loginType;
        std::string user, password;
    };
    struct Stream {
        int32_t login, channel, stream;
    };

    std::vector<Login> Logins() {
        std::lock_guard<std::mutex> lock(mutex);
        return logins;
    }
    std::map<int32_t, int> Logouts() {
        std::lock_guard<std::mutex> lock(mutex);
        return logouts;
    }
    std::map<int32_t, Stream> Streams() {
        std::lock_guard<std::mutex> lock(mutex);
        return streams;
    }
    int OpenAttempts() {
        std::lock_guard<std::mutex> lock(mutex);
        return openAttempts;
    }
    void FailLogins(bool fail) {
        std::lock_guard<std::mutex> lock(mutex);
        failLogins = fail;
    }
    void FailOpens(int count) {
        std::lock_guard<std::mutex> lock(mutex);
        failOpens = count;
    }

    int32_t ConnectDeviceByCloudID(DeviceInfo device, DeviceInfo *) override { return Log(device.CloudID, device); }
    int32_t ConnectDevice(DeviceInfo device, DeviceInfo *) override { return Log(device.Address, device); }
    bool DisconnectDevice(int32_t login) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++logouts[login];
        return true;
    }
    int32_t ConnectChanel(int32_t login, int32_t channel, int32_t stream, HWND_T, SessionDataCallback,
                          void *) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++openAttempts;
        if (failOpens > 0) {
            --failOpens;
            return 0;
        }
        const int32_t handle = nextStream++;
        streams[handle] = {login, channel, stream};
        return handle;
    }
    bool DisconnectChanel(int32_t stream, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        return streams.erase(stream) == 1;
    }

private:
    int32_t Log(const char *id, const DeviceInfo &device) {
        std::lock_guard<std::mutex> lock(mutex);
        logins.push_back({id, device.LoginType, device.UserName, device.Password});
        return failLogins ? 0 : nextLogin++;
    }

    std::mutex mutex;
    std::vector<Login> logins;
    std::map<int32_t, int> logouts;
    std::map<int32_t, Stream> streams;
    int32_t nextLogin = 100;
    int32_t nextStream = 500;
    int openAttempts = 0;
    int failOpens = 0;
    bool failLogins = false;
};

constexpr int32_t kBase = 4;

AlarmLinkEntry BySerial(const char *serial, int32_t channel, int32_t stream = 0) {
    AlarmLinkEntry e;
    e.state = 1;
    e.kind = 0;
    e.channel = channel;
    e.stream = stream;
    e.cloudId = QString::fromLatin1(serial);
    e.userName = QStringLiteral("admin");
    e.password = QStringLiteral("pw");
    return e;
}

AlarmLinkEntry ByAddress(const char *address, int32_t channel) {
    AlarmLinkEntry e = BySerial("", channel);
    e.kind = 1;
    e.cloudId.clear();
    e.address = QString::fromLatin1(address);
    return e;
}

AlarmLinkEntry Released() {
    AlarmLinkEntry e;
    e.state = CAlarmLinkProcess::kReleaseState;
    return e;
}

class AlarmLink : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        ASSERT_TRUE(server.Listening());
        CAppCenter *hub = CAppCenter::Instance();
        hub->SetHostCallback(&EventRecorder::Callback, &events);
        ASSERT_NE(CDataCenter::Instance(), nullptr);
        ASSERT_TRUE(CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels));
        for (int32_t i = 0; i < 8; ++i) hub->BindLiveWindow(0, kBase + i);
        swap.Use(VendorType_Maker, &session);
        Settings(server.BaseUrl(), "7", "2", "8");
        tavro::Clock::SetScaleForTests(10);  // polls 350 ms apart, GET time-out 300 ms
        link.set(kBase);
    }
    void TearDown() override {
        link.Stop();
        swap.Restore();
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        CDecodeChannelManager::Instance()->Shutdown();
        tavro::Clock::SetScaleForTests(1);
        tavro::Lifecycle::Close();
    }

    // Writes the AlarmGlobal settings; a null value is left out.
    static void Settings(const std::string &address, const char *id, const char *set, const char *windows) {
        QSettings ini(tavro::AppConfigPath(), QSettings::IniFormat);
        ini.clear();
        ini.setValue(QStringLiteral("AlarmGlobal/AlarmAddress"), QString::fromStdString(address));
        ini.setValue(QStringLiteral("AlarmGlobal/AlarmID"), QString::fromLatin1(id));
        ini.setValue(QStringLiteral("AlarmGlobal/AlarmSet"), QString::fromLatin1(set));
        if (windows != nullptr) ini.setValue(QStringLiteral("AlarmGlobal/AlarmWndNum"), QString::fromLatin1(windows));
    }

    // Hands the entries (by alarm window) to the next answered poll and waits until it was applied.
    ::testing::AssertionResult Apply(const std::map<int32_t, AlarmLinkEntry> &entries) {
        HttpGet::Table table;
        for (const auto &e : entries) table[static_cast<size_t>(e.first)] = e.second;
        link.Http()->InjectReplyForTests(table);
        // The first poll whose GET is answered takes the table (a GET that fails, as a slow first
        // one may, leaves it for the next poll). Counted once it has been taken, the polls include
        // the one that took it; when the next one has begun, that one's ApplyLink is done.
        if (!WaitUntil([&] { return !link.Http()->InjectedReplyPendingForTests(); }, 10000ms))
            return ::testing::AssertionFailure() << "no poll took the table";
        const uint64_t polls = link.PollsForTests();
        if (!WaitUntil([&] { return link.PollsForTests() >= polls + 1; }, 10000ms))
            return ::testing::AssertionFailure() << "no polls";
        return ::testing::AssertionSuccess();
    }
    size_t WindowCountEvents() { return events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT).size(); }

    tavro_test::TempHome home;
    tavro_test::LoopbackHttpServer server;
    EventRecorder events;
    LinkSession session;
    tavro_test::SessionSwap swap;
    CAlarmLinkProcess link;
};

TEST_F(AlarmLink, PollsItsUrlOncePerPauseAndAStopEndsThePauseAtOnce) {
    tavro::Clock::SetScaleForTests(1);
    struct Case {
        std::string address;  // after the server's base
        const char *id, *set;
        std::string path;
    } cases[] = {
        {"", "7", "2", "/alarm/kelpaMnt/7/2"},
        // Without its trailing "/" the address runs into "alarm".
        {"base", "7", "2", "/basealarm/kelpaMnt/7/2"},
        {"a/b/", "", "", "/a/b/alarm/kelpaMnt//"},
    };
    size_t requests = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Settings(server.BaseUrl() + c.address, c.id, c.set, "4");
        link.Start();
        ASSERT_TRUE(server.WaitForRequests(requests + 1));
        // The next poll is 3.5 s away.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.Requests(), requests + 1);
        const auto begin = std::chrono::steady_clock::now();
        link.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
        EXPECT_TRUE(link.isFinished());
        EXPECT_EQ(server.Paths().back(), c.path);
        requests = server.Requests();
    }
}

// The polls keep coming, one per pause of 3500 ms of the clock seam (700 ms at a scale of 5): never
// two within one pause.
TEST_F(AlarmLink, PollsRepeatOncePerPauseOfTheClock) {
    tavro::Clock::SetScaleForTests(5);
    Settings(server.BaseUrl(), "7", "2", "4");
    link.Start();
    ASSERT_TRUE(server.WaitForRequests(1));
    for (size_t next = 2; next <= 3; ++next) {
        SCOPED_TRACE(next);
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.WaitForRequests(next));
        // Seeing the previous request late shortens the gap measured here: half the pause is the
        // margin for a loaded machine.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 350ms);
    }
    link.Stop();
}

TEST_F(AlarmLink, TheWindowCountComesFromTheSettingsAndBoundsEveryLoop) {
    struct Case {
        const char *setting;  // null: missing
        int32_t count;
    } cases[] = {{nullptr, 0}, {"abc", 0}, {"9", 9}, {"-3", -3}, {"100", 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "missing");
        Settings(server.BaseUrl(), "7", "2", c.setting);
        link.Start();
        // Every one of the 64 entries assigns, beyond any count.
        std::map<int32_t, AlarmLinkEntry> all;
        for (int32_t i = 0; i < HttpGet::kEntries; ++i) all[i] = BySerial("SER", 1);
        session.FailLogins(true);
        const size_t tried = session.Logins().size();
        ASSERT_TRUE(Apply(all));
        EXPECT_EQ(link.WindowCount(), c.count);
        // One login try per window looked at (the login keeps failing).
        const int32_t looked = std::max(0, std::min(c.count, CAlarmLinkProcess::kMaxWindows));
        EXPECT_EQ(session.Logins().size() - tried, static_cast<size_t>(looked));
        link.OnDisconnect({VendorType_Maker, 12345});
        link.Stop();
    }
}

TEST_F(AlarmLink, AStopWhileTheGetIsHeldReturnsWithinItsTimeOutAndCleansUp) {
    link.Start();
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}}));
    ASSERT_EQ(session.Streams().size(), 1u);
    const int32_t login = link.ShownLoginForTests(0);
    ASSERT_GT(login, 0);
    server.Hold();
    const size_t requests = server.Requests();
    ASSERT_TRUE(server.WaitForRequests(requests + 1));
    const auto begin = std::chrono::steady_clock::now();
    link.Stop();
    // The held GET gives up after 300 ms here (3000 ms unscaled).
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
    EXPECT_TRUE(session.Streams().empty());
    EXPECT_EQ(session.Logouts(), (std::map<int32_t, int>{{login, 1}}));
    EXPECT_TRUE(link.LoginsForTests().empty());
}

// A stop while a poll assigns windows whose opens keep failing ends that poll at the retry pause in
// progress: no further open try, and no later window is looked at.
TEST_F(AlarmLink, AStopEndsAnAssigningPollAtItsRetryPause) {
    tavro::Clock::SetScaleForTests(1);  // 500 ms between the open tries of a window
    link.Start();
    session.FailOpens(1000);
    HttpGet::Table table;
    const char *serials[] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"};
    for (size_t i = 0; i < 8; ++i) table[i] = BySerial(serials[i], 1);
    link.Http()->InjectReplyForTests(table);
    ASSERT_TRUE(WaitUntil([&] { return session.OpenAttempts() >= 1; }, 10000ms));
    link.Stop();
    EXPECT_LE(session.OpenAttempts(), 2);
    EXPECT_EQ(session.Logins().size(), 1u);
}

TEST_F(AlarmLink, AnErrorReplyChangesNothing) {
    server.AnswerStatus(500);
    link.Start();
    HttpGet::Table table;
    table[0] = BySerial("SER1", 1);
    link.Http()->InjectReplyForTests(table);
    const size_t requests = server.Requests();
    ASSERT_TRUE(server.WaitForRequests(requests + 2));
    EXPECT_TRUE(session.Logins().empty());
    // The next good reply brings the assignment.
    server.AnswerOk();
    ASSERT_TRUE(WaitUntil([&] { return link.ShownLoginForTests(0) > 0; }));
}

TEST_F(AlarmLink, AssignmentsLogInOnceShowEachLoginAndChannelOnceAndReleaseTheirWindows) {
    link.Start();
    const size_t before = WindowCountEvents();
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 2, StreamType_Sub)}, {1, ByAddress("127.0.0.5", 1)}}));
    const auto logins = session.Logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].id, "SER1");
    EXPECT_EQ(logins[0].loginType, LoginType_CloudSerial);
    EXPECT_EQ(logins[0].user, "admin");
    EXPECT_EQ(logins[0].password, "pw");
    EXPECT_EQ(logins[1].id, "127.0.0.5");
    EXPECT_EQ(logins[1].loginType, LoginType_Address);
    const int32_t serialLogin = link.ShownLoginForTests(0);
    const int32_t addressLogin = link.ShownLoginForTests(1);
    ASSERT_GT(serialLogin, 0);
    ASSERT_GT(addressLogin, 0);
    auto streams = session.Streams();
    ASSERT_EQ(streams.size(), 2u);
    std::map<int32_t, std::pair<int32_t, int32_t>> shown;  // login -> channel, stream
    for (const auto &s : streams) shown[s.second.login] = {s.second.channel, s.second.stream};
    EXPECT_EQ(shown[serialLogin], std::make_pair(1, int32_t{StreamType_Sub}));
    EXPECT_EQ(shown[addressLogin], std::make_pair(0, int32_t{StreamType_Main}));
    EXPECT_EQ(WindowCountEvents(), before + 2);
    for (const auto &e : events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT)) EXPECT_EQ(e.v3, 8);

    // The same serial and channel in window 2 moves it there; window 1 is released.
    const size_t assigned = WindowCountEvents();
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 2, StreamType_Sub)}, {1, Released()}, {2, BySerial("SER1", 2)}}));
    EXPECT_EQ(session.Logins().size(), 2u) << "the serial's login is reused";
    streams = session.Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.begin()->second.login, serialLogin);
    EXPECT_EQ(link.ShownLoginForTests(2), serialLogin);
    EXPECT_EQ(link.ShownLoginForTests(1), 0);
    // The released window's session is gone; the windows showing video keep theirs.
    EXPECT_EQ(std::vector<bool>({link.HasSessionForTests(0), link.HasSessionForTests(1), link.HasSessionForTests(2)}),
              std::vector<bool>({true, false, true}));
    // Window 0 is unchanged and skipped; window 2 closes its video (one event), window 1's release
    // had a login (one event).
    EXPECT_EQ(WindowCountEvents(), assigned + 2);

    link.Stop();
    EXPECT_TRUE(session.Streams().empty());
    EXPECT_EQ(session.Logouts(), (std::map<int32_t, int>{{serialLogin, 1}, {addressLogin, 1}}));
}

TEST_F(AlarmLink, AFailedLoginWaitsForTheNextAssignmentAndAFailedOpenIsTriedThreeTimes) {
    link.Start();
    session.FailLogins(true);
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}}));
    EXPECT_EQ(session.Logins().size(), 1u);
    EXPECT_TRUE(link.LoginsForTests().empty());
    // Polls without a new answer try nothing.
    const size_t polls = link.PollsForTests();
    ASSERT_TRUE(WaitUntil([&] { return link.PollsForTests() >= polls + 2; }));
    EXPECT_EQ(session.Logins().size(), 1u);

    session.FailLogins(false);
    session.FailOpens(3);
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}}));
    EXPECT_EQ(session.Logins().size(), 2u);
    EXPECT_EQ(session.OpenAttempts(), 3);
    EXPECT_EQ(link.ShownLoginForTests(0), 0);

    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}}));
    EXPECT_EQ(session.Logins().size(), 2u);
    EXPECT_EQ(session.OpenAttempts(), 4);
    EXPECT_GT(link.ShownLoginForTests(0), 0);
}

TEST_F(AlarmLink, ALostLoginIsForgottenAndLoggedInAgainAtItsNextAssignment) {
    link.Start();
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}, {1, BySerial("SER2", 1)}}));
    const int32_t lost = link.ShownLoginForTests(0);
    const int32_t kept = link.ShownLoginForTests(1);
    ASSERT_GT(lost, 0);
    // Another vendor's lost login of the same number is none of the thread's.
    for (int32_t vendor : {VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua}) link.OnDisconnect({vendor, lost});
    EXPECT_EQ(link.ShownLoginForTests(0), lost);
    EXPECT_EQ(link.LoginsForTests().size(), 2u);
    link.OnDisconnect({VendorType_Maker, lost});
    EXPECT_EQ(link.ShownLoginForTests(0), 0);
    EXPECT_EQ(link.LoginsForTests(), (std::map<QString, int32_t>{{QStringLiteral("SER2"), kept}}));
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}, {1, BySerial("SER2", 1)}}));
    EXPECT_EQ(session.Logins().size(), 3u);
    const int32_t again = link.ShownLoginForTests(0);
    EXPECT_GT(again, kept);
    link.Stop();
    // The lost login went with its disconnect; every other one is logged out once.
    EXPECT_EQ(session.Logouts(), (std::map<int32_t, int>{{kept, 1}, {again, 1}}));
}

TEST_F(AlarmLink, DisconnectsDuringTheCleanupKeepTheStateWhole) {
    link.Start();
    ASSERT_TRUE(Apply({{0, BySerial("SER1", 1)}, {1, BySerial("SER2", 1)}, {2, ByAddress("127.0.0.9", 1)}}));
    std::atomic<bool> done{false};
    std::thread dispatcher([&] {
        while (!done.load())
            for (int32_t handle = 100; handle < 104; ++handle) link.OnDisconnect({VendorType_Maker, handle});
    });
    link.Stop();
    done.store(true);
    dispatcher.join();
    EXPECT_TRUE(link.LoginsForTests().empty());
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(link.ShownLoginForTests(i), 0);
    for (const auto &logout : session.Logouts()) EXPECT_EQ(logout.second, 1) << logout.first;
}

}  // namespace
