// The ondrel stand-in: the C interface of ondrel.h over the simulated world.
//
// One process-wide state holds the logins and streams, the disconnect callback and the event thread
// that delivers it. Every operation that reaches a device applies the world's armed delay and
// failure (or scripted answer) for the call, answers as a silent device while the link is down, and
// records itself in the device's call log. No lock of the state is held while a user callback runs
// or while the world is asked for something that notifies its observers (the state is one).
#include "ondrel/ondrel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "format_text.h"
#include "sim/callback_slot.h"
#include "sim/clip.h"
#include "sim/handle_table.h"
#include "sim/onvif_script.h"
#include "sim/stand_in.h"
#include "sim/stream_pump.h"
#include "sim/world.h"

// Answers the ondrel C calls from the simulated world. An operation on a login opens a Call
// record, lets Enter turn the handle into a Login and a copy of the device's profile, and ends in
// Ok or Fail, which log and return the answer. Init comes first, then Login, whose handle the
// reads, streams and controls need. Frames go from a stream's pump through FrameVideo to the
// user's callback, while lost links reach the disconnect callback through the event thread. Logout
// and Cleanup take entries out of the shared tables under the lock and stop the pumps after
// releasing it.
static_assert(sizeof(ONDREL_DEVICE_INFO) == ONDREL_DEVICE_INFO_SIZE, "device information size");
static_assert(offsetof(ONDREL_DEVICE_INFO, kind) == 65 * 4, "device kind word");
static_assert(sizeof(ONDREL_REALPLAY_REQUEST) == ONDREL_REALPLAY_REQUEST_SIZE, "real-play request size");
static_assert(sizeof(ONDREL_PTZ_BLOCK) == ONDREL_PTZ_BLOCK_SIZE, "PTZ block size");
static_assert(sizeof(ONDREL_LAN_ANSWER) == ONDREL_LAN_ANSWER_SIZE, "LAN answer size");
// Sizes alone would not notice two fields changing places, so the offsets of the answer's fields
// are pinned as well.
static_assert(offsetof(ONDREL_LAN_ANSWER, profile) == 128 && offsetof(ONDREL_LAN_ANSWER, name) == 196 &&
                  offsetof(ONDREL_LAN_ANSWER, address) == 324 && offsetof(ONDREL_LAN_ANSWER, mask) == 356 &&
                  offsetof(ONDREL_LAN_ANSWER, gateway) == 388 && offsetof(ONDREL_LAN_ANSWER, mac) == 420 &&
                  offsetof(ONDREL_LAN_ANSWER, port) == 580 && offsetof(ONDREL_LAN_ANSWER, httpPort) == 584 &&
                  offsetof(ONDREL_LAN_ANSWER, httpsPort) == 588,
              "LAN answer offsets");
// ChannelTable writes its entries without a bounds check, so header and entries together must fit
// in the block it allocates.
static_assert(ONDREL_CHANNEL_TABLE_HEADER + ONDREL_CHANNEL_ENTRIES * ONDREL_CHANNEL_ENTRY_SIZE <=
                  ONDREL_CHANNEL_TABLE_SIZE,
              "channel table size");

namespace {

using tavro_sdk::Format;
using tavro_sim::CallbackSlot;
using tavro_sim::CallbackThread;
using tavro_sim::DeviceProfile;
using tavro_sim::EncodedFrame;
using tavro_sim::HandleTable;
using tavro_sim::SdkCall;
using tavro_sim::SleepMs;
using tavro_sim::StreamPump;
using tavro_sim::VideoProfile;
using tavro_sim::World;

constexpr const char *kSdkName = "ondrel";
constexpr int kDefaultConnectWaitMs = 3000;
constexpr int kDefaultConnectTries = 1;
constexpr int kCallWaitMs = 3000;  // how long a call on a login waits for a device whose link is down
// The maker's codec numbers in a key frame's header.
constexpr uint8_t kCodecH264 = 2;
constexpr uint8_t kCodecH265 = 5;
constexpr int32_t kProfileS = 1;

World &TheWorld() { return World::Instance(); }

// Fills the whole field: at most size - 1 bytes of text, then zeros, so the result is terminated
// and no old bytes remain. With size 4, "abcdef" becomes "abc" and one zero. The size must be at
// least 1, because size - 1 would wrap at 0.
void CopyText(char *dst, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, size - n);
}

// A null pointer gives an empty string, and strnlen stops at max, so text without a terminator is
// not read beyond that many bytes.
std::string TextOf(const char *text, size_t max) { return text ? std::string(text, strnlen(text, max)) : ""; }

