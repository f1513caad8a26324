// The playback module on a bus, against a scripted device session and the real decode channels and
// player: record searches and their single end, starts that fail leaving nothing open, sessions
// found by task, download progress past 32 bits, the stall rules on a stepped tick, speed levels,
// download names, and by-time playback and download.
#include "media/playback_mdl.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/text_utils.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "media/decode_channel_manager.h"
#include "media/playback_fake_session.h"
#include "media/playback_session.h"
#include "media/playback_store.h"
#include "player_engine.h"
#include "support/app_sink.h"
#include "support/event_recorder.h"
#include "support/module_bus_setup.h"
#include "support/private_frames.h"
#include "support/session_swap.h"
#include "support/sim_calls.h"
#include "support/sim_clips.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_player::CPlayerEngine;
using tavro_test::AppSink;
using tavro_test::EventRecorder;
using tavro_test::FakeRecordSession;
using tavro_test::WaitUntil;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// One number serves as the window, as the player's channel in the engine and, in several tests, as
// the task id too.
constexpr int32_t kWindow = 256;
constexpr int64_t kTick0 = 1000000;  // the pinned tick the tests start at, in ms

// 2 January 2024 09:00:00, local time.
int64_t NineOClock() {
    // The tm fields count years from 1900 and months from 0, so 124 and 0 mean January 2024. With
    // tm_isdst at -1, mktime works out daylight saving itself. The result depends on the machine's
    // time zone, so expected times are built from this value and not from fixed numbers.
    std::tm when{};
    when.tm_year = 124;
    when.tm_mon = 0;
    when.tm_mday = 2;
    when.tm_hour = 9;
    when.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&when));
}

