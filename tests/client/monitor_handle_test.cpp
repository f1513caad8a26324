// The live-video front against probe modules: the codes and fields it posts, the window records and
// host events it derives from replies and notifications, the sound-flag and export conventions, the
// callback registration and the update check against the cloud-client stand-in.
#include "client/monitor_handle.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/export_guard.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "data/cloud_mirror.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "skyvale/skyvale_control.h"
#include "support/event_recorder.h"
#include "support/probe_module.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;
using tavro_test::ProbeModule;

namespace {

// The two windows get different native handles, so parameter 4 of a posted message shows which
// window's handle the front picked.
constexpr HWND_T kHandle0 = 0x1000;
constexpr HWND_T kHandle3 = 0x3003;
constexpr int32_t kDev = 7;
constexpr int32_t kCh = 2;

using Fields = std::vector<std::pair<int, intptr_t>>;

// Runs the real hub, data centre and front, with a probe in place of each logic module. A test
// calls the front, the bus carries the message to one of the probes, and the test reads it back
// from what that probe has seen. In the other direction a test hands a made-up reply or
// notification straight to the front and reads the host events from the recorder. Messages arrive
// on other threads and must be waited for, while events raised by a direct OnReply or OnNotify
// call can be checked as soon as it returns.
class MonitorFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        CLogicMdl::Probes probes;
        // The fixture keeps each pointer beside the one given to the probes, so that a test can
        // ask a single module what it saw.
        probes.monitor = monitor = new ProbeModule();
        probes.cfg = cfg = new ProbeModule();
        probes.logDev = logDev = new ProbeModule();
        probes.devCtrl = devCtrl = new ProbeModule();
        probes.playback = playback = new ProbeModule();
        // The probes have to be in place before Tavro_Client_Init, so the hub is reached here
        // ahead of the library's own start.
        ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(new CLogicMdl(probes)));
        ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        hub = CAppCenter::Instance();
        front = CMonitorHandle::Instance();
        dc = CDataCenter::Instance();
        ASSERT_NE(front, nullptr);
    }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    // Makes a live window show a device channel as an opened live session does.
    CPlayWindow *Playing(int32_t wndNo, int32_t deviceId, int32_t channel, HWND_T hwnd = 0x77) {
        // Writes the window record directly and posts nothing, so a test can set up several
        // windows without adding messages to the counts it checks. Calling it again for the same
        // window overwrites the record, which the tests use to restore a window after a stop.
        CPlayWindow *w = hub->BindLiveWindow(hwnd, wndNo);
        w->SetDeviceId(deviceId);
        w->SetChannel(channel);
        w->SetPlayState(PlayWndState_Playing);
        w->SetWndType(PlayWndType_Live);
        w->SetBound(true);
        return w;
    }

    std::vector<ModuleMsg> AllSeen() {
        // The result is grouped by module, in the order of the loop and not in order of arrival.
        // Order is meaningful only within one module's part, so a test that compares codes from
        // several modules has to sort them first.
        std::vector<ModuleMsg> all;
        for (ProbeModule *p : {monitor, cfg, logDev, devCtrl, playback})
            for (const auto &h : p->Seen()) all.push_back(h.msg);
        return all;
    }
    size_t CountOf(int32_t code) {
        // Counts from the start of the test. Callers take the count before an action and then wait
        // for that count plus one, which keeps earlier messages with the same code from being
        // mistaken for the new one.
        size_t n = 0;
        for (const ModuleMsg &m : AllSeen()) n += m.msg.code == code ? 1 : 0;
        return n;
    }
    // Waits for the n-th message of a code to reach some module and returns it.
    bool WaitForCode(int32_t code, size_t n, LogicMessage *out) {
        // Polls a fresh copy of everything seen until the n-th match turns up, where n counts from
        // the start of the test and not from this call. The caller's message is written only on
        // success and stays untouched after a timeout, hence the ASSERT_TRUE around calls whose
        // message is read afterwards.
        return tavro_test::WaitUntil([&] {
            size_t seen = 0;
            for (const ModuleMsg &m : AllSeen())
                if (m.msg.code == code && ++seen == n) {
                    if (out != nullptr) *out = m.msg;
                    return true;
                }
            return false;
        });
    }
    // Sends a message through the bus after everything posted before it, then puts a mark behind
    // whatever the bus has routed meanwhile into each module's own queue, and reports which codes
    // the modules handled before their marks.
    std::vector<int32_t> CodesAfterFlush() {
        // Taken before the post, so the helper can run more than once in a test: with one
        // StopAllRecord already seen, it waits for the second.
        const size_t marks = CountOf(LOT_Request_StopAllRecord);
        front->StopAllRecord();
        // Once this message has arrived, the bus has also routed what was posted before it. A
        // routed message may still sit in another module's queue, which is why each module gets a
        // mark of its own below.
        EXPECT_TRUE(WaitForCode(LOT_Request_StopAllRecord, marks + 1, nullptr));
        for (ProbeModule *p : {monitor, cfg, logDev, devCtrl, playback}) {
            // The count covers all the probes, so each mark is waited for before the next one is
            // queued; otherwise a mark handled by one module could end the wait for another.
            const size_t flushed = CountOf(kFlushMark);
            p->Enqueue(MakeModuleMsg(MakeLogicMessage(kFlushMark, LOT_Kind_Notify), 0, 0));
            EXPECT_TRUE(WaitForCode(kFlushMark, flushed + 1, nullptr));
        }
        std::vector<int32_t> codes;
        // Both kinds of marker are dropped, which leaves the codes the test itself caused, grouped
        // by module. A test that calls StopAllRecord on its own account could not see it in this
        // list.
        for (const ModuleMsg &m : AllSeen())
            if (m.msg.code != LOT_Request_StopAllRecord && m.msg.code != kFlushMark) codes.push_back(m.msg.code);
        return codes;
    }
    static constexpr int32_t kFlushMark = 0x7ffe;  // a code that nothing sends

    int32_t AddDevice(const char *name) {
        UserInfo u;
        std::memset(&u, 0, sizeof u);
        u.ID = 1;
        CopyTextField(u.Name, "front");
        u.Right = 0xFFFF;
        // An empty user folder means that no user has been set yet. The login and the load
        // therefore run on the first call in a test, and later calls only add a further device.
        if (dc->GetUserDataDir().isEmpty()) {
            EXPECT_TRUE(dc->SetLoginUserInfo(u));
            // Loading finishes on another thread, so the count is taken before the start and the
            // wait is for one event more than that.
            const size_t before = events.EventsOf(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED).size();
            EXPECT_TRUE(dc->StartLoadUserData());
            EXPECT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, before + 1));
            EXPECT_TRUE(dc->StopLoadUserData());
        }
        DeviceInfo d;
        std::memset(&d, 0, sizeof d);
        CopyTextField(d.Name, name);
        CopyTextField(d.Address, "127.0.0.9");
        d.Port = TAVRO_DEFAULT_DEVICE_PORT;
        d.AnalogChan = 4;
        EXPECT_EQ(CDeviceInfoManager::Instance()->AddDevice(&d, true), 1);
        // The record was zeroed and is passed by pointer; AddDevice fills in the ID, which the
        // caller needs for messages and window records.
        return d.ID;
    }

    std::vector<std::pair<int32_t, int32_t>> EventCodes() {
        std::vector<std::pair<int32_t, int32_t>> codes;
        // The user-data event comes from the AddDevice helper and not from the behaviour under
        // test, so it is left out and the expected lists can be exact.
        for (const HostEvent &e : events.Events())
            if (e.category != EVENT_WINDOW || e.code != EVT_WND_USER_DATA_LOADED) codes.push_back({e.category, e.code});
        return codes;
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before SetUp starts the library and outlives the recorder.
    tavro_test::TempHome home;
    EventRecorder events;
    ProbeModule *monitor, *cfg, *logDev, *devCtrl, *playback;
    CAppCenter *hub = nullptr;
    CMonitorHandle *front = nullptr;
    CDataCenter *dc = nullptr;
};