// Writes the low byte first whatever the host's byte order, as the frame headers need: 0x614C7209
// is stored as 09 72 4C 61.
void PutLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Copies in the host's byte order; memcpy avoids any alignment demand on the offset. Nothing is
// checked here, so the caller must keep offset + 4 within the block.
void PutWord(std::vector<uint8_t> &block, size_t offset, int32_t value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

// A video frame in the maker's private framing (see ondrel.h, OndrelDataCallback).
void FrameVideo(std::vector<uint8_t> *out, const EncodedFrame &frame, const VideoProfile &video, time_t when) {
    const size_t payload = frame.data.size();
    if (frame.key) {
        uint8_t h[16] = {0, 0, 1, 0xFC};
        // Sizes travel in units of 8 pixels with 10 bits each, so 8184 is the largest that fits,
        // and a size that is no multiple of 8 is rounded down: 1080 / 8 gives 135.
        const uint32_t w8 = static_cast<uint32_t>(video.width / 8);
        const uint32_t h8 = static_cast<uint32_t>(video.height / 8);
        const uint32_t codec = video.codec == "h265" ? kCodecH265 : kCodecH264;
        // The codec sits in the low four bits, and bits 8 and 9 of width and height go above it.
        // For h265 at 3840x2160, w8 is 480 (0x1E0) and h8 is 270 (0x10E), so this byte is 5 + 16 +
        // 64 = 0x55 and the two size bytes below are 0xE0 and 0x0E.
        h[4] = static_cast<uint8_t>(codec | ((w8 >> 8) & 3) << 4 | ((h8 >> 8) & 3) << 6);
        // Five bits hold rates up to 31; a higher one loses its upper bits, so 60 would be sent as
        // 28.
        h[5] = static_cast<uint8_t>(video.fps & 0x1F);
        h[6] = static_cast<uint8_t>(w8 & 0xFF);
        h[7] = static_cast<uint8_t>(h8 & 0xFF);
        const tavro_sim::LocalTime t = tavro_sim::FromTime(when);
        // The year has six bits, counted from 2000. Clamping keeps a clock outside 2000 to 2063 at
        // the nearest end instead of letting it wrap.
        const uint32_t year = static_cast<uint32_t>(std::clamp(t.year, 2000, 2063) - 2000);
        // Packs second, minute, hour, day, month and year from the lowest bit up, at bits 0, 6,
        // 12, 17, 22 and 26. Year 24, month 5, day 6, 07:08:09 gives 0x614C7209.
        PutLe32(h + 8, static_cast<uint32_t>(t.second) | static_cast<uint32_t>(t.minute) << 6 |
                           static_cast<uint32_t>(t.hour) << 12 | static_cast<uint32_t>(t.day) << 17 |
                           static_cast<uint32_t>(t.month) << 22 | year << 26);
        PutLe32(h + 12, static_cast<uint32_t>(payload));
        // assign replaces the previous frame's bytes, so one vector can serve a whole stream
        // without the frames adding up.
        out->assign(h, h + 16);
    } else {
        // Other frames carry the marker and payload length alone, so a receiver must take size,
        // rate, codec and time from the last key frame.
        uint8_t h[8] = {0, 0, 1, 0xFD};
        PutLe32(h + 4, static_cast<uint32_t>(payload));
        out->assign(h, h + 8);
    }
    out->insert(out->end(), frame.data.begin(), frame.data.end());
}

// ---- What the library keeps per handle ---------------------------------------------------------------

struct Login {
    int32_t handle = 0;
    std::string deviceId;
    int connectWaitMs = kDefaultConnectWaitMs;
    // Set by LinkLost and cleared by OnLinkUp. While it is set, Enter times out calls on this
    // login, and a second loss is not reported.
    bool linkDown = false;   // under the state's mutex
    bool listening = false;  // under the state's mutex
};

struct Stream {
    int32_t handle = 0;
    // Shared ownership keeps the login readable for the stream after a logout has taken it out of
    // the table; RemoveLogin also finds a login's streams by this pointer.
    std::shared_ptr<Login> login;
    int channel = 0;
    int streamType = 0;
    VideoProfile video;
    // When the script sets these, they replace words 0, 12 and 13 of the frame information, in
    // that order.
    std::optional<std::array<int32_t, 3>> frameWords;
    CallbackSlot<OndrelDataCallback> data;
    // FrameVideo rewrites this buffer for each frame, and the user's callback gets a pointer into
    // it, so a user who needs the bytes after the callback returns must copy them.
    std::vector<uint8_t> frame;  // stream thread only
    // Declared after the callback slot and the buffer, so destruction, which runs in reverse
    // order, takes the pump down before the things its thread uses.
    std::unique_ptr<StreamPump> pump;
    tavro_sim::LiveStreamCount counted;
};

// ---- One call: its record in the device's call log ------------------------------------------------------

class Call : public tavro_sim::StandInCall {
public:
    explicit Call(SdkCall call) : StandInCall(kSdkName, call) {}

    // The world's armed delay, then what it armed for this call: 0, a failure code, or (with
    // *scripted set) an answer to give as it stands.
    int32_t Armed(bool *scripted = nullptr, int32_t *result = nullptr, int32_t *error = nullptr) {
        // When the delay reports false the call ends as a timeout, and the armed answer is not
        // taken.
        if (!WaitArmedDelay()) return ONDREL_ERR_TIMEOUT;
        const World::Armed armed = TakeArmed();
        if (armed.answered) {
            // Remembering the scripted answer lets Fail return it later, so operations that only
            // test for a nonzero code need no handling of their own.
            m_scripted = true;
            m_result = armed.result;
            if (scripted) *scripted = true;
            if (result) *result = armed.result;
            if (error) *error = armed.lastError;
            // This code just sends the caller down its failure path. If the world scripted the
            // answer 1, the operation calls Fail with this code, and Fail still logs and returns
            // 1.
            return ONDREL_ERR_BAD_ARGUMENT;
        }
        return armed.code;
    }
    int32_t Ok(int32_t result) {
        Record(result, ONDREL_OK);
        return result;
    }
    // Fails with `code`: the answer is the code itself (0 for the LAN search), or the scripted one.
    int32_t Fail(int32_t code) {
        const int32_t result = m_scripted ? m_result : code;
        Record(result, m_scripted ? m_result : code);
        return result;
    }

private:
    bool m_scripted = false;
    int32_t m_result = 0;
};

// ---- The library's state -----------------------------------------------------------------------------------

class Sdk : public tavro_sim::WorldObserver {
public:
    static Sdk &Get() {
        static Sdk sdk;
        return sdk;
    }
    Sdk() { TheWorld(); }  // the world outlives the library's state
    ~Sdk() override { Cleanup(); }

    // A repeated Init returns early and changes nothing. m_lifeMutex is held throughout, so a
    // Cleanup cannot run between the steps, and m_mutex is taken only briefly inside it; keep that
    // order of the two locks.
    void Init() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_inited) return;
        }
        // The event thread is started before the observer is registered, since link news can be
        // posted to it from then on.
        m_events.Start();
        TheWorld().AddObserver(this);
        TheWorld().SdkStarted(kSdkName);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set last, so that calls on a login are refused until the event thread and the observer
        // are in place.
        m_inited = true;
    }

    // Runs in full even if Init was not called, as happens when the destructor follows an explicit
    // Cleanup. The connect times are not reset here, but the disconnect callback is, so it must be
    // set again after the next Init.
    void Cleanup() {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        // Taken out first, so that link news stops coming in before the tables are emptied and the
        // event thread ends.
        TheWorld().RemoveObserver(this);
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inited = false;
            auto all = [](const auto &) { return true; };
            // The streams move into a local vector so that their pumps can be stopped below
            // without m_mutex, which a user callback still running may need to call the library.
            streams = m_streams.RemoveIf(all);
            m_logins.RemoveIf(all);
        }
        TheWorld().SdkCleanedUp(kSdkName);
        for (const std::shared_ptr<Stream> &s : streams) s->pump->Stop();
        tavro_sim::StreamPump::ReleaseParkedThreads();
        m_events.Stop();
        m_disconnect.Set(nullptr, nullptr);
    }

    bool Inited() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inited;
    }

    void SetDisconnect(OndrelDisconnectCallback callback, void *user) { m_disconnect.Set(callback, user); }

    void SetConnectTime(int waitMs, int tries) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectWaitMs = waitMs;
        m_connectTries = tries;
    }
    std::pair<int, int> ConnectTime() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_connectWaitMs, m_connectTries};
    }

    int32_t AddLogin(const std::shared_ptr<Login> &login) {
        // The world is asked before the lock is taken. A handle it has prepared becomes the
        // table's next number; otherwise the table goes on counting.
        const std::optional<int32_t> next = TheWorld().TakeNextLoginHandle(kSdkName);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (next) m_logins.SetNext(*next);
        // The handle is written under the same lock that files the login, so LinkLost cannot see a
        // filed login without its number.
        login->handle = m_logins.Add(login);
        return login->handle;
    }
    std::shared_ptr<Login> FindLogin(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins.Find(handle);
    }
    bool LinkDown(const Login &login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return login.linkDown;
    }
    void SetListening(Login &login, bool on) {
        std::lock_guard<std::mutex> lock(m_mutex);
        login.listening = on;
    }
    // Ends a login with everything that hangs on it. Removal from the table comes first and
    // decides between two racing logouts: the later one finds nothing and gets false.
    bool RemoveLogin(int32_t handle) {
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::shared_ptr<Login> login = m_logins.Remove(handle);
            if (!login) return false;
            streams = m_streams.RemoveIf([&](const Stream &s) { return s.login == login; });
        }
        // Stopped outside the lock, because a stream callback may be inside the library waiting
        // for m_mutex.
        for (const std::shared_ptr<Stream> &s : streams) s->pump->Stop();
        // Drops a disconnect notice still queued under this handle, so that the user does not hear
        // of a login already closed.
        m_events.Cancel(handle);
        return true;
    }

    // Files the stream under a new handle: the lowest free one when `reuse`, else the next one.
    int32_t AddStream(const std::shared_ptr<Stream> &stream, bool reuse) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!reuse) {
            stream->handle = m_streams.Add(stream);
            return stream->handle;
        }
        // The table hands out its next number; numbers in use and those below the lowest free one
        // are skipped by taking the lowest free one directly.
        int32_t handle = 1;
        // Walks up from 1 until a number is missing, which relies on the entries being in
        // ascending order. With 1, 2 and 4 in use, the walk stops at 4 while handle is 3, and 3 is
        // given out; an empty table gives 1.
        for (const auto &entry : m_streams.Items()) {
            if (entry.first != handle) break;
            ++handle;
        }
        m_streams.Items().emplace(handle, stream);
        stream->handle = handle;
        return handle;
    }
    // Taking the stream out of the table hands it to one caller, so a second stop with the same
    // handle gets null.
    std::shared_ptr<Stream> RemoveStream(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_streams.Remove(handle);
    }
    // Returns shared pointers, so the caller can work on the streams without the lock while they
    // stay alive even if another thread removes them.
    std::vector<std::shared_ptr<Stream>> StreamsOf(const std::shared_ptr<Login> &login) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<Stream>> out;
        for (const auto &entry : m_streams.Items()) {
            if (entry.second->login == login) out.push_back(entry.second);
        }
        return out;
    }

    // ---- The world's news
    void OnLinkDown(const std::string &deviceId) override { LinkLost(deviceId); }
    void OnDeviceRemoved(const std::string &deviceId) override { LinkLost(deviceId); }
    // A login outlives an outage: clearing the flag makes its calls work again and lets the next
    // loss be reported. The user is not told of the return.
    void OnLinkUp(const std::string &deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            if (entry.second->deviceId == deviceId) entry.second->linkDown = false;
        }
    }
    // Alarms and device messages end here; of the world's news, only a lost link is passed on to
    // the user.
    void OnAlarm(const std::string &, const tavro_sim::AlarmEvent &) override {}
    void OnDeviceMessage(const std::string &, int, const std::vector<uint8_t> &) override {}
    bool Drain(int timeoutMs) override { return m_events.Drain(timeoutMs); }

