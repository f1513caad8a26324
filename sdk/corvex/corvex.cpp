// The Corvex stand-in: the C interface of corvex.h over the simulated world.
//
// One process-wide state object holds the handle tables and the three global callbacks. Every
// operation that reaches a device goes through the same steps: find the login, apply the world's
// armed delay and failure for this call, wait out a link that is down, do the work, and record
// the call in the device's call log. The state's mutex is never held while the world is asked to
// notify its observers (the state is one of them), nor while a user callback runs.
#include "corvex/corvex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvex/live_framer.h"
#include "format_text.h"
#include "sim/callback_slot.h"
#include "sim/clip.h"
#include "sim/handle_table.h"
#include "sim/recording_stream.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/thread_name.h"
#include "sim/world.h"

static_assert(sizeof(CORVEX_LOGIN_ANSWER) == CORVEX_LOGIN_ANSWER_SIZE, "login answer size");
static_assert(sizeof(CORVEX_ALARM_BLOCK) == CORVEX_ALARM_BLOCK_SIZE, "alarm block size");
static_assert(sizeof(CORVEX_FILE_RECORD) == CORVEX_FILE_RECORD_SIZE, "file record size");
static_assert(sizeof(CORVEX_LOG_RESULT) == CORVEX_LOG_RESULT_SIZE, "log result size");
static_assert(sizeof(CORVEX_LAN_ANSWER) == CORVEX_LAN_ANSWER_SIZE, "LAN answer size");
static_assert(sizeof(CORVEX_NET_BLOCK) == CORVEX_NET_BLOCK_SIZE, "network block size");
static_assert(sizeof(CORVEX_TIME_CONDITION) == 96, "time condition size");
static_assert(sizeof(CORVEX_LOG_CONDITION) == 72, "log condition size");

namespace {

using tavro_sim::CallbackSlot;
using tavro_sim::CallbackThread;
using tavro_sim::DeviceProfile;
using tavro_sim::EncodedFrame;
using tavro_sim::HandleTable;
using tavro_sim::SdkCall;
using tavro_sim::SleepMs;
using tavro_sim::StreamControls;
using tavro_sim::StreamPump;
using tavro_sim::VideoProfile;
using tavro_sim::World;

constexpr const char *kSdkName = "corvex";
constexpr int kDefaultConnectWaitMs = 3000;
constexpr int kDefaultConnectTries = 1;
constexpr int kTalkFrameMs = 40;
constexpr int kTalkSamples = 320;

thread_local int32_t t_lastError = 0;
thread_local int t_searchThreads = 0;  // 1 on the thread of a LAN search that calls back

World &TheWorld() { return World::Instance(); }

using tavro_sdk::Format;

void CopyText(char *dst, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, size - n);
}

std::string TextOf(const char *text, size_t max) {
    if (!text) return {};
    return std::string(text, strnlen(text, max));
}

bool ParseIpv4(const std::string &text, uint8_t out[4]) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(out, &a.s_addr, 4);
    return true;
}

bool IsLoopbackText(const std::string &text) {
    uint8_t b[4];
    return ParseIpv4(text, b) && b[0] == 127;
}

