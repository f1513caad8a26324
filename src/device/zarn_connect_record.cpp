// The record slots of CZarnConnect: the paged record search on the session's workers, playback and
// download by file or by time, and their controls.
#include <QDebug>
#include <QString>
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/debug_log.h"
#include "device/record_time.h"
#include "device/zarn_connect.h"

namespace {

// The record kind that a file name's tag marks, the first tag of this order found in the name;
// a name without one is a timed recording.
struct TagKind {
    // Searched for anywhere in the name, not only at its start or end.
    const char *tag;
    int32_t kind;
};
// The order decides between several tags: a name holding both "[M]" and "[R]" yields 3, because
// "[R]" is tried first. Reordering the rows changes the result for such names.
constexpr TagKind kTagKinds[] = {{"[R]", 3}, {"[M]", 2}, {"[H]", 4}, {"[A]", 1}};
constexpr int32_t kUntaggedKind = 3;

// The length is bounded by the field size, so a name that fills its field without a terminating
// zero is not read past the end. An empty name matches no tag and gets the untagged kind.
int32_t KindOfName(const char *name, size_t size) {
    const std::string text(name, strnlen(name, size));
    for (const TagKind &entry : kTagKinds) {
        if (text.find(entry.tag) != std::string::npos) return entry.kind;
    }
    return kUntaggedKind;
}

// The six words year, month, day, hour, minute, second of `t` in local time.
void PutLocal6(int32_t out[6], time_t t) {
    const tavro::LocalDateTime l = tavro::LocalDateTimeOf(t);
    const int32_t words[6] = {l.year, l.month, l.day, l.hour, l.minute, l.second};
    std::memcpy(out, words, sizeof words);
}

// The eight words of the SDK's file record: year, month, day, weekday, hour, minute, second and the
// daylight flag.
void PutLocal8(int32_t out[8], time_t t) {
    const tavro::LocalDateTime l = tavro::LocalDateTimeOf(t);
    // The weekday sits at index 3, so the hour, minute and second are at 4 to 6 here but at 3 to 5
    // in the six-word form. RunSearch relies on this when it turns a file's end into the next
    // page's begin.
    const int32_t words[8] = {l.year, l.month, l.day, l.weekday, l.hour, l.minute, l.second, l.daylight};
    std::memcpy(out, words, sizeof words);
}

// Starts from a zeroed condition, so the fields not set here, fileName among them, reach the SDK
// as zero.
CORVEX_TIME_CONDITION TimeCondition(int32_t channel, int32_t fileType, time_t start, time_t end) {
    CORVEX_TIME_CONDITION condition{};
    condition.channel = channel;
    condition.fileType = fileType;
    PutLocal6(condition.begin, start);
    PutLocal6(condition.end, end);
    return condition;
}

// The SDK's record of a device file to play or download: channel, size, name and times.
CORVEX_FILE_RECORD FileRecordOf(const LocalRecordInfo &file) {
    CORVEX_FILE_RECORD record{};
    record.channel = file.Channel;
    record.sizeKb = static_cast<int32_t>(file.FileSize);
    // At most one byte less than the field is copied. As the record was zeroed, the byte after the
    // copy is still zero and a cut name stays terminated.
    const size_t n = std::min(strnlen(file.FilePath, sizeof file.FilePath), sizeof record.fileName - 1);
    std::memcpy(record.fileName, file.FilePath, n);
    PutLocal8(record.begin, static_cast<time_t>(file.StartTime));
    PutLocal8(record.end, static_cast<time_t>(file.EndTime));
    return record;
}

// One entry of a search result from the SDK's file record.
RecordFileInfo EntryOf(const CORVEX_FILE_RECORD &file) {
    RecordFileInfo entry{};
    entry.Channel = file.channel;
    entry.FileSize = file.sizeKb;
    const size_t n = std::min(strnlen(file.fileName, sizeof file.fileName), sizeof entry.FileName - 1);
    std::memcpy(entry.FileName, file.fileName, n);
    // Both sides must have the same size, since memcpy would otherwise overrun one block or leave
    // part of it unset. The field order has to match as well, which this check cannot see.
    static_assert(sizeof entry.Start == sizeof file.begin && sizeof entry.End == sizeof file.end,
                  "the date blocks are copied whole");
    std::memcpy(&entry.Start, file.begin, sizeof entry.Start);
    std::memcpy(&entry.End, file.end, sizeof entry.End);
    entry.VendorWord1 = file.recordId;
    entry.Type = KindOfName(file.fileName, sizeof file.fileName);
    return entry;
}

}  // namespace

// ---- Record search ---------------------------------------------------------------------------------------

int32_t CZarnConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    // Results reach the caller through the callback alone, so a search without one is refused
    // before anything is queued.
    if (callback == nullptr) return TAVRO_FAILED;
    // The condition is captured by value because the caller's copy may be gone when a worker gets
    // to it. The user pointer is passed on as it is and must stay valid until the search has
    // ended.
    const bool posted = m_searchPool->Post(
        [this, cond, callback, user](const std::atomic<bool> &stopping) { RunSearch(cond, callback, user, stopping); });
    return posted ? 0 : TAVRO_FAILED;
}

