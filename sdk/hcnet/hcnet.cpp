// The hcnet stand-in: the C interface of hcnet.h over the simulated world. One process-wide state
// holds the logins and streams; every operation that reaches a device applies the world's armed
// delay and failure (or scripted answer), answers as a silent device while the link is down, and
// records itself in the device's call log. No lock of the state is held while a user callback runs.
#include "hcnet/hcnet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "format_text.h"
#include "sim/callback_slot.h"
#include "sim/clip.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/world.h"

static_assert(sizeof(HCNET_LOGIN_ANSWER) == HCNET_LOGIN_ANSWER_SIZE, "login answer size");
static_assert(offsetof(HCNET_LOGIN_ANSWER, alarmInputs) == 48, "alarm inputs at 48");
static_assert(offsetof(HCNET_LOGIN_ANSWER, analogChannels) == 52, "analogue channels at 52");
static_assert(offsetof(HCNET_LOGIN_ANSWER, ipChannels) == 55, "IP channels at 55");
static_assert(sizeof(HCNET_PREVIEW_REQUEST) == HCNET_PREVIEW_REQUEST_SIZE, "preview request size");

namespace {

using tavro_sdk::Format;
using tavro_sim::CallbackSlot;
using tavro_sim::DeviceProfile;
using tavro_sim::EncodedFrame;
using tavro_sim::SdkCall;
using tavro_sim::StreamPump;
using tavro_sim::World;

constexpr const char *kSdkName = "hcnet";
// How long a call waits for a device whose link is down before it times out (scaled by the world).
constexpr int64_t kDeviceWaitMs = 5000;
constexpr int32_t kNoHandle = -1;
constexpr size_t kTextMax = 256;

thread_local uint32_t t_lastError = HCNET_ERR_NONE;

World &TheWorld() { return World::Instance(); }

std::string TextOf(const char *text) { return text ? std::string(text, strnlen(text, kTextMax)) : std::string(); }

uint8_t CountByte(int count) { return static_cast<uint8_t>(std::clamp(count, 0, 255)); }

// Handles from 0: a new one is the lowest value not in use. Not locked: the state's lock is held
// around every use.
template <class T>
class LowestFreeTable {
public:
    // The lowest free handle at or above `from`.
    int32_t Add(std::shared_ptr<T> item, int32_t from = 0) {
        int32_t h = from < 0 ? 0 : from;
        for (auto it = m_items.lower_bound(h); it != m_items.end() && it->first == h; ++it) ++h;
        m_items.emplace(h, std::move(item));
        return h;
    }
    std::shared_ptr<T> Find(int32_t h) const {
        auto it = m_items.find(h);
        return it == m_items.end() ? nullptr : it->second;
    }
    void Remove(int32_t h) { m_items.erase(h); }
    std::map<int32_t, std::shared_ptr<T>> &Items() { return m_items; }

private:
    std::map<int32_t, std::shared_ptr<T>> m_items;
};

struct Login {
    int32_t handle = 0;
    std::string deviceId;
    bool gone = false;  // logged out or cleaned up (under the state's lock)
};

struct Stream {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    int channel = 1;  // from 1
    int streamType = 0;
    CallbackSlot<HcnetRealDataCallback> data;
    std::unique_ptr<StreamPump> pump;
    bool claimed = false;  // a stop, logout or clean-up has taken it (under the state's lock)
    // Start and stop of the pump, so that a stop that comes before the start keeps it from running.
    std::mutex lifeMutex;
    bool stopped = false;
    tavro_sim::LiveStreamCount counted;
};

// Ends a stream: no callback of it runs when this returns (but one that the calling thread itself
// is inside), and none starts afterwards.
void EndStream(Stream &s) {
    {
        std::lock_guard<std::mutex> lock(s.lifeMutex);
        s.stopped = true;
        s.pump->Stop();
    }
    s.data.Set(nullptr, nullptr);
}

class Sdk {
public:
    static Sdk &Get() {
        static Sdk sdk;
        return sdk;
    }
    Sdk() { TheWorld(); }  // the world outlives the SDK's state
    ~Sdk() { Cleanup(); }

