// The dhnet stand-in: the C interface of dhnet.h over the simulated world. One process-wide state
// holds the logins, live streams and transfers; every operation that reaches a device applies the
// world's armed delay and failure (or scripted answer), answers as a silent device while the link is
// down, and records itself in the device's call log. The world's link news reach the disconnect
// callback through the SDK's event thread. No lock is held while a user callback runs.
#include "dhnet/dhnet.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "format_text.h"
#include "sim/callback_slot.h"
#include "sim/dahua_script.h"
#include "sim/handle_table.h"
#include "sim/recording_stream.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/world.h"

// These structs cross the interface as raw bytes: records are copied over them with memcpy and LAN
// answers are laid out at a fixed stride. A change in padding or a field has to stop the build.
static_assert(sizeof(DHNET_LOGIN_ANSWER) == DHNET_LOGIN_ANSWER_SIZE, "login answer size");
static_assert(sizeof(DHNET_FILE_RECORD) == DHNET_FILE_RECORD_SIZE, "file record size");
static_assert(sizeof(DHNET_TIME) == 24, "time size");
static_assert(sizeof(DHNET_NET_PARAM) == DHNET_NET_PARAM_SIZE, "network parameter size");
static_assert(sizeof(DHNET_LAN_ANSWER) == DHNET_LAN_ANSWER_SIZE, "LAN answer size");

namespace {

using tavro_sdk::Format;
using tavro_sim::CallbackSlot;
using tavro_sim::CallbackThread;
using tavro_sim::DeviceProfile;
using tavro_sim::HandleTable;
using tavro_sim::Recording;
using tavro_sim::SdkCall;
using tavro_sim::SleepMs;
using tavro_sim::StreamPump;
using tavro_sim::World;

// The name under which the world keeps this SDK's counters, waits and next login handle.
constexpr const char *kSdkName = "dhnet";
constexpr int kTransferWaitMs = 5000;  // how long a start waits for a device whose link is down
constexpr int kDefaultConnectWaitMs = 3000;
constexpr int kRequestWaitMs = 3000;  // how long other requests wait for a silent device

// One per thread, so a failure on one thread does not show up in another's DHNET_GetLastError.
// Successful calls write it too.
thread_local int32_t t_lastError = 0;

World &TheWorld() { return World::Instance(); }

// Takes the fields as local time without checking their ranges; callers compare the resulting
// seconds instead.
time_t TimeOf(const DHNET_TIME &t) {
    tavro_sim::LocalTime l;
    l.year = t.year;
    l.month = t.month;
    l.day = t.day;
    l.hour = t.hour;
    l.minute = t.minute;
    l.second = t.second;
    return tavro_sim::ToTime(l);
}

// The initializer is positional and relies on the field order of DHNET_TIME.
DHNET_TIME DhTime(time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    return DHNET_TIME{l.year, l.month, l.day, l.hour, l.minute, l.second};
}

// The first mark found wins: a recording that has both 'A' and 'M' is reported as an alarm.
uint8_t RecordTypeOf(const Recording &r) {
    if (r.HasKind('A')) return DHNET_RECORD_ALARM;
    if (r.HasKind('M')) return DHNET_RECORD_MOTION;
    if (r.HasKind('H')) return DHNET_RECORD_MANUAL;
    return DHNET_RECORD_TIMED;
}

// The file types of the query, by the mark they select.
bool MatchesFileType(const Recording &r, int32_t fileType) {
    // fileType is the index into the marks, so callers must have limited it to 0..4, as
    // DHNET_QueryRecordFile does. 0 selects every recording and returns before the lookup; 2
    // selects 'M'.
    static const char kMarks[] = {0, 'A', 'M', 'R', 'H'};
    return fileType == 0 || r.HasKind(kMarks[fileType]);
}

// Shared by the login table and by the streams and transfers opened on it, so its device id stays
// readable after a logout until the last of them is gone.
struct Login {
    int32_t handle = 0;
    std::string deviceId;
    std::string address;
    int port = 0;
    // Atomic because Enter and the live pumps' reachability check read it without the Sdk's lock.
    // It is also what keeps one loss from being reported twice.
    std::atomic<bool> linkDown{false};
    std::atomic<bool> listening{false};
};

// A live stream. Its pump's thread is the only one that calls the data callback.
struct Stream {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    int channel = 0;
    int streamType = 0;  // 0 main, 1 sub
    // Empty from DHNET_RealPlay until DHNET_SetRealDataCallback; the pump already runs in between.
    CallbackSlot<DhnetDataCallback> data;
    std::unique_ptr<StreamPump> pump;
    tavro_sim::LiveStreamCount counted;
};

// Playbacks and downloads share this type and one handle table. A playback's frames go to the data
// callback, a download's to the file.
struct Transfer {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    // Decides which functions accept the handle: pause, seek and stop-playback take only false,
    // stop-download only true.
    bool download = false;
    // The span that was asked for, which may be wider than what was recorded. Seek offsets count
    // from begin.
    time_t begin = 0;
    time_t end = 0;
    CallbackSlot<DhnetPosCallback> pos;
    CallbackSlot<DhnetDataCallback> data;
    tavro_sim::DownloadFile file;  // stream thread only once started
    std::unique_ptr<tavro_sim::RecordingStream> stream;
};

// The tables and every handle are guarded by m_mutex. Whatever has to be stopped is first taken
// out of its table under the lock and stopped after it is released, so a user callback running at
// that moment can still call into the SDK. Taking an entry out also settles who stops it: a second
// caller no longer finds the handle.
class Sdk : public tavro_sim::WorldObserver {
public:
    static Sdk &Get() {
        static Sdk sdk;
        return sdk;
    }
    Sdk() { TheWorld(); }  // the world outlives the SDK's state
    ~Sdk() override { Cleanup(); }