private:
    // Each login whose link goes down hears it once, on the event thread (tagged by its handle, so
    // that its logout drops news not yet delivered).
    void LinkLost(const std::string &deviceId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_logins.Items()) {
            Login &l = *entry.second;
            // A link that goes down and a device that is then removed both arrive here; the flag
            // turns them into one notice per login.
            if (l.deviceId != deviceId || l.linkDown) continue;
            l.linkDown = true;
            const int32_t handle = l.handle;
            // Only the number travels with the event, so the login may be gone by the time it
            // runs. The callback slot is read at delivery, so a callback set in the meantime is
            // the one that is called.
            m_events.Post(handle, [this, handle] {
                m_disconnect.Call([&](OndrelDisconnectCallback fn, void *user) { fn(handle, 0, 0, user); });
            });
        }
    }

    // Where both locks are needed, this one is taken first.
    std::mutex m_lifeMutex;  // Init and Cleanup one at a time
    std::mutex m_mutex;      // everything below
    bool m_inited = false;
    int m_connectWaitMs = kDefaultConnectWaitMs;
    int m_connectTries = kDefaultConnectTries;
    HandleTable<Login> m_logins;
    HandleTable<Stream> m_streams;
    // Set and called without m_mutex, which leaves that lock free for a callback that calls the
    // library.
    CallbackSlot<OndrelDisconnectCallback> m_disconnect;
    CallbackThread m_events{"ondrel-ev"};
};