// Turns seconds back into local calendar fields for the time word of a frame. NineOClock() + 950,
// for example, becomes 09:15:50 on the same day.
uint32_t TimeWordAt(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    return tavro_test::TimeWord(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
}

// Each pair is a parameter index and its value; parameters not listed keep what MakeLogicMessage
// gave them. The index is not checked, so it has to lie within the message's param array.
LogicMessage Message(int32_t code, std::initializer_list<std::pair<int, intptr_t>> params) {
    LogicMessage m = MakeLogicMessage(code, LOT_Kind_Request);
    for (const auto &p : params) m.param[p.first] = p.second;
    return m;
}

class PlaybackMdlTest : public ::testing::Test {
protected:
    // The engine, the store and the application centre are shared by the whole process, so what an
    // earlier test left is cleared before anything is built on them. The module is made here but
    // belongs to the bus once it is installed; the fixture keeps a plain pointer for looking
    // inside and must not delete it.
    void SetUp() override {
        tavro::Lifecycle::Open();
        Engine().ResetAll();
        CPlaybackStore::Instance()->ClearForTests();
        CAppCenter::Instance()->SetHostCallback(&EventRecorder::Callback, &events);
        // The recorder is told which events to keep text for; the tests read text4 of these two.
        events.CaptureTextFor(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED);
        events.CaptureTextFor(EVENT_WINDOW, EVT_WND_TIME_TASK_RUNNING);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        dc->SetOpenGlSupport(0);
        ASSERT_TRUE(CDecodeChannelManager::Instance()->Init(CDecodeChannelManager::kMaxChannels));
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        playback = new CPlayBackMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.playback = playback;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
        sessions.UseForAll(&fake);
    }
    // The order matters. The bus and its modules go first, then JoinSearches lets any held search
    // run out, so that no worker is still calling back when the data centre and the decode
    // channels are taken down. The clock is unpinned because its pins would otherwise reach into
    // the next test.
    void TearDown() override {
        CAppCenter::UnInstance();
        fake.JoinSearches();
        CDataCenter::UnInstance();
        sessions.Restore();
        CDecodeChannelManager::Instance()->Shutdown();
        Engine().ResetAll();
        CPlaybackStore::Instance()->ClearForTests();
        tavro::Clock::UnpinTickForTests();
        tavro::Clock::UnpinNowForTests();
        tavro::Lifecycle::Close();
    }

    // A device online with a login handle of its own (0: offline).
    int32_t AddDevice(const char *name, int32_t loginHandle = 500, int32_t vendor = VendorType_Maker) {
        const int32_t id = tavro_test::AddStoredDevice(name, "127.0.0.77", "x", vendor);
        EXPECT_GT(id, 0) << name;
        DeviceInfo *d = dc->GetDeviceInfo(id);
        // The device record is shared with the module's threads, so the login handle is written
        // under the store's device lock.
        CDeviceInfoManager::DeviceLock lock(store);
        d->LoginHandle = loginHandle;
        return id;
    }

    // File n of a channel: one minute each from 09:00 on.
    static LocalRecordInfo Entry(int32_t deviceId, int32_t channel, int32_t n, uint32_t size = 1000) {
        LocalRecordInfo e{};
        e.DevID = static_cast<uint32_t>(deviceId);
        e.Channel = static_cast<uint16_t>(channel);
        e.Type = 2;
        // The end is the start of the next minute: file 1 runs from 09:01:00 to 09:02:00. The
        // session's own entries end one second earlier, at second 59.
        e.StartTime = NineOClock() + 60 * n;
        e.EndTime = e.StartTime + 60;
        e.FileSize = size;
        std::snprintf(e.FilePath, sizeof e.FilePath, "ch%02d_%05d[M].h264", channel + 1, n);
        return e;
    }
    // A by-file task of `files` entries, stored under its id: a playback of window `window`, or a
    // download (window -1).
    PlaybackFileTask StoreFileTask(int32_t taskId, int32_t deviceId, int32_t window, int files = 1,
                                   int32_t channel = 0) {
        PlaybackFileTask task;
        task.taskId = taskId;
        task.deviceId = deviceId;
        task.channel = channel;
        task.windowNo = window;
        for (int i = 0; i < files; ++i) task.files.push_back(Entry(deviceId, channel, i));
        CPlaybackStore::Instance()->AddFileTask(taskId, task);
        return task;
    }
    PlaybackTimeTask StoreTimeTask(int32_t taskId, int32_t deviceId, int32_t window, int64_t start, int64_t end) {
        PlaybackTimeTask task;
        task.taskId = taskId;
        task.deviceId = deviceId;
        task.windowNo = window;
        task.startTime = start;
        task.endTime = end;
        CPlaybackStore::Instance()->AddTimeTask(taskId, task);
        return task;
    }

    // Posts a request; its reply's result (INT32_MIN when none came).
    int32_t Request(LogicMessage m, std::chrono::milliseconds timeout = 10000ms) {
        m.kind = LOT_Kind_Request;
        // A fresh number for each request ties the reply to it. Without it, an earlier reply with
        // the same code could be taken for this one. The counter starts at 1000, so the first
        // request carries 1001.
        m.seq = ++seq;
        bus->PostRequest(m);
        return sink.ReplyResult(m.code, m.seq, timeout);
    }
    // The directory travels in text1 and the display name in text2. For a download by time that
    // display name comes back in text1 of its progress notes and in text4 of the event that
    // refuses a second one.
    int32_t Start(int32_t taskId, int32_t mode, const std::string &directory = std::string(), int32_t byTime = 0,
                  const std::string &name = std::string()) {
        LogicMessage m = Message(LOT_Request_StartPlayOrDownload, {{0, taskId}, {1, mode}, {6, byTime}});
        CopyTextField(m.text1, directory.c_str());
        CopyTextField(m.text2, name.c_str());
        return Request(m);
    }
    // The device goes in parameter 9. Tests that stop a download pass 0 there and expect the task
    // id to be enough.
    int32_t StopByFile(int32_t taskId, int32_t mode, int32_t deviceId, int32_t channel = 0) {
        return Request(Message(LOT_Request_StopDownload, {{0, taskId}, {1, mode}, {3, channel}, {9, deviceId}}));
    }
    // Every message sent to the host side before this returns has reached the sink: the bus hands
    // messages on in order, and the echo's reply comes after them.
    void Settle() { ASSERT_EQ(Request(Message(LOT_Request_PlaybackEcho, {})), 0); }

    std::vector<ModuleMsg> Notes7() { return sink.Of(LOT_Kind_Notify, LOT_Notify_PlaybackEvent); }
    std::vector<ModuleMsg> Found() { return sink.Of(LOT_Kind_Notify, LOT_Notify_RecordFileFound); }

    // Steps the pinned tick and waits until the session's progress loop has run at the new tick.
    void StepTick(int32_t deviceId, int32_t channel, int32_t mode, int64_t ms) {
        // The pinned tick stands still between steps, so a progress pass at the new tick is
        // recognised by lastPassTick. Without this wait two steps could fall into one pass: 29000
        // and 1000 would be seen only as 30000. Settle then makes sure that the notes of that pass
        // are in the sink before the test counts them.
        tavro::Clock::StepTickForTests(ms);
        const int64_t now = tavro::Clock::TickMs();
        ASSERT_TRUE(WaitUntil([&] { return playback->ViewSession(deviceId, channel, mode).lastPassTick >= now; }));
        Settle();
    }

    tavro_test::TempHome home;
    EventRecorder events;
    AppSink sink;
    FakeRecordSession fake;
    tavro_test::SessionSwap sessions;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CPlayBackMdl *playback = nullptr;
    CLogicMdl *bus = nullptr;
    std::atomic<int32_t> seq{1000};
};

// ---- Record search -----------------------------------------------------------------------------------

LogicMessage SearchMsg(int32_t deviceId, int32_t channel, int32_t queryId) {
    // Parameter 0 is the channel, 3 the query id, 6 the device, and 8 and 9 the span, here 24
    // hours from nine o'clock.
    return Message(LOT_Request_SearchRecordFiles,
                   {{0, channel}, {2, 0}, {3, queryId}, {6, deviceId}, {8, NineOClock()}, {9, NineOClock() + 86400}});
}

TEST_F(PlaybackMdlTest, SearchPagesReachTheHostAndEverySearchEndsOnce) {
    struct Case {
        const char *name;
        std::vector<int32_t> pages;
        size_t files;
        int32_t end;  // the end notification's result; 0 for none
    };
    // A full page holds 64 files. Each script closes with a shorter page, a 0 or a -1, and all of
    // these are expected to lead to the same single end with result -1: 64, 64 and 22 give 150
    // files and one end, while 64, 64 and -1 give 128 files and one end.
    const Case cases[] = {
        {"nothing found", {0}, 0, -1}, {"150 files", {64, 64, 22}, 150, -1}, {"128 files", {64, 64, -1}, 128, -1},
        {"65 files", {64, 1}, 65, -1}, {"session failure", {-1}, 0, -1},
    };
    const int32_t id = AddDevice("recorder");
    int32_t query = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.pages = c.pages;
        }
        // Answered once the search ended.
        EXPECT_EQ(Request(SearchMsg(id, 2, query++)), 0);
        // The reply alone does not show that the notifications have been delivered, so the sink is
        // read only after the echo.
        Settle();
        const auto found = Found();
        size_t files = 0;
        std::vector<ModuleMsg> ends;
        for (const ModuleMsg &m : found) {
            EXPECT_EQ(m.src, MDL_ID_PLAYBACK);
            EXPECT_EQ(m.msg.param[6], id);
            // Result 0 marks a notification that carries a file; any other result marks the end of
            // the search.
            if (m.msg.result == 0) {
                ++files;
            } else {
                ends.push_back(m);
            }
        }
        EXPECT_EQ(files, c.files);
        ASSERT_EQ(ends.size(), c.end != 0 ? 1u : 0u);
        if (c.end != 0) {
            EXPECT_EQ(ends[0].msg.result, c.end);
            EXPECT_EQ(ends[0].msg.param[7], 2);
            // After every file.
            EXPECT_EQ(found.back().msg.result, c.end);
        }
        EXPECT_EQ(playback->OpenSearchCount(), 0u);
        EXPECT_EQ(playback->ParkedCount(), 0u);
        // One stored page per page of files.
        size_t pages = 0;
        // Only positive counts leave a page in the store, so 64, 64 and -1 come to two. The
        // comparison holds for each case by itself because query rises every time, and a new query
        // id drops the pages of the case before.
        for (int32_t count : c.pages) pages += count > 0 ? 1 : 0;
        EXPECT_EQ(CPlaybackStore::Instance()->PageCount(), pages);
    }
    // The condition the session was given.
    const RecordSearchCond cond = fake.Searches().back();
    EXPECT_EQ(cond.LoginHandle, 500);
    EXPECT_EQ(cond.DeviceID, id);
    EXPECT_EQ(cond.Channel, 2);
    EXPECT_EQ(cond.StartTime, NineOClock());
    EXPECT_EQ(cond.EndTime, NineOClock() + 86400);
    EXPECT_EQ(cond.MaxCount, kRecordSearchMaxResults);
}