    // A repeated Init replaces the disconnect callback but neither starts the event thread nor
    // registers the observer again. m_inited is set last, so other calls answer DHNET_ERR_NOT_INIT
    // until the rest is in place.
    void Init(DhnetDisconnectCallback callback, void *user) {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        bool start;
        {
            // m_mutex is let go again before the world is called, since the world's news
            // (LinkLost, OnLinkUp) take it themselves.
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
    // Also runs from the destructor and without a matching Init, so each step has to cope with
    // there being nothing to undo. The observer goes first: after that no link news should reach
    // the event thread that is stopped further down.
    void Cleanup() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        TheWorld().RemoveObserver(this);
        std::vector<std::shared_ptr<Stream>> streams;
        std::vector<std::shared_ptr<Transfer>> transfers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inited = false;
            auto all = [](const auto &) { return true; };
            // Logins need no stopping and are just dropped; the streams and transfers in the two
            // lists still hold theirs until they are stopped.
            m_logins.RemoveIf(all);
            streams = m_streams.RemoveIf(all);
            transfers = m_transfers.RemoveIf(all);
            // A wait set through DHNET_SetConnectTime does not outlive a cleanup.
            m_connectWaitMs = kDefaultConnectWaitMs;
        }
        TheWorld().SdkCleanedUp(kSdkName);
        StopAll(streams, transfers);
        tavro_sim::StreamPump::ReleaseParkedThreads();
        m_events.Stop();
        // Emptied after the event thread has been stopped. Init sets only the disconnect callback,
        // so without this an old reconnect callback would carry over into the next session.
        m_disconnect.Set(nullptr, nullptr);
        m_reconnect.Set(nullptr, nullptr);
    }
    bool Inited() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inited;
    }

    void SetConnectWait(int waitMs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectWaitMs = waitMs;
    }
    int ConnectWait() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connectWaitMs;
    }
    CallbackSlot<DhnetReconnectCallback> &ReconnectSlot() { return m_reconnect; }

    // Login handles start at 2: 1 is never one.
    int32_t AddLogin(const std::shared_ptr<Login> &login) {
        // Asked for before m_mutex is taken, like the other calls into the world.
        const std::optional<int32_t> next = TheWorld().TakeNextLoginHandle(kSdkName);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (next) m_logins.SetNext(*next);
        int32_t handle = m_logins.Add(login);
        // The second Add comes while 1 is still taken, so it cannot return 1 again. When the table
        // gives 1 and then 2, entry 1 is removed and the login keeps 2.
        if (handle == 1) {
            handle = m_logins.Add(login);
            m_logins.Remove(1);
        }
        // Written under the same lock as the Add: LinkLost reads the handle under it and so does
        // not report a login as handle 0.
        login->handle = handle;
        return handle;
    }
    std::shared_ptr<Login> FindLogin(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins.Find(handle);
    }
    // A logout ends everything opened through this login. Entries are matched by the Login object
    // and not by device, so a second login to the same device keeps its streams.
    bool RemoveLogin(int32_t handle) {
        std::vector<std::shared_ptr<Stream>> streams;
        std::vector<std::shared_ptr<Transfer>> transfers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::shared_ptr<Login> login = m_logins.Remove(handle);
            if (!login) return false;
            streams = m_streams.RemoveIf([&](const Stream &s) { return s.login == login; });
            transfers = m_transfers.RemoveIf([&](const Transfer &t) { return t.login == login; });
        }
        StopAll(streams, transfers);
        // The login left the table under the lock above, so LinkLost can post nothing more for it.
        // Cancelling now therefore catches the last report still waiting.
        m_events.Cancel(handle);
        return true;
    }

    // The handle is stored before the lock is released, and the data callback passes it on to the
    // user.
    int32_t AddStream(const std::shared_ptr<Stream> &s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        s->handle = m_streams.Add(s);
        return s->handle;
    }
    std::shared_ptr<Stream> FindStream(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streams.Find(handle);
    }
    std::shared_ptr<Stream> RemoveStream(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streams.Remove(handle);
    }
    // Returns a copy of the pointers, so the caller can work on the streams without holding the
    // lock and a stop meanwhile does not invalidate its list.
    std::vector<std::shared_ptr<Stream>> StreamsOf(const std::shared_ptr<Login> &login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Stream>> out;
        for (auto &entry : m_streams.Items()) {
            if (entry.second->login == login) out.push_back(entry.second);
        }
        return out;
    }

    int32_t AddTransfer(const std::shared_ptr<Transfer> &t) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            t->handle = m_transfers.Add(t);
        }
        // Balanced by the -1 of whoever takes the transfer out of the table, either StopTransfer
        // or StopAll. A transfer that has played to its end counts as open until then.
        TheWorld().CountOpenTransfer(t->login->deviceId, 1);
        return t->handle;
    }
    // A handle of the other kind is treated like an unknown one.
    std::shared_ptr<Transfer> FindTransfer(int32_t handle, bool download) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Transfer> t = m_transfers.Find(handle);
        return t && t->download == download ? t : nullptr;
    }
    // The kind is checked and the entry removed under one lock; a handle of the wrong kind stays
    // in the table untouched.
    std::shared_ptr<Transfer> RemoveTransfer(int32_t handle, bool download) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Transfer> t = m_transfers.Find(handle);
        if (!t || t->download != download) return nullptr;
        return m_transfers.Remove(handle);
    }

    // Expects entries already taken out of the tables and m_mutex released.
    static void StopAll(const std::vector<std::shared_ptr<Stream>> &streams,
                        const std::vector<std::shared_ptr<Transfer>> &transfers) {
        for (const std::shared_ptr<Stream> &s : streams) {
            s->pump->Stop();
            s->data.Set(nullptr, nullptr);
        }
        for (const std::shared_ptr<Transfer> &t : transfers) {
            t->stream->Stop();
            TheWorld().CountOpenTransfer(t->login->deviceId, -1);
        }
    }

    // ---- The world's news
    void OnLinkDown(const std::string &deviceId) override { LinkLost(deviceId); }
    // Counts as a lost link. If the link was already down, linkDown is set and no second report is
    // made.
    void OnDeviceRemoved(const std::string &deviceId) override { LinkLost(deviceId); }
    // Lets the live streams' reachability check pass again and arms the report for the next loss.
    void OnLinkUp(const std::string &deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            if (entry.second->deviceId == deviceId) entry.second->linkDown = false;
        }
    }
    // This SDK reports no alarms or device messages.
    void OnAlarm(const std::string &, const tavro_sim::AlarmEvent &) override {}
    void OnDeviceMessage(const std::string &, int, const std::vector<uint8_t> &) override {}
    bool Drain(int timeoutMs) override { return m_events.Drain(timeoutMs); }