// The common start of an operation on a login: the library is up, the handle is known, the world's
// armed delay and failure are applied, and the device answers (else the call waits and times out).
// Returns 0 with the login and its device, or the failure code.
int32_t Enter(Call &call, int32_t handle, std::shared_ptr<Login> *login, DeviceProfile *device) {
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return ONDREL_ERR_NOT_INIT;
    std::shared_ptr<Login> l = sdk.FindLogin(handle);
    if (!l) return ONDREL_ERR_BAD_ARGUMENT;
    // Done before the armed failure is looked up, so that a call which fails from here on is
    // logged under its device.
    call.SetDevice(l->deviceId);
    if (const int32_t armed = call.Armed()) return armed;
    std::optional<DeviceProfile> d = TheWorld().Device(l->deviceId);
    // A removed device and a lost link look the same to the caller: the wait runs its scaled
    // length, then the call times out. The output pointers are written only on success.
    if (!d || sdk.LinkDown(*l)) {
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(kCallWaitMs));
        return ONDREL_ERR_TIMEOUT;
    }
    *login = std::move(l);
    *device = std::move(*d);
    return 0;
}

// The account check of a login: 0, or the code it is refused with. Wrong passwords count towards
// the device's lock.
int32_t CheckAccount(const std::string &deviceId, const std::string &user, const std::string &password) {
    // Each verdict of the world has its own error code, so a caller can tell a locked account from
    // a wrong password.
    switch (TheWorld().CheckAccount(deviceId, user, password)) {
        case World::AccountCheck::Accepted: return 0;
        case World::AccountCheck::NoUser: return ONDREL_ERR_NO_USER;
        case World::AccountCheck::Blacklisted: return ONDREL_ERR_BLACKLISTED;
        case World::AccountCheck::Locked: return ONDREL_ERR_LOCKED;
        case World::AccountCheck::WrongPassword: return ONDREL_ERR_PASSWORD;
    }
    return 0;
}

// ---- The blocks of the three reads ----------------------------------------------------------------------

int32_t KindOf(const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    // A scripted kind wins. Without one, a device with at least one digital channel is a recorder,
    // and one with none is a camera.
    return script.kind.value_or(d.digitalChannels > 0 ? ONDREL_KIND_RECORDER : ONDREL_KIND_CAMERA);
}

