// The live-video module on a bus with the real login module, against the simulated world and a
// scripted vendor session, drawing into real X11 windows: open results, moves and closes,
// snapshots and host callbacks that call back into the module.
#include "media/monitor_mdl.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/play_window.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "data/record_plan_manager.h"
#include "data/record_setting_store.h"
#include "device/login_device_mdl.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel_manager.h"
#include "media/opengl_thread.h"
#include "media/real_session.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/event_recorder.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/session_swap.h"
#include "support/sim_calls.h"
#include "support/sim_devices.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace {

using namespace std::chrono_literals;
using tavro_player::CPlayerEngine;
using tavro_test::EventRecorder;
using tavro_test::X11TestWindow;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

using tavro_test::WaitUntil;

int OpenStreams(int32_t port) { return tavro_test::OpenPlayerStreams(port); }

using tavro_test::LiveStreams;

using tavro_test::AppSink;

// A vendor session whose stream and configuration answers the test scripts. Streams carry no data.
class ScriptedSession : public tavro_test::NullSession {
public:
    std::mutex mutex;
    int32_t connectResult = 0;  // 0: the next free handle
    int32_t nextHandle = 500;
    std::set<int32_t> streams;
    int32_t loginResult = 900;
    int logins = 0;
    int logouts = 0;
    // Configuration reads: the SDK result and the block, by command.
    std::map<int32_t, std::pair<int32_t, std::vector<uint8_t>>> config;

    ~ScriptedSession() override = default;
    size_t OpenStreamCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return streams.size();
    }

    int32_t ConnectDevice(DeviceInfo, DeviceInfo *) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++logins;
        return loginResult;
    }
    bool DisconnectDevice(int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++logouts;
        return true;
    }
    int32_t ConnectChanel(int32_t, int32_t, int32_t, HWND_T, SessionDataCallback, void *) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (connectResult != 0) return connectResult;
        const int32_t handle = nextHandle++;
        streams.insert(handle);
        return handle;
    }
    bool DisconnectChanel(int32_t stream, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        return streams.erase(stream) == 1;
    }
    int32_t GetDevConfig(int32_t, int32_t, int32_t command, int32_t, void *buffer, int32_t size, int32_t *returned,
                         bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = config.find(command);
        if (it == config.end()) return 0;
        if (it->second.first >= 1) {
            std::memcpy(buffer, it->second.second.data(), std::min<size_t>(size, it->second.second.size()));
            if (returned != nullptr) *returned = size;
        }
        return it->second.first;
    }
};

std::vector<uint8_t> Block(size_t size, size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
    return b;
}

class MonitorMdlTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_sim::World::Instance().Reset();
        tavro_sim::World::Instance().SetWaitScale(50);
        Engine().ResetAll();
        CAppCenter::Instance()->SetHostCallback(&EventRecorder::Callback, &events);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        dc->SetOpenGlSupport(0);
        ASSERT_TRUE(CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels));
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        login = new CLoginDeviceMdl(nullptr);
        monitor = new CMonitorMdl(nullptr);
        monitor->SetDeviceStateSourceForTests([this](int32_t id) {
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                auto it = forcedStates.find(id);
                if (it != forcedStates.end()) return it->second;
            }
            return login->GetDeviceState(id);
        });
        CLogicMdl::Probes probes;
        probes.monitor = monitor;
        probes.logDev = login;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    void TearDown() override {
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        sessions.Restore();
        for (int32_t family : {VendorType_Maker, VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua})
            ReleaseSocketInterFace(0, family);
        CDecodeChannelManager::Instance()->Shutdown();
        Engine().ResetAll();
        tavro::Clock::SetScaleForTests(1);
        tavro::Lifecycle::Close();
    }

    int32_t AddDevice(const char *name, const char *address, const char *password, int32_t vendor = VendorType_Maker,
                      int32_t port = TAVRO_DEFAULT_DEVICE_PORT) {
        const int32_t id = tavro_test::AddStoredDevice(name, address, password, vendor, 0, port);
        EXPECT_GT(id, 0) << name;
        return id;
    }
    int32_t AddRecorder() { return AddDevice("Lobby Recorder", "127.0.0.10", "admin123"); }

    // Devices served by the scripted session, online with a login handle of their own.
    void UseScriptedSession() { sessions.UseForAll(&scripted); }
    int32_t AddScriptedDevice(const char *name) {
        const int32_t id = AddDevice(name, "127.0.0.77", "x");
        DeviceInfo *d = dc->GetDeviceInfo(id);
        {
            CDeviceInfoManager::DeviceLock lock(store);
            d->LoginHandle = 100 + id;
        }
        std::lock_guard<std::mutex> lock(stateMutex);
        forcedStates[id] = DeviceState_Online;
        return id;
    }

    int32_t Login(int32_t deviceId) {
        LogicMessage m = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        m.param[6] = deviceId;
        const int32_t result = Request(m);
        if (result == INT32_MIN) ADD_FAILURE() << "no login reply";
        return result;
    }

    void PostOpen(int32_t deviceId, int32_t channel, int32_t window, HWND_T hwnd, int32_t stream = 0) {
        LogicMessage m = MakeLogicMessage(LOT_Notify_OpenVideo, LOT_Kind_Notify);
        m.param[6] = deviceId;
        m.param[0] = channel;
        m.param[1] = stream;
        m.param[4] = static_cast<intptr_t>(hwnd);
        m.param[8] = window;
        bus->PostRequest(m);
    }
    // Opens and returns the result of the open's notification 3.
    int32_t Open(int32_t deviceId, int32_t channel, int32_t window, HWND_T hwnd, int32_t stream = 0) {
        const size_t before = sink.Of(LOT_Kind_Notify, LOT_Notify_OpenVideoResult).size();
        PostOpen(deviceId, channel, window, hwnd, stream);
        ModuleMsg r;
        if (!sink.Wait(LOT_Kind_Notify, LOT_Notify_OpenVideoResult, before + 1, &r)) return INT32_MIN;
        EXPECT_EQ(r.msg.param[2], window);
        EXPECT_EQ(r.msg.param[3], channel);
        EXPECT_EQ(r.msg.param[9], deviceId);
        return static_cast<int32_t>(r.msg.param[0]);
    }
    // Posts a request and returns its reply's result (INT32_MIN when none came).
    int32_t Request(LogicMessage m, std::chrono::milliseconds timeout = 10000ms) {
        m.kind = LOT_Kind_Request;
        m.seq = ++seq;
        bus->PostRequest(m);
        return sink.ReplyResult(m.code, m.seq, timeout);
    }
    static LogicMessage CloseByWnd(int32_t deviceId, int32_t channel, int32_t window) {
        LogicMessage m = MakeLogicMessage(LOT_Request_CloseVideoByWndNo, LOT_Kind_Request);
        m.param[6] = deviceId;
        m.param[0] = channel;
        m.param[1] = window;
        return m;
    }
    static LogicMessage CaptureMsg(int32_t deviceId, int32_t channel, int32_t window, const QString &path) {
        LogicMessage m = MakeLogicMessage(LOT_Request_Capture, LOT_Kind_Request);
        m.param[6] = deviceId;
        m.param[0] = channel;
        m.param[1] = window;
        CopyTextField(m.text1, path.toLocal8Bit().constData());
        return m;
    }
    bool Decodes(int32_t port) {
        const uint64_t before = Engine().GetCounters(port).decodedFrames;
        return WaitUntil([&] { return Engine().GetCounters(port).decodedFrames > before + 2; });
    }

    tavro_test::TempHome home;
    EventRecorder events;
    AppSink sink;
    ScriptedSession scripted;
    tavro_test::SessionSwap sessions;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CLoginDeviceMdl *login = nullptr;
    CMonitorMdl *monitor = nullptr;
    CLogicMdl *bus = nullptr;
    std::mutex stateMutex;
    std::map<int32_t, int32_t> forcedStates;
    std::atomic<int32_t> seq{1000};
};

