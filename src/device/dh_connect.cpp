#include "device/dh_connect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/lifecycle.h"
#include "device/record_time.h"

namespace {

tavro::LazySingleton<CDHConnect> g_instance;

constexpr int32_t kQueryWaitMs = 5000;
// The longest name a file record gets: what the host's file descriptors hold.
constexpr size_t kRecordNameMax = 107;

DHNET_TIME DhTimeOf(time_t t) {
    const tavro::LocalDateTime l = tavro::LocalDateTimeOf(t);
    return DHNET_TIME{l.year, l.month, l.day, l.hour, l.minute, l.second};
}

RecordDateTime RecordTimeOf(const DHNET_TIME &t) {
    RecordDateTime out{};
    out.Year = t.year;
    out.Month = t.month;
    out.Day = t.day;
    out.Hour = t.hour;
    out.Minute = t.minute;
    out.Second = t.second;
    return out;
}

}  // namespace

CDHConnect *CDHConnect::Instance() { return g_instance.Get(); }
void CDHConnect::UnInstance() { g_instance.Destroy(); }

CDHConnect::CDHConnect() { DHNET_Init(&CDHConnect::DisconnectCallBack, this); }

CDHConnect::~CDHConnect() {
    // The clean-up ends every login and transfer; no SDK callback runs after it.
    DHNET_Cleanup();
}

void DHNET_CALL CDHConnect::DisconnectCallBack(int32_t loginHandle, const char *, int32_t, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDHConnect *>(user);
    if (self == nullptr) return;
    const auto pair = self->m_disconnectCallback.Get();
    if (pair.callback != nullptr) pair.callback(0, loginHandle, pair.user);
}

// The operations of the Dahua SDK besides the record side (login, live streams, PTZ, LAN search,
// clock, alarm channel, reboot) are not wired to it yet; they and the operations that Dahua
// devices do not offer answer the interface's stub values.

// ---- Record file names ---------------------------------------------------------------------------------

std::string CDHConnect::RecordFileName(const DHNET_FILE_RECORD &f) {
    char name[256];
    std::snprintf(name, sizeof name, "/idea0/%04d-%02d-%02d/%03d/%02d.%02d.%02d-%02d.%02d.%02d[%x %x][%x %x][%x].h264",
                  f.begin.year, f.begin.month, f.begin.day, f.channel, f.begin.hour, f.begin.minute, f.begin.second,
                  f.end.hour, f.end.minute, f.end.second, static_cast<unsigned>(f.drive),
                  static_cast<unsigned>(f.startCluster), static_cast<unsigned>(f.recordType),
                  static_cast<unsigned>(f.importance), static_cast<unsigned>(f.hint));
    std::string text(name);
    if (text.size() > kRecordNameMax) text.resize(kRecordNameMax);
    return text;
}

bool CDHConnect::ParseRecordFileName(const char *name, DHNET_FILE_RECORD *file) {
    if (name == nullptr || file == nullptr) return false;
    int year = 0, month = 0, day = 0, channel = 0, h1 = 0, m1 = 0, s1 = 0, h2 = 0, m2 = 0, s2 = 0, end = -1;
    unsigned drive = 0, cluster = 0, type = 0, importance = 0, hint = 0;
    const int fields =
        std::sscanf(name, "/idea0/%4d-%2d-%2d/%3d/%2d.%2d.%2d-%2d.%2d.%2d[%x %x][%x %x][%x].h264%n", &year, &month,
                    &day, &channel, &h1, &m1, &s1, &h2, &m2, &s2, &drive, &cluster, &type, &importance, &hint, &end);
    if (fields != 15 || end < 0 || name[end] != '\0') return false;
    if (type > 0xFF || importance > 0xFF || hint > 0xFF || channel < 0) return false;
    const time_t begin = tavro::TimeOfLocal(year, month, day, h1, m1, s1);
    time_t finish = tavro::TimeOfLocal(year, month, day, h2, m2, s2);
    if (begin < 0 || finish < 0) return false;
    // A recording over midnight ends on the next day.
    if (finish < begin) finish = tavro::TimeOfLocal(year, month, day + 1, h2, m2, s2);
    DHNET_FILE_RECORD f{};
    f.channel = channel;
    f.begin = DhTimeOf(begin);
    f.end = DhTimeOf(finish);
    f.drive = static_cast<int32_t>(drive);
    f.startCluster = static_cast<int32_t>(cluster);
    f.recordType = static_cast<uint8_t>(type);
    f.importance = static_cast<uint8_t>(importance);
    f.hint = static_cast<uint8_t>(hint);
    *file = f;
    return true;
}

// ---- Record search, playback and download ---------------------------------------------------------------

