// The demo host: drives the library only through its C exports, as a monitoring application
// would, against the simulated devices of the default world (sdk/sim/README.md lists them). It
// starts the library, logs in the local administrator, adds the devices, waits for their logins,
// opens live video of every channel in an X11 window of its own, waits for pictures and leaves
// a PNG screenshot of every window, with a readable trace of the host events, in the output folder.
// It then records window 0, plays that recording back from the local index and one of the
// recorder's own recordings in playback windows (a screenshot of each), and downloads another of
// them into downloads/. Last it searches the LAN over every vendor and talks to the recorder for a
// few seconds. Its world (demo_world.json) gives the fisheye camera a lens, so that window shows the
// dewarped picture (that window is a Qt widget of the host that asks for a ceiling panorama), and has
// the gate camera raise an alarm.
// Exits non-zero when a step fails.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "demo_windows.h"
#include "event_trace.h"
#include "fisheye_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro_demo::EventTrace;

// The devices of the simulated default world, as its README gives them.
struct WorldDevice {
    const char *name;
    int32_t vendor;
    const char *address;
    int32_t port;
    const char *user;
    const char *password;
    bool fisheye;  // its streams announce a fisheye lens (demo_world.json)
};

constexpr WorldDevice kWorld[] = {
    {"recorder", VendorType_Maker, "127.0.0.10", 34567, "admin", "admin123", false},
    {"gate-camera", VendorType_Maker, "127.0.0.11", 34567, "admin", "admin123", false},
    {"fisheye-camera", VendorType_Maker10, "127.0.0.12", 34567, "admin", "fish1234", true},
    {"network-recorder", VendorType_Maker8, "127.0.0.13", 34567, "admin", "nvr12345", false},
    {"onvif-camera", VendorType_Onvif, "127.0.0.20", 80, "admin", "onvif123", false},
    {"hikvision-camera", VendorType_Hikvision, "127.0.0.30", 8000, "admin", "hik12345", false},
    {"dahua-recorder", VendorType_Dahua, "127.0.0.40", 37777, "admin", "dahua123", false},
};

// Whether the window's player reports each drawn frame to the host's draw callback: the maker's
// player does; the Hikvision and Dahua players draw without telling the host, and a fisheye window
// is drawn by the library's OpenGL renderer once the lens is known, so those windows count as
// showing a picture once their contents are lit.
bool ReportsDraws(const WorldDevice &device) {
    return device.vendor != VendorType_Hikvision && device.vendor != VendorType_Dahua && !device.fisheye;
}

// The demo's world file, beside the demo program.
std::string DemoWorldPath() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "demo_world.json";
    exe[n] = '\0';
    std::string path(exe);
    return path.substr(0, path.rfind('/') + 1) + "demo_world.json";
}

constexpr char kAdminName[] = "admin";
constexpr auto kLoginWait = std::chrono::seconds(30);
constexpr auto kVideoWait = std::chrono::seconds(30);
constexpr int32_t kFramesBeforeScreenshot = 10;
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 240;
constexpr int kWindowColumns = 4;

EventTrace g_trace;

// Drawn frames per live port (the port of a live window is its window number).
std::atomic<int32_t> g_framesByPort[256];

void TAVRO_CALL OnFrameDrawn(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {
    if (port >= 0 && port < 256) g_framesByPort[port].fetch_add(1, std::memory_order_relaxed);
}

// The playback windows' progress: the highest per mille so far and the ends (-1).
constexpr int32_t kPlaybackWindows[2] = {256, 257};
std::atomic<int32_t> g_progressHigh[2];
std::atomic<int32_t> g_progressEnds[2];

void TAVRO_CALL OnProgress(int32_t window, int32_t value, int32_t, int32_t, void *) {
    for (int i = 0; i < 2; ++i) {
        if (window != kPlaybackWindows[i]) continue;
        if (value < 0) g_progressEnds[i].fetch_add(1);
        if (value > g_progressHigh[i].load()) g_progressHigh[i].store(value);
    }
}

// Runs what the host's widgets have queued (the fisheye window's reports from the library).
void PumpEvents() { QCoreApplication::processEvents(); }

bool WaitUntil(const std::function<bool()> &done, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= until) return false;
        PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t v5,
                           int32_t v6, void *) {
    g_trace.Record(category, code, v1, v2, v3, v4, v5, v6);
    return 0;
}

bool Step(const char *what, bool ok) {
    std::printf("[%s] %s\n", ok ? " ok " : "FAIL", what);
    std::fflush(stdout);
    g_trace.Line(std::string("step ") + what + (ok ? ": ok" : ": failed"));
    return ok;
}