// ---- front to bus ---------------------------------------------------------------------------

TEST_F(MonitorFrontTest, EveryOperationPostsItsCodeAndFields) {
    dc->SetCapturePath(QStringLiteral("/tmp/caps"));
    // Most rows below work on window 3 and expect the device, channel and native handle stored in
    // this record.
    CPlayWindow *w3 = Playing(3, kDev, kCh, kHandle3);
    // The OpenGL row needs a native handle on window 0: the probe message carries it in parameter
    // 4. Without one nothing is posted, as the next test checks.
    hub->BindLiveWindow(kHandle0, 0);
    struct Row {
        const char *name;
        std::function<void()> action;
        int32_t code;
        // Pairs of parameter index and expected value. Parameters left out of a row are not
        // compared.
        Fields fields;
        // Unlike the sequence number, the tag is compared for every row, so a row that leaves it
        // out demands a tag of 0.
        int32_t tag = 0;
        int32_t seq = -1;  // -1: not checked (requests get their sequence number)
        const char *text1 = nullptr;
    };
    // Some operations spread their arguments over the message. The colour values 10 and 20 travel
    // in parameters 1 and 2, 30 in the tag and 40 in the sequence number. The tour argument
    // 0x00030201 is split into its low byte 1, its second byte 2 and its upper sixteen bits 3;
    // those upper bits are signed, so 0xFFFE0102 gives 2, 1 and -2. Clearing a tour keeps the low
    // byte alone, so 0x1FF becomes 0xFF.
    const Row rows[] = {
        {"open",
         [&] { front->StartPreview(kDev, kCh, 3, 1, 1, 0, 0x101, false); },
         LOT_Notify_OpenVideo,
         {{6, kDev}, {0, kCh}, {1, 1}, {2, 1}, {3, 1}, {4, kHandle3}, {8, 3}},
         0,
         0},
        {"close by window",
         [&] {
             front->StopPreviewByWnd(3, 5);
             // Puts window 3 back into the playing state, because the rows that follow still need
             // its device and channel. The close by camera needs no such repair: its window is
             // reset by the reply, which this test never delivers.
             Playing(3, kDev, kCh, kHandle3);
         },
         LOT_Request_CloseVideoByWndNo,
         {{6, kDev}, {0, kCh}, {1, 3}, {2, 0}, {4, kHandle3}, {9, 5}}},
        {"close by camera",
         [&] { front->StopPreview(kDev, kCh); },
         LOT_Request_CloseVideoByCamera,
         {{6, kDev}, {0, kCh}, {1, 0}}},
        {"login", [&] { front->LoginDevice(kDev); }, LOT_Request_LoginDevice, {{6, kDev}}},
        {"logout value", [&] { front->PostLogout(kDev, 9); }, LOT_Notify_LogoutDevice, {{6, kDev}, {7, 9}}, 0, 0},
        {"stop talk", [&] { front->StopTalk(kDev); }, LOT_Request_StopTalk, {{6, kDev}}},
        {"manual start",
         [&] { front->StartManualRecord(w3, "/tmp/rec"); },
         LOT_Request_StartManualRecord,
         {{6, kDev}, {0, kCh}},
         3,
         -1,
         "/tmp/rec"},
        {"manual stop", [&] { front->StopManualRecord(w3); }, LOT_Request_StopManualRecord, {{6, kDev}, {0, kCh}}, 3},
        {"plan start",
         [&] { front->StartPlanRecordByWnd(3, "/tmp/plan"); },
         LOT_Request_StartPlanRecord,
         {{6, kDev}, {0, kCh}, {1, 3}},
         0,
         -1,
         "/tmp/plan"},
        {"plan stop", [&] { front->StopPlanRecordByWnd(3); }, LOT_Request_StopPlanRecord, {{6, kDev}, {0, kCh}}},
        {"alarm start",
         [&] { front->StartAlarmRecord(kDev, kCh, 2, 11, 12345); },
         LOT_Request_StartAlarmRecord,
         {{6, kDev}, {0, kCh}, {1, 2}, {7, 11}, {8, 12345}}},
        {"alarm stop",
         [&] { front->StopAlarmRecord(kDev, kCh, 1, 12, 999); },
         LOT_Request_StopAlarmRecord,
         {{6, kDev}, {0, kCh}, {1, 1}, {7, 12}, {8, 999}}},
        {"capture window",
         [&] { front->CaptureByWnd(3, "/tmp/a.bmp"); },
         LOT_Request_Capture,
         {{6, kDev}, {0, kCh}, {1, 3}, {2, 1}, {3, 1}},
         0,
         -1,
         "/tmp/a.bmp"},
        {"capture channel",
         [&] { front->CaptureByChannel(kDev, kCh, "/tmp/b.bmp", 77); },
         LOT_Request_Capture,
         {{6, kDev}, {0, kCh}, {1, -1}, {3, 0}, {7, 77}},
         0,
         -1,
         "/tmp/b.bmp"},
        {"sound on", [&] { front->OpenSound(3); }, LOT_Notify_OpenSound, {{6, kDev}, {0, kCh}, {8, 3}}, 0, 0},
        {"sound off", [&] { front->CloseSound(3); }, LOT_Notify_CloseSound, {{6, kDev}, {0, kCh}, {8, 3}}, 0, 0},
        {"colour",
         [&] { front->SetColorInfo(3, 10, 20, 30, 40); },
         LOT_Notify_SetColor,
         {{6, kDev}, {0, kCh}, {1, 10}, {2, 20}, {8, 3}},
         30,
         40},
        {"region",
         [&] { front->DisplayRegion(3, 1, 2, 3, 4, 5, 6, 1); },
         LOT_Notify_DisplayRegion,
         {{6, kDev}, {0, kCh}, {4, kHandle3}, {1, 5}, {2, 6}, {3, 1}},
         0,
         0},
        {"render",
         [&] { front->SetPlayRenderStatus(3, 6, 1); },
         LOT_Notify_SetRenderStatus,
         {{0, 3}, {1, 6}, {2, 1}},
         0,
         0},
        {"fluency clamped", [&] { front->SetFluencylevel(9); }, LOT_Notify_SetFluencyLevel, {{0, 7}}, 0, 0},
        {"opengl probe",
         [&] { EXPECT_EQ(front->IsSupportOpenGL(), 1); },
         LOT_Notify_ProbeOpenGL,
         {{0, 0}, {4, kHandle0}},
         0,
         0},
        {"ptz move",
         [&] { front->SendPTZCommand(3, PtzCommand_Left, 5, 6); },
         LOT_Request_PtzMove,
         {{6, kDev}, {0, kCh}, {1, 2}, {2, 5}, {8, 6}}},
        {"ptz lens",
         [&] { front->SendPTZCommand(3, PtzCommand_ZoomIn, 4, 8); },
         LOT_Request_PtzLens,
         {{1, 9}, {2, 4}, {8, 8}}},
        {"ptz preset",
         [&] { front->SendPTZCommand(3, PtzCommand_GotoPreset, 4, 12); },
         LOT_Request_PtzGotoPreset,
         {{1, 19}, {2, 0}, {7, 12}}},
        {"ptz tour add",
         [&] { front->SendPTZCommand(3, PtzCommand_AddTourPreset, 0, 0x00030201); },
         LOT_Request_PtzAddTourPreset,
         {{1, 26}, {2, 1}, {3, 2}, {7, 3}}},
        {"ptz tour remove signed",
         [&] { front->SendPTZCommand(3, PtzCommand_RemoveTourPreset, 0, static_cast<int32_t>(0xFFFE0102u)); },
         LOT_Request_PtzRemoveTourPreset,
         {{1, 27}, {2, 2}, {3, 1}, {7, -2}}},
        {"ptz tour",
         [&] { front->SendPTZCommand(3, PtzCommand_StopTour, 0, 5); },
         LOT_Request_PtzTour,
         {{1, 29}, {2, 5}}},
        {"ptz clear",
         [&] { front->SendPTZCommand(3, PtzCommand_ClearTour, 0, 0x1FF); },
         LOT_Request_PtzClearTour,
         {{1, 30}, {2, 0xFF}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows share a code. The capture by channel comes after the capture by window, so
        // it starts from a count of 1 and waits for the second message.
        const size_t before = CountOf(row.code);
        row.action();
        LogicMessage m;
        ASSERT_TRUE(WaitForCode(row.code, before + 1, &m));
        for (auto [i, v] : row.fields) EXPECT_EQ(m.param[i], v) << "parameter " << i;
        EXPECT_EQ(m.tag, row.tag);
        // Requests are given a running sequence number that no row can predict, whereas
        // notifications carry either 0 or a value of their own, such as the 40 in the colour row.
        if (row.seq >= 0) {
            EXPECT_EQ(m.seq, row.seq);
        }
        if (row.text1 != nullptr) {
            EXPECT_STREQ(m.text1, row.text1);
        }
        // The first four region arguments travel as raw integers, two in each text field. A string
        // comparison would stop at the first zero byte of the integer 1, so the bytes are copied
        // back into integers instead.
        if (row.code == LOT_Notify_DisplayRegion) {
            int32_t p[4];
            std::memcpy(p, m.text1, 8);
            std::memcpy(p + 2, m.text2, 8);
            EXPECT_EQ(std::vector<int32_t>(p, p + 4), (std::vector<int32_t>{1, 2, 3, 4}));
        }
    }
}

TEST_F(MonitorFrontTest, OperationsThatPostNothing) {
    Playing(3, kDev, kCh);
    // Device 9 is shown in window 40 and nowhere else, which lets the two plan calls by channel
    // below fail although the channel is playing somewhere.
    Playing(40, 9, 1);
    CPlayWindow *pb = Playing(5, kDev, kCh);
    pb->SetWndType(PlayWndType_DevicePlayback);
    hub->BindLiveWindow(0, 0);  // window 0 without a native window

    // The call for a window that does not exist must still take at least 15 ms. No upper bound is
    // checked, so a slow machine cannot fail the test.
    const auto start = std::chrono::steady_clock::now();
    front->StartPreview(kDev, kCh, 400, 0, 1, 1, 0, true);  // never created
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
    // None of these command numbers leads to a message: some lie between numbers that do, such as
    // 20 and 25 between 19 and 26, and others lie outside the range at either end.
    for (int32_t command : {14, 15, 16, 20, 25, 31, 40, -1}) front->SendPTZCommand(3, command, 1, 1);
    front->SendPTZCommand(5, PtzCommand_Up, 1, 1);  // playback window
    front->SendPTZCommand(-1, PtzCommand_Up, 1, 1);
    EXPECT_FALSE(front->StartPlanRecord(9, 1, "/tmp/plan"));  // shown only in window 40
    EXPECT_FALSE(front->StopPlanRecord(9, 1));
    EXPECT_FALSE(front->StartPlanRecordByWnd(3, ""));
    EXPECT_EQ(front->IsSupportOpenGL(), 0);
    // The stored answer is still -1, neither yes nor no, so a refused probe has not been recorded
    // as missing support.
    EXPECT_EQ(dc->GetOpenGlSupport(), -1);
    // With both folders empty, a null or empty path has no default to fall back on, and the
    // capture and record calls that rely on one must give up.
    dc->SetCapturePath(QString());
    dc->SetRecordPath(QString());
    EXPECT_EQ(front->CaptureByWnd(3, nullptr), 0);  // no capture folder
    EXPECT_EQ(front->CaptureByChannel(kDev, kCh, "", 0), 0);
    EXPECT_EQ(front->CaptureByWnd(41, "/tmp/x.bmp"), 0);                     // not playing
    EXPECT_FALSE(front->StartManualRecord(hub->GetLiveWindow(3), nullptr));  // no record folder
    EXPECT_EQ(front->OpenSound(41), 0);
    EXPECT_EQ(front->SetColorInfo(41, 1, 2, 3, 4), 0);
    // Only the flush makes an empty result mean something. Looking straight away could pass simply
    // because a wrongly posted message had not arrived yet.
    EXPECT_EQ(CodesAfterFlush(), std::vector<int32_t>{});
}

TEST_F(MonitorFrontTest, CloseFirstClosesTheOldContentBeforeOpening) {
    // The window starts out with another device's picture, so there is old content to close. The
    // first open asks for the close and the second does not, which gives one close and two opens.
    Playing(3, 11, 0, kHandle3);
    front->StartPreview(kDev, kCh, 3, 0, 1, 1, 0, true);
    front->StartPreview(12, 1, 3, 0, 1, 1, 0, false);
    ASSERT_TRUE(WaitForCode(LOT_Notify_OpenVideo, 2, nullptr));
    std::vector<int32_t> codes;
    // All three messages go to the live-video module, so its own list gives their true order. A
    // close that came after the open would end the new picture instead of the old one.
    for (const auto &h : monitor->Seen()) codes.push_back(h.msg.msg.code);
    EXPECT_EQ(codes, (std::vector<int32_t>{LOT_Request_CloseVideoByWndNo, LOT_Notify_OpenVideo, LOT_Notify_OpenVideo}));
    // The record holds the device of the second open, so the newer open replaced the first one's
    // entry even though no close was asked for in between.
    CPlayWindow *w = hub->GetLiveWindow(3);
    EXPECT_EQ(w->GetDeviceId(), 12);
    EXPECT_EQ(w->GetPlayState(), PlayWndState_Playing);
    EXPECT_TRUE(w->IsBound());
}

TEST_F(MonitorFrontTest, DefaultSnapshotNameIsTheTimeWithMilliseconds) {
    dc->SetCapturePath(QStringLiteral("/tmp/caps"));
    Playing(3, kDev, kCh);
    // An empty path counts as no path, just like a null pointer, so the front builds the name
    // itself. Its 17 digits are four for the year, two each for month, day, hour, minute and
    // second, and three for the milliseconds.
    ASSERT_EQ(front->CaptureByWnd(3, ""), 1);
    LogicMessage m;
    ASSERT_TRUE(WaitForCode(LOT_Request_Capture, 1, &m));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^/tmp/caps/\\d{17}\\.bmp$")).match(QString::fromUtf8(m.text1)).hasMatch())
        << m.text1;
    // Parameter 3 is 0 for a name the front made up. The capture of a window with the caller's own
    // path carries 1 there.
    EXPECT_EQ(m.param[3], 0);
}

TEST_F(MonitorFrontTest, SnapshotPathThatDoesNotFitIsRefused) {
    Playing(3, kDev, kCh);
    // "/" and as many further characters as asked for: a path of exactly `length` bytes.
    auto pathOf = [](size_t length) { return "/" + std::string(length - 5, 'p') + ".bmp"; };
    // The default name adds "/" + 17 digits + ".bmp" (22 bytes) to the capture folder.
    auto folderOf = [](size_t length) { return QStringLiteral("/") + QString(static_cast<int>(length - 1), 'f'); };
    struct Case {
        const char *what;
        std::string path;  // empty: the default name in the capture folder
        QString folder;
        int32_t result;
    };
    // The size constant includes the terminating zero, so the longest accepted path has one byte
    // less. With the default name the folder may have 22 bytes less again: a folder of SIZE - 1 -
    // 22 bytes gives a path of exactly SIZE - 1, and one more byte is refused. The long cases rule
    // out a silent cut, which would write the picture to another file.
    const Case cases[] = {
        {"path that fits", pathOf(TAVRO_CAPTURE_PATH_SIZE - 1), QStringLiteral("/tmp/caps"), 1},
        {"path one byte too long", pathOf(TAVRO_CAPTURE_PATH_SIZE), QStringLiteral("/tmp/caps"), TAVRO_FAILED},
        {"far too long", pathOf(4000), QStringLiteral("/tmp/caps"), TAVRO_FAILED},
        {"folder that fits", "", folderOf(TAVRO_CAPTURE_PATH_SIZE - 1 - 22), 1},
        {"folder one byte too long", "", folderOf(TAVRO_CAPTURE_PATH_SIZE - 22), TAVRO_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dc->SetCapturePath(c.folder);
        const char *path = c.path.empty() ? nullptr : c.path.c_str();
        const size_t before = CountOf(LOT_Request_Capture);
        EXPECT_EQ(Tavro_Client_CaptureByWnd(3, 0, path), c.result);
        // Both exports must agree on the same path, so an accepted case posts two requests and a
        // refused one none.
        EXPECT_EQ(Tavro_Client_CaptureByChannel(kDev, kCh, 0, path, 0), c.result);
        if (c.result != 1) {
            EXPECT_EQ(CountOf(LOT_Request_Capture), before);
            continue;
        }
        LogicMessage m;
        // Waiting for the second request makes sure that both have arrived; the text checked below
        // is that of the capture by channel.
        ASSERT_TRUE(WaitForCode(LOT_Request_Capture, before + 2, &m));
        const std::string posted(m.text1);
        if (path != nullptr) {
            EXPECT_EQ(posted, c.path);
        } else {
            EXPECT_EQ(posted.size(), static_cast<size_t>(TAVRO_CAPTURE_PATH_SIZE - 1));
            EXPECT_EQ(QString::fromStdString(posted).left(c.folder.size()), c.folder);
        }
    }
    // What was refused was never posted.
    EXPECT_EQ(CodesAfterFlush(), (std::vector<int32_t>(4, LOT_Request_Capture)));
}

// ---- replies and notifications ---------------------------------------------------------------

LogicMessage OpenResult(int32_t result, int32_t wndNo, int32_t deviceId, int32_t channel, int32_t stream) {
    // This notification has a layout of its own: the device sits in parameter 9 and the channel in
    // 3, while the close and record messages keep them in 6 and 0. Parameter 0 holds the result
    // here.
    LogicMessage m = MakeLogicMessage(LOT_Notify_OpenVideoResult, LOT_Kind_Notify);
    m.param[0] = result;
    m.param[1] = stream;
    m.param[2] = wndNo;
    m.param[3] = channel;
    m.param[9] = deviceId;
    return m;
}

TEST_F(MonitorFrontTest, OpenResultsBringTheRecordInLineAndRaiseEvents) {
    struct Case {
        const char *name;
        int32_t result;
        int32_t wndNo;
        // The exact list in the order raised. An empty list means that the host must hear nothing
        // at all, as for window 330, whose record is still brought into line.
        std::vector<std::pair<int32_t, int32_t>> events;
        bool playingAfter;
        bool closedBeforeTheResult = false;
    } cases[] = {
        {"failed", -1, 5, {{EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT}, {EVENT_WINDOW, EVT_WND_CLOSED}}, false},
        {"opened", 0, 6, {{EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT}, {EVENT_WINDOW, EVT_WND_LIVE_SHOWN}}, true},
        {"extra login window", 0, 330, {}, true},
        // A stop between the request and its result already queued the close behind the open: the
        // late success leaves the closed window closed and shows nothing in it.
        {"closed before the result", 0, 7, {{EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT}}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder keeps everything since the start of the test, so each case begins with an
        // empty list.
        events.Clear();
        CPlayWindow *w = Playing(c.wndNo, kDev, kCh);
        // Set on purpose before the result arrives, so that the check at the end of the loop shows
        // that a success clears a pending reopen.
        w->SetNeedReopen(true);
        // Stands for a stop made while the open was still under way: by the time the result comes,
        // the record has already been reset.
        if (c.closedBeforeTheResult) w->Reset();
        front->OnNotify(OpenResult(c.result, c.wndNo, kDev, kCh, 1));
        EXPECT_EQ(EventCodes(), c.events);
        // Both kinds of event in these cases carry the device in v1 and the result in v6, so one
        // loop can check them all.
        for (const HostEvent &e : events.Events()) {
            EXPECT_EQ(e.v6, c.result);
            EXPECT_EQ(e.v1, kDev);
        }
        EXPECT_EQ(w->GetPlayState() == PlayWndState_Playing, c.playingAfter);
        EXPECT_EQ(w->GetWndType() == PlayWndType_Live, c.playingAfter);
        if (c.playingAfter) {
            EXPECT_FALSE(w->NeedReopen());
        }
    }
}

TEST_F(MonitorFrontTest, CloseByWindowReplyRaisesOnlyWhenNoWindowShowsTheChannel) {
    LogicMessage req = MakeLogicMessage(LOT_Request_CloseVideoByWndNo, LOT_Kind_Request);
    req.param[6] = kDev;
    req.param[0] = kCh;
    req.param[1] = 4;
    LogicMessage reply = req;
    reply.kind = LOT_Kind_Reply;

    // A live session still shows the channel, as the live-video module reports it.
    const QString key = tavro::DeviceChannelKey(kDev, kCh);
    // The first number says whether a session still shows the channel. With 1 the reply must stay
    // silent, since another view of the same camera is still alive; with 0 the channel counts as
    // closed.
    dc->SetChannelVideoState(key, ChannelVideoState{1, 0});
    front->OnReply(req, reply);
    EXPECT_TRUE(EventCodes().empty());

    dc->SetChannelVideoState(key, ChannelVideoState{0, 0});
    CPlayWindow *reopened = Playing(4, kDev, kCh);  // the same camera opened again in window 4
    // The window is bound to the camera again but not yet playing, which is its state between a
    // new open and the result of that open.
    reopened->SetPlayState(PlayWndState_Stopped);
    reopened->SetWndType(PlayWndType_Free);
    front->OnReply(req, reply);
    EXPECT_EQ(EventCodes(), (std::vector<std::pair<int32_t, int32_t>>{{EVENT_VIDEO, EVT_VIDEO_CLOSED},
                                                                      {EVENT_WINDOW, EVT_WND_CLOSED}}));
    EXPECT_TRUE(reopened->IsBound());  // the reply does not reset what was opened again
}

TEST_F(MonitorFrontTest, CloseByCameraReplyClosesOnlyWhatNoSessionShows) {
    // The reply concerns a device the data centre knows (kept in memory for a cloud account).
    UserInfo user;
    // These are plain records without constructors, so fields that are not set by name would
    // otherwise hold whatever was in memory.
    std::memset(&user, 0, sizeof user);
    std::strcpy(user.Name, "viewer");
    user.AccountType = Account_Cloud;
    ASSERT_TRUE(dc->SetLoginUserInfo(user));
    DeviceInfo device;
    std::memset(&device, 0, sizeof device);
    std::strcpy(device.Name, "camera");
    ASSERT_EQ(CDeviceInfoManager::Instance()->AddDevice(&device, true), 1);
    const int32_t dev = device.ID;

    LogicMessage req = MakeLogicMessage(LOT_Request_CloseVideoByCamera, LOT_Kind_Request);
    req.param[6] = dev;
    req.param[0] = kCh;
    LogicMessage reply = req;
    reply.kind = LOT_Kind_Reply;
    CPlayWindow *w = Playing(6, dev, kCh);
    const QString key = tavro::DeviceChannelKey(dev, kCh);

    dc->SetChannelVideoState(key, ChannelVideoState{1, 0});
    front->OnReply(req, reply);
    EXPECT_TRUE(EventCodes().empty());
    // While a session still shows the channel the reply must leave the window record alone, not
    // merely keep quiet.
    EXPECT_EQ(w->GetDeviceId(), dev);

    dc->SetChannelVideoState(key, ChannelVideoState{0, 0});
    front->OnReply(req, reply);
    // Here the window event comes before the video event, the reverse of the reply to a close by
    // window. The comparison is exact, so swapping the two calls in the front would fail one of
    // the tests.
    EXPECT_EQ(EventCodes(), (std::vector<std::pair<int32_t, int32_t>>{{EVENT_WINDOW, EVT_WND_CLOSED},
                                                                      {EVENT_VIDEO, EVT_VIDEO_CLOSED}}));
    // Nothing has touched the record since Playing, so it is the reply that resets the window.
    EXPECT_EQ(w->GetDeviceId(), 0);
}

TEST_F(MonitorFrontTest, ManualRecordRepliesFollowTheChannelsRecordingFlag) {
    LogicMessage req = MakeLogicMessage(LOT_Request_StartManualRecord, LOT_Kind_Request);
    req.param[6] = kDev;
    req.param[0] = kCh;
    // Manual recording carries its window number in the tag, and the reply uses it to find the
    // window whose flag it sets.
    req.tag = 5;
    LogicMessage reply = req;
    reply.kind = LOT_Kind_Reply;
    CPlayWindow *w = Playing(5, kDev, kCh);
    const QString key = tavro::DeviceChannelKey(kDev, kCh);
    struct Case {
        int32_t code;
        uint8_t flag;
        bool recording;
    };
    // The last two cases set the request against the flag: a start with flag 0 leaves the window
    // not recording, and a stop with flag 1 leaves it recording. The window thus follows what the
    // channel really does and not what was asked for.
    for (const Case c : {Case{LOT_Request_StartManualRecord, 1, true}, Case{LOT_Request_StopManualRecord, 0, false},
                         Case{LOT_Request_StartManualRecord, 0, false}, Case{LOT_Request_StopManualRecord, 1, true}}) {
        req.code = c.code;
        dc->SetRecordingFlag(key, c.flag);
        front->OnReply(req, reply);
        EXPECT_EQ(w->IsRecording(), c.recording) << c.code << " " << int(c.flag);
    }
}

TEST_F(MonitorFrontTest, RepliesToLoginSnapshotAndCloseAll) {
    LogicMessage login = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
    login.param[6] = kDev;
    LogicMessage loginReply = login;
    loginReply.result = 100;
    front->OnReply(login, loginReply);
    ASSERT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT).size(), 1u);
    // The result of the reply reaches the host unchanged in v3.
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT)[0].v3, 100);

    // Asked for before the event is raised, so that its text is there to compare further down.
    events.CaptureTextFor(EVENT_WINDOW, EVT_WND_SNAPSHOT);
    LogicMessage cap = MakeLogicMessage(LOT_Request_Capture, LOT_Kind_Request);
    cap.param[6] = kDev;
    // Window -1 marks a snapshot taken by channel, as CaptureByChannel posts it. The event hands
    // the same -1 back in v3, and the caller's number 55 comes back in v6.
    cap.param[1] = -1;
    cap.param[7] = 55;
    CopyTextField(cap.text1, "/tmp/caps/x.bmp");
    LogicMessage capReply = cap;
    capReply.result = -1;
    front->OnReply(cap, capReply);
    EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_SNAPSHOT).empty());  // nothing was written
    capReply.result = 0;
    front->OnReply(cap, capReply);
    auto snaps = events.EventsOf(EVENT_WINDOW, EVT_WND_SNAPSHOT);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].v3, -1);
    EXPECT_EQ(snaps[0].text4, "/tmp/caps/x.bmp");
    EXPECT_EQ(snaps[0].v6, 55);

    LogicMessage all = MakeLogicMessage(LOT_Request_CloseVideoByDevID, LOT_Kind_Request);
    all.param[6] = kDev;
    // With 1 in this parameter the reply goes on to log the device out; with 0 it does not, which
    // the host's own logout depends on.
    all.param[0] = 1;
    LogicMessage allReply = all;
    allReply.result = -1;  // no live video: logged out all the same
    front->OnReply(all, allReply);
    LogicMessage logout;
    ASSERT_TRUE(WaitForCode(LOT_Notify_LogoutDevice, 1, &logout));
    EXPECT_EQ(logout.param[6], kDev);
}

