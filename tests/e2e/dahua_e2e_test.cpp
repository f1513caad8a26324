// Dahua devices as a host sees them through the exports, against the simulated world: the default
// world's recorder logs in, shows live video in a real X11 window and logs out again; a lost link
// reaches the host through the login module; a Dahua recorder's recordings are searched, played
// back and downloaded into a file that holds exactly the recording's stream; searches of 64 files
// and more end once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "data/data_center.h"
#include "e2e/playback_host.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/sim_clips.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

tavro_sim::World &world() { return tavro_sim::World::Instance(); }

// Number under which the live tests register their X11 window. StartPreview and StopPreviewByWnd
// take the same number, and the reopen event hands it back in v3. Playback uses the base fixture's
// kWindow instead.
constexpr int32_t kLiveWindow = 0;

class Dahua : public tavro_test::PlaybackHost {
protected:
    void SetUp() override {
        PlaybackHost::SetUp();
        // A fatal failure or a skip in the base SetUp returns only from that function, so it has
        // to be checked here before anything else is built on it.
        if (HasFatalFailure() || IsSkipped()) return;
        // A recorder that keeps H.264: two 2-second recordings yesterday from 10:00 on channel 0.
        ASSERT_TRUE(AddToWorld(R"({"id": "dahua-h264", "vendor": 3, "address": "127.0.0.42", "port": 37777,
            "user": "admin", "password": "dh264pw", "name": "Yard Recorder", "channels": 2,
            "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25},
            "recordings": [{"channel": 0, "count": 2, "first": "10:00:00", "every": 60, "seconds": 2}]})"));
    }

    // Returns the new id only after a login result with this id in v1 and 1 in v3. A refused add
    // and a login that does not succeed in time both give 0, so a caller's single check for an id
    // above 0 covers both.
    int32_t AddDahua(const char *address, const char *password, const char *name) {
        const int32_t id =
            Tavro_Client_AddDeviceByIP(address, 37777, "admin", password, VendorType_Dahua, name, 0, 0, 0, 1);
        if (id <= 0) return 0;
        // The wait scans the events recorded so far instead of expecting a new one, so a login
        // result that arrives before the wait begins still counts.
        const bool online = WaitUntil([&] {
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == id && e.v3 == 1) return true;
            return false;
        });
        return online ? id : 0;
    }
    static DeviceInfo Stored(int32_t deviceId) {
        DeviceInfo info;
        // The record is zeroed first because the check below does not stop the function: after a
        // failed lookup the caller gets defined bytes rather than leftovers from the stack.
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(Tavro_Client_GetDeviceInfo(deviceId, &info), 1);
        return info;
    }
};