// ---- open results ----------------------------------------------------------------------------------

TEST_F(MonitorMdlTest, OfflineDeviceIsLoggedInFirstAndTheHostThenOpensIt) {
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    const int32_t id = AddRecorder();

    PostOpen(id, 0, 1, window->Handle());
    ModuleMsg status;
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceStatus, 1, &status));
    EXPECT_EQ(status.src, MDL_ID_MONITOR);
    EXPECT_EQ(status.msg.param[0], id);
    EXPECT_EQ(status.msg.param[6], 0);
    EXPECT_EQ(login->GetDeviceState(id), DeviceState_Online);
    EXPECT_TRUE(sink.Of(LOT_Kind_Notify, LOT_Notify_OpenVideoResult).empty());
    EXPECT_FALSE(monitor->ViewSession(id, 0, 0).exists);
    EXPECT_EQ(monitor->ParkedCount(), 0u);

    EXPECT_EQ(Open(id, 0, 1, window->Handle()), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED));
    const auto opened = events.EventsOf(EVENT_WINDOW, EVT_WND_STREAM_OPENED).front();
    EXPECT_EQ(opened.v1, id);
    EXPECT_EQ(opened.v3, 1);
    EXPECT_TRUE(Decodes(1));
    EXPECT_TRUE(WaitUntil([&] { return window->LitPixels() > 0; }));
    EXPECT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PICTURE_SIZE));
    EXPECT_EQ(LiveStreams("recorder"), 1);

    // The same camera, stream and window again: answered without a new stream.
    EXPECT_EQ(Open(id, 0, 1, window->Handle()), 0);
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("recorder", tavro_sim::SdkCall::CorvexStartRealPlay), 1);
}

TEST_F(MonitorMdlTest, FisheyeFlagFollowsTheStreamParameter) {
    struct Case {
        const char *what;
        int32_t systemResult;  // -1: no block scripted
        uint8_t fisheyeByte;
        int32_t paramResult;
        int32_t paramWord;
        int32_t flag;
    };
    const Case cases[] = {
        {"fisheye lens", 1, 1, 1, 1, 1},      {"no fisheye lens", 1, 0, 1, 1, 0},
        {"system read fails", 0, 1, 1, 1, 0}, {"parameter read fails", 1, 1, 0, 1, 0},
        {"parameter zero", 1, 1, 1, 0, 0},
    };
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    int32_t window = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(scripted.mutex);
            scripted.config.clear();
            scripted.config[9] = {c.systemResult, Block(202, 170, {c.fisheyeByte})};
            uint8_t word[4];
            std::memcpy(word, &c.paramWord, 4);
            scripted.config[145] = {c.paramResult, Block(264, 32, {word[0], word[1], word[2], word[3]})};
        }
        events.Clear();
        ++window;
        EXPECT_EQ(Open(id, window, window, 0), 0);
        ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED));
        const auto e = events.EventsOf(EVENT_WINDOW, EVT_WND_STREAM_OPENED).front();
        EXPECT_EQ(e.v1, id);
        EXPECT_EQ(e.v2, c.flag);
        EXPECT_EQ(e.v3, window);
    }
}

TEST_F(MonitorMdlTest, FailedConnectLeavesNoPlayerAndNoStream) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    for (int32_t failure : {-1, -7}) {
        SCOPED_TRACE(failure);
        {
            std::lock_guard<std::mutex> lock(scripted.mutex);
            scripted.connectResult = failure;
        }
        events.Clear();
        EXPECT_EQ(Open(id, 0, 4, 0), -1);
        EXPECT_EQ(OpenStreams(4), 0);
        EXPECT_EQ(scripted.OpenStreamCount(), 0u);
        EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_STREAM_OPENED).empty());
    }
    {
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.connectResult = 0;
    }
    // The window's next open finds a closed player and succeeds.
    EXPECT_EQ(Open(id, 0, 4, 0), 0);
    EXPECT_EQ(OpenStreams(4), 1);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
}

// A removal closes the device's windows at its start and drops its login at its end: an open in
// between would stream on over the dropped login. It fails as a failed open does, and one of a
// device that is not logged in starts no login either; once the removal has given up, opens work.
TEST_F(MonitorMdlTest, AnOpenOfADeviceBeingRemovedFailsAndConnectsNothing) {
    UseScriptedSession();
    const int32_t online = AddScriptedDevice("scripted");
    const int32_t offline = AddRecorder();
    for (const int32_t id : {online, offline}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(dc->BeginRemoval(id));
        EXPECT_EQ(Open(id, 0, 4, 0), -1);
        EXPECT_EQ(OpenStreams(4), 0);
        EXPECT_FALSE(monitor->ViewSession(id, 0, 0).exists);
    }
    EXPECT_EQ(scripted.OpenStreamCount(), 0u);
    EXPECT_TRUE(sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceStatus).empty());
    EXPECT_EQ(login->GetDeviceState(offline), DeviceState_Offline);

    dc->EndRemoval(online);
    EXPECT_EQ(Open(online, 0, 4, 0), 0);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
    dc->EndRemoval(offline);
}

TEST_F(MonitorMdlTest, FailedConnectOnTheMakersDeviceClosesThePlayer) {
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    tavro_sim::World::Instance().FailNext(tavro_sim::SdkCall::CorvexStartRealPlay, -11, "recorder");
    EXPECT_EQ(Open(id, 0, 2, 0), -1);
    EXPECT_EQ(OpenStreams(2), 0);
    EXPECT_EQ(LiveStreams("recorder"), 0);
}

