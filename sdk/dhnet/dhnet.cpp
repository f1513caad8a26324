// The dhnet stand-in: the C interface of dhnet.h over the simulated world. One process-wide state
// holds the logins and transfers; every operation that reaches a device applies the world's armed
// delay and failure, answers as a silent device while the link is down, and records itself in the
// device's call log. No lock is held while a user callback runs.
#include "dhnet/dhnet.h"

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
#include "sim/handle_table.h"
#include "sim/recording_stream.h"
#include "sim/stand_in.h"
#include "sim/world.h"

static_assert(sizeof(DHNET_LOGIN_ANSWER) == DHNET_LOGIN_ANSWER_SIZE, "login answer size");
static_assert(sizeof(DHNET_FILE_RECORD) == DHNET_FILE_RECORD_SIZE, "file record size");
static_assert(sizeof(DHNET_TIME) == 24, "time size");

namespace {

using tavro_sdk::Format;
using tavro_sim::CallbackSlot;
using tavro_sim::DeviceProfile;
using tavro_sim::HandleTable;
using tavro_sim::Recording;
using tavro_sim::SleepMs;
using tavro_sim::World;

constexpr const char *kSdkName = "dhnet";
constexpr int kTransferWaitMs = 5000;  // how long a start waits for a device whose link is down

thread_local int32_t t_lastError = 0;

World &TheWorld() { return World::Instance(); }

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

DHNET_TIME DhTime(time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    return DHNET_TIME{l.year, l.month, l.day, l.hour, l.minute, l.second};
}

uint8_t RecordTypeOf(const Recording &r) {
    if (r.HasKind('A')) return DHNET_RECORD_ALARM;
    if (r.HasKind('M')) return DHNET_RECORD_MOTION;
    if (r.HasKind('H')) return DHNET_RECORD_MANUAL;
    return DHNET_RECORD_TIMED;
}

// The file types of the query, by the mark they select.
bool MatchesFileType(const Recording &r, int32_t fileType) {
    static const char kMarks[] = {0, 'A', 'M', 'R', 'H'};
    return fileType == 0 || r.HasKind(kMarks[fileType]);
}

struct Login {
    int32_t handle = 0;
    std::string deviceId;
};

struct Transfer {
    int32_t handle = 0;
    std::shared_ptr<Login> login;
    bool download = false;
    time_t begin = 0;
    time_t end = 0;
    CallbackSlot<DhnetPosCallback> pos;
    CallbackSlot<DhnetDataCallback> data;
    tavro_sim::DownloadFile file;  // stream thread only once started
    std::unique_ptr<tavro_sim::RecordingStream> stream;
};

class Sdk {
public:
    static Sdk &Get() {
        static Sdk sdk;
        return sdk;
    }
    Sdk() { TheWorld(); }  // the world outlives the SDK's state
    ~Sdk() { Cleanup(); }

    void Init() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inited = true;
    }
    void Cleanup() {
        std::vector<std::shared_ptr<Transfer>> transfers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inited = false;
            auto all = [](const auto &) { return true; };
            m_logins.RemoveIf(all);
            transfers = m_transfers.RemoveIf(all);
        }
        StopAll(transfers);
    }
    bool Inited() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inited;
    }

    int32_t AddLogin(const std::string &deviceId) {
        auto login = std::make_shared<Login>();
        login->deviceId = deviceId;
        std::lock_guard<std::mutex> lock(m_mutex);
        login->handle = m_logins.Add(login);
        return login->handle;
    }
    std::shared_ptr<Login> FindLogin(int32_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins.Find(handle);
    }
    bool RemoveLogin(int32_t handle) {
        std::vector<std::shared_ptr<Transfer>> transfers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::shared_ptr<Login> login = m_logins.Remove(handle);
            if (!login) return false;
            transfers = m_transfers.RemoveIf([&](const Transfer &t) { return t.login == login; });
        }
        StopAll(transfers);
        return true;
    }

    int32_t AddTransfer(const std::shared_ptr<Transfer> &t) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            t->handle = m_transfers.Add(t);
        }
        TheWorld().CountOpenTransfer(t->login->deviceId, 1);
        return t->handle;
    }
    std::shared_ptr<Transfer> FindTransfer(int32_t handle, bool download) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Transfer> t = m_transfers.Find(handle);
        return t && t->download == download ? t : nullptr;
    }
    std::shared_ptr<Transfer> RemoveTransfer(int32_t handle, bool download) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<Transfer> t = m_transfers.Find(handle);
        if (!t || t->download != download) return nullptr;
        return m_transfers.Remove(handle);
    }

    static void StopAll(const std::vector<std::shared_ptr<Transfer>> &transfers) {
        for (const std::shared_ptr<Transfer> &t : transfers) {
            t->stream->Stop();
            TheWorld().CountOpenTransfer(t->login->deviceId, -1);
        }
    }

