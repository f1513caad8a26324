// CRecordSettingStore: everything that steers local recording: the monitoring client's record
// settings, the current recording folder, one weekly recording window per live window, and the
// record-plan client's per-user settings. It also holds the two schedule checks the record module's
// plan thread runs, which start and stop plan recording through the live-video front.
//
// Locks, always taken in this order: the store's mutex, then a window plan's mutex, then the
// connection lock of storage.db (CStorageManager). Readers copy values out under the store's mutex;
// nothing hands out a reference to a value that another thread may change.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"

namespace tavro {
template <class T>
class LazySingleton;
}

// Minutes per plan file when the stored value is below 1 minute.
constexpr int32_t kDefaultPackageMinutes = 30;     // monitoring client
constexpr int32_t kDefaultFilePacketMinutes = 60;  // record-plan client
// The record-plan client's reserve when its settings file holds none (or no usable one), in GB.
constexpr int32_t kDefaultDiskReserveGb = 5;
// The longest plan file the host may ask for: one day.
constexpr int32_t kMaxPackageMinutes = 24 * 60;

// The record settings as the store keeps them: the recording roots as texts.
struct StoredRecordSettings {
    int32_t LeaveSpace = 5000;  // MB
    int32_t PackageTime = 0;    // minutes; below 1 means kDefaultPackageMinutes
    bool IsCover = false;
    QStringList Disks;
};

// The record-plan client's per-user settings (group RecordPlan of the user's settings file).
struct RecordPlanConfig {
    int32_t DiskReserveSpace = 0;  // GB
    int32_t FilePacketTime = 0;    // minutes
    bool OverWrite = false;
    int32_t AlarmRecordDelayTime = 0;  // seconds
    QStringList DiskNo;
};

// A stored window plan: the host's 24 bytes first, then the plan's own mutex.
class StoredWndRecordPlan : public WndRecordPlan {
public:
    // Wnd 0, disabled, DaysOfWeek 1, the whole day (0 to 86399), every day flag set.
    StoredWndRecordPlan();
    explicit StoredWndRecordPlan(const WndRecordPlan &plan);

    // The flag of day 1 (Monday) to 7 (Sunday); false for any other day.
    bool IsDayEnabled(int day) const;
    // Whether the plan records at the local date and time `now`: enabled, the day qualifies
    // (bDaysWeek, or that day's flag) and Begin <= seconds of the day <= End, or Begin and End both 0.
    bool Qualifies(const QDateTime &now) const;
    // Starts plan recording of the window into `recordPath` when the plan qualifies at `now`, else
    // stops it. Holds the plan's mutex throughout.
    void Check(const QDateTime &now, const QByteArray &recordPath);
    // Takes the host's plan over when any field the host sees differs: the Plan row first, then
    // memory. False (the plan unchanged) when the row could not be written.
    bool UpdateFrom(const WndRecordPlan &plan);
    // Takes the values of a loaded row, under the plan's mutex; the row is not written.
    void Assign(const WndRecordPlan &plan);
    // The host's part, copied under the plan's mutex.
    WndRecordPlan HostCopy() const;

private:
    mutable tavro::Mutex m_mutex;
};

class CRecordSettingStore {
public:
    // Created on first use; the data centre destroys it, after the record module and the live-video
    // module have ended, so that a later Init starts with no record path and no plans of the last.
    static CRecordSettingStore *Instance();
    static CRecordSettingStore *Existing();
    static void UnInstance();

    // ---- host access -------------------------------------------------------------------------

    // Takes the host's settings and writes Record/IsCover, Record/LeaveSpace, Record/PackageTime and
    // Record/Disks to the user's settings file, then keeps them. TAVRO_SUCCESS; TAVRO_FAILED for a
    // null pointer, a DiskCount outside 0..TAVRO_RECORD_DISK_MAX, a root that is not terminated in
    // its field, not an absolute path or too long for the paths of its plan files
    // (RecordPathLeavesRoom; an empty entry is kept), a negative LeaveSpace, a
    // PackageTime above kMaxPackageMinutes, no logged-in user, or a file that could not be written
    // (nothing changed or written then). A PackageTime below 1 is taken as kDefaultPackageMinutes.
    int32_t SetRecordSettings(const RecordSettings *settings);
    // TAVRO_SUCCESS, TAVRO_NOTHING for a null pointer. Roots beyond what a field holds are not
    // stored by the setter, so every root fits.
    int32_t GetRecordSettings(RecordSettings *out) const;
    // Stores the plan of its window: a plan already held takes the host's values over; a new one is
    // written to table Plan and then kept. TAVRO_SUCCESS; TAVRO_FAILED for a null pointer, a window
    // number outside 0..447 or a row that could not be written (the plan unchanged then).
    int32_t SetWndRecordPlan(const WndRecordPlan *plan);
    // TAVRO_SUCCESS with the plan copied; TAVRO_FAILED no plan for that window (or a null output);
    // TAVRO_NOT_FOUND an empty entry.
    int32_t GetWndRecordPlan(int32_t wnd, WndRecordPlan *out) const;

