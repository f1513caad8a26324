// Exports of the record queries, playback and download: the local recording index is read here
// directly, device searches go to the record query front, and playback, download and conversion to
// the playback front, with its tasks built from the host's file descriptors.
#include <QString>
#include <cstring>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/export_guard.h"
#include "client/net_manager.h"
#include "client/playback_handle.h"
#include "common/play_window.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "common/window_ranges.h"
#include "data/data_center.h"
#include "data/storage_manager.h"
#include "media/playback_store.h"

namespace {

// The Source value that sends a descriptor down the local route: EntryOf marks its entry as a
// local file, and Tavro_Client_PlaybackByFile picks PlayLocalFile. Other values count as a device
// recording.
constexpr int32_t kLocalSource = 0;

CPlaybackHandle *Front() { return CPlaybackHandle::Instance(); }

// Folds a yes or no into two codes. The playback controls pass it "front present and call
// succeeded", so a missing front and a refused call both reach the host as TAVRO_NOTHING.
int32_t Result(bool done) { return done ? TAVRO_SUCCESS : TAVRO_NOTHING; }

// Finds the playback window for a number, or null. The range test comes first, so the hub is not
// asked about a number outside the playback range. Null covers a bad number, a missing hub and a
// window the hub does not give; each caller turns it into its own code, TAVRO_NO_SUCH_WINDOW when
// starting and TAVRO_WINDOW_NOT_PLAYING when asking for the speed.
CPlayWindow *PlaybackRecord(int32_t window) {
    if (!tavro::IsPlaybackWindow(window)) return nullptr;
    CAppCenter *hub = CAppCenter::Instance();
    return hub != nullptr ? hub->GetPlaybackWindow(window) : nullptr;
}

// The file entry of a by-file task, from the host's descriptor.
LocalRecordInfo EntryOf(const LocalRecordFile &file) {
    // The braces zero the whole entry. The path copy below relies on this: it copies the
    // characters without a terminator, and the zero after them is the one set here.
    LocalRecordInfo entry{};
    entry.DevID = static_cast<uint32_t>(file.DevID);
    entry.IsLocalFile = file.Source == kLocalSource ? 1 : 0;
    // The entry keeps the type in 8 bits and the channel and window in 16, so values from 0 to 255
    // and from 0 to 65535 pass unchanged.
    entry.Type = static_cast<uint8_t>(file.Type);
    entry.Channel = static_cast<uint16_t>(file.Channel);
    entry.Wnd = static_cast<uint16_t>(file.Wnd);
    entry.StartTime = file.StartTime;
    entry.EndTime = file.EndTime;
    // The host's path may fill its field without a terminator: what the field holds, terminated.
    const size_t length = strnlen(file.FilePath, sizeof file.FilePath);
    // The comparison is strict on purpose: a path that fills its field completely, say 100 bytes
    // of 100, still needs one more zero byte behind it in the entry. Equal sizes would leave the
    // path unterminated.
    static_assert(sizeof entry.FilePath > sizeof file.FilePath, "a descriptor's path fits a task entry whole");
    std::memcpy(entry.FilePath, file.FilePath, length);
    entry.FileSize = static_cast<uint32_t>(file.FileSize);
    entry.Provider = file.Provider;
    return entry;
}

// The download directory as it goes into the start request's text; empty when it does not fit
// (a cut directory would put the files into another folder).
bool DownloadDirectory(QByteArray *out) {
    // A missing data centre yields an empty directory and still returns true, so the download goes
    // ahead without a folder name. False means one thing here, that the path is too long.
    CDataCenter *dc = CDataCenter::Instance();
    const QByteArray directory = dc != nullptr ? dc->GetDownloadPath().toLocal8Bit() : QByteArray();
    // The length is counted in bytes after conversion to the local encoding, where one character
    // may take several. Equality is refused too, which leaves a byte for a terminator:
    // TAVRO_RECORD_PATH_SIZE - 1 bytes pass, one more does not. On refusal *out is not touched.
    if (directory.size() >= TAVRO_RECORD_PATH_SIZE) return false;
    *out = directory;
    return true;
}

}  // namespace