private:
    std::mutex m_mutex;
    bool m_inited = false;
    HandleTable<Login> m_logins;
    HandleTable<Transfer> m_transfers;
};

// One call: its record in the device's call log and the calling thread's last error.
class Call : public tavro_sim::StandInCall {
public:
    explicit Call(const char *operation) : StandInCall(kSdkName, operation) {}
    // The world's armed delay, then its armed failure for this call (0: none).
    int32_t Armed() {
        SleepMs(TheWorld().TakeDelayMs(Device()));
        return TheWorld().TakeFailure(Operation(), Device());
    }
    int32_t Ok(int32_t result) {
        Finish(result, DHNET_OK);
        return result;
    }
    int32_t Fail(int32_t code) {
        Finish(0, code);
        return 0;
    }

private:
    void Finish(int32_t result, int32_t error) {
        t_lastError = error;
        Record(result, error);
    }
};

// The common start of an operation on a login: 0 and the login and its device, or a failure code.
int32_t Enter(Call &call, int32_t handle, int32_t waitMs, std::shared_ptr<Login> *login, DeviceProfile *device) {
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return DHNET_ERR_NOT_INIT;
    std::shared_ptr<Login> l = sdk.FindLogin(handle);
    if (!l) return DHNET_ERR_BAD_ARGUMENT;
    call.SetDevice(l->deviceId);
    if (const int32_t armed = call.Armed()) return armed;
    std::optional<DeviceProfile> d = TheWorld().Device(l->deviceId);
    if (!d || !TheWorld().LinkUp(l->deviceId)) {
        SleepMs(TheWorld().ScaledWaitMs(waitMs));
        return DHNET_ERR_TIMEOUT;
    }
    *login = std::move(l);
    *device = std::move(*d);
    return 0;
}

// A query of a device whose searches the world holds waits for the hold to be lifted: true when it
// was, false when the wait ran out or the login ended first.
bool WaitOutSearchHold(const std::shared_ptr<Login> &login, int32_t waitMs) {
    return tavro_sim::WaitOutSearchHold(login->deviceId, waitMs,
                                        [&] { return Sdk::Get().FindLogin(login->handle) == login; });
}

// A playback or download of what the channel recorded of [begin, end), started; 0 and the handle,
// or a failure code.
int32_t StartTransfer(const std::shared_ptr<Login> &login, const DeviceProfile &d, int channel, time_t begin,
                      time_t end, FILE *file, int32_t *handle, const std::function<void(Transfer &)> &callbacks) {
    std::vector<tavro_sim::RecordedSpan> spans = tavro_sim::RecordedSpans(d.recordings, channel, begin, end);
    if (spans.empty()) return DHNET_ERR_NO_RECORD;
    auto t = std::make_shared<Transfer>();
    t->login = login;
    t->download = file != nullptr;
    t->begin = begin;
    t->end = end;
    t->file.Adopt(file);
    tavro_sim::RecordingStream::Options options;
    options.video = d.video;
    options.spans = std::move(spans);
    options.speed = t->download ? tavro_sim::kDownloadSpeed : 1.0;
    options.controls = TheWorld().RecordControlsOf(login->deviceId);
    t->stream = std::make_unique<tavro_sim::RecordingStream>(options);
    callbacks(*t);
    *handle = Sdk::Get().AddTransfer(t);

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
    const std::string deviceId = login->deviceId;
    t->stream->Start(frames, positions, [deviceId] { return TheWorld().LinkUp(deviceId); });
    return 0;
}

