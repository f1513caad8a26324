/*
 * Keeps a user's recording settings and the timed plans of live windows, and turns window plans
 * and weekly schedules into start and stop calls on the live front. A value from the host is
 * checked and normalized, written to the settings file or to storage, and only then taken into
 * memory, so a failed write leaves the old value in force. Loaders fill memory without writing
 * back and replace unusable numbers instead of refusing them. The store mutex guards settings and
 * the plan map; each plan has its own mutex, taken after the store's where both are needed.
 */
#include "data/record_setting_store.h"

#include <QDir>
#include <QFileInfo>
#include <QVariant>
#include <cstring>

#include "common/deferred_raises.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "common/live_front.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "common/window_ranges.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/settings_file.h"
#include "data/settings_paths.h"
#include "data/storage_manager.h"

namespace {

tavro::LazySingleton<CRecordSettingStore> g_instance;

constexpr int32_t kSecondsPerDay = 86400;

// Local time of day in the unit of the plans' Begin and End: 08:30:15 gives 28800 + 1800 + 15 =
// 30615.
int SecondsOfDay(const QDateTime &now) {
    const QTime t = now.time();
    return t.hour() * 3600 + t.minute() * 60 + t.second();
}

uint8_t Flag(uint8_t value) { return value != 0 ? 1 : 0; }

// The host's plan with its flags as 0 or 1.
WndRecordPlan Normalized(const WndRecordPlan &plan) {
    // Begin, End and DaysOfWeek pass through unchecked; only the flags and Reserved are brought to
    // one form, so that SameHostFields does not take 1 and 2 for different flags.
    WndRecordPlan p = plan;
    p.Reserved = 0;
    p.Enable = Flag(p.Enable);
    for (uint8_t *f : {&p.bDaysWeek, &p.bMon, &p.bTue, &p.bWedn, &p.bThur, &p.bFri, &p.bSat, &p.bSun}) *f = Flag(*f);
    return p;
}

// Reserved is left out because both sides have it as 0 by the time they are compared.
bool SameHostFields(const WndRecordPlan &a, const WndRecordPlan &b) {
    return a.Wnd == b.Wnd && a.Enable == b.Enable && a.DaysOfWeek == b.DaysOfWeek && a.Begin == b.Begin &&
           a.End == b.End && a.bDaysWeek == b.bDaysWeek && a.bMon == b.bMon && a.bTue == b.bTue && a.bWedn == b.bWedn &&
           a.bThur == b.bThur && a.bFri == b.bFri && a.bSat == b.bSat && a.bSun == b.bSun;
}

// Copies exactly the base part. The target is usually a StoredWndRecordPlan, whose mutex must not
// be overwritten; the caller holds that mutex unless the object is still being constructed.
void CopyHostFields(WndRecordPlan *to, const WndRecordPlan &from) {
    std::memcpy(static_cast<void *>(to), &from, sizeof(WndRecordPlan));
}

int32_t PackageMinutes(int32_t value) { return value < 1 ? kDefaultPackageMinutes : value; }

// RecordPlan/DiskNo: a text split at "," keeping empty parts. QSettings reads an unquoted value with
// commas as a list already, split the same way.
QStringList DiskList(const QVariant &value) {
    // An absent or empty value gives a list with one empty entry, and "a,,b" gives three entries;
    // UsedRecordRoots drops the empty ones later.
    if (value.typeId() == QMetaType::QStringList) return value.toStringList();
    return value.toString().split(QLatin1Char(','));
}

// Empty while no data center exists; asking for the folder does not create one.
QString UserDataDir() {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetUserDataDir() : QString();
}

int32_t ClientType() {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetClientType() : TavroClientType_Kelpa;
}

}  // namespace

// ---- StoredWndRecordPlan -----------------------------------------------------------------------

StoredWndRecordPlan::StoredWndRecordPlan() : WndRecordPlan() {
    // Enable and Begin stay 0 from the base initialisation: a default plan spans every day from 0
    // to 86399 seconds but is switched off.
    DaysOfWeek = 1;
    End = kSecondsPerDay - 1;
    bDaysWeek = bMon = bTue = bWedn = bThur = bFri = bSat = bSun = 1;
}

StoredWndRecordPlan::StoredWndRecordPlan(const WndRecordPlan &plan) : WndRecordPlan() {
    CopyHostFields(this, Normalized(plan));
}

// Days count as in QDate, 1 Monday to 7 Sunday. An invalid date has day 0 and is therefore never
// enabled.
bool StoredWndRecordPlan::IsDayEnabled(int day) const {
    const uint8_t flags[] = {bMon, bTue, bWedn, bThur, bFri, bSat, bSun};
    return day >= 1 && day <= 7 && flags[day - 1] != 0;
}