std::string Ipv4Text(const uint8_t b[4]) { return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

// ---- Recordings as the device names them ----------------------------------------------------------------

std::string Stamp(time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    return Format("%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

std::string RecordingName(const tavro_sim::Recording &r, const VideoProfile &video) {
    return Format("ch%02d_%s_%s%s.%s", r.channel + 1, Stamp(r.begin).c_str(), Stamp(r.end).c_str(), r.tag.c_str(),
                  video.codec.c_str());
}

void PutTime8(int32_t out[8], time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    const int32_t v[8] = {l.year, l.month, l.day, tavro_sim::Weekday(t), l.hour, l.minute, l.second, 0};
    std::memcpy(out, v, sizeof v);
}

time_t TimeOf6(const int32_t in[6]) {
    tavro_sim::LocalTime l;
    l.year = in[0];
    l.month = in[1];
    l.day = in[2];
    l.hour = in[3];
    l.minute = in[4];
    l.second = in[5];
    return tavro_sim::ToTime(l);
}

time_t TimeOf8(const int32_t in[8]) {
    const int32_t six[6] = {in[0], in[1], in[2], in[4], in[5], in[6]};
    return TimeOf6(six);
}

// The category numbers of log types (the log condition's filter).
int LogCategory(const std::string &type) {
    static const std::map<std::string, int> kCategories = {
        {"ShutDown", 1},
        {"TimeChanged", 1},
        {"ModifyTime", 1},
        {"RecoverTime", 1},
        {"NTP", 1},
        {"ClearLog", 1},
        {"Reboot", 1},
        {"Upgrade", 1},
        {"Update", 1},
        {"SetTime", 1},
        {"NatServer", 1},
        {"SaveSystemState", 1},
        {"SaveConfig", 2},
        {"SetDriverType", 3},
        {"ClearDriver", 3},
        {"DiskOver", 3},
        {"DiskChanged", 3},
        {"StorageDeviceError", 3},
        {"EventStart", 4},
        {"EventStop", 4},
        {"EventLatch", 4},
        {"Record", 5},
        {"LogIn", 6},
        {"LogOut", 6},
        {"AccountRestore", 6},
        {"AddUser", 6},
        {"ModifyUser", 6},
        {"DeleteUser", 6},
        {"ModifyPassword", 6},
        {"AddGroup", 6},
        {"DeleteGroup", 6},
        {"ModifyGroup", 6},
        {"FileAccessError", 7},
        {"FileSearch", 7},
        {"FileAccess", 7},
    };
    auto it = kCategories.find(type);
    return it == kCategories.end() ? 8 : it->second;
}

void AddLog(DeviceProfile &d, const std::string &type, const std::string &user, const std::string &data) {
    tavro_sim::LogEntry e;
    e.type = type;
    e.user = user;
    e.data = data;
    e.time = time(nullptr);
    d.logs.push_back(e);
}

// ---- What the SDK keeps per handle -------------------------------------------------------------------------------

struct Login {
    int32_t handle = 0;
    std::string deviceId;
    std::string address;
    int port = 0;
    std::string user;
    int connectWaitMs = kDefaultConnectWaitMs;
    std::atomic<bool> listening{false};
    std::atomic<bool> linkDown{false};
    bool gone = false;   // the device left the world (under the state's mutex)
    int reconnects = 0;  // under the state's mutex
};

struct Stream {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    int channel = 0;
    int streamType = 0;
    CallbackSlot<CorvexDataCallback> data;
    // Touched only on the stream thread once it runs:
    VideoProfile video;                                // what the stream sends now
    bool switched = false;                             // the world's codec switch has been applied
    std::shared_ptr<const tavro_sim::Clip> otherClip;  // the clip of the other codec, made ahead of a switch
    std::unique_ptr<tavro_corvex::LiveFramer> framer;
    std::unique_ptr<StreamPump> pump;
    std::chrono::steady_clock::time_point nextLensAt{};  // the next fisheye lens announcement
};

// A playback or a download of recorded video.
struct Transfer {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    bool download = false;
    VideoProfile video;
    time_t begin = 0;  // start of the file or span: seeks count from here
    time_t end = 0;
    CallbackSlot<CorvexDataCallback> data;
    CallbackSlot<CorvexPosCallback> pos;
    std::vector<uint8_t> frame;    // stream thread only
    tavro_sim::DownloadFile file;  // stream thread only once started
    std::unique_ptr<tavro_sim::RecordingStream> stream;
};

struct Talk {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    CallbackSlot<CorvexTalkCallback> callback;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

struct Upgrade {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    std::string file;
    int64_t size = 0;
    std::unique_ptr<FILE, FileCloser> stream;  // the firmware file, read by the upgrade thread
    bool scripted = false;                     // the world scripted the reports (below)
    std::vector<tavro_sim::UpgradeReport> script;
    std::atomic<int32_t> state{CORVEX_UPGRADE_RUNNING};
    CallbackSlot<CorvexUpgradeCallback> callback;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

// Stops a thread-owning item from any thread; from its own thread it only lets go of it.
template <class T>
void StopThread(T &item) {
    {
        std::lock_guard<std::mutex> lock(item.mutex);
        item.stop = true;
    }
    item.cv.notify_all();
    if (!item.thread.joinable()) return;
    if (item.thread.get_id() == std::this_thread::get_id()) {
        item.thread.detach();
    } else {
        item.thread.join();
    }
}

// ---- One call: its log record and its last error -----------------------------------------------------------------

class Call : public tavro_sim::StandInCall {
public:
    explicit Call(SdkCall call) : StandInCall(kSdkName, call) {}
    explicit Call(const char *operation) : StandInCall(kSdkName, operation) {}

    // Applies what the world armed for this call: a delay, then a failure code (0: none). A
    // scripted answer also reads as a failure, so that the call stops there; Fail then gives the
    // scripted result and last error instead of its own.
    int32_t Armed() {
        World &w = TheWorld();
        SleepMs(w.TakeDelayMs(Device()));
        const World::Armed armed = TakeArmed();
        if (armed.answered) {
            m_scripted = true;
            m_scriptedResult = armed.result;
            m_scriptedError = armed.lastError;
            return CORVEX_ERR_BAD_ARGUMENT;
        }
        return armed.code;
    }

    int32_t Ok(int32_t result) {
        Record(result, 0);
        t_lastError = CORVEX_OK;
        return result;
    }
    // Fails with `code`; returns `result` (0 for handle and yes/no calls, else the code itself).
    int32_t Fail(int32_t code, int32_t result) {
        if (m_scripted) {
            code = m_scriptedError;
            result = m_scriptedResult;
        }
        Record(result, code);
        t_lastError = code;
        return result;
    }
    int32_t FailCode(int32_t code) { return Fail(code, code); }
    int32_t FailZero(int32_t code) { return Fail(code, 0); }

private:
    bool m_scripted = false;  // the world scripted this call's answer
    int32_t m_scriptedResult = 0;
    int32_t m_scriptedError = 0;
};

// ---- The SDK's state
// ---------------------------------------------------------------------------------------------------

class Sdk : public tavro_sim::WorldObserver {
public:
    static Sdk &Get() {
        static Sdk sdk;
        return sdk;
    }

    Sdk() { TheWorld(); }  // the world outlives the SDK's state
    ~Sdk() override { Cleanup(); }

    // ---- Life cycle
    void Init(CorvexDisconnectCallback callback, void *user) {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        bool start;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            start = !m_inited;
        }
        if (start) {
            m_events.Start();
            TheWorld().AddObserver(this);
        }
        m_disconnect.Set(callback, user);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inited = true;
    }

    void Cleanup() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        TheWorld().RemoveObserver(this);
        std::vector<std::shared_ptr<Stream>> streams;
        std::vector<std::shared_ptr<Transfer>> transfers;
        std::vector<std::shared_ptr<Talk>> talks;
        std::vector<std::shared_ptr<Upgrade>> upgrades;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inited = false;
            auto all = [](const auto &) { return true; };
            streams = m_streams.RemoveIf(all);
            transfers = m_transfers.RemoveIf(all);
            talks = m_talks.RemoveIf(all);
            upgrades = m_upgrades.RemoveIf(all);
            m_logins.RemoveIf(all);
        }
        StopAll(streams, transfers, talks, upgrades);
        {
            std::unique_lock<std::mutex> lock(m_searchMutex);
            m_searchCv.wait(lock, [&] { return m_searches == t_searchThreads; });
        }
        m_events.Stop();
        m_disconnect.Set(nullptr, nullptr);
        m_message.Set(nullptr, nullptr);
        m_reconnect.Set(nullptr, nullptr);
    }

    bool Inited() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inited;
    }

    void SetConnectTime(int waitMs, int tries) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectWaitMs = waitMs;
        m_connectTries = tries;
    }
    std::pair<int, int> ConnectTime() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_connectWaitMs, m_connectTries};
    }

    CallbackSlot<CorvexMessageCallback> &MessageSlot() { return m_message; }
    CallbackSlot<CorvexReconnectCallback> &ReconnectSlot() { return m_reconnect; }

    // ---- Tables
    int32_t AddLogin(std::shared_ptr<Login> login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        login->handle = m_logins.Add(login);
        return login->handle;
    }
    std::shared_ptr<Login> FindLogin(int32_t h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins.Find(h);
    }
    int LoginsOf(const std::string &deviceId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (auto &entry : m_logins.Items()) n += entry.second->deviceId == deviceId;
        return n;
    }
    bool RemoveLogin(int32_t h) {
        std::shared_ptr<Login> login;
        std::vector<std::shared_ptr<Stream>> streams;
        std::vector<std::shared_ptr<Transfer>> transfers;
        std::vector<std::shared_ptr<Talk>> talks;
        std::vector<std::shared_ptr<Upgrade>> upgrades;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            login = m_logins.Remove(h);
            if (!login) return false;
            streams = m_streams.RemoveIf([&](const Stream &s) { return s.login == login; });
            transfers = m_transfers.RemoveIf([&](const Transfer &t) { return t.login == login; });
            talks = m_talks.RemoveIf([&](const Talk &t) { return t.login == login; });
            upgrades = m_upgrades.RemoveIf([&](const Upgrade &u) { return u.login == login; });
        }
        StopAll(streams, transfers, talks, upgrades);
        m_events.Cancel(LinkTag(h));
        m_events.Cancel(MessageTag(h));
        return true;
    }

    // Alarm messages of the login stop; those already queued are dropped, one in flight ends first.
    void StopListening(Login &login) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            login.listening = false;
        }
        m_events.Cancel(MessageTag(login.handle));
    }

    // A LAN search that calls back runs on a thread of its own; clean-up waits for it.
    bool BeginSearch() {
        std::lock_guard<std::mutex> lock(m_searchMutex);
        if (!Inited()) return false;
        ++m_searches;
        return true;
    }
    void EndSearch() {
        {
            std::lock_guard<std::mutex> lock(m_searchMutex);
            --m_searches;
        }
        m_searchCv.notify_all();
    }

    template <class T>
    int32_t Add(HandleTable<T> &table, std::shared_ptr<T> item) {
        std::lock_guard<std::mutex> lock(m_mutex);
        item->handle = table.Add(item);
        return item->handle;
    }
    template <class T>
    std::shared_ptr<T> Find(HandleTable<T> &table, int32_t h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return table.Find(h);
    }
    template <class T>
    std::shared_ptr<T> Remove(HandleTable<T> &table, int32_t h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return table.Remove(h);
    }
    std::vector<std::shared_ptr<Stream>> StreamsOf(const std::shared_ptr<Login> &login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Stream>> out;
        for (auto &entry : m_streams.Items()) {
            if (entry.second->login == login) out.push_back(entry.second);
        }
        return out;
    }

    HandleTable<Stream> &Streams() { return m_streams; }
    HandleTable<Transfer> &Transfers() { return m_transfers; }
    HandleTable<Talk> &Talks() { return m_talks; }
    HandleTable<Upgrade> &Upgrades() { return m_upgrades; }

    // Whether the login's device can be reached now; the flag is kept by the world's news.
    static bool Reachable(const Login &login) { return !login.linkDown.load(); }

    // ---- The world's news
    void OnLinkDown(const std::string &deviceId) override { LinkLost(deviceId, false); }
    void OnDeviceRemoved(const std::string &deviceId) override { LinkLost(deviceId, true); }

    void OnLinkUp(const std::string &deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            Login &l = *entry.second;
            if (l.deviceId != deviceId || l.gone || !l.linkDown) continue;
            l.linkDown = false;
            const int32_t handle = l.handle;
            const int32_t value = ++l.reconnects;
            m_events.Post(LinkTag(handle), [this, handle, value] {
                m_reconnect.Call([&](CorvexReconnectCallback fn, void *user) {
                    fn(handle, CORVEX_RECONNECT_RESTORED, value, user);
                });
            });
        }
    }

    void OnAlarm(const std::string &deviceId, const tavro_sim::AlarmEvent &alarm) override {
        CORVEX_ALARM_BLOCK block;
        std::memset(&block, 0, sizeof block);
        block.channel = alarm.channel;
        block.event = alarm.code;
        block.state = alarm.state;
        const tavro_sim::LocalTime t = tavro_sim::FromTime(alarm.when);
        block.year = t.year;
        block.month = t.month;
        block.day = t.day;
        block.weekday = tavro_sim::Weekday(alarm.when);
        block.hour = t.hour;
        block.minute = t.minute;
        block.second = t.second;
        for (size_t i = 0; i < alarm.values.size() && i < 33; ++i) block.values[i] = alarm.values[i];
        std::vector<char> data(reinterpret_cast<const char *>(&block),
                               reinterpret_cast<const char *>(&block) + sizeof block);
        PostMessage(deviceId, CORVEX_MSG_ALARM, std::move(data));
    }

    void OnDeviceMessage(const std::string &deviceId, int type, const std::vector<uint8_t> &data) override {
        PostMessage(deviceId, type, std::vector<char>(data.begin(), data.end()));
    }

    bool Drain(int timeoutMs) override { return m_events.Drain(timeoutMs); }

private:
    // Event-thread tags: a login's link news and its messages can be dropped separately.
    static int64_t LinkTag(int32_t login) { return static_cast<int64_t>(login) * 2; }
    static int64_t MessageTag(int32_t login) { return static_cast<int64_t>(login) * 2 + 1; }

    void LinkLost(const std::string &deviceId, bool gone) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            Login &l = *entry.second;
            if (l.deviceId != deviceId) continue;
            if (gone) l.gone = true;
            if (l.linkDown.exchange(true)) continue;
            const int32_t handle = l.handle;
            const std::string address = l.address;
            const int32_t port = l.port;
            m_events.Post(LinkTag(handle), [this, handle, address, port] {
                m_disconnect.Call(
                    [&](CorvexDisconnectCallback fn, void *user) { fn(handle, address.c_str(), port, user); });
            });
        }
    }

    void PostMessage(const std::string &deviceId, int type, std::vector<char> data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            Login &l = *entry.second;
            if (l.deviceId != deviceId || !l.listening || l.linkDown) continue;
            const int32_t handle = l.handle;
            m_events.Post(MessageTag(handle), [this, handle, type, data] {
                m_message.Call([&](CorvexMessageCallback fn, void *user) {
                    fn(handle, data.data(), static_cast<uint32_t>(data.size()), user, type);
                });
            });
        }
    }

    static void StopAll(std::vector<std::shared_ptr<Stream>> &streams,
                        std::vector<std::shared_ptr<Transfer>> &transfers, std::vector<std::shared_ptr<Talk>> &talks,
                        std::vector<std::shared_ptr<Upgrade>> &upgrades) {
        for (auto &s : streams) s->pump->Stop();
        for (auto &t : transfers) {
            t->stream->Stop();
            TheWorld().CountOpenTransfer(t->login->deviceId, -1);
        }
        for (auto &t : talks) StopThread(*t);
        for (auto &u : upgrades) StopThread(*u);
    }

    std::mutex m_searchMutex;
    std::condition_variable m_searchCv;
    int m_searches = 0;      // LAN searches calling back
    std::mutex m_lifeMutex;  // Init and Cleanup one at a time
    std::mutex m_mutex;      // everything below
    bool m_inited = false;
    int m_connectWaitMs = kDefaultConnectWaitMs;
    int m_connectTries = kDefaultConnectTries;
    HandleTable<Login> m_logins;
    HandleTable<Stream> m_streams;
    HandleTable<Transfer> m_transfers;
    HandleTable<Talk> m_talks;
    HandleTable<Upgrade> m_upgrades;
    CallbackSlot<CorvexDisconnectCallback> m_disconnect;
    CallbackSlot<CorvexMessageCallback> m_message;
    CallbackSlot<CorvexReconnectCallback> m_reconnect;
    CallbackThread m_events{"corvex-ev"};
};