TEST_F(PlaybackMdlTest, AFoundFileCrossesTheBusAsALocalRecordFileByteForByte) {
    const int32_t id = AddDevice("recorder");
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.pages = {2};
        fake.fullNames = true;
    }
    EXPECT_EQ(Request(SearchMsg(id, 1, 1)), 0);
    Settle();
    const auto found = Found();
    ASSERT_EQ(found.size(), 3u) << "two files and the end";
    EXPECT_EQ(found.back().msg.result, -1);
    // Stops one short of the last notification, which is the end and carries no file.
    for (size_t n = 0; n + 1 < found.size(); ++n) {
        SCOPED_TRACE(n);
        LocalRecordFile file;
        std::memcpy(&file, found[n].msg.text1, sizeof file);
        // Entry reads nothing but the channel from the condition, so setting that is enough to
        // rebuild the entry the session sent.
        RecordSearchCond cond{};
        cond.Channel = 1;
        const RecordFileInfo entry = FakeRecordSession::Entry(cond, static_cast<int32_t>(n));
        EXPECT_EQ(file.DevID, id);
        EXPECT_EQ(file.Channel, 1);
        EXPECT_EQ(file.Wnd, 0);
        EXPECT_EQ(file.Source, 1);
        EXPECT_EQ(file.Type, entry.Type);
        EXPECT_EQ(file.Reserved, entry.VendorWord2);
        EXPECT_EQ(file.FileSize, entry.FileSize);
        EXPECT_EQ(file.Provider, 0);
        // The session's name fills its 108 bytes without a terminator. The copy has to keep all of
        // them and add a zero at index 108; reading on to a zero in the source would take in the
        // fields behind the name.
        EXPECT_EQ(std::string(file.FilePath), std::string(108, 'n'));
        EXPECT_EQ(file.FilePath[108], '\0');
        EXPECT_EQ(file.StartTime, NineOClock() + 60 * static_cast<int64_t>(n));
        EXPECT_EQ(file.EndTime, NineOClock() + 60 * static_cast<int64_t>(n) + 59);
        // Times in 2024 fit in 32 bits, so anything in the upper half would be stray bytes from a
        // field of another width.
        EXPECT_EQ(file.StartTime >> 32, 0);
        // Nothing else of the field is set.
        for (size_t i = sizeof file; i < sizeof found[n].msg.text1; ++i) EXPECT_EQ(found[n].msg.text1[i], 0) << i;
    }
}

TEST_F(PlaybackMdlTest, SearchesThatCannotRunEndOnceWithTheirResult) {
    struct Case {
        const char *name;
        // Called inside the loop and not while the table is built, so each device is added, and
        // the vendor's session removed, only when its own case runs.
        std::function<int32_t()> device;
        int32_t searchReturn;
        bool throughCallback;
        int32_t result;
        bool reachesSession;
    };
    tavro_test::SessionSwap noHikvision;
    const Case cases[] = {
        {"missing device", [] { return 9999; }, 0, false, -1, false},
        {"offline device", [this] { return AddDevice("offline", 0); }, 0, false, -1, false},
        {"vendor without a session",
         [&] {
             noHikvision.Use(VendorType_Hikvision, nullptr);
             return AddDevice("hik", 500, VendorType_Hikvision);
         },
         0, false, -1, false},
        {"refused without the callback", [this] { return AddDevice("refusing"); }, TAVRO_NOT_SUPPORTED, false,
         TAVRO_NOT_SUPPORTED, true},
        {"refused through the callback too", [this] { return AddDevice("reporting"); }, TAVRO_NOT_SUPPORTED, true,
         TAVRO_NOT_SUPPORTED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        fake.ClearCalls();
        const int32_t id = c.device();
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.searchReturn = c.searchReturn;
            fake.refusalThroughCallback = c.throughCallback;
        }
        const int32_t reply = Request(SearchMsg(id, 3, 7));
        EXPECT_NE(reply, INT32_MIN);
        // Together with the line above: a reply must come, and it must be 0 or negative. The exact
        // result is checked on the end notification instead.
        EXPECT_LT(reply, 1);
        Settle();
        const auto found = Found();
        // One notification in every case, also where the session reports the refusal through the
        // callback and then returns it as well. Two ends here would mean that both paths had
        // reported.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].msg.result, c.result);
        EXPECT_EQ(found[0].msg.param[6], id);
        EXPECT_EQ(found[0].msg.param[7], 3);
        EXPECT_EQ(fake.Calls().empty(), !c.reachesSession);
        EXPECT_EQ(playback->OpenSearchCount(), 0u);
        EXPECT_EQ(playback->ParkedCount(), 0u);
        // Brings the vendor's session back, so the cases that follow run with the normal set of
        // sessions.
        noHikvision.Restore();
    }
}

TEST_F(PlaybackMdlTest, ANewQueryIdDropsTheStoredPagesTheSameKeepsThem) {
    const int32_t id = AddDevice("recorder");
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.pages = {64, 3};
    }
    // Each search stores two pages, one of 64 entries and one of 3. The second search has the same
    // query id but another channel, so the store grows to four pages. Index 3 is then the fourth
    // page, with 3 entries. Query id 6 empties the store first, which leaves two pages again.
    EXPECT_EQ(Request(SearchMsg(id, 0, 5)), 0);
    EXPECT_EQ(CPlaybackStore::Instance()->PageCount(), 2u);
    EXPECT_EQ(Request(SearchMsg(id, 1, 5)), 0);
    EXPECT_EQ(CPlaybackStore::Instance()->PageCount(), 4u);
    SearchResultPage page;
    ASSERT_EQ(CPlaybackStore::Instance()->GetSearchResult(3, &page), 0);
    EXPECT_EQ(page.count, 3);
    EXPECT_EQ(page.deviceId, id);
    EXPECT_EQ(page.entries.size(), 3u);
    EXPECT_EQ(Request(SearchMsg(id, 0, 6)), 0);
    EXPECT_EQ(CPlaybackStore::Instance()->PageCount(), 2u);
}