// Takes no lock itself; Check calls it with the plan's mutex held. A set bDaysWeek overrides the
// single day flags, and DaysOfWeek plays no part. Begin and End are both inclusive, and 0 with 0
// means the whole day. The range does not wrap past midnight: Begin 79200 with End 21600 matches
// no second.
bool StoredWndRecordPlan::Qualifies(const QDateTime &now) const {
    if (Enable == 0) return false;
    if (bDaysWeek == 0 && !IsDayEnabled(now.date().dayOfWeek())) return false;
    const int secs = SecondsOfDay(now);
    return (Begin == 0 && End == 0) || (Begin <= secs && secs <= End);
}

// Start or stop is sent on every check, not just when the answer changes. The mutex stays held
// through the call, so an update from the host waits until the front has been told the state that
// was judged.
void StoredWndRecordPlan::Check(const QDateTime &now, const QByteArray &recordPath) {
    tavro::MutexLock lock(&m_mutex);
    ILiveFront *front = tavro::LiveFrontLink().Existing();
    if (front == nullptr) return;
    if (Qualifies(now))
        front->StartPlanRecordByWnd(Wnd, recordPath.constData());
    else
        front->StopPlanRecordByWnd(Wnd);
}

// An unchanged plan succeeds without touching storage. Otherwise the row is written before memory,
// and on failure the running plan stays as it was.
bool StoredWndRecordPlan::UpdateFrom(const WndRecordPlan &plan) {
    const WndRecordPlan given = Normalized(plan);
    tavro::MutexLock lock(&m_mutex);
    if (SameHostFields(*this, given)) return true;
    CStorageManager *storage = CStorageManager::Existing();
    if (storage == nullptr || !storage->UpsertPlan(given)) return false;
    CopyHostFields(this, given);
    return true;
}

// For rows that come from storage: same as UpdateFrom but without writing them back.
void StoredWndRecordPlan::Assign(const WndRecordPlan &plan) {
    const WndRecordPlan given = Normalized(plan);
    tavro::MutexLock lock(&m_mutex);
    CopyHostFields(this, given);
}

WndRecordPlan StoredWndRecordPlan::HostCopy() const {
    tavro::MutexLock lock(&m_mutex);
    WndRecordPlan copy;
    std::memcpy(&copy, static_cast<const WndRecordPlan *>(this), sizeof copy);
    return copy;
}

// ---- CRecordSettingStore -------------------------------------------------------------------------

CRecordSettingStore *CRecordSettingStore::Instance() { return g_instance.Get(); }
CRecordSettingStore *CRecordSettingStore::Existing() { return g_instance.Existing(); }
void CRecordSettingStore::UnInstance() { g_instance.Destroy(); }

// Every check comes before the lock and the write, so a refused call changes neither file nor
// memory. One bad root refuses the whole set.
int32_t CRecordSettingStore::SetRecordSettings(const RecordSettings *settings) {
    if (settings == nullptr) return TAVRO_FAILED;
    // Also bounds the loop below, which indexes Disks by this count.
    if (settings->DiskCount < 0 || settings->DiskCount > TAVRO_RECORD_DISK_MAX) return TAVRO_FAILED;
    // A negative reserve would let recording fill a root to the last byte; a file longer than a
    // day is no file length anyone means.
    if (settings->LeaveSpace < 0 || settings->PackageTime > kMaxPackageMinutes) return TAVRO_FAILED;
    // The settings belong to a user: without one there is no file to keep them in (the
    // application's own config.ini is not that file).
    const QString folder = UserDataDir();
    if (folder.isEmpty()) return TAVRO_FAILED;
    StoredRecordSettings next;
    next.LeaveSpace = settings->LeaveSpace;
    // A length below 1 is not refused but becomes the default, which is why only the upper limit
    // is checked above.
    next.PackageTime = PackageMinutes(settings->PackageTime);
    next.IsCover = settings->IsCover != 0;
    for (int32_t i = 0; i < settings->DiskCount; ++i) {
        const char *root = settings->Disks[i];
        // A result equal to the field size means that no terminator was found, so the text may be
        // incomplete.
        const size_t length = strnlen(root, TAVRO_RECORD_DISK_PATH_SIZE);
        if (length == TAVRO_RECORD_DISK_PATH_SIZE) return TAVRO_FAILED;
        const QString text = QString::fromLocal8Bit(root, static_cast<qsizetype>(length));
        // A relative root would follow the process's working folder; an empty entry is unused.
        if (!text.isEmpty() && !QDir::isAbsolutePath(text)) return TAVRO_FAILED;
        // A root whose plan files could not be handed to the host would record for no one.
        if (!text.isEmpty() &&
            !RecordPathLeavesRoom(PlanRecordPath(text, TavroClientType_Kelpa), TavroClientType_Kelpa)) {
            CWriteLogThread::Log(
                QStringLiteral("Record settings refused: the recording root %1 leaves no room for the paths of its "
                               "files (at most %2 bytes)")
                    .arg(text)
                    .arg(kLongestRecordFilePath));
            return TAVRO_FAILED;
        }
        // Empty entries are kept, so the other roots stay at the positions the host gave them.
        next.Disks << text;
    }

    // A settings file moved aside by the write is told once the store is let go.
    tavro::DeferredRaises raises;
    // Declared after the deferred raises on purpose: locals are destroyed in reverse order, so the
    // mutex is released before anything is raised.
    tavro::MutexLock lock(&m_mutex);
    // The file first: settings the host was told are kept must come back after a restart.
    tavro::MakePrivateFolder(folder);
    const QString path = tavro::UserSettingsPath(folder);
    QString failure;
    const tavro::SettingValues values = {
        {QStringLiteral("Record/IsCover"), next.IsCover},
        {QStringLiteral("Record/LeaveSpace"), next.LeaveSpace},
        {QStringLiteral("Record/PackageTime"), next.PackageTime},
        {QStringLiteral("Record/Disks"), next.Disks},
    };
    if (!tavro::WriteSettings(path, values, &failure)) {
        CWriteLogThread::Log(QStringLiteral("Record settings not saved: %1").arg(failure));
        return TAVRO_FAILED;
    }
    m_settings = next;
    return TAVRO_SUCCESS;
}