TEST_F(MonitorFrontTest, HostLogoutIsTheDevicesOnlyLogout) {
    const int32_t dev = AddDevice("logout-cam");
    // Makes the device look logged in, as if a login had already succeeded, before the host logs
    // it out.
    dc->GetDeviceInfo(dev)->LoginHandle = 5;
    Playing(4, dev, 0);

    front->LogoutDevice(dev);
    LogicMessage close, logout;
    ASSERT_TRUE(WaitForCode(LOT_Request_CloseVideoByDevID, 1, &close));
    EXPECT_EQ(close.param[6], dev);
    EXPECT_EQ(close.param[0], 0);  // the close reply logs nothing out
    // The window is reset by the logout call itself, without waiting for the module's reply, which
    // is only delivered further down.
    EXPECT_EQ(hub->GetLiveWindow(4)->GetDeviceId(), 0);
    ASSERT_TRUE(WaitForCode(LOT_Notify_LogoutDevice, 1, &logout));
    // Parameter 7 is -1 when the host asked for the logout. A device that went offline gives 1 in
    // the same place.
    EXPECT_EQ(logout.param[7], -1);

    // However late the close reply comes, it posts no second logout that could overtake the host's.
    LogicMessage reply = close;
    reply.result = 0;
    front->OnReply(close, reply);
    // This count could still miss a message on its way. The exact list taken after the flush below
    // settles it.
    EXPECT_EQ(CountOf(LOT_Notify_LogoutDevice), 1u);
    std::vector<int32_t> codes = CodesAfterFlush();
    // The codes come from several modules, so their relative order means nothing. After sorting,
    // the expected list has to be written in ascending order of the code values, which matters
    // when a code is added to it.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes,
              (std::vector<int32_t>{LOT_Request_CloseVideoByDevID, LOT_Notify_LogoutDevice, LOT_Request_StopTalk}));
}