TEST_F(PlaybackMdlTest, TwoSearchesAtOnceGetTheirOwnFilesAndEnds) {
    const int32_t first = AddDevice("first");
    const int32_t second = AddDevice("second");
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.pages = {64, 64, -1};
        fake.holdSearches = true;
    }
    LogicMessage a = SearchMsg(first, 0, 1);
    LogicMessage b = SearchMsg(second, 4, 1);
    a.seq = ++seq;
    b.seq = ++seq;
    // Posted directly, because Request would wait for a reply that a held search cannot give yet.
    bus->PostRequest(a);
    bus->PostRequest(b);
    // Both conditions are needed for a true overlap: the session has received both searches, and
    // the module counts both as open. Only then are the workers let go, so their pages can arrive
    // interleaved.
    ASSERT_TRUE(WaitUntil([&] { return fake.Searches().size() == 2 && playback->OpenSearchCount() == 2; }));
    fake.ReleaseSearches();
    ASSERT_TRUE(sink.Wait(LOT_Kind_Reply, LOT_Request_SearchRecordFiles, 2));
    Settle();
    std::map<intptr_t, size_t> files;
    std::map<intptr_t, int> ends;
    for (const ModuleMsg &m : Found()) {
        const intptr_t device = m.msg.param[6];
        if (m.msg.result != 0) {
            ++ends[device];
            continue;
        }
        ++files[device];
        LocalRecordFile file;
        std::memcpy(&file, m.msg.text1, sizeof file);
        EXPECT_EQ(file.DevID, device);
        // Each device was searched on a channel of its own, so a page credited to the wrong search
        // shows up here even if the totals happen to match.
        EXPECT_EQ(file.Channel, device == first ? 0 : 4);
    }
    EXPECT_EQ(files[first], 128u);
    EXPECT_EQ(files[second], 128u);
    EXPECT_EQ(ends[first], 1);
    EXPECT_EQ(ends[second], 1);
}

TEST_F(PlaybackMdlTest, PagesOfASearchHeldWhileTheModuleGoesReachNothing) {
    const int32_t id = AddDevice("recorder");
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.pages = {64, 64, 5};
        fake.holdSearches = true;
    }
    LogicMessage m = SearchMsg(id, 0, 1);
    m.seq = ++seq;
    bus->PostRequest(m);
    // The module must have the search open before it is deleted; otherwise the test would only
    // show a request that was never handled.
    ASSERT_TRUE(WaitUntil([&] { return playback->OpenSearchCount() == 1; }));
    // The bus and its modules go while the session's worker waits inside the search.
    CAppCenter::Instance()->DeleteLogicMdl();
    // The module went with the bus, so the pointer is dropped before anything can look through it.
    playback = nullptr;
    fake.ReleaseSearches();
    // Joining makes sure that all three pages have been offered to the callback. Without it, the
    // empty results below could simply mean that the worker had not run yet.
    fake.JoinSearches();
    EXPECT_TRUE(Found().empty());
    EXPECT_EQ(CPlaybackStore::Instance()->PageCount(), 0u);
}

// ---- Sessions by task ---------------------------------------------------------------------------------

TEST_F(PlaybackMdlTest, ASecondWindowOnTheChannelIsBusyAndNeverReachesTheFirstWindowsPlayback) {
    const int32_t id = AddDevice("recorder");
    StoreFileTask(256, id, 256);
    StoreFileTask(257, id, 257);
    ASSERT_EQ(Start(256, PlaybackMode_PlayByFile), 0);
    const int32_t handle = fake.LastHandle();
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED));
    const auto opened = events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED).front();
    EXPECT_EQ(opened.v1, id);
    EXPECT_EQ(opened.v2, 0);
    EXPECT_EQ(opened.v3, 256);
    // Reply 2 is the busy answer, distinct from the -1 of a failed start: channel 0 of this device
    // already plays in window 256.
    EXPECT_EQ(Start(257, PlaybackMode_PlayByFile), 2);
    fake.ClearCalls();

    // Every request of window 257 is refused and nothing reaches the session of window 256.
    EXPECT_EQ(StopByFile(257, PlaybackMode_PlayByFile, id), -1);
    EXPECT_EQ(Request(Message(LOT_Request_PausePlayback, {{0, 257}, {1, 0}, {6, 1}})), -1);
    EXPECT_EQ(Request(Message(LOT_Request_SeekPlayback, {{0, 257}, {1, 0}, {7, 500}})), -1);
    // The speed and step requests carry the window in parameter 6, where the stop, pause and seek
    // requests above carry the task in parameter 0. Both ways of naming 257 have to be refused.
    for (int32_t code :
         {LOT_Request_FastPlayback, LOT_Request_SlowPlayback, LOT_Request_NextFrame, LOT_Request_PrevFrame}) {
        EXPECT_EQ(Request(Message(code, {{6, 257}, {1, 0}})), -1) << code;
    }
    EXPECT_TRUE(fake.Calls().empty());
    const auto view = playback->ViewSession(id, 0, PlaybackMode_PlayByFile);
    EXPECT_EQ(view.handle, handle);
    EXPECT_EQ(view.taskId, 256);
    EXPECT_EQ(fake.OpenCount(), 1u);
    EXPECT_EQ(tavro_test::OpenPlayerStreams(256), 1);

    // Window 256's own stop closes it.
    EXPECT_EQ(StopByFile(256, PlaybackMode_PlayByFile, id), 0);
    // The call list was cleared after the second start, so this also shows that the stop reached
    // the session exactly once.
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{"StopPlayback(" + std::to_string(handle) + ")"});
    EXPECT_EQ(fake.OpenCount(), 0u);
    EXPECT_EQ(tavro_test::OpenPlayerStreams(256), 0);
    EXPECT_FALSE(playback->ViewSession(id, 0, PlaybackMode_PlayByFile).exists);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED));
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED).front().v3, 256);
}

