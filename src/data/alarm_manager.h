// CAlarmManager: the connection to alarmSetting.db in the logged-in user's folder and its one table
// Alarm, nine rows per device channel (Type 0-8). It writes the rows of one channel's entry and
// reads the whole table for the loader. Before any login no file is open (and none is made
// anywhere); a change of user closes the file and opens the new user's. It knows the entries that
// CAlarmSettingStore keeps only as IAlarmRows: the store is built on the manager, not the other way.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

// One row of table Alarm as the manager reads it.
struct AlarmSettingRow {
    int32_t DevID = 0;
    int32_t Channel = 0;
    int32_t Type = 0;
    bool Enable = false;
    bool Sound = false;
    QString SoundFile;
    bool MaxWnd = false;
};

// One device channel's entry as its writer hands it to the manager: whether it still counts, whether
// the file is known to hold its nine rows, and the values of rows that it lacks.
class IAlarmRows {
public:
    virtual bool IsRetired() const = 0;
    virtual bool RowsWritten() const = 0;
    virtual void SetRowsWritten() = 0;
    virtual AlarmSettings DefaultRows() const = 0;

protected:
    ~IAlarmRows() = default;
};

class CAlarmManager {
public:
    static constexpr const char *kFileName = "alarmSetting.db";
    static const char kCreateTableSql[];

    // Created on first use, bound to the logged-in user's folder of that moment; a file that cannot
    // be opened is raised as (7, 0) from here, once the manager exists. The data centre destroys it.
    static CAlarmManager *Instance();
    static CAlarmManager *Existing();
    static void UnInstance();

    // Moves to the folder of a new login: closes the file held, runs `dropHeld` (the settings held
    // in memory are another user's, or nobody's) under the connection mutex and opens
    // "<folder>/alarmSetting.db" (creating the folder, the file and the table when missing). An
    // empty folder opens nothing. Binding to the folder already bound does nothing. A file that
    // cannot be opened is raised as host event (7, 0) with the driver's text.
    void BindUserFolder(const QString &folder, const std::function<void()> &dropHeld);
    bool IsDatabaseOpen();

    // Writes the entry's values: its nine default rows first when the file has none of it yet (one
    // transaction), then the nine rows' Enable, Sound, SoundFile and MaxWnd (one transaction).
    // False, with `why` telling, when no file is open, the entry was dropped by a change of user or
    // a statement failed. `apply` then runs, whatever the answer, still under the connection mutex:
    // the entry's memory changes after its rows and before a loader can read them.
    bool WriteAlarmSettings(IAlarmRows &entry, const AlarmSettings &values, QString *why,
                            const std::function<void()> &apply);
    // Reads table Alarm and hands its rows to `fill`, still under the connection mutex, so that a
    // change of user cannot slip in between the read and the fill. False when no file is open or the
    // table cannot be read.
    bool ReadAllAlarmSettings(const std::function<void(const std::vector<AlarmSettingRow> &)> &fill);

private:
    friend class tavro::LazySingleton<CAlarmManager>;
    CAlarmManager();
    ~CAlarmManager() = default;

    // With m_mutex held; the text for (7, 0) goes into `notice`.
    void BindLocked(const QString &folder, const std::function<void()> &dropHeld, QString *notice) REQUIRES(m_mutex);
    // WriteAlarmSettings's statements, with m_mutex held.
    bool WriteRowsLocked(IAlarmRows &entry, const AlarmSettings &values, QString *why) REQUIRES(m_mutex);
    bool InsertAlarmSettings(const AlarmSettings &values) REQUIRES(m_mutex);
    bool UpdateAlarmSettings(const AlarmSettings &values) REQUIRES(m_mutex);
    bool InTransaction(bool (CAlarmManager::*body)(const AlarmSettings &), const AlarmSettings &values)
        REQUIRES(m_mutex);

    tavro::Mutex m_mutex;  // the connection and the binding
    tavro::SqliteDatabase m_database GUARDED_BY(m_mutex);
    QString m_folder GUARDED_BY(m_mutex);
    bool m_bound GUARDED_BY(m_mutex) = false;
};