TEST_F(Dahua, TheDefaultRecorderLogsInShowsLiveVideoAndLogsOut) {
    auto live = tavro_test::X11TestWindow::CreateUnmapped(400, 0, 320, 240);
    ASSERT_TRUE(live != nullptr && live->Map());
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kLiveWindow, live->Handle(), 0), 0);

    const int32_t id = AddDahua("127.0.0.40", "dahua123", "Office");
    ASSERT_GT(id, 0);
    const DeviceInfo info = Stored(id);
    EXPECT_EQ(info.AnalogChan, 4);
    EXPECT_EQ(info.AlarmChan, 2);
    EXPECT_GE(info.LoginHandle, 2);
    // The test itself never asks for a clock change, so a recorded call shows that the library set
    // the recorder's time on its own while bringing it online.
    EXPECT_GE(world().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetSetDeviceTime), 1);

    // From here the first open result, close and status change in the recorder belong to this
    // preview and the logout after it, which is what Nth with index 0 relies on.
    events.Clear();
    ASSERT_EQ(Tavro_Client_StartPreview(id, kLiveWindow, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, std::chrono::seconds(10)));
    EXPECT_EQ(events.Nth(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 0).v2, 0);
    // The main stream of channel 0 reaches the SDK as type 2; the lost-link test asks for the sub
    // stream and expects type 3.
    EXPECT_EQ(tavro_test::LastCall("dahua-recorder", tavro_sim::SdkCall::DhnetRealPlay)->detail, "channel=0 type=2");
    ASSERT_TRUE(WaitUntil([&] { return live->LitPixels() > 0; })) << "pictures in the window";
    // Lit pixels are read from the X11 window and drawn frames from the player's own counter, so
    // the picture is confirmed from both sides.
    EXPECT_TRUE(WaitUntil([&] {
        return tavro_player::CPlayerEngine::Instance().GetCounters(kLiveWindow).drawnFrames > 0;
    })) << "frames drawn into the window";
    int32_t width = 0, height = 0;
    // Polls until the call returns 1 with a positive width, so that the two checks below compare a
    // reported size and not the initial zeros.
    EXPECT_TRUE(WaitUntil([&] { return Tavro_Client_GetVideoSize(kLiveWindow, &width, &height) == 1 && width > 0; }));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);

    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(kLiveWindow), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_CLOSED, 1, std::chrono::seconds(10)));
    EXPECT_EQ(world().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetStopRealPlay), 1);

    // No length is passed with the list; the 0 after the id marks its end. The second argument of
    // the call picks the direction: 0 logs out, 1 logs in.
    const int32_t list[] = {id, 0};
    EXPECT_EQ(Tavro_Client_DeviceLoginOrLogout(list, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 1, std::chrono::seconds(10)));
    EXPECT_EQ(events.Nth(EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, 0).v1, id);
    EXPECT_EQ(world().CallCount("dahua-recorder", tavro_sim::SdkCall::DhnetLogout), 1);
}

TEST_F(Dahua, ALostLinkReachesTheHostThroughTheLoginModule) {
    auto live = tavro_test::X11TestWindow::CreateUnmapped(400, 0, 320, 240);
    ASSERT_TRUE(live != nullptr && live->Map());
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kLiveWindow, live->Handle(), 0), 0);
    const int32_t id = AddDahua("127.0.0.40", "dahua123", "Office");
    ASSERT_GT(id, 0);
    // Read while the device is still online; it serves only to name the lost login in the failure
    // text below.
    const int32_t handle = Stored(id).LoginHandle;
    events.Clear();
    ASSERT_EQ(Tavro_Client_StartPreview(id, kLiveWindow, 0, StreamType_Sub, 0), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, 1, std::chrono::seconds(10)));
    EXPECT_EQ(tavro_test::LastCall("dahua-recorder", tavro_sim::SdkCall::DhnetRealPlay)->detail, "channel=0 type=3");

    // The link stays down until the last line, so the device cannot come back online before its
    // state is checked. The host hears of the loss as a request to reopen the window, with the
    // device in v1 and the window in v3.
    world().DropLink("dahua-recorder");
    ASSERT_TRUE(events.WaitFor(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 1, std::chrono::seconds(10)));
    const HostEvent reopen = events.Nth(EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, 0);
    EXPECT_EQ(reopen.v1, id);
    EXPECT_EQ(reopen.v3, kLiveWindow);
    EXPECT_NE(CDataCenter::Instance()->GetDeviceState(id), DeviceState_Online) << "the lost login " << handle;
    world().RestoreLink("dahua-recorder");
}