TEST_F(MonitorFrontTest, DeviceGoingOfflineMarksItsWindowsForReopening) {
    const int32_t dev = AddDevice("front-cam");
    Playing(2, dev, 0);
    // The stream type is set to 1 on this window only, so the reopen event can be shown to carry
    // the window's own value.
    Playing(9, dev, 3)->SetStreamType(1);
    Playing(10, dev, 1)->SetBound(false);  // not bound: not reopened
    // Drops the events that came from setting up the device, so the list compared below starts
    // with the status notification.
    events.Clear();

    LogicMessage status = MakeLogicMessage(LOT_Notify_DeviceStatus, LOT_Kind_Notify);
    status.param[6] = dev;
    front->OnNotify(status);  // parameter 7 = 0: nothing
    EXPECT_TRUE(EventCodes().empty());

    status.param[7] = 1;
    front->OnNotify(status);
    using E = std::pair<int32_t, int32_t>;
    // Windows 2 and 9 each give a reopen event followed by a closed event, in the order of their
    // numbers, and the device event comes once at the end. Window 10 adds nothing because it is
    // not bound.
    EXPECT_EQ(EventCodes(), (std::vector<E>{{EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW},
                                            {EVENT_WINDOW, EVT_WND_CLOSED},
                                            {EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW},
                                            {EVENT_WINDOW, EVT_WND_CLOSED},
                                            {EVENT_DEVICE, EVT_DEV_STATUS_CHANGED}}));
    EXPECT_EQ(events.EventsOf(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW)[1].v6, 1);  // the stream type
    // The mark is what a later successful open clears again. A window that is not bound must not
    // get it, or it would count as waiting for a picture.
    EXPECT_TRUE(hub->GetLiveWindow(2)->NeedReopen());
    EXPECT_TRUE(hub->GetLiveWindow(9)->NeedReopen());
    EXPECT_FALSE(hub->GetLiveWindow(10)->NeedReopen());
    LogicMessage logout;
    ASSERT_TRUE(WaitForCode(LOT_Notify_LogoutDevice, 1, &logout));
    EXPECT_EQ(logout.param[7], 1);
    // The bus turns the offline notice into the close of the device's live sessions.
    LogicMessage close;
    ASSERT_TRUE(WaitForCode(LOT_Notify_CloseDeviceVideo, 1, &close));
    EXPECT_EQ(close.param[6], dev);
}