private:
    // Each lost login is reported once, on the event thread, tagged with its handle so that its
    // logout drops a report not yet made.
    void LinkLost(const std::string &deviceId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            Login &l = *entry.second;
            // exchange returns the old value, so a login already marked is skipped. It is reached
            // only when the device matches, so logins to other devices keep their flag.
            if (l.deviceId != deviceId || l.linkDown.exchange(true)) continue;
            // Copies, because the Login may be gone by the time the event thread runs the report.
            const int32_t handle = l.handle;
            const std::string address = l.address;
            const int32_t port = l.port;
            m_events.Post(handle, [this, handle, address, port] {
                // The callback is looked up when the report is made, so one set by a later Init
                // receives it.
                m_disconnect.Call(
                    [&](DhnetDisconnectCallback fn, void *user) { fn(handle, address.c_str(), port, user); });
            });
        }
    }

    std::mutex m_lifeMutex;  // Init and Cleanup one at a time
    std::mutex m_mutex;      // everything below
    bool m_inited = false;
    int m_connectWaitMs = kDefaultConnectWaitMs;
    HandleTable<Login> m_logins;
    HandleTable<Stream> m_streams;
    HandleTable<Transfer> m_transfers;
    CallbackSlot<DhnetDisconnectCallback> m_disconnect;
    CallbackSlot<DhnetReconnectCallback> m_reconnect;
    CallbackThread m_events{"dhnet-ev"};
};

// One call: its record in the device's call log and the calling thread's last error.
class Call : public tavro_sim::StandInCall {
public:
    explicit Call(SdkCall call) : StandInCall(kSdkName, call) {}
    // The world's armed delay, then its armed failure for this call (0: none). A scripted answer
    // also reads as a failure, so that the call stops there; Fail then answers the scripted result
    // and last error instead of its own.
    int32_t Armed() {
        if (!WaitArmedDelay()) return DHNET_ERR_TIMEOUT;
        const World::Armed armed = TakeArmed();
        if (armed.answered) {
            m_scripted = true;
            m_scriptedResult = armed.result;
            m_scriptedError = armed.lastError;
            // The value only has to be nonzero to stop the caller; Fail ignores it once m_scripted
            // is set.
            return DHNET_ERR_BAD_ARGUMENT;
        }
        return armed.code;
    }
    // Success also writes the last error, which clears the code of an earlier failure on this
    // thread.
    int32_t Ok(int32_t result) {
        Finish(result, DHNET_OK);
        return result;
    }
    int32_t Fail(int32_t code) {
        // A scripted result may look like success: with result 1 the caller gets 1 although the
        // operation was not carried out.
        if (m_scripted) {
            Finish(m_scriptedResult, m_scriptedError);
            return m_scriptedResult;
        }
        Finish(0, code);
        return 0;
    }

private:
    void Finish(int32_t result, int32_t error) {
        t_lastError = error;
        Record(result, error);
    }

    bool m_scripted = false;
    int32_t m_scriptedResult = 0;
    int32_t m_scriptedError = 0;
};

// The common start of an operation on a login: 0 and the login and its device, or a failure code.
int32_t Enter(Call &call, int32_t handle, int32_t waitMs, std::shared_ptr<Login> *login, DeviceProfile *device) {
    // The order decides which error wins: not initialised, then unknown handle, then the armed
    // failure, then a silent device. Callers check their own arguments after this, so those errors
    // come last.
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return DHNET_ERR_NOT_INIT;
    std::shared_ptr<Login> l = sdk.FindLogin(handle);
    if (!l) return DHNET_ERR_BAD_ARGUMENT;
    // Has to precede Armed, which looks up the delay and failure of this call's device.
    call.SetDevice(l->deviceId);
    if (const int32_t armed = call.Armed()) return armed;
    std::optional<DeviceProfile> d = TheWorld().Device(l->deviceId);
    // Any one of the three makes the device silent: it is gone from the world, this login was told
    // of a loss, or the world says the link is down. The wait is spent before the time-out is
    // returned.
    if (!d || l->linkDown || !TheWorld().LinkUp(l->deviceId)) {
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(waitMs));
        return DHNET_ERR_TIMEOUT;
    }
    *login = std::move(l);
    *device = std::move(*d);
    // Both outputs are filled only on this path. The profile is a copy, so changes made in the
    // world afterwards do not show in it.
    return 0;
}

