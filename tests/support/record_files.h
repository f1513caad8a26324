// The library's record types as the device-session tests fill and read them: search conditions,
// the dates of search entries, and the device file of an entry as a by-file task carries it.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/records.h"
#include "device/record_time.h"

namespace tavro_test {

// Seconds since 1970 of an entry's local date and time.
inline time_t TimeOf(const RecordDateTime &t) {
    return tavro::TimeOfLocal(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
}

// A search of the channel's recordings of [start, end] up to the most results a search gives.
inline RecordSearchCond SearchCond(int32_t login, int32_t deviceId, int32_t channel, time_t start, time_t end,
                                   int32_t type = 0) {
    RecordSearchCond c{};
    c.LoginHandle = login;
    c.DeviceID = deviceId;
    c.Channel = channel;
    c.StartTime = static_cast<int32_t>(start);
    c.EndTime = static_cast<int32_t>(end);
    c.RecordType = type;
    c.MaxCount = kRecordSearchMaxResults;
    return c;
}

// The device file of a search entry, as a by-file task carries it.
inline LocalRecordInfo DeviceFileOf(const RecordFileInfo &entry, int32_t deviceId = 0) {
    LocalRecordInfo f{};
    f.DevID = static_cast<uint32_t>(deviceId);
    f.Channel = static_cast<uint16_t>(entry.Channel);
    f.Type = static_cast<uint8_t>(entry.Type);
    f.StartTime = TimeOf(entry.Start);
    f.EndTime = TimeOf(entry.End);
    std::memcpy(f.FilePath, entry.FileName, strnlen(entry.FileName, sizeof entry.FileName));
    f.FileSize = static_cast<uint32_t>(entry.FileSize);
    return f;
}

}  // namespace tavro_test