// The common start of an operation on a login: the SDK is up, the handle is known, the world's armed
// delay and failure are applied, and the device answers (else the call waits `waitMs`, or the
// login's connect time-out for kLoginConnectWait, and times out). Returns 0 and the login, or the
// failure code.
constexpr int32_t kLoginConnectWait = -1;
int32_t Enter(Call &call, int32_t handle, int32_t waitMs, std::shared_ptr<Login> *out) {
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return CORVEX_ERR_NOT_INIT;
    std::shared_ptr<Login> login = sdk.FindLogin(handle);
    if (!login) return CORVEX_ERR_BAD_ARGUMENT;
    call.SetDevice(login->deviceId);
    if (const int32_t armed = call.Armed()) return armed;
    if (!Sdk::Reachable(*login)) {
        SleepMs(TheWorld().ScaledWaitMs(waitMs == kLoginConnectWait ? login->connectWaitMs : waitMs));
        return CORVEX_ERR_TIMEOUT;
    }
    *out = std::move(login);
    return 0;
}

// The device behind a login, or nothing when it has left the world.
std::optional<DeviceProfile> DeviceOf(const Login &login) { return TheWorld().Device(login.deviceId); }

// ---- Account checks
// ---------------------------------------------------------------------------------------------------

int32_t CheckAccount(const std::string &deviceId, const std::string &user, const std::string &password,
                     std::string *why) {
    switch (TheWorld().CheckAccount(deviceId, user, password)) {
        case World::AccountCheck::Accepted: return 0;
        case World::AccountCheck::NoUser: *why = "no account " + user; return CORVEX_ERR_NO_USER;
        case World::AccountCheck::Blacklisted:
            *why = "account " + user + " is blacklisted";
            return CORVEX_ERR_BLACKLISTED;
        case World::AccountCheck::Locked: *why = "account " + user + " is locked"; return CORVEX_ERR_LOCKED;
        case World::AccountCheck::WrongPassword: *why = "wrong password for " + user; return CORVEX_ERR_PASSWORD;
    }
    return 0;
}

// ---- Stream sinks ---------------------------------------------------------------------------------------------------

// The stream's video profile with the other codec (H.264 <-> H.265).
VideoProfile OtherCodec(VideoProfile video) {
    video.codec = video.codec == "h265" ? "h264" : "h265";
    return video;
}

// Applies the world's codec switch once the stream has sent the frames before it: the pump walks
// the other codec's clip from the next frame on. The clip is made while the switch is still ahead.
void SwitchCodecWhenDue(Stream &s, const StreamControls &controls) {
    if (s.switched || controls.switchCodecAt < 0) return;
    const VideoProfile other = OtherCodec(s.video);
    if (s.framer->FramesSent() < controls.switchCodecAt) {
        if (!s.otherClip) s.otherClip = tavro_sim::GetClip(other);
        return;
    }
    s.video = other;
    s.switched = true;
    s.pump->SetVideo(other);
}

// A fisheye camera announces its lens after the stream's second picture and then every period
// (world.h, "Fisheye"); a device without a lens is looked at again once a second.
void SendLensWhenDue(Stream &s) {
    if (s.framer->FramesSent() < 2) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < s.nextLensAt) return;
    const int64_t period = TheWorld().FisheyeInfoPeriodMs(s.login->deviceId);
    s.nextLensAt = now + std::chrono::milliseconds(period > 0 ? period : 1000);
    if (period <= 0) return;
    for (const tavro_sim::InfoFramePayload &info : TheWorld().FisheyeInfoFrames(s.login->deviceId)) {
        s.framer->Info(static_cast<uint8_t>(info.kind), info.data);
    }
}

void StartLiveStream(const std::shared_ptr<Stream> &stream, const DeviceProfile &device) {
    tavro_corvex::LiveSource source;
    source.name = device.name;
    source.serial = device.serial;
    source.model = device.deviceText;
    source.firmware = device.firmware;
    source.channel = stream->channel;
    source.streamType = stream->streamType;
    Stream *raw = stream.get();  // the framer lives inside the stream
    stream->framer =
        std::make_unique<tavro_corvex::LiveFramer>(source, [raw](int32_t dataType, const uint8_t *data, size_t size) {
            // A stop from inside the callback ends the stream between two pieces of one frame too.
            if (raw->pump->Stopping()) return;
            raw->data.Call([&](CorvexDataCallback fn, void *user) {
                tavro_sim::StreamBlock block;
                block.stream = raw->handle;
                block.channel = raw->channel;
                block.streamType = raw->streamType;
                block.dataType = dataType;
                TheWorld().LogStreamBlock(raw->login->deviceId, block, data, size);
                fn(raw->handle, dataType, data, static_cast<int32_t>(size), user);
            });
        });

    std::weak_ptr<Stream> weak = stream;
    auto video = [weak](const EncodedFrame &frame, int64_t) {
        std::shared_ptr<Stream> s = weak.lock();
        if (!s) return;
        if (s->data.Empty()) {
            // Nothing goes out while no callback is set, and what comes once one is starts with a key frame.
            s->pump->RequestKeyFrame();
            return;
        }
        const StreamControls controls = TheWorld().StreamControlsOf(s->login->deviceId);
        s->framer->Video(frame, s->video, time(nullptr), controls);
        SendLensWhenDue(*s);
        SwitchCodecWhenDue(*s, controls);
    };
    StreamPump::AudioSink sound;
    if (device.audio) {
        sound = [weak](const uint8_t *alaw, size_t count) {
            std::shared_ptr<Stream> s = weak.lock();
            if (!s || s->data.Empty()) return;
            s->framer->Audio(alaw, count);
        };
    }
    std::shared_ptr<Login> login = stream->login;
    stream->pump->Start(video, sound, nullptr, [login] { return Sdk::Reachable(*login); });
}

// The private framing's header bytes of a key frame and of any other video frame.
constexpr size_t kKeyHeaderBytes = 16;
constexpr size_t kOtherHeaderBytes = 8;

void ReportPos(Transfer &t, int32_t total, int32_t position) {
    t.pos.Call([&](CorvexPosCallback fn, void *user) { fn(t.handle, total, position, user); });
}

void StartTransfer(const std::shared_ptr<Transfer> &transfer) {
    std::weak_ptr<Transfer> weak = transfer;
    auto frames = [weak](const EncodedFrame &frame, time_t when) {
        std::shared_ptr<Transfer> t = weak.lock();
        if (!t) return;
        tavro_corvex::FrameVideo(&t->frame, frame, t->video, when, t->video.fps);
        if (t->download) {
            t->file.Write(t->frame.data(), t->frame.size());
            return;
        }
        t->data.Call([&](CorvexDataCallback fn, void *user) {
            fn(t->handle, CORVEX_DATA_VIDEO, t->frame.data(), static_cast<int32_t>(t->frame.size()), user);
        });
    };
    auto positions = [weak](int32_t total, int32_t position) {
        std::shared_ptr<Transfer> t = weak.lock();
        if (!t) return;
        // A download's file is complete before its end is reported.
        if (position == -1) t->file.Close();
        ReportPos(*t, total, position);
    };
    std::shared_ptr<Login> login = transfer->login;
    transfer->stream->Start(frames, positions, [login] { return Sdk::Reachable(*login); });
}

// The recording that a file record names, on the login's device.
bool FindRecording(const DeviceProfile &d, const CORVEX_FILE_RECORD &file, tavro_sim::Recording *out) {
    const std::string name = TextOf(file.fileName, sizeof file.fileName);
    for (const tavro_sim::Recording &r : d.recordings) {
        if (r.channel == file.channel && RecordingName(r, d.video) == name) {
            *out = r;
            return true;
        }
    }
    return false;
}

// A playback or download of what the channel recorded of [begin, end): the transfer, not yet
// started, and the call's detail; null when nothing of the span is recorded.
std::shared_ptr<Transfer> OpenTransfer(Call &call, const std::shared_ptr<Login> &login, const DeviceProfile &d,
                                       int channel, time_t begin, time_t end, bool download, FILE *file) {
    std::vector<tavro_sim::RecordedSpan> spans = tavro_sim::RecordedSpans(d.recordings, channel, begin, end);
    if (spans.empty()) return nullptr;
    auto t = std::make_shared<Transfer>();
    t->login = login;
    t->download = download;
    t->video = d.video;
    t->begin = begin;
    t->end = end;
    t->file.Adopt(file);
    tavro_sim::RecordingStream::Options options;
    options.video = d.video;
    options.spans = std::move(spans);
    options.speed = download ? tavro_sim::kDownloadSpeed : 1.0;
    options.keyHeaderBytes = kKeyHeaderBytes;
    options.otherHeaderBytes = kOtherHeaderBytes;
    options.controls = TheWorld().RecordControlsOf(login->deviceId);
    t->stream = std::make_unique<tavro_sim::RecordingStream>(options);
    call.Detail(
        Format("channel=%d span=%lld..%lld", channel, static_cast<long long>(begin), static_cast<long long>(end)));
    return t;
}

// Files the transfer under a new handle (counted as open on its device) and starts it.
int32_t AddTransfer(const std::shared_ptr<Transfer> &t) {
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Transfers(), t);
    TheWorld().CountOpenTransfer(t->login->deviceId, 1);
    StartTransfer(t);
    return handle;
}