// A query of a device whose searches the world holds waits for the hold to be lifted: true when it
// was, false when the wait ran out or the login ended first.
bool WaitOutSearchHold(const std::shared_ptr<Login> &login, int32_t waitMs) {
    // Compares the object and not just the handle, so a new login that got the same number does
    // not keep an old query waiting.
    return tavro_sim::WaitOutSearchHold(login->deviceId, waitMs,
                                        [&] { return Sdk::Get().FindLogin(login->handle) == login; });
}

// A playback or download of what the channel recorded of [begin, end), started; 0 and the handle,
// or a failure code.
int32_t StartTransfer(const std::shared_ptr<Login> &login, const DeviceProfile &d, int channel, time_t begin,
                      time_t end, FILE *file, int32_t *handle, const std::function<void(Transfer &)> &callbacks) {
    // The one failure of this function, and it comes before anything is created or the file is
    // taken over.
    std::vector<tavro_sim::RecordedSpan> spans = tavro_sim::RecordedSpans(d.recordings, channel, begin, end);
    if (spans.empty()) return DHNET_ERR_NO_RECORD;
    auto t = std::make_shared<Transfer>();
    t->login = login;
    t->download = file != nullptr;
    t->begin = begin;
    t->end = end;
    // From here on the transfer owns the file, and nothing below returns a failure. A caller
    // therefore closes the file itself exactly when it gets a nonzero code.
    t->file.Adopt(file);
    tavro_sim::RecordingStream::Options options;
    options.video = d.video;
    options.spans = std::move(spans);
    // A playback runs in real time, a download at the world's download speed.
    options.speed = t->download ? tavro_sim::kDownloadSpeed : 1.0;
    options.controls = TheWorld().RecordControlsOf(login->deviceId);
    t->stream = std::make_unique<tavro_sim::RecordingStream>(options);
    // The callbacks are in place before the stream starts, so the first frame and position already
    // reach them.
    callbacks(*t);
    *handle = Sdk::Get().AddTransfer(t);

    // The transfer owns the stream that holds these functions. A shared pointer in them would form
    // a cycle and the transfer would never be freed.
    std::weak_ptr<Transfer> weak = t;
    auto frames = [weak](const tavro_sim::EncodedFrame &frame, time_t) {
        std::shared_ptr<Transfer> self = weak.lock();
        if (!self) return;
        if (self->download) {
            self->file.Write(frame.data.data(), frame.data.size());
            return;
        }
        self->data.Call([&](DhnetDataCallback fn, void *user) {
            fn(self->handle, DHNET_DATA_STREAM, frame.data.data(), static_cast<int32_t>(frame.data.size()), user);
        });
    };
    auto positions = [weak](int32_t total, int32_t position) {
        std::shared_ptr<Transfer> self = weak.lock();
        if (!self) return;
        // A download's file is complete before its end is reported.
        if (position == -1) self->file.Close();
        self->pos.Call([&](DhnetPosCallback fn, void *user) { fn(self->handle, total, position, user); });
    };
    // The check captures only the id and asks the world directly, whereas a live stream goes by
    // its login's linkDown flag.
    const std::string deviceId = login->deviceId;
    t->stream->Start(frames, positions, [deviceId] { return TheWorld().LinkUp(deviceId); });
    return 0;
}

// Taking the transfer out of the table comes first: of two threads stopping the same handle one
// gets it and the other fails. Neither the link nor an armed failure is looked at, so a transfer
// can be ended while its device is silent.
int32_t StopTransfer(SdkCall operation, int32_t handle, bool download) {
    Call call(operation);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = Sdk::Get().RemoveTransfer(handle, download);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    t->stream->Stop();
    TheWorld().CountOpenTransfer(t->login->deviceId, -1);
    return call.Ok(1);
}