// Runs on a worker and calls back once per page, with the entry count, 0 for nothing found or -1
// for a failure. A short page ends the search without a further call, and a stop seen by the
// checks here ends it with none.
void CZarnConnect::RunSearch(const RecordSearchCond &cond, RecordSearchCallback callback, void *user,
                             const std::atomic<bool> &stopping) {
    // A MaxCount below one page, zero and negative values included, is raised to kSearchPageSize;
    // a larger one is capped at kRecordSearchMaxResults. The value sizes the buffer for each query
    // and is not a total over all pages.
    const int32_t limit = std::max<int32_t>(kSearchPageSize, std::min(cond.MaxCount, kRecordSearchMaxResults));
    CORVEX_TIME_CONDITION condition = TimeCondition(cond.Channel, cond.RecordType, cond.StartTime, cond.EndTime);
    std::vector<CORVEX_FILE_RECORD> files(static_cast<size_t>(limit));
    // Nothing found and a failure report one zeroed entry that names the channel.
    RecordFileInfo none{};
    none.Channel = cond.Channel;

    while (!stopping) {
        // The buffer is reused for each page, so it is cleared to keep records of the previous
        // page out of this one.
        std::fill(files.begin(), files.end(), CORVEX_FILE_RECORD{});
        int32_t count = 0;
        const int32_t result =
            CORVEX_FindFile(cond.LoginHandle, &condition, files.data(),
                            limit * static_cast<int32_t>(sizeof(CORVEX_FILE_RECORD)), &count, kSearchWaitMs);
        // Checked again because the query may have waited up to kSearchWaitMs, and a stop during
        // that time must not lead to a callback.
        if (stopping) return;
        if (result <= 0) {
            qCDebug(lcTavroDevice).noquote()
                << QString::asprintf("record search failed, device=%d, channel=%d, error=%d", cond.DeviceID,
                                     cond.Channel, CORVEX_GetLastError());
            callback(cond.DeviceID, &none, -1, user);
            return;
        }
        // Keeps the loop below inside the buffer: with a limit of 64, a reported 70 becomes 64,
        // and -1 becomes 0 and takes the empty path.
        count = std::clamp(count, 0, limit);
        if (count == 0) {
            callback(cond.DeviceID, &none, 0, user);
            return;
        }
        // The entries live for this pass only, so the callback must copy what it wants to keep.
        std::vector<RecordFileInfo> entries;
        entries.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) entries.push_back(EntryOf(files[static_cast<size_t>(i)]));
        callback(cond.DeviceID, entries.data(), count, user);
        // Only a count of exactly one page asks for more. If that page was also the last, the next
        // query may find nothing, and the callback then gets a closing call with count 0.
        if (count != kSearchPageSize) return;
        // The next page starts where the last file of this one ends.
        const int32_t *last = files[static_cast<size_t>(count - 1)].end;
        // Index 3, the weekday, and index 7, the daylight flag, are left out: {2024, 5, 7, w, 13,
        // 30, 5, d} becomes {2024, 5, 7, 13, 30, 5}. The end of the range stays unchanged.
        const int32_t next[6] = {last[0], last[1], last[2], last[4], last[5], last[6]};
        std::memcpy(condition.begin, next, sizeof next);
    }
}

int CZarnConnect::SearchesRunning() const { return m_searchPool->Busy(); }
int CZarnConnect::SearchesQueued() const { return m_searchPool->Queued(); }
int CZarnConnect::SearchWorkersUnjoined() const { return m_searchPool->Unjoined(); }

// ---- Playback and download ---------------------------------------------------------------------------------

void CORVEX_CALL CZarnConnect::TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user) {
    // The user pointer is the route that the opening call handed to the SDK, not the caller's own
    // user value.
    PlaybackRoute::Position(handle, total, position, user);
}

int32_t CORVEX_CALL CZarnConnect::TransferDataCallBack(int32_t handle, int32_t dataType, const unsigned char *data,
                                                       int32_t length, void *user) {
    return PlaybackRoute::Data(handle, dataType, data, length, user);
}

int32_t CZarnConnect::PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                           SessionPosCallback pos, SessionDataCallback data, void *user, int32_t) {
    if (file == nullptr) return 0;
    const CORVEX_FILE_RECORD record = FileRecordOf(*file);
    // The route goes to the SDK as user data for both callbacks, which is how they find the
    // caller's pos, data and user again. The lambda borrows locals by reference, so it may only
    // run before this function returns.
    const int32_t handle = m_transfers.Open(loginHandle, pos, data, user, [&](PlaybackRoute *route) {
        return CORVEX_PlayBackByName(loginHandle, &record, &CZarnConnect::TransferPosCallBack,
                                     &CZarnConnect::TransferDataCallBack, route);
    });
    qCDebug(lcTavroDevice).noquote() << "CZarnConnect::PlaybackByRecordFile" << handle << loginHandle << channel
                                     << QString::fromLocal8Bit(record.fileName);
    // Callers see 0 for every failed open, whatever invalid value the SDK gave.
    return IsValidHandle(handle) ? handle : 0;
}