int32_t StopTransfer(const char *operation, int32_t handle, bool download) {
    Call call(operation);
    if (!Sdk::Get().Inited()) return call.Fail(DHNET_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = Sdk::Get().RemoveTransfer(handle, download);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    t->stream->Stop();
    TheWorld().CountOpenTransfer(t->login->deviceId, -1);
    return call.Ok(1);
}

std::string TextOf(const char *text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

int32_t DHNET_CALL DHNET_Init(DhnetDisconnectCallback, void *) {
    Call call("DHNET_Init");
    Sdk::Get().Init();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_Cleanup(void) {
    Call call("DHNET_Cleanup");
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_GetLastError(void) { return t_lastError; }

int32_t DHNET_CALL DHNET_Login(const char *address, uint16_t port, const char *user, const char *password,
                               DHNET_LOGIN_ANSWER *answer, int32_t *error) {
    Call call("DHNET_Login");
    auto fail = [&](int32_t code) {
        if (error) *error = code;
        return call.Fail(code);
    };
    if (!Sdk::Get().Inited()) return fail(DHNET_ERR_NOT_INIT);
    if (!address || !user || !password) return fail(DHNET_ERR_BAD_ARGUMENT);
    const std::string id = TheWorld().FindByAddress(address, port);
    call.Detail(Format("target=%s port=%u user=%s", address, static_cast<unsigned>(port), user));
    std::optional<DeviceProfile> d = id.empty() ? std::nullopt : TheWorld().Device(id);
    if (!d || d->vendor != tavro_sim::kVendorDahua) return fail(DHNET_ERR_UNREACHABLE);
    call.SetDevice(id);
    if (const int32_t armed = call.Armed()) return fail(armed);
    if (const int refused = TheWorld().TakeLoginRefusal(id)) return fail(refused);
    if (!TheWorld().LinkUp(id)) return fail(DHNET_ERR_TIMEOUT);
    bool known = d->user == user;
    bool good = known && d->password == password;
    for (const tavro_sim::UserAccount &a : d->users) {
        if (a.name != user) continue;
        known = true;
        good = good || a.password == password;
    }
    if (!known) return fail(DHNET_ERR_NO_USER);
    if (!good) return fail(DHNET_ERR_PASSWORD);
    if (answer) {
        std::memset(answer, 0, sizeof *answer);
        answer->alarmInputs = static_cast<uint8_t>(d->alarmInputs);
        answer->channels = static_cast<uint8_t>(d->TotalChannels());
    }
    if (error) *error = 0;
    return call.Ok(Sdk::Get().AddLogin(id));
}

int32_t DHNET_CALL DHNET_Logout(int32_t login) {
    Call call("DHNET_Logout");
    std::shared_ptr<Login> l = Sdk::Get().FindLogin(login);
    if (!l) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    Sdk::Get().RemoveLogin(login);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_QueryRecordFile(int32_t login, int32_t channel, int32_t fileType, const DHNET_TIME *begin,
                                         const DHNET_TIME *end, const char *, DHNET_FILE_RECORD *files, int32_t size,
                                         int32_t *count, int32_t waitMs, int32_t) {
    Call call("DHNET_QueryRecordFile");
    std::shared_ptr<Login> l;
    DeviceProfile d;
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
    const size_t room = static_cast<size_t>(size) / sizeof(DHNET_FILE_RECORD);
    size_t n = 0;
    for (size_t i = 0; i < d.recordings.size() && n < room; ++i) {
        const Recording &r = d.recordings[i];
        if (r.channel != channel || !MatchesFileType(r, fileType) || r.end <= from || r.begin >= to) continue;
        DHNET_FILE_RECORD &f = files[n++];
        std::memset(&f, 0, sizeof f);
        f.channel = r.channel;
        f.size = tavro_sim::RecordingSizeKb(r, d.video);
        f.begin = DhTime(r.begin);
        f.end = DhTime(r.end);
        f.drive = 1;
        f.startCluster = static_cast<int32_t>(i + 1);
        f.recordType = RecordTypeOf(r);
    }
    *count = static_cast<int32_t>(n);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_PlayBackByTime(int32_t login, int32_t channel, const DHNET_TIME *begin, const DHNET_TIME *end,
                                        uintptr_t, DhnetPosCallback pos, void *posUser, DhnetDataCallback data,
                                        void *dataUser) {
    Call call("DHNET_PlayBackByTime");
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kTransferWaitMs, &l, &d)) return call.Fail(code);
    if (!begin || !end) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    const time_t from = TimeOf(*begin);
    const time_t to = TimeOf(*end);
    call.Detail(
        Format("channel=%d span=%lld..%lld", channel, static_cast<long long>(from), static_cast<long long>(to)));
    if (channel < 0 || channel >= d.TotalChannels() || to <= from) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    int32_t handle = 0;
    const int32_t code = StartTransfer(l, d, channel, from, to, nullptr, &handle, [&](Transfer &t) {
        t.pos.Set(pos, posUser);
        t.data.Set(data, dataUser);
    });
    return code ? call.Fail(code) : call.Ok(handle);
}

int32_t DHNET_CALL DHNET_PausePlayBack(int32_t play, uint8_t pause) {
    Call call("DHNET_PausePlayBack");
    std::shared_ptr<Transfer> t = Sdk::Get().FindTransfer(play, false);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("pause=%u", static_cast<unsigned>(pause)));
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    t->stream->SetPaused(pause != 0);
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_SeekPlayBack(int32_t play, int32_t seconds, int32_t bytes) {
    Call call("DHNET_SeekPlayBack");
    std::shared_ptr<Transfer> t = Sdk::Get().FindTransfer(play, false);
    if (!t) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("seconds=%d bytes=%d", seconds, bytes));
    if (const int32_t armed = call.Armed()) return call.Fail(armed);
    if (seconds < 0 || seconds >= t->end - t->begin || !t->stream->SeekTo(t->begin + seconds)) {
        return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    }
    return call.Ok(1);
}

int32_t DHNET_CALL DHNET_StopPlayBack(int32_t play) { return StopTransfer("DHNET_StopPlayBack", play, false); }

int32_t DHNET_CALL DHNET_DownloadByRecordFile(int32_t login, const DHNET_FILE_RECORD *file, const char *localPath,
                                              DhnetPosCallback pos, void *user) {
    Call call("DHNET_DownloadByRecordFile");
    std::shared_ptr<Login> l;
    DeviceProfile d;
    if (const int32_t code = Enter(call, login, kTransferWaitMs, &l, &d)) return call.Fail(code);
    if (!file || !localPath || !*localPath) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    const time_t from = TimeOf(file->begin);
    const time_t to = TimeOf(file->end);
    call.Detail(Format("channel=%d cluster=%d span=%lld..%lld path=%s", file->channel, file->startCluster,
                       static_cast<long long>(from), static_cast<long long>(to), TextOf(localPath).c_str()));
    const size_t index = static_cast<size_t>(file->startCluster) - 1;
    if (file->startCluster < 1 || index >= d.recordings.size()) return call.Fail(DHNET_ERR_NO_RECORD);
    const Recording &r = d.recordings[index];
    if (r.channel != file->channel || r.begin != from || r.end != to) return call.Fail(DHNET_ERR_NO_RECORD);
    FILE *out = std::fopen(localPath, "wb");
    if (!out) return call.Fail(DHNET_ERR_BAD_ARGUMENT);
    int32_t handle = 0;
    const int32_t code =
        StartTransfer(l, d, r.channel, r.begin, r.end, out, &handle, [&](Transfer &t) { t.pos.Set(pos, user); });
    if (code) {
        std::fclose(out);
        return call.Fail(code);
    }
    return call.Ok(handle);
}

int32_t DHNET_CALL DHNET_StopDownload(int32_t download) { return StopTransfer("DHNET_StopDownload", download, true); }

}  // extern "C"