TEST_F(PlaybackMdlTest, AStartThatFailsLeavesNothingOpen) {
    struct Case {
        const char *name;
        std::function<void(PlaybackFileTask &)> task;
        std::function<void()> script;
        // The failed seek expects three: the playback is opened, the seek is refused, and the
        // handle just opened is stopped again. A handle of 0, -1 or -25 stands at one, because
        // there is nothing to stop.
        size_t sessionCalls;  // calls that reached the session
        bool portOpened;      // the window's player port was opened (and closed again)
    };
    tavro_test::SessionSwap noSession;
    const Case cases[] = {
        {"stub handle -25", nullptr, [this] { fake.playResult = TAVRO_NOT_SUPPORTED; }, 1, true},
        {"failure -1", nullptr, [this] { fake.playResult = -1; }, 1, true},
        {"failure 0", nullptr, [this] { fake.playResult = 0; }, 1, true},
        {"failed first-file seek", [](PlaybackFileTask &t) { t.seekTime = t.files[0].StartTime + 20; },
         [this] { fake.seekResult = false; }, 3, true},
        {"index outside the list", [](PlaybackFileTask &t) { t.currentIndex.store(3); }, nullptr, 0, false},
        {"vendor without a session", nullptr, [&] { noSession.UseForAll(nullptr); }, 0, false},
    };
    const int32_t id = AddDevice("recorder");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.ClearCalls();
        events.Clear();
        Engine().ClearCallLog(kWindow);
        {
            // A case's script stays in the session until it is changed, so the defaults are put
            // back before the next case sets its own.
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.playResult = FakeRecordSession::kNewHandle;
            fake.seekResult = true;
        }
        PlaybackFileTask task;
        task.taskId = kWindow;
        task.deviceId = id;
        task.windowNo = kWindow;
        task.files = {Entry(id, 0, 0), Entry(id, 0, 1)};
        if (c.task) c.task(task);
        CPlaybackStore::Instance()->AddFileTask(kWindow, task);
        if (c.script) {
            std::lock_guard<std::mutex> lock(fake.mutex);
            c.script();
        }
        const int32_t result = Start(kWindow, PlaybackMode_PlayByFile);
        // Restored right after the start, so that the checks below and the next case find a
        // session again whatever the outcome.
        noSession.Restore();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fake.Calls().size(), c.sessionCalls);
        EXPECT_EQ(fake.OpenCount(), 0u);
        EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0);
        bool opened = false;
        // An open count of 0 looks the same for a port that was never opened and for one that was
        // opened and closed. The call log tells them apart.
        for (const auto &r : Engine().GetCallLog(kWindow)) opened |= r.call == tavro_player::Call::OpenStream;
        EXPECT_EQ(opened, c.portOpened);
        Settle();
        EXPECT_TRUE(events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED).empty());
        const auto view = playback->ViewSession(id, 0, PlaybackMode_PlayByFile);
        // Handle 0 and window -1 are how a view shows that nothing is open.
        EXPECT_EQ(view.handle, 0);
        EXPECT_EQ(view.window, -1);
    }
}

// ---- Progress ------------------------------------------------------------------------------------------

TEST_F(PlaybackMdlTest, DownloadProgressPastThirtyTwoBitsRisesToOneThousandOnce) {
    const int32_t id = AddDevice("recorder");
    StoreFileTask(900, id, -1);
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(Start(900, PlaybackMode_DownloadByFile, folder.toStdString()), 0);
    const int32_t handle = fake.LastHandle();
    // Totals and positions in bytes: multiplied by 1000 each passes 32 bits.
    const uint32_t total = 4000000000u;
    // 4294967 times 1000 is just below 2 to the power of 32 and 4294968 times 1000 just above it;
    // both must give 1, where a 32-bit product would fall back to 0 for the second. Further on,
    // 1000000000 gives 250, 2147483648 gives 536 after rounding down, and 3999999999 gives 999, so
    // 1000 is not reached early. The last value is the end report.
    const std::vector<uint32_t> positions = {0u,          4294967u,    4294968u,    1000000000u,
                                             2147483648u, 3999999999u, 4000000000u, 0xFFFFFFFFu};
    for (uint32_t position : positions) fake.Position(handle, total, position);
    Settle();
    std::vector<int32_t> values;
    for (const ModuleMsg &m : Notes7()) {
        EXPECT_EQ(m.msg.param[0], PlaybackEvent_Download);
        EXPECT_EQ(m.msg.param[1], PlaybackMode_DownloadByFile);
        EXPECT_EQ(m.msg.param[6], 900);
        EXPECT_EQ(m.msg.param[2], 0);
        EXPECT_EQ(m.msg.param[8], id);
        EXPECT_EQ(std::string(m.msg.text1), "ch01_00000[M].h264");
        EXPECT_EQ(QString::fromLocal8Bit(m.msg.text2), playback->ViewSession(id, 0, 2).targetPath);
        values.push_back(static_cast<int32_t>(m.msg.param[7]));
    }
    // The end position and the end report (-1) say 1000 once between them.
    EXPECT_EQ(values, (std::vector<int32_t>{0, 1, 1, 250, 536, 999, 1000}));
    EXPECT_EQ(playback->ViewSession(id, 0, PlaybackMode_DownloadByFile).downloadState, PlaybackDownload_Finished);
    EXPECT_EQ(StopByFile(900, PlaybackMode_DownloadByFile, 0), 0);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED));
    const auto stopped = events.EventsOf(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED).front();
    // The same event serves two cases: -2 here, when a download is stopped, and -1 when a start is
    // refused because the channel is busy.
    EXPECT_EQ(stopped.v3, -2);
    EXPECT_EQ(stopped.text4, "ch01_00000[M].h264");
}

TEST_F(PlaybackMdlTest, APlaybackFileEndsOnceWhenItsEndPositionAndTheEndReportBothCome) {
    const int32_t id = AddDevice("recorder");
    StoreFileTask(kWindow, id, kWindow, 3);
    ASSERT_EQ(Start(kWindow, PlaybackMode_PlayByFile), 0);
    const int32_t handle = fake.LastHandle();
    // 2500 of 5000 is reported as 500 and 5000 of 5000 as 1000. The end report that follows says
    // the same thing again and must add no note.
    fake.Position(handle, 5000, 2500);
    fake.Position(handle, 5000, 5000);
    fake.Position(handle, 5000, 0xFFFFFFFFu);
    Settle();
    std::vector<int32_t> values;
    for (const ModuleMsg &m : Notes7()) {
        EXPECT_EQ(m.msg.param[0], PlaybackEvent_Position);
        EXPECT_EQ(m.msg.param[1], PlaybackMode_PlayByFile);
        EXPECT_EQ(m.msg.param[6], kWindow);
        values.push_back(static_cast<int32_t>(m.msg.param[7]));
    }
    EXPECT_EQ(values, (std::vector<int32_t>{500, 1000}));
    // The next file's start reports its end again.
    EXPECT_EQ(StopByFile(kWindow, PlaybackMode_PlayByFile, id), 0);
    ASSERT_EQ(Start(kWindow, PlaybackMode_PlayByFile), 0);
    // Only the end report is sent this time, with no end position before it, so it alone must
    // produce the 1000. A mark left from the first run would swallow it.
    fake.Position(fake.LastHandle(), 5000, 0xFFFFFFFFu);
    Settle();
    EXPECT_EQ(static_cast<int32_t>(Notes7().back().msg.param[7]), 1000);
    // The sink was not cleared, so the count is 500 and 1000 from the first run and 1000 from the
    // second.
    EXPECT_EQ(Notes7().size(), 3u);
}

