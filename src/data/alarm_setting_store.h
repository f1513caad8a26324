// CAlarmSettingStore: the host's alarm settings per device channel (nine alarm types, each with its
// handled, sound and maximise flags and a sound file), kept in memory by (device id, channel) and
// on disk in alarmSetting.db of the logged-in user through CAlarmManager. The host reads and writes
// them per live window through the exports; the user-data loader fills the store at login; a change
// of user empties it.
//
// Locks, always taken in this order: an entry's write mutex (one writer of the entry at a time,
// held across its statements, so that memory and rows change in the same order), the manager's
// connection mutex, the store's mutex (the map), an entry's value mutex (held for copies only).
// Readers never wait for a statement.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "data/alarm_manager.h"

namespace tavro {
template <class T>
class LazySingleton;
}

// What a stored item's reserved word holds; it is never written to the table or read from it.
constexpr int32_t kAlarmItemReserved = 5;

// The settings of one device channel as the store keeps them: the host's record and the entry's
// locks.
class StoredAlarmSettings final : public IAlarmRows {
public:
    // The defaults: Type = index, Enable 0, Sound 1, MaxWnd 0, no sound file, reserved 5.
    StoredAlarmSettings(int32_t devId, int32_t channel);
    StoredAlarmSettings(const StoredAlarmSettings &) = delete;
    StoredAlarmSettings &operator=(const StoredAlarmSettings &) = delete;

    static AlarmSettings Defaults(int32_t devId, int32_t channel);

    int32_t DevID() const { return m_devId; }
    int32_t Channel() const { return m_channel; }

    // Writes the host's Enable, Sound, MaxWnd (as 0 or 1) and SoundFile of the nine items into the
    // entry's nine rows (inserting its default rows first when the file has none yet), then takes
    // them into memory, still under the manager's connection mutex, so that a loader reading the
    // rows meanwhile cannot put older values over them. False when the rows could not be written;
    // memory keeps the host's values.
    bool UpdateFrom(const AlarmSettings &host);
    // The whole record into `out`, copied under the value mutex, unless the entry holds no values yet: an entry that a
    // first set has just made shows nothing until that set's values are in it.
    bool CopyIfSet(AlarmSettings *out) const;
    // One loaded row into item Type (0-8); that Type's row is known to exist from then on.
    void LoadRow(const AlarmSettingRow &row);

    // Set when a change of user dropped the entry: it is written nowhere any more.
    bool IsRetired() const override { return m_retired.load(); }
    void Retire() { m_retired.store(true); }
    // Whether the current file is known to hold all nine rows of the entry (loaded, or written by
    // the entry's writer). Read and written by the writer (under the write mutex) and by the
    // loader (under the manager's connection mutex).
    bool RowsWritten() const override { return m_typesOnFile.load() == kAllTypes; }
    void SetRowsWritten() override { m_typesOnFile.store(kAllTypes); }
    AlarmSettings DefaultRows() const override { return Defaults(m_devId, m_channel); }

private:
    const int32_t m_devId;
    const int32_t m_channel;
    tavro::Mutex m_writeMutex;
    mutable tavro::Mutex m_valueMutex ACQUIRED_AFTER(m_writeMutex);
    AlarmSettings m_values GUARDED_BY(m_valueMutex);
    bool m_hasValues GUARDED_BY(m_valueMutex) = false;  // a row was loaded or a set took the host's values
    static constexpr uint32_t kAllTypes = (1u << TAVRO_ALARM_TYPES) - 1;
    std::atomic<uint32_t> m_typesOnFile{0};  // bit i: the file holds the row of Type i
    std::atomic<bool> m_retired{false};
};

class CAlarmSettingStore {
public:
    static CAlarmSettingStore *Instance();
    static CAlarmSettingStore *Existing();
    static void UnInstance();

    // Whether every SoundFile of the record is terminated inside its field.
    static bool IsTerminated(const AlarmSettings &settings);

    // The host's settings for a device channel: a channel without an entry gets one with the
    // defaults first. TAVRO_SUCCESS; TAVRO_FAILED (nothing changed) for a SoundFile that is not
    // terminated; TAVRO_FAILED with the host's values kept in memory and one error-log line when
    // the rows could not be written.
    int32_t SetAlarmSettings(int32_t devId, int32_t channel, const AlarmSettings &host);
    // TAVRO_SUCCESS with the channel's settings copied whole; TAVRO_FAILED when none are stored.
    int32_t GetAlarmSettings(int32_t devId, int32_t channel, AlarmSettings *out) const;

    // The loader's rows: an entry is made for every device channel that has one; a Type outside 0-8
    // makes the entry and changes nothing else.
    void LoadRows(const std::vector<AlarmSettingRow> &rows);
    // Drops every entry (a change of user): their writers in progress write nothing more.
    void Clear();
    size_t Count() const;

private:
    friend class tavro::LazySingleton<CAlarmSettingStore>;
    CAlarmSettingStore() = default;
    ~CAlarmSettingStore() = default;

    using Key = std::pair<int32_t, int32_t>;  // (device id, channel)
    std::shared_ptr<StoredAlarmSettings> FindOrCreate(int32_t devId, int32_t channel);

    mutable tavro::Mutex m_mutex;
    std::map<Key, std::shared_ptr<StoredAlarmSettings>> m_entries GUARDED_BY(m_mutex);
};