int32_t CDHConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    if (callback == nullptr) return TAVRO_FAILED;
    const int32_t limit = std::clamp(cond.MaxCount, 1, kRecordSearchMaxResults);
    const DHNET_TIME begin = DhTimeOf(cond.StartTime);
    const DHNET_TIME end = DhTimeOf(cond.EndTime);
    std::vector<DHNET_FILE_RECORD> files(static_cast<size_t>(limit));
    int32_t count = 0;
    const int32_t result =
        DHNET_QueryRecordFile(cond.LoginHandle, cond.Channel, cond.RecordType, &begin, &end, nullptr, files.data(),
                              limit * static_cast<int32_t>(sizeof(DHNET_FILE_RECORD)), &count, kQueryWaitMs, 0);
    if (result != 1) {
        callback(cond.DeviceID, nullptr, -1, user);
        return 1;
    }
    count = std::clamp(count, 0, limit);
    if (count == 0) {
        callback(cond.DeviceID, nullptr, 0, user);
        return 1;
    }
    std::vector<RecordFileInfo> entries(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const DHNET_FILE_RECORD &f = files[static_cast<size_t>(i)];
        RecordFileInfo &e = entries[static_cast<size_t>(i)];
        e.Channel = f.channel;
        e.FileSize = f.size;
        const std::string name = RecordFileName(f);
        std::memcpy(e.FileName, name.data(), std::min(name.size(), sizeof e.FileName - 1));
        e.Start = RecordTimeOf(f.begin);
        e.End = RecordTimeOf(f.end);
    }
    callback(cond.DeviceID, entries.data(), count, user);
    return 1;
}

void DHNET_CALL CDHConnect::TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user) {
    PlaybackRoute::Position(handle, total, position, user);
}

int32_t DHNET_CALL CDHConnect::TransferDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data,
                                                    int32_t length, void *user) {
    return PlaybackRoute::Data(handle, dataType, data, length, user);
}

int32_t CDHConnect::PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                         SessionPosCallback pos, SessionDataCallback data, void *user, int32_t) {
    if (file == nullptr) return 0;
    const DHNET_TIME begin = DhTimeOf(static_cast<time_t>(file->StartTime));
    const DHNET_TIME end = DhTimeOf(static_cast<time_t>(file->EndTime));
    const int32_t handle = m_transfers.Open(pos, data, user, [&](PlaybackRoute *route) {
        return DHNET_PlayBackByTime(loginHandle, channel, &begin, &end, 0, &CDHConnect::TransferPosCallBack, route,
                                    &CDHConnect::TransferDataCallBack, route);
    });
    return IsValidHandle(handle) ? handle : 0;
}

int32_t CDHConnect::DownLoadByRecordFile(int32_t loginHandle, int32_t, const LocalRecordInfo *file,
                                         const char *localPath, SessionPosCallback pos, void *user) {
    if (file == nullptr || localPath == nullptr) return 0;
    DHNET_FILE_RECORD record{};
    char name[sizeof file->FilePath + 1] = {};
    std::memcpy(name, file->FilePath, strnlen(file->FilePath, sizeof file->FilePath));
    if (!ParseRecordFileName(name, &record)) return 0;
    record.size = static_cast<int32_t>(file->FileSize);
    const int32_t handle = m_transfers.Open(pos, nullptr, user, [&](PlaybackRoute *route) {
        return DHNET_DownloadByRecordFile(loginHandle, &record, localPath, &CDHConnect::TransferPosCallBack, route);
    });
    return IsValidHandle(handle) ? handle : 0;
}

bool CDHConnect::PausePlayback(int32_t playHandle, int32_t, int32_t, int32_t pause) {
    return DHNET_PausePlayBack(playHandle, static_cast<uint8_t>(pause)) != 0;
}

bool CDHConnect::SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t, int32_t) {
    return DHNET_SeekPlayBack(playHandle, position, arg3) != 0;
}

bool CDHConnect::StopPlayback(int32_t playHandle, int32_t, int32_t) {
    if (!IsValidHandle(playHandle)) return false;
    return m_transfers.Close(playHandle, [](int32_t handle) { return DHNET_StopPlayBack(handle) != 0; });
}

bool CDHConnect::StopDownLoad(int32_t downloadHandle, int32_t, int32_t) {
    if (!IsValidHandle(downloadHandle)) return false;
    return m_transfers.Close(downloadHandle, [](int32_t handle) { return DHNET_StopDownload(handle) != 0; });
}

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CDHConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    switch (kind) {
        case SessionCallback_Message:
            m_messageCallback.Set(FromSessionCallback<SessionMessageCallback>(callback), user);
            return 1;
        case SessionCallback_Disconnect:
            m_disconnectCallback.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
            return 1;
        default: return kind;
    }
}