TEST_F(MonitorFrontTest, ClosedRecordFilesOfTwoKilobytesOrLessAreDeleted) {
    const int32_t dev = AddDevice("rec-cam");
    // The two sizes sit on either side of the limit: 2048 bytes is still deleted and 2049 is the
    // smallest file that is kept.
    for (qint64 size : {2048, 2049}) {
        SCOPED_TRACE(size);
        const QString path = home.File(QStringLiteral("clip-%1.h264").arg(size));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(static_cast<int>(size), 'x'));
        f.close();
        LogicMessage m = MakeLogicMessage(LOT_Notify_RecordFileClosed, LOT_Kind_Notify);
        m.param[6] = dev;
        // The message carries the path as bytes in the local encoding, so the QString is converted
        // before it is copied.
        CopyTextField(m.text1, path.toLocal8Bit().constData());
        front->OnNotify(m);
        // The file is gone as soon as OnNotify returns, so the check needs no wait.
        EXPECT_EQ(QFile::exists(path), size > 2048);
    }
}

TEST_F(MonitorFrontTest, OnlyManualFilesChangeTheWindowsRecordingFlag) {
    const int32_t dev = AddDevice("flag-cam");
    CPlayWindow *w = Playing(3, dev, 1);
    // Starts as recording, so the plan file below would be noticed if it cleared the flag.
    w->SetRecording(true);
    LogicMessage m = MakeLogicMessage(LOT_Notify_RecordFileClosed, LOT_Kind_Notify);
    m.param[6] = dev;
    m.param[0] = 1;
    m.param[1] = 0;
    front->OnNotify(m);  // a plan file
    EXPECT_TRUE(w->IsRecording());
    // Nothing else in the message changes, so parameter 4 alone decides whether the window's flag
    // is touched.
    m.param[4] = 1;  // a manual file, recording stopped
    front->OnNotify(m);
    EXPECT_FALSE(w->IsRecording());
}