// The stall rules, one row each: a download whose data stops, a playback by time whose picture
// stays; the tick is pinned and stepped, and every step waits for the progress pass at its tick.
TEST_F(PlaybackMdlTest, StallRulesOnTheSteppedTick) {
    constexpr int64_t kPause = -1;  // a step that toggles pause
    struct Case {
        const char *name;
        bool download;
        uint32_t position;  // download: bytes of 1000 (0xFFFFFFFF the end); playback: per mille of the span
        std::vector<int64_t> steps;
        int ends;    // event 3 with 1000 after the data stopped
        int stalls;  // event 9
    };
    // The downloads fall silent for 29, 30, 30.5 and 31 seconds. From 30 on, one at 960 is taken
    // as ended, once, while one at 940 reports a stall on each of the three passes. A playback
    // must sit near its end for over 30 seconds too, and time before or during a pause does not
    // count: 20 seconds after resuming are too few, and 11 more are enough.
    const Case cases[] = {
        {"download silent at 960", true, 960, {29000, 1000, 500, 500}, 1, 0},
        {"download silent at 940", true, 940, {29000, 1000, 500, 500}, 0, 3},
        {"download that ended", true, 0xFFFFFFFFu, {31000, 500}, 0, 0},
        {"playback held at 950 for 31 s", false, 950, {1000, 31000, 1000, 1000}, 1, 0},
        {"playback held at 900", false, 900, {1000, 31000, 1000}, 0, 0},
        {"playback held at 950, paused", false, 950, {1000, 20000, kPause, 20000, kPause, 20000}, 0, 0},
        {"playback held at 950, paused, then 31 s",
         false,
         950,
         {1000, 20000, kPause, 20000, kPause, 20000, 11000},
         1,
         0},
    };
    const tavro_sim::Clip &clip = tavro_test::KeptClip("h264", 160, 120);
    ASSERT_FALSE(clip.Empty());
    const int32_t id = AddDevice("recorder");
    const int64_t start = NineOClock();
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    int32_t taskId = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same tick, so the steps of one do not add to the silence
        // measured in the next.
        tavro::Clock::PinTickForTests(kTick0);
        const int32_t mode = c.download ? PlaybackMode_DownloadByFile : PlaybackMode_PlayByTime;
        ++taskId;
        if (c.download) {
            StoreFileTask(taskId, id, -1);
            ASSERT_EQ(Start(taskId, mode, folder.toStdString()), 0);
            fake.Position(fake.LastHandle(), 1000, c.position);
        } else {
            // The span is 1000 seconds long, so an offset in seconds is also the position per
            // mille: a picture at start + 950 stands at 950.
            StoreTimeTask(taskId, id, kWindow, start, start + 1000);
            ASSERT_EQ(Start(taskId, mode), 0);
            // The window shows a picture of that time in the span.
            const auto frame = tavro_test::IFrame(clip.frames[0].data, 25, 160, 120, TimeWordAt(start + c.position));
            // Decoding runs apart from this thread, so the frame is fed again until the engine
            // shows its time. Only from then on does the picture stand still at the wanted
            // position.
            ASSERT_TRUE(WaitUntil([&] {
                fake.Feed(fake.LastHandle(), frame);
                return Engine().GetCurrentFrameTime(kWindow) == static_cast<uint32_t>(start + c.position);
            }));
        }
        Settle();
        // Drops the notes made while the case was set up. For the download that ended, this
        // includes its one 1000, which is why no end is expected from the steps.
        sink.Clear();
        for (int64_t step : c.steps) {
            // The same request pauses and resumes, and it leaves the pinned tick where it is.
            if (step == kPause) {
                ASSERT_EQ(Request(Message(LOT_Request_PausePlayback, {{0, taskId}, {1, mode}})), 0);
                continue;
            }
            StepTick(id, 0, mode, step);
        }
        int ends = 0;
        int stalls = 0;
        for (const ModuleMsg &m : Notes7()) {
            EXPECT_EQ(m.msg.param[6], taskId);
            if (m.msg.param[0] == PlaybackEvent_Position && static_cast<int32_t>(m.msg.param[7]) == 1000) ++ends;
            if (m.msg.param[0] == PlaybackEvent_Stalled) ++stalls;
            if (!c.download) {
                EXPECT_EQ(m.msg.param[0], PlaybackEvent_Position);
                // A playback may repeat the position it is held at or report the end; any other
                // value would mean that the position moved without a new picture.
                EXPECT_TRUE(static_cast<int32_t>(m.msg.param[7]) == static_cast<int32_t>(c.position) ||
                            static_cast<int32_t>(m.msg.param[7]) == 1000)
                    << static_cast<int32_t>(m.msg.param[7]);
            }
        }
        EXPECT_EQ(ends, c.ends);
        EXPECT_EQ(stalls, c.stalls);
        if (c.download) {
            EXPECT_EQ(StopByFile(taskId, mode, 0), 0);
        } else {
            EXPECT_EQ(Request(Message(LOT_Request_StopDownload, {{0, taskId}, {1, mode}})), 0);
        }
        // An open handle would keep the channel busy and make the next case's start fail.
        EXPECT_EQ(fake.OpenCount(), 0u);
    }
}

// ---- Speed and steps --------------------------------------------------------------------------------------