// A record search of a device whose searches the world holds sits in its wait: true when the hold
// was lifted in time, false when the wait ran out, the login ended or the SDK was cleaned up.
bool WaitOutSearchHold(const std::shared_ptr<Login> &login, int32_t waitMs) {
    return tavro_sim::WaitOutSearchHold(
        login->deviceId, waitMs, [&] { return Sdk::Get().Inited() && Sdk::Get().FindLogin(login->handle) == login; });
}

// Creates the file of a download by time in the folder under a name of its own: the channel and
// the span's start, and "_1", "_2", ... when a file of that name exists. The name fits
// CORVEX_TIME_CONDITION::fileName. Null when no name is free or the file cannot be made.
FILE *CreateUniqueFile(const std::string &folder, int channel, time_t begin, const std::string &extension,
                       std::string *name) {
    const std::string base = Format("%02d_%s", channel + 1, Stamp(begin).c_str());
    for (int n = 0; n < 10000; ++n) {
        *name = n == 0 ? base + "." + extension : Format("%s_%d.%s", base.c_str(), n, extension.c_str());
        if (name->size() >= sizeof(CORVEX_TIME_CONDITION::fileName)) return nullptr;
        const int fd = ::open((folder + *name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return ::fdopen(fd, "wb");
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

// ---- LAN answers
// -------------------------------------------------------------------------------------------------------

void FillLanAnswer(const tavro_sim::LanAnswer &a, CORVEX_LAN_ANSWER *out) {
    std::memset(out, 0, sizeof *out);
    CopyText(out->name, sizeof out->name, a.name);
    ParseIpv4(a.address, out->address);
    ParseIpv4(a.lan.mask, out->mask);
    ParseIpv4(a.lan.gateway, out->gateway);
    CopyText(out->model, sizeof out->model, a.lan.model);
    CopyText(out->firmware, sizeof out->firmware, a.firmware);
    CopyText(out->buildDate, sizeof out->buildDate, a.lan.buildDate.empty() ? "2024-01-01" : a.lan.buildDate);
    out->httpPort = a.lan.httpPort;
    out->port = a.port;
    out->sslPort = a.lan.sslPort;
    out->udpPort = a.lan.udpPort;
    out->maxConnections = a.lan.maxConnections;
    out->reserved256 = a.lan.word256;
    out->netMode = a.lan.netMode;
    out->deviceKind = a.lan.deviceKind;
    out->dhcp = a.lan.dhcp;
    CopyText(out->mac, sizeof out->mac, a.mac);
    CopyText(out->serial, sizeof out->serial, a.serial);
}

std::vector<tavro_sim::LanAnswer> MakerLanAnswers() {
    std::vector<tavro_sim::LanAnswer> all = TheWorld().LanAnswers();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const tavro_sim::LanAnswer &a) { return !tavro_sim::IsMakerVendor(a.vendor); }),
              all.end());
    return all;
}

// ---- JSON answers
// -------------------------------------------------------------------------------------------------------

// The answer as the world's JSON answer controls make it (World::SetNextJsonAnswer).
int32_t FaultyJsonAnswer(World::JsonAnswerFault fault, const std::string &text, char *buffer, int32_t size,
                         int32_t *bytes) {
    const size_t room = static_cast<size_t>(size);
    switch (fault) {
        case World::JsonAnswerFault::Malformed: {
            const std::string bad = text.substr(0, text.size() / 2) + ",,]";
            if (bad.size() + 1 > room) return CORVEX_ERR_BAD_ARGUMENT;
            std::memcpy(buffer, bad.c_str(), bad.size() + 1);
            if (bytes) *bytes = static_cast<int32_t>(bad.size());
            return 0;
        }
        case World::JsonAnswerFault::Oversized: {
            // The text without its closing brace, then one long member that runs past the buffer's end.
            std::string cut = text.substr(0, text.size() - 1) + ",\"Padding\":\"";
            while (cut.size() < room) cut += "0123456789abcdef";
            std::memcpy(buffer, cut.data(), room);
            if (bytes) *bytes = size;
            return 0;
        }
        case World::JsonAnswerFault::Unterminated: {
            const size_t n = std::min(text.size() - 1, room);
            std::memcpy(buffer, text.data(), n);
            std::memset(buffer + n, ' ', room - n);
            if (bytes) *bytes = size;
            return 0;
        }
        case World::JsonAnswerFault::None: break;
    }
    return 0;
}

int32_t JsonAnswer(int32_t login, const DeviceProfile &d, const std::string &name, int32_t channel, char *buffer,
                   int32_t size, int32_t *bytes) {
    if (!d.json.isMember(name)) return CORVEX_ERR_UNKNOWN_NAME;
    Json::Value value = d.json[name];
    if (channel >= 0 && value.isArray() && static_cast<Json::ArrayIndex>(channel) < value.size()) {
        Json::Value one(Json::arrayValue);
        one.append(value[static_cast<Json::ArrayIndex>(channel)]);
        value = one;
    }
    Json::Value root(Json::objectValue);
    root["Name"] = name;
    root["Ret"] = TheWorld().JsonRet(d.id);
    root["SessionID"] = Format("0x%08X", static_cast<unsigned>(login));
    root[name] = value;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, root);
    const World::JsonAnswerFault fault = TheWorld().TakeJsonAnswerFault(d.id);
    if (fault != World::JsonAnswerFault::None) return FaultyJsonAnswer(fault, text, buffer, size, bytes);
    if (static_cast<int64_t>(text.size()) + 1 > size) return CORVEX_ERR_BAD_ARGUMENT;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (bytes) *bytes = static_cast<int32_t>(text.size());
    return 0;
}

// ---- Upgrades
// -------------------------------------------------------------------------------------------------------------

constexpr int kUpgradeSteps = 10;    // a file goes out in this many chunks (fewer when smaller)
constexpr int kUpgradeStepMs = 100;  // between two chunks, divided by the world's wait scale

// Waits `ms` (divided by the world's wait scale) unless the upgrade is stopped first; false when
// it was stopped.
bool UpgradePause(Upgrade &u, int64_t ms) {
    const int64_t scaled = TheWorld().ScaledWaitMs(ms);
    std::unique_lock<std::mutex> lock(u.mutex);
    return !u.cv.wait_for(lock, std::chrono::milliseconds(scaled), [&] { return u.stop; });
}

bool UpgradeStopped(Upgrade &u) {
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.stop;
}

// One progress report, unless the upgrade has been closed (its login logged out) meanwhile.
void ReportUpgrade(Upgrade &u, int32_t total, int32_t sent) {
    if (UpgradeStopped(u)) return;
    u.callback.Call([&](CorvexUpgradeCallback fn, void *user) { fn(u.login->handle, u.handle, total, sent, user); });
}

// The world's scripted reports, each after its pause.
void RunScriptedUpgrade(Upgrade &u) {
    for (const tavro_sim::UpgradeReport &r : u.script) {
        if (!UpgradePause(u, r.pauseMs)) return;
        u.state = r.state;
        ReportUpgrade(u, r.total, r.sent);
    }
}

// The firmware file read and sent chunk by chunk, then installed: the device takes the file's
// base name as its version and reboots.
void RunFileUpgrade(Upgrade &u) {
    // Sizes above INT32_MAX are reported in the smallest power-of-two multiple of bytes that fits.
    int shift = 0;
    while ((u.size >> shift) > INT32_MAX) ++shift;
    const int32_t total = static_cast<int32_t>(u.size >> shift);
    const int64_t chunk = std::max<int64_t>(1, (u.size + kUpgradeSteps - 1) / kUpgradeSteps);
    const int64_t steps = (u.size + chunk - 1) / chunk;
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(chunk, 1 << 20)));
    auto fail = [&](int32_t code) {
        u.state = CORVEX_UPGRADE_ENDED;
        ReportUpgrade(u, 0, code);
    };
    int64_t sent = 0;
    for (int64_t step = 1; sent < u.size; ++step) {
        if (!UpgradePause(u, kUpgradeStepMs)) {
            u.state = CORVEX_UPGRADE_ENDED;
            return;
        }
        if (step == std::max<int64_t>(1, steps / 2)) {
            if (const int32_t code = TheWorld().TakeFailure(SdkCall::CorvexUpgradeTransfer, u.login->deviceId)) {
                return fail(code);
            }
        }
        if (!Sdk::Reachable(*u.login)) return fail(CORVEX_ERR_TIMEOUT);
        // The chunk's bytes are read from the file: one that shrank or turned unreadable fails.
        int64_t left = std::min(chunk, u.size - sent);
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
            const size_t got = std::fread(buffer.data(), 1, want, u.stream.get());
            if (got == 0) return fail(CORVEX_ERR_BAD_ARGUMENT);
            left -= static_cast<int64_t>(got);
            sent += static_cast<int64_t>(got);
        }
        ReportUpgrade(u, total, static_cast<int32_t>(sent >> shift));
    }
    u.stream.reset();
    ReportUpgrade(u, total, -1);  // the device has the whole file
    if (!UpgradePause(u, kUpgradeStepMs)) {
        u.state = CORVEX_UPGRADE_ENDED;
        return;
    }
    std::string version = u.file;
    const size_t slash = version.find_last_of("/\\");
    if (slash != std::string::npos) version = version.substr(slash + 1);
    const size_t dot = version.find_last_of('.');
    if (dot != std::string::npos && dot > 0) version = version.substr(0, dot);
    const std::string deviceId = u.login->deviceId;
    TheWorld().EditDevice(deviceId, [&](DeviceProfile &d) {
        d.firmware = version;
        std::vector<uint8_t> &status = d.config[std::make_pair(275u, -1)];
        status.resize(232, 0);
        std::memset(status.data() + 168, 0, 64);
        std::memcpy(status.data() + 168, version.data(), std::min<size_t>(version.size(), 63));
        AddLog(d, "Upgrade", u.login->user, version);
    });
    u.state = CORVEX_UPGRADE_DONE;
    ReportUpgrade(u, total, total);
    TheWorld().Reboot(deviceId);
}