// A five-character password for the administrator of this fresh application folder.
std::string NewAdminPassword() {
    static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::string password;
    for (int i = 0; i < 5; ++i) password += kChars[pick(random)];
    return password;
}

// Writes the administrator's default password into the application's config.ini before the
// library creates users.db, so the demo knows it. The file is readable by its owner only.
bool WriteAdminPasswordSetting(const std::string &home, const std::string &password) {
    const std::string path = home + "/config.ini";
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    file << "[Local]\nDefaultAdminPassword=" << password << "\n";
    file.close();
    return file.good() && chmod(path.c_str(), 0600) == 0;
}

// The one call that logs the local administrator in: the library answers 1 on success.
int32_t LoginAdministrator(const std::string &password) {
    return Tavro_Client_UserLogin(kAdminName, password.c_str(), UserLogin_Local, nullptr);
}

struct AddedDevice {
    const WorldDevice *world;
    int32_t id = 0;
    int32_t loginResult = 0;  // of the last login event; 0 while none came
};

int32_t AddDevices(std::vector<AddedDevice> *added) {
    int32_t failures = 0;
    for (const WorldDevice &device : kWorld) {
        const int32_t id = Tavro_Client_AddDeviceByIP(device.address, device.port, device.user, device.password,
                                                      device.vendor, device.name, 0, 0, 0, 1);
        char what[160];
        std::snprintf(what, sizeof what, "add %s (%s:%d): id %d", device.name, device.address, device.port, id);
        if (!Step(what, id > 0)) {
            ++failures;
            continue;
        }
        added->push_back(AddedDevice{&device, id, 0});
    }
    return failures;
}

// Waits until the folder holds a finished AVI file (more than its 2048-byte header).
bool WaitForRecording(const std::string &folder) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        if (DIR *dir = opendir(folder.c_str())) {
            bool found = false;
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                struct stat st {};
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".avi") == 0 &&
                    stat((folder + "/" + name).c_str(), &st) == 0 && st.st_size > 2048) {
                    found = true;
                }
            }
            closedir(dir);
            if (found) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits for the login events of the added devices; true when every device has logged in.