TEST_F(MonitorMdlTest, ExtraLoginWindowsLogInOnceAndDropAStaleLogin) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    EXPECT_EQ(Open(id, 0, 330, 0), 0);
    EXPECT_EQ(Open(id, 1, 331, 0), 0);
    EXPECT_EQ(scripted.logins, 1);
    EXPECT_EQ(dc->GetDeviceInfo(id)->SecondLoginHandle, scripted.loginResult);
    EXPECT_TRUE(monitor->ViewSession(id, 0, 1).exists);

    {
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.connectResult = -1;
    }
    EXPECT_EQ(Open(id, 2, 332, 0), -1);
    EXPECT_EQ(scripted.logouts, 1);
    EXPECT_EQ(dc->GetDeviceInfo(id)->SecondLoginHandle, 0);
}

TEST_F(MonitorMdlTest, FailedExtraLoginLeavesNoHandleAndIsTriedAgain) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    {
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.loginResult = -11;
    }
    EXPECT_EQ(Open(id, 0, 390, 0), -1);
    EXPECT_EQ(dc->GetDeviceInfo(id)->ThirdLoginHandle, 0);
    EXPECT_EQ(scripted.OpenStreamCount(), 0u);
    {
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.loginResult = 901;
    }
    EXPECT_EQ(Open(id, 0, 390, 0), 0);
    EXPECT_EQ(scripted.logins, 2);
    EXPECT_EQ(dc->GetDeviceInfo(id)->ThirdLoginHandle, 901);
}

// Opens on the live-video module's thread while the login module logs the same device in again
// and again on its own: the open reads the record the relogins rewrite (ThreadSanitizer reports an
// unguarded read), and every open still connects over a login the device had.
TEST_F(MonitorMdlTest, OpensRacingReloginsOfTheirDeviceReadItsRecordUnderItsLock) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    std::atomic<bool> stop{false};
    // Each round marks the link lost, as a drop does, and logs the device in anew.
    std::thread relogins([&] {
        while (!stop.load()) {
            dc->SetDeviceState(id, DeviceState_Disconnected);
            Login(id);
        }
    });
    for (int round = 0; round < 60; ++round) {
        const int32_t window = round % 2;
        EXPECT_EQ(Open(id, round % 4, window, 0), 0) << round;
        EXPECT_EQ(Request(CloseByWnd(id, round % 4, window)), 0) << round;
    }
    stop.store(true);
    relogins.join();
    std::lock_guard<std::mutex> lock(scripted.mutex);
    EXPECT_GT(scripted.logins, 1);
    EXPECT_TRUE(scripted.streams.empty());
}

// ---- moves and closes -------------------------------------------------------------------------------

TEST_F(MonitorMdlTest, MovingACameraClosesTheOldWindowWhichThenHasNothingToClose) {
    auto first = X11TestWindow::Create(352, 288);
    auto second = X11TestWindow::Create(352, 288);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);

    ASSERT_EQ(Open(id, 0, 1, first->Handle()), 0);
    ASSERT_TRUE(Decodes(1));
    ASSERT_EQ(Open(id, 0, 2, second->Handle()), 0);
    EXPECT_EQ(OpenStreams(1), 0);
    EXPECT_EQ(OpenStreams(2), 1);
    EXPECT_EQ(LiveStreams("recorder"), 1);
    const CMonitorMdl::SessionView moved = monitor->ViewSession(id, 0, 0);
    EXPECT_EQ(moved.window, 2);
    EXPECT_EQ(moved.currentWindow, 2);

    EXPECT_EQ(Request(CloseByWnd(id, 0, 1)), -1);
    EXPECT_TRUE(Decodes(2));
    EXPECT_EQ(LiveStreams("recorder"), 1);

    EXPECT_EQ(Request(CloseByWnd(id, 0, 2)), 0);
    EXPECT_EQ(OpenStreams(2), 0);
    EXPECT_EQ(LiveStreams("recorder"), 0);
    EXPECT_EQ(monitor->SessionCount(), 0u);
}

TEST_F(MonitorMdlTest, ClosesReachExactlyTheirSessions) {
    UseScriptedSession();
    // Ids 1, 11 and 12, whose texts share leading digits.
    std::map<int32_t, int32_t> ids;
    for (int n = 1; n <= 12; ++n) ids[n] = AddScriptedDevice(QByteArray::number(n).constData());
    ASSERT_EQ(ids[1], 1);
    ASSERT_EQ(ids[11], 11);
    ASSERT_EQ(ids[12], 12);

    struct Session {
        int32_t device, channel, window;
    };
    const Session opened[] = {{1, 0, 0}, {1, 1, 1}, {11, 0, 2}, {12, 0, 3}};
    struct Case {
        const char *what;
        int32_t code;
        int32_t kind;
        int32_t device, channel, window;
        int32_t reply;          // INT32_MIN: no reply
        std::vector<int> left;  // indexes into `opened`
    };
    const Case cases[] = {
        {"by window", LOT_Request_CloseVideoByWndNo, LOT_Kind_Request, 1, 1, 1, 0, {0, 2, 3}},
        {"by camera", LOT_Request_CloseVideoByCamera, LOT_Kind_Request, 1, 0, 0, 0, {1, 2, 3}},
        {"by device", LOT_Request_CloseVideoByDevID, LOT_Kind_Request, 1, 0, 0, 0, {2, 3}},
        {"device offline", LOT_Notify_CloseDeviceVideo, LOT_Kind_Notify, 1, 0, 0, INT32_MIN, {2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Session &s : opened) ASSERT_EQ(Open(s.device, s.channel, s.window, 0), 0);
        ASSERT_EQ(scripted.OpenStreamCount(), 4u);
        events.Clear();
        LogicMessage m = MakeLogicMessage(c.code, c.kind);
        m.param[6] = c.device;
        m.param[0] = c.channel;
        m.param[1] = c.window;
        if (c.kind == LOT_Kind_Request) {
            EXPECT_EQ(Request(m), c.reply);
        } else {
            bus->PostRequest(m);
            ASSERT_TRUE(WaitUntil([&] { return scripted.OpenStreamCount() == c.left.size(); }));
        }
        EXPECT_EQ(scripted.OpenStreamCount(), c.left.size());
        EXPECT_EQ(monitor->SessionCount(), c.left.size());
        for (int k : c.left) EXPECT_TRUE(monitor->ViewSession(opened[k].device, opened[k].channel, 0).exists) << k;
        for (int k : c.left) EXPECT_EQ(OpenStreams(opened[k].window), 1) << k;
        // The channel video states the front reads: open for what is left, closed for the rest.
        for (int k = 0; k < static_cast<int>(std::size(opened)); ++k) {
            ChannelVideoState state;
            ASSERT_TRUE(CDataCenter::Instance()->GetChannelVideoState(
                tavro::DeviceChannelKey(opened[k].device, opened[k].channel), &state));
            const bool left = std::find(c.left.begin(), c.left.end(), k) != c.left.end();
            EXPECT_EQ(state.opened, left ? 1 : 0) << k;
        }
        if (c.code == LOT_Request_CloseVideoByDevID) {
            EXPECT_EQ(events.EventsOf(EVENT_VIDEO, EVT_VIDEO_CLOSED).size(), 2u);
            EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_CLOSED).size(), 2u);
        }
        for (int device : {1, 11, 12}) {
            LogicMessage all = MakeLogicMessage(LOT_Request_CloseVideoByDevID, LOT_Kind_Request);
            all.param[6] = device;
            Request(all);
        }
        ASSERT_EQ(monitor->SessionCount(), 0u);
    }
    LogicMessage none = MakeLogicMessage(LOT_Request_CloseVideoByDevID, LOT_Kind_Request);
    none.param[6] = 11;
    EXPECT_EQ(Request(none), -1);
}

