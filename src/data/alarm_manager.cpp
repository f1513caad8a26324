#include "data/alarm_manager.h"

#include <sqlite3.h>

#include <QDebug>
#include <QDir>
#include <limits>
#include <vector>

#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"

namespace {

tavro::LazySingleton<CAlarmManager> g_instance;

// Inserts a row only where the channel has none of that Type: a file may hold some of a channel's
// rows only, or hold them while the store has not loaded them yet.
constexpr char kInsertSql[] =
    "INSERT INTO Alarm (DevID,Channel,Type,Enable,Sound,SoundFile,MaxWnd) SELECT ?1,?2,?3,?4,?5,?6,?7 "
    "WHERE NOT EXISTS (SELECT 1 FROM Alarm WHERE DevID=?1 AND Channel=?2 AND Type=?3)";
constexpr char kUpdateSql[] =
    "UPDATE Alarm SET Enable=?4,Sound=?5,SoundFile=?6,MaxWnd=?7 WHERE DevID=?1 AND Channel=?2 AND Type=?3";
constexpr char kSelectSql[] = "SELECT * FROM Alarm ORDER BY ID";

bool InInt32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

// The nine rows of the record through one statement: ?1 device, ?2 channel, ?3 type, ?4 enable,
// ?5 sound, ?6 sound file, ?7 maximise.
bool RunNineRows(tavro::SqliteDatabase &db, const char *sql, const AlarmSettings &values) {
    tavro::SqliteStatement stmt = db.Prepare(sql);
    for (int32_t i = 0; i < TAVRO_ALARM_TYPES; ++i) {
        const AlarmSettingItem &item = values.items[i];
        if (!stmt.Reset() || !stmt.BindInt(1, values.DevID) || !stmt.BindInt(2, values.Channel) ||
            !stmt.BindInt(3, i) || !stmt.BindInt(4, item.Enable) || !stmt.BindInt(5, item.Sound) ||
            !stmt.BindText(6, LocalToQString(item.SoundFile, sizeof item.SoundFile)) || !stmt.BindInt(7, item.MaxWnd) ||
            !stmt.Execute())
            return false;
    }
    return true;
}

}  // namespace

const char CAlarmManager::kCreateTableSql[] =
    "CREATE TABLE Alarm (ID INTEGER PRIMARY KEY AUTOINCREMENT,DevID INTEGER NOT NULL,Channel INTEGER NOT "
    "NULL,Type INTEGER NOT NULL,Enable INTEGER NOT NULL,Sound INTEGER NOT NULL,SoundFile VARCHAR(256) NOT "
    "NULL,MaxWnd INTEGER NOT NULL)";

CAlarmManager *CAlarmManager::Instance() { return g_instance.Get(); }

CAlarmManager *CAlarmManager::Existing() { return g_instance.Existing(); }
void CAlarmManager::UnInstance() { g_instance.Destroy(); }

