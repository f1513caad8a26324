// The Corvex stand-in's internal state, shared by the files that make up its C interface.
//
// One process-wide state object holds the handle tables and the three global callbacks. Every
// operation that reaches a device goes through the same steps: find the login, apply the world's
// armed delay and failure for this call, wait out a link that is down, do the work, and record
// the call in the device's call log. The state's mutex is never held while the world is asked to
// notify its observers (the state is one of them), nor while a user callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvex/corvex.h"
#include "corvex/live_framer.h"
#include "format_text.h"
#include "sim/callback_slot.h"
#include "sim/clip.h"
#include "sim/device.h"
#include "sim/handle_table.h"
#include "sim/recording_stream.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/thread_name.h"
#include "sim/world.h"

namespace tavro_corvex::internal {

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

extern thread_local int32_t t_lastError;
extern thread_local int t_searchThreads;  // 1 on the thread of a LAN search that calls back

World &TheWorld();

using tavro_sdk::Format;

void CopyText(char *dst, size_t size, const std::string &text);
std::string TextOf(const char *text, size_t max);
bool ParseIpv4(const std::string &text, uint8_t out[4]);

// ---- Times and logs as the device keeps them -------------------------------------------------------------------

void PutTime8(int32_t out[8], time_t t);
time_t TimeOf6(const int32_t in[6]);
void AddLog(DeviceProfile &d, const std::string &type, const std::string &user, const std::string &data);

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
    tavro_sim::LiveStreamCount counted;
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

// Waits `ms` (nothing for 0 or less) as a connect or an answer does, or less: the SDK's clean-up
// ends every such wait at once, as it ends the connections they wait on.
void WaitUnlessCleanedUp(int64_t ms);

// ---- One call: its log record and its last error -----------------------------------------------------------------

class Call : public tavro_sim::StandInCall {
public:
    explicit Call(SdkCall call) : StandInCall(kSdkName, call) {}

    // Applies what the world armed for this call: a delay, then a failure code (0: none). A
    // scripted answer also reads as a failure, so that the call stops there; Fail then gives the
    // scripted result and last error instead of its own.
    int32_t Armed() {
        if (!WaitArmedDelay()) return CORVEX_ERR_TIMEOUT;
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
        TheWorld().SdkStarted(kSdkName);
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
        TheWorld().SdkCleanedUp(kSdkName);
        StopAll(streams, transfers, talks, upgrades);
        tavro_sim::StreamPump::ReleaseParkedThreads();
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
        const std::optional<int32_t> next = TheWorld().TakeNextLoginHandle(kSdkName);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (next) m_logins.SetNext(*next);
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
int32_t Enter(Call &call, int32_t handle, int32_t waitMs, std::shared_ptr<Login> *out);

// The device behind a login, or nothing when it has left the world.
std::optional<DeviceProfile> DeviceOf(const Login &login);

}  // namespace tavro_corvex::internal