// A device of the built-in world of each vendor family.
constexpr tavro_test::SimDevice kVendorDevices[] = {
    tavro_test::default_world::kRecorder,
    tavro_test::default_world::kOnvifCamera,
    tavro_test::default_world::kHikvisionCamera,
    tavro_test::default_world::kDahuaRecorder,
};

// A session closes the stream it opened over the vendor and login it opened it with, whatever became
// of its device's record meanwhile: a removal that met the open took the record out of the store, or
// an edit and a relogin gave it another vendor and login. Such a close used to forget the stream
// without stopping it, and the stream went on calling the freed session on its own thread.
TEST_F(MonitorMdlTest, ASessionStopsItsOwnStreamWhateverBecameOfItsDevicesRecord) {
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    enum class Change { Removed, Rewritten };
    struct Close {
        const char *what;
        int32_t code;
    };
    const Close closes[] = {{"by window", LOT_Request_CloseVideoByWndNo},
                            {"by camera", LOT_Request_CloseVideoByCamera},
                            {"by device", LOT_Request_CloseVideoByDevID}};
    int round = 0;
    for (const tavro_test::SimDevice &d : kVendorDevices) {
        for (const Change change : {Change::Removed, Change::Rewritten}) {
            const Close &close = closes[round++ % std::size(closes)];
            SCOPED_TRACE(std::string(d.id) +
                         (change == Change::Removed ? ", record removed, " : ", record rewritten, ") + close.what);
            const int32_t id = AddDevice(d.id, d.address, d.password, d.vendor, d.port);
            ASSERT_GT(Login(id), 0);
            const int32_t loginHandle = dc->GetDeviceInfo(id)->LoginHandle;
            const int streams = LiveStreams(d.id);
            ASSERT_EQ(Open(id, 0, 1, window->Handle()), 0);
            ASSERT_TRUE(Decodes(1));
            ASSERT_EQ(LiveStreams(d.id), streams + 1);

            if (change == Change::Removed) {
                store->RemoveDevice(id);
            } else {
                CDeviceInfoManager::DeviceLock lock(store);
                DeviceInfo *record = dc->GetDeviceInfo(id);
                record->Vendor = d.vendor == VendorType_Maker ? VendorType_Dahua : VendorType_Maker;
                record->LoginHandle = loginHandle + 40;
            }
            LogicMessage m = CloseByWnd(id, 0, 1);
            m.code = close.code;
            EXPECT_EQ(Request(m), 0);
            EXPECT_EQ(LiveStreams(d.id), streams) << "the stream was not stopped";
            EXPECT_EQ(OpenStreams(1), 0);
            EXPECT_FALSE(monitor->ViewSession(id, 0, 0).exists);

            GetSocketInterFace(0, d.vendor)->DisconnectDevice(loginHandle);
            if (change == Change::Rewritten) store->RemoveDevice(id);
        }
    }
}

// The Hikvision SDK gives a handle out again as soon as what held it ended. A removal that met an
// open leaves a session whose stream the device's logout ended; the device added back and shown in
// another window gets the same login and stream handles, and the old session's close must leave
// that stream alone.
TEST_F(MonitorMdlTest, AStreamThatALogoutEndedIsNotStoppedUnderTheHandleItHadBefore) {
    auto first = X11TestWindow::Create(352, 288);
    auto second = X11TestWindow::Create(352, 288);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const tavro_test::SimDevice &d = tavro_test::default_world::kHikvisionCamera;
    const int32_t old = AddDevice(d.id, d.address, d.password, d.vendor, d.port);
    ASSERT_GT(Login(old), 0);
    const int32_t loginHandle = dc->GetDeviceInfo(old)->LoginHandle;
    ASSERT_EQ(Open(old, 0, 1, first->Handle()), 0);
    const int32_t stream = monitor->ViewSession(old, 0, 0).streamHandle;
    store->RemoveDevice(old);
    ASSERT_TRUE(GetSocketInterFace(0, d.vendor)->DisconnectDevice(loginHandle));

    const int32_t again = AddDevice(d.id, d.address, d.password, d.vendor, d.port);
    ASSERT_GT(Login(again), 0);
    ASSERT_EQ(dc->GetDeviceInfo(again)->LoginHandle, loginHandle);
    ASSERT_EQ(Open(again, 0, 2, second->Handle()), 0);
    ASSERT_EQ(monitor->ViewSession(again, 0, 0).streamHandle, stream);

    LogicMessage close = MakeLogicMessage(LOT_Request_CloseVideoByCamera, LOT_Kind_Request);
    close.param[6] = old;
    EXPECT_EQ(Request(close), 0);
    EXPECT_EQ(tavro_sim::World::Instance().CallCount(d.id, tavro_sim::SdkCall::NetDvrStopRealPlay), 0);
    EXPECT_EQ(OpenStreams(1), 0);
    EXPECT_TRUE(Decodes(2)) << "the stream of the device added back was stopped";
}

TEST_F(MonitorMdlTest, StreamSwitchInTheSameWindowKeepsOnePlayerAndOneStream) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    ASSERT_EQ(Open(id, 0, 6, 0, 0), 0);
    ASSERT_EQ(Open(id, 0, 6, 0, 1), 0);
    EXPECT_EQ(OpenStreams(6), 1);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
    EXPECT_EQ(Request(CloseByWnd(id, 0, 6)), 0);
    EXPECT_EQ(OpenStreams(6), 0);
    EXPECT_EQ(scripted.OpenStreamCount(), 0u);
}