void RunUpgrade(std::shared_ptr<Upgrade> u) {
    tavro_sim::NameThisThread("upgrade");
    if (u->scripted) {
        RunScriptedUpgrade(*u);
    } else {
        RunFileUpgrade(*u);
    }
}

int32_t StartUpgrade(SdkCall operation, int32_t login, const char *file, CorvexUpgradeCallback callback, void *user) {
    Call call(operation);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    const std::string path = TextOf(file, 4096);
    call.Detail(Format("file=%s", path.c_str()));
    // The file must open for reading as a regular file with something in it.
    std::unique_ptr<FILE, FileCloser> stream(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!stream || ::fstat(fileno(stream.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    call.Detail(Format("file=%s size=%lld", path.c_str(), static_cast<long long>(st.st_size)));
    auto u = std::make_shared<Upgrade>();
    u->login = l;
    u->file = path;
    u->size = st.st_size;
    u->stream = std::move(stream);
    u->scripted = TheWorld().TakeUpgradeScript(l->deviceId, &u->script);
    u->callback.Set(callback, user);
    int32_t handle;
    {
        // A close that comes before the thread is stored waits for it here, and then joins it.
        std::lock_guard<std::mutex> lock(u->mutex);
        handle = Sdk::Get().Add(Sdk::Get().Upgrades(), u);
        u->thread = std::thread(RunUpgrade, u);
    }
    return call.Ok(handle);
}

}  // namespace

// ==== The C interface
// ======================================================================================================

extern "C" {

int32_t CORVEX_CALL CORVEX_Init(CorvexDisconnectCallback callback, void *user) {
    Call call("CORVEX_Init");
    Sdk::Get().Init(callback, user);
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_Cleanup(void) {
    Call call("CORVEX_Cleanup");
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetServerAddress(const char *address) {
    Call call("CORVEX_SetServerAddress");
    const std::string text = TextOf(address, 256);
    call.Detail(text);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) { c.serverAddress = text; });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetMessageCallback(CorvexMessageCallback callback, void *user) {
    Call call("CORVEX_SetMessageCallback");
    Sdk::Get().MessageSlot().Set(callback, user);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetReconnectCallback(CorvexReconnectCallback callback, void *user) {
    Call call("CORVEX_SetReconnectCallback");
    Sdk::Get().ReconnectSlot().Set(callback, user);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetConnectTime(int32_t waitMs, int32_t tries) {
    Call call("CORVEX_SetConnectTime");
    call.Detail(Format("wait=%d tries=%d", waitMs, tries));
    if (waitMs <= 0 || tries <= 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    Sdk::Get().SetConnectTime(waitMs, tries);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.connectWaitMs = waitMs;
        c.connectTries = tries;
    });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetLastError(void) { return t_lastError; }

int32_t CORVEX_CALL CORVEX_Login(const char *address, uint16_t port, const char *user, const char *password,
                                 CORVEX_LOGIN_ANSWER *answer, int32_t *error, int32_t kind) {
    Call call(SdkCall::CorvexLogin);
    World &world = TheWorld();
    Sdk &sdk = Sdk::Get();
    auto fail = [&](int32_t code, const std::string &why) {
        if (error) *error = code;
        if (answer) CopyText(answer->diagnostic, sizeof answer->diagnostic, why);
        return call.FailZero(code);
    };
    if (!sdk.Inited()) return fail(CORVEX_ERR_NOT_INIT, "the SDK is not initialised");
    const std::string target = TextOf(address, 256);
    const std::string name = TextOf(user, 64);
    const std::string pass = TextOf(password, 64);
    const std::pair<int, int> connect = sdk.ConnectTime();
    const int32_t option = answer ? answer->loginOption : 0;
    call.Detail(Format("kind=%d target=%s port=%u user=%s wait=%d tries=%d option=%d", kind, target.c_str(),
                       static_cast<unsigned>(port), name.c_str(), connect.first, connect.second, option));
    if (target.empty() || !answer) return fail(CORVEX_ERR_BAD_ARGUMENT, "no address or no answer block");

    std::string deviceId;
    const bool byAddress = kind == CORVEX_LOGIN_ADDRESS || kind == CORVEX_LOGIN_SECOND;
    if (byAddress) {
        if (IsLoopbackText(target)) deviceId = world.FindByAddress(target, port);
    } else if (kind == CORVEX_LOGIN_SERIAL) {
        deviceId = world.FindBySerial(target);
    } else if (kind == CORVEX_LOGIN_CLOUD_ID) {
        deviceId = world.FindByCloudId(target);
    } else {
        return fail(CORVEX_ERR_BAD_ARGUMENT, "unknown login kind");
    }
    call.SetDevice(deviceId);
    if (const int32_t armed = call.Armed()) return fail(armed, "refused");
    std::optional<DeviceProfile> device;
    if (!deviceId.empty()) device = world.Device(deviceId);
    if (!device || !tavro_sim::IsMakerVendor(device->vendor)) {
        if (byAddress) return fail(CORVEX_ERR_UNREACHABLE, "nothing answers at " + target);
        return fail(CORVEX_ERR_NO_SUCH_DEVICE, "the cloud knows no device " + target);
    }
    if (const int32_t refused = world.TakeLoginRefusal(deviceId)) return fail(refused, "the device refused the login");
    if (!world.LinkUp(deviceId)) {
        SleepMs(world.ScaledWaitMs(static_cast<int64_t>(connect.first) * connect.second));
        return fail(CORVEX_ERR_TIMEOUT, "the device did not answer");
    }
    std::string why;
    if (const int32_t code = CheckAccount(deviceId, name, pass, &why)) return fail(code, why);
    if (sdk.LoginsOf(deviceId) >= device->maxLogins) return fail(CORVEX_ERR_TOO_MANY_LOGINS, "too many logins");

    auto login = std::make_shared<Login>();
    login->deviceId = deviceId;
    login->address = device->address;
    login->port = device->port;
    login->user = name;
    login->connectWaitMs = connect.first;
    const int32_t handle = sdk.AddLogin(login);

    std::memset(answer, 0, sizeof *answer);
    answer->loginOption = option;
    CopyText(answer->serial, sizeof answer->serial, device->serial);
    answer->videoChannels = device->channels;
    answer->alarmInputs = device->alarmInputs;
    answer->alarmOutputs = device->alarmOutputs;
    answer->digitalChannels = device->digitalChannels;
    answer->deviceType = device->deviceType;
    CopyText(answer->deviceText, sizeof answer->deviceText, device->deviceText);
    if (error) *error = 0;
    world.EditDevice(deviceId, [&](DeviceProfile &d) { AddLog(d, "LogIn", name, name + ",127.0.0.1"); });
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_Logout(int32_t login) {
    Call call(SdkCall::CorvexLogout);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Login> l = sdk.FindLogin(login);
    if (!l) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    if (!sdk.RemoveLogin(login)) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (Sdk::Reachable(*l)) {
        TheWorld().EditDevice(l->deviceId,
                              [&](DeviceProfile &d) { AddLog(d, "LogOut", l->user, l->user + ",127.0.0.1"); });
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_StartRealPlay(int32_t login, const CORVEX_REALPLAY_REQUEST *request) {
    Call call(SdkCall::CorvexStartRealPlay);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, kLoginConnectWait, &l)) return call.FailZero(code);
    if (!request) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.Detail(Format("channel=%d stream=%d", request->channel, request->streamType));
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    if (request->channel < 0 || request->channel >= d->TotalChannels() || request->streamType < 0 ||
        request->streamType > 1) {
        return call.FailZero(CORVEX_ERR_CHANNEL);
    }
    auto stream = std::make_shared<Stream>();
    stream->login = l;
    stream->channel = request->channel;
    stream->streamType = request->streamType;
    stream->video = request->streamType == 0 ? d->video : d->subVideo;
    if (TheWorld().StreamControlsOf(l->deviceId).switchCodecAt == 0) {
        stream->video = OtherCodec(stream->video);
        stream->switched = true;
    }
    StreamPump::Options options;
    options.audio = d->audio;
    stream->pump = std::make_unique<StreamPump>(stream->video, options);
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Streams(), stream);
    StartLiveStream(stream, *d);
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_StopRealPlay(int32_t stream) {
    Call call("CORVEX_StopRealPlay");
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = sdk.Remove(sdk.Streams(), stream);
    if (!s) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    s->pump->Stop();
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetRealDataCallback(int32_t stream, CorvexDataCallback callback, void *user) {
    Call call("CORVEX_SetRealDataCallback");
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = sdk.Find(sdk.Streams(), stream);
    if (!s) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    call.Detail(callback ? "set" : "cleared");
    s->data.Set(callback, user);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_MakeKeyFrame(int32_t login, int32_t channel, int32_t streamType) {
    Call call(SdkCall::CorvexMakeKeyFrame);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    call.Detail(Format("channel=%d stream=%d", channel, streamType));
    for (const std::shared_ptr<Stream> &s : Sdk::Get().StreamsOf(l)) {
        if (s->channel == channel && s->streamType == streamType) s->pump->RequestKeyFrame();
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_StartAlarmListen(int32_t login) {
    Call call(SdkCall::CorvexStartAlarmListen);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    l->listening = true;
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_StopAlarmListen(int32_t login) {
    Call call("CORVEX_StopAlarmListen");
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Login> l = sdk.FindLogin(login);
    if (!l) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    sdk.StopListening(*l);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetDevConfig(int32_t login, uint32_t command, int32_t channel, void *buffer, uint32_t size,
                                        int32_t *bytesReturned, int32_t waitMs) {
    Call call(SdkCall::CorvexGetDevConfig);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    call.Detail(Format("command=%u channel=%d size=%u wait=%d", command, channel, size, waitMs));
    if (!buffer || size == 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    int32_t code = 0;
    uint32_t bytes = 0;
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        if (channel < -1 || channel >= d.TotalChannels()) {
            code = CORVEX_ERR_CHANNEL;
            return;
        }
        auto it = d.config.find(std::make_pair(command, channel));
        if (it == d.config.end()) {
            std::memset(buffer, 0, size);
            bytes = size;
        } else if (it->second.size() > size) {
            code = CORVEX_ERR_BAD_ARGUMENT;
        } else {
            std::memcpy(buffer, it->second.data(), it->second.size());
            bytes = static_cast<uint32_t>(it->second.size());
        }
    });
    if (!found) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (code) return call.FailCode(code);
    if (bytesReturned) *bytesReturned = static_cast<int32_t>(bytes);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetDevConfig(int32_t login, uint32_t command, int32_t channel, const void *buffer,
                                        uint32_t size, int32_t waitMs) {
    Call call(SdkCall::CorvexSetDevConfig);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    call.Detail(Format("command=%u channel=%d size=%u wait=%d", command, channel, size, waitMs));
    if (!buffer || size == 0 || size > (1u << 22)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    if (command == CORVEX_CMD_CLOCK) {
        int32_t t[8];
        if (size < sizeof t) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
        std::memcpy(t, buffer, sizeof t);
        if (t[0] < 2000 || t[0] > 2099 || t[1] < 1 || t[1] > 12 || t[2] < 1 || t[2] > 31 || t[4] < 0 || t[4] > 23 ||
            t[5] < 0 || t[5] > 59 || t[6] < 0 || t[6] > 59) {
            return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
        }
    }
    int32_t code = 0;
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        if (channel < -1 || channel >= d.TotalChannels()) {
            code = CORVEX_ERR_CHANNEL;
            return;
        }
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        d.config[std::make_pair(command, channel)].assign(bytes, bytes + size);
        AddLog(d, command == CORVEX_CMD_CLOCK ? "SetTime" : "SaveConfig", l->user, Format("Command:%u", command));
    });
    if (!found) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (code) return call.FailCode(code);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               char *buffer, int32_t size, int32_t *bytesReturned, int32_t waitMs) {
    Call call(SdkCall::CorvexGetDevConfigJsonV2);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s command=%u channel=%d", key.c_str(), command, channel));
    if (key.empty() || !buffer || size <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (const int32_t code = JsonAnswer(login, *d, key, channel, buffer, size, bytesReturned)) {
        return call.FailCode(code);
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               const char *text, int32_t length, int32_t waitMs) {
    Call call(SdkCall::CorvexSetDevConfigJsonV2);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s command=%u channel=%d length=%d", key.c_str(), command, channel, length));
    if (key.empty() || !text || length <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const size_t n = strnlen(text, static_cast<size_t>(length));
    if (!reader->parse(text, text + n, &value, nullptr)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    if (!TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
            d.json[key] = value;
            AddLog(d, "SaveConfig", l->user, key);
        })) {
        return call.FailCode(CORVEX_ERR_TIMEOUT);
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetChannelAbility_Json(int32_t login, const char *name, int32_t channel, char *buffer,
                                                  int32_t size, int32_t waitMs) {
    Call call(SdkCall::CorvexGetChannelAbilityJson);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s channel=%d", key.c_str(), channel));
    if (key.empty() || !buffer || size <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (channel < -1 || channel >= d->TotalChannels()) return call.FailCode(CORVEX_ERR_CHANNEL);
    if (const int32_t code = JsonAnswer(login, *d, key, channel, buffer, size, nullptr)) return call.FailCode(code);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_QueryDevState(int32_t login, void *buffer, int32_t subCode, int32_t waitMs) {
    Call call(SdkCall::CorvexQueryDevState);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    call.Detail(Format("subCode=%d wait=%d", subCode, waitMs));
    if (!buffer) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    auto it = d->queries.find(subCode);
    if (it == d->queries.end()) return call.FailZero(CORVEX_ERR_UNKNOWN_COMMAND);
    const int32_t word = it->second;
    std::memcpy(buffer, &word, sizeof word);
    return call.Ok(word != 0 ? 1 : 0);
}

int32_t CORVEX_CALL CORVEX_SetConfigNoLogin(int32_t type, int32_t reserved, void *block, int32_t size, int32_t waitMs) {
    Call call(SdkCall::CorvexSetConfigNoLogin);
    (void)reserved;
    if (!Sdk::Get().Inited()) return call.FailCode(CORVEX_ERR_NOT_INIT);
    if (type != CORVEX_NOLOGIN_NETWORK) return call.FailCode(CORVEX_ERR_UNKNOWN_COMMAND);
    if (!block || size < static_cast<int32_t>(sizeof(CORVEX_NET_BLOCK))) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    CORVEX_NET_BLOCK net;
    std::memcpy(&net, block, sizeof net);
    World &world = TheWorld();
    world.UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        const uint8_t *bytes = static_cast<const uint8_t *>(block);
        c.lastBlocks["CORVEX_SetConfigNoLogin"].assign(bytes, bytes + size);
    });
    const std::string mac = TextOf(net.mac, sizeof net.mac);
    uint8_t ip[4], mask[4], gateway[4];
    std::memcpy(ip, &net.address, 4);
    std::memcpy(mask, &net.mask, 4);
    std::memcpy(gateway, &net.gateway, 4);
    const std::string address = Ipv4Text(ip);
    call.Detail(Format("mac=%s address=%s port=%d hostMac=%s", mac.c_str(), address.c_str(), net.port,
                       TextOf(net.hostMac, sizeof net.hostMac).c_str()));
    const std::string deviceId = world.FindByMac(mac);
    call.SetDevice(deviceId);
    if (const int32_t armed = call.Armed()) return call.FailCode(armed);
    std::optional<DeviceProfile> d;
    if (!deviceId.empty()) d = world.Device(deviceId);
    if (!d || !tavro_sim::IsMakerVendor(d->vendor) || !world.LinkUp(deviceId)) {
        SleepMs(world.ScaledWaitMs(waitMs));
        return call.FailCode(CORVEX_ERR_TIMEOUT);
    }
    std::string why;
    if (CheckAccount(deviceId, TextOf(net.user, sizeof net.user), TextOf(net.password, sizeof net.password), &why)) {
        return call.FailCode(CORVEX_ERR_NET_PASSWORD);
    }
    const int port = net.port > 0 && net.port <= 65535 ? net.port : d->port;
    const std::string other = world.FindByAddress(address, port);
    if (ip[0] != 127 || (!other.empty() && other != deviceId)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    world.EditDevice(deviceId, [&](DeviceProfile &dev) {
        dev.address = address;
        dev.port = port;
        dev.lan.mask = Ipv4Text(mask);
        dev.lan.gateway = Ipv4Text(gateway);
        dev.lan.httpPort = net.httpPort;
        dev.lan.sslPort = net.sslPort;
        dev.lan.udpPort = net.udpPort;
        dev.lan.maxConnections = net.maxConnections;
        dev.lan.netMode = net.netMode;
        dev.lan.dhcp = net.dhcp != 0;
        AddLog(dev, "SaveConfig", TextOf(net.user, sizeof net.user), "NetCommon:" + address);
    });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_ControlDevice(int32_t login, int32_t action, int32_t waitMs) {
    Call call(SdkCall::CorvexControlDevice);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    call.Detail(Format("action=%d wait=%d", action, waitMs));
    if (action != CORVEX_CONTROL_REBOOT && action != CORVEX_CONTROL_CLEAR_LOG) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        if (action == CORVEX_CONTROL_CLEAR_LOG) d.logs.clear();
        AddLog(d, action == CORVEX_CONTROL_REBOOT ? "Reboot" : "ClearLog", l->user,
               action == CORVEX_CONTROL_REBOOT ? "Reboot" : l->user);
    });
    if (!found) return call.FailZero(CORVEX_ERR_TIMEOUT);
    if (action == CORVEX_CONTROL_REBOOT) TheWorld().Reboot(l->deviceId);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_FindDevLog(int32_t login, const CORVEX_LOG_CONDITION *condition, CORVEX_LOG_RESULT *result,
                                      int32_t size, int32_t waitMs) {
    Call call(SdkCall::CorvexFindDevLog);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    if (!condition || !result || size < static_cast<int32_t>(sizeof(CORVEX_LOG_RESULT))) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    call.Detail(Format("type=%d position=%d size=%d wait=%d", condition->logType, condition->position, size, waitMs));
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    const bool fromOpen = condition->begin[0] == 0;
    const bool toOpen = condition->end[0] == 0;
    const time_t from = fromOpen ? 0 : TimeOf8(condition->begin);
    const time_t to = toOpen ? 0 : TimeOf8(condition->end);
    std::memset(result, 0, sizeof *result);
    for (size_t i = static_cast<size_t>(std::max(0, condition->position)); i < d->logs.size(); ++i) {
        const tavro_sim::LogEntry &e = d->logs[i];
        if (condition->logType != 0 && LogCategory(e.type) != condition->logType) continue;
        if ((!fromOpen && e.time < from) || (!toOpen && e.time > to)) continue;
        CORVEX_LOG_ENTRY &out = result->entries[result->count];
        CopyText(out.type, sizeof out.type, e.type);
        CopyText(out.user, sizeof out.user, e.user);
        CopyText(out.data, sizeof out.data, e.data);
        PutTime8(out.time, e.time);
        out.time[7] = 0;
        out.position = static_cast<int32_t>(i);
        if (++result->count == CORVEX_LOG_PAGE) break;
    }
    return call.Ok(1);
}

// ---- PTZ

namespace {

// What a call does to the channel's simulated PTZ state (sim/device.h names the commands).
enum class PtzKind { Basic, Values, Extended };

void ApplyPtz(tavro_sim::PtzChannel &c, PtzKind kind, int32_t command, int32_t p0, int32_t p1, int32_t stop) {
    if (kind == PtzKind::Values) return;
    if (kind == PtzKind::Basic) {
        if (stop != 0) return;
        // Tilt and pan steps of the moves 0-7, in command order.
        static const int kTilt[8] = {1, -1, 0, 0, 1, -1, 1, -1};
        static const int kPan[8] = {0, 0, -1, 1, -1, -1, 1, 1};
        if (command >= 0 && command < 8) {
            c.position.tilt += kTilt[command] * p0;
            c.position.pan += kPan[command] * p0;
        } else if (command == 8) {
            c.position.zoom -= p0;
        } else if (command == 9) {
            c.position.zoom += p0;
        }
        return;
    }
    switch (command) {
        case 17: c.presets[p0] = c.position; break;
        case 18:
            c.presets.erase(p0);
            for (auto &tour : c.tours)
                tour.second.erase(std::remove(tour.second.begin(), tour.second.end(), p0), tour.second.end());
            break;
        case 19: {
            auto it = c.presets.find(p0);
            if (it != c.presets.end()) c.position = it->second;
            break;
        }
        case 26: c.tours[p0].push_back(p1); break;
        case 27: {
            auto it = c.tours.find(p0);
            if (it != c.tours.end())
                it->second.erase(std::remove(it->second.begin(), it->second.end(), p1), it->second.end());
            break;
        }
        case 28: c.runningTour = p0; break;
        case 29: c.runningTour = -1; break;
        case 30: c.tours.erase(p0); break;
        default: break;
    }
}

int32_t Ptz(SdkCall operation, int32_t login, int32_t channel, const std::string &detail, PtzKind kind, int32_t command,
            int32_t p0, int32_t p1, int32_t stop) {
    Call call(operation);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    call.Detail(detail);
    int32_t failure = 0;
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        if (d.ptz.failCode != 0) {
            failure = d.ptz.failCode;
        } else if (channel < 0 || channel >= d.TotalChannels()) {
            failure = CORVEX_ERR_CHANNEL;
        } else {
            ApplyPtz(d.ptz.channels[channel], kind, command, p0, p1, stop);
        }
    });
    if (!found) return call.FailZero(CORVEX_ERR_TIMEOUT);
    if (failure != 0) return call.FailZero(failure);
    return call.Ok(1);
}
}  // namespace

int32_t CORVEX_CALL CORVEX_PTZControl(int32_t login, int32_t channel, int32_t command, int32_t stop, int32_t speed) {
    return Ptz(SdkCall::CorvexPTZControl, login, channel,
               Format("channel=%d command=%d stop=%d speed=%d", channel, command, stop, speed), PtzKind::Basic, command,
               speed, 0, stop);
}

int32_t CORVEX_CALL CORVEX_PTZControlValues(int32_t login, int32_t channel, const int32_t values[4]) {
    if (!values) {
        Call call(SdkCall::CorvexPTZControlValues);
        return call.FailZero(Sdk::Get().Inited() ? CORVEX_ERR_BAD_ARGUMENT : CORVEX_ERR_NOT_INIT);
    }
    return Ptz(SdkCall::CorvexPTZControlValues, login, channel,
               Format("channel=%d values=%d,%d,%d stop=%d", channel, values[0], values[1], values[2], values[3]),
               PtzKind::Values, 31, values[0], values[1], values[3]);
}

int32_t CORVEX_CALL CORVEX_PTZControlEx(int32_t login, int32_t channel, int32_t command, int32_t p0, int32_t p1,
                                        int32_t p2, int32_t stop) {
    return Ptz(SdkCall::CorvexPTZControlEx, login, channel,
               Format("channel=%d command=%d values=%d,%d,%d stop=%d", channel, command, p0, p1, p2, stop),
               PtzKind::Extended, command, p0, p1, stop);
}

// ---- Talk

int32_t CORVEX_CALL CORVEX_StartTalk(int32_t login, CorvexTalkCallback callback, void *user) {
    Call call(SdkCall::CorvexStartTalk);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    auto talk = std::make_shared<Talk>();
    talk->login = l;
    talk->callback.Set(callback, user);
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Talks(), talk);
    talk->thread = std::thread([t = talk] {
        tavro_sim::NameThisThread("talk");
        const std::vector<uint8_t> &tone = tavro_sim::AlawTone();
        std::vector<char> frame(8 + kTalkSamples);
        const char header[8] = {0,
                                0,
                                1,
                                static_cast<char>(0xFA),
                                0x0E,
                                0x02,
                                static_cast<char>(kTalkSamples & 0xFF),
                                static_cast<char>(kTalkSamples >> 8)};
        std::memcpy(frame.data(), header, 8);
        size_t pos = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += std::chrono::milliseconds(kTalkFrameMs);
            {
                std::unique_lock<std::mutex> lock(t->mutex);
                if (t->cv.wait_until(lock, next, [&] { return t->stop; })) return;
            }
            if (!Sdk::Reachable(*t->login)) continue;
            if (pos + kTalkSamples > tone.size()) pos = 0;
            std::memcpy(frame.data() + 8, tone.data() + pos, kTalkSamples);
            pos += kTalkSamples;
            t->callback.Call([&](CorvexTalkCallback fn, void *u) {
                fn(t->handle, frame.data(), static_cast<int32_t>(frame.size()), 14, u);
            });
            // Blocks a test put into the world go out with the frame, under the handle it chose.
            for (const World::TalkInjection &injected : TheWorld().TakeTalkInjections(t->login->deviceId)) {
                const auto *bytes = reinterpret_cast<const char *>(injected.block.data());
                const int32_t handle = injected.talk != 0 ? injected.talk : t->handle;
                t->callback.Call([&](CorvexTalkCallback fn, void *u) {
                    fn(handle, bytes, static_cast<int32_t>(injected.block.size()), 14, u);
                });
            }
        }
    });
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_SendTalkData(int32_t talk, const char *data, int32_t length) {
    Call call(SdkCall::CorvexSendTalkData);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Talk> t = sdk.Find(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("length=%d", length));
    if (!data || length <= 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    if (!Sdk::Reachable(*t->login)) return call.FailZero(CORVEX_ERR_TIMEOUT);
    TheWorld().RecordTalkFrame(t->login->deviceId, talk, reinterpret_cast<const uint8_t *>(data),
                               static_cast<size_t>(length));
    return call.Ok(length);
}

int32_t CORVEX_CALL CORVEX_StopTalk(int32_t talk) {
    Call call(SdkCall::CorvexStopTalk);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Talk> t = sdk.Find(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    // An armed failure leaves the talk running.
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    t = sdk.Remove(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    StopThread(*t);
    return call.Ok(1);
}

// ---- Recordings

int32_t CORVEX_CALL CORVEX_FindFile(int32_t login, const CORVEX_TIME_CONDITION *condition, CORVEX_FILE_RECORD *files,
                                    int32_t size, int32_t *count, int32_t waitMs) {
    Call call(SdkCall::CorvexFindFile);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    if (!condition || !files || !count || size < static_cast<int32_t>(sizeof(CORVEX_FILE_RECORD))) {
        return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    }
    const time_t begin = TimeOf6(condition->begin);
    const time_t end = TimeOf6(condition->end);
    call.Detail(Format("channel=%d type=%d span=%lld..%lld", condition->channel, condition->fileType,
                       static_cast<long long>(begin), static_cast<long long>(end)));
    if (!WaitOutSearchHold(l, waitMs)) return call.FailCode(CORVEX_ERR_TIMEOUT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (condition->channel < 0 || condition->channel >= d->TotalChannels()) return call.FailCode(CORVEX_ERR_CHANNEL);
    static const char kKinds[] = {0, 'A', 'M', 'R', 'H'};
    if (condition->fileType < 0 || condition->fileType > 4) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    const char kind = kKinds[condition->fileType];
    const int32_t room =
        std::min<int32_t>(CORVEX_MAX_FILES_PER_FIND, size / static_cast<int32_t>(sizeof(CORVEX_FILE_RECORD)));
    int32_t n = 0;
    for (size_t i = 0; i < d->recordings.size() && n < room; ++i) {
        const tavro_sim::Recording &r = d->recordings[i];
        if (r.channel != condition->channel || (kind && !r.HasKind(kind)) || r.end <= begin || r.begin >= end) continue;
        CORVEX_FILE_RECORD &f = files[n++];
        std::memset(&f, 0, sizeof f);
        f.channel = r.channel;
        f.sizeKb = tavro_sim::RecordingSizeKb(r, d->video, kKeyHeaderBytes, kOtherHeaderBytes);
        CopyText(f.fileName, sizeof f.fileName, RecordingName(r, d->video));
        PutTime8(f.begin, r.begin);
        PutTime8(f.end, r.end);
        f.recordId = static_cast<int32_t>(i + 1);
    }
    *count = n;
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_PlayBackByName(int32_t login, const CORVEX_FILE_RECORD *file, CorvexPosCallback pos,
                                          CorvexDataCallback data, void *user) {
    Call call(SdkCall::CorvexPlayBackByName);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!file) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    tavro_sim::Recording r;
    if (!FindRecording(*d, *file, &r)) return call.FailZero(CORVEX_ERR_NO_RECORD);
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, *d, r.channel, r.begin, r.end, false, nullptr);
    if (!t) return call.FailZero(CORVEX_ERR_NO_RECORD);
    t->data.Set(data, user);
    t->pos.Set(pos, user);
    return call.Ok(AddTransfer(t));
}

int32_t CORVEX_CALL CORVEX_PlayBackByTime(int32_t login, const CORVEX_TIME_CONDITION *condition,
                                          CorvexDataCallback data, void *dataUser, CorvexPosCallback pos,
                                          void *posUser) {
    Call call(SdkCall::CorvexPlayBackByTime);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!condition) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    const time_t begin = TimeOf6(condition->begin);
    const time_t end = TimeOf6(condition->end);
    if (end <= begin) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (condition->channel < 0 || condition->channel >= d->TotalChannels()) return call.FailZero(CORVEX_ERR_CHANNEL);
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, *d, condition->channel, begin, end, false, nullptr);
    if (!t) return call.FailZero(CORVEX_ERR_NO_RECORD);
    t->data.Set(data, dataUser);
    t->pos.Set(pos, posUser);
    return call.Ok(AddTransfer(t));
}

int32_t CORVEX_CALL CORVEX_PlayBackControl(int32_t play, int32_t action, int32_t value, int32_t reserved) {
    Call call(SdkCall::CorvexPlayBackControl);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = sdk.Find(sdk.Transfers(), play);
    if (!t || t->download) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("action=%d value=%d reserved=%d", action, value, reserved));
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    switch (action) {
        case CORVEX_PLAY_PAUSE: t->stream->SetPaused(true); break;
        case CORVEX_PLAY_RESUME: t->stream->SetPaused(false); break;
        case CORVEX_PLAY_SEEK: {
            // A seek may be armed to fail on its own (SdkCall::CorvexPlayBackControlSeek).
            if (const int code = TheWorld().TakeFailure(SdkCall::CorvexPlayBackControlSeek, t->login->deviceId)) {
                return call.FailZero(code);
            }
            if (value < 0 || value >= t->end - t->begin || !t->stream->SeekTo(t->begin + value)) {
                return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
            }
            break;
        }
        case CORVEX_PLAY_FAST:
        case CORVEX_PLAY_SLOW:
            if (value < 0 || value > 3) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
            t->stream->SetSpeed(action == CORVEX_PLAY_FAST ? std::ldexp(1.0, value) : std::ldexp(1.0, -value));
            break;
        default: return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    return call.Ok(1);
}

namespace {
int32_t StopTransfer(const char *operation, int32_t handle, bool download) {
    Call call(operation);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = sdk.Find(sdk.Transfers(), handle);
    if (!t || t->download != download) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (!sdk.Remove(sdk.Transfers(), handle)) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    t->stream->Stop();
    TheWorld().CountOpenTransfer(t->login->deviceId, -1);
    return call.Ok(1);
}

int32_t StartDownload(Call &call, const std::shared_ptr<Login> &l, const DeviceProfile &d, int channel, time_t begin,
                      time_t end, FILE *file, CorvexPosCallback pos, void *user) {
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, d, channel, begin, end, true, file);
    if (!t) {
        std::fclose(file);
        return call.FailZero(CORVEX_ERR_NO_RECORD);
    }
    t->pos.Set(pos, user);
    return call.Ok(AddTransfer(t));
}
}  // namespace

int32_t CORVEX_CALL CORVEX_StopPlayBack(int32_t play) { return StopTransfer("CORVEX_StopPlayBack", play, false); }

int32_t CORVEX_CALL CORVEX_GetFileByName(int32_t login, const CORVEX_FILE_RECORD *file, const char *localPath,
                                         CorvexPosCallback pos, void *user, int32_t reserved) {
    Call call(SdkCall::CorvexGetFileByName);
    (void)reserved;
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!file || !localPath || !*localPath) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    tavro_sim::Recording r;
    if (!FindRecording(*d, *file, &r)) return call.FailZero(CORVEX_ERR_NO_RECORD);
    FILE *out = std::fopen(localPath, "wb");
    if (!out) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    return StartDownload(call, l, *d, r.channel, r.begin, r.end, out, pos, user);
}

int32_t CORVEX_CALL CORVEX_GetFileByTime(int32_t login, CORVEX_TIME_CONDITION *condition, const char *saveFolder,
                                         int32_t flag, CorvexPosCallback pos, void *user, int32_t reserved) {
    Call call(SdkCall::CorvexGetFileByTime);
    (void)reserved;
    (void)flag;
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!condition || !saveFolder) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    const time_t begin = TimeOf6(condition->begin);
    const time_t end = TimeOf6(condition->end);
    if (end <= begin) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (condition->channel < 0 || condition->channel >= d->TotalChannels()) return call.FailZero(CORVEX_ERR_CHANNEL);
    if (tavro_sim::RecordedSpans(d->recordings, condition->channel, begin, end).empty()) {
        return call.FailZero(CORVEX_ERR_NO_RECORD);
    }
    std::string folder = saveFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string name;
    FILE *out = CreateUniqueFile(folder, condition->channel, begin, d->video.codec, &name);
    if (!out) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    CopyText(condition->fileName, sizeof condition->fileName, name);
    return StartDownload(call, l, *d, condition->channel, begin, end, out, pos, user);
}

int32_t CORVEX_CALL CORVEX_StopGetFile(int32_t download) { return StopTransfer("CORVEX_StopGetFile", download, true); }

// ---- LAN search

int32_t CORVEX_CALL CORVEX_SearchDevice(char *buffer, int32_t size, int32_t *bytes, int32_t waitMs) {
    Call call(SdkCall::CorvexSearchDevice);
    if (!Sdk::Get().Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    call.Detail(Format("size=%d wait=%d", size, waitMs));
    if (!buffer || !bytes || size < 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    SleepMs(TheWorld().ScaledWaitMs(waitMs));
    const std::vector<tavro_sim::LanAnswer> answers = MakerLanAnswers();
    const size_t room = static_cast<size_t>(size) / sizeof(CORVEX_LAN_ANSWER);
    const size_t n = std::min(room, answers.size());
    for (size_t i = 0; i < n; ++i) {
        CORVEX_LAN_ANSWER a;
        FillLanAnswer(answers[i], &a);
        std::memcpy(buffer + i * sizeof a, &a, sizeof a);
    }
    // A world may make the answer set end in a part of an answer.
    size_t total = n * sizeof(CORVEX_LAN_ANSWER);
    const size_t extra =
        std::min(static_cast<size_t>(TheWorld().LanSearch().extraBytes), static_cast<size_t>(size) - total);
    std::memset(buffer + total, 0, extra);
    total += extra;
    *bytes = static_cast<int32_t>(total);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SearchDeviceByCallback(CorvexSearchCallback callback, void *user, int32_t waitMs) {
    Call call(SdkCall::CorvexSearchDeviceByCallback);
    if (!Sdk::Get().Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    call.Detail(Format("wait=%d", waitMs));
    if (!callback) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    const int64_t waitScaled = TheWorld().ScaledWaitMs(waitMs);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitScaled);
    const std::vector<tavro_sim::LanAnswer> answers = MakerLanAnswers();
    Sdk &sdk = Sdk::Get();
    // The answers come in over the first half of the search time, as devices answer one by one;
    // with several search threads, thread k delivers answers k, k + n, ... and all start together.
    const size_t threads = static_cast<size_t>(std::max(1, TheWorld().LanSearch().threads));
    std::mutex startMutex;
    std::condition_variable startCv;
    size_t ready = 0;
    auto deliver = [&](size_t first) {
        tavro_sim::NameThisThread("lansearch");
        t_searchThreads = 1;
        {
            std::unique_lock<std::mutex> lock(startMutex);
            ++ready;
            startCv.notify_all();
            startCv.wait(lock, [&] { return ready == threads; });
        }
        const size_t mine = answers.size() > first ? (answers.size() - first + threads - 1) / threads : 0;
        const int64_t gap = mine == 0 ? 0 : waitScaled / 2 / static_cast<int64_t>(mine);
        for (size_t i = first; i < answers.size(); i += threads) {
            if (!sdk.Inited()) break;  // cleaned up meanwhile: no more answers
            CORVEX_LAN_ANSWER a;
            FillLanAnswer(answers[i], &a);
            callback(&a, user);
            SleepMs(gap);
        }
        sdk.EndSearch();
    };
    std::vector<std::thread> search;
    for (size_t k = 0; k < threads; ++k) {
        if (!sdk.BeginSearch()) break;
        search.emplace_back(deliver, k);
    }
    if (search.size() < threads) {
        // Cleaned up before every thread could start: the started ones must not wait for the rest.
        {
            std::lock_guard<std::mutex> lock(startMutex);
            ready += threads - search.size();
        }
        startCv.notify_all();
    }
    for (std::thread &t : search) t.join();
    if (search.empty()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::this_thread::sleep_until(end);
    return call.Ok(1);
}

// ---- Upgrade

int32_t CORVEX_CALL CORVEX_Upgrade(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                   void *user) {
    (void)reserved;
    return StartUpgrade(SdkCall::CorvexUpgrade, login, file, callback, user);
}

int32_t CORVEX_CALL CORVEX_UpgradeEx(int32_t login, const char *file, int32_t reserved, CorvexUpgradeCallback callback,
                                     void *user) {
    (void)reserved;
    return StartUpgrade(SdkCall::CorvexUpgradeEx, login, file, callback, user);
}

int32_t CORVEX_CALL CORVEX_GetUpgradeState(int32_t upgrade) {
    Call call("CORVEX_GetUpgradeState");
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailCode(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Upgrade> u = sdk.Find(sdk.Upgrades(), upgrade);
    if (!u) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(u->login->deviceId);
    return call.Ok(u->state.load());
}

int32_t CORVEX_CALL CORVEX_CloseUpgradeHandle(int32_t upgrade) {
    Call call("CORVEX_CloseUpgradeHandle");
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Upgrade> u = sdk.Remove(sdk.Upgrades(), upgrade);
    if (!u) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(u->login->deviceId);
    StopThread(*u);
    return call.Ok(1);
}

}  // extern "C"