// ---- sound flags through the exports -----------------------------------------------------------

TEST_F(MonitorFrontTest, SoundFlags) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::function<void()> call;
        std::vector<int32_t> codes;                      // notifications posted
        std::vector<std::pair<int32_t, int32_t>> flags;  // window, isSounding afterwards
    };
    // The cases share the windows of one fixture, so each starts by clearing the playing state and
    // the sound flag of windows 0 to 7. The flag is cleared separately, since some cases set it on
    // a window that plays nothing.
    auto resetAll = [&] {
        for (int32_t i = 0; i < 8; ++i) {
            hub->GetLiveWindow(i)->Reset();
            hub->GetLiveWindow(i)->SetSoundOn(false);
        }
    };
    // The flag changes only together with a posted notification. Opening or closing sound on a
    // window that plays nothing posts nothing and leaves the flag as it was, even when it was on.
    const Case cases[] = {
        {"open playing",
         [&] { Playing(1, kDev, 0); },
         [] { Tavro_Client_OpenSound(1); },
         {LOT_Notify_OpenSound},
         {{1, 1}}},
        {"open stopped", [] {}, [] { Tavro_Client_OpenSound(1); }, {}, {{1, 0}}},
        {"close playing",
         [&] { Playing(1, kDev, 0)->SetSoundOn(true); },
         [] { Tavro_Client_CloseSound(1); },
         {LOT_Notify_CloseSound},
         {{1, 0}}},
        {"close stopped keeps the flag",
         [&] { hub->GetLiveWindow(1)->SetSoundOn(true); },
         [] { Tavro_Client_CloseSound(1); },
         {},
         {{1, 1}}},
        {"open all",
         [&] {
             Playing(1, kDev, 0);
             Playing(2, kDev, 1);
             // This window already sounds, so opening all of them must skip it: three windows
             // play, yet two notifications go out.
             Playing(3, kDev, 2)->SetSoundOn(true);
         },
         [] { Tavro_Client_OpenSound(-1); },
         {LOT_Notify_OpenSound, LOT_Notify_OpenSound},
         {{1, 1}, {2, 1}, {3, 1}, {4, 0}}},
        {"close all",
         [&] {
             Playing(1, kDev, 0)->SetSoundOn(true);
             // Plays but is silent, so closing all sounds posts for window 1 alone.
             Playing(2, kDev, 1);
         },
         [] { Tavro_Client_CloseSound(-1); },
         {LOT_Notify_CloseSound},
         {{1, 0}, {2, 0}}},
        {"playback window",
         [&] { hub->BindPlaybackWindow(0x5, 260); },
         [] { Tavro_Client_OpenSound(260); },
         {},
         {{260, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetAll();
        c.setup();
        const size_t opens = CountOf(LOT_Notify_OpenSound), closes = CountOf(LOT_Notify_CloseSound);
        c.call();
        std::vector<int32_t> codes;
        // Called only for its waiting; the codes it returns are dropped because they would include
        // those of earlier cases.
        CodesAfterFlush();
        // Rebuilds what this case posted from the growth of the counts. If one open had been seen
        // before and three are there now, the list gets two entries. Opens are listed before
        // closes, whatever the order of posting.
        for (size_t i = opens; i < CountOf(LOT_Notify_OpenSound); ++i) codes.push_back(LOT_Notify_OpenSound);
        for (size_t i = closes; i < CountOf(LOT_Notify_CloseSound); ++i) codes.push_back(LOT_Notify_CloseSound);
        EXPECT_EQ(codes, c.codes);
        for (auto [wnd, on] : c.flags) EXPECT_EQ(Tavro_Client_isSounding(wnd), on) << "window " << wnd;
    }
}

// ---- export conventions that need the bus -------------------------------------------------------

TEST_F(MonitorFrontTest, StartPreviewFlagDecidesTheCloseFirst) {
    Playing(3, 11, 0);
    // The export takes the window before the channel, while the front's StartPreview takes the
    // channel first. With window 3 and channel 2, a swap would go unnoticed by the compiler.
    ASSERT_EQ(Tavro_Client_StartPreview(kDev, 3, kCh, 0, 0x100), 1);  // low byte 0: close first
    ASSERT_EQ(Tavro_Client_StartPreview(12, 3, 1, 0, 1), 1);
    ASSERT_TRUE(WaitForCode(LOT_Notify_OpenVideo, 2, nullptr));
    // The close is queued to the same module ahead of its open, so after the second open has
    // arrived this count is final.
    EXPECT_EQ(CountOf(LOT_Request_CloseVideoByWndNo), 1u);
}

TEST_F(MonitorFrontTest, PreviewAllPairsDevicesWithWindowsInOrder) {
    const int32_t first = AddDevice("all-one");
    const int32_t second = AddDevice("all-two");
    // Each device gets one window although it has four channels: the first takes window 0, the
    // second window 1, both with channel 0. The argument 1 comes back in parameter 1 of both
    // opens.
    EXPECT_EQ(Tavro_Client_StartPreviewAll(1), 1);
    ASSERT_TRUE(WaitForCode(LOT_Notify_OpenVideo, 2, nullptr));
    std::vector<std::pair<intptr_t, intptr_t>> opened;  // device, window
    for (const auto &h : monitor->Seen())
        if (h.msg.msg.code == LOT_Notify_OpenVideo) {
            EXPECT_EQ(h.msg.msg.param[0], 0);
            EXPECT_EQ(h.msg.msg.param[1], 1);
            opened.push_back({h.msg.msg.param[6], h.msg.msg.param[8]});
        }
    EXPECT_EQ(opened, (std::vector<std::pair<intptr_t, intptr_t>>{{first, 0}, {second, 1}}));
}

TEST_F(MonitorFrontTest, ManualRecordOfAllWindowsStopsAtOneThatRecords) {
    // Needed because the calls below pass no folder of their own and fall back on this one.
    dc->SetRecordPath(QStringLiteral("/tmp/records"));
    for (int32_t i = 0; i < 3; ++i) Playing(i, kDev, i);
    hub->GetLiveWindow(2)->SetRecording(true);
    // Windows 0 and 1 are started before the walk reaches window 2, which already records and ends
    // it with -1. The two starts already posted are not taken back, so a result of -1 does not
    // mean that nothing was started.
    EXPECT_EQ(Tavro_Client_StartManualRecord(-1, 0, nullptr), -1);
    EXPECT_TRUE(WaitForCode(LOT_Request_StartManualRecord, 2, nullptr));
    EXPECT_EQ(CodesAfterFlush(), (std::vector<int32_t>{LOT_Request_StartManualRecord, LOT_Request_StartManualRecord}));
    EXPECT_EQ(Tavro_Client_StartManualRecord(2, 0, nullptr), -1);     // already records
    EXPECT_EQ(Tavro_Client_StartManualRecord(5, 0, nullptr), -1);     // shows no live video
    EXPECT_EQ(Tavro_Client_StartManualRecord(1, 0, "/tmp/own"), -1);  // its start is under way
    Playing(3, kDev, 3);
    // A playing window with no recording and no pending start is accepted, which shows that the
    // refusals above came from the state of those windows.
    EXPECT_EQ(Tavro_Client_StartManualRecord(3, 0, "/tmp/own"), 1);
}

// A record folder travels whole in its request's text or is refused: a cut folder would record
// into another folder, and every file recorded in it must fit the host's 111-byte path. Manual files
// go to "<folder>/<window + 1>/<17 digits>.avi" with room for the ".h265" name; plan files to
// "<folder>/Ch<channel>_<name cut to fit>/<17 digits>.avi".
TEST_F(MonitorFrontTest, RecordFoldersTravelWholeOrAreRefused) {
    Playing(3, kDev, kCh);
    // Gives a path of exactly the length asked for: the five bytes of "/tmp/" and the rest filled
    // up, so 72 gives 5 + 67.
    const auto folder = [](int bytes) { return "/tmp/" + std::string(static_cast<size_t>(bytes - 5), 'r'); };
    EXPECT_FALSE(front->StartPlanRecordByWnd(3, folder(73).c_str()));
    EXPECT_FALSE(front->StartPlanRecord(kDev, kCh, folder(73).c_str()));
    // For window 3 the name adds a slash, the digit 4, a slash, 17 digits and the five bytes of
    // ".h265", which is 25 bytes. A folder of 86 bytes therefore ends at exactly 111, and 87 would
    // need 112.
    EXPECT_FALSE(front->StartManualRecord(hub->GetLiveWindow(3), folder(87).c_str()));
    // A refused start must not leave the window marked as recording, or every later start on it
    // would be refused as well.
    EXPECT_FALSE(hub->GetLiveWindow(3)->IsRecording());
    EXPECT_EQ(CodesAfterFlush(), std::vector<int32_t>{});

    EXPECT_TRUE(front->StartPlanRecordByWnd(3, folder(72).c_str()));
    EXPECT_TRUE(front->StartPlanRecord(kDev, kCh, folder(72).c_str()));
    EXPECT_TRUE(front->StartManualRecord(hub->GetLiveWindow(3), folder(86).c_str()));
    LogicMessage m;
    // Both ways of starting a plan, by window and by channel, must pass on the same whole folder.
    for (size_t n : {1u, 2u}) {
        ASSERT_TRUE(WaitForCode(LOT_Request_StartPlanRecord, n, &m));
        EXPECT_EQ(std::string(m.text1), folder(72));
    }
    ASSERT_TRUE(WaitForCode(LOT_Request_StartManualRecord, 1, &m));
    EXPECT_EQ(std::string(m.text1), folder(86));
}

TEST_F(MonitorFrontTest, DrawCallbackSlotsByGroupOfPorts) {
    // Its address serves as the user pointer, so a slot can be traced back to the call that filled
    // it.
    int token = 0;
    // The plus sign turns the lambda, which captures nothing, into an ordinary function pointer
    // that can be passed on as a void pointer.
    auto *f = reinterpret_cast<void *>(+[](int32_t, void *, HWND_T, int32_t, int32_t, int32_t, int32_t, void *) {});
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 2, f, &token), 1);
    // Each slot covers 64 ports, so slot 2 runs from 2 * 64 = 128 to 191. Both ends and one port
    // between them are checked.
    for (int32_t port : {128, 150, 191}) {
        EXPECT_EQ(reinterpret_cast<void *>(dc->GetDrawCallbackForPort(port).callback), f) << port;
        EXPECT_EQ(dc->GetDrawCallbackForPort(port).user, &token) << port;
    }
    // The neighbours on either side, 127 in slot 1 and 192 in slot 3, must stay empty.
    for (int32_t port : {127, 192}) EXPECT_EQ(dc->GetDrawCallbackForPort(port).callback, nullptr) << port;
    int other = 0;
    // This call and the next return 1 like the first but store nothing. The loop below finds the
    // first token in slot 2 and no user pointer in the others, so a result of 1 does not prove a
    // registration.
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 7, f, &other), 1);
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(5, 1, f, &other), 1);
    for (int32_t i = 0; i < CDataCenter::kDrawCallbackSlots; ++i)
        EXPECT_EQ(dc->GetDrawCallback(i).user, i == 2 ? static_cast<void *>(&token) : nullptr) << i;
}