    // ---- the user's data ---------------------------------------------------------------------

    // The settings loaded from the user's settings file (package time below 1: the default).
    void LoadRecordSettings(const StoredRecordSettings &settings);
    StoredRecordSettings Settings() const;
    // Fills the window plans from rows of table Plan: a plan not held yet is made; each loaded plan
    // carries DaysOfWeek 1.
    void LoadWndPlans(const std::vector<WndRecordPlan> &rows);
    // Forgets every window plan (a change of user).
    void ClearWndPlans();
    size_t WndPlanCount() const;

    // The record-plan client's settings from RecordPlan/* of the logged-in user's settings file;
    // nothing for another client type. Takes the store's mutex: call it without holding it.
    void ReadRecordPlanConfig();
    RecordPlanConfig PlanConfig() const;

    // The recording roots of the client type: Disks of the monitoring client, DiskNo of the
    // record-plan client.
    QStringList RecordRoots(int32_t clientType) const;
    // The same without empty entries and without roots whose plan files' paths would not fit the
    // host's record (RecordPathLeavesRoom): an empty entry names no root (an empty RecordPlan/DiskNo
    // text reads as one such entry); neither is ever recorded to or reported full.
    QStringList UsedRecordRoots(int32_t clientType) const;
    // Minutes per plan file of the client type; a stored value below 1 gives the default.
    int32_t PlanFileMinutes(int32_t clientType) const;

    // The folder below a recording root that plan recordings go to: "Records/Local Records", or
    // "Records/Record Plan" for the record-plan client.
    static QString PlanRecordPath(const QString &root, int32_t clientType);
    // Whether every file recorded below the record path (plan, motion, alarm: a channel folder with
    // the device name cut to fit, and the longest file name) has a path the host's LocalRecordFile
    // holds.
    static bool RecordPathLeavesRoom(const QString &recordPath, int32_t clientType);
    // The folder of a channel's plan, motion or alarm files below `kindFolder` (the record path, or
    // it with "/Motion" or "/Alarm"): "<kindFolder>/Ch<channel + 1>_<name part>" with no "//" in it,
    // the device name made one path component (SafeNamePart) and cut, with a hash tag, to what the
    // host's record of a file leaves of the path (FitNamePart), so that every file recorded there
    // can be handed to the host. Empty when the path leaves no room for the name. The recordings
    // and the scan for files without a row both name a channel's folder through it.
    static QString ChannelFolder(const QString &kindFolder, int32_t channel, const QString &deviceName);

    // The folder plan recordings go to; empty until the disk thread sets it.
    QString RecordPath() const;
    void SetRecordPath(const QString &path);
    // Whether the disk thread found room to record; clear at start.
    bool IsRecordingEnabled() const { return m_recordingEnabled.load(); }
    void SetRecordingEnabled(bool enabled) { m_recordingEnabled.store(enabled); }

    // ---- schedule checks -----------------------------------------------------------------------

    // Whether a period of the schedule's day of `now` (Sunday 0) has one of the RecordType bits
    // `kinds` and StartTime <= seconds of the local day < EndTime.
    static bool ScheduleCovers(const RecordPlanTime &schedule, const QDateTime &now, int32_t kinds);
    // Whether the schedule records plan files at `now` (a period with the timed bit).
    static bool ScheduleQualifies(const RecordPlanTime &schedule, const QDateTime &now) {
        return ScheduleCovers(schedule, now, TAVRO_PLAN_RECORD_TIMED);
    }
    // Starts plan recording of the schedule's device channel into the record path when the
    // schedule qualifies at `now`, else stops it.
    void CheckRecordPlanTime(const RecordPlanTime &schedule, const QDateTime &now);
    // WndRecordPlan::Check of every window plan with the record path, under the store's mutex.
    void CheckWndPlans(const QDateTime &now);

private:
    friend class tavro::LazySingleton<CRecordSettingStore>;
    CRecordSettingStore() = default;
    ~CRecordSettingStore() = default;

    mutable tavro::Mutex m_mutex;
    StoredRecordSettings m_settings GUARDED_BY(m_mutex);
    QString m_recordPath GUARDED_BY(m_mutex);
    std::map<int32_t, std::unique_ptr<StoredWndRecordPlan>> m_wndPlans GUARDED_BY(m_mutex);
    RecordPlanConfig m_planConfig GUARDED_BY(m_mutex);
    std::atomic<bool> m_recordingEnabled{false};
};