TEST_F(PlaybackMdlTest, SpeedLevelsAndStepsReachTheSessionAsTheTableSays) {
    constexpr int32_t F = LOT_Request_FastPlayback;
    constexpr int32_t S = LOT_Request_SlowPlayback;
    constexpr int32_t P = LOT_Request_PausePlayback;
    constexpr int32_t N = LOT_Request_NextFrame;
    constexpr int32_t B = LOT_Request_PrevFrame;
    struct Case {
        const char *name;
        std::vector<int32_t> requests;
        std::vector<int32_t> replies;
        std::vector<std::string> calls;  // "%h" stands for the play handle
    };
    // Replies: -1 for a speed request or step that was carried out, 1 for one refused at the limit
    // or not possible, 0 for the pause. Coming back from slow, the levels run 2, 1, 0, and normal
    // speed is still sent as SlowPlayback with level 0. After a pause, the next faster request
    // starts at level 1 and not at 3. A step makes no call on the session at all.
    const Case cases[] = {
        {"three faster, a refused fourth, then two slower",
         {F, F, F, F, S, S},
         {-1, -1, -1, 1, -1, -1},
         {"FastPlayback(%h, 0, 1)", "FastPlayback(%h, 0, 2)", "FastPlayback(%h, 0, 3)", "FastPlayback(%h, 0, 3)",
          "FastPlayback(%h, 0, 2)"}},
        {"slower twice, then faster back",
         {S, S, F, F},
         {-1, -1, -1, -1},
         {"SlowPlayback(%h, 0, 1)", "SlowPlayback(%h, 0, 2)", "SlowPlayback(%h, 0, 1)", "SlowPlayback(%h, 0, 0)"}},
        {"a pause returns to normal speed",
         {F, F, P, F},
         {-1, -1, 0, -1},
         {"FastPlayback(%h, 0, 1)", "FastPlayback(%h, 0, 2)", "PausePlayback(%h, 1)", "FastPlayback(%h, 0, 1)"}},
        {"a step forward, a step back a stream cannot take", {N, B}, {-1, 1}, {}},
    };
    const int32_t id = AddDevice("recorder");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreFileTask(kWindow, id, kWindow);
        ASSERT_EQ(Start(kWindow, PlaybackMode_PlayByFile), 0);
        const std::string handle = std::to_string(fake.LastHandle());
        fake.ClearCalls();
        std::vector<int32_t> replies;
        for (int32_t code : c.requests) {
            // The pause names its task in parameter 0, the speed and step requests their window in
            // parameter 6. Both are kWindow here, because the task was stored under the window's
            // number.
            replies.push_back(code == P ? Request(Message(code, {{0, kWindow}, {1, 0}, {6, 1}}))
                                        : Request(Message(code, {{6, kWindow}, {1, 0}})));
        }
        EXPECT_EQ(replies, c.replies);
        std::vector<std::string> want;
        // The loop takes each call by value, so the table keeps its placeholder. Each expected
        // call must contain one, since replace throws when find comes back empty.
        for (std::string call : c.calls) want.push_back(call.replace(call.find("%h"), 2, handle));
        EXPECT_EQ(fake.Calls(), want);
        // The session's list is empty for the steps, so the proof that the forward step took place
        // has to come from the player's log and the paused state.
        if (std::find(c.requests.begin(), c.requests.end(), N) != c.requests.end()) {
            std::vector<std::string> player;
            for (const auto &r : Engine().GetCallLog(kWindow)) player.push_back(r.text);
            EXPECT_NE(std::find(player.begin(), player.end(), "NextFrame()"), player.end());
            EXPECT_TRUE(playback->ViewSession(id, 0, 0).paused);
        }
        EXPECT_EQ(StopByFile(kWindow, PlaybackMode_PlayByFile, id), 0);
    }
}

// ---- Download names -----------------------------------------------------------------------------------------

TEST_F(PlaybackMdlTest, DownloadNamesStayInTheDirectoryNeverReplaceAFileAndRefuseLongPaths) {
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Chosen to collide: without leading zeros 1, 23, 45 and 12, 3, 45 both read 12345, so two
    // different times lead to the same file name and the later download has to take a suffix.
    const QDateTime early(QDate(2024, 3, 5), QTime(1, 23, 45));
    const QDateTime late(QDate(2024, 3, 5), QTime(12, 3, 45));
    struct Case {
        const char *name;
        const char *deviceName;
        QDateTime when;
        QString directory;
        QString target;  // empty: refused
    };
    // 230 characters plus the slash and Lobby_1_20243512345.h264 make 255 by themselves, so with
    // the folder in front the path is too long wherever the temporary directory lies.
    const QString longDirectory = folder + QLatin1Char('/') + QString(230, QLatin1Char('d'));
    ASSERT_TRUE(QDir().mkpath(longDirectory));
    const Case cases[] = {
        {"stamp without leading zeros", "Lobby", QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)), folder,
         folder + "/Lobby_1_202435789.h264"},
        {"01:23:45", "Gate", early, folder, folder + "/Gate_1_20243512345.h264"},
        {"12:03:45 of the same day keeps the first", "Gate", late, folder, folder + "/Gate_1_20243512345_1.h264"},
        {"and again", "Gate", late, folder, folder + "/Gate_1_20243512345_2.h264"},
        {"a device name with slashes", "../up/and\\away", early, folder, folder + "/.._up_and_away_1_20243512345.h264"},
        {"a control character", "tab\there", early, folder, folder + "/tab_here_1_20243512345.h264"},
        {"a path past 255 bytes", "Lobby", early, longDirectory, QString()},
        {"no directory", "Lobby", early, QString(), QString()},
    };
    int32_t taskId = 2000;
    std::map<std::string, int32_t> devices;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A device is added once per name. The three downloads of Gate must come from the same
        // device for their names to clash.
        if (devices.count(c.deviceName) == 0) devices[c.deviceName] = AddDevice(c.deviceName);
        const int32_t id = devices[c.deviceName];
        // The name's stamp comes from the current time, so the wall clock is pinned to the case's
        // time before the start.
        tavro::Clock::PinNowForTests(c.when);
        fake.ClearCalls();
        StoreFileTask(++taskId, id, -1);
        const int32_t result = Start(taskId, PlaybackMode_DownloadByFile, c.directory.toStdString());
        if (c.target.isEmpty()) {
            EXPECT_EQ(result, -1);
            // The path must be refused before the session is asked, or a download would already be
            // running with no usable target.
            EXPECT_TRUE(fake.Calls().empty());
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fake.Calls(), std::vector<std::string>{"DownLoadByRecordFile(0, ch01_00000[M].h264, " +
                                                         c.target.toStdString() + ")"});
        EXPECT_TRUE(QFileInfo::exists(c.target));
        // Compares the parent directory, so a device name with slashes or a leading double dot
        // that led out of the folder would be caught.
        EXPECT_EQ(QFileInfo(c.target).absolutePath(), QFileInfo(folder).absoluteFilePath());
        EXPECT_EQ(StopByFile(taskId, PlaybackMode_DownloadByFile, 0), 0);
    }
    // Every file stayed.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 6);
}