TEST_F(Dahua, RecordingsAreSearchedPlayedBackAndDownloadedExactly) {
    const int32_t id = AddDahua("127.0.0.42", "dh264pw", "Yard");
    ASSERT_GT(id, 0);
    // Searches channel 0 and expects the two files set up by the fixture. The end event names the
    // device in v1 and the channel in v2.
    const SearchResult found = Search(id, 0, 5, 2);
    ASSERT_EQ(found.files.size(), 2u);
    ASSERT_EQ(found.ends.size(), 1u) << "one end";
    EXPECT_EQ(found.ends[0].v1, id);
    EXPECT_EQ(found.ends[0].v2, 0);
    EXPECT_EQ(found.files[0].EndTime - found.files[0].StartTime, 2);
    EXPECT_EQ(found.files[0].Provider, 0);
    // Channel 1 of this recorder has no recordings. Each of these two lines runs a search of its
    // own, and the end must come even though no file precedes it.
    EXPECT_EQ(Search(id, 1, 6).ends.size(), 1u) << "an empty channel ends once too";
    EXPECT_EQ(Search(id, 1, 6).ends[0].v2, 1);

    // Playback: the file's time span, pictures in the window, the controls, the stop.
    const LocalRecordFile &first = found.files[0];
    ASSERT_EQ(Tavro_Client_PlaybackByFile(kWindow, &first, 1, 0, 0, &tavro_test::ProgressLog::Proc, &progress),
              TAVRO_SUCCESS);
    // The SDK call follows the export's return, so the test waits for it. The wait must succeed
    // before LastCall is dereferenced below.
    ASSERT_TRUE(
        WaitUntil([&] { return world().CallCount("dahua-h264", tavro_sim::SdkCall::DhnetPlayBackByTime) == 1; }));
    EXPECT_EQ(tavro_test::LastCall("dahua-h264", tavro_sim::SdkCall::DhnetPlayBackByTime)->detail,
              "channel=0 span=" + std::to_string(first.StartTime) + ".." + std::to_string(first.EndTime));
    // Five frames are a fifth of a second at 25 frames a second, which leaves most of the 50-frame
    // recording ahead when the pause is sent.
    EXPECT_TRUE(WaitUntil([&] { return Decoded(kWindow) >= 5; })) << "frames decoded in the playback window";
    EXPECT_EQ(Tavro_Client_PasuePlayback(kWindow), 1);
    EXPECT_TRUE(
        WaitUntil([&] { return world().CallCount("dahua-h264", tavro_sim::SdkCall::DhnetPausePlayBack) >= 1; }));
    EXPECT_EQ(tavro_test::LastCall("dahua-h264", tavro_sim::SdkCall::DhnetPausePlayBack)->detail, "pause=1");
    EXPECT_EQ(Tavro_Client_StopPlayback(kWindow), 1);
    // Playback has to be fully closed before the download starts, because the download's wait also
    // reads the count of open transfers on this recorder.
    EXPECT_TRUE(WaitUntil([&] { return world().OpenTransfers("dahua-h264") == 0 && Settled(); }));

    // Download: the file is the recording's elementary stream, byte for byte.
    const QString folder = home.File(QStringLiteral("downloads"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(Tavro_Client_SetDownloadPath(folder.toLocal8Bit().constData()), TAVRO_SUCCESS);
    ASSERT_EQ(Tavro_Client_StartDownloadRecordFile(&found.files[1], &tavro_test::ProgressLog::Proc, &progress),
              TAVRO_SUCCESS);
    QString path;
    // The file may be read only when it is the single one in the folder, no transfer is open, the
    // host has settled and the SDK download was stopped once. Comparing earlier could meet a
    // partly written file. The path is set before the last condition, so it is filled whenever the
    // wait succeeds.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QStringList names = QDir(folder).entryList(QDir::Files);
            if (names.size() != 1 || world().OpenTransfers("dahua-h264") != 0 || !Settled()) return false;
            path = folder + QLatin1Char('/') + names[0];
            return world().CallCount("dahua-h264", tavro_sim::SdkCall::DhnetStopDownload) == 1;
        },
        20000ms));
    // The second search result was requested, hence cluster 2. The trailing space in the pattern
    // keeps 20 or 21 from matching.
    EXPECT_NE(
        tavro_test::LastCall("dahua-h264", tavro_sim::SdkCall::DhnetDownloadByRecordFile)->detail.find("cluster=2 "),
        std::string::npos);
    const tavro_sim::Clip &clip = tavro_test::KeptClip("h264", 176, 144);
    // Also guards the loop below, which takes a remainder by the number of frames.
    ASSERT_FALSE(clip.Empty());
    QByteArray expected;
    // Two seconds at 25 frames a second make 50 frames, and the clip starts over when it is
    // shorter: with a clip of 25 frames, frame 30 would be clip frame 5.
    for (size_t i = 0; i < 50; ++i) {
        const tavro_sim::EncodedFrame &frame = clip.frames[i % clip.frames.size()];
        expected.append(reinterpret_cast<const char *>(frame.data.data()), static_cast<qsizetype>(frame.data.size()));
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == expected) << "the simulated recording, 2 s at 25 frames a second";
    // An independent look at the same file: ffprobe must recognise H.264 and read all 50 frames,
    // so the bytes are a playable stream as well as equal ones.
    const tavro_test::ToolRun probe =
        tavro_test::FfprobeCountingFrames(path.toStdString(), "stream=codec_name,nb_read_frames");
    ASSERT_TRUE(probe.Ok()) << probe.Failure();
    EXPECT_EQ(tavro_test::Trimmed(probe.out), "h264,50");
}