// A null pointer becomes an empty string, since constructing a std::string from null is undefined.
std::string TextOf(const char *text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

// Succeeds on every call, a repeated one included, and the counter goes up each time.
int32_t DHNET_CALL DHNET_Init(DhnetDisconnectCallback callback, void *user) {
    Call call(SdkCall::DhnetInit);
    Sdk::Get().Init(callback, user);
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

// Does not ask for an earlier DHNET_Init; an extra cleanup succeeds and is counted too.
int32_t DHNET_CALL DHNET_Cleanup(void) {
    Call call(SdkCall::DhnetCleanup);
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

// Creates no Call, because finishing one would overwrite the very value asked for.
int32_t DHNET_CALL DHNET_GetLastError(void) { return t_lastError; }

// Works before DHNET_Init as well, but a cleanup empties the slot and it has to be set again.
int32_t DHNET_CALL DHNET_SetAutoReconnect(DhnetReconnectCallback callback, void *user) {
    Call call(SdkCall::DhnetSetAutoReconnect);
    call.Detail(callback ? "set" : "off");
    Sdk::Get().ReconnectSlot().Set(callback, user);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_SetConnectTime(int32_t waitMs, int32_t tries) {
    Call call(SdkCall::DhnetSetConnectTime);
    call.Detail(Format("wait=%d tries=%d", waitMs, tries));
    // A negative value is refused before anything changes; 0 is accepted. The wait is what
    // DHNET_Login spends on a silent device, while the number of tries is only recorded.
    if (waitMs < 0 || tries < 0) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    Sdk::Get().SetConnectWait(waitMs);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.connectWaitMs = waitMs;
        c.connectTries = tries;
    });
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_SetNetworkParam(const DHNET_NET_PARAM *param) {
    Call call(SdkCall::DhnetSetNetworkParam);
    if (!param) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.Detail(Format("wait=%d connect=%d tries=%d gap=%d", param->waitMs, param->connectMs, param->connectTries,
                       param->subConnectGapMs));
    // The block is recorded byte for byte and changes nothing else: the connect wait stays as
    // DHNET_SetConnectTime left it.
    const auto *bytes = reinterpret_cast<const uint8_t *>(param);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.lastBlocks["DHNET_SetNetworkParam"].assign(bytes, bytes + sizeof *param);
    });
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_Login(const char *address, uint16_t port, const char *user, const char *password,
                               DHNET_LOGIN_ANSWER *answer, int32_t *error) {
    Call call(SdkCall::DhnetLogin);
    auto fail = [&](int32_t code) {
        const int32_t result = call.Fail(code);
        // Taken from t_lastError and not from code, because a scripted answer brings its own
        // error.
        if (error) *error = t_lastError;
        return result;
    };
    if (!Sdk::Get().Inited()) return fail(DHNET_ERR_NOT_INIT);
    if (!address || !user || !password) return fail(DHNET_ERR_BAD_ARGUMENT);
    const std::string id = TheWorld().FindByAddress(address, port);
    call.Detail(Format("target=%s port=%u user=%s", address, static_cast<unsigned>(port), user));
    std::optional<DeviceProfile> d = id.empty() ? std::nullopt : TheWorld().Device(id);
    // An address nobody has and a device of another vendor get the same answer, at once and
    // without the connect wait.
    if (!d || d->vendor != tavro_sim::kVendorDahua) return fail(DHNET_ERR_UNREACHABLE);
    call.SetDevice(id);
    if (const int32_t armed = call.Armed()) return fail(armed);
    // Comes before the link check, so a prepared refusal is answered even while the link is down.
    if (const int refused = TheWorld().TakeLoginRefusal(id)) return fail(refused);
    if (!TheWorld().LinkUp(id)) {
        // A silent device: the login waits out the connect time-out, as the real SDK's does.
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(Sdk::Get().ConnectWait()));
        return fail(DHNET_ERR_TIMEOUT);
    }
    // The main account and the list of further users are both searched. Name and password are
    // tracked apart to tell the two errors below from each other: a listed name with a wrong
    // password leaves known true and good false.
    bool known = d->user == user;
    bool good = known && d->password == password;
    for (const tavro_sim::UserAccount &a : d->users) {
        if (a.name != user) continue;
        known = true;
        good = good || a.password == password;
    }
    if (!known) return fail(DHNET_ERR_NO_USER);
    if (!good) return fail(DHNET_ERR_PASSWORD);
    // The answer block is optional. It is zeroed first so that fields not filled here read as 0;
    // the counts go out as single bytes.
    if (answer) {
        std::memset(answer, 0, sizeof *answer);
        answer->alarmInputs = static_cast<uint8_t>(d->alarmInputs);
        answer->channels = static_cast<uint8_t>(d->TotalChannels());
    }
    if (error) *error = 0;
    auto login = std::make_shared<Login>();
    login->deviceId = id;
    // Kept as the caller wrote it, since the disconnect report hands it back.
    login->address = address;
    login->port = port;
    return call.Ok(Sdk::Get().AddLogin(login));
}

// Needs no reachable device and applies no armed failure, so a login can be ended while its link
// is down. RemoveLogin also stops the streams and transfers opened on it.
int32_t DHNET_CALL DHNET_Logout(int32_t login) {
    Call call(SdkCall::DhnetLogout);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    std::shared_ptr<Login> l = Sdk::Get().FindLogin(login);
    if (!l) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    Sdk::Get().RemoveLogin(login);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_QueryRecordFile(int32_t login, int32_t channel, int32_t fileType, const DHNET_TIME *begin,
                                         const DHNET_TIME *end, const char *, DHNET_FILE_RECORD *files, int32_t size,
                                         int32_t *count, int32_t waitMs, int32_t) {
    Call call(SdkCall::DhnetQueryRecordFile);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    // The caller's own wait is used for a silent device and again below for a held search. The
    // recordings are those of the moment Enter copied the profile.
    if (const int32_t code = Enter(call, login, waitMs, &l, &d)) return call.Fail(code);
    if (!begin || !end || !files || !count || size < 0 || fileType < 0 || fileType > 4) {
        return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    }
    const time_t from = TimeOf(*begin);
    const time_t to = TimeOf(*end);
    call.Detail(Format("channel=%d type=%d span=%lld..%lld", channel, fileType, static_cast<long long>(from),
                       static_cast<long long>(to)));
    if (channel < 0 || channel >= d.TotalChannels()) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    if (!WaitOutSearchHold(l, waitMs)) return call.Fail(DHNET_ERR_TIMEOUT);
    // size is in bytes, and only whole records fit: room for two and a half gives 2.
    const size_t room = static_cast<size_t>(size) / sizeof(DHNET_FILE_RECORD);
    // A scripted reply replaces the search. Its reportedCount, when 0 or more, is handed out in
    // place of the number of records copied, and the two may differ.
    if (std::optional<tavro_sim::DahuaQueryScript> script = tavro_sim::TakeDahuaQueryScript()) {
        const size_t n = std::min(room, script->records.size());
        for (size_t i = 0; i < n; ++i) {
            const std::vector<uint8_t> &raw = script->records[i];
            std::memset(&files[i], 0, sizeof files[i]);
            // A raw record shorter than the struct leaves zeros behind it; a longer one is cut.
            std::memcpy(&files[i], raw.data(), std::min(raw.size(), sizeof files[i]));
        }
        *count = script->reportedCount >= 0 ? script->reportedCount : static_cast<int32_t>(n);
        return call.Ok(1);
    }
    size_t n = 0;
    for (size_t i = 0; i < d.recordings.size() && n < room; ++i) {
        const Recording &r = d.recordings[i];
        // Both spans are half-open: for a query of 100..200 a recording of 50..100 is left out,
        // and one of 150..300 is listed with its full times.
        if (r.channel != channel || !MatchesFileType(r, fileType) || r.end <= from || r.begin >= to) continue;
        DHNET_FILE_RECORD &f = files[n++];
        std::memset(&f, 0, sizeof f);
        f.channel = r.channel;
        f.size = tavro_sim::RecordingSizeKb(r, d.video);
        f.begin = DhTime(r.begin);
        f.end = DhTime(r.end);
        f.drive = 1;
        // The position in the device's whole recording list plus one, not the position among the
        // matches. The fifth recording gets 5, and DHNET_DownloadByRecordFile finds it again by
        // that number.
        f.startCluster = static_cast<int32_t>(i + 1);
        f.recordType = RecordTypeOf(r);
    }
    *count = static_cast<int32_t>(n);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_PlayBackByTime(int32_t login, int32_t channel, const DHNET_TIME *begin, const DHNET_TIME *end,
                                        uintptr_t, DhnetPosCallback pos, void *posUser, DhnetDataCallback data,
                                        void *dataUser) {
    Call call(SdkCall::DhnetPlayBackByTime);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kTransferWaitMs, &l, &d)) return call.Fail(code);
    if (!begin || !end) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    const time_t from = TimeOf(*begin);
    const time_t to = TimeOf(*end);
    call.Detail(
        Format("channel=%d span=%lld..%lld", channel, static_cast<long long>(from), static_cast<long long>(to)));
    // An empty or reversed span is refused here, before the recordings are searched.
    if (channel < 0 || channel >= d.TotalChannels() || to <= from) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    int32_t handle = 0;
    // Passing no file makes the transfer a playback.
    const int32_t code = StartTransfer(l, d, channel, from, to, nullptr, &handle, [&](Transfer &t) {
        t.pos.Set(pos, posUser);
        t.data.Set(data, dataUser);
    });
    return code ? call.Fail(code) : call.Ok(handle);
}

int32_t DHNET_CALL DHNET_PausePlayBack(int32_t play, uint8_t pause) {
    Call call(SdkCall::DhnetPausePlayBack);
    // There is no separate check for DHNET_Init: a cleanup empties the table, so the handle is
    // simply unknown then.
    std::shared_ptr<Transfer> t = Sdk::Get().FindTransfer(play, false);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("pause=%u", static_cast<unsigned>(pause)));
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    // Any nonzero value pauses and 0 resumes.
    t->stream->SetPaused(pause != 0);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_SeekPlayBack(int32_t play, int32_t seconds, int32_t bytes) {
    Call call(SdkCall::DhnetSeekPlayBack);
    std::shared_ptr<Transfer> t = Sdk::Get().FindTransfer(play, false);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("seconds=%d bytes=%d", seconds, bytes));
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    // The offset counts from the start of the span asked for, and its end is excluded: in a span
    // of 600 seconds 599 passes this check and 600 does not. SeekTo can still refuse the position.
    // bytes is only logged.
    if (seconds < 0 || seconds >= t->end - t->begin || !t->stream->SeekTo(t->begin + seconds)) {
        return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    }
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_StopPlayBack(int32_t play) { return StopTransfer(SdkCall::DhnetStopPlayBack, play, false); }

int32_t DHNET_CALL DHNET_DownloadByRecordFile(int32_t login, const DHNET_FILE_RECORD *file, const char *localPath,
                                              DhnetPosCallback pos, void *user) {
    Call call(SdkCall::DhnetDownloadByRecordFile);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kTransferWaitMs, &l, &d)) return call.Fail(code);
    if (!file || !localPath || !*localPath) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    const time_t from = TimeOf(file->begin);
    const time_t to = TimeOf(file->end);
    call.Detail(Format("channel=%d cluster=%d span=%lld..%lld path=%s", file->channel, file->startCluster,
                       static_cast<long long>(from), static_cast<long long>(to), TextOf(localPath).c_str()));
    // A cluster of 0 would wrap to a huge index, but the next line rejects anything below 1 before
    // the index is used.
    const size_t index = static_cast<size_t>(file->startCluster) - 1;
    if (file->startCluster < 1 || index >= d.recordings.size()) return call.Fail(DHNET_ERR_NO_RECORD);
    const Recording &r = d.recordings[index];
    // The record must agree with the recording now at that position, so one from a query made
    // before the list changed is refused instead of fetching something else.
    if (r.channel != file->channel || r.begin != from || r.end != to) return call.Fail(DHNET_ERR_NO_RECORD);
    // Opening for writing empties an existing file, so it comes after the checks on the record.
    FILE *out = std::fopen(localPath, "wb");
    if (!out) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    int32_t handle = 0;
    const int32_t code =
        StartTransfer(l, d, r.channel, r.begin, r.end, out, &handle, [&](Transfer &t) { t.pos.Set(pos, user); });
    if (code) {
        // The transfer had not yet taken the file over, so it is closed here.
        std::fclose(out);
        return call.Fail(code);
    }
    return call.Ok(handle);
}