    void Init() {
        TheWorld().SdkStarted(kSdkName);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inited = true;
    }
    void Cleanup() {
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inited = false;
            for (auto &entry : m_logins.Items()) entry.second->gone = true;
            streams = ClaimLocked([](const Stream &) { return true; });
        }
        TheWorld().SdkCleanedUp(kSdkName);
        for (const std::shared_ptr<Stream> &s : streams) EndStream(*s);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Stream> &s : streams) m_streams.Remove(s->handle);
        m_logins.Items().clear();
        tavro_sim::StreamPump::ReleaseParkedThreads();
    }
    bool Inited() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inited;
    }

    int32_t AddLogin(const std::string &deviceId) {
        auto login = std::make_shared<Login>();
        login->deviceId = deviceId;
        const int32_t from = TheWorld().TakeNextLoginHandle(kSdkName).value_or(0);
        std::lock_guard<std::mutex> lock(m_mutex);
        login->handle = m_logins.Add(login, from);
        return login->handle;
    }
    std::shared_ptr<Login> FindLogin(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Login> l = m_logins.Find(handle);
        return l && !l->gone ? l : nullptr;
    }
    int LoginsOf(const std::string &deviceId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto &entry : m_logins.Items()) n += !entry.second->gone && entry.second->deviceId == deviceId;
        return n;
    }
    // Ends the login and its streams; its handle and theirs are free when this returns.
    bool RemoveLogin(int32_t handle) {
        std::shared_ptr<Login> login;
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            login = m_logins.Find(handle);
            if (!login || login->gone) return false;
            login->gone = true;
            streams = ClaimLocked([&](const Stream &s) { return s.login == login; });
        }
        for (const std::shared_ptr<Stream> &s : streams) EndStream(*s);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Stream> &s : streams) m_streams.Remove(s->handle);
        if (m_logins.Find(handle) == login) m_logins.Remove(handle);
        return true;
    }

    // Files the stream under a new handle; false when its login has ended meanwhile.
    bool AddStream(const std::shared_ptr<Stream> &s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (s->login->gone) return false;
        s->handle = m_streams.Add(s);
        return true;
    }
    // The stream, taken for a stop: null when there is none or another stop has it.
    std::shared_ptr<Stream> ClaimStream(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Stream> s = m_streams.Find(handle);
        if (!s || s->claimed) return nullptr;
        s->claimed = true;
        return s;
    }
    void ReleaseStreamHandle(const std::shared_ptr<Stream> &s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_streams.Find(s->handle) == s) m_streams.Remove(s->handle);
    }
    std::vector<std::shared_ptr<Stream>> StreamsOf(const std::shared_ptr<Login> &login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Stream>> out;
        for (const auto &entry : m_streams.Items()) {
            if (entry.second->login == login && !entry.second->claimed) out.push_back(entry.second);
        }
        return out;
    }

private:
    template <class Pick>
    std::vector<std::shared_ptr<Stream>> ClaimLocked(Pick pick) {
        std::vector<std::shared_ptr<Stream>> out;
        for (auto &entry : m_streams.Items()) {
            Stream &s = *entry.second;
            if (s.claimed || !pick(s)) continue;
            s.claimed = true;
            out.push_back(entry.second);
        }
        return out;
    }

    std::mutex m_mutex;
    bool m_inited = false;
    LowestFreeTable<Login> m_logins;
    LowestFreeTable<Stream> m_streams;
};

// One call: its record in the device's call log and the calling thread's last error.
class Call : public tavro_sim::StandInCall {
public:
    // `failure` is what the operation answers when it fails: -1 for the handle operations, else 0.
    Call(SdkCall call, int32_t failure) : StandInCall(kSdkName, call), m_failure(failure) {}

    // The world's armed delay, then what it armed for this call: a failure code, or a scripted
    // answer, which Fail then gives instead (0: nothing armed).
    uint32_t Armed() {
        if (!WaitArmedDelay()) return HCNET_ERR_TIMEOUT;
        const World::Armed armed = TakeArmed();
        if (armed.answered) {
            m_scripted = true;
            m_result = armed.result;
            return static_cast<uint32_t>(armed.lastError);
        }
        return static_cast<uint32_t>(armed.code);
    }
    // A call with a scripted answer stops at Armed even when its last error is 0.
    bool Scripted() const { return m_scripted; }

    int32_t Ok(int32_t result) {
        Finish(result, HCNET_ERR_NONE);
        return result;
    }
    int32_t Fail(uint32_t code) {
        const int32_t result = m_scripted ? m_result : m_failure;
        Finish(result, code);
        return result;
    }

private:
    void Finish(int32_t result, uint32_t error) {
        t_lastError = error;
        Record(result, static_cast<int32_t>(error));
    }
    int32_t m_failure;
    bool m_scripted = false;
    int32_t m_result = 0;
};