extern "C" {

// ---- record queries ----------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyLocalRecordByChannel(int32_t deviceId, int32_t channel, int64_t time1,
                                                                    int64_t time2, int32_t recordType,
                                                                    LocalRecordFile *out, int32_t *count) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // *count works both ways: on entry it is the number of elements in out, on return the
        // number filled. Zero is accepted and lets the host ask for the total without receiving
        // rows.
        if (!tavro::AllGiven(out, count) || *count < 0) return TAVRO_FAILED;
        CStorageManager *storage = CStorageManager::Instance();
        if (storage == nullptr) return TAVRO_NOTHING;
        std::vector<LocalRecordInfo> rows;
        const int32_t found = storage->QueryRecordByChannel(deviceId, channel, time1, time2, &rows, recordType);
        // Zero and error codes go back as the storage gave them, and *count still holds the host's
        // capacity. The host therefore has to look at the return value before it trusts *count.
        if (found <= 0) return found;
        int32_t written = 0;
        for (const LocalRecordInfo &row : rows) {
            // Tested before the write, so out[written] stays inside the host's array even when the
            // storage finds more rows than fit.
            if (written >= *count) break;
            // The index moves on only after a successful conversion, which keeps the results free
            // of gaps. With rows A, B and C where B cannot be converted, A lands in out[0], C in
            // out[1], and *count becomes 2.
            if (tavro::ToLocalRecordFile(row, &out[written])) ++written;
        }
        *count = written;
        // The storage's count, not the number written: with 12 found and room for 5, *count is 5
        // and the return value 12, which tells the host that its array was too small.
        return found;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyLocalRecordByWnd(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                                int32_t, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return TAVRO_NOTHING; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyDeviceRecordByWnd(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                                 int32_t, int32_t) {
    return tavro::Guarded(__func__, [&]() -> int32_t { return TAVRO_NOTHING; });
}

// The answer depends on the two pointers alone: TAVRO_FAILED when one is missing, otherwise
// TAVRO_NOTHING. Neither *out nor *count is written.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QureyDeviceRecordByChannel(int32_t, int32_t, int32_t, int32_t, int32_t,
                                                                     int32_t, int32_t, LocalRecordFile *out,
                                                                     int32_t *count) {
    return tavro::Guarded(__func__,
                          [&]() -> int32_t { return tavro::AllGiven(out, count) ? TAVRO_NOTHING : TAVRO_FAILED; });
}

// The return value is TAVRO_NOTHING whether or not the net manager was there to take the query, so
// it says nothing about the search. The host's queryId travels with the request.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_QueryDeviceRecord(int32_t deviceId, int32_t channel, int64_t startTime,
                                                            int64_t endTime, int32_t recordType, int32_t queryId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        DeviceRecordQuery query;
        query.deviceId = deviceId;
        query.channel = channel;
        query.startTime = startTime;
        query.endTime = endTime;
        query.recordType = recordType;
        if (CNetManager *net = CNetManager::Instance()) net->QueryDeviceRecord(query, queryId);
        return TAVRO_NOTHING;
    });
}