// ---- update check --------------------------------------------------------------------------------

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        skyvale::Reset();
        SetServer("127.0.0.1");
        // The export alone, without the rest of the library: the gate is opened by hand.
        tavro::ExportGate::Open();
    }
    // Closes the gate that SetUp opened, so the next test starts with it shut.
    void TearDown() override { tavro::ExportGate::CloseAndDrain(); }
    void SetServer(const QString &server) {
        // A local object, so it is finished with config.ini before the export reads the server
        // from it.
        tavro::IniFile settings(home.File(QStringLiteral("config.ini")));
        settings->setValue(QStringLiteral("Server/UpdateServer"), server);
    }
    tavro_test::TempHome home;
};

TEST_F(UpdateCheckTest, RequestLayoutAndCopyBack) {
    skyvale::UpdateAnswer answer;
    answer.word = 5;
    answer.version = "v2.0";
    answer.title = "title text";
    answer.notes = "release notes";
    skyvale::SetUpdateAnswer(answer);
    // Filled with a visible character, so a terminating zero found later must have been written by
    // the export.
    std::vector<char> buffer(TAVRO_UPDATE_BUFFER_SIZE, '#');
    const std::string version(40, 'V');  // longer than the 32 characters passed on
    std::memcpy(buffer.data(), version.data(), version.size());

    EXPECT_EQ(Tavro_Client_CheckAppUpdate(buffer.data()), 5);

    const auto inits = skyvale::InitCalls();
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].server, "127.0.0.1");
    EXPECT_EQ(inits[0].port, 15010);
    EXPECT_EQ(inits[0].timeoutMs, 5000);
    const auto calls = skyvale::TestUpdateCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flag, 1);
    ASSERT_EQ(calls[0].request.size(), 1188u);
    // Only 32 of the 40 characters are passed on. Byte 36, the first after them, is checked to be
    // zero in the next line, so the other eight have not spilled into the next field.
    EXPECT_EQ(std::string(calls[0].request.begin() + 4, calls[0].request.begin() + 36), std::string(32, 'V'));
    // The request has the caller's layout moved by four bytes: title and notes start at 32 and 160
    // in the buffer and at 36 and 164 here. Neither is sent, so both begin with zero.
    for (size_t i : {size_t(0), size_t(36), size_t(164), size_t(1187)}) EXPECT_EQ(calls[0].request[i], 0) << i;
    ASSERT_EQ(calls[0].clientBlock.size(), 71936u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&calls[0].clientBlock[4]), "1");
    EXPECT_STREQ(reinterpret_cast<const char *>(&calls[0].clientBlock[68]), "2015-06-23-15");

    EXPECT_EQ(std::string(buffer.data(), 4), "v2.0");
    // This byte held a V of the caller's own version before the call, so the zero shows that the
    // shorter answer is properly ended.
    EXPECT_EQ(buffer[4], '\0');
    EXPECT_STREQ(buffer.data() + 32, "title text");
    EXPECT_STREQ(buffer.data() + 160, "release notes");
    // The title field runs from 32 to 159. Its last byte held the filling character and is now
    // zero, so even a title of full length would end before the notes.
    EXPECT_EQ(buffer[159], '\0');
}