// The common start of an operation on a login: 0 and the login and its device, or a failure code.
uint32_t Enter(Call &call, int32_t handle, std::shared_ptr<Login> *login, DeviceProfile *device) {
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return HCNET_ERR_NOT_INIT;
    std::shared_ptr<Login> l = sdk.FindLogin(handle);
    if (!l) return HCNET_ERR_BAD_ARGUMENT;
    call.SetDevice(l->deviceId);
    const uint32_t armed = call.Armed();
    if (armed != 0 || call.Scripted()) return armed;
    std::optional<DeviceProfile> d = TheWorld().Device(l->deviceId);
    if (!d || !TheWorld().LinkUp(l->deviceId)) {
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(kDeviceWaitMs));
        return HCNET_ERR_TIMEOUT;
    }
    *login = std::move(l);
    *device = std::move(*d);
    return 0;
}

// The account check of a login: 0, or the failure code. Wrong passwords count towards the
// device's lock; a good one clears the count.
uint32_t CheckAccount(const std::string &deviceId, const std::string &user, const std::string &password) {
    switch (TheWorld().CheckAccount(deviceId, user, password)) {
        case World::AccountCheck::Accepted: return 0;
        case World::AccountCheck::NoUser: return HCNET_ERR_NO_USER;
        case World::AccountCheck::Blacklisted: return HCNET_ERR_NO_PERMISSION;
        case World::AccountCheck::Locked: return HCNET_ERR_USER_LOCKED;
        case World::AccountCheck::WrongPassword: return HCNET_ERR_PASSWORD;
    }
    return 0;
}

void StartLiveStream(const std::shared_ptr<Stream> &stream) {
    std::weak_ptr<Stream> weak = stream;
    auto video = [weak](const EncodedFrame &frame, int64_t) {
        std::shared_ptr<Stream> s = weak.lock();
        if (!s) return;
        s->data.Call([&](HcnetRealDataCallback fn, void *user) {
            tavro_sim::StreamBlock block;
            block.stream = s->handle;
            block.channel = s->channel;
            block.streamType = s->streamType;
            block.dataType = HCNET_DATA_STREAM;
            TheWorld().LogStreamBlock(s->login->deviceId, block, frame.data.data(), frame.data.size());
            fn(s->handle, HCNET_DATA_STREAM, frame.data.data(), static_cast<uint32_t>(frame.data.size()), user);
        });
    };
    const std::string deviceId = stream->login->deviceId;
    std::lock_guard<std::mutex> lock(stream->lifeMutex);
    if (stream->stopped) return;
    stream->pump->Start(video, nullptr, nullptr, [deviceId] { return TheWorld().LinkUp(deviceId); });
}

int32_t KeyFrame(SdkCall operation, int32_t login, int32_t channel, int streamType) {
    Call call(operation, 0);
    call.Detail(Format("login=%d channel=%d", login, channel));
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const uint32_t code = Enter(call, login, &l, &d); code != 0 || call.Scripted()) return call.Fail(code);
    if (channel < 1 || channel > d.TotalChannels()) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    for (const std::shared_ptr<Stream> &s : Sdk::Get().StreamsOf(l)) {
        if (s->channel == channel && s->streamType == streamType) s->pump->RequestKeyFrame();
    }
    return call.Ok(1);
}

}  // namespace