std::vector<uint8_t> DeviceInfoBlock(const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    ONDREL_DEVICE_INFO info;
    // The struct is handed out as raw bytes, so fields not filled in below, and any padding, must
    // be zero rather than leftovers from the stack.
    std::memset(&info, 0, sizeof info);
    CopyText(info.serial, sizeof info.serial, script.serialText.value_or(d.serial));
    CopyText(info.model, sizeof info.model, d.deviceText);
    CopyText(info.firmware, sizeof info.firmware, d.firmware);
    CopyText(info.name, sizeof info.name, d.name);
    info.channels = d.channels;
    info.kind = KindOf(d, script);
    info.alarmInputs = d.alarmInputs;
    info.alarmOutputs = d.alarmOutputs;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&info);
    return std::vector<uint8_t>(bytes, bytes + sizeof info);
}

std::vector<uint8_t> AlarmBlock(const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    std::vector<uint8_t> block(ONDREL_ALARM_BLOCK_SIZE, 0);
    // Word 6 is byte offset 24. The input count comes from the profile, while the output count
    // below can be replaced by the script.
    PutWord(block, 6 * 4, d.alarmInputs);
    PutWord(block, ONDREL_ALARM_COUNT_WORD * 4, script.alarmCount.value_or(d.alarmOutputs));
    return block;
}

std::vector<uint8_t> ChannelTable(const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    std::vector<uint8_t> block(ONDREL_CHANNEL_TABLE_SIZE, 0);
    PutWord(block, 0, ONDREL_CHANNEL_ENTRIES);
    std::map<int, std::array<int32_t, 12>> entries;
    // Scripted entries replace the device's own entry entirely; nothing of the profile is mixed
    // in.
    if (script.channelEntries) {
        entries = *script.channelEntries;
    } else {
        std::array<int32_t, 12> own{};
        // An entry has two halves of six words. A device with 16 digital channels and 4 channels
        // in total count puts 16 in the first word of the first half and 4 in the first word of
        // the second.
        own[0] = d.digitalChannels;
        own[6] = d.channels;
        // ParameterOf reports this same index, so a caller can ask for it first and then read the
        // matching entry of the table.
        entries[script.channelIndex] = own;
    }
    for (const auto &entry : entries) {
        // Scripts may name entries outside the table. They are dropped, because PutWord would
        // write past the block.
        if (entry.first < 0 || entry.first >= ONDREL_CHANNEL_ENTRIES) continue;
        const size_t at = ONDREL_CHANNEL_TABLE_HEADER + static_cast<size_t>(entry.first) * ONDREL_CHANNEL_ENTRY_SIZE;
        for (size_t i = 0; i < 6; ++i) {
            PutWord(block, at + i * 4, entry.second[i]);
            // The second group of six words starts halfway through the entry, not directly after
            // the first group.
            PutWord(block, at + ONDREL_CHANNEL_ENTRY_SIZE / 2 + i * 4, entry.second[6 + i]);
        }
    }
    return block;
}

// One read: the block of the command (empty for an unknown one), copied as far as `size` allows.
int32_t Read(SdkCall operation, int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
             int32_t *returned,
             std::vector<uint8_t> (*blockOf)(int32_t, const DeviceProfile &, const tavro_sim::OnvifScript &)) {
    Call call(operation);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    // Noted only after Enter, so a call refused there is logged without its command. The channel
    // is logged but does not affect the block.
    call.Detail(Format("command=%d channel=%d size=%d", command, channel, size));
    if (!buffer || size <= 0) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    const std::vector<uint8_t> block = blockOf(command, d, tavro_sim::OnvifScriptOf(d.id));
    if (block.empty()) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    // A short buffer is no error. With a 40-byte block and a size of 10, the first 10 bytes are
    // copied, *returned becomes 10 and the answer is 1, so callers must compare *returned with
    // what they expect.
    const size_t n = std::min(block.size(), static_cast<size_t>(size));
    std::memcpy(buffer, block.data(), n);
    if (returned) *returned = static_cast<int32_t>(n);
    return call.Ok(1);
}

std::vector<uint8_t> DeviceInfoOf(int32_t command, const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    // An empty block is how these builders report an unknown command; Read turns it into a
    // bad-argument failure.
    return command == ONDREL_INFO_DEVICE ? DeviceInfoBlock(d, script) : std::vector<uint8_t>();
}

std::vector<uint8_t> ConfigOf(int32_t command, const DeviceProfile &d, const tavro_sim::OnvifScript &script) {
    if (command == ONDREL_CONFIG_ALARM) return AlarmBlock(d, script);
    if (command == ONDREL_CONFIG_CHANNELS) return ChannelTable(d, script);
    return {};
}

std::vector<uint8_t> ParameterOf(int32_t command, const DeviceProfile &, const tavro_sim::OnvifScript &script) {
    if (command != ONDREL_PARAM_CHANNEL_INDEX) return {};
    std::vector<uint8_t> block(ONDREL_PARAM_CHANNEL_INDEX_SIZE, 0);
    PutWord(block, 0, script.channelIndex);
    return block;
}

// ---- Streams ------------------------------------------------------------------------------------------------