TEST(PlaybackSessionNames, StampsAndSafeNames) {
    struct Stamp {
        QDateTime when;
        const char *stamp;
    };
    // 11 January and 1 November at the same time of day give the same stamp, 2024111234. A stamp
    // therefore does not identify a moment, and a file name built from it needs a check against
    // existing files.
    const Stamp stamps[] = {
        {QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)), "202435789"},
        {QDateTime(QDate(2024, 1, 11), QTime(2, 3, 4)), "2024111234"},
        {QDateTime(QDate(2024, 11, 1), QTime(2, 3, 4)), "2024111234"},
        {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59)), "20241231235959"},
    };
    for (const Stamp &s : stamps) EXPECT_EQ(CPlaybackSession::DownloadStamp(s.when).toStdString(), s.stamp);
    // Both slashes, the newline and the control character each become one underscore, so the
    // length in characters stays the same.
    EXPECT_EQ(SafeNamePart(QStringLiteral("a/b\\c\nd\x01")), QStringLiteral("a_b_c_d_"));
}

// ---- By time --------------------------------------------------------------------------------------------------

TEST_F(PlaybackMdlTest, ByTimePlaybackOpensSeeksByRestartAndClosesAndADownloadGetsTheVendorsName) {
    const int32_t id = AddDevice("recorder");
    const int64_t start = NineOClock();
    StoreTimeTask(3001, id, kWindow, start, start + 3600);
    ASSERT_EQ(Start(3001, PlaybackMode_PlayByTime), 0);
    int32_t handle = fake.LastHandle();
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED));
    EXPECT_EQ(fake.Calls().back(), tavro_sdk::Format("PlaybackByTime(0, %lld, %lld)", static_cast<long long>(start),
                                                     static_cast<long long>(start + 3600)));
    // A seek without the restart flag does nothing; with it the playback starts again there.
    fake.ClearCalls();
    // Parameter 6 is the restart flag and parameter 7 the position per mille.
    EXPECT_EQ(Request(Message(LOT_Request_SeekPlayback, {{0, 3001}, {1, 1}, {6, 0}, {7, 500}})), -1);
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_EQ(Request(Message(LOT_Request_SeekPlayback, {{0, 3001}, {1, 1}, {6, 1}, {7, 500}})), 0);
    // 500 per mille of 3600 seconds is 1800, so the new playback runs from start + 1800 to the
    // unchanged end. The old handle is stopped before the new one is opened.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                                "StopPlayback(" + std::to_string(handle) + ")",
                                tavro_sdk::Format("PlaybackByTime(0, %lld, %lld)", static_cast<long long>(start + 1800),
                                                  static_cast<long long>(start + 3600))}));
    // The restart brings a new handle, and the session view must follow it; positions sent for the
    // old one would no longer find an open playback.
    handle = fake.LastHandle();
    EXPECT_EQ(playback->ViewSession(id, 0, PlaybackMode_PlayByTime).handle, handle);
    EXPECT_EQ(Request(Message(LOT_Request_StopDownload, {{0, 3001}, {1, 1}})), 0);
    EXPECT_EQ(fake.OpenCount(), 0u);
    EXPECT_EQ(tavro_test::OpenPlayerStreams(kWindow), 0);

    // A download by time: the vendor names the file, and a download of the channel by file waits.
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.producedName = std::string(40, 'x');  // longer than the name field: cut and terminated
    }
    StoreTimeTask(3002, id, -1, start, start + 600);
    ASSERT_EQ(Start(3002, PlaybackMode_DownloadByTime, folder.toStdString(), 0, "the day's first ten minutes"), 0);
    const auto view = playback->ViewSession(id, 0, PlaybackMode_DownloadByTime);
    // The target is the name the session wrote back, cut to the field, without the folder in front
    // of it.
    EXPECT_EQ(view.targetPath.toStdString(), std::string(kDownloadNameSize - 1, 'x'));
    fake.Position(fake.LastHandle(), 100, 50);
    Settle();
    const ModuleMsg note = Notes7().back();
    EXPECT_EQ(note.msg.param[0], PlaybackEvent_Download);
    EXPECT_EQ(note.msg.param[1], PlaybackMode_DownloadByTime);
    // text1 carries the name the request gave and text2 the one the session produced, so the two
    // can differ for the same download.
    EXPECT_EQ(std::string(note.msg.text1), "the day's first ten minutes");
    EXPECT_EQ(std::string(note.msg.text2), std::string(kDownloadNameSize - 1, 'x'));

    StoreFileTask(3003, id, -1);
    // The running download is by time and the new one by file, yet the answer is busy: the two
    // kinds share the channel's one place for downloads.
    EXPECT_EQ(Start(3003, PlaybackMode_DownloadByFile, folder.toStdString()), 2);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED));
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED).front().v3, -1);
    // A second download by time of the channel is refused too.
    StoreTimeTask(3004, id, -1, start, start + 60);
    EXPECT_EQ(Start(3004, PlaybackMode_DownloadByTime, folder.toStdString(), 0, "again"), 2);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_TIME_TASK_RUNNING));
    // The event returns the name of the download that was refused, not of the one still running.
    EXPECT_EQ(events.EventsOf(EVENT_WINDOW, EVT_WND_TIME_TASK_RUNNING).front().text4, "again");
    EXPECT_EQ(Request(Message(LOT_Request_StopDownload, {{0, 3002}, {1, 3}})), 0);
    EXPECT_EQ(fake.OpenCount(), 0u);
}

TEST_F(PlaybackMdlTest, RequestsItDoesNotServeAreAnsweredAtOnce) {
    // A request the module does not handle still gets a reply, here -1, so a caller waiting for it
    // is not left to its timeout.
    EXPECT_EQ(Request(Message(LOT_Request_ClosePlaybackWindow, {{0, kWindow}})), -1);
    EXPECT_EQ(Request(Message(LOT_Request_PlaybackEcho, {})), 0);
    EXPECT_EQ(Request(Message(499, {})), -1);
    // Tasks that do not exist.
    EXPECT_EQ(Start(77, PlaybackMode_PlayByFile), 0);
    // Without a stored task the stop and the speed request fail with -1, while the start above is
    // answered with 0.
    EXPECT_EQ(StopByFile(77, PlaybackMode_PlayByFile, 1), -1);
    EXPECT_EQ(Request(Message(LOT_Request_FastPlayback, {{6, 77}, {1, 0}})), -1);
    // No request may be left waiting, and asking for an unknown task must not create a session
    // entry.
    EXPECT_EQ(playback->PendingCount(), 0u);
    EXPECT_EQ(playback->SessionCount(), 0u);
}

}  // namespace