int32_t DHNET_CALL DHNET_StopDownload(int32_t download) {
    return StopTransfer(SdkCall::DhnetStopDownload, download, true);
}

}  // extern "C"

// ---- Live streams

namespace {

void StartLiveStream(const std::shared_ptr<Stream> &stream) {
    // The stream owns the pump and the pump keeps these functions, so a shared pointer would keep
    // both alive for good.
    std::weak_ptr<Stream> weak = stream;
    auto video = [weak](const tavro_sim::EncodedFrame &frame, int64_t) {
        std::shared_ptr<Stream> s = weak.lock();
        if (!s) return;
        // What goes out once a callback is set starts with a key frame.
        const bool sent = s->data.Call([&](DhnetDataCallback fn, void *user) {
            tavro_sim::StreamBlock block;
            block.stream = s->handle;
            block.channel = s->channel;
            block.streamType = s->streamType;
            block.dataType = DHNET_DATA_STREAM;
            // Logged inside the slot's call, so only blocks that go to a callback appear, and
            // before the callback runs, so that they are there when it looks.
            TheWorld().LogStreamBlock(s->login->deviceId, block, frame.data.data(), frame.data.size());
            fn(s->handle, DHNET_DATA_STREAM, frame.data.data(), static_cast<int32_t>(frame.data.size()), user);
        });
        if (!sent) s->pump->RequestKeyFrame();
    };
    std::shared_ptr<Login> login = stream->login;
    // The check holds the Login itself, which keeps the flag valid even if the login ends while
    // the pump still runs.
    stream->pump->Start(video, nullptr, nullptr, [login] { return !login->linkDown.load(); });
}

void CopyText(char *dst, size_t size, const std::string &text) {
    // Clearing the field and copying at most size - 1 bytes leaves a closing zero: a field of 16
    // takes 15 characters. size must be at least 1.
    std::memset(dst, 0, size);
    std::memcpy(dst, text.data(), std::min(size - 1, text.size()));
}

// Starting and stopping both need a reachable device; repeating either one succeeds again.
int32_t Listen(SdkCall operation, int32_t login, bool on) {
    Call call(operation);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    l->listening = on;
    return call.Ok(1);
}

}  // namespace