TEST_F(MonitorMdlTest, RecordPlanClientConnectsWithoutDrawing) {
    UseScriptedSession();
    dc->SetClientType(TavroClientType_RecordPlan);
    const int32_t id = AddScriptedDevice("scripted");
    EXPECT_EQ(Open(id, 0, 7, 0), 0);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
    EXPECT_TRUE(Engine().GetCallLog(7).empty());
    {
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.connectResult = -1;
    }
    EXPECT_EQ(Open(id, 1, 8, 0), -1);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
}

TEST_F(MonitorMdlTest, SoundResultCarriesTheChannelsAnswer) {
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    ASSERT_EQ(Open(id, 0, 1, window->Handle()), 0);
    struct Case {
        int32_t code;
        int32_t channel;
        int32_t on;
        int32_t result;  // INT32_MIN: no notification
    };
    const Case cases[] = {
        {LOT_Notify_OpenSound, 0, 1, 0},
        {LOT_Notify_CloseSound, 0, 0, 0},
        {LOT_Notify_OpenSound, 3, 1, INT32_MIN},  // no session for that channel
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = sink.Of(LOT_Kind_Notify, LOT_Notify_SoundResult).size();
        LogicMessage m = MakeLogicMessage(c.code, LOT_Kind_Notify);
        m.param[6] = id;
        m.param[0] = c.channel;
        m.param[8] = 1;
        bus->PostRequest(m);
        // A later open result marks that the module has handled the sound message.
        ASSERT_EQ(Open(id, 0, 1, window->Handle()), 0);
        const auto results = sink.Of(LOT_Kind_Notify, LOT_Notify_SoundResult);
        if (c.result == INT32_MIN) {
            EXPECT_EQ(results.size(), before);
            continue;
        }
        ASSERT_EQ(results.size(), before + 1);
        EXPECT_EQ(results.back().msg.param[6], id);
        EXPECT_EQ(results.back().msg.param[0], c.channel);
        EXPECT_EQ(results.back().msg.param[1], c.on);
        EXPECT_EQ(results.back().msg.param[2], c.result);
    }
    EXPECT_FALSE(Engine().IsSoundOn(1));
}

TEST_F(MonitorMdlTest, EveryRequestIsAnsweredExactlyOnce) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    struct Case {
        const char *what;
        int32_t code;
        int32_t channel;
        int32_t window;
        bool openFirst;  // a session of the device channel in the window exists
        const char *path;
        int32_t result;
    };
    const Case cases[] = {
        {"close by window, shown", LOT_Request_CloseVideoByWndNo, 0, 1, true, "", 0},
        {"close by window, nothing shown", LOT_Request_CloseVideoByWndNo, 0, 1, false, "", -1},
        {"close by camera, shown", LOT_Request_CloseVideoByCamera, 0, 1, true, "", 0},
        {"close by camera, nothing shown", LOT_Request_CloseVideoByCamera, 0, 1, false, "", -1},
        {"close by device, shown", LOT_Request_CloseVideoByDevID, 0, 1, true, "", 0},
        {"close by device, nothing shown", LOT_Request_CloseVideoByDevID, 0, 1, false, "", -1},
        {"capture without a path", LOT_Request_Capture, 0, 1, false, "", -1},
        {"manual record", LOT_Request_StartManualRecord, 0, 1, false, "/tmp/rec", -1},
        {"stop manual record", LOT_Request_StopManualRecord, 0, 1, false, "", -1},
        {"plan record", LOT_Request_StartPlanRecord, 0, 1, false, "/tmp/rec", -1},
        {"stop plan record", LOT_Request_StopPlanRecord, 0, 1, false, "", -1},
        {"stop all records", LOT_Request_StopAllRecord, 0, 1, false, "", 1},
        {"alarm record", LOT_Request_StartAlarmRecord, 0, 1, false, "", -1},
        {"stop alarm record", LOT_Request_StopAlarmRecord, 0, 1, false, "", -1},
        {"request 164", LOT_Request_MonitorRequest164, 0, 1, false, "", -1},
        {"unknown code", 199, 0, 1, false, "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.openFirst) {
            ASSERT_EQ(Open(id, c.channel, c.window, 0), 0);
        }
        LogicMessage m = MakeLogicMessage(c.code, LOT_Kind_Request);
        m.param[6] = id;
        m.param[0] = c.channel;
        m.param[1] = c.window;
        CopyTextField(m.text1, c.path);
        const int32_t asked = ++seq;
        m.seq = asked;
        bus->PostRequest(m);
        // A later request's reply comes after every reply to this one: the module answers in order.
        LogicMessage marker = MakeLogicMessage(LOT_Request_CloseVideoByCamera, LOT_Kind_Request);
        marker.param[6] = -5;
        ASSERT_EQ(Request(marker), -1);
        std::vector<ModuleMsg> answers;
        for (const ModuleMsg &r : sink.Of(LOT_Kind_Reply, c.code))
            if (r.msg.seq == asked) answers.push_back(r);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].msg.result, c.result);
        EXPECT_EQ(answers[0].dst, MDL_ID_APP);
        EXPECT_EQ(monitor->SessionCount(), 0u);
    }
}

// ---- snapshots --------------------------------------------------------------------------------------

TEST_F(MonitorMdlTest, SnapshotOfAShownChannelIsABitmapAndEveryCaptureIsAnswered) {
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    ASSERT_EQ(Open(id, 0, 1, window->Handle()), 0);
    ASSERT_TRUE(Decodes(1));

    const QString path = home.File(QStringLiteral("shots/deeper/one.bmp"));
    EXPECT_EQ(Request(CaptureMsg(id, 0, 1, path)), 0);
    ASSERT_TRUE(QFile::exists(path));
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(path.toStdString(), "stream=codec_name,width,height");
    ASSERT_TRUE(probe.Ok()) << "ffprobe failed: " << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "bmp,352,288");

    // Unknown device and empty path: answered as failed.
    EXPECT_EQ(Request(CaptureMsg(9999, 0, 1, path)), -1);
    EXPECT_EQ(Request(CaptureMsg(id, 0, 1, QString())), -1);
    EXPECT_EQ(monitor->SessionCount(), 1u);
}