// Works on a copy of the settings, so the mutex is not held while the output is filled. Skipped
// roots leave no gap: of three roots with the second too long, the first and third land in
// Disks[0] and Disks[1], and DiskCount is 2.
int32_t CRecordSettingStore::GetRecordSettings(RecordSettings *out) const {
    if (out == nullptr) return TAVRO_NOTHING;
    const StoredRecordSettings s = Settings();
    std::memset(out, 0, sizeof *out);
    out->LeaveSpace = s.LeaveSpace;
    out->PackageTime = s.PackageTime;
    out->IsCover = s.IsCover ? 1 : 0;
    int32_t count = 0;
    for (const QString &root : s.Disks) {
        // The list may come from a settings file and be longer than the host's array.
        if (count == TAVRO_RECORD_DISK_MAX) break;
        const QByteArray local = root.toLocal8Bit();
        // A root from the settings file too long for the field is left out rather than cut.
        if (local.size() >= TAVRO_RECORD_DISK_PATH_SIZE) continue;
        // The terminator is not copied; the memset above supplies it, since the text is shorter
        // than its field.
        std::memcpy(out->Disks[count], local.constData(), static_cast<size_t>(local.size()));
        ++count;
    }
    out->DiskCount = count;
    return TAVRO_SUCCESS;
}

// A known window updates its plan object in place; a new one enters the map only after its row was
// written, so a failed write leaves no entry behind.
int32_t CRecordSettingStore::SetWndRecordPlan(const WndRecordPlan *plan) {
    if (plan == nullptr || plan->Wnd < 0 || plan->Wnd >= tavro::kThirdLoginWindowEnd) return TAVRO_FAILED;
    const WndRecordPlan given = Normalized(*plan);
    tavro::MutexLock lock(&m_mutex);
    auto found = m_wndPlans.find(given.Wnd);
    if (found != m_wndPlans.end() && found->second != nullptr)
        return found->second->UpdateFrom(given) ? TAVRO_SUCCESS : TAVRO_FAILED;
    // A row may exist already (written before this user's plans were loaded): one upsert serves both.
    CStorageManager *storage = CStorageManager::Existing();
    if (storage == nullptr || !storage->UpsertPlan(given)) return TAVRO_FAILED;
    m_wndPlans[given.Wnd] = std::make_unique<StoredWndRecordPlan>(given);
    return TAVRO_SUCCESS;
}

// A window without an entry answers TAVRO_FAILED, while an entry that holds no plan answers
// TAVRO_NOT_FOUND.
int32_t CRecordSettingStore::GetWndRecordPlan(int32_t wnd, WndRecordPlan *out) const {
    if (out == nullptr) return TAVRO_FAILED;
    tavro::MutexLock lock(&m_mutex);
    auto found = m_wndPlans.find(wnd);
    if (found == m_wndPlans.end()) return TAVRO_FAILED;
    if (found->second == nullptr) return TAVRO_NOT_FOUND;
    *out = found->second->HostCopy();
    return TAVRO_SUCCESS;
}

