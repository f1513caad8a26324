#include "data/alarm_setting_store.h"

#include <cstring>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"

namespace {

tavro::LazySingleton<CAlarmSettingStore> g_instance;

uint8_t Flag(uint8_t value) { return value != 0 ? 1 : 0; }

}  // namespace

// ---- StoredAlarmSettings -----------------------------------------------------------------------

AlarmSettings StoredAlarmSettings::Defaults(int32_t devId, int32_t channel) {
    AlarmSettings s;
    std::memset(&s, 0, sizeof s);
    s.DevID = devId;
    s.Channel = channel;
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        s.items[i].Type = i;
        s.items[i].Sound = 1;
        s.items[i].Reserved = kAlarmItemReserved;
    }
    return s;
}

StoredAlarmSettings::StoredAlarmSettings(int32_t devId, int32_t channel)
    : m_devId(devId), m_channel(channel), m_values(Defaults(devId, channel)) {}

bool StoredAlarmSettings::UpdateFrom(const AlarmSettings &host) {
    tavro::MutexLock write(&m_writeMutex);
    // Only this writer changes the entry's items now: they are taken, changed aside, written, and
    // then put in memory.
    AlarmSettings values;
    {
        tavro::MutexLock lock(&m_valueMutex);
        values = m_values;
    }
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        AlarmSettingItem &to = values.items[i];
        const AlarmSettingItem &from = host.items[i];
        // The item's Type stays its index: it is the row's key, and a reload gives it so.
        to.Enable = Flag(from.Enable);
        to.Sound = Flag(from.Sound);
        to.MaxWnd = Flag(from.MaxWnd);
        std::memset(to.SoundFile, 0, sizeof to.SoundFile);
        std::memcpy(to.SoundFile, from.SoundFile, strnlen(from.SoundFile, sizeof from.SoundFile));
    }
    // Memory keeps the host's values whether or not the rows were written.
    const auto apply = [&] {
        tavro::MutexLock lock(&m_valueMutex);
        for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) m_values.items[i] = values.items[i];
        m_hasValues = true;
    };
    // Existing, not Instance: a manager being made may raise (7, 0), and the host may set these
    // settings again from that event while this writer holds the entry. Every login makes one.
    CAlarmManager *manager = CAlarmManager::Existing();
    QString why = QStringLiteral("no user is logged in");
    bool written = false;
    if (manager != nullptr) {
        written = manager->WriteAlarmSettings(*this, values, &why, apply);
    } else {
        apply();
    }
    if (written) return true;
    CWriteLogThread::Log(
        QStringLiteral("Alarm settings of device %1 channel %2 not saved: %3").arg(m_devId).arg(m_channel).arg(why));
    return false;
}

bool StoredAlarmSettings::CopyIfSet(AlarmSettings *out) const {
    tavro::MutexLock lock(&m_valueMutex);
    if (!m_hasValues) return false;
    *out = m_values;
    return true;
}

void StoredAlarmSettings::LoadRow(const AlarmSettingRow &row) {
    tavro::MutexLock lock(&m_valueMutex);
    // A channel on file shows its values, the defaults where its rows are not of Types 0-8.
    m_hasValues = true;
    if (row.Type < 0 || row.Type >= TAVRO_ALARM_TYPES) return;
    m_typesOnFile.fetch_or(1u << row.Type);
    AlarmSettingItem &item = m_values.items[row.Type];
    item.Enable = row.Enable ? 1 : 0;
    item.Sound = row.Sound ? 1 : 0;
    item.MaxWnd = row.MaxWnd ? 1 : 0;
    std::memset(item.SoundFile, 0, sizeof item.SoundFile);
    // A stored path longer than the field is cut on a character boundary.
    QStringToLocalField(row.SoundFile, item.SoundFile, sizeof item.SoundFile);
}

// ---- CAlarmSettingStore ------------------------------------------------------------------------

CAlarmSettingStore *CAlarmSettingStore::Instance() { return g_instance.Get(); }
CAlarmSettingStore *CAlarmSettingStore::Existing() { return g_instance.Existing(); }
void CAlarmSettingStore::UnInstance() { g_instance.Destroy(); }

bool CAlarmSettingStore::IsTerminated(const AlarmSettings &settings) {
    for (const AlarmSettingItem &item : settings.items)
        if (strnlen(item.SoundFile, sizeof item.SoundFile) == sizeof item.SoundFile) return false;
    return true;
}

std::shared_ptr<StoredAlarmSettings> CAlarmSettingStore::FindOrCreate(int32_t devId, int32_t channel) {
    tavro::MutexLock lock(&m_mutex);
    auto &slot = m_entries[Key(devId, channel)];
    if (slot == nullptr) slot = std::make_shared<StoredAlarmSettings>(devId, channel);
    return slot;
}

int32_t CAlarmSettingStore::SetAlarmSettings(int32_t devId, int32_t channel, const AlarmSettings &host) {
    if (!IsTerminated(host)) return TAVRO_FAILED;
    // The entry is held on to: a change of user meanwhile drops it from the map, not from here.
    const std::shared_ptr<StoredAlarmSettings> entry = FindOrCreate(devId, channel);
    return entry->UpdateFrom(host) ? TAVRO_SUCCESS : TAVRO_FAILED;
}

int32_t CAlarmSettingStore::GetAlarmSettings(int32_t devId, int32_t channel, AlarmSettings *out) const {
    if (out == nullptr) return TAVRO_FAILED;
    std::shared_ptr<StoredAlarmSettings> entry;
    {
        tavro::MutexLock lock(&m_mutex);
        const auto it = m_entries.find(Key(devId, channel));
        if (it == m_entries.end()) return TAVRO_FAILED;
        entry = it->second;
    }
    return entry->CopyIfSet(out) ? TAVRO_SUCCESS : TAVRO_FAILED;
}

void CAlarmSettingStore::LoadRows(const std::vector<AlarmSettingRow> &rows) {
    tavro::MutexLock lock(&m_mutex);
    for (const AlarmSettingRow &row : rows) {
        auto &slot = m_entries[Key(row.DevID, row.Channel)];
        if (slot == nullptr) slot = std::make_shared<StoredAlarmSettings>(row.DevID, row.Channel);
        slot->LoadRow(row);
    }
}

void CAlarmSettingStore::Clear() {
    tavro::MutexLock lock(&m_mutex);
    for (auto &entry : m_entries) entry.second->Retire();
    m_entries.clear();
}

size_t CAlarmSettingStore::Count() const {
    tavro::MutexLock lock(&m_mutex);
    return m_entries.size();
}