TEST_F(MonitorMdlTest, SnapshotOfAnUnshownChannelLeavesNoSessionBehind) {
    tavro::Clock::SetScaleForTests(2);
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    const QString path = home.File(QStringLiteral("unshown.bmp"));
    EXPECT_EQ(Request(CaptureMsg(id, 1, 5, path)), 0);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(monitor->SessionCount(), 0u);
    EXPECT_EQ(LiveStreams("recorder"), 0);
    EXPECT_EQ(OpenStreams(CRealSession::kExtraWindow), 0);
}

// The recorder's network layer hands its stream on in blocks of about four seconds, so that the
// first picture comes after the warm-up: the snapshot waits for it and is taken.
TEST_F(MonitorMdlTest, SnapshotOfAnUnshownChannelWaitsForAFirstPictureThatComesLate) {
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    ASSERT_TRUE(tavro_sim::World::Instance().SetStreamBlockSize("recorder", 200 * 1024));
    const QString path = home.File(QStringLiteral("late.bmp"));
    EXPECT_EQ(Request(CaptureMsg(id, 1, 5, path), 20000ms), 0);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(monitor->SessionCount(), 0u);
    EXPECT_EQ(LiveStreams("recorder"), 0);
}

TEST_F(MonitorMdlTest, SnapshotOfAnOfflineDeviceIsTakenAfterItsLogin) {
    tavro::Clock::SetScaleForTests(2);
    const int32_t id = AddRecorder();
    const QString path = home.File(QStringLiteral("after-login.bmp"));
    EXPECT_EQ(Request(CaptureMsg(id, 0, 1, path), 20000ms), 0);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceStatus).size(), 1u);
    EXPECT_EQ(monitor->SessionCount(), 0u);
}

// ---- re-entrancy ------------------------------------------------------------------------------------

TEST_F(MonitorMdlTest, HostCallbackMayCallTheModuleBackFromItsEvents) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    std::atomic<int> calls{0};
    events.SetHook([&](const tavro_test::HostEvent &e) {
        if (e.category == EVENT_DEVICE) return;
        monitor->IsRecording(id, 0);
        ++calls;
    });
    EXPECT_EQ(Open(id, 0, 1, 0), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_STREAM_OPENED));
    LogicMessage m = MakeLogicMessage(LOT_Request_CloseVideoByDevID, LOT_Kind_Request);
    m.param[6] = id;
    EXPECT_EQ(Request(m), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_CLOSED));
    EXPECT_EQ(calls.load(), 3);
    // The module is still serving.
    EXPECT_EQ(Open(id, 0, 1, 0), 0);
}

// ---- the alarm linkage's opens by login -------------------------------------------------------------

TEST_F(MonitorMdlTest, OpenByLoginClosesTheWindowFirstAndConnectsOverTheGivenLogin) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    CPlayWindow *wnd = CAppCenter::Instance()->BindLiveWindow(0, 5);
    ASSERT_NE(wnd, nullptr);
    wnd->SetWndType(PlayWndType_Live);
    wnd->SetDeviceId(id);
    wnd->SetChannel(3);

    CRealSession session(id, 3, 5);
    ASSERT_TRUE(session.OpenVideoByLogin(5, 1, 4242, 0));
    EXPECT_EQ(session.LoginHandle(), 4242);
    EXPECT_EQ(session.Channel(), 1);
    EXPECT_EQ(session.CurrentWindow(), 5);
    EXPECT_TRUE(session.HasStream());
    EXPECT_EQ(OpenStreams(5), 1);
    EXPECT_EQ(scripted.OpenStreamCount(), 1u);
    // What the window showed before was closed, and the open raises nothing.
    EXPECT_EQ(wnd->GetWndType(), PlayWndType_Free);
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_STREAM_OPENED).empty());

    EXPECT_EQ(session.CloseVideoInWindow(5), 0);
    EXPECT_FALSE(session.HasStream());
    EXPECT_EQ(session.CurrentWindow(), -1);
    EXPECT_EQ(OpenStreams(5), 0);
    EXPECT_EQ(scripted.OpenStreamCount(), 0u);
}

TEST_F(MonitorMdlTest, OpenByLoginFailsCleanly) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    {
        // No window record (windows 320 and above exist once the host binds them): nothing opens.
        CRealSession session(id, 0, 340);
        EXPECT_FALSE(session.OpenVideoByLogin(340, 0, 4242, 0));
        EXPECT_EQ(scripted.OpenStreamCount(), 0u);
    }
    ASSERT_NE(CAppCenter::Instance()->BindLiveWindow(0, 6), nullptr);
    for (int32_t failure : {0, -1}) {
        SCOPED_TRACE(failure);
        {
            std::lock_guard<std::mutex> lock(scripted.mutex);
            scripted.connectResult = failure == 0 ? -5 : failure;
        }
        CRealSession session(id, 0, 6);
        EXPECT_FALSE(session.OpenVideoByLogin(6, 0, 4242, 0));
        EXPECT_FALSE(session.HasStream());
        EXPECT_EQ(OpenStreams(6), 0);
        EXPECT_EQ(scripted.OpenStreamCount(), 0u);
    }
}

TEST_F(MonitorMdlTest, CloseInWindowReportsAStreamThatWouldNotStop) {
    UseScriptedSession();
    const int32_t id = AddScriptedDevice("scripted");
    ASSERT_NE(CAppCenter::Instance()->BindLiveWindow(0, 7), nullptr);
    CRealSession session(id, 0, 7);
    ASSERT_TRUE(session.OpenVideoByLogin(7, 0, 4242, 0));
    {
        // The device forgot the stream: the disconnect fails.
        std::lock_guard<std::mutex> lock(scripted.mutex);
        scripted.streams.clear();
    }
    EXPECT_EQ(session.CloseVideoInWindow(7), -100);
    // The channel is closed all the same.
    EXPECT_EQ(OpenStreams(7), 0);
    EXPECT_FALSE(session.HasStream());
}

TEST_F(MonitorMdlTest, FluencyLevelIsClampedBeforeItIsStored) {
    for (const auto &[posted, stored] :
         std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {-3, 1}, {5, 5}, {7, 7}, {99, 7}}) {
        SCOPED_TRACE(posted);
        LogicMessage m = MakeLogicMessage(LOT_Notify_SetFluencyLevel, LOT_Kind_Notify);
        m.param[0] = posted;
        bus->PostRequest(m);
        Request(CloseByWnd(1, 0, 0));  // handled after the level, on the same thread
        EXPECT_EQ(dc->GetFluencyLevel(), stored);
    }
}

// ---- the OpenGL probe -------------------------------------------------------------------------------