extern "C" {

int32_t HCNET_CALL NET_DVR_Init(void) {
    Call call(SdkCall::NetDvrInit, 0);
    Sdk::Get().Init();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

int32_t HCNET_CALL NET_DVR_Cleanup(void) {
    Call call(SdkCall::NetDvrCleanup, 0);
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

uint32_t HCNET_CALL NET_DVR_GetLastError(void) { return t_lastError; }

int32_t HCNET_CALL NET_DVR_Login_V30(const char *address, uint16_t port, const char *user, const char *password,
                                     HCNET_LOGIN_ANSWER *answer) {
    Call call(SdkCall::NetDvrLoginV30, kNoHandle);
    World &world = TheWorld();
    if (answer) std::memset(answer, 0, sizeof *answer);
    if (!Sdk::Get().Inited()) return call.Fail(HCNET_ERR_NOT_INIT);
    const std::string target = TextOf(address);
    const std::string name = TextOf(user);
    call.Detail(Format("address=%s port=%u user=%s", target.c_str(), static_cast<unsigned>(port), name.c_str()));
    if (!address || !user || !password || !answer) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    const std::string id = world.FindByAddress(target, port);
    std::optional<DeviceProfile> d = id.empty() ? std::nullopt : world.Device(id);
    if (!d || d->vendor != tavro_sim::kVendorHikvision) return call.Fail(HCNET_ERR_CONNECT);
    call.SetDevice(id);
    if (const uint32_t armed = call.Armed(); armed != 0 || call.Scripted()) return call.Fail(armed);
    if (const int refused = world.TakeLoginRefusal(id)) return call.Fail(static_cast<uint32_t>(refused));
    if (!world.LinkUp(id)) {
        world.WaitInSdk(kSdkName, world.ScaledWaitMs(kDeviceWaitMs));
        return call.Fail(HCNET_ERR_TIMEOUT);
    }
    if (const uint32_t code = CheckAccount(id, name, TextOf(password))) return call.Fail(code);
    if (Sdk::Get().LoginsOf(id) >= d->maxLogins) return call.Fail(HCNET_ERR_TOO_MANY);
    const int32_t handle = Sdk::Get().AddLogin(id);
    answer->alarmInputs = CountByte(d->alarmInputs);
    answer->analogChannels = CountByte(d->channels);
    answer->ipChannels = CountByte(d->digitalChannels);
    return call.Ok(handle);
}

int32_t HCNET_CALL NET_DVR_Logout(int32_t login) {
    Call call(SdkCall::NetDvrLogout, 0);
    if (!Sdk::Get().Inited()) return call.Fail(HCNET_ERR_NOT_INIT);
    std::shared_ptr<Login> l = Sdk::Get().FindLogin(login);
    if (!l) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    call.Detail(Format("login=%d", login));
    if (const uint32_t armed = call.Armed(); armed != 0 || call.Scripted()) return call.Fail(armed);
    if (!Sdk::Get().RemoveLogin(login)) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    return call.Ok(1);
}

int32_t HCNET_CALL NET_DVR_RealPlay_V30(int32_t login, const HCNET_PREVIEW_REQUEST *request,
                                        HcnetRealDataCallback callback, void *user, int32_t) {
    Call call(SdkCall::NetDvrRealPlayV30, kNoHandle);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const uint32_t code = Enter(call, login, &l, &d); code != 0 || call.Scripted()) return call.Fail(code);
    if (!request) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    call.Detail(Format("login=%d channel=%d stream=%d", login, request->channel, request->streamType));
    if (request->channel < 1 || request->channel > d.TotalChannels() || request->streamType < 0 ||
        request->streamType > 1) {
        return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    }
    auto stream = std::make_shared<Stream>();
    stream->login = l;
    stream->counted.Count(l->deviceId);
    stream->channel = request->channel;
    stream->streamType = request->streamType;
    stream->data.Set(callback, user);
    stream->pump = std::make_unique<StreamPump>(request->streamType == 0 ? d.video : d.subVideo,
                                                StreamPump::Options::Live(d.id, request->channel, request->streamType));
    if (!Sdk::Get().AddStream(stream)) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    StartLiveStream(stream);
    return call.Ok(stream->handle);
}

int32_t HCNET_CALL NET_DVR_StopRealPlay(int32_t stream) {
    Call call(SdkCall::NetDvrStopRealPlay, 0);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.Fail(HCNET_ERR_NOT_INIT);
    std::shared_ptr<Stream> s = sdk.ClaimStream(stream);
    if (!s) return call.Fail(HCNET_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    call.Detail(Format("handle=%d channel=%d stream=%d", stream, s->channel, s->streamType));
    EndStream(*s);
    sdk.ReleaseStreamHandle(s);
    return call.Ok(1);
}

int32_t HCNET_CALL NET_DVR_MakeKeyFrame(int32_t login, int32_t channel) {
    return KeyFrame(SdkCall::NetDvrMakeKeyFrame, login, channel, 0);
}

int32_t HCNET_CALL NET_DVR_MakeKeyFrameSub(int32_t login, int32_t channel) {
    return KeyFrame(SdkCall::NetDvrMakeKeyFrameSub, login, channel, 1);
}

int32_t HCNET_CALL NET_DVR_RebootDVR(int32_t login) {
    Call call(SdkCall::NetDvrRebootDVR, 0);
    call.Detail(Format("login=%d", login));
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const uint32_t code = Enter(call, login, &l, &d); code != 0 || call.Scripted()) return call.Fail(code);
    TheWorld().Reboot(l->deviceId);
    return call.Ok(1);
}

}  // extern "C"