void StartStream(const std::shared_ptr<Stream> &stream) {
    // The stream owns its pump and the pump holds this lambda, so a strong pointer here would make
    // a cycle that keeps the stream alive forever.
    std::weak_ptr<Stream> weak = stream;
    auto video = [weak](const EncodedFrame &frame, int64_t frameNo) {
        std::shared_ptr<Stream> s = weak.lock();
        if (!s) return;
        FrameVideo(&s->frame, frame, s->video, time(nullptr));
        ONDREL_FRAME_INFO info;
        std::memset(&info, 0, sizeof info);
        info.words[0] = ONDREL_FRAME_VIDEO;
        info.words[1] = frame.key ? 1 : 0;
        info.words[2] = s->video.width;
        info.words[3] = s->video.height;
        info.words[4] = s->video.fps;
        info.words[5] = s->video.codec == "h265" ? 1 : 0;
        // Keeps the count within a non-negative 32-bit word: after 2147483647 it goes on at 0.
        info.words[6] = static_cast<int32_t>(frameNo & 0x7FFFFFFF);
        info.words[12] = s->video.width;
        info.words[13] = s->video.height;
        // Applied after the regular words are filled, so the scripted ones win.
        if (s->frameWords) {
            info.words[0] = (*s->frameWords)[0];
            info.words[12] = (*s->frameWords)[1];
            info.words[13] = (*s->frameWords)[2];
        }
        // A stop from inside the previous callback ends the stream before this one.
        if (s->pump->Stopping()) return;
        s->data.Call([&](OndrelDataCallback fn, void *user) {
            fn(s->handle, &info, s->frame.data(), static_cast<int32_t>(s->frame.size()), user);
        });
    };
    const std::shared_ptr<Login> login = stream->login;
    // The last argument lets the pump ask whether the link is up. It captures the login rather
    // than the stream, which again avoids a cycle.
    stream->pump->Start(
        video, [](const uint8_t *, size_t) {}, nullptr, [login] { return !Sdk::Get().LinkDown(*login); });
}

}  // namespace