TEST_F(MonitorMdlTest, OpenGlProbeRunsOnceAndOnlyOnARealWindow) {
    auto window = X11TestWindow::Create(64, 64);
    ASSERT_NE(window, nullptr);
    auto probe = [&](HWND_T hwnd) {
        LogicMessage m = MakeLogicMessage(LOT_Notify_ProbeOpenGL, LOT_Kind_Notify);
        m.param[4] = static_cast<intptr_t>(hwnd);
        bus->PostRequest(m);
        // A close request behind it on the same module thread marks when the probe is done.
        Request(CloseByWnd(1, 0, 0));
    };
    dc->SetOpenGlSupport(-1);
    probe(0);
    EXPECT_EQ(dc->GetOpenGlSupport(), 0) << "a probe without a window fails";

    dc->SetOpenGlSupport(-1);
    probe(window->Handle());
    EXPECT_EQ(dc->GetOpenGlSupport(), 1) << "Mesa offers GLSL 1.50 and later";

    // A known capability is kept.
    dc->SetOpenGlSupport(0);
    probe(window->Handle());
    EXPECT_EQ(dc->GetOpenGlSupport(), 0);
}

TEST(OpenGlCheck, NeedsAWindow) {
    EXPECT_FALSE(COpenGLThread(0, 0).CheckOpenGL());
    auto window = X11TestWindow::Create(32, 32);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    EXPECT_TRUE(COpenGLThread(0, window->Handle()).CheckOpenGL());
    // A window that is gone gives a clean false.
    const uintptr_t gone = window->Handle();
    window->Destroy();
    EXPECT_FALSE(COpenGLThread(0, gone).CheckOpenGL());
}

// ---- local recording by a live session ------------------------------------------------------------

// ffprobe's "codec,width,height" of the first video stream, read as the given format when set.
std::string ProbeVideo(const QString &path, const char *format = nullptr) {
    std::vector<std::string> args = {"-v", "error"};
    if (format != nullptr) args.insert(args.end(), {"-f", format});
    args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                             "csv=p=0", path.toStdString()});
    const tavro_test::ToolRun run = tavro_test::RunTool("ffprobe", args);
    if (!run.Ok()) return "ffprobe failed: " + run.Failure();
    return tavro_test::Trimmed(run.out);
}

// A live session records its plan slot and the player's manual recorder at once: files in the
// folders the names promise, AVI files that readers play, the record-state events, and a name that
// is taken already skipped.
TEST_F(MonitorMdlTest, ALiveSessionRecordsPlanAndManualFilesThatReadersPlay) {
    auto window = X11TestWindow::Create(352, 288);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    CRealSession session(id, 0, 4);
    ASSERT_TRUE(session.OpenVideo(window->Handle(), 4));

    // The clock stands still: the plan file's name is taken already, so the next millisecond's is used.
    const QDateTime pinned(QDate(2026, 3, 4), QTime(5, 6, 7, 800));
    tavro::Clock::PinNowForTests(pinned);
    const QString plan = home.File(QStringLiteral("rec"));
    const QString planFolder = plan + QStringLiteral("/Ch1_Lobby Recorder");
    ASSERT_TRUE(QDir().mkpath(planFolder));
    QFile taken(planFolder + QStringLiteral("/20260304050607800.avi"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.close();
    events.Clear();
    ASSERT_TRUE(session.StartPlanRecord(plan));
    ASSERT_TRUE(session.StartManualRecord(0, home.File(QStringLiteral("manual"))));
    tavro::Clock::UnpinNowForTests();
    EXPECT_TRUE(session.IsPlanRecording());
    EXPECT_TRUE(session.StartPlanRecord(plan)) << "already recording";
    ASSERT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_RECORD_STATE).size(), 1u) << "one change, one event";
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_RECORD_STATE)[0].v4, 1);

    ASSERT_TRUE(Decodes(4));
    ASSERT_TRUE(Decodes(4));
    EXPECT_TRUE(session.StopPlanRecord());
    session.StopManualRecord();
    EXPECT_FALSE(session.IsPlanRecording());
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_RECORD_STOPPED).size(), 1u);

    const std::vector<ClosedRecordFile> closed = session.TakeClosedFiles();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].path, planFolder + QStringLiteral("/20260304050607801.avi"));
    EXPECT_EQ(closed[0].recordType, RecordFile_Manual) << "the monitoring client's plan files";
    EXPECT_EQ(closed[0].manual, 0);
    EXPECT_EQ(closed[0].folder, plan);
    EXPECT_EQ(closed[1].manual, 1);
    EXPECT_TRUE(closed[1].path.startsWith(home.File(QStringLiteral("manual/5/20260304050607800"))))
        << closed[1].path.toStdString();
    for (const ClosedRecordFile &file : closed) {
        SCOPED_TRACE(file.path.toStdString());
        EXPECT_EQ(ProbeVideo(file.path), "h264,352,288");
    }
    EXPECT_TRUE(session.TakeClosedFiles().empty());
    EXPECT_EQ(session.CloseVideo(), 0);
}

// The maker's H.265 camera: the plan recording goes on in the raw ".h265" file, and the closed file
// is reported under that name.
TEST_F(MonitorMdlTest, APlanRecordingOfAnH265StreamIsReportedAsTheH265File) {
    auto window = X11TestWindow::Create(320, 240);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    const int32_t id = AddDevice("Gate", "127.0.0.11", "admin123");
    ASSERT_EQ(Login(id), 100);
    CRealSession session(id, 0, 6);
    ASSERT_TRUE(session.OpenVideo(window->Handle(), 6));
    ASSERT_TRUE(session.StartPlanRecord(home.File(QStringLiteral("rec"))));
    ASSERT_TRUE(Decodes(6));
    ASSERT_TRUE(Decodes(6));
    EXPECT_TRUE(session.StopPlanRecord());
    const std::vector<ClosedRecordFile> closed = session.TakeClosedFiles();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].path.endsWith(QStringLiteral(".h265"))) << closed[0].path.toStdString();
    EXPECT_TRUE(QFile::exists(closed[0].path));
    QString avi = closed[0].path;
    avi.replace(avi.size() - 4, 4, QStringLiteral("avi"));
    EXPECT_FALSE(QFile::exists(avi)) << "the AVI held nothing and is gone";
    EXPECT_EQ(ProbeVideo(closed[0].path, "hevc"), "hevc,320,240");
    EXPECT_EQ(session.CloseVideo(), 0);
}