TEST_F(UpdateCheckTest, FailuresGiveMinusOne) {
    std::vector<char> buffer(TAVRO_UPDATE_BUFFER_SIZE, 0);
    // A null buffer is turned away before the cloud client is even initialised.
    EXPECT_EQ(Tavro_Client_CheckAppUpdate(nullptr), -1);
    EXPECT_TRUE(skyvale::InitCalls().empty());

    skyvale::UpdateAnswer failing;
    // The export does not pass on the cloud client's own code: -3 arrives as plain -1, although
    // TranslateSdkError would make it -5.
    failing.result = -3;
    skyvale::SetUpdateAnswer(failing);
    EXPECT_EQ(Tavro_Client_CheckAppUpdate(buffer.data()), -1);
    EXPECT_EQ(skyvale::TestUpdateCalls().size(), 1u);

    // Clears the calls recorded by the previous step, so the empty list below speaks for this one
    // alone.
    skyvale::Reset();
    // An initialisation result of 0 counts as failure and must stop the check before the update
    // call.
    skyvale::SetInitResult(0);
    EXPECT_EQ(Tavro_Client_CheckAppUpdate(buffer.data()), -1);
    EXPECT_TRUE(skyvale::TestUpdateCalls().empty());

    skyvale::Reset();
    // With no server configured there is nothing to connect to, so not even the initialisation is
    // tried.
    SetServer(QString());
    EXPECT_EQ(Tavro_Client_CheckAppUpdate(buffer.data()), -1);
    EXPECT_TRUE(skyvale::InitCalls().empty());
}

TEST(SdkErrorTranslation, CloudResultsToLibraryCodes) {
    // The mapping is a table and not a range: -6 gives -5, but its neighbour -7 falls to the
    // default -1, as does -31 next to -30. The code -1 turns into 0 while 0 itself turns into -1,
    // so the two must not be taken for the same value on both sides.
    const std::pair<int32_t, int32_t> cases[] = {
        {-30, -5}, {-11, -5}, {-10, -5}, {-9, -5}, {-6, -5}, {-5, -5}, {-4, -5}, {-3, -5},  {-2, -5},
        {-22, -7}, {-21, -8}, {-12, -4}, {-1, 0},  {-7, -1}, {0, -1},  {1, -1},  {-31, -1},
    };
    for (auto [sdk, code] : cases) EXPECT_EQ(TranslateSdkError(sdk), code) << sdk;
}

}  // namespace