void CRecordSettingStore::LoadRecordSettings(const StoredRecordSettings &settings) {
    tavro::MutexLock lock(&m_mutex);
    m_settings = settings;
    m_settings.PackageTime = PackageMinutes(settings.PackageTime);
    // A negative reserve (the host's setter refuses one; a hand-edited file may hold it) would count
    // every root as having room and switch the full-disk guard off: no reserve is kept instead.
    if (m_settings.LeaveSpace < 0) m_settings.LeaveSpace = 0;
}

StoredRecordSettings CRecordSettingStore::Settings() const {
    tavro::MutexLock lock(&m_mutex);
    return m_settings;
}

// Merges into the map: windows missing from the rows keep their plans, so ClearWndPlans must come
// first when another user's plans are to replace them.
void CRecordSettingStore::LoadWndPlans(const std::vector<WndRecordPlan> &rows) {
    tavro::MutexLock lock(&m_mutex);
    for (const WndRecordPlan &row : rows) {
        WndRecordPlan loaded = Normalized(row);
        // Whatever the row holds is replaced by 1. If the host then sets the same plan with
        // DaysOfWeek 3, it counts as changed and is written again.
        loaded.DaysOfWeek = 1;
        // The index operator adds a null entry for a new window; it is filled below under the same
        // lock, so no reader sees it empty.
        auto &plan = m_wndPlans[loaded.Wnd];
        if (plan == nullptr)
            plan = std::make_unique<StoredWndRecordPlan>(loaded);
        else
            plan->Assign(loaded);
    }
}

// Drops the plans from memory only: rows stay in storage, and the front is not told to stop
// anything.
void CRecordSettingStore::ClearWndPlans() {
    tavro::MutexLock lock(&m_mutex);
    m_wndPlans.clear();
}

size_t CRecordSettingStore::WndPlanCount() const {
    tavro::MutexLock lock(&m_mutex);
    return m_wndPlans.size();
}

// For other client types the plan configuration stays untouched. The file is read into a local
// first and the mutex taken just for the final assignment, so readers never wait for the disk.
void CRecordSettingStore::ReadRecordPlanConfig() {
    if (ClientType() != TavroClientType_RecordPlan) return;
    RecordPlanConfig config;
    {
        tavro::IniFile settings(tavro::UserSettingsPath(UserDataDir()));
        config.DiskReserveSpace =
            settings->value(QStringLiteral("RecordPlan/DiskReserveSpace"), kDefaultDiskReserveGb).toInt();
        config.FilePacketTime = settings->value(QStringLiteral("RecordPlan/FilePacketTime"), 60).toInt();
        config.OverWrite = settings->value(QStringLiteral("RecordPlan/OverWrite"), true).toBool();
        config.AlarmRecordDelayTime = settings->value(QStringLiteral("RecordPlan/AlarmRecordDelayTime"), 10).toInt();
        config.DiskNo = DiskList(settings->value(QStringLiteral("RecordPlan/DiskNo"), QString()));
    }
    // Also catches text that is no number, which toInt turns into 0.
    if (config.FilePacketTime < 1) config.FilePacketTime = kDefaultFilePacketMinutes;
    // A negative reserve would switch the full-disk guard off: the default reserve is kept instead.
    if (config.DiskReserveSpace < 0) config.DiskReserveSpace = kDefaultDiskReserveGb;
    tavro::MutexLock lock(&m_mutex);
    m_planConfig = config;
}

RecordPlanConfig CRecordSettingStore::PlanConfig() const {
    tavro::MutexLock lock(&m_mutex);
    return m_planConfig;
}

// Returns the roots as stored, empty and overlong ones included; UsedRecordRoots is the filtered
// form.
QStringList CRecordSettingStore::RecordRoots(int32_t clientType) const {
    tavro::MutexLock lock(&m_mutex);
    return clientType == TavroClientType_RecordPlan ? m_planConfig.DiskNo : m_settings.Disks;
}

// Repeats the setter's room test because roots read from a file never went through the setter.
QStringList CRecordSettingStore::UsedRecordRoots(int32_t clientType) const {
    QStringList roots;
    for (const QString &root : RecordRoots(clientType))
        if (!root.isEmpty() && RecordPathLeavesRoom(PlanRecordPath(root, clientType), clientType)) roots << root;
    return roots;
}