CAlarmManager::CAlarmManager() {
    QString folder;
    if (CDataCenter *dc = CDataCenter::Existing()) folder = dc->GetUserDataDir();
    QString notice;
    tavro::MutexLock lock(&m_mutex);
    // A manager being made keeps what the store holds: that is the current user's.
    BindLocked(folder, {}, &notice);
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

void CAlarmManager::BindUserFolder(const QString &folder, const std::function<void()> &dropHeld) {
    QString notice;
    {
        tavro::MutexLock lock(&m_mutex);
        BindLocked(folder, dropHeld, &notice);
    }
    // Outside the lock: the host may call back into the library from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

void CAlarmManager::BindLocked(const QString &folder, const std::function<void()> &dropHeld, QString *notice) {
    if (m_bound && folder == m_folder) return;
    // At a change of user the settings held are another user's (or nobody's): the new user's come
    // with the load.
    if (m_bound && dropHeld) dropHeld();
    m_database.Close();
    m_folder = folder;
    m_bound = true;
    // No user yet: no database, and certainly none at the file-system root.
    if (folder.isEmpty()) return;

    const QString path = folder + QLatin1Char('/') + QLatin1String(kFileName);
    qCDebug(lcTavroData).noquote() << "alarm settings open" << path;
    tavro::MakePrivateFolder(folder);
    if (!m_database.Open(path)) {
        *notice = m_database.LastError();
        return;
    }
    QString why;
    if (tavro::IsDamagedDatabase(m_database, &why)) {
        // Left exactly as it is for an operator; the settings work as if it could not be opened.
        m_database.Close();
        const QString line =
            QStringLiteral("database alarmSetting is damaged and left unchanged, path = %1, last error = %2")
                .arg(path, why);
        CWriteLogThread::Log(line);
        *notice = line;
        return;
    }
    m_database.Exec("PRAGMA journal_mode=WAL");
    m_database.Exec("PRAGMA synchronous=FULL");
    // Fails harmlessly when the table exists.
    m_database.Exec(kCreateTableSql);
}

bool CAlarmManager::IsDatabaseOpen() {
    tavro::MutexLock lock(&m_mutex);
    return m_database.IsOpen();
}

bool CAlarmManager::InTransaction(bool (CAlarmManager::*body)(const AlarmSettings &), const AlarmSettings &values) {
    // A transaction left open by a rollback that failed earlier is ended before a new one begins.
    if (m_database.InTransaction()) m_database.Exec("ROLLBACK");
    if (!m_database.Exec("BEGIN")) return false;
    if ((this->*body)(values) && m_database.Exec("COMMIT")) return true;
    const QString error = m_database.LastError();
    m_database.Exec("ROLLBACK");
    qCDebug(lcTavroData).noquote() << "alarm settings write rolled back:" << error;
    return false;
}

bool CAlarmManager::InsertAlarmSettings(const AlarmSettings &values) {
    return RunNineRows(m_database, kInsertSql, values);
}

bool CAlarmManager::UpdateAlarmSettings(const AlarmSettings &values) {
    return RunNineRows(m_database, kUpdateSql, values);
}

bool CAlarmManager::WriteAlarmSettings(IAlarmRows &entry, const AlarmSettings &values, QString *why,
                                       const std::function<void()> &apply) {
    tavro::MutexLock lock(&m_mutex);
    const bool written = WriteRowsLocked(entry, values, why);
    apply();
    return written;
}

bool CAlarmManager::WriteRowsLocked(IAlarmRows &entry, const AlarmSettings &values, QString *why) {
    if (entry.IsRetired()) {
        *why = QStringLiteral("the user changed meanwhile");
        return false;
    }
    if (!m_database.IsOpen()) {
        *why =
            m_folder.isEmpty() ? QStringLiteral("no user is logged in") : QStringLiteral("alarmSetting.db is not open");
        return false;
    }
    if (!entry.RowsWritten()) {
        // A channel's first settings: the rows it lacks with the defaults, then the host's values.
        if (!InTransaction(&CAlarmManager::InsertAlarmSettings, entry.DefaultRows())) {
            *why = m_database.LastError();
            return false;
        }
        entry.SetRowsWritten();
    }
    if (!InTransaction(&CAlarmManager::UpdateAlarmSettings, values)) {
        *why = m_database.LastError();
        return false;
    }
    return true;
}

bool CAlarmManager::ReadAllAlarmSettings(const std::function<void(const std::vector<AlarmSettingRow> &)> &fill) {
    tavro::MutexLock lock(&m_mutex);
    if (!m_database.IsOpen()) return false;
    std::vector<AlarmSettingRow> rows;
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectSql);
    int rc = stmt.Step();
    for (; rc == SQLITE_ROW; rc = stmt.Step()) {
        const int64_t devId = stmt.ColumnInt64(1);
        const int64_t channel = stmt.ColumnInt64(2);
        // A key that is no 32-bit integer (a text reads as 0) was not written by the library: the
        // row is skipped.
        if (!stmt.ColumnIsInteger(1) || !stmt.ColumnIsInteger(2) || !InInt32(devId) || !InInt32(channel)) continue;
        AlarmSettingRow row;
        row.DevID = static_cast<int32_t>(devId);
        row.Channel = static_cast<int32_t>(channel);
        // A Type that is no 32-bit integer names none of the nine (a text would read as Type 0).
        const int64_t type = stmt.ColumnInt64(3);
        row.Type = stmt.ColumnIsInteger(3) && InInt32(type) ? static_cast<int32_t>(type) : -1;
        row.Enable = stmt.ColumnInt64(4) != 0;
        row.Sound = stmt.ColumnInt64(5) != 0;
        row.SoundFile = stmt.ColumnText(6);
        row.MaxWnd = stmt.ColumnInt64(7) != 0;
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) {
        CWriteLogThread::Log(QStringLiteral("Alarm settings could not be read: %1").arg(m_database.LastError()));
        return false;
    }
    // Under the connection mutex still: a change of user cannot slip in between read and fill.
    fill(rows);
    return true;
}