extern "C" {

int32_t DHNET_CALL DHNET_RealPlay(int32_t login, int32_t channel, uintptr_t, int32_t type) {
    Call call(SdkCall::DhnetRealPlay);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    call.Detail(Format("channel=%d type=%d", channel, type));
    if (channel < 0 || channel >= d.TotalChannels()) return call.Fail(DHNET_ERR_CHANNEL);
    // Two of the three types accepted mean the main stream; only DHNET_RTYPE_SUB selects the other
    // profile.
    if (type != DHNET_RTYPE_REALPLAY && type != DHNET_RTYPE_MAIN && type != DHNET_RTYPE_SUB) {
        return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    }
    auto stream = std::make_shared<Stream>();
    stream->login = l;
    stream->counted.Count(l->deviceId);
    stream->channel = channel;
    stream->streamType = type == DHNET_RTYPE_SUB ? 1 : 0;
    stream->pump = std::make_unique<StreamPump>(stream->streamType == 0 ? d.video : d.subVideo,
                                                StreamPump::Options::Live(d.id, channel, stream->streamType));
    // Added before the start, because the first frame may already hand the handle to the callback.
    const int32_t handle = Sdk::Get().AddStream(stream);
    StartLiveStream(stream);
    return call.Ok(handle);
}

int32_t DHNET_CALL DHNET_SetRealDataCallback(int32_t play, DhnetDataCallback callback, void *user) {
    Call call(SdkCall::DhnetSetRealDataCallback);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = Sdk::Get().FindStream(play);
    if (!s) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    call.Detail(callback ? "set" : "cleared");
    // An armed failure returns before the slot is touched, so the earlier callback stays in force.
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    // Takes effect on a running pump. Clearing it does not stop the stream: frames are then
    // dropped, each with a request for a key frame, so that a later callback starts on one.
    s->data.Set(callback, user);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_StopRealPlay(int32_t play) {
    Call call(SdkCall::DhnetStopRealPlay);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    // Removed first, so a second stop of the same handle fails. As with transfers, the link and
    // armed failures are not consulted.
    std::shared_ptr<Stream> s = Sdk::Get().RemoveStream(play);
    if (!s) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    s->pump->Stop();
    s->data.Set(nullptr, nullptr);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_MakeKeyFrame(int32_t login, int32_t channel, int32_t stream) {
    Call call(SdkCall::DhnetMakeKeyFrame);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    call.Detail(Format("channel=%d stream=%d", channel, stream));
    // Covers every stream of this login on that channel and type. Finding none is still a success,
    // and the channel is not checked against the device.
    for (const std::shared_ptr<Stream> &s : Sdk::Get().StreamsOf(l)) {
        if (s->channel == channel && s->streamType == stream) s->pump->RequestKeyFrame();
    }
    return call.Ok(1);
}

// ---- PTZ

int32_t DHNET_CALL DHNET_PTZControl(int32_t login, int32_t channel, int32_t command, uint8_t param1, uint8_t param2,
                                    uint8_t param3, int32_t stop, int32_t reserved) {
    Call call(SdkCall::DhnetPTZControl);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    // Recorded before the channel check, so a refused command also appears in the log with its
    // parameters.
    call.Detail(Format("channel=%d command=%d p1=%u p2=%u p3=%u stop=%d reserved=%d", channel, command,
                       static_cast<unsigned>(param1), static_cast<unsigned>(param2), static_cast<unsigned>(param3),
                       stop, reserved));
    if (channel < 0 || channel >= d.TotalChannels()) return call.Fail(DHNET_ERR_CHANNEL);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_PTZControlEx(int32_t login, int32_t channel, int32_t command, int32_t param1, int32_t param2,
                                      int32_t param3, int32_t stop) {
    Call call(SdkCall::DhnetPTZControlEx);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    call.Detail(
        Format("channel=%d command=%d p1=%d p2=%d p3=%d stop=%d", channel, command, param1, param2, param3, stop));
    // The command is logged and answered; nothing in the device profile is changed by it.
    if (channel < 0 || channel >= d.TotalChannels()) return call.Fail(DHNET_ERR_CHANNEL);
    return call.Ok(1);
}

// ---- Device

int32_t DHNET_CALL DHNET_SetDeviceTime(int32_t login, const DHNET_TIME *time) {
    Call call(SdkCall::DhnetSetDeviceTime);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    if (!time) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.Detail(
        Format("time=%d,%d,%d,%d,%d,%d", time->year, time->month, time->day, time->hour, time->minute, time->second));
    // The time is only recorded as raw bytes; neither its range is checked nor the world's clock
    // moved.
    const auto *bytes = reinterpret_cast<const uint8_t *>(time);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.lastBlocks["DHNET_SetDeviceTime"].assign(bytes, bytes + sizeof *time);
    });
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_StartListen(int32_t login) { return Listen(SdkCall::DhnetStartListen, login, true); }
int32_t DHNET_CALL DHNET_StopListen(int32_t login) { return Listen(SdkCall::DhnetStopListen, login, false); }

int32_t DHNET_CALL DHNET_RebootDevice(int32_t login) {
    Call call(SdkCall::DhnetRebootDevice);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kRequestWaitMs, &l, &d)) return call.Fail(code);
    // The login and its streams stay in the tables, so the caller still has to log out.
    TheWorld().Reboot(l->deviceId);
    return call.Ok(1);
}

// ---- LAN search

int32_t DHNET_CALL DHNET_SearchDevices(char *buffer, int32_t size, int32_t *bytes, int32_t waitMs, const char *) {
    Call call(SdkCall::DhnetSearchDevices);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    call.Detail(Format("size=%d wait=%d", size, waitMs));
    if (!buffer || !bytes || size < 0 || waitMs < 0) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    // The search takes the full scaled wait even when the answers are already known.
    SleepMs(TheWorld().ScaledWaitMs(waitMs));
    std::vector<std::vector<uint8_t>> answers;
    size_t extraBytes = static_cast<size_t>(std::max(0, TheWorld().LanSearch().extraBytes));
    // A script replaces both the answers and the number of extra bytes taken from the world's
    // settings. A negative number counts as 0 in either case.
    if (std::optional<tavro_sim::DahuaLanScript> script = tavro_sim::TakeDahuaLanScript()) {
        answers = std::move(script->answers);
        extraBytes = static_cast<size_t>(std::max(0, script->extraBytes));
    } else {
        for (const tavro_sim::LanAnswer &a : TheWorld().LanAnswers()) {
            if (a.vendor != tavro_sim::kVendorDahua) continue;
            DHNET_LAN_ANSWER answer;
            // Zeroed whole, so that padding and fields not set below go out as zeros when the
            // struct is copied as bytes.
            std::memset(&answer, 0, sizeof answer);
            CopyText(answer.ip, sizeof answer.ip, a.address);
            answer.port = a.port;
            CopyText(answer.mask, sizeof answer.mask, a.lan.mask);
            CopyText(answer.gateway, sizeof answer.gateway, a.lan.gateway);
            CopyText(answer.mac, sizeof answer.mac, a.mac);
            const auto *raw = reinterpret_cast<const uint8_t *>(&answer);
            answers.emplace_back(raw, raw + sizeof answer);
        }
    }
    const size_t room = static_cast<size_t>(size) / DHNET_LAN_ANSWER_SIZE;
    const size_t n = std::min(room, answers.size());
    for (size_t i = 0; i < n; ++i) {
        char *out = buffer + i * DHNET_LAN_ANSWER_SIZE;
        std::memset(out, 0, DHNET_LAN_ANSWER_SIZE);
        // A scripted answer of another length is cut or padded with zeros, so that each one starts
        // at a multiple of the answer size.
        std::memcpy(out, answers[i].data(), std::min(answers[i].size(), static_cast<size_t>(DHNET_LAN_ANSWER_SIZE)));
    }
    size_t total = n * DHNET_LAN_ANSWER_SIZE;
    // n answers fit into size by the way room is computed, so the subtraction cannot wrap. With
    // two answers and 10 extra bytes the caller is told two answer sizes plus 10, if the buffer
    // has that much.
    const size_t extra = std::min(extraBytes, static_cast<size_t>(size) - total);
    std::memset(buffer + total, 0, extra);
    total += extra;
    *bytes = static_cast<int32_t>(total);
    return call.Ok(1);
}

}  // extern "C"