// The Dahua session hands the module a whole search in one answer, however many files it holds:
// 64 files are as many as a full page of the maker's devices, after which a page would follow.
// Either way the host gets every file and then exactly one end.
TEST_F(Dahua, SearchesOf64And70FilesEndOnceAfterTheirFiles) {
    // Files start every 600 seconds from 00:10:00, so even the 70th, at 600 + 69 * 600 = 42000
    // seconds or 11:40:00, stays within the one day searched.
    ASSERT_TRUE(AddToWorld(R"({"id": "dahua-busy", "vendor": 3, "address": "127.0.0.44", "port": 37777,
        "user": "admin", "password": "dhbusy1", "name": "Busy Recorder", "channels": 2,
        "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25},
        "recordings": [
            {"channel": 0, "count": 64, "first": "00:10:00", "every": 600, "seconds": 5},
            {"channel": 1, "count": 70, "first": "00:10:00", "every": 600, "seconds": 5}]})"));
    const int32_t id = AddDahua("127.0.0.44", "dhbusy1", "Busy");
    ASSERT_GT(id, 0);
    struct Case {
        const char *name;
        int32_t channel;
        size_t files;
    };
    const Case cases[] = {
        {"64 files", 0, 64},
        {"70 files", 1, 70},
    };
    // Goes up with each search, so the two searches run under different numbers.
    int32_t query = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SearchResult found = Search(id, c.channel, query++, c.files);
        ASSERT_EQ(found.files.size(), c.files);
        ASSERT_EQ(found.ends.size(), 1u);
        EXPECT_EQ(found.ends[0].v1, id);
        EXPECT_EQ(found.ends[0].v2, c.channel);
        EXPECT_EQ(found.ends[0].v3, -1);
        // The end carries -1 in v3. If the last event of this kind is negative, no file was
        // delivered after the end.
        EXPECT_LT(events.Last(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND).v3, 0) << "the end after the files";
        for (size_t i = 0; i < found.files.size(); ++i) {
            const LocalRecordFile &f = found.files[i];
            EXPECT_EQ(f.DevID, id);
            EXPECT_EQ(f.Channel, c.channel);
            EXPECT_EQ(f.Source, 1);
            // Ties each file to its place in the answer: index 0 starts at 00:10:00 and index 63
            // at 38400 seconds, 10:40:00. A missing, repeated or misplaced file would shift the
            // times and fail here.
            EXPECT_EQ(f.StartTime, Yesterday() + 600 + 600 * static_cast<int64_t>(i));
            EXPECT_EQ(f.EndTime, f.StartTime + 5);
            // The length is bounded by the array, so the check stays inside the field even if no
            // terminator is there.
            EXPECT_NE(strnlen(f.FilePath, sizeof f.FilePath), 0u);
        }
    }
    EXPECT_TRUE(Settled()) << "each search answered";
}

}  // namespace
