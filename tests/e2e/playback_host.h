// What the playback tests share as a host: the library started with the administrator logged in,
// a simulated archive recorder with short recordings (yesterday, channel 0: three of 2 s from 10:00
// a minute apart, tagged "[R]", "[M]", "[R]"; channel 1: one of 20 s at 11:00) logged in, two
// playback windows 256 and 257 bound to X11 windows, a recorder of the progress procedures and the
// record search as the host runs it.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "common/clock.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/private_frames.h"
#include "support/requirement.h"
#include "support/sim_clips.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace tavro_test {

// Every call of the host's progress procedures.
class ProgressLog {
public:
    struct Call {
        std::thread::id thread;
        int32_t window;
        int32_t value;
        uint32_t played;
    };

    static void TAVRO_CALL Proc(int32_t window, int32_t value, int32_t playedLow, int32_t, void *user) {
        auto *self = static_cast<ProgressLog *>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_calls.push_back(Call{std::this_thread::get_id(), window, value, static_cast<uint32_t>(playedLow)});
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<int32_t> Values(int32_t window) {
        std::vector<int32_t> out;
        for (const Call &c : Calls())
            if (c.window == window) out.push_back(c.value);
        return out;
    }
    size_t Ends(int32_t window) {
        size_t ends = 0;
        for (int32_t v : Values(window)) ends += v == -1 ? 1 : 0;
        return ends;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Writes `seconds` of the simulated 176 x 144 clip at 25 frames a second to `path` in the maker's
// framing, as the raw recorder and a device download write it, the key frames stamped with their
// time from `start` (seconds since 1970, local time in the header). False when it was not written.
inline bool WriteRawRecording(const QString &path, int seconds, int64_t start) {
    const tavro_sim::Clip &clip = KeptClip("h264", 176, 144);
    if (clip.Empty()) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const int frames = seconds * 25;
    for (int i = 0; i < frames; ++i) {
        const tavro_sim::EncodedFrame &frame = clip.frames[static_cast<size_t>(i) % clip.frames.size()];
        Bytes bytes;
        if (frame.key) {
            const time_t when = static_cast<time_t>(start + i / 25);
            std::tm local{};
            localtime_r(&when, &local);
            bytes = IFrame(frame.data, 25, 176, 144,
                           TimeWord(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                    local.tm_sec));
        } else {
            bytes = PFrame(frame.data);
        }
        if (file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size())) !=
            static_cast<qint64>(bytes.size())) {
            return false;
        }
    }
    return file.flush();
}

// A local descriptor (Source 0) of a recording file of the archive's channel 0.
inline LocalRecordFile LocalFile(const QString &path, int64_t start, int64_t end, int32_t type, int32_t device) {
    LocalRecordFile f;
    std::memset(&f, 0, sizeof f);
    f.DevID = device;
    f.Channel = 0;
    f.Source = 0;
    f.Type = type;
    f.FileSize = static_cast<int32_t>(QFile(path).size() / 1024);
    f.Provider = VendorType_Maker;
    const QByteArray local = path.toLocal8Bit();
    std::memcpy(f.FilePath, local.constData(), std::min(sizeof f.FilePath - 1, static_cast<size_t>(local.size())));
    f.StartTime = start;
    f.EndTime = end;
    return f;
}

class PlaybackHost : public ::testing::Test {
protected:
    static constexpr int32_t kWindow = 256;
    static constexpr int32_t kSecondWindow = 257;
    static constexpr int kWidth = 176;
    static constexpr int kHeight = 144;

    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            windows[i] = X11TestWindow::CreateUnmapped(i * (kWidth + 10), 0, kWidth, kHeight);
        }
        TAVRO_REQUIRE(windows[0] != nullptr && windows[1] != nullptr && windows[0]->Map() && windows[1]->Map(),
                      "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_player::CPlayerEngine::Instance().ResetAll();
        ASSERT_TRUE(AddArchiveToWorld());
        ASSERT_TRUE(StartAsAdministrator(home, events, "adm42", &started));
        events.CaptureBytesFor(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, sizeof(LocalRecordFile));
        for (int32_t code : {EVT_WND_DOWNLOAD_FILE_REFUSED, EVT_WND_TIME_TASK_RUNNING}) {
            events.CaptureTextFor(EVENT_WINDOW, code);
        }
        archive = AddLoggedIn("127.0.0.61", "arc12345", "Archive");
        ASSERT_GT(archive, 0);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kWindow, windows[0]->Handle(), 1), 0);
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kSecondWindow, windows[1]->Handle(), 1), 0);
    }
    void TearDown() override {
        // A test that pinned the clock seam's tick lets it go first: the stop waits on it.
        tavro::Clock::UnpinTickForTests();
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
    }

    static bool AddArchiveToWorld() {
        return AddToWorld(R"({"id": "archive", "vendor": 0, "address": "127.0.0.61", "port": 34567,
            "user": "admin", "password": "arc12345", "name": "Archive", "channels": 2,
            "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25},
            "recordings": [
                {"channel": 0, "count": 3, "first": "10:00:00", "every": 60, "seconds": 2,
                 "tags": ["[R]", "[M]", "[R]"]},
                {"channel": 1, "count": 1, "first": "11:00:00", "seconds": 20}]})");
    }
    // A device of the world file's form added to the world.
    static bool AddToWorld(const char *json) {
        Json::Value value;
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        tavro_sim::DeviceProfile profile;
        std::string error;
        return reader->parse(json, json + std::strlen(json), &value, &error) &&
               tavro_sim::World::ParseDevice(value, &profile, &error) &&
               tavro_sim::World::Instance().AddDevice(profile, &error);
    }

    // A device (the maker's unless said) added through the exports and logged in (0 when it did not
    // log in).
    int32_t AddLoggedIn(const char *address, const char *password, const char *name, int32_t port = 34567,
                        int32_t vendor = VendorType_Maker) {
        const int32_t id = Tavro_Client_AddDeviceByIP(address, port, "admin", password, vendor, name, 0, 0, 0, 1);
        if (id <= 0) return 0;
        const bool online = WaitUntil([&] {
            for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
                if (e.v1 == id && e.v3 == 1) return true;
            return false;
        });
        return online ? id : 0;
    }

    // Midnight that began yesterday, local time.
    static int64_t Yesterday() { return QDate::currentDate().addDays(-1).startOfDay().toSecsSinceEpoch(); }

    struct SearchResult {
        std::vector<LocalRecordFile> files;
        std::vector<HostEvent> ends;  // (1, 12) with a negative value 3
    };
    // A day's search of a device channel as the host sees it: the files in their order and the end
    // events, once the search was answered (no request of the host side waits any more) and, when
    // `files` is given, that many files came.
    SearchResult Search(int32_t deviceId, int32_t channel, int32_t queryId, size_t files = 0, int32_t type = 0) {
        events.Clear();
        EXPECT_EQ(Tavro_Client_QueryDeviceRecord(deviceId, channel, Yesterday(), Yesterday() + 86400, type, queryId),
                  0);
        SearchResult result;
        EXPECT_TRUE(WaitUntil([&] {
            const auto found = events.EventsOf(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND);
            size_t count = 0;
            bool ended = false;
            for (const HostEvent &e : found) {
                count += e.v3 >= 0 ? 1 : 0;
                ended |= e.v3 < 0;
            }
            // Every search ends with one end event, after all its files.
            return ended && count >= files && CAppCenter::Instance()->PendingCount() == 0;
        }));
        for (const HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND)) {
            if (e.v3 < 0) {
                result.ends.push_back(e);
                continue;
            }
            LocalRecordFile file;
            std::memcpy(&file, e.bytes4.data(), sizeof file);
            result.files.push_back(file);
        }
        return result;
    }

    // Every request of the host side was answered: what the exports sent has been handled.
    static bool Settled() {
        return WaitUntil([] { return CAppCenter::Instance()->PendingCount() == 0; });
    }

    // Window status as the host reads it: {play state, window type}.
    static std::pair<int32_t, int32_t> Status(int32_t window) {
        int32_t type = -1;
        const int32_t state = Tavro_Client_GetPlaybackStatus(window, &type);
        return {state, type};
    }
    // (3, 15) events of a window: value 3 (0 started, 1 stopped) in order.
    std::vector<int32_t> WindowStates(int32_t window) {
        std::vector<int32_t> out;
        for (const HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_PLAYBACK_STATE))
            if (e.v5 == window) out.push_back(e.v3);
        return out;
    }
    static uint64_t Decoded(int32_t port) {
        return tavro_player::CPlayerEngine::Instance().GetCounters(port).decodedFrames;
    }

    TempHome home;
    EventRecorder events;
    ProgressLog progress;
    std::unique_ptr<X11TestWindow> windows[2];
    bool started = false;
    int32_t archive = 0;
};

}  // namespace tavro_test