bool WaitForLogins(std::vector<AddedDevice> *devices) {
    const auto until = Clock::now() + kLoginWait;
    auto nextProgress = Clock::now();
    while (true) {
        int expected = 0, online = 0, waiting = 0;
        for (AddedDevice &device : *devices) {
            const int32_t result = g_trace.LastLoginResult(device.id);
            device.loginResult = result;
            ++expected;
            if (result == 1) ++online;
            if (result != 1) ++waiting;
        }
        if (waiting == 0) return true;
        if (Clock::now() >= until) return false;
        if (Clock::now() >= nextProgress) {
            std::printf("  ... logins: %d of %d devices online\n", online, expected);
            std::fflush(stdout);
            nextProgress = Clock::now() + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Midnight that began yesterday, local time: the simulated devices recorded that day.
int64_t YesterdayMidnight() {
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_mday -= 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

// Plays back what the demo recorded and one of the recorder's own recordings in playback windows
// 256 and 257, leaves a screenshot of each, and downloads another recording of the recorder into
// <out>/downloads. False when a step failed.
bool PlayBackAndDownload(const std::string &out, int32_t recorderId) {
    bool ok = true;
    std::unique_ptr<tavro_demo::DemoWindow> native[2];
    for (int i = 0; i < 2; ++i) {
        char title[64];
        std::snprintf(title, sizeof title, "playback window %d", kPlaybackWindows[i]);
        native[i] = tavro_demo::DemoWindow::Create(i * kWindowWidth, 0, kWindowWidth, kWindowHeight, title);
        if (native[i] == nullptr) return Step("create the playback windows", false);
        Tavro_Client_CreatePlayWindow(kPlaybackWindows[i], native[i]->Handle(), 1);
    }
    auto screenshot = [&](int i, const char *what) {
        char file[160];
        std::snprintf(file, sizeof file, "%s/playback-%d-%s.png", out.c_str(), kPlaybackWindows[i], what);
        const int lit = native[i]->SaveScreenshot(file);
        std::printf("  playback window %d: screenshot %s, %d%% of it lit\n", kPlaybackWindows[i], file, lit);
        return lit > 0;
    };

    // The recording of window 0, found in the local recording index.
    LocalRecordFile local[4];
    int32_t count = 4;
    const int32_t rows = Tavro_Client_QureyLocalRecordByChannel(recorderId, 0, 0, time(nullptr) + 60, 0, local, &count);
    ok = Step("find the recording of window 0 in the index", rows >= 1 && count >= 1) && ok;
    if (rows >= 1 && count >= 1) {
        const LocalRecordFile &file = local[count - 1];
        ok = Step("play it back in window 256",
                  Tavro_Client_PlaybackByFile(256, &file, 1, 0, 0, &OnProgress, nullptr) == 1) &&
             ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ok = Step("a picture of the local playback", screenshot(0, "local-recording")) && ok;
        ok = Step("the local playback reaches its end",
                  WaitUntil([] { return g_progressEnds[0].load() >= 1; }, std::chrono::seconds(30))) &&
             ok;
    }

    // The recorder's recordings of yesterday, channel 1: 24 of 12 seconds.
    Tavro_Client_QueryDeviceRecord(recorderId, 0, YesterdayMidnight(), YesterdayMidnight() + 86400, 0, 1);
    const bool found = WaitUntil([&] { return g_trace.FoundFiles(recorderId).size() >= 24; }, std::chrono::seconds(20));
    char what[160];
    std::snprintf(what, sizeof what, "search the recorder's recordings of yesterday: %zu found",
                  g_trace.FoundFiles(recorderId).size());
    ok = Step(what, found) && ok;
    if (!found) return false;
    const std::vector<LocalRecordFile> files = g_trace.FoundFiles(recorderId);

    ok = Step("play a recording of the recorder in window 257",
              Tavro_Client_PlaybackByFile(257, &files[0], 1, 0, 0, &OnProgress, nullptr) == 1) &&
         ok;
    ok = Step("the device playback opens",
              g_trace.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED, std::chrono::seconds(10))) &&
         ok;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ok = Step("a picture of the device playback", screenshot(1, "device-recording")) && ok;
    Tavro_Client_StopPlayback(257);
    ok = Step("the device playback closes",
              g_trace.WaitFor(EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED, std::chrono::seconds(10))) &&
         ok;

    const std::string downloads = out + "/downloads";
    mkdir(downloads.c_str(), 0755);
    Tavro_Client_SetDownloadPath(downloads.c_str());
    ok = Step("download a recording of the recorder",
              Tavro_Client_StartDownloadRecordFile(&files[1], nullptr, nullptr) == 1) &&
         ok;
    const bool downloaded = WaitUntil([] { return !g_trace.FinishedDownload().empty(); }, std::chrono::seconds(30));
    std::snprintf(what, sizeof what, "the download is complete: %s", g_trace.FinishedDownload().c_str());
    ok = Step(what, downloaded) && ok;
    Tavro_Client_StopAllPlayback();
    return ok;
}

// Searches the LAN over every vendor, lists what it found, and checks that the maker's, the ONVIF
// and the Dahua devices of the world answered.
bool SearchLan() {
    constexpr int32_t kCapacity = 64;
    std::vector<LanDeviceInfo> found(kCapacity);
    int32_t count = kCapacity;
    const int32_t result = Tavro_Client_SearchDevice(found.data(), &count, 1, 3000, 0);
    bool maker = false, onvif = false, dahua = false;
    for (int32_t i = 0; i < count && i < kCapacity; ++i) {
        const LanDeviceInfo &lan = found[static_cast<size_t>(i)];
        char line[256];
        std::snprintf(line, sizeof line, "LAN: %s at %s:%d, vendor %d, serial %s, MAC %s", lan.Name, lan.IP, lan.Port,
                      lan.VendorType, lan.CloudSn, lan.MAC);
        std::printf("  %s\n", line);
        g_trace.Line(line);
        maker = maker || lan.VendorType == VendorType_Maker;
        onvif = onvif || lan.VendorType == VendorType_Onvif;
        dahua = dahua || lan.VendorType == VendorType_Dahua;
    }
    char what[160];
    std::snprintf(what, sizeof what, "search the LAN: %d devices of the maker, ONVIF and Dahua", count);
    return Step(what, result == 0 && maker && onvif && dahua);
}

// Talks to the device for a few seconds: the microphone goes to it, its audio is played.
bool TalkTo(int32_t deviceId, const char *name) {
    char what[160];
    Tavro_Client_StartTalk(deviceId);
    int32_t started = -99;
    const bool came = g_trace.WaitForResult(EVT_DEV_TALK_STARTED, deviceId, &started, std::chrono::seconds(10));
    std::snprintf(what, sizeof what, "start talking to %s: result %d", name, started);
    if (!Step(what, came && started == 0)) return false;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Tavro_Client_StopTalk(deviceId);
    int32_t stopped = -99;
    const bool ended = g_trace.WaitForResult(EVT_DEV_TALK_STOPPED, deviceId, &stopped, std::chrono::seconds(10));
    std::snprintf(what, sizeof what, "stop talking to %s: result %d", name, stopped);
    return Step(what, ended && stopped == 1);
}

struct LiveView {
    int32_t deviceId;
    const WorldDevice *world;
    std::string deviceName;
    int32_t channel;
    int32_t window;
    std::unique_ptr<tavro_demo::DemoWindow> native;
    // The fisheye camera's window is a Qt widget of the host (native is its native window).
    std::unique_ptr<tavro_demo::FisheyeWindow> widget;
};

// A live window of the demo: a plain X11 window, or for a fisheye camera a Qt widget that asks for
// the dewarped panorama.
bool MakeLiveWindow(LiveView *view, int x, int y, const std::string &title) {
    if (!view->world->fisheye) {
        view->native = tavro_demo::DemoWindow::Create(x, y, kWindowWidth, kWindowHeight, title);
        return view->native != nullptr;
    }
    view->widget = std::make_unique<tavro_demo::FisheyeWindow>(
        x, y, kWindowWidth, kWindowHeight, QString::fromStdString(title), [](const std::string &line) {
            std::printf("  %s\n", line.c_str());
            g_trace.Line(line);
        });
    view->widget->show();
    view->native = tavro_demo::DemoWindow::Adopt(view->widget->Handle(), &PumpEvents);
    return view->native != nullptr;
}

bool WaitForPictures(const std::vector<LiveView> &views) {
    const auto until = Clock::now() + kVideoWait;
    auto nextProgress = Clock::now();
    while (true) {
        size_t ready = 0;
        for (const LiveView &view : views) {
            if (!g_trace.WindowShown(view.window)) continue;
            bool drawn = ReportsDraws(*view.world) ? g_framesByPort[view.window].load() >= kFramesBeforeScreenshot
                                                   : view.native->LitPercent() > 0;
            // The fisheye window waits for its panorama.
            if (view.widget != nullptr && !view.widget->Dewarped()) drawn = false;
            if (drawn) ++ready;
        }
        if (ready == views.size()) return true;
        if (Clock::now() >= until) return false;
        if (Clock::now() >= nextProgress) {
            std::printf("  ... pictures: %zu of %zu windows\n", ready, views.size());
            std::fflush(stdout);
            nextProgress = Clock::now() + std::chrono::seconds(2);
        }
        PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string AbsolutePath(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

int Run(const std::string &out) {
    // A fresh application folder every run: users.db is made anew with the password set below.
    const std::string home = out + "/home";
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    mkdir(home.c_str(), 0700);
    setenv("TAVRO_HOME", home.c_str(), 1);
    // The simulated devices live on loopback addresses: the library sees one network interface
    // there, so that no address search ever looks at the PC's real networks.
    setenv(
        "TAVRO_NETWORK_INTERFACES",
        R"([{"name": "sim0", "mac": "02:00:00:00:00:01", "ipv4": [{"address": "127.0.0.50", "mask": "255.255.255.0"}]}])",
        0);
    // The default world with a lens on the fisheye camera and an alarm of the gate camera.
    setenv("TAVRO_SIM_WORLD", DemoWorldPath().c_str(), 0);
    std::printf("TavroClient demo host, application folder %s\n", home.c_str());

    const std::string adminPassword = NewAdminPassword();
    if (!Step("write the administrator password setting", WriteAdminPasswordSetting(home, adminPassword))) return 1;
    if (!tavro_demo::DemoWindow::OpenDisplay()) {
        Step("open the X display", false);
        return 1;
    }

    if (!Step("start the library", Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) == 0)) return 1;
    bool ok = true;
    std::vector<AddedDevice> devices;
    std::vector<LiveView> views;
    do {
        ok = Step("log in the local administrator", LoginAdministrator(adminPassword) == 1);
        if (!ok) break;
        ok = Step("load the administrator's data",
                  g_trace.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, std::chrono::seconds(10)));
        if (!ok) break;

        for (int index = 0; index < 4; ++index)
            Tavro_Client_RegisterAllCallback(0, index, reinterpret_cast<void *>(&OnFrameDrawn), nullptr);

        ok = Step("add the simulated devices", AddDevices(&devices) == 0);
        if (!ok) break;
        const bool loggedIn = WaitForLogins(&devices);
        for (const AddedDevice &device : devices) {
            char what[160];
            if (device.loginResult == 0)
                std::snprintf(what, sizeof what, "%s: no login result yet", device.world->name);
            else
                std::snprintf(what, sizeof what, "%s: login result %d", device.world->name, device.loginResult);
            std::printf("  %s\n", what);
            g_trace.Line(what);
        }
        ok = Step("log in the devices", loggedIn);
        if (!ok) break;

        // One window per channel of every device that is online.
        int32_t nextWindow = 0;
        for (const AddedDevice &device : devices) {
            if (device.loginResult != 1) continue;
            DeviceInfo info;
            std::memset(&info, 0, sizeof info);
            if (Tavro_Client_GetDeviceInfo(device.id, &info) != 1) continue;
            // A camera whose login reports no channel count shows its one channel.
            const int32_t channels = std::max(1, info.AnalogChan + info.DigitalChan);
            for (int32_t channel = 0; channel < channels && nextWindow < 256; ++channel) {
                const int x = (nextWindow % kWindowColumns) * kWindowWidth;
                const int y = (nextWindow / kWindowColumns) * kWindowHeight;
                char title[96];
                std::snprintf(title, sizeof title, "%s channel %d", device.world->name, channel + 1);
                LiveView view{device.id, device.world, device.world->name, channel, nextWindow, nullptr, nullptr};
                if (!MakeLiveWindow(&view, x, y, title)) break;
                views.push_back(std::move(view));
                ++nextWindow;
            }
        }
        char what[96];
        std::snprintf(what, sizeof what, "create %zu windows", views.size());
        ok = Step(what, !views.empty());
        if (!ok) break;

        for (const LiveView &view : views) {
            Tavro_Client_CreatePlayWindow(view.window, view.native->Handle(), 0);
            Tavro_Client_StartPreview(view.deviceId, view.window, view.channel, StreamType_Main, 0);
        }
        ok = Step("pictures in every window", WaitForPictures(views));

        int shots = 0;
        for (const LiveView &view : views) {
            char file[160];
            std::snprintf(file, sizeof file, "%s/window-%02d-%s-ch%d.png", out.c_str(), view.window,
                          view.deviceName.c_str(), view.channel + 1);
            const int lit = view.native->SaveScreenshot(file);
            char drawn[48] = "its player reports no draws";
            if (ReportsDraws(*view.world))
                std::snprintf(drawn, sizeof drawn, "%d frames drawn", g_framesByPort[view.window].load());
            std::printf("  window %d (%s channel %d): %s, screenshot %s, %d%% of it lit\n", view.window,
                        view.deviceName.c_str(), view.channel + 1, drawn, file, lit);
            if (lit > 0) ++shots;
        }
        std::snprintf(what, sizeof what, "screenshots with a picture: %d of %zu", shots, views.size());
        ok = Step(what, ok && shots == static_cast<int>(views.size())) && ok;
        ok = Step("an alarm of the gate camera", g_trace.WaitForAlarm(std::chrono::seconds(20))) && ok;

        // A manual recording of the first window for a few seconds: an AVI in demo-out/recordings/1/.
        const std::string recordings = out + "/recordings";
        ok =
            Step("record window 0", Tavro_Client_StartManualRecord(views.front().window, 0, recordings.c_str()) == 1) &&
            ok;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Tavro_Client_StopManualRecord(views.front().window);
        ok = Step("an AVI file of window 0", WaitForRecording(recordings + "/1")) && ok;

        for (const LiveView &view : views) Tavro_Client_StopPreviewByWnd(view.window);
        Step("close the windows",
             g_trace.WaitForCount(EVENT_VIDEO, EVT_VIDEO_CLOSED, views.size(), std::chrono::seconds(10)));

        ok = PlayBackAndDownload(out, views.front().deviceId) && ok;
        ok = SearchLan() && ok;
        ok = TalkTo(views.front().deviceId, views.front().deviceName.c_str()) && ok;
    } while (false);

    ok = Step("stop the library", Tavro_Client_UnInit() == 0) && ok;
    views.clear();
    tavro_demo::DemoWindow::CloseDisplay();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string out = AbsolutePath(argc > 1 ? argv[1] : "demo-out");
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "no X display: run the demo through scripts/demo, or under xvfb-run\n");
        return 1;
    }
    // The host's widgets are windows of the X display the library draws on, whatever platform the
    // environment names.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    mkdir(out.c_str(), 0755);
    if (!g_trace.Open(out + "/events.log")) {
        std::fprintf(stderr, "cannot write %s/events.log\n", out.c_str());
        return 2;
    }
    const int status = Run(out);
    std::printf("%d host events received; trace in %s/events.log\n", g_trace.Count(), out.c_str());
    g_trace.Close();
    return status;
}