extern "C" {

int32_t ONDREL_CALL ONDREL_Init(void) {
    Call call(SdkCall::OndrelInit);
    Sdk::Get().Init();
    // Counts calls, not actual starts: an Init on a running library also raises the number.
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_Cleanup(void) {
    Call call(SdkCall::OndrelCleanup);
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_SetDisconnectCallback(OndrelDisconnectCallback callback, void *user) {
    Call call(SdkCall::OndrelSetDisconnectCallback);
    call.Detail(callback ? "set" : "cleared");
    Sdk::Get().SetDisconnect(callback, user);
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_SetConnectTime(int32_t waitMs, int32_t tries) {
    Call call(SdkCall::OndrelSetConnectTime);
    call.Detail(Format("wait=%d tries=%d", waitMs, tries));
    // Values are stored as given; the login puts bounds on them when it works out its wait.
    Sdk::Get().SetConnectTime(waitMs, tries);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.connectWaitMs = waitMs;
        c.connectTries = tries;
    });
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_Login(const char *address, int32_t port, const char *user, const char *password,
                                 int32_t reserved1, int32_t reserved2, int32_t reserved3, int32_t *error) {
    Call call(SdkCall::OndrelLogin);
    Sdk &sdk = Sdk::Get();
    const std::pair<int, int> time = sdk.ConnectTime();
    const std::string target = TextOf(address, 256);
    call.Detail(Format("target=%s port=%d user=%s wait=%d tries=%d", target.c_str(), port, TextOf(user, 256).c_str(),
                       time.first, time.second));
    // The device is looked up before the checks below because fail needs its script to choose
    // where the error code goes.
    const std::string id = address ? TheWorld().FindByAddress(target, port) : std::string();
    std::optional<DeviceProfile> d = id.empty() ? std::nullopt : TheWorld().Device(id);
    if (d && d->vendor == tavro_sim::kVendorOnvif) call.SetDevice(id);
    const bool asHandle = d && tavro_sim::OnvifScriptOf(id).failureAsHandle;
    // Scripts can make a device report failure in the handle. A wrong password then returns
    // ONDREL_ERR_PASSWORD with *error 0, where the usual form returns 0 with the code in *error.
    // The log gets the real code in both cases.
    auto fail = [&](int32_t code) {
        if (error) *error = asHandle ? 0 : code;
        const int32_t handle = asHandle ? code : 0;
        call.Record(handle, code);
        return handle;
    };
    if (!sdk.Inited()) return fail(ONDREL_ERR_NOT_INIT);
    bool scripted = false;
    int32_t scriptedHandle = 0;
    int32_t scriptedError = 0;
    if (const int32_t armed = call.Armed(&scripted, &scriptedHandle, &scriptedError)) {
        if (!scripted) return fail(armed);
        // A scripted answer goes out unchanged, ahead of the argument checks and without filing a
        // login, so its handle is not known to later calls.
        if (error) *error = scriptedError;
        call.Record(scriptedHandle, scriptedError);
        return scriptedHandle;
    }
    // Must come before CheckAccount, whose parameters are std::string and cannot be built from a
    // null pointer.
    if (!address || !user || !password || reserved1 != 0 || reserved2 != 0 || reserved3 != 0) {
        return fail(ONDREL_ERR_BAD_ARGUMENT);
    }
    // The wait covers every try: 2000 ms with 3 tries gives 6000. A negative wait counts as 0 and
    // fewer than one try as 1, and the 64-bit product keeps large settings from overflowing.
    const int64_t waitAll = static_cast<int64_t>(std::max(time.first, 0)) * std::max(time.second, 1);
    if (!d || d->vendor != tavro_sim::kVendorOnvif) {
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(waitAll));
        return fail(ONDREL_ERR_UNREACHABLE);
    }
    // A prepared refusal is answered at once, before the link and the account are looked at.
    if (const int refused = TheWorld().TakeLoginRefusal(id)) return fail(refused);
    if (!TheWorld().LinkUp(id)) {
        TheWorld().WaitInSdk(kSdkName, TheWorld().ScaledWaitMs(waitAll));
        return fail(ONDREL_ERR_TIMEOUT);
    }
    // Comes after the link check, so a password sent to a silent device does not count towards its
    // lock.
    if (const int32_t code = CheckAccount(id, user, password)) return fail(code);
    auto login = std::make_shared<Login>();
    login->deviceId = id;
    login->connectWaitMs = time.first;
    if (error) *error = 0;
    return call.Ok(sdk.AddLogin(login));
}

int32_t ONDREL_CALL ONDREL_Logout(int32_t login) {
    Call call(SdkCall::OndrelLogout);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.Fail(ONDREL_ERR_NOT_INIT);
    std::shared_ptr<Login> l = sdk.FindLogin(login);
    if (!l) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    // Enter is not used here, so a login can be closed without waiting while its link is down. An
    // armed failure leaves the login and its streams in place.
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    sdk.RemoveLogin(login);
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_GetDeviceInfo(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                         int32_t *returned) {
    return Read(SdkCall::OndrelGetDeviceInfo, login, command, channel, buffer, size, returned, &DeviceInfoOf);
}

int32_t ONDREL_CALL ONDREL_GetConfig(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                     int32_t *returned) {
    return Read(SdkCall::OndrelGetConfig, login, command, channel, buffer, size, returned, &ConfigOf);
}

int32_t ONDREL_CALL ONDREL_GetParameter(int32_t login, int32_t command, int32_t channel, void *buffer, int32_t size,
                                        int32_t *returned) {
    return Read(SdkCall::OndrelGetParameter, login, command, channel, buffer, size, returned, &ParameterOf);
}

int32_t ONDREL_CALL ONDREL_StartRealPlay(int32_t login, const ONDREL_REALPLAY_REQUEST *request,
                                         OndrelDataCallback callback, void *user) {
    Call call(SdkCall::OndrelStartRealPlay);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    if (!request) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    call.Detail(Format("channel=%d stream=%d", request->channel, request->streamType));
    // Channels count from 0, so a device with 4 in total accepts 0 to 3. Stream type 0 takes the
    // profile's video and 1 its subVideo.
    if (request->channel < 0 || request->channel >= d.TotalChannels() || request->streamType < 0 ||
        request->streamType > 1) {
        return call.Fail(ONDREL_ERR_CHANNEL);
    }
    const tavro_sim::OnvifScript script = tavro_sim::OnvifScriptOf(d.id);
    auto stream = std::make_shared<Stream>();
    stream->login = l;
    stream->counted.Count(l->deviceId);
    stream->channel = request->channel;
    stream->streamType = request->streamType;
    stream->video = request->streamType == 0 ? d.video : d.subVideo;
    stream->frameWords = script.frameWords;
    // The callback must be in its slot before the pump starts, or the first frames would find
    // none.
    stream->data.Set(callback, user);
    stream->pump = std::make_unique<StreamPump>(stream->video,
                                                StreamPump::Options::Live(d.id, request->channel, request->streamType));
    // The handle must be set before StartStream, because the callback passes it along. A frame can
    // reach the user before this function has returned the handle.
    const int32_t handle = Sdk::Get().AddStream(stream, script.reuseStreamHandles);
    StartStream(stream);
    return call.Ok(handle);
}

int32_t ONDREL_CALL ONDREL_StopRealPlay(int32_t stream) {
    Call call(SdkCall::OndrelStopRealPlay);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.Fail(ONDREL_ERR_NOT_INIT);
    // Neither an armed failure nor the link is consulted, so a stream can be stopped during an
    // outage.
    std::shared_ptr<Stream> s = sdk.RemoveStream(stream);
    if (!s) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    call.SetDevice(s->login->deviceId);
    s->pump->Stop();
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_MakeKeyFrame(int32_t login, int32_t channel, int32_t streamType) {
    Call call(SdkCall::OndrelMakeKeyFrame);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    call.Detail(Format("channel=%d stream=%d", channel, streamType));
    for (const std::shared_ptr<Stream> &s : Sdk::Get().StreamsOf(l)) {
        // Reaches only streams opened through this login. The answer is 1 even if none matches.
        if (s->channel == channel && s->streamType == streamType) s->pump->RequestKeyFrame();
    }
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_PTZControl(int32_t login, int32_t channel, const ONDREL_PTZ_BLOCK *block, uint8_t stop) {
    Call call(SdkCall::OndrelPTZControl);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    if (!block) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    call.Detail(Format("channel=%d block=%d,%d,%d,%d,%d stop=%u", channel, block->command, block->value1, block->value2,
                       block->reserved[0], block->reserved[1], static_cast<unsigned>(stop)));
    const auto *bytes = reinterpret_cast<const uint8_t *>(block);
    // Kept before the channel is checked, so the block of a call refused for its channel is
    // recorded too.
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.lastBlocks["ONDREL_PTZControl"].assign(bytes, bytes + sizeof *block);
    });
    if (channel < 0 || channel >= d.TotalChannels()) return call.Fail(ONDREL_ERR_CHANNEL);
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_DeviceControl(int32_t login, int32_t action, const void *data, int32_t size) {
    Call call(SdkCall::OndrelDeviceControl);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    std::string detail = Format("action=%d size=%d", action, size);
    // Words are recorded only for a clock block of the exact size. They are copied into an aligned
    // array first, since data may point anywhere; the loop below needs at least 15 of them.
    if (action == ONDREL_CONTROL_SET_TIME && data && size == ONDREL_CLOCK_BLOCK_SIZE) {
        int32_t words[ONDREL_CLOCK_BLOCK_SIZE / 4];
        std::memcpy(words, data, sizeof words);
        detail += " words=";
        for (size_t i = 0; i < 15; ++i) detail += (i ? "," : "") + std::to_string(words[i]);
        const auto *bytes = static_cast<const uint8_t *>(data);
        TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
            c.lastBlocks["ONDREL_DeviceControl"].assign(bytes, bytes + ONDREL_CLOCK_BLOCK_SIZE);
        });
    }
    call.Detail(detail);
    switch (action) {
        // Success is 0 here, unlike the 1 of the other calls, so a caller must not take 0 for a
        // failure.
        case ONDREL_CONTROL_REBOOT: TheWorld().Reboot(d.id); return call.Ok(0);
        case ONDREL_CONTROL_CLEAR_LOG:
            // d is only a copy of the profile, so the log has to be cleared through the world.
            TheWorld().EditDevice(d.id, [](DeviceProfile &p) { p.logs.clear(); });
            return call.Ok(0);
        case ONDREL_CONTROL_SET_TIME:
            if (!data || size != ONDREL_CLOCK_BLOCK_SIZE) return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
            return call.Ok(0);
        default: return call.Fail(ONDREL_ERR_BAD_ARGUMENT);
    }
}

int32_t ONDREL_CALL ONDREL_StartAlarm(int32_t login) {
    Call call(SdkCall::OndrelStartAlarm);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    Sdk::Get().SetListening(*l, true);
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_StopAlarm(int32_t login) {
    Call call(SdkCall::OndrelStopAlarm);
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, &l, &d)) return call.Fail(code);
    Sdk::Get().SetListening(*l, false);
    return call.Ok(1);
}

int32_t ONDREL_CALL ONDREL_SearchDevice(ONDREL_LAN_ANSWER *answers, int32_t count, int32_t *found, int32_t waitMs) {
    Call call(SdkCall::OndrelSearchDevice);
    call.Detail(Format("count=%d wait=%d", count, waitMs));
    // The search reaches no one device: what it was asked is kept with the library's counters.
    const int32_t asked[2] = {count, waitMs};
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(asked);
        c.lastBlocks["ONDREL_SearchDevice"].assign(bytes, bytes + sizeof asked);
    });
    // On this and the armed failure below, *found is left untouched, so a caller must test the
    // answer before reading it.
    if (!Sdk::Get().Inited() || !answers || !found || count <= 0) {
        call.Record(0, ONDREL_ERR_BAD_ARGUMENT);
        return 0;
    }
    if (const int32_t armed = call.Armed()) {
        call.Record(0, armed);
        return 0;
    }
    SleepMs(TheWorld().ScaledWaitMs(std::max(waitMs, 0)));
    int32_t written = 0;
    // The answers are fetched after the wait, so the result shows the network as it is at the end
    // of the search.
    for (const tavro_sim::LanAnswer &a : TheWorld().LanAnswers()) {
        // Devices of other vendors are skipped, and those that no longer fit in the caller's array
        // are neither written nor counted.
        if (a.vendor != tavro_sim::kVendorOnvif || written >= count) continue;
        ONDREL_LAN_ANSWER &out = answers[written++];
        std::memset(&out, 0, sizeof out);
        CopyText(out.serial, sizeof out.serial, a.serial);
        out.profile = kProfileS;
        CopyText(out.name, sizeof out.name, a.name);
        CopyText(out.address, sizeof out.address, a.address);
        CopyText(out.mask, sizeof out.mask, a.lan.mask);
        CopyText(out.gateway, sizeof out.gateway, a.lan.gateway);
        CopyText(out.mac, sizeof out.mac, a.mac);
        out.port = a.port;
        out.httpPort = a.lan.httpPort;
        out.httpsPort = a.lan.sslPort;
    }
    *found = written + tavro_sim::OnvifOptionsNow().lanExtraFound;
    return call.Ok(1);
}

}  // extern "C"
