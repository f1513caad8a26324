// CAlarmManager: the connection to alarmSetting.db in the logged-in user's folder and its one table
// Alarm, nine rows per device channel (Type 0-8). It writes the rows of CAlarmSettingStore's
// entries and loads the table into the store at login. Before any login no file is open (and none
// is made anywhere); a change of user closes the file, empties the store and opens the new user's.
#pragma once

#include <QString>
#include <functional>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

class StoredAlarmSettings;

class CAlarmManager {
public:
    static constexpr const char *kFileName = "alarmSetting.db";
    static const char kCreateTableSql[];

    // Created on first use, bound to the logged-in user's folder of that moment; a file that cannot
    // be opened is raised as (7, 0) from here, once the manager exists. The data centre destroys it.
    static CAlarmManager *Instance();
    static CAlarmManager *Existing();
    static void UnInstance();

    // Moves to the folder of a new login: closes the file held, empties the store and opens
    // "<folder>/alarmSetting.db" (creating the folder, the file and the table when missing). An
    // empty folder opens nothing. Binding to the folder already bound does nothing. A file that
    // cannot be opened is raised as host event (7, 0) with the driver's text.
    void BindUserFolder(const QString &folder);
    bool IsDatabaseOpen();

    // Writes the entry's values: its nine default rows first when the file has none of it yet (one
    // transaction), then the nine rows' Enable, Sound, SoundFile and MaxWnd (one transaction).
    // False, with `why` telling, when no file is open, the entry was dropped by a change of user or
    // a statement failed. `apply` then runs, whatever the answer, still under the connection mutex:
    // the entry's memory changes after its rows and before a loader can read them.
    bool WriteAlarmSettings(StoredAlarmSettings &entry, const AlarmSettings &values, QString *why,
                            const std::function<void()> &apply);
    // Loads table Alarm into the store. False when no file is open or the table cannot be read.
    bool ReadAllAlarmSettings();

private:
    friend class tavro::LazySingleton<CAlarmManager>;
    CAlarmManager();
    ~CAlarmManager() = default;

    // With m_mutex held; the text for (7, 0) goes into `notice`.
    void BindLocked(const QString &folder, QString *notice) REQUIRES(m_mutex);
    // WriteAlarmSettings's statements, with m_mutex held.
    bool WriteRowsLocked(StoredAlarmSettings &entry, const AlarmSettings &values, QString *why) REQUIRES(m_mutex);
    bool InsertAlarmSettings(const AlarmSettings &values) REQUIRES(m_mutex);
    bool UpdateAlarmSettings(const AlarmSettings &values) REQUIRES(m_mutex);
    bool InTransaction(bool (CAlarmManager::*body)(const AlarmSettings &), const AlarmSettings &values)
        REQUIRES(m_mutex);

    tavro::Mutex m_mutex;  // the connection and the binding
    tavro::SqliteDatabase m_database GUARDED_BY(m_mutex);
    QString m_folder GUARDED_BY(m_mutex);
    bool m_bound GUARDED_BY(m_mutex) = false;
};