int32_t CZarnConnect::DownLoadByRecordFile(int32_t loginHandle, int32_t, const LocalRecordInfo *file,
                                           const char *localPath, SessionPosCallback pos, void *user) {
    if (file == nullptr || localPath == nullptr) return 0;
    const CORVEX_FILE_RECORD record = FileRecordOf(*file);
    // A download has no data callback, as the SDK writes to localPath itself; only the position is
    // reported.
    const int32_t handle = m_transfers.Open(loginHandle, pos, nullptr, user, [&](PlaybackRoute *route) {
        return CORVEX_GetFileByName(loginHandle, &record, localPath, &CZarnConnect::TransferPosCallBack, route, 0);
    });
    return IsValidHandle(handle) ? handle : 0;
}

int32_t CZarnConnect::PlaybackByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end,
                                     SessionPosCallback pos, SessionDataCallback data, void *user, int32_t) {
    const CORVEX_TIME_CONDITION condition = TimeCondition(channel, 0, start, end);
    const int32_t handle = m_transfers.Open(loginHandle, pos, data, user, [&](PlaybackRoute *route) {
        // This SDK call takes a separate user pointer for each callback, so the same route is
        // passed twice.
        return CORVEX_PlayBackByTime(loginHandle, &condition, &CZarnConnect::TransferDataCallBack, route,
                                     &CZarnConnect::TransferPosCallBack, route);
    });
    qCDebug(lcTavroDevice).noquote() << "CZarnConnect::PlaybackByTime" << handle << loginHandle << channel;
    return IsValidHandle(handle) ? handle : 0;
}

int32_t CZarnConnect::DownLoadByTime(int32_t loginHandle, int32_t channel, time_t start, time_t end, char *fileName,
                                     int32_t fileNameSize, const char *saveFolder, SessionPosCallback pos, int32_t,
                                     void *user) {
    // Not const, unlike in PlaybackByTime: the SDK gets a writable condition, and its fileName is
    // read back after the call.
    CORVEX_TIME_CONDITION condition = TimeCondition(channel, 0, start, end);
    const char *folder = saveFolder != nullptr ? saveFolder : "";
    const int32_t handle = m_transfers.Open(loginHandle, pos, nullptr, user, [&](PlaybackRoute *route) {
        return CORVEX_GetFileByTime(loginHandle, &condition, folder, 1, &CZarnConnect::TransferPosCallBack, route, 0);
    });
    if (!IsValidHandle(handle)) return 0;
    if (fileName != nullptr && fileNameSize > 0) {
        // Leaves room for the terminator: a fileNameSize of 16 takes at most 15 bytes of the name,
        // and a size of 1 gives an empty string.
        const size_t n =
            std::min(strnlen(condition.fileName, sizeof condition.fileName), static_cast<size_t>(fileNameSize) - 1);
        std::memcpy(fileName, condition.fileName, n);
        fileName[n] = '\0';
    }
    return handle;
}

// Any nonzero pause value pauses, and 0 resumes.
bool CZarnConnect::PausePlayback(int32_t playHandle, int32_t, int32_t, int32_t pause) {
    return CORVEX_PlayBackControl(playHandle, pause != 0 ? CORVEX_PLAY_PAUSE : CORVEX_PLAY_RESUME, 0, 0) != 0;
}

bool CZarnConnect::SeekPlayback(int32_t playHandle, int32_t position, int32_t, int32_t, int32_t) {
    return CORVEX_PlayBackControl(playHandle, CORVEX_PLAY_SEEK, position, 0) != 0;
}

bool CZarnConnect::FastPlayback(int32_t playHandle, int32_t, int32_t level) {
    return CORVEX_PlayBackControl(playHandle, CORVEX_PLAY_FAST, level, 0) != 0;
}

bool CZarnConnect::SlowPlayback(int32_t playHandle, int32_t, int32_t level) {
    return CORVEX_PlayBackControl(playHandle, CORVEX_PLAY_SLOW, level, 0) != 0;
}

bool CZarnConnect::StopPlayback(int32_t playHandle, int32_t, int32_t) {
    if (!IsValidHandle(playHandle)) return false;
    // Playbacks and downloads share m_transfers, so the stop call passed in is what tells them
    // apart. A playback handle must end here and a download handle in StopDownLoad, each with its
    // matching SDK call.
    return m_transfers.Close(playHandle, [](int32_t handle) { return CORVEX_StopPlayBack(handle) != 0; });
}

bool CZarnConnect::StopDownLoad(int32_t downloadHandle, int32_t, int32_t) {
    if (!IsValidHandle(downloadHandle)) return false;
    return m_transfers.Close(downloadHandle, [](int32_t handle) { return CORVEX_StopGetFile(handle) != 0; });
}