// The recorder's stream goes through what a real one may do while it is recorded: blocks that cut
// frames, an I frame with rate 0, and a turn to H.265. The AVI recorded before the turn is kept and
// decodes cleanly, and the recording goes on in the ".h265" file; both are handed back. (Lost frames
// are the channel tests' part: a frame cut short is read with the bytes after it until its length is
// met, which no reader of this framing can tell from a whole frame, so the decoder conceals one.)
TEST_F(MonitorMdlTest, APlanRecordingSurvivesWhatTheStreamDoesAndKeepsItsAviAtATurnToH265) {
    auto window = X11TestWindow::Create(352, 288);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    tavro_sim::World &world = tavro_sim::World::Instance();
    ASSERT_TRUE(world.SetStreamBlockSize("recorder", 3000));
    ASSERT_TRUE(world.ZeroRateKeyFrameAt("recorder", 24));
    ASSERT_TRUE(world.SwitchCodecAt("recorder", 60));
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    CRealSession session(id, 0, 8);
    ASSERT_TRUE(session.OpenVideo(window->Handle(), 8));
    ASSERT_TRUE(session.StartPlanRecord(home.File(QStringLiteral("rec"))));
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetCounters(8).decodedFrames > 80; }, 20000ms));
    EXPECT_TRUE(session.StopPlanRecord());
    const std::vector<ClosedRecordFile> closed = session.TakeClosedFiles();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_TRUE(closed[0].path.endsWith(QStringLiteral(".avi"))) << closed[0].path.toStdString();
    EXPECT_TRUE(closed[1].path.endsWith(QStringLiteral(".h265"))) << closed[1].path.toStdString();
    EXPECT_EQ(closed[0].path.chopped(3), closed[1].path.chopped(4));
    EXPECT_EQ(ProbeVideo(closed[0].path), "h264,352,288");
    const tavro_test::ToolRun decode = tavro_test::RunTool(
        "ffmpeg", {"-v", "error", "-i", closed[0].path.toStdString(), "-f", "null", "-"}, {"", 60000});
    ASSERT_TRUE(decode.Ok()) << decode.Failure();
    EXPECT_EQ(decode.err, "") << "the AVI decodes without errors";
    EXPECT_EQ(ProbeVideo(closed[1].path, "hevc"), "hevc,352,288");
    EXPECT_EQ(session.CloseVideo(), 0);
}

// The record-plan client's motion recording follows its triggers: request 162 starts it inside the
// schedule (and counts a second trigger), 163 ends the triggers, and the next rotation turn closes
// the file and reports it as a motion file; outside the schedule a trigger records nothing.
TEST_F(MonitorMdlTest, TheRecordPlanClientsMotionRecordingFollowsItsTriggersAndTheSchedule) {
    dc->SetClientType(TavroClientType_RecordPlan);
    CRecordPlanManager::Instance()->BindUserFolder(home.File(QStringLiteral("data/users/tester")), 0);
    const int32_t id = AddRecorder();
    ASSERT_EQ(Login(id), 100);
    RecordPlanTime schedule{};
    schedule.DeviceID = id;
    schedule.Channel = 0;
    for (RecordPlanDay &day : schedule.Days) day.Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_MOTION, 0, 86400};
    ASSERT_EQ(dc->AddRecordPlanTime(schedule), 1);
    const QString root = home.File(QStringLiteral("plan"));
    CRecordSettingStore::Instance()->SetRecordPath(root);
    ASSERT_EQ(Open(id, 0, 3, 0), 0);

    auto trigger = [&](int32_t code, int32_t kind) {
        LogicMessage m = MakeLogicMessage(code, LOT_Kind_Request);
        m.param[6] = id;
        m.param[0] = 0;
        m.param[1] = kind;
        m.param[8] = static_cast<intptr_t>(QDateTime::currentSecsSinceEpoch() - 60);
        return Request(m);
    };
    EXPECT_EQ(trigger(LOT_Request_StartAlarmRecord, 1), -1) << "the schedule has no alarm period";
    ASSERT_EQ(trigger(LOT_Request_StartAlarmRecord, 2), 0);
    EXPECT_EQ(trigger(LOT_Request_StartAlarmRecord, 2), 0) << "a second trigger keeps the file";
    const QString folder = root + QStringLiteral("/Motion/Ch1_Lobby Recorder");
    ASSERT_TRUE(WaitUntil([&] { return QDir(folder).entryList(QDir::Files).size() == 1; }));
    EXPECT_EQ(trigger(LOT_Request_StopAlarmRecord, 2), 0);
    EXPECT_TRUE(sink.Of(LOT_Kind_Notify, LOT_Notify_RecordFileClosed).empty()) << "one trigger is still on";
    EXPECT_EQ(trigger(LOT_Request_StopAlarmRecord, 2), 0);
    ModuleMsg closed;
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordFileClosed, 1, &closed, 10000ms));
    EXPECT_EQ(closed.msg.param[3], RecordFile_Motion);
    EXPECT_TRUE(QString::fromLocal8Bit(closed.msg.text1).startsWith(folder + QLatin1Char('/')));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 1u) << "not reopened after the triggers ended";
}

// A plan file's path fits the host's 111-byte record of a file, also after the turn to H.265 renames
// the ".avi" path to the one byte longer ".h265": a folder that leaves no room for the device name
// and that name is refused and makes nothing; one byte shorter records, and its ".h265" file is
// reported under its whole 111-byte path.
TEST_F(MonitorMdlTest, APlanPathThatWouldGrowPastTheHostsRecordAtTheTurnToH265IsRefused) {
    auto window = X11TestWindow::Create(320, 240);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    const int32_t id = AddDevice("Gate", "127.0.0.11", "admin123");
    ASSERT_EQ(Login(id), 100);
    CRealSession session(id, 0, 6);
    ASSERT_TRUE(session.OpenVideo(window->Handle(), 6));
    // "<folder>/Ch1_Gate/<17 digits>.avi" of exactly `bytes` bytes.
    const QString base = home.File(QStringLiteral("r"));
    const auto folderFor = [&](int bytes) {
        const int room = bytes - static_cast<int>(base.toLocal8Bit().size()) - 1 - 10 - 21;
        return base + QLatin1Char('/') + QString(room, QLatin1Char('x'));
    };
    EXPECT_FALSE(session.StartPlanRecord(folderFor(111)));
    EXPECT_FALSE(QFileInfo::exists(folderFor(111))) << "nothing is made for a refused folder";

    ASSERT_TRUE(session.StartPlanRecord(folderFor(110)));
    ASSERT_TRUE(Decodes(6));
    ASSERT_TRUE(Decodes(6));
    EXPECT_TRUE(session.StopPlanRecord());
    const std::vector<ClosedRecordFile> closed = session.TakeClosedFiles();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed[0].path.endsWith(QStringLiteral(".h265"))) << closed[0].path.toStdString();
    EXPECT_EQ(closed[0].path.toLocal8Bit().size(), 111);
    EXPECT_TRUE(QFile::exists(closed[0].path));
    EXPECT_EQ(session.CloseVideo(), 0);
}

}  // namespace