// Trailing slashes are cut, so "/data//" gives "/data/Records/Local Records". A lone "/" is kept
// and yields a doubled slash, which ChannelFolder collapses.
QString CRecordSettingStore::PlanRecordPath(const QString &root, int32_t clientType) {
    QString base = root;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + (clientType == TavroClientType_RecordPlan ? QStringLiteral("/Records/Record Plan")
                                                            : QStringLiteral("/Records/Local Records"));
}

// Adds the longest trigger folder (record-plan client only), channel folder head and file name to
// the shortest name part, plus 1 for the slash before the file. Sizes are bytes in the local
// encoding, not characters.
bool CRecordSettingStore::RecordPathLeavesRoom(const QString &recordPath, int32_t clientType) {
    const int below = (clientType == TavroClientType_RecordPlan ? kLongestTriggerFolder : 0) +
                      kLongestChannelFolderHead + kShortestNamePart + 1 + kLongestRecordFileName;
    return recordPath.toLocal8Bit().size() + below <= kLongestRecordFilePath;
}

QString CRecordSettingStore::ChannelFolder(const QString &kindFolder, int32_t channel, const QString &deviceName) {
    // Channels count from 0 but folders from 1: channel 0 gives "Ch1_". Slashes are collapsed in a
    // loop because one pass turns three into two, and before measuring, so that the room below is
    // exact.
    QString head = kindFolder + QStringLiteral("/Ch%1_").arg(channel + 1);
    while (head.contains(QLatin1String("//"))) head.replace(QLatin1String("//"), QLatin1String("/"));
    const int room = kLongestRecordFilePath - static_cast<int>(head.toLocal8Bit().size()) - 1 - kLongestRecordFileName;
    const QString safeName = SafeNamePart(deviceName);
    const QString namePart = FitNamePart(safeName, room);
    // An empty answer means that the folder cannot be used: either no room is left, or the name
    // would be cut away entirely. A device whose name is empty to begin with still gets the bare
    // "Ch1_" folder.
    if (room < 0 || (namePart.isEmpty() && !safeName.isEmpty())) return QString();
    return head + namePart;
}

int32_t CRecordSettingStore::PlanFileMinutes(int32_t clientType) const {
    tavro::MutexLock lock(&m_mutex);
    if (clientType == TavroClientType_RecordPlan)
        return m_planConfig.FilePacketTime < 1 ? kDefaultFilePacketMinutes : m_planConfig.FilePacketTime;
    return PackageMinutes(m_settings.PackageTime);
}

QString CRecordSettingStore::RecordPath() const {
    tavro::MutexLock lock(&m_mutex);
    return m_recordPath;
}

void CRecordSettingStore::SetRecordPath(const QString &path) {
    tavro::MutexLock lock(&m_mutex);
    m_recordPath = path;
}

// The kinds argument is a bit mask. EndTime is exclusive, unlike a window plan's End: a period
// from 28800 to 32400 covers 08:59:59 but not 09:00:00, so adjoining periods do not overlap, and
// 86400 reaches the day's last second.
bool CRecordSettingStore::ScheduleCovers(const RecordPlanTime &schedule, const QDateTime &now, int32_t kinds) {
    // An invalid date has weekday 0 and would otherwise be judged by Sunday's periods.
    if (!now.isValid()) return false;
    const int day = now.date().dayOfWeek() % 7;  // Sunday 0, Monday 1 ... Saturday 6
    const int secs = SecondsOfDay(now);
    for (const RecordPlanPeriod &period : schedule.Days[day].Periods)
        if ((period.RecordType & kinds) != 0 && period.StartTime <= secs && secs < period.EndTime) return true;
    return false;
}

// RecordPath takes and releases the store mutex before the front is called, so unlike
// CheckWndPlans this holds no lock of the store during the call.
void CRecordSettingStore::CheckRecordPlanTime(const RecordPlanTime &schedule, const QDateTime &now) {
    ILiveFront *front = tavro::LiveFrontLink().Existing();
    if (front == nullptr) return;
    if (ScheduleQualifies(schedule, now))
        front->StartPlanRecord(schedule.DeviceID, schedule.Channel, RecordPath().toLocal8Bit().constData());
    else
        front->StopPlanRecord(schedule.DeviceID, schedule.Channel);
}

// Holds the store mutex for the whole pass, so no plan can be cleared while it is being checked,
// and all windows get the same path. Setters and readers of the store wait until the front has
// answered for every window.
void CRecordSettingStore::CheckWndPlans(const QDateTime &now) {
    tavro::MutexLock lock(&m_mutex);
    const QByteArray path = m_recordPath.toLocal8Bit();
    for (auto &entry : m_wndPlans)
        if (entry.second != nullptr) entry.second->Check(now, path);
}