// ---- playback -----------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackByFile(int32_t window, const LocalRecordFile *files, int32_t count,
                                                         int32_t seekTime, int32_t firstIndex,
                                                         TavroPlaybackProgressCallback progress, void *user) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The order of the tests decides which code the host sees: a null list is reported before
        // a bad window, and a bad window before an empty list. A call with an unknown window and a
        // count of 0 thus gets TAVRO_NO_SUCH_WINDOW.
        if (files == nullptr) return TAVRO_FAILED;
        CPlayWindow *wnd = PlaybackRecord(window);
        if (wnd == nullptr) return TAVRO_NO_SUCH_WINDOW;
        // What follows depends on at least one file: files[0] and files[count - 1] are read, and
        // count is cast to size_t, where a negative number would turn into a huge reservation.
        if (count < 1) return TAVRO_FAILED;
        CPlaybackHandle *front = Front();
        if (front == nullptr) return TAVRO_FAILED;
        PlaybackFileTask task;
        // The window number doubles as the task id. The control exports below name a playback by
        // its window alone, so the host needs no separate id.
        task.taskId = window;
        task.windowNo = window;
        task.windowHandle = wnd->GetWndHandle();
        task.progress = progress;
        task.user = user;
        // Device and channel of the task as a whole come from the first descriptor; each entry in
        // the file list also carries its own.
        task.deviceId = files[0].DevID;
        task.channel = files[0].Channel;
        task.seekTime = seekTime;
        task.currentIndex.store(firstIndex);
        task.files.reserve(static_cast<size_t>(count));
        // Each descriptor is turned into an entry held by the task, with the path copied, so the
        // entries do not point into the host's array.
        for (int32_t i = 0; i < count; ++i) task.files.push_back(EntryOf(files[i]));
        // Taken from the last descriptor, unlike device and channel: for three files it is
        // files[2].Provider. Each entry keeps the provider of its own file as well.
        task.provider = files[count - 1].Provider;
        // The first descriptor chooses the route for the whole list. If files[0] is local, the
        // list goes to PlayLocalFile even when a later entry has another Source.
        const bool started =
            files[0].Source != kLocalSource ? front->PlaybackByFile(task) : front->PlayLocalFile(task, true);
        return started ? TAVRO_SUCCESS : TAVRO_FAILED;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopPlayback(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Stopping reports success in every case that gets this far: without a front there is
        // nothing to stop, and the outcome of the call is not passed on. A host may stop a window
        // without checking first whether it plays.
        if (CPlaybackHandle *front = Front()) front->StopPlayback(window);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopAllPlayback(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CPlaybackHandle *front = Front()) front->StopAllPlayback();
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlayStatus(int32_t window, int32_t *type) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Two answers come back: the window type through *type and the play state as the return
        // value. On the error returns *type keeps what the host had in it.
        if (type == nullptr) return TAVRO_FAILED;
        CAppCenter *hub = CAppCenter::Instance();
        // The window comes from the hub's live lookup and not from PlaybackRecord, so the playback
        // range test does not apply here.
        CPlayWindow *wnd = hub != nullptr ? hub->GetLiveWindow(window) : nullptr;
        // A free window exists but shows nothing, so it is answered like a missing one.
        if (wnd == nullptr || wnd->GetWndType() == PlayWndType_Free) return TAVRO_WINDOW_NOT_PLAYING;
        *type = wnd->GetWndType();
        return wnd->GetPlayState();
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlaySpeed(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlayWindow *wnd = PlaybackRecord(window);
        // Speed has a meaning only for file playback. A playback window of another type gets the
        // same code as a window that does not exist.
        if (wnd == nullptr || wnd->GetWndType() != PlayWndType_FilePlayback) return TAVRO_WINDOW_NOT_PLAYING;
        return wnd->GetSpeed();
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_PasuePlayback(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        // The null test must stand on the left: && stops there, so PausePlayback is not called
        // through a null front. The speed, frame and seek exports below follow the same pattern.
        return Result(front != nullptr && front->PausePlayback(window));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_FastPlayback(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        return Result(front != nullptr && front->FastPlayback(window));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SlowPlayback(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        return Result(front != nullptr && front->SlowPlayback(window));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackNextFrame(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        return Result(front != nullptr && front->NextFrame(window));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_PlaybackPreFrame(int32_t window) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        return Result(front != nullptr && front->PreFrame(window));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SeekPlayback(int32_t window, int32_t position) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CPlaybackHandle *front = Front();
        // The position is handed on as the host gave it; judging it is left to the front, whose
        // refusal becomes TAVRO_NOTHING.
        return Result(front != nullptr && front->SeekPlayback(window, position));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlaybackStatus(int32_t window, int32_t *type) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (type == nullptr) return TAVRO_FAILED;
        CPlaybackHandle *front = Front();
        // Without a front *type stays as it was. Otherwise the front both fills *type and supplies
        // the return code, where Tavro_Client_GetPlayStatus reads the window itself.
        if (front == nullptr) return TAVRO_NOTHING;
        return front->GetPlaybackStatus(window, type);
    });
}

// ---- download and conversion -------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StartDownloadRecordFile(const LocalRecordFile *file,
                                                                  TavroPlaybackProgressCallback progress, void *user) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        QByteArray directory;
        // The directory is settled before the task is built, so a path that is too long fails the
        // call with nothing started. The null test comes first and spares the lookup.
        if (file == nullptr || !DownloadDirectory(&directory)) return TAVRO_FAILED;
        CPlaybackHandle *front = Front();
        if (front == nullptr) return TAVRO_FAILED;
        // Unlike a playback task, this one gets no window and no task id here; those fields keep
        // the values the type starts with.
        PlaybackFileTask task;
        task.deviceId = file->DevID;
        task.channel = file->Channel;
        task.progress = progress;
        task.user = user;
        task.provider = file->Provider;
        task.files.push_back(EntryOf(*file));
        // No result is taken from this call, so TAVRO_SUCCESS means that the front was given the
        // request, not that the file has arrived. The progress callback goes along in the task.
        front->StartDownloadRecordFile(task, directory);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_DownloadByTime(const RecordTimeSpan *span, int32_t value1, int32_t value2) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // The two values have no field of a time task to go to.
        (void)value1;
        (void)value2;
        QByteArray directory;
        if (span == nullptr || !DownloadDirectory(&directory)) return TAVRO_FAILED;
        CPlaybackHandle *front = Front();
        if (front == nullptr) return TAVRO_FAILED;
        PlaybackTimeTask task;
        task.deviceId = span->DevID;
        task.channel = span->Channel;
        task.startTime = span->StartTime;
        task.endTime = span->EndTime;
        // The text may fill its field with no terminator, so the length is searched only up to the
        // field's end: an 8-byte field holding 8 letters gives 8 bytes. QByteArray copies them, so
        // the name does not depend on the host's span afterwards.
        const QByteArray name(span->Text, static_cast<int>(strnlen(span->Text, sizeof span->Text)));
        front->DownloadByTime(task, directory, name);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopDownloadRecordFile(int32_t taskId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // As with playback, a stop is answered with success whether or not the front is there.
        // By-file downloads stop here and by-time downloads through the next export, each with its
        // own front call.
        if (CPlaybackHandle *front = Front()) front->StopDownloadRecordFile(taskId);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_StopDownloadRecordByTime(int32_t taskId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (CPlaybackHandle *front = Front()) front->StopDownloadByTime(taskId);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_SetDownloadPath(const char *path) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (path == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        if (dc == nullptr) return TAVRO_FAILED;
        // The bytes are read in the local 8-bit encoding, the one DownloadDirectory converts back
        // to. Length is not tested here: a path too long for a start request is stored and then
        // refused when a download begins.
        dc->SetDownloadPath(QString::fromLocal8Bit(path));
        // Takes no path, so the new one has to be set first to be among the settings saved.
        dc->SavePathSettings();
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetDownloadPath(char *buffer, int32_t length) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // A length of 0 or less must be refused before the cast below, since -1 as size_t would
        // claim an enormous buffer.
        if (buffer == nullptr || length <= 0) return TAVRO_FAILED;
        CDataCenter *dc = CDataCenter::Instance();
        // Without a data centre the host gets an empty string and still TAVRO_SUCCESS.
        QStringToLocalField(dc != nullptr ? dc->GetDownloadPath() : QString(), buffer, static_cast<size_t>(length));
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_ChangedRecordFormatFromH264ToAVI(const char *source, const char *target) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (!tavro::AllGiven(source, target)) return TAVRO_FAILED;
        CPlaybackHandle *front = Front();
        // A failed conversion and a missing front both come back as TAVRO_FAILED, not as the
        // TAVRO_NOTHING that Result gives for the playback controls.
        const bool done =
            front != nullptr && front->ConvertH264ToAvi(QString::fromLocal8Bit(source), QString::fromLocal8Bit(target));
        return done ? TAVRO_SUCCESS : TAVRO_FAILED;
    });
}

}  // extern "C"
