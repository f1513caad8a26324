// The Corvex stand-in's recordings: the file search, playback by file or span, and downloads.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvex/corvex.h"
#include "corvex/corvex_state.h"
#include "sim/sdk_call.h"

using namespace tavro_corvex::internal;

namespace {

// ---- Recordings as the device names them ----------------------------------------------------------------

std::string Stamp(time_t t) {
    // The fields are zero-padded to fourteen digits, so names sort by time: 2024-03-05 07:08:09
    // gives "20240305070809".
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    return Format("%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// Channels count from 0 in the code and from 1 in names, so channel 0 gives "ch01_...".
// FindRecording compares against this exact text, so a change of format also decides which names
// held by callers are still found.
std::string RecordingName(const tavro_sim::Recording &r, const VideoProfile &video) {
    return Format("ch%02d_%s_%s%s.%s", r.channel + 1, Stamp(r.begin).c_str(), Stamp(r.end).c_str(), r.tag.c_str(),
                  video.codec.c_str());
}

// The private framing's header bytes of a key frame and of any other video frame.
constexpr size_t kKeyHeaderBytes = 16;
// Both sizes go into the file sizes listed by CORVEX_FindFile and into the options of each stream,
// so the two reckon with the same framing overhead.
constexpr size_t kOtherHeaderBytes = 8;

void ReportPos(Transfer &t, int32_t total, int32_t position) {
    t.pos.Call([&](CorvexPosCallback fn, void *user) { fn(t.handle, total, position, user); });
}

void StartTransfer(const std::shared_ptr<Transfer> &transfer) {
    // The transfer owns its stream, and the stream is handed these lambdas. A shared pointer in
    // them would make a cycle that keeps the transfer alive after its last user lets go.
    std::weak_ptr<Transfer> weak = transfer;
    auto frames = [weak](const EncodedFrame &frame, time_t when) {
        // The lock keeps the transfer alive for the length of this one frame; when the transfer is
        // already gone, the frame is dropped.
        std::shared_ptr<Transfer> t = weak.lock();
        if (!t) return;
        // The transfer's own buffer is filled anew for each frame, so a data callback must copy
        // what it wants to keep before it returns.
        tavro_corvex::FrameVideo(&t->frame, frame, t->video, when, t->video.fps);
        // A download's frames go to its file and never reach the data callback.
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
    // The reachability check holds the login rather than the transfer, so the Login object lives
    // for as long as the stream keeps the check.
    std::shared_ptr<Login> login = transfer->login;
    transfer->stream->Start(frames, positions, [login] { return Sdk::Reachable(*login); });
}

// The recording that a file record names, on the login's device.
bool FindRecording(const DeviceProfile &d, const CORVEX_FILE_RECORD &file, tavro_sim::Recording *out) {
    // Only the channel and the name of the record are looked at; its times, size and id are
    // ignored. The name has to match in full.
    const std::string name = TextOf(file.fileName, sizeof file.fileName);
    for (const tavro_sim::Recording &r : d.recordings) {
        // When two recordings of a channel give the same name, the first in the device's list is
        // taken.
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
    // The spans are looked up before the file is adopted: on a null return the file still belongs
    // to the caller, which has to close it.
    std::vector<tavro_sim::RecordedSpan> spans = tavro_sim::RecordedSpans(d.recordings, channel, begin, end);
    if (spans.empty()) return nullptr;
    auto t = std::make_shared<Transfer>();
    t->login = login;
    t->download = download;
    t->video = d.video;
    // These keep the span as asked for, gaps included. CORVEX_PlayBackControl measures seek
    // offsets from this begin and checks them against this end.
    t->begin = begin;
    t->end = end;
    // From here on the transfer owns the file; playback passes null.
    t->file.Adopt(file);
    tavro_sim::RecordingStream::Options options;
    options.video = d.video;
    options.spans = std::move(spans);
    // Playback starts at normal speed, while a download runs at the simulator's own download rate.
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
    // The transfer is filed before it is started, because its callbacks pass the handle on. They
    // may run before the caller has received that handle as a return value.
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Transfers(), t);
    // StopTransfer takes this count back with -1.
    TheWorld().CountOpenTransfer(t->login->deviceId, 1);
    StartTransfer(t);
    return handle;
}

// A record search of a device whose searches the world holds sits in its wait: true when the hold
// was lifted in time, false when the wait ran out, the login ended or the SDK was cleaned up.
bool WaitOutSearchHold(const std::shared_ptr<Login> &login, int32_t waitMs) {
    // The handle is looked up again and the result compared with this very login object, so the
    // wait also ends if the handle has come to stand for another login.
    return tavro_sim::WaitOutSearchHold(
        login->deviceId, waitMs, [&] { return Sdk::Get().Inited() && Sdk::Get().FindLogin(login->handle) == login; });
}

// Creates the file of a download by time in the folder under a name of its own: the channel and
// the span's start, and "_1", "_2", ... when a file of that name exists. The name fits
// CORVEX_TIME_CONDITION::fileName. Null when no name is free or the file cannot be made.
FILE *CreateUniqueFile(const std::string &folder, int channel, time_t begin, const std::string &extension,
                       std::string *name) {
    // For channel 0 from 2024-03-05 07:08:09 and extension "h264", the names tried are
    // "01_20240305070809.h264", then "01_20240305070809_1.h264", and so on up to "_9999".
    const std::string base = Format("%02d_%s", channel + 1, Stamp(begin).c_str());
    for (int n = 0; n < 10000; ++n) {
        *name = n == 0 ? base + "." + extension : Format("%s_%d.%s", base.c_str(), n, extension.c_str());
        // A name as long as the field is refused too, since the terminating zero needs the last
        // byte.
        if (name->size() >= sizeof(CORVEX_TIME_CONDITION::fileName)) return nullptr;
        // O_EXCL makes the test for an existing file and the creation one step, so two downloads
        // racing for a name cannot get the same file. The folder is joined as it stands and must
        // already end in a slash.
        const int fd = ::open((folder + *name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return ::fdopen(fd, "wb");
        // Only a taken name leads to the next number. A missing folder or a lack of permission
        // would fail for every name, so it ends the search at once.
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// ---- Recordings

int32_t CORVEX_CALL CORVEX_FindFile(int32_t login, const CORVEX_TIME_CONDITION *condition, CORVEX_FILE_RECORD *files,
                                    int32_t size, int32_t *count, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexFindFile);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    // The cast keeps the comparison signed: against a plain sizeof, a negative size would turn
    // into a huge unsigned number and pass. After this check there is room for at least one
    // record.
    if (!condition || !files || !count || size < static_cast<int32_t>(sizeof(CORVEX_FILE_RECORD))) {
        return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    }
    const time_t begin = TimeOf6(condition->begin);
    const time_t end = TimeOf6(condition->end);
    call.Detail(Format("channel=%d type=%d span=%lld..%lld", condition->channel, condition->fileType,
                       static_cast<long long>(begin), static_cast<long long>(end)));
    // The hold is waited out before the device is fetched, so the answer shows the device as it is
    // after the wait.
    if (!WaitOutSearchHold(l, waitMs)) return call.FailCode(CORVEX_ERR_TIMEOUT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (condition->channel < 0 || condition->channel >= d->TotalChannels()) return call.FailCode(CORVEX_ERR_CHANNEL);
    // The file type is the index into this table. Type 0 gives a zero kind, which switches the
    // kind filter off below; the range check has to stay ahead of the lookup.
    static const char kKinds[] = {0, 'A', 'M', 'R', 'H'};
    if (condition->fileType < 0 || condition->fileType > 4) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    const char kind = kKinds[condition->fileType];
    // The division drops a part record at the end: a buffer of two and a half records has room for
    // 2.
    const int32_t room =
        std::min<int32_t>(CORVEX_MAX_FILES_PER_FIND, size / static_cast<int32_t>(sizeof(CORVEX_FILE_RECORD)));
    int32_t n = 0;
    // The search stops when the room is used up; further matches are left out, and the count tells
    // only how many records were written.
    for (size_t i = 0; i < d->recordings.size() && n < room; ++i) {
        const tavro_sim::Recording &r = d->recordings[i];
        // Spans are half-open, and touching ends do not overlap. For a search of 100..200, a
        // recording of 50..100 or 200..250 is skipped, while 50..101 is listed with its full
        // times, not cut to the search.
        if (r.channel != condition->channel || (kind && !r.HasKind(kind)) || r.end <= begin || r.begin >= end) continue;
        CORVEX_FILE_RECORD &f = files[n++];
        std::memset(&f, 0, sizeof f);
        f.channel = r.channel;
        f.sizeKb = tavro_sim::RecordingSizeKb(r, d->video, kKeyHeaderBytes, kOtherHeaderBytes);
        // FindRecording rebuilds the name with the same function, so a listed record can be passed
        // back to play or download it.
        CopyText(f.fileName, sizeof f.fileName, RecordingName(r, d->video));
        PutTime8(f.begin, r.begin);
        PutTime8(f.end, r.end);
        // The id is the position in the device's whole list, counted from 1, not among the
        // matches: the third recording gets 3 even if it is the first one listed.
        f.recordId = static_cast<int32_t>(i + 1);
    }
    *count = n;
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_PlayBackByName(int32_t login, const CORVEX_FILE_RECORD *file, CorvexPosCallback pos,
                                          CorvexDataCallback data, void *user) {
    Call call(tavro_sim::SdkCall::CorvexPlayBackByName);
    std::shared_ptr<Login> l;
    // The caller gives no wait time here, so a fixed 5000 ms is used, as in the other calls that
    // open a transfer.
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!file) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    tavro_sim::Recording r;
    if (!FindRecording(*d, *file, &r)) return call.FailZero(CORVEX_ERR_NO_RECORD);
    // The stream is opened by the recording's channel and times, not by the recording itself.
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, *d, r.channel, r.begin, r.end, false, nullptr);
    if (!t) return call.FailZero(CORVEX_ERR_NO_RECORD);
    // Both callbacks are set before AddTransfer starts the stream, or the first frames and
    // positions could find none.
    t->data.Set(data, user);
    t->pos.Set(pos, user);
    return call.Ok(AddTransfer(t));
}

int32_t CORVEX_CALL CORVEX_PlayBackByTime(int32_t login, const CORVEX_TIME_CONDITION *condition,
                                          CorvexDataCallback data, void *dataUser, CorvexPosCallback pos,
                                          void *posUser) {
    Call call(tavro_sim::SdkCall::CorvexPlayBackByTime);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!condition) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    const time_t begin = TimeOf6(condition->begin);
    const time_t end = TimeOf6(condition->end);
    // An empty or reversed span is refused as a bad argument, apart from a valid span in which
    // nothing was recorded.
    if (end <= begin) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (condition->channel < 0 || condition->channel >= d->TotalChannels()) return call.FailZero(CORVEX_ERR_CHANNEL);
    // The span need not be recorded throughout; the call fails only when no part of it is.
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, *d, condition->channel, begin, end, false, nullptr);
    if (!t) return call.FailZero(CORVEX_ERR_NO_RECORD);
    t->data.Set(data, dataUser);
    t->pos.Set(pos, posUser);
    return call.Ok(AddTransfer(t));
}

int32_t CORVEX_CALL CORVEX_PlayBackControl(int32_t play, int32_t action, int32_t value, int32_t reserved) {
    Call call(tavro_sim::SdkCall::CorvexPlayBackControl);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = sdk.Find(sdk.Transfers(), play);
    // Downloads share the handle table with playbacks, so a download's handle is found here and
    // has to be turned away.
    if (!t || t->download) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("action=%d value=%d reserved=%d", action, value, reserved));
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    switch (action) {
        case CORVEX_PLAY_PAUSE: t->stream->SetPaused(true); break;
        case CORVEX_PLAY_RESUME: t->stream->SetPaused(false); break;
        case CORVEX_PLAY_SEEK: {
            // A seek may be armed to fail on its own (tavro_sim::SdkCall::CorvexPlayBackControlSeek).
            if (const int code =
                    TheWorld().TakeFailure(tavro_sim::SdkCall::CorvexPlayBackControlSeek, t->login->deviceId)) {
                return call.FailZero(code);
            }
            // The value is an offset in seconds from the start of the span asked for, not a clock
            // time: a span of 3600 seconds takes 0 to 3599. The stream can still refuse a position
            // within that range.
            if (value < 0 || value >= t->end - t->begin || !t->stream->SeekTo(t->begin + value)) {
                return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
            }
            break;
        }
        case CORVEX_PLAY_FAST:
        case CORVEX_PLAY_SLOW:
            if (value < 0 || value > 3) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
            // The value is a power of two: fast 3 gives 8.0, slow 3 gives 0.125, and 0 gives
            // normal speed either way. The factor comes from the value alone, so repeated calls do
            // not add up.
            t->stream->SetSpeed(action == CORVEX_PLAY_FAST ? std::ldexp(1.0, value) : std::ldexp(1.0, -value));
            break;
        default: return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    return call.Ok(1);
}

namespace {
int32_t StopTransfer(SdkCall operation, int32_t handle, bool download) {
    Call call(operation);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Transfer> t = sdk.Find(sdk.Transfers(), handle);
    // A handle of the other kind is refused before anything is removed, so that transfer runs on.
    if (!t || t->download != download) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    // Removal decides who stops the transfer: a second caller that found the same handle fails
    // here, and the open count goes down once. The local pointer keeps the transfer alive until
    // the stream has stopped.
    if (!sdk.Remove(sdk.Transfers(), handle)) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    t->stream->Stop();
    TheWorld().CountOpenTransfer(t->login->deviceId, -1);
    return call.Ok(1);
}

int32_t StartDownload(Call &call, const std::shared_ptr<Login> &l, const DeviceProfile &d, int channel, time_t begin,
                      time_t end, FILE *file, CorvexPosCallback pos, void *user) {
    std::shared_ptr<Transfer> t = OpenTransfer(call, l, d, channel, begin, end, true, file);
    // The file is closed here only because no transfer took it over; after a successful open,
    // closing it is the transfer's task.
    if (!t) {
        std::fclose(file);
        return call.FailZero(CORVEX_ERR_NO_RECORD);
    }
    t->pos.Set(pos, user);
    return call.Ok(AddTransfer(t));
}
}  // namespace

int32_t CORVEX_CALL CORVEX_StopPlayBack(int32_t play) { return StopTransfer(SdkCall::CorvexStopPlayBack, play, false); }

int32_t CORVEX_CALL CORVEX_GetFileByName(int32_t login, const CORVEX_FILE_RECORD *file, const char *localPath,
                                         CorvexPosCallback pos, void *user, int32_t reserved) {
    Call call(tavro_sim::SdkCall::CorvexGetFileByName);
    (void)reserved;
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 5000, &l)) return call.FailZero(code);
    if (!file || !localPath || !*localPath) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    tavro_sim::Recording r;
    if (!FindRecording(*d, *file, &r)) return call.FailZero(CORVEX_ERR_NO_RECORD);
    // An existing file at this path is emptied, unlike in a download by time. It is opened only
    // after the recording is found, so an unknown record leaves the file untouched.
    FILE *out = std::fopen(localPath, "wb");
    if (!out) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    return StartDownload(call, l, *d, r.channel, r.begin, r.end, out, pos, user);
}

int32_t CORVEX_CALL CORVEX_GetFileByTime(int32_t login, CORVEX_TIME_CONDITION *condition, const char *saveFolder,
                                         int32_t flag, CorvexPosCallback pos, void *user, int32_t reserved) {
    Call call(tavro_sim::SdkCall::CorvexGetFileByTime);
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
    // OpenTransfer makes the same test, but by then the file would exist; testing first keeps a
    // span without recordings from leaving an empty file behind.
    if (tavro_sim::RecordedSpans(d->recordings, condition->channel, begin, end).empty()) {
        return call.FailZero(CORVEX_ERR_NO_RECORD);
    }
    std::string folder = saveFolder;
    // "/tmp/rec" becomes "/tmp/rec/". An empty folder stays empty, which makes the name relative
    // to the working directory.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string name;
    FILE *out = CreateUniqueFile(folder, condition->channel, begin, d->video.codec, &name);
    if (!out) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    // The chosen name, without the folder, goes back through the caller's condition. It is written
    // before the download starts, so it is already there at the first position callback.
    CopyText(condition->fileName, sizeof condition->fileName, name);
    return StartDownload(call, l, *d, condition->channel, begin, end, out, pos, user);
}

int32_t CORVEX_CALL CORVEX_StopGetFile(int32_t download) {
    return StopTransfer(SdkCall::CorvexStopGetFile, download, true);
}

}  // extern "C"
